// The Release Builder's queries over a command layer scripted per call, on a fake clock:
// what each query sends, what its answer changes in the form and in PageState, and that
// nothing changes once the view is left.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { BuilderRun, RunRequest } from "../runs/builder-run";
import { MemoryStore } from "../test-support/memory-store";
import { createBuilderForm, profileDelayMs } from "./builder-form";
import type { PageState } from "./page-state";

// A call the test answers when it chooses.
interface Call {
  command: string;
  args: Record<string, unknown>;
  answer: (value: unknown) => Promise<void>;
  fail: (error: string) => Promise<void>;
}

// Lets every settled promise run its handlers.
const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
};

function rig({ version = "", storage = {} as Record<string, string> } = {}) {
  const calls: Call[] = [];
  const shared = { version, selectedProfiles: [] as string[], stagingDir: "/d/b", isoPath: "", chunkDir: "" };
  const log: string[] = [];
  const events: [string, unknown][] = [];
  const dialogs: unknown[] = [];
  const dialogAnswers: (string | null | Error)[] = [];
  const runLog: string[] = [];
  const started: RunRequest[] = [];
  let active = false;
  const store = new MemoryStore();
  for (const [k, v] of Object.entries(storage)) store.setItem(k, v);

  const run = {
    active: () => active,
    reset: () => runLog.push("reset"),
    setError: (text: string, source?: string) => runLog.push(`error: ${text}${source ? ` (${source})` : ""}`),
    clearMessages: () => runLog.push("clear"),
    start: async (request: RunRequest) => {
      started.push(request);
      return true;
    },
  } as unknown as BuilderRun;

  const form = createBuilderForm(
    {
      invoke<T>(command: string, args: Record<string, unknown>) {
        return new Promise<T>((resolve, reject) => {
          calls.push({
            command,
            args,
            answer: (value) => (resolve(value as T), settle()),
            fail: (error) => (reject(error), settle()),
          });
        });
      },
      async openDialog(options) {
        dialogs.push(options);
        const answer = dialogAnswers.shift() ?? null;
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
      capture: (event, properties) => events.push([event, properties]),
      storage: () => store,
      log: (...args) => log.push(args.join(" ")),
      text: (key) => `<${key}>`,
      run,
      shared: {
        setVersion: (v) => {
          shared.version = v;
          form.versionChanged(v);
        },
        setSelectedProfiles: (v) => {
          shared.selectedProfiles = typeof v === "function" ? v(shared.selectedProfiles) : v;
        },
        setStagingDir: (v) => (shared.stagingDir = v),
        setIsoPath: (v) => (shared.isoPath = v),
        setChunkDir: (v) => (shared.chunkDir = v),
      },
    },
    version,
  );
  const page = () =>
    ({ ...shared, chunkSizePreset: "1GB", setCompletedFormat: () => {}, setCompletedPatchFormat: () => {} }) as unknown as PageState;
  const pending = (command: string) => calls.filter((c) => c.command === command);
  // The view shows the form: the channel versions go out, then PageState tells the version.
  const show = () => {
    const close = form.open();
    form.versionChanged(shared.version);
    return close;
  };
  return {
    form,
    calls,
    pending,
    shared,
    log,
    events,
    dialogs,
    dialogAnswers,
    runLog,
    started,
    store,
    page,
    show,
    setActive: (a: boolean) => (active = a),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the channel versions", () => {
  it("are asked for at once; the chosen channel's becomes the shared version when none was set", async () => {
    const r = rig({ storage: { ov_builder_last_channel: "beta" } });
    r.show();
    expect(r.form.snapshot().fetching).toBe(true);
    expect(r.calls.map((c) => c.args)).toEqual(
      ["stable", "stable@rc", "beta", "beta@rc"].map((channel) => ({ channel, customVersion: null, proxy: null })),
    );
    const [stable, rc, beta, betaRc] = r.calls;
    await beta.answer(["2.0.0"]);
    await stable.answer(["1.4.2"]);
    await rc.answer([]);
    expect(r.shared.version).toBe("2.0.0");
    expect(r.form.snapshot().fetching).toBe(true);
    await betaRc.fail("Server returned error status: 404 Not Found");
    expect(r.form.snapshot()).toMatchObject({
      channel: "beta",
      fetching: false,
      channelVersions: { stable: "1.4.2", "stable@rc": "", beta: "2.0.0", "beta@rc": "" },
    });
    expect(r.log).toEqual(["Failed to pre-fetch beta@rc: Server returned error status: 404 Not Found"]);
  });

  it("leave a version that was set before the view was shown, and change nothing once it is left", async () => {
    const r = rig({ version: "1.0.0" });
    const close = r.show();
    await r.calls[0].answer(["1.4.2"]);
    expect(r.shared.version).toBe("1.0.0");
    expect(r.form.snapshot().channelVersions.stable).toBe("1.4.2");
    close();
    await r.calls[1].answer(["1.5.0-rc1"]);
    expect(r.form.snapshot().channelVersions["stable@rc"]).toBe("");
    expect(r.runLog).toEqual(["reset"]);
  });

  it("a card chosen becomes the stored channel and gives its version, or the custom text", async () => {
    const r = rig();
    r.show();
    await r.calls[1].answer(["1.5.0-rc1"]);
    r.form.chooseChannel("stable@rc");
    expect([r.shared.version, r.store.getItem("ov_builder_last_channel")]).toEqual(["1.5.0-rc1", "stable@rc"]);
    r.form.setCustomText("0.8.6-rc204");
    expect(r.shared.version).toBe("1.5.0-rc1");
    r.form.chooseChannel("custom");
    expect(r.shared.version).toBe("0.8.6-rc204");
    r.form.chooseChannel("beta");
    expect(r.shared.version).toBe("");
    expect(r.events).toEqual([
      ["Channel Selected", { channel: "stable@rc" }],
      ["Channel Selected", { channel: "custom" }],
      ["Channel Selected", { channel: "beta" }],
    ]);
  });
});

describe("fetch latest", () => {
  it.each([
    { channel: "custom", sent: { channel: "custom", customVersion: "stable", proxy: null } },
    { channel: "beta", sent: { channel: "beta", customVersion: null, proxy: null } },
  ] as const)("for $channel sends $sent and takes the first version found", async ({ channel, sent }) => {
    const r = rig({ storage: { ov_builder_last_channel: channel } });
    r.show();
    r.form.setCustomText("stable");
    r.form.fetchLatest();
    expect(r.form.snapshot().querying).toBe(true);
    const call = r.calls.at(-1)!;
    expect(call.args).toEqual(sent);
    await call.answer(["3.0.0", "2.0.0"]);
    expect([r.shared.version, r.form.snapshot().querying, r.runLog]).toEqual(["3.0.0", false, ["clear"]]);
  });

  const notFound = "Version 9.9.9 not found or inaccessible (HTTP 404 Not Found)";
  it.each([
    { outcome: "an empty answer", channel: "custom", settleCall: (c: Call) => c.answer([]), error: "<query.queryNoVersions>", kept: "" },
    { outcome: "a failure", channel: "custom", settleCall: (c: Call) => c.fail(notFound), error: notFound, kept: "" },
    // The card still shows the version it had, and that is the one chosen.
    { outcome: "a failure", channel: "stable", settleCall: (c: Call) => c.fail("Server returned error status: 500 Internal Server Error"), error: "Server returned error status: 500 Internal Server Error", kept: "1.4.2" },
  ] as const)("for $channel shows $outcome in the failure box and leaves the version '$kept'", async ({ channel, settleCall, error, kept }) => {
    const r = rig({ storage: { ov_builder_last_channel: channel } });
    r.show();
    await r.calls[0].answer(["1.4.2"]);
    // An earlier fetch found a version.
    r.form.setCustomText("stable@rc");
    r.form.fetchLatest();
    await r.calls.at(-1)!.answer(channel === "custom" ? ["1.5.0-rc1"] : ["1.4.2"]);
    r.form.setCustomText("9.9.9");
    r.form.fetchLatest();
    expect(r.form.snapshot().queryFailures).toBe(0);
    await settleCall(r.calls.at(-1)!);
    expect(r.runLog).toEqual(["clear", "clear", `error: ${error} (query)`]);
    expect(r.shared.version).toBe(kept);
    expect(r.form.snapshot()).toMatchObject({ querying: false, queryFailures: 1 });
  });

  it("that finds the server back shows it on the cards: the fetched one's version, and the others asked again", async () => {
    const r = rig();
    r.show();
    const away = "Failed to reach the release server: Connection refused (os error 111)";
    for (const call of r.calls.slice(0, 4)) await call.fail(away);
    expect(r.form.snapshot()).toMatchObject({ fetching: false, channelVersions: { stable: "", "stable@rc": "", beta: "", "beta@rc": "" } });

    r.form.fetchLatest();
    await r.calls[4].answer(["1.4.2"]);
    expect(r.shared.version).toBe("1.4.2");
    expect(r.form.snapshot()).toMatchObject({ fetching: true, channelVersions: { stable: "1.4.2", "stable@rc": "" } });
    expect(r.calls.slice(5).map((c) => c.args.channel)).toEqual(["stable@rc", "beta", "beta@rc"]);
    await r.calls[5].answer(["1.5.0-rc1"]);
    await r.calls[6].fail("Server returned error status: 404 Not Found");
    await r.calls[7].answer(["1.6.0-rc2"]);
    expect(r.form.snapshot()).toMatchObject({
      fetching: false,
      channelVersions: { stable: "1.4.2", "stable@rc": "1.5.0-rc1", beta: "", "beta@rc": "1.6.0-rc2" },
    });
    // The chosen channel's version was the fetch's own, not a card's answer.
    expect(r.shared.version).toBe("1.4.2");

    // A later fetch asks only for the card still without a version.
    r.form.fetchLatest();
    await r.calls[8].answer(["1.4.3"]);
    expect(r.form.snapshot().channelVersions.stable).toBe("1.4.3");
    expect(r.calls.slice(9).map((c) => c.args.channel)).toEqual(["beta"]);
  });

  it("of a custom version that fails after another card was chosen leaves that card's version", async () => {
    const r = rig({ storage: { ov_builder_last_channel: "custom" } });
    r.show();
    await r.calls[0].answer(["1.4.2"]);
    r.form.setCustomText("9.9.9");
    r.form.fetchLatest();
    r.form.chooseChannel("stable");
    await r.calls.at(-1)!.fail(notFound);
    expect(r.shared.version).toBe("1.4.2");
  });
});

describe("the profiles", () => {
  it("are asked for once the version has stood still, for the last version only, and all selected", async () => {
    const r = rig();
    r.show();
    r.form.chooseChannel("custom");
    r.form.setCustomText("2.0.0");
    r.form.chooseChannel("custom");
    expect(r.form.snapshot().profileLoad).toBe("loading");
    await vi.advanceTimersByTimeAsync(200);
    r.form.setCustomText(" 2.1.0 ");
    r.form.chooseChannel("custom");
    await vi.advanceTimersByTimeAsync(profileDelayMs - 1);
    expect(r.pending("list_profiles")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.pending("list_profiles").map((c) => c.args)).toEqual([{ version: "2.1.0", proxy: null }]);
    await r.pending("list_profiles")[0].answer(["analytics", "storage"]);
    expect(r.form.snapshot()).toMatchObject({ profiles: ["analytics", "storage"], profileLoad: "ready", profileError: "" });
    expect(r.shared.selectedProfiles).toEqual(["analytics", "storage"]);
  });

  it("that cannot be read empty the list and the selection and say why", async () => {
    const r = rig({ version: "9.9.9" });
    r.show();
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    r.shared.selectedProfiles = ["old"];
    await r.pending("list_profiles")[0].fail("Bundle for 9.9.9 is not available (HTTP 404 Not Found)");
    expect(r.form.snapshot()).toMatchObject({
      profiles: [],
      profileLoad: "error",
      profileError: "Bundle for 9.9.9 is not available (HTTP 404 Not Found)",
    });
    expect(r.shared.selectedProfiles).toEqual([]);
  });

  it("answered for an older version, or after the view was left, change nothing", async () => {
    const r = rig({ version: "2.0.0" });
    const close = r.show();
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    r.shared.version = "2.2.0";
    r.form.versionChanged("2.2.0");
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    const [older, newer] = r.pending("list_profiles");
    await newer.answer(["gamma"]);
    await older.answer(["alpha"]);
    expect(r.form.snapshot().profiles).toEqual(["gamma"]);
    r.form.versionChanged("2.3.0");
    close();
    await vi.advanceTimersByTimeAsync(profileDelayMs * 2);
    expect(r.pending("list_profiles")).toHaveLength(2);
  });

  it("are not asked for in patch mode, and asked for again on the way back", async () => {
    const r = rig({ version: "2.0.0" });
    r.show();
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    await r.pending("list_profiles")[0].answer(["alpha"]);
    r.form.switchMode("patch");
    r.form.versionChanged("2.1.0");
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    expect(r.form.snapshot()).toMatchObject({ profileLoad: "ready", profiles: ["alpha"], targetVersion: "2.1.0" });
    r.form.switchMode("full");
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    expect(r.pending("list_profiles").map((c) => c.args.version)).toEqual(["2.0.0", "2.1.0"]);
    // The mode already shown is no change.
    r.form.switchMode("full");
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    expect(r.pending("list_profiles")).toHaveLength(2);
    expect(r.runLog).toEqual(["reset", "reset", "reset"]);
  });

  // What was loaded before a change that the next change cancels before its answer.
  const before = {
    idle: async () => {},
    ready: async (r: ReturnType<typeof rig>) => {
      r.form.versionChanged("2.0.0");
      await vi.advanceTimersByTimeAsync(profileDelayMs);
      await r.pending("list_profiles").at(-1)!.answer(["alpha"]);
    },
    error: async (r: ReturnType<typeof rig>) => {
      r.form.versionChanged("9.9.9");
      await vi.advanceTimersByTimeAsync(profileDelayMs);
      await r.pending("list_profiles").at(-1)!.fail("Bundle for 9.9.9 is not available (HTTP 404 Not Found)");
    },
  };
  const shown = {
    idle: { profileLoad: "idle", profiles: [], profileError: "" },
    ready: { profileLoad: "ready", profiles: ["alpha"], profileError: "" },
    error: { profileLoad: "error", profiles: [], profileError: "Bundle for 9.9.9 is not available (HTTP 404 Not Found)" },
  };
  const cancels = {
    "a blank version": (r: ReturnType<typeof rig>) => r.form.versionChanged("   "),
    "the patch mode": (r: ReturnType<typeof rig>) => r.form.switchMode("patch"),
  };
  it.each(
    (["idle", "ready", "error"] as const).flatMap((loaded) =>
      (["a blank version", "the patch mode"] as const).flatMap((cancel) =>
        [200, profileDelayMs + 100].map((after) => ({ loaded, cancel, after })),
      ),
    ),
  )("loaded $loaded, then cancelled by $cancel $after ms after the change, show what is loaded", async ({ loaded, cancel, after }) => {
    const r = rig();
    r.show();
    await before[loaded](r);
    const calls = r.pending("list_profiles").length;
    r.form.versionChanged("1.4.2");
    expect(r.form.snapshot()).toMatchObject({ profileLoad: "loading", profileError: "" });
    await vi.advanceTimersByTimeAsync(after);
    cancels[cancel](r);
    expect(r.form.snapshot()).toMatchObject(shown[loaded]);
    await vi.advanceTimersByTimeAsync(profileDelayMs * 2);
    // The call in flight answers late, and changes nothing.
    await r.pending("list_profiles")[calls]?.answer(["late"]);
    expect(r.form.snapshot()).toMatchObject(shown[loaded]);
    expect(r.pending("list_profiles")).toHaveLength(after < profileDelayMs ? calls : calls + 1);
  });

  it("toggle one at a time, storage only once confirmed, and all again on reset", async () => {
    const r = rig({ version: "2.0.0" });
    r.show();
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    await r.pending("list_profiles")[0].answer(["analytics", "storage"]);
    r.form.toggleProfile("analytics", r.shared.selectedProfiles);
    r.form.toggleProfile("storage", r.shared.selectedProfiles);
    expect([r.shared.selectedProfiles, r.form.snapshot().storageWarning]).toEqual([["storage"], true]);
    r.form.keepStorage();
    r.form.toggleProfile("storage", r.shared.selectedProfiles);
    r.form.disableStorage();
    expect([r.shared.selectedProfiles, r.form.snapshot().storageWarning]).toEqual([[], false]);
    r.form.toggleProfile("storage", r.shared.selectedProfiles);
    r.form.toggleProfile("analytics", r.shared.selectedProfiles);
    expect(r.shared.selectedProfiles).toEqual(["storage", "analytics"]);
    r.form.selectAllProfiles();
    expect(r.shared.selectedProfiles).toEqual(["analytics", "storage"]);
  });
});

describe("the inventory and the workspace", () => {
  it("keep a loaded inventory, clear a failed one, and ignore a cancelled dialog", async () => {
    const r = rig();
    r.show();
    r.dialogAnswers.push("/inv/good.json", "/inv/missing.json", null, new Error("no portal"));
    const good = r.form.chooseInventory();
    await settle();
    const summary = { version: "4.9.0", compose_profiles: [], effective_profiles: [], storage: "enabled", image_count: 1 };
    await r.pending("load_inventory")[0].answer(summary);
    await good;
    expect(r.form.snapshot()).toMatchObject({ inventoryPath: "/inv/good.json", inventory: summary, inventoryError: "" });
    const missing = r.form.chooseInventory();
    await settle();
    await r.pending("load_inventory")[1].fail("Cannot read inventory /inv/missing.json: No such file or directory (os error 2)");
    await missing;
    expect(r.form.snapshot()).toMatchObject({
      inventoryPath: "",
      inventory: null,
      inventoryError: "Cannot read inventory /inv/missing.json: No such file or directory (os error 2)",
    });
    await r.form.chooseInventory();
    await r.form.chooseInventory();
    expect(r.pending("load_inventory")).toHaveLength(2);
    expect(r.log).toEqual(["Error selecting inventory: no portal"]);
    expect(r.dialogs[0]).toEqual({
      directory: false,
      title: "<delta.inventoryBrowse>",
      filters: [{ name: "inventory.json", extensions: ["json"] }],
    });
  });

  it("Browse puts the three build paths beside the chosen folder", async () => {
    const r = rig();
    r.dialogAnswers.push("/data/build");
    await r.form.browse();
    expect([r.shared.stagingDir, r.shared.isoPath, r.shared.chunkDir]).toEqual(["/data/build", "/data/build-offline.iso", "/data/build-chunks"]);
    expect(r.dialogs).toEqual([{ directory: true, title: "<query.selectStagingDir>" }]);
  });
});

describe("the build", () => {
  it("of a full release waits for the profiles, then hands the run what PageState holds", async () => {
    const r = rig({ version: "2.0.0", storage: { ov_builder_last_channel: "custom" } });
    r.show();
    r.form.build(r.page());
    expect(r.runLog).toEqual(["reset", "error: <query.profilesNotReady>"]);
    await vi.advanceTimersByTimeAsync(profileDelayMs);
    await r.pending("list_profiles")[0].answer(["analytics"]);
    r.form.setFormat("chunked_iso");
    r.form.build(r.page());
    expect(r.started).toEqual([
      expect.objectContaining({ mode: "full", channel: "custom", version: "2.0.0", profiles: ["analytics"], format: "chunked_iso", stagingDir: "/d/b" }),
    ]);
    r.setActive(true);
    r.form.build(r.page());
    expect(r.started).toHaveLength(1);
  });

  it("of a patch takes the target and the inventory as chosen", async () => {
    const r = rig({ version: "2.0.0" });
    r.show();
    r.form.switchMode("patch");
    r.form.setTargetVersion("2.1.0");
    r.form.build(r.page());
    expect(r.started).toEqual([
      expect.objectContaining({ mode: "patch", targetVersion: "2.1.0", inventoryPath: "", format: "iso", stagingDir: "/d/b" }),
    ]);
  });
});
