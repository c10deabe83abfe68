#!/usr/bin/env python3
"""Splits captured UDP datagrams and TCP streams into one SIP message per file.

frames.tsv: frame, udp src, udp dst, tcp src, tcp dst, tcp stream, udp payload (hex), tcp payload
(hex). A datagram is one message (keep-alives are left out); a TCP direction is cut at each head's
end plus its Content-Length. Files: NNN-<sender>-<udp|tcp>-<method or status>.sip.
"""
import os
import re
import sys

frames, out, kamailio, uas, baresip = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(","), sys.argv[5]
linphone = sys.argv[6] if len(sys.argv) > 6 else None


def sender(port):
    # Kamailio opens its TCP connections to the UAS from ports of its own (proxy_ports).
    if port == kamailio or port in proxy_ports:
        return "kamailio"
    if port in uas:
        return "sipp-uas"
    if port == baresip:
        return "baresip"
    if port == linphone:
        return "linphone"
    return "sipp"


def label(msg):
    first = msg.split(b"\r\n", 1)[0].decode("latin-1")
    m = re.match(r"SIP/2\.0 (\d{3})", first)
    return m.group(1) if m else first.split(" ", 1)[0]


def cut(buf):
    """Whole messages at the front of a stream buffer, and the rest."""
    msgs = []
    while True:
        buf = buf.lstrip(b"\r\n")
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return msgs, buf
        head = buf[:end]
        m = re.search(rb"\r\n(?:Content-Length|l)[ \t]*:[ \t]*(\d+)", head, re.I)
        total = end + 4 + (int(m.group(1)) if m else 0)
        if len(buf) < total:
            return msgs, buf
        msgs.append(buf[:total])
        buf = buf[total:]


proxy_ports = set()


messages = []  # (frame, sender, transport, bytes)
streams = {}
with open(frames) as f:
    for line in f:
        cols = line.rstrip("\n").split("\t")
        cols += [""] * (8 - len(cols))
        frame, usrc, _, tsrc, tdst, stream, upay, tpay = cols[:8]
        if upay:
            data = bytes.fromhex(upay.replace(":", ""))
            if data.strip(b"\r\n\x00"):
                messages.append((int(frame), sender(usrc), "udp", data))
        elif tpay:
            if tdst in uas and tsrc not in uas:
                proxy_ports.add(tsrc)  # only the proxy talks to the UAS over TCP
            key = (stream, tsrc, tdst)
            buf = streams.get(key, b"") + bytes.fromhex(tpay.replace(":", ""))
            done, streams[key] = cut(buf)
            for m in done:
                messages.append((int(frame), sender(tsrc), "tcp", m))

os.makedirs(out, exist_ok=True)
for i, (_, who, transport, data) in enumerate(messages, 1):
    name = "%03d-%s-%s-%s.sip" % (i, who, transport, label(data))
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print("%d messages into %s" % (len(messages), out))
