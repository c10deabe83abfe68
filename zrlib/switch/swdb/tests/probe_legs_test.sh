#!/bin/sh
# zr-sw-probe legs with rtp-loadgen: two pairs transcoded PCMU <-> PCMA through the switch thread;
# every leg must hear the other's audio in its own codec without loss. Usage: probe_legs_test.sh
# ZR_SW_PROBE RTP_LOADGEN [STALL_MS]; with STALL_MS the probe is stopped (SIGSTOP) for that long in
# the middle of the measuring window, and the same holds: the audio it took in meanwhile leaves late,
# none of it is lost. The twenty ports are claimed as the RTP tests claim theirs (a lock file
# per block below the ephemeral range), so that test programs run side by side never share one.
set -eu
probe=$1 loadgen=$2 stall=${3:-0}
. "$(dirname "$0")/../../../../bench/common/udp_block.sh"
dir=$(mktemp -d /tmp/zr-sw-probe-legs-XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
claim_udp_block
[ "$base" -gt 0 ] || { echo "no free port block"; exit 1; }
"$probe" legs --pairs 2 --gen-port $((base + 10)) --gen-sockets 2 --ports "$base-$((base + 9))" --hold 8 \
  --out "$dir/legs" > "$dir/probe.out" 2>&1 &
pid=$!
i=0
until grep -q "all 2 pairs answered" "$dir/probe.out"; do
  kill -0 "$pid" 2>/dev/null || { cat "$dir/probe.out"; exit 1; }
  i=$((i + 1)); [ $i -lt 600 ] || { echo "not answered within 60 s"; cat "$dir/probe.out"; exit 1; }
  sleep 0.1
done
cat "$dir/legs"
if [ "$stall" -gt 0 ]; then
  # The window runs from 2 s to 4 s; the stall falls in its middle, a second from either edge.
  "$loadgen" --legs "$dir/legs" --seconds 5 --warmup 2 > "$dir/lg.out" &
  lg=$!
  sleep 3
  kill -STOP "$pid"
  sleep "$(awk -v ms="$stall" 'BEGIN { print ms / 1000 }')"
  kill -CONT "$pid"
  wait "$lg" || { cat "$dir/lg.out"; exit 1; }
  out=$(cat "$dir/lg.out")
else
  out=$("$loadgen" --legs "$dir/legs" --seconds 5 --warmup 2)
fi
echo "$out"
wait "$pid" || { cat "$dir/probe.out"; exit 1; }
pid=""
cat "$dir/probe.out"
grep -q "all 4 legs freed" "$dir/probe.out"
# Legs 0 and 2 offered PCMU, 1 and 3 PCMA: each hears its own codec (the switch transcoded).
[ "$(awk '$4 == "PCMU"' "$dir/legs" | wc -l)" = 2 ] && [ "$(awk '$4 == "PCMA"' "$dir/legs" | wc -l)" = 2 ] || exit 1
# No gap in any stream, and at most the window's edges short of what was sent on time (what the
# generator itself sent late on a busy machine is not due: the switch plays it out late).
echo "$out" | grep -q "streams 4 silent 0 " && echo "$out" | grep -q "loss 0.0000 % " &&
  echo "$out" | grep -q "wrong-codec 0 " &&
  echo "$out" | awk '{ for (i = 1; i < NF; ++i) if ($i == "shortfall") exit !($(i + 1) < 1.5) }'
