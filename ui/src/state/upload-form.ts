// The SFTP Uploader's form: the connection it starts from (never a password), the local
// path that follows the last build, the dialogs that choose one, and the upload handed to
// the page's one upload run. One form per showing of the view. A file or folder the
// person chooses or types ends the display of the last upload's outcome.
import i18next from "i18next";

import { openDialog, type OvDialogOptions } from "../bridge";
import { editPort, leavePort, readyToUpload, rememberedConnection, type FormFields, type PortField } from "../lib/sftp-form";
import { pageStore, type KeyValueStore } from "../lib/storage";
import type { UploadRun } from "../runs/upload-run";
import { uploadPathFor, type PageState } from "./page-state";

// The fields typed as they stand; the port has its own rule.
export type TextFieldName = "host" | "username" | "password" | "localPath" | "remoteDir";

export interface UploadFormSnapshot extends Record<TextFieldName, string> {
  port: PortField;
}

// What the local path follows.
export type BuildOutputs = Pick<PageState, "completedFormat" | "completedPatchFormat" | "stagingDir" | "isoPath" | "chunkDir">;

export interface UploadFormDeps {
  storage: () => KeyValueStore;
  openDialog: (options: OvDialogOptions) => Promise<string | null>;
  log: (...args: unknown[]) => void;
  text: (key: string) => string;
  upload: UploadRun;
}

export interface UploadForm {
  subscribe(listener: () => void): () => void;
  snapshot(): UploadFormSnapshot;
  edit(name: TextFieldName, value: string): void;
  editPort(text: string): void;
  // Focus has left the port field: it shows the port it stands for.
  leavePort(): void;
  // The output of the last build replaces whatever was typed.
  followBuild(outputs: BuildOutputs): void;
  choose(directory: boolean): Promise<void>;
  fields(): FormFields;
  // Starts the upload when the form is ready; a running one is left alone.
  start(): void;
}

export function createUploadForm(deps: UploadFormDeps, outputs: BuildOutputs): UploadForm {
  const remembered = rememberedConnection(deps.storage());
  let current: UploadFormSnapshot = {
    host: remembered.host,
    port: remembered.port,
    username: remembered.username,
    password: "",
    localPath: uploadPathFor(outputs),
    remoteDir: remembered.remoteDir,
  };
  const listeners = new Set<() => void>();
  const set = (change: Partial<UploadFormSnapshot>) => {
    current = { ...current, ...change };
    for (const listener of listeners) listener();
  };
  const fields = (): FormFields => ({ ...current, port: current.port.port });

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    snapshot: () => current,
    edit(name, value) {
      if (name === "localPath" && value !== current.localPath) deps.upload.clearOutcome();
      set({ [name]: value });
    },
    editPort: (text) => set({ port: editPort(text) }),
    leavePort: () => set({ port: leavePort(current.port) }),
    followBuild: (next) => set({ localPath: uploadPathFor(next) }),
    async choose(directory) {
      try {
        const chosen = await deps.openDialog({
          directory,
          title: deps.text(directory ? "sftp.selectLocalFolder" : "sftp.selectLocalPath"),
        });
        if (chosen) {
          deps.upload.clearOutcome();
          set({ localPath: chosen });
        }
      } catch (error) {
        deps.log(directory ? "Error selecting folder:" : "Error selecting path:", error);
      }
    },
    fields,
    start() {
      const form = fields();
      if (readyToUpload(form)) void deps.upload.start(form);
    },
  };
}

// The form of one showing of the view, over the program's dialogs and the page's storage.
export function createPageUploadForm(upload: UploadRun, outputs: BuildOutputs): UploadForm {
  return createUploadForm(
    {
      storage: pageStore,
      openDialog,
      log: (...args) => console.error(...args),
      text: (key) => i18next.t(key),
      upload,
    },
    outputs,
  );
}
