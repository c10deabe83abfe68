# shellcheck shell=sh
# claim_udp_block: claims a block of 20 free loopback UDP ports below the ephemeral range the way
# the RTP tests claim theirs (a lock file per block, held on descriptor 9 while the caller runs), so
# that programs run side by side never share one. Sets base to the block's first port, 0 if none.
claim_udp_block() {
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
  [ "$low" -gt 60000 ] && low=60000
  blocks=$(((low - 20 - 20000) / 20))
  base=0
  for i in $(seq 0 $((blocks - 1))); do
    b=$((20000 + (($$ + i) % blocks) * 20))
    exec 9>"/tmp/tarv-udp-range-$b.lock"
    flock -n 9 || continue
    if ! ss -Hlun | awk '{ print $4 }' | grep -Eq ":($(seq -s'|' "$b" $((b + 19))))\$"; then base=$b; return 0; fi
    exec 9>&-
  done
}
