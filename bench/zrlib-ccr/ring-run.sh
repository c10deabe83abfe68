#!/usr/bin/env bash
# Ring-group calls per second: a sipp UAC (caller 200, digest-authenticated INVITEs, 1 s hold, BYE)
# dials "300" at QovPro, a ring group of three users (202-204), each a registered sipp UAS; beside
# it, in the same run, Kamailio 5.6 forks the same calls in parallel to the same three UAS, the
# three contacts of one address (usrloc in memory, lookup("location"), t_relay). On both sides
# member 203 answers at once, 202 and 204 answer 100 and wait to be cancelled. For each side the
# clean rate: the highest rate of the ladder at which fewer than 0.1 % of the calls failed, at least
# 95 % of the target rate was reached and the 95th percentile from the authenticated INVITE to its
# 200 stayed within 50 ms; beside it the completed rate (the same without the latency bound) and the
# rate clean by the median (the bound on the median latency). Rounds alternate which side goes
# first; medians and the ratios QovPro / Kamailio close the run.
#
# Usage: ring-run.sh [BUILD_DIR]   (options of benchmark programs, --benchmark_* are ignored)
# Environment: ROUNDS (3), RATES (the ladder,
#   "4 8 16 32 64 96 128 192 256 384 512 768 1024 1536 2048"), RUN_SECONDS (5 per rung), PERF=1
#   (perf record of QovPro during its last ladder, the report by symbol at the end), KEEP_WORK=1
#   (keep the scratch folder).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
e2e_bench_locate zrlib-ccr "$here" "${1:-}"
rounds=${ROUNDS:-3}
ladder=${RATES:-"4 8 16 32 64 96 128 192 256 384 512 768 1024 1536 2048"}
secs=${RUN_SECONDS:-5}

work=$(mktemp -d /tmp/tarv-ccr-ring-bench-XXXXXX)
server="$work/server"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  "$e2e/e2e-server" stop "$server" >/dev/null 2>&1 || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "zrlib-ccr: work kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

sql() { "$e2e/e2e-server" sql "$server" "$1"; }
sipp_opts=(-i 127.0.0.1 -nostdin -buff_size 4194304 -max_retrans 10 -trace_err)

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# ---- QovPro: the e2e server, its port 1 with the ring group of fixture-ring.sql ("300") ----
"$e2e/e2e-server" start "$server" "$build" >"$work/server.out" 2>&1 || { cat "$work/server.out" >&2; exit 1; }
qov_udp=$(sed -n 's/^sip_port=//p' "$work/server.out")
sql "$(cat "$e2e/fixture-ring.sql")" >/dev/null
# Up to four RTP pairs a call while the group rings (the caller's and each member's): the fixture's
# 40 ports hold a few calls, the ladder's top rungs hundreds at once.
sql "update MEDIA_RTP_INTERFACE set UdpFrom=40000, UdpTo=59999 where VirtAddr=1" >/dev/null
for _ in $(seq 600); do [ "$(sql "select LoginFlags from CCT_PORT_INFOS where Id=1")" = 4 ] && break; sleep 0.1; done
[ "$(sql "select LoginFlags from CCT_PORT_INFOS where Id=1")" = 4 ] || { echo "zrlib-ccr: port 1 did not log in" >&2; exit 1; }
# The registrar probes its stored contacts when the port becomes ready: the members register after.
sleep 3

# ---- Kamailio: registrar in memory, digest with the stations' password, parallel forking ----
kam_port=$(free_udp_port)
{
  kamailio_cfg_head "$kam_port" tm sl htable pv maxfwd siputils textops usrloc registrar auth
  cat <<CFG
modparam("usrloc", "db_mode", 0)
modparam("htable", "htable", "calls=>size=14;autoexpire=120;")
# The UAC sends every request of a call to Kamailio: in-dialog requests go to the member whose 200
# won (the Call-ID's entry, written when the answer passed), as a proxy kept on the route would.
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  if (is_method("ACK")) {
    if (\$sht(calls=>\$ci) != \$null) { \$du = \$sht(calls=>\$ci); t_relay(); exit; }
    if (t_check_trans()) t_relay();
    exit;
  }
  if (!pv_www_authenticate("\$fd", "e2e-secret", "0")) { www_challenge("\$fd", "0"); exit; }
  consume_credentials();
  if (is_method("REGISTER")) { save("location"); exit; }
  if (has_totag()) {
    if (\$sht(calls=>\$ci) == \$null) { sl_send_reply("481", "No Such Call"); exit; }
    \$du = \$sht(calls=>\$ci);
    if (is_method("BYE")) \$sht(calls=>\$ci) = \$null;
    t_relay();
    exit;
  }
  if (is_method("INVITE")) {
    # One branch per contact of the address, all at once; the first 200 cancels the others.
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_on_reply("answered");
    t_relay();
    exit;
  }
  sl_send_reply("405", "Method Not Allowed");
}
onreply_route[answered] {
  if (\$rs =~ "^2" && is_method("INVITE")) \$sht(calls=>\$ci) = "sip:" + \$si + ":" + \$sp;
}
CFG
} >"$work/kamailio.cfg"
kamailio -f "$work/kamailio.cfg" -D -E -m 256 -M 16 -Y "$work" >"$work/kamailio.log" 2>&1 &
kam_pid=$!
pids+=("$kam_pid")
for _ in $(seq 100); do ss -Hlun "src 127.0.0.1:$kam_port" | grep -q . && break; sleep 0.1; done
ss -Hlun "src 127.0.0.1:$kam_port" | grep -q . || { echo "zrlib-ccr: Kamailio did not start:" >&2; cat "$work/kamailio.log" >&2; exit 1; }

