// The SFTP form over a scripted dialog and upload: where it starts from, what replaces the
// local path, and when an upload is handed on.
import { describe, expect, it } from "vitest";

import type { UploadForm as UploadFields } from "../lib/sftp-form";
import type { KeyValueStore } from "../lib/storage";
import type { UploadRun } from "../runs/upload-run";
import { createUploadForm, type BuildOutputs } from "./upload-form";

const noBuild: BuildOutputs = { completedFormat: "", completedPatchFormat: "", stagingDir: "/d/b", isoPath: "/d/b-offline.iso", chunkDir: "/d/b-chunks" };

function rig(stored: Record<string, string> = {}, answers: (string | null | Error)[] = []) {
  const items = new Map(Object.entries(stored));
  const store: KeyValueStore = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
  const dialogs: unknown[] = [];
  const log: string[] = [];
  const uploads: UploadFields[] = [];
  const cleared: string[] = [];
  let form: ReturnType<typeof createUploadForm>;
  const upload = {
    start: (fields: UploadFields) => (uploads.push(fields), Promise.resolve()),
    // What the path was when the last upload's outcome was cleared.
    clearOutcome: () => cleared.push(form.snapshot().localPath),
  } as unknown as UploadRun;
  form = createUploadForm(
    {
      storage: () => store,
      async openDialog(options) {
        dialogs.push(options);
        const answer = answers.shift() ?? null;
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
      log: (...args) => log.push(args.join(" ")),
      text: (key) => `<${key}>`,
      upload,
    },
    noBuild,
  );
  return { form, dialogs, log, uploads, cleared };
}

describe("the upload form", () => {
  it("starts from the remembered connection and the build's ISO, never a password", () => {
    const { form } = rig({ ov_builder_sftp_host: "h.example", ov_builder_sftp_port: "2222", ov_builder_sftp_username: "ann" });
    expect(form.snapshot()).toEqual({
      host: "h.example",
      port: { text: "2222", port: 2222 },
      username: "ann",
      password: "",
      localPath: "/d/b-offline.iso",
      remoteDir: "/",
    });
  });

  it("lets a finished build replace a typed path, and the dialogs replace it unless cancelled or failed", async () => {
    const { form, dialogs, log, cleared } = rig({}, ["/srv/release.iso", null, new Error("no portal"), "/srv/parts"]);
    form.edit("localPath", "/typed.iso");
    form.edit("localPath", "/typed.iso");
    form.edit("host", "h");
    form.followBuild({ ...noBuild, completedFormat: "chunked_iso" });
    expect(form.snapshot().localPath).toBe("/d/b-chunks");
    await form.choose(false);
    await form.choose(false);
    await form.choose(false);
    expect(form.snapshot().localPath).toBe("/srv/release.iso");
    await form.choose(true);
    expect(form.snapshot().localPath).toBe("/srv/parts");
    expect(dialogs).toEqual([
      { directory: false, title: "<sftp.selectLocalPath>" },
      { directory: false, title: "<sftp.selectLocalPath>" },
      { directory: false, title: "<sftp.selectLocalPath>" },
      { directory: true, title: "<sftp.selectLocalFolder>" },
    ]);
    expect(log).toEqual(["Error selecting path: no portal"]);
    // A file the person typed or chose ends the last upload's display; what a build
    // brings, the same path again, or another field does not.
    expect(cleared).toEqual(["/d/b-offline.iso", "/d/b-chunks", "/srv/release.iso"]);
  });

  it("keeps the port as typed while it is edited, sends the port it stands for, and shows that once left", () => {
    const { form, uploads } = rig({ ov_builder_sftp_host: "h", ov_builder_sftp_username: "ann" });
    form.edit("password", "pw");
    form.editPort("");
    expect(form.snapshot().port).toEqual({ text: "", port: 22 });
    form.editPort("-5");
    form.start();
    expect(uploads.map((u) => u.port)).toEqual([1]);
    expect(form.snapshot().port.text).toBe("-5");
    form.leavePort();
    expect(form.snapshot().port).toEqual({ text: "1", port: 1 });
  });

  it("hands on an upload only when host, user, password and path are there", () => {
    const { form, uploads } = rig({ ov_builder_sftp_host: "h", ov_builder_sftp_username: "ann" });
    form.start();
    expect(uploads).toEqual([]);
    form.edit("password", "pw");
    form.start();
    expect(uploads).toEqual([{ host: "h", port: 22, username: "ann", password: "pw", localPath: "/d/b-offline.iso", remoteDir: "/" }]);
  });
});
