#!/usr/bin/env bash
# REGISTERs through QovPro's registrar beside Kamailio 5.6's, both writing every binding through to
# one PostgreSQL cluster: QovPro started by the call e2e tests' server script with a registrar port
# of USERS users (users.sql); Kamailio with auth_db (the same HA1 values, read from
# SEC_USERS_DIGEST_HASH into its subscriber table, calculate_ha1 off) and usrloc in write-through mode
# (db_mode 1) on db_postgres, on the same cluster and database. For each side two runs a round:
# initial (each user once: REGISTER, 401, REGISTER with credentials, 200) and refresh (each user
# once more: the initial exchange, then four refreshes of the binding, nonce count + 1 each), both
# from sipp at the same offered rate of users a second from the same contact port. Rounds alternate
# the side that goes first.
#
# Figures per run: registrations answered 200, failed users, wall time, CPU-seconds of the server
# (QovPro's process; Kamailio's main process and children) and of the cluster's processes (the
# backends of both sides, checkpointer, WAL writer), registrations per CPU-second of the two,
# PostgreSQL statements per registration (pg_stat_statements, reset before each run; the run's ten
# most frequent statements are kept in the scratch folder), the 1-minute load average; at the end
# the medians of the rounds and the ratio of registrations per CPU-second. The refresh alone: the
# refresh run's CPU less the initial run's, per refresh. Memory: QovPro's VmRSS and Kamailio's used
# shared memory (core.shmmem) before the first run and after it (USERS bindings), per binding: 2 s
# after it, and SETTLE s after it, once the transactions of the run have ended (J, 32 s).
#
# Usage: run.sh [BUILD_DIR] | --help   (options of benchmark programs, --benchmark_*, are ignored)
# Environment: ROUNDS (3), USERS (10000), RATE (250 users/s offered), WORKERS (4, Kamailio's UDP
#   children), KEEP=1 (keep the scratch folder, named at the end), TRACE=1 (sipp's message logs
#   in the scratch folder, sipp-SIDE-RUN-messages.log: slow, for small USERS only), SETTLE (40 s),
#   TRACE_IDS (QovPro's trace-id switches, "Head:DisableAll": no message traces, as Kamailio logs
#   errors only; "Head:EnableAll" for a console run's default, every id on). With KEEP=1 the scratch
#   folder also holds each run's cluster CPU by process (cluster-SIDE-RUN.txt) and the trigger
#   functions' time (functions-SIDE-RUN.txt). HOPS=N (root): hops.sh watches QovPro for N seconds
#   of each of its runs, from 5 s in (hops-qov-RUN.txt: messages between its threads, sleeps,
#   futex calls, each thread's CPU); its probes cost QovPro CPU, so such a run's figures do not count.
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
arg=""
for a in "$@"; do case "$a" in --benchmark*) ;; *) arg="$a" ;; esac; done
here="$(cd "$(dirname "$0")" && pwd)"
lib="$here/../common/sip_bench.sh"
[ -f "$lib" ] || lib="$here/sip-bench-common.sh"  # <build>/bench
# shellcheck source=../common/sip_bench.sh
source "$lib"
# shellcheck source=../common/udp_block.sh
source "$(dirname "$lib")/$([ -f "$here/../common/udp_block.sh" ] && echo udp_block.sh || echo udp-block-common.sh)"
if [ -f "$here/initial.xml" ]; then
  scenarios="$here" root="$(cd "$here/../.." && pwd)" default="$root/build"
else
  scenarios="$here/zrlib-sipreg.d" root="$(cat "$here/zrlib-sipreg.d/source-dir")" default="$(cd "$here/.." && pwd)"
fi
build="$(realpath -m "${arg:-$default}")"
e2e="$root/zrlib/call/tests/e2e"
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
for need in "$build/bin/QovPro" /usr/bin/sipp /usr/sbin/kamailio /usr/sbin/kamcmd "$modules/db_postgres.so" \
  "$modules/auth_db.so" /usr/share/kamailio/postgres/usrloc-create.sql; do
  [ -e "$need" ] || { echo "zrlib-sipreg: $need is missing (build QovPro; scripts/install-deps)"; exit 0; }
