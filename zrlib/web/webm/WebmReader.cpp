// WebM reader: a byte-wise EBML state machine over a fixed schema of the WebM elements.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "zrlib/web/webm/Webm.h"

// Walks a live WebM byte stream field by field: a scan for the EBML header, then ID, size and data
// in turn. The tables below form a tree of known elements, and Levels is the stack of masters open
// within it. WebmReaderFeed drives the state, Place decides what a finished element header means
// and TakeData collects the value. Complete then calls the element's handler, which notes the
// track's format or passes a frame to the owner. A stream error goes through WebmReaderReset back
// to the scan. WebmReaderInit must run before the first feed.
struct WebmElementDesc {
  int64_t Id;
  int32_t Type;
  WebmValueHandler Handler;
  const WebmElementDesc* Children;  // MASTER: the entries of its children
  uint32_t ChildCount;
};

namespace {

void OnNothing(WebmReader*, const void*, uint32_t) {}

// Skipped elements still have to be listed. Place takes an ID missing from the current table as
// the end of that master, so dropping an entry here would close its master halfway and lose the
// values behind it.
constexpr WebmElementDesc I(int64_t id) { return {id, MEDIA_E_WEBM_EBML_TYPE_IGNORE, nullptr, nullptr, 0}; }
constexpr WebmElementDesc V(int64_t id, int32_t type, WebmValueHandler h) { return {id, type, h, nullptr, 0}; }
template <size_t N>
constexpr WebmElementDesc M(int64_t id, const WebmElementDesc (&children)[N]) {
  return {id, MEDIA_E_WEBM_EBML_TYPE_MASTER, nullptr, children, uint32_t(N)};
}
constexpr WebmElementDesc M0(int64_t id) { return {id, MEDIA_E_WEBM_EBML_TYPE_MASTER, nullptr, nullptr, 0}; }

const WebmElementDesc kUnknown{-1, MEDIA_E_WEBM_EBML_TYPE_UNKNOWN, nullptr, nullptr, 0};
// Lookup matches this ID at every level, so padding never closes a master. Place turns the type
// into IGNORE, so padding is neither buffered nor held to the 1 MiB cap.
const WebmElementDesc kVoid{0xEC, MEDIA_E_WEBM_EBML_TYPE_BINARY, OnNothing, nullptr, 0};

const WebmElementDesc kEbml[] = {I(0x4282), I(0x4285), I(0x4286), I(0x4287), I(0x42F2), I(0x42F3), I(0x42F7)};
const WebmElementDesc kSeek[] = {I(0x53AB), I(0x53AC)};
const WebmElementDesc kSeekHead[] = {M(0x4DBB, kSeek)};
const WebmElementDesc kInfo[] = {I(0x73A4), I(0x7BA9), I(0x2AD7B1), I(0x4461), I(0x4489), I(0x5741), I(0x4D80)};
const WebmElementDesc kAudio[] = {V(0xB5, MEDIA_E_WEBM_EBML_TYPE_FLOAT, WebmOnSamplingFrequency),
                                  V(0x9F, MEDIA_E_WEBM_EBML_TYPE_UINT, WebmOnChannels),
                                  V(0x6264, MEDIA_E_WEBM_EBML_TYPE_UINT, WebmOnBitDepth), I(0x78B5)};
const WebmElementDesc kColourMastering[] = {I(0x55D1), I(0x55D2), I(0x55D3), I(0x55D4), I(0x55D5),
                                            I(0x55D6), I(0x55D7), I(0x55D8), I(0x55D9), I(0x55DA)};
const WebmElementDesc kColour[] = {M(0x55D0, kColourMastering), I(0x55B1), I(0x55B2), I(0x55B3), I(0x55B4),
                                   I(0x55B5), I(0x55B6), I(0x55B7), I(0x55B8), I(0x55B9),
                                   I(0x55BA), I(0x55BB), I(0x55BC), I(0x55BD)};
const WebmElementDesc kProjection[] = {I(0x7671), I(0x7672), I(0x7673), I(0x7674), I(0x7675)};
const WebmElementDesc kVideo[] = {M(0x55B0, kColour), M(0x7670, kProjection), I(0x9A), I(0x9D), I(0xB0), I(0xBA),
                                  I(0x53B8), I(0x53C0), I(0x54AA), I(0x54B0), I(0x54B2), I(0x54B3),
                                  I(0x54BA), I(0x54BB), I(0x54CC), I(0x54DD), I(0x2383E3), I(0x2EB524)};
const WebmElementDesc kTrackEntry[] = {
    V(0x83, MEDIA_E_WEBM_EBML_TYPE_UINT, WebmOnTrackType), V(0x86, MEDIA_E_WEBM_EBML_TYPE_STR, WebmOnCodecId),
    M(0xE0, kVideo), M(0xE1, kAudio), I(0x88), I(0x9C), I(0xAA), I(0xB9), I(0xD7), I(0xE2), I(0xE3), I(0xE4),
    I(0xE5), I(0xE6), I(0x41E4), I(0x536E), I(0x55AA), I(0x55AB), I(0x55AC), I(0x55AD), I(0x55AE), I(0x55AF),
    I(0x55EE), I(0x56AA), I(0x56BB), I(0x6240), I(0x63A2), I(0x6D80), I(0x6DE7), I(0x6DF8), I(0x73C5),
    I(0x22B59C), I(0x23314F), I(0x23E383), I(0x258688), I(0x26B240), I(0x3B4040)};
const WebmElementDesc kTracks[] = {M(0xAE, kTrackEntry)};
const WebmElementDesc kCueTrackPositions[] = {I(0xB2), I(0xF0), I(0xF1), I(0xF7), I(0x5378)};
const WebmElementDesc kCuePoint[] = {I(0xB3), M(0xB7, kCueTrackPositions)};
const WebmElementDesc kCues[] = {M(0xBB, kCuePoint)};
const WebmElementDesc kBlockMore[] = {I(0xA5), I(0xEE)};
const WebmElementDesc kBlockAdditions[] = {M(0xA6, kBlockMore)};
// A Block in a BlockGroup starts with the same four-byte head as a SimpleBlock, so both share
// WebmOnBlock.
const WebmElementDesc kBlockGroup[] = {V(0xA1, MEDIA_E_WEBM_EBML_TYPE_BINARY, WebmOnBlock),
                                       M(0x75A1, kBlockAdditions), I(0x9B), I(0xFB), I(0xA4), I(0x75A2)};
const WebmElementDesc kCluster[] = {V(0xA3, MEDIA_E_WEBM_EBML_TYPE_BINARY, WebmOnBlock), M(0xA0, kBlockGroup),
                                    I(0xA7), I(0xAB), I(0xE7)};
const WebmElementDesc kChapterDisplay[] = {I(0x85), I(0x437C)};
const WebmElementDesc kChapterAtom[] = {M(0x80, kChapterDisplay), I(0x91), I(0x92), I(0x98), I(0x73C4)};
const WebmElementDesc kEditionEntry[] = {M(0xB6, kChapterAtom), I(0x45BC), I(0x45BD), I(0x45DB), I(0x45DD)};
const WebmElementDesc kChapters[] = {M(0x45B9, kEditionEntry)};
const WebmElementDesc kTargets[] = {I(0x63C4), I(0x63C5), I(0x63C6), I(0x63CA), I(0x68CA)};
const WebmElementDesc kSimpleTag[] = {I(0x447A), I(0x4484), I(0x4487), I(0x44B4), I(0x45A3)};
const WebmElementDesc kTag[] = {M(0x63C0, kTargets), M(0x67C8, kSimpleTag)};
const WebmElementDesc kTags[] = {M(0x7373, kTag)};
const WebmElementDesc kAttachedFile[] = {I(0x465C), I(0x4660), I(0x466E), I(0x467E), I(0x46AE)};
const WebmElementDesc kAttachments[] = {M(0x61A7, kAttachedFile)};
const WebmElementDesc kSegment[] = {M(0x114D9B74, kSeekHead), M(0x1549A966, kInfo), M(0x1654AE6B, kTracks),
                                    M(0x1C53BB6B, kCues),     M(0x1F43B675, kCluster), M(0x1043A770, kChapters),
                                    M(0x1254C367, kTags),     M(0x1941A469, kAttachments)};
const WebmElementDesc kTopChildren[] = {M(0x1A45DFA3, kEbml), M(0x18538067, kSegment)};
// Root of the tree, kept in Levels[0]. An ID read from the stream is never -1, and Place never
// pops this level because its loop stops at depth 0.
const WebmElementDesc kTop = M(-1, kTopChildren);

constexpr int64_t kIdEbml = 0x1A45DFA3, kIdTracks = 0x1654AE6B;
constexpr uint8_t kEbmlIdBytes[4] = {0x1A, 0x45, 0xDF, 0xA3};

struct CodecRow {
  const char* Text;
  int32_t Codec;
  int32_t Kind;
  int32_t Coding;
};
// Sorted without regard to case by text.
const CodecRow kCodecs[] = {
    {"A_AAC", MEDIA_E_WEBM_CODEC_AAC, 0, MEDIA_E_AUDIO_CODING_AAC},
    {"A_FLAC", MEDIA_E_WEBM_CODEC_FLAC, 0, MEDIA_E_AUDIO_CODING_FLAC},
    {"A_MPEG/L2", MEDIA_E_WEBM_CODEC_MPEG_L2, 0, MEDIA_E_AUDIO_CODING_MP2},
    {"A_MPEG/L3", MEDIA_E_WEBM_CODEC_MPEG_L3, 0, MEDIA_E_AUDIO_CODING_MP3},
    {"A_OPUS", MEDIA_E_WEBM_CODEC_OPUS, 0, MEDIA_E_AUDIO_CODING_OPUS},
    {"A_PCM/FLOAT/IEEE", MEDIA_E_WEBM_CODEC_PCM_FLOAT, 0, MEDIA_E_AUDIO_CODING_PCM},
    {"A_PCM/INT/BIG", MEDIA_E_WEBM_CODEC_PCM_INT_BIG, 0, MEDIA_E_AUDIO_CODING_PCM},
    {"A_PCM/INT/LIT", MEDIA_E_WEBM_CODEC_PCM_INT_LIT, 0, MEDIA_E_AUDIO_CODING_PCM},
    {"A_VORBIS", MEDIA_E_WEBM_CODEC_VORBIS, 0, MEDIA_E_AUDIO_CODING_VORBIS},
    {"V_VP8", MEDIA_E_WEBM_CODEC_VP8, 1, WEBM_VIDEO_CODING_VP8},
    {"V_VP9", MEDIA_E_WEBM_CODEC_VP9, 1, WEBM_VIDEO_CODING_VP9},
};

// Returns a pointer into the tables, never null. Callers compare it with &kUnknown and &kVoid, so
// these two must stay single objects.
const WebmElementDesc* Lookup(const WebmElementDesc* master, int64_t id) {
  for (uint32_t i = 0; i < master->ChildCount; ++i)
    if (master->Children[i].Id == id) return &master->Children[i];
  return id == kVoid.Id ? &kVoid : &kUnknown;
}

// Bytes of an ID or size field from its first byte: 8 - floor(log2(byte)).
uint32_t FieldLength(uint8_t b) { return uint32_t(__builtin_clz(uint32_t(b)) - 23); }

// Puts the parser back to the scan and forgets the format. ValueBuf is kept for reuse, and Held is
// kept because those bytes are still to be taken off later credits.
void ResetState(WebmReader* r) {
  r->State = WEBM_READER_SCAN;
  r->ByteCount = r->ByteLength = r->HeaderLength = 0;
  r->ValueType = MEDIA_E_WEBM_EBML_TYPE_BINARY;
  r->ValueHandler = OnNothing;
  r->Element = nullptr;
  r->Value.U = 0;
  r->ValueRead = 0;
  r->Depth = 0;
  r->Levels[0] = WebmReaderLevel{&kTop, -1, -1, 0};
  r->Id = r->Size = -1;
  r->TrackKind = -1;
  r->Format = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  r->Coding = -1;
  // Lets Place notice that a callback reset the reader while Place was still working on an
  // element.
  ++r->Resets;
}

// An unknown size (-1) never completes; such a master ends when an ID that is not its child
// arrives. The comparison is >= so that a child running past its master's end closes it too.
bool LevelComplete(const WebmReaderLevel& l) { return l.Size >= 0 && l.Consumed >= uint64_t(l.Size); }

// Flags real changes only, so a repeated Tracks element with the same values does not report the
// format again.
void SetFormatField(WebmReader* r, int32_t* field, int32_t value) {
  if (*field == value) return;
  *field = value;
  r->FormatChanged = 1;
}

// Calls the value's handler; the reader then reads the next element ID.
void Complete(WebmReader* r, const void* value, uint32_t size) {
  // The state moves on before the handler runs. A handler may reset the reader, and setting the
  // state afterwards would undo that reset.
  r->State = WEBM_READER_ID;
  r->ByteCount = 0;
  // A 4-byte float arrives as 32 bits in Value.U and is widened, so the handler finds a double in
  // Value whether the stream held 4 or 8 bytes.
  if (r->ValueType == MEDIA_E_WEBM_EBML_TYPE_FLOAT && size == 4) {
    uint32_t bits = uint32_t(r->Value.U);
    float f;
    memcpy(&f, &bits, 4);
    r->Value.F = double(f);
  } else if (r->ValueType == MEDIA_E_WEBM_EBML_TYPE_FLOAT) {
    uint64_t bits = r->Value.U;
    memcpy(&r->Value.F, &bits, 8);
  }
  if (r->ValueHandler) r->ValueHandler(r, value, size);
}

// Places the element whose header was just read. Returns false when the reader was reset.
bool Place(WebmReader* r) {
  const WebmElementDesc* desc = Lookup(r->Levels[r->Depth].Lookup, r->Id);
  // Masters are closed late, when the next element header has been read. Example: in an
  // unknown-size Cluster the ID 0x1F43B675 is not a child, so the Cluster is popped, and the
  // lookup in the Segment then finds the new Cluster.
  while (r->Depth > 0 && (LevelComplete(r->Levels[r->Depth]) || desc == &kUnknown)) {
    WebmReaderLevel closed = r->Levels[r->Depth--];
    // The parent counted just the master's header when it was opened; the content is added now. A
    // master with a 5-byte header and 10 content bytes adds 5, then 10.
    r->Levels[r->Depth].Consumed += closed.Consumed;
    // The format is reported once, after the whole Tracks element and before the element behind it
    // is handled, so the owner knows the format before the first frame.
    if (closed.Id == kIdTracks && r->FormatChanged) {
      r->FormatChanged = 0;
      uint32_t resets = r->Resets;
      if (r->Ops && r->Ops->FormatReady) r->Ops->FormatReady(r);
      // A reset in the callback has cleared Levels and Id, so the pending element must not be
      // placed.
      if (resets != r->Resets) return false;
    }
    desc = Lookup(r->Levels[r->Depth].Lookup, r->Id);
  }
  WebmReaderLevel& level = r->Levels[r->Depth];
  // Holds for masters as well. An unknown size is -1 and passes. Below this check a known size
  // fits in 32 bits.
  if (r->Size > int64_t(0xFFFFFFFF)) {
    WebmReaderReset(r, MEDIA_E_RESULT_WEBM_OVERFLOW_EMBL_DATA_SIZE);
    return false;
  }
  r->State = WEBM_READER_ID;
  r->ByteCount = 0;
  if (desc->Type == MEDIA_E_WEBM_EBML_TYPE_MASTER) {
    // Levels has one slot more than the maximum because slot 0 is the root. The tables nest six
    // deep at most (Segment, Tracks, TrackEntry, Video, Colour, mastering data), so this guards
    // deeper tables.
    if (r->Depth >= WEBM_READER_DEPTH_MAX) {
      WebmReaderReset(r, MEDIA_E_RESULT_WEBM_INVALID_DESCENT_LEVEL);
      return false;
    }
    level.Consumed += r->HeaderLength;
    r->Levels[++r->Depth] = WebmReaderLevel{desc, r->Id, r->Size, 0};
    return true;
  }
  if (r->Size < 0) {
    // Reached at depth 0 only, because the loop above pops every other level for an unknown ID.
    if (desc == &kUnknown) {  // its children are read in place
      level.Consumed += r->HeaderLength;
      return true;
    }
    WebmReaderReset(r, MEDIA_E_RESULT_WEBM_UNKNOWN_EMBL_DATA_SIZE);
    return false;
  }
  // The whole element is counted before its data arrives. That is enough, since LevelComplete is
  // not asked again until the next element header.
  level.Consumed += r->HeaderLength + uint64_t(r->Size);
  int32_t type = desc->Type;
  uint32_t size = uint32_t(r->Size);
  if (desc == &kVoid) type = MEDIA_E_WEBM_EBML_TYPE_IGNORE;
  // A number too wide for the 8-byte Value is skipped rather than treated as an error. The same
  // goes for floats that are not 4 or 8 bytes long.
  if ((type == MEDIA_E_WEBM_EBML_TYPE_UINT || type == MEDIA_E_WEBM_EBML_TYPE_SINT) && size > 8)
    type = MEDIA_E_WEBM_EBML_TYPE_IGNORE;
  if (type == MEDIA_E_WEBM_EBML_TYPE_FLOAT && size != 4 && size != 8) type = MEDIA_E_WEBM_EBML_TYPE_IGNORE;
  bool gathered = type == MEDIA_E_WEBM_EBML_TYPE_BINARY || type == MEDIA_E_WEBM_EBML_TYPE_STR ||
                  type == MEDIA_E_WEBM_EBML_TYPE_UTF8;
  // Only gathered values are capped, because only they may need ValueBuf. Skipped elements can be
  // larger, as their bytes are just counted.
  if (gathered && size > WEBM_READER_VALUE_MAX) {
    WebmReaderReset(r, MEDIA_E_RESULT_WEBM_OVERFLOW_EMBL_DATA_SIZE);
    return false;
  }
  r->Element = desc;
  r->ValueType = type;
  r->ValueHandler = (gathered || type == MEDIA_E_WEBM_EBML_TYPE_UINT || type == MEDIA_E_WEBM_EBML_TYPE_SINT ||
                     type == MEDIA_E_WEBM_EBML_TYPE_FLOAT)
                        ? desc->Handler
                        : nullptr;
  r->Value.U = 0;
  r->ValueRead = 0;
  // No data byte will follow, so the value completes here. Gathered handlers get a null pointer
  // with size 0 and must cope with it; an integer handler sees the value 0.
  if (size == 0) {
    if (r->ValueHandler) Complete(r, gathered ? nullptr : static_cast<const void*>(&r->Value), 0);
    return true;
  }
  r->State = WEBM_READER_DATA;
  return true;
}

// Takes data bytes of the current value from data[0..n); returns how many were taken.
uint32_t TakeData(WebmReader* r, const uint8_t* data, uint32_t n) {
  uint32_t size = uint32_t(r->Size);
  // Never takes bytes of the next element. Feed calls this with n > 0 and an unfinished value, so
  // at least one byte is taken and its loop moves on.
  uint32_t take = std::min(n, size - r->ValueRead);
  switch (r->ValueType) {
    case MEDIA_E_WEBM_EBML_TYPE_BINARY:
    case MEDIA_E_WEBM_EBML_TYPE_STR:
    case MEDIA_E_WEBM_EBML_TYPE_UTF8:
      // The handler gets a pointer into the caller's piece, valid during the call only. ValueRead
      // is set first so that nothing is written to the reader after a possible reset.
      if (r->ValueRead == 0 && take == size) {  // whole value in this piece: used in place
        r->ValueRead = size;
        Complete(r, data, size);
        return take;
      }
      if (r->ValueCapacity < size) {
        // Rounds up past the size in 4 KiB steps: 5000 gives 4096 + 4096 = 8192. The size is fixed
        // for the value, so growth happens at its first part.
        uint32_t cap = (size & ~0xFFFu) + 4096;
        auto* grown = static_cast<uint8_t*>(realloc(r->ValueBuf, cap));
        if (!grown) abort();
        r->ValueBuf = grown;
        r->ValueCapacity = cap;
      }
      memcpy(r->ValueBuf + r->ValueRead, data, take);
      break;
    case MEDIA_E_WEBM_EBML_TYPE_UINT:
    case MEDIA_E_WEBM_EBML_TYPE_SINT:
    case MEDIA_E_WEBM_EBML_TYPE_FLOAT:
      // Big-endian bytes are shifted in one by one, so a number may be split anywhere: BB then 80
      // gives 0xBB80 = 48000.
      for (uint32_t i = 0; i < take; ++i) r->Value.U = (r->Value.U << 8) | data[i];
      break;
    default: break;
  }
  r->ValueRead += take;
  if (r->ValueRead == size) {
    bool gathered = r->ValueType == MEDIA_E_WEBM_EBML_TYPE_BINARY || r->ValueType == MEDIA_E_WEBM_EBML_TYPE_STR ||
                    r->ValueType == MEDIA_E_WEBM_EBML_TYPE_UTF8;
    // Skipped values have no handler and do not pass through Complete, so the last branch must set
    // the next state itself.
    if (gathered)
      Complete(r, r->ValueBuf, size);
    else if (r->ValueHandler)
      Complete(r, &r->Value, size);
    else
      r->State = WEBM_READER_ID, r->ByteCount = 0;
  }
  return take;
}

// Reads the reader's 8-byte Value, not raw stream bytes, so it suits handlers of UINT entries
// only.
uint64_t ValueOf(const void* value) {
  uint64_t v;
  memcpy(&v, value, 8);
  return v;
}

}  // namespace

