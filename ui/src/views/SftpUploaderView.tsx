// The SFTP Uploader view: a connection form over the page's one upload (kept by App, so a
// running upload and its progress outlive the view), the path following the last build.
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
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { openDialog } from "../bridge";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "../components/ui/card";
import { Progress } from "../components/ui/progress";
import {
  editPort,
  portRangeError,
  progressFigures,
  readyToUpload,
  rememberedConnection,
  type FormFields,
} from "../lib/sftp-form";
import { cn } from "../lib/utils";
import type { UploadRun } from "../runs/upload-run";
import { uploadPathFor, type PageState } from "../state/page-state";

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

export function SftpUploaderView({ state, upload }: SftpUploaderViewProps) {
  const { t } = useTranslation();
  const run = useSyncExternalStore(upload.subscribe, upload.snapshot);

  // Fresh each time the view is shown: the remembered connection, never a password.
  const [remembered] = useState(() => rememberedConnection(window.localStorage));
  const [host, setHost] = useState(remembered.host);
  const [port, setPort] = useState(remembered.port);
  const [username, setUsername] = useState(remembered.username);
  const [password, setPassword] = useState("");
  const [remoteDir, setRemoteDir] = useState(remembered.remoteDir);
  const [localPath, setLocalPath] = useState(() => uploadPathFor(state));

  // Progress reaches the page while the view is shown (and while an upload runs).
  useEffect(() => upload.hold(), [upload]);

  // The output of the last build replaces whatever was typed, when the view is shown and
  // whenever a build or the build folders change.
  const { completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir } = state;
  useEffect(() => {
    setLocalPath(uploadPathFor({ completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir }));
  }, [completedFormat, completedPatchFormat, stagingDir, isoPath, chunkDir]);

  const choose = async (directory: boolean) => {
    try {
      const chosen = await openDialog({
        directory,
        title: t(directory ? "sftp.selectLocalFolder" : "sftp.selectLocalPath"),
      });
      if (chosen) setLocalPath(chosen);
    } catch (error) {
      console.error(directory ? "Error selecting folder:" : "Error selecting path:", error);
    }
  };

  const fields: FormFields = { host, port: port.port, username, password, localPath, remoteDir };
  const ready = readyToUpload(fields) && !run.uploading;
  const start = () => {
    if (readyToUpload(fields)) void upload.start(fields);
  };

  const progress = run.progress;
  const activity = run.uploading || run.error !== "" || run.result !== "" || progress !== null;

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
          <div className="col-span-3">
            <Field label={t("sftp.host")} htmlFor="sftp-host" icon={<Server className="h-3.5 w-3.5" aria-hidden />}>
              <input
                id="sftp-host"
                name="host"
                value={host}
                onChange={(e) => setHost(e.target.value)}
                placeholder="e.g. staging.example.net or 192.168.1.10"
                spellCheck={false}
                autoComplete="off"
                className={fieldClass}
              />
            </Field>
          </div>
          <div className="col-span-1">
            <Field label={t("sftp.port")} htmlFor="sftp-port">
              {/* Text rather than the engine's number field: what was typed stays visible
                  and is read by the page's own rule in every engine. */}
              <input
                id="sftp-port"
                name="port"
                inputMode="numeric"
                value={port.text}
                onChange={(e) => setPort(editPort(e.target.value))}
                placeholder="22"
                autoComplete="off"
                aria-invalid={port.port === null}
                aria-describedby={port.port === null ? "sftp-port-error" : undefined}
                className={cn(fieldClass, port.port === null && "border-red-500/70")}
              />
            </Field>
          </div>
          {port.port === null && (
            <p id="sftp-port-error" data-port-error className="col-span-4 -mt-1 text-xs text-red-400">
              {portRangeError}
            </p>
          )}
        </div>

        <div className="grid grid-cols-2 gap-3">
          <Field label={t("sftp.username")} htmlFor="sftp-username" icon={<User className="h-3.5 w-3.5" aria-hidden />}>
            <input
              id="sftp-username"
              name="username"
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              placeholder="e.g. sftpuser"
              spellCheck={false}
              autoComplete="off"
              className={fieldClass}
            />
          </Field>
          <Field label={t("sftp.password")} htmlFor="sftp-password" icon={<Lock className="h-3.5 w-3.5" aria-hidden />}>
            <input
              id="sftp-password"
              name="password"
              type="password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              placeholder="••••••••"
              autoComplete="off"
              className={fieldClass}
            />
          </Field>
        </div>

        <Field label={t("sftp.localPath")} htmlFor="local-path">
          <div className="flex gap-2">
            <input
              id="local-path"
              name="localPath"
              value={localPath}
              onChange={(e) => setLocalPath(e.target.value)}
              placeholder="Absolute path to ISO file or chunk folder"
              spellCheck={false}
              autoComplete="off"
              className={cn(fieldClass, "font-mono")}
            />
            <Button variant="outline" size="icon" className="h-10 w-10 shrink-0" title="Select File" aria-label="Select File" data-select-file onClick={() => void choose(false)}>
              <FileUp className="h-4 w-4" aria-hidden />
            </Button>
            <Button variant="outline" size="icon" className="h-10 w-10 shrink-0" title="Select Folder" aria-label="Select Folder" data-select-folder onClick={() => void choose(true)}>
              <FolderOpen className="h-4 w-4" aria-hidden />
            </Button>
          </div>
        </Field>

        <Field label={t("sftp.remoteDir")} htmlFor="sftp-remote-dir">
          <input
            id="sftp-remote-dir"
            name="remoteDir"
            value={remoteDir}
            onChange={(e) => setRemoteDir(e.target.value)}
            placeholder="e.g. /var/sftp/uploads/ or /"
            spellCheck={false}
            autoComplete="off"
            className={cn(fieldClass, "font-mono")}
          />
        </Field>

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
                <div className="flex items-center justify-between gap-3 text-sm text-zinc-300">
                  <span className="min-w-0 truncate">
                    Uploading: <span className="font-mono text-zinc-100" data-upload-file>{progress.current_file}</span>
                  </span>
                  <span className="shrink-0 font-mono text-xs text-zinc-400" data-upload-figures>
                    {progressFigures(progress)}
                  </span>
                </div>
                <Progress value={progress.percentage} />
              </div>
            )}
            {run.error && (
              <div className="flex gap-3 rounded-lg border border-red-500/30 bg-red-500/10 p-4" data-upload-error>
                <CircleAlert className="h-5 w-5 shrink-0 text-red-400" aria-hidden />
                <div className="flex min-w-0 flex-col gap-1">
                  <p className="text-sm font-semibold text-red-300">{t("sftp.errorTitle")}</p>
                  {/* Selectable: a host-key refusal ends with the command that adds the key. */}
                  <p className="select-text whitespace-pre-wrap break-words font-mono text-xs text-red-200" data-upload-error-text>
                    {run.error}
                  </p>
                </div>
              </div>
            )}
            {run.result && (
              <div className="flex gap-3 rounded-lg border border-emerald-500/30 bg-emerald-500/10 p-4" data-upload-success>
                <CircleCheck className="h-5 w-5 shrink-0 text-emerald-400" aria-hidden />
                <div className="flex min-w-0 flex-col gap-1">
                  <p className="text-sm font-semibold text-emerald-300">{t("sftp.successTitle")}</p>
                  <p className="break-words text-sm text-emerald-100" data-upload-result>
                    {run.result}
                  </p>
                </div>
              </div>
            )}
          </div>
        )}
      </CardContent>

      <CardFooter>
        <Button variant="glow" size="lg" className="w-full" disabled={!ready} onClick={start} data-start-upload>
          {run.uploading ? (
            <>
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />
              {t("sftp.uploading")}
            </>
          ) : (
            <>
              <Play className="h-4 w-4" aria-hidden />
              {t("sftp.uploadBtn")}
            </>
          )}
        </Button>
      </CardFooter>
    </Card>
  );
}
