// The state both views share, owned by App: what survives a switch between the views.
import { useMemo, useState } from "react";

export type OutputFormat = "folder" | "iso" | "chunked_iso";

export interface PageState {
  version: string;
  stagingDir: string;
  isoPath: string;
  chunkDir: string;
  selectedProfiles: string[];
  completedFormat: OutputFormat | "";
  // The format of the last patch build that completed, "" once a full build completes
  // after it: the SFTP view then offers the patch output instead of the full one.
  completedPatchFormat: OutputFormat | "";
  chunkSizePreset: string;
  setVersion: (value: string) => void;
  setStagingDir: (value: string) => void;
  setIsoPath: (value: string) => void;
  setChunkDir: (value: string) => void;
  setSelectedProfiles: (value: string[] | ((previous: string[]) => string[])) => void;
  setCompletedFormat: (value: OutputFormat | "") => void;
  setCompletedPatchFormat: (value: OutputFormat | "") => void;
  setChunkSizePreset: (value: string) => void;
}

// The places a build goes when the Download folder cannot be found.
export const fallbackDirectories = {
  stagingDir: "./staging",
  isoPath: "./orvane-offline.iso",
  chunkDir: "./chunks",
} as const;

export function usePageState(): PageState {
  const [version, setVersion] = useState("");
  const [stagingDir, setStagingDir] = useState<string>(fallbackDirectories.stagingDir);
  const [isoPath, setIsoPath] = useState<string>(fallbackDirectories.isoPath);
  const [chunkDir, setChunkDir] = useState<string>(fallbackDirectories.chunkDir);
  const [selectedProfiles, setSelectedProfiles] = useState<string[]>([]);
  const [completedFormat, setCompletedFormat] = useState<OutputFormat | "">("");
  const [completedPatchFormat, setCompletedPatchFormat] = useState<OutputFormat | "">("");
  const [chunkSizePreset, setChunkSizePreset] = useState("1GB");
  return useMemo(
    () => ({
      version,
      stagingDir,
      isoPath,
      chunkDir,
      selectedProfiles,
      completedFormat,
      completedPatchFormat,
      chunkSizePreset,
      setVersion,
      setStagingDir,
      setIsoPath,
      setChunkDir,
      setSelectedProfiles,
      setCompletedFormat,
      setCompletedPatchFormat,
      setChunkSizePreset,
    }),
    [version, stagingDir, isoPath, chunkDir, selectedProfiles, completedFormat, completedPatchFormat, chunkSizePreset],
  );
}

// Where a patch build of the staging folder D puts its outputs.
export function patchOutputs(stagingDir: string) {
  const folder = `${stagingDir}-delta`;
  return { folder, isoPath: `${folder}-offline.iso`, chunkDir: `${folder}-chunks` };
}

// The file or folder the SFTP view offers to upload: the output of the last build that
// completed (a patch build when it came last), else the ISO path, else the staging folder.
export function uploadPathFor(
  state: Pick<PageState, "completedFormat" | "completedPatchFormat" | "stagingDir" | "isoPath" | "chunkDir">,
): string {
  if (state.completedPatchFormat) {
    const patch = patchOutputs(state.stagingDir);
    return { folder: patch.folder, iso: patch.isoPath, chunked_iso: patch.chunkDir }[state.completedPatchFormat];
  }
  switch (state.completedFormat) {
    case "folder":
      return state.stagingDir;
    case "iso":
      return state.isoPath;
    case "chunked_iso":
      return state.chunkDir;
    default:
      return state.isoPath || state.stagingDir || "";
  }
}
