// A thin progress bar; the indicator slides in from the start (the left, or the right in
// right-to-left text) as the value grows. It is named by what it counts, and tells a
// screen reader its value in whole percent.
import { cn } from "../../lib/utils";

export interface ProgressProps {
  value?: number | null;
  // What the bar shows the progress of ("Upload progress").
  label: string;
  className?: string;
}

export function Progress({ value, label, className }: ProgressProps) {
  const percent = typeof value === "number" && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
  const whole = Math.round(percent);
  return (
    // Drawn left to right and turned as a whole in right-to-left text, so the indicator's
    // hidden part lies where nothing scrolls.
    <div
      dir="ltr"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={whole}
      aria-valuetext={`${whole}%`}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-zinc-800 rtl:-scale-x-100", className)}
    >
      <div
        className="h-full w-full rounded-full bg-indigo-500 transition-transform duration-300"
        style={{ transform: `translateX(-${100 - percent}%)` }}
      />
    </div>
  );
}
