#!/bin/sh
# Real-time pace of the "Mixer" thread on the kernel: zr-media-graph --own-threads runs a clocked
# mixer (10 ms period, 48 kHz stereo S16) with INPUTS paced readers and OUTPUTS writers, as the
# server would. Printed per run: the output rate (audio seconds per wall second), the lag of each
# output block behind the clock (arrival minus first arrival plus the audio before it: median, p99,
# max, and its drift from the first to the last second), the mixer's tick-interval histogram
# (MIXER_STATS: <=5, <=10, <=20, <=30, <=50, <=100, >100 ms), the process's CPU seconds per audio
# second, and (with perf) the share of the samples spent in the mixer's own work (its mixing, gain,
# level and smoothing-buffer functions; not the kernel messages to and from its peers).
# Usage: mixer-pace.sh BUILD_DIR [SECONDS] [INPUTS] [OUTPUTS]
set -eu
build=${1:?build dir}; seconds=${2:-20}; inputs=${3:-64}; outputs=${4:-8}
dir=$(mktemp -d /tmp/zr-mixer-pace-XXXXXX)
trap 'rm -rf "$dir"' EXIT
sox -q -n -r 48000 -c 2 -b 16 "$dir/in.wav" synth $((seconds + 2)) sine 440 gain -40
{
  echo "element mix MEDIA_AUDIO_MIXER clock=sync period=10 rate=48000"
  i=0; while [ $i -lt "$inputs" ]; do
    echo "element in$i TEST_ENDPOINT read=$dir/in.wav paced=10"; echo "link in$i mix"; i=$((i + 1)); done
  o=0; while [ $o -lt "$outputs" ]; do
    echo "element out$o TEST_ENDPOINT write=$dir/out$o.wav seconds=$seconds timing=$dir/out$o.log"
    echo "link mix out$o"; o=$((o + 1)); done
} > "$dir/graph.txt"
perf=""
if command -v perf >/dev/null 2>&1; then perf="perf record -q -F 999 -o $dir/perf.data --"; fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$build/bin/zr-media-graph" "$dir" "$seconds" "$outputs" "$perf" <<'PY'
import re, resource, statistics, subprocess, sys
tool, d, seconds, outputs, perf = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
cmd = perf.split() + [tool, "--own-threads", "--timeout", str(seconds + 60), f"{d}/graph.txt"]
out = subprocess.run(cmd, capture_output=True, text=True)
if out.returncode != 0:
    sys.exit(out.stdout + out.stderr)
use = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = use.ru_utime + use.ru_stime
rates, lags, drifts = [], [], []
for o in range(outputs):
    rows = [tuple(map(int, l.split())) for l in open(f"{d}/out{o}.log")]
    t0, frames, first, last, end = rows[0][0], 0, [], [], rows[0][0]
    for t, n in rows:
        if frames >= seconds * 48000:
            break
        lag = (t - t0 - frames * 10000000 // 48000) / 1e4  # ms
        lags.append(lag)
        if frames < 48000:
            first.append(lag)
        elif frames >= (seconds - 1) * 48000:
            last.append(lag)
        frames, end = frames + n // 4, t
    # Audio handed on per wall second, from the first block's arrival to the last one's.
    rates.append((frames - n // 4) / 48000 / ((end - t0) / 1e7))
    drifts.append(statistics.median(last) - statistics.median(first))
lags.sort()
hist = [0] * 7
for m in re.finditer(r"MIXER_STATS((?: \d+){7})", out.stdout):
    for i, v in enumerate(m.group(1).split()):
        hist[i] += int(v)
print(f"output rate (audio s per wall s): min {min(rates):.4f} max {max(rates):.4f}")
print(f"block lag ms: median {statistics.median(lags):.2f} p99 {lags[int(0.99 * len(lags))]:.2f} max {lags[-1]:.2f}; "
      f"drift first to last second: max {max(drifts):.2f} ms")
print(f"tick intervals (<=5 <=10 <=20 <=30 <=50 <=100 >100 ms): {' '.join(map(str, hist))}")
print(f"process CPU: {cpu:.2f} s for {seconds + 2} s of audio per input = {cpu / (seconds + 2):.3f} s per audio second "
      f"(64 readers, mixer, 8 writers, kernel{', perf' if perf else ''})")
if perf:
    rep = subprocess.run(["perf", "report", "-q", "-i", f"{d}/perf.data", "--no-children", "--sort", "symbol",
                          "--stdio"], capture_output=True, text=True).stdout
    own = r"MediaMixer\w*|MediaSmoothBuffer\w*|\(anonymous namespace\)::(?:MixBlock|MixPort|TakeFrames|SendLevels)\b"
    share = sum(float(m.group(1)) for m in re.finditer(r"^\s*([\d.]+)%.*(?:" + own + ")", rep, re.M))
    print(f"perf: {share:.1f} % of the process's samples in the mixer's own work (mixing, gains, levels, "
          f"smoothing buffers) = "
          f"{share / 100 * cpu / (seconds + 2) * 1000:.1f} ms CPU per audio second")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
