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

const homeFolders = [
  /\/home\/[^/\s'"`]+/g,
  /\/Users\/[^/\s'"`]+/g,
  /[A-Za-z]:\\Users\\[^\\\s'"`]+/g,
  /(?<![\w/])\/root(?=$|[/\s'"`:])/g,
];

// An error text with the connection's host, user name and remote folder, the local paths
// and any home folder replaced by "<host>", "<user>", "<remote>", "<path>" and "~".
export function scrubError(text: string, secrets: Secrets): string {
  let out = text;
  const paths = [...(secrets.localPaths ?? [])].map((p) => p.trim()).filter((p) => p.length > 1);
  // Longest first: "/data/build-offline.iso" goes whole before "/data/build" could cut it.
  for (const path of paths.sort((a, b) => b.length - a.length)) out = out.split(path).join("<path>");
  // The remote folder before the home folders: a remote "/home/ann/uploads" is the
  // remote folder, not someone's home here.
  const remote = secrets.remoteDir?.trim().replace(/\/+$/, "");
  if (remote) out = replaceWord(out, remote, "A-Za-z0-9._\\-", "<remote>");
  for (const home of homeFolders) out = out.replace(home, "~");
  const host = secrets.host?.trim();
  if (host) out = replaceWord(out, host, "A-Za-z0-9.\\-", "<host>");
  const user = secrets.username?.trim();
  if (user) out = replaceWord(out, user, "A-Za-z0-9._\\-", "<user>");
  return out;
}
