// A first start of the shipped page: seeded preferences, the language, the build folders
// from the Download folder, one silent update check and no analytics; a start on a
// local storage too full to take a write; and the bridge's own refusals.
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";
import { picture } from "./support/pictures";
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

// Whether the whole element lies inside the window.
const inWindow = (locator: Locator) =>
  locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth;
  });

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

  it("starts on a local storage too full to take a write, and keeps what it could not store in memory", async () => {
    const opened = await openPage(browser, { locale: "fr-FR", fullStore: true });
    try {
      const { page } = opened;
      const stored = await opened.storage();
      expect(Object.keys(stored).filter((k) => k.startsWith("ov_builder_"))).toEqual([]);
      const filled = Object.values(stored).reduce((sum, value) => sum + value.length, 0);
      expect(filled).toBeGreaterThan(4 << 20);
      const refused = opened.console.filter((line) => line.includes("in local storage (kept in memory for this run)"));
      expect(refused.length).toBeGreaterThanOrEqual(4);
      expect(refused[0]).toMatch(/^error: Failed to save ov_builder_auto_update_check in local storage .*QuotaExceededError/);

      // The person is told, in the page's language, with the store's own words: in an
      // alert above the view, in sight however far the view is scrolled.
      const notice = page.locator("[data-store-notice=refused]");
      await notice.waitFor();
      expect(await notice.locator("p").first().innerText()).toBe(
        "Les paramètres ne peuvent pas être conservés : leur stockage est plein ou désactivé. Les modifications ne durent que jusqu'à la fermeture du programme.",
      );
      const why = notice.locator("[data-store-notice-why]");
      expect([await why.getAttribute("lang"), await why.innerText()]).toEqual(["en", expect.stringMatching(/^QuotaExceededError: /)]);
      expect(await notice.evaluate((el) => el.closest("[role=alert]") !== null)).toBe(true);
      expect(await page.locator("[data-store-notice]").count()).toBe(1);
      await chooseAVersion(page);
      await page.locator("main").evaluate((main) => (main.scrollTop = main.scrollHeight));
      expect(await inWindow(notice)).toBe(true);

      // The page works on what it keeps in memory: the French seed, a language chosen,
      // Preferences saved and shown again.
      expect(await page.locator("[data-nav=builder]").innerText()).toBe("Générateur de versions");
      await page.locator("[data-sidebar-language]").selectOption("de");
      expect(await page.locator("html").getAttribute("lang")).toBe("de");
      await page.locator("[data-open-preferences]").click();
      const dialog = page.locator("[role=dialog]");
      expect(await dialog.locator("select[name=language]").inputValue()).toBe("de");
      await dialog.locator("input[name=proxy]").fill("http://127.0.0.1:3128");
      await dialog.locator("[data-save-preferences]").click();
      await page.locator("[data-open-preferences]").click();
      expect(await dialog.locator("input[name=proxy]").inputValue()).toBe("http://127.0.0.1:3128");
      await page.keyboard.press("Escape");
      await expect.poll(() => page.locator("#workspace-path").inputValue()).toBe("/home/ada/Downloads/orvane-build");
      expect(Object.keys(await opened.storage()).filter((k) => k.startsWith("ov_builder_"))).toEqual([]);
      expect(await notice.locator("p").first().innerText()).toMatch(/^Die Einstellungen können nicht gespeichert werden/);
      await picture(page, "store-full-de", 600);
    } finally {
      await opened.close();
    }
  });

  it("says that the settings were reset when the program found the store damaged", async () => {
    const shell = new ScriptedShell();
    const account =
      "/home/ada/.local/share/com.orvane.baydock/localstorage/ovapp_localhost_0.localstorage could not be read (file is " +
      "not a database); it was kept as /home/ada/.local/share/com.orvane.baydock/localstorage/ovapp_localhost_0.localstorage.damaged";
    shell.storageState = { reset: account };
    const opened = await openPage(browser, { shell, storage: { ov_builder_preferred_language: "ar" } });
    try {
      const { page } = opened;
      const notice = page.locator("[data-store-notice=reset]");
      await notice.waitFor();
      expect(await notice.locator("p").first().innerText()).toBe(
        "أُعيدت الإعدادات إلى قيمها الافتراضية: كانت الإعدادات المحفوظة تالفة وتعذّرت قراءتها.",
      );
      expect(await notice.locator("[data-store-notice-why]").innerText()).toBe(account);
      expect(await inWindow(notice)).toBe(true);
      expect(shell.count("shell.storage.state")).toBe(1);
      // Nothing was refused: only the reset is told.
      expect(await page.locator("[data-store-notice]").count()).toBe(1);
      await picture(page, "store-reset-ar", 600);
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

      // What JSON cannot hold is refused at once, naming where it stands; nothing of it
      // reaches the program, and every call gets its answer.
      const refusals = await page.evaluate(async () => {
        const cycle: Record<string, unknown> = { name: "Ada", inner: {} };
        (cycle.inner as Record<string, unknown>).back = cycle;
        const rows: [string, unknown][] = [
          ["a function", { name: () => 1 }],
          ["a Symbol", { name: Symbol("Ada") }],
          ["a DOM node", { name: document.body }],
          ["a BigInt", { name: BigInt(1) }],
          ["a lone surrogate", { name: "Ada \ud800" }],
          ["a cycle", cycle],
          ["NaN deep inside", { name: "Ada", filters: [{ extensions: [Number.NaN] }] }],
          ["a function as the arguments", () => 1],
        ];
        const out: [string, string][] = [];
        for (const [name, args] of rows) {
          out.push([name, await window.__ov.invoke("greet", args as Record<string, unknown>).then((v) => `answered ${v}`, (e: unknown) => String(e))]);
        }
        return out;
      });
      const cannot = (what: string) => `the arguments of greet cannot be sent: ${what}`;
      expect(refusals).toEqual([
        ["a function", cannot("`name` is a function, which JSON cannot hold")],
        ["a Symbol", cannot("`name` is a Symbol, which JSON cannot hold")],
        ["a DOM node", cannot("`name` is an object of type HTMLBodyElement, not plain data")],
        ["a BigInt", cannot("`name` is a BigInt, which JSON cannot hold")],
        ["a lone surrogate", cannot("`name` holds a lone surrogate, which is not text")],
        ["a cycle", cannot("`inner.back` refers back to an object that holds it (a cycle), which JSON cannot hold")],
        ["NaN deep inside", cannot("`filters[0].extensions[0]` is NaN, which JSON cannot hold")],
        ["a function as the arguments", cannot("the arguments object is a function, which JSON cannot hold")],
      ]);
      expect(opened.commands.filter((c) => c.command === "greet")).toHaveLength(1);
      // A pair of surrogates is one character, and plain data goes through whole.
      const emoji = await page.evaluate(() => window.__ov.invoke("greet", { name: "Ada \ud83d\ude00", extra: [undefined, null] }));
      expect(emoji).toBe("Hello, Ada 😀! You've been greeted from the program!");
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
