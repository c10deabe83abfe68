#!/usr/bin/env python3
"""A STUN Binding responder for the SDP channel tests: it answers every Binding request on
127.0.0.1:PORT with the XOR-MAPPED-ADDRESS 203.0.113.7 and the request's source port + 10000, as a
NAT in front of the switch would, and logs each request's source port to standard output. With
"silent" after the port it logs the requests and answers none (a server that is gone)."""
import socket
import struct
import sys

MAGIC = 0x2112A442
PUBLIC = "203.0.113.7"


def answer(request, source_port):
    if len(request) < 20:
        return None
    kind, _, cookie = struct.unpack("!HHI", request[:8])
    if kind != 0x0001 or cookie != MAGIC:
        return None
    txid = request[8:20]
    port = (source_port + 10000) & 0xFFFF
    addr = struct.unpack("!I", socket.inet_aton(PUBLIC))[0]
    value = struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), addr ^ MAGIC)
    attribute = struct.pack("!HH", 0x0020, len(value)) + value
    return struct.pack("!HHI", 0x0101, len(attribute), MAGIC) + txid + attribute


def main():
    port = int(sys.argv[1])
    silent = len(sys.argv) > 2 and sys.argv[2] == "silent"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        reply = answer(data, peer[1])
        if reply:
            print(peer[1], flush=True)
            if not silent:
                s.sendto(reply, peer)


if __name__ == "__main__":
    main()
