#!/usr/bin/env python3
"""A WebSocket browser for the proxy tests in headless Chromium (driven through chromium-driver,
WebDriver over HTTP, standard library only): the page connects to the URL (argv[1]), sends a text
and a 256 KiB binary message and checks the session's echoes, then waits for the server to close.
Writes "ok" and then "closed" to the file argv[2], line by line, as they happen. Exit code 77 when
chromium or its driver is missing."""
import sys

from chromium_page import run_page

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


def note(text):
    with open(sys.argv[2], "a") as out:
        out.write(text + "\n")


def main():
    open(sys.argv[2], "w").close()
    return run_page(PAGE, [sys.argv[1]], 2, note)


sys.exit(main())