// Clears everything, including the buffer pointer, so a reader that already holds a ValueBuf has
// to go through WebmReaderFree first.
void WebmReaderInit(WebmReader* r, const WebmReaderOps* ops, void* user) {
  memset(r, 0, sizeof *r);
  r->Ops = ops;
  r->User = user;
  ResetState(r);
}

// Frees the value buffer, not the reader. The capacity goes to 0 with the pointer so that a later
// split value allocates again.
void WebmReaderFree(WebmReader* r) {
  free(r->ValueBuf);
  r->ValueBuf = nullptr;
  r->ValueCapacity = 0;
}

// Error is called before the state is cleared, so the owner can still see where parsing stopped.
void WebmReaderReset(WebmReader* r, int32_t result) {
  if (r->Ops && r->Ops->Error) r->Ops->Error(r, result);
  ResetState(r);
}

// Consumes the whole piece whatever it holds. The return value is the number of bytes the caller
// may count as finished with, which is not a parse position.
uint32_t WebmReaderFeed(WebmReader* r, const uint8_t* data, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    uint8_t b = data[i];
    switch (r->State) {
      case WEBM_READER_SCAN: {
        // Bytes before a 0x1A are dropped without an error. The other three ID bytes are checked
        // one at a time, since they may arrive in a later piece.
        const void* at = memchr(data + i, kEbmlIdBytes[0], len - i);
        if (!at) {
          i = len;
          break;
        }
        i = uint32_t(static_cast<const uint8_t*>(at) - data) + 1;
        r->State = WEBM_READER_HEADER;
        r->ByteCount = 1;
        break;
      }
      case WEBM_READER_HEADER:
        if (b != kEbmlIdBytes[r->ByteCount]) {
          // The mismatched byte is scanned again: it may start the next header.
          WebmReaderReset(r, MEDIA_E_RESULT_WEBM_INVALID_EMBL_HEADER);
          break;
        }
        ++i;
        if (++r->ByteCount == 4) {
          r->Id = kIdEbml;
          r->HeaderLength = 4;
          r->State = WEBM_READER_SIZE;
          r->ByteCount = 0;
        }
        break;
      case WEBM_READER_ID:
        ++i;
        if (r->ByteCount == 0) {
          // A first byte below 0x10 would mean an ID longer than four bytes. It also keeps 0 away
          // from FieldLength, where __builtin_clz is undefined.
          if (b < 0x10) {
            WebmReaderReset(r, MEDIA_E_RESULT_WEBM_INVALID_EMBL_ID_SIZE);
            break;
          }
          r->ByteLength = FieldLength(b);
          // The length marker stays part of the ID, as in the tables: 0x1F gives length 4, and 1F
          // 43 B6 75 is the Cluster.
          r->Id = b;
          r->HeaderLength = 0;
        } else {
          r->Id = (r->Id << 8) | b;
        }
        ++r->HeaderLength;
        if (++r->ByteCount == r->ByteLength) {
          r->State = WEBM_READER_SIZE;
          r->ByteCount = 0;
        }
        break;
      case WEBM_READER_SIZE:
        ++i;
        ++r->HeaderLength;
        if (r->ByteCount == 0) {
          if (b == 0) {
            WebmReaderReset(r, MEDIA_E_RESULT_WEBM_INVALID_EMBL_DATA_SIZE);
            break;
          }
          r->ByteLength = FieldLength(b);
          // Strips the length marker, unlike for IDs. For 42 86 the length is 2 and the mask 0x3F,
          // which leaves 0x02, then 0x0286 = 646.
          r->Size = b & ((0x80 >> (r->ByteLength - 1)) - 1);
        } else {
          r->Size = (r->Size << 8) | b;
        }
        if (++r->ByteCount == r->ByteLength) {
          // All value bits set means unknown size: FF leaves 127, which equals 2^7 - 1, and
          // becomes -1.
          if (uint64_t(r->Size) == (uint64_t(1) << (7 * r->ByteLength)) - 1) r->Size = -1;
          // The result can be ignored: Place has set the state for the next byte in either case.
          Place(r);
        }
        break;
      case WEBM_READER_DATA:
        i += TakeData(r, data + i, len - i);
        break;
    }
  }
  // Bytes that callbacks still hold are taken off the credit, across pieces if needed. With 250
  // held and pieces of 100, the first call returns 0 and leaves 150, the second returns 0 and
  // leaves 50, the third returns 50.
  if (r->Held > len) {
    r->Held -= len;
    return 0;
  }
  uint32_t credit = len - r->Held;
  r->Held = 0;
  return credit;
}

