// The Release Builder view. For now it shows the workspace the builds will use; the
// channel, profile, format and pipeline controls come with the builder itself.
import { Package } from "lucide-react";
import { useTranslation } from "react-i18next";

import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import type { PageState } from "../state/page-state";

export interface ViewProps {
  state: PageState;
}

export function ReleaseBuilderView({ state }: ViewProps) {
  const { t } = useTranslation();
  return (
    <Card data-view="builder">
      <CardHeader>
        <div className="flex items-center gap-3">
          <Package className="h-6 w-6 text-indigo-400" aria-hidden />
          <div className="flex flex-col gap-1">
            <CardTitle>{t("query.title")}</CardTitle>
            <CardDescription>{t("query.description")}</CardDescription>
          </div>
        </div>
      </CardHeader>
      <CardContent>
        <div className="flex flex-col gap-2">
          <label className="text-sm font-medium text-zinc-300" htmlFor="workspace-path">
            {t("query.buildPathLabel")}
          </label>
          <input
            id="workspace-path"
            readOnly
            value={state.stagingDir}
            className="select-path h-10 rounded-lg border border-input bg-zinc-900/70 px-3 font-mono text-sm text-zinc-200"
          />
        </div>
      </CardContent>
    </Card>
  );
}
