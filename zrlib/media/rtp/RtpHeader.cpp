/*
 * Converts between the RTP header bytes and RtpHeaderInfo. The parser checks the length before
 * each variable part and returns the offset of the payload or an RTP_PARSE code; the writer emits
 * just the fixed 12 bytes.
 */
#include "zrlib/media/rtp/RtpHeader.h"

#include <cstring>

int32_t RtpHeaderParse(const uint8_t* p, int32_t length, RtpHeaderInfo* h) {
  memset(h, 0, sizeof *h);
  // Zero is a valid profile, so -1 marks a packet without an extension.
  h->ExtProfile = -1;
  if (length < 12) return RTP_PARSE_SHORT;
  h->Version = p[0] >> 6;
  if (h->Version != 2) return RTP_PARSE_BAD_VERSION;
  bool marker = p[1] & 0x80;
  h->PayloadType = p[1] & 0x7F;
  // With the marker bit these values make the second byte 200 to 204, the RTCP packet types.
  if (marker && h->PayloadType >= 72 && h->PayloadType <= 76) return RTP_PARSE_RTCP;
  if (p[0] & 0x20) h->Flags |= RTP_HEADER_FLAG_PADDING;
  if (p[0] & 0x10) h->Flags |= RTP_HEADER_FLAG_EXTENSION;
  if (marker) h->Flags |= RTP_HEADER_FLAG_MARKER;
  h->Sequence = RtpLoad16(p + 2);
  h->TimeStamp = RtpLoad32(p + 4);
  h->Ssrc = RtpLoad32(p + 8);
  h->CsrcCount = p[0] & 0x0F;
  int32_t n = 12 + 4 * h->CsrcCount;
  if (n > length) return RTP_PARSE_CSRC_TRUNCATED;
  for (int32_t i = 0; i < h->CsrcCount; ++i) h->Csrc[i] = RtpLoad32(p + 12 + 4 * i);
  if (h->Flags & RTP_HEADER_FLAG_EXTENSION) {
    if (n + 4 > length) return RTP_PARSE_EXT_HEAD_TRUNCATED;
    h->ExtProfile = RtpLoad16(p + n);
    h->ExtLength = RtpLoad16(p + n + 2);
    n += 4;
    // ExtLength counts 32-bit words: two CSRCs and ExtLength 1 give 12 + 8 + 4 + 4 = 28.
    if (n + 4 * h->ExtLength > length) return RTP_PARSE_EXT_BODY_TRUNCATED;
    n += 4 * h->ExtLength;
  }
  if (h->Flags & RTP_HEADER_FLAG_PADDING) {
    if (n >= length) return RTP_PARSE_NO_PADDING_BYTE;
    h->PaddingLength = p[length - 1];
    if (h->PaddingLength == 0 || h->PaddingLength > length) return RTP_PARSE_BAD_PADDING;
    // The padding count includes its own byte and must not reach into the header: with length 20
    // and n 12, 8 leaves an empty payload and 9 fails.
    if (length - h->PaddingLength < n) return RTP_PARSE_SHORT;
  }
  // Stays 0 on every failure, though earlier fields may already be filled.
  h->HeaderLength = n;
  return n;
}

void RtpHeaderWrite(uint8_t* out, const RtpHeaderInfo* h) {
  // Version 2; CSRC count and extension bit are written as zero whatever h holds.
  out[0] = (h->Flags & RTP_HEADER_FLAG_PADDING) ? 0xA0 : 0x80;
  out[1] = uint8_t(((h->Flags & RTP_HEADER_FLAG_MARKER) ? 0x80 : 0) | (h->PayloadType & 0x7F));
  RtpStore16(out + 2, uint32_t(h->Sequence));
  RtpStore32(out + 4, h->TimeStamp);
  RtpStore32(out + 8, h->Ssrc);
}
