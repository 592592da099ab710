// What a build shows while and after it runs: the step, the download's progress, the
// console, the failure or success box, and the two footer buttons. What a screen reader
// hears: the running step and the success in a polite status region that is there
// before the run starts, a failure as an alert, and the console as a log that can take
// the focus and be scrolled by keys.
import { CircleAlert, CircleCheck, LoaderCircle, Play, Terminal } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, type Ref } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/ui/button";
import { Progress } from "../../components/ui/progress";
import { consoleTone, consoleToneClass, fileName, type BuildMode } from "../../lib/builder";
import { keyOf } from "../../lib/keys";
import { withValues } from "../../lib/with-value";
import { isActive, type BuilderRunSnapshot, type ProgressPayload } from "../../runs/builder-run";

export interface RunPanelProps {
  run: BuilderRunSnapshot;
  mode: BuildMode;
  // The footer is shown with the build inputs; a query failure alone shows only its box.
  showFooter: boolean;
  canBuild: boolean;
  // The release a full build would build now, shown beside its button; null in patch mode.
  buildVersion: string | null;
  onReset: () => void;
  onBuild: () => void;
}

export function RunPanel({ run, mode, showFooter, canBuild, buildVersion, onReset, onBuild }: RunPanelProps) {
  const { t } = useTranslation();
  const active = isActive(run.state);
  // A failed run is back to "idle" but keeps its console, so the lines that led to the
  // failure stay readable beside the failure box.
  const showRunArea = run.state !== "idle" || run.console.length > 0;
  // Both build commands report progress; a patch build downloads and pulls as long.
  const progress = (run.state === "download" || run.state === "delta") && run.progress ? run.progress : null;
  const resultBox = useResultFocus(run);

  return (
    <div className="flex flex-col gap-4">
      {/* Read out politely as it changes: the step that runs, then how the run ended well.
          A failure is an alert of its own. */}
      <div role="status" className="sr-only" data-run-announcer>
        {active ? t(run.status) : run.state === "complete" ? t("query.successTitle") : ""}
      </div>
      {showRunArea && (
        <section className="flex flex-col gap-3 rounded-lg border border-border bg-zinc-900/40 p-4" data-run-area>
          {(active || progress) && (
            <div className="flex items-center justify-between gap-3 text-sm">
              {active && (
                <span className="flex items-center gap-2 text-zinc-200" data-run-status>
                  <LoaderCircle className="h-4 w-4 animate-spin text-indigo-400" aria-hidden />
                  {t(run.status)}
                </span>
              )}
              {progress && (
                <span dir="ltr" lang="en" className="shrink-0 font-mono text-xs text-zinc-400" data-run-speed>
                  {formatSpeed(progress)}
                </span>
              )}
            </div>
          )}
          {progress && (
            <div className="flex flex-col gap-1.5" data-run-progress>
              <Progress value={progress.percentage} label={t("query.progress")} />
              <div className="flex items-center justify-between gap-3 text-xs text-zinc-400">
                <span className="min-w-0 break-words">
                  {/* The margin on the side the page's text goes on; the word itself
                      left to right. */}
                  <span className="me-2 rounded bg-zinc-800 px-1.5 py-0.5 font-mono text-[10px] uppercase text-zinc-300" data-run-stage>
                    <bdi dir="ltr" lang="en">
                      {progress.status}
                    </bdi>
                  </span>
                  <bdi lang="en" data-run-message>
                    {progress.message}
                  </bdi>
                </span>
                <span dir="ltr" className="shrink-0 font-mono text-zinc-200" data-run-percentage>
                  {`${progress.percentage ?? 0}%`}
                </span>
              </div>
            </div>
          )}
          <ConsoleLog lines={run.console} />
        </section>
      )}

      {run.error !== "" && (
        <div
          ref={run.state === "complete" ? undefined : resultBox}
          role="alert"
          tabIndex={-1}
          aria-labelledby="failure-title"
          aria-describedby="failure-text"
          className="flex gap-3 rounded-lg border border-red-900/60 bg-red-950/40 p-4 outline-none focus-visible:ring-2 focus-visible:ring-ring"
          data-failure-box={run.errorSource}
        >
          <CircleAlert className="mt-0.5 h-5 w-5 shrink-0 text-red-400" aria-hidden />
          <div className="flex min-w-0 flex-col gap-1">
            <p id="failure-title" className="text-sm font-bold text-red-300" data-failure-title>
              {run.errorSource === "query" ? t("query.queryFailed") : t("query.pipelineFailed")}
            </p>
            {/* The program's own words, in English. */}
            <p id="failure-text" lang="en" dir="auto" className="break-words font-mono text-xs text-red-200" data-failure-text>
              {run.error}
            </p>
          </div>
        </div>
      )}

      {run.state === "complete" && run.target && <SuccessBox run={run} boxRef={resultBox} />}

      {showFooter && buildVersion && (
        // The release the button builds, as the channel or the query resolved it.
        <p className="-mb-1 text-sm text-zinc-300" data-build-version>
          {withValues(t, "query.versionToBuild", {
            version: (
              <bdi dir="ltr" className="font-mono text-indigo-300" data-build-version-value>
                {buildVersion}
              </bdi>
            ),
          })}
        </p>
      )}
      {/* Side by side while both fit; else the build button goes below, still on the right. */}
      {showFooter && (
        <div className="flex flex-wrap items-center justify-between gap-3 border-t border-border pt-4">
          {/* A running chain keeps its display until it ends. Named apart from the
              profiles' reset. */}
          <Button
            variant="ghost"
            disabled={active}
            onClick={onReset}
            aria-label={`${t("query.resetDefaults")}: ${t("query.resetRunTarget")}`}
            data-run-reset
          >
            {t("query.resetDefaults")}
          </Button>
          {/* The margin sits on a wrapper: a className would merge the button's own classes,
              and the merged large size draws a bigger text than this button has. */}
          <div className="ms-auto">
            <Button variant="glow" size="lg" disabled={active || !canBuild} onClick={onBuild} data-build>
              {active ? (
                <>
                  <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />
                  {t("query.executingPipeline")}
                </>
              ) : (
                <>
                  <Play className="h-4 w-4 rtl:-scale-x-100" aria-hidden />
                  {mode === "full" ? t("query.buildButton") : t("delta.buildButton")}
                </>
              )}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}

function formatSpeed(progress: ProgressPayload): string {
  return `${(progress.speed_mb ?? 0).toFixed(1)} MB/s • ETA ${progress.eta_secs}s`;
}

// Follows its newest line, unless the reader has scrolled up to read an older one.
function ConsoleLog({ lines }: { lines: string[] }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  return (
    <div className="flex flex-col gap-2">
      <h4 id="console-heading" className="flex items-center gap-2 text-xs font-semibold uppercase tracking-wide text-zinc-400">
        <Terminal className="h-3.5 w-3.5" aria-hidden />
        {t("query.terminalConsole")}
      </h4>
      <div
        ref={box}
        onScroll={(event) => {
          const el = event.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
        }}
        // A key or wheel that moves up means the reader wants an older line at once: a
        // line that arrives before the (smooth) scroll's first event must not pull the
        // log back down. End, or the scroll reaching the bottom, follows again.
        onKeyDown={(event) => {
          const key = keyOf(event);
          if (key === "Home" || key === "ArrowUp" || event.key === "PageUp") following.current = false;
          else if (key === "End") following.current = true;
        }}
        onWheel={(event) => {
          if (event.deltaY < 0) following.current = false;
        }}
        // A log, named by its heading; in the Tab order, so that the keys scroll it.
        role="log"
        aria-labelledby="console-heading"
        tabIndex={0}
        // Tagged lines in English, paths and figures: left to right in every language.
        dir="ltr"
        lang="en"
        className="max-h-56 min-h-16 overflow-y-auto rounded-md border border-border bg-black/70 p-3 font-mono text-xs leading-relaxed focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        data-console
      >
        {lines.map((line, index) => (
          <div key={index} className={`whitespace-pre-wrap break-all ${consoleToneClass[consoleTone(line)]}`}>
            {line}
          </div>
        ))}
      </div>
    </div>
  );
}

// When a run ends, the focus goes to its result box (success or failure) if the run had
// left it nowhere: the build button that had it was disabled while the run went on. A
// focus the operator has since put somewhere else stays there.
function useResultFocus(run: BuilderRunSnapshot) {
  const box = useRef<HTMLDivElement>(null);
  const wasActive = useRef(isActive(run.state));
  const active = isActive(run.state);
  useEffect(() => {
    const ended = wasActive.current && !active;
    wasActive.current = active;
    if (!ended || !box.current) return;
    const focused = document.activeElement;
    const adrift = !focused || focused === document.body || (focused instanceof HTMLElement && focused.matches("[data-build]"));
    if (adrift) box.current.focus();
  }, [active]);
  return box;
}

function SuccessBox({ run, boxRef }: { run: BuilderRunSnapshot; boxRef: Ref<HTMLDivElement> }) {
  const { t } = useTranslation();
  const target = run.target!;
  const format = target.format.toUpperCase();
  const output = {
    folder: { label: t("query.successFolder"), path: target.folder },
    iso: { label: t("query.successIso"), path: target.isoPath },
    chunked_iso: { label: t("query.successChunked"), path: target.chunkDir },
  }[target.format];

  return (
    <div
      ref={boxRef}
      tabIndex={-1}
      aria-labelledby="success-title"
      aria-describedby="success-desc"
      className="flex flex-col gap-3 rounded-lg border border-emerald-800/60 bg-emerald-950/30 p-4 outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-success-box
    >
      <div className="flex items-start gap-3">
        <CircleCheck className="mt-0.5 h-5 w-5 shrink-0 text-emerald-400" aria-hidden />
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <p id="success-title" className="text-sm font-semibold text-emerald-300">
            {t("query.successTitle")}
          </p>
          <p id="success-desc" className="text-sm text-zinc-300" data-success-desc>
            {target.mode === "full"
              ? withValues(t, "query.successDesc", { version: <bdi dir="ltr">{target.version}</bdi>, format: <bdi dir="ltr">{format}</bdi> })
              : withValues(t, "delta.successDesc", { format: <bdi dir="ltr">{format}</bdi> })}
          </p>
          {target.mode === "patch" && run.patchMessage !== "" && (
            <p
              lang="en"
              dir="auto"
              className={`text-sm ${run.patchResult?.fallback_full ? "text-amber-400" : "text-zinc-300"}`}
              data-patch-message
            >
              {run.patchMessage}
            </p>
          )}
          {target.mode === "patch" &&
            run.patchResult?.warnings.map((warning, index) => (
              <p key={index} lang="en" dir="auto" className="text-sm text-amber-400" data-patch-warning>
                {warning}
              </p>
            ))}
        </div>
        <span className="shrink-0 rounded-full bg-emerald-500/15 px-2.5 py-0.5 text-[10px] font-bold tracking-wider text-emerald-300">
          {t("query.completedBadge")}
        </span>
      </div>
      <div className="flex flex-col gap-1">
        <p className="text-xs text-zinc-400">{output.label}</p>
        <code dir="ltr" className="select-path break-all rounded bg-black/50 px-2 py-1 font-mono text-xs text-zinc-100" data-output-path>
          {output.path}
        </code>
      </div>
      {target.format === "chunked_iso" && run.parts.length > 0 && (
        <div className="flex flex-col gap-1.5">
          <p className="text-xs font-medium text-zinc-300">{t("chunker.generatedParts")}</p>
          <ul dir="ltr" className="max-h-32 overflow-y-auto rounded bg-black/50 px-2 py-1 font-mono text-xs text-zinc-200" data-parts>
            {run.parts.map((part) => (
              <li key={part}>{fileName(part)}</li>
            ))}
          </ul>
          <p className="text-xs text-zinc-400">{t("chunker.generatedDesc")}</p>
        </div>
      )}
    </div>
  );
}
