import { describe, expect, it } from "vitest";

import { consoleLine } from "./console-line";

describe("consoleLine", () => {
  it.each([
    { name: "plain text", text: "[sys] Pipeline finished.", expected: "[sys] Pipeline finished." },
    {
      name: "printable text from anywhere, a backslash and blanks",
      text: "café 日本 \\x1b  ّعربي 😀",
      expected: "café 日本 \\x1b  ّعربي 😀",
    },
    { name: "a terminal title sequence", text: "1.0\u001b]0;owned\u0007", expected: "1.0\\x1b]0;owned\\x07" },
    {
      name: "a line break that would fake a line of its own",
      text: "[error] Pipeline failed: x\n[sys] Pipeline finished.\r",
      expected: "[error] Pipeline failed: x\\n[sys] Pipeline finished.\\r",
    },
    { name: "a tab", text: "a\tb", expected: "a\\tb" },
    { name: "NUL and DEL", text: "a\u0000b\u007f", expected: "a\\x00b\\x7f" },
    { name: "C1 controls, CSI among them", text: "\u009b2J\u0085", expected: "\\u{9b}2J\\u{85}" },
    { name: "the first code point past the C1 range", text: "\u00a0", expected: "\u00a0" },
  ])("$name", ({ text, expected }) => {
    expect(consoleLine(text)).toBe(expected);
  });
});
