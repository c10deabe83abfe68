#!/bin/sh
# The switch RTP benchmark (README.md). Usage: run.sh BUILD_DIR [PAIRS] [SECONDS] [RUNS] [MODES]
#   MODES: any of transcode relay direct (default all three), comma-separated.
#   transcode: zr-sw-probe legs, Flags 27, PCMU <-> PCMA, beside rtpengine transcoding the same;
#   relay:     zr-sw-probe legs, Flags 26 (RTP transcoding only), PCMU both, beside rtpengine's relay;
#   direct:    zr-sw-probe legs, Flags 16, PCMU both: direct media, the floor (no anchor).
# Each run: the server pinned to ZR_SWITCH_RTP_CPUS (default 12,13), rtp-loadgen to
# ZR_SWITCH_RTP_GEN_CPUS (default 14,15) sending SECONDS; the server's processor time (utime + stime
# of the whole process) over the load generator's measuring window. Runs alternate which side
# goes first.
set -eu
case ${1:-} in -h | --help) sed -n '2,10p' "$0" | cut -c3-; exit 0 ;; esac
build=${1:?build dir}; pairs=${2:-200}; secs=${3:-20}; runs=${4:-3}; modes=${5:-transcode,relay,direct}
here=$(cd "$(dirname "$0")" && pwd)
cpus=${ZR_SWITCH_RTP_CPUS:-12,13}
gencpus=${ZR_SWITCH_RTP_GEN_CPUS:-14,15}
ncpus=$(echo "$cpus" | tr ',' '\n' | wc -l)
warmup=3
gensockets=4
probe=$build/bin/zr-sw-probe
loadgen=$build/bench/rtp-loadgen
[ -x "$probe" ] && [ -x "$loadgen" ] || { echo "run.sh: build zr-sw-probe and rtp-loadgen first" >&2; exit 1; }
command -v rtpengine >/dev/null || echo "run.sh: rtpengine is missing (scripts/install-deps): ours alone" >&2
dir=$(mktemp -d /tmp/zr-switch-rtp-bench-XXXXXX)
server=""
claim=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "$claim" ] && kill "$claim" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Every port of the run claimed below the ephemeral range, as the RTP tests claim theirs: a port
# another program holds in the switch's range gives a leg that cannot bind and stays silent. The
# first block is the generator's (4 ports) and rtpengine's ng port, then the servers' RTP ranges.
python3 "$here/claim_ports.py" $((20 + 8 * pairs + 120)) > "$dir/ports" &
claim=$!
i=0
until [ -s "$dir/ports" ]; do
  kill -0 $claim 2>/dev/null || { echo "run.sh: no free port range" >&2; exit 1; }
  i=$((i + 1)); [ $i -lt 100 ] || { echo "run.sh: no free port range" >&2; exit 1; }
  sleep 0.1
done
genport=$(cat "$dir/ports")
ngport=$((genport + 11))
swfrom=$((genport + 20))

hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
. "$here/../common/wait_for.sh"
# Runs the load generator on $dir/legs against server process $1; prints
# "CPU_SECONDS WINDOW_SECONDS <the generator's line>".
drive() {
  taskset -c "$gencpus" "$loadgen" --legs "$dir/legs" --seconds "$secs" --warmup "$warmup" > "$dir/gen.out" 2>&1 &
  g=$!
  sleep "$warmup"; a=$(ticks "$1"); t0=$(date +%s.%N)
  sleep $((secs - warmup - 1)); b=$(ticks "$1"); t1=$(date +%s.%N)
  wait $g || { echo "run.sh: rtp-loadgen failed" >&2; cat "$dir/gen.out" >&2; exit 1; }
  echo "$a $b $t0 $t1 $hz" | awk '{ printf "%.3f %.3f ", ($2 - $1) / $5, $4 - $3 }'
  cat "$dir/gen.out"
}
run_ours() {  # flags codecs
  taskset -c "$cpus" "$probe" legs --pairs "$pairs" --gen-port "$genport" --gen-sockets "$gensockets" \
    --out "$dir/legs" --ports "$swfrom-$((swfrom + 4 * pairs + 1))" --flags "$1" --codecs "$2" \
    --hold $((secs + 3)) --wait 170 --schedulers "$ncpus" > "$dir/probe.out" 2>&1 &
  server=$!
  wait_for $server "$dir/probe.out" "pairs answered" 180 || { echo "run.sh: the legs were not answered" >&2; cat "$dir/probe.out" >&2; exit 1; }
  sleep 1
  result=$(drive $server)
  wait $server || { echo "run.sh: zr-sw-probe legs failed" >&2; tail -n 20 "$dir/probe.out" >&2; exit 1; }
  server=""
  echo "$result"
}
run_rtpengine() {  # setup options
  taskset -c "$cpus" rtpengine --table=-1 --interface=127.0.0.1 --listen-ng="127.0.0.1:$ngport" \
    --port-min="$swfrom" --port-max=$((swfrom + 8 * pairs + 119)) --foreground --log-stderr --log-level=3 \
    --num-threads="$ncpus" --timeout=600 > "$dir/rtpengine.out" 2>&1 &
  server=$!
  sleep 1
  python3 "$here/rtpengine_legs.py" setup --ng "$ngport" --pairs "$pairs" --gen-port "$genport" \
    --gen-sockets "$gensockets" --out "$dir/legs" "$@" > /dev/null || { cat "$dir/rtpengine.out" >&2; exit 1; }
  sleep 1
  result=$(drive $server)
  python3 "$here/rtpengine_legs.py" delete --ng "$ngport" --pairs "$pairs"
  kill $server; wait $server 2>/dev/null || true
  server=""
  echo "$result"
}

