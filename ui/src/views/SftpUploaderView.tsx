// The SFTP Uploader view: a connection form over the page's one upload (kept by App, so a
// running upload and its progress outlive the view), the path following the last build.
// When an upload ends the focus goes to its outcome, brought into view; the error's text
// (a refused host key ends with the commands that settle it) is in the Tab order and
// selected whole when it takes the focus, to be copied.
import {
  CircleAlert,
  CircleCheck,
  FileUp,
  FolderOpen,
  LoaderCircle,
  Lock,
  Play,
  Server,
  UploadCloud,
  User,
} from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "../components/ui/card";
import { Progress } from "../components/ui/progress";
import { portRangeError, progressFigures, readyToUpload } from "../lib/sftp-form";
import { useEndInView } from "../lib/end-in-view";
import { cn } from "../lib/utils";
import type { UploadRun } from "../runs/upload-run";
import type { PageState } from "../state/page-state";
import { createPageUploadForm, type UploadForm, type UploadFormSnapshot } from "../state/upload-form";

export interface SftpUploaderViewProps {
  state: PageState;
  upload: UploadRun;
}

const fieldClass =
  "h-10 w-full rounded-lg border border-input bg-zinc-900/70 px-3 text-sm text-zinc-100 placeholder:text-zinc-600 " +
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-indigo-500/60";

function Field({ label, icon, htmlFor, children }: { label: string; icon?: ReactNode; htmlFor: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={htmlFor} className="flex items-center gap-1.5 text-sm font-medium text-zinc-300">
        {icon}
        {label}
      </label>
      {children}
    </div>
  );
}

// The connection fields, in the rows they stand in; the local path, with its dialog
// buttons, stands between the login and the remote folder. The placeholders are shown
// untranslated.
interface FieldSpec {
  name: "host" | "port" | "username" | "password" | "remoteDir";
  id: string;
  label: string;
  icon?: ComponentType<{ className?: string; "aria-hidden"?: boolean }>;
  placeholder: string;
  row: "server" | "login" | "remote";
  // The share of the server row.
  span?: string;
  mono?: boolean;
}

const fields: FieldSpec[] = [
  { name: "host", id: "sftp-host", label: "sftp.host", icon: Server, placeholder: "e.g. staging.example.net or 192.168.1.10", row: "server", span: "col-span-3" },
  { name: "port", id: "sftp-port", label: "sftp.port", placeholder: "22", row: "server", span: "col-span-1" },
  { name: "username", id: "sftp-username", label: "sftp.username", icon: User, placeholder: "e.g. sftpuser", row: "login" },
  { name: "password", id: "sftp-password", label: "sftp.password", icon: Lock, placeholder: "••••••••", row: "login" },
  { name: "remoteDir", id: "sftp-remote-dir", label: "sftp.remoteDir", placeholder: "e.g. /var/sftp/uploads/ or /", row: "remote", mono: true },
];

function ConnectionField({ spec, form, values }: { spec: FieldSpec; form: UploadForm; values: UploadFormSnapshot }) {
  const { t } = useTranslation();
  const { name, icon: Icon } = spec;
  const refused = values.port.port === null;
  // Text rather than the engine's number field for the port: what was typed stays
  // visible and is read by the page's own rule in every engine.
  const input =
    name === "port" ? (
      <input
        id={spec.id}
        name={name}
        dir="ltr"
        inputMode="numeric"
        value={values.port.text}
        onChange={(e) => form.editPort(e.target.value)}
        onBlur={form.leavePort}
        placeholder={spec.placeholder}
        autoComplete="off"
        aria-invalid={refused}
        aria-describedby={refused ? "sftp-port-error" : undefined}
        lang="en"
        className={cn(fieldClass, refused && "border-red-500/70")}
      />
    ) : (
      <input
        id={spec.id}
        name={name}
        // Host names, user names and paths run left to right in every language.
        dir="ltr"
        type={name === "password" ? "password" : undefined}
        // The placeholders (and what is typed) stay English.
        lang="en"
        value={values[name]}
        onChange={(e) => form.edit(name, e.target.value)}
        placeholder={spec.placeholder}
        spellCheck={name === "password" ? undefined : false}
        autoComplete="off"
        className={cn(fieldClass, spec.mono && "font-mono")}
      />
    );
  const field = (
    <Field label={t(spec.label)} htmlFor={spec.id} icon={Icon && <Icon className="h-3.5 w-3.5" aria-hidden />}>
      {input}
    </Field>
  );
  return spec.span ? <div className={spec.span}>{field}</div> : field;
}

