import { describe, expect, it } from "vitest";

import { chunkSizeBytes, consoleTone, fileName, patchVolumeLabel, profileLabel, workspacePaths } from "./builder";

describe("chunkSizeBytes", () => {
  it.each([
    ["500MB", 524_288_000],
    ["1GB", 1_073_741_824],
    ["2GB", 2_147_483_648],
    ["4GB", 1_073_741_824],
    ["500mb", 1_073_741_824],
    ["", 1_073_741_824],
  ])("the preset %j is %d bytes", (preset, bytes) => {
    expect(chunkSizeBytes(preset)).toBe(bytes);
  });
});

describe("patchVolumeLabel", () => {
  it.each([
    ["0.8.7", "0.8.7"],
    ["/srv/releases/0.9.1.tsv", "0.9.1"],
    ["C:\\media\\digests\\1.2.0.tsv", "1.2.0"],
    ["mixed/seps\\last.tsv", "last"],
    ["twice.tsv.tsv", "twice.tsv"],
    ["a.tsv.b", "a.b"],
    ["/", "delta"],
    ["releases/", "delta"],
    [".tsv", "delta"],
    ["", "delta"],
  ])("the target %j gives the label %j", (target, label) => {
    expect(patchVolumeLabel(target)).toBe(label);
  });
});

describe("paths", () => {
  it("puts a full build's ISO and parts beside the chosen folder", () => {
    expect(workspacePaths("/data/build")).toEqual({
      stagingDir: "/data/build",
      isoPath: "/data/build-offline.iso",
      chunkDir: "/data/build-chunks",
    });
  });

  it.each([
    ["/d/chunks/orvane.iso.part-000", "orvane.iso.part-000"],
    ["C:\\d\\chunks\\orvane.iso.part-001", "orvane.iso.part-001"],
    ["C:\\d/chunks\\x.part-002", "x.part-002"],
    ["bare.part-003", "bare.part-003"],
  ])("names the part %j by its file name", (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});

describe("console colours", () => {
  it.each([
    ["[error] Pipeline failed: x", "error"],
    ["[sys] Starting download phase...", "sys"],
    ["[compiler] ISO compiled successfully", "compiler"],
    ["[chunker] Successfully generated 1 part files.", "chunker"],
    ["[warn] image skipped", "other"],
    ["plain text", "other"],
    [" [sys] indented", "other"],
    ["[SYS] upper case", "other"],
    ["[error][sys] both", "error"],
  ])("%j is %s", (line, tone) => {
    expect(consoleTone(line)).toBe(tone);
  });
});

describe("profileLabel", () => {
  it.each([
    ["storage", "Storage"],
    ["analytics", "Analytics"],
    ["éclair", "Éclair"],
    ["", ""],
  ])("shows %j as %j", (name, label) => {
    expect(profileLabel(name)).toBe(label);
  });
});
