// Builds the page the way CMake does, into a folder of the test's own, with the build
// settings the test needs (its capture server as the analytics host).
import { spawn } from "node:child_process";
import { join } from "node:path";

import { e2eSettings } from "./settings";

export async function buildPage(outDir: string, env: Record<string, string>, timeoutMs = 180_000): Promise<string> {
  const { uiDir } = e2eSettings();
  const child = spawn(process.execPath, [join(uiDir, "node_modules", "vite", "bin", "vite.js"), "build", "--logLevel", "warn"], {
    cwd: uiDir,
    // The test runner sets NODE_ENV=test, which would give React's development build.
    env: { ...process.env, ...env, NODE_ENV: "production", BAYDOCK_PAGE_OUT_DIR: outDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  const code = await new Promise<number | null>((resolve) => child.once("exit", resolve));
  clearTimeout(timer);
  if (code !== 0) throw new Error(`the page build failed (${code}):\n${output}`);
  return outDir;
}
