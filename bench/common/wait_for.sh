# Sourced by the benchmark shells (POSIX sh).
# wait_for PID FILE PATTERN [SECONDS]: waits until FILE holds a line matching PATTERN while process
# PID runs; fails when PID ends first or after SECONDS (default 120).
wait_for() {
  i=0
  while ! grep -q "$3" "$2" 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || return 1
    i=$((i + 1)); [ $i -lt $((${4:-120} * 10)) ] || return 1
    sleep 0.1
  done
}
