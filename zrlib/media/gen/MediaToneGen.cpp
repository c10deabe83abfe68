// Self-driven audio sources: see MediaToneGen.h.
#include "zrlib/media/gen/MediaToneGen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

// Produces audio that needs no input, as data messages sent on a transport's path: stepped tone
// patterns, and sine or silence segments. The Create functions check the request, make the
// transport object and fill its state, and class tables filled on first use lead the stream's
// callbacks back to that state. A ready call or a timer tick then reaches TonePaced or GenProduce,
// which send while the path has room and, when clocked, while credit lasts. Running out of pattern
// or segments sets Ended, stops the timer and sends the empty request. The sine table and the 425
// Hz buffers are shared by the whole process.
constexpr uint32_t kEndless = 0xFFFFFFFFu;
constexpr uint32_t kSegments = 8, kChannels = 9;

// ---- sine table and 425 Hz buffers ----

struct QuarterSine {
  // 257 entries, so that the mirrored read 256 - index in MediaSineQ31 can reach the peak when
  // index is 0.
  int32_t v[257];
  QuarterSine() {
    for (int i = 0; i < 256; ++i) v[i] = int32_t(std::llround(std::sin(M_PI / 2 * i / 256) * 2147483648.0));
    // The exact peak would be 2147483648, one more than int32_t holds, so it is set by hand. This
    // also lets MediaSineQ31 negate every entry without overflow.
    v[256] = 2147483647;
  }
};
const QuarterSine& Quarter() {
  // Built on the first call; the language makes concurrent first callers wait for the one
  // construction.
  static const QuarterSine table;
  return table;
}

// Each rate divides by 25 without a remainder, so a 40 ms buffer is a whole number of samples:
// 11025 / 25 = 441.
const int32_t kToneRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr uint32_t kToneRateCount = sizeof kToneRates / sizeof kToneRates[0];

// One flag and one buffer per entry of kToneRates, under the same index, so building one rate does
// not hold up users of another.
struct ToneBuffers {
  std::once_flag once[kToneRateCount];
  int16_t* buffer[kToneRateCount] = {};
};
ToneBuffers g_tones;

int ToneRateIndex(int32_t rate) {
  for (uint32_t i = 0; i < kToneRateCount; ++i)
    if (kToneRates[i] == rate) return int(i);
  return -1;
}

// ---- shared element helpers ----

// The frames the path takes now (at most a packet).
uint32_t SendableFrames(StrmDataPath* path, uint32_t frameBytes) {
  // Rounds down to whole frames: with 4-byte frames, room for 10 bytes gives 2 frames, and less
  // than one frame gives 0, which ends the unclocked send loops.
  return StrmDataPathRxSendable(path) / frameBytes;
}

template <typename T>
T* Obj(StrmDataPath* path) {
  // The cast from the stream object to the element holds because Base is the first member of
  // TonePlayer and AudioGen; the static_asserts on offsetof guard that.
  return reinterpret_cast<T*>(path->Owner);
}
template <typename T>
T* Obj(StrmPvdTrans* trans) {
  return reinterpret_cast<T*>(trans->Object);
}
template <typename T>
T* Obj(StrmObj* o) {
  return reinterpret_cast<T*>(o);
}

// Fills the Open, Close and Disable slots where an element has no work of its own to do.
int ReturnOne(StrmPvdTrans*) {
  return 1;
}

// ======================= tone player =======================

struct TonePlayer {
  // Must stay the first member, as Obj casts between this base and the whole element.
  StrmPvdTransObj Base;
  KerMessTimer* Timer;
  MEDIA_S_AUDIO_FORMAT Format;
  uint32_t FrameBytes;
  int32_t Periodicity;  // -1 when not clocked
  // Bytes earned by ticks and not yet sent. Periods that find no room on the path stay here and go
  // out on a later tick.
  uint32_t Credit;
  uint32_t BytesPerPeriod;
  uint32_t* Pattern;  // owned copy of the pattern words
  uint32_t PatternCount;
  // First word of the section that the next repeat word plays again; it moves behind a repeat word
  // once that is used up.
  uint32_t LoopStart;
  uint32_t Word;  // next word to read
  uint32_t RepeatCount;
  uint32_t Kind;
  // Frames still to send of the word loaded last; 0 makes ToneProduce load the next one.
  uint64_t FramesLeft;
  // Points into the process-wide buffer of the rate, so the player does not free it.
  const int16_t* Tone;
  uint32_t ToneLength;
  // Kept across pattern words: after a silence the tone goes on from where it stopped.
  uint32_t TonePos;
  bool Stereo;
  bool Ended;
};
static_assert(offsetof(TonePlayer, Base) == 0);

