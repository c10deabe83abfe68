#!/usr/bin/env python3
"""Claims COUNT UDP ports in a row on 127.0.0.1 for the benchmark and holds them until it is ended.

The ports lie below the ephemeral range (no other program's socket bound without a port is given
one) and are claimed as the RTP tests claim theirs: 20-port blocks from 20000, one lock file per
block (/tmp/tarv-udp-range-BASE.lock, flock), every port found free. Prints the first port, then
waits; the claim ends with the process (SIGTERM).

  claim_ports.py COUNT
"""
import fcntl
import os
import signal
import socket
import sys


def bindable(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    need = (int(sys.argv[1]) + 19) // 20
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = min(int(f.read().split()[0]), 60000)
    blocks = (low - 20 - 20000) // 20
    start = os.getpid() % blocks
    for i in range(blocks - need + 1):
        first = (start + i) % (blocks - need + 1)
        held, ok = [], True
        for b in range(first, first + need):
            base = 20000 + 20 * b
            fd = os.open("/tmp/tarv-udp-range-%d.lock" % base, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                ok = False
                break
            held.append(fd)
            if not all(bindable(p) for p in range(base, base + 20)):
                ok = False
                break
        if ok:
            print(20000 + 20 * first, flush=True)
            signal.pause()  # the claim lasts until the process is ended
            return 0
        for fd in held:
            os.close(fd)
    print("claim_ports.py: no %d free ports in a row below %d" % (need * 20, low), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
