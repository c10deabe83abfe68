# Shell pieces the SIP benchmark scripts share; sourced by bench/zrlib-sip-trans/run.sh and
# bench/zrlib-sipdlg/run.sh (beside them in <build>/bench as sip-bench-common.sh).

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