// Loads the next word with audio; false at the pattern end. A section without any audio is not
// repeated (it would spin for ever without producing a frame).
bool ToneNextWord(TonePlayer* t) {
  // Allows one jump back per call. Meeting a repeat word again before any audio turned up means
  // the section is silent in length, so the code moves on.
  bool jumped = false;
  while (t->Word < t->PatternCount) {
    uint32_t here = t->Word, kind = t->Pattern[here] >> 16, value = t->Pattern[here] & 0xFFFF;
    if (kind <= MEDIA_TONE_PAUSE) {
      t->Word = here + 1;
      // The value is in milliseconds: 480 at 8000 Hz gives 3840 frames. The product is taken in 64
      // bits. Words that come to zero frames are skipped.
      uint64_t frames = uint64_t(value) * uint64_t(t->Format.SampleRate) / 1000;
      if (!frames) continue;
      t->Kind = kind;
      t->FramesLeft = frames;
      return true;
    }
    // Unknown kinds are passed over and do not end the pattern.
    if (kind != MEDIA_TONE_REPEAT) {
      t->Word = here + 1;
      continue;
    }
    // Counts finished passes of the section, so the value is the total number of plays. With 3,
    // the counts 1 and 2 jump back, and the count 3 goes on to the next word.
    ++t->RepeatCount;
    bool again = !jumped && here != t->LoopStart && (value == 0 || value == 0xFFFF || t->RepeatCount < value);
    // A restart also puts LoopStart back to 0, since the first section has to be the current one
    // again.
    if (again && value == 0xFFFF) {
      t->Word = t->LoopStart = 0;
      t->RepeatCount = 0;
      jumped = true;
    } else if (again) {
      t->Word = t->LoopStart;
      jumped = true;
    } else {
      t->RepeatCount = 0;
      t->Word = t->LoopStart = here + 1;
    }
  }
  return false;
}

void ToneCopy(TonePlayer* t, int16_t* dst, uint32_t frames) {
  while (frames) {
    // Copies up to the buffer's end, then wraps. At position 300 of 320, 100 frames are copied as
    // 20 and 80, which leaves position 80.
    uint32_t c = std::min(frames, t->ToneLength - t->TonePos);
    const int16_t* src = t->Tone + t->TonePos;
    if (t->Stereo) {
      for (uint32_t i = 0; i < c; ++i) dst[2 * i] = dst[2 * i + 1] = src[i];
      dst += 2 * c;
    } else {
      memcpy(dst, src, c * 2);
      dst += c;
    }
    t->TonePos = (t->TonePos + c) % t->ToneLength;
    frames -= c;
  }
}

// Sends up to n frames; false when the pattern ended (the stream is then closed with RX_EMPTY).
bool ToneProduce(TonePlayer* t, StrmDataPath* path, uint32_t n) {
  // Keeps a ready call that comes after the end from sending a second empty request.
  if (t->Ended) return false;
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewDataMess(path, &seg, n * t->FrameBytes, 0);
  auto* out = reinterpret_cast<int16_t*>(StrmDataSegBytes(seg));
  uint32_t channels = t->Stereo ? 2 : 1, done = 0;
  bool ended = false;
  while (done < n) {
    // One message may span several words; the next word is loaded as soon as the current one has
    // no frames left.
    if (!t->FramesLeft && !ToneNextWord(t)) {
      ended = true;
      break;
    }
    uint32_t d = uint32_t(std::min<uint64_t>(n - done, t->FramesLeft));
    int16_t* dst = out + size_t(done) * channels;
    // Silence and pause words both come out as zero samples.
    if (t->Kind == MEDIA_TONE_425) ToneCopy(t, dst, d);
    else memset(dst, 0, size_t(d) * t->FrameBytes);
    t->FramesLeft -= d;
    done += d;
  }
  // The pattern ended inside the message, so the segment is cut to the frames really written
  // before it is sent.
  if (done < n) StrmDataSegSetLen(m, seg, done * t->FrameBytes);
  // The last audio goes out before the empty request below. A message without a frame is released
  // here because nobody else takes it over.
  if (done) StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
  else KerMessRelease(m);
  if (!ended) return true;
  t->Ended = true;
  t->Credit = 0;
  MediaElementTickStop(&t->Timer);
  StrmDataPathRxEmptyReq(path, 0);
  return false;
}

