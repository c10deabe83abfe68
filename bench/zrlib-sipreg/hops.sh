#!/usr/bin/env bash
# What QovPro's threads hand each other while it serves registrations: for SECONDS seconds of a
# running QovPro (PID), every kernel message delivered (a uprobe on the kernel's delivery, counted
# by the sending thread's name and the message's group and id), the scheduler threads going to
# sleep on their semaphore, futex calls, context switches and each thread's CPU. Divide by the
# registrations of the window (the offered rate times SECONDS) for the figures per registration.
#
# Usage: hops.sh PID SECONDS [QOVPRO_BINARY]   (root; tracefs at /sys/kernel/tracing)
set -euo pipefail
pid=$1 secs=$2
bin=$(realpath "${3:-/proc/$pid/exe}")
tracing=/sys/kernel/tracing
hz=$(getconf CLK_TCK)
# The file offset of a symbol of the executable's text.
offset() {
  local vaddr
  vaddr=$(nm "$bin" | awk -v s="$1" '$3 == s {print $1; exit}')
  [ -n "$vaddr" ] || { echo "hops: no symbol $1 in $bin" >&2; exit 1; }
  local v=$((16#$vaddr)) _ o a f rest
  while read -r _ o a _ f _ rest; do
    case "$rest" in *E*) ;; *) continue ;; esac
    if [ "$v" -ge $((a)) ] && [ "$v" -lt $((a + f)) ]; then printf '0x%x\n' $((v - a + o)); return; fi
  done < <(readelf -lW "$bin" | awk '$1 == "LOAD"')
  echo "hops: $1 is outside the executable's text" >&2
  exit 1
}
deliver=$(offset _ZL7DeliverP7KerMessii)
sleep_=$(offset _ZN6KerSem5SleepEPNS_6WaiterE)
group=zrhops$$
cleanup() {
  echo "-:$group/deliver" >>"$tracing/uprobe_events" 2>/dev/null || true
  echo "-:$group/semsleep" >>"$tracing/uprobe_events" 2>/dev/null || true
}
trap cleanup EXIT
# KerMess: Group at byte 96, Id at 98.
echo "p:$group/deliver $bin:$deliver grp=+96(%di):u16 id=+98(%di):u16" >>"$tracing/uprobe_events"
echo "p:$group/semsleep $bin:$sleep_" >>"$tracing/uprobe_events"
threads() {
  for t in /proc/"$pid"/task/*; do
    printf '%s\t%s\n' "$(cat "$t/comm")" "$(awk '{print $14 + $15}' "$t/stat")"
  done 2>/dev/null
}
work=$(mktemp -d)
threads >"$work/t0"
perf record -q -o "$work/perf.data" -e "$group:deliver" -e "$group:semsleep" -p "$pid" -- sleep "$secs" 2>"$work/rec.err" &
rec=$!
perf stat -x, -o "$work/stat" -e context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_poll,syscalls:sys_enter_sched_yield -p "$pid" -- sleep "$secs" 2>/dev/null
wait "$rec" || true
threads >"$work/t1"
echo "== syscalls and switches over ${secs} s"
grep -v '^#' "$work/stat" | awk -F, 'NF > 2 {printf "%10s  %s\n", $1, $3}'
echo "== deliveries and semaphore sleeps by thread (sender) and message group:id"
perf script -i "$work/perf.data" -F comm,event,trace 2>/dev/null |
  awk '{ name = $0; sub(/ +[a-z0-9_]+:(deliver|semsleep):.*/, "", name); gsub(/^ +/, "", name)
         if ($0 ~ /:deliver:/) { match($0, /grp=[0-9]+ id=[0-9]+/); k = substr($0, RSTART, RLENGTH); d[name " " k]++; all++ }
         else { s[name]++; sl++ } }
       END { for (k in d) printf "%8d  deliver %s\n", d[k], k; for (k in s) printf "%8d  sleep %s\n", s[k], k
             printf "%8d  deliveries\n%8d  semaphore sleeps\n", all, sl }' | sort -k1,1nr
echo "== CPU-s by thread name"
python3 - "$work/t0" "$work/t1" "$hz" <<'PY'
import collections, sys
def load(p):
    out = collections.Counter()
    for l in open(p):
        n, t = l.rstrip("\n").rsplit("\t", 1)
        out[n] += int(t)
    return out
a, b, hz = load(sys.argv[1]), load(sys.argv[2]), int(sys.argv[3])
d = {n: (b[n] - a.get(n, 0)) / hz for n in b}
for n, v in sorted(d.items(), key=lambda x: -x[1]):
    if v > 0:
        print(f"{v:8.2f}  {n}")
print(f"{sum(d.values()):8.2f}  all")
PY
rm -rf "$work"
