// The Release Builder's form and the queries it makes: the channel versions fetched as the
// view is shown, "Fetch latest", the profiles of the chosen release (asked for once the
// version has stood still), the inventory, the workspace folder, and the build handed to
// the run. One form per showing of the view: it starts with `open` and ends with the
// function that returns, after which no reply changes anything.
import i18next from "i18next";

import { errorText, invoke, openDialog, type OvDialogOptions } from "../bridge";
import { captureEvent } from "../lib/analytics";
import { isChannel, realChannels, workspacePaths, type BuildMode, type ChannelId, type RealChannelId } from "../lib/builder";
import { pageStore, proxySetting, storageKeys, type KeyValueStore } from "../lib/storage";
import type { BuilderRun } from "../runs/builder-run";
import type { OutputFormat, PageState } from "./page-state";

export type ProfileLoad = "idle" | "loading" | "ready" | "error";

// The answer of load_inventory.
export interface InventorySummary {
  version: string;
  compose_profiles: string[];
  effective_profiles: string[];
  storage: string;
  image_count: number;
}

export interface BuilderFormSnapshot {
  mode: BuildMode;
  channel: ChannelId;
  customText: string;
  targetVersion: string;
  format: OutputFormat;
  channelVersions: Record<RealChannelId, string>;
  // The channel versions are being fetched.
  fetching: boolean;
  // "Fetch latest" runs.
  querying: boolean;
  profiles: string[];
  profileLoad: ProfileLoad;
  profileError: string;
  inventoryPath: string;
  inventory: InventorySummary | null;
  inventoryError: string;
  storageWarning: boolean;
  // Counts the failed or empty fetches, so the view can bring each failure into view as
  // it arrives.
  queryFailures: number;
}

// What the form changes in PageState, which outlives it.
export type SharedSetters = Pick<PageState, "setVersion" | "setSelectedProfiles" | "setStagingDir" | "setIsoPath" | "setChunkDir">;

export interface BuilderFormDeps {
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  openDialog: (options: OvDialogOptions) => Promise<string | null>;
  capture: (event: string, properties: Record<string, unknown>) => void;
  storage: () => KeyValueStore;
  log: (...args: unknown[]) => void;
  // A text of the page's language at the moment it is shown.
  text: (key: string) => string;
  run: BuilderRun;
  shared: SharedSetters;
}

export interface BuilderForm {
  subscribe(listener: () => void): () => void;
  snapshot(): BuilderFormSnapshot;
  // Fetches the channel versions; the returned function ends the form.
  open(): () => void;
  // The shared version as PageState holds it now, at the first showing and after every change.
  versionChanged(version: string): void;
  chooseChannel(id: ChannelId): void;
  setCustomText(text: string): void;
  fetchLatest(): void;
  setTargetVersion(version: string): void;
  setFormat(format: OutputFormat): void;
  switchMode(mode: BuildMode): void;
  toggleProfile(name: string, selected: readonly string[]): void;
  selectAllProfiles(): void;
  keepStorage(): void;
  disableStorage(): void;
  chooseInventory(): Promise<void>;
  browse(): Promise<void>;
  build(page: PageState): void;
}

const noVersions: Record<RealChannelId, string> = { stable: "", "stable@rc": "", beta: "", "beta@rc": "" };

// The profiles are asked for once the version has stood still this long: each call
// downloads the whole release archive.
export const profileDelayMs = 400;

