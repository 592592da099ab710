// The SFTP form's own rules: what the port field makes of what is typed or stored, when an
// upload may start, what is sent, and how a progress payload reads on screen.
import { storageKeys, type KeyValueStore } from "./storage";

export const defaultPort = 22;
export const highestPort = 65535;

// Shown under the port field in every language, like the form's placeholders: the
// command would refuse such a port, and the page never sends one.
export const portRangeError = `The port must be a whole number from 1 to ${highestPort}.`;

// What the port field shows, and the port it stands for: null while the text names a
// port above the highest one (the text then stays as typed, so the refusal can show it).
// While the field has focus it shows what is typed: an emptied field stays empty for the
// next digits instead of snapping back to 22.
export interface PortField {
  text: string;
  port: number | null;
}

// A decimal integer, signed or not, with nothing else around it but white space.
function readInteger(text: string): number | null {
  const trimmed = text.trim();
  return /^[+-]?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

function field(port: number): PortField {
  return { text: String(port), port };
}

// Every edit: at least 1; what does not read as an integer, or reads as 0, gives 22.
export function editPort(text: string): PortField {
  const n = readInteger(text);
  if (n === null || n === 0) return { text, port: defaultPort };
  if (n > highestPort) return { text, port: null };
  return { text, port: Math.max(1, n) };
}

// Once focus leaves: the field shows the port that the text stands for, or a refused
// text as typed.
export function leavePort(port: PortField): PortField {
  return port.port === null ? port : field(port.port);
}

// The remembered port: absent, unreadable or 0 gives 22. A stored port outside the range
// (an older page set no upper bound) is shown refused rather than sent.
export function storedPort(value: string | null): PortField {
  const n = value === null ? null : readInteger(value);
  if (n === null || n === 0) return field(defaultPort);
  if (n < 1 || n > highestPort) return { text: value!, port: null };
  return field(n);
}

// The connection fields the form starts from; the password is never among them.
export interface RememberedConnection {
  host: string;
  port: PortField;
  username: string;
  remoteDir: string;
}

export function rememberedConnection(store: KeyValueStore): RememberedConnection {
  return {
    host: store.getItem(storageKeys.sftpHost) ?? "",
    port: storedPort(store.getItem(storageKeys.sftpPort)),
    username: store.getItem(storageKeys.sftpUsername) ?? "",
    remoteDir: store.getItem(storageKeys.sftpRemoteDir) ?? "/",
  };
}

export interface UploadForm {
  host: string;
  port: number;
  username: string;
  password: string;
  localPath: string;
  remoteDir: string;
}

// The form as typed, with the port possibly refused.
export interface FormFields extends Omit<UploadForm, "port"> {
  port: number | null;
}

// An upload needs somewhere to connect, someone to log in as, a password and something
// to send, and a port the command accepts; blanks count as empty.
export function readyToUpload(fields: FormFields): fields is FormFields & { port: number } {
  return (
    fields.port !== null &&
    fields.host.trim() !== "" &&
    fields.username.trim() !== "" &&
    fields.password !== "" &&
    fields.localPath.trim() !== ""
  );
}

// The arguments of `sftp_upload`: texts trimmed but the password, which is sent as typed
// (or as null when there is none).
export function uploadArguments(form: UploadForm) {
  return {
    host: form.host.trim(),
    port: form.port,
    username: form.username.trim(),
    password: form.password === "" ? null : form.password,
    localPath: form.localPath.trim(),
    remoteDir: form.remoteDir.trim(),
  };
}

// The payload of "sftp-progress".
export interface SftpProgress {
  current_file: string;
  percentage: number;
  bytes_uploaded: number;
  total_bytes: number;
}

export function isSftpProgress(payload: unknown): payload is SftpProgress {
  if (typeof payload !== "object" || payload === null) return false;
  const p = payload as Record<string, unknown>;
  return (
    typeof p.current_file === "string" &&
    typeof p.percentage === "number" &&
    typeof p.bytes_uploaded === "number" &&
    typeof p.total_bytes === "number"
  );
}

const mebibyte = 1_048_576;

// The right-hand side of the progress line: "42.0% • 3.5 / 8.0 MB".
export function progressFigures(progress: SftpProgress): string {
  const mb = (bytes: number) => (bytes / mebibyte).toFixed(1);
  return `${progress.percentage.toFixed(1)}% • ${mb(progress.bytes_uploaded)} / ${mb(progress.total_bytes)} MB`;
}
