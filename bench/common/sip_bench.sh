# Shell pieces the SIP benchmark scripts share; sourced by the run.sh of bench/zrlib-sip-trans,
# zrlib-sipdlg, zrlib-acd, zrlib-ms and by bench/zrlib-calls/calls-common.sh (beside them in
# <build>/bench as sip-bench-common.sh).

# The build folder: the script's argument (options of benchmark programs, --benchmark_*, ignored),
# else the one the script runs from (<build>/bench/...), else <source>/build.
sip_bench_build_dir() {
  local here="$1" build="${2:-}"
  case "$build" in --benchmark*) build="" ;; esac
  if [ -z "$build" ]; then
    if [ -x "$here/../bin/zr-sip-net" ]; then build="$here/.."; else build="$here/../../build"; fi
  fi
  echo "$build"
}

# A port no UDP or TCP socket listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    ss -Hlun "sport = :$p" | grep -q . || ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# CPU ticks (utime + stime) of a process and its children (Kamailio's workers are processes).
cpu_ticks() {
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

# CPU ticks of a PostgreSQL cluster's processes (the backends of every side, checkpointer, WAL
# writer ...): the children of the postmaster whose pid is in $postmaster.
pg_ticks() {
  local t=0 p
  for p in $(pgrep -P "$postmaster" || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

# A UDP port free on the loopback address.
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The pieces of a benchmark that starts QovPro with the call e2e tests' server script, beside
# Kamailio: NAME (zrlib-acd), the script's folder and its first argument. In the source tree the
# scenarios lie beside the script; in <build>/bench (written there for `make bench`) in NAME.d,
# with the source folder named in NAME.d/source-dir. Sets scenarios, root (the source tree), build
# (the argument, options of benchmark programs ignored, else the build folder) and e2e (the
# server script's folder); ends the script with a notice when QovPro, sipp, Kamailio or python3
# is missing.
# shellcheck disable=SC2034  # the variables are the caller's
e2e_bench_locate() {
  local name="$1" here="$2" arg="${3:-}" default need
  if [ -f "$here/uac.xml" ]; then
    scenarios="$here" root="$(cd "$here/../.." && pwd)" default="$root/build"
  else
    scenarios="$here/$name.d" root="$(cat "$here/$name.d/source-dir")" default="$(cd "$here/.." && pwd)"
  fi
  case "$arg" in --benchmark*) arg="" ;; esac
  build="$(realpath -m "${arg:-$default}")"
  e2e="$root/zrlib/call/tests/e2e"
  for need in "$build/bin/QovPro" /usr/bin/sipp /usr/sbin/kamailio python3; do
    [ -x "$need" ] || command -v "$need" >/dev/null || { echo "$name: $need is missing (build QovPro; scripts/install-deps)"; exit 0; }
  done
}

# The head of the Kamailio configuration the registrar and relay benchmarks share: four UDP
# children on 127.0.0.1:PORT (also its alias), errors on standard error, a 4 MiB receive buffer,
# and the modules named after the port (without ".so") loaded in that order.
kamailio_cfg_head() {
  local port=$1 module
  shift
  cat <<CFG
#!KAMAILIO
debug=1
log_stderror=yes
children=4
maxbuffer=4194304
auto_aliases=no
listen=udp:127.0.0.1:$port
alias="127.0.0.1:$port"
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
CFG
  for module in "$@"; do echo "loadmodule \"$module.so\""; done
}

# The start of a Kamailio request_route that relays the requests within a dialog (loose routing;
# an ACK or a CANCEL of a known transaction) and refuses those it cannot place.
kamailio_in_dialog_route() {
  cat <<'ROUTE'
  if (has_totag()) {
    if (loose_route()) {
      t_relay();
      exit;
    }
    if (method == "ACK") {
      if (t_check_trans()) t_relay();
      exit;
    }
    sl_send_reply("404", "No Route");
    exit;
  }
  if (method == "CANCEL") {
    if (t_check_trans()) t_relay();
    exit;
  }
ROUTE
}
