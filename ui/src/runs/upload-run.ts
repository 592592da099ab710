// The page's one SFTP upload, kept by App outside the view: the view is discarded when
// the user switches to the builder, the upload goes on in the program, and a view shown
// again must see it (and must not start a second one beside it).
import { errorText, invoke, listen } from "../bridge";
import { captureEvent, type EventProperties, type Secrets } from "../lib/analytics";
import { consoleLine } from "../lib/console-line";
import { isSftpProgress, uploadArguments, type SftpProgress, type UploadForm } from "../lib/sftp-form";
import { pageStore, storageKeys, type KeyValueStore } from "../lib/storage";

export interface UploadSnapshot {
  // From Start until the command answers; the view shows the status text meanwhile.
  uploading: boolean;
  error: string;
  result: string;
  // The last "sftp-progress" payload; it stays beside the outcome.
  progress: SftpProgress | null;
}

export interface UploadRunDeps {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  captureEvent: (event: string, properties: EventProperties, secrets: Secrets) => Promise<void>;
  storage: () => KeyValueStore;
  log: (...args: unknown[]) => void;
  errorText: (error: unknown) => string;
}

export interface UploadRun {
  // For useSyncExternalStore: the same object until something changes.
  subscribe(listener: () => void): () => void;
  snapshot(): UploadSnapshot;
  // Starts an upload of a ready form; null (and nothing done) while one runs. The
  // promise settles once the outcome is on the snapshot; it never rejects.
  start(form: UploadForm): Promise<void> | null;
  // Keeps "sftp-progress" subscribed until the returned release is called: the view
  // holds it while shown, each upload while it runs.
  hold(): () => void;
  // Another file was chosen: the last upload's outcome and progress are not about it and
  // go. A running upload keeps its own.
  clearOutcome(): void;
}

const idle: UploadSnapshot = { uploading: false, error: "", result: "", progress: null };

export function createUploadRun(deps: UploadRunDeps): UploadRun {
  let current = idle;
  const listeners = new Set<() => void>();
  const update = (change: Partial<UploadSnapshot>) => {
    current = { ...current, ...change };
    for (const listener of listeners) listener();
  };

  // One subscription to the program's events for all holders. `generation` tells a
  // subscription that arrives after its holders are gone (or were replaced) to go.
  let holders = 0;
  let generation = 0;
  let unlisten: (() => void) | null = null;
  let subscribed: Promise<void> = Promise.resolve();
  const onProgress = (event: { payload: unknown }) => {
    if (isSftpProgress(event.payload)) update({ progress: event.payload });
  };
  const subscribe = () => {
    const mine = ++generation;
    subscribed = deps.listen("sftp-progress", onProgress).then(
      (stop) => {
        if (mine === generation) unlisten = stop;
        else stop();
      },
      (error) => deps.log("Failed to listen for SFTP progress:", error),
    );
  };
  const unsubscribe = () => {
    generation++;
    unlisten?.();
    unlisten = null;
  };
  const hold = () => {
    if (++holders === 1) subscribe();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--holders === 0) unsubscribe();
    };
  };

  // Remembered for the next time the view is shown; a storage that refuses the write
  // must not stop the upload.
  const remember = (args: ReturnType<typeof uploadArguments>) => {
    try {
      const store = deps.storage();
      store.setItem(storageKeys.sftpHost, args.host);
      store.setItem(storageKeys.sftpPort, String(args.port));
      store.setItem(storageKeys.sftpUsername, args.username);
      store.setItem(storageKeys.sftpRemoteDir, args.remoteDir);
    } catch (error) {
      deps.log("Failed to remember the SFTP connection:", error);
    }
  };

  async function run(form: UploadForm): Promise<void> {
    const release = hold();
    const args = uploadArguments(form);
    remember(args);
    // What an error text may name that must not leave with it.
    const secrets: Secrets = {
      host: args.host,
      username: args.username,
      remoteDir: args.remoteDir,
      localPaths: [args.localPath],
    };
    void deps.captureEvent("SFTP Upload Started", { host: args.host, port: args.port, remote_dir: args.remoteDir }, secrets);
    // The first progress event must find the page listening.
    await subscribed;
    try {
      const reply = await deps.invoke("sftp_upload", args);
      // The server's words may reach both texts: shown with their control characters escaped.
      update({ uploading: false, result: consoleLine(typeof reply === "string" ? reply : JSON.stringify(reply)) });
      void deps.captureEvent("SFTP Upload Success", { host: args.host }, secrets);
    } catch (error) {
      const text = deps.errorText(error);
      update({ uploading: false, error: consoleLine(text) });
      void deps.captureEvent("SFTP Upload Failed", { error: text }, secrets);
    } finally {
      release();
    }
  }

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => current,
    start(form) {
      if (current.uploading) return null;
      update({ uploading: true, error: "", result: "", progress: null });
      return run(form);
    },
    hold,
    clearOutcome() {
      if (!current.uploading && current !== idle) update(idle);
    },
  };
}

// The page's upload, wired to the program, the page's analytics and its local storage.
export function createPageUploadRun(): UploadRun {
  return createUploadRun({
    invoke: (command, args) => invoke(command, args),
    listen: (event, handler) => listen(event, handler),
    captureEvent,
    storage: pageStore,
    log: (...args) => console.error(...args),
    errorText,
  });
}
