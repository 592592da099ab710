// The page's two bars: its embedded size (every file of the built page, Brotli-compressed
// as the program stores it) against 250 KB, and its first render in Chromium (navigation
// start to the ready mark, on a first start with empty storage) against 300 ms.
//
//   node bench/page_bench.mjs [dist folder]
//
// BAYDOCK_BENCH_PAGE_RUNS (default 7) sets how many first starts are timed; the median
// counts, the fastest and slowest are printed beside it. The page's files are served
// from memory by request interception, as the program serves them from its table.
// Beside the page, an empty page (one module script that sets the ready mark at once) is
// started the same way, in turns with it: the floor that this browser, the machine's load
// and the serving take whatever the page does, so the difference is the page's own.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, extname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "..", "ui");
const dist = resolve(process.argv[2] ?? join(uiDir, "dist"));
const runs = Number(process.env.BAYDOCK_BENCH_PAGE_RUNS ?? 7);
const sizeGoal = 250 * 1024;
const renderGoalMs = 300;

const { chromium } = createRequire(join(uiDir, "package.json"))("playwright-core");

function filesUnder(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

const files = new Map(filesUnder(dist).map((path) => ["/" + relative(dist, path), readFileSync(path)]));
if (!files.has("/index.html")) {
  console.error(`page_bench: no built page in ${dist}`);
  process.exit(1);
}

let compressed = 0;
let raw = 0;
console.log("file                                   bytes   brotli");
for (const [path, body] of files) {
  const size = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  compressed += size;
  raw += body.length;
  console.log(`${path.padEnd(34)} ${String(body.length).padStart(9)} ${String(size).padStart(8)}`);
}
console.log(`${"all files".padEnd(34)} ${String(raw).padStart(9)} ${String(compressed).padStart(8)}`);

const emptyPage = new Map([
  ["/index.html", Buffer.from('<!doctype html><html><head><script type="module" src="/assets/empty.js"></script></head><body></body></html>')],
  ["/assets/empty.js", Buffer.from('document.documentElement.dataset.ovReady = "1";')],
]);

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };
const bridgeCore = readFileSync(join(uiDir, "bridge", "bridge-core.js"), "utf8");
// A shell that answers at once, so the time is the page's own.
const stubShell = `(${bridgeCore})(async (request) => {
  switch (request.command) {
    case "shell.path.downloadDir": return { ok: "/home/bench/Downloads" };
    case "shell.path.join": return { ok: request.args.parts.join("/") };
    default: return { ok: null };
  }
}, "bench");`;
const readyWatch = `new MutationObserver((_, observer) => {
  if (document.documentElement.dataset.ovReady === "1") { window.__ovReadyAt = performance.now(); observer.disconnect(); }
}).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-ov-ready"] });`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  timeout: 30_000,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

async function firstStart(pageFiles) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  try {
    await context.route("http://ovapp.localhost/**", (route) => {
      const path = new URL(route.request().url()).pathname;
      const file = path === "/" ? "/index.html" : path;
      const body = pageFiles.get(file);
      return body
        ? route.fulfill({ status: 200, contentType: types[extname(file)] ?? "application/octet-stream", body })
        : route.fulfill({ status: 404, body: "" });
    });
    await context.addInitScript({ content: stubShell + "\n" + readyWatch });
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto("http://ovapp.localhost/");
    await page.waitForFunction(() => window.__ovReadyAt !== undefined, null, { timeout: 15_000 });
    return await page.evaluate(() => window.__ovReadyAt);
  } finally {
    await context.close();
  }
}

const times = [];
const floors = [];
try {
  // The first round warms the browser itself up and is not counted.
  for (let run = 0; run <= runs; run++) {
    const ms = await firstStart(files);
    const floor = await firstStart(emptyPage);
    if (run > 0) {
      times.push(ms);
      floors.push(floor);
    }
  }
} finally {
  await browser.close();
}
const medianOf = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
times.sort((a, b) => a - b);
const median = medianOf(times);
const floor = medianOf(floors);
const verdict = (ok) => (ok ? "meets the goal" : "OVER the goal");
console.log(`first render to the ready mark over ${times.length} first starts: median ${median.toFixed(1)} ms ` +
  `(fastest ${times[0].toFixed(1)}, slowest ${times.at(-1).toFixed(1)})`);
console.log(`an empty page started the same way: median ${floor.toFixed(1)} ms; the page's own share ${(median - floor).toFixed(1)} ms`);
console.log(`size   ${(compressed / 1024).toFixed(1)} KB of ${sizeGoal / 1024} KB: ratio ${(compressed / sizeGoal).toFixed(3)}, ${verdict(compressed <= sizeGoal)}`);
console.log(`render ${median.toFixed(1)} ms of ${renderGoalMs} ms: ratio ${(median / renderGoalMs).toFixed(3)}, ${verdict(median <= renderGoalMs)}`);
