// The standard folders of a build, loaded on demand at start (its own small chunk).
import { downloadDir, joinPath } from "./bridge";

export interface StandardDirectories {
  stagingDir: string;
  isoPath: string;
  chunkDir: string;
}

export async function standardDirectories(): Promise<StandardDirectories> {
  const downloads = await downloadDir();
  return {
    stagingDir: await joinPath(downloads, "orvane-build"),
    isoPath: await joinPath(downloads, "orvane-offline.iso"),
    chunkDir: await joinPath(downloads, "orvane-chunks"),
  };
}
