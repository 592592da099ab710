// The browser tests: headless Chromium against the built page and the real command
// layer. Each file starts its own browser and harnesses and stops them at its end.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    // A test's own bound, past every wait inside it: a page's start alone may take up
    // to two minutes on a loaded machine before it says why it cannot (support/page.ts).
    testTimeout: 180_000,
    hookTimeout: 90_000,
    teardownTimeout: 30_000,
    // What a poll waits for is a real query through the command layer (a release server
    // request, an archive read) on a machine that runs the other suites at the same time:
    // the default second ran out under `scripts/test`'s full load.
    expect: { poll: { timeout: 10_000 } },
    maxWorkers: 3,
    globalSetup: ["e2e/support/global-setup.ts"],
  },
});
