#!/usr/bin/env python3
"""A local update repository for trying the agent out: signs TUF metadata for one demo
application whose installer is a small shell script and serves metadata and installer over
HTTPS on loopback until it is interrupted.

  local_repository.py DIR [AGENT_VERSION]

The agent's own target is published at AGENT_VERSION (default 1.4.3), the version the
agent registers for itself, so that it finds itself up to date. Keys, TLS material and metadata are kept in DIR (made once). When the server listens it
writes DIR/repository.env with the settings the agent needs:
TARV_RENOVO_REPOSITORY_URL, TARV_RENOVO_TRUST_PINS and TARV_RENOVO_CA_FILE.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNER = os.path.join(HERE, "..", "..", "notary", "tests", "repo_signer.py")
TARGET = "demo/DemoApp/amd64/windows/alpha"
VERSION = "2.0.0"
AGENT_TARGET = "renovo/UpdateAgent/amd64/windows/alpha"


def signer(*args):
    return subprocess.run([sys.executable, SIGNER, *args], check=True, capture_output=True, text=True).stdout


def installer_script(base):
    return ("#!/bin/sh\n"
            "# Demo installer: records that it ran.\n"
            "echo \"$(date -u '+%Y-%m-%d %H:%M:%S') Demo App " + VERSION + " installed (arguments: $*)\" >> '"
            + os.path.join(base, "demo-installed.log") + "'\n"
            "echo 'Demo App " + VERSION + " installed'\n")


def main():
    base = os.path.abspath(sys.argv[1])
    os.makedirs(base, exist_ok=True)
    if not os.path.exists(os.path.join(base, "tls", "server.pem")):
        signer("tls", os.path.join(base, "tls"))
    key_ids = json.loads(signer("keys", os.path.join(base, "keys")))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    url = "https://127.0.0.1:%d/" % port
    content = installer_script(base)
    files = os.path.join(base, "files")
    os.makedirs(files, exist_ok=True)
    with open(os.path.join(files, "setup.sh"), "w") as f:
        f.write(content)
    agent_version = sys.argv[2] if len(sys.argv) > 2 else "1.4.3"
    agent_content = "#!/bin/sh\necho 'TARV Renovo Agent " + agent_version + "'\n"
    with open(os.path.join(files, "agent-setup.sh"), "w") as f:
        f.write(agent_content)
    state = {"targets": {
        TARGET: {"content": content, "custom": {
            "AppID": "DemoApp", "AppName": "Demo App", "FileName": "setup.sh", "OS": "windows",
            "Architecture": "amd64", "Version": VERSION, "Track": "alpha",
            "DownloadURL": url + "files/setup.sh", "Args": []}},
        AGENT_TARGET: {"content": agent_content, "custom": {
            "AppID": "UpdateAgent", "AppName": "TARV Renovo Agent", "FileName": "agent-setup.sh",
            "OS": "windows", "Architecture": "amd64", "Version": agent_version, "Track": "alpha",
            "DownloadURL": url + "files/agent-setup.sh", "Args": []}}}}
    with open(os.path.join(base, "state.json"), "w") as f:
        json.dump(state, f)
    signer("publish", os.path.join(base, "keys"), os.path.join(base, "state.json"), os.path.join(base, "tuf"))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(base, "tls", "server.pem"), os.path.join(base, "tls", "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.base = base
    with open(os.path.join(base, "repository.env.tmp"), "w") as f:
        f.write("TARV_RENOVO_REPOSITORY_URL=%s\nTARV_RENOVO_TRUST_PINS=tarv=%s\nTARV_RENOVO_CA_FILE=%s\n"
                % (url, key_ids["root"], os.path.join(base, "tls", "ca.pem")))
    os.replace(os.path.join(base, "repository.env.tmp"), os.path.join(base, "repository.env"))
    server.serve_forever()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        if path == "v2/":
            return self.reply(200, b"{}")
        for prefix, folder in (("v2/tarv/_trust/tuf/", "tuf"), ("files/", "files")):
            if path.startswith(prefix):
                name = path[len(prefix):]
                local = os.path.normpath(os.path.join(self.server.base, folder, name))
                if local.startswith(os.path.join(self.server.base, folder) + os.sep) and os.path.isfile(local):
                    with open(local, "rb") as f:
                        return self.reply(200, f.read())
        return self.reply(404, b"not found")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("repository: " + (fmt % args) + "\n")


if __name__ == "__main__":
    main()
