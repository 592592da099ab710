import { describe, expect, it, vi } from "vitest";

import { MemoryStore } from "../test-support/memory-store";
import { guardedStore, proxySetting, readPreferences, savePreferences, seedPreferences, storageKeys } from "./storage";
import { createStoreNotices, refusalText } from "./store-notices";

describe("seedPreferences", () => {
  it.each([
    { detected: "fr-FR", language: "fr" },
    { detected: "fr", language: "fr" },
    { detected: "FR_ca", language: "fr" },
    { detected: "de-DE", language: "en" },
    { detected: "ja", language: "en" },
    { detected: "", language: "en" },
    { detected: undefined, language: "en" },
  ])("a first start with $detected detected stores language $language", ({ detected, language }) => {
    const store = new MemoryStore();
    seedPreferences(store, detected);
    expect(Object.fromEntries(store.items)).toEqual({
      [storageKeys.autoUpdateCheck]: "true",
      [storageKeys.telemetryOptIn]: "false",
      [storageKeys.preferredLanguage]: language,
      [storageKeys.httpProxy]: "",
    });
  });

  it("writes only the keys that are absent, and keeps an empty stored proxy", () => {
    const store = new MemoryStore({
      [storageKeys.autoUpdateCheck]: "false",
      [storageKeys.preferredLanguage]: "bg",
      [storageKeys.httpProxy]: "",
    });
    seedPreferences(store, "fr-FR");
    expect(store.writes).toEqual([storageKeys.telemetryOptIn]);
    expect(store.getItem(storageKeys.preferredLanguage)).toBe("bg");
    expect(store.getItem(storageKeys.autoUpdateCheck)).toBe("false");
  });
});

describe("readPreferences", () => {
  it.each<{ name: string; stored: Record<string, string>; expected: ReturnType<typeof readPreferences> }>([
    { name: "nothing stored", stored: {}, expected: { autoUpdateCheck: true, telemetryOptIn: false, language: "en", httpProxy: "" } },
    {
      name: "only exact texts switch the two flags",
      stored: { [storageKeys.autoUpdateCheck]: "FALSE", [storageKeys.telemetryOptIn]: "TRUE" },
      expected: { autoUpdateCheck: true, telemetryOptIn: false, language: "en", httpProxy: "" },
    },
    {
      name: "stored values",
      stored: {
        [storageKeys.autoUpdateCheck]: "false",
        [storageKeys.telemetryOptIn]: "true",
        [storageKeys.preferredLanguage]: "ja",
        [storageKeys.httpProxy]: "http://127.0.0.1:3128",
      },
      expected: { autoUpdateCheck: false, telemetryOptIn: true, language: "ja", httpProxy: "http://127.0.0.1:3128" },
    },
  ])("$name", ({ stored, expected }) => {
    expect(readPreferences(new MemoryStore(stored))).toEqual(expected);
  });
});

describe("savePreferences", () => {
  it("stores the opt-in before the language, trims the proxy and returns what it stored", () => {
    const store = new MemoryStore();
    const saved = savePreferences(store, { autoUpdateCheck: false, telemetryOptIn: true, language: "de", httpProxy: "  http://p:1  " });
    expect(store.writes).toEqual([
      storageKeys.autoUpdateCheck,
      storageKeys.telemetryOptIn,
      storageKeys.httpProxy,
      storageKeys.preferredLanguage,
    ]);
    expect(saved.httpProxy).toBe("http://p:1");
    expect(Object.fromEntries(store.items)).toMatchObject({
      [storageKeys.autoUpdateCheck]: "false",
      [storageKeys.telemetryOptIn]: "true",
      [storageKeys.httpProxy]: "http://p:1",
      [storageKeys.preferredLanguage]: "de",
    });
  });

  it("stores a proxy of blanks as the empty text, which counts as no proxy", () => {
    const store = new MemoryStore();
    savePreferences(store, { autoUpdateCheck: true, telemetryOptIn: false, language: "en", httpProxy: " \t " });
    expect(store.getItem(storageKeys.httpProxy)).toBe("");
    expect(proxySetting(store)).toBeNull();
    expect(proxySetting(new MemoryStore({ [storageKeys.httpProxy]: "  " }))).toBeNull();
    expect(proxySetting(new MemoryStore({ [storageKeys.httpProxy]: " http://p:1 " }))).toBe("http://p:1");
  });
});

describe("guardedStore", () => {
  it("keeps what a full store refuses in memory, logs each refusal, and lets a later write through", () => {
    const backing = new MemoryStore({ ov_builder_console_backlog: "x".repeat(1000) });
    backing.full = true;
    const log = vi.fn();
    const notices = createStoreNotices();
    const store = guardedStore(() => backing, log, (error) => notices.refused(refusalText(error)));

    seedPreferences(store, "fr-FR");
    expect(readPreferences(store)).toEqual({ autoUpdateCheck: true, telemetryOptIn: false, language: "fr", httpProxy: "" });
    expect(backing.writes).toEqual([]);
    expect(log.mock.calls.map(([text, error]) => [text, (error as DOMException).name])).toEqual(
      [storageKeys.autoUpdateCheck, storageKeys.telemetryOptIn, storageKeys.preferredLanguage, storageKeys.httpProxy].map(
        (key) => [`Failed to save ${key} in local storage (kept in memory for this run):`, "QuotaExceededError"],
      ),
    );

    // The person is told, once, with the store's own words.
    expect(notices.snapshot()).toEqual({ refused: "QuotaExceededError: The quota has been exceeded.", reset: null });

    savePreferences(store, { autoUpdateCheck: false, telemetryOptIn: true, language: "ja", httpProxy: " http://p:1 " });
    expect(readPreferences(store)).toEqual({ autoUpdateCheck: false, telemetryOptIn: true, language: "ja", httpProxy: "http://p:1" });

    // Room again: the store holds the next value, and it is read from there.
    backing.full = false;
    store.setItem(storageKeys.preferredLanguage, "de");
    backing.items.set(storageKeys.preferredLanguage, "ko");
    expect(store.getItem(storageKeys.preferredLanguage)).toBe("ko");
    expect(store.getItem("ov_builder_console_backlog")).toHaveLength(1000);
  });

  it("serves a page whose storage cannot even be reached", () => {
    const log = vi.fn();
    const refused = vi.fn();
    const store = guardedStore(
      () => {
        throw new DOMException("The operation is insecure.", "SecurityError");
      },
      log,
      (error) => refused(refusalText(error)),
    );
    expect(store.getItem(storageKeys.lastChannel)).toBeNull();
    store.setItem(storageKeys.lastChannel, "beta");
    expect(store.getItem(storageKeys.lastChannel)).toBe("beta");
    expect(log.mock.calls.map(([text]) => text)).toEqual([
      `Failed to read ${storageKeys.lastChannel} from local storage:`,
      `Failed to save ${storageKeys.lastChannel} in local storage (kept in memory for this run):`,
    ]);
    expect(refused.mock.calls).toEqual([["SecurityError: The operation is insecure."], ["SecurityError: The operation is insecure."]]);
  });
});
