#include "qov/common/QovMessHelpers.h"

#include <cstring>

#include "zrlib/db/db/DbSubscribe.h"  // DBITF_S_EVENT_KEY (layout only)
#include "zrlib/db/db/DbTypes.h"      // DBITF_IE_EVENT_KEY

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int32_t kMpegFrameSamples = 1152;
constexpr int32_t kDefaultSampleRate = 48000;

int32_t Diff(int32_t a, int32_t b) {
  return int32_t(uint32_t(a) - uint32_t(b));
}

int32_t CompareFields(const int32_t* a, const int32_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return Diff(a[i], b[i]);
  return 0;
}

// A top-level IE of m at data pointer p: the offset of its header, or -1 when p is not the data of
// a top-level IE of m's payload.
int64_t TopLevelOffset(KerMess* m, const void* p) {
  const uint8_t* base = KerMessPayload(m);
  for (uint32_t o = 0; o + 8 <= m->Len;) {
    auto* h = reinterpret_cast<const TIEHeader*>(base + o);
    if (h->Len < 0) return -1;
    if (base + o + 8 == p) return o;
    uint64_t next = uint64_t(o) + KerIePadded(uint32_t(h->Len));
    if (next > m->Len) return -1;
    o = uint32_t(next);
  }
  return -1;
}

// The first top-level IE of id in m whose length stays inside the message.
uint8_t* FindTopLevel(KerMess* m, int32_t id) {
  uint8_t* base = KerMessPayload(m);
  for (uint32_t o = 0; o + 8 <= m->Len;) {
    auto* h = reinterpret_cast<TIEHeader*>(base + o);
    if (h->Len < 0 || uint64_t(o) + 8 + uint32_t(h->Len) > m->Len) return nullptr;
    if (h->Type == id) return base + o + 8;
    o += KerIePadded(uint32_t(h->Len));
  }
  return nullptr;
}

// The first sub-IE of id inside a container whose length was checked against the message.
uint8_t* FindChild(uint8_t* container, int32_t id) {
  uint32_t end = uint32_t(KerIeHeader(container)->Len);
  for (uint32_t o = 0; o + 8 <= end;) {
    auto* h = reinterpret_cast<TIEHeader*>(container + o);
    if (h->Len < 0 || uint64_t(o) + 8 + uint32_t(h->Len) > end) return nullptr;
    if (h->Type == id) return container + o + 8;
    o += KerIePadded(uint32_t(h->Len));
  }
  return nullptr;
}

// Whether the sub-IEs of a container fill it exactly (a sub-IE added after a broken one could never
// be found again).
bool ChildrenSound(uint8_t* container) {
  uint32_t end = uint32_t(KerIeHeader(container)->Len);
  uint32_t o = 0;
  while (o + 8 <= end) {
    auto* h = reinterpret_cast<TIEHeader*>(container + o);
    if (h->Len < 0 || uint64_t(o) + KerIePadded(uint32_t(h->Len)) > end) return false;
    o += KerIePadded(uint32_t(h->Len));
  }
  return o == end;
}

}  // namespace

int32_t QovCodecFormatPacketSamples(MEDIA_S_AUDIO_CODEC_FORMAT* f) {
  int64_t rate = f->Base.SampleRate;
  switch (f->Coding) {
    case MEDIA_E_AUDIO_CODING_G711_ULAW:
    case MEDIA_E_AUDIO_CODING_G711_ALAW:
    case MEDIA_E_AUDIO_CODING_G722:
      f->PacketTime = 200000;
      break;
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
    case MEDIA_E_AUDIO_CODING_AAC:
      // Any SQL client may store a rate of 0; the column's default stands in for it.
      if (rate <= 0) rate = kDefaultSampleRate;
      f->PacketTime = int64_t(uint32_t(int64_t(kMpegFrameSamples) * kUnitsPerSecond / rate));
      return kMpegFrameSamples;
    default:
      f->PacketTime = 100000;
      break;
  }
  return int32_t(rate * f->PacketTime / kUnitsPerSecond);
}

void QovSinkStreamConfigInit(DRUMLT_S_SINK_STREAM_CONFIG* c) {
  c->Format.Base.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  c->Format.Base.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  c->Format.Base.SampleRate = 48000;
  c->Format.Coding = MEDIA_E_AUDIO_CODING_OPUS;
  c->Format.BitRate = 192000;
  c->PacketSamples = QovCodecFormatPacketSamples(&c->Format);
  c->PayloadType = -1;
  c->TargetAddr.Port = 0;
  c->OriginAddr.Port = 0;
  c->OriginAddr.Ip.Version = 0;
  c->Latency = -1;
  c->Stats = 0;
  c->LightId = -1;
  c->Flags = 0;
  c->Name[0] = 0;
}

int32_t QovEqConfigCompare(const DRUMLT_S_EQ_CONFIG* a, const DRUMLT_S_EQ_CONFIG* b) {
  return CompareFields(&a->Enable, &b->Enable, sizeof *a / sizeof(int32_t));
}

int32_t QovDisplayConfigCompare(const DRUMLT_S_DISPLAY_CONFIG* a, const DRUMLT_S_DISPLAY_CONFIG* b) {
  return CompareFields(&a->Enable, &b->Enable, sizeof *a / sizeof(int32_t));
}

void* QovRecordAddItem(KerMess** slot, void** container, int32_t id, uint32_t size) {
  KerMess* m = *slot;
  uint8_t* c = nullptr;
  if (*container && TopLevelOffset(m, *container) >= 0 &&
      KerIeHeader(*container)->Type == DRUMLT_IE_QOV_RECORD)
    c = static_cast<uint8_t*>(*container);
  else
    c = FindTopLevel(m, DRUMLT_IE_QOV_RECORD);
  if (c) {
    *container = c;
    if (uint8_t* found = FindChild(c, id)) return found;
  } else {
    c = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, DRUMLT_IE_QOV_RECORD, 0));
    m = *slot;
    *container = c;
  }
  // A sub-IE grows the container, which only works when the container ends the message.
  int64_t at = TopLevelOffset(m, c);
  if (at < 0 || uint64_t(at) + KerIePadded(uint32_t(KerIeHeader(c)->Len)) != m->Len || !ChildrenSound(c))
    return nullptr;
  void* d = KerMessAddChildIe(slot, container, nullptr, id, size);
  memset(d, 0, size);
  return d;
}

void* QovRecordFindItem(KerMess* m, int32_t id) {
  if (!m) return nullptr;
  uint8_t* c = FindTopLevel(m, DRUMLT_IE_QOV_RECORD);
  return c ? FindChild(c, id) : nullptr;
}

void* QovAppendEventKey(KerMess** slot, int32_t key) {
  DBITF_S_EVENT_KEY k{};
  k.PrimaryKey = key;
  k.PrimaryKey64 = 0;
  k.ParInt = int32_t(KerStateCounterNext());
  k.Tc = 0;  // VALID
  return KerMessAddIe(slot, &k, DBITF_IE_EVENT_KEY, kDbEventKeyHead);
}
