import { describe, expect, it } from "vitest";

import { uploadPathFor } from "./page-state";

describe("uploadPathFor", () => {
  const paths = { stagingDir: "/d/build", isoPath: "/d/o.iso", chunkDir: "/d/chunks" };
  it.each([
    ["no build yet", "", "", "/d/o.iso"],
    ["a full folder build", "folder", "", "/d/build"],
    ["a full ISO build", "iso", "", "/d/o.iso"],
    ["a full chunked build", "chunked_iso", "", "/d/chunks"],
    ["a patch folder build after a full one", "iso", "folder", "/d/build-delta"],
    ["a patch ISO build", "", "iso", "/d/build-delta-offline.iso"],
    ["a patch chunked build", "folder", "chunked_iso", "/d/build-delta-chunks"],
  ] as const)("offers the output of %s", (_name, completedFormat, completedPatchFormat, expected) => {
    expect(uploadPathFor({ ...paths, completedFormat, completedPatchFormat })).toBe(expected);
  });

  it("falls back to the staging folder when there is no ISO path", () => {
    expect(uploadPathFor({ ...paths, isoPath: "", completedFormat: "", completedPatchFormat: "" })).toBe("/d/build");
  });
});
