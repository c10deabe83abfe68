// Requests of the self-driven sources: see SourceKinds.h.
#include "zrlib/media/media/tool/SourceKinds.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/mixer/MediaMixerTypes.h"
#include "zrlib/media/wave/MediaWaveTypes.h"
#include "zrlib/media/alsa/MediaAlsaTypes.h"
#include "zrlib/media/mng/MediaMngTypes.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"
#include "zrlib/media/media/tool/TestEndpoint.h"

namespace mediagraph {

// Translates the configuration keys of a graph element into the creation request for a tone
// player, generator, mixer, WAV converter, ZRF transmitter or receiver, or an audio capture or
// render element. BuildSourceRequest selects the layout by type, creates the request in the
// caller's slot and then fills the configuration item in place. Number, FormatOf and ClockOf read
// the keys and supply defaults; they have external linkage because builders for other kinds use
// them too. Nothing is kept between calls, and sending the request is left to the caller.
const char* const kToneUsage =
    "pattern=KIND:VALUE,... [rate=8000] [channels=1] [sample=S16] [clock=sync] [period=10]\n"
    "      plays a call-progress pattern (kind 0 silence, 1 the 425 Hz tone, 2 silence for VALUE ms,\n"
    "      3 repeat mark: 0 for ever, 65535 restart, n times in all)";
const char* const kGeneratorUsage =
    "[rate=8000] [channels=1] [sample=S16] [samples=FRAMES|endless] [silence=1] [clock=sync] [period=10]\n"
    "      [chN=FREQ:AMPLITUDE:DC:PHASE ...]  sine waves per channel (N 0-8)";
const char* const kMixerUsage =
    "[rate=48000] [clock=off|sync] [period=10] [gain=VALUE] [sample=S16] [channels=2] [mute_new=1]\n"
    "      [step=MS:VALUE[:FADE]]  mixes every input link into every output link (gain in 1/100000 of\n"
    "      96 dB, 0 unity); step= changes the gain to VALUE MS ms after the links are made (fade FADE ms)";
const char* const kWaveUsage =
    "[rate=8000] [channels=1] [sample=S16] [noconfig=1]\n"
    "      reads a WAV file from a file element on its secondary side into its primary side, or writes\n"
    "      its primary side's audio into one behind a 44-byte header (the format is the writer's)";
const char* const kZrfXmitterUsage =
    "[rate=8000] [channels=1] [sample=S16] [window=MS] [wall=MS] [jitter=MS]\n"
    "      frames its input for every output from the position each receiver announces; window 0\n"
    "      (default) frames each input message at once, wall= sends WALL_CLOCK reports that often";
const char* const kZrfReceiverUsage =
    "[clock=off|sync] [release=MS] [expiry=MS] [stats=MS]\n"
    "      plays out the frames of its secondary side at PlayTime + release (clock=sync) or as fast as\n"
    "      its primary side takes them (off); stats= reports receive and release statistics";
const char* const kCaptureUsage =
    "@\"Test 20Hz pulses\"|\"Test 100Hz\"|\"Test 1kHz\"|\"Test 10kHz\"|@PCM [rate=8000] [channels=1] [sample=S16]\n"
    "      [device=1] [period=20] [gain=VALUE]  the test signals, or what an ALSA PCM records (device=1:\n"
    "      the format is the PCM's own; gain in 1/100000 of 96 dB, whole dB)";
const char* const kRenderUsage =
    "@PCM [rate=8000] [channels=1] [sample=S16] [mean=MS] [dev=MS] [clock=off|unsync|sync] [gain=VALUE]\n"
    "      [gaintype=default|endpoint]\n"
    "      [dropout=MS] [stats=MS]  plays its link into an ALSA PCM (gain in 1/100000 of 96 dB, 0 unity)";

// Gives the fallback only when the key is absent. Text after the digits makes the result -1, not
// the fallback: period=20 gives 20, period=20ms gives -1.
long Number(const GraphElement& e, const char* key, long otherwise) {
  const std::string* v = e.Find(key);
  if (!v) return otherwise;
  char* end;
  long n = strtol(v->c_str(), &end, 10);
  return *end ? -1 : n;
}

// Falls back to S16, one channel and 8000 Hz, each independently of the others. A kind that wants
// other defaults has to supply the keys before calling, as the mixer case does.
MEDIA_S_AUDIO_FORMAT FormatOf(const GraphElement& e) {
  const std::string* s = e.Find("sample");
  int32_t sample = SampleFormatFromName(s ? *s : "S16");
  int32_t layout = LayoutForChannels(Number(e, "channels", 1));
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, layout, sample, int32_t(Number(e, "rate", 8000)));
  return f;
}

