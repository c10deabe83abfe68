#!/usr/bin/env python3
"""A WebSocket browser for the proxy tests in headless Chromium (driven through chromium-driver,
WebDriver over HTTP, standard library only): the page connects to the URL (argv[1]), sends a text
and a 256 KiB binary message and checks the session's echoes, then waits for the server to close.
Writes "ok" and then "closed" to the file argv[2], line by line, as they happen. Exit code 77 when
chromium or its driver is missing."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

PAGE = """
window.notes = [];
const ws = new WebSocket(arguments[0]);
ws.binaryType = 'arraybuffer';
const big = new Uint8Array(262144).map((_, i) => (i * 7) & 255);
ws.onopen = () => ws.send('hello');
ws.onmessage = (e) => {
  const got = new Uint8Array(e.data);
  const text = new TextDecoder().decode(got.slice(0, 10));
  if (text === 'echo:hello') { ws.send(big); return; }
  let same = got.length === 5 + big.length;
  for (let i = 0; same && i < big.length; ++i) same = got[5 + i] === big[i];
  window.notes.push(same ? 'ok' : 'bad echo of ' + got.length + ' bytes');
};
ws.onclose = () => window.notes.push('closed');
"""


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read() or b"null").get("value")


def note(text):
    with open(sys.argv[2], "a") as out:
        out.write(text + "\n")


def main():
    open(sys.argv[2], "w").close()
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        return 77
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    profile = tempfile.mkdtemp(prefix="wp-chromium-")
    proc = subprocess.Popen([DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        end = time.time() + 20
        while True:
            try:
                if call(base, "GET", "/status").get("ready"):
                    break
            except OSError:
                pass
            if time.time() > end:
                return 1
            time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": CHROMIUM, "args": [
                "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                # The page is about:blank, which the local network checks treat as a public origin
                # that may not reach loopback.
                "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests"]}}}}
        session = call(base, "POST", "/session", caps)["sessionId"]
        try:
            call(base, "POST", f"/session/{session}/url", {"url": "about:blank"})
            call(base, "POST", f"/session/{session}/execute/sync", {"script": PAGE, "args": [sys.argv[1]]})
            seen = 0
            end = time.time() + 60
            while time.time() < end and seen < 2:
                notes = call(base, "POST", f"/session/{session}/execute/sync",
                             {"script": "return window.notes;", "args": []}) or []
                for text in notes[seen:]:
                    note(text)
                seen = len(notes)
                time.sleep(0.1)
        finally:
            call(base, "DELETE", f"/session/{session}")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


sys.exit(main())
