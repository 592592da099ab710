// Builds through the Release Builder against the real command layer, the loopback
// release server, the docker rig (a real engine and registry) and real xorriso: a full
// build to parts, a patch build from an inventory, and a build that fails.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { Fixtures, type SeededImage } from "./support/fixtures";
import { launchChromium, openPage, type OpenPage } from "./support/page";
import { picture } from "./support/pictures";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
let fixtures: Fixtures;
let work: string;
let core: SeededImage;
let worker: SeededImage;

const archivePath = (version: string) => `/releases/${version}/orvane-bundle-${version}.tar.gz`;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "bd-builds-"));
  [browser, fixtures] = await Promise.all([launchChromium(), Fixtures.start({ docker: true })]);
  core = await fixtures.seed("core", "1", "core service");
  worker = await fixtures.seed("worker", "1", "analytics worker");
  const files = {
    "docker-compose.yml": `services:\n  core:\n    image: ${core.ref}\n  worker:\n    image: ${worker.ref}\n    profiles: [analytics]\n`,
    "image-digests.tsv": `${core.ref}\t${core.digest}\n${worker.ref}\t${worker.digest}\n`,
    // Enough bytes for a download that shows its progress when it comes slowly.
    "notes.txt": randomBytes(24 * 1024).toString("base64"),
  };
  await fixtures.release("5.0.0", files);
  await fixtures.release("6.0.0", files);
  await fixtures.put("/latest-stable.txt", "5.0.0\n");
}, 240_000);
afterAll(async () => {
  await browser?.close();
  await fixtures?.stop();
  rmSync(work, { recursive: true, force: true });
});

// A page whose Download folder is a fresh folder of the test's own.
async function open(name: string, shell = new ScriptedShell(), storage?: Record<string, string>): Promise<{ opened: OpenPage; dir: string }> {
  const dir = join(work, name);
  shell.downloadDir = dir;
  const opened = await openPage(browser, { shell, storage, env: fixtures.env });
  return { opened, dir };
}

const consoleLines = (page: Page) => page.locator("[data-console] > div").allTextContents();
const commandNames = (opened: OpenPage) => opened.commands.map((c) => c.command).filter((c) => c !== "query_releases" && c !== "list_profiles");
// A build's chain may take minutes on a loaded machine: each test that runs one waits
// for its end up to `buildWait`, and has that time besides what the rest of it takes.
const buildWait = 240_000;
const buildTest = { timeout: buildWait + 120_000 };
const done = (page: Page) => page.locator("[data-success-box], [data-failure-box]").first().waitFor({ timeout: buildWait });
// The data attribute of what has the focus.
const focusedBox = (page: Page) =>
  page.evaluate(() => [...document.activeElement!.attributes].find((a) => a.name.startsWith("data-"))?.name ?? document.activeElement!.tagName);

async function uploadPath(page: Page): Promise<string> {
  await page.locator("[data-nav=sftp]").click();
  const path = await page.locator("#local-path").inputValue();
  await page.locator("[data-nav=builder]").click();
  return path;
}

