// Opt-in analytics against a capture server on 127.0.0.1: nothing before the opt-in,
// the Preferences event that switches it on, one distinct id across restarts, nothing
// after switching it off, a failed build's error without a URL, path or address, and
// only console lines when the service cannot be reached.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { buildPage } from "./support/build-page";
import { startCaptureServer, type CaptureServer, type CapturedRequest } from "./support/capture-server";
import { Fixtures } from "./support/fixtures";
import { launchChromium, openPage, type OpenPage } from "./support/page";
import { e2eSettings } from "./support/settings";
import { ScriptedShell } from "./support/shell";

const apiKey = "phc_e2e0000000000000000000000000000000000000000000";
let browser: Browser;
let server: CaptureServer;
let dist: string;
const captured: CapturedRequest[] = [];
const bodies = () => captured.map((r) => JSON.parse(r.text));

beforeAll(async () => {
  server = await startCaptureServer((request) => captured.push(request));
  dist = await buildPage(join(e2eSettings().artifactDir, "capture-dist"), {
    BAYDOCK_ANALYTICS_HOST: server.origin,
    BAYDOCK_ANALYTICS_KEY: apiKey,
  });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function savePreferences(page: Page, change: (dialog: ReturnType<Page["locator"]>) => Promise<void>) {
  await page.locator("[data-open-preferences]").click();
  const dialog = page.locator("[role=dialog]");
  await change(dialog);
  await dialog.locator("[data-save-preferences]").click();
  await dialog.waitFor({ state: "detached" });
}

// Nothing arrives within a while in which a sent event would have (the requests that
// did arrive took a few milliseconds each).
async function settle() {
  await new Promise((resolve) => setTimeout(resolve, 1500));
}

describe("opt-in analytics", () => {
  let opened: OpenPage;
  afterAll(async () => {
    await opened?.close();
  });

  it("sends nothing before the opt-in and reports the opt-in itself", async () => {
    opened = await openPage(browser, { dist, locale: "fr-FR" });
    const { page } = opened;
    await savePreferences(page, (d) => d.locator("input[name=telemetry]").check());
    await expect.poll(() => captured.length).toBe(1);
    await settle();
    expect(captured).toHaveLength(1);
    const [request] = captured;
    expect(request.path).toBe("/capture/");
    expect(request.contentType).toBe("application/json");
    const body = JSON.parse(request.text);
    expect(Object.keys(body)).toEqual(["api_key", "event", "properties", "timestamp"]);
    const distinctId = (await opened.storage()).ov_builder_distinct_id;
    expect(distinctId).toMatch(/^[0-9a-z-]{8,}$/);
    expect(body).toMatchObject({ api_key: apiKey, event: "Preferences Updated" });
    expect(Object.entries(body.properties)).toEqual([
      ["auto_update_check", true],
      ["telemetry_opt_in", true],
      ["http_proxy", "none"],
      ["language", "fr"],
      ["distinct_id", distinctId],
      ["$lib", "web-custom"],
      ["$lib_version", "1.0.0"],
      ["app_name", "Orvane Baydock"],
      ["app_version", "0.1.0"],
    ]);
    expect(body.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Math.abs(Date.parse(body.timestamp) - Date.now())).toBeLessThan(60_000);
  });

  it("reports a sidebar language and the next start under the same distinct id", async () => {
    const { page } = opened;
    const distinctId = (await opened.storage()).ov_builder_distinct_id;
    captured.length = 0;
    await page.locator("[data-sidebar-language]").selectOption("sv");
    await expect.poll(() => bodies().map((b) => b.event)).toEqual(["Preferences Updated"]);
    expect(bodies()[0].properties).toMatchObject({ language: "sv", distinct_id: distinctId });
    expect(Object.keys(bodies()[0].properties)[0]).toBe("language");

    captured.length = 0;
    await savePreferences(page, (d) => d.locator("input[name=proxy]").fill("http://127.0.0.1:3128"));
    await expect.poll(() => captured.length).toBe(1);
    expect(bodies()[0].properties.http_proxy).toBe("configured");

    captured.length = 0;
    await opened.restart();
    await expect.poll(() => bodies().map((b) => b.event)).toEqual(["App Started"]);
    expect(Object.entries(bodies()[0].properties).slice(0, 4)).toEqual([
      ["version", "0.1.8"],
      ["auto_update_enabled", true],
      ["proxy_configured", true],
      ["distinct_id", distinctId],
    ]);
  });

  it("sends nothing once switched off, not even the change", async () => {
    const { page } = opened;
    captured.length = 0;
    await savePreferences(page, (d) => d.locator("input[name=telemetry]").uncheck());
    expect((await opened.storage()).ov_builder_telemetry_opt_in).toBe("false");
    await page.locator("[data-sidebar-language]").selectOption("en");
    await opened.restart();
    await settle();
    expect(captured).toEqual([]);
  });

  it("sends a failed build's error without the docker socket's folder or any other URL, path or address", { timeout: 180_000 }, async () => {
    const work = mkdtempSync(join(tmpdir(), "bd-analytics-"));
    const fixtures = await Fixtures.start({ docker: false });
    let failing: OpenPage | null = null;
    try {
      // A four-part release version, which looks like an address but is the event's own.
      await fixtures.release("0.8.6.29", {
        "docker-compose.yml":
          "services:\n  core:\n    image: 127.0.0.1:1/test/core:1\n  worker:\n    image: 127.0.0.1:1/test/worker:1\n    profiles: [analytics]\n",
      });
      await fixtures.put("/latest-stable.txt", "0.8.6.29\n");
      // A daemon socket under someone's folder that nothing listens on: docker's own
      // message names it as a unix:// URL.
      const socket = join(work, "srv", "users", "ann", ".docker", "run", "docker.sock");
      const shell = new ScriptedShell();
      shell.downloadDir = join(work, "Downloads");
      failing = await openPage(browser, {
        dist,
        shell,
        storage: { ov_builder_telemetry_opt_in: "true", ov_builder_distinct_id: "analytics-e2e-build" },
        env: { ...fixtures.env, DOCKER_HOST: `unix://${socket}` },
      });
      const { page } = failing;
      await expect.poll(() => page.locator("[data-profile]").count(), { timeout: 30_000 }).toBe(1);
      await page.locator("[data-format=folder]").click();
      await page.locator("[data-build]").click();
      await page.locator("[data-failure-box]").waitFor({ timeout: 60_000 });
      const shown = await page.locator("[data-failure-box]").innerText();
      expect(shown).toContain(socket);

      const failed = () => bodies().filter((b) => b.event === "Build Failed" && b.properties.distinct_id === "analytics-e2e-build");
      await expect.poll(() => failed().length).toBe(1);
      const { version, error } = failed()[0].properties;
      expect(version).toBe("0.8.6.29");
      expect(error).toContain("Cannot connect to the Docker daemon at <url>. Is the docker daemon running?");
      for (const leak of [work, "/users/ann", "ann/", "127.0.0.1", "unix://"]) expect(error).not.toContain(leak);
      // No shape is left: no scheme, no absolute or ~ path, no address, no fingerprint.
      expect(error).not.toMatch(/[A-Za-z][A-Za-z0-9+.-]*:\/\/|(?:^|[\s'"(=:])(?:\/|~)[^\s/]|\bSHA256:|@/);
      expect(error).not.toMatch(/\b\d{1,3}(?:\.\d{1,3}){3}\b/);
    } finally {
      await failing?.close();
      await fixtures.stop();
      rmSync(work, { recursive: true, force: true });
      // The next test counts what arrives from its own page.
      captured.length = 0;
    }
  });

  it("only logs, one line per event, when the service cannot be reached", async () => {
    const { page } = opened;
    await savePreferences(page, (d) => d.locator("input[name=telemetry]").check());
    await expect.poll(() => captured.length).toBe(1);
    await server.close();
    const failures = () => opened.console.filter((line) => line.startsWith("error: Telemetry capture failed:"));
    const before = failures().length;
    await page.locator("[data-sidebar-language]").selectOption("de");
    await page.locator("[data-sidebar-language]").selectOption("en");
    await expect.poll(() => failures().length).toBe(before + 2);
    await settle();
    expect(failures().length).toBe(before + 2);
    expect(await page.locator("[data-nav=builder]").innerText()).toBe("Release Builder");
    expect(await page.locator("[data-update-toast], [role=alert]:not(:empty)").count()).toBe(0);
  });
});
