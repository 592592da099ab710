// Preferences: language, proxy, update check, analytics opt-in, and a manual update check.
import { CircleCheck, RefreshCw, Settings, X } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../components/ui/button";
import { Dialog } from "../components/ui/dialog";
import { preferenceOptions } from "../i18n/languages";
import type { Preferences } from "../lib/storage";
import { dialogError, type UpdateState } from "../lib/updates";

export interface PreferencesDialogProps {
  working: Preferences;
  onChange: (next: Preferences) => void;
  updates: UpdateState;
  onCheckNow: () => void;
  onInstall: () => void;
  onCancel: () => void;
  onSave: () => void;
}

export function PreferencesDialog({ working, onChange, updates, onCheckNow, onInstall, onCancel, onSave }: PreferencesDialogProps) {
  const { t } = useTranslation();
  const checking = updates.check === "checking";
  const error = dialogError(updates);
  return (
    <Dialog labelledBy="preferences-title" onCancel={onCancel} className="flex max-h-full flex-col overflow-hidden">
      <div className="flex items-center gap-2 border-b border-border px-5 py-4">
        <Settings className="h-5 w-5 text-indigo-400" aria-hidden />
        <h2 id="preferences-title" className="flex-1 text-base font-semibold">
          {t("settings.title")}
        </h2>
        <Button variant="ghost" size="icon" aria-label={t("settings.close")} title={t("settings.close")} data-close-preferences onClick={onCancel}>
          <X className="h-4 w-4" aria-hidden />
        </Button>
      </div>

      <div className="scroll-y flex flex-col gap-5 overflow-y-auto px-5 py-5">
        <label className="flex flex-col gap-1.5 text-sm">
          <span className="font-medium text-zinc-300">{t("settings.language")}</span>
          <select
            name="language"
            value={working.language}
            onChange={(event) => onChange({ ...working, language: event.target.value })}
            className="h-10 rounded-lg border border-input bg-zinc-900 px-3 text-zinc-100"
          >
            {preferenceOptions(working.language).map((option) => (
              // Each language by its own name, in its own language.
              <option key={option.code} value={option.code} lang={option.code}>
                {option.name}
              </option>
            ))}
          </select>
        </label>

        <label className="flex flex-col gap-1.5 text-sm">
          <span className="font-medium text-zinc-300">{t("settings.proxy")}</span>
          <input
            name="proxy"
            // A typed URL runs left to right; the translated placeholder in the page's
            // own direction.
            dir={working.httpProxy !== "" ? "ltr" : undefined}
            value={working.httpProxy}
            placeholder={t("settings.proxyPlaceholder")}
            onChange={(event) => onChange({ ...working, httpProxy: event.target.value })}
            spellCheck={false}
            autoComplete="off"
            className="h-10 rounded-lg border border-input bg-zinc-900 px-3 font-mono text-zinc-100 placeholder:text-zinc-600"
          />
        </label>

        <Toggle
          name="autoUpdate"
          label={t("settings.autoUpdate")}
          checked={working.autoUpdateCheck}
          onChange={(autoUpdateCheck) => onChange({ ...working, autoUpdateCheck })}
        />
        <Toggle
          name="telemetry"
          label={t("settings.telemetry")}
          checked={working.telemetryOptIn}
          onChange={(telemetryOptIn) => onChange({ ...working, telemetryOptIn })}
        />

        <section className="flex flex-col gap-3 rounded-lg border border-border bg-zinc-900/50 p-4" data-updates>
          <h3 className="text-sm font-semibold text-zinc-200">{t("settings.appUpdates")}</h3>
          <Button variant="outline" size="sm" disabled={checking} onClick={onCheckNow} data-check-now className="self-start">
            <RefreshCw className={checking ? "h-3.5 w-3.5 animate-spin" : "h-3.5 w-3.5"} aria-hidden />
            {t("settings.checkNow")}
          </Button>
          {/* The check's state is read out as it changes; while there is none the empty
              region takes no room. */}
          <div role="status" className="flex flex-col gap-3 empty:-mt-3" data-check-state>
            {updates.check === "checking" && <p className="text-sm text-zinc-400">{t("settings.checking")}</p>}
            {updates.check === "upToDate" && (
              <p className="flex items-center gap-2 text-sm text-emerald-400">
                <CircleCheck className="h-4 w-4" aria-hidden />
                {t("settings.upToDate")}
              </p>
            )}
            {updates.check === "error" && <p className="text-sm text-red-400">{t("settings.checkFailed")}</p>}
          </div>
          {updates.check === "available" && updates.found && (
            <div className="flex flex-col gap-2 rounded-lg border border-indigo-500/30 bg-indigo-500/10 p-3" data-update-panel>
              <p className="text-sm font-medium text-zinc-100">
                {t("settings.updateAvailable", { version: updates.found.version })}
              </p>
              <p className="text-xs text-zinc-400">{t("settings.updateDesc")}</p>
              <Button variant="glow" size="sm" className="w-full" disabled={updates.installing} onClick={onInstall}>
                {updates.installing ? t("settings.installing") : t("settings.updateConfirm")}
              </Button>
            </div>
          )}
          {error && (
            <p role="alert" lang="en" dir="auto" className="break-words font-mono text-xs text-red-400" data-update-error>
              {error}
            </p>
          )}
        </section>
      </div>

      <div className="flex flex-wrap justify-end gap-2 border-t border-border px-5 py-4">
        <Button variant="outline" onClick={onCancel} data-cancel-preferences>
          {t("settings.cancel")}
        </Button>
        <Button variant="glow" onClick={onSave} data-save-preferences>
          {t("settings.save")}
        </Button>
      </div>
    </Dialog>
  );
}

function Toggle({ name, label, checked, onChange }: { name: string; label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="flex items-center gap-3 text-sm text-zinc-200">
      <input
        type="checkbox"
        name={name}
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
        className="h-4 w-4 accent-indigo-500"
      />
      {label}
    </label>
  );
}
