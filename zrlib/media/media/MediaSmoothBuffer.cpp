// Smoothing buffer: see MediaSmoothBuffer.h.
#include "zrlib/media/media/MediaSmoothBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

constexpr uint32_t kMaxChunkBound = 268435447;
constexpr uint32_t kHeadroom = 64;

using Guard = std::unique_lock<std::mutex>;

bool Has(const MediaSmoothBuffer* b, uint32_t bit) {
  return (b->State & bit) != 0;
}
bool Correcting(const MediaSmoothBuffer* b) {
  return (b->Flags & MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT) != 0;
}
bool WallClockStart(const MediaSmoothBuffer* b) {
  return Correcting(b) && (b->Flags & MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_SYNC_WALL_CLOCK) != 0;
}
uint32_t WholeFrames(const MediaSmoothBuffer* b, uint32_t bytes) {
  return bytes - bytes % b->FrameBytes;
}

uint64_t ClockNow() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  return uint64_t(now);
}

// Advances a ring position by n bytes, back to the start at the end.
uint8_t* RingAdvance(const MediaSmoothBuffer* b, uint8_t* p, uint32_t n) {
  p += n;
  if (p >= b->RingEnd) p -= b->RingEnd - b->RingStart;
  return p;
}

// Fills every slot of a meter with value. Without correction nothing is added to the meters
// between fills, so a full meter whose average is value already holds it in every slot and is left
// as it is: the correction meter has thousands of slots, and rewriting them at every start and
// underrun of a buffer that never reads them costs more than the rest of that work.
void RefillMeter(const MediaSmoothBuffer* b, KerRateMeter* meter, int32_t value) {
  bool full = meter->Count == meter->RingEnd - meter->RingStart;
  if (!Correcting(b) && full && KerRateMeterAverage(meter) == value) return;
  KerRateMeterFill(meter, value);
}

void ResetCorrection(MediaSmoothBuffer* b) {
  RefillMeter(b, &b->LevelMeter, int32_t(b->Mean));
  RefillMeter(b, &b->CorrectionMeter, b->CorrectionPreset);
  b->Countdown = b->Interval = b->Kernel.WindowBytes = b->StepBytes;
  b->Correction = 0;
  b->Integral = b->CorrectionPreset;
  b->Kernel.StepFlag = 0;
  b->WindowsLeft = 0;
  b->Kernel.Direction = 0;
  b->Kernel.RemainingBytes = 0;
  memset(&b->Kernel.LastSample, 0, sizeof b->Kernel.LastSample);
}

void ZeroCounters(MediaSmoothBuffer* b) {
  b->Overrun = b->Underrun = b->Resync = 0;
  b->DelaySum = 0;
  b->DelayCount = 0;
}

// Removes n bytes from the read side (owed silence first). Caller holds the lock.
void Drop(MediaSmoothBuffer* b, uint32_t n) {
  if (Has(b, MEDIA_SMOOTH_PAD_OWED)) {
    if (n < b->PadBytes) {
      b->PadBytes -= n;
      return;
    }
    n -= b->PadBytes;
    b->PadBytes = 0;
    b->State &= ~MEDIA_SMOOTH_PAD_OWED;
  }
  ++b->Overrun;
  uint32_t m = std::min(n, b->Buffered);
  if (b->RingStart) b->ReadPos = RingAdvance(b, b->ReadPos, m);
  b->Buffered -= m;
  b->DroppedMeanwhile += m;
}

// Stops playback after running dry (stop padding 0). Caller holds the lock.
void StopDry(MediaSmoothBuffer* b) {
  if (!Has(b, MEDIA_SMOOTH_END)) {
    ++b->Underrun;
    ResetCorrection(b);
    b->CorrectionPreset = 0;
    b->Lead = 0;
  }
  b->PadBytes = 0;
  b->State &= ~(MEDIA_SMOOTH_RUNNING | MEDIA_SMOOTH_PAD_OWED);
}

