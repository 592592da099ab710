// The offer of an update found by the check at start.
import { Download } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../components/ui/button";
import type { OvUpdate } from "../bridge";

export interface UpdateToastProps {
  update: OvUpdate;
  installing: boolean;
  lastError: string | null;
  onLater: () => void;
  onInstall: () => void;
}

export function UpdateToast({ update, installing, lastError, onLater, onInstall }: UpdateToastProps) {
  const { t } = useTranslation();
  return (
    <div
      role="status"
      data-update-toast
      className="fixed end-5 bottom-5 z-40 flex w-80 gap-3 rounded-xl border border-indigo-500/30 bg-zinc-950/95 p-4 shadow-2xl shadow-black/60 backdrop-blur-md"
    >
      <Download className="mt-0.5 h-5 w-5 shrink-0 text-indigo-400" aria-hidden />
      <div className="flex min-w-0 flex-col gap-2">
        <p className="text-sm font-medium text-zinc-100">{t("settings.updateAvailable", { version: update.version })}</p>
        <p className="text-xs text-zinc-400">{t("settings.updateDesc")}</p>
        <div className="flex flex-wrap gap-2">
          <Button variant="ghost" size="sm" onClick={onLater}>
            {t("settings.updateCancel")}
          </Button>
          <Button variant="glow" size="sm" disabled={installing} onClick={onInstall}>
            {installing ? t("settings.installing") : t("settings.updateConfirm")}
          </Button>
        </div>
        {lastError && (
          <p role="alert" lang="en" dir="auto" className="break-words font-mono text-xs text-red-400">
            {lastError}
          </p>
        )}
      </div>
    </div>
  );
}
