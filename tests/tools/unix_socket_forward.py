#!/usr/bin/env python3
"""Lets one unprivileged user reach a unix socket that only root may open: a test runs a
program as that user against the rig's docker engine, whose socket stays root's.

Usage: unix_socket_forward.py --listen PATH --to PATH --owner UID:GID --ready FILE

--listen is made with mode 0600 and given to UID:GID, so only that user (and root) can
connect; each connection is carried to --to, bytes as they come, both ways, until both
sides are done. --ready is written once the socket takes connections.
"""

import argparse
import os
import socket
import threading


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def carry(client, target):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(target)
    except OSError:
        client.close()
        upstream.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--owner", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    uid, gid = (int(part) for part in args.owner.split(":"))

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        listener.bind(args.listen)
    finally:
        os.umask(old_umask)
    os.chown(args.listen, uid, gid)
    listener.listen(16)
    with open(args.ready, "w") as ready:
        ready.write("ready\n")
    while True:
        client, _ = listener.accept()
        threading.Thread(target=carry, args=(client, args.to), daemon=True).start()


if __name__ == "__main__":
    main()