describe("a full build", () => {
  it("to parts of 500 MB runs the chain once, survives leaving the view, and shows what it built", buildTest, async () => {
    const { opened, dir } = await open("full");
    try {
      const { page } = opened;
      await expect.poll(() => page.locator("[data-profile]").allTextContents(), { timeout: 30_000 }).toEqual(["AnalyticsDEFAULT"]);
      await page.locator("[data-format=chunked_iso]").click();
      await page.locator("[data-chunk-preset='500MB']").click();
      // A slow download that stops while the hold file exists, so the chain is still
      // running whatever the machine's load; and a console short enough to scroll from
      // its first lines.
      const hold = join(dir, "..", "full-download.hold");
      await fixtures.set(archivePath("5.0.0"), { chunk_size: 1024, delay: 0.15, hold_file: hold });
      await page.addStyleTag({ content: "[data-console] { max-height: 48px !important; min-height: 0 !important; }" });

      await page.locator("[data-build]").click();
      expect(await page.locator("[data-build]").innerText()).toBe("Executing Pipeline...");
      expect(await page.locator("[data-view=builder]").getAttribute("class")).toContain("glow-active");
      expect(await page.locator("[data-run-status]").innerText()).toBe("Downloading bundle package and filtering profiles...");
      // The step is read out politely, from a region that was there before the run.
      expect(await page.locator("[data-run-announcer]").evaluate((el) => [el.getAttribute("role"), el.textContent])).toEqual([
        "status",
        "Downloading bundle package and filtering profiles...",
      ]);
      await page.locator("[data-run-progress]").waitFor();
      writeFileSync(hold, "");
      expect(await page.locator("[data-run-percentage]").innerText()).toMatch(/^\d+(\.\d+)?%$/);
      // The bar is named, and tells its value in whole percent.
      const bar = await page.locator("[data-run-progress] [role=progressbar]").evaluate((el) => [
        el.getAttribute("aria-label"),
        el.getAttribute("aria-valuenow"),
        el.getAttribute("aria-valuetext"),
      ]);
      const shown = Number.parseFloat(await page.locator("[data-run-percentage]").innerText());
      expect(bar).toEqual(["Build progress", String(Math.round(shown)), `${Math.round(shown)}%`]);
      expect(await page.locator("[data-run-speed]").innerText()).toMatch(/^\d+\.\d MB\/s • ETA \d+s$/);
      expect(await page.locator("[data-run-stage]").innerText()).not.toBe("");
      await picture(page, "builder-downloading");
      const started = await consoleLines(page);
      expect(started).toEqual([
        "[sys] Init Full Release Build Pipeline for version 5.0.0",
        `[sys] Workspace Build Path: ${dir}/orvane-build`,
        "[sys] Included App Profiles: analytics",
        "[sys] Output Format Target: CHUNKED_ISO",
        "[sys] Starting download phase...",
      ]);

      // Leaving the view and switching the mode keep the chain and its console, and no
      // second chain can start.
      await page.locator("[data-nav=sftp]").click();
      await page.locator("[data-nav=builder]").click();
      expect(await consoleLines(page)).toEqual(started);
      expect(await page.locator("[data-build]").isDisabled()).toBe(true);
      expect(await page.locator("[data-run-reset]").isDisabled()).toBe(true);
      await page.locator("[data-mode-switch=patch]").click();
      expect(await page.locator("[data-build]").innerText()).toBe("Executing Pipeline...");
      expect(await page.locator("[data-build]").isDisabled()).toBe(true);
      await page.locator("[data-mode-switch=full]").click();
      expect(await consoleLines(page)).toEqual(started);
      rmSync(hold);
      // The fresh form shows the ISO format; the chain goes on to the parts.
      await expect.poll(() => page.locator("[data-format=iso]").getAttribute("aria-checked"), { timeout: 30_000 }).toBe("true");
      await page.locator("[data-format=folder]").click();

      // The console is a log named by its heading, in the Tab order. It follows its
      // newest line until the reader scrolls up, here by keys.
      const consoleBox = page.locator("[data-console]");
      expect(
        await consoleBox.evaluate((el) => [el.getAttribute("role"), document.getElementById(el.getAttribute("aria-labelledby")!)!.textContent, el.tabIndex]),
      ).toEqual(["log", "Terminal Console Logs", 0]);
      const scroll = () => consoleBox.evaluate((el) => [el.scrollTop, el.scrollHeight - el.clientHeight]);
      const [top, bottom] = await scroll();
      expect(bottom).toBeGreaterThan(0);
      expect(top).toBeGreaterThanOrEqual(bottom - 1);
      await consoleBox.focus();
      await page.keyboard.press("Home");
      await expect.poll(async () => (await scroll())[0]).toBe(0);
      await page.keyboard.press("ArrowDown");
      await expect.poll(async () => (await scroll())[0]).toBeGreaterThan(0);
      await page.keyboard.press("Home");
      await expect.poll(async () => (await scroll())[0]).toBe(0);

      await done(page);
      await fixtures.clear();
      await picture(page, "builder-full-complete");
      const [topAfter, bottomAfter] = await scroll();
      expect([topAfter, bottomAfter > bottom]).toEqual([0, true]);

      expect(await page.locator("[data-success-desc]").innerText()).toBe(
        "Version 5.0.0 has been processed using pipeline format: CHUNKED_ISO.",
      );
      const chunkDir = `${dir}/orvane-chunks`;
      expect(await page.locator("[data-output-path]").innerText()).toBe(chunkDir);
      expect(await page.locator("[data-parts] li").allTextContents()).toEqual(["orvane-offline.iso.part-000"]);
      expect(commandNames(opened)).toEqual(["download_bundle", "compile_iso", "chunk_file"]);
      expect(opened.commands.find((c) => c.command === "chunk_file")!.args).toEqual({
        filePath: `${dir}/orvane-offline.iso`,
        chunkSizeBytes: 524_288_000,
        outputDir: chunkDir,
      });
      const lines = await consoleLines(page);
      expect(lines).toContain("[sys] Split chunk limit: 500MB (524,288,000 bytes)");
      expect(lines.at(-1)).toBe(`[sys] Pipeline finished. Chunked ISO files finalized at ${chunkDir}`);
      expect(await page.locator("[data-build]").isDisabled()).toBe(false);
      expect(await page.locator("[data-view=builder]").getAttribute("class")).not.toContain("glow-active");

      // The parts join back into the ISO, and every digest holds.
      execFileSync("sh", ["reassemble-orvane-offline.iso.sh"], { cwd: chunkDir, stdio: "pipe" });
      execFileSync("sha256sum", ["-c", "SHA256SUMS"], { cwd: chunkDir, stdio: "pipe" });
      expect(readdirSync(chunkDir).sort()).toEqual([
        "SHA256SUMS",
        "orvane-offline.iso",
        "orvane-offline.iso.part-000",
        "reassemble-orvane-offline.iso.bat",
        "reassemble-orvane-offline.iso.sh",
      ]);

      const storage = await opened.storage();
      expect([storage.ov_builder_last_channel, storage.ov_builder_last_version]).toEqual(["stable", "5.0.0"]);
      expect(await uploadPath(page)).toBe(chunkDir);
    } finally {
      await fixtures.clear();
      await opened.close();
    }
  });

  it("that fails keeps its console beside the failure box", buildTest, async () => {
    const { opened, dir } = await open("failing", new ScriptedShell(), { ov_builder_last_channel: "custom" });
    try {
      const { page } = opened;
      await page.locator("[data-channel=custom]").click();
      await page.locator("#custom-version").fill("6.0.0");
      await page.locator("[data-channel=custom]").click();
      await expect.poll(() => page.locator("[data-profile]").count(), { timeout: 30_000 }).toBe(1);
      await fixtures.set(archivePath("6.0.0"), { status: 404 });
      await page.locator("[data-format=folder]").click();
      await page.locator("[data-build]").click();
      await done(page);

      // The build button that had the focus was disabled while the chain ran: the focus
      // is on the outcome now, not left on the page's body.
      expect(await focusedBox(page)).toBe("data-failure-box");
      await picture(page, "builder-failed");
      const error = await page.locator("[data-failure-text]").innerText();
      expect(error).toContain("404 Not Found");
      expect(await page.locator("[data-failure-title]").innerText()).toBe("Pipeline Execution Failed");
      expect(await page.locator("[data-failure-box]").getAttribute("role")).toBe("alert");
      expect(await page.locator("[data-failure-text]").getAttribute("lang")).toBe("en");
      const lines = await consoleLines(page);
      expect(lines[0]).toBe("[sys] Init Full Release Build Pipeline for version 6.0.0");
      expect(lines.at(-1)).toBe(`[error] Pipeline failed: ${error}`);
      expect(await page.locator("[data-console] > div").last().getAttribute("class")).toContain("text-red-400");
      // Back to idle: no step running, the build can be tried again.
      expect(await page.locator("[data-run-status]").count()).toBe(0);
      expect(await page.locator("[data-build]").innerText()).toBe("Build Offline Release");
      expect(await page.locator("[data-build]").isDisabled()).toBe(false);
      expect(commandNames(opened)).toEqual(["download_bundle"]);

      const storage = await opened.storage();
      expect(storage.ov_builder_last_version).toBeUndefined();
      expect(await uploadPath(page)).toBe(`${dir}/orvane-offline.iso`);
      // The reset clears the run display.
      await page.locator("[data-run-reset]").click();
      expect(await page.locator("[data-run-area], [data-failure-box]").count()).toBe(0);
    } finally {
      await fixtures.clear();
      await opened.close();
    }
  });
});

