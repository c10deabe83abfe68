/*
 * Buffers and converts the audio that passes between endpoints and the bus. Incoming samples are
 * folded to mono, brought to the bus rate and written to the endpoint's ring, where Ready holds
 * readers off until a cushion has built up. In each tick the bus sums the ready rings first, sinks
 * then read through their own offsets without moving a source, and the consume calls advance or
 * empty the rings last. That order lets several sinks hear the same samples. Ring positions count
 * samples, while Fill and the limits count bytes. An empty Ring marks a stopped upstream.
 */
#include "zrlib/media/avmatrix/MediaAvAudio.h"

#include <algorithm>
#include <cstring>

#include "zrlib/media/media/MediaFormat.h"

namespace {

// With 20 ms ticks this gives the level meter 500 slots.
constexpr uint32_t kMeterWindowMs = 10000;

uint32_t Samples(const MediaAvAudioEndpoint* ep) { return ep->Capacity / 2; }

// Writes everything first and settles the overflow afterwards, so a block longer than the ring
// simply laps it and Write still ends just past the newest sample. The ring must not be empty;
// both callers check that.
void RingWrite(MediaAvAudioEndpoint* ep, const int16_t* samples, uint32_t count) {
  const uint32_t size = Samples(ep);
  for (uint32_t i = 0; i < count; i++) {
    ep->Ring[ep->Write] = samples[i];
    ep->Write = ep->Write + 1 == size ? 0 : ep->Write + 1;
  }
  // Resample may emit a piece of zero samples, and then there is no last one to read.
  if (count) ep->LastWritten = samples[count - 1];
  ep->Fill += count * 2;
  // With a Capacity of 6400 bytes and Fill at 6402, kept is 3200 and Overrun grows by 3202.
  // Cutting to half leaves space, so the next packet does not overflow again at once.
  if (ep->Fill > ep->Capacity) {
    // Overflow: the newest half of the capacity stays.
    const uint32_t kept = ep->Capacity / 2 / ep->FrameBytes * ep->FrameBytes;
    ep->Counters.Overrun += ep->Fill - kept;
    ep->StatsMarked = true;
    ep->Fill = kept;
    // Adding size before subtracting keeps the unsigned value from wrapping: size 3200, Write 100
    // and 1600 kept samples give Read 1700.
    ep->Read = (ep->Write + size - kept / 2) % size;
  }
  // Ready is only set here, never cleared; it stays on below Threshold until a tick finds too
  // little audio.
  if (ep->Fill >= ep->Threshold) ep->Ready = true;
}

// Runs mono samples through a resampler in the pieces its input buffer takes; emit(samples, count)
// receives each piece of output as it is made.
template <typename Emit>
void Resample(MediaResampler* r, const std::vector<int16_t>& in, Emit emit) {
  std::vector<int16_t> out;
  size_t pos = 0;
  while (pos < in.size()) {
    // Buffer sizes are in bytes and halved to samples. A full buffer gives 0, and the run below is
    // then what makes progress.
    const uint32_t room = std::min(r->Capacity - r->Fill, r->MaxInput) / 2;
    const uint32_t take = uint32_t(std::min<size_t>(room, in.size() - pos));
    std::memcpy(r->Buffer + r->Fill, in.data() + pos, size_t{take} * 2);
    r->Fill += take * 2;
    pos += take;
    out.resize(size_t{MediaResamplerOutBytesPerFrame(r)} * (r->Fill / 2) / 2 + 16);
    const uint32_t produced = MediaResamplerRun(r, out.data());
    emit(out.data(), produced / 2);
    if (take == 0 && produced == 0) break;  // cannot happen with a sane configuration; never spin
  }
}

MEDIA_S_AUDIO_FORMAT Mono(int32_t rate) {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16, rate);
  return f;
}

}  // namespace

