// The one button of the page, in its variants and sizes. A label too long for the space
// it gets breaks onto a second line (the heights are minimums), so no language pushes a
// button out of its card.
import { cva, type VariantProps } from "class-variance-authority";
import type { ButtonHTMLAttributes } from "react";

import { cn } from "../../lib/utils";

export const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 rounded-lg text-center text-sm font-medium transition-all " +
    "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring active:scale-[0.97] " +
    "disabled:pointer-events-none disabled:opacity-50 cursor-pointer",
  {
    variants: {
      variant: {
        default: "bg-zinc-50 text-zinc-900 hover:bg-zinc-200",
        destructive: "bg-destructive text-zinc-50 hover:bg-red-900",
        outline: "border border-input bg-transparent text-zinc-200 hover:bg-zinc-800/70",
        secondary: "bg-zinc-800 text-zinc-100 hover:bg-zinc-700",
        ghost: "text-zinc-300 hover:bg-zinc-800/70 hover:text-zinc-50",
        link: "text-indigo-400 underline-offset-4 hover:underline",
        glow:
          "bg-indigo-600 text-white shadow-[0_0_15px_-3px_#6366f1aa] hover:bg-indigo-500 " +
          "hover:shadow-[0_0_25px_0px_#6366f1cc]",
      },
      size: {
        default: "min-h-10 px-4 py-2",
        sm: "min-h-8 rounded-md px-3 py-1.5 text-xs",
        lg: "min-h-12 rounded-lg px-6 py-2.5 text-base",
        icon: "h-9 w-9 shrink-0",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & VariantProps<typeof buttonVariants>;

export function Button({ className, variant, size, type = "button", ...props }: ButtonProps) {
  return <button type={type} className={cn(buttonVariants({ variant, size }), className)} {...props} />;
}
