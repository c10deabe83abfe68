#!/usr/bin/env bash
# Starts the private PostgreSQL cluster of the audio server under
# $TARV_VAR_DIR/qovpro/pg (made on the first run, kept afterwards: its data
# survives restarts) on 127.0.0.1 at a free port, and writes that port and the
# cluster's generated password into the [PostgreSQL] section of QovPro's ini
# file, so that the QovPro started next (20-qovpro.sh) connects to it. Prints
# where it listens and writes the server's pid to $TARV_PID_FILE.
set -euo pipefail
if [ ! -x "${TARV_BUILD_DIR:?}/bin/QovPro" ]; then
  echo "qovpro-pg: QovPro is not built; its database server is not started"
  exit 0
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
base="${TARV_VAR_DIR:?}/qovpro"
pg="$base/pg"
mkdir -p "$base"
chmod 700 "$base"
if [ "$(id -u)" -eq 0 ]; then
  # The server runs as the unprivileged user "postgres", which must reach its folder.
  chmod 711 "$base"
fi

"$root/scripts/pg-test-cluster" start "$pg" >"$base/pg-start.log" 2>&1 || {
  echo "qovpro-pg: the database server did not start, see $base/pg-start.log" >&2
  cat "$base/pg-start.log" >&2 || true
  exit 1
}
port=$(cat "$pg/port")
ini="$base/programdata/TARV/TARV Chorvel Pro/Manager/QovPro.ini"
mkdir -p "$(dirname "$ini")"
PG_PASSWORD_FILE="$pg/password" PG_PORT="$port" INI="$ini" python3 - <<'PY'
import os
path = os.environ["INI"]
values = {"Addr": "127.0.0.1", "Port": os.environ["PG_PORT"],
          "Password": open(os.environ["PG_PASSWORD_FILE"]).read().strip(), "User": "postgres"}
try:
    lines = open(path, newline="").read().replace("\r\n", "\n").split("\n")
except FileNotFoundError:
    lines = []
out, section, done = [], None, set()
def flush():
    if section == "postgresql":
        for k, v in values.items():
            if k not in done:
                out.append(f"{k}={v}")
                done.add(k)
for line in lines:
    s = line.strip()
    if s.startswith("[") and s.endswith("]"):
        flush()
        section = s[1:-1].strip().lower()
    elif section == "postgresql" and "=" in s and s.split("=", 1)[0].strip() in values:
        k = s.split("=", 1)[0].strip()
        line = f"{k}={values[k]}"
        done.add(k)
    out.append(line)
flush()
if "postgresql" not in [l.strip()[1:-1].strip().lower() for l in out if l.strip().startswith("[")]:
    while out and out[-1] == "":
        out.pop()
    out.append("[PostgreSQL]")
    out += [f"{k}={v}" for k, v in values.items()]
while out and out[-1] == "":
    out.pop()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", newline="") as f:
    f.write("\r\n".join(out) + "\r\n")
PY
echo "qovpro-pg: PostgreSQL for QovPro on 127.0.0.1:$port (user postgres, password in $pg/password), data in $pg/data"
head -n 1 "$pg/data/postmaster.pid" >"${TARV_PID_FILE:-/dev/null}"
