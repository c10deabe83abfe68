"""Runs a script on a page of headless Chromium through chromium-driver (WebDriver over HTTP,
standard library only) and passes on what the script notes. Shared by the browser tests of the
web proxy and of the web audio sessions.

The driver runs in a process group of its own, which its browser processes inherit; the whole
group is ended when the page is done, also on errors and when this script gets SIGTERM, SIGINT or
SIGHUP. A browser left running keeps an inotify instance, and enough of them break every test that
watches files."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
MISSING = 77  # the exit code ctest reads as "skipped"


def call(base, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return json.loads(res.read() or b"null").get("value")


_ending = False  # set once the clean-up began: a signal then no longer interrupts it


def _exit_on_signal(signum, _frame):
    if not _ending:
        raise SystemExit(128 + signum)


def group_members(group):
    """The ids of the processes in a process group (from /proc)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold spaces, so split after its ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


def end_group(proc):
    """Ends the driver's process group: SIGTERM, up to 10 s to leave, then SIGKILL. A further
    signal to this script no longer interrupts it."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        end = time.time() + grace
        while time.time() < end:
            if proc.poll() is None:
                try:
                    proc.wait(timeout=0.1)
                except subprocess.TimeoutExpired:
                    pass
            elif not group_members(proc.pid):
                return
            else:
                time.sleep(0.1)


def run_page(script, args, wanted, write_note, page="about:blank", extra_args=()):
    """Opens `page`, runs `script` (which pushes texts to window.notes) with `args`, and hands each
    text to write_note as it appears, until `wanted` texts came or 60 s passed. Returns 0, 1 when
    the driver did not start, MISSING when chromium or its driver is not installed."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        return MISSING
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _exit_on_signal)
    profile = tempfile.mkdtemp(prefix="chromium-test-")
    base = f"http://127.0.0.1:{port}"
    proc = None
    try:
        proc = subprocess.Popen([DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                process_group=0)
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
            try:
                call(base, "DELETE", f"/session/{session}", timeout=10)
            except OSError:
                pass
        return 0
    finally:
        global _ending
        _ending = True
        if proc:
            end_group(proc)
        shutil.rmtree(profile, ignore_errors=True)