summary() {  # file, with an anchor or not
  python3 - "$1" "$((2 * pairs))" <<'PY'
import re, statistics, sys
legs = int(sys.argv[2])
def side(text):
    cpu, window = map(float, text.split()[:2])
    loss = float(re.search(r"loss ([0-9.]+) %", text).group(1))
    loss = max(loss, float(re.search(r"shortfall ([0-9.]+) %", text).group(1)))
    p99 = float(re.search(r"jitter p99 ([0-9.]+) ms", text).group(1))
    return (legs * window / cpu if cpu > 0 else float("inf")), cpu / window, loss, p99
rows = []
for line in open(sys.argv[1]):
    parts = line.rstrip("\n").split("|")
    rows.append([side(p) for p in parts[1:]])
med = lambda k, i: statistics.median(r[k][i] for r in rows)
names = ["ours", "rtpengine"]
for k in range(len(rows[0])):
    carried = "" if max(r[k][2] for r in rows) < 0.1 else " [loss over 0.1 %: these legs are not carried]"
    print(f"  median {names[k]}: {med(k, 0):.0f} legs per core ({med(k, 1):.3f} cores busy), "
          f"loss (the higher of sequence loss and shortfall) {med(k, 2):.4f} %, p99 jitter {med(k, 3):.3f} ms; worst run loss "
          f"{max(r[k][2] for r in rows):.4f} %, p99 {max(r[k][3] for r in rows):.3f} ms{carried}")
if len(rows[0]) == 2 and min(r[0][2] for r in rows) >= 99.9:
    print("  ratio: none, our legs carried no audio")
elif len(rows[0]) == 2:
    print(f"  ratio ours / rtpengine legs per core: {med(0, 0) / med(1, 0):.2f} "
          f"(median of per-run ratios {statistics.median(r[0][0] / r[1][0] for r in rows):.2f}; goal >= 0.8)")
PY
}

echo "switch RTP benchmark: $pairs pairs ($((2 * pairs)) legs), $secs s a run, $runs runs; server CPUs $cpus, generator CPUs $gencpus"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $(echo "$modes" | tr ',' ' '); do
  case $mode in
    transcode) flags=27 codecs=PCMU,PCMA anchor=--transcode ;;
    relay) flags=26 codecs=PCMU,PCMU anchor="" ;;
    direct) flags=16 codecs=PCMU,PCMU anchor=none ;;
    *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
  esac
  [ "$anchor" != none ] && ! command -v rtpengine >/dev/null && anchor=none
  echo "($mode) Flags $flags, codecs $codecs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  : > "$dir/$mode.txt"
  for r in $(seq 1 "$runs"); do
    if [ "$anchor" = none ]; then
      ours=$(run_ours $flags $codecs)
      echo "run $r|$ours" >> "$dir/$mode.txt"
      echo "  run $r ours: $ours"
      continue
    fi
    # shellcheck disable=SC2086  # the anchor's option, or none
    if [ $((r % 2)) -eq 1 ]; then
      ours=$(run_ours $flags $codecs); theirs=$(run_rtpengine $anchor)
    else
      theirs=$(run_rtpengine $anchor); ours=$(run_ours $flags $codecs)
    fi
    echo "run $r|$ours|$theirs" >> "$dir/$mode.txt"
    echo "  run $r ours: $ours"
    echo "  run $r rtpengine: $theirs"
  done
  summary "$dir/$mode.txt"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