// Derives all sizes in bytes of whole bus frames. At 8000 Hz with a 20 ms tick, Latency 60 and
// MaxLatency 200, TickBytes is 320, Capacity 3200, Threshold 960 and the marks 640 and 1280; 3200
// holds 960 + 320, so the result is 1. A refused format leaves the endpoint untouched, but a
// failed size check returns 0 with the fields already set.
int MediaAvAudioConfigure(MediaAvAudioEndpoint* ep, const MEDIA_S_AUDIO_FORMAT* format, int32_t busRate,
                          uint32_t tickMs, uint32_t latencyMs, uint32_t maxLatencyMs) {
  if (!format || format->SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16 || format->SampleRate <= 0 || busRate <= 0 ||
      tickMs == 0)
    return 0;
  if (format->ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO &&
      format->ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO)
    return 0;
  ep->Format = *format;
  ep->Bus = Mono(busRate);
  ep->Stereo = format->ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  ep->Resample = format->SampleRate != busRate;
  const uint32_t r = uint32_t(busRate);
  ep->FrameBytes = 2;
  ep->TickMs = tickMs;
  ep->TickBytes = ep->FrameBytes * (tickMs * r / 1000);
  const uint32_t latency = ep->FrameBytes * (latencyMs * r / 1000);
  // The product is 32 bits wide: the matrix's limits of 60000 ms and 48000 Hz give 2,880,000,000,
  // which still fits. Raising either limit needs a wider type.
  ep->Capacity = ep->FrameBytes * (maxLatencyMs * r / 1000);
  // Taking at least one tick also keeps LowMark from going below zero.
  ep->Threshold = std::max(latency, ep->TickBytes);
  ep->LowMark = ep->Threshold - ep->TickBytes;
  ep->HighMark = ep->Threshold + ep->TickBytes;
  ep->UpPacket = MediaAudioFormatConvertBytes(&ep->Bus, format, ep->TickBytes, 268435447);
  ep->UpWindow = MediaAudioFormatConvertBytes(&ep->Bus, format, ep->Capacity, UINT32_MAX);
  return ep->Capacity >= ep->Threshold + ep->TickBytes ? 1 : 0;
}

// Can be called again while running, as happens when a second connection starts on the same
// source. The resampler comes first, so a failure leaves no ring behind.
int MediaAvAudioUpStart(MediaAvAudioEndpoint* ep) {
  if (ep->Resample && !ep->Up) {
    const uint32_t maxFrames = std::max(1u, ep->UpPacket / MediaAudioFormatFrameBytes(&ep->Format));
    const MediaResamplerConfig config = MediaResamplerMatrixConfig(ep->Format.SampleRate, ep->Bus.SampleRate, maxFrames);
    ep->Up = MediaResamplerCreate(&config);
    if (!ep->Up) return 0;
  }
  // Only a new ring resets positions and meter; a running one keeps the audio its other sinks are
  // reading.
  if (ep->Ring.empty()) {
    ep->Ring.assign(Samples(ep), 0);
    ep->Read = ep->Write = ep->Fill = 0;
    ep->Ready = false;
    ep->SinceCheckMs = 0;
    ep->Correction = 0;
    ep->MeanValues.clear();
    ep->MeanNext = ep->MeanCount = 0;
    ep->MeanSum = 0;
  }
  return 1;
}

void MediaAvAudioUpStop(MediaAvAudioEndpoint* ep) {
  MediaResamplerDestroy(ep->Up);
  ep->Up = nullptr;
  ep->Ring.clear();
  ep->Ring.shrink_to_fit();
  ep->Fill = 0;
  ep->Ready = false;
}

void MediaAvAudioUpData(MediaAvAudioEndpoint* ep, const int16_t* samples, uint32_t bytes) {
  if (ep->Ring.empty()) return;
  ep->Counters.UpProcess += bytes;
  std::vector<int16_t> mono;
  // The sum needs 32 bits: 30000 and 30000 make 60000 before halving. The shift rounds down, so 3
  // and -6 give -2.
  if (ep->Stereo) {
    mono.resize(bytes / 4);
    for (size_t i = 0; i < mono.size(); i++)
      mono[i] = int16_t((int32_t{samples[2 * i]} + int32_t{samples[2 * i + 1]}) >> 1);
  } else {
    mono.assign(samples, samples + bytes / 2);
  }
  if (!ep->Up) {
    RingWrite(ep, mono.data(), uint32_t(mono.size()));
    return;
  }
  Resample(ep->Up, mono, [ep](const int16_t* out, uint32_t count) { RingWrite(ep, out, count); });
}

