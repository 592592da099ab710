// What the person must be told about the page's store: that it refuses to keep what is
// saved (a store over its quota, storage switched off), and that the program found it
// damaged as it started and put an empty one in its place. Each is kept with the
// store's or the program's own words (English), the first time it happens; the page
// shows them until it is closed.
export interface StoreNoticesSnapshot {
  // Why a read or write was refused ("QuotaExceededError: ..."), or null.
  refused: string | null;
  // The program's account of the damaged store, or null.
  reset: string | null;
}

export interface StoreNotices {
  subscribe(listener: () => void): () => void;
  snapshot(): StoreNoticesSnapshot;
  refused(why: string): void;
  reset(why: string): void;
}

export function createStoreNotices(): StoreNotices {
  let current: StoreNoticesSnapshot = { refused: null, reset: null };
  const listeners = new Set<() => void>();
  const set = (change: Partial<StoreNoticesSnapshot>) => {
    current = { ...current, ...change };
    for (const listener of listeners) listener();
  };
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => current,
    refused: (why) => current.refused === null && set({ refused: why }),
    reset: (why) => current.reset === null && set({ reset: why }),
  };
}

// The page's own: fed by its store's guard and by the program at start.
export const storeNotices = createStoreNotices();

// An exception as the engine names it: "QuotaExceededError: The quota has been exceeded."
export function refusalText(error: unknown): string {
  if (error instanceof Error || (typeof error === "object" && error !== null && "name" in error && "message" in error)) {
    const { name, message } = error as { name: string; message: string };
    return message ? `${name}: ${message}` : name;
  }
  return String(error);
}
