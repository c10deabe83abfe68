#!/usr/bin/env python3
"""A SIP REGISTER client over UDP or TCP on loopback, answering digest challenges (MD5, SHA-256).

Each --reg sends one REGISTER of the same Call-ID (CSeq counting up), answers its 401 with the
user's credentials, and prints one line per REGISTER: "CODE CONTACT_EXPIRES EXPIRES MIN_EXPIRES"
("-" for a header or parameter the final response lacks).

  register-client.py --port N [--tcp] --user LOGIN --password PW [--call-id ID] --reg STEP ...
  STEP: N (Contact ;expires=N), h:N (Expires: N header), none (neither), zero (;expires=0),
        two (two Contacts), sips (a sips: Contact), nocontact (no Contact)
  --wrong-password PW: the first answer uses this password (its 401 is printed as "401 - - -").
  --contact-port N: the Contact names this port instead of the client's own.
  --keep: after the last step, keep the socket (a TCP connection) open until stdin closes.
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
            self.s = socket.create_connection(self.to, timeout=15)
            self.buf = b""
        else:
            self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.s.bind(("127.0.0.1", 0))
            self.s.settimeout(15)
        self.local = self.s.getsockname()[1]

    def send(self, text):
        if self.tcp:
            self.s.sendall(text.encode(errors="surrogateescape"))
        else:
            self.s.sendto(text.encode(errors="surrogateescape"), self.to)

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
    a.add_argument("--user", required=True)
    a.add_argument("--password", required=True)
    a.add_argument("--wrong-password")
    a.add_argument("--call-id", default="rc-" + secrets.token_hex(6))
    a.add_argument("--user-agent", default="RegClient/1.0")
    a.add_argument("--reg", action="append", default=[])
    a.add_argument("--keep", action="store_true")
    a.add_argument("--contact-port", type=int, help="the Contact's port (default: the client's own)")
    o = a.parse_args()
    p = Peer(o.port, o.tcp)
    transport = "TCP" if o.tcp else "UDP"
    tp = ";transport=tcp" if o.tcp else ""
    uri = "sip:127.0.0.1"
    tag = "ft" + secrets.token_hex(4)
    cseq = 1
    wrong = o.wrong_password

    def contacts(step):
        c = f"<sip:{o.user}@127.0.0.1:{o.contact_port or p.local}{tp}>"
        if step == "nocontact":
            return []
        if step == "none":
            return ["Contact: " + c]
        if step == "zero":
            return ["Contact: " + c + ";expires=0"]
        if step == "two":
            return ["Contact: " + c, f"Contact: <sip:{o.user}@127.0.0.1:{p.local + 1}>"]
        if step == "sips":
            return [f"Contact: <sips:{o.user}@127.0.0.1:{p.local}>"]
        if step.startswith("h:"):
            return ["Contact: " + c, "Expires: " + step[2:]]
        return ["Contact: " + c + ";expires=" + step]

    def send(step, auth):
        nonlocal cseq
        lines = [f"REGISTER {uri} SIP/2.0",
                 f"Via: SIP/2.0/{transport} 127.0.0.1:{p.local};branch=z9hG4bK{secrets.token_hex(6)};rport",
                 f"From: <sip:{o.user}@127.0.0.1>;tag={tag}", f"To: <sip:{o.user}@127.0.0.1>",
                 f"Call-ID: {o.call_id}", f"CSeq: {cseq} REGISTER", "Max-Forwards: 70",
                 "User-Agent: " + o.user_agent] + contacts(step)
        if auth:
            lines.append("Authorization: " + auth)
        cseq += 1
        p.send("\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n")
        return p.final()

    def answer(m, password):
        ch = params(header(m, "WWW-Authenticate"))
        alg = ch.get("algorithm", "MD5")
        cnonce = secrets.token_hex(8)
        ha1 = digest(alg, f"{o.user}:{ch['realm']}:{password}")
        ha2 = digest(alg, f"REGISTER:{uri}")
        resp = digest(alg, f"{ha1}:{ch['nonce']}:00000001:{cnonce}:auth:{ha2}")
        return (f'Digest username="{o.user}",realm="{ch["realm"]}",nonce="{ch["nonce"]}",uri="{uri}",'
                f'response="{resp}",algorithm={alg},cnonce="{cnonce}",opaque="{ch.get("opaque", "")}",qop=auth,nc=00000001')

    for step in o.reg:
        code, m = send(step, None)
        if code == 401 and header(m, "WWW-Authenticate"):
            if wrong:
                code, m = send(step, answer(m, wrong))
                wrong = None
                print(f"{code} - - -", flush=True)
                if code != 401 or not header(m, "WWW-Authenticate"):
                    continue
            code, m = send(step, answer(m, o.password))
        c = header(m, "Contact")
        ce = re.search(r";expires=(\d+)", c or "")
        print(code, ce.group(1) if ce else "-", header(m, "Expires") or "-", header(m, "Min-Expires") or "-",
              flush=True)
    if o.keep:
        sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