describe("a patch build", () => {
  it("from an inventory masters the ISO with the target's label, and the upload path follows it", buildTest, async () => {
    const inventory = join(work, "inventory.json");
    writeFileSync(
      inventory,
      JSON.stringify({
        schema_version: 1,
        kind: "ov-offline-inventory",
        version: "4.9.0",
        effective_profiles: ["analytics"],
        images: [{ ref: core.ref, repo_digests: [`${core.repository}@${core.digest}`], id: "sha256:0" }],
      }),
    );
    const shell = new ScriptedShell();
    shell.dialogAnswers = [inventory];
    const { opened, dir } = await open("patch", shell);
    try {
      const { page } = opened;
      await page.locator("[data-mode-switch=patch]").click();
      await page.locator("[data-choose-inventory]").click();
      await expect.poll(() => page.locator("[data-inventory-loaded]").textContent()).toBe(
        "Appliance runs 4.9.0 | profiles: analytics | storage: enabled | 1 local images",
      );
      await expect.poll(() => page.locator("#target-version").inputValue()).toBe("5.0.0");
      // The archive is held back while the first step is looked at, so that step is
      // still the one shown however quick or slow the machine is.
      const hold = join(dir, "..", "patch-download.hold");
      writeFileSync(hold, "");
      await fixtures.set(archivePath("5.0.0"), { chunk_size: 256, hold_file: hold });
      await page.locator("[data-build]").click();
      expect(await page.locator("[data-run-status]").innerText()).toBe(
        "Step 1/3: Comparing the release with the appliance inventory and pulling missing images...",
      );
      rmSync(hold);
      await done(page);

      expect(await focusedBox(page)).toBe("data-success-box");
      // Its focus reads its title and description; the success is read out politely too.
      expect(
        await page.locator("[data-success-box]").evaluate((el) => [
          document.getElementById(el.getAttribute("aria-labelledby")!)!.textContent,
          document.getElementById(el.getAttribute("aria-describedby")!)!.textContent,
        ]),
      ).toEqual(["Build Pipeline Successful!", "Patch bundle built from the appliance inventory using format: ISO."]);
      expect(await page.locator("[data-run-announcer]").textContent()).toBe("Build Pipeline Successful!");
      await picture(page, "builder-patch-complete");
      const folder = `${dir}/orvane-build-delta`;
      const iso = `${folder}-offline.iso`;
      expect(await page.locator("[data-success-desc]").innerText()).toBe(
        "Patch bundle built from the appliance inventory using format: ISO.",
      );
      const message = "Delta bundle: 1 of 2 required images packed into images.tar (1 already on the appliance).";
      expect(await page.locator("[data-patch-message]").innerText()).toBe(message);
      expect(await page.locator("[data-patch-message]").getAttribute("class")).toContain("text-zinc-300");
      expect(await page.locator("[data-output-path]").innerText()).toBe(iso);
      expect(opened.commands.filter((c) => !c.command.endsWith("_releases") && c.command !== "list_profiles").map((c) => [c.command, c.args])).toEqual([
        ["load_inventory", { path: inventory }],
        ["build_delta_bundle", { version: "5.0.0", stagingDir: folder, inventoryPath: inventory, profiles: [], proxy: null }],
        ["compile_iso", { sourceDir: folder, outputPath: iso, volumeLabel: "5.0.0" }],
      ]);
      const lines = await consoleLines(page);
      expect(lines.slice(0, 10)).toEqual([
        "[sys] Init Patch Bundle Build Pipeline",
        `[sys] Appliance inventory: ${inventory}`,
        "[sys] Target version: 5.0.0",
        `[sys] Output Target Directory: ${folder}`,
        "[sys] Output Format Target: ISO",
        "[sys] Starting delta resolution phase...",
        "[sys] Bundle kind: delta (1 of 2 images packed)",
        "[sys] Profiles: analytics; storage enabled",
        `[sys] ${message}`,
        "[sys] Starting compilation phase...",
      ]);
      expect(lines).toContain("[sys] Scanning delta folder structure...");
      expect(lines.at(-1)).toBe(`[sys] Pipeline finished. ISO disc image finalized at ${iso}`);

      const info = execFileSync("isoinfo", ["-d", "-i", iso], { encoding: "utf8" });
      expect(info).toMatch(/^Volume id: OV_OFFLINE_5_0_0$/m);
      expect(existsSync(join(folder, "images.tar.gz"))).toBe(true);

      // A patch build writes no storage and leaves the full build's format alone, but the
      // upload path is what it built.
      const storage = await opened.storage();
      expect([storage.ov_builder_last_channel, storage.ov_builder_last_version]).toEqual([undefined, undefined]);
      expect(await uploadPath(page)).toBe(iso);
    } finally {
      await fixtures.clear();
      await opened.close();
    }
  });
});
