// The Release Builder's form against the real command layer and the loopback release
// server: the channel cards, the custom version, the profiles and their debounce, the
// patch inputs and the paths. No build runs here (builder-builds.e2e.ts builds).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { Fixtures } from "./support/fixtures";
import { picture } from "./support/pictures";
import { closedPort, freePort, launchChromium, openPage, type OpenOptions, type OpenPage } from "./support/page";
import { Relay } from "./support/relay";
import { ScriptedShell } from "./support/shell";

let browser: Browser;
let fixtures: Fixtures;
let work: string;

const compose = (...profiles: string[]) =>
  "services:\n  core:\n    image: 127.0.0.1:1/test/core:1\n" +
  profiles.map((p) => `  ${p}-svc:\n    image: 127.0.0.1:1/test/${p}:1\n    profiles: [${p}]\n`).join("");

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "bd-form-"));
  [browser, fixtures] = await Promise.all([launchChromium(), Fixtures.start({ docker: false })]);
  await fixtures.put("/latest-stable.txt", "1.4.2\n");
  await fixtures.put("/dist-tags/stable@rc.json", JSON.stringify({ version: "1.5.0-rc1" }));
  await fixtures.release("1.4.2", { "docker-compose.yml": compose("beta") });
  await fixtures.release("1.5.0-rc1", { "docker-compose.yml": compose("analytics", "storage") });
  await fixtures.release("2.0.0", { "docker-compose.yml": compose("alpha") });
  await fixtures.release("2.1.0", { "docker-compose.yml": compose("analytics", "storage") });
  await fixtures.release("2.2.0", { "docker-compose.yml": compose("gamma") });
});
afterAll(async () => {
  await browser?.close();
  await fixtures?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function open(options: OpenOptions = {}): Promise<OpenPage> {
  return openPage(browser, { ...options, env: fixtures.env });
}

const chips = (page: Page) => page.locator("[data-profile]").evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("aria-pressed")]));
const calls = (opened: OpenPage, command: string) => opened.commands.filter((c) => c.command === command).map((c) => c.args);

// The shared version becomes the typed text when the custom card is chosen.
async function typeCustomVersion(page: Page, text: string): Promise<void> {
  if ((await page.locator("#custom-version").count()) === 0) await page.locator("[data-channel=custom]").click();
  await page.locator("#custom-version").fill(text);
  await page.locator("[data-channel=custom]").click();
}

