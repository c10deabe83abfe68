#!/usr/bin/env bash
# Starts the update agent in debug mode under $TARV_VAR_DIR/renovo-agent against a local
# update repository (signed metadata and a demo installer script on loopback HTTPS) with
# one registered demo application at version 1.0.0, so that the agent detects 2.0.0,
# downloads and installs it. Prints where the repository listens, the agent's log file
# and writes the pid to $TARV_PID_FILE.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${TARV_BUILD_DIR:?}/bin/TARVRenovoAgent"
reg="${TARV_BUILD_DIR:?}/bin/tarv-reg"
if [ ! -x "$bin" ] || [ ! -x "$reg" ]; then
  echo "renovo-agent: $bin or $reg is not built; skipped"
  exit 0
fi

base="${TARV_VAR_DIR:?}/renovo-agent"
umask 077
mkdir -p "$base"
rm -f "$base/repository/repository.env"

# The local repository; it ends with the agent (see the wrapper below).
python3 "$root/renovo/pkg/upgrader/tests/local_repository.py" "$base/repository" 1.4.3 >"$base/repository.log" 2>&1 &
repo=$!
for _ in $(seq 1 300); do
  [ -s "$base/repository/repository.env" ] && break
  if ! kill -0 "$repo" 2>/dev/null; then
    echo "renovo-agent: the local repository failed to start, see $base/repository.log" >&2
    exit 1
  fi
  sleep 0.1
done
set -a
# shellcheck disable=SC1091
. "$base/repository/repository.env"
set +a

# The demo application and the agent's own entry; the agent checks every 60 seconds.
agent_key='HKLM\SOFTWARE\Tarv Dededidazuvade\TARV Renovo Agent'
demo="$agent_key\\Deployments\\0d3c7a52-91e4-4f0b-b6a8-5e2d1c9f7a31"
self="$agent_key\\Deployments\\8c3f5e2a-6d41-4b9e-a7c2-5f0e9d1b3a64"
"$reg" delete "$demo" >/dev/null 2>&1 || true
"$reg" add "$agent_key\\Update Agent Common" Interval REG_SZ 60
"$reg" add "$agent_key\\Update Agent Common" AgentID REG_SZ local-demo-agent
for pair in GroupName=demo AppId=DemoApp Track=alpha "Name=Demo App" Version=1.0.0; do
  "$reg" add "$demo" "${pair%%=*}" REG_SZ "${pair#*=}"
done
for pair in DownloadNow=always UpdateNow=always; do
  "$reg" add "$demo\\UpdateConfiguration" "${pair%%=*}" REG_SZ "${pair#*=}"
done
for pair in GroupName=renovo AppId=UpdateAgent Track=alpha Env=prod "Name=TARV Renovo Agent" Version=1.4.3 \
  InstallationId=8c3f5e2a-6d41-4b9e-a7c2-5f0e9d1b3a64; do
  "$reg" add "$self" "${pair%%=*}" REG_SZ "${pair#*=}"
done

export TARV_RENOVO_DATA_DIR="$base/data" TARV_RENOVO_LOG_DIR="$base/log" TARV_RENOVO_TELEMETRY_KEY=
export TARVRENOVOAGENT_LOG_LEVEL=debug
log="$base/log/1.4.3/Logs/log.txt"
(
  agent=""
  trap 'kill $agent $repo 2>/dev/null; wait' EXIT
  trap 'exit 0' TERM INT
  # The console copy of the log goes nowhere: log.txt holds it, rotated.
  "$bin" debug >/dev/null 2>"$base/console.log" &
  agent=$!
  wait "$agent"
) &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$log" ] && grep -q "Upgrader started successfully" "$log" && break
  sleep 0.1
done
echo "renovo-agent: update repository $TARV_RENOVO_REPOSITORY_URL (Demo App 1.0.0 -> 2.0.0)"
echo "renovo-agent: demo installs recorded in $base/repository/demo-installed.log"
echo "renovo-agent: log file $log"
echo "$pid" >"${TARV_PID_FILE:-/dev/null}"
