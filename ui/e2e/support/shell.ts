// The desktop shell's own calls (dialogs, the Download folder, path joining, the updater,
// relaunch), answered from a script the test sets, with every call recorded.
import { posix } from "node:path";

import type { Reply } from "./harness";

export type CheckAnswer = { version: string; body: string } | null | { fail: string };

export interface ShellCall {
  command: string;
  args: unknown;
}

export class ScriptedShell {
  calls: ShellCall[] = [];
  downloadDir: string | { fail: string } = "/home/ada/Downloads";
  checkAnswers: CheckAnswer[] = [];
  installAnswers: ({ fail: string } | "ok")[] = [];
  dialogAnswers: (string | null | { fail: string })[] = [];
  // While set, the Download folder is answered only once it settles.
  downloadGate: Promise<void> | null = null;
  // While set, an install waits for it, so a test can see the page during the install.
  installGate: Promise<void> | null = null;
  // What the program found wrong with the page's store as it started (null: nothing).
  storageState: { reset: string } | null = null;

  count(command: string): number {
    return this.calls.filter((call) => call.command === command).length;
  }

  async answer(command: string, args: Record<string, unknown>): Promise<Reply> {
    this.calls.push({ command, args });
    switch (command) {
      case "shell.path.downloadDir":
        if (this.downloadGate) await this.downloadGate;
        return typeof this.downloadDir === "string" ? { ok: this.downloadDir } : { err: this.downloadDir.fail };
      case "shell.path.join":
        return { ok: posix.join(...((args.parts as string[]) ?? [])) };
      case "shell.dialog.open": {
        const answer = this.dialogAnswers.length ? this.dialogAnswers.shift()! : null;
        return answer !== null && typeof answer === "object" ? { err: answer.fail } : { ok: answer };
      }
      case "shell.updater.check": {
        const answer = this.checkAnswers.length ? this.checkAnswers.shift()! : null;
        return answer && "fail" in answer ? { err: answer.fail } : { ok: answer };
      }
      case "shell.updater.install": {
        if (this.installGate) await this.installGate;
        const answer = this.installAnswers.length ? this.installAnswers.shift()! : "ok";
        return answer === "ok" ? { ok: null } : { err: answer.fail };
      }
      case "shell.app.relaunch":
        return { ok: null };
      case "shell.storage.state":
        return { ok: this.storageState };
      default:
        return { err: `command ${command} not found` };
    }
  }
}
