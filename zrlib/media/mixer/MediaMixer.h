// The audio mixer element (MEDIA_AUDIO_MIXER, 44) and its "Mixer" thread.
//
// A hub: every data link becomes a port; a port whose receiving half is active is an input, one
// whose sending half is active is an output. Inputs (S16 stereo only) are summed with their own
// gain, balance and mute, and every output gets the sum with its gain and the no-clip reduction.
// With ClockMode SYNC the mixer runs on its tick timer and the kernel clock (whole periods due are
// produced even when inputs are short); with OFF it runs at the pace its outputs take data, and
// inputs are active only while an output is.
//
// Opening needs CDRI3_IE_MEDIA_AUDIO_MIXER_CONFIG: without it OPEN_ERROR with NO_CONFIG (11);
// UNSUPPORTED_CLOCK_MODE (10), UNSUPPORTED_SAMPLE_FORMAT (6) and UNSUPPORTED_CHANNEL_LAYOUT (4) for
// what it cannot mix. A step whose kernel clock lies more than a second from the mixer clock reports
// RUN_ERROR with TIME_SHIFT_ERROR (21) once and produces nothing until the clock is back within a
// second.
//
// Calls: the mixer arithmetic (MediaMixerCore.h), the element frame, the stream framework (hub
// shape, data paths), the kernel (timers, threads, ports).
#pragma once

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/mixer/MediaMixerCore.h"

StrmPvdTrans* MediaMixerCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// The "Mixer" thread: own message loop, its registry offering MEDIA_AUDIO_MIXER at the default
// resource, the resource manager found through port 0 (thread type 3).
void MediaMixerThreadDesc(KerThreadDesc* desc);