describe("the release channels", () => {
  it("shows what each channel points at, takes the stored one, and lists its profiles", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "stable@rc", ov_builder_http_proxy: "   " } });
    try {
      const { page } = opened;
      await expect.poll(() => page.locator("[data-channel='beta@rc'] [data-channel-offline]").count()).toBe(1);
      const cards = await page.locator("[data-channel]").evaluateAll((els) =>
        els.map((e) => [e.getAttribute("data-channel"), e.getAttribute("aria-checked"), e.querySelector("[data-channel-version], [data-channel-offline]")?.textContent ?? ""]),
      );
      expect(cards).toEqual([
        ["stable", "false", "1.4.2"],
        ["stable@rc", "true", "1.5.0-rc1"],
        ["beta", "false", "Offline"],
        ["beta@rc", "false", "Offline"],
        ["custom", "false", ""],
      ]);
      // A blank stored proxy is no proxy.
      expect(calls(opened, "query_releases")).toEqual(
        ["stable", "stable@rc", "beta", "beta@rc"].map((channel) => ({ channel, customVersion: null, proxy: null })),
      );
      expect(opened.console).toContain("error: Failed to pre-fetch beta: Server returned error status: 404 Not Found");
      expect(opened.console).toContain(
        "error: Failed to pre-fetch beta@rc: RC candidate 'beta@rc' not found or inaccessible (HTTP 404 Not Found)",
      );

      // The stored channel's version was taken; its profiles come all selected.
      await expect.poll(() => chips(page)).toEqual([
        ["AnalyticsDEFAULT", "true"],
        ["StorageDEFAULT", "true"],
      ]);
      expect(calls(opened, "list_profiles")).toEqual([{ version: "1.5.0-rc1", proxy: null }]);
      expect(await page.locator("[data-profiles]").innerText()).toContain("All profiles are included by default");

      // Storage asks first; any other profile goes at once; the reset takes all again.
      // The warning holds the keyboard while it is open, and Escape keeps storage as its
      // Keep button does, giving the focus back to the chip.
      await page.locator("[data-profile=storage]").click();
      await page.locator("[data-storage-warning]").waitFor();
      // It asks before something is lost: an alert dialog, described by what would be.
      expect(
        await page.locator("[data-storage-warning]").evaluate((el) => [
          el.getAttribute("role"),
          el.getAttribute("aria-modal"),
          document.getElementById(el.getAttribute("aria-labelledby")!)!.textContent,
          document.getElementById(el.getAttribute("aria-describedby")!)!.textContent,
        ]),
      ).toEqual([
        "alertdialog",
        "true",
        "Disable object storage?",
        expect.stringMatching(/^Object storage \(SeaweedFS\) holds greetings/),
      ]);
      const focus = () => page.evaluate(() => [...document.activeElement!.attributes].find((a) => a.name.startsWith("data-"))?.name);
      const keys: (string | undefined)[] = [await focus()];
      for (const key of ["Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        keys.push(await focus());
      }
      expect(keys).toEqual(["data-storage-keep", "data-storage-disable", "data-storage-keep", "data-storage-disable", "data-storage-keep"]);
      await page.keyboard.press("Escape");
      await page.locator("[data-storage-warning]").waitFor({ state: "detached" });
      expect(await page.evaluate(() => document.activeElement?.getAttribute("data-profile"))).toBe("storage");
      expect(await chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);
      await page.locator("[data-profile=storage]").click();
      await page.locator("[data-storage-keep]").click();
      expect(await chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);
      await page.locator("[data-profile=storage]").click();
      expect(await page.locator("[data-storage-warning]").innerText()).toContain("Disable object storage?");
      await picture(page, "builder-storage-warning", 600);
      await page.locator("[data-storage-disable]").click();
      await page.locator("[data-profile=analytics]").click();
      expect(await page.locator("[data-storage-warning]").count()).toBe(0);
      expect(await chips(page)).toEqual([["AnalyticsDEFAULT", "false"], ["StorageDEFAULT", "false"]]);
      await page.locator("[data-profile=storage]").click();
      expect(await chips(page)).toEqual([["AnalyticsDEFAULT", "false"], ["StorageDEFAULT", "true"]]);
      await page.locator("[data-profiles-reset]").click();
      expect(await chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);

      // Choosing a card stores it and makes its version the shared one.
      await page.locator("[data-channel=stable]").click();
      expect((await opened.storage()).ov_builder_last_channel).toBe("stable");
      await page.locator("[data-channel=beta]").click();
      expect(await page.locator("#workspace-path").count()).toBe(0);
    } finally {
      await opened.close();
    }
  });

  it("probes a custom text as a version, and shows a failed query while no version is chosen", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "custom" } });
    try {
      const { page } = opened;
      await page.locator("#custom-version").fill("stable");
      // Typing alone chooses nothing.
      expect(await page.locator("#workspace-path").count()).toBe(0);
      await page.locator("[data-fetch-custom]").click();
      await expect.poll(() => page.locator("[data-failure-text]").textContent()).toBe(
        "Version stable not found or inaccessible (HTTP 404 Not Found)",
      );
      // A query's failure, titled as one, and read out as an alert.
      expect(await page.locator("[data-failure-title]").innerText()).toBe("Release Query Failed");
      expect(await page.locator("[data-failure-box]").getAttribute("role")).toBe("alert");
      expect(await page.locator("#workspace-path").count()).toBe(0);
      expect(calls(opened, "query_releases").at(-1)).toEqual({ channel: "custom", customVersion: "stable", proxy: null });
      expect(await fixtures.requests("/releases/stable/orvane-bundle-stable.tar.gz")).toEqual([
        { method: "HEAD", path: "/releases/stable/orvane-bundle-stable.tar.gz" },
      ]);

      // A query that finds the version clears the failure and chooses it.
      await page.locator("#custom-version").fill(" 2.1.0 ");
      await page.locator("[data-fetch-latest]").click();
      await expect.poll(() => page.locator("#workspace-path").count()).toBe(1);
      expect(await page.locator("[data-failure-box]").count()).toBe(0);
      await expect.poll(() => calls(opened, "list_profiles")).toEqual([{ version: "2.1.0", proxy: null }]);
    } finally {
      await opened.close();
    }
  });
});

// Whether the whole element is inside the window.
const inView = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });

