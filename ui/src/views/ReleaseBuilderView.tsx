// The Release Builder view: a full release from a channel or a version with its compose
// profiles, or a patch bundle from an appliance's inventory; the output format and the
// workspace folder; and the build, which the run store (owned by App) carries out.
import { clsx } from "clsx";
import { GitCompareArrows, Package } from "lucide-react";
import { useEffect, useLayoutEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { useRadioGroup } from "../components/ui/radio-group";
import { cn } from "../lib/utils";
import { isActive, type BuilderRun } from "../runs/builder-run";
import { createPageBuilderForm } from "../state/builder-form";
import type { PageState } from "../state/page-state";
import { BuildInputs, StorageWarning } from "./builder/BuildInputs";
import { ChannelPicker } from "./builder/ChannelPicker";
import { PatchInputs } from "./builder/PatchInputs";
import { RunPanel } from "./builder/RunPanel";

const buildModes = ["full", "patch"] as const;

export interface ViewProps {
  state: PageState;
}

export interface ReleaseBuilderViewProps extends ViewProps {
  run: BuilderRun;
}

function bringIntoView(selector: string) {
  document.querySelector(`[data-view=builder] ${selector}`)?.scrollIntoView({ block: "nearest" });
}

export function ReleaseBuilderView({ state, run }: ReleaseBuilderViewProps) {
  const { t } = useTranslation();
  const snapshot = useSyncExternalStore(run.subscribe, run.snapshot);
  // Fresh each time the view is shown; PageState's setters outlive it.
  const [form] = useState(() => createPageBuilderForm(state, run, state.version));
  const inputs = useSyncExternalStore(form.subscribe, form.snapshot);
  const { version } = state;

  useEffect(() => form.open(), [form]);
  useEffect(() => form.versionChanged(version), [form, version]);

  // A query's failure is brought into view as it arrives: below a long form its box, or
  // the profiles' line, would sit out of sight while the button that failed stays in view.
  useLayoutEffect(() => {
    if (inputs.queryFailures > 0) bringIntoView("[data-failure-box]");
  }, [inputs.queryFailures]);
  useLayoutEffect(() => {
    if (inputs.profileLoad === "error") bringIntoView("[data-profiles-error]");
  }, [inputs.profileLoad]);

  const { mode } = inputs;
  const modes = useRadioGroup(buildModes, mode, form.switchMode);
  const active = isActive(snapshot.state);
  const inputsShown = mode === "full" ? version !== "" : inputs.targetVersion !== "";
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
          <div className="flex gap-1 rounded-lg bg-zinc-900 p-1" {...modes.group} aria-label={t("nav.buildMode")}>
            {buildModes.map((id) => (
              <button
                key={id}
                type="button"
                onClick={() => form.switchMode(id)}
                {...modes.item(id)}
                data-mode-switch={id}
                className={clsx(
                  "cursor-pointer rounded-md px-3 py-1.5 text-xs font-medium transition-colors",
                  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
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
              chosen={inputs.channel}
              versions={inputs.channelVersions}
              fetching={inputs.fetching}
              querying={inputs.querying}
              customText={inputs.customText}
              onChoose={form.chooseChannel}
              onCustomText={form.setCustomText}
              onFetchLatest={form.fetchLatest}
            />
          ) : (
            <PatchInputs
              inventoryPath={inputs.inventoryPath}
              inventory={inputs.inventory}
              inventoryError={inputs.inventoryError}
              targetVersion={inputs.targetVersion}
              versions={inputs.channelVersions}
              onChooseInventory={() => void form.chooseInventory()}
              onTargetVersion={form.setTargetVersion}
            />
          )}
          {inputsShown && (
            <BuildInputs
              mode={mode}
              profiles={inputs.profiles}
              selected={state.selectedProfiles}
              profileLoad={inputs.profileLoad}
              profileError={inputs.profileError}
              format={inputs.format}
              chunkSizePreset={state.chunkSizePreset}
              workspacePath={workspacePath}
              onToggleProfile={(name) => form.toggleProfile(name, state.selectedProfiles)}
              onSelectAllProfiles={form.selectAllProfiles}
              onFormat={form.setFormat}
              onChunkSizePreset={state.setChunkSizePreset}
              onBrowse={() => void form.browse()}
            />
          )}
          {/* A failed or empty query shows even while no version is set. */}
          {(inputsShown || runShown || snapshot.error !== "") && (
            <RunPanel
              run={snapshot}
              mode={mode}
              showFooter={inputsShown || runShown}
              canBuild={inputsShown && (mode === "patch" || inputs.profileLoad === "ready")}
              buildVersion={mode === "full" && inputsShown ? version : null}
              onReset={run.reset}
              onBuild={() => form.build(state)}
            />
          )}
        </div>
      </CardContent>
      {inputs.storageWarning && <StorageWarning onKeep={form.keepStorage} onDisable={form.disableStorage} />}
    </Card>
  );
}
