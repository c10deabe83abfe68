// The requests zr-media-graph builds for the self-driven sources from their configuration keys:
// the tone player (MEDIA_PBX_PG_TONE_PLAYER), the generator (MEDIA_AUDIO_GENERATOR) and the test
// signals (MEDIA_AUDIO_CAPTURE at a test-signal address); the mixer (MEDIA_AUDIO_MIXER) the WAVE element (MEDIA_WAVE) and the ZRF
// transmitter and receiver (MEDIA_AUDIO_ZRF_XMITTER, MEDIA_AUDIO_ZRF_RECEIVER).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/media/tool/Graph.h"

namespace mediagraph {

// Builds the request of a source kind into slot (without address and name); false for other kinds.
bool BuildSourceRequest(KerMess** slot, const GraphElement& element, int32_t type);

// The whole number of a key: otherwise when the key is absent, -1 when its value is not a number.
long Number(const GraphElement& e, const char* key, long otherwise);
// The PCM format of rate=, channels= and sample= (8000, 1, S16 by default); an unusable value gives
// -1, which the element refuses.
MEDIA_S_AUDIO_FORMAT FormatOf(const GraphElement& e);
// clock=sync gives SYNC, anything else OFF.
int32_t ClockOf(const GraphElement& e);

extern const char* const kToneUsage;
extern const char* const kGeneratorUsage;
extern const char* const kCaptureUsage;
extern const char* const kRenderUsage;
extern const char* const kMixerUsage;
extern const char* const kWaveUsage;
extern const char* const kZrfXmitterUsage;
extern const char* const kZrfReceiverUsage;

}  // namespace mediagraph
