// The AV matrix's audio endpoint core: the ring that holds an endpoint's upstream at the bus format
// (16-bit mono at the bus rate), stereo folding and resampling on the way in, the level control
// that drops or repeats single frames, and the downstream produced each tick from a source ring
// less a mix-minus ring, converted back to the endpoint's format.
//
// The matrix element around it calls these from its tick and data hooks, on its hosting thread.
// Calls: zrlib/media/dsp (resampler), zrlib/media/media (formats).
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/media/dsp/MediaResampler.h"
#include "zrlib/media/avmatrix/MediaAvMatrixTypes.h"
#include "zrlib/media/media/MediaTypes.h"

struct MediaAvAudioCounters {
  uint64_t UpProcess = 0;    // bytes received
  uint64_t Overrun = 0;      // bytes dropped at overflow
  uint64_t Underrun = 0;     // bytes missing at consumption
  uint64_t DownProcess = 0;  // bytes sent
  uint64_t Congestion = 0;   // bytes not sent for lack of room
  uint64_t FramesDropped = 0;
  uint64_t FramesRepeated = 0;
};

struct MediaAvAudioEndpoint {
  MEDIA_S_AUDIO_FORMAT Format{};  // the endpoint's own (S16, mono or stereo)
  MEDIA_S_AUDIO_FORMAT Bus{};     // S16 mono at the bus rate
  bool Stereo = false;
  bool Resample = false;
  bool Muted = false;
  bool IsBus = false;  // the audio bus: its ring holds 32-bit sums
  std::vector<int32_t> BusRing;
  // Sizes in bytes of the bus format.
  uint32_t FrameBytes = 2;
  uint32_t TickBytes = 0;
  uint32_t Threshold = 0;
  uint32_t LowMark = 0;
  uint32_t HighMark = 0;
  uint32_t Capacity = 0;
  uint32_t TickMs = 0;
  // Upstream packet and window in the endpoint's format.
  uint32_t UpPacket = 0;
  uint32_t UpWindow = 0;
  // Ring.
  std::vector<int16_t> Ring;  // Capacity / 2 samples once started
  uint32_t Read = 0;          // sample index
  uint32_t Write = 0;
  uint32_t Fill = 0;  // bytes
  bool Ready = false;
  int16_t LastWritten = 0;
  MediaResampler* Up = nullptr;
  MediaResampler* Down = nullptr;
  // Level control.
  bool Timed = true;  // the upstream has a clock: corrected by frames, not paced by acknowledgements
  // Mean fill over the last 10 s, one value per tick.
  std::vector<uint32_t> MeanValues;
  size_t MeanNext = 0;
  size_t MeanCount = 0;
  uint64_t MeanSum = 0;
  uint32_t CheckMs = 200;
  uint32_t SinceCheckMs = 0;
  int Correction = 0;  // -1 drop, +1 repeat one frame per tick until the next check
  MediaAvAudioCounters Counters;
  // Statistics: marked by an overrun, an underrun or a downstream produce; due 30 s after the first
  // mark (0: not due).
  bool StatsMarked = false;
  int64_t StatsDueMs = 0;
};

constexpr int64_t kStatsIntervalMs = 30000;

// Sizes from the tick period and the matrix's Latency and MaxLatency (ms). 0 when a format is not
// S16 with one or two channels and a rate.
int MediaAvAudioConfigure(MediaAvAudioEndpoint* ep, const MEDIA_S_AUDIO_FORMAT* format, int32_t busRate,
                          uint32_t tickMs, uint32_t latencyMs, uint32_t maxLatencyMs);
// Ring and upstream resampler; 0 when the resampler cannot be made.
int MediaAvAudioUpStart(MediaAvAudioEndpoint* ep);
void MediaAvAudioUpStop(MediaAvAudioEndpoint* ep);
// Audio the endpoint's peer sent, in the endpoint's format.
void MediaAvAudioUpData(MediaAvAudioEndpoint* ep, const int16_t* samples, uint32_t bytes);
// End of a tick: frames taken out of the ring, underrun counting and the level control. Returns the
// bytes to acknowledge upstream (in the endpoint's format) for an upstream without clock.
uint32_t MediaAvAudioUpConsume(MediaAvAudioEndpoint* ep, uint32_t frames);
// Downstream resampler; 0 when it cannot be made.
int MediaAvAudioDownStart(MediaAvAudioEndpoint* ep);
void MediaAvAudioDownStop(MediaAvAudioEndpoint* ep);
// One tick's downstream of frames bus frames from source less mixMinus (either may be null or not
// ready: silence, or nothing taken out), at most room bytes of the endpoint's format; appended to
// out. A muted endpoint sends silence. Unspent budget counts as congestion.
void MediaAvAudioDownProduce(MediaAvAudioEndpoint* ep, const MediaAvAudioEndpoint* source,
                             const MediaAvAudioEndpoint* mixMinus, uint32_t frames, uint32_t room,
                             std::vector<int16_t>* out);
// One message's worth of a tick: from `offset` frames into this tick's source (and mix-minus)
// audio, at most frames bus frames and room bytes of the endpoint's format, appended to out.
// Returns the bus frames taken (0 when the source has no more this tick or room is too small);
// counts no congestion, which the caller counts once per tick.
uint32_t MediaAvAudioDownProduceFrom(MediaAvAudioEndpoint* ep, const MediaAvAudioEndpoint* source,
                                     const MediaAvAudioEndpoint* mixMinus, uint32_t offset, uint32_t frames,
                                     uint32_t room, std::vector<int16_t>* out);
void MediaAvAudioDestroy(MediaAvAudioEndpoint* ep);
// At a tick: true once 30 s have passed since the first overrun, underrun or downstream produce
// after the statistics were last due (the due time is cleared then).
bool MediaAvAudioStatsDue(MediaAvAudioEndpoint* ep, int64_t nowMs);
// The counters for a statistics record; they restart (the downstream ones too unless upstreamOnly).
MEDIA_S_AV_MATRIX_ENDPOINT_STATS MediaAvAudioStatsTake(MediaAvAudioEndpoint* ep, bool upstreamOnly);

// The audio bus: mono at the bus rate, its ring of 32-bit sums sized by MaxLatency.
int MediaAvBusConfigure(MediaAvAudioEndpoint* bus, int32_t busRate, uint32_t tickMs, uint32_t maxLatencyMs);
// One tick: the region at the write position is cleared and every ready source's readable audio
// (up to frames, through a private cursor) is added into the sums.
void MediaAvBusProduce(MediaAvAudioEndpoint* bus, const MediaAvAudioEndpoint* const* sources, uint32_t count,
                       uint32_t frames);
// End of the tick: the bus starts the next one from silence.
void MediaAvBusConsume(MediaAvAudioEndpoint* bus);