export function SftpUploaderView({ state, upload }: SftpUploaderViewProps) {
  const { t } = useTranslation();
  const run = useSyncExternalStore(upload.subscribe, upload.snapshot);
  // Fresh each time the view is shown: the remembered connection, never a password.
  const [form] = useState(() => createPageUploadForm(upload, state));
  const values = useSyncExternalStore(form.subscribe, form.snapshot);
  const localPathField = useEndInView<HTMLInputElement>(values.localPath);

  // Progress reaches the page while the view is shown (and while an upload runs).
  useEffect(() => upload.hold(), [upload]);

  // The output of the last build replaces whatever was typed, when the view is shown and
  // whenever a build or the build folders change.
  const { completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir } = state;
  useEffect(() => {
    form.followBuild({ completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir });
  }, [form, completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir]);

  const ready = readyToUpload(form.fields()) && !run.uploading;
  const row = (name: FieldSpec["row"]) =>
    fields.filter((spec) => spec.row === name).map((spec) => <ConnectionField key={spec.name} spec={spec} form={form} values={values} />);

  const progress = run.progress;
  const activity = run.uploading || run.error !== "" || run.result !== "" || progress !== null;
  const outcomeBox = useOutcomeFocus(run.uploading);

  return (
    <Card data-view="sftp" className={cn(run.uploading && "glow-active")}>
      <CardHeader>
        <div className="flex items-center gap-3">
          <UploadCloud className="h-6 w-6 text-indigo-400" aria-hidden />
          <div className="flex flex-col gap-1">
            <CardTitle>{t("sftp.title")}</CardTitle>
            <CardDescription>{t("sftp.description")}</CardDescription>
          </div>
        </div>
      </CardHeader>

      <CardContent className="flex flex-col gap-4">
        <div className="grid grid-cols-4 gap-3">
          {row("server")}
          {values.port.port === null && (
            <p id="sftp-port-error" lang="en" dir="auto" data-port-error className="col-span-4 -mt-1 text-xs text-red-400">
              {portRangeError}
            </p>
          )}
        </div>

        <div className="grid grid-cols-2 gap-3">{row("login")}</div>

        <Field label={t("sftp.localPath")} htmlFor="local-path">
          <div className="flex gap-2">
            <input
              id="local-path"
              dir="ltr"
              ref={localPathField}
              name="localPath"
              value={values.localPath}
              title={values.localPath || undefined}
              onChange={(e) => form.edit("localPath", e.target.value)}
              lang="en"
              placeholder="Absolute path to ISO file or chunk folder"
              spellCheck={false}
              autoComplete="off"
              className={cn(fieldClass, "font-mono")}
            />
            <Button
              variant="outline"
              size="icon"
              className="h-10 w-10 shrink-0"
              title={t("sftp.selectFile")}
              aria-label={t("sftp.selectFile")}
              data-select-file
              onClick={() => void form.choose(false)}
            >
              <FileUp className="h-4 w-4" aria-hidden />
            </Button>
            <Button
              variant="outline"
              size="icon"
              className="h-10 w-10 shrink-0"
              title={t("sftp.selectFolder")}
              aria-label={t("sftp.selectFolder")}
              data-select-folder
              onClick={() => void form.choose(true)}
            >
              <FolderOpen className="h-4 w-4" aria-hidden />
            </Button>
          </div>
        </Field>

        {row("remote")}

        {/* Read out politely: the upload starting, then its success. A failure is an
            alert of its own. */}
        <div role="status" className="sr-only" data-upload-announcer>
          {run.uploading ? t("sftp.statusText") : run.result ? t("sftp.successTitle") : ""}
        </div>

        {activity && (
          <div className="flex flex-col gap-3" data-upload-activity>
            {run.uploading && !progress && (
              <p className="flex items-center gap-2 text-sm text-zinc-300" data-upload-status>
                <LoaderCircle className="h-4 w-4 animate-spin text-indigo-400" aria-hidden />
                {t("sftp.statusText")}
              </p>
            )}
            {progress && (
              <div className="flex flex-col gap-2" data-upload-progress>
                {/* The word in the page's language; the file and the figures left to right. */}
                <div className="flex items-center justify-between gap-3 text-sm text-zinc-300">
                  <span className="flex min-w-0">
                    <span className="shrink-0 whitespace-pre" data-upload-label>
                      {`${t("sftp.uploadingFile")} `}
                    </span>
                    {/* Cut at its start: the end tells one part from the next. Its end
                        (the left, in this direction) is where a short path starts. */}
                    <span
                      lang="en"
                      className="min-w-0 truncate text-end font-mono text-zinc-100 [direction:rtl]"
                      title={progress.current_file}
                      data-upload-file
                    >
                      <bdi dir="ltr">{progress.current_file}</bdi>
                    </span>
                  </span>
                  <span dir="ltr" lang="en" className="shrink-0 font-mono text-xs text-zinc-400" data-upload-figures>
                    {progressFigures(progress)}
                  </span>
                </div>
                <Progress value={progress.percentage} label={t("sftp.progress")} />
              </div>
            )}
            {run.error && (
              <div
                ref={outcomeBox}
                role="alert"
                tabIndex={-1}
                aria-labelledby="upload-error-title"
                className="flex gap-3 rounded-lg border border-red-500/30 bg-red-500/10 p-4 outline-none focus-visible:ring-2 focus-visible:ring-ring"
                data-upload-error
              >
                <CircleAlert className="h-5 w-5 shrink-0 text-red-400" aria-hidden />
                <div className="flex min-w-0 flex-col gap-1">
                  <p id="upload-error-title" className="text-sm font-semibold text-red-300">
                    {t("sftp.errorTitle")}
                  </p>
                  {/* Selectable, and reachable by Tab: a host-key refusal ends with the
                      commands that add the key. */}
                  <p
                    lang="en"
                    dir="auto"
                    tabIndex={0}
                    onFocus={(event) => window.getSelection()?.selectAllChildren(event.currentTarget)}
                    className="select-text whitespace-pre-wrap break-words rounded font-mono text-xs text-red-200 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                    data-upload-error-text
                  >
                    {run.error}
                  </p>
                </div>
              </div>
            )}
            {run.result && (
              <div
                ref={outcomeBox}
                tabIndex={-1}
                aria-labelledby="upload-success-title"
                aria-describedby="upload-result"
                className="flex gap-3 rounded-lg border border-emerald-500/30 bg-emerald-500/10 p-4 outline-none focus-visible:ring-2 focus-visible:ring-ring"
                data-upload-success
              >
                <CircleCheck className="h-5 w-5 shrink-0 text-emerald-400" aria-hidden />
                <div className="flex min-w-0 flex-col gap-1">
                  <p id="upload-success-title" className="text-sm font-semibold text-emerald-300">
                    {t("sftp.successTitle")}
                  </p>
                  <p id="upload-result" lang="en" dir="auto" className="break-words text-sm text-emerald-100" data-upload-result>
                    {run.result}
                  </p>
                </div>
              </div>
            )}
          </div>
        )}
      </CardContent>

      <CardFooter>
        <Button variant="glow" size="lg" className="w-full" disabled={!ready} onClick={form.start} data-start-upload>
          {run.uploading ? (
            <>
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />
              {t("sftp.uploading")}
            </>
          ) : (
            <>
              <Play className="h-4 w-4 rtl:-scale-x-100" aria-hidden />
              {t("sftp.uploadBtn")}
            </>
          )}
        </Button>
      </CardFooter>
    </Card>
  );
}

// When an upload ends, the focus goes to its outcome (the success or the error box),
// brought into view whole, if the upload had left it nowhere: the start button that had
// it was disabled meanwhile. A focus put somewhere else since stays there.
function useOutcomeFocus(uploading: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const was = useRef(uploading);
  useEffect(() => {
    const ended = was.current && !uploading;
    was.current = uploading;
    const el = box.current;
    if (!ended || !el) return;
    const focused = document.activeElement;
    const adrift = !focused || focused === document.body || (focused instanceof HTMLElement && focused.matches("[data-start-upload]"));
    if (!adrift) return;
    el.focus({ preventScroll: true });
    el.scrollIntoView({ block: "nearest" });
  }, [uploading]);
  return box;
}