// The kind belongs to the reader, not to a track: the last TrackType or known codec read decides
// which callback gets the blocks. Other track types leave it unchanged.
void WebmOnTrackType(WebmReader* r, const void* value, uint32_t) {
  switch (ValueOf(value) & 0xFF) {
    case 1: r->TrackKind = 1; break;
    case 2: r->TrackKind = 0; break;
    default: break;
  }
}

void WebmOnCodecId(WebmReader* r, const void* value, uint32_t size) {
  const char* text = static_cast<const char*>(value);
  while (size > 0 && text[size - 1] == 0) --size;  // EBML strings may be padded with zeros
  for (const CodecRow& row : kCodecs) {
    // The value has no terminator, so the lengths are compared first. The equal length also stops
    // a mere prefix from matching.
    if (strlen(row.Text) != size || strncasecmp(row.Text, text, size) != 0) continue;
    r->TrackKind = row.Kind;
    // Video codecs set the kind but leave the audio coding alone. An ID not in the table changes
    // neither.
    if (row.Kind == 0) SetFormatField(r, &r->Coding, row.Coding);
    return;
  }
}

void WebmOnSamplingFrequency(WebmReader* r, const void* value, uint32_t) {
  double rate;
  memcpy(&rate, value, 8);
  // The range test comes before the cast because converting an out-of-range double to int is
  // undefined. NaN fails both comparisons and gives -1; fractions are cut off.
  int32_t hz = rate >= 0 && rate < 2147483647.0 ? int32_t(rate) : -1;
  SetFormatField(r, &r->Format.SampleRate, hz);
}

