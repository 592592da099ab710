// A thin progress bar; the indicator slides in from the start (the left, or the right in
// right-to-left text) as the value grows.
import { cn } from "../../lib/utils";

export interface ProgressProps {
  value?: number | null;
  className?: string;
}

export function Progress({ value, className }: ProgressProps) {
  const percent = typeof value === "number" && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
  return (
    // Drawn left to right and turned as a whole in right-to-left text, so the indicator's
    // hidden part lies where nothing scrolls.
    <div
      dir="ltr"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-zinc-800 rtl:-scale-x-100", className)}
    >
      <div
        className="h-full w-full rounded-full bg-indigo-500 transition-transform duration-300"
        style={{ transform: `translateX(-${100 - percent}%)` }}
      />
    </div>
  );
}