void TonePaced(TonePlayer* t) {
  StrmDataPath* path = &t->Base.Path;
  if (t->Periodicity < 0) {
    // Without a clock the path's room alone sets the pace: sends until less than a frame fits or
    // the pattern ends.
    while (uint32_t n = SendableFrames(path, t->FrameBytes))
      if (!ToneProduce(t, path, n)) return;
    return;
  }
  // A period goes out whole or not at all, and needs both credit and room. If the path was blocked
  // for two ticks, the saved periods follow together once it has room.
  while (t->Credit >= t->BytesPerPeriod && StrmDataPathRxSendable(path) >= t->BytesPerPeriod) {
    t->Credit -= t->BytesPerPeriod;
    if (!ToneProduce(t, path, t->BytesPerPeriod / t->FrameBytes)) return;
  }
}

// Back to the first word with no credit and no timer. Runs at creation and on each enable, so a
// player that is enabled again plays its pattern from the start.
void ToneReset(TonePlayer* t) {
  MediaElementTickStop(&t->Timer);
  t->Word = t->LoopStart = 0;
  t->RepeatCount = 0;
  t->Kind = MEDIA_TONE_SILENCE;
  t->FramesLeft = 0;
  t->TonePos = 0;
  t->Credit = 0;
  t->Ended = false;
}

int ToneDestroy(StrmObj* o) {
  auto* t = Obj<TonePlayer>(o);
  // The timer stops before the pattern is freed. Clearing the pointer makes a repeated call
  // harmless to free.
  MediaElementTickStop(&t->Timer);
  free(t->Pattern);
  t->Pattern = nullptr;
  return 1;
}
int ToneMessage(StrmObj* o, KerMess* m) {
  auto* t = Obj<TonePlayer>(o);
  // A tick that arrives after the end is ignored, so it earns no credit.
  if (MediaElementIsTick(m) && t->Periodicity >= 0 && !t->Ended) {
    t->Credit += t->BytesPerPeriod;
    TonePaced(t);
  }
  return 0;
}
int ToneActivateOut(StrmDataPath* path, KerMess** m) {
  MediaStreamPropsAdd(m, Obj<TonePlayer>(path)->Format, MEDIA_E_CLOCK_MODE_OFF, -1);
  return 0;
}
int ToneActive(StrmDataPath* path) {
  auto* t = Obj<TonePlayer>(path);
  if (t->Periodicity >= 0 && !t->Ended) {
    // Starts one period in hand: the first tick adds another, so two periods go out then if the
    // path has room.
    t->Credit = t->BytesPerPeriod;
    MediaElementTickStart(&t->Timer, t->Base.Trans.Identity.Handle, t->Periodicity);
  }
  return 0;
}
int ToneReady(StrmDataPath* path, uint32_t) {
  auto* t = Obj<TonePlayer>(path);
  // A clocked player does not send on ready calls; it waits for its next tick.
  if (t->Periodicity < 0) TonePaced(t);
  return 0;
}
int ToneEnable(StrmPvdTrans* trans) {
  ToneReset(Obj<TonePlayer>(trans));
  return 1;
}

std::atomic<uint32_t> g_toneReady{0};
StrmPvdTransClassOps g_toneOps;
void FillToneOps(void*) {
  // Init comes first so that the slots set below it stand; the table is then shared by all tone
  // players.
  StrmPvdTransClassOpsInit(&g_toneOps);
  g_toneOps.Obj.DestroyCheck = ToneDestroy;
  g_toneOps.Obj.Message = ToneMessage;
  g_toneOps.Path.RxBuildActivate = ToneActivateOut;
  g_toneOps.Path.RxActive = ToneActive;
  g_toneOps.Path.RxReady = ToneReady;
  g_toneOps.Trans.Open = ReturnOne;
  g_toneOps.Trans.Close = ReturnOne;
  g_toneOps.Trans.Disable = ReturnOne;
  g_toneOps.Trans.Enable = ToneEnable;
}

// ======================= generator and test signals =======================

struct GenSegment {
  uint32_t Count;
  uint32_t Remaining;
  bool Silence;
};

struct AudioGen {
  StrmPvdTransObj Base;
  KerMessTimer* Timer;
  MEDIA_S_AUDIO_FORMAT Format;
  int32_t ClockMode;
  // The requested clock mode and periodicity are kept as they came for the stream properties;
  // Periodicity below is what drives the timer.
  int32_t ConfiguredPeriodicity;
  int32_t Periodicity;  // -1 when not clocked
  uint32_t Credit;
  uint32_t BytesPerPeriod;
  uint32_t FrameBytes;
  uint32_t Bits;
  uint32_t Segment;
  GenSegment Segments[kSegments];
  // All nine are set up from the configuration, but GenFill reads the first one for mono and the
  // first two for stereo.
  MediaGenSine Sines[kChannels];
  bool Stereo;
  bool AutoStart;
  bool Ended;
  bool TestSignal;  // no timer and no stream properties
};
static_assert(offsetof(AudioGen, Base) == 0);

