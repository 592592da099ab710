// The release channels of a full build: four channels the server points at and a
// custom version typed by the operator, as one radio group.
import { clsx } from "clsx";
import { LoaderCircle, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/ui/button";
import { useRadioGroup } from "../../components/ui/radio-group";
import { channels, type ChannelId, type RealChannelId } from "../../lib/builder";

export interface ChannelPickerProps {
  chosen: ChannelId;
  versions: Record<RealChannelId, string>;
  fetching: boolean;
  querying: boolean;
  customText: string;
  onChoose: (channel: ChannelId) => void;
  onCustomText: (text: string) => void;
  onFetchLatest: () => void;
}

const channelIds = channels.map((c) => c.id);

export function ChannelPicker(props: ChannelPickerProps) {
  const { chosen, versions, fetching, querying, customText, onChoose, onCustomText, onFetchLatest } = props;
  const { t } = useTranslation();
  const radios = useRadioGroup(channelIds, chosen, onChoose);
  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h4 id="release-channel-heading" className="text-sm font-semibold text-zinc-200">
          {t("query.releaseChannel")}
        </h4>
        <Button
          variant="outline"
          size="sm"
          disabled={querying || (chosen === "custom" && customText === "")}
          onClick={onFetchLatest}
          data-fetch-latest
        >
          <RefreshCw className={clsx("h-3.5 w-3.5", querying && "animate-spin")} aria-hidden />
          {querying ? t("query.fetching") : t("query.fetchLatest")}
        </Button>
      </div>
      <div className="grid grid-cols-2 gap-2 sm:grid-cols-3" {...radios.group} aria-labelledby="release-channel-heading">
        {channels.map(({ id, key }) => {
          const version = id === "custom" ? "" : versions[id];
          return (
            <button
              key={id}
              type="button"
              onClick={() => onChoose(id)}
              data-channel={id}
              {...radios.item(id)}
              className={clsx(
                "flex cursor-pointer flex-col gap-1 rounded-lg border p-3 text-start transition-colors",
                "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
                chosen === id
                  ? "border-indigo-500 bg-indigo-500/10 shadow-[0_0_12px_-4px_#6366f1]"
                  : "border-border bg-zinc-900/50 hover:border-zinc-600",
              )}
            >
              <span className="flex items-center justify-between gap-2 text-sm font-medium text-zinc-100">
                {t(`query.channels.${key}.label`)}
                {id !== "custom" && fetching && !version && (
                  <LoaderCircle className="h-3.5 w-3.5 animate-spin text-zinc-500" aria-hidden />
                )}
              </span>
              <span className="text-xs text-zinc-400">{t(`query.channels.${key}.desc`)}</span>
              {id !== "custom" && version !== "" && (
                <span dir="ltr" className="mt-1 self-start rounded-full bg-indigo-500/15 px-2 py-0.5 font-mono text-xs text-indigo-300" data-channel-version>
                  {version}
                </span>
              )}
              {id !== "custom" && version === "" && !fetching && (
                <span className="mt-1 self-start text-xs text-zinc-500" data-channel-offline>
                  {t("query.offline")}
                </span>
              )}
            </button>
          );
        })}
      </div>
      {chosen === "custom" && (
        <div className="flex flex-col gap-1.5">
          <label htmlFor="custom-version" className="text-xs font-medium text-zinc-300">
            {t("query.customVersionTag")}
          </label>
          <div className="flex gap-2">
            <input
              id="custom-version"
              dir="ltr"
              // The placeholder stays English.
              lang="en"
              value={customText}
              placeholder="e.g. 0.8.6-rc204"
              spellCheck={false}
              autoComplete="off"
              onChange={(event) => onCustomText(event.target.value)}
              className="h-10 flex-1 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-sm text-zinc-100 placeholder:text-zinc-600"
            />
            <Button variant="secondary" disabled={querying || customText === ""} onClick={onFetchLatest} data-fetch-custom>
              {querying && <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />}
              {t("query.fetchLatest")}
            </Button>
          </div>
        </div>
      )}
    </section>
  );
}
