// Paths and file names longer than their field keep their end in sight (the folder or
// part that tells one from another) with the whole text on hover, at 800x600 and in the
// languages whose labels are longest.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { launchChromium, openPage } from "./support/page";
import { picture } from "./support/pictures";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
let work: string;
let downloads: string;
let inventory: string;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "bd-paths-"));
  downloads = join(work, "home", "ada-lovelace-analytical-engines", "Downloads", "appliance-media");
  const folder = join(work, "appliances", "site-north-warehouse-7", "collected-2026-12-01");
  mkdirSync(folder, { recursive: true });
  inventory = join(folder, "inventory.json");
  writeFileSync(
    inventory,
    JSON.stringify({ schema_version: 1, kind: "ov-offline-inventory", version: "4.9.0", effective_profiles: [], images: [] }),
  );
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Scrolled to its end: the last character is in the box, the first is not.
const scrolledToEnd = (field: Locator) =>
  field.evaluate((el) => el.scrollLeft > 0 && el.scrollLeft + el.clientWidth >= el.scrollWidth - 1);

// The text is cut at its start: its right end is inside the box, its left end outside.
const cutAtStart = (field: Locator) =>
  field.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const text = el.firstElementChild!.getBoundingClientRect();
    return text.left < box.left - 1 && text.right <= box.right + 1;
  });

async function openIn(language: string, shell = new ScriptedShell()): Promise<{ page: Page; close: () => Promise<void> }> {
  shell.downloadDir = downloads;
  const opened = await openPage(browser, { shell, storage: { ov_builder_preferred_language: language, ov_builder_last_channel: "custom" } });
  return { page: opened.page, close: opened.close };
}

describe("long paths", () => {
  it.each(["en", "es", "el"])("keep their end in view in the builder and the uploader (%s)", async (language) => {
    const shell = new ScriptedShell();
    shell.dialogAnswers = [inventory];
    const { page, close } = await openIn(language, shell);
    try {
      // A version to build, so the workspace field shows.
      await page.locator("#custom-version").fill("1.0.0");
      await page.locator("[data-channel=custom]").click();
      const workspace = page.locator("#workspace-path");
      await expect.poll(() => workspace.inputValue()).toBe(`${downloads}/orvane-build`);
      expect(await scrolledToEnd(workspace)).toBe(true);
      expect(await workspace.getAttribute("title")).toBe(`${downloads}/orvane-build`);

      await page.locator("[data-mode-switch=patch]").click();
      await page.locator("#target-version").fill("1.0.0");
      expect(await workspace.inputValue()).toBe(`${downloads}/orvane-build-delta`);
      expect(await scrolledToEnd(workspace)).toBe(true);
      await page.locator("[data-choose-inventory]").click();
      const inventoryField = page.locator("#inventory-path");
      await expect.poll(() => inventoryField.inputValue()).toBe(inventory);
      expect(await scrolledToEnd(inventoryField)).toBe(true);
      expect(await inventoryField.getAttribute("title")).toBe(inventory);
      await workspace.scrollIntoViewIfNeeded();
      await picture(page, `paths-builder-patch-${language}`, 600);
      const workspaceWidth = await workspace.evaluate((el) => el.clientWidth);

      // A narrower window shows less of the path: still its end.
      await page.setViewportSize({ width: 700, height: 600 });
      expect(await workspace.evaluate((el) => el.clientWidth)).toBeLessThan(workspaceWidth);
      await expect.poll(() => scrolledToEnd(workspace)).toBe(true);
      await page.setViewportSize({ width: 800, height: 600 });

      await page.locator("[data-nav=sftp]").click();
      const local = page.locator("#local-path");
      await expect.poll(() => local.inputValue()).toBe(`${downloads}/orvane-offline.iso`);
      expect(await scrolledToEnd(local)).toBe(true);
      // Being edited, the field stays where the caret is; left, it shows the end again.
      await local.click();
      await local.press("Home");
      expect(await local.evaluate((el) => el.scrollLeft)).toBe(0);
      await page.locator("input[name=host]").click();
      await expect.poll(() => scrolledToEnd(local)).toBe(true);

      const part = "orvane-offline-full-1.1.0-rc1-site-north.iso.part-003";
      await page.evaluate(
        (payload) => window.__ov_dispatch("sftp-progress", "main", payload),
        { current_file: part, percentage: 42.5, bytes_uploaded: 3 * 1048576, total_bytes: 8 * 1048576 },
      );
      const file = page.locator("[data-upload-file]");
      await file.waitFor();
      expect(await file.innerText()).toBe(part);
      expect(await file.getAttribute("title")).toBe(part);
      expect(await cutAtStart(file)).toBe(true);
      const uploading = { en: "Uploading:", es: "Subiendo:", el: "Αποστολή:" }[language];
      expect(await page.locator("[data-upload-file]").evaluate((el) => el.parentElement!.textContent)).toBe(`${uploading} ${part}`);
      await picture(page, `paths-sftp-${language}`, 600);
    } finally {
      await close();
    }
  });
});
