#!/usr/bin/env python3
"""A radio web server for the web client's tests: streams, redirects, playlists and failures; also
the backend of the web stream sessions' WebSockets (/mic/send answers 200 with no body).

Usage: radio_peer.py PORT [STREAM_URL]
STREAM_URL, when given, is the second entry of /fallback.m3u, after one that cannot be played.
"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
BASE = "http://127.0.0.1:%d" % PORT
STREAM_URL = sys.argv[2] if len(sys.argv) > 2 else BASE + "/stream.mp3"


def pls(urls):
    lines = ["[playlist]", "NumberOfEntries=%d" % len(urls)]
    for i, u in enumerate(urls, 1):
        lines += ["File%d=%s" % (i, u), "Title%d=Station %d" % (i, i)]
    return "\r\n".join(lines) + "\r\n"


BODIES = {
    "/list.pls": ("audio/x-scpls", pls([BASE + "/stream.mp3?n=%d" % i for i in (1, 2, 3)])),
    "/list.m3u": ("audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,A\n%s/stream.mp3?m=1\nrtsp://127.0.0.1/x\n" % BASE),
    "/list.asx": ("video/x-ms-asf", "<asx version='3.0'><entry><ref href='%s/stream.mp3?a=1'/>"
                  "<ref href='%s/stream.mp3?a=2'/></entry></asx>" % (BASE, BASE)),
    "/self.m3u": ("audio/x-mpegurl", BASE + "/self.m3u\n"),
    "/forty.m3u": ("audio/x-mpegurl", "".join("%s/stream.mp3?f=%d\n" % (BASE, i) for i in range(40))),
    "/big.pls": ("audio/x-scpls", "[playlist]\r\nFile1=%s/stream.mp3\r\n" % BASE + "#" * (2 << 20)),
    "/text": ("text/html", "<html></html>"),
    "/fallback.m3u": ("audio/x-mpegurl", "rtsp://127.0.0.1:9/dead\n%s\n" % STREAM_URL),
    "/mic/send": ("text/plain", ""),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/stream.mp3", "/stream.aacp"):
            self.send_response(200)
            self.send_header("Content-Type", "audio/mpeg" if path.endswith("mp3") else "audio/aacp")
            self.send_header("icy-br", "128")
            self.send_header("icy-sr", "44100")
            self.end_headers()
            try:
                for _ in range(200):
                    self.wfile.write(b"\xff\xfb\x90\x00" + b"\x00" * 412)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return
        if path in ("/r1", "/r2"):
            self.send_response(302)
            self.send_header("Location", BASE + ("/r2" if path == "/r1" else "/stream.aacp"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/stall":
            time.sleep(30)  # answers nothing while the client waits
            return
        if path == "/noct":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path in BODIES:
            ctype, body = BODIES[path]
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients drop streams they have recognised


Server(("127.0.0.1", PORT), Handler).serve_forever()
