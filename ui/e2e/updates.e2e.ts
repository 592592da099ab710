// The update check at start with its toast, the manual check in Preferences, and install
// then relaunch, against a scripted updater.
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

const markup = `<img src=x onerror="document.title='owned'"><b>bold</b>`;

async function checkNow(page: Page) {
  await page.locator("[data-open-preferences]").click();
  await page.locator("[data-check-now]").click();
}

describe("manual check", () => {
  it.each([
    {
      name: "finds no update",
      answer: null,
      line: "Orvane Baydock is up to date.",
      console: [] as string[],
    },
    {
      name: "fails",
      answer: { fail: "error sending request for url (https://updates.orvane.example/baydock-update.json)" },
      line: "Error checking for updates.",
      console: [
        "error: Manual update check failed: error sending request for url (https://updates.orvane.example/baydock-update.json)",
      ],
    },
  ])("$name", async ({ answer, line, console: lines }) => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [null, answer];
    const opened = await openPage(browser, { shell });
    try {
      const { page } = opened;
      await checkNow(page);
      await page.getByText(line, { exact: true }).waitFor();
      const section = page.locator("[data-updates]");
      if (answer) expect(await section.locator("[data-update-error]").innerText()).toBe(answer.fail);
      for (const l of lines) expect(opened.console).toContain(l);
      expect(await page.locator("[data-check-now]").isEnabled()).toBe(true);
      // Reopening starts from idle again, without the last check's error.
      await page.locator("[data-close-preferences]").click();
      await page.locator("[data-open-preferences]").click();
      expect(await section.getByText(line, { exact: true }).count()).toBe(0);
      expect(await section.locator("[data-update-error]").count()).toBe(0);
    } finally {
      await opened.close();
    }
  });

  it("offers the update it finds and installs it, the button disabled until the program relaunches", async () => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [null, { version: "0.2.0", body: "Fixes" }];
    const opened = await openPage(browser, { shell });
    try {
      const { page } = opened;
      let release!: () => void;
      shell.installGate = new Promise((resolve) => (release = resolve));
      await checkNow(page);
      const panel = page.locator("[data-update-panel]");
      await panel.waitFor();
      expect(await panel.innerText()).toContain("A new update is available: 0.2.0");
      await panel.getByRole("button", { name: "Install & Restart" }).click();
      const installing = panel.getByRole("button", { name: "Installing..." });
      await installing.waitFor();
      expect(await installing.isDisabled()).toBe(true);
      expect(shell.count("shell.app.relaunch")).toBe(0);
      release();
      await expect.poll(() => shell.count("shell.app.relaunch")).toBe(1);
    } finally {
      await opened.close();
    }
  });
});

describe("update toast", () => {
  it("offers the update found at start; Later hides it", async () => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [{ version: "0.2.0", body: "Notes" }];
    const opened = await openPage(browser, { shell });
    try {
      const toast = opened.page.locator("[data-update-toast]");
      await toast.waitFor();
      expect(await toast.innerText()).toContain("A new update is available: 0.2.0");
      expect(await toast.innerText()).toContain("Would you like to install the update now?");
      await toast.getByRole("button", { name: "Later" }).click();
      await toast.waitFor({ state: "detached" });
      expect(shell.count("shell.updater.install")).toBe(0);
    } finally {
      await opened.close();
    }
  });

  it("shows a failed install's text as text, never as markup, and lets the install be tried again", async () => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [{ version: `9.9.9${markup}`, body: markup }];
    shell.installAnswers = [{ fail: `signature check failed: ${markup}` }, "ok"];
    const opened = await openPage(browser, { shell });
    try {
      const { page } = opened;
      const toast = page.locator("[data-update-toast]");
      await toast.waitFor();
      expect(await toast.innerText()).toContain(`A new update is available: 9.9.9${markup}`);
      await toast.getByRole("button", { name: "Install & Restart" }).click();
      await toast.getByText(`signature check failed: ${markup}`, { exact: true }).waitFor();
      expect(await page.locator("img[src=x], b").count()).toBe(0);
      expect(await page.title()).toBe("Orvane Baydock");
      expect(opened.console).toContain(`error: Failed to install update: signature check failed: ${markup}`);
      expect(shell.count("shell.app.relaunch")).toBe(0);

      await toast.getByRole("button", { name: "Install & Restart" }).click();
      await expect.poll(() => shell.count("shell.app.relaunch")).toBe(1);
    } finally {
      await opened.close();
    }
  });

  it("only logs a failed check at start", async () => {
    const shell = new ScriptedShell();
    shell.checkAnswers = [{ fail: "offline" }];
    const opened = await openPage(browser, { shell });
    try {
      await expect.poll(() => opened.console).toContain("error: Silent update check failed: offline");
      expect(await opened.page.locator("[data-update-toast]").count()).toBe(0);
    } finally {
      await opened.close();
    }
  });
});