template <typename S>
void GenFill(AudioGen* g, S* out, uint32_t frames) {
  uint32_t channels = g->Stereo ? 2 : 1;
  // Writes interleaved samples and moves each used channel's phase on by one step per frame. The
  // cast to S loses nothing, since MediaGenSineSample already limits the value to the sample
  // width.
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = S(MediaGenSineSample(&g->Sines[c]));
}

void GenSend(AudioGen* g, StrmDataPath* path, uint32_t frames, bool silence) {
  uint8_t* data;
  KerMess* m = StrmDataPathNewData(path, &data, frames * g->FrameBytes, 0);
  // Silence leaves the sine phases alone, so the next tone segment continues from the phase where
  // the last one stopped.
  if (silence) memset(data, 0, size_t(frames) * g->FrameBytes);
  else if (g->Bits <= 16) GenFill(g, reinterpret_cast<int16_t*>(data), frames);
  else GenFill(g, reinterpret_cast<int32_t*>(data), frames);
  StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
}

void GenEnd(AudioGen* g, StrmDataPath* path) {
  // Ended also leaves GenProduce's outer loop and makes later ticks do nothing.
  g->Ended = true;
  g->Credit = 0;
  MediaElementTickStop(&g->Timer);
  StrmDataPathRxEmptyReq(path, 0);
}

// Sends segment by segment. At 8000 Hz the pulse signal sends 400 frames of tone and 7600 of
// silence, then meets the kEndless marker in segment 2 and loads segment 0 again with 400.
void GenProduce(AudioGen* g) {
  StrmDataPath* path = &g->Base.Path;
  bool clocked = g->Periodicity >= 0;
  while (!g->Ended) {
    uint32_t frames;
    if (clocked) {
      if (g->Credit < g->BytesPerPeriod || StrmDataPathRxSendable(path) < g->BytesPerPeriod) return;
      g->Credit -= g->BytesPerPeriod;
      frames = g->BytesPerPeriod / g->FrameBytes;
    } else {
      frames = SendableFrames(path, g->FrameBytes);
    }
    if (!frames) return;
    while (frames) {
      GenSegment* s = &g->Segments[g->Segment];
      uint32_t m = std::min(s->Remaining, frames);
      if (!m) {
        // Nothing loaded and nothing configured: a sequence whose first segment has Count 0 ends
        // at once.
        if (!s->Remaining && !s->Count) GenEnd(g, path);
        return;  // not started
      }
      GenSend(g, path, m, s->Silence);
      // An endless segment is not counted down, so it never runs out.
      if (s->Remaining != kEndless) s->Remaining -= m;
      frames -= m;
      if (s->Remaining) continue;
      g->Segment = (g->Segment + 1) % kSegments;
      GenSegment* next = &g->Segments[g->Segment];
      if (!next->Count) {
        GenEnd(g, path);
        return;
      }
      // In a segment reached by moving on, kEndless means start over from segment 0. Endless
      // output comes from a segment 0 that has this count itself.
      if (next->Count == kEndless) {
        g->Segment = 0;
        next = &g->Segments[0];
      }
      next->Remaining = next->Count;
      if (clocked) break;  // a segment that ends within a period ends that period's output
    }
  }
}

void GenStart(AudioGen* g) {
  g->Credit = g->BytesPerPeriod;
  g->Ended = false;
  if (g->Periodicity >= 0) MediaElementTickStart(&g->Timer, g->Base.Trans.Identity.Handle, g->Periodicity);
  g->Segment = 0;
  g->Segments[0].Remaining = g->Segments[0].Count;
  // Comes after segment 0 is loaded, because GenProduce sends nothing while Remaining is 0.
  StrmDataPathRxOwnReady(&g->Base.Path);
}

void GenStop(AudioGen* g) {
  MediaElementTickStop(&g->Timer);
  g->Credit = 0;
  for (MediaGenSine& s : g->Sines) MediaGenSineReset(&s);
  // Remaining 0 with a nonzero Count is the state that GenProduce takes as not started.
  for (GenSegment& s : g->Segments) s.Remaining = 0;
}

// Needs Bits and the sample rate, so GenSetFormat has to run before it.
void GenSetChannels(AudioGen* g, const CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL* channels) {
  for (uint32_t i = 0; i < kChannels; ++i) {
    MediaGenSineInit(&g->Sines[i], &channels[i], g->Bits, g->Format.SampleRate);
    MediaGenSineReset(&g->Sines[i]);
  }
}

