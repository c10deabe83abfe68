#!/usr/bin/env python3
"""A SIP digest client (RFC 7616, MD5 and SHA-256, qop=auth) over UDP or TCP on loopback.

Sends a request, answers a 401 challenge with the given user's credentials and prints each final
status code it gets, one per line (a 401 followed by its WWW-Authenticate value, when it has one). Used by the SIP-Net tool tests; sipp answers only MD5 challenges.

  digest-client.py --port N [--tcp] [--method OPTIONS] --user LOGIN --password PW
                   [--wrong-password PW] [--replay] [--call-id ID --from-tag T --cseq N]
                   [--algorithm NAME] [--no-ack] [--from-user NAME]
  --replay: after the answered request, send the same credentials again in a new transaction.
  --replay-elsewhere: the same, from a socket (a connection) of its own.
  --algorithm: answer with this algorithm whatever the challenge names.
  --no-ack: leave the final responses to an INVITE unacknowledged.
  --from-user: the From (and Contact) user, when it is not the login.
  --await-options S: then stay up to S seconds for a request from the server, answer it 200 and
                     print "peer METHOD" (the keep-alive of our link).
"""
import argparse
import hashlib
import re
import secrets
import socket
import sys


def header(msg, name):
    m = re.search(r"\r\n" + re.escape(name) + r": ([^\r\n]*)", msg, re.I)
    return m.group(1) if m else None


def params(challenge):
    text = challenge.split(" ", 1)[1]
    return {k.lower(): (q if q else v) for k, q, v in re.findall(r'([A-Za-z0-9-]+)=(?:"([^"]*)"|([^,\s]*))', text)}


def digest(alg, text):
    h = hashlib.sha256 if alg.upper().startswith("SHA-256") else hashlib.md5
    return h(text.encode()).hexdigest()


class Peer:
    def __init__(self, port, tcp):
        self.tcp = tcp
        self.to = ("127.0.0.1", port)
        if tcp:
            self.s = socket.create_connection(self.to, timeout=5)
            self.buf = b""
        else:
            self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.s.bind(("127.0.0.1", 0))
            self.s.settimeout(5)
        self.local = self.s.getsockname()[1]

    def send(self, text):
        if self.tcp:
            self.s.sendall(text.encode())
        else:
            self.s.sendto(text.encode(), self.to)

    def recv(self):
        if not self.tcp:
            return self.s.recv(65535).decode(errors="replace")
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65535)
            if not chunk:
                raise EOFError
            self.buf += chunk
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        n = int(header(head.decode() + "\r\n", "Content-Length") or 0)
        while len(rest) < n:
            rest += self.s.recv(65535)
        self.buf = rest[n:]
        return (head + b"\r\n\r\n" + rest[:n]).decode(errors="replace")

    def final(self):
        while True:
            m = self.recv()
            code = int(m.split(" ", 2)[1])
            if code >= 200:
                return code, m


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--tcp", action="store_true")
    a.add_argument("--method", default="OPTIONS")
    a.add_argument("--user", required=True)
    a.add_argument("--password", required=True)
    a.add_argument("--wrong-password")
    a.add_argument("--replay", action="store_true")
    a.add_argument("--replay-elsewhere", action="store_true")
    a.add_argument("--call-id", default="dc-" + secrets.token_hex(6))
    a.add_argument("--from-tag", default="ft" + secrets.token_hex(4))
    a.add_argument("--cseq", type=int, default=1)
    a.add_argument("--algorithm")
    a.add_argument("--no-ack", action="store_true")
    a.add_argument("--from-user")
    a.add_argument("--await-options", type=float)
    o = a.parse_args()
    caller = o.from_user or o.user
    p = Peer(o.port, o.tcp)
    transport = "TCP" if o.tcp else "UDP"
    uri = "sip:svc@127.0.0.1"
    cseq = o.cseq

    def request(auth=None):
        nonlocal cseq
        via = f"Via: SIP/2.0/{transport} 127.0.0.1:{p.local};branch=z9hG4bK{secrets.token_hex(6)};rport"
        lines = [
            f"{o.method} {uri} SIP/2.0",
            via,
            f"From: <sip:{caller}@127.0.0.1>;tag={o.from_tag}",
            f"To: <{uri}>",
            f"Call-ID: {o.call_id}",
            f"CSeq: {cseq} {o.method}",
            "Max-Forwards: 70",
        ]
        if o.method == "INVITE":
            lines.append(f"Contact: <sip:{caller}@127.0.0.1:{p.local}>")
        if auth:
            lines.append("Authorization: " + auth)
        cseq += 1
        p.send("\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n")
        code, m = p.final()
        if o.method == "INVITE" and not o.no_ack:
            to = header(m, "To")
            ack = [f"ACK {uri} SIP/2.0", via,
                   f"From: <sip:{caller}@127.0.0.1>;tag={o.from_tag}", "To: " + to, f"Call-ID: {o.call_id}",
                   f"CSeq: {cseq - 1} ACK", "Max-Forwards: 70"]
            p.send("\r\n".join(ack) + "\r\nContent-Length: 0\r\n\r\n")
        challenge = header(m, "WWW-Authenticate") if code == 401 else None
        print(code if challenge is None else f"{code} {challenge}", flush=True)
        return code, m

    code, m = request()
    if code != 401:
        return 0
    if not header(m, "WWW-Authenticate"):
        return 0
    ch = params(header(m, "WWW-Authenticate"))
    alg = o.algorithm or ch.get("algorithm", "MD5")
    nc = 0

    def answer(password):
        nonlocal nc
        nc += 1
        cnonce = secrets.token_hex(8)
        ha1 = digest(alg, f"{o.user}:{ch['realm']}:{password}")
        ha2 = digest(alg, f"{o.method}:{uri}")
        ncs = f"{nc:08x}"
        resp = digest(alg, f"{ha1}:{ch['nonce']}:{ncs}:{cnonce}:auth:{ha2}")
        return (f'Digest username="{o.user}",realm="{ch["realm"]}",nonce="{ch["nonce"]}",uri="{uri}",'
                f'response="{resp}",algorithm={alg},cnonce="{cnonce}",opaque="{ch.get("opaque", "")}",qop=auth,nc={ncs}')

    if o.wrong_password:
        request(answer(o.wrong_password))
    creds = answer(o.password)
    request(creds)
    if o.replay:
        request(creds)
    if o.replay_elsewhere:
        p = Peer(o.port, o.tcp)
        request(creds)
    if o.await_options:
        p.s.settimeout(o.await_options)
        while True:
            try:
                m = p.recv()
            except (socket.timeout, EOFError):
                print("no request", flush=True)
                return 1
            method = m.split(" ", 1)[0]
            if method.startswith("SIP/"):
                continue  # a late repeat of an answer
            vias = "".join(f"{v}\r\n" for v in re.findall(r"\r\n(Via: [^\r\n]*)", m, re.I))
            answer = (f"SIP/2.0 200 OK\r\n{vias}From: {header(m, 'From')}\r\nTo: {header(m, 'To')};tag=ka1\r\n"
                      f"Call-ID: {header(m, 'Call-ID')}\r\nCSeq: {header(m, 'CSeq')}\r\nContent-Length: 0\r\n\r\n")
            p.send(answer)
            print(f"peer {method}", flush=True)
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
