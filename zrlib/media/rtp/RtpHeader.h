// The RTP fixed header (RFC 3550): parsing a received packet's header and writing the header of a
// packet to send. Pure byte logic; no allocation, no state.
#pragma once

#include <cstdint>

enum : int32_t {
  RTP_HEADER_FLAG_PADDING = 1,
  RTP_HEADER_FLAG_EXTENSION = 2,
  RTP_HEADER_FLAG_MARKER = 4,
  RTP_HEADER_FLAG_NOT_AUDIO = 0x10,  // sending skips the encode kernel (telephone events)
};

// The parsed or to-be-written header; its layout is the first 108 bytes of RtpPacketDesc.
struct RtpHeaderInfo {
  int32_t Version;
  int32_t Flags;
  int32_t PayloadType;
  int32_t Sequence;  // 16 bits
  uint32_t TimeStamp;
  uint32_t Ssrc;
  uint32_t Csrc[16];
  int32_t CsrcCount;
  int32_t PaddingLength;
  int32_t ExtProfile;  // -1 without a header extension
  int32_t ExtLength;   // in 32-bit words
  int32_t HeaderLength;
};
static_assert(sizeof(RtpHeaderInfo) == 108);

// The descriptor the receiving side attaches to every accepted packet (fixed layout, 124 bytes).
struct RtpPacketDesc {
  RtpHeaderInfo Header;
  uint16_t EventDuration;  // telephone-event fields: set for telephone-event packets only
  uint8_t EventVolume;     // a received volume of 0 is stored as 10
  uint8_t EventCode;
  int32_t EventEnd;
  int32_t PayloadLength;
  uint32_t ArrivalMs;
};
static_assert(sizeof(RtpPacketDesc) == 124);

// Header parse results below 0.
enum : int32_t {
  RTP_PARSE_BAD_VERSION = -2,
  RTP_PARSE_RTCP = -3,  // marker set with payload type 72-76: an RTCP packet on the RTP path
  RTP_PARSE_CSRC_TRUNCATED = -4,
  RTP_PARSE_EXT_HEAD_TRUNCATED = -5,
  RTP_PARSE_EXT_BODY_TRUNCATED = -6,
  RTP_PARSE_NO_PADDING_BYTE = -7,
  RTP_PARSE_BAD_PADDING = -8,
  RTP_PARSE_SHORT = -9,
};

// Parses the header of a packet of length bytes (at least 12) into header; returns the header
// length or one of the negative codes above, checked in that order.
int32_t RtpHeaderParse(const uint8_t* packet, int32_t length, RtpHeaderInfo* header);

// Writes the 12-byte fixed header (no CSRC, no extension): byte 0 = 0x80 (0xA0 with padding),
// byte 1 = marker << 7 | payload type, then sequence, timestamp and SSRC big-endian.
void RtpHeaderWrite(uint8_t* out, const RtpHeaderInfo* header);

// Big-endian loads and stores.
inline uint32_t RtpLoad32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t RtpLoad16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline void RtpStore32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void RtpStore16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
