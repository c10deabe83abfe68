#!/usr/bin/env python3
"""A SIP peer on UDP that answers each OPTIONS with the next status of --statuses (the last one
repeats) and prints "OPTIONS <status> <seconds since start>" per request, for tests of OPTIONS
keep-alive. Other requests are ignored."""
import argparse
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--statuses", default="200", help="space-separated statuses, in order")
    p.add_argument("--count", type=int, default=2, help="OPTIONS to answer before ending")
    a = p.parse_args()
    statuses = [int(s) for s in a.statuses.split()]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", a.port))
    start = time.monotonic()
    seen = 0
    while seen < a.count:
        data, peer = s.recvfrom(65535)
        text = data.decode("utf-8", "replace")
        if not text.startswith("OPTIONS "):
            continue
        status = statuses[min(seen, len(statuses) - 1)]
        seen += 1
        head, _, _ = text.partition("\r\n\r\n")
        keep = [l for l in head.split("\r\n")[1:]
                if l.split(":", 1)[0].strip().lower() in ("via", "from", "to", "call-id", "cseq")]
        keep = [l + ";tag=peer1" if l.lower().startswith("to:") and "tag=" not in l else l for l in keep]
        reply = "SIP/2.0 %d Peer Answer\r\n%s\r\nContent-Length: 0\r\n\r\n" % (status, "\r\n".join(keep))
        s.sendto(reply.encode(), peer)
        print("OPTIONS %d %.1f" % (status, time.monotonic() - start), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
