#!/usr/bin/env python3
"""A loopback HTTP server for tests that answers every GET with 302 to the address given after
"/to/" in its path (percent-encoded), and logs each request.

usage: redirect_server.py PORT   (PORT 0: any free port, printed at start)
"""
import http.server
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        target = urllib.parse.unquote(self.path[len("/to/"):]) if self.path.startswith("/to/") else ""
        self.send_response(302 if target else 404)
        if target:
            self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


if __name__ == "__main__":
    server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print(f"listening on port {server.server_address[1]}", flush=True)
    server.serve_forever()