// The format part of an open: 0 or the reason of a refusal.
int32_t GenSetFormat(AudioGen* g, const MEDIA_S_AUDIO_FORMAT& f) {
  if (f.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO && f.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO)
    return MEDIA_GEN_REASON_LAYOUT;
  // Only 16- and 32-bit integer samples have a writer.
  if (f.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16 && f.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S32)
    return MEDIA_GEN_REASON_SAMPLE;
  // With this bound the pulse lengths stay within 32 bits: 768000 * 950 is 729600000.
  if (f.SampleRate <= 0 || f.SampleRate > 768000) return MEDIA_GEN_REASON_RATE;
  g->Format = f;
  g->Stereo = f.ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  g->Bits = f.SampleFormat == MEDIA_E_SAMPLE_FORMAT_S16 ? 16 : 32;
  g->FrameBytes = MediaAudioFormatFrameBytes(&f);
  // Clears the sequence, so callers set their segments after this call.
  for (GenSegment& s : g->Segments) s = GenSegment{0, 0, false};
  return 0;
}

// Reads Format and FrameBytes, so it follows GenSetFormat. Without SYNC and a positive periodicity
// the generator stays unclocked.
void GenSetClock(AudioGen* g, int32_t clockMode, int32_t periodicity) {
  g->ClockMode = clockMode;
  g->ConfiguredPeriodicity = periodicity;
  g->Periodicity = -1;
  if (clockMode == MEDIA_E_CLOCK_MODE_SYNC && periodicity > 0) {
    g->Periodicity = periodicity;
    g->BytesPerPeriod = MediaAudioFormatBytesForMs(&g->Format, periodicity);
    // At least one frame per period; with less, GenProduce would compute zero frames and send
    // nothing.
    if (g->BytesPerPeriod < g->FrameBytes) g->BytesPerPeriod = g->FrameBytes;
  }
}

int GenDestroy(StrmObj* o) {
  MediaElementTickStop(&Obj<AudioGen>(o)->Timer);
  return 1;
}
int GenMessage(StrmObj* o, KerMess* m) {
  auto* g = Obj<AudioGen>(o);
  if (MediaElementIsTick(m) && g->Periodicity >= 0 && !g->Ended) {
    g->Credit += g->BytesPerPeriod;
    GenProduce(g);
  }
  return 0;
}
int GenActivateOut(StrmDataPath* path, KerMess** m) {
  auto* g = Obj<AudioGen>(path);
  if (!g->TestSignal) MediaStreamPropsAdd(m, g->Format, g->ClockMode, g->ConfiguredPeriodicity);
  return 0;
}
int GenReady(StrmDataPath* path, uint32_t) {
  auto* g = Obj<AudioGen>(path);
  if (g->Periodicity < 0) GenProduce(g);
  return 0;
}
int GenEnable(StrmPvdTrans* trans) {
  auto* g = Obj<AudioGen>(trans);
  // Stopping first puts the sines back to their initial phase, so each enable begins the same way.
  // Without AutoStart the output then waits for GenControl.
  GenStop(g);
  if (g->AutoStart) GenStart(g);
  return 1;
}
int GenDisable(StrmPvdTrans* trans) {
  GenStop(Obj<AudioGen>(trans));
  return 1;
}
int GenControl(StrmPvdTrans* trans, KerMess* m) {
  auto* g = Obj<AudioGen>(trans);
  // Takes the records in order, each one replacing the channels and segment 0 and starting again,
  // so the last one decides. Records that are too short are skipped.
  for (void* ie = KerMessFindIe(m, CDRI3_IE_MEDIA_AUDIO_GEN_CTRL); ie;
       ie = KerMessFindNextIe(m, ie, CDRI3_IE_MEDIA_AUDIO_GEN_CTRL)) {
    if (KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_AUDIO_GEN_CTRL))) continue;
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_GEN_CTRL*>(ie);
    GenSetChannels(g, c->Channel);
    g->Segments[0] = GenSegment{c->Samples, 0, false};
    GenStart(g);
  }
  return 0;
}

std::atomic<uint32_t> g_genReady{0}, g_testReady{0};
StrmPvdTransClassOps g_genOps, g_testOps;
void FillGenOps(void*) {
  StrmPvdTransClassOpsInit(&g_genOps);
  g_genOps.Obj.DestroyCheck = GenDestroy;
  g_genOps.Obj.Message = GenMessage;
  g_genOps.Path.RxBuildActivate = GenActivateOut;
  g_genOps.Path.RxReady = GenReady;
  g_genOps.Trans.Open = ReturnOne;
  g_genOps.Trans.Close = ReturnOne;
  g_genOps.Trans.Enable = GenEnable;
  g_genOps.Trans.Disable = GenDisable;
  g_genOps.Trans.Control = GenControl;
}
// Reuses the generator's callbacks but sets no Message slot: test signals are unclocked, so no
// tick timer runs for them.
void FillTestOps(void*) {
  StrmPvdTransClassOpsInit(&g_testOps);
  g_testOps.Obj.DestroyCheck = GenDestroy;
  g_testOps.Path.RxReady = GenReady;
  g_testOps.Trans.Open = ReturnOne;
  g_testOps.Trans.Close = ReturnOne;
  g_testOps.Trans.Disable = ReturnOne;
  g_testOps.Trans.Enable = GenEnable;
}

