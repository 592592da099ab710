// Opens the built page in headless Chromium the way the program shows it: bridge-core
// injected before any page script, its transport bound to the real command harness for
// the nine commands and to a scripted shell for the shell's own calls, the page's files
// served from a dist folder by request interception (nothing is fetched from a network).
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:net";
import { extname, join, normalize } from "node:path";

import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

import { CommandHarness, type Reply } from "./harness";
import { ScriptedShell } from "./shell";
import { e2eSettings } from "./settings";

// The page's own origin; requests to it never leave the browser.
export const pageOrigin = "http://ovapp.localhost";

const contentTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

let harnessCount = 0;
const bridgeCore = readFileSync(join(e2eSettings().uiDir, "bridge", "bridge-core.js"), "utf8");

const launchOptions = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  timeout: 30_000,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
};

export async function launchChromium(): Promise<Browser> {
  return chromium.launch(launchOptions);
}

export interface OpenOptions {
  locale?: string;
  // Local storage as it stands before the page starts.
  storage?: Record<string, string>;
  shell?: ScriptedShell;
  // The folder whose files are served; the shipped build unless a test built its own.
  dist?: string;
  // The command harness's environment on top of the test's own: by default its release
  // server is a closed loopback port, so a page's release queries fail at once and
  // never leave the machine.
  env?: Record<string, string>;
  // Runs before the page's first start (a fake clock, say).
  beforeStart?: (page: Page) => Promise<void>;
  // Local storage filled to the last byte the browser takes before the page starts
  // (after `storage`): the page's first write, and every one after it, is refused.
  fullStore?: boolean;
}

export interface CommandCall {
  command: string;
  args: Record<string, unknown>;
  // Set once the program has answered.
  reply?: Reply;
}

export interface OpenPage {
  page: Page;
  context: BrowserContext;
  shell: ScriptedShell;
  harness: CommandHarness;
  // Every call of the nine commands the page made, in order.
  commands: CommandCall[];
  // Every console line of the page, as "type: text".
  console: string[];
  // Every URL the page asked for outside its own origin.
  outsideRequests: string[];
  // Where the command harness's standard error goes.
  harnessLog: string;
  storage(): Promise<Record<string, string>>;
  // Starts the page again in the same profile, as a restart of the program would.
  restart(): Promise<void>;
  close(): Promise<void>;
}

// The program's web view has no notion of the browser's local network permission; the
// page's origin here is granted it, so its requests to the loopback capture server reach
// it as they would reach the analytics host.
function contextOptions(options: OpenOptions) {
  return {
    locale: options.locale ?? "en-US",
    viewport: { width: 800, height: 600 },
    permissions: ["local-network-access"],
  };
}

export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<OpenPage> {
  return openPageIn(await browser.newContext(contextOptions(options)), options);
}

// The page in a browser of its own whose profile stays in `profileDir` on disk (not an
// incognito one), so a test can read what the browser kept once it is closed.
export async function openPageInProfile(profileDir: string, options: OpenOptions = {}): Promise<OpenPage> {
  return openPageIn(await chromium.launchPersistentContext(profileDir, { ...launchOptions, ...contextOptions(options) }), options);
}

