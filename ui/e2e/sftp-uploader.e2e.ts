// The SFTP Uploader in headless Chromium, through the real command layer to OpenSSH's
// sshd on 127.0.0.1 with known_hosts made by ssh-keyscan in a HOME of the test's own: a
// chunk folder arriving whole, host keys refused before the password goes out, the
// password kept nowhere, the port rule, an upload that outlives its view, and the path.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { walk } from "./support/layout-walk";
import { launchChromium, openPage, openPageInProfile, type OpenPage } from "./support/page";
import { Relay } from "./support/relay";
import { e2eSettings } from "./support/settings";
import { ScriptedShell } from "./support/shell";
import { SshdFixture } from "./support/sshd";

let sshd: SshdFixture;
let browser: Browser;
let work: string;

beforeAll(async () => {
  sshd = await SshdFixture.start();
  browser = await launchChromium();
  work = mkdtempSync(join(tmpdir(), "bd-sftp-e2e-"));
});
afterAll(async () => {
  await browser?.close();
  await sshd?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

let homes = 0;
// A HOME for the command layer, with the given known_hosts (none for null).
function homeWith(knownHosts: string | null): string {
  const home = join(work, `home-${++homes}`);
  mkdirSync(join(home, ".ssh"), { recursive: true });
  if (knownHosts !== null) writeFileSync(join(home, ".ssh", "known_hosts"), knownHosts);
  return home;
}

// Bytes that no compressor or coincidence makes look alike across files.
function writeRandomFile(path: string, size: number): void {
  const out = Buffer.alloc(size);
  let x = size ^ 0x9e3779b9;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  writeFileSync(path, out);
}

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

interface Connection {
  host?: string;
  port?: string;
  username?: string;
  password?: string;
  localPath?: string;
  remoteDir?: string;
}

async function fill(page: Page, connection: Connection): Promise<void> {
  const view = page.locator("[data-view=sftp]");
  for (const [name, value] of Object.entries(connection)) {
    if (value !== undefined) await view.locator(`input[name=${name}]`).fill(value);
  }
}

async function showUploader(page: Page): Promise<void> {
  await page.locator("[data-nav=sftp]").click();
  await page.locator("[data-view=sftp]").waitFor();
}

// Every distinct line the activity area showed, in order: the status text, then each
// progress line as "Uploading: {file} | {figures}".
async function recordActivity(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __activity: string[] }).__activity = seen;
    const take = () => {
      const progress = document.querySelector("[data-upload-progress]");
      const status = document.querySelector("[data-upload-status]");
      let line: string | null = null;
      if (progress) {
        const left = progress.querySelector("[data-upload-file]")!.parentElement!.textContent;
        line = `${left} | ${progress.querySelector("[data-upload-figures]")!.textContent}`;
      } else if (status) {
        line = `status: ${status.textContent}`;
      }
      if (line !== null && seen.at(-1) !== line) seen.push(line);
    };
    new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
const activity = (page: Page) => page.evaluate(() => (window as unknown as { __activity: string[] }).__activity);

const mb = (bytes: number) => (bytes / 1048576).toFixed(1);

function regularFiles(dir: string): string[] {
  return readdirSync(dir).filter((name) => statSync(join(dir, name)).isFile());
}

// Every file of a folder tree whose bytes hold `text` (as UTF-8 or UTF-16).
function filesHolding(root: string, text: string): string[] {
  const needles = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = lstatSync(path);
      if (info.isDirectory()) walk(path);
      else if (info.isFile() && needles.some((n) => readFileSync(path).includes(n))) found.push(path);
    }
  };
  walk(root);
  return found;
}

const uploadButton = (page: Page) => page.locator("[data-start-upload]");
// The data attribute of what has the focus.
const focusedData = (page: Page) =>
  page.evaluate(() => [...document.activeElement!.attributes].find((a) => a.name.startsWith("data-"))?.name ?? document.activeElement!.tagName);
// Whether the whole element lies inside the window (800x600).
const inWindow = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });

// A failed upload leaves the focus on its error box, the whole box in view; the next Tab
// reaches its text, which is then selected whole, ready to be copied.
async function expectErrorWithinReach(page: Page, error: string): Promise<void> {
  expect(await focusedData(page)).toBe("data-upload-error");
  expect(await page.locator("[data-upload-error]").getAttribute("role")).toBe("alert");
  expect(await inWindow(page, "[data-upload-error]")).toBe(true);
  await page.keyboard.press("Tab");
  expect(await focusedData(page)).toBe("data-upload-error-text");
  expect(await page.evaluate(() => window.getSelection()!.toString())).toBe(error);
}

