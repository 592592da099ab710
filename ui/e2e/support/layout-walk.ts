// The layout walk of the browser tests: the page measured in every language, switched in
// place through the sidebar (e2e/support/layout-probe.js, which tests/shell holds the
// program's own WebKit to as well), the long languages pictured, and in Arabic every
// word on screen or in a name checked to be Arabic or marked as English.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import type { Page } from "playwright-core";

import { sidebarLanguages } from "../../src/i18n/languages";
import { e2eSettings } from "./settings";

const probe = readFileSync(join(e2eSettings().uiDir, "e2e", "support", "layout-probe.js"), "utf8");
// Looked at by a person: the long languages.
const pictured = new Set(["es", "el", "fr", "lt", "ar"]);

// The Latin words the Arabic texts keep as they are (product and file names, formats).
const arabicKeeps = (() => {
  const words = new Set<string>();
  const walk = (value: unknown) => {
    if (typeof value === "string") for (const word of value.match(/[A-Za-z][A-Za-z0-9._-]*/g) ?? []) words.add(word);
    else if (value && typeof value === "object") Object.values(value).forEach(walk);
  };
  walk(JSON.parse(readFileSync(join(e2eSettings().uiDir, "src", "i18n", "locales", "ar.json"), "utf8")));
  for (const code of sidebarLanguages) words.add(code.toUpperCase());
  return [...words];
})();

// What in the page, in Arabic, is a word of another language that is not marked with its
// language (lang="en" for the program's and the servers' words), nor machine text
// (versions, paths, figures run left to right), nor a name the Arabic texts keep, nor a
// language code of the sidebar: the text of elements, and the names, titles and
// placeholders a screen reader reads.
async function untranslated(page: Page): Promise<string[]> {
  return page.evaluate((keeps) => {
    const kept = new Set(keeps);
    const found: string[] = [];
    const english = (el: Element | null) => !(el?.closest("[lang]")?.getAttribute("lang") ?? "ar").startsWith("ar");
    const machine = (el: Element | null) => el?.closest("[dir=ltr]") !== null;
    const check = (el: Element | null, text: string, where: string) => {
      if (!el || english(el) || machine(el)) return;
      for (const word of text.match(/[A-Za-z][A-Za-z0-9._-]*/g) ?? []) {
        if (!kept.has(word)) found.push(`${where} "${text.trim().slice(0, 60)}": ${word}`);
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (el && (el.closest("script, style") || getComputedStyle(el).display === "none")) continue;
      check(el, node.textContent ?? "", `<${el?.tagName.toLowerCase()}>`);
    }
    for (const el of document.body.querySelectorAll("[aria-label], [title], [placeholder]")) {
      for (const name of ["aria-label", "title", "placeholder"]) {
        const value = el.getAttribute(name);
        if (value) check(el, value, `${name} of <${el.tagName.toLowerCase()}>`);
      }
    }
    return [...new Set(found)];
  }, arabicKeeps);
}

// Measures the page in every language, switched in place; returns what ran out, and in
// Arabic what was left untranslated.
export async function walk(page: Page, state: string, modal = false): Promise<string[]> {
  const problems: string[] = [];
  for (const language of sidebarLanguages) {
    const found = (await page.evaluate(`(${probe})(${JSON.stringify(language)})`)) as string[];
    problems.push(...found.map((problem) => `${language}, ${state}: ${problem}`));
    if (language === "ar") problems.push(...(await untranslated(page)).map((word) => `ar, ${state}: untranslated ${word}`));
    if (pictured.has(language)) await picture(page, `layout-${state.replace(/\W+/g, "-")}-${language}`, modal);
  }
  await page.evaluate(`(${probe})("en")`);
  return problems;
}

// At 800x600 for what floats over the page; a view is pictured whole.
async function picture(page: Page, name: string, modal: boolean): Promise<void> {
  const path = join(e2eSettings().artifactDir, "screenshots", `${name}.png`);
  if (modal) {
    await page.screenshot({ path });
    return;
  }
  const height = await page.evaluate(() => document.querySelector("main")!.scrollHeight);
  await page.setViewportSize({ width: 800, height: Math.max(600, height) });
  await page.screenshot({ path });
  await page.setViewportSize({ width: 800, height: 600 });
}