describe("a failed query", () => {
  it("comes into view, and a custom version not found leaves none chosen", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "custom" } });
    try {
      const { page } = opened;
      // The cards have their answers (two channels have no release).
      await expect.poll(() => page.locator("[data-channel-offline]").count()).toBe(2);
      await page.locator("#custom-version").fill("stable@rc");
      await page.locator("[data-fetch-custom]").click();
      await expect.poll(() => chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);
      await page.locator("[data-format=chunked_iso]").click();

      await page.locator("#custom-version").fill("9.9.9");
      await page.locator("[data-fetch-custom]").click();
      await expect.poll(() => page.locator("[data-failure-text]").textContent()).toBe(
        "Version 9.9.9 not found or inaccessible (HTTP 404 Not Found)",
      );
      expect(await inView(page, "[data-failure-box]")).toBe(true);
      // 1.5.0-rc1 is no longer the version: nothing can be built until one is found.
      expect(await page.locator("#workspace-path, [data-build]").count()).toBe(0);
      await picture(page, "builder-custom-not-found", 600);

      // A real channel's card keeps its version, so the build stays; the box below the
      // form is brought up to be read.
      await page.locator("[data-channel='stable@rc']").click();
      await expect.poll(() => chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);
      await page.locator("[data-format=chunked_iso]").click();
      await fixtures.set("/dist-tags/stable@rc.json", { status: 500 });
      expect(await inView(page, "[data-build]")).toBe(false);
      await page.locator("[data-fetch-latest]").click();
      await expect.poll(() => page.locator("[data-failure-text]").textContent()).toMatch(/500 Internal Server Error/);
      expect(await inView(page, "[data-failure-box]")).toBe(true);
      expect(await page.locator("#workspace-path").count()).toBe(1);
      // The first fetch that found the server asked again for the cards without a version.
      expect(calls(opened, "query_releases").slice(4)).toEqual([
        { channel: "custom", customVersion: "stable@rc", proxy: null },
        { channel: "beta", customVersion: null, proxy: null },
        { channel: "beta@rc", customVersion: null, proxy: null },
        { channel: "custom", customVersion: "9.9.9", proxy: null },
        { channel: "stable@rc", customVersion: null, proxy: null },
      ]);
    } finally {
      await fixtures.clear();
      await opened.close();
    }
  });
});

describe("the cards and the version to build", () => {
  it("show the server as it is now once it is back, and the version a query resolved before the build", async () => {
    // The release server is away as the view is shown: nothing listens where it is.
    const port = await freePort();
    const opened = await openPage(browser, { env: { ...fixtures.env, OV_RELEASE_BASE_URL: `http://127.0.0.1:${port}` } });
    let relay: Relay | null = null;
    try {
      const { page } = opened;
      const cards = () =>
        page.locator("[data-channel]").evaluateAll((els) =>
          els.map((e) => e.querySelector("[data-channel-version], [data-channel-offline]")?.textContent ?? ""),
        );
      await expect.poll(cards).toEqual(["Offline", "Offline", "Offline", "Offline", ""]);
      expect(await page.locator("[data-build-version]").count()).toBe(0);

      // Back: the fetch of the chosen channel brings its version, and the other cards ask
      // again (two channels have no release at all).
      relay = await Relay.start(Number(new URL(fixtures.releaseUrl).port), port);
      await page.locator("[data-fetch-latest]").click();
      await expect.poll(cards).toEqual(["1.4.2", "1.5.0-rc1", "Offline", "Offline", ""]);
      expect(await page.locator("[data-build-version]").innerText()).toBe("Version to build: 1.4.2");

      // A custom text the query resolves: the field keeps what was typed, the line says
      // what the button builds.
      await page.locator("[data-channel=custom]").click();
      expect(await page.locator("[data-build-version]").count()).toBe(0);
      await page.locator("#custom-version").fill("stable@rc");
      await page.locator("[data-fetch-custom]").click();
      await expect.poll(() => page.locator("[data-build-version]").innerText()).toBe("Version to build: 1.5.0-rc1");
      expect(await page.locator("#custom-version").inputValue()).toBe("stable@rc");
      expect(await page.locator("[data-build-version-value]").getAttribute("dir")).toBe("ltr");
      await page.locator("[data-build-version]").scrollIntoViewIfNeeded();
      await picture(page, "builder-version-to-build", 600);
    } finally {
      await opened.close();
      await relay?.close();
    }
  });
});

