// WebM writer: the live stream head and one Cluster per encoded frame.
#include <chrono>
#include <cstring>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/web/webm/Webm.h"

// Builds WebM text in a data segment that grows on demand, with all writes going through
// WebmWriterReserve and Put. A master gets a size placeholder that WebmWriterEndMaster fills in
// from the level stack. WebmWriterStart and WebmWriterFinish produce the stream head, and
// WebmWriterBlock then puts a Cluster header in front of each frame. The head has to be finished
// before the first block, because wrapping a frame releases a message still held. Overflow is
// sticky: later writes do nothing until the writer is emptied.
const char* const kWebmCodecIds[11] = {"A_PCM/FLOAT/IEEE", "A_PCM/INT/BIG", "A_PCM/INT/LIT", "A_OPUS",
                                       "A_VORBIS",         "A_MPEG/L2",     "A_MPEG/L3",     "A_AAC",
                                       "A_FLAC",           "V_VP8",         "V_VP9"};

namespace {

constexpr uint32_t kIdEbml = 0x1A45DFA3, kIdSegment = 0x18538067, kIdInfo = 0x1549A966,
                   kIdTracks = 0x1654AE6B, kIdTrackEntry = 0xAE, kIdAudio = 0xE1, kIdCluster = 0x1F43B675,
                   kIdSimpleBlock = 0xA3;

// Bytes of the shortest size field for value: the all-ones pattern (unknown) never comes out.
uint32_t VintLength(uint64_t value) {
  uint32_t len = 1;
  while (len < 8 && value + 1 >= (uint64_t(1) << (7 * len))) ++len;
  return len;
}

// Sets the length marker above the value bits, then writes big-endian. The value must fit in 7 *
// len bits; a longer field than needed is fine, so 109 in two bytes gives 40 6D.
void PutVint(uint8_t* at, uint64_t value, uint32_t len) {
  value |= uint64_t(1) << (7 * len);
  for (uint32_t i = 0; i < len; ++i) at[i] = uint8_t(value >> (8 * (len - 1 - i)));
}

// Drops the pointers without releasing the message, so ownership must have been settled before.
// Frame, Timecode and FrameDuration stay.
void Empty(WebmWriter* w) {
  w->Mess = nullptr;
  w->Seg = nullptr;
  w->Start = w->Cursor = nullptr;
  w->Capacity = w->Length = w->Overflow = w->SegmentOpen = w->Depth = 0;
}

void Put(WebmWriter* w, const void* bytes, uint32_t n) {
  uint8_t* at = WebmWriterReserve(w, n);
  // A write that finds no room is dropped whole, never in part.
  if (!at) return;
  memcpy(at, bytes, n);
  w->Cursor += n;
  w->Length += n;
}

void PutByte(WebmWriter* w, uint8_t b) { Put(w, &b, 1); }

// A 32-bit track UID that is never 0 (WebM forbids it): microseconds since the process started.
uint32_t TrackUid() {
  // Set by the first call, so the count runs from there. Cut to 32 bits it wraps after about 71
  // minutes, and a 0 at that point also becomes 1.
  static const auto start = std::chrono::steady_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  uint32_t uid = uint32_t(us.count());
  return uid ? uid : 1;
}

void SegmentHead(WebmWriter* w) {
  // Both WebmWriterStart and WebmWriterTracks come here; the flag keeps the second call from
  // opening another Segment inside the first.
  if (w->SegmentOpen) return;
  WebmWriterId(w, kIdSegment);
  PutByte(w, 0xFF);  // unknown size: a live Segment is never closed
  w->SegmentOpen = 1;
}

uint32_t ChannelsOf(int32_t layout) {
  switch (layout) {
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO: return 1;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO: return 2;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1: return 6;
    default: return 0;
  }
}

// S32 and FLOAT both give 32; the reader maps 32 back to FLOAT.
uint32_t BitDepthOf(int32_t sampleFormat) {
  switch (sampleFormat) {
    case MEDIA_E_SAMPLE_FORMAT_S8: return 8;
    case MEDIA_E_SAMPLE_FORMAT_S16: return 16;
    case MEDIA_E_SAMPLE_FORMAT_S24: return 24;
    case MEDIA_E_SAMPLE_FORMAT_S32:
    case MEDIA_E_SAMPLE_FORMAT_FLOAT: return 32;
    case MEDIA_E_SAMPLE_FORMAT_DOUBLE: return 64;
    default: return 0;
  }
}

}  // namespace

