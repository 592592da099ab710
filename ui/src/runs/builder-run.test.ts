// The chain's order and its console, over a command layer scripted per command: which
// commands a format runs, what each sends, and the lines that follow.
import { describe, expect, it } from "vitest";

import { MemoryStore } from "../test-support/memory-store";
import { createBuilderRun, type BuildSummary, type RunRequest } from "./builder-run";

const summary: BuildSummary = {
  kind: "full",
  fallback_full: true,
  images_total: 2,
  images_packed: 2,
  profiles: [],
  storage: "enabled",
  message: "No inventory was provided, so a FULL bundle with 2 images was built instead of a delta.",
  warnings: ["one", "two"],
};

function rig(answers: Record<string, unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const events: string[] = [];
  const properties: Record<string, unknown>[] = [];
  const outcomes: string[] = [];
  const storage = new MemoryStore();
  let release: () => void = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  const run = createBuilderRun({
    async invoke<T>(command: string, args: Record<string, unknown>) {
      calls.push([command, args]);
      if (command === "download_bundle" && answers.hold) await gate;
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return answer as T;
    },
    listen: async () => () => {},
    capture: (event, props) => {
      events.push(event);
      properties.push(props);
    },
    storage: () => storage,
    log: () => {},
  });
  const outcomesSink = {
    setCompletedFormat: (f: string) => outcomes.push(`full:${f}`),
    setCompletedPatchFormat: (f: string) => outcomes.push(`patch:${f}`),
  };
  return { run, calls, events, properties, outcomes, storage, release, outcomesSink };
}

const full = (format: "folder" | "iso" | "chunked_iso", chunkSizePreset = "1GB") =>
  ({
    mode: "full",
    channel: "beta",
    version: "1.4.2",
    profiles: ["analytics", "storage"],
    format,
    chunkSizePreset,
    stagingDir: "/d/b",
    isoPath: "/d/b-offline.iso",
    chunkDir: "/d/b-chunks",
  }) as const;

const fullStart = [
  "[sys] Init Full Release Build Pipeline for version 1.4.2",
  "[sys] Workspace Build Path: /d/b",
  "[sys] Included App Profiles: analytics, storage",
];
const compile = (scan: string, iso: string) => [
  "[sys] Starting compilation phase...",
  `[sys] Scanning ${scan} folder structure...`,
  "[sys] Generating SHA256SUMS manifest...",
  "[sys] Gzipping raw layers for ISO filesystem optimization...",
  `[sys] Compiling ISO to: ${iso}`,
  "[compiler] ISO compiled",
];

