// Live WebM (Matroska/EBML) for the HTTP audio stream chain.
//
// WebmWriter turns encoded audio frames into a live WebM stream: a head message (EBML header, an
// open-ended Segment, Info and one audio Track), then one Cluster with one SimpleBlock per frame.
// The Cluster header goes into a small data segment put in front of the frame's own segment, so a
// frame's bytes are never copied. Writes never fail: a write that cannot get room sets Overflow.
//
//   WebmWriter w{};
//   WebmWriterStart(&w, MEDIA_E_AUDIO_CODING_OPUS, &format);
//   KerMess* head; WebmWriterFinish(&w, &head);             // first part of the body
//   w.FrameDuration = 20;
//   KerMess* m = frame; WebmWriterBlock(&w, &m);           // m: the frame with its Cluster header
//
// WebmReader reads a live WebM byte stream fed in pieces of any size. It looks for the EBML header
// anywhere, follows a fixed schema of the WebM elements, accepts live Segments and Clusters of
// unknown size, reports the audio track's coding and format once the Tracks are read and hands
// every SimpleBlock or Block payload to its owner. Values split across pieces are copied into one
// buffer capped at 1 MiB; every error is reported through Ops.Error and the reader starts over
// looking for an EBML header.
//
// Calls: the stream data messages (zrlib/bus/strm) and the application identity (zrlib/bus/msgb).
#pragma once

#include <cstdint>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/core/util/KerUtil.h"

// Codecs known to the WebM writer and reader.
enum MEDIA_E_WEBM_CODEC : int32_t {
  MEDIA_E_WEBM_CODEC_PCM_FLOAT = 0,
  MEDIA_E_WEBM_CODEC_PCM_INT_BIG = 1,
  MEDIA_E_WEBM_CODEC_PCM_INT_LIT = 2,
  MEDIA_E_WEBM_CODEC_OPUS = 3,
  MEDIA_E_WEBM_CODEC_VORBIS = 4,
  MEDIA_E_WEBM_CODEC_MPEG_L2 = 5,
  MEDIA_E_WEBM_CODEC_MPEG_L3 = 6,
  MEDIA_E_WEBM_CODEC_AAC = 7,
  MEDIA_E_WEBM_CODEC_FLAC = 8,
  MEDIA_E_WEBM_CODEC_VP8 = 9,
  MEDIA_E_WEBM_CODEC_VP9 = 10,
};
extern const char* const kWebmCodecIds[11];

enum MEDIA_E_WEBM_EBML_TYPE : int32_t {
  MEDIA_E_WEBM_EBML_TYPE_UNKNOWN = 0,
  MEDIA_E_WEBM_EBML_TYPE_MASTER = 1,
  MEDIA_E_WEBM_EBML_TYPE_IGNORE = 2,
  MEDIA_E_WEBM_EBML_TYPE_BINARY = 3,
  MEDIA_E_WEBM_EBML_TYPE_STR = 4,
  MEDIA_E_WEBM_EBML_TYPE_UTF8 = 5,
  MEDIA_E_WEBM_EBML_TYPE_UINT = 6,
  MEDIA_E_WEBM_EBML_TYPE_SINT = 7,
  MEDIA_E_WEBM_EBML_TYPE_FLOAT = 8,
};

// Media results reported by the reader.
enum : int32_t {
  MEDIA_E_RESULT_WEBM_INVALID_EMBL_HEADER = 38,
  MEDIA_E_RESULT_WEBM_INVALID_EMBL_ID_SIZE = 39,
  MEDIA_E_RESULT_WEBM_INVALID_EMBL_DATA_SIZE = 41,
  MEDIA_E_RESULT_WEBM_UNKNOWN_EMBL_DATA_SIZE = 42,
  MEDIA_E_RESULT_WEBM_OVERFLOW_EMBL_DATA_SIZE = 43,
  MEDIA_E_RESULT_WEBM_INVALID_DESCENT_LEVEL = 44,
};

// Video codings carried by the reader's video codec rows.
enum : int32_t { WEBM_VIDEO_CODING_VP8 = 3, WEBM_VIDEO_CODING_VP9 = 4 };

// ---- writer ----

enum : uint32_t {
  WEBM_WRITER_DEPTH_MAX = 8,
  WEBM_WRITER_TEXT_MAX = 268435447,
  WEBM_WRITER_HEAD_PAYLOAD = 1040,
  WEBM_WRITER_HEAD_SEGMENT = 1024,
  WEBM_WRITER_BLOCK_SEGMENT = 16,
};

struct WebmWriterLevel {
  uint32_t SizePos;    // position of the size placeholder in the text
  uint32_t SizeBytes;  // bytes reserved for the size
};

