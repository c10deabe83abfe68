#!/usr/bin/env python3
"""An RTP peer that talks: from its port it sends SECONDS of pseudo-random noise (seed 7, about a
quarter of full scale) as A-law (PT 8, 20 ms packets, paced in real time) to the switch's port, and
writes what it sent, decoded back to signed 16-bit little-endian samples, to OUT_FILE. Prints
"ready" once bound and "done" when the last packet left.

usage: rtp_noise_peer.py LOCAL_PORT REMOTE_PORT SECONDS OUT_FILE
"""
import random
import socket
import struct
import sys
import time


def alaw(sample):
    """One linear sample (signed 16-bit) as A-law (ITU-T G.711)."""
    sign = 0x80 if sample >= 0 else 0x00
    magnitude = min(abs(sample) >> 3, 0xFFF)
    if magnitude < 32:
        code = magnitude >> 1
    else:
        exponent = magnitude.bit_length() - 5
        code = (exponent << 4) | ((magnitude >> exponent) & 0x0F)
    return (code | sign) ^ 0x55


def linear(code):
    """One A-law byte as a linear sample."""
    code ^= 0x55
    exponent, mantissa = (code >> 4) & 0x07, code & 0x0F
    magnitude = (mantissa << 4) + 8 if exponent == 0 else ((mantissa << 4) + 0x108) << (exponent - 1)
    return magnitude if code & 0x80 else -magnitude


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    local, remote, seconds, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    rng = random.Random(7)
    coded = bytes(alaw(int(rng.gauss(0, 8000))) for _ in range(int(8000 * seconds)))
    with open(out, "wb") as f:
        f.write(b"".join(struct.pack("<h", max(-32768, min(32767, linear(c)))) for c in coded))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    print("ready", flush=True)
    seq, stamp, ssrc = 0, 0, 0x7A11
    start = time.monotonic()
    for at in range(0, len(coded) - 159, 160):
        pause = start + seq * 0.02 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        s.sendto(struct.pack("!BBHII", 0x80, 8, seq, stamp, ssrc) + coded[at:at + 160], ("127.0.0.1", remote))
        seq, stamp = seq + 1, stamp + 160
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