// Recognises only "sync"; a missing key and every other word, "unsync" included, give the off
// mode. The mixer and render cases decode clock= themselves because they also offer the
// unsynchronised mode.
int32_t ClockOf(const GraphElement& e) {
  const std::string* c = e.Find("clock");
  return c && *c == "sync" ? MEDIA_E_CLOCK_MODE_SYNC : MEDIA_E_CLOCK_MODE_OFF;
}

namespace {

// Packs each KIND:VALUE item into one word, kind in the upper 16 bits and value in the lower 16.
// "1:1000,2:500" becomes 0x000103E8 and 0x000201F4. Empty text gives an empty list, and a trailing
// comma adds no word.
std::vector<uint32_t> PatternOf(const std::string& text) {
  std::vector<uint32_t> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = item.find(':');
    // strtoul stops at the colon by itself, so the kind does not have to be cut out of the item
    // first.
    uint32_t kind = uint32_t(strtoul(item.c_str(), nullptr, 10));
    uint32_t value = colon == std::string::npos ? 0 : uint32_t(strtoul(item.c_str() + colon + 1, nullptr, 10));
    // The mask keeps a large value from spilling into the kind bits; 65535 is the largest that
    // survives unchanged, and 70000 would be stored as 4464.
    words.push_back(kind << 16 | (value & 0xFFFF));
    // Needed before the step below: npos + 1 wraps to 0, which would restart the scan at the
    // beginning and never end.
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return words;
}

}  // namespace

