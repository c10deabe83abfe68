#!/bin/sh
# Mixes N files of 48 kHz stereo S16 (60 s each) on one core with ours, ffmpeg amix and sox -m,
# alternating, RUNS times; prints each run's seconds and the medians (tool: samples/s = N x frames x 2
# / seconds). Usage: run.sh BUILD_DIR [N] [RUNS]
set -eu
build=${1:?build dir}; n=${2:-8}; runs=${3:-5}
dir=$(mktemp -d /tmp/zr-mixer-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
files=""
for i in $(seq 1 "$n"); do
  sox -q -n -r 48000 -c 2 -b 16 "$dir/in$i.wav" synth 60 sine $((200 + 100 * i)) gain -20
  files="$files $dir/in$i.wav"
done
ffin=""; for f in $files; do ffin="$ffin -i $f"; done
cpu=$(nproc); cpu=$((cpu - 1))
t() { s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$runs"); do
  ours=$(t taskset -c $cpu "$build/bench/zrlib_mixer_files" /dev/null $files)
  amix=$(t taskset -c $cpu ffmpeg -nostdin -threads 1 -filter_threads 1 $ffin -filter_complex "amix=inputs=$n:normalize=0" -f s16le -y /dev/null)
  soxm=$(t taskset -c $cpu sox -m $files -t raw /dev/null)
  echo "run $r: ours $ours s, amix $amix s, sox -m $soxm s"
done | tee "$dir/runs.txt"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$dir/runs.txt" "$n" <<'PY'
import re, statistics, sys
rows = [list(map(float, re.findall(r"([0-9.]+) s", l))) for l in open(sys.argv[1])]
n = int(sys.argv[2]); samples = n * 60 * 48000 * 2
for i, name in enumerate(["ours", "ffmpeg amix", "sox -m"]):
    m = statistics.median(r[i] for r in rows)
    print(f"{name}: median {m:.3f} s, {samples / m / 1e6:.0f} Msamples/s per core")
print("ratio ours/amix (median of per-run):", f"{statistics.median(r[1] / r[0] for r in rows):.1f}x",
      " ours/sox:", f"{statistics.median(r[2] / r[0] for r in rows):.1f}x")
PY
