// The SDP parser: reads the text of an SDP body (RFC 4566 with RFC 3264 payload types, RFC 4585
// feedback and RFC 4568 crypto attributes) and appends it to a message as one SDP_IE_SESSION group
// (see SdpSession.h). It never copies the text: it works on counted views over the body and copies
// only what goes into fields.
//
// Results are SDP_E_PARSER_RESULT values: a fatal one stops the parse and removes the group again,
// leaving the message otherwise unchanged; a codec one only leaves out the codec being built. The
// last line must end in CR or LF. A payload type listed twice in one m= line is read once, so a
// media has at most 128 codec groups.
//
//   SdpParser p;
//   SdpParserClear(&p);
//   KerMess* m = nullptr;
//   int32_t r = SdpParse(&p, &m, body, len);   // m holds the message in either case
//   if (r != SDP_E_PARSER_RESULT_OK) reason = SdpResultText(r);
//   SdpParserRelease(&p);
//   KerMessRelease(m);
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/sdp/SdpTypes.h"

struct SdpParserText {
  const char* Ptr;
  uint32_t Len;
};

struct SdpParser {
  int32_t Result;
  KerMess* Mess;          // the target message while parsing
  uint32_t SessionOff;    // payload offsets of the data of the open groups
  uint32_t MediaOff;      // 0 when there is no current media
  uint32_t CodecOff;      // 0 when no codec is being built
  uint32_t SessionLines;  // 1 v=, 2 o=, 4 s=, 8 t=
  int InMediaPart;
  SDP_S_SESSION_ATTRIB Session;
  SdpParserText UserName, Name, Info, Uri, Email, Phone;
  int32_t HoldMode, HoldAudioMode;
  // The current media.
  SDP_S_CONN_ADDR MediaAddr;
  SdpParserText MediaAddrText;
  SDP_S_MEDIA_ATTRIB MediaAttrib;
  uint32_t MediaLinesStart;
  SdpParserText MediaLines;  // its attribute lines
  SdpParserText MediaInfo;
  int HasMediaInfo;
  SdpParserText Formats;
  // The current codec, and the feedback collected for it or for the media.
  SDP_S_CODEC_ATTRIB Codec;
  SDP_S_RTCP_FB Fb;
  const char* Text;
  uint32_t TextLen;
};

void SdpParserClear(SdpParser* p);
void SdpParserRelease(SdpParser* p);
int32_t SdpParse(SdpParser* p, KerMess** slot, const char* text, uint32_t len);
const char* SdpResultText(int32_t result);

// For the codec plug-ins: the codec being built, and an append to it (null when there is none).
SDP_S_CODEC_ATTRIB* SdpParserCodecAttrib(SdpParser* p);
void* SdpParserCodecGroup(SdpParser* p);
void* SdpParserCodecAddIe(SdpParser* p, int32_t id, const void* data, uint32_t len);
