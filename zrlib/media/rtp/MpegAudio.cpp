/*
 * Finds MPEG audio frame headers in a byte stream and decodes them. MpegAudioSyncScan gathers four
 * bytes into a word, MpegAudioHeaderDecode checks and unpacks it, and the probe and the filter
 * search loop over that pair until a header is accepted or the bytes run out. The probe keeps its
 * scanner in the caller's struct, so a header split between two buffers is finished by the next
 * call. The filter search uses a local scanner and starts afresh on each call.
 */
#include "zrlib/media/rtp/MpegAudio.h"

#include <cstring>

namespace {

// kbit/s by bit-rate index: MPEG-1 layers I, II, III; MPEG-2/2.5 layer I; MPEG-2/2.5 layers II, III.
constexpr int16_t kBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

constexpr int32_t kSampleRates[4][3] = {
    {11025, 12000, 8000},  // MPEG-2.5
    {0, 0, 0},             // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};

bool Matches(const MpegAudioFilter* f, const MpegAudioHeader* h) {
  auto any = [](int32_t want, int32_t have) { return want == -1 || want == have; };
  // The mask keeps only the header flag bits; MPEG_AUDIO_FILTER_REWIND (0x8000) lies outside it
  // and so is not demanded of a header.
  int32_t required = f->Flags & 0x1F;
  return any(f->Layer, h->Layer) && any(f->BitRate, h->BitRate) && any(f->SampleRate, h->SampleRate) &&
         any(f->Mode, h->Mode) && any(f->FrameBytes, h->FrameBytes) && (h->Flags & required) == required;
}

// Bit rate and padding are left out because both may change between frames of one stream.
bool SameStream(const MpegAudioHeader* a, const MpegAudioHeader* b) {
  return a->Version == b->Version && a->Layer == b->Layer && a->SampleRate == b->SampleRate && a->Mode == b->Mode;
}

}  // namespace

int MpegAudioHeaderDecode(MpegAudioHeader* h, uint32_t word) {
  memset(h, 0, sizeof *h);
  // Version 0 means MPEG-2.5, so a merely zeroed struct would look decoded. The -1 stays until the
  // whole header has passed.
  h->Version = -1;
  int32_t version = (word >> 19) & 3, layerBits = (word >> 17) & 3, rateIndex = (word >> 12) & 15,
          sampleIndex = (word >> 10) & 3, emphasis = word & 3;
  // These checks also protect the tables: version 1 has sample rates of 0, which would be divided
  // by below, and sampleIndex 3 lies past the end of its row.
  if ((word >> 21) != 0x7FF || version == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 ||
      sampleIndex == 3 || emphasis == 2)
    return 0;
  // The layer bits count backwards: 3 is layer I, 1 is layer III.
  int32_t layer = 4 - layerBits;
  int32_t table = version == 3 ? layer - 1 : (layer == 1 ? 3 : 4);
  int32_t padding = (word >> 9) & 1;
  h->Layer = layer;
  h->BitRate = kBitRates[table][rateIndex] * 1000;
  h->SampleRate = kSampleRates[version][sampleIndex];
  if (layer == 1) {
    h->FrameSamples = 384;
    h->FrameBytes = (12 * h->BitRate / h->SampleRate + padding) * 4;
  } else if (layer == 2 || version == 3) {
    h->FrameSamples = 1152;
    // 144 is 1152 samples / 8 bits: 128 kbit/s at 44100 Hz gives 417 bytes, 418 with padding.
    h->FrameBytes = 144 * h->BitRate / h->SampleRate + padding;
  } else {
    h->FrameSamples = 576;
    h->FrameBytes = 72 * h->BitRate / h->SampleRate + padding;
  }
  h->Mode = (word >> 6) & 3;
  if (!(word & 0x10)) h->Flags |= MPEG_AUDIO_FLAG_NO_MODE_EXT_LOW;
  if (padding) h->Flags |= MPEG_AUDIO_FLAG_PADDING;
  if (emphasis == 0) h->Flags |= MPEG_AUDIO_FLAG_NO_EMPHASIS;
  if (!(word & 2)) h->Flags |= MPEG_AUDIO_FLAG_EMPHASIS_BIT1_CLEAR;
  h->Version = version;
  return 1;
}

int32_t MpegAudioSyncScan(MpegAudioSync* s, const uint8_t* bytes, int32_t n) {
  int32_t i = 0;
  while (i < n && s->State != 4) {
    uint8_t b = bytes[i++];
    switch (s->State) {
      case 0:
        if (b == 0xFF) {
          // Assigning instead of OR-ing discards the previous word, so callers need to reset only
          // State.
          s->Accumulator = 0xFF000000u;
          s->State = 1;
        }
        break;
      case 1:
        // 0xFF000000 >> 21 is 0x7F8; the top three bits of the second byte must supply the missing
        // 7. 0xFB passes, 0x1B does not.
        if (((s->Accumulator >> 21) | (b >> 5)) == 0x7FF) {
          s->Accumulator |= uint32_t(b) << 16;
          s->State = 2;
        } else {
          s->Accumulator = 0;
          s->State = 0;
        }
        break;
      case 2:
        s->Accumulator |= uint32_t(b) << 8;
        s->State = 3;
        break;
      default:
        s->Accumulator |= b;
        s->State = 4;
        break;
    }
  }
  return i;
}

void MpegAudioProbeInit(MpegAudioProbe* p, int32_t count) {
  memset(p, 0, sizeof *p);
  p->Count = count;
  p->Header.Version = -1;
}

int MpegAudioStreamProbe(MpegAudioProbe* p, const uint8_t* bytes, int32_t n, int32_t* consumed) {
  int32_t pos = 0;
  int accepted = 0;
  while (!accepted) {
    pos += MpegAudioSyncScan(&p->Sync, bytes + pos, n - pos);
    if (p->Sync.State != 4) break;
    p->Sync.State = 0;
    MpegAudioHeader h;
    if (!MpegAudioHeaderDecode(&h, p->Sync.Accumulator)) continue;
    // The first header of a run is stored; the following ones must agree with it. A probe started
    // at -1 thus needs two agreeing headers.
    if (p->Header.Version == -1) {
      p->Header = h;
    } else if (!SameStream(&h, &p->Header)) {
      p->Count = 0;
      p->Header.Version = -1;
      continue;
    }
    p->Count++;
    accepted = p->Count >= 1;
  }
  if (consumed) *consumed = pos;
  return accepted;
}

void MpegAudioFilterInit(MpegAudioFilter* f) {
  f->Version = f->Layer = f->BitRate = f->SampleRate = f->FrameSamples = f->FrameBytes = f->Mode = -1;
  f->Flags = 0;
}

void MpegAudioFilterSetRewind(MpegAudioFilter* f) {
  f->Flags |= MPEG_AUDIO_FILTER_REWIND;
}

int32_t MpegAudioFilterFind(const MpegAudioFilter* f, const uint8_t* bytes, int32_t n, int* found) {
  MpegAudioSync s{};
  int32_t pos = 0;
  *found = 0;
  while (pos < n) {
    s.State = 0;
    pos += MpegAudioSyncScan(&s, bytes + pos, n - pos);
    if (s.State != 4) break;
    MpegAudioHeader h;
    if (MpegAudioHeaderDecode(&h, s.Accumulator) && Matches(f, &h)) {
      *found = 1;
      // pos is just behind the four header bytes.
      return pos - 4;
    }
  }
  // When the buffer ends inside a header word, State equals the number of its bytes seen: 10 bytes
  // ending in FF FB give 10 - 2 = 8, the offset of the sync byte.
  return (f->Flags & MPEG_AUDIO_FILTER_REWIND) ? pos - s.State : pos;
}
