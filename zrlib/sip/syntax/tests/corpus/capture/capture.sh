#!/usr/bin/env bash
# Records the capture corpus: sipp (uac, uas, REGISTER with digest auth) through Kamailio 5.6 with
# record_route over UDP and TCP (sipp's built-in uac and uas, dumped with -sd and given route sets here), baresip (REGISTER, INVITE, OPTIONS) and linphone-cli (REGISTER, INVITE with video) toward a sipp UAS, all on
# loopback at free ports, captured with tshark on lo and split into one message per file.
#   capture.sh [OUTDIR]     (default: the corpus folder above this one; old *.sip files are removed)
# Needs root (or capture rights) for tshark; takes about 30 seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/..}
work=$(mktemp -d /tmp/sip-capture.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "work kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

# A port free for both UDP and TCP on 127.0.0.1.
free_port() {
  python3 - <<'PY'
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
PY
}
# baresip also binds TCP and TLS on the port after its own: no other port may be that one.
B=$(free_port)
other_port() {
  local p
  p=$(free_port)
  while [ "$p" -eq $((B + 1)) ]; do p=$(free_port); done
  echo "$p"
}
K=$(other_port); U=$(other_port); UT=$(other_port); L=$(other_port)
C1=$(other_port); C2=$(other_port); C3=$(other_port); C4=$(other_port)
echo "kamailio $K, sipp uas udp $U tcp $UT, baresip $B, linphone $L, sipp clients $C1 $C2 $C3 $C4"

tshark -i lo -q -w "$work/cap.pcapng" -f "port $K or port $U or port $UT or port $B or port $L" 2>"$work/tshark.log" &
pids+=($!)
for _ in $(seq 50); do grep -q "Capturing on" "$work/tshark.log" 2>/dev/null && break; sleep 0.1; done

# sipp's built-in uac and uas, dumped and given route sets: the uac keeps the 200's Record-Route
# (rrs) and sends ACK and BYE to [next_url] with [routes]; the uas echoes Record-Route in its 180
# and 200 to the INVITE (the first two answers), not in its 200 to the BYE. sipp -sd exits 99 after
# the dump: the check below tells whether the edits took.
{ sipp -sd uac || true; } | sed -E \
  -e 's|<recv response="200" rtd="true">|<recv response="200" rtd="true" rrs="true">|' \
  -e 's|^( *)(ACK\|BYE) sip:\[service\]@\[remote_ip\]:\[remote_port\] SIP/2.0|\1\2 [next_url] SIP/2.0\n\1[routes]|' \
  >"$work/uac-rr.xml"
{ sipp -sd uas || true; } | awk '{ print } /^ *\[last_CSeq:\]$/ && ++n <= 2 { sub(/\[.*/, ""); print $0 "[last_Record-Route:]" }' \
  >"$work/uas-rr.xml"
for f in uac-rr uas-rr; do
  [ "$(grep -c -e rrs= -e '\[routes\]' -e last_Record-Route "$work/$f.xml")" -ge 2 ] ||
    { echo "sipp's built-in scenario changed: $f.xml not edited" >&2; exit 1; }
done

sed -e "s/@PORT@/$K/g" -e "s/@UAS_UDP@/$U/g" -e "s/@UAS_TCP@/$UT/g" \
    -e "s|@MODULES@|/usr/lib/x86_64-linux-gnu/kamailio/modules/|" "$here/kamailio-proxy.cfg" >"$work/kamailio.cfg"
kamailio -f "$work/kamailio.cfg" -DD -E -w "$work" -m 32 -M 8 >"$work/kamailio.log" 2>&1 &
pids+=($!)
sipp -sf "$work/uas-rr.xml" -i 127.0.0.1 -p "$U" -nostdin >"$work/uas-udp.log" 2>&1 &
pids+=($!)
sipp -sf "$work/uas-rr.xml" -t t1 -i 127.0.0.1 -p "$UT" -nostdin >"$work/uas-tcp.log" 2>&1 &
pids+=($!)
sleep 1

# sipp clients through the proxy, one after another so that the files come in call order.
sipp -sf "$work/uac-rr.xml" -s bob 127.0.0.1:"$K" -i 127.0.0.1 -p "$C1" -m 1 -d 200 -nostdin -timeout 15s >"$work/uac-udp.log" 2>&1 || true
sipp -sf "$work/uac-rr.xml" -s bob -t t1 127.0.0.1:"$K" -i 127.0.0.1 -p "$C2" -m 1 -d 200 -nostdin -timeout 15s >"$work/uac-tcp.log" 2>&1 || true
sipp -sf "$here/register-auth.xml" -s alice 127.0.0.1:"$K" -i 127.0.0.1 -p "$C3" -m 1 -nostdin -timeout 15s >"$work/reg-udp.log" 2>&1 || true
sipp -sf "$here/register-auth.xml" -s alice -t t1 127.0.0.1:"$K" -i 127.0.0.1 -p "$C4" -m 1 -nostdin -timeout 15s >"$work/reg-tcp.log" 2>&1 || true

# baresip: REGISTER at the proxy (digest), an INVITE and an OPTIONS straight to the sipp UAS.
mkdir -p "$work/baresip"
cat >"$work/baresip/config" <<CFG
sip_listen 127.0.0.1:$B
audio_player aufile,$work/baresip/out.wav
audio_source ausine,440
audio_alert aufile,$work/baresip/alert.wav
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module opus.so
module ausine.so
module aufile.so
module_app account.so
module_app menu.so
CFG
echo "<sip:alice@127.0.0.1:$K;transport=udp>;auth_pass=capture-pw;regint=60" >"$work/baresip/accounts"
timeout 20 baresip -f "$work/baresip" -t 8 -e "/options sip:bob@127.0.0.1:$U" -e "/dial sip:bob@127.0.0.1:$U" \
  </dev/null >"$work/baresip.log" 2>&1 || true

# linphone-cli: REGISTER at the proxy (digest), an INVITE with audio and video straight to the UAS.
if command -v linphonec >/dev/null; then
  mkdir -p "$work/linphone"
  cat >"$work/linphone/rc" <<CFG
[sip]
sip_udp_port=$L
sip_tcp_port=-1
sip_tls_port=-1
bind_address=127.0.0.1
[rtp]
audio_rtp_port=17100
video_rtp_port=17200
[sound]
playback_dev_id=
ringer_dev_id=
capture_dev_id=
[video]
capture=1
display=0
size=vga
CFG
  { sleep 2; echo "ports sip $L"; sleep 1; echo "register sip:alice@127.0.0.1:$K sip:127.0.0.1:$K capture-pw"; sleep 3
    echo "call sip:bob@127.0.0.1:$U"; sleep 4; echo "terminate"; sleep 2; echo "quit"; } |
    HOME="$work/linphone" timeout 25 linphonec -c "$work/linphone/rc" -V >"$work/linphone.log" 2>&1 || true
fi
sleep 1
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true

tshark -r "$work/cap.pcapng" -T fields -E separator=/t -e frame.number -e udp.srcport -e udp.dstport \
  -e tcp.srcport -e tcp.dstport -e tcp.stream -e udp.payload -e tcp.payload >"$work/frames.tsv" 2>/dev/null
rm -f "$out"/*.sip
python3 "$here/split.py" "$work/frames.tsv" "$out" "$K" "$U,$UT" "$B" "$L"
