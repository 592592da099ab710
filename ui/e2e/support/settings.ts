// Where the browser tests find what CTest built: the command harness, the shipped page,
// and the folder for their artifacts (screenshots, logs, the page they build themselves).
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export interface E2eSettings {
  uiDir: string;
  harness: string;
  // The test program that runs sshd for the SFTP tests.
  sshdFixture: string;
  // The release server and docker rig of the C++ tests, for the tests that build.
  fixtureHarness: string;
  shippedDist: string;
  artifactDir: string;
  // The command harness's standard error of each page opened, emptied at each run.
  logDir: string;
}

export function e2eSettings(): E2eSettings {
  const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
  const buildDir = process.env.BAYDOCK_BUILD_DIR ?? resolve(uiDir, "..", "build");
  const artifactDir = process.env.BAYDOCK_PAGE_ARTIFACTS ?? join(buildDir, "page-e2e");
  const logDir = join(artifactDir, "logs");
  mkdirSync(logDir, { recursive: true });
  return {
    uiDir,
    harness: process.env.BAYDOCK_COMMAND_HARNESS ?? join(buildDir, "tests", "command_harness"),
    sshdFixture: process.env.BAYDOCK_SSHD_FIXTURE ?? join(buildDir, "tests", "sshd_fixture"),
    fixtureHarness: process.env.BAYDOCK_FIXTURE_HARNESS ?? join(buildDir, "tests", "fixture_harness"),
    shippedDist: process.env.BAYDOCK_PAGE_DIST ?? join(uiDir, "dist"),
    artifactDir,
    logDir,
  };
}
