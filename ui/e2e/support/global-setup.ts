// Once per run of the browser tests: the logs of the last run go.
import { rmSync } from "node:fs";
import { join } from "node:path";

import { e2eSettings } from "./settings";

export default function setup(): void {
  rmSync(join(e2eSettings().artifactDir, "logs"), { recursive: true, force: true });
}