// Each radio group as a screen reader has it: its name, then every item as value, checked
// and tab stop.
const radioGroups = (page: Page) =>
  page.locator("[role=radiogroup]").evaluateAll((groups) =>
    groups.map((group) => {
      const labelledBy = group.getAttribute("aria-labelledby");
      const name = labelledBy ? document.getElementById(labelledBy)!.textContent : group.getAttribute("aria-label");
      const items = [...group.querySelectorAll<HTMLElement>("[role=radio]")].map(
        (item) => `${item.dataset.radioValue}${item.getAttribute("aria-checked") === "true" ? " checked" : ""}${item.tabIndex === 0 ? " tab" : ""}`,
      );
      return [name, items];
    }),
  );
const focusedRadio = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement).dataset.radioValue ?? document.activeElement!.tagName);

describe("the exclusive choices", () => {
  it("are radio groups with one tab stop each, chosen by the arrow keys round the ends, the other way in Arabic", async () => {
    const opened = await open();
    try {
      const { page } = opened;
      await expect.poll(() => page.locator("[data-format]").count()).toBe(3);
      expect(await radioGroups(page)).toEqual([
        ["Build mode", ["full checked tab", "patch"]],
        ["Release Channel", ["stable checked tab", "stable@rc", "beta", "beta@rc", "custom"]],
        ["Output Format & Build Pipeline", ["folder", "iso checked tab", "chunked_iso"]],
      ]);

      // Tab reaches the chosen format; the arrows choose the next and round the end.
      await page.locator("[data-channel=stable]").focus();
      for (let i = 0; i < 20 && (await focusedRadio(page)) !== "iso"; i++) await page.keyboard.press("Tab");
      expect(await focusedRadio(page)).toBe("iso");
      await page.keyboard.press("ArrowRight");
      expect(await focusedRadio(page)).toBe("chunked_iso");
      await page.keyboard.press("ArrowDown");
      expect(await focusedRadio(page)).toBe("folder");
      await page.keyboard.press("ArrowUp");
      expect(await focusedRadio(page)).toBe("chunked_iso");
      // The chunk sizes, shown for parts, are the next tab stop.
      await page.keyboard.press("Tab");
      expect(await focusedRadio(page)).toBe("1GB");
      await page.keyboard.press("End");
      expect((await radioGroups(page)).slice(2)).toEqual([
        ["Output Format & Build Pipeline", ["folder", "iso", "chunked_iso checked tab"]],
        ["Chunk Size Limit", ["500MB", "1GB", "2GB checked tab"]],
      ]);

      // Right to left: the left arrow goes on to the next.
      await page.locator("[data-sidebar-language]").selectOption("ar");
      await page.locator("[data-chunk-preset='2GB']").focus();
      await page.keyboard.press("ArrowLeft");
      expect(await focusedRadio(page)).toBe("500MB");
      await page.keyboard.press("ArrowRight");
      expect(await focusedRadio(page)).toBe("2GB");
      await page.locator("[data-mode-switch=full]").focus();
      await page.keyboard.press("ArrowLeft");
      expect(await page.locator("[data-view=builder]").getAttribute("data-mode")).toBe("patch");
      expect(await focusedRadio(page)).toBe("patch");
    } finally {
      await opened.close();
    }
  });

  it("name the two resets apart, and the read-only path shows its focus by its border, not a ring", async () => {
    const opened = await open();
    try {
      const { page } = opened;
      await expect.poll(() => page.locator("[data-profile]").count()).toBe(1);
      expect(await page.locator("[data-profiles-reset]").getAttribute("aria-label")).toBe("Reset to defaults: Active Compose Profiles");
      expect(await page.locator("[data-run-reset]").getAttribute("aria-label")).toBe("Reset to defaults: build console and results");
      expect(await page.locator("[data-profiles-reset]").innerText()).toBe("Reset to defaults");

      const workspace = page.locator("#workspace-path");
      const look = () =>
        workspace.evaluate((el) => {
          const style = getComputedStyle(el);
          return [el.matches(":focus"), style.outlineStyle, style.boxShadow, style.borderColor];
        });
      const [, , , unfocused] = await look();
      await workspace.click();
      const clicked = await look();
      expect(clicked.slice(0, 3)).toEqual([true, "none", "none"]);
      expect(clicked[3]).not.toBe(unfocused);
      await page.locator("[data-browse]").focus();
      await page.keyboard.press("Shift+Tab");
      expect(await look()).toEqual(clicked);
    } finally {
      await opened.close();
    }
  });
});