// One controller evaluation. Caller holds the lock.
//
// The integral part steps by 2^v - 1 for v whole DeviationThresholds of error and continues from
// its own last value; the correction applied adds a proportional part, a quarter of the full
// correction per DeviationThreshold, once the integral part is not 0. Integration alone (from the average of
// the recent outputs, as first designed) never settles: the level integrates the correction in turn, nothing
// damps the loop, and the average falls back whenever the error comes within one threshold, which starts the
// next swing. The CorrectionMeter still averages the integral part for the statistics.
void Evaluate(MediaSmoothBuffer* b) {
  constexpr int64_t kProportionalPerThreshold = 256;
  int64_t level = KerRateMeterAverage(&b->LevelMeter);
  int64_t error = level - int64_t(b->Mean);
  int32_t o = b->Integral;
  int64_t v = error / int64_t(b->DeviationThreshold);
  if (v > 0) o = std::min<int32_t>(o + (1 << std::min<int64_t>(v, b->MaxShift)) - 1, b->MaxCorrection);
  if (v < 0) o = std::max<int32_t>(o + 1 - (1 << std::min<int64_t>(-v, b->MaxShift)), -b->MaxCorrection);
  b->Integral = o;
  KerRateMeterAdd(&b->CorrectionMeter, o);
  // A level that never left the first DeviationThreshold around Mean is left alone, proportional
  // part too: a producer on the consumer's own clock keeps the level a packet's swing from Mean for
  // ever, and correcting that offset would only insert or remove frames that are heard. Once the
  // integral part moved (a real drift), the proportional part damps it at every error.
  int64_t applied =
      v == 0 && o == 0 ? 0 : o + kProportionalPerThreshold * error / int64_t(b->DeviationThreshold);
  b->Correction = int32_t(std::clamp<int64_t>(applied, -b->MaxCorrection, b->MaxCorrection));
  uint32_t magnitude = uint32_t(b->Correction < 0 ? -b->Correction : b->Correction);
  b->Interval = magnitude ? WholeFrames(b, b->StepBytes1024 / magnitude) : b->StepBytes1024;
  int32_t windows = int32_t(b->Interval / b->StepBytes);
  if (b->WindowsLeft > windows) b->WindowsLeft = windows;
}

// Whether a write of n bytes at p would touch the bytes a reader is copying outside the lock. That
// can only happen after an overflow drop moved the read side past them. Caller holds the lock.
bool HitsReader(const MediaSmoothBuffer* b, const uint8_t* p, uint32_t n) {
  return b->ReadingLen && p < b->ReadingPos + b->ReadingLen && b->ReadingPos < p + n;
}

