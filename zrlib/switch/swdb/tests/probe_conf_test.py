#!/usr/bin/env python3
"""zr-sw-probe's conference and tone modes on the test cluster, with RTP peers of this script's own
on loopback: three legs in one bridge each sending a tone (440, 660, 880 Hz, PCMU 20 ms) must each
hear the other two and not themselves; a leg hearing the ringback program (425 Hz 1000 ms, 4000 ms
silence) must receive the tone and the silence between.

usage: probe_conf_test.py ZR_SW_PROBE   (TARV_PG_TEST_DIR names the cluster: its port and password)
"""
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def ulaw_encode(x):
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 0x84
    exp = max(0, x.bit_length() - 8)
    return ~(sign | (exp << 4) | ((x >> (exp + 3)) & 0x0F)) & 0xFF


def ulaw_decode(b):
    b = ~b & 0xFF
    t = (((b & 0x0F) << 3) + 0x84) << ((b >> 4) & 7)
    return 0x84 - t if b & 0x80 else t - 0x84


def power(samples, hz):
    """The power (dB, relative) of hz in the samples at 8000 Hz (Goertzel)."""
    k, s1, s2 = 2 * math.cos(2 * math.pi * hz / 8000), 0.0, 0.0
    for v in samples:
        s1, s2 = v + k * s1 - s2, s1
    return 10 * math.log10(s1 * s1 + s2 * s2 - k * s1 * s2 + 1e-9)


class Peer(threading.Thread):
    """Sends a tone (or silence, hz 0) from its port to the switch's port and keeps what comes back."""

    def __init__(self, local, remote, hz, seconds):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", local))
        self.sock.settimeout(0.005)
        self.remote, self.hz, self.seconds = remote, hz, seconds
        self.heard = []

    def run(self):
        seq, n, start = 0, 0, time.monotonic()
        next_send = start
        while time.monotonic() - start < self.seconds:
            if time.monotonic() >= next_send:
                frame = bytes(ulaw_encode(int(8000 * math.sin(2 * math.pi * self.hz * (n + i) / 8000)))
                              for i in range(160))
                self.sock.sendto(struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, n, 0x5157) + frame,
                                 ("127.0.0.1", self.remote))
                seq, n, next_send = seq + 1, n + 160, next_send + 0.02
            try:
                d = self.sock.recv(2048)
            except socket.timeout:
                continue
            if len(d) >= 12 and d[0] >> 6 == 2 and d[1] & 0x7F == 0:
                self.heard.extend(ulaw_decode(b) for b in d[12 + 4 * (d[0] & 0x0F):])


def free_base(count):
    """An even UDP port with count pairs free after it on loopback."""
    for base in range(47000, 60000, 200):
        socks = []
        try:
            for p in range(base, base + 2 * count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free ports")


class Probe:
    """zr-sw-probe in one of the two modes, until it printed its legs file."""

    def __init__(self, argv, legs_file):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.out = []
        for line in self.proc.stdout:
            self.out.append(line)
            if line.startswith("all "):
                break
        if not self.out or not self.out[-1].startswith("all "):
            raise AssertionError("the probe did not get its legs ready:\n" + "".join(self.out))
        self.legs = [tuple(map(int, l.split()[1:3])) for l in open(legs_file)]

    def finish(self):
        rest, _ = self.proc.communicate(timeout=60)
        self.out.append(rest)
        text = "".join(self.out)
        if self.proc.returncode != 0 or "freed" not in text:
            raise AssertionError(f"the probe ended with {self.proc.returncode}:\n{text}")
        return text


def main():
    probe, cluster = sys.argv[1], os.environ["TARV_PG_TEST_DIR"]
    env_port = open(os.path.join(cluster, "port")).read().strip()
    os.environ["PGPASSWORD"] = open(os.path.join(cluster, "password")).read().strip()
    db = ["--host", "127.0.0.1", "--port", env_port, "--dbname", "swprobeconf"]
    subprocess.run([probe, *db, "--for", "2"], capture_output=True, timeout=60)

    def sql(text):
        return subprocess.run(["psql", "-h", "127.0.0.1", "-p", env_port, "-U", "postgres", "-d", "swprobeconf",
                               "-qtAX", "-v", "ON_ERROR_STOP=1", "-c", text],
                              capture_output=True, text=True, check=True).stdout.strip()

    failures = []
    tmp = tempfile.mkdtemp(prefix="sw-probe-conf-")
    legs_file = os.path.join(tmp, "legs")
    rtp = ["--rtp-ports", "34000-34999"]

    # Three legs in one bridge, each sending its own tone.
    base = free_base(3)
    p = Probe([probe, *db, "--conf", "3", "--bridge", "3", "--gen-port", str(base), "--gen-sockets", "3",
               "--legs-file", legs_file, *rtp, "--hold", "6"], legs_file)
    tones = [440, 660, 880]
    peers = [Peer(gen, sw, tones[k], 4) for k, (gen, sw) in enumerate(p.legs)]
    for peer in peers:
        peer.start()
    for peer in peers:
        peer.join()
    p.finish()
    for k, peer in enumerate(peers):
        last = peer.heard[-8000:]
        if len(last) < 8000:
            failures.append(f"conference leg {k}: heard only {len(peer.heard)} samples")
            continue
        own = power(last, tones[k])
        for j, hz in enumerate(tones):
            if j != k and power(last, hz) - own < 20:
                failures.append(f"conference leg {k}: {hz} Hz only {power(last, hz) - own:.1f} dB over its own tone")

    # One leg hearing ringback: the tone's second and the silence after it.
    ring = sql("insert into SW_PROGRESS_SOURCE (Source,Name) values (1,'ringback') returning Id")
    sql(f"insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) values "
        f"({ring},0,1,1000),({ring},0,0,4000),({ring},0,3,0)")
    prog = sql("insert into SW_PROGRESS (Name) values ('ringback') returning Id")
    sql(f"insert into SW_PROGRESS_COMMAND (ProgressId,_Order,ToneSourceId) values ({prog},1,{ring})")
    base = free_base(1)
    p = Probe([probe, *db, "--tone", "1", "--program", prog, "--gen-port", str(base), "--legs-file", legs_file,
               *rtp, "--hold", "8"], legs_file)
    peer = Peer(p.legs[0][0], p.legs[0][1], 0, 6)
    peer.run()
    p.finish()
    blocks = [peer.heard[i:i + 1600] for i in range(0, len(peer.heard) - 1600, 1600)]  # 200 ms each
    tone = [b for b in blocks if power(b, 425) - power(b, 1000) > 30 and max(map(abs, b)) > 1000]
    quiet = [b for b in blocks if max(map(abs, b)) < 100]
    if len(tone) < 3 or len(quiet) < 10:
        failures.append(f"ringback leg: {len(tone)} blocks of 425 Hz and {len(quiet)} silent of {len(blocks)}")
    sql("delete from SW_PROGRESS_COMMAND; delete from SW_PROGRESS; delete from SW_PROGRESS_TONE; "
        "delete from SW_PROGRESS_SOURCE")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
