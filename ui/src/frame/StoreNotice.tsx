// Above the view, in sight whatever the view is scrolled to: that settings are not being
// kept, or were reset, and why. The region is there from the first render and empty
// until there is something to say, so that what appears in it is announced.
import { TriangleAlert } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";

import type { StoreNotices } from "../lib/store-notices";

export function StoreNotice({ notices }: { notices: StoreNotices }) {
  const { t } = useTranslation();
  const current = useSyncExternalStore(notices.subscribe, notices.snapshot);
  // What was known before the region was on screen is put in it after: a region that
  // arrives with its text is not always read out.
  const [shown, setShown] = useState(false);
  useEffect(() => setShown(true), []);
  const items = shown
    ? [
        current.reset !== null && { id: "reset", text: t("settings.storeReset"), why: current.reset },
        current.refused !== null && { id: "refused", text: t("settings.storeRefused"), why: current.refused },
      ].filter((item) => item !== false)
    : [];
  return (
    // However long the words, the view keeps most of the window: past a third of it the
    // notices scroll.
    <div
      role="alert"
      data-store-notices
      className={items.length ? "scroll-y flex max-h-[33vh] shrink-0 flex-col overflow-y-auto border-b border-amber-700/50 bg-amber-950/60" : ""}
    >
      {items.map(({ id, text, why }) => (
        <div key={id} className="flex gap-2.5 px-5 py-2 text-sm text-amber-200" data-store-notice={id}>
          <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0 text-amber-400" aria-hidden />
          <div className="flex min-w-0 flex-col gap-0.5">
            <p>{text}</p>
            {/* The store's or the program's own words. */}
            <p lang="en" dir="auto" className="break-words font-mono text-[11px] leading-snug text-amber-300/80" data-store-notice-why>
              {why}
            </p>
          </div>
        </div>
      ))}
    </div>
  );
}
