#!/usr/bin/env python3
"""Replays the RTP packets of pcap files (Ethernet or Linux cooked captures of UDP over IPv4) from a
local port to the switch's port, file after file, at their captured pace, with a pause between
files. Sequence numbers, timestamps and SSRC are made one stream across the files, so the receiver
sees one sender; the payload type is set to the given one. Between the files' packets it sends
PCMU silence (PT 0, 20 ms) so that the stream never pauses. Prints "ready" once bound and "done"
when the last packet went.

usage: pcap_rtp_replay.py LOCAL_PORT REMOTE_PORT EVENT_PT PAUSE_MS FILE...
"""
import socket
import struct
import sys
import time


def rtp_payloads(path):
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic == 0xA1B2C3D4 else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    out, off = [], 24
    while off + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        pkt = data[off:off + incl]
        off += incl
        ip = 14 if link == 1 else 16
        if len(pkt) < ip + 20 or pkt[ip] >> 4 != 4 or pkt[ip + 9] != 17:
            continue
        udp = pkt[ip + (pkt[ip] & 15) * 4:]
        rtp = udp[8:]
        if len(rtp) >= 12 and rtp[0] >> 6 == 2:
            out.append((sec + usec / 1e6, rtp))
    return out


def main():
    if len(sys.argv) < 6:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    local, remote, event_pt, pause = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1000
    files = [rtp_payloads(f) for f in sys.argv[5:]]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    print("ready", flush=True)
    seq, ssrc, stamp = 1000, 0x2833, 16000
    dest = ("127.0.0.1", remote)

    def silence(seconds):
        nonlocal seq, stamp
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.sendto(struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, stamp, ssrc) + b"\xff" * 160, dest)
            seq, stamp = seq + 1, stamp + 160
            time.sleep(0.02)

    silence(pause)
    for packets in files:
        if not packets:
            continue
        first_time, first_stamp = packets[0][0], struct.unpack("!I", packets[0][1][4:8])[0]
        start, base = time.monotonic(), stamp
        for when, rtp in packets:
            delay = start + (when - first_time) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            marker = rtp[1] & 0x80
            own = (struct.unpack("!I", rtp[4:8])[0] - first_stamp + base) & 0xFFFFFFFF
            head = struct.pack("!BBHII", 0x80, marker | event_pt, seq & 0xFFFF, own, ssrc)
            s.sendto(head + rtp[12 + 4 * (rtp[0] & 15):], dest)
            seq += 1
        stamp = base + 160 * max(1, round((packets[-1][0] - first_time) / 0.02) + 1)
        silence(pause)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
