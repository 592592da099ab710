// One build of the Release Builder as a chain of commands that hand over through the
// file system: download or patch build, then the ISO, then its parts. The run lives
// here, owned by App, not in the view: a chain keeps running when the view is left, and
// coming back shows it with its console, so a second chain cannot be started on the
// same folders while the first still writes there.
import { errorText, invoke, listen } from "../bridge";
import { captureEvent } from "../lib/analytics";
import { consoleLine } from "../lib/console-line";
import { chunkSizeBytes, patchVolumeLabel, type BuildMode, type ChannelId } from "../lib/builder";
import type { Secrets } from "../lib/redact";
import { pageStore, proxySetting, storageKeys, type KeyValueStore } from "../lib/storage";
import { patchOutputs, type OutputFormat } from "../state/page-state";

export type RunState = "idle" | "download" | "delta" | "iso" | "chunk" | "complete";
export type ErrorSource = "pipeline" | "query";

// "download-progress" as the program sends it.
export interface ProgressPayload {
  percentage: number | null;
  speed_mb: number | null;
  eta_secs: number;
  bytes_downloaded: number;
  total_bytes: number;
  status: string;
  message: string;
}

// The answer of build_delta_bundle.
export interface BuildSummary {
  kind: string;
  fallback_full: boolean;
  images_total: number;
  images_packed: number;
  profiles: string[];
  storage: string;
  message: string;
  warnings: string[];
}

// What a chain builds, fixed when it starts: the success box names these, whatever the
// form shows by the time the chain ends.
export interface RunTarget {
  mode: BuildMode;
  format: OutputFormat;
  version: string;
  folder: string;
  isoPath: string;
  chunkDir: string;
}

export interface BuilderRunSnapshot {
  state: RunState;
  // The text key of the running step, "" when none.
  status: string;
  progress: ProgressPayload | null;
  // A failed step's text, or a failed release query's (the view shares it).
  error: string;
  // Whose failure `error` is: a step's (or a build refused) or a release query's.
  errorSource: ErrorSource;
  patchMessage: string;
  patchResult: BuildSummary | null;
  parts: string[];
  console: string[];
  target: RunTarget | null;
}

// Where a completed chain reports to PageState (App's setters, which outlive the view).
export interface RunOutcomes {
  setCompletedFormat: (format: OutputFormat | "") => void;
  setCompletedPatchFormat: (format: OutputFormat | "") => void;
}

interface CommonRequest {
  format: OutputFormat;
  chunkSizePreset: string;
  outcomes: RunOutcomes;
}

export interface FullRequest extends CommonRequest {
  mode: "full";
  channel: ChannelId;
  version: string;
  profiles: readonly string[];
  stagingDir: string;
  isoPath: string;
  chunkDir: string;
}

export interface PatchRequest extends CommonRequest {
  mode: "patch";
  targetVersion: string;
  // "" when no inventory was chosen: the program then builds a full bundle.
  inventoryPath: string;
  // The shared staging folder; the patch goes beside it.
  stagingDir: string;
}

export type RunRequest = FullRequest | PatchRequest;

export interface RunDeps {
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (payload: ProgressPayload) => void) => Promise<() => void>;
  capture: (event: string, properties: Record<string, unknown>, secrets?: Secrets) => void;
  storage: () => KeyValueStore;
  log: (...args: unknown[]) => void;
}

export interface BuilderRun {
  subscribe(listener: () => void): () => void;
  snapshot(): BuilderRunSnapshot;
  active(): boolean;
  // Clears the display of a run that is not running; a running chain keeps its own.
  reset(): void;
  setError(text: string, source?: ErrorSource): void;
  // A new release query starts: its error and the last patch message go.
  clearMessages(): void;
  // Runs the chain to its end; false, and nothing done, while another chain runs.
  start(request: RunRequest): Promise<boolean>;
}

const idle: BuilderRunSnapshot = {
  state: "idle",
  status: "",
  progress: null,
  error: "",
  errorSource: "pipeline",
  patchMessage: "",
  patchResult: null,
  parts: [],
  console: [],
  target: null,
};

export function isActive(state: RunState): boolean {
  return state !== "idle" && state !== "complete";
}

const compileLines = (layout: "layout" | "delta", isoPath: string) => [
  "[sys] Starting compilation phase...",
  `[sys] Scanning ${layout} folder structure...`,
  "[sys] Generating SHA256SUMS manifest...",
  "[sys] Gzipping raw layers for ISO filesystem optimization...",
  `[sys] Compiling ISO to: ${isoPath}`,
];

const chunkLines = (presetId: string, bytes: number, chunkDir: string) => [
  "[sys] Starting chunking phase...",
  // The operator's own number format: digit groups as the web view writes them.
  `[sys] Split chunk limit: ${presetId} (${bytes.toLocaleString()} bytes)`,
  `[sys] Splitting file into parts inside: ${chunkDir}`,
];

