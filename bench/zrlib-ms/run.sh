#!/usr/bin/env bash
# MESSAGE deliveries per second: a sipp UAC (A, digest-authenticated MESSAGEs) sends through QovPro
# (A's router to user B, B's one SIP station, the store off; then on) to a sipp UAS (the registered
# station), beside Kamailio 5.6 relaying the same MESSAGEs statefully (digest check, usrloc lookup,
# t_relay) between the same sipp pair. For each side the clean rate: the highest rate of the ladder
# at which fewer than 0.1 % of the messages failed, at least 95 % of the target reached the UAS and
# the 95th percentile from the authenticated MESSAGE to the UAS's 200 stayed within 50 ms. Rounds
# alternate the sides (the first side alternating); medians and the ratio close the run.
#
# Usage: run.sh [BUILD_DIR]   (options of benchmark programs, --benchmark_* are ignored)
# Environment: ROUNDS (3), RATES (the ladder, "25 50 100 200 400 800 1600 3200 6400"), RUN_SECONDS (5 per rung);
# STATEMENTS=1: each QovPro rung also says its statements per message and their server time
# (pg_stat_statements), and STATEMENTS_FILE=PATH receives each rung's statements by calls.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
e2e_bench_locate zrlib-ms "$here" "${1:-}"
rounds=${ROUNDS:-3}
ladder=${RATES:-"25 50 100 200 400 800 1600 3200 6400"}
secs=${RUN_SECONDS:-5}

work=$(mktemp -d /tmp/tarv-ms-bench-XXXXXX)
server="$work/server"
pids=()
cleanup() {
  # A rung's station runs inside a command substitution: its pid is kept in a file.
  [ -f "$work/uas.pid" ] && kill "$(cat "$work/uas.pid")" 2>/dev/null || true
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  # E2E_KEEP: each rung's sipp logs and the diagnoses of rungs that lost messages go there too.
  if [ -n "${E2E_KEEP:-}" ]; then
    mkdir -p "$E2E_KEEP/rungs" && find "$work" -maxdepth 1 -type f \( -name 'ua[cs]-*' -o -name 'rung-*.diag' \) \
      -exec cp {} "$E2E_KEEP/rungs/" \; 2>/dev/null || true
  fi
  "$e2e/e2e-server" stop "$server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
sql() { "$e2e/e2e-server" sql "$server" "$1"; }
sipp_opts=(-i 127.0.0.1 -nostdin -buff_size 4194304 -max_retrans 10 -trace_err)

# The share of the processors' time the host took (steal, /proc/stat) since the mark given: on a
# virtual machine it moves the figures more than the load average does.
cpu_mark() { awk '/^cpu /{t=0; for (i = 2; i <= NF; i++) t += $i; print $9, t}' /proc/stat; }
steal_since() {
  awk -v m="$1" '/^cpu /{t=0; for (i = 2; i <= NF; i++) t += $i; split(m, a, " "); d = t - a[2];
    printf "%.0f", (d > 0 ? 100 * ($9 - a[1]) / d : 0)}' /proc/stat
}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# ---- QovPro: the e2e server with the short-message port (fixture-ms.sql), no repeats ----
statements=${STATEMENTS:-0}
[ "$statements" = 1 ] && export E2E_PG_STATEMENTS=1
"$e2e/e2e-server" start "$server" "$build" >"$work/server.out" 2>&1 || { cat "$work/server.out" >&2; exit 1; }
[ "$statements" = 1 ] && sql "create extension if not exists pg_stat_statements" >/dev/null
qov_udp=$(free_udp_port)
qov_tcp=$(free_tcp_port)
sql "$(sed -e "s/@VADDR@/61/g" -e "s/@SIP_PORT@/$qov_udp/g" -e "s/@TCP_PORT@/$qov_tcp/g" "$e2e/fixture-ms.sql")" >/dev/null
sql "update CCT_PROPERTIES set Flags_Msg_Repeat=1 where Id=(select PropertiesId from CCT_USERS where Name='U300')" >/dev/null
for _ in $(seq 600); do ss -Hlun "src 127.0.0.1:$qov_udp" | grep -q . && break; sleep 0.1; done
ss -Hlun "src 127.0.0.1:$qov_udp" | grep -q . || { echo "zrlib-ms: the short-message port does not listen" >&2; exit 1; }