template <typename R>
const R* FindConfig(KerMess** request, int32_t id, uint32_t minLen) {
  void* c = StrmReqFindConfig(request, id);
  // A missing record and a short one both give null. A longer one is accepted, which the tone
  // player needs for the pattern words behind its record.
  return c && KerIeHeader(c)->Len >= int32_t(minLen) ? static_cast<const R*>(c) : nullptr;
}

// The test signals: address, frequency, and whether it pulses (50 ms of tone per second).
struct TestSignal {
  const char* Address;
  uint32_t Frequency;
  bool Pulses;
};
const TestSignal kTestSignals[] = {
    {"Test 20Hz pulses", 20, true},
    {"Test 100Hz", 100, false},
    {"Test 1kHz", 1000, false},
    {"Test 10kHz", 10000, false},
};

const TestSignal* TestSignalAt(const CDRI_S_ADDR* a) {
  if (!a || a->Type != CDRI_E_ADDR_TYPE_STRING) return nullptr;
  const char* text = reinterpret_cast<const char*>(a + 1);
  for (const TestSignal& s : kTestSignals)
    if (a->Size == strlen(s.Address) + 1 && memcmp(text, s.Address, a->Size) == 0) return &s;
  return nullptr;
}

}  // namespace

// ---- public ----

void MediaStreamPropsAdd(KerMess** m, const MEDIA_S_AUDIO_FORMAT& format, int32_t clockMode, int32_t periodicity) {
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  StrmReqAddStreamFormat(m, &props, &format);
  StrmReqAddStreamTiming(m, &props, clockMode, periodicity);
}

int32_t MediaSineQ31(uint32_t phase) {
  const int32_t* q = Quarter().v;
  // The top two bits pick the quadrant and the next eight the table index. Odd quadrants read the
  // table backwards: phase 0x40000000 is quadrant 1 with index 0 and gives q[256], the peak.
  uint32_t index = (phase >> 22) & 0xFF;
  switch (phase >> 30) {
    case 0: return q[index];
    case 1: return q[256 - index];
    case 2: return -q[index];
    default: return -q[256 - index];
  }
}

const int16_t* MediaToneBufferGet(int32_t rate, uint32_t* samples) {
  int i = ToneRateIndex(rate);
  if (i < 0) return nullptr;
  // 40 ms of audio, which holds exactly 17 periods of 425 Hz and therefore loops without a jump.
  // For an unknown rate, *samples is left untouched.
  uint32_t n = uint32_t(rate) / 25;
  std::call_once(g_tones.once[i], [&] {
    auto* b = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
    if (!b) abort();
    uint32_t inc = uint32_t((uint64_t(425) << 32) / uint32_t(rate));
    if (!inc) inc = 1;
    // The 32-bit product wraps once per sine period, as intended. At 8000 Hz the step is
    // 228170137, and sample 320 lands 192 phase units short of 17 full turns, so the first sample
    // follows on from it.
    for (uint32_t k = 1; k <= n; ++k) b[k - 1] = int16_t(MediaSineQ31(k * inc) >> 16);
    g_tones.buffer[i] = b;  // shared for the life of the process
  });
  *samples = n;
  return g_tones.buffer[i];
}

