// Preferences and the sidebar's language choice against local storage, Preferences by
// keyboard alone, and the page's direction in Arabic.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";
import { picture } from "./support/pictures";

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

// What has the focus: a control of the dialog (by its name or data attribute), the gear
// that opens it, or whatever else (its tag).
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const named = el.getAttribute("name") ?? [...el.attributes].find((a) => a.name.startsWith("data-"))?.name ?? el.tagName;
    return el.closest("[role=dialog]") ? `dialog ${named}` : named;
  });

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

  it("opens, keeps the keyboard and closes by keys alone, Escape as Cancel, the focus back on the gear", async () => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      const before = await opened.storage();
      // From the page's start to the gear, as a person tabs there.
      for (let i = 0; i < 60 && (await focused(page)) !== "data-open-preferences"; i++) await page.keyboard.press("Tab");
      expect(await focused(page)).toBe("data-open-preferences");
      await page.keyboard.press("Enter");
      await dialog(page).waitFor();
      expect(await focused(page)).toBe("dialog data-close-preferences");

      // Round its own controls both ways, never to the page behind.
      const order = ["language", "proxy", "autoUpdate", "telemetry", "data-check-now", "data-cancel-preferences",
        "data-save-preferences", "data-close-preferences"].map((name) => `dialog ${name}`);
      const forward: string[] = [];
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press("Tab");
        forward.push(await focused(page));
      }
      expect(forward).toEqual([...order, ...order].slice(0, 14));
      const backward: string[] = [];
      for (let i = 0; i < 7; i++) {
        await page.keyboard.press("Shift+Tab");
        backward.push(await focused(page));
      }
      expect(backward).toEqual([4, 3, 2, 1, 0, 7, 6].map((i) => order[i]));

      // An edit, then Escape: nothing kept, as with Cancel.
      for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
      expect(await focused(page)).toBe("dialog proxy");
      await page.keyboard.type("http://127.0.0.1:3128");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Space");
      await picture(page, "preferences-by-keyboard", 600);
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      expect(await focused(page)).toBe("data-open-preferences");
      expect(await opened.storage()).toEqual(before);
      await page.keyboard.press("Enter");
      expect(await dialog(page).locator("input[name=proxy]").inputValue()).toBe("");
      expect(await dialog(page).locator("input[name=autoUpdate]").isChecked()).toBe(true);
    } finally {
      await opened.close();
    }
  });

  it("turns the page right to left in Arabic, paths and versions left to right inside it", async () => {
    const opened = await openPage(browser);
    try {
      const { page } = opened;
      const html = page.locator("html");
      await openPreferences(page);
      await dialog(page).locator("select[name=language]").selectOption("ar");
      await dialog(page).locator("input[name=proxy]").fill("http://127.0.0.1:3128");
      await dialog(page).locator("[data-save-preferences]").click();
      expect([await html.getAttribute("lang"), await html.getAttribute("dir")]).toEqual(["ar", "rtl"]);
      const sidebar = await page.locator("aside").boundingBox();
      expect(sidebar!.x + sidebar!.width).toBe(800);
      await openPreferences(page);
      const proxy = dialog(page).locator("input[name=proxy]");
      expect(await proxy.evaluate((el) => getComputedStyle(el).direction)).toBe("ltr");
      expect(await dialog(page).evaluate((el) => getComputedStyle(el).direction)).toBe("rtl");
      await picture(page, "preferences-ar", 600);
      await page.keyboard.press("Escape");
      // The version in the sidebar's subtitle is isolated from the text around it.
      expect(await page.locator("aside").innerText()).toContain("\u20680.1.8\u2069");

      await page.locator("[data-sidebar-language]").selectOption("en");
      expect([await html.getAttribute("lang"), await html.getAttribute("dir")]).toEqual(["en", "ltr"]);
      expect((await page.locator("aside").boundingBox())!.x).toBe(0);
      expect(await page.locator("aside").innerText()).toContain("Baydock 0.1.8");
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
