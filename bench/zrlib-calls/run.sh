#!/usr/bin/env bash
# Calls end to end through QovPro (SIP-Net, SIP-Ps, CP, CC, the router's query on PostgreSQL, the
# switch, RTP anchored by the switch): sipp UAC -> QovPro -> sipp UAS (the callee's registered
# station), beside Kamailio as a dialog-stateful record-routing proxy (record_route, dlg_manage)
# making one PostgreSQL lookup per INVITE (sqlops on db_postgres, the same cluster, a table of the
# same numbers) between the same sipp UAC and UAS. Both sides carry the same SIP ladder per call
# (INVITE, 100, 180 from QovPro, 200, ACK, BYE, 200; no challenges: the port asks for no
# credentials here) at the same offered rate; the sides alternate, the first one changing each round.
#
# Figures per run: calls, wall time, CPU-seconds of the server (QovPro's threads; Kamailio's
# processes) and of the cluster's processes, calls per CPU-second of both together, PostgreSQL
# statements per call (pg_stat_statements of the database), SIP messages per call at the edges
# (sipp's counts of both UAC and UAS), the load average; at the end the medians of the rounds, the
# ratio, and the per-thread CPU of QovPro's last run (/proc/<pid>/task).
#
# Usage: run.sh [BUILD_DIR] | --help   (options of benchmark programs, --benchmark_*, are ignored)
# Environment: ROUNDS (3), CALLS (2000 per run), RATE (200 calls/s), USERS (100), WORKERS (4:
#   Kamailio's UDP children; QovPro runs its scheduler threads as configured), PERF=1 (perf record
#   of QovPro during its runs, the last run's report by symbol printed at the end).
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; --benchmark*) shift ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:-$root/build}")"
rounds="${ROUNDS:-3}" calls="${CALLS:-2000}" rate="${RATE:-200}" workers="${WORKERS:-4}"
work="$(mktemp -d /tmp/zr-calls-bench-XXXXXX)"
# shellcheck source=calls-common.sh
source "$here/calls-common.sh"
kam=""
cleanup() {
  [ -n "$kam" ] && kill "$kam" 2>/dev/null && wait "$kam" 2>/dev/null || true
  calls_stop_server
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
calls_need /usr/sbin/kamailio
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
[ -f "$modules/sqlops.so" ] && [ -f "$modules/db_postgres.so" ] || {
  echo "zrlib-calls: Kamailio's sqlops and db_postgres modules are missing (kamailio-postgres-modules)"; exit 0; }
hz=$(getconf CLK_TCK)

echo "zrlib-calls: starting QovPro and its cluster ..."
E2E_PG_STATEMENTS=1 calls_start_server
calls_psql -c "create extension if not exists pg_stat_statements" >/dev/null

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
loadmodule "db_postgres.so"
loadmodule "sqlops.so"
modparam("sqlops", "sqlcon", "ca=>postgres://postgres:$(cat "$srv/pg/password")@127.0.0.1:$pg_port/qov_e2e")
request_route {
$(kamailio_in_dialog_route)
  # The called number is quoted as a value ({sql.val}), never pasted into the statement.
  if (method == "INVITE") {
    if (sql_query("ca", "select dest from kam_numbers where prefix = \$(rU{sql.val})", "ra") < 0 || \$dbr(ra=>rows) < 1) {
      sl_send_reply("404", "Not Found");
      exit;
    }
    sql_result_free("ra");
  }
  record_route();
  dlg_manage();
  \$du = "sip:127.0.0.1:$kam_uas_port";
  t_relay();
}
EOF
  /usr/sbin/kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 256 -M 16 >"$work/kamailio.out" 2>&1 &
  kam=$!
  for _ in $(seq 1 200); do
    ss -Hlun "sport = :$kam_port" | grep -q . && return 0
    sleep 0.05
  done
  echo "zrlib-calls: kamailio did not start"; cat "$work/kamailio.out"; exit 1
}
start_kamailio

# SIP messages of the run's last screens (UAC and UAS): the Messages column summed.
screen_messages() {
  python3 - "$@" <<'PY'
import re, sys
total = 0
for path in sys.argv[1:]:
    text = open(path, errors="replace").read()
    screens = text.split("Messages  Retrans")
    if len(screens) < 2:
        continue
    last = screens[-1].split("Test Terminated")[0]
    for m in re.finditer(r"^\s+(?:\S+\s+)?(?:<-+|-+>)\s*(?:\S+\s+)?(?:E-RTD\d\s+)?(\d+)", last, re.M):
        total += int(m.group(1))
print(total)
PY
}

