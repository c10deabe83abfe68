#!/usr/bin/env python3
"""A transparent TCP relay on loopback for the two-node test.

  relay.py LISTEN_PORT TARGET_PORT OUT_DIR

Every connection accepted on LISTEN_PORT is joined to a new connection to TARGET_PORT. The bytes of
each direction are passed on unchanged and also appended to OUT_DIR/<n>.up (towards the target) and
OUT_DIR/<n>.down (back), n counting the connections from 1; a byte is in its file before it is passed
on. Prints "listening" once it accepts, then "connection <n>" for each connection. Runs until killed.
"""
import os
import socket
import sys
import threading


def pump(src, dst, path):
    with open(path, "ab", buffering=0) as out:
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            out.write(data)
            try:
                dst.sendall(data)
            except OSError:
                break
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    listen_port, target_port, out_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(4)
    print("listening", flush=True)
    n = 0
    while True:
        client, _ = server.accept()
        n += 1
        try:
            target = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            client.close()
            continue
        for src, dst, name in ((client, target, "up"), (target, client, "down")):
            path = os.path.join(out_dir, "%d.%s" % (n, name))
            threading.Thread(target=pump, args=(src, dst, path), daemon=True).start()
        print("connection %d" % n, flush=True)


if __name__ == "__main__":
    main()
