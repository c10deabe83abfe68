#!/usr/bin/env python3
"""A proxy that refuses every CONNECT: listens on 127.0.0.1:<argv[1]>, writes each request head it
gets to argv[2] and answers 403 with an empty body."""
import socket
import sys

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
while True:
    conn, _ = server.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    with open(sys.argv[2], "ab") as log:
        log.write(head)
    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    conn.close()
