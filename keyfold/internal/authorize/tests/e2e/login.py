#!/usr/bin/env python3
"""Logs in through the login page in headless Chromium, as a person would.

Drives Debian's chromium through chromium-driver (WebDriver over HTTP, Python
standard library only): opens the authorization URL, checks the labels and the
focus, signs in with a wrong password (the page must show the error), then with
the right one using the keyboard only, and prints the URL the browser was sent
back to as JSON: {"url": "..."}.

Exit codes: 0 done, 1 the page did not behave, 77 chromium or its driver is
missing (the caller skips).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER, TAB = "\ue007", "\ue004"


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as res:
                return json.loads(res.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise Failure(f"{method} {path}: {e.code} {e.read()[:300]!r}")

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def find(self, css):
        found = self.s("POST", "/elements", {"using": "css selector", "value": css})
        return [f[ELEMENT] for f in found]

    def one(self, css):
        found = self.find(css)
        if len(found) != 1:
            raise Failure(f"expected one element {css!r}, found {len(found)}")
        return found[0]

    def wait(self, what, check, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            value = check()
            if value:
                return value
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what}")


def login(driver, url, user, wrong, right, back_to):
    driver.s("POST", "/url", {"url": url})
    title = driver.s("GET", "/title")
    if "Sign in" not in title:
        raise Failure(f"unexpected title {title!r}")
    # Every input has a visible label bound to it.
    for field, text in (("username", "User name"), ("password", "Password")):
        label = driver.one(f'label[for="{field}"]')
        if driver.s("GET", f"/element/{label}/text").strip() != text:
            raise Failure(f"label of {field} is not {text!r}")
        driver.one(f"input#{field}")
    # The user name has the focus; the keyboard alone fills and sends the form.
    active = driver.s("GET", "/element/active")[ELEMENT]
    if active != driver.one("#username"):
        raise Failure("the user name field does not have the focus")
    driver.s("POST", f"/element/{active}/value", {"text": user + TAB})
    active = driver.s("GET", "/element/active")[ELEMENT]
    if active != driver.one("#password"):
        raise Failure("Tab does not lead from the user name to the password")
    driver.s("POST", f"/element/{active}/value", {"text": wrong + ENTER})

    alert = driver.wait("the error message", lambda: driver.find('[role="alert"]'))[0]
    if not driver.s("GET", f"/element/{alert}/displayed"):
        raise Failure("the error message is not visible")
    if "incorrect" not in driver.s("GET", f"/element/{alert}/text"):
        raise Failure("the error message does not say what is wrong")
    if driver.s("GET", f"/element/{driver.one('#password')}/attribute/aria-invalid") != "true":
        raise Failure("the password field is not marked invalid")

    username = driver.one("#username")
    driver.s("POST", f"/element/{username}/clear", {})
    driver.s("POST", f"/element/{username}/value", {"text": user})
    driver.s("POST", f"/element/{driver.one('#password')}/value", {"text": right + ENTER})
    return driver.wait("the redirect to the client",
                       lambda: (lambda u: u if u.startswith(back_to) else None)(driver.s("GET", "/url")))


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def end_driver(proc):
    """Ends the driver's process group, its browser included: SIGTERM, then SIGKILL for what is
    left after 10 s (a browser left behind keeps an inotify instance for ever)."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            continue
        # The driver is gone; its browser processes may still be leaving.
        end = time.time() + 10
        while time.time() < end:
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True, help="the authorization URL to open")
    parser.add_argument("--user", required=True)
    parser.add_argument("--wrong-password", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--back-to", required=True, help="the start of the client's redirect URI")
    args = parser.parse_args()

    for tool in (CHROMIUM, DRIVER):
        if not os.access(tool, os.X_OK):
            print(f"{tool} is not installed (apt-get install chromium chromium-driver)", file=sys.stderr)
            return 77

    port = free_port()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _exit_on_signal)
    profile = tempfile.mkdtemp(prefix="kf-chromium-")
    driver = Driver(port)
    proc = None
    try:
        # In a process group of its own, which the browser inherits: ended as a whole below.
        proc = subprocess.Popen([DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                process_group=0)
        driver.wait("the browser driver", lambda: _ready(driver))
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            # The test server's certificate is self-signed; it listens on loopback only.
            "acceptInsecureCerts": True,
            "goog:chromeOptions": {"binary": CHROMIUM, "args": [
                "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}"]}}}}
        driver.session = driver.call("POST", "/session", caps)["sessionId"]
        try:
            final = login(driver, args.url, args.user, args.wrong_password, args.password, args.back_to)
        finally:
            driver.call("DELETE", f"/session/{driver.session}")
        print(json.dumps({"url": final}))
        return 0
    except Failure as e:
        print(f"login page: {e}", file=sys.stderr)
        return 1
    finally:
        if proc:
            end_driver(proc)
        shutil.rmtree(profile, ignore_errors=True)


def _ready(driver):
    try:
        return driver.call("GET", "/status").get("ready")
    except (Failure, OSError):
        return False


if __name__ == "__main__":
    sys.exit(main())
