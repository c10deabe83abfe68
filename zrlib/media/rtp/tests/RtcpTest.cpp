/*
 * Builds RTCP reports from hand-made receive and send states and checks them byte by byte or by
 * parsing them with a second state that plays the peer. Statistics go into an RtcpState first,
 * RtcpBuildReport turns them into a compound packet, and RtcpParse fills an RtcpParsed and updates
 * the state that parses. The clock is passed in as a number, so delays and round trips are exact
 * arithmetic and no test has to wait.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/media/rtp/Rtcp.h"
#include "zrlib/media/rtp/RtpHeader.h"

namespace {

// The unit is 100 ns: 200000 units further down are expected as 20000 microseconds.
constexpr int64_t kNow = 133000000000000000LL;  // a clock value in 2022

// A receiving state that heard packets 1..count of source 0x2222 at regular 20 ms steps.
RtcpState Heard(int32_t count) {
  RtcpState s;
  s.OwnSsrc = 0x1111;
  s.SendTypes = RTCP_TYPE_SR | RTCP_TYPE_RR | RTCP_TYPE_SDES;
  s.ReportTypes = RTCP_TYPE_SR | RTCP_TYPE_RR | RTCP_TYPE_APP_Z4OS;
  s.Tool = "qov";
  RtpRxSourceReset(&s, 0x2222, 1, 160);
  // Timestamps advance by 160 at 8000 Hz, which is 20 ms, the same as the arrival times. The
  // transit time stays constant and the jitter therefore 0.
  for (int32_t i = 1; i <= count; ++i) RtpRxUpdateStats(&s, i, uint32_t(160 * i), uint32_t(20 * i), 8000);
  return s;
}

TEST(RtcpReport, ReceiveOnlySendsAnRrWithOneBlockAndTheSdesChunk) {
  RtcpState quiet;
  quiet.SendTypes = RTCP_TYPE_RR;
  std::vector<uint8_t> out;
  RtcpBuildReport(&quiet, kNow, {}, {}, &out);
  EXPECT_TRUE(out.empty()) << "no source heard, nothing sent";

  RtcpState s = Heard(10);
  RtcpBuildReport(&s, kNow, {}, {}, &out);
  ASSERT_EQ(out.size(), 32u + 16u);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 201);
  // RTCP lengths are in 32-bit words less one: 32 / 4 - 1 = 7.
  EXPECT_EQ(RtpLoad16(&out[2]), 7);
  EXPECT_EQ(RtpLoad32(&out[4]), 0x1111u);
  EXPECT_EQ(RtpLoad32(&out[8]), 0x2222u);
  EXPECT_EQ(RtpLoad32(&out[12]), 0u) << "no loss";
  EXPECT_EQ(RtpLoad32(&out[16]), 10u) << "extended highest sequence";
  EXPECT_EQ(RtpLoad32(&out[20]), 0u) << "regular arrival: no jitter";
  // The chunk holds an empty CNAME (1, 0), the tool name (6, 3, text) and a closing zero, which
  // together end on a word boundary.
  const std::vector<uint8_t> sdes = {0x81, 202, 0, 3, 0, 0, 0x11, 0x11, 1, 0, 6, 3, 'q', 'o', 'v', 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.end()), sdes);
}

TEST(RtcpReport, DuplicatesGiveNegativeLossAndItSurvivesTheWire) {
  RtcpState s = Heard(5);
  // Six packets received where five were expected make a loss of 5 - 6 = -1, sent as 24 bits in
  // two's complement.
  RtpRxUpdateStats(&s, 3, 480, 60, 8000);
  std::vector<uint8_t> out;
  RtcpBuildReport(&s, kNow, {}, {}, &out);
  EXPECT_EQ(RtpLoad32(&out[12]), 0x00FFFFFFu) << "fraction 0, lost -1";
  RtcpState peer;
  peer.ReportTypes = RTCP_TYPE_RR;
  RtcpParsed parsed;
  ASSERT_TRUE(RtcpParse(&peer, out.data(), int32_t(out.size()), kNow, &parsed));
  ASSERT_EQ(parsed.Blocks.size(), 1u);
  EXPECT_EQ(parsed.Blocks[0].Lost, -1);
  EXPECT_EQ(parsed.Blocks[0].LostFraction, 0);
}

TEST(RtcpReport, AMalformedPacketDiscardsTheWholeCompound) {
  RtcpState s = Heard(3);
  std::vector<uint8_t> out;
  RtcpBuildReport(&s, kNow, {}, {}, &out);
  // The length field claims 51 words, or 204 bytes, but only 28 follow. The valid RR in front must
  // be dropped too.
  std::vector<uint8_t> sr = {0x80, 200, 0, 50, 0, 0, 0x22, 0x22};  // length beyond the data
  sr.resize(28, 0);
  out.insert(out.end(), sr.begin(), sr.end());
  RtcpState peer;
  peer.ReportTypes = RTCP_TYPE_RR | RTCP_TYPE_SR | RTCP_TYPE_SDES;
  RtcpParsed parsed;
  EXPECT_FALSE(RtcpParse(&peer, out.data(), int32_t(out.size()), kNow, &parsed));
  EXPECT_TRUE(parsed.Empty());
  EXPECT_EQ(peer.PendingWallClock, -1);
}

TEST(RtcpReport, SenderReportGivesWallClockAndTheRoundTripComesBack) {
  // The peer (0x2222) sends an SR at T0; we answer 1 s later; the answer arrives 1.5 s after T0.
  RtcpState peer;
  peer.OwnSsrc = 0x2222;
  peer.SendTypes = RTCP_TYPE_SR;
  peer.ReportTypes = RTCP_TYPE_RR | RTCP_TYPE_APP_Z4OS;
  RtpTxRestart(&peer, 0x2222, 1, 160);
  // A state that has counted no sent packet produces an RR in the first test, even with SR among
  // its SendTypes.
  RtpTxCount(&peer, 1, 160, 160, kNow);
  std::vector<uint8_t> sr;
  RtcpBuildReport(&peer, kNow, {}, {}, &sr);
  ASSERT_EQ(sr[1], 200);

  RtcpState s = Heard(1);
  RtcpParsed parsed;
  ASSERT_TRUE(RtcpParse(&s, sr.data(), int32_t(sr.size()), kNow + 200000, &parsed));
  EXPECT_NEAR(double(s.PendingWallClock), double(kNow), 2.0) << "NTP round trip";
  EXPECT_EQ(s.DelayCount, 1u);
  EXPECT_EQ(s.DelaySumUs, 20000);
  std::vector<uint8_t> rr;
  s.SendTypes = RTCP_TYPE_RR;
  RtcpBuildReport(&s, kNow + 10000000 + 200000, {}, {}, &rr);
  ASSERT_TRUE(RtcpParse(&peer, rr.data(), int32_t(rr.size()), kNow + 15000000, &parsed));
  ASSERT_TRUE(parsed.HasZ4os);
  EXPECT_EQ(parsed.Z4os.Ssrc, 0x2222u);
  // 1.5 s since T0 less the 1 s that the receiver held the SR leaves 0.5 s, in units of 1/65536 s.
  EXPECT_NEAR(double(parsed.Z4os.Rtt), 0.5 * 65536, 2.0);
}

TEST(RtcpReport, Z4osRequestWithoutARemoteSourceCarriesSsrcZero) {
  RtcpState s;
  std::vector<uint8_t> out;
  RtcpBuildReport(&s, kNow, {RtcpZ4os{5, 10, -3, 7, 9}}, {}, &out);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[1], 204);
  EXPECT_EQ(RtpLoad32(&out[4]), 0u);
  EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 12), "Z4OS");
  // Fraction 10 sits in the top byte and -3 in the lower 24 bits as 0xFFFFFD.
  EXPECT_EQ(RtpLoad32(&out[12]), 0x0AFFFFFDu);
}

TEST(RtcpReport, RandomisedPeriodStaysWithinHalfAndOneAndAHalfIntervals) {
  for (int64_t t = 0; t < 5000; t += 7) {
    int32_t p = RtcpRandomPeriod(t, 5000);
    EXPECT_GE(p, 2500);
    EXPECT_LT(p, 7500);
  }
}

}  // namespace
