// The page's side of updates: the silent check at start with its toast, the manual check
// in Preferences, and install-then-relaunch. The state is a reducer so every transition
// can be followed (and tested) without a window.
import type { OvUpdate } from "../bridge";

export type CheckStatus = "idle" | "checking" | "available" | "upToDate" | "error";

export interface UpdateState {
  toast: OvUpdate | null;
  installing: boolean;
  lastError: string | null;
  check: CheckStatus;
  found: OvUpdate | null;
}

export const initialUpdateState: UpdateState = {
  toast: null,
  installing: false,
  lastError: null,
  check: "idle",
  found: null,
};

export type UpdateAction =
  | { type: "silentFound"; update: OvUpdate }
  | { type: "toastHidden" }
  | { type: "dialogOpened" }
  | { type: "checkStarted" }
  | { type: "checkFound"; update: OvUpdate }
  | { type: "checkUpToDate" }
  | { type: "checkFailed"; error: string }
  | { type: "installStarted" }
  | { type: "installFailed"; error: string };

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case "silentFound":
      return { ...state, toast: action.update };
    case "toastHidden":
      return { ...state, toast: null };
    case "dialogOpened":
      return { ...state, check: "idle", found: null };
    case "checkStarted":
      return { ...state, check: "checking", found: null, lastError: null };
    case "checkFound":
      return { ...state, check: "available", found: action.update };
    case "checkUpToDate":
      return { ...state, check: "upToDate", found: null };
    case "checkFailed":
      return { ...state, check: "error", found: null, lastError: action.error };
    case "installStarted":
      return { ...state, installing: true, lastError: null };
    case "installFailed":
      return { ...state, installing: false, lastError: action.error };
  }
}

// The error Preferences shows under its check: the failed check's, or a failed install
// started from the update it found. An error of an earlier opening, or of the toast's
// install while the dialog's check is idle, is not this dialog's to show.
export function dialogError(state: UpdateState): string | null {
  return state.check === "error" || state.check === "available" ? state.lastError : null;
}

export interface Updater {
  check(): Promise<OvUpdate | null>;
  install(): Promise<void>;
  relaunch(): Promise<void>;
}

type Dispatch = (action: UpdateAction) => void;
type Log = (...args: unknown[]) => void;

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

// An answer counts as an update only when it carries a manifest with a version.
function offered(answer: OvUpdate | null | undefined): answer is OvUpdate {
  return !!answer && typeof answer.version === "string" && answer.version !== "";
}

export async function silentCheck(updater: Updater, dispatch: Dispatch, log: Log): Promise<void> {
  try {
    const answer = await updater.check();
    if (offered(answer)) dispatch({ type: "silentFound", update: answer });
  } catch (error) {
    log("Silent update check failed:", error);
  }
}

export async function manualCheck(updater: Updater, dispatch: Dispatch, log: Log): Promise<void> {
  dispatch({ type: "checkStarted" });
  try {
    const answer = await updater.check();
    dispatch(offered(answer) ? { type: "checkFound", update: answer } : { type: "checkUpToDate" });
  } catch (error) {
    log("Manual update check failed:", error);
    dispatch({ type: "checkFailed", error: errorText(error) });
  }
}

// Resolves once the program is relaunching; a failure of the install (or of the
// relaunch) leaves both install buttons usable again with the error shown.
export async function installAndRelaunch(updater: Updater, dispatch: Dispatch, log: Log): Promise<void> {
  dispatch({ type: "installStarted" });
  try {
    await updater.install();
    await updater.relaunch();
  } catch (error) {
    log("Failed to install update:", error);
    dispatch({ type: "installFailed", error: errorText(error) });
  }
}
