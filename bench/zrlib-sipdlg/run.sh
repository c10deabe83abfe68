#!/usr/bin/env bash
# Dialogs over UDP: set-ups (INVITE, 200, ACK ... BYE, 200) and in-dialog round trips (INFO each
# answered 200 before the next goes), in dialogs per second and per CPU-second of every process of
# a side, beside Kamailio as a dialog-stateful proxy (record_route(), dlg_manage()) between sipp's
# UACs and a sipp UAS. Both sides carry the same ladder per dialog (INVITE/200/ACK, INFO_PER_DIALOG
# INFO/200, BYE/200), the same dialogs in flight and run their SIP stack on the same pinned cores
# with as many workers (our scheduler threads, Kamailio's UDP children).
#
# DIRECTION=in (the default): the same 4 sipp UACs call zr-sip-net, whose stand-in owner answers
# each INVITE at once (--invite-final 200) and each INFO and the BYE with 200, in place of Kamailio
# and the UAS. DIRECTION=out: our side makes the dialogs itself (zr-sip-net's outgoing sessions,
# --sessions, its owner sending ACK, the INFO requests and BYE as each answer comes) to the same
# sipp UAS as Kamailio's side.
#
# Usage: run.sh [BUILD_DIR]   (options of benchmark programs, --benchmark_* are ignored)
# Environment: ROUNDS (3), DIALOGS (400 per run), IN_FLIGHT (the ladder of dialogs in flight, "8
#   16 32": on Kamailio's side 4 sipp UACs with a quarter each), INFO_PER_DIALOG (100), SERVER_CPUS
#   (2,3), PEER_CPUS (8,9,10,11,12: the sipp UAS, then the UACs). Each round climbs the ladder on both sides (the first side
#   alternating) while a run has no failed dialog and no retransmission.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
build="$(sip_bench_build_dir "$here" "${1:-}")"
tool="$build/bin/zr-sip-net"
rounds="${ROUNDS:-3}"
dialogs="${DIALOGS:-400}"
ladder="${IN_FLIGHT:-8 16 32}"
info="${INFO_PER_DIALOG:-100}"
direction="${DIRECTION:-in}"
cpus="${SERVER_CPUS:-2,3}"
peers="${PEER_CPUS:-8,9,10,11,12}"
uacs=4
workers=$(($(echo "$cpus" | tr ',' '\n' | wc -l)))
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
for need in "$tool" /usr/bin/sipp /usr/sbin/kamailio /usr/bin/time; do
  [ -x "$need" ] || { echo "zrlib-sipdlg: $need is missing (build zr-sip-net; scripts/install-deps)"; exit 0; }
done
src="$here"
[ -f "$src/uas.xml" ] || src="$here/zrlib-sipdlg.d"  # <build>/bench: the scenarios beside the script

work="$(mktemp -d /tmp/zr-sipdlg-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
sed "s/@INFO@/$info/g" "$src/uac.xml" >"$work/uac.xml"
cp "$src/uas.xml" "$work/uas.xml"
peer_cpu() { echo "$peers" | cut -d, -f$(($1 % $(echo "$peers" | tr ',' '\n' | wc -l) + 1)); }
# "user system" seconds a /usr/bin/time file holds, as one sum.
time_cpu() { awk '{s += $1 + $2} END {printf "%.2f", s}' "$@"; }
# Retransmissions a sipp saw or made: the Retrans column of its final scenario screen (a UAS counts
# the requests that came again, a UAC its own repeats), summed over the screen files given.
screen_retrans() {
  python3 - "$@" <<'PY'
import re, sys
total = 0
for path in sys.argv[1:]:
    try:
        text = open(path).read().split("Statistics Screen")[0]
    except OSError:
        total = -1
        break
    for m in re.finditer(r"^\s+(?:<-+|-+>)\s+\S+\s+(\d+)\s+(\d+)", text, re.M):
        total += int(m.group(2))
print(total)
PY
}
sipp_stat() {  # column of the last row of a sipp statistics file
  python3 - "$1" "$2" <<'PY'
import sys
try:
    rows = [l.rstrip("\n").split(";") for l in open(sys.argv[1]) if l.strip()]
    print(rows[-1][rows[0].index(sys.argv[2])])
except (OSError, IndexError, ValueError):
    print(-1)
PY
}

