// Pictures of the page as a person sees it, kept under the build folder
// (page-e2e/screenshots) to be looked at.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import type { Page } from "playwright-core";

import { e2eSettings } from "./settings";

// The window is made tall enough to hold a whole view, then given back its size.
export async function picture(page: Page, name: string, height = 1600): Promise<void> {
  const folder = join(e2eSettings().artifactDir, "screenshots");
  mkdirSync(folder, { recursive: true });
  const size = page.viewportSize()!;
  await page.setViewportSize({ width: size.width, height });
  await page.screenshot({ path: join(folder, `${name}.png`) });
  await page.setViewportSize(size);
}
