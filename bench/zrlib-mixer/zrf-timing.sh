#!/bin/sh
# ZRF timing on zr-media-graph and the kernel clock, in one process:
#  1. One transmitter, three clocked receivers (release 200 ms, expiry 500 ms) and a tap: a paced
#     counter stream (8 kHz S32 mono, each sample its own number) goes through the transmitter; the
#     tap records the raw frames (their headers give each sample's PlayTime), each receiver's writer
#     logs when every message arrived. Printed: release lateness per receiver (arrival minus
#     PlayTime + ReleasePeriod: median, p99, max, and the earliest), and the alignment of the
#     receivers' outputs as the peak of the cross-correlation of their recorded signals placed on
#     the clock (0.125 ms steps).
#     Beside it, the machine's floor: how late a real-time thread sleeping 1 ms wakes, and the steal.
#  2. Two receivers (expiry 500 and 2500 ms) fed by readers that log every timing announcement the
#     receiver sends them: the interval between the periodic announcements (the tick period,
#     max(expiry, 1000) ms).
# Usage: zrf-timing.sh BUILD_DIR [SECONDS]   (SECONDS of stream recorded per receiver, default 20)
set -eu
build=${1:?build dir}; seconds=${2:-20}
graph_tool="$build/bin/zr-media-graph"
dir=$(mktemp -d /tmp/zr-zrf-timing-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fmt="pcm=1 rate=8000 channels=1 sample=S32"

python3 - "$dir/counter.raw" $((seconds + 3)) <<'PY'
import struct, sys
n = 8000 * int(sys.argv[2])
open(sys.argv[1], "wb").write(struct.pack("<%di" % n, *range(n)))
PY
{
  echo "element tx MEDIA_AUDIO_ZRF_XMITTER rate=8000 channels=1 sample=S32 window=2000"
  echo "element src TEST_ENDPOINT read=$dir/counter.raw $fmt paced=10"
  echo "link src tx"
  echo "element tap TEST_ENDPOINT write=$dir/tap.raw $fmt timing=$dir/tap.log"
  echo "link tx tap"
  for n in 1 2 3; do
    echo "element rx$n MEDIA_AUDIO_ZRF_RECEIVER clock=sync release=200 expiry=500"
    echo "element out$n TEST_ENDPOINT write=$dir/out$n.raw $fmt timing=$dir/out$n.log seconds=$seconds"
    echo "link tx rx$n.secondary"
    echo "link rx$n.primary out$n"
  done
} > "$dir/timing.txt"

# The announcement run has no end of its own (a receiver keeps the empty request of its feed while it
# holds anything): it runs until its timeout (exit status 3).
ann_seconds=12
: > "$dir/empty.raw"
{
  for e in 500 2500; do
    echo "element feed$e TEST_ENDPOINT read=$dir/empty.raw $fmt controls=$dir/ann$e.log"
    echo "element rxa$e MEDIA_AUDIO_ZRF_RECEIVER clock=sync release=100 expiry=$e"
    echo "element sink$e TEST_ENDPOINT write=$dir/sink$e.raw $fmt"
    echo "link feed$e rxa$e.secondary"
    echo "link rxa$e.primary sink$e"
  done
} > "$dir/announce.txt"

# The machine's own floor, measured beside the graph for as long: a real-time thread (as the kernel's
# timer thread runs beside audio threads) sleeping 1 ms at a time, how late it wakes; and the share of
# processor time the host took from this machine (steal, /proc/stat).
python3 - "$dir/floor.txt" $((seconds + 3)) <<'PY' &
import os, sys, time
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_min(os.SCHED_FIFO) + 10))
    kind = "real-time"
except OSError:
    kind = "time-sharing"
late, end = [], time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    t = time.monotonic()
    time.sleep(0.001)
    late.append((time.monotonic() - t - 0.001) * 1000)
late.sort()
with open(sys.argv[1], "w") as f:
    f.write(f"floor: a {kind} thread sleeping 1 ms wakes late by p99 {late[int(0.99 * len(late))]:.3f} ms, "
            f"max {late[-1]:.3f} ms, over 2 ms {sum(x > 2 for x in late) * 100 / len(late):.2f} % "
            f"of {len(late)} wake-ups\n")