// Copies one segment into the ring while the correction inserts or removes frames.
void CopyIn(MediaSmoothBuffer* b, const uint8_t* s, uint32_t d) {
  while (d > 0) {
    Guard lock(*b->Lock);
    uint32_t space = uint32_t(b->RingEnd - b->Kernel.WritePos);
    b->Kernel.StepFlag = 0;
    uint32_t h = std::min({d, space, b->Kernel.RemainingBytes});
    uint32_t advance = h;  // source bytes this pass consumes
    if (h > 0) {
      if (h >= b->Countdown) {
        uint32_t due = b->Countdown;
        b->Countdown += b->StepBytes;
        Evaluate(b);
        h = advance = due;
      }
      b->Countdown -= h;
    } else {
      b->Kernel.WindowBytes = b->StepBytes;
      bool due = b->WindowsLeft <= 0;
      if (due) {
        b->Kernel.WindowBytes = b->StepBytes + b->Interval % b->StepBytes;
        b->WindowsLeft = int32_t(b->Interval / b->StepBytes);
      }
      b->Kernel.RemainingBytes = b->Kernel.WindowBytes;
      --b->WindowsLeft;
      bool remove = false;
      if (b->Kernel.Direction < 0) {
        // The stretch window ended: insert the previous frame once more.
        b->Kernel.Direction = (b->Correction <= 0 && due) ? b->Correction : 0;
        b->Kernel.StepFlag = 1;
        h = b->FrameBytes;
        advance = 0;
        b->Kernel.RemainingBytes += b->FrameBytes;
      } else if (b->Kernel.Direction == 0) {
        if (!due) continue;
        b->Kernel.Direction = b->Correction;
        remove = b->Correction > 0;
      } else if (b->Correction <= 0 || !due) {
        b->Kernel.Direction = 0;
        continue;
      } else {
        b->Kernel.Direction = b->Correction;
        remove = true;
      }
      if (!remove && !b->Kernel.StepFlag) continue;
      if (remove) {
        b->Kernel.RemainingBytes -= std::min(b->Kernel.RemainingBytes, b->FrameBytes);
        b->Kernel.StepFlag = 1;
        lock.unlock();
        b->WriteKernel(&b->Kernel, s, 0);  // the skipped frame becomes the last sample
        s += b->FrameBytes;
        d -= std::min(d, b->FrameBytes);
        continue;
      }
    }
    if (HitsReader(b, b->Kernel.WritePos, h)) {
      // The ring is overflowing onto audio being read: this piece is lost instead.
      ++b->Overrun;
      if (b->Kernel.StepFlag) {
        b->Kernel.RemainingBytes -= std::min(b->Kernel.RemainingBytes, b->FrameBytes);
      } else {
        b->Kernel.RemainingBytes -= std::min(b->Kernel.RemainingBytes, h);
        s += advance;
        d -= advance;
      }
      continue;
    }
    lock.unlock();
    b->WriteKernel(&b->Kernel, s, h);
    lock.lock();
    b->Kernel.WritePos = RingAdvance(b, b->Kernel.WritePos, h);
    b->Buffered += h;
    b->Kernel.RemainingBytes -= std::min(b->Kernel.RemainingBytes, h);
    s += advance;
    d -= advance;
    if (b->Buffered + b->Lead > b->RingSize) {
      Drop(b, b->Buffered + b->Lead - b->Mean);
      b->CorrectionPreset = 0;
      ResetCorrection(b);
    }
  }
}

// A message whose segments do not all hold whole frames is flattened into one segment, so that no
// kernel call splits a frame.
void CopyMessage(MediaSmoothBuffer* b, StrmDataReader* r) {
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(r); seg; seg = StrmDataReaderNext(r, seg)) {
    if (StrmDataSegValid(seg) % b->FrameBytes) {
      StrmDataReaderFlatten(r);
      break;
    }
  }
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(r); seg; seg = StrmDataReaderNext(r, seg))
    CopyIn(b, StrmDataSegBytes(seg), StrmDataSegValid(seg));
}

// Takes the queued messages off the queue as a chain of nodes. Caller holds the lock.
KerListNode* DetachQueue(MediaSmoothBuffer* b) {
  KerListNode* head = b->Queue.first;
  for (KerListNode* node = head; node; node = node->next) node->list = nullptr;
  KerListInit(&b->Queue);
  return head;
}

// Releases a detached chain and a reader's message; called outside the lock.
void FreeQueued(KerListNode* chain, StrmDataReader* reader) {
  while (chain) {
    KerListNode* next = chain->next;
    KerMessRelease(static_cast<KerMess*>(chain->item));
    chain = next;
  }
  StrmDataReaderFree(reader);
}

// Reports of a message without audio. Caller holds the lock.
void TakeReport(MediaSmoothBuffer* b, KerMess* m) {
  auto* report = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT));
  if (!report || uint32_t(KerIeHeader(report)->Len) < sizeof(MEDIA_S_STREAM_REPORT)) return;
  if (report->Event == MEDIA_E_STREAM_REPORT_EVENT_WALL_CLOCK) {
    b->WallClock = report->WallClock;
    b->WallClockMs = KerTimeMs();
  } else if (report->Event == MEDIA_E_STREAM_REPORT_EVENT_RESYNC) {
    ++b->Resync;
    b->State &= ~(MEDIA_SMOOTH_RUNNING | MEDIA_SMOOTH_PAD_OWED);
    b->WallClock = 0;
    b->PadBytes = 0;
  }
}

