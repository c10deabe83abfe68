// ZRF: the framing with which one node's audio stream is played out on other nodes at the same
// wall-clock instant, and the "ZR Framer" thread that hosts its two element types.
//
// The transmitter (MEDIA_AUDIO_ZRF_XMITTER, 46) is a hub: its one input link carries the stream,
// every other link is an output. It stamps each input message with the stream time at which it is
// to be played, keeps the last TimeWindow of the stream, and sends each output ZRF frames (a
// 24-byte header "ZRFX", Sequence, SendTime, PlayTime, then audio) from the position the receiver
// at the other end announced. With TimeWindow 0 it keeps nothing and frames each input message at
// once for every active output. It reports whether its input keeps pace with the wall clock
// (XMITTER_STATS: SYNC within 6 us, UNSYNC from 12 us) and whether each output is in time
// (XMITTER_IO_STATS).
//
// The receiver (MEDIA_AUDIO_ZRF_RECEIVER, 47) is a two-path element: frames come in on its
// secondary side, and each frame's audio goes out on its primary side at PlayTime + ReleasePeriod
// (ClockMode other than OFF) or as fast as its user takes it (OFF). It announces its clock and
// ExpiryPeriod to the transmitter in its activation and every max(ExpiryPeriod, 1000) ms, limits
// its queue to ExpiryPeriod x 1536 bytes (at least 100000), and reports loss, delay, overrun and
// release jitter (STREAM_RX_STATS, JITTER_STATS) every StatsPeriod.
//
// Opening needs the element's configuration (OPEN_ERROR with NO_CONFIG, 11); the transmitter also
// needs a format with a frame size (UNSUPPORTED_SAMPLE_FORMAT, 6).
//
// Times are KerClockNow stamps (100 ns since 1601). Calls: the element frame, the stream
// framework (hub and two-path shapes, data paths), the kernel (timers, threads, ports).
#pragma once

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"

StrmPvdTrans* MediaZrfXmitterCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaZrfReceiverCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// The "ZR Framer" thread: own message loop, its registry offering both types at their default
// resources, the resource manager found through port 0 (thread type 3). The thread waits for the
// kernel clock; given an init block (any), it offers the transmitter only once the clock is set.
void ZrFramerThreadDesc(KerThreadDesc* desc);

// The kernel clock now, in 100 ns.
int64_t MediaZrfNow();

// A receiver's timing from its configuration, whose ExpiryPeriod is corrected in place: at most
// 30000 ms, and ReleasePeriod + 10 when it was below ReleasePeriod.
struct MediaZrfReceiverTiming {
  int64_t ReleasePeriod;  // 100 ns
  int64_t ExpiryPeriod;   // 100 ns
  uint32_t QueueLimit;    // bytes: ExpiryPeriod ms x 1536, at least 100000
  int32_t TickPeriodMs;   // max(ExpiryPeriod, 1000)
};
MediaZrfReceiverTiming MediaZrfReceiverTimingOf(CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG* config);
// Milliseconds until a frame is due (PlayTime + ReleasePeriod, 100 ns); below 2 it is due now.
int64_t MediaZrfReleaseWaitMs(int64_t releasePeriod, int64_t playTime, int64_t now);
