// A first start of the shipped page: seeded preferences, the language, the build folders
// from the Download folder, one silent update check and no analytics.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

// The workspace path shows once a version is chosen: a typed custom one needs no server.
async function chooseAVersion(page: Page): Promise<void> {
  await page.locator("[data-channel=custom]").click();
  await page.locator("#custom-version").fill("1.0.0");
  await page.locator("[data-channel=custom]").click();
}

const preferenceKeys = [
  "ov_builder_auto_update_check",
  "ov_builder_telemetry_opt_in",
  "ov_builder_preferred_language",
  "ov_builder_http_proxy",
];

describe("first start", () => {
  it.each([
    { locale: "fr-FR", language: "fr", nav: ["Générateur de versions", "Envoi SFTP"] },
    { locale: "de-DE", language: "en", nav: ["Release Builder", "SFTP Upload"] },
  ])("with the locale $locale stores $language and shows its texts", async ({ locale, language, nav }) => {
    const opened = await openPage(browser, { locale });
    try {
      const storage = await opened.storage();
      expect(preferenceKeys.map((k) => storage[k])).toEqual(["true", "false", language, ""]);
      expect(storage.ov_builder_distinct_id).toBeUndefined();
      await expect.poll(() => opened.page.locator("[data-nav=builder]").innerText()).toBe(nav[0]);
      expect(await opened.page.locator("[data-nav=sftp]").innerText()).toBe(nav[1]);
      expect(await opened.page.locator("[data-sidebar-language]").inputValue()).toBe(language);
      expect(await opened.page.locator("html").getAttribute("lang")).toBe(language);
      await expect.poll(() => opened.shell.count("shell.updater.check")).toBe(1);
      // Nothing but the page's own files was asked for: no analytics request went out.
      expect(opened.outsideRequests).toEqual([]);
      expect(await opened.page.locator("aside").innerText()).toContain("Baydock 0.1.8");
    } finally {
      await opened.close();
    }
  });

  it("puts the build folders in the Download folder", async () => {
    const opened = await openPage(browser);
    try {
      const { page, shell } = opened;
      await chooseAVersion(page);
      await expect.poll(() => page.locator("#workspace-path").inputValue()).toBe("/home/ada/Downloads/orvane-build");
      await page.locator("[data-nav=sftp]").click();
      expect(await page.locator("#local-path").inputValue()).toBe("/home/ada/Downloads/orvane-offline.iso");
      expect(shell.calls.filter((c) => c.command === "shell.path.join").map((c) => c.args)).toEqual([
        { parts: ["/home/ada/Downloads", "orvane-build"] },
        { parts: ["/home/ada/Downloads", "orvane-offline.iso"] },
        { parts: ["/home/ada/Downloads", "orvane-chunks"] },
      ]);
    } finally {
      await opened.close();
    }
  });

  it("keeps the relative folders and logs why when the Download folder cannot be found", async () => {
    const shell = new ScriptedShell();
    shell.downloadDir = { fail: "no XDG download folder" };
    const opened = await openPage(browser, { shell });
    try {
      const { page } = opened;
      await expect
        .poll(() => opened.console)
        .toContain("error: Failed to resolve standard directories: no XDG download folder");
      await chooseAVersion(page);
      expect(await page.locator("#workspace-path").inputValue()).toBe("./staging");
      await page.locator("[data-nav=sftp]").click();
      expect(await page.locator("#local-path").inputValue()).toBe("./orvane-offline.iso");
    } finally {
      await opened.close();
    }
  });

  it("makes no update check when the stored preference is off", async () => {
    const opened = await openPage(browser, { storage: { ov_builder_auto_update_check: "false" } });
    try {
      expect(opened.shell.count("shell.updater.check")).toBe(0);
    } finally {
      await opened.close();
    }
  });

  it("lets only the workspace path be selected", async () => {
    const opened = await openPage(browser);
    try {
      await chooseAVersion(opened.page);
      const userSelect = (selector: string) =>
        opened.page.locator(selector).evaluate((e) => getComputedStyle(e).userSelect);
      expect(await userSelect("aside")).toBe("none");
      expect(await userSelect("[data-view=builder] h3")).toBe("none");
      expect(await userSelect("#workspace-path")).toBe("all");
    } finally {
      await opened.close();
    }
  });
});

describe("the bridge", () => {
  // The page's transport reaches the real command layer: its answers and its refusals
  // arrive as the program gives them.
  it("carries commands to the program and its error texts back", async () => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      const greet = await page.evaluate(() => window.__ov.invoke("greet", { name: "Ada" }));
      expect(greet).toBe("Hello, Ada! You've been greeted from the program!");
      const refused = await page.evaluate(() => window.__ov.invoke("Greet", {}).catch((e: unknown) => `rejected: ${e}`));
      expect(refused).toBe("rejected: command Greet not found");
      const missing = await page.evaluate(() => window.__ov.invoke("load_inventory", {}).catch((e: unknown) => `${e}`));
      expect(missing).toBe("invalid args `path` for command `load_inventory`: command load_inventory missing required key path");
    } finally {
      await opened.close();
    }
  });
});

declare global {
  interface Window {
    __ov: import("../bridge/bridge-core").OvBridge;
  }
}
