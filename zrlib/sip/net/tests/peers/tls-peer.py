#!/usr/bin/env python3
"""A SIP peer over TLS on loopback: prints "port N" once it listens, answers each request with the
given status (copying Via, From, To with a tag, Call-ID and CSeq), prints each request line, and
ends after the first connection closes.

  tls-peer.py --cert PEM --key PEM [--status "200 OK"]
"""
import argparse
import re
import socket
import ssl
import sys


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--cert", required=True)
    a.add_argument("--key", required=True)
    a.add_argument("--status", default="200 OK")
    o = a.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(o.cert, o.key)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("port", srv.getsockname()[1], flush=True)
    raw, _ = srv.accept()
    try:
        c = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed", e, flush=True)
        return 0
    buf = b""
    c.settimeout(30)
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = c.recv(65535)
                if not chunk:
                    return 0
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            req = head.decode() + "\r\n"
            print(req.split("\r\n")[0], flush=True)
            if req.startswith("ACK "):
                continue
            h = lambda n: re.search(r"\r\n" + n + r": ([^\r\n]*)", req).group(1)
            resp = (f"SIP/2.0 {o.status}\r\nVia: {h('Via')}\r\nFrom: {h('From')}\r\nTo: {h('To')};tag=tp\r\n"
                    f"Call-ID: {h('Call-ID')}\r\nCSeq: {h('CSeq')}\r\nContent-Length: 0\r\n\r\n")
            c.sendall(resp.encode())
    except (ssl.SSLError, OSError, socket.timeout):
        return 0


if __name__ == "__main__":
    sys.exit(main())
