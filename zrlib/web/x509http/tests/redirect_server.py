#!/usr/bin/env python3
"""A test HTTP server that answers every GET with a redirect and logs each request.

  /to/TARGET        302 to TARGET (percent-encoded in the path)
  /hops/K/TARGET    K > 1: 302 to /hops/K-1/TARGET (a relative Location); K = 1: 302 to TARGET

usage: redirect_server.py PORT [ADDRESS]   (PORT 0: any free port, printed at start; ADDRESS
       127.0.0.1 unless given)
"""
import http.server
import sys
import urllib.parse


def location(path):
    if path.startswith("/to/"):
        return urllib.parse.unquote(path[len("/to/"):])
    if path.startswith("/hops/"):
        count, _, target = path[len("/hops/"):].partition("/")
        if count.isdigit() and int(count) > 1:
            return f"/hops/{int(count) - 1}/{target}"
        return urllib.parse.unquote(target)
    return ""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        target = location(self.path)
        self.send_response(302 if target else 404)
        if target:
            self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


if __name__ == "__main__":
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    server = http.server.HTTPServer((address, int(sys.argv[1])), Handler)
    print(f"listening on port {server.server_address[1]}", flush=True)
    server.serve_forever()