int32_t WebmWriterCodecOf(int32_t coding) {
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_MP2: return MEDIA_E_WEBM_CODEC_MPEG_L2;
    case MEDIA_E_AUDIO_CODING_MP3: return MEDIA_E_WEBM_CODEC_MPEG_L3;
    case MEDIA_E_AUDIO_CODING_OPUS: return MEDIA_E_WEBM_CODEC_OPUS;
    default: return -1;
  }
}

// Returns the cursor with room for n bytes but does not advance it; the caller adds to Cursor and
// Length. The text may move, so positions are kept as offsets and pointers must be taken after the
// call.
uint8_t* WebmWriterReserve(WebmWriter* w, uint32_t n) {
  if (w->Overflow) return nullptr;
  if (!w->Mess) {
    // Cluster text must end up in the frame's own message, so a new one is allocated only when no
    // frame is being wrapped.
    if (w->Frame) {
      w->Overflow = 1;
      return nullptr;
    }
    KerMess* m = StrmDataMessAlloc(WEBM_WRITER_HEAD_PAYLOAD);
    w->Seg = StrmDataSegAdd(&m, WEBM_WRITER_HEAD_SEGMENT);
    w->Mess = m;
    w->Capacity = WEBM_WRITER_HEAD_SEGMENT;
    w->Start = w->Cursor = StrmDataSegBytes(w->Seg);
    w->Length = 0;
  }
  if (w->Capacity - w->Length >= n) return w->Cursor;
  // Doubling keeps regrowth rare. A Cluster header with 13 bytes written that needs 4 more goes
  // from 16 to 34 bytes of capacity.
  uint64_t cap = 2 * (uint64_t(w->Length) + n);
  if (cap > WEBM_WRITER_TEXT_MAX) cap = WEBM_WRITER_TEXT_MAX;
  if (uint64_t(w->Length) + n > cap) {
    w->Overflow = 1;
    return nullptr;
  }
  // The header segment is the last field of the message (a frame's own segments come before it),
  // so it can grow in place.
  KerMess** slot = w->Frame ? &w->Frame->Message : &w->Mess;
  uint8_t* data = StrmDataSegReserve(slot, &w->Seg, uint32_t(cap));
  if (!data) {
    w->Overflow = 1;
    return nullptr;
  }
  // The call gets the addresses of the message and the segment, so both may have changed; the
  // writer's copies are set again from them.
  w->Mess = *slot;
  w->Start = data;
  w->Capacity = uint32_t(cap);
  w->Cursor = w->Start + w->Length;
  return w->Cursor;
}

void WebmWriterId(WebmWriter* w, uint32_t id) {
  uint8_t bytes[4];
  uint32_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = uint8_t(id >> shift);
    // Skips leading zero bytes: 0xAE is written as one byte, 0x4282 as two. The constants already
    // carry their length marker.
    if (n == 0 && b == 0 && shift > 0) continue;
    bytes[n++] = b;
  }
  Put(w, bytes, n);
}

void WebmWriterSize(WebmWriter* w, uint64_t value) {
  uint8_t bytes[8];
  uint32_t len = VintLength(value);
  PutVint(bytes, value, len);
  Put(w, bytes, len);
}

// Uses the fewest bytes, with one byte for 0. For 0x2AD7B1 and 1000000 the output is 2A D7 B1 83
// 0F 42 40.
void WebmWriterUint(WebmWriter* w, uint32_t id, uint64_t value) {
  uint8_t bytes[8];
  uint32_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  for (uint32_t i = 0; i < n; ++i) bytes[i] = uint8_t(value >> (8 * (n - 1 - i)));
  WebmWriterId(w, id);
  WebmWriterSize(w, n);
  Put(w, bytes, n);
}