// Decides whether this message starts playback; true when what is stored must be flushed first.
// Caller holds the lock.
bool MaybeStart(MediaSmoothBuffer* b, uint32_t n, uint64_t now) {
  if (Has(b, MEDIA_SMOOTH_RUNNING)) return false;
  if (!WallClockStart(b)) {
    if (uint64_t(b->Lead) + b->Buffered + n >= b->StartThreshold) MediaSmoothBufferStart(b, b->StartPadding);
    return false;
  }
  if (!b->WallClock) return true;
  int64_t thresholdMs = int64_t(b->StartThreshold) * 1000 / b->FrameBytes / std::max(b->Format.SampleRate, 1);
  int64_t a = (KerTimeMs() - b->WallClockMs + thresholdMs) * 10000 + int64_t(b->WallClock) - int64_t(now);
  if (a < 0) return true;
  uint64_t target = MediaAudioFormatBytesForMs(&b->Format, a / 10000);
  uint64_t d = uint64_t(b->Lead) + b->Buffered + n;
  if (d < target) {
    MediaSmoothBufferStart(b, uint32_t(target - d));
  } else {
    Drop(b, uint32_t(d - target));
    MediaSmoothBufferStart(b, 0);
  }
  return false;
}

}  // namespace

uint32_t MediaSmoothBufferLevel(const MediaSmoothBuffer* b) {
  return Has(b, MEDIA_SMOOTH_RUNNING) ? b->Buffered + b->Lead : 0;
}

void MediaSmoothBufferInit(MediaSmoothBuffer* b, std::mutex* lock) {
  memset(b, 0, sizeof *b);
  b->Lock = lock;
  KerListInit(&b->Queue);
  b->Interval = b->Kernel.WindowBytes = 1;
  b->FrameBytes = 1;
  b->StepBytes = 1;
  b->WriteKernel = &MediaSmoothWriteNothing;
  b->GainKernel = &MediaSmoothGainNothing;
  b->Gain.Gain = MEDIA_GAIN_NONE;
}

void MediaSmoothBufferFree(MediaSmoothBuffer* b) {
  MediaSmoothBufferFlush(b);
  free(b->RingStart);
  b->RingStart = b->RingEnd = b->ReadPos = b->Kernel.WritePos = nullptr;
  KerRateMeterFree(&b->LevelMeter);
  KerRateMeterFree(&b->CorrectionMeter);
}

