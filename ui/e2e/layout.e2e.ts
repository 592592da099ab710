// The page's layout in all 33 languages at the window's 800x600: every view and state
// that shows buttons is brought up once, then the language is switched in place through
// the sidebar and the page measured in each (e2e/support/layout-probe.js). A text that
// runs out of its box or off the window fails the test with the language, the state and
// the element. The states are real: the loopback release server, the docker rig, a build
// that is held while it downloads and then finishes, an upload that fails, a release
// query that fails, and a store that refuses every write. In Arabic every word is also
// checked to be Arabic or marked as the English it stays (e2e/support/layout-walk.ts).
// tests/shell/page_layout_test.cpp walks the same in the program's own WebKit.
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { Fixtures, type SeededImage } from "./support/fixtures";
import { walk } from "./support/layout-walk";
import { closedPort, launchChromium, openPage } from "./support/page";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
let fixtures: Fixtures;
let work: string;
let core: SeededImage;

const archivePath = (version: string) => `/releases/${version}/orvane-bundle-${version}.tar.gz`;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "bd-layout-"));
  [browser, fixtures] = await Promise.all([launchChromium(), Fixtures.start({ docker: true })]);
  core = await fixtures.seed("core", "1", "core service");
  // Three profiles, storage among them (its chip asks first); every service runs the one
  // seeded image, so the build pulls once.
  const service = (name: string, profile?: string) =>
    `  ${name}:\n    image: ${core.ref}\n` + (profile ? `    profiles: [${profile}]\n` : "");
  const files = {
    "docker-compose.yml": "services:\n" + service("core") + service("worker", "analytics") + service("store", "storage") + service("watch", "monitoring"),
    "image-digests.tsv": `${core.ref}\t${core.digest}\n`,
    // Enough bytes that a held download is still downloading.
    "notes.txt": randomBytes(16 * 1024).toString("base64"),
  };
  // A candidate counts only when its release exists.
  for (const version of ["5.0.0", "5.1.0-rc12", "5.3.0-rc104"]) await fixtures.release(version, files);
  // Every channel has a version: the quick picks then read their longest.
  await fixtures.put("/latest-stable.txt", "5.0.0\n");
  await fixtures.put("/dist-tags/stable@rc.json", JSON.stringify({ version: "5.1.0-rc12" }));
  await fixtures.put("/latest-beta.txt", "5.2.0-beta3\n");
  await fixtures.put("/dist-tags/beta@rc.json", JSON.stringify({ version: "5.3.0-rc104" }));
}, 240_000);
afterAll(async () => {
  await browser?.close();
  await fixtures?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the layout in every language", () => {
  it("keeps every text inside its box and the window, in every view and state", { timeout: 300_000 }, async () => {
    const shell = new ScriptedShell();
    shell.downloadDir = join(work, "downloads");
    // One update at start (the toast), one for the check in Preferences (its panel).
    shell.checkAnswers = [{ version: "0.2.0", body: "Notes" }, { version: "0.2.0", body: "Notes" }];
    const inventory = join(work, "inventory.json");
    writeFileSync(
      inventory,
      JSON.stringify({
        schema_version: 1,
        kind: "ov-offline-inventory",
        version: "4.9.0",
        effective_profiles: ["analytics", "storage", "monitoring"],
        images: [{ ref: core.ref, repo_digests: [`${core.repository}@${core.digest}`], id: "sha256:0" }],
      }),
    );
    shell.dialogAnswers = [inventory];
    // Both notices of the store above every state: the program found it damaged and
    // replaced it, and the one it put there refuses every write.
    shell.storageState = {
      reset:
        "/home/ada/.local/share/com.orvane.baydock/localstorage/ovapp_localhost_0.localstorage could not be read (file is " +
        "not a database); it was kept as /home/ada/.local/share/com.orvane.baydock/localstorage/" +
        "ovapp_localhost_0.localstorage.damaged",
    };
    const opened = await openPage(browser, { shell, env: fixtures.env, fullStore: true });
    const problems: string[] = [];
    try {
      const { page } = opened;
      // Each change of the version or the mode loads the profiles again, after a pause. The
      // loading line can come and go between two looks on a busy machine, so the wait counts
      // the page's calls instead.
      const profileLoads = () => opened.commands.filter((call) => call.command === "list_profiles").length;
      const profilesLoaded = async (after = 0) => {
        await expect.poll(profileLoads, { timeout: 60_000 }).toBeGreaterThan(after);
        await page.locator("[data-profiles-loading]").waitFor({ state: "detached", timeout: 60_000 });
        await expect.poll(() => page.locator("[data-profile]").count()).toBe(3);
      };
      await profilesLoaded();
      await page.locator("[data-update-toast]").waitFor();
      await page.locator("[data-store-notice=refused]").waitFor();
      await page.locator("[data-store-notice=reset]").waitFor();

      // A custom version the server does not have: the query's failure box.
      await page.locator("[data-channel=custom]").click();
      await page.locator("#custom-version").fill("9.9.9");
      await page.locator("[data-fetch-latest]").click();
      await page.locator("[data-failure-box=query]").waitFor();
      problems.push(...(await walk(page, "a failed release query")));

      // A full build from a custom version, to parts: every input of the mode on screen.
      let loads = profileLoads();
      await page.locator("#custom-version").fill("5.0.0");
      await page.locator("[data-channel=custom]").click();
      await profilesLoaded(loads);
      await page.locator("[data-format=chunked_iso]").click();
      problems.push(...(await walk(page, "full build with the update toast")));
      await page.locator("[data-update-toast]").getByRole("button").first().click();

      await page.locator("[data-profile=storage]").click();
      await page.locator("[data-storage-warning]").waitFor();
      problems.push(...(await walk(page, "storage warning", true)));
      await page.locator("[data-storage-keep]").click();

      await page.locator("[data-mode-switch=patch]").click();
      await page.locator("[data-quick-pick='beta@rc']").waitFor();
      problems.push(...(await walk(page, "patch build without inventory")));
      await page.locator("[data-choose-inventory]").click();
      await page.locator("[data-inventory-loaded]").waitFor();
      problems.push(...(await walk(page, "patch build with an inventory")));

      // A build held in its download, then let go to its end.
      loads = profileLoads();
      await page.locator("[data-mode-switch=full]").click();
      await profilesLoaded(loads);
      await page.locator("[data-format=chunked_iso]").click();
      const hold = join(work, "download.hold");
      writeFileSync(hold, "");
      await fixtures.set(archivePath("5.0.0"), { chunk_size: 512, hold_file: hold });
      await page.locator("[data-build]").click();
      await page.locator("[data-run-progress]").waitFor({ timeout: 60_000 });
      problems.push(...(await walk(page, "a running build")));
      rmSync(hold);
      await page.locator("[data-success-box], [data-failure-box]").first().waitFor({ timeout: 240_000 });
      await fixtures.clear();
      expect(await page.locator("[data-success-box]").count()).toBe(1);
      await page.locator("[data-parts] li").first().waitFor();
      problems.push(...(await walk(page, "a finished build")));

      // An upload that fails at once: a closed loopback port.
      await page.locator("[data-nav=sftp]").click();
      const view = page.locator("[data-view=sftp]");
      await view.locator("input[name=host]").fill("127.0.0.1");
      await view.locator("input[name=port]").fill(String(await closedPort()));
      await view.locator("input[name=username]").fill("operator");
      await view.locator("input[name=password]").fill("secret");
      await view.locator("[data-start-upload]").click();
      await view.locator("[data-upload-error]").waitFor({ timeout: 30_000 });
      problems.push(...(await walk(page, "sftp with a failed upload")));

      await page.locator("[data-open-preferences]").click();
      await page.locator("[data-check-now]").click();
      await page.locator("[data-update-panel]").waitFor();
      problems.push(...(await walk(page, "preferences with an update found", true)));
    } finally {
      await opened.close();
    }
    expect(problems).toEqual([]);
  });
});
