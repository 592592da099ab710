import { describe, expect, it } from "vitest";

import { cn } from "./utils";

describe("cn", () => {
  it.each([
    { inputs: ["px-2 py-1", "px-4"], expected: "py-1 px-4" },
    { inputs: ["bg-zinc-900 text-sm", undefined, "bg-indigo-600"], expected: "text-sm bg-indigo-600" },
    { inputs: ["h-10 rounded-lg", false, null], expected: "h-10 rounded-lg" },
    { inputs: ["p-6", { "pt-0": true, hidden: false }], expected: "p-6 pt-0" },
    { inputs: ["text-zinc-400", "text-red-400 font-mono"], expected: "text-red-400 font-mono" },
  ])("merges $inputs into $expected", ({ inputs, expected }) => {
    expect(cn(...inputs)).toBe(expected);
  });
});
