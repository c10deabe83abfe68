#!/usr/bin/env python3
"""An RTP peer of the switch tests: from its port it sends A-law silence (PT 8, 20 ms packets) to
the switch's port and writes the A-law payload of what it receives, in arrival order, until it has
the given number of seconds of it (or 30 s passed). Prints "ready" once bound.

usage: rtp_peer.py LOCAL_PORT REMOTE_PORT SECONDS OUT_FILE
"""
import socket
import struct
import sys
import time


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    local, remote, seconds, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    s.settimeout(0.005)
    print("ready", flush=True)
    want = int(8000 * seconds)
    got = bytearray()
    seq, stamp, ssrc = 0, 0, 0x5157
    start = time.monotonic()
    next_send = start
    while len(got) < want and time.monotonic() - start < 30:
        now = time.monotonic()
        if now >= next_send:
            s.sendto(struct.pack("!BBHII", 0x80, 8, seq & 0xFFFF, stamp, ssrc) + b"\xd5" * 160, ("127.0.0.1", remote))
            seq, stamp, next_send = seq + 1, stamp + 160, next_send + 0.02
        try:
            d = s.recv(2048)
        except socket.timeout:
            continue
        if len(d) < 12 or d[0] >> 6 != 2 or d[1] & 0x7F != 8:
            continue
        head = 12 + 4 * (d[0] & 0x0F)
        if d[0] & 0x10 and len(d) >= head + 4:
            head += 4 + 4 * struct.unpack("!H", d[head + 2:head + 4])[0]
        got += d[head:]
    with open(out, "wb") as f:
        f.write(bytes(got[:want]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
