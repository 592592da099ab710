// The real desktop command layer as a child process (build/tests/command_harness): the
// page's command calls go to its standard input, its answers and events come back as
// lines. Every wait is bounded and stop() always ends the process.
import { spawn, type ChildProcess } from "node:child_process";
import { createWriteStream } from "node:fs";
import { createInterface } from "node:readline";

export type Reply = { ok: unknown } | { err: string };

export interface HarnessEvent {
  event: string;
  window: string;
  source: string;
  payload: unknown;
}

export class CommandHarness {
  private child: ChildProcess;
  private nextId = 1;
  private pending = new Map<number, (reply: Reply) => void>();
  private exited: Promise<void>;
  private onEvent: (event: HarnessEvent) => void = () => {};
  private stopping = false;

  // `env` goes on top of this process's environment (without its proxy variables).
  constructor(program: string, logPath: string, env: Record<string, string> = {}) {
    const log = createWriteStream(logPath);
    this.child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"], env: { ...harnessEnvironment(), ...env } });
    this.child.stderr!.pipe(log);
    this.exited = new Promise((resolve) => this.child.once("exit", () => resolve()));
    createInterface({ input: this.child.stdout! }).on("line", (line) => this.take(line));
    // A harness that dies answers nothing: fail the waiting calls instead of hanging them.
    this.child.once("exit", (code, signal) => {
      for (const resolve of this.pending.values()) resolve({ err: `command harness exited (${code ?? signal})` });
      this.pending.clear();
    });
  }

  // Settles, with why, only if the harness ends before stop() was called.
  exitedEarly(): Promise<string> {
    return new Promise((resolve) => {
      this.child.once("exit", (code, signal) => {
        if (!this.stopping) resolve(`the command harness exited (${code ?? signal}) before the page was ready`);
      });
    });
  }

  events(handler: (event: HarnessEvent) => void): void {
    this.onEvent = handler;
  }

  call(command: string, args: unknown, timeoutMs = 30_000): Promise<Reply> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        resolve({ err: `no answer to ${command} within ${timeoutMs} ms` });
      }, timeoutMs);
      this.pending.set(id, (reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      this.write({ id, cmd: command, args });
    });
  }

  listen(event: string, on: boolean): void {
    this.write({ listen: event, on });
  }

  async stop(timeoutMs = 10_000): Promise<void> {
    this.stopping = true;
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin!.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), timeoutMs);
    await this.exited;
    clearTimeout(timer);
  }

  private write(request: unknown): void {
    if (this.child.stdin!.writable) this.child.stdin!.write(JSON.stringify(request) + "\n");
  }

  private take(line: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message.id === "number" && this.pending.has(message.id)) {
      const resolve = this.pending.get(message.id)!;
      this.pending.delete(message.id);
      resolve("err" in message ? { err: String(message.err) } : { ok: message.ok });
    } else if (typeof message.event === "string") {
      this.onEvent(message as unknown as HarnessEvent);
    }
  }
}

// The tests talk only to loopback services: the harness gets no proxy from outside.
function harnessEnvironment(): NodeJS.ProcessEnv {
  const env = { ...process.env };
  for (const name of ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) {
    delete env[name];
  }
  return env;
}
