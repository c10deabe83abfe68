#!/usr/bin/env bash
# Memory over repeated load: RUNS (3) runs of CALLS (10000) calls at RATE (200) calls/s through
# QovPro (sipp UAC as one of the benchmark's users -> QovPro -> another user's registered station,
# a sipp UAS). After each run it waits until the server holds no more UDP sockets than when idle
# (calls still clearing hold their RTP transports' sockets; at most SETTLE_MAX (120) s), then SETTLE
# (5) s more, and reads the resident set (VmRSS). Passes (exit 0) when every later run leaves it
# within LIMIT_PCT (5) % of the first; a run with failed calls or that did not settle fails.
# PROBE=1: at each reading also smaps_rollup, the message heap and the C heap's arenas (gdb).
# Usage: rss-runs.sh [BUILD_DIR] | --help
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${RUNS:-3}" calls="${CALLS:-10000}" rate="${RATE:-200}" settle="${SETTLE:-5}" limit="${LIMIT_PCT:-5}"
settle_max="${SETTLE_MAX:-120}"
work="$(mktemp -d /tmp/zr-calls-rss-XXXXXX)"
# shellcheck source=calls-common.sh
source "$here/calls-common.sh"
trap 'calls_stop_server; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
calls_need
calls_start_server
rss() { awk '/^VmRSS/ {print $2}' "/proc/$qov_pid/status"; }
# The server's UDP sockets (its SIP ports and the calls' RTP and RTCP ports; its database
# connections, which it may keep more of after a busy time, are TCP).
udp_sockets() {
  python3 - "$qov_pid" <<'PY'
import os, sys
fd = f"/proc/{sys.argv[1]}/fd"
mine = set()
for name in os.listdir(fd):
    try:
        link = os.readlink(f"{fd}/{name}")
    except OSError:
        continue
    if link.startswith("socket:["):
        mine.add(link[8:-1])
udp = set()
for table in ("/proc/net/udp", "/proc/net/udp6"):
    with open(table) as f:
        next(f)
        udp.update(line.split()[9] for line in f)
print(len(mine & udp))
PY
}

# Waits until the server holds no more UDP sockets than $1; prints the seconds it took, or "-" when it
# did not settle within settle_max.
settle_wait() {
  local idle=$1 start now
  start=$(date +%s.%N)
  while :; do
    now=$(date +%s.%N)
    [ "$(udp_sockets)" -le "$idle" ] && { python3 -c "print(f'{$now - $start:.1f}')"; return; }
    python3 -c "import sys; sys.exit(0 if $now - $start < $settle_max else 1)" || { echo -; return; }
    sleep 0.5
  done
}

# What the resident set is made of (PROBE=1): the process's mappings, the message heap, the C heap.
probe() {
  [ "${PROBE:-0}" = 1 ] || return 0
  awk '/^(Rss|Anonymous|Private_Dirty):/ {printf "%s %d MB  ", $1, $2 / 1024} END {print ""}' \
    "/proc/$qov_pid/smaps_rollup"
  # Resident by kind of mapping: the C library's heap (its main arena and the thread arenas, 64 MB
  # aligned mappings of their own), the message heap's 1 MB regions, the rest (stacks, large blocks).
  python3 - "/proc/$qov_pid/smaps" <<'PY' || true
import sys
kb = {"C heap": 0, "message heap regions": 0, "other anonymous": 0}
kind = None
for line in open(sys.argv[1]):
    fields = line.split()
    if "-" in fields[0] and len(fields) >= 5:
        start, end = (int(x, 16) for x in fields[0].split("-"))
        anonymous = len(fields) == 5 and fields[1].startswith("rw")
        if len(fields) == 6 and fields[5] == "[heap]":
            kind = "C heap"
        elif not anonymous:
            kind = None
        elif start % (64 << 20) == 0 and end - start <= (64 << 20):
            kind = "C heap"
        elif start % (1 << 20) == 0 and (end - start) % (1 << 20) == 0:
            kind = "message heap regions"
        else:
            kind = "other anonymous"
    elif fields[0] == "Rss:" and kind:
        kb[kind] += int(fields[1])
print(", ".join(f"{k} {v // 1024} MB" for k, v in kb.items()), "resident")
PY
  # Symbols only (--readnever): quick, and no debug information that a later build changed.
  gdb --readnever -p "$qov_pid" -batch -nx -q \
    -ex 'printf "heap regions %u, live messages %ld, transports %ld\n", ((unsigned (*)(void))KerMessHeapMappedRegions)(), ((long (*)(void))KerMessLiveCount)(), ((long (*)(void))StrmPvdTransLiveCount)()' \
    -ex "set \$f = ((void *(*)(const char *, const char *))fopen)(\"$work/malloc-$1.xml\", \"w\")" \
    -ex 'call ((int (*)(int, void *))malloc_info)(0, $f)' -ex 'call ((int (*)(void *))fclose)($f)' 2>/dev/null |
    grep '^heap regions' || true
  [ -s "$work/malloc-$1.xml" ] && python3 - "$work/malloc-$1.xml" <<'PY' || true
import re, sys
text = open(sys.argv[1]).read()
heaps = re.findall(r'<heap nr="\d+">(.*?)</heap>', text, re.S)
def total(kind, block):
    m = re.search(rf'<total type="{kind}" count="\d+" size="(\d+)"', block)
    return int(m.group(1)) if m else 0
rest = [(total("fast", h) + total("rest", h)) for h in heaps]
systems = [int(m) for m in re.findall(r'<system type="current" size="(\d+)"', text)]
print(f"malloc arenas {len(heaps)}, free inside them {sum(rest) / 2**20:.1f} MB, "
      f"arena memory {sum(systems[:len(heaps)]) / 2**20:.1f} MB")
PY
}

idle=$(udp_sockets)
echo "zrlib-calls rss: $runs runs of $calls calls at $rate/s; QovPro at start $(rss) kB, $idle UDP sockets; load $(cut -d' ' -f1-3 /proc/loadavg)"
probe start
first=0 status=0
for run in $(seq 1 "$runs"); do
  ticks=$(cpu_ticks "$qov_pid")
  read -r wall ok failed < <(calls_run "$calls" "$rate" uac.xml "" \
    "127.0.0.1:$sip_port" "$station_port")
  cpu=$(python3 -c "print(f'{($(cpu_ticks "$qov_pid") - $ticks) / $(getconf CLK_TCK):.1f}')")
  left=$(udp_sockets)
  took=$(settle_wait "$idle")
  sleep "$settle"
  kb=$(rss)
  [ "$run" -eq 1 ] && first=$kb
  pct=$(python3 -c "print(f'{($kb - $first) * 100 / $first:+.1f}')")
  echo "run $run: ${wall}s, $ok ok, $failed failed, server CPU ${cpu}s; $left UDP sockets at its end, idle after ${took}s;" \
    "VmRSS $kb kB ($pct % of the first); load $(cut -d' ' -f1-3 /proc/loadavg)"
  probe "$run"
  [ "$failed" = 0 ] && [ "$ok" = "$calls" ] && [ "$took" != - ] || status=1
  python3 -c "import sys; sys.exit(0 if abs($kb - $first) * 100 <= $limit * $first else 1)" || status=1
done
[ "$status" = 0 ] && echo "rss: within $limit % of the first run" || echo "rss: FAILED (growth, failed calls or not settled)"
exit "$status"
