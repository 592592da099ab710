// Opt-in analytics against a capture server on 127.0.0.1: nothing before the opt-in,
// the Preferences event that switches it on, one distinct id across restarts, nothing
// after switching it off, and only console lines when the service cannot be reached.
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { buildPage } from "./support/build-page";
import { startCaptureServer, type CaptureServer, type CapturedRequest } from "./support/capture-server";
import { launchChromium, openPage, type OpenPage } from "./support/page";
import { e2eSettings } from "./support/settings";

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
    expect(await page.locator("[data-update-toast], [role=alert]").count()).toBe(0);
  });
});
