// What an analytics event may carry: the opt-in promises anonymous data, so nothing that
// names a person or a machine leaves in the clear.
import { sha256Hex } from "./sha256";

// What the caller knows that must not be sent: the SFTP connection's fields and the
// local paths it works with.
export interface Secrets {
  host?: string;
  username?: string;
  remoteDir?: string;
  localPaths?: readonly string[];
}

// A stable stand-in for a host or a folder: the same value counts as the same within one
// installation (the distinct id salts it), but cannot be read back or matched across
// installations.
export function anonymise(distinctId: string, value: string): string {
  return sha256Hex(`${distinctId}\n${value}`).slice(0, 16);
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Replaces `value` where it stands as a whole word: a user "ann" in "anna" stays.
function replaceWord(text: string, value: string, wordChars: string, replacement: string): string {
  const pattern = new RegExp(`(?<![${wordChars}])${escapeRegExp(value)}(?![${wordChars}])`, "g");
  return text.replace(pattern, replacement);
}

// Home folders that the shapes below leave inside a longer word ("file:/home/ann" is a
// path, "x/home/ann" is not): the folder that names the user still goes.
const homeFolders = [
  /\/home\/[^/\s'"`]+/g,
  /\/Users\/[^/\s'"`]+/g,
  /[A-Za-z]:\\Users\\[^\\\s'"`]+/g,
  /(?<![\w/])\/root(?=$|[/\s'"`:])/g,
];

// Sentence punctuation that may follow an unquoted URL or path without being part of it:
// "see /data/x." and "at unix:///run/docker.sock: connect" keep their "." and ":".
const trailingPunctuation = /[.,:;!?)\]}]+$/;

function replaceToken(pattern: RegExp, placeholder: string): (text: string) => string {
  return (text) =>
    text.replace(pattern, (token: string) => {
      const tail = trailingPunctuation.exec(token)?.[0] ?? "";
      return tail.length === token.length ? token : placeholder + tail;
    });
}

// Where an unquoted path may start: the start of the text, or after a blank, an opening
// bracket, "=", ",", ";" or ":" ("dial unix /run/x", "HOME=/home/ann", "(/data/x)").
const pathStart = String.raw`(?<=^|[\s(\[{=,;:])`;
// A placeholder put in by an earlier step (a known user or host inside a path) is part
// of the token, so the path goes whole.
// A scheme and one slash or more, as the program's HTTP client (curl) reads them: it
// takes "https:/host" and "https:///host" for "https://host", and any run of letters,
// digits, "+", "-" and "." for a scheme ("10.0.0.5:/srv" too). A scheme starts where no
// scheme character stands before it: a search that could start inside every "a.b.c"
// would take quadratic time over a long text.
const urls = replaceToken(/(?<![A-Za-z0-9+.-])[A-Za-z0-9+.-]+:\/[^\s'"`]*/g, "<url>");
const quotedPaths = (text: string) =>
  text.replace(/(['"`])((?:\/|~|[A-Za-z]:\\)(?:(?!\1)[^\n])*)\1/g, (whole, quote: string, inside: string) =>
    /^\/(?![^\s/])/.test(inside) ? whole : `${quote}<path>${quote}`,
  );
const absolutePaths = replaceToken(new RegExp(String.raw`${pathStart}\/(?=[^\s/'"\`])[^\s'"\`]*`, "g"), "<path>");
const tildePaths = replaceToken(
  new RegExp(String.raw`${pathStart}~(?:[A-Za-z_][\w.-]*)?(?:\/[^\s'"\`]*)?(?![\w~])`, "g"),
  "<path>",
);
const drivePaths = replaceToken(/(?<![\w\\])[A-Za-z]:\\[^\s'"`]*/g, "<path>");
// OpenSSH's fingerprints: "SHA256:" and Base64, or MD5's (and SHA-1's) colon hex.
const fingerprints = (text: string) =>
  text
    .replace(/\bSHA(?:1|224|256|384|512):[A-Za-z0-9+/]{16,}={0,2}/g, "<fingerprint>")
    .replace(/\b(?:MD5:)?[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){15,}\b/g, "<fingerprint>");
const emails = (text: string) =>
  text.replace(/(?<![\w.+-])(?:<\w+>|[\w.+-]+)@(?:<\w+>|[\w-]+(?:\.[\w-]+)+)/g, "<email>");

const octet = String.raw`(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)`;
const ipv4Text = String.raw`${octet}(?:\.${octet}){3}`;
const ipv4Exact = new RegExp(`^${ipv4Text}$`);
// Four numbers of a dotted version inside a name ("bundle-0.8.6.29") or followed by more
// parts ("1.2.3.4.5") are not an address.
const ipv4 = new RegExp(String.raw`(?<![\w.-])${ipv4Text}(?![\w-]|\.\d)`, "g");

// RFC 4291 text forms: eight groups, or fewer around one "::", the last two groups
// optionally a dotted IPv4 address, and an optional zone ("%eth0").
function isIpv6(candidate: string): boolean {
  const address = candidate.replace(/%[\w.-]+$/, "");
  if (!/[0-9A-Fa-f]/.test(address)) return false;
  const halves = address.split("::");
  if (halves.length > 2) return false;
  const groups = (half: string) => (half === "" ? [] : half.split(":"));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  const all = [...head, ...tail];
  let width = all.length;
  const last = all[all.length - 1];
  if (last !== undefined && last.includes(".")) {
    if (!ipv4Exact.test(last)) return false;
    all.pop();
    width += 1;
  }
  if (!all.every((group) => /^[0-9A-Fa-f]{1,4}$/.test(group))) return false;
  return halves.length === 2 ? width <= 7 : width === 8;
}

// The dotted tail first: "::ffff:192.0.2.1" is one address, not "::ffff:192" and more.
const ipv6Candidates = /(?<![\w:.])(?:[0-9A-Fa-f]{0,4}:){2,7}(?:(?:\d{1,3}\.){3}\d{1,3}|[0-9A-Fa-f]{1,4})?(?:%[\w.-]+)?(?![\w:])/g;

function scrubAddresses(text: string, keep: readonly string[]): string {
  return text
    .replace(ipv6Candidates, (candidate: string) => (isIpv6(candidate) ? "<ip>" : candidate))
    .replace(ipv4, (address: string) => (keep.includes(address) ? address : "<ip>"));
}

// An error text with the connection's host, user name and remote folder and the local
// paths replaced by "<host>", "<user>", "<remote>" and "<path>"; then, whatever the
// caller knew, by shape: every URL ("<url>"), host-key fingerprint ("<fingerprint>"),
// e-mail address ("<email>"), absolute or "~" path ("<path>") and IPv4 or IPv6 address
// ("<ip>"). What is left reads as before: "exit status: 1", "(os error 111)",
// "HTTP 404 Not Found", versions. `keep` holds texts that look like an address but are
// sent anyway, such as the event's four-part release version ("0.8.6.29").
export function scrubError(text: string, secrets: Secrets, keep: readonly string[] = []): string {
  let out = text;
  const paths = [...(secrets.localPaths ?? [])].map((p) => p.trim()).filter((p) => p.length > 1);
  // Longest first: "/data/build-offline.iso" goes whole before "/data/build" could cut it.
  for (const path of paths.sort((a, b) => b.length - a.length)) out = out.split(path).join("<path>");
  // The remote folder before the paths: a remote "/home/ann/uploads" is the remote
  // folder, not someone's home here.
  const remote = secrets.remoteDir?.trim().replace(/\/+$/, "");
  if (remote) out = replaceWord(out, remote, "A-Za-z0-9._\\-", "<remote>");
  const host = secrets.host?.trim();
  if (host) out = replaceWord(out, host, "A-Za-z0-9.\\-", "<host>");
  const user = secrets.username?.trim();
  if (user) out = replaceWord(out, user, "A-Za-z0-9._\\-", "<user>");
  // URLs first: a URL holds paths and addresses that go with it. Fingerprints before
  // paths: their Base64 may hold a "/".
  out = urls(out);
  out = fingerprints(out);
  out = emails(out);
  out = quotedPaths(out);
  out = absolutePaths(out);
  out = tildePaths(out);
  out = drivePaths(out);
  out = scrubAddresses(out, keep);
  for (const home of homeFolders) out = out.replace(home, "~");
  return out;
}
