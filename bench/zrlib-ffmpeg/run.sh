#!/bin/sh
# Decodes a SECONDS-long 44.1 kHz stereo MP3 and resamples it to 8 kHz S16 stereo on one core: ours
# (zr-media-graph: file source -> resampler -> a writer on /dev/null) beside
# `ffmpeg -threads 1 -i x.mp3 -ar 8000 -f s16le /dev/null` and beside a bare libavcodec decode and
# libswresample loop (bare_decode.c, the same work with nothing around it), alternating, RUNS
# times; prints each run's seconds, the medians as times real time per core, and the medians of
# the per-run ratios (ours over each anchor, in speed).
# Usage: run.sh BUILD_DIR [SECONDS] [RUNS]
set -eu
build=${1:?build dir}; seconds=${2:-300}; runs=${3:-5}
dir=$(mktemp -d /tmp/zr-ffmpeg-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
cc -O2 -o "$dir/bare_decode" "$here/bare_decode.c" \
  $(pkg-config --cflags --libs libavformat libavcodec libswresample libavutil)
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=$seconds:sample_rate=44100" \
  -f lavfi -i "sine=frequency=660:duration=$seconds:sample_rate=44100" -filter_complex amerge -ac 2 \
  -c:a libmp3lame -b:a 192k "$dir/x.mp3"
cat >"$dir/graph.txt" <<G
element src MEDIA_AUDIO_FILE_SOURCE path=$dir/x.mp3
element rs MEDIA_AUDIO_RESAMPLER rate=44100 channels=2 planar=1 sample=FLOAT out_rate=8000 out_channels=2 out_sample=S16
element dst TEST_ENDPOINT write=/dev/null pcm=1 rate=8000 channels=2
link src rs
link rs dst
G
cpu=$(nproc); cpu=$((cpu - 1))
t() { s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$runs"); do
  ours=$(t taskset -c $cpu "$build/bin/zr-media-graph" --timeout 600 "$dir/graph.txt")
  cli=$(t taskset -c $cpu ffmpeg -nostdin -threads 1 -i "$dir/x.mp3" -ar 8000 -f s16le -y /dev/null)
  bare=$(t taskset -c $cpu "$dir/bare_decode" "$dir/x.mp3")
  echo "run $r: ours $ours s, ffmpeg $cli s, bare $bare s"
done | tee "$dir/runs.txt"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir/runs.txt" "$seconds" <<'PY'
import re, statistics, sys
rows = [list(map(float, re.findall(r"([0-9.]+) s", l))) for l in open(sys.argv[1])]
audio = float(sys.argv[2])
for i, name in enumerate(["ours", "ffmpeg", "bare loop"]):
    m = statistics.median(r[i] for r in rows)
    print(f"{name}: median {m:.3f} s, {audio / m:.0f}x real time per core")
print("ratio ours/ffmpeg in speed (median of per-run):", f"{statistics.median(r[1] / r[0] for r in rows):.2f}x")
print("ratio ours/bare loop in speed (median of per-run):", f"{statistics.median(r[2] / r[0] for r in rows):.2f}x")
print("worker overhead over the bare loop (median of per-run, ours/bare - 1 in time):",
      f"{100 * statistics.median(r[0] / r[2] - 1 for r in rows):.0f} %")
PY
