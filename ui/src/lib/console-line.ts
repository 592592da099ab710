// Text from outside (a server's reply, an archive's names, docker's words) reaches the
// page inside its console lines and messages: every control character is shown as an
// escape, as the command line prints it, so none starts a line of its own or hides
// what follows. Line feed, carriage return and tab become \n, \r and \t; other C0
// controls and DEL \x1b (two lower-case hex digits); C1 controls (U+0080..U+009F)
// \u{9b}. Everything else, the backslash included, stays as it is.
export function consoleLine(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => {
    if (c === "\n") return "\\n";
    if (c === "\r") return "\\r";
    if (c === "\t") return "\\t";
    const code = c.charCodeAt(0).toString(16);
    return c < "\u0080" ? `\\x${code.padStart(2, "0")}` : `\\u{${code}}`;
  });
}