describe("the SFTP Uploader", () => {
  it("uploads a chunk folder whole, shows its progress, and keeps the password nowhere", { timeout: 180_000 }, async () => {
    const home = homeWith(sshd.info.keyscan);
    const profile = join(work, "profile");
    const source = join(work, "release.iso");
    const parts = join(work, "parts");
    mkdirSync(parts);
    writeRandomFile(source, 5 * 1024 * 1024 + 12345);
    const remote = join(sshd.info.uploadRoot, "chunks");
    const shell = new ScriptedShell();
    shell.dialogAnswers.push(parts, source);
    let opened: OpenPage | null = await openPageInProfile(profile, { shell, env: { HOME: home } });
    try {
      const { page } = opened;
      const chunked = await page.evaluate(
        (args) => window.__ov.invoke("chunk_file", args),
        { filePath: source, chunkSizeBytes: 2 * 1024 * 1024, outputDir: parts },
      );
      expect(chunked).toHaveLength(3);

      await showUploader(page);
      await page.locator("[data-select-folder]").click();
      await expect.poll(() => page.locator("#local-path").inputValue()).toBe(parts);
      expect(shell.calls.find((c) => c.command === "shell.dialog.open")?.args).toEqual({
        directory: true,
        title: "Select Folder to Upload",
      });
      await fill(page, {
        host: " 127.0.0.1 ",
        port: String(sshd.info.port),
        username: ` ${sshd.info.user}`,
        password: sshd.info.password,
        remoteDir: `${remote} `,
      });
      await recordActivity(page);
      const logFrom = (await sshd.log()).length;
      await uploadButton(page).click();
      await expect(page.locator("[data-upload-success]").waitFor({ timeout: 120_000 })).resolves.toBeUndefined();

      const files = regularFiles(parts);
      expect(files.sort()).toEqual(
        ["SHA256SUMS", "reassemble-release.iso.bat", "reassemble-release.iso.sh", "release.iso.part-000", "release.iso.part-001", "release.iso.part-002"],
      );
      const total = files.reduce((sum, name) => sum + statSync(join(parts, name)).size, 0);
      expect(await page.locator("[data-upload-result]").innerText()).toBe(
        `Successfully uploaded 6 files (${total} bytes) to SFTP server`,
      );
      expect(await page.locator("[data-upload-success]").innerText()).toContain("Secure SFTP Upload Complete!");
      expect(regularFiles(remote).sort()).toEqual(files.sort());
      for (const name of files) expect(sha256(join(remote, name)), name).toBe(sha256(join(parts, name)));

      // The status until the first payload, then a line for every file, the bytes only
      // ever growing, and at the end the whole on both sides of the " / ".
      const lines = await activity(page);
      expect(lines[0]).toBe("status: Establishing secure SSH connection and starting SFTP session...");
      const progress = lines.slice(1);
      expect(progress.length).toBeGreaterThan(files.length);
      for (const name of files) expect(progress.some((l) => l.startsWith(`Uploading: ${name} | `)), name).toBe(true);
      const uploaded = progress.map((l) => Number(/• ([\d.]+) \//.exec(l)![1]));
      expect([...uploaded].sort((a, b) => a - b)).toEqual(uploaded);
      expect(progress.at(-1)).toMatch(new RegExp(`^Uploading: \\S+ \\| 100\\.0% • ${mb(total)} / ${mb(total)} MB$`));
      expect(await page.locator("[data-upload-figures]").innerText()).toBe(`100.0% • ${mb(total)} / ${mb(total)} MB`);
      expect(await uploadButton(page).innerText()).toBe("Start SFTP Upload");
      // The focus went to the outcome, brought into view, and the success was read out.
      expect(await focusedData(page)).toBe("data-upload-success");
      expect(await inWindow(page, "[data-upload-success]")).toBe(true);
      expect(await page.locator("[data-upload-announcer]").evaluate((el) => [el.getAttribute("role"), el.textContent])).toEqual([
        "status",
        "Secure SFTP Upload Complete!",
      ]);
      expect(
        await page.locator("[data-upload-progress] [role=progressbar]").evaluate((el) => [el.getAttribute("aria-label"), el.getAttribute("aria-valuenow")]),
      ).toEqual(["Upload progress", "100"]);
      await page.screenshot({ path: join(e2eSettings().artifactDir, "sftp-uploaded.png") });
      // The view as it ends an upload, with its progress line, in every language.
      expect(await walk(page, "sftp after an upload")).toEqual([]);

      // What Start remembered: the trimmed connection, without the password.
      const storage = await opened.storage();
      expect(storage).toMatchObject({
        ov_builder_sftp_host: "127.0.0.1",
        ov_builder_sftp_port: String(sshd.info.port),
        ov_builder_sftp_username: sshd.info.user,
        ov_builder_sftp_remote_dir: remote,
      });
      expect(Object.values(storage).filter((v) => v.includes(sshd.info.password))).toEqual([]);
      const connections = await sshd.connectionsSince(logFrom);
      expect([...connections.values()].flat().some((l) => l.startsWith(`Accepted password for ${sshd.info.user} from 127.0.0.1`))).toBe(true);

      // Another file chosen: the last upload's outcome and progress are not about it.
      await page.locator("[data-select-file]").click();
      await expect.poll(() => page.locator("#local-path").inputValue()).toBe(source);
      expect(await page.locator("[data-upload-activity]").count()).toBe(0);

      await opened.close();
      opened = null;
      // The browser has written its profile out; the remembered folder is in it, so the
      // search sees what the page stored, and the password is in no file of it.
      expect(filesHolding(profile, remote).length).toBeGreaterThan(0);
      expect(filesHolding(profile, sshd.info.password)).toEqual([]);
      expect(readFileSync(join(e2eSettings().logDir, readdirSync(e2eSettings().logDir).at(-1)!), "utf8")).not.toContain(sshd.info.password);
    } finally {
      await opened?.close();
    }
  });

  it("refuses an unknown host key saying how to add it, and a changed one, never sending the password", { timeout: 120_000 }, async () => {
    const home = homeWith("");
    const knownHosts = join(home, ".ssh", "known_hosts");
    const file = join(home, "small.iso");
    writeRandomFile(file, 150_000);
    const opened = await openPage(browser, { env: { HOME: home } });
    try {
      const { page } = opened;
      await showUploader(page);
      await fill(page, {
        host: "127.0.0.1",
        port: String(sshd.info.port),
        username: sshd.info.user,
        password: sshd.info.password,
        localPath: file,
        remoteDir: join(sshd.info.uploadRoot, "keys"),
      });
      const attempt = async () => {
        const from = (await sshd.log()).length;
        await uploadButton(page).click();
        await page.locator("[data-upload-error], [data-upload-success]").first().waitFor({ timeout: 60_000 });
        await expect.poll(() => uploadButton(page).isEnabled()).toBe(true);
        const error = page.locator("[data-upload-error-text]");
        return { from, error: (await error.count()) ? await error.innerText() : "" };
      };
      // Each connection reached sshd and ended before any password was asked for.
      const expectNoPasswordSince = async (from: number) => {
        const connections = await sshd.connectionsSince(from);
        expect(connections.size).toBeGreaterThan(0);
        for (const lines of connections.values()) expect(lines.filter((l) => /password/i.test(l))).toEqual([]);
      };

      const unknown = await attempt();
      const hint = `ssh-keyscan -p ${sshd.info.port} 127.0.0.1 >> ${knownHosts}`;
      expect(unknown.error).toMatch(
        new RegExp(`^Host key verification failed for 127\\.0\\.0\\.1:${sshd.info.port}: the host is unknown .*SHA256:\\S+, add it with: `),
      );
      expect(unknown.error.endsWith(`add it with: ${hint}`)).toBe(true);
      expect(await page.locator("[data-upload-error]").innerText()).toContain("Upload Failed");
      await expectNoPasswordSince(unknown.from);
      await expectErrorWithinReach(page, unknown.error);
      await page.screenshot({ path: join(e2eSettings().artifactDir, "sftp-unknown-host.png") });

      // What the message says to do is enough.
      execFileSync("sh", ["-c", hint], { stdio: "ignore", timeout: 20_000 });
      const added = await attempt();
      expect(added.error).toBe("");
      expect(await page.locator("[data-upload-result]").innerText()).toBe(
        "Successfully uploaded 1 files (150000 bytes) to SFTP server",
      );

      // Another key for the same host and port.
      execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", join(home, "other")], { timeout: 20_000 });
      const other = readFileSync(join(home, "other.pub"), "utf8").split(" ").slice(0, 2).join(" ");
      writeFileSync(knownHosts, `[127.0.0.1]:${sshd.info.port} ${other}\n`);
      const changed = await attempt();
      expect(changed.error).toMatch(
        new RegExp(`^Host key verification failed for 127\\.0\\.0\\.1:${sshd.info.port}: the host key has changed`),
      );
      expect(await page.locator("[data-upload-success]").count()).toBe(0);
      await expectNoPasswordSince(changed.from);
      // Its longer hint, with both commands, is in view and can be copied by keys.
      expect(changed.error).toContain("remove the old entry with: ssh-keygen -R");
      await expectErrorWithinReach(page, changed.error);
      await page.screenshot({ path: join(e2eSettings().artifactDir, "sftp-changed-host-key.png") });
      expect(opened.console.filter((l) => l.includes(sshd.info.password))).toEqual([]);
    } finally {
      await opened.close();
    }
  });

  it("refuses ports outside 1 to 65535 in the form and never sends them", async () => {
    // An older page stored whatever was typed.
    const opened = await openPage(browser, { storage: { ov_builder_sftp_port: "70000" } });
    try {
      const { page } = opened;
      await showUploader(page);
      const port = page.locator("input[name=port]");
      const refusal = page.locator("[data-port-error]");
      await fill(page, { host: "127.0.0.1", username: "ann", password: "pw", localPath: "/srv/x.iso" });
      expect(await port.inputValue()).toBe("70000");
      expect(await refusal.innerText()).toBe("The port must be a whole number from 1 to 65535.");
      expect(await uploadButton(page).isDisabled()).toBe(true);

      // What is typed stays while the field has focus; the port it stands for shows once
      // focus leaves.
      for (const [typed, shown] of [
        ["0", "22"],
        ["abc", "22"],
        ["", "22"],
        ["-5", "1"],
        ["65535", "65535"],
      ]) {
        await port.fill(typed);
        expect(await port.inputValue(), typed).toBe(typed);
        expect(await refusal.count(), typed).toBe(0);
        expect(await uploadButton(page).isEnabled(), typed).toBe(true);
        await port.blur();
        expect(await port.inputValue(), typed).toBe(shown);
      }
      // Emptied by hand, the field takes the new port digit by digit.
      await port.click();
      await port.press("Control+a");
      await port.press("Backspace");
      expect(await port.inputValue()).toBe("");
      await port.pressSequentially("2222");
      expect(await port.inputValue()).toBe("2222");
      expect(await refusal.count()).toBe(0);
      await page.locator("input[name=host]").click();
      expect(await port.inputValue()).toBe("2222");

      await port.fill("70000");
      expect(await port.inputValue()).toBe("70000");
      expect(await port.getAttribute("aria-invalid")).toBe("true");
      expect(await refusal.isVisible()).toBe(true);
      expect(await uploadButton(page).isDisabled()).toBe(true);
      await uploadButton(page).click({ force: true });
      await port.press("Enter");
      await new Promise((resolve) => setTimeout(resolve, 300));
      expect(opened.commands.filter((c) => c.command === "sftp_upload")).toEqual([]);
      expect(await page.locator("[data-upload-activity]").count()).toBe(0);

      // Every field an upload needs: none may be left out.
      await port.fill("2222");
      for (const name of ["host", "username", "password", "localPath"]) {
        const field = page.locator(`[data-view=sftp] input[name=${name}]`);
        const value = await field.inputValue();
        await field.fill("");
        expect(await uploadButton(page).isDisabled(), name).toBe(true);
        await field.fill(value);
      }
      expect(await uploadButton(page).isEnabled()).toBe(true);
    } finally {
      await opened.close();
    }
  });

  it("keeps a running upload across a switch of views and starts no second one", { timeout: 180_000 }, async () => {
    const relay = await Relay.start(sshd.info.port);
    const keyLine = sshd.info.hostKey.split(" ").slice(0, 2).join(" ");
    const home = homeWith(`[127.0.0.1]:${relay.port} ${keyLine}\n`);
    const file = join(work, "big.iso");
    const size = 24 * 1024 * 1024;
    writeRandomFile(file, size);
    const remote = join(sshd.info.uploadRoot, "held");
    const opened = await openPage(browser, { env: { HOME: home } });
    try {
      const { page } = opened;
      await showUploader(page);
      const connection = {
        host: "127.0.0.1",
        port: String(relay.port),
        username: sshd.info.user,
        password: sshd.info.password,
        localPath: file,
        remoteDir: remote,
      };
      await fill(page, connection);
      relay.hold(4 * 1024 * 1024);
      await uploadButton(page).click();
      await expect.poll(() => relay.holding, { timeout: 30_000 }).toBe(true);
      const figures = page.locator("[data-upload-figures]");
      await figures.waitFor();
      // Whatever was written before the stall has been reported.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const stalled = await figures.innerText();
      expect(stalled).toMatch(new RegExp(`^\\d+\\.\\d% • [\\d.]+ / ${mb(size)} MB$`));
      expect(stalled.startsWith("100.0%")).toBe(false);
      expect(await page.locator("[data-view=sftp]").getAttribute("class")).toContain("glow-active");
      await page.screenshot({ path: join(e2eSettings().artifactDir, "sftp-uploading.png") });

      // Away and back: fresh fields, the same upload.
      await page.locator("[data-nav=builder]").click();
      await page.locator("[data-view=builder]").waitFor();
      await showUploader(page);
      expect(await page.locator("input[name=password]").inputValue()).toBe("");
      expect(await page.locator("input[name=host]").inputValue()).toBe("127.0.0.1");
      expect(await figures.innerText()).toBe(stalled);
      expect(await page.locator("[data-upload-file]").innerText()).toBe("big.iso");
      expect(await uploadButton(page).innerText()).toBe("Uploading Securely...");
      expect(await page.locator("[data-view=sftp]").getAttribute("class")).toContain("glow-active");
      await fill(page, { ...connection, localPath: undefined });
      expect(await uploadButton(page).isDisabled()).toBe(true);
      await uploadButton(page).click({ force: true });

      // Away while it ends: its last progress and its outcome are there on return.
      await page.locator("[data-nav=builder]").click();
      relay.release();
      await expect
        .poll(() => statSync(join(remote, "big.iso"), { throwIfNoEntry: false })?.size ?? 0, { timeout: 60_000 })
        .toBe(size);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await showUploader(page);
      await page.locator("[data-upload-success]").waitFor({ timeout: 30_000 });
      expect(await figures.innerText()).toBe(`100.0% • ${mb(size)} / ${mb(size)} MB`);
      expect(await page.locator("[data-upload-result]").innerText()).toBe(
        `Successfully uploaded 1 files (${size} bytes) to SFTP server`,
      );
      expect(sha256(join(remote, "big.iso"))).toBe(sha256(file));
      expect(opened.commands.filter((c) => c.command === "sftp_upload")).toHaveLength(1);
    } finally {
      await opened.close();
      await relay.close();
    }
  });

  it("follows the build folders, the dialogs' choices and what is typed", async () => {
    const shell = new ScriptedShell();
    let settle!: () => void;
    shell.downloadGate = new Promise((resolve) => (settle = resolve));
    shell.dialogAnswers.push(null, "/srv/media/release.iso", { fail: "no portal" }, { fail: "no portal" });
    const opened = await openPage(browser, { shell });
    try {
      const { page } = opened;
      const localPath = page.locator("#local-path");
      await showUploader(page);
      expect(await localPath.inputValue()).toBe("./orvane-offline.iso");
      await localPath.fill("/home/ada/typed.iso");
      // The Download folder arrives: the build's paths replace what was typed.
      settle();
      await expect.poll(() => localPath.inputValue()).toBe("/home/ada/Downloads/orvane-offline.iso");

      await page.locator("[data-select-file]").click(); // cancelled
      await page.locator("[data-select-file]").click();
      await expect.poll(() => localPath.inputValue()).toBe("/srv/media/release.iso");
      expect(shell.calls.filter((c) => c.command === "shell.dialog.open").map((c) => c.args)).toEqual([
        { directory: false, title: "Select File or Folder to Upload" },
        { directory: false, title: "Select File or Folder to Upload" },
      ]);
      await page.locator("[data-select-file]").click();
      await page.locator("[data-select-folder]").click();
      await expect
        .poll(() => opened.console.filter((l) => l.startsWith("error: Error selecting")))
        .toEqual(["error: Error selecting path: no portal", "error: Error selecting folder: no portal"]);
      expect(await localPath.inputValue()).toBe("/srv/media/release.iso");

      // Shown again, the view starts from the build's path.
      await page.locator("[data-nav=builder]").click();
      await showUploader(page);
      expect(await localPath.inputValue()).toBe("/home/ada/Downloads/orvane-offline.iso");
      expect(await page.locator("input[name=remoteDir]").inputValue()).toBe("/");
      expect(await page.locator("input[name=port]").inputValue()).toBe("22");
    } finally {
      await opened.close();
    }
  });
});
