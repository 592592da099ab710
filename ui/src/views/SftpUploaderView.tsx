// The SFTP Uploader view. For now it shows what an upload would send (the output of the
// last completed build); the connection form and the upload come with the uploader.
import { UploadCloud } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { uploadPathFor } from "../state/page-state";
import type { ViewProps } from "./ReleaseBuilderView";

export function SftpUploaderView({ state }: ViewProps) {
  const { t } = useTranslation();
  return (
    <Card data-view="sftp">
      <CardHeader>
        <div className="flex items-center gap-3">
          <UploadCloud className="h-6 w-6 text-indigo-400" aria-hidden />
          <div className="flex flex-col gap-1">
            <CardTitle>{t("sftp.title")}</CardTitle>
            <CardDescription>{t("sftp.description")}</CardDescription>
          </div>
        </div>
      </CardHeader>
      <CardContent>
        <div className="flex flex-col gap-2">
          <label className="text-sm font-medium text-zinc-300" htmlFor="local-path">
            {t("sftp.localPath")}
          </label>
          <input
            id="local-path"
            readOnly
            value={uploadPathFor(state)}
            className="h-10 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-sm text-zinc-200"
          />
        </div>
      </CardContent>
    </Card>
  );
}
