#!/usr/bin/env python3
"""A stand-in for the `docker` command, for the failures a real engine cannot show on demand.

Installed as `docker` in a PATH folder by the test support library. Every run appends its
argument vector (without the program name) and its process id as one JSON line to
$BAYDOCK_STANDIN_LOG (runs started at once take turns, under a lock), then behaves as the
first matching rule of the JSON file $BAYDOCK_STANDIN_CONFIG says, and logs {"ended": pid}
as it exits (not when it ends by a signal):

  {"rules": [
     {"command": "save",           # "version", "pull", "image inspect", "tag", "save", ...
      "args_contain": "app:1",     # optional: only when one argument equals this text
      "call": 2,                   # optional: only the n-th run of this command (from 1)
      "stdout": "...", "stderr": "...",
      "stdout_repeat": 1, "stderr_repeat": 1,   # the text written that many times
      "stderr_hex": "ff",          # raw bytes written after the stderr text
      "exit": 0,                   # exit code (default 0)
      "signal": "SIGKILL",         # or: end by this signal after writing the output
      "sleep": 1.5,                # seconds to wait before answering (a slow pull)
      "holder": "/path/holder.pid",# a program started first that keeps the run's standard
                                   # output and error open and ignores SIGTERM (a wrapper's
                                   # tool, a credential helper); it writes its process id to
                                   # this file once it ignores SIGTERM, before "touch"
      "touch": "/path/started-b",  # a file created as the run starts (after its log line)
      "ignore": ["SIGTERM"],       # signals the run ignores from its start (one that must
                                   # be killed)
      "exec": "/usr/bin/docker",   # then becomes this program with the same arguments: the
                                   # real client, for the runs that need no stand-in
      "wait_for": ["/path/a", ...],# files to wait for before answering; after 20 s without
                                   # them the run fails with exit code 99 (runs side by side)
      "archive": {                 # save only: the tar written to the path after -o (as
                                   # the program asks), or to standard output without -o
         "manifest_from_args": true,        # manifest.json naming every saved reference
         "omit": ["app:1"],                 # ... except these
         "manifest": [...],                 # or this JSON value as manifest.json
         "index": {...},                    # index.json
         "entries": [["name", "text"]],     # further entries (or an object of them), in order,
                                            # before the JSON files
         "layer_bytes": 1048576,            # a "layer.tar" entry of that many bytes first
         "truncate": 1000}}                 # only the archive's first bytes are written
  ]}

A rule whose command is "*" matches every run. Without a matching rule the run succeeds
silently.
"""

import fcntl
import io
import json
import os
import signal
import subprocess
import sys
import tarfile
import time


def command_of(args):
    if not args:
        return ""
    if args[0] == "image" and len(args) > 1:
        return "image " + args[1]
    return args[0]


def append_log(record):
    path = os.environ.get("BAYDOCK_STANDIN_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as log:
        fcntl.flock(log, fcntl.LOCK_EX)
        log.write(json.dumps(record) + "\n")


def log_and_count(args, command):
    """Logs this run and returns how many runs of `command` there were, this one included."""
    path = os.environ.get("BAYDOCK_STANDIN_LOG")
    if not path:
        return 1
    with open(path, "a+", encoding="utf-8") as log:
        # Pulls run side by side: the line and the count that follows it are one step.
        fcntl.flock(log, fcntl.LOCK_EX)
        log.write(json.dumps({"argv": args, "pid": os.getpid()}) + "\n")
        log.flush()
        log.seek(0)
        count = sum(1 for line in log if command_of(json.loads(line).get("argv")) == command)
    return count


def load_rules():
    path = os.environ.get("BAYDOCK_STANDIN_CONFIG")
    if not path or not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("rules", [])


def matches(rule, args, command, call):
    if rule.get("command") not in (command, "*"):
        return False
    if "args_contain" in rule and rule["args_contain"] not in args:
        return False
    if "call" in rule and rule["call"] != call:
        return False
    return True


def add_entry(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def write_archive(spec, args):
    path = args[args.index("-o") + 1] if "-o" in args else None
    refs = []
    i = 1
    while i < len(args):
        if args[i] in ("-o", "--platform"):
            i += 2
            continue
        refs.append(args[i])
        i += 1
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        if "layer_bytes" in spec:
            add_entry(tar, "0123/layer.tar", os.urandom(spec["layer_bytes"]))
        entries = spec.get("entries", [])
        for name, text in entries.items() if isinstance(entries, dict) else entries:
            add_entry(tar, name, text.encode("utf-8"))
        manifest = spec.get("manifest")
        if spec.get("manifest_from_args"):
            omit = set(spec.get("omit", []))
            manifest = [{"Config": "config.json", "RepoTags": [r for r in refs if r not in omit], "Layers": []}]
        if manifest is not None:
            add_entry(tar, "manifest.json", json.dumps(manifest).encode("utf-8"))
        if "index" in spec:
            add_entry(tar, "index.json", json.dumps(spec["index"]).encode("utf-8"))
    data = buffer.getvalue()
    if "truncate" in spec:
        data = data[: spec["truncate"]]
    if path is None:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    else:
        with open(path, "wb") as f:
            f.write(data)


def main():
    args = sys.argv[1:]
    command = command_of(args)
    call = log_and_count(args, command)
    rule = next((r for r in load_rules() if matches(r, args, command, call)), {})

    for name in rule.get("ignore", []):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    if "holder" in rule:
        subprocess.Popen(["sh", "-c", "trap '' TERM; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 600",
                          rule["holder"]])
        deadline = time.monotonic() + 20
        while not os.path.exists(rule["holder"]) and time.monotonic() < deadline:
            time.sleep(0.01)
    if "touch" in rule:
        open(rule["touch"], "a").close()
    if "wait_for" in rule:
        deadline = time.monotonic() + 20
        while not all(os.path.exists(p) for p in rule["wait_for"]):
            if time.monotonic() > deadline:
                sys.stderr.write("stand-in: gave up waiting for " + ", ".join(rule["wait_for"]) + "\n")
                append_log({"ended": os.getpid()})
                return 99
            time.sleep(0.01)
    if "sleep" in rule:
        time.sleep(rule["sleep"])
    if "exec" in rule:
        os.execv(rule["exec"], [rule["exec"]] + args)
    if "archive" in rule:
        write_archive(rule["archive"], args)
    sys.stdout.buffer.write(rule.get("stdout", "").encode("utf-8") * rule.get("stdout_repeat", 1))
    sys.stdout.flush()
    sys.stderr.buffer.write(rule.get("stderr", "").encode("utf-8") * rule.get("stderr_repeat", 1))
    sys.stderr.buffer.write(bytes.fromhex(rule.get("stderr_hex", "")))
    sys.stderr.flush()
    if "signal" in rule:
        signum = getattr(signal, rule["signal"])
        if signum not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
    append_log({"ended": os.getpid()})
    return rule.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
