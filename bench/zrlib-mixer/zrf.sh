#!/bin/sh
# ZRF frames per second through one transmitter (queued mode) and one unclocked receiver: a reader
# sends SECONDS of 8 kHz S16 mono in 20 ms packets as fast as the transmitter takes them, the
# receiver hands each frame to a writer that logs its arrival. Frames per second and audio bytes per
# second between the first and the last frame, median of RUNS runs. Usage: zrf.sh BUILD_DIR [SECONDS] [RUNS]
set -eu
build=${1:?build dir}; seconds=${2:-600}; runs=${3:-5}
dir=$(mktemp -d /tmp/zr-zrf-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
head -c $((seconds * 16000)) /dev/zero > "$dir/in.raw"
cat > "$dir/graph.txt" <<GRAPH
element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S16 window=$((seconds * 2000))
element rx MEDIA_AUDIO_ZRF_RECEIVER clock=off
element out TEST_ENDPOINT write=$dir/out.raw pcm=1 rate=8000 channels=1 sample=S16 timing=$dir/arrivals.log seconds=$((seconds - 1))
element src TEST_ENDPOINT read=$dir/in.raw pcm=1 rate=8000 channels=1 sample=S16
link tx rx.secondary
link rx.primary out
link src tx
GRAPH
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$runs"); do
  "$build/bin/zr-media-graph" --timeout 120 "$dir/graph.txt" >/dev/null
  python3 - "$dir/arrivals.log" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
span = (int(rows[-1][0]) - int(rows[0][0])) / 1e7
print(f"{len(rows)} frames {sum(int(r[1]) for r in rows)} bytes {span:.4f} s")
PY
done | tee "$dir/runs.txt"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir/runs.txt" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
fps = statistics.median(int(r[0]) / float(r[4]) for r in rows)
mbs = statistics.median(int(r[2]) / float(r[4]) / 1e6 for r in rows)
size = statistics.median(int(r[2]) / int(r[0]) for r in rows)
print(f"median: {fps:.0f} frames/s, {mbs:.0f} MB/s of audio, {size:.0f} bytes a frame")
PY
