// What both modes ask once a version is set: the compose profiles (full builds), the
// output format, the chunk size and the workspace folder.
import { clsx } from "clsx";
import { FolderOpen, LoaderCircle, TriangleAlert } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/ui/button";
import { Dialog } from "../../components/ui/dialog";
import { useRadioGroup } from "../../components/ui/radio-group";
import { chunkPresets, outputFormats, profileLabel, type BuildMode } from "../../lib/builder";
import { useEndInView } from "../../lib/end-in-view";
import { readOnlyField } from "../../lib/utils";
import { withValues } from "../../lib/with-value";
import type { ProfileLoad } from "../../state/builder-form";
import type { OutputFormat } from "../../state/page-state";

export interface BuildInputsProps {
  mode: BuildMode;
  profiles: string[];
  selected: string[];
  profileLoad: ProfileLoad;
  profileError: string;
  format: OutputFormat;
  chunkSizePreset: string;
  workspacePath: string;
  onToggleProfile: (name: string) => void;
  onSelectAllProfiles: () => void;
  onFormat: (format: OutputFormat) => void;
  onChunkSizePreset: (id: string) => void;
  onBrowse: () => void;
}

const choiceCard = (chosen: boolean) =>
  clsx(
    "flex cursor-pointer flex-col gap-1 rounded-lg border p-3 text-start transition-colors",
    "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
    chosen ? "border-indigo-500 bg-indigo-500/10" : "border-border bg-zinc-900/50 hover:border-zinc-600",
  );

const presetIds = chunkPresets.map((preset) => preset.id);