// While the ring is not Ready, nothing is taken and no underrun is counted, so it can fill up to
// Threshold.
uint32_t MediaAvAudioUpConsume(MediaAvAudioEndpoint* ep, uint32_t frames) {
  if (ep->Ring.empty()) return 0;
  uint32_t taken = 0;
  if (ep->Ready) {
    const uint32_t want = frames * ep->FrameBytes;
    taken = std::min(want, ep->Fill);
    ep->Read = (ep->Read + taken / 2) % Samples(ep);
    ep->Fill -= taken;
    // Wanting 320 bytes with 200 in the ring takes 200, counts 120 as Underrun and makes the
    // source wait for a full Threshold again, rather than stutter on every tick.
    if (taken < want) {
      ep->Ready = false;
      ep->Counters.Underrun += want - taken;
      ep->StatsMarked = true;
    }
  }
  if (!ep->Timed) return MediaAudioFormatConvertBytes(&ep->Bus, &ep->Format, taken, UINT32_MAX);

  // Level control: the mean fill over the meter window decides every check interval; the decision
  // moves one frame at each tick until the next check.
  if (ep->MeanValues.empty()) ep->MeanValues.assign(std::max(1u, kMeterWindowMs / ep->TickMs), 0);
  // Once every slot is used, the value about to be overwritten leaves the running sum, so the mean
  // needs no pass over the window.
  if (ep->MeanCount == ep->MeanValues.size())
    ep->MeanSum -= ep->MeanValues[ep->MeanNext];
  else
    ep->MeanCount++;
  ep->MeanValues[ep->MeanNext] = ep->Fill;
  ep->MeanSum += ep->Fill;
  ep->MeanNext = (ep->MeanNext + 1) % ep->MeanValues.size();
  ep->SinceCheckMs += ep->TickMs;
  if (ep->SinceCheckMs >= ep->CheckMs) {
    ep->SinceCheckMs = 0;
    // MeanCount is at least 1 here, since this tick's value has just been added.
    const uint64_t average = ep->MeanSum / ep->MeanCount;
    // With marks 640 and 1280, a mean of 1400 drops frames and 500 repeats them; a mean equal to a
    // mark changes nothing.
    ep->Correction = average > ep->HighMark ? -1 : average < ep->LowMark ? 1 : 0;
  }
  // The oldest frame is skipped. At 8000 Hz and 20 ms ticks the correction is at most one frame in
  // 160.
  if (ep->Fill >= ep->FrameBytes && ep->Correction < 0) {
    ep->Read = (ep->Read + 1) % Samples(ep);
    ep->Fill -= ep->FrameBytes;
    ep->Counters.FramesDropped++;
  } else if (ep->Fill >= ep->FrameBytes && ep->Correction > 0) {
    const int16_t again = ep->LastWritten;
    RingWrite(ep, &again, 1);
    ep->Counters.FramesRepeated++;
  }
  return 0;
}

int MediaAvAudioDownStart(MediaAvAudioEndpoint* ep) {
  if (ep->Resample && !ep->Down) {
    // Twice a tick's frames, because a late matrix tick may run two periods at once.
    const MediaResamplerConfig config =
        MediaResamplerMatrixConfig(ep->Bus.SampleRate, ep->Format.SampleRate, std::max(1u, ep->TickBytes / 2) * 2);
    ep->Down = MediaResamplerCreate(&config);
    if (!ep->Down) return 0;
  }
  return 1;
}

