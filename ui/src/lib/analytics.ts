// The page's only analytics sender. It acts only while the user has opted in, never
// delays the caller, and its failures only reach the web view's console.
import { anonymise, scrubError, type Secrets } from "./redact";
import { pageStore, storageKeys, type KeyValueStore } from "./storage";

declare const __BAYDOCK_ANALYTICS_ENDPOINT__: string;
declare const __BAYDOCK_ANALYTICS_KEY__: string;

export type { Secrets };
export type EventProperties = Record<string, unknown>;

export interface AnalyticsDeps {
  endpoint: string;
  apiKey: string;
  storage: () => KeyValueStore;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  now: () => Date;
  randomUUID?: () => string;
  random: () => number;
  log: (...args: unknown[]) => void;
}

// Set last in every event's properties, over any of the event's own of the same names.
const fixedProperties = {
  $lib: "web-custom",
  $lib_version: "1.0.0",
  app_name: "Orvane Baydock",
  app_version: "0.1.0",
} as const;

function distinctIdFor(deps: AnalyticsDeps, store: KeyValueStore): string {
  const stored = store.getItem(storageKeys.distinctId);
  if (stored) return stored;
  const id = deps.randomUUID
    ? deps.randomUUID()
    : deps.random().toString(36).substring(2) + deps.now().getTime().toString(36);
  store.setItem(storageKeys.distinctId, id);
  return id;
}

// The event's own properties as they may leave: hosts and folders hashed, error texts
// scrubbed of what names a person or a machine (the connection's values and, by shape,
// every URL, path, address, fingerprint and e-mail address).
function anonymousProperties(properties: EventProperties, distinctId: string, secrets: Secrets): EventProperties {
  const known: Secrets = {
    ...secrets,
    host: secrets.host ?? (typeof properties.host === "string" ? properties.host : undefined),
    remoteDir: secrets.remoteDir ?? (typeof properties.remote_dir === "string" ? properties.remote_dir : undefined),
  };
  // The event's own version goes in the clear anyway; a four-part one ("0.8.6.29") in its
  // error text is not an address.
  const versions = [properties.version, properties.to_version].filter((v): v is string => typeof v === "string");
  const out: EventProperties = {};
  for (const [key, value] of Object.entries(properties)) {
    if (key === "distinct_id" || key in fixedProperties) continue;
    if ((key === "host" || key === "remote_dir") && value !== undefined && value !== null) {
      out[key] = anonymise(distinctId, String(value));
    } else if (key === "error" && typeof value === "string") {
      out[key] = scrubError(value, known, versions);
    } else {
      out[key] = value;
    }
  }
  return out;
}

export function makeCaptureEvent(deps: AnalyticsDeps) {
  // Resolves when the request has ended or failed; never rejects. `secrets` names what
  // an error text may hold that must not be sent (the SFTP view passes its connection).
  return async function captureEvent(
    event: string,
    properties: EventProperties = {},
    secrets: Secrets = {},
  ): Promise<void> {
    try {
      const store = deps.storage();
      // Read on every call: switching analytics off stops the very next event.
      if (store.getItem(storageKeys.telemetryOptIn) !== "true") return;
      const distinctId = distinctIdFor(deps, store);
      const body = {
        api_key: deps.apiKey,
        event,
        properties: {
          ...anonymousProperties(properties, distinctId, secrets),
          distinct_id: distinctId,
          ...fixedProperties,
        },
        timestamp: deps.now().toISOString(),
      };
      const response = await deps.fetch(deps.endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (!response.ok) deps.log("Telemetry capture failed:", `HTTP ${response.status}`);
    } catch (error) {
      deps.log("Telemetry capture failed:", error);
    }
  };
}

export const captureEvent = makeCaptureEvent({
  endpoint: __BAYDOCK_ANALYTICS_ENDPOINT__,
  apiKey: __BAYDOCK_ANALYTICS_KEY__,
  storage: pageStore,
  fetch: (url, init) => window.fetch(url, init),
  now: () => new Date(),
  // The web view offers random UUIDs only to secure origins.
  randomUUID:
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? () => crypto.randomUUID() : undefined,
  random: Math.random,
  log: (...args) => console.error(...args),
});
