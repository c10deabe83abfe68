#!/usr/bin/env python3
"""The anchor's side of the switch RTP benchmark: call legs on rtpengine over its ng control protocol
(bencode over UDP), written as the legs file rtp-loadgen reads ("INDEX GENPORT FARPORT CODEC").

  rtpengine_legs.py setup --ng PORT --pairs N --gen-port P [--gen-sockets G] --out FILE [--transcode]
  rtpengine_legs.py delete --ng PORT --pairs N

setup: per pair an offer from leg A (PCMU at the generator's port for it) and the answer of leg B
(PCMA with --transcode, the offer's PCMU masked and PCMA added, so that rtpengine transcodes;
else PCMU, relayed). delete: ends the calls. Leg i's generator port is P + 2 * (i % G), as with
zr-sw-probe legs.
"""
import argparse
import os
import re
import socket
import sys


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(type(v))


def bdecode(data, i=0):
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        out, i = [], i + 1
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        out, i = {}, i + 1
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            v, i = bdecode(data, i)
            out[k.decode()] = v
        return out, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


class Ng:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(5)
        self.addr = ("127.0.0.1", port)
        self.serial = 0

    def call(self, message):
        self.serial += 1
        cookie = b"%d_%d" % (os.getpid(), self.serial)
        self.sock.sendto(cookie + b" " + bencode(message), self.addr)
        while True:
            data, _ = self.sock.recvfrom(65536)
            got, _, body = data.partition(b" ")
            if got == cookie:
                reply, _ = bdecode(body)
                if reply.get("result") != b"ok":
                    raise RuntimeError("rtpengine %s: %r" % (message["command"], reply))
                return reply


def sdp(index, port, codec):
    pt = 0 if codec == "PCMU" else 8
    return ("v=0\r\no=gen %d 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP %d\r\na=rtpmap:%d %s/8000\r\na=sendrecv\r\n" % (index + 1, port, pt, pt, codec))


def media_port(text):
    m = re.search(rb"m=audio (\d+) ", text)
    if not m:
        raise RuntimeError("no audio line in rtpengine's SDP: %r" % text)
    return int(m.group(1))


def setup(a):
    ng = Ng(a.ng)
    lines = []
    codec_b = "PCMA" if a.transcode else "PCMU"
    for k in range(a.pairs):
        ia, ib = 2 * k, 2 * k + 1
        gen_a = a.gen_port + 2 * (ia % a.gen_sockets)
        gen_b = a.gen_port + 2 * (ib % a.gen_sockets)
        offer = {"command": "offer", "call-id": "bench-%d" % k, "from-tag": "a%d" % k,
                 "sdp": sdp(ia, gen_a, "PCMU"), "replace": ["origin", "session-connection"],
                 "ICE": "remove"}
        if a.transcode:
            offer["codec"] = {"mask": ["PCMU"], "transcode": ["PCMA"]}
        to_b = media_port(ng.call(offer)["sdp"])
        answer = {"command": "answer", "call-id": "bench-%d" % k, "from-tag": "a%d" % k, "to-tag": "b%d" % k,
                  "sdp": sdp(ib, gen_b, codec_b), "replace": ["origin", "session-connection"],
                  "ICE": "remove"}
        reply = ng.call(answer)["sdp"]
        if a.transcode and b"PCMU" not in reply:
            raise RuntimeError("rtpengine's answer to leg A lost PCMU: %r" % reply)
        to_a = media_port(reply)
        lines.append("%d %d %d PCMU\n" % (ia, gen_a, to_a))
        lines.append("%d %d %d %s\n" % (ib, gen_b, to_b, codec_b))
    with open(a.out, "w") as f:
        f.writelines(lines)
    print("rtpengine: %d pairs answered; legs in %s" % (a.pairs, a.out))


def delete(a):
    ng = Ng(a.ng)
    for k in range(a.pairs):
        ng.call({"command": "delete", "call-id": "bench-%d" % k, "from-tag": "a%d" % k})


def main():
    p = argparse.ArgumentParser(description="Call legs on rtpengine for rtp-loadgen.")
    p.add_argument("command", choices=["setup", "delete"])
    p.add_argument("--ng", type=int, required=True, help="rtpengine's ng port on 127.0.0.1")
    p.add_argument("--pairs", type=int, required=True)
    p.add_argument("--gen-port", type=int, default=30000)
    p.add_argument("--gen-sockets", type=int, default=1)
    p.add_argument("--out", default="legs")
    p.add_argument("--transcode", action="store_true", help="leg B speaks PCMA, rtpengine transcodes")
    a = p.parse_args()
    try:
        setup(a) if a.command == "setup" else delete(a)
    except (RuntimeError, OSError) as e:
        print("rtpengine_legs.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