struct WebmWriter {
  KerMess* Mess;  // owned until finished
  CDRI_S_DATA_SEG* Seg;
  uint8_t* Start;
  uint32_t Capacity;
  uint8_t* Cursor;
  uint32_t Length;
  uint32_t Overflow;
  uint32_t SegmentOpen;
  WebmWriterLevel Stack[WEBM_WRITER_DEPTH_MAX];
  uint32_t Depth;
  uint64_t Timecode;       // next cluster timecode, ms
  uint64_t FrameDuration;  // ms per frame
  // Set only while a frame message is being wrapped: the index of its segment chain.
  StrmDataReader* Frame;
};

// WebM codec of an audio coding for the writer (-1: none).
int32_t WebmWriterCodecOf(int32_t coding);

void WebmWriterStart(WebmWriter* w, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format);
uint32_t WebmWriterFinish(WebmWriter* w, KerMess** out);
uint32_t WebmWriterBlock(WebmWriter* w, KerMess** frame);
// Releases a message still held; Timecode and FrameDuration stay.
void WebmWriterReset(WebmWriter* w);

// Primitives.
uint8_t* WebmWriterReserve(WebmWriter* w, uint32_t n);
void WebmWriterId(WebmWriter* w, uint32_t id);
void WebmWriterSize(WebmWriter* w, uint64_t value);
void WebmWriterUint(WebmWriter* w, uint32_t id, uint64_t value);
void WebmWriterString(WebmWriter* w, uint32_t id, const char* text);
void WebmWriterBeginMaster(WebmWriter* w, uint32_t id);
void WebmWriterEndMaster(WebmWriter* w, uint32_t extra);
void WebmWriterEbmlHeader(WebmWriter* w);
void WebmWriterTracks(WebmWriter* w, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format);

// ---- reader ----

struct WebmReader;
struct WebmElementDesc;

struct WebmReaderOps {
  void (*Error)(WebmReader* r, int32_t result);
  void (*FormatReady)(WebmReader* r);
  // Both return how many of the frame's bytes are finished with; the rest is held.
  uint32_t (*AudioFrame)(WebmReader* r, const uint8_t* data, uint32_t len);
  uint32_t (*VideoFrame)(WebmReader* r, const uint8_t* data, uint32_t len);
};

enum : uint32_t {
  WEBM_READER_DEPTH_MAX = 8,
  WEBM_READER_VALUE_MAX = 1u << 20,  // a value split across pieces is copied up to this size
};

enum : int32_t {
  WEBM_READER_SCAN = 0,
  WEBM_READER_HEADER = 1,
  WEBM_READER_ID = 2,
  WEBM_READER_SIZE = 3,
  WEBM_READER_DATA = 4,
};

struct WebmReaderLevel {
  const WebmElementDesc* Lookup;  // the master's entry (its children)
  int64_t Id;
  int64_t Size;  // -1 unknown
  uint64_t Consumed;
};

using WebmValueHandler = void (*)(WebmReader* r, const void* value, uint32_t size);

struct WebmReader {
  const WebmReaderOps* Ops;
  void* User;  // the owner's object
  int32_t State;
  uint32_t ByteCount;   // bytes of the ID or size read so far
  uint32_t ByteLength;  // bytes the ID or size has
  uint32_t HeaderLength;
  int64_t Id;
  int64_t Size;
  const WebmElementDesc* Element;  // the element whose data is being read
  int32_t ValueType;
  WebmValueHandler ValueHandler;
  union {
    uint64_t U;
    double F;
  } Value;
  uint8_t* ValueBuf;
  uint32_t ValueCapacity;
  uint32_t ValueRead;
  WebmReaderLevel Levels[WEBM_READER_DEPTH_MAX + 1];
  uint32_t Depth;
  int32_t TrackKind;  // -1 none, 0 audio, 1 video
  MEDIA_S_AUDIO_FORMAT Format;
  int32_t Coding;
  uint32_t FormatChanged;
  uint32_t Held;
  uint32_t Resets;  // counts resets, so that a callback's reset is seen
};

void WebmReaderInit(WebmReader* r, const WebmReaderOps* ops, void* user);
void WebmReaderFree(WebmReader* r);
uint32_t WebmReaderFeed(WebmReader* r, const uint8_t* data, uint32_t len);
void WebmReaderReset(WebmReader* r, int32_t result);

// Value handlers of the schema.
void WebmOnTrackType(WebmReader* r, const void* value, uint32_t size);
void WebmOnCodecId(WebmReader* r, const void* value, uint32_t size);
void WebmOnSamplingFrequency(WebmReader* r, const void* value, uint32_t size);
void WebmOnChannels(WebmReader* r, const void* value, uint32_t size);
void WebmOnBitDepth(WebmReader* r, const void* value, uint32_t size);
void WebmOnBlock(WebmReader* r, const void* value, uint32_t size);
