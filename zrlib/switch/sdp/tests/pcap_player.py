#!/usr/bin/env python3
"""Plays the RTP stream of a capture into a switch port and records what comes back.

The first RTP stream (by SSRC) of the capture's UDP datagrams is sent from LOCAL_PORT to a remote
port on 127.0.0.1, each packet as captured (RTP header and payload) at its capture time after the first.
What arrives on LOCAL_PORT with the stream's payload type is kept, payload only, in arrival order,
from the first packet sent until TAIL seconds after the last. SENT_OUT gets the payloads sent, in
order, HEARD_OUT the payloads received. Prints "ready" once bound (so that the far end may send to
it before it plays), then reads the remote port from a line on stdin and plays.

Captures: pcap (either byte order, microsecond or nanosecond stamps) with Ethernet (VLAN tags
allowed), Linux cooked or raw IP frames, IPv4 or IPv6, unfragmented.

usage: pcap_player.py PCAP LOCAL_PORT SENT_OUT HEARD_OUT [TAIL]
"""
import select
import socket
import struct
import sys
import time


def frames(path):
    """(time, linktype, frame) of each record of a pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("not a pcap file: too short")
    magic = data[:4]
    formats = {b"\xd4\xc3\xb2\xa1": ("<", 1e-6), b"\xa1\xb2\xc3\xd4": (">", 1e-6),
               b"\x4d\x3c\xb2\xa1": ("<", 1e-9), b"\xa1\xb2\x3c\x4d": (">", 1e-9)}
    if magic not in formats:
        raise ValueError("not a pcap file (pcapng is not read)")
    order, unit = formats[magic]
    linktype = struct.unpack(order + "I", data[20:24])[0] & 0x0FFFFFFF
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(order + "IIII", data[off:off + 16])
        off += 16
        yield sec + frac * unit, linktype, data[off:off + incl]
        off += incl


def udp_payload(linktype, frame):
    """The UDP payload of a frame, or None."""
    if linktype == 1:  # Ethernet
        ethertype, at = struct.unpack("!H", frame[12:14])[0], 14
        while ethertype in (0x8100, 0x88A8) and len(frame) >= at + 4:
            ethertype, at = struct.unpack("!H", frame[at + 2:at + 4])[0], at + 4
    elif linktype == 113:  # Linux cooked
        ethertype, at = struct.unpack("!H", frame[14:16])[0], 16
    elif linktype in (101, 12):  # raw IP
        ethertype, at = {4: 0x0800, 6: 0x86DD}.get(frame[0] >> 4 if frame else 0, 0), 0
    else:
        return None
    if ethertype == 0x0800 and len(frame) >= at + 20:
        ihl = (frame[at] & 0x0F) * 4
        flags = struct.unpack("!H", frame[at + 6:at + 8])[0]
        if frame[at + 9] != 17 or flags & 0x3FFF:  # not UDP, or a fragment
            return None
        at += ihl
    elif ethertype == 0x86DD and len(frame) >= at + 40:
        if frame[at + 6] != 17:
            return None
        at += 40
    else:
        return None
    if len(frame) < at + 8:
        return None
    length = struct.unpack("!H", frame[at + 4:at + 6])[0]
    return frame[at + 8:at + max(length, 8)]


def rtp_payload(d):
    """(payload type, SSRC, payload) of an RTP packet, or None."""
    if len(d) < 12 or d[0] >> 6 != 2:
        return None
    head = 12 + 4 * (d[0] & 0x0F)
    if d[0] & 0x10:
        if len(d) < head + 4:
            return None
        head += 4 + 4 * struct.unpack("!H", d[head + 2:head + 4])[0]
    end = len(d)
    if d[0] & 0x20 and end > head:
        end -= d[-1]
    if end < head:
        return None
    return d[1] & 0x7F, struct.unpack("!I", d[8:12])[0], d[head:end]


def main():
    if len(sys.argv) not in (5, 6) or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pcap, local = sys.argv[1], int(sys.argv[2])
    sent_out, heard_out = sys.argv[3], sys.argv[4]
    tail = float(sys.argv[5]) if len(sys.argv) == 6 else 2.0
    stream, ssrc, pt = [], None, None
    for stamp, linktype, frame in frames(pcap):
        udp = udp_payload(linktype, frame)
        rtp = rtp_payload(udp) if udp else None
        if not rtp or (ssrc is not None and rtp[1] != ssrc):
            continue
        ssrc, pt = rtp[1], rtp[0]
        stream.append((stamp, udp, rtp[2]))
    if not stream:
        print("no RTP stream in " + pcap, file=sys.stderr)
        return 1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    print("ready", flush=True)
    line = sys.stdin.readline().strip()
    if not line.isdigit() or not 0 < int(line) < 65536:
        print("no remote port given: " + repr(line), file=sys.stderr)
        return 2
    remote = int(line)
    heard = bytearray()
    first = stream[0][0]
    start = time.monotonic()
    end = start + (stream[-1][0] - first) + tail
    i = 0
    while True:
        now = time.monotonic()
        while i < len(stream) and now >= start + stream[i][0] - first:
            s.sendto(stream[i][1], ("127.0.0.1", remote))
            i += 1
        if now >= end:
            break
        due = start + stream[i][0] - first if i < len(stream) else end
        ready, _, _ = select.select([s], [], [], max(0.0, min(due, end) - now))
        while ready:
            d = s.recv(2048)
            rtp = rtp_payload(d)
            if rtp and rtp[0] == pt:
                heard += rtp[2]
            ready, _, _ = select.select([s], [], [], 0)
    with open(sent_out, "wb") as f:
        f.write(b"".join(p for _, _, p in stream))
    with open(heard_out, "wb") as f:
        f.write(bytes(heard))
    return 0


if __name__ == "__main__":
    sys.exit(main())
