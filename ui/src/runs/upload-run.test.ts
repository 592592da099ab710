import { describe, expect, it } from "vitest";

import { createUploadRun, type UploadRunDeps } from "./upload-run";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A program whose replies and subscriptions the test settles by hand.
function setup() {
  const items = new Map<string, string>();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const replies: ReturnType<typeof deferred<unknown>>[] = [];
  const events: { event: string; properties: Record<string, unknown>; secrets: unknown }[] = [];
  const handlers = new Set<(event: { payload: unknown }) => void>();
  const log: unknown[][] = [];
  let listens = 0;
  let unlistens = 0;
  const deps: UploadRunDeps = {
    invoke: (command, args) => {
      calls.push({ command, args });
      const reply = deferred<unknown>();
      replies.push(reply);
      return reply.promise;
    },
    listen: async (_event, handler) => {
      listens++;
      handlers.add(handler);
      return () => {
        unlistens++;
        handlers.delete(handler);
      };
    },
    captureEvent: async (event, properties, secrets) => {
      events.push({ event, properties, secrets });
    },
    storage: () => ({ getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) }),
    log: (...args) => log.push(args),
    errorText: (error) => String(error),
  };
  const emit = (payload: unknown) => {
    for (const handler of handlers) handler({ payload });
  };
  return {
    run: createUploadRun(deps),
    items,
    calls,
    replies,
    events,
    emit,
    log,
    counts: () => ({ listens, unlistens, handlers: handlers.size }),
  };
}

