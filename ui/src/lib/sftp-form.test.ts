import { describe, expect, it } from "vitest";

import {
  editPort,
  leavePort,
  portRangeError,
  progressFigures,
  readyToUpload,
  rememberedConnection,
  storedPort,
  uploadArguments,
} from "./sftp-form";
import { storageKeys } from "./storage";

describe("the port field", () => {
  it.each([
    { typed: "2222", port: 2222, left: "2222" },
    { typed: " 8022 ", port: 8022, left: "8022" },
    { typed: "0", port: 22, left: "22" },
    { typed: "", port: 22, left: "22" },
    { typed: "abc", port: 22, left: "22" },
    { typed: "12abc", port: 22, left: "22" },
    { typed: "2.5", port: 22, left: "22" },
    { typed: "-", port: 22, left: "22" },
    { typed: "-5", port: 1, left: "1" },
    { typed: "-0", port: 22, left: "22" },
    { typed: "65535", port: 65535, left: "65535" },
    // Above the highest port the typed text stays, refused, and no port is sent.
    { typed: "65536", port: null, left: "65536" },
    { typed: "70000", port: null, left: "70000" },
    { typed: "99999999999999999999", port: null, left: "99999999999999999999" },
  ])("keeps '$typed' while typed, stands for $port, and shows '$left' once left", ({ typed, port, left }) => {
    const edited = editPort(typed);
    expect(edited).toEqual({ text: typed, port });
    expect(leavePort(edited)).toEqual({ text: left, port });
  });

  it.each([
    { stored: null, text: "22", port: 22 },
    { stored: "0", text: "22", port: 22 },
    { stored: "ssh", text: "22", port: 22 },
    { stored: "2200", text: "2200", port: 2200 },
    { stored: "70000", text: "70000", port: null },
    { stored: "-5", text: "-5", port: null },
  ])("starts from the stored $stored as $port", ({ stored, text, port }) => {
    expect(storedPort(stored)).toEqual({ text, port });
  });

  it("names the range in its refusal", () => {
    expect(portRangeError).toBe("The port must be a whole number from 1 to 65535.");
  });
});

describe("the form", () => {
  const ready = { host: "h", port: 22, username: "u", password: "p", localPath: "/x", remoteDir: "/" };

  it.each([
    ["everything given", {}, true],
    ["no host", { host: "" }, false],
    ["a blank host", { host: "  " }, false],
    ["no user name", { username: "" }, false],
    ["no password", { password: "" }, false],
    ["no local path", { localPath: " " }, false],
    ["a refused port", { port: null }, false],
    ["no remote folder (the server's own)", { remoteDir: "" }, true],
  ])("with %s may start: %s", (_name, change, expected) => {
    expect(readyToUpload({ ...ready, ...change })).toBe(expected);
  });

  it("sends the texts trimmed and the password as typed", () => {
    expect(
      uploadArguments({ host: " h.example ", port: 2222, username: " ann ", password: " s3 ", localPath: " /d/c ", remoteDir: " /up/ " }),
    ).toEqual({ host: "h.example", port: 2222, username: "ann", password: " s3 ", localPath: "/d/c", remoteDir: "/up/" });
    expect(uploadArguments({ ...ready, password: "" }).password).toBeNull();
  });

  it("starts from the remembered connection, with / as the remote folder when none is", () => {
    const items = new Map<string, string>([
      [storageKeys.sftpHost, "h.example"],
      [storageKeys.sftpUsername, "ann"],
    ]);
    const store = { getItem: (k: string) => items.get(k) ?? null, setItem: () => {} };
    expect(rememberedConnection(store)).toEqual({ host: "h.example", port: { text: "22", port: 22 }, username: "ann", remoteDir: "/" });
  });
});

describe("the progress line", () => {
  it.each([
    [{ percentage: 0.5, bytes_uploaded: 65536, total_bytes: 13107200 }, "0.5% • 0.1 / 12.5 MB"],
    [{ percentage: 100, bytes_uploaded: 13107200, total_bytes: 13107200 }, "100.0% • 12.5 / 12.5 MB"],
    [{ percentage: 33.33333, bytes_uploaded: 1048576, total_bytes: 3145728 }, "33.3% • 1.0 / 3.0 MB"],
  ])("reads %o as %s", (figures, line) => {
    expect(progressFigures({ current_file: "a.iso", ...figures })).toBe(line);
  });
});