void MediaSmoothBufferConfigure(MediaSmoothBuffer* b, MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG* c) {
  KerListNode* dropped = nullptr;
  StrmDataReader reader{};
  {
    Guard lock(*b->Lock);
    // Whatever is queued is discarded (released below, outside the lock).
    dropped = DetachQueue(b);
    reader = b->Reader;
    memset(&b->Reader, 0, sizeof b->Reader);

    b->FrameBytes = std::max<uint32_t>(MediaAudioFormatFrameBytes(&c->Format), 1);
    b->MaxChunk = WholeFrames(b, kMaxChunkBound);
    b->Format = c->Format;
    b->Flags = c->Flags;
    b->Size = WholeFrames(b, c->Size);
    b->Mean = WholeFrames(b, c->Mean);
    b->StartThreshold = WholeFrames(b, c->StartThreshold);
    b->StopThreshold = c->StopThreshold < 0 ? -1 : int32_t(WholeFrames(b, uint32_t(c->StopThreshold)));
    b->StartPadding = std::min(WholeFrames(b, c->StartPadding), b->Mean);
    b->StopPadding = std::min(WholeFrames(b, c->StopPadding), b->Mean);
    b->DeviationThreshold =
        c->DeviationThreshold > b->Size ? b->Size : std::max<uint32_t>(c->DeviationThreshold, 1);
    if (b->DeviationThreshold == 0) b->DeviationThreshold = 1;
    b->MaxShift = 10;
    b->MaxCorrection = 1024;
    b->CorrectionPreset = std::clamp(c->CorrectionPreset, -1024, 1024);

    int32_t rate = std::max(c->Format.SampleRate, 0);
    int64_t m = int64_t(c->Correction) * rate / 65536;
    int64_t perSecond = std::max<int64_t>(m, 1);
    b->StepBytes = uint32_t(b->FrameBytes * (rate / perSecond));
    if (b->StepBytes == 0) b->StepBytes = 1;
    b->StepBytes1024 = b->StepBytes * 1024;
    b->ExtraRoom = b->FrameBytes * ((b->Size + b->StepBytes - 1) / b->StepBytes);
    b->RingSize = b->Size + b->ExtraRoom;

    c->LevelMeanTime = std::max<uint32_t>(c->LevelMeanTime, 100);
    c->CorrectionMeanTime = std::max<uint32_t>(c->CorrectionMeanTime, 1000);
    KerRateMeterInit(&b->LevelMeter, c->LevelMeanTime, 1);
    KerRateMeterInit(&b->CorrectionMeter,
                     uint32_t(std::max<int64_t>(1, perSecond * (c->CorrectionMeanTime / 1000))), 1);

    b->Lead = b->Buffered = b->Consumed = b->DroppedMeanwhile = b->PadBytes = 0;
    b->WallClock = 0;
    b->State &= MEDIA_SMOOTH_STATS_STARTED;
    free(b->RingStart);
    b->RingStart = static_cast<uint8_t*>(malloc(b->RingSize));
    if (!b->RingStart) abort();
    b->RingEnd = b->RingStart + b->RingSize;
    b->ReadPos = b->Kernel.WritePos = b->RingStart;
    b->Kernel.FrameBytes = b->FrameBytes;

    b->WriteKernel = MediaSmoothWriteKernelGet(&b->Format);
    b->Gain.Gain =
        c->Gain == MEDIA_GAIN_NONE ? MEDIA_GAIN_NONE : std::clamp<int32_t>(c->Gain, MEDIA_GAIN_MIN, 0);
    b->Gain.GainFactor =
        b->Gain.Gain == MEDIA_GAIN_NONE ? 0.0 : MediaGainToLinear(b->Gain.Gain, b->Format.SampleFormat);
    b->GainKernel = MediaSmoothGainKernelGet(b->Format.SampleFormat, b->Gain.Gain);
    ZeroCounters(b);
    ResetCorrection(b);
  }
  FreeQueued(dropped, &reader);
}

uint32_t MediaSmoothBufferPut(MediaSmoothBuffer* b, KerMess* m) {
  uint64_t now = ClockNow();
  uint32_t n = 0;
  bool sound = StrmDataMessMeasure(m, &n) != 0;
  Guard lock(*b->Lock);
  if (!sound || n == 0 || n % b->FrameBytes) {
    if (!sound) n = StrmDataCount(m);
    if (n) ++b->Overrun;
    if (WallClockStart(b)) TakeReport(b, m);
    lock.unlock();
    KerMessRelease(m);
    return n;
  }
  b->State &= ~MEDIA_SMOOTH_END;
  bool flush = MaybeStart(b, n, now);
  if (b->WallClock) {
    int64_t x = int64_t(now) - ((KerTimeMs() - b->WallClockMs) * 10000 + int64_t(b->WallClock));
    if (x > 0) {
      b->DelaySum += uint64_t(x / 10);
      ++b->DelayCount;
    }
  }
  if (!Correcting(b)) {
    b->Buffered += n;
    KerListNodeInit(&m->link, m);
    KerListPushBack(&b->Queue, &m->link);
    return 0;
  }
  lock.unlock();
  if (flush) MediaSmoothBufferFlush(b);
  StrmDataReader reader;
  StrmDataReaderInit(&reader, m);
  CopyMessage(b, &reader);
  StrmDataReaderFree(&reader);
  return n;
}