# The far end: one sipp UAS for the whole run, exiting after its dialogs.
start_uas() {
  local port=$1
  /usr/bin/time -f "%U %S" -o "$work/uas.time" taskset -c "$(peer_cpu 0)" /usr/bin/sipp -sf "$work/uas.xml" \
    -i 127.0.0.1 -p "$port" -m "$dialogs" -nostdin -trace_screen -screen_file "$work/uas.screen" >/dev/null 2>&1 &
  uas=$!
  pids+=("$uas")
  for _ in $(seq 1 200); do
    ss -Hlun "sport = :$port" | grep -q . && return 0
    sleep 0.02
  done
}

# Prints "side wall_s cpu_s ok failed retrans" for one run.
run_ours() {
  local uasport port start end ticks line
  # sipp opens its screen file at the start: old ones go first.
  rm -f "$work/ours.out" "$work"/*.screen
  uasport=$(free_port); start_uas "$uasport"
  port=$(free_port)
  taskset -c "$cpus" "$tool" run --udp "$port" --tcp 0 --session "sip:uas@127.0.0.1:$uasport" \
    --sessions "$dialogs" --session-parallel "$in_flight" --session-info "$info" >"$work/ours.out" 2>&1 &
  local t=$!
  pids+=("$t")
  until grep -q '^ready' "$work/ours.out" 2>/dev/null; do sleep 0.01; done
  start=$(date +%s.%N)
  for _ in $(seq 1 12000); do
    grep -q '^sessions' "$work/ours.out" && break
    sleep 0.01
  done
  end=$(date +%s.%N)
  ticks=$(cpu_ticks "$t")
  kill "$t" 2>/dev/null || true; wait "$t" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  line=$(grep '^sessions' "$work/ours.out" || echo "sessions 0 ok $dialogs failed")
  python3 -c "
ok, failed = '$line'.split()[1], '$line'.split()[3]
own = $ticks / 100; peer = float('$(time_cpu "$work/uas.time")')
print('ours', f'{$end - $start:.3f}', f'{own + peer:.2f}', f'{own:.2f}', ok, failed, '$(screen_retrans "$work/uas.screen")')"
}

# The issue's direction: sipp's UACs call the tool. Prints the same line as run_ours.
run_ours_in() {
  local port start end ticks u=()
  rm -f "$work"/uac*.time "$work"/uac*.csv "$work"/*.screen "$work/ours.out"
  port=$(free_port)
  taskset -c "$cpus" "$tool" run --udp "$port" --tcp 0 --invite-final 200 --quiet-peer >"$work/ours.out" 2>&1 &
  local t=$!
  pids+=("$t")
  until grep -q '^ready' "$work/ours.out" 2>/dev/null; do sleep 0.01; done
  local t0; t0=$(cpu_ticks "$t")
  start=$(date +%s.%N)
  start_uacs "$port" u
  for p in "${u[@]}"; do wait "$p" || true; done
  end=$(date +%s.%N)
  ticks=$(($(cpu_ticks "$t") - t0))
  kill "$t" 2>/dev/null || true; wait "$t" 2>/dev/null || true
  local ok failed retrans
  read -r ok failed <<<"$(uac_counts)"
  retrans=$(screen_retrans "$work"/uac*.screen)
  python3 -c "
own = $ticks / 100; peer = float('$(time_cpu "$work"/uac*.time)')
print('ours', f'{$end - $start:.3f}', f'{own + peer:.2f}', f'{own:.2f}', $ok, $failed, $retrans)"
}

# "ok failed": the dialogs the UACs of the last run completed and failed, summed.
uac_counts() {
  local i ok=0 failed=0
  for i in $(seq 1 "$uacs"); do
    ok=$((ok + $(sipp_stat "$work/uac$i.csv" "SuccessfulCall(C)")))
    failed=$((failed + $(sipp_stat "$work/uac$i.csv" "FailedCall(C)")))
  done
  echo "$ok $failed"
}

# The 4 sipp UACs against PORT, their pids into the array named by the second argument.
start_uacs() {
  local port=$1 i per=$((in_flight / uacs)) calls=$((dialogs / uacs))
  local -n started=$2
  for i in $(seq 1 "$uacs"); do
    /usr/bin/time -f "%U %S" -o "$work/uac$i.time" taskset -c "$(peer_cpu "$i")" /usr/bin/sipp -sf "$work/uac.xml" \
      -i 127.0.0.1 -p "$(free_port)" "127.0.0.1:$port" -users "$per" -m "$calls" -nostdin -recv_timeout 5000 -timer_resol 1 \
      -trace_stat -stf "$work/uac$i.csv" -fd 1 -trace_screen -screen_file "$work/uac$i.screen" >/dev/null 2>&1 &
    started+=($!)
  done
}

start_kamailio() {
  local port=$1 uasport=$2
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
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "siputils.so"
loadmodule "dialog.so"
# No 100 Trying of its own: the far end sends none and our side sees none, so both ladders carry the
# same messages (and a 100 sent by one worker cannot reach sipp after the 200 another relayed).
modparam("tm", "auto_inv_100", 0)
request_route {
$(kamailio_in_dialog_route)
  record_route();
  dlg_manage();
  \$du = "sip:127.0.0.1:$uasport";
  t_relay();
}
EOF
  taskset -c "$cpus" /usr/sbin/kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 1024 -M 16 \
    >"$work/kamailio.out" 2>&1 &
  kam=$!
  pids+=("$kam")
  for _ in $(seq 1 200); do
    ss -Hlun "sport = :$port" | grep -q . && return 0
    sleep 0.02
  done
  echo "zrlib-sipdlg: kamailio did not start"; cat "$work/kamailio.out"; exit 1
}

run_kamailio() {
  local uasport port start end ticks u=()
  rm -f "$work"/uac*.time "$work"/uac*.csv "$work"/*.screen
  uasport=$(free_port); start_uas "$uasport"
  port=$(free_port); start_kamailio "$port" "$uasport"
  local k0; k0=$(cpu_ticks "$kam")
  start=$(date +%s.%N)
  start_uacs "$port" u
  for p in "${u[@]}"; do wait "$p" || true; done
  end=$(date +%s.%N)
  ticks=$(($(cpu_ticks "$kam") - k0))
  kill "$kam" 2>/dev/null || true; wait "$kam" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  local ok failed retrans
  read -r ok failed <<<"$(uac_counts)"
  retrans=$(screen_retrans "$work"/uac*.screen "$work/uas.screen")
  python3 -c "
own = $ticks / 100; peer = float('$(time_cpu "$work"/uac*.time "$work/uas.time")')
print('kamailio', f'{$end - $start:.3f}', f'{own + peer:.2f}', f'{own:.2f}', $ok, $failed, $retrans)"
}

echo "zrlib-sipdlg: $(nproc) processors; SIP stacks on cores $cpus ($workers workers each), sipp on $peers"
echo "direction $direction; $dialogs dialogs a run, in flight: $ladder; $info INFO per dialog; load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/runs"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="ours kamailio"; else order="kamailio ours"; fi
  for side in $order; do
    for in_flight in $ladder; do
      if [ "$side" = kamailio ]; then
        line=$(run_kamailio)
      elif [ "$direction" = in ]; then
        line=$(run_ours_in)
      else
        line=$(run_ours)
      fi
      echo "$round $in_flight $line" | tee -a "$work/runs"
      set -- $line
      [ "$6" = 0 ] && [ "$7" = 0 ] || break
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
summary=$(python3 - "$work/runs" "$info" <<'PY'
import statistics, sys
info = int(sys.argv[2])
runs = {}
for l in open(sys.argv[1]):
    rnd, flight, side, wall, cpu, own, ok, failed, retrans = l.split()
    runs.setdefault((int(rnd), side), []).append(
        dict(flight=int(flight), wall=float(wall), cpu=float(cpu), own=float(own), ok=int(ok),
             held=int(failed) == 0 and int(retrans) == 0, failed=int(failed), retrans=int(retrans)))
print("| round | side | in flight | dialogs/s | dialogs per CPU-s, all processes | INFO round trips per CPU-s | SIP stack's CPU-s | failed | retransmissions |")
print("|---|---|---|---|---|---|---|---|---|")
for (rnd, side), rs in sorted(runs.items()):
    for r in rs:
        print(f"| {rnd} | {side} | {r['flight']} | {r['ok'] / r['wall']:.0f} | {r['ok'] / r['cpu']:.1f} | "
              f"{r['ok'] * info / r['cpu']:.0f} | {r['own']:.2f} | {r['failed']} | {r['retrans']} |")
rounds = sorted({rnd for rnd, _ in runs})
def held(rnd, side):
    good = [r for r in runs.get((rnd, side), []) if r["held"]]
    return good[-1] if good else None
rows = []
for rnd in rounds:
    o, k = held(rnd, "ours"), held(rnd, "kamailio")
    common = min(o["flight"] if o else 0, k["flight"] if k else 0)
    at = lambda side: next((r for r in runs[(rnd, side)] if r["flight"] == common and r["held"]), None)
    oc, kc = at("ours"), at("kamailio")
    per = lambda r: r["ok"] / r["cpu"] if r and r["cpu"] else 0.0
    rate = lambda r: r["ok"] / r["wall"] if r else 0.0
    own = lambda r: r["ok"] / r["own"] if r and r["own"] else 0.0
    rows.append((o["flight"] if o else 0, rate(o), k["flight"] if k else 0, rate(k), common, per(oc), per(kc),
                 own(oc), own(kc)))
print()
print("| round | ours: held in flight | its dialogs/s | Kamailio side: held in flight | its dialogs/s | common | ours: dialogs per CPU-s there | Kamailio side: there | zr-sip-net alone | Kamailio alone |")
print("|---|---|---|---|---|---|---|---|---|---|")
for rnd, r in zip(rounds, rows):
    print(f"| {rnd} | {r[0]} | {r[1]:.0f} | {r[2]} | {r[3]:.0f} | {r[4]} | {r[5]:.1f} | {r[6]:.1f} | {r[7]:.1f} | {r[8]:.1f} |")
med = [statistics.median(r[i] for r in rows) for i in range(9)]
print(f"| median | {med[0]:.0f} | {med[1]:.0f} | {med[2]:.0f} | {med[3]:.0f} | {med[4]:.0f} | {med[5]:.1f} | {med[6]:.1f} | {med[7]:.1f} | {med[8]:.1f} |")
ratio = statistics.median(r[5] / r[6] for r in rows if r[6]) if any(r[6] for r in rows) else 0
alone = statistics.median(r[7] / r[8] for r in rows if r[8]) if any(r[8] for r in rows) else 0
print(f"ratio ours / Kamailio side, dialogs per CPU-second of all processes at the common level: {ratio:.2f}")
print(f"ratio zr-sip-net / Kamailio, each process alone (the stacks, without sipp): {alone:.2f}")
print(f"SUMMARY\t{med[5]:.1f}\t{med[6]:.1f}\t{ratio:.2f}")
PY
)
echo "$summary" | grep -v '^SUMMARY'
if [ -n "${TARV_BENCH_SUMMARY:-}" ]; then
  echo "$summary" | awk -F'\t' -v i="$info" '/^SUMMARY/ {
    printf "zrlib-sipdlg\tdialogs with %s INFO per CPU-s, UDP, all processes\t%s /CPU-s\tsipp, Kamailio dlg_manage, sipp\t%s /CPU-s\t%s\n", i, $2, $3, $4
  }' >>"$TARV_BENCH_SUMMARY"
fi