describe("the profiles", () => {
  it("are asked for once the version has stood for 400 ms, and a late answer for an older version is dropped", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "custom" }, beforeStart: (page) => page.clock.install() });
    try {
      const { page } = opened;
      // From here on the page's timers fire only as the test moves its clock.
      await page.clock.pauseAt(Date.now() + 1000);
      await typeCustomVersion(page, "2.0.0");
      expect(await page.locator("[data-profiles-loading]").innerText()).toBe("Loading profiles for this release...");
      await page.clock.runFor(200);
      await typeCustomVersion(page, "2.1.0");
      await page.clock.runFor(399);
      expect(calls(opened, "list_profiles")).toEqual([]);
      await page.clock.runFor(1);
      await expect.poll(() => chips(page)).toEqual([["AnalyticsDEFAULT", "true"], ["StorageDEFAULT", "true"]]);
      expect(calls(opened, "list_profiles")).toEqual([{ version: "2.1.0", proxy: null }]);

      // 2.0.0's archive now comes slowly (some seconds): its answer arrives after 2.2.0's.
      await fixtures.set("/releases/2.0.0/orvane-bundle-2.0.0.tar.gz", { chunk_size: 16, delay: 0.5 });
      await typeCustomVersion(page, "2.0.0");
      await page.clock.runFor(400);
      await expect.poll(() => calls(opened, "list_profiles").length).toBe(2);
      await typeCustomVersion(page, "2.2.0");
      await page.clock.runFor(400);
      await expect.poll(() => chips(page)).toEqual([["GammaDEFAULT", "true"]]);
      const late = opened.commands.find((c) => c.command === "list_profiles" && c.args.version === "2.0.0")!;
      expect(late.reply).toBeUndefined();
      await expect.poll(() => late.reply, { timeout: 30_000 }).toEqual({ ok: ["alpha"] });
      await page.clock.runFor(1000);
      expect(await chips(page)).toEqual([["GammaDEFAULT", "true"]]);
      expect(calls(opened, "list_profiles").map((a) => a.version)).toEqual(["2.1.0", "2.0.0", "2.2.0"]);
    } finally {
      await fixtures.clear();
      await opened.close();
    }
  });

  it("cancelled within the 400 ms by a blank version show what is loaded, never a lasting spinner", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "custom" }, beforeStart: (page) => page.clock.install() });
    try {
      const { page } = opened;
      await page.clock.pauseAt(Date.now() + 1000);
      await expect.poll(() => page.locator("[data-channel=stable] [data-channel-version]").count()).toBe(1);
      await page.locator("#custom-version").fill("   ");
      const loading = page.locator("[data-profiles-loading]");
      const build = page.locator("[data-build]");

      // Nothing loaded yet: Stable, then the blank Custom within the delay.
      await page.locator("[data-channel=stable]").click();
      expect(await loading.count()).toBe(1);
      await page.clock.runFor(200);
      await page.locator("[data-channel=custom]").click();
      expect(await loading.count()).toBe(0);
      await page.clock.runFor(1000);
      expect(await loading.count()).toBe(0);
      expect(calls(opened, "list_profiles")).toEqual([]);
      expect(await build.isDisabled()).toBe(true);

      // Stable's profiles loaded, then Stable RC and the blank Custom within the delay:
      // Stable's stay, as they were.
      await page.locator("[data-channel=stable]").click();
      await page.clock.runFor(400);
      await expect.poll(() => chips(page)).toEqual([["BetaDEFAULT", "true"]]);
      await page.locator("[data-channel='stable@rc']").click();
      expect(await loading.count()).toBe(1);
      await page.clock.runFor(399);
      await page.locator("[data-channel=custom]").click();
      expect(await loading.count()).toBe(0);
      expect(await chips(page)).toEqual([["BetaDEFAULT", "true"]]);
      await page.clock.runFor(1000);
      expect(calls(opened, "list_profiles")).toEqual([{ version: "1.4.2", proxy: null }]);
      expect(await loading.count()).toBe(0);
    } finally {
      await opened.close();
    }
  });

  it("shows why they could not be read, and the build waits for them", async () => {
    const opened = await open({ storage: { ov_builder_last_channel: "custom" } });
    try {
      const { page } = opened;
      await typeCustomVersion(page, "9.9.9");
      await expect.poll(() => page.locator("[data-profiles-error]").textContent()).toBe(
        "Could not read the profiles for this release: Bundle for 9.9.9 is not available (HTTP 404 Not Found)",
      );
      expect(await page.locator("[data-build]").isDisabled()).toBe(true);
    } finally {
      await opened.close();
    }
  });
});

