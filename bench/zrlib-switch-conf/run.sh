#!/bin/sh
# The conference and ringback benchmark (README.md). Usage: run.sh BUILD_DIR [LEGS] [SECONDS] [RUNS]
#   LEGS SDP legs (PCMU 20 ms from rtp-loadgen, a multiple of 30) in five cases a run, in turn:
#   two-party transcoded (zr-sw-probe legs, LEGS/2 pairs PCMU <-> PCMA), conference bridges of 3 and
#   of 10 (zr-sw-probe --conf LEGS --bridge 3|10), legs each hearing ringback and legs each hearing
#   silence (zr-sw-probe --tone LEGS --program ID). Each case: the probe on two processors, the
#   generator on two others; once every leg is answered and the generator has run 3 s, the probe's
#   processor time (user + system, every thread, /proc/PID/stat) over SECONDS gives legs per core =
#   LEGS x wall seconds / processor seconds. Runs rotate the order of the cases.
# Needs PostgreSQL's server binaries (a private cluster holds the progress programs).
set -eu
case "${1:-}" in -h|--help|'') sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; [ -n "${1:-}" ]; exit $? ;; esac
build=$1; legs=${2:-300}; secs=${3:-15}; runs=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
cpus=${ZR_SWITCH_CONF_BENCH_CPUS:-6,7}
gencpus=${ZR_SWITCH_CONF_BENCH_GEN_CPUS:-4,5}
probe=$build/bin/zr-sw-probe
loadgen=$build/bench/rtp-loadgen
[ -x "$probe" ] && [ -x "$loadgen" ] || { echo "run.sh: build zr-sw-probe and rtp-loadgen first" >&2; exit 1; }
[ $((legs % 30)) -eq 0 ] || { echo "run.sh: LEGS must be a multiple of 30 (bridges of 3 and of 10, pairs)" >&2; exit 2; }
dir=$(mktemp -d /tmp/zr-switch-conf-bench-XXXXXX)
pg=$dir/pg
cleanup() {
  [ -n "${p:-}" ] && kill "$p" 2>/dev/null || true
  "$root/scripts/pg-test-cluster" stop "$pg" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap "exit 1" INT TERM
"$root/scripts/pg-test-cluster" start "$pg" >/dev/null
export PGPASSWORD; PGPASSWORD=$(cat "$pg/password")
pgport=$(cat "$pg/port")
db="--host 127.0.0.1 --port $pgport --dbname swconf"
sql() { psql -h 127.0.0.1 -p "$pgport" -U postgres -d swconf -qtAX -v ON_ERROR_STOP=1 -c "$1"; }

# The database layer makes the tables; then the two programs: ringback (425 Hz 1000 ms, silence
# 4000 ms, again) and silence (1000 ms of silence, again), each one PLAY_SOUND of its tone.
"$probe" $db --for 2 > "$dir/tables.out" 2>&1 || true
ring=$(sql "insert into SW_PROGRESS_SOURCE (Source,Name) values (1,'ringback') returning Id")
quiet=$(sql "insert into SW_PROGRESS_SOURCE (Source,Name) values (1,'silence') returning Id")
sql "insert into SW_PROGRESS_TONE (Key_SourceId,Key_LanguageId,Action,Duration) values
     ($ring,0,1,1000),($ring,0,0,4000),($ring,0,3,0),($quiet,0,0,1000),($quiet,0,3,0)"
ringprog=$(sql "insert into SW_PROGRESS (Name) values ('ringback') returning Id")
quietprog=$(sql "insert into SW_PROGRESS (Name) values ('silence') returning Id")
sql "insert into SW_PROGRESS_COMMAND (ProgressId,_Order,ToneSourceId) values ($ringprog,1,$ring),($quietprog,1,$quiet)"

# The switch's range and, after it, the generator's 30 ports (a receiving thread each): a block of
# UDP ports free on loopback below the ephemeral range (10000-19999), so that no socket another
# program binds without a port takes one of them during the run.
gensockets=30
base=$(python3 - "$legs" <<'PY'
import socket, sys
need = 4 * int(sys.argv[1]) + 100
for base in range(10000, 20000 - need, 500):
    socks = []
    try:
        for p in range(base, base + need):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(s)
            s.bind(("127.0.0.1", p))
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()
PY
)
[ -n "$base" ] || { echo "run.sh: no block of free UDP ports in 10000-19999" >&2; exit 1; }
rtp="$base-$((base + 4 * legs + 10))"
genport=$((base + 4 * legs + 20))
hold=$((secs + 6))

cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
. "$here/../common/wait_for.sh"
# One case: $1 its name, $2 the line the probe prints once the legs file is written, the rest the
# probe's arguments. Prints "NAME: C s processor in W s, L legs per core; <generator line>".
run_case() {
  name=$1; ready=$2; shift 2
  # Emptied here, not by the redirection of the child, which could come after the first look.
  rm -f "$dir/legs"; : > "$dir/$name.out"
  taskset -c "$cpus" "$probe" "$@" >> "$dir/$name.out" 2>&1 &
  p=$!
  wait_for $p "$dir/$name.out" "$ready" || { echo "run.sh: $name: the legs were not answered" >&2; cat "$dir/$name.out" >&2; exit 1; }
  taskset -c "$gencpus" "$loadgen" --legs "$dir/legs" --seconds $((secs + 5)) --warmup 3 > "$dir/gen.out" 2>&1 &
  g=$!
  sleep 3
  a=$(cpu $p); t0=$(date +%s.%N); sleep "$secs"; b=$(cpu $p); t1=$(date +%s.%N)
  wait $g || { echo "run.sh: $name: rtp-loadgen failed" >&2; cat "$dir/gen.out" >&2; exit 1; }
  wait $p || { echo "run.sh: $name: zr-sw-probe failed" >&2; tail -n 5 "$dir/$name.out" >&2; exit 1; }
  p=
  echo "$a $b $t0 $t1" | awk -v n="$legs" -v name="$name" '{ c = $2 - $1; w = $4 - $3; printf "%s: %.3f s processor in %.3f s, %.0f legs per core; ", name, c, w, (c > 0 ? n * w / c : 0) }'
  # The generator's loss counts gaps in each stream's sequence numbers; a leg that sends fewer packets
  # than 50 a second shows only in the share of the nominal count received.
  sed -n 's/^rtp-loadgen: //p' "$dir/gen.out" | sed 's/ payload [a-z]*//' |
    awk -v n="$legs" '{ for (i = 1; i < NF; ++i) { if ($i == "window") w = $(i + 1); if ($i == "received") r = $(i + 1) }
      sub(/ window.*received/, " received"); printf "%s; %.1f %% of 50 packets a second\n", $0, 100 * r / (n * 50 * w) }'
}
transcoded() { run_case transcoded "^all .* pairs answered" legs --pairs $((legs / 2)) --gen-port $genport --gen-sockets $gensockets --out "$dir/legs" --ports "$rtp" --hold $hold; }
conf3() { run_case conf3 "^all .* legs ready" $db --conf "$legs" --bridge 3 --gen-port $genport --gen-sockets $gensockets --legs-file "$dir/legs" --rtp-ports "$rtp" --hold $hold; }
conf10() { run_case conf10 "^all .* legs ready" $db --conf "$legs" --bridge 10 --gen-port $genport --gen-sockets $gensockets --legs-file "$dir/legs" --rtp-ports "$rtp" --hold $hold; }
ringback() { run_case ringback "^all .* legs ready" $db --tone "$legs" --program "$ringprog" --gen-port $genport --gen-sockets $gensockets --legs-file "$dir/legs" --rtp-ports "$rtp" --hold $hold; }
silent() { run_case silent "^all .* legs ready" $db --tone "$legs" --program "$quietprog" --gen-port $genport --gen-sockets $gensockets --legs-file "$dir/legs" --rtp-ports "$rtp" --hold $hold; }