// Counts without a matching layout give -1, the same value as a format not yet read.
void WebmOnChannels(WebmReader* r, const void* value, uint32_t) {
  int32_t layout;
  switch (ValueOf(value)) {
    case 1: layout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO; break;
    case 2: layout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO; break;
    case 6: layout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1; break;
    default: layout = -1; break;
  }
  SetFormatField(r, &r->Format.ChannelLayout, layout);
}

void WebmOnBitDepth(WebmReader* r, const void* value, uint32_t) {
  int32_t format;
  switch (ValueOf(value)) {
    case 8: format = MEDIA_E_SAMPLE_FORMAT_S8; break;
    case 16: format = MEDIA_E_SAMPLE_FORMAT_S16; break;
    case 24: format = MEDIA_E_SAMPLE_FORMAT_S24; break;
    case 32: format = MEDIA_E_SAMPLE_FORMAT_FLOAT; break;
    case 64: format = MEDIA_E_SAMPLE_FORMAT_DOUBLE; break;
    default: format = -1; break;
  }
  SetFormatField(r, &r->Format.SampleFormat, format);
}

void WebmOnBlock(WebmReader* r, const void* value, uint32_t size) {
  // Four bytes of block head come before the payload: one for the track number, two for the
  // relative time, one for flags. A block without payload is dropped, which also covers a null
  // value.
  if (size <= 4) return;
  const uint8_t* payload = static_cast<const uint8_t*>(value) + 4;
  uint32_t n = size - 4;
  uint32_t done = n;
  // The payload lies in the fed piece or in ValueBuf, which the next split value overwrites, so a
  // callback has to copy what it wants to keep.
  if (r->TrackKind == 0 && r->Ops && r->Ops->AudioFrame)
    done = r->Ops->AudioFrame(r, payload, n);
  else if (r->TrackKind == 1 && r->Ops && r->Ops->VideoFrame)
    done = r->Ops->VideoFrame(r, payload, n);
  else
    return;
  // The clamp keeps a callback that reports more than n from wrapping the subtraction. If 30 of
  // 100 bytes are done, 70 are added to Held.
  r->Held += n - std::min(done, n);
}
