#!/usr/bin/env python3
"""A release server for tests: serves a folder over HTTP or HTTPS on 127.0.0.1 and
misbehaves on request, so the client's handling of real replies can be proven.

Usage: release_server.py --root DIR --port-file FILE --log FILE [--control FILE]
                         [--cert PEM --key PEM] [--port N]

The chosen port is written to --port-file once the server listens. Every request adds
one JSON line to --log: method, path, the client's port, whether Proxy-Authorization or
Authorization came along, and the request headers (credentials shown only as present).

--control names a JSON file re-read on every request: an object from a request path
(percent-decoded, without the query) to switches for that path:
  status          reply with this status (the body is the file's, or "body", or a note)
  body            serve this text (UTF-8) instead of the file
  length          "content-length" (default), "chunked", or "close" (no length; the
                  connection closes after the body)
  chunk_size      bytes per write (default 65536)
  delay           seconds to wait before each write after the first (default 0)
  hold_file       while this file exists, wait before each write after the first (at
                  most 120 seconds in all), so a test decides when a download goes on
  truncate_after  cut the connection after this many body bytes (the announced length
                  stays the whole body's)
  stall_after     after this many body bytes (0: right after the headers) send nothing
                  more, keeping the connection open until the client closes it or
                  stall_seconds pass (default 30); then cut it
  content_type    the Content-Type value (default application/octet-stream)
  charset         appended to the Content-Type as "; charset=..."
  redirect        reply with a redirect to this location
  redirect_status the redirect's status (default 302)
  headers         extra reply headers, an object of name to value
"""

import argparse
import json
import os
import posixpath
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CREDENTIAL_HEADERS = {"authorization", "proxy-authorization"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "release-server"
    sys_version = ""

    def do_GET(self):
        self.serve(send_body=True)

    def do_HEAD(self):
        self.serve(send_body=False)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def request_path(self):
        target = self.path
        if "://" in target:  # absolute form, as a client sends it to a proxy
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        return urllib.parse.unquote(target.split("?", 1)[0].split("#", 1)[0])

    def record(self, path):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = "<present>" if key in CREDENTIAL_HEADERS else value
        entry = {
            "method": self.command,
            "path": path,
            "peer_port": self.client_address[1],
            "proxy_authorization": "proxy-authorization" in headers,
            "authorization": "authorization" in headers,
            "headers": headers,
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def switches(self, path):
        control = self.server.control_path
        if not control or not os.path.exists(control):
            return {}
        with open(control, encoding="utf-8") as f:
            table = json.load(f)
        return table.get(path, {})

    def serve(self, send_body):
        path = self.request_path()
        self.record(path)
        try:
            sw = self.switches(path)
        except (OSError, ValueError) as e:
            self.reply(500, ("bad control file: %s\n" % e).encode(), {}, send_body)
            return

        if "redirect" in sw:
            self.reply(int(sw.get("redirect_status", 302)), b"", sw, send_body,
                       extra={"Location": sw["redirect"]})
            return

        status = int(sw.get("status", 200))
        if "body" in sw:
            body = sw["body"].encode("utf-8")
        else:
            body = self.read_file(path)
            if body is None:
                if "status" not in sw:
                    status = 404
                body = b"not found\n"
        self.reply(status, body, sw, send_body)

    def read_file(self, path):
        root = self.server.root
        full = os.path.realpath(os.path.join(root, posixpath.normpath(path).lstrip("/")))
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def reply(self, status, body, sw, send_body, extra=None):
        length_mode = sw.get("length", "content-length")
        chunk_size = max(1, int(sw.get("chunk_size", 65536)))
        delay = float(sw.get("delay", 0))
        truncate_after = sw.get("truncate_after")
        content_type = sw.get("content_type", "application/octet-stream")
        if "charset" in sw:
            content_type += "; charset=" + sw["charset"]

        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        for name, value in sw.get("headers", {}).items():
            self.send_header(name, value)
        if length_mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif length_mode == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not send_body:
            self.wfile.flush()
            return

        limit = len(body) if truncate_after is None else min(len(body), int(truncate_after))
        stall_after = sw.get("stall_after")
        if stall_after is not None:
            limit = min(limit, int(stall_after))
        hold_file = sw.get("hold_file")
        hold_until = time.monotonic() + 120
        sent = 0
        while sent < limit:
            if sent and delay:
                time.sleep(delay)
            while sent and hold_file and os.path.exists(hold_file) and time.monotonic() < hold_until:
                time.sleep(0.05)
            piece = body[sent:min(limit, sent + chunk_size)]
            if length_mode == "chunked":
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
        if stall_after is not None:
            self.wfile.flush()
            self.stall(float(sw.get("stall_seconds", 30)))
            self.cut_connection()
            return
        if truncate_after is not None:
            self.cut_connection()
            return
        if length_mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def stall(self, seconds):
        """Waits, silent, until the client goes or `seconds` pass."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], left)
            if readable:
                try:
                    if not self.connection.recv(65536):
                        return  # the client closed its end
                except OSError:
                    return

    def cut_connection(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.control_path = args.control
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake happens in the request's thread, so a silent client cannot
        # hold up accept().
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
