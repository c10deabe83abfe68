// The device streams: MEDIA_AUDIO_CAPTURE and MEDIA_AUDIO_RENDER elements opened on an ALSA device,
// each with a worker thread of its own that talks to the PCM.
//
// The element part lives on the "MediaMng" registry like any one-path element; its steps (open,
// close, enable, disable) and its control messages are handed to the worker, which runs them and
// finishes the step (StrmPvdTransPostStateReq). The worker waits in poll() on, in this order of
// priority: the exit sync of "MediaMng", the state event, the queue event, the ready event, the
// device event, and the PCM's own descriptors while it has work for them.
//
// Capture: the open step opens the PCM (non-blocking) and negotiates the format (the requested one
// when the PCM takes it, else the closest; an unset request takes the PCM's); enable starts it;
// each wake sends what was captured, converted to the stream format, as far as the path's credit
// goes. A loopback capture device reads the tap of its render device (what this server renders
// there) instead of a PCM.
// Render: data messages go through a smoothing buffer (jitter and drift) and the converter into the
// PCM; the device starts once the buffer does, an empty device with nothing left is an underrun;
// optional drop-out notices and statistics on a timer; DEFAULT_VOLUME gains are applied in the
// buffer, ENDPOINT_VOLUME ones to the card's mixer. A render open without a format is refused.
//
// A vanishing device gives one RUN_ERROR. Destroying the element signals the worker and joins it
// (the worker never blocks but in its wait), so a stream is freed exactly once, whichever side
// ends first.
//
// Calls: ALSA, the converter, the smoothing buffer, the element frame, the kernel.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/media/media/MediaTypes.h"

// What render streams of a device played, for the loopback capture streams of that device.
struct MediaAlsaTapReader {
  std::vector<uint8_t> Bytes;  // guarded by the tap's lock
  int EventFd = -1;            // readable while bytes wait
  MEDIA_S_AUDIO_FORMAT Format{-1, -1, -1};
};
struct MediaAlsaTap {
  std::mutex Lock;
  std::vector<MediaAlsaTapReader*> Readers;  // guarded by Lock
  MEDIA_S_AUDIO_FORMAT Format{-1, -1, -1};   // of the last render stream that wrote
};
// Appends rendered audio for every reader whose format it has.
void MediaAlsaTapWrite(MediaAlsaTap* tap, const MEDIA_S_AUDIO_FORMAT& format, const uint8_t* data, uint32_t n);

// The devices' Open (resource table position 3).
StrmPvdTrans* MediaAlsaStreamOpen(StrmResource* device, KerMess** request, uint32_t* resultId);
// The device of the stream is gone: the worker reports RUN_ERROR once and lets go of the PCM.
void MediaAlsaStreamDeviceGone(StrmPvdTrans* stream, void* unused);
// Fills the stream classes' tables once (the provider's start).
void MediaAlsaStreamClassesInit();

// Reasons of an open refused by the factory ({OPEN_ERROR, type, reason}).
enum : int32_t {
  MEDIA_ALSA_NO_CONFIG = 1,
  MEDIA_ALSA_FORMAT_NOT_SET = 2,
  MEDIA_ALSA_NO_RENDER_DEVICE = 3,
  MEDIA_ALSA_PCM_NOT_OPENED = 4,  // the PCM refused to open (no such device, busy, its server absent)
};

// Gain to mixer fraction: v in -100000..0 is dB = floor((96 v + 9650000) / 100000) - 96, fraction
// 10^(dB/20) (-100000 gives -96 dB, 0 gives 1).
double MediaAlsaGainToScalar(int32_t gain);
