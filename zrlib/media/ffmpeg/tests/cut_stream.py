#!/usr/bin/env python3
"""Loopback HTTP server of the network source tests: serves the file argv[1] on a free port of
127.0.0.1 announcing a Content-Length twice its size, sends the file and then closes the
connection, as a stream cut off mid-way. Once it listens it writes its port to the file argv[2]."""
import os
import socket
import sys

data = open(sys.argv[1], "rb").read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(4)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
s.settimeout(20)
try:
    while True:
        c, _ = s.accept()
        c.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = c.recv(4096)
            if not chunk:
                break
            request += chunk
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: %d\r\n\r\n" % (2 * len(data)))
        c.sendall(data)
        c.close()
except socket.timeout:
    pass
