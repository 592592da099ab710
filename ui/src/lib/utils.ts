// One class-name helper for every component: a later source of utility classes wins over
// an earlier one of the same kind, so a caller's className overrides a component's
// defaults. A single source is taken as it stands: there is nothing to merge, and the
// merger's first use (building its table of every utility) costs more than the page's
// whole first render.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function cn(...inputs: ClassValue[]): string {
  const sources = inputs.filter(Boolean);
  const joined = clsx(sources);
  return sources.length > 1 ? twMerge(joined) : joined;
}

// A read-only path field, whose path is selected whole to be copied, by mouse or keys:
// no focus ring, which would offer it for typing, but its border in the ring's colour
// while it has the focus, so that a keyboard still sees where it is.
export const readOnlyField = "focus:outline-none focus:border-ring";
