#!/usr/bin/env bash
# Starts a second QovPro node ("node B") as a console run under $TARV_VAR_DIR/qovpro-b with its own
# database (qovpro_b) in the private cluster of 15-qovpro-pg.sh, and joins it to the first node by
# message-bus channels configured with rows: node A listens on 127.0.0.1 (channel 1, a port kept in
# $TARV_VAR_DIR/qovpro-b/msgb-port), node B connects to it. Prints where it runs and writes the pid to
# $TARV_PID_FILE.
set -euo pipefail
bin="${TARV_BUILD_DIR:?}/bin/QovPro"
pg="${TARV_VAR_DIR:?}/qovpro/pg"
if [ ! -x "$bin" ] || [ ! -f "$pg/port" ]; then
  echo "qovpro-node-b: QovPro or its database server is not there; the second node is not started"
  exit 0
fi
base="$TARV_VAR_DIR/qovpro-b"
mkdir -p "$base"
if [ "$(id -u)" -eq 0 ]; then chmod 711 "$base"; else chmod 700 "$base"; fi
export TARV_PROGRAMDATA="$base/programdata"
export TARV_REGISTRY_ROOT="$base/registry"
pgport=$(cat "$pg/port")
export PGPASSWORD=$(cat "$pg/password")
ini="$TARV_PROGRAMDATA/TARV/TARV Chorvel Pro/Manager/QovPro.ini"
if [ ! -f "$ini" ]; then
  mkdir -p "$(dirname "$ini")"
  (umask 077; printf '[PostgreSQL]\r\nAddr=127.0.0.1\r\nPort=%s\r\nUser=postgres\r\nPassword=%s\r\nDbName=qovpro_b\r\n[MsgB]\r\nStoreConInfo=1\r\n' \
    "$pgport" "$PGPASSWORD" >"$ini")
fi
# The cluster's port changes from run to run.
sed -i "/^\[PostgreSQL\]/,/^\[/ s/^Port=[0-9]*/Port=$pgport/" "$ini"

"$bin" --app-install >"$base/install.log" 2>&1 || {
  echo "qovpro-node-b: --app-install failed, see $base/install.log" >&2
  exit 1
}
console="$base/console"
[ -p "$console" ] || { rm -f "$console"; mkfifo -m 600 "$console"; }
cd "$base"
nohup "$bin" --app-start <>"$console" >"$base/console.log" 2>&1 &
pid=$!
echo "$pid" >"${TARV_PID_FILE:-/dev/null}"

# Both databases get their channel rows once the nodes' start-ups have made the tables.
sql() { psql -h 127.0.0.1 -p "$pgport" -U postgres -d "$1" -Atqc "$2" 2>/dev/null; }
for _ in $(seq 1 300); do
  [ "$(sql qovpro "select count(*) from information_schema.tables where table_name='msgbt_chan'")" = 1 ] &&
    [ "$(sql qovpro_b "select count(*) from information_schema.tables where table_name='msgbt_chan'")" = 1 ] && break
  sleep 0.1
done
[ -f "$base/msgb-port" ] || python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])' >"$base/msgb-port"
port=$(cat "$base/msgb-port")
# Node A's listener binds loopback only: an address type holding node A's 127.0.0.1, bound to the
# channel before the channel exists (without a binding a listener takes every interface).
for _ in $(seq 1 300); do
  [ "$(sql qovpro "select count(*) from net_interface_addr where ipaddr='127.0.0.1'")" -ge 1 ] 2>/dev/null && break
  sleep 0.1
done
sql qovpro "insert into NET_INTERFACE_ADDR_TYPE (NAME) select 'make run loopback'
    where not exists(select 1 from NET_INTERFACE_ADDR_TYPE where NAME='make run loopback');
  insert into NET_INTERFACE_ADDR_ASSIGN (NODEID,ADDRTYPEID,ADDRID) select a.NODEID,t.ID,a.ID
    from NET_INTERFACE_ADDR a, NET_INTERFACE_ADDR_TYPE t where a.IPADDR='127.0.0.1' and t.NAME='make run loopback'
    on conflict do nothing;
  insert into NET_INTERFACE_BIND (OBJECTTYPE,OBJECTID,ADDRTYPEID) select 1048576,1,t.ID
    from NET_INTERFACE_ADDR_TYPE t where t.NAME='make run loopback' and not exists(select 1 from NET_INTERFACE_BIND b
    where b.OBJECTTYPE=1048576 and b.OBJECTID=1);" || true
sql qovpro "insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'node B',1) on conflict do nothing;
  insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1,$port) on conflict do nothing;
  insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1) on conflict do nothing;" || true
sql qovpro_b "insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'node A',2) on conflict do nothing;
  insert into MSGBT_LL_TCPCLN (ID,CFG_REMOTEADDR,CFG_REMOTEPORT,CFG_RECONNECTTOUT) values (1,'127.0.0.1',$port,1000)
    on conflict do nothing;
  insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1) on conflict do nothing;" || true
echo "qovpro-node-b: second node (database qovpro_b), settings in $ini; message-bus channel 1: node A listens on port $port, node B connects"
echo "qovpro-node-b: stop with: echo q > $console"
