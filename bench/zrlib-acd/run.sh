#!/usr/bin/env bash
# ACD calls per second: a sipp UAC (digest-authenticated INVITEs, 1 s hold, BYE) calls through QovPro
# to a LINEAR ACD group of four members, each a registered sipp UAS answering at once; beside it, in
# the same run, direct calls through QovPro to the same four users (a router row each, the calls
# spread over them in turn), and Kamailio 5.6 relaying the same calls with the dispatcher's
# round-robin (algorithm 4) to the same four UAS. For each side the clean rate: the highest rate of
# the ladder at which fewer than 0.1 % of the calls failed, at least 95 % of the target rate was
# reached and the 95th percentile from the authenticated INVITE to its 200 stayed within 50 ms.
# Beside the clean rate each side reports its completed rate (the same without the latency bound).
# Rounds alternate the sides (the first side rotating); medians and the ratios close the run. The
# server's standard output (the ACD dumps among it) goes to a file.
#
# Usage: run.sh [BUILD_DIR]   (options of benchmark programs, --benchmark_* are ignored)
# Environment: ROUNDS (3), RATES (the ladder, "2 4 8 16 32 64 128"), RUN_SECONDS (10 per rung).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
e2e_bench_locate zrlib-acd "$here" "${1:-}"
rounds=${ROUNDS:-3}
ladder=${RATES:-"2 4 8 16 32 64 128"}
secs=${RUN_SECONDS:-10}

work=$(mktemp -d /tmp/tarv-acd-bench-XXXXXX)
server="$work/server"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  "$e2e/e2e-server" stop "$server" >/dev/null 2>&1 || true
  [ -n "${KEEP_CONSOLE:-}" ] && cp "$server/console.log" "$KEEP_CONSOLE" 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "zrlib-acd: work kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

sql() { "$e2e/e2e-server" sql "$server" "$1"; }
sipp_opts=(-i 127.0.0.1 -nostdin -buff_size 4194304 -max_retrans 10 -trace_err)

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# ---- QovPro: the e2e server with the ACD port (fixture-acd.sql) and a LINEAR group of four ----
"$e2e/e2e-server" start "$server" "$build" >"$work/server.out" 2>&1 || { cat "$work/server.out" >&2; exit 1; }
qov_udp=$(free_udp_port)
rtp=$(free_udp_port)
sql "$(sed -e "s/@VADDR@/71/g" -e "s/@SIP_PORT@/$qov_udp/g" -e "s/@RTP_FROM@/$rtp/g" -e "s/@RTP_TO@/$((rtp + 999))/g" \
  "$e2e/fixture-acd.sql")" >/dev/null
sql "insert into CCT_ACD_GROUPS (Id, Name, AllocStrategy, TryTimeOut, DefaultDest_Type, DefaultDest_Id, Flags_Wait_Operator)
       values (10, 'acd bench', 0, 0, 1, 0, true);
     insert into CCT_ACD_GROUPS_RECORDS (AcdGroupId, UserId, Priority, Flags_Active)
       values (10, 11, 1, true), (10, 12, 2, true), (10, 13, 3, true), (10, 14, 4, true);
     insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
       select r.Id, '710', 0, 10, 35, 10, -1 from CCT_ROUTERS r where r.Name = 'acd-out';
     insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
       select r.Id, '8' || u.Id, 0, 20 + u.Id, 3, u.Id, -1 from CCT_ROUTERS r, CCT_USERS u
       where r.Name = 'acd-out' and u.Id between 11 and 14" >/dev/null
for _ in $(seq 600); do ss -Hlun "src 127.0.0.1:$qov_udp" | grep -q . && break; sleep 0.1; done
ss -Hlun "src 127.0.0.1:$qov_udp" | grep -q . || { echo "zrlib-acd: the ACD port does not listen" >&2; exit 1; }

# ---- The four members: one sipp UAS each, registered at QovPro from the port it listens on ----
uas_ports=()
for n in 711 712 713 714; do
  p=$(free_udp_port)
  sipp -sf "$e2e/sipp/register.xml" "${sipp_opts[@]}" -s "$n" -au "$n" -ap e2e-secret -m 1 -p "$p" \
    -timeout 30 -error_file "$work/register-$n.err" "127.0.0.1:$qov_udp" >"$work/register-$n.out" 2>&1 ||
    { echo "zrlib-acd: station $n's registration failed" >&2; cat "$work/register-$n.out" >&2; exit 1; }
  sipp -sf "$scenarios/uas.xml" "${sipp_opts[@]}" -s "$n" -p "$p" -mp "$(free_udp_port)" \
    -error_file "$work/uas-$n.err" >"$work/uas-$n.out" 2>&1 &
  pids+=($!)
  uas_ports+=("$p")