void WebmWriterString(WebmWriter* w, uint32_t id, const char* text) {
  uint32_t n = uint32_t(strlen(text));
  WebmWriterId(w, id);
  WebmWriterSize(w, n);
  if (n) Put(w, text, n);
}

void WebmWriterBeginMaster(WebmWriter* w, uint32_t id) {
  if (w->Depth >= WEBM_WRITER_DEPTH_MAX) return;
  WebmWriterId(w, id);
  // A Cluster reserves two bytes, enough for sizes up to 16382, so that usual frames do not force
  // the text to be shifted when it is closed.
  uint32_t bytes = id == kIdCluster ? 2 : 1;
  static const uint8_t placeholder[2][2] = {{0x80, 0}, {0x00, 0x00}};
  uint32_t pos = w->Length;
  Put(w, placeholder[bytes - 1], bytes);
  // Pushed even after an overflow, so that the matching WebmWriterEndMaster pops this level and
  // not its parent.
  w->Stack[w->Depth++] = WebmWriterLevel{pos, bytes};
}

// The extra bytes belong to the master but lie outside this text, such as the frame's payload in
// its own segment.
void WebmWriterEndMaster(WebmWriter* w, uint32_t extra) {
  if (w->Depth == 0) return;
  WebmWriterLevel level = w->Stack[--w->Depth];
  if (w->Overflow) return;
  // Example: a 100-byte frame at time 0 makes 15 bytes of text with the size at offset 4, so the
  // size is 15 + 100 - 4 - 2 = 109.
  uint64_t size = uint64_t(w->Length) + extra - level.SizePos - level.SizeBytes;
  uint32_t need = VintLength(size);
  if (need > level.SizeBytes) {
    uint32_t grow = need - level.SizeBytes;
    if (!WebmWriterReserve(w, grow)) return;
    // Computed after the reserve, which may move Start. Shifting the content is harmless to the
    // open levels, as their size fields lie further forward, and inner ones are already closed.
    uint8_t* data = w->Start + level.SizePos + level.SizeBytes;
    memmove(data + grow, data, w->Length - level.SizePos - level.SizeBytes);
    w->Length += grow;
    w->Cursor += grow;
    size = uint64_t(w->Length) + extra - level.SizePos - need;
    if (VintLength(size) > need) need = VintLength(size);  // cannot happen below 2^49
    level.SizeBytes = need;
  }
  PutVint(w->Start + level.SizePos, size, level.SizeBytes);
}

// The declared limits, IDs of 4 bytes and sizes of 8, match the longest fields WebmWriterId and
// WebmWriterSize can write.
void WebmWriterEbmlHeader(WebmWriter* w) {
  WebmWriterBeginMaster(w, kIdEbml);
  WebmWriterUint(w, 0x4286, 1);
  WebmWriterUint(w, 0x42F7, 1);
  WebmWriterUint(w, 0x42F2, 4);
  WebmWriterUint(w, 0x42F3, 8);
  WebmWriterString(w, 0x4282, "webm");
  WebmWriterUint(w, 0x4287, 4);
  WebmWriterUint(w, 0x4285, 2);
  WebmWriterEndMaster(w, 0);
}

