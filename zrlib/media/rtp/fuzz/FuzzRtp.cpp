// Fuzz target: RTP reception. The first byte picks the decoder shape (frame size, multi-frame,
// bypass, a small reorder buffer); the rest is cut into datagrams at each 0xA5 0x5A marker and fed
// through parse, insert and drain, with a drain that sometimes has no credit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zrlib/media/rtp/RtpSession.h"

namespace {

struct Sink : RtpSessionOutput {
  bool credit = true;
  void RtpSend(const uint8_t*, int32_t) override {}
  void RtcpSend(const uint8_t*, int32_t) override {}
  bool AudioHasCredit() override { return credit; }
  void AudioData(const RtpRxPacket& p) override {
    if (int32_t(p.Payload.size()) != p.Desc.PayloadLength) __builtin_trap();
  }
  void AudioSilence(int32_t) override {}
  void StreamReport(int32_t, int64_t, int32_t) override {}
  void PbxEvent(int32_t, int32_t, int32_t) override {}
  void Rtcp(const RtcpParsed&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t shape = data[0];
  Sink sink;
  RtpSession s;
  s.Output = &sink;
  RtpDecoderConfig d{};
  d.Flags = (shape & 1 ? RTP_FLAG_DECODER_MULTIFRAME : 0) | (shape & 2 ? RTP_FLAG_BYPASS : 0);
  d.PayloadTypes[0] = 0;
  d.PayloadTypes[1] = 101;
  d.EndianFormat = shape & 4 ? 1 : -1;
  d.ClockRate = 8000;
  d.FrameRate = 8000;
  d.FrameSize = (shape >> 3) & 7;
  d.PacketSamples = 160;
  d.BufferSizeMax = shape & 0x40 ? 400 : 100000;
  d.MonitorInterval = d.StatsInterval = d.LongTermGlitch = -1;
  d.RtcpReportTypes = -1;
  d.CryptoSuite = -1;
  if (RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0) != 0) __builtin_trap();
  RtpSessionStart(&s);
  size_t start = 1;
  uint32_t now = 0;
  for (size_t i = 1; i <= size; ++i) {
    bool cut = i == size || (i + 1 < size && data[i] == 0xA5 && data[i + 1] == 0x5A);
    if (!cut) continue;
    std::vector<uint8_t> datagram(data + start, data + i);
    start = i + 2;
    RtpRxPacket packet;
    if (RtpRxParsePacket(&s, datagram.data(), int32_t(datagram.size()), now, 0, &packet) == 1)
      RtpRxInsert(&s, std::move(packet));
    sink.credit = (now % 3) != 0;
    RtpRxDrain(&s, now);
    now += 20;
  }
  sink.credit = true;
  RtpRxDrain(&s, now);
  return 0;
}