export function createBuilderForm(deps: BuilderFormDeps, initialVersion: string): BuilderForm {
  const stored = deps.storage().getItem(storageKeys.lastChannel);
  let current: BuilderFormSnapshot = {
    mode: "full",
    channel: isChannel(stored) ? stored : "stable",
    customText: "",
    targetVersion: initialVersion,
    format: "iso",
    channelVersions: noVersions,
    fetching: false,
    querying: false,
    profiles: [],
    profileLoad: "idle",
    profileError: "",
    inventoryPath: "",
    inventory: null,
    inventoryError: "",
    storageWarning: false,
    queryFailures: 0,
  };
  const listeners = new Set<() => void>();
  const set = (change: Partial<BuilderFormSnapshot>) => {
    current = { ...current, ...change };
    for (const listener of listeners) listener();
  };

  // Taken as the view is shown: which channel's fetched version may become the shared one.
  const atOpen = { channel: current.channel, versionWasEmpty: initialVersion === "" };
  // The shared version as last told; null until the first showing tells it.
  let version: string | null = null;
  let closed = false;
  const proxy = () => proxySetting(deps.storage());

  // What is loaded: the list and how its last load ended. "loading" shows only while a
  // call waits for its delay or its answer; a later change cancels that call.
  type Loaded = Pick<BuilderFormSnapshot, "profiles" | "profileLoad" | "profileError">;
  let loaded: Loaded = { profiles: [], profileLoad: "idle", profileError: "" };
  let pendingProfiles: { cancelled: boolean; timer: ReturnType<typeof setTimeout> } | null = null;

  function followProfiles() {
    const cancelled = pendingProfiles !== null;
    if (pendingProfiles) {
      pendingProfiles.cancelled = true;
      clearTimeout(pendingProfiles.timer);
      pendingProfiles = null;
    }
    const wanted = (version ?? "").trim();
    if (current.mode !== "full" || wanted === "") {
      // Nothing new is asked for: the display is what is loaded, not the spinner of the
      // call just cancelled.
      if (cancelled) set(loaded);
      return;
    }
    set({ profileLoad: "loading", profileError: "" });
    const mine = {
      cancelled: false,
      timer: setTimeout(() => {
        const done = (next: Loaded) => {
          if (mine.cancelled || closed) return false;
          pendingProfiles = null;
          loaded = next;
          set(next);
          return true;
        };
        deps.invoke<string[]>("list_profiles", { version: wanted, proxy: proxy() }).then(
          (names) => {
            if (done({ profiles: names, profileLoad: "ready", profileError: "" })) deps.shared.setSelectedProfiles(names);
          },
          (error) => {
            if (done({ profiles: [], profileLoad: "error", profileError: errorText(error) })) deps.shared.setSelectedProfiles([]);
          },
        );
      }, profileDelayMs),
    };
    pendingProfiles = mine;
  }

  // The versions the cards show: each channel asked for at once, its card given the
  // first version of the answer; a failure leaves the card without one ("Offline").
  let cardFetches = 0;
  function fetchCards(ids: RealChannelId[], found: (id: RealChannelId, version: string) => void = () => {}) {
    cardFetches++;
    set({ fetching: true });
    const fetches = ids.map((id) =>
      deps.invoke<string[]>("query_releases", { channel: id, customVersion: null, proxy: proxy() }).then(
        (versions) => {
          if (closed || versions.length === 0) return;
          set({ channelVersions: { ...current.channelVersions, [id]: versions[0] } });
          found(id, versions[0]);
        },
        (error) => deps.log(`Failed to pre-fetch ${id}:`, error),
      ),
    );
    void Promise.allSettled(fetches).then(() => !closed && --cardFetches === 0 && set({ fetching: false }));
  }

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => current,

    open() {
      fetchCards(
        realChannels.map(({ id }) => id),
        (id, version) => id === atOpen.channel && atOpen.versionWasEmpty && deps.shared.setVersion(version),
      );
      return () => {
        closed = true;
        if (pendingProfiles) clearTimeout(pendingProfiles.timer);
        // A finished run's display goes with the view; a running chain keeps its own.
        deps.run.reset();
      };
    },

    versionChanged(next) {
      if (next === version) return;
      version = next;
      if (next !== "") set({ targetVersion: next });
      followProfiles();
    },

    chooseChannel(id) {
      set({ channel: id });
      deps.storage().setItem(storageKeys.lastChannel, id);
      deps.shared.setVersion(id === "custom" ? current.customText : current.channelVersions[id]);
      deps.capture("Channel Selected", { channel: id });
    },

    setCustomText: (customText) => set({ customText }),

    fetchLatest() {
      set({ querying: true });
      deps.run.clearMessages();
      // A custom text is always probed as a version, even one that reads like a channel.
      const args =
        current.channel === "custom"
          ? { channel: "custom", customVersion: current.customText, proxy: proxy() }
          : { channel: current.channel, customVersion: null, proxy: proxy() };
      const failed = (text: string) => {
        // A custom version that was not found chooses nothing: the version an earlier
        // fetch found is not what the field now shows, and must not be built instead.
        if (args.channel === "custom" && current.channel === "custom") deps.shared.setVersion("");
        deps.run.setError(text, "query");
        set({ queryFailures: current.queryFailures + 1 });
      };
      deps
        .invoke<string[]>("query_releases", args)
        .then(
          (versions) => {
            if (closed) return;
            if (versions.length === 0) return failed(deps.text("query.queryNoVersions"));
            deps.shared.setVersion(versions[0]);
            // The server answers: the cards show what it says now. The fetched channel's
            // card takes the version found, and the cards still without one ask again.
            const asked = args.channel;
            if (isChannel(asked) && asked !== "custom") {
              set({ channelVersions: { ...current.channelVersions, [asked]: versions[0] } });
            }
            const stale = realChannels.map(({ id }) => id).filter((id) => id !== asked && current.channelVersions[id] === "");
            if (stale.length > 0 && !current.fetching) fetchCards(stale);
          },
          (error) => !closed && failed(errorText(error)),
        )
        .finally(() => !closed && set({ querying: false }));
    },

    setTargetVersion: (targetVersion) => set({ targetVersion }),
    setFormat: (format) => set({ format }),

    switchMode(mode) {
      deps.run.reset();
      if (mode === current.mode) return;
      set({ mode });
      followProfiles();
    },

    toggleProfile(name, selected) {
      if (!selected.includes(name)) deps.shared.setSelectedProfiles((previous) => [...previous, name]);
      else if (name === "storage") set({ storageWarning: true });
      else deps.shared.setSelectedProfiles((previous) => previous.filter((p) => p !== name));
    },
    selectAllProfiles: () => deps.shared.setSelectedProfiles(current.profiles),
    keepStorage: () => set({ storageWarning: false }),
    disableStorage() {
      deps.shared.setSelectedProfiles((previous) => previous.filter((p) => p !== "storage"));
      set({ storageWarning: false });
    },

    async chooseInventory() {
      let chosen: string | null;
      try {
        chosen = await deps.openDialog({
          directory: false,
          title: deps.text("delta.inventoryBrowse"),
          filters: [{ name: "inventory.json", extensions: ["json"] }],
        });
      } catch (error) {
        deps.log("Error selecting inventory:", error);
        return;
      }
      if (chosen === null || closed) return;
      set({ inventoryError: "" });
      try {
        const summary = await deps.invoke<InventorySummary>("load_inventory", { path: chosen });
        if (!closed) set({ inventoryPath: chosen, inventory: summary });
      } catch (error) {
        if (!closed) set({ inventoryPath: "", inventory: null, inventoryError: errorText(error) });
      }
    },

    async browse() {
      try {
        const folder = await deps.openDialog({ directory: true, title: deps.text("query.selectStagingDir") });
        if (folder === null) return;
        const paths = workspacePaths(folder);
        deps.shared.setStagingDir(paths.stagingDir);
        deps.shared.setIsoPath(paths.isoPath);
        deps.shared.setChunkDir(paths.chunkDir);
      } catch (error) {
        deps.log("Error selecting directory:", error);
      }
    },

    build(page) {
      const { run } = deps;
      if (run.active()) return;
      const outcomes = { setCompletedFormat: page.setCompletedFormat, setCompletedPatchFormat: page.setCompletedPatchFormat };
      const { mode, format } = current;
      if (mode === "patch") {
        void run.start({
          mode,
          targetVersion: current.targetVersion,
          inventoryPath: current.inventoryPath,
          format,
          chunkSizePreset: page.chunkSizePreset,
          stagingDir: page.stagingDir,
          outcomes,
        });
        return;
      }
      if (current.profileLoad !== "ready") {
        run.reset();
        run.setError(current.profileError || deps.text("query.profilesNotReady"));
        return;
      }
      void run.start({
        mode,
        channel: current.channel,
        version: page.version,
        profiles: page.selectedProfiles,
        format,
        chunkSizePreset: page.chunkSizePreset,
        stagingDir: page.stagingDir,
        isoPath: page.isoPath,
        chunkDir: page.chunkDir,
        outcomes,
      });
    },
  };
}

// The form of one showing of the view, over the program's bridge and the page's storage.
export function createPageBuilderForm(shared: SharedSetters, run: BuilderRun, initialVersion: string): BuilderForm {
  return createBuilderForm(
    {
      invoke,
      openDialog,
      capture: (event, properties) => void captureEvent(event, properties),
      storage: pageStore,
      log: (...args) => console.error(...args),
      text: (key) => i18next.t(key),
      run,
      shared,
    },
    initialVersion,
  );
}