done
for _ in $(seq 300); do grep -q 'Acd users: 11,12,13,14' "$server/console.log" && break; sleep 0.1; done

# ---- Kamailio: digest with the stations' password, dispatcher round-robin over the four UAS ----
kam_port=$(free_udp_port)
for p in "${uas_ports[@]}"; do echo "1 sip:127.0.0.1:$p"; done >"$work/dispatcher.list"
{
  kamailio_cfg_head "$kam_port" tm sl htable pv maxfwd siputils textops auth dispatcher
  cat <<CFG
modparam("dispatcher", "list_file", "$work/dispatcher.list")
modparam("dispatcher", "ds_ping_interval", 0)
modparam("htable", "htable", "calls=>size=14;autoexpire=120;")
# The UAC sends every request of a call to Kamailio: in-dialog requests go where the call's INVITE
# went (the Call-ID's entry), as a proxy kept on the route would send them.
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  if (is_method("ACK")) {
    if (t_check_trans()) { t_relay(); exit; }
    if (\$sht(calls=>\$ci) != \$null) { \$du = \$sht(calls=>\$ci); t_relay(); }
    exit;
  }
  if (!pv_www_authenticate("\$fd", "e2e-secret", "0")) { www_challenge("\$fd", "0"); exit; }
  consume_credentials();
  if (has_totag()) {
    if (\$sht(calls=>\$ci) == \$null) { sl_send_reply("481", "No Such Call"); exit; }
    \$du = \$sht(calls=>\$ci);
    if (is_method("BYE")) \$sht(calls=>\$ci) = \$null;
    t_relay();
    exit;
  }
  if (is_method("INVITE")) {
    if (!ds_select_dst("1", "4")) { sl_send_reply("503", "No Destination"); exit; }
    \$sht(calls=>\$ci) = \$du;
    t_relay();
    exit;
  }
  sl_send_reply("405", "Method Not Allowed");
}
CFG
} >"$work/kamailio.cfg"
kamailio -f "$work/kamailio.cfg" -D -E -m 256 -M 16 -Y "$work" >"$work/kamailio.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do ss -Hlun "src 127.0.0.1:$kam_port" | grep -q . && break; sleep 0.1; done
ss -Hlun "src 127.0.0.1:$kam_port" | grep -q . || { echo "zrlib-acd: Kamailio did not start:" >&2; cat "$work/kamailio.log" >&2; exit 1; }

# The direct side's numbers, one per call in turn.
printf 'SEQUENTIAL\n811\n812\n813\n814\n' >"$work/direct.csv"
sed 's/\[service\]/[field0]/g' "$scenarios/uac.xml" >"$work/uac-direct.xml"

