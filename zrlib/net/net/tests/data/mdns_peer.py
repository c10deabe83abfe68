#!/usr/bin/python3
"""An independent multicast DNS peer for the DNS-SD tests (run with Debian's python3-zeroconf).

  mdns_peer.py browse IP TYPE SECONDS [NAME] resolve the first instance of TYPE (or NAME), print it as JSON
  mdns_peer.py rival IP TYPE NAME SECONDS    advertise NAME of TYPE until SECONDS pass
  mdns_peer.py listen IP SECONDS [N]         print "<ms> probe|announce <source>" per packet seen (until N announcements follow three probes)
  mdns_peer.py qu IP TYPE                    ask PTR of TYPE with the unicast bit from a spare port,
                                             print "unicast <names>" when the answer comes to it
"""
import json
import socket
import struct
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def browse(ip, type_, seconds, wanted=None):
    zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
    found = []

    class Listener:
        def add_service(self, zc, t, name):
            found.append(name)

        def update_service(self, zc, t, name):
            pass

        def remove_service(self, zc, t, name):
            pass

    ServiceBrowser(zc, type_, Listener())
    end = time.time() + seconds
    while time.time() < end:
        for name in list(found):
            if wanted and name != wanted + "." + type_:
                continue
            info = zc.get_service_info(type_, name, timeout=3000)
            if info:
                txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
                print(json.dumps({"name": name, "port": info.port, "txt": txt}), flush=True)
                zc.close()
                return 0
        time.sleep(0.1)
    zc.close()
    return 1


def rival(ip, type_, name, seconds):
    zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
    info = ServiceInfo(type_, name + "." + type_, addresses=[socket.inet_aton(ip)], port=9,
                       properties={"rival": "1"}, server="rival.local.")
    zc.register_service(info, allow_name_change=False)
    print("registered", flush=True)
    time.sleep(seconds)
    zc.close()
    return 0


def multicast_socket(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    if port == 5353:
        mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(ip)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    return s


def listen(ip, seconds, announcements=0):
    """Prints what other hosts send for `seconds`, or until `announcements` announcements (when not
    0) have followed three probes."""
    s = multicast_socket(ip, 5353)
    # Times of arrival from the system's receive stamps: a busy machine may run this loop late.
    stamps = getattr(socket, "SO_TIMESTAMPNS", 35)
    s.setsockopt(socket.SOL_SOCKET, stamps, 1)
    print("listening", flush=True)
    start = time.monotonic()
    start_wall = time.time()
    probes = announced = 0
    s.settimeout(0.2)
    while time.monotonic() - start < seconds:
        try:
            data, ancillary, _, src = s.recvmsg(9000, 64)
        except socket.timeout:
            continue
        at = time.time()
        for level, type_, value in ancillary:
            if level == socket.SOL_SOCKET and type_ == stamps and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                at = sec + nsec / 1e9
        if len(data) < 12 or src[0] == ip:
            continue
        flags, qd, an, ns = struct.unpack("!HHHH", data[2:10])
        if flags & 0x8000:
            kind = "announce"
        elif ns:
            kind = "probe"
        else:
            kind = "query"
        print("%d %s %s" % (int((at - start_wall) * 1000), kind, src[0]), flush=True)
        probes += kind == "probe"
        announced += kind == "announce" and probes >= 3
        if announcements and announced >= announcements:
            break
    return 0


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(data, at):
    labels, jumps, end = [], 0, None
    while True:
        n = data[at]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = at + 2
            at = ((n & 0x3F) << 8) | data[at + 1]
            jumps += 1
            if jumps > 16:
                raise ValueError("loop")
            continue
        if n == 0:
            return ".".join(labels), (end if end is not None else at + 1)
        labels.append(data[at + 1:at + 1 + n].decode(errors="replace"))
        at += 1 + n


def qu(ip, type_):
    s = multicast_socket(ip, 0)
    query = struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0) + encode_name(type_) + struct.pack("!HH", 12, 0x8001)
    s.sendto(query, ("224.0.0.251", 5353))
    s.settimeout(3)
    try:
        data, src = s.recvfrom(9000)
    except socket.timeout:
        print("none", flush=True)
        return 1
    qd, an = struct.unpack("!HH", data[4:8])
    at = 12
    for _ in range(qd):
        _, at = read_name(data, at)
        at += 4
    names = []
    for _ in range(an):
        owner, at = read_name(data, at)
        rtype, _, _, rdlen = struct.unpack("!HHIH", data[at:at + 10])
        at += 10
        if rtype == 12:
            names.append(read_name(data, at)[0])
        at += rdlen
    print("unicast " + ",".join(names), flush=True)
    return 0


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "browse":
        sys.exit(browse(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None))
    if mode == "rival":
        sys.exit(rival(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])))
    if mode == "listen":
        sys.exit(listen(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0))
    if mode == "qu":
        sys.exit(qu(sys.argv[2], sys.argv[3]))
    sys.exit(2)
