// The Release Builder view: a full release from a channel or a version with its compose
// profiles, or a patch bundle from an appliance's inventory; the output format and the
// workspace folder; and the build, which the run store (owned by App) carries out.
import { clsx } from "clsx";
import { GitCompareArrows, Package } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

import { errorText, invoke, openDialog } from "../bridge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { captureEvent } from "../lib/analytics";
import { isChannel, realChannels, workspacePaths, type BuildMode, type ChannelId, type RealChannelId } from "../lib/builder";
import { proxySetting, storageKeys } from "../lib/storage";
import { cn } from "../lib/utils";
import { isActive, type BuilderRun } from "../runs/builder-run";
import type { OutputFormat, PageState } from "../state/page-state";
import { BuildInputs, StorageWarning, type ProfileLoad } from "./builder/BuildInputs";
import { ChannelPicker } from "./builder/ChannelPicker";
import { PatchInputs, type InventorySummary } from "./builder/PatchInputs";
import { RunPanel } from "./builder/RunPanel";

export interface ViewProps {
  state: PageState;
}

export interface ReleaseBuilderViewProps extends ViewProps {
  run: BuilderRun;
}

const noVersions: Record<RealChannelId, string> = { stable: "", "stable@rc": "", beta: "", "beta@rc": "" };
const logError = (...args: unknown[]) => console.error(...args);
const proxy = () => proxySetting(window.localStorage);

function storedChannel(): ChannelId {
  const stored = window.localStorage.getItem(storageKeys.lastChannel);
  return isChannel(stored) ? stored : "stable";
}