# ---- Kamailio: registrar in memory, digest with the stations' password, stateful relay ----
kam_port=$(free_udp_port)
{
  kamailio_cfg_head "$kam_port" tm sl pv maxfwd siputils textops usrloc registrar auth
  cat <<CFG
modparam("usrloc", "db_mode", 0)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (!pv_www_authenticate("\$fd", "e2e-secret", "0")) { www_challenge("\$fd", "0"); exit; }
  if (is_method("REGISTER")) { save("location"); exit; }
  if (is_method("MESSAGE")) {
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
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
ss -Hlun "src 127.0.0.1:$kam_port" | grep -q . || { echo "zrlib-ms: Kamailio did not start:" >&2; cat "$work/kamailio.log" >&2; exit 1; }

# One station per side, registered as 301 from its own port, which its UAS then listens on.
qov_station=$(free_udp_port)
kam_station=$(free_udp_port)
register() {
  sipp -sf "$e2e/sipp/register.xml" "${sipp_opts[@]}" -s 301 -au 301 -ap e2e-secret -m 1 -p "$1" \
    -timeout 30 -error_file "$work/register-$1.err" "127.0.0.1:$2" >"$work/register-$1.out" 2>&1 ||
    { echo "zrlib-ms: station registration at $2 failed" >&2; cat "$work/register-$1.out" >&2; exit 1; }
}
register "$qov_station" "$qov_udp"
register "$kam_station" "$kam_port"

# One rung: RATE messages per second for RUN_SECONDS; prints "ok" or "no" and the figures.
# Rungs run in command substitutions: their number is kept in a file, so each keeps its own logs.
echo 0 >"$work/rungs"
rung() {
  local side=$1 rate=$2 target station run
  run=$(($(cat "$work/rungs") + 1))
  echo "$run" >"$work/rungs"
  if [ "$side" = kam ]; then target=$kam_port station=$kam_station; else target=$qov_udp station=$qov_station; fi
  local n=$((rate * secs)) uaslog="$work/uas-$run.log" uaclog="$work/uac-$run.log"
  sipp -sf "$scenarios/uas.xml" "${sipp_opts[@]}" -p "$station" -trace_logs -log_file "$uaslog" \
    -error_file "$work/uas-$run.err" >"$work/uas-$run.out" 2>&1 &
  local uas=$!
  echo "$uas" >"$work/uas.pid"
  sleep 0.3
  [ "$statements" = 1 ] && [ "$side" != kam ] && sql "select pg_stat_statements_reset()" >/dev/null
  sipp -sf "$scenarios/uac.xml" "${sipp_opts[@]}" -s 301 -au 300 -ap e2e-secret -key from 300 -p "$(free_udp_port)" \
    -r "$rate" -m "$n" -timeout $((secs + 30)) -trace_logs -log_file "$uaclog" -error_file "$work/uac-$run.err" \
    "127.0.0.1:$target" >"$work/uac-$run.out" 2>&1 || true
  sleep 2  # the last deliveries
  kill "$uas" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  rm -f "$work/uas.pid"
  local per=""
  if [ "$statements" = 1 ] && [ "$side" != kam ]; then
    # The server's statements of this database, the extension's own left out.
    local own="s.dbid = (select oid from pg_database where datname = current_database()) and s.query not like '%pg_stat_statements%'"
    per=$(sql "select coalesce(sum(s.calls), 0) || ' ' || round(coalesce(sum(s.total_exec_time), 0)::numeric, 1) from pg_stat_statements s where $own")
    if [ -n "${STATEMENTS_FILE:-}" ]; then
      echo "== $side $rate/s, $n messages" >>"$STATEMENTS_FILE"
      sql "select s.calls || ' | ' || round(s.mean_exec_time::numeric, 3) || ' ms | ' || left(regexp_replace(s.query, '\s+', ' ', 'g'), 160)
        from pg_stat_statements s where $own order by s.calls desc limit 40" >>"$STATEMENTS_FILE"
    fi
  fi
  python3 - "$uaclog" "$uaslog" "$rate" "$n" "$per" <<'PY'
import sys
uac, uas, rate, n, per = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def times(path, word):
    out = {}
    try:
        for line in open(path, errors="replace"):
            p = line.split()
            if len(p) >= 4 and p[0] == word:
                out.setdefault(p[1], float(p[2]) + float(p[3]) / 1e6)
    except FileNotFoundError:
        pass
    return out
sent, got = times(uac, "send"), times(uas, "recv")
lat = sorted((got[k] - t) * 1000 for k, t in sent.items() if k in got)
failed = n - len(lat)
span = (max(sent.values()) - min(sent.values())) if len(sent) > 1 else 0
reached = len(lat) / (span + 1.0 / rate) if lat else 0
p95 = lat[int(len(lat) * 0.95) - 1] if lat else float("inf")
ok = failed * 1000 < n and reached >= 0.95 * rate and p95 <= 50
print(("ok" if ok else "no"), f"rate {rate}/s: {len(lat)} of {n} delivered ({failed} failed), "
      f"{reached:.0f}/s reached, median {lat[len(lat) // 2] if lat else 0:.1f} ms, p95 {p95:.1f} ms"
      + (f", {int(per.split()[0]) / n:.1f} statements/message ({float(per.split()[1]) / n:.2f} ms run in the server)" if per else ""))
PY
}

# What a QovPro rung that lost messages leaves for a look afterwards (rung-RUN.diag, one line on
# standard error): what the UAC got back, whether the station ran, the server's busy sessions and
# lock waits, and the store's rows.
diagnose() {
  local run=$1 diag="$work/rung-$1.diag"
  {
    echo "== UAC (uac-$run.out: its last screen)"
    grep -E '^ +(MESSAGE|[0-9]{3}) ' "$work/uac-$run.out" | tail -n 8 || true
    echo "== UAC errors"; head -n 20 "$work/uac-$run.err" 2>/dev/null || true
    echo "== UAS (uas-$run.out, uas-$run.err)"; head -n 20 "$work/uas-$run.out" "$work/uas-$run.err" 2>/dev/null || true
    echo "== server sessions not idle"
    sql "select pid, state, wait_event_type, wait_event, left(query, 120) from pg_stat_activity
      where datname = current_database() and state <> 'idle' and pid <> pg_backend_pid()" || true
    echo "== lock waits"; sql "select locktype, relation::regclass, pid, mode from pg_locks where not granted" || true
    echo "== MST_MESSAGES rows"; sql "select count(*) from MST_MESSAGES" || true
  } >"$diag" 2>&1
  local acks
  acks=$(grep -E '^ +202 <' "$work/uac-$run.out" | awk '{print $3}' | tail -n 1 || true)
  echo "  diagnosis of rung $run: ${acks:-no} 202 answers at the UAC, UAS errors $(cat "$work/uas-$run.err" 2>/dev/null | wc -l) lines, details in rung-$run.diag" >&2
}

# The clean rate of a side: the ladder climbed while every rung is clean.
clean_rate() {
  local side=$1 best=0 line rate
  for rate in $ladder; do
    line=$(rung "$side" "$rate")
    echo "  $side: $line" >&2
    # A rung that lost messages gets a diagnosis (its number is the last one given).
    [ "$side" = qov ] && ! grep -q ' (0 failed)' <<<"$line" && diagnose "$(cat "$work/rungs")"
    [ "${line%% *}" = ok ] || break
    best=$rate
  done
  echo "$best"
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

qov_a=() kam_a=() qov_b=()
for round in $(seq 1 "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1 /proc/loadavg))"
  mark=$(cpu_mark)
  sql "update CCT_USERS set Flags_Store_Msg=1 where Name='U301'" >/dev/null
  if [ $((round % 2)) -eq 1 ]; then
    q=$(clean_rate qov)
    k=$(clean_rate kam)
  else
    k=$(clean_rate kam)
    q=$(clean_rate qov)
  fi
  sql "update CCT_USERS set Flags_Store_Msg=2 where Name='U301'" >/dev/null
  b=$(clean_rate qov)
  sql "delete from MST_MESSAGES" >/dev/null
  echo "round $round: QovPro $q/s (store off), $b/s (store on); Kamailio $k/s (steal $(steal_since "$mark") %)"
  qov_a+=("$q") kam_a+=("$k") qov_b+=("$b")
done
ma=$(echo "${qov_a[*]}" | median)
mk=$(echo "${kam_a[*]}" | median)
mb=$(echo "${qov_b[*]}" | median)
echo "median clean rate: QovPro $ma/s (store off), $mb/s (store on); Kamailio $mk/s"
python3 -c "import sys; a, b, k = map(float, sys.argv[1:]); print(f'ratio QovPro / Kamailio: {a / k:.2f} (store off), {b / k:.2f} (store on); goal at least 0.1' if k else 'ratio: Kamailio had no clean rate')" "$ma" "$mb" "$mk"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${TARV_BENCH_SUMMARY:-}" ]; then
  python3 -c "import sys; a, k = map(float, sys.argv[1:]); print(f'zrlib-ms\tMESSAGE deliveries/s, clean, router to user, store off\t{a:g} /s\tsipp, Kamailio t_relay after usrloc, sipp\t{k:g} /s\t{a / k:.2f}' if k else '')" \
    "$ma" "$mk" >>"$TARV_BENCH_SUMMARY"
fi