# Prints "side wall ok failed server_ticks pg_ticks statements messages load1".
run_side() {
  local side=$1 target uasport own0 own1 pg0 pg1 stm wall ok failed load
  calls_psql -c "select pg_stat_statements_reset()" >/dev/null
  if [ "$side" = ours ]; then
    target="127.0.0.1:$sip_port"; uasport=$station_port; own0=$(cpu_ticks "$qov_pid")
    thread_ticks "$qov_pid" >"$work/threads0"
  else
    target="127.0.0.1:$kam_port"; uasport=$kam_uas_port; own0=$(cpu_ticks "$kam")
  fi
  pg0=$(pg_ticks)
  local perf=""
  if [ "$side" = ours ] && [ "${PERF:-0}" = 1 ] && [ -x /usr/bin/perf ]; then
    /usr/bin/perf record -q -F 499 -g -p "$qov_pid" -o "$work/perf.data" -- sleep $((calls / rate)) >/dev/null 2>&1 &
    perf=$!
  fi
  read -r wall ok failed < <(calls_run "$calls" "$rate" uac.xml "" "$target" "$uasport")
  [ -n "$perf" ] && wait "$perf" 2>/dev/null || true
  pg1=$(pg_ticks)
  if [ "$side" = ours ]; then
    own1=$(cpu_ticks "$qov_pid")
    thread_ticks "$qov_pid" >"$work/threads1"
  else
    own1=$(cpu_ticks "$kam")
  fi
  stm=$(calls_psql -c "select coalesce(sum(s.calls), 0) from pg_stat_statements s join pg_database d
    on d.oid = s.dbid where d.datname = 'qov_e2e' and s.query not like '%pg_stat_statements%'")
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$side $wall $ok $failed $((own1 - own0)) $((pg1 - pg0)) $stm $(screen_messages "$work/uac.out" "$work/uas.out") $load"
}

echo "zrlib-calls: $rounds rounds of $calls calls at $rate/s a side; load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="ours kamailio"; else order="kamailio ours"; fi
  for side in $order; do
    line=$(run_side "$side")
    echo "$round $line" >>"$work/results"
    echo "round $round: $line"
  done
done

python3 - "$work/results" "$hz" "$calls" "$work/threads0" "$work/threads1" <<'PY'
import statistics, sys
path, hz, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [l.split() for l in open(path) if l.strip()]
def fig(side):
    out = []
    for r in rows:
        if r[1] != side:
            continue
        wall, ok, failed, own, pg, stm, msgs = float(r[2]), int(r[3]), int(r[4]), int(r[5]), int(r[6]), int(r[7]), int(r[8])
        cpu = (own + pg) / hz
        out.append(dict(cps=ok / wall if wall else 0, per_cpu=ok / cpu if cpu else 0, own=own / hz, pg=pg / hz,
                        stm=stm / ok if ok else 0, msgs=msgs / ok if ok else 0, failed=failed, load=float(r[9])))
    return out
print()
print(f"{'side':10} {'calls/s':>8} {'calls/CPU-s':>12} {'server CPU-s':>12} {'PG CPU-s':>9} {'stmts/call':>10} {'SIP msgs/call':>13} {'failed':>6} {'load':>5}")
med = {}
for side, name in (("ours", "QovPro"), ("kamailio", "Kamailio")):
    f = fig(side)
    if not f:
        continue
    m = {k: statistics.median(x[k] for x in f) for k in f[0]}
    med[side] = m
    print(f"{name:10} {m['cps']:8.1f} {m['per_cpu']:12.1f} {m['own']:12.2f} {m['pg']:9.2f} {m['stm']:10.2f} {m['msgs']:13.2f} {m['failed']:6.0f} {m['load']:5.2f}")
if "ours" in med and "kamailio" in med and med["kamailio"]["per_cpu"]:
    print(f"\nratio QovPro / Kamailio, calls per CPU-second (medians): {med['ours']['per_cpu'] / med['kamailio']['per_cpu']:.3f} (goal 0.5)")
# Per-thread CPU of QovPro's last run, by thread name.
def load_threads(p):
    d = {}
    for l in open(p):
        parts = l.split()
        if len(parts) == 2:
            d[parts[0]] = d.get(parts[0], 0) + int(parts[1])
    return d
try:
    t0, t1 = load_threads(sys.argv[4]), load_threads(sys.argv[5])
    diff = sorted(((t1[k] - t0.get(k, 0), k) for k in t1), reverse=True)
    total = sum(v for v, _ in diff) or 1
    print("\nQovPro per thread, last run (CPU-s, share):")
    for v, k in diff[:12]:
        if v > 0:
            print(f"  {k:24} {v / hz:7.2f} {100 * v / total:5.1f} %")
except OSError:
    pass
PY
if [ -s "$work/perf.data" ]; then
  echo
  echo "QovPro by symbol, last run (perf, self time):"
  /usr/bin/perf report -i "$work/perf.data" --no-children -g none --sort dso,sym --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -n 25
fi