export function ReleaseBuilderView({ state, run }: ReleaseBuilderViewProps) {
  const { t } = useTranslation();
  const snapshot = useSyncExternalStore(run.subscribe, run.snapshot);
  const { version, setVersion, setSelectedProfiles } = state;

  const [mode, setMode] = useState<BuildMode>("full");
  const [channel, setChannel] = useState<ChannelId>(storedChannel);
  const [customText, setCustomText] = useState("");
  const [querying, setQuerying] = useState(false);
  const [inventoryPath, setInventoryPath] = useState("");
  const [inventory, setInventory] = useState<InventorySummary | null>(null);
  const [inventoryError, setInventoryError] = useState("");
  const [targetVersion, setTargetVersion] = useState(version);
  const [format, setFormat] = useState<OutputFormat>("iso");
  const [channelVersions, setChannelVersions] = useState(noVersions);
  const [fetching, setFetching] = useState(false);
  const [profiles, setProfiles] = useState<string[]>([]);
  const [profileLoad, setProfileLoad] = useState<ProfileLoad>("idle");
  const [profileError, setProfileError] = useState("");
  const [storageWarning, setStorageWarning] = useState(false);

  // Replies that arrive after the view was left change nothing.
  const shown = useRef(true);
  // Taken as the view is shown: which channel's pre-fetched version may become the
  // shared version.
  const atMount = useRef({ channel, versionWasEmpty: version === "" });

  useEffect(() => {
    shown.current = true;
    setFetching(true);
    const { channel: chosen, versionWasEmpty } = atMount.current;
    const fetches = realChannels.map(({ id }) =>
      invoke<string[]>("query_releases", { channel: id, customVersion: null, proxy: proxy() }).then(
        (versions) => {
          if (!shown.current || versions.length === 0) return;
          setChannelVersions((previous) => ({ ...previous, [id]: versions[0] }));
          if (id === chosen && versionWasEmpty) setVersion(versions[0]);
        },
        (error) => logError(`Failed to pre-fetch ${id}:`, error),
      ),
    );
    void Promise.allSettled(fetches).then(() => shown.current && setFetching(false));
    return () => {
      shown.current = false;
      // A finished run's display goes with the view; a running chain keeps its own.
      run.reset();
    };
  }, [run, setVersion]);

  useEffect(() => {
    if (version !== "") setTargetVersion(version);
  }, [version]);

  // The profiles of the chosen release, asked for once the version has stood still for
  // 400 ms: each call downloads the whole release archive.
  useEffect(() => {
    const wanted = version.trim();
    if (mode !== "full" || wanted === "") return;
    setProfileLoad("loading");
    setProfileError("");
    let current = true;
    const timer = window.setTimeout(() => {
      invoke<string[]>("list_profiles", { version: wanted, proxy: proxy() }).then(
        (names) => {
          if (!current || !shown.current) return;
          setProfiles(names);
          setSelectedProfiles(names);
          setProfileLoad("ready");
        },
        (error) => {
          if (!current || !shown.current) return;
          setProfiles([]);
          setSelectedProfiles([]);
          setProfileError(errorText(error));
          setProfileLoad("error");
        },
      );
    }, 400);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [mode, version, setSelectedProfiles]);

  const chooseChannel = (id: ChannelId) => {
    setChannel(id);
    window.localStorage.setItem(storageKeys.lastChannel, id);
    setVersion(id === "custom" ? customText : channelVersions[id]);
    void captureEvent("Channel Selected", { channel: id });
  };

  const fetchLatest = () => {
    setQuerying(true);
    run.clearMessages();
    // A custom text is always probed as a version, even one that reads like a channel.
    const args =
      channel === "custom"
        ? { channel: "custom", customVersion: customText, proxy: proxy() }
        : { channel, customVersion: null, proxy: proxy() };
    invoke<string[]>("query_releases", args)
      .then(
        (versions) => {
          if (!shown.current) return;
          if (versions.length > 0) setVersion(versions[0]);
          else run.setError(t("query.queryNoVersions"));
        },
        (error) => shown.current && run.setError(errorText(error)),
      )
      .finally(() => shown.current && setQuerying(false));
  };

  const toggleProfile = (name: string) => {
    if (!state.selectedProfiles.includes(name)) setSelectedProfiles((previous) => [...previous, name]);
    else if (name === "storage") setStorageWarning(true);
    else setSelectedProfiles((previous) => previous.filter((p) => p !== name));
  };

  const chooseInventory = async () => {
    let chosen: string | null;
    try {
      chosen = await openDialog({
        directory: false,
        title: t("delta.inventoryBrowse"),
        filters: [{ name: "inventory.json", extensions: ["json"] }],
      });
    } catch (error) {
      logError("Error selecting inventory:", error);
      return;
    }
    if (chosen === null || !shown.current) return;
    setInventoryError("");
    try {
      const summary = await invoke<InventorySummary>("load_inventory", { path: chosen });
      if (!shown.current) return;
      setInventoryPath(chosen);
      setInventory(summary);
    } catch (error) {
      if (!shown.current) return;
      setInventoryPath("");
      setInventory(null);
      setInventoryError(errorText(error));
    }
  };

  const browse = async () => {
    try {
      const folder = await openDialog({ directory: true, title: t("query.selectStagingDir") });
      if (folder === null) return;
      const paths = workspacePaths(folder);
      state.setStagingDir(paths.stagingDir);
      state.setIsoPath(paths.isoPath);
      state.setChunkDir(paths.chunkDir);
    } catch (error) {
      logError("Error selecting directory:", error);
    }
  };

  const switchMode = (next: BuildMode) => {
    run.reset();
    setMode(next);
  };

  const build = () => {
    const outcomes = { setCompletedFormat: state.setCompletedFormat, setCompletedPatchFormat: state.setCompletedPatchFormat };
    if (run.active()) return;
    if (mode === "patch") {
      void run.start({
        mode,
        targetVersion,
        inventoryPath,
        format,
        chunkSizePreset: state.chunkSizePreset,
        stagingDir: state.stagingDir,
        outcomes,
      });
      return;
    }
    if (profileLoad !== "ready") {
      run.reset();
      run.setError(profileError || t("query.profilesNotReady"));
      return;
    }
    void run.start({
      mode,
      channel,
      version,
      profiles: state.selectedProfiles,
      format,
      chunkSizePreset: state.chunkSizePreset,
      stagingDir: state.stagingDir,
      isoPath: state.isoPath,
      chunkDir: state.chunkDir,
      outcomes,
    });
  };

  const active = isActive(snapshot.state);
  const inputsShown = mode === "full" ? version !== "" : targetVersion !== "";
  // A chain started in the other mode, or before the view was left, stays in sight.
  const runShown = snapshot.state !== "idle" || snapshot.console.length > 0;
  const workspacePath = mode === "full" ? state.stagingDir : `${state.stagingDir}-delta`;

  return (
    <Card data-view="builder" data-mode={mode} className={cn(active && "glow-active")}>
      <CardHeader>
        <div className="flex flex-wrap items-center gap-3">
          {mode === "full" ? (
            <Package className="h-6 w-6 text-indigo-400" aria-hidden />
          ) : (
            <GitCompareArrows className="h-6 w-6 text-indigo-400" aria-hidden />
          )}
          <div className="flex min-w-0 flex-1 flex-col gap-1">
            <CardTitle>{mode === "full" ? t("query.title") : t("delta.title")}</CardTitle>
            <CardDescription>{mode === "full" ? t("query.description") : t("delta.description")}</CardDescription>
          </div>
          <div className="flex gap-1 rounded-lg bg-zinc-900 p-1" role="group">
            {(["full", "patch"] as const).map((id) => (
              <button
                key={id}
                type="button"
                onClick={() => switchMode(id)}
                aria-pressed={mode === id}
                data-mode-switch={id}
                className={clsx(
                  "cursor-pointer rounded-md px-3 py-1.5 text-xs font-medium transition-colors",
                  mode === id ? "bg-indigo-600 text-white" : "text-zinc-400 hover:text-zinc-100",
                )}
              >
                {id === "full" ? t("nav.fullRelease") : t("nav.deltaRelease")}
              </button>
            ))}
          </div>
        </div>
      </CardHeader>
      <CardContent>
        <div className="flex flex-col gap-6">
          {mode === "full" ? (
            <ChannelPicker
              chosen={channel}
              versions={channelVersions}
              fetching={fetching}
              querying={querying}
              customText={customText}
              onChoose={chooseChannel}
              onCustomText={setCustomText}
              onFetchLatest={fetchLatest}
            />
          ) : (
            <PatchInputs
              inventoryPath={inventoryPath}
              inventory={inventory}
              inventoryError={inventoryError}
              targetVersion={targetVersion}
              versions={channelVersions}
              onChooseInventory={() => void chooseInventory()}
              onTargetVersion={setTargetVersion}
            />
          )}
          {inputsShown && (
            <BuildInputs
              mode={mode}
              profiles={profiles}
              selected={state.selectedProfiles}
              profileLoad={profileLoad}
              profileError={profileError}
              format={format}
              chunkSizePreset={state.chunkSizePreset}
              workspacePath={workspacePath}
              onToggleProfile={toggleProfile}
              onSelectAllProfiles={() => setSelectedProfiles(profiles)}
              onFormat={setFormat}
              onChunkSizePreset={state.setChunkSizePreset}
              onBrowse={() => void browse()}
            />
          )}
          {/* A failed or empty query shows even while no version is set. */}
          {(inputsShown || runShown || snapshot.error !== "") && (
            <RunPanel
              run={snapshot}
              mode={mode}
              showFooter={inputsShown || runShown}
              canBuild={inputsShown && (mode === "patch" || profileLoad === "ready")}
              onReset={run.reset}
              onBuild={build}
            />
          )}
        </div>
      </CardContent>
      {storageWarning && (
        <StorageWarning
          onKeep={() => setStorageWarning(false)}
          onDisable={() => {
            setSelectedProfiles((previous) => previous.filter((p) => p !== "storage"));
            setStorageWarning(false);
          }}
        />
      )}
    </Card>
  );
}