describe("a full chain", () => {
  it.each([
    {
      format: "folder" as const,
      commands: ["download_bundle"],
      tail: ["[sys] Pipeline finished. Output folder layout finalized at /d/b"],
    },
    {
      format: "iso" as const,
      commands: ["download_bundle", "compile_iso"],
      tail: [...compile("layout", "/d/b-offline.iso"), "[sys] Pipeline finished. ISO disc image finalized at /d/b-offline.iso"],
    },
    {
      format: "chunked_iso" as const,
      commands: ["download_bundle", "compile_iso", "chunk_file"],
      tail: [
        ...compile("layout", "/d/b-offline.iso"),
        "[sys] Starting chunking phase...",
        "[sys] Split chunk limit: 3GB (1,073,741,824 bytes)",
        "[sys] Splitting file into parts inside: /d/b-chunks",
        "[chunker] Successfully generated 2 part files.",
        "[chunker] Created reassembly scripts (reassemble.sh / reassemble.bat).",
        "[sys] Pipeline finished. Chunked ISO files finalized at /d/b-chunks",
      ],
    },
  ])("to $format runs $commands and logs their lines", async ({ format, commands, tail }) => {
    const r = rig({ download_bundle: "Success", compile_iso: "ISO compiled", chunk_file: ["/d/b-chunks/x.part-000", "/d/b-chunks/x.part-001"] });
    // An unknown stored preset is named as stored and splits at 1 GB.
    expect(await r.run.start({ ...full(format, "3GB"), outcomes: r.outcomesSink })).toBe(true);
    expect(r.calls.map(([command]) => command)).toEqual(commands);
    const snap = r.run.snapshot();
    expect(snap.console).toEqual([
      ...fullStart,
      `[sys] Output Format Target: ${format.toUpperCase()}`,
      "[sys] Starting download phase...",
      "[sys] Download and extraction complete.",
      "[sys] Profiles successfully filtered.",
      ...tail,
    ]);
    expect(snap.state).toBe("complete");
    expect(r.outcomes).toEqual([`full:${format}`, "patch:"]);
    expect(Object.fromEntries(r.storage.items)).toEqual({ ov_builder_last_channel: "beta", ov_builder_last_version: "1.4.2" });
    expect(r.events).toEqual(["Build Started", "Build Success"]);
    expect(r.properties).toEqual([
      { version: "1.4.2", profiles: ["analytics", "storage"], format },
      { version: "1.4.2", profiles: ["analytics", "storage"], format },
    ]);
    if (format === "chunked_iso") expect(r.calls[2][1]).toEqual({ filePath: "/d/b-offline.iso", chunkSizeBytes: 1_073_741_824, outputDir: "/d/b-chunks" });
  });

  it("stops at a failed step, keeps its console and changes nothing it reports to", async () => {
    const r = rig({ download_bundle: "Success", compile_iso: new Error("xorriso: exit status: 5") });
    await r.run.start({ ...full("chunked_iso"), outcomes: r.outcomesSink });
    const snap = r.run.snapshot();
    expect(r.calls.map(([command]) => command)).toEqual(["download_bundle", "compile_iso"]);
    expect(snap.console.at(-1)).toBe("[error] Pipeline failed: xorriso: exit status: 5");
    expect([snap.state, snap.error]).toEqual(["idle", "xorriso: exit status: 5"]);
    expect(r.outcomes).toEqual([]);
    expect(r.storage.items.size).toBe(0);
    expect(r.events).toEqual(["Build Started", "Build Failed"]);
    expect(r.properties[1]).toEqual({ version: "1.4.2", error: "xorriso: exit status: 5" });
  });

  it("shows text from outside in its console lines with the control characters escaped", async () => {
    // A name from the archive in the program's error, profiles and a version from the
    // server: none of them may break a console line in two or carry a raw control.
    const error = "Extraction failed: Cannot unpack `a\nb`: x\u001b[2J\u0007";
    const r = rig({ download_bundle: new Error(error) });
    await r.run.start({ ...full("folder"), version: "1.4\u001b]0;x\u0007", profiles: ["a\tb"], outcomes: r.outcomesSink });
    const snap = r.run.snapshot();
    expect(snap.console[0]).toBe("[sys] Init Full Release Build Pipeline for version 1.4\\x1b]0;x\\x07");
    expect(snap.console[2]).toBe("[sys] Included App Profiles: a\\tb");
    expect(snap.console.at(-1)).toBe("[error] Pipeline failed: Extraction failed: Cannot unpack `a\\nb`: x\\x1b[2J\\x07");
    // The failure box and the analytics event keep the text as the program answered it.
    expect(snap.error).toBe(error);
    expect(r.properties[1]).toEqual({ version: "1.4\u001b]0;x\u0007", error });
  });

  it("refuses a second chain while one runs, whatever resets come in between", async () => {
    const r = rig({ download_bundle: "Success", compile_iso: "ISO compiled", hold: true });
    const first = r.run.start({ ...full("iso"), outcomes: r.outcomesSink });
    r.run.reset();
    expect(r.run.snapshot().state).toBe("download");
    expect(await r.run.start({ ...full("folder"), outcomes: r.outcomesSink })).toBe(false);
    r.release();
    expect(await first).toBe(true);
    expect(r.calls.map(([command]) => command)).toEqual(["download_bundle", "compile_iso"]);
    r.run.reset();
    expect(r.run.snapshot().console).toEqual([]);
  });
});