const form = {
  host: " sftp.example ",
  port: 2222,
  username: " ann ",
  password: "hunter2 ",
  localPath: " /data/chunks ",
  remoteDir: " /upload/ ",
};
const progress = (bytes: number, total = 300) => ({
  current_file: "a.part-000",
  percentage: (bytes / total) * 100,
  bytes_uploaded: bytes,
  total_bytes: total,
});
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the page's upload", () => {
  it("remembers the connection without the password, reports the start and calls the command", async () => {
    const t = setup();
    const done = t.run.start(form);
    expect(t.run.snapshot()).toEqual({ uploading: true, error: "", result: "", progress: null });
    await tick();
    expect(Object.fromEntries(t.items)).toEqual({
      ov_builder_sftp_host: "sftp.example",
      ov_builder_sftp_port: "2222",
      ov_builder_sftp_username: "ann",
      ov_builder_sftp_remote_dir: "/upload/",
    });
    expect(t.calls).toEqual([
      {
        command: "sftp_upload",
        args: { host: "sftp.example", port: 2222, username: "ann", password: "hunter2 ", localPath: "/data/chunks", remoteDir: "/upload/" },
      },
    ]);
    const secrets = { host: "sftp.example", username: "ann", remoteDir: "/upload/", localPaths: ["/data/chunks"] };
    expect(t.events).toEqual([
      { event: "SFTP Upload Started", properties: { host: "sftp.example", port: 2222, remote_dir: "/upload/" }, secrets },
    ]);

    t.emit(progress(100));
    t.emit({ unexpected: true });
    t.emit(progress(300));
    t.replies[0].resolve("Successfully uploaded 1 files (300 bytes) to SFTP server");
    await done;
    expect(t.run.snapshot()).toEqual({
      uploading: false,
      error: "",
      result: "Successfully uploaded 1 files (300 bytes) to SFTP server",
      progress: progress(300),
    });
    expect(t.events.map((e) => [e.event, e.properties])).toEqual([
      ["SFTP Upload Started", { host: "sftp.example", port: 2222, remote_dir: "/upload/" }],
      ["SFTP Upload Success", { host: "sftp.example" }],
    ]);
    expect(JSON.stringify(t.events)).not.toContain("hunter2");
  });

  it("refuses a second upload while one runs, and takes the next once it has ended", async () => {
    const t = setup();
    const first = t.run.start(form);
    expect(t.run.start({ ...form, host: "other" })).toBeNull();
    await tick();
    expect(t.calls).toHaveLength(1);
    t.replies[0].reject("Failed to connect to sftp.example:2222: Connection refused (os error 111)");
    await first;
    expect(t.run.snapshot()).toMatchObject({
      uploading: false,
      error: "Failed to connect to sftp.example:2222: Connection refused (os error 111)",
      result: "",
    });
    expect(t.events.at(-1)).toMatchObject({
      event: "SFTP Upload Failed",
      properties: { error: "Failed to connect to sftp.example:2222: Connection refused (os error 111)" },
    });

    t.emit(progress(10));
    expect(t.run.snapshot().progress).toBeNull(); // nobody listens any more
    const second = t.run.start(form);
    expect(second).not.toBeNull();
    expect(t.run.snapshot()).toEqual({ uploading: true, error: "", result: "", progress: null });
    await tick();
    // Another file chosen meanwhile leaves the running upload's display alone...
    t.emit(progress(150));
    t.run.clearOutcome();
    expect(t.run.snapshot()).toEqual({ uploading: true, error: "", result: "", progress: progress(150) });
    t.replies[1].resolve("ok");
    await second;
    // ...and once it has ended, its outcome and progress go.
    expect(t.run.snapshot()).toMatchObject({ result: "ok", progress: progress(150) });
    t.run.clearOutcome();
    expect(t.run.snapshot()).toEqual({ uploading: false, error: "", result: "", progress: null });
  });

  it("shows the server's words with their control characters escaped", async () => {
    const t = setup();
    const done = t.run.start(form);
    await tick();
    const text = "Failed to create remote directory /upload/: \u001b[2Jdenied\u0007\n";
    t.replies[0].reject(text);
    await done;
    expect(t.run.snapshot().error).toBe("Failed to create remote directory /upload/: \\x1b[2Jdenied\\x07\\n");
    expect(t.events.at(-1)).toMatchObject({ event: "SFTP Upload Failed", properties: { error: text } });
  });

  it("keeps one subscription while the view is shown or an upload runs", async () => {
    const t = setup();
    const releaseView = t.run.hold();
    await tick();
    expect(t.counts()).toEqual({ listens: 1, unlistens: 0, handlers: 1 });
    const done = t.run.start(form);
    await tick();
    // The view goes; the upload still hears its progress.
    releaseView();
    expect(t.counts()).toEqual({ listens: 1, unlistens: 0, handlers: 1 });
    t.emit(progress(150));
    // A view shown again reads the same run.
    const again = t.run.hold();
    expect(t.run.snapshot()).toMatchObject({ uploading: true, progress: progress(150) });
    t.replies[0].resolve("ok");
    await done;
    expect(t.counts().handlers).toBe(1);
    again();
    expect(t.counts()).toEqual({ listens: 1, unlistens: 1, handlers: 0 });
    again(); // a second release changes nothing
    expect(t.counts()).toEqual({ listens: 1, unlistens: 1, handlers: 0 });
  });

  it("drops a subscription that arrives after its holder has gone", async () => {
    const t = setup();
    t.run.hold()();
    await tick();
    expect(t.counts()).toEqual({ listens: 1, unlistens: 1, handlers: 0 });
  });

  it("still uploads when local storage refuses the connection", async () => {
    const t = setup();
    const run = createUploadRun({
      invoke: async () => "ok",
      listen: async () => () => {},
      captureEvent: async () => {},
      storage: () => ({
        getItem: () => null,
        setItem: () => {
          throw new Error("QuotaExceededError");
        },
      }),
      log: (...args) => t.log.push(args),
      errorText: String,
    });
    await run.start(form);
    expect(run.snapshot()).toMatchObject({ uploading: false, result: "ok", error: "" });
    expect(String(t.log[0][0])).toBe("Failed to remember the SFTP connection:");
  });
});
