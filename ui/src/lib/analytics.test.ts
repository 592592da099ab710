import { createServer } from "node:http";
import type { AddressInfo } from "node:net";

import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { MemoryStore } from "../test-support/memory-store";
import { makeCaptureEvent, type AnalyticsDeps } from "./analytics";
import { anonymise } from "./redact";

function setup(stored: Record<string, string>, overrides: Partial<AnalyticsDeps> = {}) {
  const store = new MemoryStore(stored);
  const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response("{}", { status: 200 }));
  const log = vi.fn();
  const deps: AnalyticsDeps = {
    endpoint: "https://analytics.example/capture/",
    apiKey: "phc_project_key",
    storage: () => store,
    fetch,
    now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)),
    randomUUID: () => "0b9e7e7a-3c1e-4d0f-9a55-6c9d4f1b2a10",
    random: () => 0.5,
    log,
    ...overrides,
  };
  return { store, fetch, log, capture: makeCaptureEvent(deps) };
}

const sentBody = (fetch: ReturnType<typeof setup>["fetch"], call = 0) => JSON.parse(fetch.mock.calls[call][1].body as string);

describe("captureEvent", () => {
  it.each<Record<string, string>>([
    {},
    { ov_builder_telemetry_opt_in: "false" },
    { ov_builder_telemetry_opt_in: "TRUE" },
    { ov_builder_telemetry_opt_in: "true " },
  ])(
    "sends nothing and makes no id unless the opt-in is exactly \"true\" (%o)",
    async (stored) => {
      const { store, fetch, capture } = setup(stored);
      await capture("App Started", { version: "0.1.8" });
      expect(fetch).not.toHaveBeenCalled();
      expect(store.getItem("ov_builder_distinct_id")).toBeNull();
    },
  );

  it("posts the body with its keys in order, the five fixed properties last and the timestamp in UTC", async () => {
    const { fetch, capture } = setup({ ov_builder_telemetry_opt_in: "true" }, { randomUUID: () => "uuid-1" });
    await capture("Build Started", { version: "1.2.3", app_name: "spoofed", profiles: ["a", "b"], format: "iso", distinct_id: "x" });
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("https://analytics.example/capture/");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json" });
    const body = sentBody(fetch);
    expect(Object.keys(body)).toEqual(["api_key", "event", "properties", "timestamp"]);
    expect(body.api_key).toBe("phc_project_key");
    expect(body.event).toBe("Build Started");
    expect(Object.entries(body.properties)).toEqual([
      ["version", "1.2.3"],
      ["profiles", ["a", "b"]],
      ["format", "iso"],
      ["distinct_id", "uuid-1"],
      ["$lib", "web-custom"],
      ["$lib_version", "1.0.0"],
      ["app_name", "Orvane Baydock"],
      ["app_version", "0.1.0"],
    ]);
    expect(body.timestamp).toBe("2026-01-02T03:04:05.006Z");
  });

  it("makes the distinct id once and reuses it; without random UUIDs it is base 36 random and time", async () => {
    const withUuid = setup({ ov_builder_telemetry_opt_in: "true" });
    await withUuid.capture("A");
    await withUuid.capture("B");
    expect(withUuid.store.getItem("ov_builder_distinct_id")).toBe("0b9e7e7a-3c1e-4d0f-9a55-6c9d4f1b2a10");
    expect(sentBody(withUuid.fetch, 1).properties.distinct_id).toBe("0b9e7e7a-3c1e-4d0f-9a55-6c9d4f1b2a10");

    const withoutUuid = setup({ ov_builder_telemetry_opt_in: "true" }, { randomUUID: undefined });
    await withoutUuid.capture("A");
    const time = Date.UTC(2026, 0, 2, 3, 4, 5, 6).toString(36);
    expect(withoutUuid.store.getItem("ov_builder_distinct_id")).toBe((0.5).toString(36).substring(2) + time);

    const kept = setup({ ov_builder_telemetry_opt_in: "true", ov_builder_distinct_id: "from-last-run" });
    await kept.capture("A");
    expect(sentBody(kept.fetch).properties.distinct_id).toBe("from-last-run");
  });

  it("logs a failed or refused request once and never rejects or retries", async () => {
    const down = setup({ ov_builder_telemetry_opt_in: "true" }, { fetch: vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))) });
    await expect(down.capture("A")).resolves.toBeUndefined();
    expect(down.log).toHaveBeenCalledTimes(1);
    expect(down.log.mock.calls[0][0]).toBe("Telemetry capture failed:");

    const refused = setup({ ov_builder_telemetry_opt_in: "true" }, { fetch: vi.fn(async () => new Response("no", { status: 401 })) });
    await refused.capture("A");
    expect(refused.log.mock.calls).toEqual([["Telemetry capture failed:", "HTTP 401"]]);
  });
});

// The analytics service stood in by a loopback server: what it receives is what leaves.
describe("captureEvent over HTTP", () => {
  const bodies: string[] = [];
  let endpoint = "";
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      bodies.push(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(200).end("{}");
    });
  });
  beforeAll(async () => {
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    endpoint = `http://127.0.0.1:${(server.address() as AddressInfo).port}/capture/`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it("sends an upload's host and remote folder hashed and its failure scrubbed of every name", async () => {
    const store = new MemoryStore({ ov_builder_telemetry_opt_in: "true", ov_builder_distinct_id: "install-7" });
    const capture = makeCaptureEvent({
      endpoint,
      apiKey: "k",
      storage: () => store,
      fetch: (url, init) => fetch(url, init),
      now: () => new Date(),
      random: Math.random,
      log: () => {},
    });
    const connection = {
      host: "files.acme.example",
      username: "operator7",
      remoteDir: "/srv/drop/",
      localPaths: ["/home/operator7/Downloads/orvane-chunks"],
    };
    await capture("SFTP Upload Started", { host: connection.host, port: 2222, remote_dir: connection.remoteDir });
    await capture(
      "SFTP Upload Failed",
      {
        error:
          "Failed to create remote file '/srv/drop/orvane-offline.iso.part001' on files.acme.example as operator7 " +
          "from /home/operator7/Downloads/orvane-chunks/orvane-offline.iso.part001 (cache in /home/operator7/.cache)",
      },
      connection,
    );
    const [started, failed] = bodies.map((b) => JSON.parse(b));
    expect(started.properties.host).toBe(anonymise("install-7", "files.acme.example"));
    expect(started.properties.remote_dir).toBe(anonymise("install-7", "/srv/drop/"));
    expect(started.properties.port).toBe(2222);
    expect(failed.properties.error).toBe(
      "Failed to create remote file '<remote>/orvane-offline.iso.part001' on <host> as <user> " +
        "from <path>/orvane-offline.iso.part001 (cache in <path>)",
    );

    // A build's failure: the event's own four-part version stays, the server's address goes.
    await capture("Build Failed", {
      version: "0.8.6.29",
      error: "Version 0.8.6.29 not found: https://192.0.2.7:8443/releases/0.8.6.29/x.tar.gz via 192.0.2.8:3128",
    });
    expect(JSON.parse(bodies[2]).properties).toMatchObject({
      version: "0.8.6.29",
      error: "Version 0.8.6.29 not found: <url> via <ip>:3128",
    });
    for (const raw of bodies) {
      for (const secret of ["files.acme.example", "operator7", "/srv/drop", "/home/", "192.0.2."]) expect(raw).not.toContain(secret);
    }
  });
});
