// A patch build's inputs: the appliance's inventory and the version to bring it to.
import { FileJson, TriangleAlert } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/ui/button";
import { realChannels, type RealChannelId } from "../../lib/builder";
import { useEndInView } from "../../lib/end-in-view";
import { cn, readOnlyField } from "../../lib/utils";
import { withValues } from "../../lib/with-value";
import type { InventorySummary } from "../../state/builder-form";

export interface PatchInputsProps {
  inventoryPath: string;
  inventory: InventorySummary | null;
  inventoryError: string;
  targetVersion: string;
  versions: Record<RealChannelId, string>;
  onChooseInventory: () => void;
  onTargetVersion: (version: string) => void;
}

export function PatchInputs(props: PatchInputsProps) {
  const { inventoryPath, inventory, inventoryError, targetVersion, versions, onChooseInventory, onTargetVersion } = props;
  const { t } = useTranslation();
  const inventoryField = useEndInView<HTMLInputElement>(inventoryPath);
  return (
    <section className="grid gap-5 sm:grid-cols-2">
      <div className="flex flex-col gap-2">
        <label htmlFor="inventory-path" className="text-sm font-semibold text-zinc-200">
          {t("delta.inventoryLabel")}
        </label>
        <input
          id="inventory-path"
          dir="ltr"
          ref={inventoryField}
          readOnly
          value={inventoryPath}
          title={inventoryPath || undefined}
          placeholder="inventory.json"
          className={`select-path h-10 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-xs text-zinc-200 placeholder:text-zinc-600 ${readOnlyField}`}
        />
        <Button variant="outline" size="sm" onClick={onChooseInventory} className="self-start" data-choose-inventory>
          <FileJson className="h-3.5 w-3.5" aria-hidden />
          {t("delta.inventoryBrowse")}
        </Button>
        <p className="text-xs text-zinc-500">{t("delta.inventoryHint")}</p>
        {inventory && (
          <p className="text-xs text-emerald-400" data-inventory-loaded>
            {/* The inventory's own words (profile names, "enabled") stay as it has them. */}
            {withValues(t, "delta.inventoryLoaded", {
              version: <bdi dir="ltr">{inventory.version || "?"}</bdi>,
              profiles: <bdi lang="en">{inventory.effective_profiles.length ? inventory.effective_profiles.join(", ") : "base"}</bdi>,
              storage: <bdi lang="en">{inventory.storage}</bdi>,
              count: <bdi dir="ltr">{inventory.image_count}</bdi>,
            })}
          </p>
        )}
        {inventoryError !== "" && (
          <p role="alert" lang="en" dir="auto" className="break-words text-xs text-red-400" data-inventory-error>
            {inventoryError}
          </p>
        )}
      </div>
      <div className="flex flex-col gap-2">
        <label htmlFor="target-version" className="text-sm font-semibold text-zinc-200">
          {t("delta.targetVersion")}
        </label>
        <input
          id="target-version"
          // A typed version runs left to right; the translated placeholder in the page's
          // own direction.
          dir={targetVersion !== "" ? "ltr" : undefined}
          value={targetVersion}
          placeholder={t("delta.targetPlaceholder")}
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => onTargetVersion(event.target.value)}
          className="h-10 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-sm text-zinc-100 placeholder:text-zinc-600"
        />
        <div className="flex flex-wrap gap-1.5">
          {realChannels.map(({ id, key }) => {
            const version = versions[id];
            return (
              <Button
                key={id}
                variant="outline"
                size="sm"
                disabled={version === ""}
                onClick={() => onTargetVersion(version)}
                data-quick-pick={id}
                className={cn(version !== "" && version === targetVersion && "border-indigo-500 bg-indigo-500/15 text-indigo-200")}
              >
                {/* One item of the button's row; the version in its own direction. */}
                <span>
                  {t(`query.channels.${key}.label`)}
                  {version && (
                    <>
                      {" ("}
                      <bdi dir="ltr">{version}</bdi>
                      {")"}
                    </>
                  )}
                </span>
              </Button>
            );
          })}
        </div>
      </div>
      {inventoryPath === "" && (
        <div className="flex gap-2 rounded-lg border border-amber-700/50 bg-amber-950/30 p-3 text-xs text-amber-300 sm:col-span-2" data-no-inventory>
          <TriangleAlert className="h-4 w-4 shrink-0" aria-hidden />
          {t("delta.noInventoryWarning")}
        </div>
      )}
    </section>
  );
}