// Returns false and leaves slot alone for a type it does not handle. True says that a request was
// created, not that its values are acceptable, since key values are passed on without range
// checks.
bool BuildSourceRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  switch (type) {
    case CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER: {
      const std::string* p = e.Find("pattern");
      // Without pattern= the word list is empty and the request is still built, with a count of 0.
      std::vector<uint32_t> words = PatternOf(p ? *p : "");
      auto* c = StrmReqBuildToneGen(slot, words.data(), uint32_t(words.size()));
      c->Format = FormatOf(e);
      c->ClockMode = ClockOf(e);
      c->Periodicity = int32_t(Number(e, "period", 10));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR: {
      MEDIA_S_AUDIO_FORMAT f = FormatOf(e);
      auto* c = StrmReqBuildAudioGenerator(slot, &f);
      c->ClockMode = ClockOf(e);
      c->Periodicity = int32_t(Number(e, "period", 10));
      const std::string* samples = e.Find("samples");
      // With samples= missing or "endless" the field keeps the value that
      // StrmReqBuildAudioGenerator left in it.
      if (samples && *samples != "endless") c->Samples = uint32_t(strtoul(samples->c_str(), nullptr, 10));
      if (Number(e, "silence", 0) == 1) c->Flags |= CDRI3_B_MEDIA_AUDIO_GEN_FLAGS_SILENCE;
      // Covers ch0 to ch8. A channel without a key is skipped and keeps what the builder put
      // there.
      for (int i = 0; i < 9; ++i) {
        const std::string* ch = e.Find("ch" + std::to_string(i));
        if (!ch) continue;
        // Defaults for frequency, amplitude, DC and phase, used for the fields missing at the end
        // of the value: ch0=440 gives 440, 2147483647, 0, 0.
        long v[4] = {1000, 2147483647, 0, 0};
        const char* at = ch->c_str();
        for (long& x : v) {
          char* end;
          x = strtol(at, &end, 10);
          // The number is stored before this test, so the last field counts although no colon
          // follows it. An empty field between two colons is stored as 0 and does not keep its
          // default: 440::5 sets the amplitude to 0.
          if (*end != ':') break;
          at = end + 1;
        }
        c->Channel[i] = CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
      }
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_MIXER: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_MIXER_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_MIXER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_MIXER_CONFIG)));
      // Works on a copy because e is const and must stay as configured. The added keys take the
      // place of FormatOf's fallback of 8000 Hz mono, making the mixer default 48000 Hz stereo.
      GraphElement defaults = e;
      defaults.config.emplace("rate", "48000");
      defaults.config.emplace("channels", "2");
      c->Format = FormatOf(defaults);
      c->Flags = Number(e, "mute_new", 0) == 1 ? CDRI3_B_MEDIA_AUDIO_MIXER_FLAGS_MUTE_NEW_ATTACHED_INPUT : 0;
      // Only the gain comes from a key. In the unit of the usage text, -12500 stands for -12 dB
      // (12500 / 100000 * 96). The step= change happens after the links are made, so it has no
      // place in this request.
      c->Control = CDRI3_S_MEDIA_AUDIO_MIXER_IO_CTRL{{0, int32_t(Number(e, "gain", 0)), 0, 0}, 0, 1};
      const std::string* clock = e.Find("clock");
      // Missing or "off" selects off and "sync" selects sync; any other word falls through to
      // unsynchronised.
      c->ClockMode = !clock || *clock == "off" ? MEDIA_E_CLOCK_MODE_OFF : *clock == "sync" ? MEDIA_E_CLOCK_MODE_SYNC
                                                                                           : MEDIA_E_CLOCK_MODE_UNSYNC;
      c->Periodicity = int32_t(Number(e, "period", 10));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_WAVE: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      if (Number(e, "noconfig", 0) == 1) return true;  // to see the refusal
      auto* c = static_cast<CDRI3_S_MEDIA_WAVE_CONFIG*>(
          StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_WAVE_CONFIG, sizeof(CDRI3_S_MEDIA_WAVE_CONFIG)));
      c->Format = FormatOf(e);
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      if (Number(e, "noconfig", 0) == 1) return true;  // to see the refusal
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG)));
      // The input format must be given by the keys or FormatOf's defaults; it is not taken from a
      // link here.
      c->Format = FormatOf(e);
      c->ClockMode = ClockOf(e);
      c->TimeWindow = int32_t(Number(e, "window", 0));
      c->ContinuityJitter = int32_t(Number(e, "jitter", 0));
      c->WallClockPeriod = int32_t(Number(e, "wall", -1));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      if (Number(e, "noconfig", 0) == 1) return true;
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG)));
      // No format is set for the receiver, unlike the transmitter: its keys cover only timing and
      // statistics.
      c->ClockMode = ClockOf(e);
      // By default a frame is due 100 ms after its PlayTime when clock=sync is set.
      c->ReleasePeriod = int32_t(Number(e, "release", 100));
      c->ExpiryPeriod = int32_t(Number(e, "expiry", 1000));
      c->StatsPeriod = int32_t(Number(e, "stats", -1));
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_CAPTURE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG)));
      // Only the presence of device= counts, not its value. The three -1 fields then leave the
      // format to the PCM, and rate=, channels= and sample= are not read.
      c->Format = e.Find("device") ? MEDIA_S_AUDIO_FORMAT{-1, -1, -1} : FormatOf(e);
      // A missing gain= is passed as 2147483647, not as the 0 (unity) that the render case uses.
      c->Gain = MEDIA_S_AUDIO_GAIN{0, int32_t(Number(e, "gain", 2147483647)), 0, 0};
      c->PeriodTime = int32_t(Number(e, "period", 20));
      c->Flags = 0;
      return true;
    }
    case CDRI_E_TYPE_MEDIA_AUDIO_RENDER: {
      void* env = StrmReqInitWithTransConfig(slot, type, 256);
      auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG*>(StrmReqAddConfigItem(
          slot, &env, CDRI3_IE_MEDIA_AUDIO_RENDER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG)));
      c->Format = FormatOf(e);
      const std::string* gainType = e.Find("gaintype");
      c->Gain = MEDIA_S_AUDIO_GAIN{gainType && *gainType == "endpoint" ? MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME
                                                                        : MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME,
                                   int32_t(Number(e, "gain", 0)), 0, 0};
      // Read after c->Format is set, because the frame size comes from it. The buffer keys are in
      // milliseconds while the fields are filled in bytes.
      uint32_t frame = MediaAudioFormatFrameBytes(&c->Format);
      // Dividing and multiplying by the frame size rounds down to whole frames. At 8000 Hz mono
      // S16 a frame is 2 bytes, so 40 ms is 640 bytes; 641 would also give 640. If the frame size
      // is 0, the divisor 1 avoids a division by zero and the result is 0.
      c->BufferMean = int32_t(MediaAudioFormatBytesForMs(&c->Format, Number(e, "mean", 40)) / (frame ? frame : 1) * frame);
      c->BufferDeviation = int32_t(MediaAudioFormatBytesForMs(&c->Format, Number(e, "dev", 20)) / (frame ? frame : 1) * frame);
      const std::string* clock = e.Find("clock");
      // Same three-way choice as for the mixer, with off as the default.
      c->ClockMode = !clock || *clock == "off" ? MEDIA_E_CLOCK_MODE_OFF
                     : *clock == "sync"        ? MEDIA_E_CLOCK_MODE_SYNC
                                               : MEDIA_E_CLOCK_MODE_UNSYNC;
      c->DropOutTime = int32_t(Number(e, "dropout", -1));
      c->StatsPeriod = int32_t(Number(e, "stats", -1));
      c->Flags = 0;
      return true;
    }
  }
  // Reached only for types without a case above, since every case returns true itself.
  return false;
}

}  // namespace mediagraph
