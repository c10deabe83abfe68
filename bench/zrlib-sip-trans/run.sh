#!/usr/bin/env bash
# Stateful OPTIONS over UDP: one sipp UAC ladder against zr-sip-net (no authentication) and against
# Kamailio running t_newtran(); t_reply("200","OK"), both pinned to the same cores with as many
# workers (our scheduler threads, Kamailio's UDP children) and both keeping a completed transaction
# for 32 s (our timer J at T1 500 ms, Kamailio's wt_timer). Each round climbs the ladder on both
# sides, the side that goes first alternating; a step is held when every OPTIONS got its 200
# (< 0.1 % failed) and sipp retransmitted none. Every step starts a fresh server, so no step meets
# the transactions of the one before. Then the memory per live transaction: our resident set and
# Kamailio's shared memory (real_used) after N transactions, divided by N (tm.stats current).
#
# Usage: run.sh [BUILD_DIR]   (options of benchmark programs, --benchmark_*, are ignored)
# Environment: ROUNDS (3), STEP_SECONDS (5), LADDER ("1000 2000 3000 5000 7000 10000 14000 20000"),
#   SERVER_CPUS (2,3: cores of both servers; the worker count is their number), SIPP_CPU (8),
#   HELD_N (50000 transactions for the memory figure).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
build="$(sip_bench_build_dir "$here" "${1:-}")"
tool="$build/bin/zr-sip-net"
rounds="${ROUNDS:-3}"
step="${STEP_SECONDS:-5}"
ladder="${LADDER:-1000 2000 3000 5000 7000 10000 14000 20000}"
cpus="${SERVER_CPUS:-2,3}"
sipp_cpu="${SIPP_CPU:-8}"
held_n="${HELD_N:-50000}"
workers=$(($(echo "$cpus" | tr ',' '\n' | wc -l)))
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
for need in "$tool" /usr/bin/sipp /usr/sbin/kamailio /usr/sbin/kamcmd; do
  [ -x "$need" ] || { echo "zrlib-sip-trans: $need is missing (build zr-sip-net; scripts/install-deps)"; exit 0; }
done

work="$(mktemp -d /tmp/zr-sip-trans-XXXXXX)"
server=""
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

