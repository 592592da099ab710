// The sidebar: brand, the two views, the language of the page and the way to Preferences.
import { Globe, Package, Settings, UploadCloud } from "lucide-react";
import { spring } from "motion";
import { animate } from "motion/mini";
import { useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";

import logo from "../assets/logo.svg";
import { sidebarLanguages } from "../i18n/languages";
import { primarySubtag } from "../lib/storage";
import { appVersion } from "./constants";

export type ViewId = "builder" | "sftp";

const views: { id: ViewId; label: string; icon: typeof Package }[] = [
  { id: "builder", label: "nav.builder", icon: Package },
  { id: "sftp", label: "nav.sftp", icon: UploadCloud },
];

export interface SidebarProps {
  active: ViewId;
  onSelect: (view: ViewId) => void;
  onLanguage: (code: string) => void;
  onPreferences: () => void;
}

export function Sidebar({ active, onSelect, onLanguage, onPreferences }: SidebarProps) {
  const { t, i18n } = useTranslation();
  const current = primarySubtag(i18n.language) || "en";
  const navRef = useRef<HTMLElement>(null);
  const pillRef = useRef<HTMLSpanElement>(null);
  const previous = useRef<ViewId>(active);

  // The highlight pill sits in the active entry; when the view changes it springs over
  // from the entry it left. Nothing is measured before the first paint.
  useLayoutEffect(() => {
    const from = previous.current;
    previous.current = active;
    const pill = pillRef.current;
    const nav = navRef.current;
    if (from === active || !pill || !nav) return;
    const left = nav.querySelector<HTMLElement>(`[data-nav="${from}"]`);
    const entered = nav.querySelector<HTMLElement>(`[data-nav="${active}"]`);
    if (!left || !entered) return;
    const controls = animate(
      pill,
      {
        transform: [`translateY(${left.offsetTop - entered.offsetTop}px)`, "translateY(0px)"],
        height: [`${left.offsetHeight}px`, `${entered.offsetHeight}px`],
      },
      { type: spring, stiffness: 380, damping: 30 },
    );
    // Back to filling its entry, whatever size a later language gives it.
    void controls.finished.then(() => {
      pill.style.transform = "";
      pill.style.height = "";
    });
  }, [active]);
  return (
    <aside className="flex h-full w-56 shrink-0 flex-col border-e border-border bg-zinc-950/80 px-3 py-5">
      <div className="flex items-center gap-3 px-2">
        <div className="flex h-10 w-10 items-center justify-center rounded-lg border border-indigo-500/30 bg-zinc-900 p-1.5 shadow-[0_0_12px_-4px_#6366f1]">
          <img src={logo} alt="Orvane" className="h-full w-full" />
        </div>
        <div className="flex flex-col">
          <span className="text-base font-semibold tracking-tight">Orvane</span>
          <span className="text-xs text-zinc-400">{t("branding.subtitle", { version: appVersion })}</span>
        </div>
      </div>

      <nav ref={navRef} className="relative mt-8 flex flex-col gap-1" aria-label={t("nav.views")}>
        {views.map(({ id, label, icon: Icon }) => {
          const selected = id === active;
          return (
            <button
              key={id}
              type="button"
              data-nav={id}
              aria-current={selected ? "page" : undefined}
              onClick={() => onSelect(id)}
              className={
                "relative flex min-h-10 items-center gap-3 rounded-lg px-3 py-2 text-start text-sm leading-tight font-medium transition-colors " +
                (selected ? "text-zinc-50" : "text-zinc-400 hover:text-zinc-200")
              }
            >
              {selected && (
                <span
                  ref={pillRef}
                  aria-hidden
                  data-nav-pill
                  className="pointer-events-none absolute inset-x-0 top-0 h-full rounded-lg border border-indigo-500/20 bg-indigo-500/10"
                />
              )}
              <Icon className={"relative h-4 w-4 shrink-0" + (selected ? " text-indigo-400" : "")} aria-hidden />
              <span className="relative">{t(label)}</span>
            </button>
          );
        })}
      </nav>

      <div className="mt-auto flex items-center gap-2 px-2">
        <Globe className="h-4 w-4 text-zinc-400" aria-hidden />
        <select
          aria-label={t("nav.language")}
          title={t("nav.language")}
          data-sidebar-language
          value={current}
          onChange={(event) => onLanguage(event.target.value)}
          className="h-8 flex-1 rounded-md border border-input bg-zinc-900 px-2 text-xs text-zinc-200"
        >
          {sidebarLanguages.map((code) => (
            <option key={code} value={code}>
              {code.toUpperCase()}
            </option>
          ))}
        </select>
        <button
          type="button"
          title={t("settings.title")}
          aria-label={t("settings.title")}
          data-open-preferences
          onClick={onPreferences}
          className="flex h-8 w-8 items-center justify-center rounded-md text-zinc-400 transition-colors hover:bg-zinc-800 hover:text-zinc-100"
        >
          <Settings className="h-4 w-4" aria-hidden />
        </button>
      </div>
    </aside>
  );
}
