// MediaSmoothBuffer: the jitter and drift buffer between an audio producer that delivers data
// messages at its own pace and a consumer that takes audio on its own clock.
//  - Queue mode keeps the messages and hands them out as they came.
//  - Correcting mode (CORRECT) copies into a ring and keeps the fill level near Mean by inserting or
//    removing single frames at a controlled rate (the write kernels glide over one sample), so a
//    producer clock slightly off the consumer clock neither overflows nor drains the buffer.
//  - SYNC_WALL_CLOCK (with CORRECT) starts playback at the instant a sender's wall clock names.
// It also applies a fixed output gain and keeps statistics.
//
// The record is embedded in its owner. Every operation takes the owner's lock (Lock) while it
// touches the record and releases it around sample copies, so a producer thread (Put) and a
// consumer thread (TakeConsumed, Get, GetMess) never wait for each other's copies. SetGain runs
// without the lock, on the thread that runs the buffer. No operation fails: bad input counts as
// Overrun, starvation as Underrun.
//
// Usage (correcting mode):
//   std::mutex lock;  MediaSmoothBuffer b;  MediaSmoothBufferInit(&b, &lock);
//   MediaSmoothBufferConfigure(&b, &config);
//   producer: ack = MediaSmoothBufferPut(&b, dataMessage);
//   consumer: MediaSmoothBufferTakeConsumed(&b, heldBytes, &running); MediaSmoothBufferGet(&b, out, n);
//   owner:    MediaSmoothBufferFree(&b);
#pragma once

#include <cstdint>
#include <mutex>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/core/filering/KerFileRing.h"
#include "zrlib/media/media/MediaSample.h"
#include "zrlib/media/media/MediaTypes.h"

enum : uint32_t {
  MEDIA_SMOOTH_END = 1,  // the producer announced the end of the stream
  MEDIA_SMOOTH_RUNNING = 2,
  MEDIA_SMOOTH_STATS_STARTED = 4,
  MEDIA_SMOOTH_PAD_OWED = 8,  // silence is owed to the consumer
};

struct MediaSmoothBuffer {
  std::mutex* Lock;  // the owner's; guards every field below except the gain
  MEDIA_S_AUDIO_FORMAT Format;
  uint32_t FrameBytes;
  uint32_t MaxChunk;
  uint32_t ExtraRoom;
  uint32_t RingSize;
  uint32_t Size;
  uint32_t Mean;
  uint32_t StartThreshold;
  int32_t StopThreshold;  // -1: never stops
  uint32_t StartPadding;
  uint32_t StopPadding;
  uint32_t DeviationThreshold;
  int32_t CorrectionPreset;
  uint32_t Flags;
  int32_t MaxShift;
  int32_t MaxCorrection;
  uint32_t StepBytes;
  uint32_t StepBytes1024;
  uint64_t WallClock;     // 100-ns units; 0 = none
  int64_t WallClockMs;    // KerTimeMs when it arrived
  KerList Queue;          // queue mode: data messages
  StrmDataReader Reader;  // queue mode: the message being read
  uint32_t State;         // MEDIA_SMOOTH_*
  uint8_t* RingStart;
  uint8_t* RingEnd;
  uint8_t* ReadPos;
  uint8_t* WritePos;  // the write kernels' state holds the position the next copy writes to
  uint32_t Buffered;
  uint32_t Consumed;
  uint32_t DroppedMeanwhile;
  const uint8_t* ReadingPos;  // ring bytes a reader copies outside the lock (ReadingLen 0: none)
  uint32_t ReadingLen;
  uint32_t PadBytes;
  KerRateMeter LevelMeter;
  KerRateMeter CorrectionMeter;
  int32_t Correction;  // the correction applied (integral and proportional parts)
  int32_t Integral;    // the integral part of the controller
  uint32_t Lead;
  uint32_t Interval;
  uint32_t Countdown;
  MediaSmoothWriteKernel WriteKernel;
  MediaSmoothKernelState Kernel;
  int32_t WindowsLeft;
  MediaSmoothGainKernel GainKernel;
  MediaSmoothGain Gain;
  uint32_t Overrun;
  uint32_t Underrun;
  uint32_t Resync;
  uint64_t DelaySum;  // microseconds
  uint32_t DelayCount;
};

void MediaSmoothBufferInit(MediaSmoothBuffer* b, std::mutex* lock);
// Applies a configuration (buffered audio is discarded); writes the effective LevelMeanTime and
// CorrectionMeanTime back into config.
void MediaSmoothBufferConfigure(MediaSmoothBuffer* b, MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG* config);
// Frees the ring, the meters and anything queued.
void MediaSmoothBufferFree(MediaSmoothBuffer* b);
// Stores one data message (the buffer takes the caller's reference). Returns the bytes the owner may
// acknowledge now: all of them in correcting mode and for rejected messages, 0 in queue mode.
uint32_t MediaSmoothBufferPut(MediaSmoothBuffer* b, KerMess* m);
uint32_t MediaSmoothBufferTakeConsumed(MediaSmoothBuffer* b, uint32_t lead, int* running);
uint32_t MediaSmoothBufferGet(MediaSmoothBuffer* b, uint8_t* dst, uint32_t n);
KerMess* MediaSmoothBufferGetMess(MediaSmoothBuffer* b);
void MediaSmoothBufferStart(MediaSmoothBuffer* b, uint32_t padding);  // caller holds the lock
void MediaSmoothBufferUnderrun(MediaSmoothBuffer* b);
uint32_t MediaSmoothBufferFlush(MediaSmoothBuffer* b);
// End of stream: returns the bytes to withdraw from the producer's acknowledgement.
uint32_t MediaSmoothBufferDrain(MediaSmoothBuffer* b);
void MediaSmoothBufferGetStats(MediaSmoothBuffer* b, MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS* stats);
void MediaSmoothBufferSetGain(MediaSmoothBuffer* b, int32_t gain);
// Fill level used by every decision: Buffered + Lead while running, else 0 (caller holds the lock).
uint32_t MediaSmoothBufferLevel(const MediaSmoothBuffer* b);