uint32_t MediaSmoothBufferTakeConsumed(MediaSmoothBuffer* b, uint32_t lead, int* running) {
  Guard lock(*b->Lock);
  bool on = Has(b, MEDIA_SMOOTH_RUNNING);
  if (running) *running = on;
  if (Correcting(b)) {
    if (on) {
      b->Lead = lead;
      KerRateMeterAdd(&b->LevelMeter, int32_t(b->Buffered + lead));
    }
    return 0;
  }
  uint32_t r;
  if (!on) {
    r = b->Consumed;
    b->Consumed = 0;
  } else if (b->Consumed >= lead) {
    r = b->Consumed - lead;
    b->Consumed = lead;
  } else {
    r = 0;
  }
  return r;
}

uint32_t MediaSmoothBufferGet(MediaSmoothBuffer* b, uint8_t* dst, uint32_t n) {
  uint32_t written = 0;
  Guard lock(*b->Lock);
  if (Has(b, MEDIA_SMOOTH_PAD_OWED) && b->PadBytes) {
    uint32_t p = std::min(n, b->PadBytes);
    b->PadBytes -= p;
    if (!b->PadBytes) b->State &= ~MEDIA_SMOOTH_PAD_OWED;
    b->Lead += p;
    lock.unlock();
    memset(dst, 0, p);
    lock.lock();
    written = p;
  }
  if (Correcting(b)) {
    while (written < n) {
      bool on = Has(b, MEDIA_SMOOTH_RUNNING);
      if (on && b->StopThreshold >= 0 && int64_t(MediaSmoothBufferLevel(b)) <= b->StopThreshold) {
        if (b->StopPadding) {
          uint32_t p = std::min(n - written, b->StopPadding);
          if (p) ++b->Underrun;
          b->Lead += p;
          lock.unlock();
          memset(dst + written, 0, p);
          return written + p;
        }
        StopDry(b);
        return written;
      }
      if (!on || b->Buffered == 0) break;
      uint32_t chunk = std::min({b->Buffered, uint32_t(b->RingEnd - b->ReadPos), b->MaxChunk, n - written});
      b->DroppedMeanwhile = 0;
      const uint8_t* from = b->ReadingPos = b->ReadPos;
      b->ReadingLen = chunk;
      lock.unlock();
      b->GainKernel(&b->Gain, dst + written, from, chunk);
      lock.lock();
      b->ReadingLen = 0;
      b->Consumed += chunk;
      b->Lead += chunk;
      written += chunk;
      if (b->DroppedMeanwhile < chunk) {
        uint32_t adv = chunk - b->DroppedMeanwhile;
        b->ReadPos = RingAdvance(b, b->ReadPos, adv);
        b->Buffered -= std::min(b->Buffered, adv);
      }
    }
    return written;
  }
  // Queue mode.
  while (written < n) {
    if (!b->Reader.Message) {
      if (!Has(b, MEDIA_SMOOTH_RUNNING) || !b->Queue.first) break;
      StrmDataReaderInit(&b->Reader, static_cast<KerMess*>(KerListPopFront(&b->Queue)));
    }
    CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&b->Reader);
    while (seg && StrmDataSegValid(seg) == 0) seg = StrmDataReaderNext(&b->Reader, seg);
    if (!seg) {
      StrmDataReader done = b->Reader;
      memset(&b->Reader, 0, sizeof b->Reader);
      lock.unlock();
      StrmDataReaderFree(&done);
      lock.lock();
      continue;
    }
    uint32_t k = std::min(StrmDataSegValid(seg), n - written);
    const uint8_t* from = StrmDataSegBytes(seg);
    lock.unlock();
    b->GainKernel(&b->Gain, dst + written, from, k);
    lock.lock();
    StrmDataReaderSegConsume(&b->Reader, seg, k);
    b->Buffered -= std::min(b->Buffered, k);
    b->Consumed += k;
    b->Lead += k;
    written += k;
  }
  return written;
}

