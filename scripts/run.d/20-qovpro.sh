#!/usr/bin/env bash
# Starts the audio server QovPro as a console run on defaults under
# $TARV_VAR_DIR/qovpro: it is registered as installed in the registry store of
# the run (so its data lives in $TARV_VAR_DIR/qovpro/programdata), its console
# reads a FIFO that the program itself holds open (so the run never sees the end
# of its input; `echo q > $TARV_VAR_DIR/qovpro/console` ends it), and its output
# goes to console.log. Prints where its files are and writes the pid to $TARV_PID_FILE.
set -euo pipefail
bin="${TARV_BUILD_DIR:?}/bin/QovPro"
if [ ! -x "$bin" ]; then
  echo "qovpro: $bin is not built; skipped"
  exit 0
fi

base="${TARV_VAR_DIR:?}/qovpro"
mkdir -p "$base"
# Started by root, the run's PostgreSQL server (15-qovpro-pg.sh) runs as the
# user "postgres", which must pass through this folder to its data: taking that
# away stops the server at its next checkpoint.
if [ "$(id -u)" -eq 0 ]; then chmod 711 "$base"; else chmod 700 "$base"; fi
export TARV_PROGRAMDATA="$base/programdata"
export TARV_REGISTRY_ROOT="${TARV_REGISTRY_ROOT:-$base/registry}"

"$bin" --app-install >"$base/install.log" 2>&1 || {
  echo "qovpro: --app-install failed, see $base/install.log" >&2
  exit 1
}

console="$base/console"
[ -p "$console" ] || { rm -f "$console"; mkfifo -m 600 "$console"; }

cd "$base"
nohup "$bin" --app-start <>"$console" >"$base/console.log" 2>&1 &
pid=$!
ini="$TARV_PROGRAMDATA/TARV/TARV Chorvel Pro/Manager/QovPro.ini"
# The server says "QovPro: running ..." once its threads run and "QovPro: database ready ..." once
# its database layer is up (the first start makes the schema: it may take a while).
for _ in $(seq 1 600); do
  grep -q '^QovPro: database ready' "$base/console.log" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "qovpro: failed to start, see $base/console.log" >&2
    tail -n 5 "$base/console.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
echo "qovpro: console run, settings in $ini"
echo "qovpro: trace files in $TARV_PROGRAMDATA/TARV/TARV Chorvel Pro/Manager/Trace (list them with $TARV_BUILD_DIR/bin/qov-trace-read)"
echo "qovpro: stop with: echo q > $console"
echo "$pid" >"${TARV_PID_FILE:-/dev/null}"
