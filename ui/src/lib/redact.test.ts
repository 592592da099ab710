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
      name: "a path under a home folder goes whole",
      text: "Local path does not exist: /home/ada/Downloads/x.iso and C:\\Users\\ada\\x.iso and /Users/bob/y",
      expected: "Local path does not exist: <path> and <path> and <path>",
    },
    {
      name: "a value inside a longer word stays, a longer folder is a path of its own",
      text: "adam and sftp.acme.example.org and /srv/uploads-old",
      expected: "adam and sftp.acme.example.org and <path>",
    },
  ])("$name", ({ text, expected }) => {
    expect(scrubError(text, secrets)).toBe(expected);
  });

  it("leaves a text alone when nothing is known and no home folder appears", () => {
    expect(scrubError("No files found to upload", {})).toBe("No files found to upload");
    expect(scrubError("a / b", { remoteDir: "/", localPaths: ["/"] })).toBe("a / b");
  });
});

// What names a person or a machine, found by its shape whatever the caller knew.
describe("scrubError by shape", () => {
  it.each([
    {
      name: "an unknown host key: its fingerprint and a known_hosts file outside /home",
      text:
        "Host key verification failed for 192.0.2.10:2222: the host is unknown (/srv/users/ann/.ssh/known_hosts " +
        "holds no ssh-ed25519 key for [192.0.2.10]:2222). Once you have checked the server's key fingerprint " +
        "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8, add it with: ssh-keyscan -p 2222 192.0.2.10 >> " +
        "/srv/users/ann/.ssh/known_hosts",
      expected:
        "Host key verification failed for <ip>:2222: the host is unknown (<path> holds no ssh-ed25519 key for " +
        "[<ip>]:2222). Once you have checked the server's key fingerprint <fingerprint>, add it with: " +
        "ssh-keyscan -p 2222 <ip> >> <path>",
    },
    {
      name: "a docker socket under someone's folder and the release server by its address",
      text:
        "Failed to pull images: Cannot connect to the Docker daemon at unix:///srv/users/bob/.docker/run/docker.sock. " +
        "Is the docker daemon running? (exit status: 1); release https://10.20.30.40:8443/releases/1.2.3/x.tar.gz: " +
        "Couldn't connect to server",
      expected:
        "Failed to pull images: Cannot connect to the Docker daemon at <url>. Is the docker daemon running? " +
        "(exit status: 1); release <url>: Couldn't connect to server",
    },
    {
      name: "a socket path without a scheme, after = or :, in quotes with a blank, in brackets",
      text: "dial unix /run/user/1000/docker.sock: connect: permission denied; HOME=/var/lib/ann at: /opt/ann " +
        "'/media/Ann Smith/out.iso' (/data/x) [/srv/ann].",
      expected: "dial unix <path>: connect: permission denied; HOME=<path> at: <path> '<path>' (<path>) [<path>].",
    },
    {
      name: "URLs with one or three slashes, as the HTTP client reads them",
      text: "https:/ann:pw@releases.acme.example/x and file:///srv/ann/x.iso, unix:/run/docker.sock, 10.0.0.5:/srv/x.",
      expected: "<url> and <url>, <url>, <url>.",
    },
    {
      name: "paths from the home shorthand and Windows drives",
      text: "see ~/Downloads/x.iso, ~ann/.ssh and ~ alone; D:\\builds\\ann\\out.iso",
      expected: "see <path>, <path> and <path> alone; <path>",
    },
    {
      name: "MD5 and SHA-1 colon hex fingerprints",
      text: "key MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48 or 16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48:aa:bb:cc:dd",
      expected: "key <fingerprint> or <fingerprint>",
    },
    {
      name: "e-mail addresses, also around an earlier placeholder",
      text: "mail ann.smith+ops@acme.example.com or root@build-7.local, signed by <user>@acme.example.",
      expected: "mail <email> or <email>, signed by <email>.",
    },
    {
      name: "IPv6 addresses: compressed, bracketed with a port, with a zone, mapped IPv4, loopback",
      text: "2001:db8::7:1 and [2001:db8:0:0:1:0:0:1]:22 and fe80::1%eth0 and ::ffff:192.0.2.1 and ::1.",
      expected: "<ip> and [<ip>]:22 and <ip> and <ip> and <ip>.",
    },
    {
      name: "IPv4 addresses, alone, with a port, at the end of a sentence and inside an image reference",
      text: "Failed to connect to 10.0.0.5:22; dial tcp 172.16.0.9:5000: refused; pull 127.0.0.1:5000/team/app:1. from 8.8.8.8.",
      expected: "Failed to connect to <ip>:22; dial tcp <ip>:5000: refused; pull <ip>:5000/team/app:1. from <ip>.",
    },
    {
      name: "what does not identify anyone stays readable",
      text:
        "Version 1.2.3 not found (HTTP 404 Not Found): exit status: 1, signal: 9 (SIGKILL), (os error 111), " +
        "[Session(-18)] at 12:34:56, 00:1a:2b:3c:4d:5e, std::string, linux/amd64, 5 MiB/s, a / b, " +
        "orvane-bundle-0.8.6.29.tar.gz, v1.2.3.4, 1.2.3.4.5, 256.1.1.1, app@sha256:0a1b, stable@rc, " +
        "sha256:" + "ab".repeat(32) + ", SHA256:?, ~5 s",
      expected:
        "Version 1.2.3 not found (HTTP 404 Not Found): exit status: 1, signal: 9 (SIGKILL), (os error 111), " +
        "[Session(-18)] at 12:34:56, 00:1a:2b:3c:4d:5e, std::string, linux/amd64, 5 MiB/s, a / b, " +
        "orvane-bundle-0.8.6.29.tar.gz, v1.2.3.4, 1.2.3.4.5, 256.1.1.1, app@sha256:0a1b, stable@rc, " +
        "sha256:" + "ab".repeat(32) + ", SHA256:?, ~5 s",
    },
  ])("$name", ({ text, expected }) => {
    expect(scrubError(text, {})).toBe(expected);
  });

  it("keeps a four-part release version it is told is the event's own, and nothing else shaped like it", () => {
    const text = "Version 0.8.6.29 not found or inaccessible (HTTP 404 Not Found); mirror 10.1.2.3 refused";
    expect(scrubError(text, {}, ["0.8.6.29"])).toBe(
      "Version 0.8.6.29 not found or inaccessible (HTTP 404 Not Found); mirror <ip> refused",
    );
    expect(scrubError(text, {})).toBe("Version <ip> not found or inaccessible (HTTP 404 Not Found); mirror <ip> refused");
  });

  it("lets the connection's own values win over the shapes, and a path holding them goes whole", () => {
    const secrets = { host: "192.0.2.10", username: "ann", remoteDir: "/srv/drop" };
    expect(
      scrubError(
        "Failed to connect to 192.0.2.10:22 as ann; /srv/users/ann/.ssh/known_hosts; /srv/drop/x.iso; " +
          "sftp://ann@192.0.2.10/srv/drop",
        secrets,
      ),
    ).toBe("Failed to connect to <host>:22 as <user>; <path>; <remote>/x.iso; <url>");
  });
});