echo "$legs legs, $secs s a case, $runs runs, probe on $cpus (ports $rtp), generator on $gencpus (from $genport); load: $(cut -d' ' -f1-3 /proc/loadavg)"
order="transcoded conf3 conf10 ringback silent"
for r in $(seq 1 "$runs"); do
  echo "run $r"
  for c in $order; do $c; done
  # The next run starts one case later.
  order="$(echo "$order" | cut -d' ' -f2-) $(echo "$order" | cut -d' ' -f1)"
done | tee "$dir/runs.txt"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir/runs.txt" <<'PY'
import re, statistics, sys
runs, cur = [], None
for line in open(sys.argv[1]):
    if line.startswith("run "):
        cur = {}; runs.append(cur)
    elif m := re.match(r"(\w+): .* ([0-9]+) legs per core", line):
        cur[m.group(1)] = float(m.group(2))
    if (m := re.search(r"([0-9.]+) % of 50 packets a second", line)) and float(m.group(1)) < 99:
        print(f"note: run {len(runs)} {line.split(':')[0]} carried {m.group(1)} % of the packets: not a steady state")
med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
for k, v in med.items():
    print(f"median {k}: {v:.0f} legs per core")
for ours, anchor, goal in (("conf3", "transcoded", 0.67), ("conf10", "transcoded", 0.67), ("ringback", "silent", 0.9)):
    per_run = statistics.median(r[ours] / r[anchor] for r in runs)
    print(f"{ours} / {anchor}: {med[ours] / med[anchor]:.2f} (median of per-run ratios {per_run:.2f}; goal >= {goal})")
PY
