// Self-driven audio sources: the PBX tone player (call-progress patterns of a 425 Hz tone and
// silence), the audio generator (sine waves per channel in tone and silence segments) and the four
// test signals offered as audio capture resources ("Test 20Hz pulses", "Test 100Hz", "Test 1kHz",
// "Test 10kHz").
//
// All three are one-path elements that send on their data path, paced by the path's credit or,
// with ClockMode SYNC, by a periodic kernel timer (one period of audio per tick), and end their
// stream with an empty request when their pattern or sequence is over. They write S16 or S32
// samples only: other sample formats are refused at open with OPEN_ERROR and reason 6 (tone
// player: S16 only) instead of producing samples of the wrong width.
//
// Calls: zrlib/bus/strm (provider transports, data paths, requests), the kernel's message timers, the
// media element frame and format helpers.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/gen/MediaGenTypes.h"

// Reasons of a refused open (OPEN_ERROR's type-specific id).
enum : int32_t {
  MEDIA_GEN_REASON_LAYOUT = 4,        // not MONO or STEREO
  MEDIA_GEN_REASON_RATE = 5,          // a sample rate without a 425 Hz buffer
  MEDIA_GEN_REASON_SAMPLE = 6,        // a sample format without a sample writer
  MEDIA_GEN_REASON_ADDRESS = 7,       // not one of the test-signal addresses
  MEDIA_GEN_REASON_NO_CONFIG = 8,     // the request lacks its configuration record
};

// Pattern words of the tone player: kind in the high 16 bits, value in the low 16.
enum : uint32_t {
  MEDIA_TONE_SILENCE = 0,
  MEDIA_TONE_425 = 1,
  MEDIA_TONE_PAUSE = 2,
  MEDIA_TONE_REPEAT = 3,  // value 0: repeat the section forever; 0xFFFF: restart the pattern forever
};
constexpr uint32_t MediaToneWord(uint32_t kind, uint32_t value) {
  return kind << 16 | (value & 0xFFFF);
}

// The quarter-wave sine table (257 entries, Q31) read at a 32-bit phase (top 10 bits used).
int32_t MediaSineQ31(uint32_t phase);
// The seamless 425 Hz buffer of a rate (SampleRate / 25 samples, full-scale S16), built once per
// process; null for a rate outside the table.
const int16_t* MediaToneBufferGet(int32_t rate, uint32_t* samples);

// Adds a stream-properties IE with the format and the timing (clock mode, periodicity or -1) to m.
void MediaStreamPropsAdd(KerMess** m, const MEDIA_S_AUDIO_FORMAT& format, int32_t clockMode, int32_t periodicity);

// Factories.
StrmPvdTrans* MediaTonePlayerCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaAudioGenCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
StrmPvdTrans* MediaTestSignalCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// Registers the MEDIA_AUDIO_CAPTURE provider of the test signals on the calling thread's registry:
// no default resource, one resource per test-signal address. Free with MediaElementUnregister.
StrmSimpleProvider* MediaTestSignalRegister(StrmRegistry* registry);

// One generator channel as the element computes it (exposed for tests).
struct MediaGenSine {
  uint32_t Increment;
  uint32_t Phase;
  uint32_t InitialPhase;
  uint32_t Shift;
  int32_t Dc;
  int32_t Top;  // the sample width's peak: sine plus DC stops there instead of wrapping
};
void MediaGenSineInit(MediaGenSine* sine, const CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL* channel, uint32_t bits,
                      int32_t sampleRate);
void MediaGenSineReset(MediaGenSine* sine);
int32_t MediaGenSineSample(MediaGenSine* sine);
