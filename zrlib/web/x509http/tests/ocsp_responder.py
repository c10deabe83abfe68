#!/usr/bin/env python3
"""A loopback OCSP responder for tests: each POSTed request is answered by "openssl ocsp"
run on the request file, with the CA's index and key from the current folder.

usage: ocsp_responder.py PORT INDEX CA_PEM CA_KEY   (PORT 0: any free port, printed at start)
"""
import http.server
import subprocess
import sys
import tempfile


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.NamedTemporaryFile(suffix=".req") as req, tempfile.NamedTemporaryFile(suffix=".resp") as resp:
            req.write(body)
            req.flush()
            done = subprocess.run(["openssl", "ocsp", "-index", INDEX, "-CA", CA, "-rsigner", CA, "-rkey", KEY,
                                   "-reqin", req.name, "-respout", resp.name], capture_output=True)
            answer = open(resp.name, "rb").read() if done.returncode == 0 else b""
        self.send_response(200 if answer else 500)
        self.send_header("Content-Type", "application/ocsp-response")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


if __name__ == "__main__":
    PORT, INDEX, CA, KEY = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = http.server.HTTPServer(("127.0.0.1", PORT), Handler)
    print(f"listening on port {server.server_address[1]}", flush=True)
    server.serve_forever()
