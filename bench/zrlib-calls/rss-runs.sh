#!/usr/bin/env bash
# Memory over repeated load: RUNS (3) runs of CALLS (10000) calls at RATE (200) calls/s through
# QovPro (sipp UAC as one of the benchmark's users -> QovPro -> another user's registered station,
# a sipp UAS), the server's
# resident set (VmRSS) read SETTLE (5) seconds after each run. Passes (exit 0) when every later run
# leaves it within LIMIT_PCT (5) % of the first; a run with failed calls fails the check.
# Usage: rss-runs.sh [BUILD_DIR] | --help
set -euo pipefail
case "${1:-}" in --help | -h) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${RUNS:-3}" calls="${CALLS:-10000}" rate="${RATE:-200}" settle="${SETTLE:-5}" limit="${LIMIT_PCT:-5}"
work="$(mktemp -d /tmp/zr-calls-rss-XXXXXX)"
# shellcheck source=calls-common.sh
source "$here/calls-common.sh"
trap 'calls_stop_server; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
calls_need
calls_start_server
rss() { awk '/^VmRSS/ {print $2}' "/proc/$qov_pid/status"; }
echo "zrlib-calls rss: $runs runs of $calls calls at $rate/s; QovPro at start $(rss) kB"
first=0 status=0
for run in $(seq 1 "$runs"); do
  read -r wall ok failed < <(calls_run "$calls" "$rate" uac.xml "" \
    "127.0.0.1:$sip_port" "$station_port")
  sleep "$settle"
  kb=$(rss)
  [ "$run" -eq 1 ] && first=$kb
  pct=$(python3 -c "print(f'{($kb - $first) * 100 / $first:+.1f}')")
  echo "run $run: ${wall}s, $ok ok, $failed failed, VmRSS $kb kB ($pct % of the first)"
  [ "$failed" = 0 ] && [ "$ok" = "$calls" ] || status=1
  python3 -c "import sys; sys.exit(0 if abs($kb - $first) * 100 <= $limit * $first else 1)" || status=1
done
[ "$status" = 0 ] && echo "rss: within $limit % of the first run" || echo "rss: FAILED (growth or failed calls)"
exit "$status"