const chunkResultLines = (parts: number) => [
  `[chunker] Successfully generated ${parts} part files.`,
  "[chunker] Created reassembly scripts (reassemble.sh / reassemble.bat).",
];

const folderEndLine = (folder: string) => `[sys] Pipeline finished. Output folder layout finalized at ${folder}`;
const isoEndLine = (isoPath: string) => `[sys] Pipeline finished. ISO disc image finalized at ${isoPath}`;
const chunkEndLine = (chunkDir: string) => `[sys] Pipeline finished. Chunked ISO files finalized at ${chunkDir}`;

export function patchResultLines(summary: BuildSummary): string[] {
  const profiles = summary.profiles.length ? summary.profiles.join(", ") : "base";
  return [
    `[sys] Bundle kind: ${summary.kind} (${summary.images_packed} of ${summary.images_total} images packed)`,
    `[sys] Profiles: ${profiles}; storage ${summary.storage}`,
    ...summary.warnings.map((warning) => `[warn] ${warning}`),
    `[sys] ${summary.message}`,
  ];
}

// Where each format stops: after the step that fills the folder, after the ISO, or
// after the parts.
const stepCount: Record<OutputFormat, number> = { folder: 1, iso: 2, chunked_iso: 3 };

// One step of a chain: its work with its console lines, and the line that ends the
// chain when the chosen format stops after it.
interface Step {
  run: () => Promise<void>;
  endLine: string;
}

// What tells the two modes apart; from the filled folder on they share the ISO and
// parts steps.
interface Chain {
  request: RunRequest;
  // The first state, console lines and "... Started" event.
  begin: () => void;
  // download_bundle or build_delta_bundle, which fills `outputs.folder`.
  fill: Step;
  outputs: { folder: string; isoPath: string; chunkDir: string };
  volumeLabel: string;
  // The console's word for the folder the ISO is made of.
  scan: "layout" | "delta";
  status: { iso: string; chunk: string };
  // Reports the outcome; answers what the display shows beside "complete".
  completed: () => Partial<BuilderRunSnapshot>;
  failed: (error: string) => void;
}

