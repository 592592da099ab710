// The shape of window.__ov that bridge-core.js defines; the page's bridge module is the
// only code that uses it.
export interface OvEvent<T = unknown> {
  event: string;
  windowLabel: string;
  payload: T;
}

export interface OvDialogFilter {
  name: string;
  extensions: string[];
}

export interface OvDialogOptions {
  directory: boolean;
  title: string;
  filters?: OvDialogFilter[];
}

export interface OvUpdate {
  version: string;
  body: string;
}

// What the shell found wrong with the page's local storage as the program started: the
// store could not be read and was replaced by an empty one (its text says which file,
// why, and where the old one was kept).
export interface OvStorageState {
  reset: string;
}

export interface OvBridge {
  // The nine commands; rejects with the plain error text.
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: OvEvent<T>) => void): Promise<() => void>;
  dialog: { open(options: OvDialogOptions): Promise<string | null> };
  path: { downloadDir(): Promise<string>; join(...parts: string[]): Promise<string> };
  app: { relaunch(): Promise<void> };
  updater: { check(): Promise<OvUpdate | null>; install(): Promise<void> };
  storage: { state(): Promise<OvStorageState | null> };
}

declare global {
  interface Window {
    __ov: OvBridge;
  }
}
