// Preferences and the sidebar's language choice against local storage.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

const dialog = (page: Page) => page.locator("[role=dialog]");

async function openPreferences(page: Page) {
  await page.locator("[data-open-preferences]").click();
  await dialog(page).waitFor();
}

describe("Preferences", () => {
  it("saves every field, the proxy trimmed, and switches the language", async () => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      await openPreferences(page);
      const d = dialog(page);
      await d.locator("select[name=language]").selectOption("ja");
      await d.locator("input[name=proxy]").fill("  http://127.0.0.1:3128  ");
      await d.locator("input[name=autoUpdate]").uncheck();
      await d.locator("[data-save-preferences]").click();
      await dialog(page).waitFor({ state: "detached" });
      const storage = await opened.storage();
      expect(storage).toMatchObject({
        ov_builder_auto_update_check: "false",
        ov_builder_telemetry_opt_in: "false",
        ov_builder_preferred_language: "ja",
        ov_builder_http_proxy: "http://127.0.0.1:3128",
      });
      expect(await page.locator("[data-nav=builder]").innerText()).toBe("リリースビルダー");
      expect(await page.locator("[data-sidebar-language]").inputValue()).toBe("ja");

      // A proxy of blanks is stored as no proxy.
      await openPreferences(page);
      expect(await d.locator("input[name=proxy]").inputValue()).toBe("http://127.0.0.1:3128");
      await d.locator("input[name=proxy]").fill("   ");
      await d.locator("[data-save-preferences]").click();
      expect((await opened.storage()).ov_builder_http_proxy).toBe("");
    } finally {
      await opened.close();
    }
  });

  it.each(["[data-cancel-preferences]", "[data-close-preferences]"])("%s keeps nothing of the edits", async (button) => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      const before = await opened.storage();
      await openPreferences(page);
      const d = dialog(page);
      await d.locator("select[name=language]").selectOption("de");
      await d.locator("input[name=proxy]").fill("http://127.0.0.1:8080");
      await d.locator("input[name=autoUpdate]").uncheck();
      await d.locator("input[name=telemetry]").check();
      await d.locator(button).click();
      await dialog(page).waitFor({ state: "detached" });
      expect(await opened.storage()).toEqual(before);
      expect(await page.locator("[data-nav=builder]").innerText()).toBe("Release Builder");

      await openPreferences(page);
      expect(await d.locator("select[name=language]").inputValue()).toBe("en");
      expect(await d.locator("input[name=proxy]").inputValue()).toBe("");
      expect(await d.locator("input[name=autoUpdate]").isChecked()).toBe(true);
      expect(await d.locator("input[name=telemetry]").isChecked()).toBe(false);
    } finally {
      await opened.close();
    }
  });

  it("shows a sidebar language that the list does not hold as the selected one, and Save keeps it", async () => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      await page.locator("[data-sidebar-language]").selectOption("bg");
      expect((await opened.storage()).ov_builder_preferred_language).toBe("bg");
      expect(await page.locator("[data-nav=builder]").innerText()).toBe("Създаване на издания");

      await openPreferences(page);
      const select = dialog(page).locator("select[name=language]");
      expect(await select.inputValue()).toBe("bg");
      expect(await select.locator("option:checked").innerText()).toBe("Български");
      expect(await select.locator("option").count()).toBe(19);
      await dialog(page).locator("[data-save-preferences]").click();
      expect((await opened.storage()).ov_builder_preferred_language).toBe("bg");

      // Once another language is current, the list is the 18 again.
      await page.locator("[data-sidebar-language]").selectOption("it");
      await openPreferences(page);
      expect(await dialog(page).locator("select[name=language] option").count()).toBe(18);
    } finally {
      await opened.close();
    }
  });

  it("starts in the stored language after a restart", async () => {
    const opened = await openPage(browser, { locale: "fr-FR" });
    try {
      const { page } = opened;
      await page.locator("[data-sidebar-language]").selectOption("ko");
      await opened.restart();
      expect(await page.locator("[data-nav=builder]").innerText()).toBe("릴리스 빌더");
      expect((await opened.storage()).ov_builder_preferred_language).toBe("ko");
    } finally {
      await opened.close();
    }
  });
});
