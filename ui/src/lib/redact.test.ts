import { createHash } from "node:crypto";

import { describe, expect, it } from "vitest";

import { anonymise, scrubError } from "./redact";
import { sha256Hex } from "./sha256";

describe("sha256Hex", () => {
  it.each(["", "abc", "a".repeat(55), "a".repeat(56), "a".repeat(64), "ü€𝄞 over several blocks ".repeat(40)])(
    "matches a reference digest for %#",
    (text) => {
      expect(sha256Hex(text)).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
    },
  );
});

describe("anonymise", () => {
  it("gives 16 hex digits that depend on both the distinct id and the value", () => {
    const a = anonymise("id-1", "sftp.example.com");
    expect(a).toMatch(/^[0-9a-f]{16}$/);
    expect(a).toBe(createHash("sha256").update("id-1\nsftp.example.com").digest("hex").slice(0, 16));
    expect(anonymise("id-1", "sftp.example.com")).toBe(a);
    expect(anonymise("id-2", "sftp.example.com")).not.toBe(a);
    expect(anonymise("id-1", "other.example.com")).not.toBe(a);
  });
});

describe("scrubError", () => {
  const secrets = {
    host: "sftp.acme.example",
    username: "ada",
    remoteDir: "/srv/uploads/",
    localPaths: ["/data/build", "/data/build-offline.iso", "/data/build-chunks"],
  };
  it.each([
    {
      name: "a connection failure names the host",
      text: "Failed to connect to sftp.acme.example:22: Connection refused (os error 111)",
      expected: "Failed to connect to <host>:22: Connection refused (os error 111)",
    },
    {
      name: "a refused login names the user",
      text: "Authentication failed for user 'ada': [Session(-18)] Authentication failed",
      expected: "Authentication failed for user '<user>': [Session(-18)] Authentication failed",
    },
    {
      name: "a remote file names the remote folder",
      text: "Failed to create remote file '/srv/uploads/build-offline.iso': [SFTP(3)] Permission denied",
      expected: "Failed to create remote file '<remote>/build-offline.iso': [SFTP(3)] Permission denied",
    },
    {
      name: "longer local paths go whole before their prefixes",
      text: "Failed to open local file '/data/build-offline.iso': No such file; see /data/build/images.tar",
      expected: "Failed to open local file '<path>': No such file; see <path>/images.tar",
    },
    {
      name: "a home folder becomes ~",
      text: "Local path does not exist: /home/ada/Downloads/x.iso and C:\\Users\\ada\\x.iso and /Users/bob/y",
      expected: "Local path does not exist: ~/Downloads/x.iso and ~\\x.iso and ~/y",
    },
    {
      name: "a value inside a longer word stays",
      text: "adam and sftp.acme.example.org and /srv/uploads-old",
      expected: "adam and sftp.acme.example.org and /srv/uploads-old",
    },
  ])("$name", ({ text, expected }) => {
    expect(scrubError(text, secrets)).toBe(expected);
  });

  it("leaves a text alone when nothing is known and no home folder appears", () => {
    expect(scrubError("No files found to upload", {})).toBe("No files found to upload");
    expect(scrubError("a / b", { remoteDir: "/", localPaths: ["/"] })).toBe("a / b");
  });
});
