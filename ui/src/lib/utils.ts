// One class-name helper for every component: later utility classes win over earlier ones
// of the same kind, so a caller's className can override a component's defaults.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