void MediaGenSineInit(MediaGenSine* s, const CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL* c, uint32_t bits, int32_t rate) {
  bits = std::min<uint32_t>(std::max<uint32_t>(bits, 1), 32);
  // 1024 phase steps make a full turn of the 10-bit table index.
  int64_t degrees = c->PhaseShift % 360;
  // Whole table steps, cut toward zero: 90 degrees is 256 steps or phase 0x40000000, and -180 is
  // -512 steps, which wraps to 0x80000000.
  s->InitialPhase = uint32_t(int32_t(degrees * 1024 / 360)) << 22;
  // Taken in 64 bits because the magnitude of the lowest int32_t does not fit in 32. The sign of
  // the amplitude is dropped.
  int64_t a = std::llabs(int64_t(c->Amplitude)), dc = std::llabs(int64_t(c->DcShift));
  // Adding 1 turns a peak such as 1073741823 into a power of two. If amplitude and DC together
  // pass full scale, the DC is taken off the amplitude first.
  int64_t effective = a + dc > 2147483647 ? a - dc + 1 : a + 1;
  // The bit count below is undefined for 0, and a DC larger than the amplitude can bring this to 0
  // or less.
  if (effective < 1) effective = 1;
  // Amplitude works in powers of two, rounded down. 1073741823 gives k = 30, so at 16 bits the
  // shift is 16 + 1 = 17 and the peak is 2147483647 >> 17 = 16383.
  uint32_t k = 63 - uint32_t(__builtin_clzll(uint64_t(effective)));
  uint32_t shift = (32 - bits) + (k < 31 ? 31 - k : 0);
  // A shift of 32 or more on a 32-bit value is undefined.
  s->Shift = std::min<uint32_t>(shift, 31);
  // Scales the DC from 32 bits to the sample width: 536870912 becomes 8192 at 16 bits.
  s->Dc = bits < 32 ? c->DcShift >> (32 - bits) : c->DcShift;
  // Phase units per sample, where 2^32 is a full turn: 1000 Hz at 48000 gives 89478485.
  s->Increment = rate > 0 ? uint32_t((uint64_t(uint32_t(c->Frequency)) << 32) / uint32_t(rate)) : 0;
  if (!s->Increment) s->Increment = 1;
  // The 32-bit case is separate because its shift would overflow; 16 bits give 32767.
  s->Top = bits >= 32 ? 2147483647 : (int32_t(1) << (bits - 1)) - 1;
  MediaGenSineReset(s);
}

void MediaGenSineReset(MediaGenSine* s) {
  // The first sample lies one increment past the initial phase, so Increment has to be set before
  // this runs.
  s->Phase = s->InitialPhase + s->Increment;
}

int32_t MediaGenSineSample(MediaGenSine* s) {
  // Added in 64 bits so that the sum cannot overflow before it is limited.
  int64_t v = int64_t(MediaSineQ31(s->Phase) >> s->Shift) + s->Dc;
  s->Phase += s->Increment;
  // Sine plus DC may pass the sample width: the nearest end instead of a wrap.
  return int32_t(std::clamp<int64_t>(v, -int64_t(s->Top), s->Top));
}

StrmPvdTrans* MediaTonePlayerCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER;
  auto* c = FindConfig<CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG>(request, CDRI3_IE_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG,
                                                                sizeof(CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG));
  if (!c) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_NO_CONFIG);
  const MEDIA_S_AUDIO_FORMAT& f = c->Format;
  if (f.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO && f.ChannelLayout != MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO)
    return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_LAYOUT);
  if (f.SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_SAMPLE);
  uint32_t toneLength;
  // The buffer lookup is also the check of the sample rate.
  const int16_t* tone = MediaToneBufferGet(f.SampleRate, &toneLength);
  if (!tone) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_RATE);
  // The pattern words follow the fixed record. FindConfig has already made sure that Len covers
  // the record, so the subtraction cannot wrap; 14 extra bytes give 3 words.
  uint32_t words = (uint32_t(KerIeHeader(const_cast<CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG*>(c))->Len) -
                    uint32_t(sizeof *c)) / 4;
  MediaElementClassOnce(&g_toneReady, FillToneOps, nullptr);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(TonePlayer), r, request, &g_toneOps);
  if (!o) return nullptr;
  auto* t = reinterpret_cast<TonePlayer*>(o);
  t->Format = f;
  t->Stereo = f.ChannelLayout == MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  t->FrameBytes = t->Stereo ? 4 : 2;
  t->Periodicity = -1;
  if (c->ClockMode == MEDIA_E_CLOCK_MODE_SYNC && c->Periodicity > 0) {
    t->Periodicity = c->Periodicity;
    // A period of zero bytes would keep TonePaced looping for ever, as its conditions would hold
    // without any progress.
    t->BytesPerPeriod = std::max(t->FrameBytes, MediaAudioFormatBytesForMs(&f, c->Periodicity));
  }
  t->PatternCount = words;
  // Asks for at least one word, since malloc(0) may return null and would then look like a
  // failure.
  t->Pattern = static_cast<uint32_t*>(malloc(std::max<size_t>(words, 1) * 4));
  if (!t->Pattern) abort();
  memcpy(t->Pattern, c + 1, size_t(words) * 4);
  t->Tone = tone;
  t->ToneLength = toneLength;
  ToneReset(t);
  return &o->Trans;
}