void MediaAvAudioDownStop(MediaAvAudioEndpoint* ep) {
  MediaResamplerDestroy(ep->Down);
  ep->Down = nullptr;
}

// Reads the source without changing it and returns the bus frames used, which can differ from the
// frames appended when a resampler is in between.
uint32_t MediaAvAudioDownProduceFrom(MediaAvAudioEndpoint* ep, const MediaAvAudioEndpoint* source,
                                     const MediaAvAudioEndpoint* mixMinus, uint32_t offset, uint32_t frames,
                                     uint32_t room, std::vector<int16_t>* out) {
  const uint32_t roomFrames = MediaAudioFormatConvertBytes(&ep->Format, &ep->Bus, room, UINT32_MAX) / ep->FrameBytes;
  uint32_t k = std::min(frames, roomFrames);
  // Sums are formed in 32 bits (the bus delivers its sums unclamped) and clamped once.
  std::vector<int16_t> block;
  const bool sourceReady = source && source->Ready && (source->IsBus ? !source->BusRing.empty() : !source->Ring.empty());
  if (sourceReady) {
    const uint32_t readable = source->Fill / source->FrameBytes;
    // Guards the unsigned subtraction: 160 readable frames at offset 120 leave 40, at offset 200
    // none.
    k = std::min(k, readable > offset ? readable - offset : 0);
    std::vector<int32_t> wide(k);
    const uint32_t size = uint32_t(source->IsBus ? source->BusRing.size() : source->Ring.size());
    for (uint32_t i = 0; i < k; i++) {
      const uint32_t at = (source->Read + offset + i) % size;
      wide[i] = source->IsBus ? source->BusRing[at] : source->Ring[at];
    }
    // Uses the same Read position and length as the bus sum did, so the listener's own samples
    // cancel exactly. This holds only until the source is consumed.
    if (mixMinus && mixMinus->Ready && !mixMinus->Ring.empty()) {
      const uint32_t own = mixMinus->Fill / mixMinus->FrameBytes;
      const uint32_t m = std::min(k, own > offset ? own - offset : 0);
      const uint32_t msize = uint32_t(mixMinus->Ring.size());
      for (uint32_t i = 0; i < m; i++) wide[i] -= mixMinus->Ring[(mixMinus->Read + offset + i) % msize];
    }
    block.resize(k);
    // Clamping must follow the subtraction: a sum of 45000 less an own 20000 is 25000, but clamped
    // first it would come out as 12767.
    for (uint32_t i = 0; i < k; i++) block[i] = int16_t(std::clamp(wide[i], -32768, 32767));
  } else {
    block.assign(k, 0);
  }
  // Muting after k is settled keeps the reading position moving as if the sound were sent.
  if (ep->Muted) std::fill(block.begin(), block.end(), 0);

  std::vector<int16_t> own;
  if (ep->Down) {
    Resample(ep->Down, block, [&own](const int16_t* out, uint32_t count) { own.insert(own.end(), out, out + count); });
  } else {
    own = std::move(block);
  }
  const size_t before = out->size();
  for (int16_t s : own) {
    out->push_back(s);
    if (ep->Stereo) out->push_back(s);
  }
  ep->Counters.DownProcess += (out->size() - before) * 2;
  ep->StatsMarked = true;
  return k;
}

// Serves a whole tick in one call. Frames left over count as Congestion whether room or source
// audio ran short: 160 asked and 100 produced adds 120 bytes.
void MediaAvAudioDownProduce(MediaAvAudioEndpoint* ep, const MediaAvAudioEndpoint* source,
                             const MediaAvAudioEndpoint* mixMinus, uint32_t frames, uint32_t room,
                             std::vector<int16_t>* out) {
  const uint32_t k = MediaAvAudioDownProduceFrom(ep, source, mixMinus, 0, frames, room, out);
  ep->Counters.Congestion += uint64_t{frames - k} * ep->FrameBytes;
}

