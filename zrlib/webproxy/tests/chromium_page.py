"""Runs a script on a page of headless Chromium through chromium-driver (WebDriver over HTTP,
standard library only) and passes on what the script notes. Shared by the browser tests of the
web proxy and of the web audio sessions."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
MISSING = 77  # the exit code ctest reads as "skipped"


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read() or b"null").get("value")


def run_page(script, args, wanted, write_note, page="about:blank", extra_args=()):
    """Opens `page`, runs `script` (which pushes texts to window.notes) with `args`, and hands each
    text to write_note as it appears, until `wanted` texts came or 60 s passed. Returns 0, 1 when
    the driver did not start, MISSING when chromium or its driver is not installed."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        return MISSING
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    profile = tempfile.mkdtemp(prefix="chromium-test-")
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
                "--disable-dev-shm-usage", f"--user-data-dir={profile}", *extra_args,
                # about:blank counts as a public origin for the local network checks, which would
                # keep it from reaching loopback.
                "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests"]}}}}
        session = call(base, "POST", "/session", caps)["sessionId"]
        try:
            call(base, "POST", f"/session/{session}/url", {"url": page})
            call(base, "POST", f"/session/{session}/execute/sync", {"script": script, "args": list(args)})
            seen = 0
            end = time.time() + 60
            while time.time() < end and seen < wanted:
                notes = call(base, "POST", f"/session/{session}/execute/sync",
                             {"script": "return window.notes;", "args": []}) or []
                for text in notes[seen:]:
                    write_note(text)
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
