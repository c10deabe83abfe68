#!/usr/bin/env bash
# SIP calls through QovPro with direct media (the RTP port's Flags 16: SYMM_SEND, no transcoding, so
# the two legs' media go end to end), UDP, to the callee's registered station: sipp UAC -> QovPro
# (SIP-Net, SIP-Ps, CP, CC, the router's query on PostgreSQL, the switch) -> sipp UAS; beside
# Kamailio 5.6 as a dialog-stateful record-routing proxy (record_route, dlg_manage, t_relay) between
# the same sipp UAC and UAS. The ladder: INVITE, 100, (180 from QovPro), 200, ACK, BYE, 200; the
# port asks for no credentials here, as the proxy does not.
#
# Both servers run on the same CPUs (taskset CPUS) with as many workers as CPUs: QovPro makes one
# scheduler thread per CPU it may use, Kamailio gets as many UDP children; PostgreSQL runs on the
# same CPUs as QovPro, the sipps on SIPP_CPUS.
#   1. Highest rate: per side, the rates of RATES in turn (sides alternating), RUN_S seconds of calls
#      each (at least 500), up to the last rate with fewer than 0.1 % failed calls.
#   2. At each side's highest rate: ROUNDS runs, alternating (the first side changing each round);
#      medians of calls/s, calls and SIP transactions per CPU-second (QovPro: its CPU plus the
#      cluster's, 4 transactions a call for its two legs; Kamailio: its processes', 2 a call).
#   3. HELD calls held at once (HELD_RATE/s, then held until all are up): QovPro's VmRSS growth per
#      call beside Kamailio's shared memory per dialog (kamcmd core.shmmem, real_used).
#   Per-thread CPU of QovPro's last run of step 2 (/proc/<pid>/task), by thread name.
#
# Usage: run.sh [BUILD_DIR] | --help   (options of benchmark programs, --benchmark_*, are ignored)
# Environment: CPUS (0-3), SIPP_CPUS (4-7), RATES ("50 100 150 200 300 400 600 800 1200 1600"),
#   RUN_S (10), ROUNDS (3), USERS (100), HELD (10000), HELD_RATE (100), FLAGS (16), KEEP=1 (leave the scratch
#   folder), TRACE_ERR=1 (sipp's error logs), STEPS ("1 2 3"; "3" holds calls only, after a warm-up
#   of WARM (1000) calls and a settling wait), HELD_SIDES ("ours kamailio").
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; --benchmark*) shift ;; esac
own="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$own/../.." && pwd)"
here="$root/bench/zrlib-calls"  # calls-common.sh's scenarios and users
build="$(realpath "${1:-$root/build}")"
cpus="${CPUS:-0-3}" sipp_cpus="${SIPP_CPUS:-4-7}"
rates="${RATES:-50 100 150 200 300 400 600 800 1200 1600}"
run_s="${RUN_S:-10}" rounds="${ROUNDS:-3}" held="${HELD:-10000}" held_rate="${HELD_RATE:-100}"
steps="${STEPS:-1 2 3}" warm="${WARM:-1000}" held_sides="${HELD_SIDES:-ours kamailio}"
has_step() { [[ " $steps " == *" $1 "* ]]; }
work="$(mktemp -d /tmp/zr-sipcall-bench-XXXXXX)"
# shellcheck source=../zrlib-calls/calls-common.sh
source "$here/calls-common.sh"
workers=$(python3 -c "
n = 0
for part in '$cpus'.split(','):
    a, _, b = part.partition('-')
    n += int(b or a) - int(a) + 1
print(n)")
kam=""
cleanup() {
  [ -n "$kam" ] && kill "$kam" 2>/dev/null && wait "$kam" 2>/dev/null || true
  calls_stop_server
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
calls_need /usr/sbin/kamailio /usr/sbin/kamcmd /usr/bin/taskset
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
hz=$(getconf CLK_TCK)
# The sipps (children of this shell) run apart from the servers.
taskset -p -c "$sipp_cpus" $$ >/dev/null

echo "zrlib-sipcall: starting QovPro and its cluster on CPUs $cpus ($workers workers) ..."
calls_server_prefix=(taskset -c "$cpus")
calls_start_server
# Direct media: SYMM_SEND without any transcoding flag (FLAGS=27, the default, anchors the media in
# the switch instead). The RTP range holds 16,000 pairs for the held calls.
calls_psql -c "update MEDIA_RTP_PORT set Flags=${FLAGS:-16} where VirtAddr=1"
calls_psql -c "update MEDIA_RTP_INTERFACE set UdpFrom=33000, UdpTo=64999 where VirtAddr=1"
sleep 3
sched=$(cat /proc/"$qov_pid"/task/*/comm | grep -c '^Scheduler-' || true)

start_kamailio() {
  kam_port=$(free_port)
  kam_uas_port=$(free_port)
  cat >"$work/kamailio.cfg" <<EOF
#!KAMAILIO
debug=0
log_stderror=yes
children=$workers
auto_aliases=no
listen=udp:127.0.0.1:$kam_port
mpath="$modules"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "siputils.so"
loadmodule "dialog.so"
loadmodule "ctl.so"
modparam("ctl", "binrpc", "unix:$work/kamailio-ctl")
request_route {
$(kamailio_in_dialog_route)
  record_route();
  dlg_manage();
  \$du = "sip:127.0.0.1:$kam_uas_port";
  t_relay();
}
EOF
  taskset -c "$cpus" /usr/sbin/kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 1024 -M 16 >"$work/kamailio.out" 2>&1 &
  kam=$!
  for _ in $(seq 1 200); do
    ss -Hlun "sport = :$kam_port" | grep -q . && return 0
    sleep 0.05
  done
  echo "zrlib-sipcall: kamailio did not start"; cat "$work/kamailio.out"; exit 1
}
start_kamailio
kam_shm() { /usr/sbin/kamcmd -s "unix:$work/kamailio-ctl" core.shmmem 2>/dev/null | awk '$1 == "real_used:" {print $2}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One call through QovPro with sipp's message logs: the answer's media port against the station's.
check_direct_media() {
  rm -f "$work"/check-*_messages.log
  /usr/bin/sipp -sf "$here/uas.xml" -i 127.0.0.1 -p "$station_port" -mp 47000 -m 1 -nostdin \
    -trace_msg -message_file "$work/check-uas_messages.log" >/dev/null 2>&1 &
  local uas=$!
  for _ in $(seq 1 200); do ss -Hlun "sport = :$station_port" | grep -q . && break; sleep 0.02; done
  /usr/bin/sipp -sf "$own/uac-direct.xml" -aa -inf "$work/calls.csv" -i 127.0.0.1 -p "$(free_port)" -mp 45000 -m 1 -nostdin \
    -timeout 30 -trace_msg -message_file "$work/check-uac_messages.log" "127.0.0.1:$sip_port" >/dev/null 2>&1 || true
  kill "$uas" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  python3 - "$work/check-uac_messages.log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
got = []
for chunk in text.split("message received")[1:]:
    got += re.findall(r"m=audio (\d+)", chunk.split("-----------------")[0])
print(f"direct media check: media ports named to the caller, in order: {' '.join(got) or 'none'} "
      f"(the station's is 47000, the caller's 45000; others are the server's own RTP ports)")
PY
}
check_direct_media

# Prints "side rate wall ok failed server_ticks pg_ticks load1" for one run of CALLS at RATE.
run_side() {
  local side=$1 rate=$2 n target uasport own0 own1 pg0 pg1 wall ok failed
  n=$((rate * run_s)); [ "$n" -lt 500 ] && n=500
  if [ "$side" = ours ]; then
    target="127.0.0.1:$sip_port"; uasport=$station_port; own0=$(cpu_ticks "$qov_pid")
    thread_ticks "$qov_pid" >"$work/threads0"
  else
    target="127.0.0.1:$kam_port"; uasport=$kam_uas_port; own0=$(cpu_ticks "$kam")
  fi
  pg0=$(pg_ticks)
  if [ "$side" = ours ]; then
    read -r wall ok failed < <(calls_run "$n" "$rate" ../zrlib-sipcall/uac-direct.xml -aa "$target" "$uasport")
  else
    read -r wall ok failed < <(calls_run "$n" "$rate" uac.xml "" "$target" "$uasport")
  fi
  pg1=$(pg_ticks)
  if [ "$side" = ours ]; then
    own1=$(cpu_ticks "$qov_pid")
    thread_ticks "$qov_pid" >"$work/threads1"
  else
    own1=$(cpu_ticks "$kam")
    pg1=$pg0  # the proxy uses no database: the cluster's idle ticks are not its cost
  fi
  echo "$side $rate $wall $ok $failed $((own1 - own0)) $((pg1 - pg0)) $(cut -d' ' -f1 /proc/loadavg)"
}
# Whether a run's line has fewer than 0.1 % failed calls.
run_passes() {
  python3 -c "
side, rate, wall, ok, failed = '$1'.split()[:5]
ok, failed = int(ok), int(failed)
exit(0 if ok > 0 and failed >= 0 and failed * 1000 < ok + failed else 1)"
}

echo "zrlib-sipcall: load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
: >"$work/search"; : >"$work/results"; : >"$work/held"
if has_step 1; then
echo "1. highest rate with < 0.1 % failures, $run_s s of calls a run (at least 500)"
best_ours="" best_kamailio="" searching="ours kamailio" step=0
for rate in $rates; do
  [ -z "$searching" ] && break
  step=$((step + 1))
  order=$searching
  [ $((step % 2)) -eq 0 ] && order=$(echo "$searching" | awk '{for (i = NF; i > 0; i--) printf "%s ", $i}')
  for side in $order; do
    line=$(run_side "$side" "$rate")
    echo "  $line"
    echo "$line" >>"$work/search"
    if run_passes "$line"; then
      eval "best_$side=$rate"
    else
      searching=$(echo "$searching" | tr ' ' '\n' | { grep -vx "$side" || true; } | tr '\n' ' ' | sed 's/ *$//')
    fi
  done
done
# A side that failed already at the first rate goes down by halves (to 10/s) until one passes.
first=${rates%% *}
for side in ours kamailio; do
  rate=$first
  while eval "[ -z \"\$best_$side\" ]" && [ "$rate" -gt 10 ]; do
    rate=$((rate / 2))
    line=$(run_side "$side" "$rate")
    echo "  $line"
    echo "$line" >>"$work/search"
    run_passes "$line" && eval "best_$side=$rate"
  done
done
[ -n "$best_ours" ] && [ -n "$best_kamailio" ] || {
  echo "zrlib-sipcall: no rate of RATES passed for a side (QovPro ${best_ours:-none}, Kamailio ${best_kamailio:-none})"
  exit 1
}
echo "  highest rates: QovPro $best_ours/s, Kamailio $best_kamailio/s"
fi

if has_step 2; then
[ -n "${best_ours:-}" ] || { best_ours=${OURS_RATE:-100}; best_kamailio=${KAMAILIO_RATE:-800}; }
echo "2. $rounds rounds at those rates, alternating"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="ours kamailio"; else order="kamailio ours"; fi
  for side in $order; do
    rate=$best_ours; [ "$side" = kamailio ] && rate=$best_kamailio
    line=$(run_side "$side" "$rate")
    echo "$round $line" >>"$work/results"
    echo "  round $round: $line"
  done
done
fi

# Held calls: HELD calls at HELD_RATE, each held until all are up, then ended; the memory of the
# server when all are up against before the run.
held_side() {
  local side=$1 target uasport hold_ms before after up uas uac
  hold_ms=$(( (held / held_rate + 30) * 1000 ))
  if [ "$side" = ours ]; then target="127.0.0.1:$sip_port"; uasport=$station_port; before=$(rss_kb "$qov_pid")
  else target="127.0.0.1:$kam_port"; uasport=$kam_uas_port; before=$(kam_shm); fi
  rm -f "$work"/held*.csv
  /usr/bin/sipp -sf "$here/uas.xml" -i 127.0.0.1 -p "$uasport" -m $((held * 4)) -l $((held * 2)) -nostdin >"$work/held-uas.out" 2>&1 &
  uas=$!
  sleep 0.5
  local scenario="$own/uac-held.xml"
  [ "$side" = ours ] && scenario="$own/uac-direct-held.xml"
  /usr/bin/sipp -sf "$scenario" -inf "$work/calls.csv" -aa -d "$hold_ms" -i 127.0.0.1 -p "$(free_port)" \
    -r "$held_rate" -m "$held" -l $((held + 100)) -timeout $((hold_ms / 1000 + held / held_rate + 120)) -nostdin \
    -trace_stat -stf "$work/held.csv" -fd 1 "$target" >"$work/held-uac.out" 2>&1 &
  uac=$!
  # All calls are up some time after the last INVITE; measured 15 s before the first BYE.
  sleep $((hold_ms / 1000 - 15))
  if [ "$side" = ours ]; then after=$(rss_kb "$qov_pid"); else after=$(kam_shm); fi
  up=$(python3 -c "
rows = [l.rstrip('\n').split(';') for l in open('$work/held.csv') if l.strip()]
print(rows[-1][rows[0].index('CurrentCall')])" 2>/dev/null || echo 0)
  wait "$uac" 2>/dev/null || true
  sleep 1
  kill "$uas" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  echo "$side $up $before $after"
}
if has_step 3; then
# Without the steps before, a warm-up of calls fills what fills once (the trace cache, the allocator's
# arenas, the thread caches of the message heap) and the settling wait lets its transactions end: the
# memory before the held calls is then a settled idle baseline, as after steps 1 and 2.
if ! has_step 1 && ! has_step 2; then
  echo "3. warm-up: $warm calls at $held_rate/s, then 45 s to settle"
  read -r _ ok failed < <(calls_run "$warm" "$held_rate" ../zrlib-sipcall/uac-direct.xml -aa "127.0.0.1:$sip_port" "$station_port")
  echo "  warm-up: $ok calls ok, $failed failed"
  sleep 45
fi
echo "3. $held held calls at $held_rate/s a side"
for side in $held_sides; do
  line=$(held_side "$side")
  echo "  $line (side, calls up, memory before and with them: QovPro VmRSS kB, Kamailio shm bytes)"
  echo "$line" >>"$work/held"
done
fi
echo "zrlib-sipcall: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

python3 - "$work/results" "$hz" "$work/threads0" "$work/threads1" "$work/held" "$workers" "$sched" "$run_s" <<'PY'
import statistics, sys
path, hz, held_path, workers, sched = sys.argv[1], int(sys.argv[2]), sys.argv[5], sys.argv[6], sys.argv[7]
run_s = int(sys.argv[8])
rows = [l.split() for l in open(path) if l.strip()]
trans = {"ours": 4, "kamailio": 2}
def fig(side):
    out = []
    for r in rows:
        if r[1] != side:
            continue
        rate, wall, ok, failed, own, pg = int(r[2]), float(r[3]), int(r[4]), int(r[5]), int(r[6]), int(r[7])
        cpu = (own + pg) / hz
        # Calls completed a second at the offered rate: the run offers n calls over n / rate seconds
        # (its wall time adds the last calls' length, and QovPro's calls wait up to 10 s for a
        # re-INVITE that not every call gets).
        n = max(rate * run_s, 500)
        out.append(dict(rate=rate, cps=ok / (n / rate), wall=wall, per_cpu=ok / cpu if cpu else 0,
                        tps_cpu=trans[side] * ok / cpu if cpu else 0, own=own / hz, pg=pg / hz, failed=failed,
                        load=float(r[8])))
    return out
print()
print(f"{'side':10} {'rate':>5} {'calls/s':>8} {'wall s':>7} {'calls/CPU-s':>12} {'trans/CPU-s':>12} {'server CPU-s':>12} {'PG CPU-s':>9} {'failed':>6} {'load':>5}")
med = {}
for side, name in (("ours", "QovPro"), ("kamailio", "Kamailio")):
    f = fig(side)
    if not f:
        continue
    m = {k: statistics.median(x[k] for x in f) for k in f[0]}
    med[side] = m
    print(f"{name:10} {m['rate']:5.0f} {m['cps']:8.1f} {m['wall']:7.2f} {m['per_cpu']:12.1f} {m['tps_cpu']:12.1f} {m['own']:12.2f} {m['pg']:9.2f} {m['failed']:6.0f} {m['load']:5.2f}")
if "ours" in med and "kamailio" in med and med["kamailio"]["tps_cpu"]:
    r = med["ours"]["tps_cpu"] / med["kamailio"]["tps_cpu"]
    print(f"\nratio QovPro / Kamailio, SIP transactions per CPU-second (medians): {r:.3f} (goal 1.0: {'met' if r >= 1.0 else 'not met'})")
    print(f"workers: Kamailio {workers} UDP children, QovPro {sched} scheduler threads")
held = {l.split()[0]: l.split()[1:] for l in open(held_path) if l.strip()}
if "ours" in held:
    up, before, after = (int(x) for x in held["ours"])
    print(f"\nheld calls, QovPro: {up} up, VmRSS {before / 1024:.1f} -> {after / 1024:.1f} MB, "
          f"{(after - before) * 1024 / up if up else 0:.0f} bytes a call")
if "kamailio" in held:
    up, before, after = (int(x) for x in held["kamailio"])
    print(f"held calls, Kamailio: {up} up, shm real_used {before / 2**20:.1f} -> {after / 2**20:.1f} MB, "
          f"{(after - before) / up if up else 0:.0f} bytes a dialog")
def load_threads(p):
    d = {}
    for l in open(p):
        parts = l.split()
        if len(parts) == 2:
            d[parts[0]] = d.get(parts[0], 0) + int(parts[1])
    return d
try:
    t0, t1 = load_threads(sys.argv[3]), load_threads(sys.argv[4])
    diff = sorted(((t1[k] - t0.get(k, 0), k) for k in t1), reverse=True)
    total = sum(v for v, _ in diff) or 1
    print("\nQovPro per thread, its last run of step 2 (CPU-s, share):")
    for v, k in diff[:12]:
        if v > 0:
            print(f"  {k:24} {v / hz:7.2f} {100 * v / total:5.1f} %")
except OSError:
    pass
PY
