// The release server and the docker rig of the C++ tests (build/tests/fixture_harness),
// started for one test file: releases to publish, images to seed, paths to make
// misbehave, and the environment a command harness needs to build against them.
import { spawn, type ChildProcess } from "node:child_process";
import { createWriteStream } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { e2eSettings } from "./settings";

export interface SeededImage {
  ref: string;
  repository: string;
  digest: string;
}

export interface PathSwitches {
  status?: number;
  delay?: number;
  chunk_size?: number;
  // While this file exists the reply stops after its first write.
  hold_file?: string;
}

export class Fixtures {
  env: Record<string, string> = {};
  releaseUrl = "";
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private ready!: Promise<void>;
  private exited: Promise<void>;

  private constructor(private child: ChildProcess) {
    this.exited = new Promise((resolve) => child.once("exit", () => resolve()));
  }

  // Starts the fixtures (the docker rig only when asked: it takes some seconds); throws
  // with the helper's own reason when one does not come up within `timeoutMs`.
  static async start(options: { docker: boolean; timeoutMs?: number }): Promise<Fixtures> {
    const settings = e2eSettings();
    const log = createWriteStream(join(settings.logDir, `fixtures-${process.pid}-${Date.now()}.log`));
    const child = spawn(settings.fixtureHarness, options.docker ? ["--docker"] : [], { stdio: ["pipe", "pipe", "pipe"] });
    child.stderr!.pipe(log);
    const fixtures = new Fixtures(child);
    fixtures.ready = new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the fixtures did not start in time")), options.timeoutMs ?? 120_000);
      child.once("exit", (code) => reject(new Error(`the fixture harness exited (${code}) before it was ready`)));
      createInterface({ input: child.stdout! }).on("line", (line) => {
        const message = JSON.parse(line);
        if (message.ready) {
          clearTimeout(timer);
          fixtures.env = message.ready.env;
          fixtures.releaseUrl = message.ready.releaseUrl;
          resolve();
        } else if (message.error) {
          clearTimeout(timer);
          reject(new Error(message.error));
        } else {
          const waiting = fixtures.pending.get(message.id);
          fixtures.pending.delete(message.id);
          if ("err" in message) waiting?.reject(new Error(message.err));
          else waiting?.resolve(message.ok);
        }
      });
    });
    try {
      await fixtures.ready;
    } catch (error) {
      await fixtures.stop();
      throw error;
    }
    return fixtures;
  }

  seed(name: string, tag: string, content: string): Promise<SeededImage> {
    return this.request({ seed: { name, tag, content } }, 120_000) as Promise<SeededImage>;
  }

  put(path: string, text: string): Promise<unknown> {
    return this.request({ put: { path, text } });
  }

  // The release archive of `version`, holding `files` at its top.
  release(version: string, files: Record<string, string>): Promise<{ path: string; bytes: number }> {
    const entries = Object.entries(files).map(([name, content]) => ({ name, content }));
    return this.request({ release: { version, files: entries } }) as Promise<{ path: string; bytes: number }>;
  }

  set(path: string, switches: PathSwitches): Promise<unknown> {
    return this.request({ set: { path, ...switches } });
  }

  clear(): Promise<unknown> {
    return this.request({ clear: null });
  }

  requests(path: string): Promise<{ method: string; path: string }[]> {
    return this.request({ requests: path }) as Promise<{ method: string; path: string }[]>;
  }

  // Ends the input, so the helper stops every fixture itself; kills it only when it
  // does not manage within `timeoutMs`.
  async stop(timeoutMs = 60_000): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin!.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), timeoutMs);
    await this.exited;
    clearTimeout(timer);
  }

  private request(body: Record<string, unknown>, timeoutMs = 30_000): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`the fixtures did not answer ${JSON.stringify(body).slice(0, 80)} in time`));
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      this.child.stdin!.write(JSON.stringify({ id, ...body }) + "\n");
    });
  }
}
