// The Release Builder's fixed choices and the small rules that turn the form into what
// the commands get: channels, formats, chunk presets, paths, the volume label and the
// console's colours.
import type { OutputFormat } from "../state/page-state";

export type ChannelId = "stable" | "stable@rc" | "beta" | "beta@rc" | "custom";
export type RealChannelId = Exclude<ChannelId, "custom">;
export type BuildMode = "full" | "patch";

// In the order the cards stand; the key names the channel's texts under query.channels.
export const channels: { id: ChannelId; key: string }[] = [
  { id: "stable", key: "stable" },
  { id: "stable@rc", key: "stable_rc" },
  { id: "beta", key: "beta" },
  { id: "beta@rc", key: "beta_rc" },
  { id: "custom", key: "custom" },
];
export const realChannels = channels.filter((c) => c.id !== "custom") as { id: RealChannelId; key: string }[];

export function isChannel(value: string | null): value is ChannelId {
  return channels.some((c) => c.id === value);
}

export const outputFormats: OutputFormat[] = ["folder", "iso", "chunked_iso"];

const MiB = 1_048_576;
const GiB = 1_073_741_824;

export interface ChunkPreset {
  id: string;
  value: number;
  unit: "MB" | "GB";
  label: string;
  note: string;
}

export const chunkPresets: ChunkPreset[] = [
  { id: "500MB", value: 500, unit: "MB", label: "500 MB", note: "Email / Slow WAN" },
  { id: "1GB", value: 1, unit: "GB", label: "1 GB", note: "Standard Transfer" },
  { id: "2GB", value: 2, unit: "GB", label: "2 GB", note: "Fast local networks" },
];

// A stored id that names no preset (an older page's, or a hand-edited one) means 1 GB.
export function chunkSizeBytes(presetId: string): number {
  const preset = chunkPresets.find((p) => p.id === presetId) ?? chunkPresets[1];
  return preset.value * (preset.unit === "MB" ? MiB : GiB);
}

// A chosen workspace folder D and the two outputs of a full build beside it.
export function workspacePaths(folder: string) {
  return { stagingDir: folder, isoPath: `${folder}-offline.iso`, chunkDir: `${folder}-chunks` };
}

// The ISO volume label of a patch build: the target's last path piece (a target may be
// typed as a path to a file), without ".tsv".
export function patchVolumeLabel(target: string): string {
  const pieces = target.split(/[/\\]/);
  const label = pieces[pieces.length - 1].replace(".tsv", "");
  return label === "" ? "delta" : label;
}

// The file name of a part, whichever separator its path uses.
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// A profile chip's text: the name with its first letter in upper case.
export function profileLabel(name: string): string {
  return name.charAt(0).toUpperCase() + name.slice(1);
}

export type ConsoleTone = "error" | "sys" | "compiler" | "chunker" | "other";

// Tested in this order, by how the line begins.
const tones: [string, ConsoleTone][] = [
  ["[error]", "error"],
  ["[sys]", "sys"],
  ["[compiler]", "compiler"],
  ["[chunker]", "chunker"],
];

export function consoleTone(line: string): ConsoleTone {
  return tones.find(([prefix]) => line.startsWith(prefix))?.[1] ?? "other";
}

export const consoleToneClass: Record<ConsoleTone, string> = {
  error: "text-red-400 font-bold",
  sys: "text-indigo-400",
  compiler: "text-sky-400",
  chunker: "text-emerald-400",
  other: "text-zinc-400",
};