namespace {

KerMess* SilenceMess(uint32_t n) {
  KerMess* m = StrmDataMessAlloc(n + kHeadroom);
  m->Group = 0;
  m->Id = 0;
  memset(StrmDataAppend(&m, n), 0, n);
  return m;
}

void ApplyGainInPlace(MediaSmoothBuffer* b, KerMess* m) {
  StrmDataReader r;
  StrmDataReaderInit(&r, m);
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r); seg; seg = StrmDataReaderNext(&r, seg))
    b->GainKernel(&b->Gain, StrmDataSegBytes(seg), StrmDataSegBytes(seg), StrmDataSegValid(seg));
  StrmDataReaderDetach(&r);
}

}  // namespace

KerMess* MediaSmoothBufferGetMess(MediaSmoothBuffer* b) {
  Guard lock(*b->Lock);
  if (Has(b, MEDIA_SMOOTH_PAD_OWED) && b->PadBytes) {
    uint32_t p = b->PadBytes;
    b->State &= ~MEDIA_SMOOTH_PAD_OWED;
    b->PadBytes = 0;
    b->Lead += p;
    lock.unlock();
    return SilenceMess(p);
  }
  bool on = Has(b, MEDIA_SMOOTH_RUNNING);
  int64_t level = MediaSmoothBufferLevel(b);
  if (level > b->StopThreshold && on && b->Buffered > 0) {
    if (Correcting(b)) {
      uint32_t chunk = std::min({b->Buffered, uint32_t(b->RingEnd - b->ReadPos), b->MaxChunk});
      b->DroppedMeanwhile = 0;
      const uint8_t* from = b->ReadingPos = b->ReadPos;
      b->ReadingLen = chunk;
      lock.unlock();
      KerMess* m = StrmDataMessAlloc(chunk + kHeadroom);
      m->Group = 0;
      m->Id = 0;
      b->GainKernel(&b->Gain, StrmDataAppend(&m, chunk), from, chunk);
      lock.lock();
      b->ReadingLen = 0;
      b->Consumed += chunk;
      b->Lead += chunk;
      if (b->DroppedMeanwhile < chunk) {
        uint32_t adv = chunk - b->DroppedMeanwhile;
        b->ReadPos = RingAdvance(b, b->ReadPos, adv);
        b->Buffered -= std::min(b->Buffered, adv);
      }
      return m;
    }
    KerMess* m;
    uint32_t bytes;
    if (b->Reader.Message) {  // the rest of a message Get had started
      bytes = StrmDataReaderTotal(&b->Reader);
      m = StrmDataReaderDetach(&b->Reader);
    } else {
      m = static_cast<KerMess*>(KerListPopFront(&b->Queue));
      if (!m) return nullptr;
      StrmDataMessMeasure(m, &bytes);
    }
    b->Buffered -= std::min(b->Buffered, bytes);
    b->Consumed += bytes;
    b->Lead += bytes;
    lock.unlock();
    ApplyGainInPlace(b, m);
    return m;
  }
  if (!Correcting(b) || !on || b->StopThreshold < 0 || level > b->StopThreshold) return nullptr;
  if (b->StopPadding) {
    uint32_t p = b->StopPadding;
    ++b->Underrun;
    b->Lead += p;
    lock.unlock();
    return SilenceMess(p);
  }
  StopDry(b);
  return nullptr;
}

