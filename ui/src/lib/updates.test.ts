import { describe, expect, it, vi } from "vitest";

import {
  dialogError,
  initialUpdateState,
  installAndRelaunch,
  manualCheck,
  silentCheck,
  updateReducer,
  type UpdateAction,
  type UpdateState,
  type Updater,
} from "./updates";

// Runs a flow against a reducer, keeping every state it went through.
function run() {
  let state: UpdateState = initialUpdateState;
  const seen: UpdateState[] = [];
  const dispatch = (action: UpdateAction) => {
    state = updateReducer(state, action);
    seen.push(state);
  };
  return { dispatch, seen, state: () => state, set: (s: Partial<UpdateState>) => (state = { ...state, ...s }) };
}

function updater(overrides: Partial<Updater>): Updater {
  return { check: async () => null, install: async () => {}, relaunch: async () => {}, ...overrides };
}

const update = { version: "0.2.0", body: "Notes" };

describe("silent check", () => {
  it.each([
    { name: "an update shows the toast", answer: update, toast: update },
    { name: "no update shows nothing", answer: null, toast: null },
    { name: "an answer without a version shows nothing", answer: { version: "", body: "" }, toast: null },
  ])("$name", async ({ answer, toast }) => {
    const r = run();
    const log = vi.fn();
    await silentCheck(updater({ check: async () => answer }), r.dispatch, log);
    expect(r.state().toast).toEqual(toast);
    expect(log).not.toHaveBeenCalled();
  });

  it("only logs a failure", async () => {
    const r = run();
    const log = vi.fn();
    await silentCheck(updater({ check: async () => Promise.reject("offline") }), r.dispatch, log);
    expect(r.state()).toEqual(initialUpdateState);
    expect(log).toHaveBeenCalledWith("Silent update check failed:", "offline");
  });
});

describe("manual check", () => {
  it.each([
    { name: "finds an update", check: async () => update, status: "available", found: update, lastError: null },
    { name: "finds none", check: async () => null, status: "upToDate", found: null, lastError: null },
    { name: "fails", check: async () => Promise.reject("no route to host"), status: "error", found: null, lastError: "no route to host" },
  ])("$name", async ({ check, status, found, lastError }) => {
    const r = run();
    r.set({ lastError: "an older failure" });
    const log = vi.fn();
    await manualCheck(updater({ check }), r.dispatch, log);
    expect(r.seen[0]).toMatchObject({ check: "checking", lastError: null });
    expect(r.state()).toMatchObject({ check: status, found, lastError });
    expect(log.mock.calls).toEqual(lastError ? [["Manual update check failed:", lastError]] : []);
  });

  it("starts from idle again when the dialog opens", () => {
    const state = updateReducer({ ...initialUpdateState, check: "error", lastError: "x" }, { type: "dialogOpened" });
    expect(state.check).toBe("idle");
  });
});

describe("install", () => {
  it("relaunches once the install is done", async () => {
    const order: string[] = [];
    const r = run();
    await installAndRelaunch(
      updater({ install: async () => void order.push("install"), relaunch: async () => void order.push("relaunch") }),
      r.dispatch,
      vi.fn(),
    );
    expect(order).toEqual(["install", "relaunch"]);
    expect(r.seen[0]).toMatchObject({ installing: true, lastError: null });
  });

  it.each([
    { name: "the install fails", install: () => Promise.reject("signature mismatch"), relaunch: async () => {}, error: "signature mismatch" },
    { name: "the relaunch fails", install: async () => {}, relaunch: () => Promise.reject(new Error("cannot restart")), error: "cannot restart" },
  ])("shows the error and frees the buttons when $name", async ({ install, relaunch, error }) => {
    const r = run();
    const log = vi.fn();
    await installAndRelaunch(updater({ install, relaunch }), r.dispatch, log);
    expect(r.state()).toMatchObject({ installing: false, lastError: error });
    expect(log.mock.calls[0][0]).toBe("Failed to install update:");
  });
});

describe("the error Preferences shows", () => {
  const after = (...actions: UpdateAction[]) => actions.reduce(updateReducer, initialUpdateState);
  const failedCheck = { type: "checkFailed", error: "no route to host" } as const;
  const found = { type: "checkFound", update } as const;
  const failedInstall = { type: "installFailed", error: "signature mismatch" } as const;
  it.each([
    { name: "a failed check", actions: [failedCheck], shown: "no route to host" },
    { name: "a failed check, the dialog reopened", actions: [failedCheck, { type: "dialogOpened" }], shown: null },
    { name: "a failed install of the update it found", actions: [found, { type: "installStarted" }, failedInstall], shown: "signature mismatch" },
    {
      name: "a failed install, the dialog reopened",
      actions: [found, { type: "installStarted" }, failedInstall, { type: "dialogOpened" }],
      shown: null,
    },
    { name: "the toast's failed install, the dialog idle", actions: [{ type: "silentFound", update }, failedInstall], shown: null },
    { name: "a check started after a failure", actions: [failedCheck, { type: "checkStarted" }], shown: null },
  ] as { name: string; actions: UpdateAction[]; shown: string | null }[])("after $name: $shown", ({ actions, shown }) => {
    expect(dialogError(after(...actions))).toBe(shown);
  });

  it("keeps the toast's own error when the dialog opens", () => {
    expect(after({ type: "silentFound", update }, failedInstall, { type: "dialogOpened" }).lastError).toBe("signature mismatch");
  });
});
