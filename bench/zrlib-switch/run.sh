#!/bin/sh
# The switch benchmark (README.md). Usage: run.sh BUILD_DIR [K] [M] [SECONDS] [RUNS] [CYCLES]
#   (a) K mixers of M generators (8 kHz, 20 ms) made by the switch (zr-sw-probe --switch M --mixers K)
#       beside the same AV matrix graph opened by zr-media-graph, alternating, RUNS times; each run
#       measures the process's processor time over SECONDS once everything runs.
#   (b) zr-sw-probe --cycles CYCLES --rounds RUNS: channel pairs on the switch beside a bare
#       eight-message kernel ping-pong, alternating inside one process, on one and on two scheduler
#       threads.
# Needs PostgreSQL's server binaries (a private cluster is started in a temporary folder).
set -eu
build=${1:?build dir}; k=${2:-20}; m=${3:-10}; secs=${4:-10}; runs=${5:-5}; cycles=${6:-20000}
here=$(cd "$(dirname "$0")" && pwd)
# Both processes on the same two processors: the probe's kernel runs two scheduler threads, and
# zr-media-graph's one per processor it may use, so two as well.
cpus=${ZR_SWITCH_BENCH_CPUS:-10,11}
probe=$build/bin/zr-sw-probe
graphtool=$build/bin/zr-media-graph
[ -x "$probe" ] || probe=$(find "$build" -name zr-sw-probe -type f -perm -u+x | head -n 1)
[ -x "$graphtool" ] || graphtool=$(find "$build" -name zr-media-graph -type f -perm -u+x | head -n 1)
[ -x "$probe" ] && [ -x "$graphtool" ] || { echo "run.sh: build zr-sw-probe and zr-media-graph first" >&2; exit 1; }
dir=$(mktemp -d /tmp/zr-switch-bench-XXXXXX)
pg=$dir/pg
cleanup() {
  "$here/../../scripts/pg-test-cluster" stop "$pg" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
"$here/../../scripts/pg-test-cluster" start "$pg" >/dev/null
export PGPASSWORD; PGPASSWORD=$(cat "$pg/password")
pgport=$(cat "$pg/port")
db="--host 127.0.0.1 --port $pgport --dbname swbench"

# The graph the switch makes: per mixer a matrix with both format detections, 60/200 ms latencies,
# and M generators (S16 mono 8 kHz, 1000 Hz, clocked, 20 ms) linked to its audio side.
graph=$dir/mixers.graph
: > "$graph"
for i in $(seq 1 "$k"); do
  echo "element mat$i MEDIA_AV_MATRIX detect=both latency=60 max_latency=200" >> "$graph"
  for j in $(seq 1 "$m"); do
    echo "element gen${i}_$j MEDIA_AUDIO_GENERATOR rate=8000 clock=sync period=20" >> "$graph"
    echo "link gen${i}_$j mat$i.audio" >> "$graph"
  done
done

# Processor seconds (user + system) of process $1 so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Members per core of process $1 over $secs seconds from now.
measure() {
  a=$(cpu "$1"); t0=$(date +%s.%N); sleep "$secs"; b=$(cpu "$1"); t1=$(date +%s.%N)
  echo "$a $b $t0 $t1" | awk -v n=$((k * m)) '{ c = $2 - $1; w = $4 - $3; printf "%.3f s processor in %.3f s, %.0f members per core", c, w, (c > 0 ? n * w / c : 0) }'
}
. "$here/../common/wait_for.sh"

echo "(a) $k mixers x $m generators, $secs s a run; load: $(cut -d' ' -f1-3 /proc/loadavg)"
run_switch() {
  taskset -c "$cpus" "$probe" $db --switch "$m" --mixers "$k" --hold $((secs + 3)) --for $((secs + 120)) > "$dir/probe.out" 2>&1 &
  p=$!
  wait_for $p "$dir/probe.out" "^all .* channels connected" || { echo "run.sh: the switch did not connect its channels" >&2; cat "$dir/probe.out" >&2; exit 1; }
  sleep 1
  ours=$(measure $p)
  wait $p || { echo "run.sh: zr-sw-probe failed" >&2; tail -n 20 "$dir/probe.out" >&2; exit 1; }
}
run_graph() {
  taskset -c "$cpus" "$graphtool" --timeout $((secs + 3)) "$graph" > "$dir/graph.out" 2>&1 &
  g=$!
  # The graph runs once the last matrix is enabled; a second more for the generators' links.
  sleep 2
  anchor=$(measure $g)
  wait $g || true
}
# Odd runs start with the switch, even ones with the graph, so that neither always comes first.
for r in $(seq 1 "$runs"); do
  if [ $((r % 2)) -eq 1 ]; then run_switch; run_graph; else run_graph; run_switch; fi
  echo "run $r: switch $ours; zr-media-graph $anchor"
done | tee "$dir/a.txt"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir/a.txt" <<'PY'
import re, statistics, sys
rows = [list(map(float, re.findall(r"([0-9.]+) members per core", l))) for l in open(sys.argv[1]) if l.startswith("run")]
ours = statistics.median(r[0] for r in rows); anchor = statistics.median(r[1] for r in rows)
print(f"medians: switch {ours:.0f}, zr-media-graph {anchor:.0f} members per core; ratio {ours / anchor:.2f}"
      f" (median of per-run ratios {statistics.median(r[0] / r[1] for r in rows):.2f}; goal >= 0.9)")
PY

# One scheduler thread: the processor cost alone; two: with the hand-over between scheduler threads.
for s in 1 2; do
  echo "(b) $cycles channel pairs a round, $runs rounds, $s scheduler thread(s); load: $(cut -d' ' -f1-3 /proc/loadavg)"
  taskset -c "$cpus" "$probe" $db --cycles "$cycles" --rounds "$runs" --schedulers $s | grep -E '^(round|medians)'
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
