// Pictures of the frame in English and Japanese, kept under the build folder
// (page-e2e/screenshots) for a person to look at.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";
import { e2eSettings } from "./support/settings";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
const folder = join(e2eSettings().artifactDir, "screenshots");
beforeAll(async () => {
  mkdirSync(folder, { recursive: true });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

describe("screenshots", () => {
  it.each([
    { language: "en", title: "Release Builder" },
    { language: "ja", title: "リリースビルダー" },
  ])("of the frame in $language", async ({ language, title }) => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [{ version: "0.2.0", body: "" }, null];
    const opened = await openPage(browser, { shell, storage: { ov_builder_preferred_language: language } });
    try {
      const { page } = opened;
      await page.locator("[data-update-toast]").waitFor();
      expect(await page.locator("[data-nav=builder]").innerText()).toBe(title);
      // Fonts in place: the Japanese glyphs have a font of their own, not boxes.
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(folder, `frame-${language}.png`) });

      await page.locator("[data-nav=sftp]").click();
      await page.waitForTimeout(600); // the pill's spring settles
      await page.screenshot({ path: join(folder, `frame-${language}-sftp.png`) });

      await page.locator("[data-open-preferences]").click();
      await page.locator("[data-check-now]").click();
      await page.locator("[data-updates] .text-emerald-400").waitFor();
      await page.screenshot({ path: join(folder, `preferences-${language}.png`) });
    } finally {
      await opened.close();
    }
  });
});