cat >"$work/options.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send retrans="500">
    <![CDATA[
      OPTIONS sip:svc@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:svc@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
EOF


start_ours() {
  local port=$1
  taskset -c "$cpus" "$tool" run --udp "$port" --tcp 0 >"$work/ours.out" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do
    grep -q '^ready' "$work/ours.out" && return 0
    sleep 0.05
  done
  echo "zrlib-sip-trans: zr-sip-net did not start"; cat "$work/ours.out"; exit 1
}

start_kamailio() {
  local port=$1
  cat >"$work/kamailio.cfg" <<EOF
#!KAMAILIO
debug=0
log_stderror=yes
children=$workers
auto_aliases=no
listen=udp:127.0.0.1:$port
mpath="$modules"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "ctl.so"
loadmodule "kex.so"
# A completed non-INVITE transaction is kept as long as ours (J = 64 x T1 = 32 s).
modparam("tm", "wt_timer", 32000)
modparam("ctl", "binrpc", "unix:$work/kamailio.ctl")
request_route {
  if (method == "OPTIONS") {
    t_newtran();
    t_reply("200", "OK");
    exit;
  }
  sl_send_reply("501", "Not Implemented");
}
EOF
  rm -f "$work/kamailio.ctl"
  taskset -c "$cpus" /usr/sbin/kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 2048 -M 16 \
    >"$work/kamailio.out" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do
    [ -S "$work/kamailio.ctl" ] && /usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" core.version >/dev/null 2>&1 &&
      return 0
    sleep 0.05
  done
  echo "zrlib-sip-trans: kamailio did not start"; cat "$work/kamailio.out"; exit 1
}

# One step: RATE OPTIONS/s for STEP_SECONDS against the server on PORT. Prints
# "ok|fail rate success failed retrans cpu_ticks".
sipp_step() {
  local port=$1 rate=$2 n=$(($2 * step)) c0 c1 csv
  csv="$work/stat.csv"
  rm -f "$csv"
  c0=$(cpu_ticks "$server")
  timeout $((step * 4 + 30)) taskset -c "$sipp_cpu" /usr/bin/sipp -sf "$work/options.xml" -i 127.0.0.1 \
    -p "$(free_port)" "127.0.0.1:$port" -r "$rate" -m "$n" -nostdin -recv_timeout 5000 \
    -trace_stat -stf "$csv" -fd 1 >/dev/null 2>&1 || true
  c1=$(cpu_ticks "$server")
  python3 - "$csv" "$n" "$rate" "$((c1 - c0))" <<'PY'
import sys
try:
    rows = [l.rstrip("\n").split(";") for l in open(sys.argv[1]) if l.strip()]
except OSError:
    rows = []
n, rate, ticks = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
try:
    head, last = rows[0], rows[-1]
    col = lambda name: int(last[head.index(name)])
    ok, failed, retrans = col("SuccessfulCall(C)"), col("FailedCall(C)"), col("Retransmissions(C)")
except (IndexError, ValueError):
    ok, failed, retrans = 0, n, -1
held = ok + failed >= n and failed < 0.001 * n and retrans == 0
print("ok" if held else "fail", rate, ok, failed, retrans, ticks)
PY
}

# Climbs the ladder on one side (ours|kamailio); appends one line per step to $work/steps.
ladder_side() {
  local side=$1 round=$2 port r line
  for r in $ladder; do
    port=$(free_port)
    if [ "$side" = ours ]; then start_ours "$port"; else start_kamailio "$port"; fi
    line=$(sipp_step "$port" "$r")
    stop_server
    echo "$round $side $line" | tee -a "$work/steps"
    case "$line" in fail*) break ;; esac
  done
}

# Memory per live transaction: a warm-up of 2000, then HELD_N more at RATE, all still live (32 s).
held_ours() {
  local rate=$1 port rss0 rss1
  port=$(free_port); start_ours "$port"
  STEP_SECONDS=1 step=1 sipp_step "$port" 2000 >/dev/null
  rss0=$(awk '/^VmRSS/ {print $2}' "/proc/$server/status")
  step=$((held_n / rate > 0 ? held_n / rate : 1)) sipp_step "$port" "$rate" >"$work/held-ours"
  rss1=$(awk '/^VmRSS/ {print $2}' "/proc/$server/status")
  stop_server
  python3 -c "import sys; ok = int(open('$work/held-ours').read().split()[2]); \
print(f'zr-sip-net: {($rss1 - $rss0) * 1024 / ok:.0f} bytes of resident set per live transaction ({ok} held)')"
}
held_kamailio() {
  local rate=$1 port shm0 shm1 live
  port=$(free_port); start_kamailio "$port"
  step=1 sipp_step "$port" 2000 >/dev/null
  shm0=$(/usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" core.shmmem | awk '/real_used/ {print $2}')
  local before
  before=$(/usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" tm.stats | awk '/current/ {print $2}')
  step=$((held_n / rate > 0 ? held_n / rate : 1)) sipp_step "$port" "$rate" >/dev/null
  shm1=$(/usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" core.shmmem | awk '/real_used/ {print $2}')
  live=$(/usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" tm.stats | awk '/current/ {print $2}')
  stop_server
  python3 -c "print(f'Kamailio: {($shm1 - $shm0) / max($live - $before, 1):.0f} bytes of shared memory per live \
transaction ({$live - $before} more in tm.stats current)')"
}

echo "zrlib-sip-trans: $(nproc) processors, servers on cores $cpus ($workers workers each), sipp on core $sipp_cpu"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/steps"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="ours kamailio"; else order="kamailio ours"; fi
  for side in $order; do ladder_side "$side" "$round"; done
done
echo "load average after the ladders: $(cut -d' ' -f1-3 /proc/loadavg)"
summary=$(python3 - "$work/steps" <<'PY'
import statistics, sys
steps = {}
for l in open(sys.argv[1]):
    rnd, side, verdict, rate, ok, failed, retrans, ticks = l.split()
    steps.setdefault((int(rnd), side), []).append((verdict == "ok", int(rate), int(ok), int(ticks)))
rounds = sorted({r for r, _ in steps})
def held(r, side):
    good = [s for s in steps[(r, side)] if s[0]]
    return good[-1] if good else None
def per_cpu(s):
    return s[2] / (s[3] / 100) if s and s[3] else 0.0
print("| round | zr-sip-net held /s | its OPTIONS per CPU-s | Kamailio held /s | its OPTIONS per CPU-s | common rate | zr-sip-net per CPU-s there | Kamailio per CPU-s there |")
print("|---|---|---|---|---|---|---|---|")
rows = []
for r in rounds:
    o, k = held(r, "ours"), held(r, "kamailio")
    common = min(o[1] if o else 0, k[1] if k else 0)
    at = lambda side: next((s for s in steps[(r, side)] if s[1] == common and s[0]), None)
    oc, kc = per_cpu(at("ours")), per_cpu(at("kamailio"))
    rows.append((o[1] if o else 0, per_cpu(o), k[1] if k else 0, per_cpu(k), common, oc, kc))
    print(f"| {r} | {rows[-1][0]} | {rows[-1][1]:.0f} | {rows[-1][2]} | {rows[-1][3]:.0f} | {common} | {oc:.0f} | {kc:.0f} |")
med = [statistics.median(x[i] for x in rows) for i in range(7)]
print(f"| median | {med[0]:.0f} | {med[1]:.0f} | {med[2]:.0f} | {med[3]:.0f} | {med[4]:.0f} | {med[5]:.0f} | {med[6]:.0f} |")
ratio = statistics.median(x[5] / x[6] for x in rows if x[6])  if any(x[6] for x in rows) else 0
held_ratio = statistics.median(x[1] / x[3] for x in rows if x[3]) if any(x[3] for x in rows) else 0
print(f"ratio zr-sip-net / Kamailio per CPU-second at the common rate (median of rounds): {ratio:.2f}")
print(f"ratio per CPU-second, each at its own held rate: {held_ratio:.2f}")
print(f"SUMMARY\t{med[5]:.0f}\t{med[6]:.0f}\t{ratio:.2f}\t{med[4]:.0f}")
PY
)
echo "$summary" | grep -v '^SUMMARY'
common=$(echo "$summary" | awk -F'\t' '/^SUMMARY/ {print $5}')
[ "${common:-0}" -gt 0 ] 2>/dev/null || common=2000
held_ours "$common"
held_kamailio "$common"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${TARV_BENCH_SUMMARY:-}" ]; then
  echo "$summary" | awk -F'\t' -v r="$common" '/^SUMMARY/ {
    printf "zrlib-sip-trans\tstateful OPTIONS per CPU-s, UDP, %s/s\t%s /CPU-s\tKamailio t_newtran\t%s /CPU-s\t%s\n", r, $2, $3, $4
  }' >>"$TARV_BENCH_SUMMARY"
fi
