# Shell pieces of the call benchmark (run.sh) and its memory check (rss-runs.sh): QovPro started by
# the end-to-end harness with the users of users.sql (USERS, 100), their stations registered from
# the port the sipp UAS answers on, one run of calls from a sipp UAC at a rate, CPU ticks of QovPro
# and of the cluster's backends.
# Expects: here (this folder), root (the source tree), build, work (a scratch folder).
users="${USERS:-100}"

# shellcheck source=../common/sip_bench.sh
source "$root/bench/common/sip_bench.sh"
e2e="$root/zrlib/call/tests/e2e"
srv="$work/srv"

calls_need() {
  for need in "$build/bin/QovPro" /usr/bin/sipp "$@"; do
    [ -x "$need" ] || { echo "zrlib-calls: $need is missing (build QovPro; scripts/install-deps)"; exit 0; }
  done
}

calls_psql() {
  PGPASSWORD="$(cat "$srv/pg/password")" psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" \
    -U postgres -d qov_e2e "$@"
}

# Starts QovPro with its cluster and registers station 201 from $station_port.
calls_start_server() {
  local out
  # calls_server_prefix (an array, e.g. taskset -c 0-3) runs the server and its cluster under it.
  out=$(${calls_server_prefix[@]+"${calls_server_prefix[@]}"} "$e2e/e2e-server" start "$srv" "$build" 2>&1) || {
    echo "$out"; exit 1; }
  sip_port=$(echo "$out" | sed -n 's/^sip_port=//p')
  pg_port=$(echo "$out" | sed -n 's/^pg_port=//p')
  qov_pid=$(cat "$srv/qovpro.pid")
  postmaster=$(head -n 1 "$srv/pg/data/postmaster.pid")
  calls_psql -v count="$users" -f "$here/users.sql" >"$work/users.log" 2>&1 || {
    cat "$work/users.log"; exit 1; }
  # The benchmark's calls go without challenges, as through the proxy: the port stops asking for
  # credentials (it restarts its servers), and a caller is the registered user its From names.
  calls_psql -c "update SIP_STACK_CFG set AuthRequired=false where Port=1"
  # Two RTP pairs a call: the fixture's 40 ports hold ten calls, the benchmark's hundreds in flight.
  calls_psql -c "update MEDIA_RTP_INTERFACE set UdpFrom=40000, UdpTo=59999 where VirtAddr=1"
  sleep 3
  for _ in $(seq 1 300); do ss -Hlun "sport = :$sip_port" | grep -q . && break; sleep 0.1; done
  # Every user's station registers its contact from the one port the UAS answers on.
  station_port=$(free_port)
  local u
  for u in $(seq 3000 $((3000 + users - 1))); do
    /usr/bin/sipp -sf "$here/register.xml" -s "$u" -m 1 -i 127.0.0.1 \
      -p "$station_port" -timeout 30 -nostdin 127.0.0.1:"$sip_port" >"$work/register.out" 2>&1 || {
      echo "zrlib-calls: station $u did not register"; tail -n 20 "$work/register.out"; exit 1; }
  done
  # The calls' lines: callee;caller, the caller half the users away.
  python3 -c "
n = $users
print('SEQUENTIAL')
for i in range(n):
    print(f'{3000 + i};{3000 + (i + n // 2) % n}')" >"$work/calls.csv"
}

calls_stop_server() {
  [ -n "${sip_port:-}" ] && "$e2e/e2e-server" stop "$srv" >/dev/null 2>&1 || true
}


# "name ticks" per thread of a process.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' 2>/dev/null <"$t/comm")" "$(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0)"
  done
}

# sipp's error log of a side when TRACE_ERR=1 (it slows sipp down: every late retransmission is a line).
trace_err() {
  [ "${TRACE_ERR:-0}" = 1 ] && echo "-trace_err -error_file $work/$1-err.log"
}

# One run of $1 calls at $2 calls/s from a sipp UAC (scenario $3, extra options $4) to $5 (host:port),
# answered by a sipp UAS on $6. Prints "wall_s ok failed" and leaves the UAC's statistics in
# $work/uac.csv.
calls_run() {
  local n=$1 rate=$2 scenario=$3 extra=$4 target=$5 uasport=$6 start end uas rc=0
  rm -f "$work"/uac*.csv
  # The UAS ends with the run (the probes it answers count as calls of its own).
  /usr/bin/sipp -sf "$here/uas.xml" -i 127.0.0.1 -p "$uasport" -m $((n * 2)) -nostdin $(trace_err uas) >"$work/uas.out" 2>&1 &
  uas=$!
  for _ in $(seq 1 200); do ss -Hlun "sport = :$uasport" | grep -q . && break; sleep 0.02; done
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  /usr/bin/sipp -sf "$here/$scenario" -inf "$work/calls.csv" $extra -i 127.0.0.1 -p "$(free_port)" -r "$rate" -m "$n" \
    -l $((rate * 4)) -timeout $((n / rate + 120)) -nostdin $(trace_err uac) -trace_stat -stf "$work/uac.csv" -fd 1 \
    "$target" >"$work/uac.out" 2>&1 || rc=$?
  end=$(date +%s.%N)
  sleep 1
  kill "$uas" 2>/dev/null || true
  wait "$uas" 2>/dev/null || true
  python3 - "$work/uac.csv" "$start" "$end" "$rc" <<'PY'
import sys
path, start, end, rc = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
try:
    rows = [l.rstrip("\n").split(";") for l in open(path) if l.strip()]
    ok = int(rows[-1][rows[0].index("SuccessfulCall(C)")])
    failed = int(rows[-1][rows[0].index("FailedCall(C)")])
except (OSError, IndexError, ValueError):
    ok, failed = 0, -1
print(f"{end - start:.3f} {ok} {failed}")
PY
}
