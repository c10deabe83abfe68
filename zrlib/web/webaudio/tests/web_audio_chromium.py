#!/usr/bin/env python3
"""Headless Chromium as the web audio sessions' browser (driven through chromium-driver, WebDriver
over HTTP, standard library only).

  web_audio_chromium.py upload WS_URL OUT [PAGE]   a 440 Hz oscillator recorded by MediaRecorder
                                              (audio/webm;codecs=opus, 100 ms slices) is sent over a
                                              WebSocket for 3 s; notes "sent <bytes>"
  web_audio_chromium.py download URL OUT [PAGE]    the page (PAGE, about:blank by default; a
                                              download needs one of its own origin) fetches the WebM download, decodes what came
                                              with decodeAudioData and notes "decoded <rate> <frames>
                                              <frequency>"

Notes (or "error <text>") are written to OUT, one a line. Exit code 77 when chromium or its driver
is missing."""
import os
import sys

# The browser driver is shared with the web proxy's browser tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webproxy", "tests"))
from chromium_page import run_page  # noqa: E402

UPLOAD = """
window.notes = [];
const ctx = new AudioContext({sampleRate: 48000});
const osc = ctx.createOscillator();
osc.frequency.value = 440;
const gain = ctx.createGain();
gain.gain.value = 0.25;
const dest = ctx.createMediaStreamDestination();
osc.connect(gain).connect(dest);
osc.start();
const ws = new WebSocket(arguments[0]);
ws.binaryType = 'arraybuffer';
let sent = 0;
let chain = Promise.resolve();
ws.onerror = () => window.notes.push('error websocket');
ws.onopen = async () => {
  await ctx.resume();
  const rec = new MediaRecorder(dest.stream, {mimeType: 'audio/webm;codecs=opus'});
  rec.ondataavailable = (e) => {
    chain = chain.then(async () => {
      const bytes = await e.data.arrayBuffer();
      sent += bytes.byteLength;
      if (bytes.byteLength) ws.send(bytes);
    });
  };
  rec.onstop = () => chain.then(() => window.notes.push('sent ' + sent));
  rec.start(100);
  setTimeout(() => rec.stop(), 3000);
};
"""

DOWNLOAD = """
window.notes = [];
(async () => {
  try {
    const res = await fetch(arguments[0]);
    const reader = res.body.getReader();
    const parts = [];
    let total = 0;
    // The download stays open: take what comes until it pauses for a second.
    for (;;) {
      const next = reader.read();
      const quiet = new Promise((r) => setTimeout(() => r(null), total ? 1000 : 10000));
      const got = await Promise.race([next, quiet]);
      if (!got || got.done) break;
      parts.push(got.value);
      total += got.value.length;
    }
    reader.cancel();
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const p of parts) { bytes.set(p, at); at += p.length; }
    const ctx = new OfflineAudioContext(1, 48000, 48000);
    const audio = await ctx.decodeAudioData(bytes.buffer);
    const x = audio.getChannelData(0);
    const rate = audio.sampleRate;
    // Rising zero crossings, interpolated, over 0.5 s to 2.5 s (away from the codec's start and
    // the stream's end).
    let first = -1, last = -1, n = 0;
    for (let i = Math.floor(rate / 2); i + 1 < Math.min(x.length, 5 * rate / 2); ++i) {
      if (x[i] < 0 && x[i + 1] >= 0) {
        const t = i + x[i] / (x[i] - x[i + 1]);
        if (first < 0) first = t;
        last = t;
        ++n;
      }
    }
    const freq = n > 1 ? (n - 1) * rate / (last - first) : 0;
    window.notes.push('decoded ' + rate + ' ' + x.length + ' ' + freq.toFixed(2));
  } catch (e) {
    window.notes.push('error ' + e);
  }
})();
"""


def note(out, text):
    with open(out, "a") as f:
        f.write(text + "\n")


def main():
    mode, url, out = sys.argv[1], sys.argv[2], sys.argv[3]
    page = sys.argv[4] if len(sys.argv) > 4 else "about:blank"
    open(out, "w").close()
    return run_page(UPLOAD if mode == "upload" else DOWNLOAD, [url], 1, lambda text: note(out, text), page,
                    ["--autoplay-policy=no-user-gesture-required"])


sys.exit(main())