PY
floor=$!
stat_before=$(head -1 /proc/stat)
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$graph_tool" --own-threads --timeout $((seconds + 60)) "$dir/timing.txt" > "$dir/timing.out"
stat_after=$(head -1 /proc/stat)
wait $floor
status=0
"$graph_tool" --own-threads --timeout $ann_seconds "$dir/announce.txt" > "$dir/announce.out" 2>&1 || status=$?
[ $status -eq 3 ] || { cat "$dir/announce.out"; exit 1; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$dir/floor.txt"
python3 -c "import sys; a, b = ([int(x) for x in l.split()[1:]] for l in sys.argv[1:]); d = [y - x for x, y in zip(a, b)]
print(f'steal: {d[7] * 100 / sum(d):.1f} % of the processor time during the timing run')" "$stat_before" "$stat_after"

python3 - "$dir" <<'PY'
import statistics, struct, sys
d = sys.argv[1]
RATE, UNIT = 8000, 10000000 // 8000        # 100-ns units per sample
RELEASE = 200 * 10000

def messages(name):
    """(arrival, bytes of the message) in order, and the file's bytes."""
    rows = [tuple(map(int, l.split())) for l in open(f"{d}/{name}.log")]
    return rows, open(f"{d}/{name}.raw", "rb").read()

# Each tap message is one frame: 24-byte header (ZRFX, Sequence, SendTime, PlayTime), then samples.
rows, data = messages("tap")
origins, at = [], 0
for _, n in rows:
    play = struct.unpack_from("<Q", data, at + 16)[0]
    if n > 24:
        first = struct.unpack_from("<i", data, at + 24)[0]
        origins.append(play - first * UNIT)  # PlayTime of sample 0
    at += n
origin = statistics.median(origins)
spread = (max(origins) - min(origins)) / 1e4
print(f"tap: {len(origins)} frames, PlayTime of sample 0 constant within {spread:.3f} ms")

def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]

timelines, lateness_all = [], []
for r in (1, 2, 3):
    rows, data = messages(f"out{r}")
    late, timeline, at = [], {}, 0
    for arrival, n in rows:
        if at + 4 > len(data):
            break
        first = struct.unpack_from("<i", data, at)[0]
        late.append((arrival - (origin + first * UNIT + RELEASE)) / 1e4)
        # The message's samples on the clock grid (0.125 ms), from its arrival on.
        step = arrival // UNIT
        for k in range(min(n, len(data) - at) // 4):
            timeline[step + k] = struct.unpack_from("<i", data, at + 4 * k)[0]
        at += n
    timelines.append(timeline)
    lateness_all += late
    print(f"receiver {r}: {len(late)} releases, lateness ms median {statistics.median(late):.3f} "
          f"p99 {pct(late, 0.99):.3f} max {max(late):.3f} earliest {min(late):.3f}")
print(f"all: lateness ms median {statistics.median(lateness_all):.3f} p99 {pct(lateness_all, 0.99):.3f} "
      f"max {max(lateness_all):.3f}; within 2 ms: "
      f"{sum(1 for x in lateness_all if abs(x) <= 2) * 100 / len(lateness_all):.2f} %")

# Cross-correlation of receiver 1 with 2 and 3: the signal is a pseudo-random +/-1 per sample number
# (a sharp peak), placed where each receiver played it; lags up to +/-20 ms.
def sign(n):
    return 1 if (n * 2654435761 >> 7) & 1 else -1
def xcorr(a, b, maxlag=160):
    steps = sorted(set(a) & set(range(min(b) - maxlag, max(b) + maxlag)))
    sa = {t: sign(v) for t, v in a.items()}
    sb = {t: sign(v) for t, v in b.items()}
    best = None
    for lag in range(-maxlag, maxlag + 1):
        c = sum(sa[t] * sb.get(t + lag, 0) for t in steps)
        if best is None or c > best[1]:
            best = (lag, c)
    return best[0] / 8.0, best[1] / len(steps)
for r in (2, 3):
    lag, peak = xcorr(timelines[0], timelines[r - 1])
    print(f"alignment receiver 1 vs {r}: correlation peak at {lag:+.3f} ms (normalised height {peak:.2f})")

for e in (500, 2500):
    times = [int(l.split()[0]) for l in open(f"{d}/ann{e}.log")]
    gaps = [(b - a) / 1e4 for a, b in zip(times[1:], times[2:])]  # the first is in the activation
    print(f"announcements, expiry {e} ms: {len(times)} (first in the activation), periodic interval ms "
          f"median {statistics.median(gaps):.1f} min {min(gaps):.1f} max {max(gaps):.1f}")
PY
