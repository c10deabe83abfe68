#!/usr/bin/env python3
"""Loopback HTTP peer of the HTTP client tests.

Serves on 127.0.0.1:<port> (argv[1]) and writes every request it takes, as
"<METHOD> <target> host=<Host> fwd=<Forwarded lines> uid=<QovUserId> port=<peer port>" lines, to the log file argv[2]. Paths:
  /hello            200 "hello world" (Content-Length)
  /echo             the request body back (POST, Content-Length or chunked)
  /close            HTTP/1.0 body delimited by the end of the connection
  /slow             answers after 3 s
  /drop-once        closes the first connection without an answer, then 200 "again"
  /chunked          a chunked body of three chunks
  anything else     404
"""
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG = open(sys.argv[2], "a", buffering=1)
DROPPED = set()
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with LOCK:
            LOG.write("%s %s host=%s fwd=%s uid=%s port=%d\n" % (
                self.command, self.path, self.headers.get("Host"), "|".join(self.headers.get_all("Forwarded", [])),
                self.headers.get("QovUserId"), self.client_address[1]))

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []  # joined once: growing one bytes object copies it for every chunk
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def send(self, code, data, extra=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.note()
        path = self.path.split("?")[0]
        if path.startswith("http://"):
            path = "/" + path.split("/", 3)[3]
        if path == "/hello":
            self.send(200, b"hello world")
        elif path == "/close":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
        elif path == "/slow":
            time.sleep(3)
            self.send(200, b"late")
        elif path == "/drop-once":
            with LOCK:
                first = "drop" not in DROPPED
                DROPPED.add("drop")
            if first:
                self.close_connection = True
                return
            self.send(200, b"again")
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"one ", b"two ", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send(404, b"")

    def do_POST(self):
        self.note()
        self.send(200, self.body())


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