# ---- The three members: one sipp UAS each, registered from the port it listens on at QovPro as
# its station and at Kamailio as a contact of "300"; 203 answers, 202 and 204 are cancelled ----
register() {
  sipp -sf "$e2e/sipp/register.xml" "${sipp_opts[@]}" -s "$1" -au "$1" -ap e2e-secret -m 1 -p "$2" \
    -timeout 30 -error_file "$work/register-$1-$3.err" "127.0.0.1:$3" >"$work/register-$1-$3.out" 2>&1 ||
    { echo "zrlib-ccr: registration of $1 at $3 failed" >&2; cat "$work/register-$1-$3.out" >&2; exit 1; }
}
for n in 202 203 204; do
  p=$(free_udp_port)
  register "$n" "$p" "$qov_udp"
  register 300 "$p" "$kam_port"
  scenario="$scenarios/uas-cancelled.xml"
  [ "$n" = 203 ] && scenario="$scenarios/uas.xml"
  sipp -sf "$scenario" "${sipp_opts[@]}" -s "$n" -p "$p" -mp "$(free_udp_port)" \
    -error_file "$work/uas-$n.err" >"$work/uas-$n.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do ss -Hlun "src 127.0.0.1:$p" | grep -q . && break; sleep 0.05; done
done

# One rung: RATE calls per second for RUN_SECONDS; prints "ok" or "no", "done" or "lost" and the
# figures. Rungs run in command substitutions: their count is kept in a file.
echo 0 >"$work/runs"
rung() {
  local side=$1 rate=$2 target run
  run=$(($(cat "$work/runs") + 1))
  echo "$run" >"$work/runs"
  case "$side" in
    qov) target=$qov_udp ;;
    kam) target=$kam_port ;;
  esac
  local n=$((rate * secs)) base="$work/uac-$run"
  # A media port picked free may be taken before sipp binds it (or the one two above it): sipp then
  # stops at once, and the rung runs again with other ports.
  for _ in 1 2 3; do
    rm -f "$base.stat" "$base.err"
    (cd "$work" && sipp -sf "$scenarios/uac.xml" "${sipp_opts[@]}" -aa -s 300 -au 200 -ap e2e-secret -key from 200 \
      -p "$(free_udp_port)" -mp "$(free_udp_port)" -r "$rate" -m "$n" -timeout $((secs + 40)) -trace_rtt -rtt_freq 1 \
      -trace_stat -fd 1 -stf "$base.stat" -error_file "$base.err" "127.0.0.1:$target" >"$base.out" 2>&1) || true
    grep -q 'Unable to bind' "$base.err" 2>/dev/null || break
    rm -f "$work"/*_rtt.csv
  done
  python3 - "$work" "$base.stat" "$rate" "$n" "$secs" "$base.out" <<'PY'
import csv, glob, os, re, sys
work, stat, rate, n, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
# Re-INVITEs the caller answered (the final screen's incoming INVITE row).
screens = open(sys.argv[6], errors="replace").read() if os.path.exists(sys.argv[6]) else ""
reinvites = re.findall(r"^\s+INVITE <-+\s+(\d+)", screens, re.M)
rtts = []
for path in sorted(glob.glob(os.path.join(work, "*_rtt.csv")), key=os.path.getmtime)[-1:]:
    with open(path) as f:
        for row in csv.reader(f, delimiter=";"):
            try:
                rtts.append(float(row[1]))
            except (IndexError, ValueError):
                pass
    os.remove(path)
ok_calls = failed = 0
try:
    rows = list(csv.reader(open(stat), delimiter=";"))
    head, last = rows[0], rows[-1]
    ok_calls = int(last[head.index("SuccessfulCall(C)")])
    failed = int(last[head.index("FailedCall(C)")])
except Exception:
    pass
failed = max(failed, n - ok_calls)
rtts.sort()
p95 = rtts[max(0, int(len(rtts) * 0.95) - 1)] if rtts else float("inf")
# The calls' starts span secs seconds; the hold and the BYE add about 1 s.
reached = ok_calls / secs if ok_calls else 0
done = failed * 1000 < n and reached >= 0.95 * rate
ok = done and p95 <= 50
med = rtts[len(rtts) // 2] if rtts else float("inf")
print(("ok" if ok else "no"), ("done" if done else "lost"), ("medok" if done and med <= 50 else "medno"), f"rate {rate}/s: {ok_calls} of {n} calls ({failed} failed), {reached:.1f}/s reached, "
      f"INVITE->200 median {med:.1f} ms, p95 {p95:.1f} ms, max {rtts[-1] if rtts else 0:.1f} ms, "
      f"{sum(1 for r in rtts if r >= 300)} at 300 ms or more, {reinvites[-1] if reinvites else 0} re-INVITEs")
PY
}

# A side's rates: the ladder climbed while every rung completes; prints the clean rate (the latency
# bound kept as well, and every rung below it clean), the completed one, and beside them the rate
# clean by the median (the bound on the median in place of the 95th percentile).
clean_rate() {
  local side=$1 best=0 done=0 clean=1 bestmed=0 cleanmed=1 line rate okw donew medw
  for rate in $ladder; do
    line=$(rung "$side" "$rate")
    echo "  $side: $line" >&2
    read -r okw donew medw _ <<<"$line"
    [ "$donew" = "done" ] || break
    done=$rate
    if [ "$okw" = ok ] && [ "$clean" = 1 ]; then best=$rate; else clean=0; fi
    if [ "$medw" = medok ] && [ "$cleanmed" = 1 ]; then bestmed=$rate; else cleanmed=0; fi
  done
  echo "$best $done $bestmed"
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

qov_pid=$(cat "$server/qovpro.pid")
qov_c=() qov_d=() qov_m=() kam_c=() kam_d=() kam_m=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="qov kam"; else order="kam qov"; fi
  declare -A got=()
  for side in $order; do
    echo "round $round, $side (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    perf=""
    if [ "$side" = qov ] && [ "$round" = "$rounds" ] && [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
      perf record -q -F 499 -g -p "$qov_pid" -o "$work/perf.data" >/dev/null 2>&1 &
      perf=$!
    fi
    got[$side]=$(clean_rate "$side")
    if [ -n "$perf" ]; then
      kill -INT "$perf" 2>/dev/null || true
      wait "$perf" 2>/dev/null || true
      while kill -0 "$perf" 2>/dev/null; do sleep 0.2; done
    fi
  done
  read -r qc qd qm <<<"${got[qov]}"
  read -r kc kd km <<<"${got[kam]}"
  echo "round $round: clean QovPro $qc/s, Kamailio $kc/s; completed QovPro $qd/s, Kamailio $kd/s;" \
    "clean by the median QovPro $qm/s, Kamailio $km/s"
  qov_c+=("$qc") qov_d+=("$qd") qov_m+=("$qm") kam_c+=("$kc") kam_d+=("$kd") kam_m+=("$km")
  unset got
done
top=${ladder##* }
ratio() {
  python3 -c "
import sys
what, q, k, top = sys.argv[1], *map(float, sys.argv[2:])
bound = ' (Kamailio at the ladder top: a lower bound of its rate, so the ratio is an upper bound)' if k >= top else ''
goal = ' (goal at least 0.2)' if what == 'clean' else ''
print(f'{what} ratio QovPro / Kamailio: {q / k:.3f}{goal}{bound}' if k else f'{what} ratio: no Kamailio rate')" "$@"
}
mq=$(echo "${qov_c[*]}" | median)
mk=$(echo "${kam_c[*]}" | median)
echo "median clean rate: QovPro ring group $mq/s, Kamailio forking $mk/s"
ratio clean "$mq" "$mk" "$top"
echo "median completed rate: QovPro $(echo "${qov_d[*]}" | median)/s, Kamailio $(echo "${kam_d[*]}" | median)/s"
ratio completed "$(echo "${qov_d[*]}" | median)" "$(echo "${kam_d[*]}" | median)" "$top"
echo "median rate clean by the median latency: QovPro $(echo "${qov_m[*]}" | median)/s, Kamailio $(echo "${kam_m[*]}" | median)/s"
ratio "median-clean" "$(echo "${qov_m[*]}" | median)" "$(echo "${kam_m[*]}" | median)" "$top"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/perf.data" ]; then
  echo
  echo "QovPro by symbol, its last ladder (perf, self time):"
  perf report -i "$work/perf.data" --no-children -g none --sort dso,sym --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -n 30
fi
if [ -n "${TARV_BENCH_SUMMARY:-}" ]; then
  python3 -c "import sys; q, k = map(float, sys.argv[1:]); print(f'zrlib-ccr-ring\tring-group calls/s, clean, three members, 1 s hold\t{q:g} /s\tsipp, Kamailio forking to three contacts, 3 sipp UAS\t{k:g} /s\t{q / k:.2f}' if k else '')" \
    "$mq" "$mk" >>"$TARV_BENCH_SUMMARY"
fi