export function createBuilderRun(deps: RunDeps): BuilderRun {
  let current: BuilderRunSnapshot = idle;
  const listeners = new Set<() => void>();

  const set = (change: Partial<BuilderRunSnapshot>) => {
    current = { ...current, ...change };
    for (const listener of listeners) listener();
  };
  // Lines carry text from outside (versions, paths, profiles, the program's error texts
  // with names from the archive): its control characters are shown escaped.
  const append = (...lines: string[]) => set({ console: [...current.console, ...lines.map(consoleLine)] });

  function fullChain(request: FullRequest, proxy: string | null): Chain {
    const { version, stagingDir, isoPath, chunkDir, format } = request;
    const profiles = [...request.profiles];
    return {
      request,
      begin() {
        set({
          state: "download",
          status: "query.steps.download",
          target: { mode: "full", format, version, folder: stagingDir, isoPath, chunkDir },
          console: [
            `[sys] Init Full Release Build Pipeline for version ${version}`,
            `[sys] Workspace Build Path: ${stagingDir}`,
            `[sys] Included App Profiles: ${profiles.join(", ")}`,
            `[sys] Output Format Target: ${format.toUpperCase()}`,
            "[sys] Starting download phase...",
          ].map(consoleLine),
        });
        deps.capture("Build Started", { version, profiles, format });
      },
      fill: {
        async run() {
          await withProgress(() => deps.invoke("download_bundle", { version, stagingDir, profiles, proxy }));
          append("[sys] Download and extraction complete.", "[sys] Profiles successfully filtered.");
        },
        endLine: folderEndLine(stagingDir),
      },
      outputs: { folder: stagingDir, isoPath, chunkDir },
      volumeLabel: version,
      scan: "layout",
      status: { iso: "query.steps.iso", chunk: "query.steps.chunk" },
      completed() {
        request.outcomes.setCompletedFormat(format);
        request.outcomes.setCompletedPatchFormat("");
        const store = deps.storage();
        store.setItem(storageKeys.lastChannel, request.channel);
        store.setItem(storageKeys.lastVersion, version);
        deps.capture("Build Success", { version, profiles, format });
        return {};
      },
      failed(error) {
        deps.capture("Build Failed", { version, error }, { localPaths: [stagingDir, isoPath, chunkDir] });
      },
    };
  }

  function patchChain(request: PatchRequest, proxy: string | null): Chain {
    const { targetVersion, format, inventoryPath } = request;
    const hasInventory = inventoryPath !== "";
    const outputs = patchOutputs(request.stagingDir);
    let summary: BuildSummary | null = null;
    return {
      request,
      begin() {
        set({
          state: "delta",
          status: "delta.steps.delta",
          target: { mode: "patch", format, version: targetVersion, ...outputs },
          console: [
            "[sys] Init Patch Bundle Build Pipeline",
            `[sys] Appliance inventory: ${hasInventory ? inventoryPath : "none (a FULL bundle will be built)"}`,
            `[sys] Target version: ${targetVersion}`,
            `[sys] Output Target Directory: ${outputs.folder}`,
            `[sys] Output Format Target: ${format.toUpperCase()}`,
            "[sys] Starting delta resolution phase...",
          ].map(consoleLine),
        });
        deps.capture("Delta Build Started", { has_inventory: hasInventory, to_version: targetVersion, format });
      },
      fill: {
        async run() {
          summary = await withProgress(() =>
            deps.invoke<BuildSummary>("build_delta_bundle", {
              version: targetVersion,
              stagingDir: outputs.folder,
              inventoryPath: hasInventory ? inventoryPath : null,
              profiles: [],
              proxy,
            }),
          );
          set({ patchResult: summary });
          append(...patchResultLines(summary));
        },
        endLine: folderEndLine(outputs.folder),
      },
      outputs,
      volumeLabel: patchVolumeLabel(targetVersion),
      scan: "delta",
      status: { iso: "delta.steps.iso", chunk: "delta.steps.chunk" },
      completed() {
        // The SFTP view offers what this patch built; completedFormat stays the full build's.
        request.outcomes.setCompletedPatchFormat(format);
        deps.capture("Delta Build Success", { has_inventory: hasInventory, kind: summary!.kind, to_version: targetVersion, format });
        return { patchMessage: summary!.message };
      },
      failed(error) {
        const localPaths = [outputs.folder, outputs.isoPath, outputs.chunkDir, inventoryPath];
        deps.capture("Delta Build Failed", { has_inventory: hasInventory, to_version: targetVersion, error }, { localPaths });
      },
    };
  }

  function isoStep({ outputs, volumeLabel, scan, status }: Chain): Step {
    return {
      async run() {
        set({ state: "iso", status: status.iso });
        append(...compileLines(scan, outputs.isoPath));
        const compiled = await deps.invoke<string>("compile_iso", {
          sourceDir: outputs.folder,
          outputPath: outputs.isoPath,
          volumeLabel,
        });
        append(`[compiler] ${compiled}`);
      },
      endLine: isoEndLine(outputs.isoPath),
    };
  }

  function chunkStep({ outputs, status, request }: Chain): Step {
    const bytes = chunkSizeBytes(request.chunkSizePreset);
    return {
      async run() {
        set({ state: "chunk", status: status.chunk });
        append(...chunkLines(request.chunkSizePreset, bytes, outputs.chunkDir));
        const parts = await deps.invoke<string[]>("chunk_file", {
          filePath: outputs.isoPath,
          chunkSizeBytes: bytes,
          outputDir: outputs.chunkDir,
        });
        append(...chunkResultLines(parts.length));
        set({ parts });
      },
      endLine: chunkEndLine(outputs.chunkDir),
    };
  }

  // The steps of one chain, in order, as far as its format goes; a step's failure ends
  // the chain with its text.
  async function run(chain: Chain): Promise<void> {
    const steps = [chain.fill, isoStep(chain), chunkStep(chain)].slice(0, stepCount[chain.request.format]);
    chain.begin();
    try {
      for (const step of steps) await step.run();
      append(steps[steps.length - 1].endLine);
      set({ ...chain.completed(), state: "complete", status: "" });
    } catch (failure) {
      const error = errorText(failure);
      append(`[error] Pipeline failed: ${error}`);
      set({ error, errorSource: "pipeline", state: "idle", status: "" });
      chain.failed(error);
    }
  }

  // The build commands report through "download-progress" while they run; every
  // payload replaces the last. Listening fails only without a bridge, which the command
  // itself then reports.
  async function withProgress<T>(call: () => Promise<T>): Promise<T> {
    let stop: (() => void) | null = null;
    try {
      stop = await deps.listen("download-progress", (payload) => set({ progress: payload }));
    } catch (error) {
      deps.log("Failed to listen for download-progress:", error);
    }
    try {
      return await call();
    } finally {
      stop?.();
    }
  }

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => current,
    active: () => isActive(current.state),
    reset() {
      if (!isActive(current.state)) set(idle);
    },
    setError: (error, errorSource = "pipeline") => set({ error, errorSource }),
    clearMessages: () => set({ error: "", patchMessage: "" }),
    async start(request) {
      if (isActive(current.state)) return false;
      set(idle);
      const proxy = proxySetting(deps.storage());
      await run(request.mode === "full" ? fullChain(request, proxy) : patchChain(request, proxy));
      return true;
    },
  };
}

// The page's one run, over the program's bridge and the page's own storage.
export function createPageBuilderRun(): BuilderRun {
  return createBuilderRun({
    invoke,
    listen: (event, handler) => listen<ProgressPayload>(event, (e) => handler(e.payload)),
    capture: (event, properties, secrets) => void captureEvent(event, properties, secrets),
    storage: pageStore,
    log: (...args) => console.error(...args),
  });
}