StrmPvdTrans* MediaAudioGenCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR;
  auto* c = FindConfig<CDRI3_S_MEDIA_AUDIO_GEN_CONFIG>(request, CDRI3_IE_MEDIA_AUDIO_GEN_CONFIG,
                                                       sizeof(CDRI3_S_MEDIA_AUDIO_GEN_CONFIG));
  if (!c) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_NO_CONFIG);
  if (c->Type != CDRI3_E_MEDIA_AUDIO_GENERATOR_TYPE_SIN) return nullptr;  // the registry's own answer
  // The format is tried on a scratch element, so a refusal comes before any transport object
  // exists.
  AudioGen probe{};
  if (int32_t why = GenSetFormat(&probe, c->Format)) return MediaElementRefuse(resultId, type, why);
  MediaElementClassOnce(&g_genReady, FillGenOps, nullptr);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(AudioGen), r, request, &g_genOps);
  if (!o) return nullptr;
  auto* g = reinterpret_cast<AudioGen*>(o);
  // The order matters: the format clears the segments and supplies the frame size to GenSetClock
  // and the width and rate to GenSetChannels.
  GenSetFormat(g, c->Format);
  GenSetClock(g, c->ClockMode, c->Periodicity);
  g->AutoStart = !(c->Flags & CDRI3_B_MEDIA_AUDIO_GEN_FLAGS_CONTROL_START);
  g->Segments[0] = GenSegment{c->Samples, 0, (c->Flags & CDRI3_B_MEDIA_AUDIO_GEN_FLAGS_SILENCE) != 0};
  GenSetChannels(g, c->Channel);
  return &o->Trans;
}

StrmPvdTrans* MediaTestSignalCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE;
  auto* c = FindConfig<CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG>(request, CDRI3_IE_MEDIA_AUDIO_CAPTURE_CONFIG,
                                                           sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG));
  if (!c) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_NO_CONFIG);
  AudioGen probe{};
  if (int32_t why = GenSetFormat(&probe, c->Format)) return MediaElementRefuse(resultId, type, why);
  const TestSignal* signal = TestSignalAt(StrmReqFindAddr(request));
  if (!signal) return MediaElementRefuse(resultId, type, MEDIA_GEN_REASON_ADDRESS);
  MediaElementClassOnce(&g_testReady, FillTestOps, nullptr);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(AudioGen), r, request, &g_testOps);
  if (!o) return nullptr;
  auto* g = reinterpret_cast<AudioGen*>(o);
  GenSetFormat(g, c->Format);
  GenSetClock(g, MEDIA_E_CLOCK_MODE_OFF, -1);
  g->TestSignal = true;
  g->AutoStart = true;
  CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL channels[kChannels];
  for (auto& ch : channels) ch = CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL{int32_t(signal->Frequency), 2147483647, 0, 0};
  GenSetChannels(g, channels);
  uint32_t rate = uint32_t(g->Format.SampleRate);
  if (signal->Pulses) {
    // At 48000 Hz this is 2400 frames of tone and 45600 of silence, one second in all. Both
    // divisions round down, so 11025 Hz gives 551 + 10473, one frame short of a second.
    g->Segments[0] = GenSegment{rate * 50 / 1000, 0, false};
    g->Segments[1] = GenSegment{rate * 950 / 1000, 0, true};
    g->Segments[2] = GenSegment{kEndless, 0, false};
  } else {
    g->Segments[0] = GenSegment{kEndless, 0, false};
  }
  return &o->Trans;
}

StrmSimpleProvider* MediaTestSignalRegister(StrmRegistry* registry) {
  StrmSimpleProvider* p = MediaElementRegister(registry, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, MediaTestSignalCreate,
                                               STRM_PVD_F_NO_DEFAULT_RESOURCE);
  for (const TestSignal& s : kTestSignals) {
    // Room for the header and 32 bytes of text; the longest address takes 17 with its terminating
    // zero, and a longer one added to the table has to fit here.
    uint8_t a[sizeof(CDRI_S_ADDR) + 32] = {};
    auto* head = reinterpret_cast<CDRI_S_ADDR*>(a);
    head->Size = uint16_t(strlen(s.Address) + 1);
    head->Type = uint16_t(CDRI_E_ADDR_TYPE_STRING);
    memcpy(a + sizeof(CDRI_S_ADDR), s.Address, head->Size);
    StrmResource* res = StrmResourceCreate(&p->Provider, head, 0, MediaTestSignalCreate);
    res->Flags |= STRM_RES_REGISTER_WANTED;
    // Registers at once only if the resource is in the tree and no registration has been sent for
    // it; otherwise just the wanted flag is left set.
    if ((res->Flags & STRM_RES_IN_TREE) && !(res->Flags & STRM_RES_REGISTER_SENT)) StrmResourceRegister(res);
  }
  return p;
}
