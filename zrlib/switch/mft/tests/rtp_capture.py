#!/usr/bin/env python3
"""An RTP peer that keeps what it hears as a capture file: from its port it sends A-law silence
(PT 8, 20 ms packets) to the switch's port and writes every packet it receives as an IPv4/UDP
packet of a pcap file (link type RAW), until the given seconds have passed. Prints "ready" once
bound.

usage: rtp_capture.py LOCAL_PORT REMOTE_PORT SECONDS OUT_FILE
"""
import socket
import struct
import sys
import time


def ipv4_udp(src_port, dst_port, payload):
    udp = struct.pack("!HHHH", src_port, dst_port, 8 + len(payload), 0) + payload
    total = 20 + len(udp)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0, socket.inet_aton("127.0.0.1"),
                       socket.inet_aton("127.0.0.1"))
    return head + udp


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    local, remote, seconds, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    s.settimeout(0.005)
    print("ready", flush=True)
    records = []
    seq, stamp, ssrc = 0, 0, 0x5158
    start = time.monotonic()
    next_send = start
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_send:
            s.sendto(struct.pack("!BBHII", 0x80, 8, seq & 0xFFFF, stamp, ssrc) + b"\xd5" * 160, ("127.0.0.1", remote))
            seq, stamp, next_send = seq + 1, stamp + 160, next_send + 0.02
        try:
            d, (_, port) = s.recvfrom(2048)
        except socket.timeout:
            continue
        records.append((time.time(), ipv4_udp(port, local, d)))
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for when, pkt in records:
            f.write(struct.pack("<IIII", int(when), int((when % 1) * 1e6), len(pkt), len(pkt)) + pkt)
    return 0


if __name__ == "__main__":
    sys.exit(main())
