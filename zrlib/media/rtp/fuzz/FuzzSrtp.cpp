// Fuzz target: SRTP and SRTCP. The first byte picks the suite and the mode: unprotect the input as
// it is (RTP or RTCP), or protect it with a send context and unprotect that with a receive context,
// which must give the input back; bytes from the fourth on may be flipped after protection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zrlib/media/rtp/Srtp.h"

namespace {

struct Keyed {
  SrtpContext c;
  Keyed(int32_t suite, bool rtcp) {
    std::vector<uint8_t> ie(sizeof(SDP_S_RTP_SECURITY_KEY), 0);
    for (int i = 0; i < 46; ++i) ie.push_back(uint8_t(i * 13 + 1));
    SrtpContextInit(&c);
    int32_t r = rtcp ? SrtpContextKeyRtcp(&c, suite, ie.data(), int32_t(ie.size()))
                     : SrtpContextKeyRtp(&c, suite, ie.data(), int32_t(ie.size()));
    if (r != 0) __builtin_trap();
  }
  ~Keyed() { SrtpContextClear(&c); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1700) return 0;
  int32_t suite = (data[0] & 7) % 6;
  int32_t mode = (data[0] >> 3) & 3;
  bool rtcp = mode & 1;
  int32_t flip = data[1];
  std::vector<uint8_t> packet(data + 2, data + size);
  packet.resize(packet.size() + 64);
  int32_t length = int32_t(size - 2);
  Keyed tx(suite, rtcp), rx(suite, rtcp);
  RtpHeaderInfo h{};
  if (!rtcp && (RtpHeaderParse(packet.data(), length, &h) < 0 || h.HeaderLength >= length)) return 0;
  if (mode < 2) {
    rx.c.Unprotect(&rx.c, packet.data(), &length, &h);
    return 0;
  }
  std::vector<uint8_t> plain(packet.begin(), packet.begin() + length);
  if (!rtcp) SrtpContextSetSource(&tx.c, h.Ssrc, 0, h.Sequence);
  int32_t n = tx.c.Protect(&tx.c, packet.data(), length, int32_t(packet.size()), &h);
  if (n < 0) return 0;
  bool flipped = flip >= 4 && flip < n;
  if (flipped) packet[size_t(flip)] ^= 0x01;
  int32_t r = rx.c.Unprotect(&rx.c, packet.data(), &n, &h);
  if (!flipped && (r != 0 || n != length || memcmp(packet.data(), plain.data(), size_t(n)) != 0)) __builtin_trap();
  if (flipped && r == 0 && flip >= (rtcp ? 0 : h.HeaderLength)) __builtin_trap();  // altered data accepted
  return 0;
}