# One rung: RATE calls per second for RUN_SECONDS; prints "ok" or "no" and the figures.
# Rungs run in command substitutions: their count is kept in a file.
echo 0 >"$work/runs"
rung() {
  local side=$1 rate=$2 target service extra=() run
  run=$(($(cat "$work/runs") + 1))
  echo "$run" >"$work/runs"
  case "$side" in
    acd) target=$qov_udp service=710 ;;
    direct) target=$qov_udp service=direct extra=(-inf "$work/direct.csv") ;;
    kam) target=$kam_port service=710 ;;
  esac
  local n=$((rate * secs)) base="$work/uac-$run"
  local scenario="$scenarios/uac.xml"
  [ "$side" = direct ] && scenario="$work/uac-direct.xml"
  # A media port picked free may be taken before sipp binds it (or the one two above it): sipp then
  # stops at once, and the rung runs again with other ports.
  for _ in 1 2 3; do
    rm -f "$base.stat" "$base.err"
    (cd "$work" && sipp -sf "$scenario" "${sipp_opts[@]}" -aa "${extra[@]}" -s "$service" -au 400 -ap e2e-secret -key from 400 \
      -p "$(free_udp_port)" -mp "$(free_udp_port)" -r "$rate" -m "$n" -timeout $((secs + 40)) -trace_rtt -rtt_freq 1 \
      -trace_stat -fd 1 -stf "$base.stat" -error_file "$base.err" "127.0.0.1:$target" >"$base.out" 2>&1) || true
    grep -q 'Unable to bind' "$base.err" 2>/dev/null || break
    rm -f "$work"/*_rtt.csv
  done
  python3 - "$work" "$base.stat" "$rate" "$n" "$secs" <<'PY'
import csv, glob, os, sys
work, stat, rate, n, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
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
elapsed = 0.0
try:
    rows = list(csv.reader(open(stat), delimiter=";"))
    head, last = rows[0], rows[-1]
    ok_calls = int(last[head.index("SuccessfulCall(C)")])
    failed = int(last[head.index("FailedCall(C)")])
    h, m, s = last[head.index("ElapsedTime(C)")].split("\t")[0].split(":")
    elapsed = int(h) * 3600 + int(m) * 60 + float(s)
except Exception:
    pass
failed = max(failed, n - ok_calls)
rtts.sort()
p95 = rtts[max(0, int(len(rtts) * 0.95) - 1)] if rtts else float("inf")
# the calls' starts span secs seconds; the hold and the BYE add about 1 s
reached = ok_calls / secs if ok_calls else 0
done = failed * 1000 < n and reached >= 0.95 * rate
ok = done and p95 <= 50
print(("ok" if ok else "no"), ("done" if done else "lost"), f"rate {rate}/s: {ok_calls} of {n} calls ({failed} failed), {reached:.1f}/s reached, "
      f"INVITE->200 median {rtts[len(rtts) // 2] if rtts else 0:.1f} ms, p95 {p95:.1f} ms")
PY
}

# A side's rates: the ladder climbed while every rung completes (fewer than 0.1 % failed, 95 % of
# the target reached); prints the clean rate (the latency bound kept as well) and the completed one.
clean_rate() {
  local side=$1 best=0 done=0 clean=1 line rate
  for rate in $ladder; do
    line=$(rung "$side" "$rate")
    echo "  $side: $line" >&2
    read -r okw donew _ <<<"$line"
    [ "$donew" = done ] || break
    done=$rate
    if [ "$okw" = ok ] && [ "$clean" = 1 ]; then best=$rate; else clean=0; fi
  done
  echo "$best $done"
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

acd_a=() direct_a=() kam_a=() acd_d=() direct_d=() kam_d=()
sides=(acd direct kam)
for round in $(seq 1 "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1 /proc/loadavg))"
  declare -A got=()
  for k in 0 1 2; do
    side=${sides[$(((k + round - 1) % 3))]}
    got[$side]=$(clean_rate "$side")
  done
  read -r ac ad <<<"${got[acd]}"
  read -r dc dd <<<"${got[direct]}"
  read -r kc kd <<<"${got[kam]}"
  echo "round $round: clean ACD $ac/s, direct $dc/s, Kamailio $kc/s; completed ACD $ad/s, direct $dd/s, Kamailio $kd/s"
  acd_a+=("$ac") direct_a+=("$dc") kam_a+=("$kc") acd_d+=("$ad") direct_d+=("$dd") kam_d+=("$kd")
  unset got
done
ratios() {
  python3 -c "
import sys
what, a, d, k = sys.argv[1], *map(float, sys.argv[2:])
print(f'{what} ratio ACD / direct: {a / d:.2f} (goal at least 0.8)' if d else f'{what} ratio ACD / direct: no direct rate')
print(f'{what} ratio ACD / Kamailio: {a / k:.2f} (goal at least 0.1)' if k else f'{what} ratio ACD / Kamailio: no Kamailio rate')" "$@"
}
ma=$(echo "${acd_a[*]}" | median)
md=$(echo "${direct_a[*]}" | median)
mk=$(echo "${kam_a[*]}" | median)
echo "median clean rate: ACD $ma/s, direct $md/s, Kamailio dispatcher $mk/s"
ratios clean "$ma" "$md" "$mk"
echo "median completed rate: ACD $(echo "${acd_d[*]}" | median)/s, direct $(echo "${direct_d[*]}" | median)/s, Kamailio dispatcher $(echo "${kam_d[*]}" | median)/s"
ratios completed "$(echo "${acd_d[*]}" | median)" "$(echo "${direct_d[*]}" | median)" "$(echo "${kam_d[*]}" | median)"
echo "ACD dumps printed by the server: $(grep -c '^Acd ' "$server/console.log" || true) lines"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${TARV_BENCH_SUMMARY:-}" ]; then
  python3 -c "import sys; a, k = map(float, sys.argv[1:]); print(f'zrlib-acd\tACD calls/s, clean, LINEAR group of four, 1 s hold\t{a:g} /s\tsipp, Kamailio dispatcher round-robin, 4 sipp UAS\t{k:g} /s\t{a / k:.2f}' if k else '')" \
    "$ma" "$mk" >>"$TARV_BENCH_SUMMARY"
fi