describe("the proxy", () => {
  it("is read before each call that takes it and sent trimmed", async () => {
    const proxy = `http://127.0.0.1:${await closedPort()}/`;
    const opened = await open({ storage: { ov_builder_last_channel: "custom", ov_builder_http_proxy: ` ${proxy} ` } });
    try {
      const { page } = opened;
      await typeCustomVersion(page, "2.1.0");
      await page.locator("[data-profiles-error]").waitFor();
      expect(calls(opened, "query_releases")[0]).toEqual({ channel: "stable", customVersion: null, proxy });
      // Read again: a proxy saved since is the one the next call takes.
      await page.evaluate(() => localStorage.setItem("ov_builder_http_proxy", "  "));
      await typeCustomVersion(page, "2.2.0");
      await expect.poll(() => chips(page)).toEqual([["GammaDEFAULT", "true"]]);
      expect(calls(opened, "list_profiles")).toEqual([
        { version: "2.1.0", proxy },
        { version: "2.2.0", proxy: null },
      ]);
    } finally {
      await opened.close();
    }
  });
});

describe("the patch inputs and the paths", () => {
  it("load an inventory through the dialog, pick a target and follow a chosen folder", async () => {
    const inventory = join(work, "inventory.json");
    writeFileSync(
      inventory,
      JSON.stringify({
        schema_version: 1,
        kind: "ov-offline-inventory",
        version: "",
        effective_profiles: [],
        preferences: { storage: false },
        images: [{ ref: "a:1" }, { ref: "b:1" }],
      }),
    );
    const shell = new ScriptedShell();
    shell.dialogAnswers = [join(work, "missing.json"), inventory, "/data/build"];
    const opened = await open({ shell });
    try {
      const { page } = opened;
      await page.locator("[data-mode-switch=patch]").click();
      expect(await page.locator("[data-view=builder] h3").innerText()).toBe("Patch Bundler");
      expect(await page.locator("[data-no-inventory]").count()).toBe(1);

      await page.locator("[data-choose-inventory]").click();
      await expect.poll(() => page.locator("[data-inventory-error]").textContent()).toBe(
        `Cannot read inventory ${join(work, "missing.json")}: No such file or directory (os error 2)`,
      );
      expect(await page.locator("#inventory-path").inputValue()).toBe("");
      await page.locator("[data-choose-inventory]").click();
      await expect.poll(() => page.locator("[data-inventory-loaded]").textContent()).toBe(
        "Appliance runs ? | profiles: base | storage: disabled | 2 local images",
      );
      expect(await page.locator("[data-inventory-error]").count()).toBe(0);
      expect(await page.locator("[data-no-inventory]").count()).toBe(0);
      expect(await page.locator("#inventory-path").inputValue()).toBe(inventory);

      // The shared version (the stable channel's) was the target from the start.
      await expect.poll(() => page.locator("#target-version").inputValue()).toBe("1.4.2");
      const picks = await page.locator("[data-quick-pick]").evaluateAll((els) =>
        els.map((e) => [e.textContent, (e as HTMLButtonElement).disabled]),
      );
      expect(picks).toEqual([
        ["Stable Channel (1.4.2)", false],
        ["Stable RC (1.5.0-rc1)", false],
        ["Beta Channel", true],
        ["Beta RC", true],
      ]);
      await page.locator("[data-quick-pick='stable@rc']").click();
      expect(await page.locator("#target-version").inputValue()).toBe("1.5.0-rc1");
      expect(await page.locator("#workspace-path").inputValue()).toBe("/home/ada/Downloads/orvane-build-delta");

      await page.locator("[data-browse]").click();
      await expect.poll(() => page.locator("#workspace-path").inputValue()).toBe("/data/build-delta");
      await page.locator("[data-mode-switch=full]").click();
      expect(await page.locator("#workspace-path").inputValue()).toBe("/data/build");
      await page.locator("[data-nav=sftp]").click();
      expect(await page.locator("#local-path").inputValue()).toBe("/data/build-offline.iso");

      expect(shell.calls.filter((c) => c.command === "shell.dialog.open").map((c) => c.args)).toEqual([
        { directory: false, title: "Choose inventory.json", filters: [{ name: "inventory.json", extensions: ["json"] }] },
        { directory: false, title: "Choose inventory.json", filters: [{ name: "inventory.json", extensions: ["json"] }] },
        { directory: true, title: "Select Staging Directory" },
      ]);
    } finally {
      await opened.close();
    }
  });
});
