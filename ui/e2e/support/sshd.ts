// OpenSSH's sshd on 127.0.0.1 for the browser tests, through the test program that runs
// the C++ tests' own fixture (build/tests/sshd_fixture): the one test user, its password,
// a fresh host key and upload folder. Every wait is bounded and stop() ends it.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface, type Interface } from "node:readline";

import { e2eSettings } from "./settings";

export interface SshdInfo {
  port: number;
  user: string;
  password: string;
  // What ssh-keyscan printed for the server: known_hosts lines.
  keyscan: string;
  // The host key's public line ("ssh-ed25519 AAAA... comment").
  hostKey: string;
  // A folder the test user may write into, removed with the server.
  uploadRoot: string;
}

export class SshdFixture {
  private constructor(
    readonly info: SshdInfo,
    private child: ChildProcess,
    private lines: Interface,
    private nextLine: () => Promise<string>,
  ) {}

  static async start(timeoutMs = 30_000): Promise<SshdFixture> {
    const child = spawn(e2eSettings().sshdFixture, [], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout! });
    const queue: string[] = [];
    const waiting: ((line: string) => void)[] = [];
    lines.on("line", (line) => {
      const take = waiting.shift();
      if (take) take(line);
      else queue.push(line);
    });
    const nextLine = () =>
      new Promise<string>((resolve, reject) => {
        if (queue.length) return resolve(queue.shift()!);
        const timer = setTimeout(() => reject(new Error(`sshd_fixture said nothing within ${timeoutMs} ms`)), timeoutMs);
        waiting.push((line) => {
          clearTimeout(timer);
          resolve(line);
        });
      });
    let first: Record<string, unknown>;
    try {
      first = JSON.parse(await nextLine());
    } catch (error) {
      child.kill("SIGKILL");
      throw error;
    }
    if (typeof first.error === "string") throw new Error(`sshd did not start: ${first.error}`);
    return new SshdFixture(first as unknown as SshdInfo, child, lines, nextLine);
  }

  // sshd's log (LogLevel VERBOSE) as it stands now.
  async log(): Promise<string> {
    this.child.stdin!.write("log\n");
    const answer = JSON.parse(await this.nextLine());
    return String(answer.log);
  }

  // The log lines of the client connections that began after `from` (a length of the
  // log), once each of them has ended; lines of the listener itself are left out.
  async connectionsSince(from: number, timeoutMs = 10_000): Promise<Map<string, string[]>> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const part = (await this.log()).slice(from);
      const connections = new Map<string, string[]>();
      for (const [, port] of part.matchAll(/^Connection from 127\.0\.0\.1 port (\d+) /gm)) connections.set(port, []);
      let ended = 0;
      for (const line of part.split(/\r?\n/)) {
        for (const [port, lines] of connections) {
          if (!new RegExp(`127\\.0\\.0\\.1 port ${port}(?!\\d)`).test(line)) continue;
          lines.push(line);
          if (/^(Connection closed by|Connection reset by|Disconnected from|Received disconnect from)/.test(line)) ended++;
        }
      }
      if ((connections.size > 0 && ended >= connections.size) || Date.now() > deadline) return connections;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  async stop(timeoutMs = 10_000): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin!.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), timeoutMs);
    await exited;
    clearTimeout(timer);
    this.lines.close();
  }
}
