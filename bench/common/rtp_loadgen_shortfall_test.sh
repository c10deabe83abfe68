#!/bin/sh
# rtp-loadgen against a far end that drops frames: a reflector that returns each leg's packets
# from the leg's far port, numbered by its own counter without a gap, and leaves out every fourth.
# The sequence numbers show no loss; the shortfall must show the dropped quarter (what the sender
# itself sent late on a busy machine may lower it a little, never to the edges' allowance).
# Usage: rtp_loadgen_shortfall_test.sh RTP_LOADGEN. The generator ports are claimed as the RTP
# tests claim theirs (a lock file per block of 20 below the ephemeral range).
set -eu
loadgen=$1
. "$(dirname "$0")/udp_block.sh"
dir=$(mktemp -d /tmp/rtp-loadgen-shortfall-XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
claim_udp_block
[ "$base" -gt 0 ] || { echo "no free port block"; exit 1; }
python3 - "$base" "$dir/legs" <<'PY' &
import selectors, socket, struct, sys
base, legs = int(sys.argv[1]), sys.argv[2]
sel = selectors.DefaultSelector()
lines = []
for i in range(4):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", base + 10 + i))
    sel.register(s, selectors.EVENT_READ, {"got": 0, "seq": 0})
    lines.append(f"{i} {base + i} {base + 10 + i} PCMA\n")
with open(legs + ".new", "w") as f:
    f.writelines(lines)
import os
os.rename(legs + ".new", legs)
while True:
    for key, _ in sel.select():
        data, peer = key.fileobj.recvfrom(2048)
        st = key.data
        st["got"] += 1
        if len(data) < 12 or st["got"] % 4 == 0:
            continue
        head = bytes([data[0], data[1]]) + struct.pack("!H", st["seq"] & 0xFFFF) + data[4:8] + b"\x5a\x5a\x5a\x5a"
        st["seq"] += 1
        key.fileobj.sendto(head + data[12:], peer)
PY
pid=$!
i=0
until [ -s "$dir/legs" ]; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "reflector did not start"; exit 1; }
  sleep 0.1
done
out=$("$loadgen" --legs "$dir/legs" --seconds 6 --warmup 1)
echo "$out"
echo "$out" | grep -q "streams 4 silent 0 " && echo "$out" | grep -q "loss 0.0000 % " &&
  echo "$out" | grep -q "wrong-codec 0 " &&
  echo "$out" | awk '{ for (i = 1; i < NF; ++i) if ($i == "shortfall") exit !($(i + 1) > 15) }'