bool MediaAvAudioStatsDue(MediaAvAudioEndpoint* ep, int64_t nowMs) {
  // A mark seen at 1000 sets the due time to 31000; later marks do not move it.
  if (ep->StatsMarked && ep->StatsDueMs == 0) ep->StatsDueMs = nowMs + kStatsIntervalMs;
  ep->StatsMarked = false;
  if (ep->StatsDueMs == 0 || nowMs < ep->StatsDueMs) return false;
  ep->StatsDueMs = 0;
  return true;
}

MEDIA_S_AV_MATRIX_ENDPOINT_STATS MediaAvAudioStatsTake(MediaAvAudioEndpoint* ep, bool upstreamOnly) {
  MediaAvAudioCounters& c = ep->Counters;
  MEDIA_S_AV_MATRIX_ENDPOINT_STATS s{{c.UpProcess, c.Overrun, c.Underrun}, {c.DownProcess, c.Congestion}};
  // FramesDropped and FramesRepeated are not in the record and keep running.
  c.UpProcess = c.Overrun = c.Underrun = 0;
  if (!upstreamOnly) c.DownProcess = c.Congestion = 0;
  return s;
}

// Call this before the endpoint is overwritten or deleted: Up and Down are plain pointers that
// nothing else releases. The endpoint itself stays with its owner.
void MediaAvAudioDestroy(MediaAvAudioEndpoint* ep) {
  MediaAvAudioUpStop(ep);
  MediaAvAudioDownStop(ep);
}

// Frames take 4 bytes here, so 8000 Hz, 20 ms and 200 ms give a Capacity of 6400, 1600 sums and a
// TickBytes of 640. There is no start threshold, only room for one tick.
int MediaAvBusConfigure(MediaAvAudioEndpoint* bus, int32_t busRate, uint32_t tickMs, uint32_t maxLatencyMs) {
  if (busRate <= 0 || tickMs == 0) return 0;
  bus->IsBus = true;
  bus->Bus = Mono(busRate);
  bus->Format = bus->Bus;
  bus->TickMs = tickMs;
  bus->FrameBytes = 4;
  bus->Capacity = maxLatencyMs * uint32_t(busRate) / 1000 * 4;
  bus->TickBytes = tickMs * uint32_t(busRate) / 1000 * 4;
  bus->BusRing.assign(bus->Capacity / 4, 0);
  bus->Read = bus->Write = bus->Fill = 0;
  bus->Ready = false;
  return bus->Capacity >= bus->TickBytes ? 1 : 0;
}

// Must run before the sinks produce and before the sources are consumed.
void MediaAvBusProduce(MediaAvAudioEndpoint* bus, const MediaAvAudioEndpoint* const* sources, uint32_t count,
                       uint32_t frames) {
  const uint32_t size = uint32_t(bus->BusRing.size());
  const uint32_t n = std::min(frames, size);
  for (uint32_t i = 0; i < n; i++) bus->BusRing[(bus->Write + i) % size] = 0;
  for (uint32_t s = 0; s < count; s++) {
    const MediaAvAudioEndpoint* src = sources[s];
    if (!src || !src->Ready || src->Ring.empty()) continue;
    // A source that runs short adds what it has; the rest of the tick keeps the other sources'
    // sums.
    const uint32_t k = std::min(n, src->Fill / src->FrameBytes);
    const uint32_t srcSize = uint32_t(src->Ring.size());
    for (uint32_t i = 0; i < k; i++) bus->BusRing[(bus->Write + i) % size] += src->Ring[(src->Read + i) % srcSize];
  }
  bus->Write = (bus->Write + n) % size;
  bus->Fill = std::min(bus->Fill + n * 4, bus->Capacity);
  // Set even when no source was ready, so listeners get silence from the bus.
  bus->Ready = true;
}

// Resetting the positions is enough, since the next produce zeroes the region before adding to it.
void MediaAvBusConsume(MediaAvAudioEndpoint* bus) {
  bus->Read = bus->Write = bus->Fill = 0;
  bus->Ready = false;
}
