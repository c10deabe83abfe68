#!/usr/bin/env python3
"""A small DNS responder for the resolver tests: answers A queries of NAME.test with the address
given for NAME, after the delay given for it; AAAA and other queries get an empty answer, unknown
names NXDOMAIN. Each query is answered on its own thread, so a delayed name holds up no other.

Usage: dns_responder.py ADDRESS PORT NAME=IP[@DELAY_S] ...   (prints "ready" once it listens and
"query NAME" for each query it gets)
"""
import socket
import struct
import sys
import threading
import time


def parse_name(data, at):
    labels = []
    while data[at] != 0:
        n = data[at]
        labels.append(data[at + 1:at + 1 + n].decode())
        at += 1 + n
    return ".".join(labels), at + 1


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    table = {}
    for item in sys.argv[3:]:
        name, value = item.split("=", 1)
        ip, _, delay = value.partition("@")
        table[name.lower()] = (ip, float(delay or 0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("ready", flush=True)
    lock = threading.Lock()

    def answer(query, peer):
        txid, _flags, qdcount = struct.unpack("!HHH", query[:6])
        if qdcount != 1:
            return
        name, end = parse_name(query, 12)
        qtype, qclass = struct.unpack("!HH", query[end:end + 4])
        question = query[12:end + 4]
        print("query " + name, flush=True)
        entry = table.get(name.lower())
        if entry and entry[1]:
            time.sleep(entry[1])
        rcode = 0 if entry else 3
        answers = b""
        if entry and qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, qclass, 60, 4) + socket.inet_aton(entry[0])
        header = struct.pack("!HHHHHH", txid, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
        with lock:
            sock.sendto(header + question + answers, peer)

    while True:
        query, peer = sock.recvfrom(512)
        threading.Thread(target=answer, args=(query, peer), daemon=True).start()


if __name__ == "__main__":
    main()