async function openPageIn(context: BrowserContext, options: OpenOptions): Promise<OpenPage> {
  const settings = e2eSettings();
  const dist = options.dist ?? settings.shippedDist;
  const shell = options.shell ?? new ScriptedShell();
  const harnessLog = join(settings.logDir, `harness-${process.pid}-${++harnessCount}.log`);
  const harness = new CommandHarness(settings.harness, harnessLog, {
    OV_RELEASE_BASE_URL: `http://127.0.0.1:${await closedPort()}`,
    ...options.env,
  });
  const commands: CommandCall[] = [];
  const key = randomBytes(16).toString("hex");
  const consoleLines: string[] = [];
  const outsideRequests: string[] = [];
  const listeners = new Map<string, number>();
  let page: Page | null = null;

  await context.route(`${pageOrigin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/__blank") {
      await route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>blank</title>" });
      return;
    }
    const relative = normalize(url.pathname === "/" ? "/index.html" : url.pathname);
    try {
      const body = await readFile(join(dist, relative));
      await route.fulfill({ status: 200, contentType: contentTypes[extname(relative)] ?? "application/octet-stream", body });
    } catch {
      await route.fulfill({ status: 404, body: "not found" });
    }
  });
  context.on("request", (request) => {
    if (!request.url().startsWith(pageOrigin)) outsideRequests.push(request.url());
  });

  // What the shell does with a request: the key first, then its own calls or the
  // command layer.
  await context.exposeBinding("__ovTransport", async (_source, request: Record<string, unknown>): Promise<Reply> => {
    if (request.key !== key) return { err: "invalid invoke key" };
    const command = String(request.command);
    const args = (request.args ?? {}) as Record<string, unknown>;
    if (command === "shell.event.listen" || command === "shell.event.unlisten") {
      const event = String(args.event);
      const before = listeners.get(event) ?? 0;
      const after = Math.max(0, before + (command === "shell.event.listen" ? 1 : -1));
      listeners.set(event, after);
      if ((before === 0) !== (after === 0)) harness.listen(event, after > 0);
      return { ok: null };
    }
    if (command.startsWith("shell.")) return shell.answer(command, args);
    const call: CommandCall = { command, args };
    commands.push(call);
    // A build's steps take minutes on a slow machine; the page waits as long.
    call.reply = await harness.call(command, args, 300_000);
    return call.reply;
  });
  await context.addInitScript({
    content: `(${bridgeCore})((request) => window.__ovTransport(request), ${JSON.stringify(key)});`,
  });
  harness.events((event) => {
    void page
      ?.evaluate(([name, source, payload]) => window.__ov_dispatch(name as string, source as string, payload), [
        event.event,
        event.source,
        event.payload,
      ] as const)
      .catch(() => {});
  });

  page = await context.newPage();
  page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.setDefaultTimeout(30_000);

  if (options.storage || options.fullStore) {
    await page.goto(`${pageOrigin}/__blank`, { timeout: startBound });
    await page.evaluate((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, options.storage ?? {});
  }
  if (options.fullStore) await fillStore(page);
  const start = () => startPage(page!, harness);
  await options.beforeStart?.(page);
  await start();

  return {
    page,
    context,
    shell,
    harness,
    commands,
    console: consoleLines,
    outsideRequests,
    harnessLog,
    storage: () =>
      page!.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)!]))),
    restart: start,
    close: async () => {
      await context.close().catch(() => {});
      await harness.stop();
    },
  };
}

// How long a start may take at most. A start ends as soon as the page is ready, and
// fails as soon as it can no longer become so (its process gone, a script error before
// the first render, the command harness gone): the bound is only there so that a wait
// always ends, and is no guess at how fast a machine is.
const startBound = 120_000;

// The page's own files come from disk here, so the navigation has nothing to wait for
// but its answer ("commit"); then the page's ready mark, which its first render sets.
async function startPage(page: Page, harness: CommandHarness): Promise<void> {
  let stop!: (reason: Error) => void;
  const failed = new Promise<never>((_, reject) => (stop = reject));
  // What fails the start once it is over (the harness stopped at the test's end) is no
  // one's concern.
  failed.catch(() => {});
  const crashed = () => stop(new Error("the page's process ended before the page was ready"));
  const threw = (error: Error) => stop(new Error(`the page failed before it was ready: ${error.message}`));
  page.on("crash", crashed);
  page.on("pageerror", threw);
  void harness.exitedEarly().then((why) => stop(new Error(why)));
  const loading = (async () => {
    await page.goto(`${pageOrigin}/`, { waitUntil: "commit", timeout: startBound });
    await page.waitForFunction(() => document.documentElement.dataset.ovReady === "1", null, { timeout: startBound });
  })();
  // Once the start has failed for another reason, what the load does after is moot.
  loading.catch(() => {});
  try {
    await Promise.race([loading, failed]);
  } finally {
    page.off("crash", crashed);
    page.off("pageerror", threw);
  }
}

// Fills local storage to the last byte the browser takes (Chromium's quota, 10 MiB of
// UTF-16; the program's own tests start on a store over WebKit's).
async function fillStore(page: Page): Promise<void> {
  await page.evaluate(() => {
    const piece = "x".repeat(1 << 20);
    let n = 0;
    for (let size = piece.length; size >= 1; size >>= 1) {
      for (;;) {
        try {
          localStorage.setItem(`filler-${n++}`, piece.slice(0, size));
        } catch {
          break;
        }
      }
    }
  });
}

// A loopback port free a moment ago, for a server a test starts there later.
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

// A loopback port that nothing listens on (it was free a moment ago): the harness's
// release server when a test names none, and a proxy that refuses.
let closed: Promise<number> | null = null;
export function closedPort(): Promise<number> {
  closed ??= freePort();
  return closed;
}

declare global {
  interface Window {
    __ov_dispatch: (event: string, source: string, payload: unknown) => void;
  }
}