export function BuildInputs(props: BuildInputsProps) {
  const { t } = useTranslation();
  const { mode, profiles, selected, profileLoad, profileError, format, chunkSizePreset, workspacePath } = props;
  const workspaceField = useEndInView<HTMLInputElement>(workspacePath);
  const formats = useRadioGroup(outputFormats, format, props.onFormat);
  const presets = useRadioGroup(presetIds, chunkSizePreset, props.onChunkSizePreset);
  return (
    <div className="flex flex-col gap-6">
      {mode === "full" && (
        <section className="flex flex-col gap-3" data-profiles>
          <div className="flex items-center justify-between">
            <h4 className="text-sm font-semibold text-zinc-200">{t("query.composeProfiles")}</h4>
            {/* Named apart from the footer's reset, which clears the build's display. */}
            <Button
              variant="ghost"
              size="sm"
              disabled={profileLoad !== "ready"}
              onClick={props.onSelectAllProfiles}
              aria-label={`${t("query.resetDefaults")}: ${t("query.composeProfiles")}`}
              data-profiles-reset
            >
              {t("query.resetDefaults")}
            </Button>
          </div>
          {profileLoad === "loading" && (
            <p className="flex items-center gap-2 text-sm text-zinc-400" data-profiles-loading>
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />
              {t("query.profilesLoading")}
            </p>
          )}
          {profileLoad === "error" && (
            <p role="alert" className="break-words text-sm text-red-400" data-profiles-error>
              {withValues(t, "query.profilesLoadFailed", {
                error: (
                  <bdi lang="en" data-profiles-error-text>
                    {profileError}
                  </bdi>
                ),
              })}
            </p>
          )}
          {profileLoad === "ready" && (
            <>
              <div className="flex flex-wrap gap-2">
                {profiles.map((name) => {
                  const on = selected.includes(name);
                  return (
                    <button
                      key={name}
                      type="button"
                      onClick={() => props.onToggleProfile(name)}
                      aria-pressed={on}
                      data-profile={name}
                      className={clsx(
                        "flex cursor-pointer items-center gap-2 rounded-full border px-3 py-1 text-sm transition-colors",
                        on ? "border-indigo-500 bg-indigo-500/15 text-indigo-100" : "border-border bg-zinc-900/60 text-zinc-500",
                      )}
                    >
                      {/* The release's own name for it. */}
                      <span lang="en">{profileLabel(name)}</span>
                      <span className="rounded bg-zinc-800 px-1.5 text-[9px] font-bold tracking-wider text-zinc-400">
                        {t("query.defaultBadge")}
                      </span>
                    </button>
                  );
                })}
              </div>
              <p className="text-xs text-zinc-500">{t("query.profilesAllHint")}</p>
            </>
          )}
        </section>
      )}

      <section className="flex flex-col gap-3">
        <h4 id="output-format-heading" className="text-sm font-semibold text-zinc-200">
          {t("query.outputFormat")}
        </h4>
        <div className="grid grid-cols-3 gap-2" {...formats.group} aria-labelledby="output-format-heading">
          {outputFormats.map((id) => (
            <button key={id} type="button" onClick={() => props.onFormat(id)} {...formats.item(id)} data-format={id} className={choiceCard(format === id)}>
              <span className="text-sm font-medium text-zinc-100">{t(`query.formats.${id}.label`)}</span>
              <span className="text-xs text-zinc-400">{t(`query.formats.${id}.desc`)}</span>
            </button>
          ))}
        </div>
      </section>

      {format === "chunked_iso" && (
        <section className="flex flex-col gap-3">
          <h4 id="chunk-size-heading" className="text-sm font-semibold text-zinc-200">
            {t("query.chunkSizeLimit")}
          </h4>
          <div className="grid grid-cols-3 gap-2" {...presets.group} aria-labelledby="chunk-size-heading">
            {chunkPresets.map((preset) => (
              <button
                key={preset.id}
                type="button"
                onClick={() => props.onChunkSizePreset(preset.id)}
                {...presets.item(preset.id)}
                data-chunk-preset={preset.id}
                className={choiceCard(chunkSizePreset === preset.id)}
              >
                {/* Shown untranslated: "500 MB" keeps its order in right-to-left text too. */}
                <span className="text-sm font-medium text-zinc-100">
                  <bdi lang="en">{preset.label}</bdi>
                </span>
                <span className="text-xs text-zinc-400">
                  <bdi lang="en">{preset.note}</bdi>
                </span>
              </button>
            ))}
          </div>
        </section>
      )}

      <section className="flex flex-col gap-2">
        <label className="text-sm font-semibold text-zinc-200" htmlFor="workspace-path">
          {t("query.buildPathLabel")}
        </label>
        <div className="flex gap-2">
          <input
            id="workspace-path"
            dir="ltr"
            ref={workspaceField}
            readOnly
            value={workspacePath}
            title={workspacePath}
            className={`select-path h-10 flex-1 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-sm text-zinc-200 ${readOnlyField}`}
          />
          <Button variant="outline" onClick={props.onBrowse} data-browse>
            <FolderOpen className="h-4 w-4" aria-hidden />
            {t("query.browseBtn")}
          </Button>
        </div>
      </section>
    </div>
  );
}

export interface StorageWarningProps {
  onKeep: () => void;
  onDisable: () => void;
}

// It asks before something is lost: an alert dialog, described by what would be lost.
// Keeping storage is its Cancel: Escape keeps it too.
export function StorageWarning({ onKeep, onDisable }: StorageWarningProps) {
  const { t } = useTranslation();
  return (
    <Dialog
      role="alertdialog"
      labelledBy="storage-off-title"
      describedBy="storage-off-body"
      onCancel={onKeep}
      className="flex flex-col gap-4 p-6"
      data-storage-warning
    >
      <div className="flex items-center gap-3">
        <TriangleAlert className="h-6 w-6 text-amber-400" aria-hidden />
        <h2 id="storage-off-title" className="text-base font-semibold">
          {t("query.storageOffTitle")}
        </h2>
      </div>
      <p id="storage-off-body" className="text-sm text-zinc-300">
        {t("query.storageOffBody")}
      </p>
      <div className="flex flex-wrap justify-end gap-2">
        <Button variant="outline" onClick={onKeep} data-storage-keep>
          {t("query.storageOffKeep")}
        </Button>
        <Button variant="destructive" onClick={onDisable} data-storage-disable>
          {t("query.storageOffConfirm")}
        </Button>
      </div>
    </Dialog>
  );
}