done
rounds=${ROUNDS:-3} users=${USERS:-10000} rate=${RATE:-250} workers=${WORKERS:-4} settle=${SETTLE:-40}
refreshes=4 vaddr=72
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/zr-sipreg-bench-XXXXXX)
srv="$work/srv"
kam=""
cleanup() {
  [ -n "$kam" ] && kill "$kam" 2>/dev/null && wait "$kam" 2>/dev/null || true
  "$e2e/e2e-server" stop "$srv" >/dev/null 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then echo "zrlib-sipreg: scratch folder $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
psql_db() {
  PGPASSWORD="$(cat "$srv/pg/password")" psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" \
    -U postgres -d qov_e2e "$@"
}

echo "zrlib-sipreg: starting QovPro and its cluster ..."
out=$(E2E_PG_STATEMENTS=1 E2E_TRACE_IDS="${TRACE_IDS:-Head:DisableAll}" "$e2e/e2e-server" start "$srv" "$build" 2>&1) || { echo "$out"; exit 1; }
pg_port=$(echo "$out" | sed -n 's/^pg_port=//p')
qov_pid=$(cat "$srv/qovpro.pid")
# shellcheck disable=SC2034  # read by pg_ticks of the shared bench shell
postmaster=$(head -n 1 "$srv/pg/data/postmaster.pid")
# The registrar ports and sipp's contact port come from a block of loopback ports claimed for this
# run (below the ephemeral range, where no other program's socket can take sipp's port between two
# runs): the station's port at its start, QovPro's and Kamailio's after it.
claim_udp_block
# shellcheck disable=SC2154  # base is set by claim_udp_block
[ "$base" -gt 0 ] || { echo "zrlib-sipreg: no free block of loopback UDP ports"; exit 1; }
station_port=$base qov_port=$((base + 1))
psql_db -c "create extension if not exists pg_stat_statements" >/dev/null
# With KEEP=1 the trigger functions' time is counted too (pg_stat_user_functions).
if [ "${KEEP:-0}" = 1 ]; then psql_db -c "alter system set track_functions = 'pl'" -c "select pg_reload_conf()" >/dev/null; fi
psql_db -v count="$users" -v vaddr="$vaddr" -v udp="$qov_port" -f "$scenarios/users.sql" >"$work/users.log" 2>&1 &&
  psql_db -f /usr/share/kamailio/postgres/usrloc-create.sql >>"$work/users.log" 2>&1 &&
  psql_db -c "insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Registrar_Enable, IpFilterEnable)
    values ($vaddr, $qov_port, false, true, false)" >>"$work/users.log" 2>&1 || { cat "$work/users.log"; exit 1; }
for _ in $(seq 1 600); do ss -Hlun "sport = :$qov_port" | grep -q . && break; sleep 0.1; done
ss -Hlun "sport = :$qov_port" | grep -q . || { echo "zrlib-sipreg: the registrar port does not listen"; exit 1; }
# The port listens before QovPro has finished loading (its users' credentials among them): the runs
# start once it has settled, under a tenth of a CPU-second in 2 s (3 minutes at most).
for _ in $(seq 1 90); do
  t0=$(cpu_ticks "$qov_pid")
  sleep 2
  [ $(($(cpu_ticks "$qov_pid") - t0)) -lt $((hz / 10)) ] && break
done

kam_port=$((base + 2))
url="postgres://postgres:$(cat "$srv/pg/password")@127.0.0.1:$pg_port/qov_e2e"
{
  kamailio_cfg_head "$kam_port" tm sl pv siputils usrloc registrar auth db_postgres auth_db ctl |
    sed "s/^children=.*/children=$workers/"
  cat <<CFG
modparam("ctl", "binrpc", "unix:$work/kamailio.ctl")
modparam("usrloc", "db_url", "$url")
modparam("usrloc", "db_mode", 1)
# The challenges carry qop=auth, as QovPro's do, and each nonce's count is checked (a replayed or
# repeated nc refused), so that a refresh costs both sides the same checks.
modparam("auth", "nonce_count", 1)
modparam("auth_db", "db_url", "$url")
modparam("auth_db", "calculate_ha1", 0)
modparam("auth_db", "password_column", "ha1")
modparam("auth_db", "use_domain", 0)
request_route {
  if (method != "REGISTER") { sl_send_reply("405", "Method Not Allowed"); exit; }
  if (!www_authorize("ZrLibRealm", "kam_subscriber")) { www_challenge("ZrLibRealm", "1"); exit; }
  if (!save("location")) sl_reply_error();
}
CFG
} >"$work/kamailio.cfg"
/usr/sbin/kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 256 -M 16 >"$work/kamailio.out" 2>&1 &
kam=$!
for _ in $(seq 1 200); do ss -Hlun "sport = :$kam_port" | grep -q . && break; sleep 0.05; done
ss -Hlun "sport = :$kam_port" | grep -q . || { echo "zrlib-sipreg: Kamailio did not start"; cat "$work/kamailio.out"; exit 1; }

# The users' lines: the user, then the credentials sipp answers its challenges with.
python3 -c "
print('SEQUENTIAL')
for i in range($users):
    print(f'{100000 + i};[authentication username={100000 + i} password=e2e-secret]')" >"$work/users.csv"
# Every binding of both sides has one contact, from the station's port: a run refreshes the last run's.

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$qov_pid/status"; }
shm_used() { /usr/sbin/kamcmd -s "unix:$work/kamailio.ctl" core.shmmem 2>/dev/null | awk '/used:/ {print $2; exit}'; }

# Statements the database ran since the last reset (pg_stat_statements; its own calls left out).
statements() {
  psql_db -c "select coalesce(sum(s.calls), 0) from pg_stat_statements s join pg_database d on d.oid = s.dbid
    where d.datname = 'qov_e2e' and s.query not like '%pg_stat_statements%'"
}

# The cluster's processes: pid, CPU ticks, and who: the role of a background process, or for a
# backend the program holding the other end of its connection.
pg_procs() {
  local owners p t cmd who port
  owners=$(ss -Htnp "dport = :$pg_port" 2>/dev/null | sed -n 's/^[^ ]* *[0-9]* *[0-9]* *127\.0\.0\.1:\([0-9]*\) .*users:(("\([^"]*\)".*/\1 \2/p')
  for p in $(pgrep -P "$postmaster" || true); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
    port=$(echo "$cmd" | sed -n 's/.*127\.0\.0\.1(\([0-9]*\)).*/\1/p')
    if [ -n "$port" ]; then
      who="backend of $(echo "$owners" | awk -v p="$port" '$1 == p {print $2}')"
    else
      who=$(echo "$cmd" | sed 's/^postgres: *//; s/ *$//')
    fi
    printf '%s\t%s\t%s\n' "$p" "$t" "$who"
  done
}

# One run: prints "side kind wall ok_users failed_users server_ticks pg_ticks load1 statements".
run_side() {
  local side=$1 kind=$2 target own0 own1 pg0 pg1 start end
  if [ "$side" = qov ]; then target=$qov_port own0=$(cpu_ticks "$qov_pid"); else target=$kam_port own0=$(cpu_ticks "$kam"); fi
  psql_db -c "select pg_stat_statements_reset()" >/dev/null
  if [ "${KEEP:-0}" = 1 ]; then
    psql_db -c "select pg_stat_reset()" >/dev/null
    pg_procs >"$work/pg-procs-$side-$kind.before"
  fi
  pg0=$(pg_ticks)
  rm -f "$work/stat.csv"
  local trace=()
  [ "${TRACE:-0}" = 1 ] && trace=(-trace_msg -message_file "$work/sipp-$side-$kind-messages.log")
  local hops=""
  if [ "$side" = qov ] && [ "${HOPS:-0}" -gt 0 ]; then
    (sleep 5 && "$scenarios/hops.sh" "$qov_pid" "$HOPS" "$build/bin/QovPro") >"$work/hops-$side-$kind.txt" 2>&1 &
    hops=$!
  fi
  start=$(date +%s.%N)
  /usr/bin/sipp -sf "$scenarios/$kind.xml" -inf "$work/users.csv" -i 127.0.0.1 -p "$station_port" -r "$rate" \
    -m "$users" -l $((rate * 4)) -aa -buff_size 4194304 -timeout $((users / rate + 120)) -nostdin "${trace[@]}" \
    -trace_stat -stf "$work/stat.csv" -fd 1 "127.0.0.1:$target" >"$work/sipp-$side-$kind.out" 2>&1 || true
  end=$(date +%s.%N)
  [ -z "$hops" ] || wait "$hops" || true
  pg1=$(pg_ticks)
  psql_db -F ' | ' -c "select calls, round(total_exec_time::numeric, 1) as total_ms, round(mean_exec_time::numeric * 1000)
    as mean_us, left(regexp_replace(query, '\s+', ' ', 'g'), 160) from pg_stat_statements
    order by calls desc limit 10" >"$work/statements-$side-$kind.txt" 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then
    # Where the cluster's CPU went: each process's ticks over the run, named by its role or, for a
    # backend, by the program at the other end of its connection; and the trigger functions' time.
    pg_procs >"$work/pg-procs-$side-$kind.after"
    python3 - "$work/pg-procs-$side-$kind.before" "$work/pg-procs-$side-$kind.after" "$hz" \
      >"$work/cluster-$side-$kind.txt" <<'PY' || true
import collections, sys
def load(p):
    return {l.split("\t")[0]: (int(l.split("\t")[1]), l.split("\t")[2].strip()) for l in open(p) if l.strip()}
a, b, hz = load(sys.argv[1]), load(sys.argv[2]), int(sys.argv[3])
by = collections.Counter()
for pid, (t, who) in b.items():
    by[who] += t - a.get(pid, (0, who))[0]
for who, t in by.most_common():
    print(f"{t / hz:8.2f} CPU-s  {who}")
PY
    psql_db -F ' | ' -c "select funcname, calls, round(total_time::numeric, 1) as total_ms, round(self_time::numeric, 1)
      as self_ms from pg_stat_user_functions order by total_time desc limit 10" >"$work/functions-$side-$kind.txt" 2>&1 || true
  fi
  if [ "$side" = qov ]; then own1=$(cpu_ticks "$qov_pid"); else own1=$(cpu_ticks "$kam"); fi
  python3 - "$work/stat.csv" "$start" "$end" "$side" "$kind" $((own1 - own0)) $((pg1 - pg0)) "$(cut -d' ' -f1 /proc/loadavg)" \
    "$(statements)" <<'PY'
import sys
path, start, end, side, kind, own, pg, load, stm = sys.argv[1:]
try:
    rows = [l.rstrip("\n").split(";") for l in open(path) if l.strip()]
    ok = int(rows[-1][rows[0].index("SuccessfulCall(C)")])
    failed = int(rows[-1][rows[0].index("FailedCall(C)")])
except (OSError, IndexError, ValueError):
    ok, failed = 0, -1
print(side, kind, f"{float(end) - float(start):.3f}", ok, failed, own, pg, load, stm)
PY
}

echo "zrlib-sipreg: $rounds rounds, $users users at $rate/s a run; load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
: >"$work/memory"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="qov kam"; else order="kam qov"; fi
  for side in $order; do
    if [ "$round" = 1 ]; then
      if [ "$side" = qov ]; then m0=$(rss_kb); else m0=$(shm_used); fi
    fi
    for kind in initial refresh; do
      line=$(run_side "$side" "$kind")
      echo "$round $line" >>"$work/results"
      echo "round $round: $line"
      if [ "$round" = 1 ] && [ "$kind" = initial ]; then
        sleep 2
        if [ "$side" = qov ]; then m2=$(rss_kb); else m2=$(shm_used); fi
        sleep $((settle > 2 ? settle - 2 : 0))
        if [ "$side" = qov ]; then echo "qov $m0 $m2 $(rss_kb)" >>"$work/memory"; else echo "kam $m0 $m2 $(shm_used)" >>"$work/memory"; fi
      fi
    done
  done
done
echo "zrlib-sipreg: bindings stored: QovPro $(psql_db -c "select count(*) from SIP_STACK_REGISTRAR r join SIP_STACK_USERS u on u.Id = r.UserId where u.Port = $vaddr"), Kamailio $(psql_db -c "select count(*) from location")"

python3 - "$work/results" "$work/memory" "$hz" "$users" "$refreshes" <<'PY'
import os, statistics, sys
path, mem, hz, users, refreshes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rows = [l.split() for l in open(path) if l.strip()]
per_user = {"initial": 1, "refresh": 1 + refreshes}
def runs(side, kind):
    out = []
    for r in rows:
        if r[1] != side or r[2] != kind:
            continue
        wall, ok, failed, own, pg = float(r[3]), int(r[4]), int(r[5]), int(r[6]) / hz, int(r[7]) / hz
        regs = ok * per_user[kind]
        out.append(dict(round=r[0], regs=regs, rps=regs / wall if wall else 0, per_cpu=regs / (own + pg) if own + pg else 0,
                        own=own, pg=pg, failed=failed, load=float(r[8]),
                        stm=int(r[9]) / regs if regs else 0))
    return out
names = {"qov": "QovPro", "kam": "Kamailio"}
print()
print(f"{'side':9} {'run':8} {'REGISTER 200/s':>14} {'regs/CPU-s':>10} {'server CPU-s':>12} {'PG CPU-s':>8} {'stmts/reg':>9} {'failed':>6} {'load':>5}")
med = {}
for kind in ("initial", "refresh"):
    for side in ("qov", "kam"):
        f = runs(side, kind)
        if not f:
            continue
        m = {k: statistics.median(x[k] for x in f) for k in ("rps", "per_cpu", "own", "pg", "stm", "failed", "load")}
        med[side, kind] = m
        print(f"{names[side]:9} {kind:8} {m['rps']:14.1f} {m['per_cpu']:10.1f} {m['own']:12.2f} {m['pg']:8.2f} {m['stm']:9.2f} {m['failed']:6.0f} {m['load']:5.2f}")
# The refreshes alone: what the refresh run cost beyond the initial run of the same round.
for side in ("qov", "kam"):
    ini = {x["round"]: x for x in runs(side, "initial")}
    per = []
    for x in runs(side, "refresh"):
        i = ini.get(x["round"])
        extra = (x["own"] + x["pg"]) - (i["own"] + i["pg"]) if i else 0
        if extra > 0 and x["failed"] == 0:
            per.append(users * refreshes / extra)
    if per:
        med[side, "refresh-only"] = {"per_cpu": statistics.median(per)}
        print(f"{names[side]:9} refreshes alone (the refresh run less the initial run): {statistics.median(per):.1f} per CPU-s")
print()
for kind in ("initial", "refresh", "refresh-only"):
    q, k = med.get(("qov", kind)), med.get(("kam", kind))
    if q and k and k["per_cpu"]:
        print(f"ratio QovPro / Kamailio, registrations per CPU-second, {kind}: {q['per_cpu'] / k['per_cpu']:.3f} (goal 1.0)")
for l in open(mem):
    side, before, soon, settled = l.split()[0], l.split()[1], l.split()[2], l.split()[3]
    if before.isdigit() and soon.isdigit() and settled.isdigit():
        unit = 1024 if side == "qov" else 1
        what = "VmRSS growth" if side == "qov" else "used shared memory growth (core.shmmem)"
        print(f"{names[side]}: {what} over {users} bindings: {(int(soon) - int(before)) * unit / users:.0f} bytes "
              f"per binding 2 s after the run, {(int(settled) - int(before)) * unit / users:.0f} after {os.environ.get('SETTLE', '40')} s")
summary = os.environ.get("TARV_BENCH_SUMMARY")
q, k = med.get(("qov", "initial")), med.get(("kam", "initial"))
if summary and q and k and k["per_cpu"]:
    with open(summary, "a") as out:
        out.write(f"zrlib-sipreg\tinitial registrations per CPU-s (server + PostgreSQL)\t{q['per_cpu']:.1f} /CPU-s\t"
                  f"Kamailio auth_db + usrloc db_mode 1\t{k['per_cpu']:.1f} /CPU-s\t{q['per_cpu'] / k['per_cpu']:.3f}\n")
PY
echo "zrlib-sipreg: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