describe("a patch chain", () => {
  it("without an inventory builds a full bundle, logs the result lines and reports the patch format only", async () => {
    const r = rig({ build_delta_bundle: summary });
    const request: RunRequest = {
      mode: "patch",
      targetVersion: "/srv/x/0.9.0.tsv",
      inventoryPath: "",
      format: "folder",
      chunkSizePreset: "1GB",
      stagingDir: "/d/b",
      outcomes: r.outcomesSink,
    };
    await r.run.start(request);
    expect(r.calls).toEqual([
      ["build_delta_bundle", { version: "/srv/x/0.9.0.tsv", stagingDir: "/d/b-delta", inventoryPath: null, profiles: [], proxy: null }],
    ]);
    const snap = r.run.snapshot();
    expect(snap.console).toEqual([
      "[sys] Init Patch Bundle Build Pipeline",
      "[sys] Appliance inventory: none (a FULL bundle will be built)",
      "[sys] Target version: /srv/x/0.9.0.tsv",
      "[sys] Output Target Directory: /d/b-delta",
      "[sys] Output Format Target: FOLDER",
      "[sys] Starting delta resolution phase...",
      "[sys] Bundle kind: full (2 of 2 images packed)",
      "[sys] Profiles: base; storage enabled",
      "[warn] one",
      "[warn] two",
      `[sys] ${summary.message}`,
      "[sys] Pipeline finished. Output folder layout finalized at /d/b-delta",
    ]);
    expect(snap.patchMessage).toBe(summary.message);
    expect(r.outcomes).toEqual(["patch:folder"]);
    expect(r.storage.items.size).toBe(0);
    expect(r.events).toEqual(["Delta Build Started", "Delta Build Success"]);
    expect(r.properties).toEqual([
      { has_inventory: false, to_version: "/srv/x/0.9.0.tsv", format: "folder" },
      { has_inventory: false, kind: "full", to_version: "/srv/x/0.9.0.tsv", format: "folder" },
    ]);
  });

  it("labels the ISO with the target's last piece", async () => {
    const r = rig({ build_delta_bundle: { ...summary, warnings: [] }, compile_iso: "ISO compiled" });
    await r.run.start({
      mode: "patch",
      targetVersion: "/srv/x/0.9.0.tsv",
      inventoryPath: "/inv.json",
      format: "iso",
      chunkSizePreset: "1GB",
      stagingDir: "/d/b",
      outcomes: r.outcomesSink,
    });
    expect(r.calls[1]).toEqual(["compile_iso", { sourceDir: "/d/b-delta", outputPath: "/d/b-delta-offline.iso", volumeLabel: "0.9.0" }]);
    expect(r.run.snapshot().console.slice(-7)).toEqual([
      ...compile("delta", "/d/b-delta-offline.iso"),
      "[sys] Pipeline finished. ISO disc image finalized at /d/b-delta-offline.iso",
    ]);
  });
});

describe("both chains to parts", () => {
  const patch = (outcomes: ReturnType<typeof rig>["outcomesSink"]): RunRequest => ({
    mode: "patch",
    targetVersion: "0.9.0",
    inventoryPath: "/inv.json",
    format: "chunked_iso",
    chunkSizePreset: "2GB",
    stagingDir: "/d/b",
    outcomes,
  });
  it.each([
    {
      mode: "full",
      request: (o: ReturnType<typeof rig>["outcomesSink"]): RunRequest => ({ ...full("chunked_iso", "2GB"), outcomes: o }),
      steps: ["download query.steps.download", "iso query.steps.iso", "chunk query.steps.chunk", "complete "],
      iso: "/d/b-offline.iso",
      chunkDir: "/d/b-chunks",
    },
    {
      mode: "patch",
      request: patch,
      steps: ["delta delta.steps.delta", "iso delta.steps.iso", "chunk delta.steps.chunk", "complete "],
      iso: "/d/b-delta-offline.iso",
      chunkDir: "/d/b-delta-chunks",
    },
  ])("in $mode mode split that mode's ISO into that mode's folder, with its own step texts", async ({ request, steps, iso, chunkDir }) => {
    const r = rig({ download_bundle: "Success", build_delta_bundle: summary, compile_iso: "ISO compiled", chunk_file: [`${chunkDir}/x.part-000`] });
    const seen: string[] = [];
    r.run.subscribe(() => {
      const { state, status } = r.run.snapshot();
      if (seen.at(-1) !== `${state} ${status}`) seen.push(`${state} ${status}`);
    });
    await r.run.start(request(r.outcomesSink));
    expect(seen.slice(1)).toEqual(steps);
    expect(r.calls.at(-1)).toEqual(["chunk_file", { filePath: iso, chunkSizeBytes: 2_147_483_648, outputDir: chunkDir }]);
    expect(r.run.snapshot().console.slice(-6)).toEqual([
      "[sys] Starting chunking phase...",
      "[sys] Split chunk limit: 2GB (2,147,483,648 bytes)",
      `[sys] Splitting file into parts inside: ${chunkDir}`,
      "[chunker] Successfully generated 1 part files.",
      "[chunker] Created reassembly scripts (reassemble.sh / reassemble.bat).",
      `[sys] Pipeline finished. Chunked ISO files finalized at ${chunkDir}`,
    ]);
    expect(r.run.snapshot().parts).toEqual([`${chunkDir}/x.part-000`]);
  });
});
