// The page's only door to the program: everything else in the page calls these
// functions and never touches window.__ov (which the shell, or the browser tests, define
// through bridge-core before the page runs).
import type { OvBridge, OvDialogOptions, OvEvent, OvStorageState, OvUpdate } from "../bridge/bridge-core";

export type { OvDialogOptions, OvEvent, OvStorageState, OvUpdate };

const missingBridge = "the program's bridge is not available in this window";

function bridge(): OvBridge {
  const ov = typeof window === "undefined" ? undefined : window.__ov;
  if (!ov) throw missingBridge;
  return ov;
}

// Every failure reaches the caller as the plain text the program answered, so a view can
// show it as it stands.
function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function call<T>(run: (ov: OvBridge) => Promise<T>): Promise<T> {
  try {
    return await run(bridge());
  } catch (error) {
    throw errorText(error);
  }
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((ov) => ov.invoke<T>(command, args));
}

export function listen<T = unknown>(event: string, handler: (event: OvEvent<T>) => void): Promise<() => void> {
  return call((ov) => ov.listen<T>(event, handler));
}

export function openDialog(options: OvDialogOptions): Promise<string | null> {
  return call((ov) => ov.dialog.open(options));
}

export function downloadDir(): Promise<string> {
  return call((ov) => ov.path.downloadDir());
}

export function joinPath(...parts: string[]): Promise<string> {
  return call((ov) => ov.path.join(...parts));
}

export function relaunch(): Promise<void> {
  return call((ov) => ov.app.relaunch());
}

export function checkForUpdate(): Promise<OvUpdate | null> {
  return call((ov) => ov.updater.check());
}

export function installUpdate(): Promise<void> {
  return call((ov) => ov.updater.install());
}

export function storageState(): Promise<OvStorageState | null> {
  return call((ov) => ov.storage.state());
}

export { errorText };