void MediaSmoothBufferStart(MediaSmoothBuffer* b, uint32_t padding) {
  if (!Has(b, MEDIA_SMOOTH_STATS_STARTED)) {
    ZeroCounters(b);
    b->State |= MEDIA_SMOOTH_STATS_STARTED;
  }
  ResetCorrection(b);
  if (padding) {
    b->PadBytes = padding;
    b->State |= MEDIA_SMOOTH_PAD_OWED;
  }
  b->State |= MEDIA_SMOOTH_RUNNING;
}

void MediaSmoothBufferUnderrun(MediaSmoothBuffer* b) {
  Guard lock(*b->Lock);
  ++b->Underrun;
  ResetCorrection(b);
  b->CorrectionPreset = 0;
  b->Lead = 0;
  if (b->StopPadding == 0) {
    b->State &= ~MEDIA_SMOOTH_PAD_OWED;
    b->PadBytes = 0;
    if (!Has(b, MEDIA_SMOOTH_END)) b->State &= ~MEDIA_SMOOTH_RUNNING;
  }
}

uint32_t MediaSmoothBufferFlush(MediaSmoothBuffer* b) {
  KerListNode* dropped = nullptr;
  StrmDataReader reader;
  uint32_t bytes = 0;
  {
    Guard lock(*b->Lock);
    dropped = DetachQueue(b);
    reader = b->Reader;
    memset(&b->Reader, 0, sizeof b->Reader);
    for (KerListNode* node = dropped; node; node = node->next) {
      uint32_t n = 0;
      StrmDataMessMeasure(static_cast<KerMess*>(node->item), &n);
      bytes += n;
    }
    if (reader.Message) bytes += StrmDataReaderTotal(&reader);
    b->State &= ~(MEDIA_SMOOTH_END | MEDIA_SMOOTH_RUNNING | MEDIA_SMOOTH_PAD_OWED);
    b->PadBytes = 0;
    ZeroCounters(b);
    b->WallClock = 0;
    b->Buffered = b->Consumed = b->Lead = 0;
    ResetCorrection(b);
    b->ReadPos = b->Kernel.WritePos = b->RingStart;
  }
  FreeQueued(dropped, &reader);
  return bytes;
}

uint32_t MediaSmoothBufferDrain(MediaSmoothBuffer* b) {
  Guard lock(*b->Lock);
  b->State |= MEDIA_SMOOTH_END;
  if (Has(b, MEDIA_SMOOTH_RUNNING)) return 0;
  uint32_t have = std::min(b->StartThreshold, b->Buffered + b->Lead);
  MediaSmoothBufferStart(b, b->StartThreshold - have);
  return have;
}

void MediaSmoothBufferGetStats(MediaSmoothBuffer* b, MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS* stats) {
  Guard lock(*b->Lock);
  memset(stats, 0, sizeof *stats);
  stats->Stream.Overrun = b->Overrun;
  stats->Stream.Underrun = b->Underrun;
  stats->Stream.Resync = b->Resync;
  stats->Stream.Delay = b->DelayCount ? uint32_t(b->DelaySum / b->DelayCount) : 0;
  int32_t mean = KerRateMeterAverage(&b->LevelMeter);
  stats->State.Mean = mean;
  stats->State.Deviation = mean - int32_t(b->Mean);
  stats->State.Correction = KerRateMeterAverage(&b->CorrectionMeter);
  stats->State.Reload = Correcting(b) ? int32_t(b->Interval) : -1;
  ZeroCounters(b);
}

void MediaSmoothBufferSetGain(MediaSmoothBuffer* b, int32_t gain) {
  b->Gain.Gain = gain == MEDIA_GAIN_NONE ? MEDIA_GAIN_NONE : std::clamp<int32_t>(gain, MEDIA_GAIN_MIN, 0);
  b->Gain.GainFactor =
      b->Gain.Gain == MEDIA_GAIN_NONE ? 0.0 : MediaGainToLinear(b->Gain.Gain, b->Format.SampleFormat);
  b->GainKernel = MediaSmoothGainKernelGet(b->Format.SampleFormat, b->Gain.Gain);
}
