// The page's local storage: every key it keeps, the four preferences with the values
// they start from, and the guard every write goes through. Values are always texts, and
// the page never removes a key.
import { refusalText, storeNotices } from "./store-notices";

export const storageKeys = {
  autoUpdateCheck: "ov_builder_auto_update_check",
  telemetryOptIn: "ov_builder_telemetry_opt_in",
  preferredLanguage: "ov_builder_preferred_language",
  httpProxy: "ov_builder_http_proxy",
  distinctId: "ov_builder_distinct_id",
  lastChannel: "ov_builder_last_channel",
  lastVersion: "ov_builder_last_version",
  sftpHost: "ov_builder_sftp_host",
  sftpPort: "ov_builder_sftp_port",
  sftpUsername: "ov_builder_sftp_username",
  sftpRemoteDir: "ov_builder_sftp_remote_dir",
} as const;

// The part of the Web Storage interface the page uses, so tests can hand in their own.
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The page's store: the web view's local storage behind a guard. A store may refuse a
// write (one over the engine's quota, left by an earlier version or filled by hand,
// refuses every write; a web view may have storage switched off): that must not stop
// the page, so the failure is logged and the value kept in memory, where this run reads
// it back. A later write that the store takes ends the memory's copy. Every refusal is
// also handed to `refused`, so the person can be told that settings are not kept.
export function guardedStore(
  backing: () => KeyValueStore,
  log: (...args: unknown[]) => void,
  refused: (error: unknown) => void = () => {},
): KeyValueStore {
  const kept = new Map<string, string>();
  return {
    getItem(key) {
      if (kept.has(key)) return kept.get(key)!;
      try {
        return backing().getItem(key);
      } catch (error) {
        log(`Failed to read ${key} from local storage:`, error);
        refused(error);
        return null;
      }
    },
    setItem(key, value) {
      try {
        backing().setItem(key, value);
        kept.delete(key);
      } catch (error) {
        kept.set(key, value);
        log(`Failed to save ${key} in local storage (kept in memory for this run):`, error);
        refused(error);
      }
    },
  };
}

let page: KeyValueStore | null = null;

// The one guarded store over window.localStorage that every part of the page uses.
export function pageStore(): KeyValueStore {
  page ??= guardedStore(
    () => window.localStorage,
    (...args) => console.error(...args),
    (error) => storeNotices.refused(refusalText(error)),
  );
  return page;
}

export interface Preferences {
  autoUpdateCheck: boolean;
  telemetryOptIn: boolean;
  language: string;
  httpProxy: string;
}

export function primarySubtag(language: string | undefined | null): string {
  return (language ?? "").split(/[-_]/)[0].toLowerCase();
}

// A first start offers French to a French system and English to everyone else.
export function seedLanguage(detected: string | undefined | null): string {
  return primarySubtag(detected) === "fr" ? "fr" : "en";
}

// Writes the preferences that are absent, and only those.
export function seedPreferences(store: KeyValueStore, detectedLanguage: string | undefined | null): void {
  const seeds: [string, string][] = [
    [storageKeys.autoUpdateCheck, "true"],
    [storageKeys.telemetryOptIn, "false"],
    [storageKeys.preferredLanguage, seedLanguage(detectedLanguage)],
    [storageKeys.httpProxy, ""],
  ];
  for (const [key, value] of seeds) {
    if (store.getItem(key) === null) store.setItem(key, value);
  }
}

export function readPreferences(store: KeyValueStore): Preferences {
  return {
    // On unless switched off, while analytics stay off unless switched on.
    autoUpdateCheck: store.getItem(storageKeys.autoUpdateCheck) !== "false",
    telemetryOptIn: store.getItem(storageKeys.telemetryOptIn) === "true",
    language: store.getItem(storageKeys.preferredLanguage) || "en",
    httpProxy: store.getItem(storageKeys.httpProxy) ?? "",
  };
}

// Stored in this order: the opt-in is written before the caller sends the event that
// reports the change, so switching analytics off is never itself reported.
export function savePreferences(store: KeyValueStore, preferences: Preferences): Preferences {
  const saved = { ...preferences, httpProxy: preferences.httpProxy.trim() };
  store.setItem(storageKeys.autoUpdateCheck, String(saved.autoUpdateCheck));
  store.setItem(storageKeys.telemetryOptIn, String(saved.telemetryOptIn));
  store.setItem(storageKeys.httpProxy, saved.httpProxy);
  store.setItem(storageKeys.preferredLanguage, saved.language);
  return saved;
}

// The proxy as the commands take it: a text that is not blank, trimmed, or nothing.
export function proxySetting(store: KeyValueStore): string | null {
  const text = (store.getItem(storageKeys.httpProxy) ?? "").trim();
  return text === "" ? null : text;
}
