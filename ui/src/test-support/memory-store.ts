// The unit tests' local storage: a map that remembers the order of its writes, and that
// refuses them while `full` is set, as a store over its quota does.
import type { KeyValueStore } from "../lib/storage";

export class MemoryStore implements KeyValueStore {
  items = new Map<string, string>();
  writes: string[] = [];
  full = false;

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    if (this.full) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.writes.push(key);
    this.items.set(key, value);
  }
}
