// The codec element base: a two-path relay element whose primary side carries PCM and whose
// secondary side carries a coded stream. Audio queued from the primary path is handed to the
// derived element's Encode position and leaves on the secondary path; audio queued from the
// secondary path goes to Decode and leaves on the primary path. The base forwards messages without
// audio (in-band items) in stream order: a PBX event passing the encoder gains the milliseconds of
// audio the encoder still holds (MEDIA_IE_TIME_OFFSET from TimeOffset), a LOST report passing the
// decoder becomes PCM silence, and an empty request from the PCM sender completes the last partial
// packet with silence so that it is encoded.
//
// Calls the stream framework's relay (queues, ledgers, activation coupling) and the media formats.
// Everything runs under the element's lock on its own turn.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaTypes.h"

struct MediaCodecElement : StrmRelayPvdObj {
  MEDIA_S_AUDIO_FORMAT Format;  // PCM format of the primary side
  uint32_t PacketBytes;         // PCM bytes of one packet
  uint32_t PendingPcm;          // PCM bytes encoded into output not sent yet (kept by Encode)
  // Set by a derived element: Decode gets whole coded messages (one packet each), and a LOST
  // report is handed to Conceal instead of becoming zero samples.
  bool WholePackets;
  void (*Conceal)(MediaCodecElement* element, int64_t samples);
};

// The class table: the two-path relay table (61 positions), then the three media positions.
struct MediaCodecElementClassOps {
  MediaElementDualClassOps Dual;
  // Encode and Decode consume every byte they are given.
  void (*Encode)(MediaCodecElement* element, const uint8_t* bytes, uint32_t length);
  int32_t (*TimeOffset)(MediaCodecElement* element);  // ms of audio held ahead of a control item
  void (*Decode)(MediaCodecElement* element, const uint8_t* bytes, uint32_t length);
};

void MediaCodecElementClassOpsInit(MediaCodecElementClassOps* ops);
// Creates the element of size bytes (zeroed) from the request's CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG
// (the caller made sure it exists): Format and PacketBytes = SampleRate x PacketTime / 1000 x
// frame bytes. Null when the object could not be made.
MediaCodecElement* MediaCodecElementCreate(uint32_t size, StrmResource* resource,
                                           const MediaCodecElementClassOps* ops, KerMess** request);

// The G.711 element types (MEDIA_AUDIO_CODEC_G711_ULAW 22 and _ALAW 23): one factory for both.
// Refusals (OPEN_ERROR, the element's type): 4 not mono, 6 not S16, 8 packet time 0.
StrmPvdTrans* MediaG711Factory(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The Opus element type (MEDIA_AUDIO_CODEC_OPUS 33): the transport configuration's Mode picks an
// encoder (RX, from CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG) and a decoder (TX, from
// CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG). A configuration the library refuses fails the open
// (OPEN_ERROR, type 0, -1).
StrmPvdTrans* MediaOpusFactory(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The G.711 and Opus element types as a block of the "MediaMng" thread (zrlib/media/mng).
struct MediaMngBlock;
const MediaMngBlock* MediaCodecMngBlock();

enum : int32_t {
  MEDIA_CODEC_UNSUPPORTED_CHANNEL_LAYOUT = 4,
  MEDIA_CODEC_UNSUPPORTED_SAMPLE_FORMAT = 6,
  MEDIA_CODEC_UNSUPPORTED_FRAME_SIZE = 8,
};
