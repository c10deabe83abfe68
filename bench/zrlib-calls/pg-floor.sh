#!/usr/bin/env bash
# What one statement costs PostgreSQL at least on this machine: a private cluster (pg-test-cluster),
# pgbench's tables at scale 10, then pgbench with CLIENTS (4) connections for SECONDS_RUN (10) s in two
# modes, each prepared: "-S" (one select by key a transaction) and "-N" (begin, an update and
# an insert by key, a select, commit: five statements). The backends' CPU (utime + stime
# from /proc) is read over the middle of the run (from its 1st second to 1 s before its end) and printed
# a transaction and a statement, beside the rate. The call benchmark's statements are one round
# trip each, as these are, so this is the floor below their cost.
# Usage: pg-floor.sh | --help
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
clients="${CLIENTS:-4}" seconds="${SECONDS_RUN:-10}"
work="$(mktemp -d /tmp/zr-pg-floor-XXXXXX)"
trap '"$root/scripts/pg-test-cluster" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
[ "$(id -u)" -eq 0 ] && chmod 711 "$work"
"$root/scripts/pg-test-cluster" start "$work/pg" >/dev/null
export PGHOST=127.0.0.1 PGPORT="$(cat "$work/pg/port")" PGUSER=postgres PGPASSWORD="$(cat "$work/pg/password")"
pgbench="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/pgbench"
"$pgbench" -i -s 10 -q postgres >/dev/null 2>&1
postmaster=$(head -n 1 "$work/pg/data/postmaster.pid")
# shellcheck source=../common/sip_bench.sh
source "$root/bench/common/sip_bench.sh"  # pg_ticks: the cluster's processes, children of $postmaster
hz=$(getconf CLK_TCK)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %12s %18s %20s\n' mode "tx/s" "backend us a tx" "backend us a stmt"
for mode in S N; do
  statements=1
  [ "$mode" = N ] && statements=5  # begin, an update, a select, an insert, commit
  "$pgbench" -"$mode" -M prepared -c "$clients" -j "$clients" -T "$seconds" postgres >"$work/out" 2>&1 &
  bench_pid=$!
  sleep 1
  before=$(pg_ticks)
  sleep $((seconds - 2))
  after=$(pg_ticks)
  wait "$bench_pid"
  tps=$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' "$work/out" | head -n 1)
  python3 - "$mode" "$tps" "$before" "$after" "$hz" "$((seconds - 2))" "$statements" <<'PY'
import sys
mode, tps, before, after, hz, span, statements = sys.argv[1], float(sys.argv[2]), *map(int, sys.argv[3:])
us = (after - before) / hz / (tps * span) * 1e6
print(f"-{mode} prepared {tps:12.0f} {us:18.1f} {us / statements:20.1f}")
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
