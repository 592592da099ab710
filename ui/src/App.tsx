// The page's root: the sidebar, the one view shown, Preferences, the update toast, and
// the start-up that resolves the build folders, reports the start and checks for updates.
import { useCallback, useEffect, useReducer, useState } from "react";
import { useTranslation } from "react-i18next";

import { checkForUpdate, installUpdate, relaunch, storageState } from "./bridge";
import { PreferencesDialog } from "./frame/PreferencesDialog";
import { Sidebar, type ViewId } from "./frame/Sidebar";
import { StoreNotice } from "./frame/StoreNotice";
import { UpdateToast } from "./frame/UpdateToast";
import { appVersion } from "./frame/constants";
import { captureEvent } from "./lib/analytics";
import { pageStore, readPreferences, savePreferences, storageKeys, type Preferences } from "./lib/storage";
import { storeNotices } from "./lib/store-notices";
import {
  initialUpdateState,
  installAndRelaunch,
  manualCheck,
  silentCheck,
  updateReducer,
  type Updater,
} from "./lib/updates";
import { createPageUploadRun } from "./runs/upload-run";
import { createPageBuilderRun } from "./runs/builder-run";
import { usePageState } from "./state/page-state";
import { ReleaseBuilderView } from "./views/ReleaseBuilderView";
import { SftpUploaderView } from "./views/SftpUploaderView";

const updater: Updater = { check: checkForUpdate, install: installUpdate, relaunch };
const logError = (...args: unknown[]) => console.error(...args);

export function App() {
  const { i18n } = useTranslation();
  const state = usePageState();
  // Outlives the SFTP view, so an upload and its progress survive a switch of views.
  const [upload] = useState(createPageUploadRun);
  // A build outlives the view that started it: leaving the view keeps the chain and
  // its console, and no second chain starts while one runs.
  const [builderRun] = useState(createPageBuilderRun);
  const [view, setView] = useState<ViewId>("builder");
  const [preferencesOpen, setPreferencesOpen] = useState(false);
  // Boot seeded the preferences and switched to the stored language before this first
  // render.
  const [working, setWorking] = useState<Preferences>(() => readPreferences(pageStore()));
  const [updates, dispatch] = useReducer(updateReducer, initialUpdateState);
  const { setStagingDir, setIsoPath, setChunkDir } = state;

  useEffect(() => {
    import("./paths")
      .then((paths) => paths.standardDirectories())
      .then((dirs) => {
        setStagingDir(dirs.stagingDir);
        setIsoPath(dirs.isoPath);
        setChunkDir(dirs.chunkDir);
      })
      .catch((error) => logError("Failed to resolve standard directories:", error));
    // A store the program found damaged was replaced before the page started: the
    // person is told that the settings start over, and why.
    storageState()
      .then((found) => found && storeNotices.reset(found.reset))
      .catch((error) => logError("Failed to ask for the state of local storage:", error));

    // Only after the seeding: a first start (analytics off) sends nothing.
    const preferences = readPreferences(pageStore());
    void captureEvent("App Started", {
      version: appVersion,
      auto_update_enabled: preferences.autoUpdateCheck,
      proxy_configured: preferences.httpProxy.trim() !== "",
    });
    if (preferences.autoUpdateCheck) void silentCheck(updater, dispatch, logError);
    // The test drivers wait for this mark: the first render is on screen.
    document.documentElement.dataset.ovReady = "1";
  }, [setStagingDir, setIsoPath, setChunkDir]);

  const chooseLanguage = useCallback(
    (code: string) => {
      void i18n.changeLanguage(code);
      pageStore().setItem(storageKeys.preferredLanguage, code);
      void captureEvent("Preferences Updated", { language: code });
    },
    [i18n],
  );

  const openPreferences = useCallback(() => {
    setWorking(readPreferences(pageStore()));
    dispatch({ type: "dialogOpened" });
    setPreferencesOpen(true);
  }, []);

  const savePreferencesAndClose = useCallback(() => {
    const saved = savePreferences(pageStore(), working);
    void i18n.changeLanguage(saved.language);
    setPreferencesOpen(false);
    // After the opt-in is stored: switching analytics on reports the change, switching
    // it off does not.
    void captureEvent("Preferences Updated", {
      auto_update_check: saved.autoUpdateCheck,
      telemetry_opt_in: saved.telemetryOptIn,
      http_proxy: saved.httpProxy !== "" ? "configured" : "none",
      language: saved.language,
    });
  }, [i18n, working]);

  const install = useCallback(() => void installAndRelaunch(updater, dispatch, logError), []);

  return (
    <div className="select-none-frame flex h-full w-full">
      <Sidebar active={view} onSelect={setView} onLanguage={chooseLanguage} onPreferences={openPreferences} />
      <div className="flex min-w-0 flex-1 flex-col">
        <StoreNotice notices={storeNotices} />
        <main className="scroll-y relative min-h-0 flex-1 overflow-y-auto bg-[radial-gradient(ellipse_at_top,rgba(99,102,241,0.12),transparent_60%)]">
          <div className="mx-auto w-full max-w-3xl px-8 py-10">
            {view === "builder" ? (
              <ReleaseBuilderView state={state} run={builderRun} />
            ) : (
              <SftpUploaderView state={state} upload={upload} />
            )}
          </div>
        </main>
      </div>
      {updates.toast && (
        <UpdateToast
          update={updates.toast}
          installing={updates.installing}
          lastError={updates.lastError}
          onLater={() => dispatch({ type: "toastHidden" })}
          onInstall={install}
        />
      )}
      {preferencesOpen && (
        <PreferencesDialog
          working={working}
          onChange={setWorking}
          updates={updates}
          onCheckNow={() => void manualCheck(updater, dispatch, logError)}
          onInstall={install}
          onCancel={() => setPreferencesOpen(false)}
          onSave={savePreferencesAndClose}
        />
      )}
    </div>
  );
}
