import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import { preferenceLanguages, preferenceOptions, sidebarLanguages } from "./languages";
import { texts } from "./resources";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else for (const [k, v] of flatten(value, `${prefix}${key}.`)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => (text.match(/\{\{[^}]*\}\}/g) ?? []).sort();
const english = flatten(texts.en);
// Names and literals that stand as they are in every language.
const literals = [
  "Orvane Baydock",
  "`ov offline inventory`",
  "inventory.json",
  "reassemble.sh",
  "reassemble.bat",
  "SHA256SUMS",
  "SeaweedFS",
  "POSIX",
];

describe("texts", () => {
  it("holds the 121 keys of the frame, builder, chunker, SFTP and patch views in English", () => {
    expect(english.size).toBe(121);
    expect(english.get("settings.upToDate")).toBe("Orvane Baydock is up to date.");
    expect(english.get("delta.inventoryLoaded")).toBe(
      "Appliance runs {{version}} | profiles: {{profiles}} | storage: {{storage}} | {{count}} local images",
    );
    expect(english.get("settings.proxyPlaceholder")).toMatch(/^e\.g\. http:\/\/(10|192\.168|172\.(1[6-9]|2\d|3[01]))\.[\d.]+:8080$/);
  });

  it("has a file for each of the 33 sidebar languages and no other", () => {
    const files = readdirSync(join(__dirname, "locales")).map((f) => f.replace(/\.json$/, "")).sort();
    expect(files).toEqual([...sidebarLanguages].sort());
    expect(Object.keys(texts).sort()).toEqual(files);
  });

  it.each(sidebarLanguages.filter((code) => code !== "en"))("%s has every English key, its placeholders and literals", (code) => {
    const translated = flatten(texts[code]);
    expect([...translated.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of english) {
      const other = translated.get(key)!;
      expect(other.trim(), `${code} ${key} is empty`).not.toBe("");
      expect(placeholders(other), `${code} ${key}`).toEqual(placeholders(text));
      for (const literal of literals) {
        if (text.includes(literal)) expect(other, `${code} ${key} keeps ${literal}`).toContain(literal);
      }
      if (/Baydock/.test(other) && key !== "branding.subtitle") expect(other).toContain("Orvane Baydock");
    }
  });
});

describe("languages", () => {
  it("offers 18 languages in Preferences, all of them among the 33", () => {
    expect(preferenceLanguages.map((l) => l.code)).toEqual([
      "en", "fr", "es", "de", "pt", "it", "ja", "zh", "ru", "ko", "ar", "nl", "tr", "pl", "sv", "hi", "vi", "id",
    ]);
    for (const { code } of preferenceLanguages) expect(sidebarLanguages).toContain(code);
  });

  it("adds a current language that the 18 do not hold, by its own name, and only while it is current", () => {
    expect(preferenceOptions("fr")).toEqual(preferenceLanguages);
    expect(preferenceOptions("bg").at(-1)).toEqual({ code: "bg", name: "Български" });
    expect(preferenceOptions("bg")).toHaveLength(19);
    expect(preferenceOptions("xx").at(-1)).toEqual({ code: "xx", name: "XX" });
  });
});

describe("the page's sources", () => {
  // Command, file and server texts reach the page; none of them may be read as markup.
  it("never render markup from a text", () => {
    const walk = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
        e.isDirectory() ? walk(join(dir, e.name)) : /\.(tsx?|jsx?)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
      );
    for (const file of walk(join(__dirname, ".."))) {
      const source = readFileSync(file, "utf8");
      expect(source, file).not.toMatch(/dangerouslySetInnerHTML|\.innerHTML\s*=|insertAdjacentHTML|document\.write/);
    }
  });
});