void WebmWriterTracks(WebmWriter* w, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format) {
  int32_t codec = WebmWriterCodecOf(coding);
  // A coding without a writer codec adds no track at all. Otherwise format must not be null.
  if (codec < 0) return;
  SegmentHead(w);
  WebmWriterBeginMaster(w, kIdTracks);
  WebmWriterBeginMaster(w, kIdTrackEntry);
  // Track number 1 has to match the 0x81 that WebmWriterBlock puts at the front of its block head.
  WebmWriterUint(w, 0xD7, 1);
  WebmWriterUint(w, 0x73C5, TrackUid());
  WebmWriterUint(w, 0x83, 2);
  WebmWriterString(w, 0x86, kWebmCodecIds[codec]);
  WebmWriterBeginMaster(w, kIdAudio);
  float rate = float(format->SampleRate);
  uint32_t bits;
  memcpy(&bits, &rate, 4);
  // ID, size 4 and the big-endian float in one piece: 48000 gives B5 84 47 3B 80 00.
  uint8_t freq[6] = {0xB5, 0x84, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
  Put(w, freq, sizeof freq);
  WebmWriterUint(w, 0x9F, ChannelsOf(format->ChannelLayout));
  WebmWriterUint(w, 0x6264, BitDepthOf(format->SampleFormat));
  WebmWriterEndMaster(w, 0);
  WebmWriterEndMaster(w, 0);
  WebmWriterEndMaster(w, 0);
}

// Expects a zeroed or emptied writer, since the text is appended to whatever it still holds. Info
// and Tracks are children of the Segment, so its header comes before them.
void WebmWriterStart(WebmWriter* w, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format) {
  WebmWriterEbmlHeader(w);
  SegmentHead(w);
  WebmWriterBeginMaster(w, kIdInfo);
  WebmWriterUint(w, 0x2AD7B1, 1000000);  // timecodes in milliseconds
  WebmWriterString(w, 0x4D80, MsgbAppIdentify());
  WebmWriterString(w, 0x5741, MsgbAppIdentify());
  WebmWriterEndMaster(w, 0);
  WebmWriterTracks(w, coding, format);
}

// Hands the message over to the caller and empties the writer. The result counts the header text
// only, not a frame's bytes, and is 0 after an overflow.
uint32_t WebmWriterFinish(WebmWriter* w, KerMess** out) {
  if (!w->Mess) {
    *out = nullptr;
    return 0;
  }
  uint32_t length = w->Overflow ? 0 : w->Length;
  KerMess* m;
  if (w->Frame) {
    StrmDataReaderSegSetLen(w->Frame, w->Seg, length);
    // A half-written header would spoil the stream, so its segment is taken out and the frame
    // leaves without one.
    if (w->Overflow) StrmDataReaderSegRemove(w->Frame, w->Seg);
    m = StrmDataReaderDetach(w->Frame);
  } else {
    m = w->Mess;
    StrmDataSegSetLen(m, w->Seg, length);
    if (w->Overflow) KerMessDropLastIe(m, w->Seg);
  }
  Empty(w);
  *out = m;
  return length;
}

void WebmWriterReset(WebmWriter* w) {
  // A message being wrapped is held by the frame's reader, so it is not released here.
  if (w->Mess && !w->Frame) KerMessRelease(w->Mess);
  Empty(w);
}

uint32_t WebmWriterBlock(WebmWriter* w, KerMess** frame) {
  KerMess* m = *frame;
  uint32_t n = m ? StrmDataMessLen(m) : 0;
  // A null or empty frame is left as it is, and Timecode does not advance.
  if (n == 0) return 0;
  WebmWriterReset(w);
  StrmDataReader reader;
  StrmDataReaderInit(&reader, m);
  CDRI_S_DATA_SEG* seg = StrmDataReaderSegPrepend(&reader, WEBM_WRITER_BLOCK_SEGMENT);
  if (!seg) {  // no free segment id: the frame goes out unwrapped
    *frame = StrmDataReaderDetach(&reader);
    return 0;
  }
  w->Frame = &reader;
  w->Mess = reader.Message;
  w->Seg = seg;
  w->Start = w->Cursor = StrmDataSegBytes(seg);
  w->Capacity = WEBM_WRITER_BLOCK_SEGMENT;
  w->Length = 0;

  WebmWriterBeginMaster(w, kIdCluster);
  WebmWriterUint(w, 0xE7, w->Timecode);
  // Moves on even if the header overflows later, so that the following frames keep their times.
  // With 20 ms per frame the Clusters get 0, 20, 40.
  w->Timecode += w->FrameDuration;
  WebmWriterId(w, kIdSimpleBlock);
  // The block's size covers its four-byte head and the payload. The head is part of the text, so
  // only n is passed as extra when the Cluster is closed.
  WebmWriterSize(w, uint64_t(n) + 4);
  const uint8_t blockHead[4] = {0x81, 0x00, 0x00, 0x80};  // track 1, relative time 0, key frame
  Put(w, blockHead, 4);
  WebmWriterEndMaster(w, n);

  uint32_t length = WebmWriterFinish(w, frame);
  // The reader lives on this function's stack, so the pointer must not outlast the call.
  w->Frame = nullptr;
  return length;
}
