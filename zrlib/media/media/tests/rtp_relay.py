#!/usr/bin/env python3
"""Loopback RTP relay of the graph tests: receives datagrams on 127.0.0.1:<argv[1]>, writes one line
"<payload type> <sequence> <timestamp> <bytes> <arrival ms>" per RTP packet to argv[2], passes every
datagram on to 127.0.0.1:<argv[3]> (0: to nobody), and ends once the sender is done: after argv[4] seconds
without a datagram counted from the appearance of the file argv[2] + ".end", which the caller makes
when its sender has ended (a sender that starts late or pauses on a busy machine ends nothing; two
minutes after its start the relay ends whatever comes). An earlier run's end file goes at the start.
An optional argv[5] spoils what it passes on: "flip" inverts the last byte of every RTP packet (its
authentication tag under SRTP), "replay" sends every RTP packet twice.
RTCP packets go to argv[2] + ".rtcp" instead, one line "<arrival ms> <packet types>" per compound
packet. A file argv[2] + ".ready" appears once the socket is bound."""
import os
import socket
import struct
import sys
import time

end_file = sys.argv[2] + ".end"
if os.path.exists(end_file):  # an earlier run's, under the same log name; gone before the bind
    os.remove(end_file)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.1)
idle = float(sys.argv[4])
onward = int(sys.argv[3])
mode = sys.argv[5] if len(sys.argv) > 5 else ""
open(sys.argv[2] + ".ready", "w").close()
began = time.monotonic()
start = None
with open(sys.argv[2], "w") as log, open(sys.argv[2] + ".rtcp", "w") as rtcp:
    ended = None  # when the end file was first seen
    last = None  # when the last datagram came
    while True:
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            now = time.monotonic()
            if ended is None and os.path.exists(end_file):
                ended = now
            if ended is not None and now - max(ended, last or ended) >= idle:
                break
            if now - began >= 120:
                break
            continue
        now = time.monotonic()
        last = now
        if start is None:
            start = now
        if len(data) >= 8 and data[0] >> 6 == 2 and 200 <= data[1] <= 204:
            types, at = [], 0
            while at + 4 <= len(data) and data[at] >> 6 == 2:
                types.append(str(data[at + 1]))
                at += (struct.unpack("!H", data[at + 2:at + 4])[0] + 1) * 4
            rtcp.write("%.3f %s\n" % ((now - start) * 1000, " ".join(types)))
        elif len(data) >= 12 and data[0] >> 6 == 2:
            seq, ts = struct.unpack("!HI", data[2:8])
            log.write("%d %d %d %d %.3f\n" % (data[1] & 0x7F, seq, ts, len(data), (now - start) * 1000))
        if onward:
            rtp = len(data) >= 12 and data[0] >> 6 == 2 and not 200 <= data[1] <= 204
            if rtp and mode == "flip":
                data = data[:-1] + bytes([data[-1] ^ 0xFF])
            s.sendto(data, ("127.0.0.1", onward))
            if rtp and mode == "replay":
                s.sendto(data, ("127.0.0.1", onward))
