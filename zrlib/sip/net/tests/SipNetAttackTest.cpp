// Attack detection: the window of the relax time, one alert per source, its end, the block rules
// of a source already gone, the start delay, exempt sources, the cap, masked credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetAttack.h"

namespace {

// The tests drive the detector by hand: they configure it, feed it message counts per source and
// call SipNetAttackTick once for each period, so no real time passes. RecIo takes the place of the
// detector's surroundings and records the calls it gets, and the tests compare those records with
// the detector's own state. The last two tests need no detector: one checks the masking of a
// packet's text, the other a table of challenges with deadlines.
struct RecIo : SipNetAttackIo {
  std::vector<std::string> Logs, Packets;
  std::vector<int32_t> StoppedLogIds;
  bool Timer = false;
  NET_S_IP_ADDR Proxy{};
  void Log(bool error, const std::string& t) override {
    Logs.push_back(std::string(error ? "E " : "I ") + t);
  }
  void Detected(const NET_S_IP_ADDR&, const std::string& packet) override { Packets.push_back(packet); }
  void Stopped(const SipNetAttackRules& r) override { StoppedLogIds.push_back(r.LogId); }
  void PeriodTimer(bool run) override { Timer = run; }
  // Until a test sets Proxy it is a zeroed address, which matches none of the sources used here,
  // so nobody is exempt.
  bool Exempt(const NET_S_IP_ADDR& a) override { return NetAddrCompare(&a, &Proxy) == 0; }
};

NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  NetAddrFromText(&a, text, -1);
  return a;
}

// With start left at 0, counting works without a call of SipNetAttackStart.
SipNetAttackConfig Cfg(uint32_t port, uint32_t relax, uint32_t start = 0, uint32_t threshold = 10) {
  SipNetAttackConfig c;
  c.Enable = true;
  c.PortTout = port;
  c.RelaxTout = relax;
  c.StartTout = start;
  c.Threshold = threshold;
  return c;
}

TEST(Attack, TheWindowCoversTheRelaxTimeInAtMostTwentySlots) {
  // Relax divided by Port, rounded up, gives the periods to cover, and PerSlot grows until 20
  // slots are enough. For 1000 and 25000 that is 25 periods, so 2 per slot and 13 slots; 300 and
  // 1000 need 4 periods.
  struct Case {
    uint32_t Port, Relax, PerSlot, Slots;
  } cases[] = {{1000, 60000, 3, 20},
               {1000, 25000, 2, 13},
               {1000, 1000, 1, 1},
               {1000, 20000, 1, 20},
               {300, 1000, 1, 4}};
  for (const auto& c : cases) {
    SipNetAttackDetect d;
    RecIo io;
    ASSERT_TRUE(SipNetAttackConfigure(&d, &io, Cfg(c.Port, c.Relax)));
    EXPECT_EQ(c.PerSlot, d.PerSlot) << c.Port << "/" << c.Relax;
    EXPECT_EQ(c.Slots, d.Slots) << c.Port << "/" << c.Relax;
  }
}

TEST(Attack, ASourceAboveTheThresholdIsReportedOnceAndEndsAfterTheRelaxTime) {
  SipNetAttackDetect d;
  RecIo io;
  ASSERT_TRUE(SipNetAttackConfigure(&d, &io, Cfg(1000, 60000)));
  NET_S_IP_ADDR src = Ip("127.0.0.2");
  SipNetAttackCount(&d, src, 10, "INVITE sip:a@h SIP/2.0\r\nAuthorization: Digest response=\"abc\"\r\n\r\n");
  EXPECT_TRUE(io.Timer);
  SipNetAttackTick(&d);  // 10: not above the threshold
  EXPECT_TRUE(io.Logs.empty());
  // The 10 of the previous period are still in the window, so the sum is now 21.
  SipNetAttackCount(&d, src, 11, "");
  SipNetAttackTick(&d);
  ASSERT_EQ(1u, io.Logs.size());
  EXPECT_EQ("E SIP_ATTACK_ALERT <127.0.0.2>\n", io.Logs[0]);
  ASSERT_EQ(1u, io.Packets.size());
  EXPECT_EQ(std::string::npos, io.Packets[0].find("abc"));  // the first message, credentials masked
  for (int i = 0; i < 5; ++i) {
    SipNetAttackCount(&d, src, 50, "");
    SipNetAttackTick(&d);
  }
  EXPECT_EQ(1u, io.Logs.size());  // alerted once in its life
  // The rules stay with the source and come back through Stopped when it ends; LogId 44 identifies
  // them.
  SipNetAttackBlocked(&d, src, SipNetAttackRules{1, 2, 3, 44});
  // Quiet from now on: the source ends between 60 and 63 periods later.
  int ticks = 0;
  // The limit of 100 ends the loop even if the source never goes away.
  while (!d.Sources.empty() && ticks < 100) {
    SipNetAttackTick(&d);
    ++ticks;
  }
  // Counts leave the window a whole slot at a time, and a slot spans 3 periods here, so the end
  // may come up to 3 ticks after the 60 periods.
  EXPECT_GE(ticks, 60);
  EXPECT_LE(ticks, 63);
  ASSERT_EQ(2u, io.Logs.size());
  EXPECT_EQ("I Sip attack stopped <127.0.0.2>\n", io.Logs[1]);
  EXPECT_EQ((std::vector<int32_t>{44}), io.StoppedLogIds);
  EXPECT_FALSE(io.Timer);
  // Rules for a source that is gone already are removed at once.
  SipNetAttackBlocked(&d, src, SipNetAttackRules{5, 6, 7, 45});
  EXPECT_EQ((std::vector<int32_t>{44, 45}), io.StoppedLogIds);
}

TEST(Attack, NothingCountsBeforeTheStartDelayOrForExemptSourcesOrBeyondTheCap) {
  SipNetAttackDetect d;
  RecIo io;
  io.Proxy = Ip("10.0.0.9");
  ASSERT_TRUE(SipNetAttackConfigure(&d, &io, Cfg(1000, 5000, 30000)));
  SipNetAttackCount(&d, Ip("127.0.0.2"), 100, "");
  EXPECT_TRUE(d.Sources.empty());
  SipNetAttackStart(&d);
  SipNetAttackCount(&d, Ip("10.0.0.9"), 100, "");  // an account's proxy: never blocked
  EXPECT_TRUE(d.Sources.empty());
  for (uint32_t i = 0; i < SipNetAttackDetect::kMaxSources + 10; ++i) {
    std::string text = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                       std::to_string(i & 255);
    SipNetAttackCount(&d, Ip(text.c_str()), 1, "");
  }
  EXPECT_EQ(SipNetAttackDetect::kMaxSources, d.Sources.size());
}

TEST(Attack, ZeroTimesLeaveDetectionOffAndSayItOnceAndIpv6IsWrittenWhole) {
  SipNetAttackDetect d;
  RecIo io;
  EXPECT_FALSE(SipNetAttackConfigure(&d, &io, Cfg(0, 10000)));
  EXPECT_FALSE(SipNetAttackConfigure(&d, &io, Cfg(1000, 0)));
  EXPECT_EQ(1u, io.Logs.size());
  SipNetAttackCount(&d, Ip("127.0.0.2"), 100, "");
  EXPECT_TRUE(d.Sources.empty());
  ASSERT_TRUE(SipNetAttackConfigure(&d, &io, Cfg(1000, 1000)));
  NET_S_IP_ADDR v6 = Ip("2001:db8:1234:5678:9abc:def0:1234:5678");
  SipNetAttackCount(&d, v6, 11, "");
  // The window is a single slot of one period: the first tick raises the alert, and by the third
  // the source is gone.
  SipNetAttackTick(&d);
  SipNetAttackTick(&d);
  SipNetAttackTick(&d);
  EXPECT_TRUE(d.Sources.empty());
  ASSERT_EQ(3u, io.Logs.size());
  EXPECT_EQ("I Sip attack stopped <2001:db8:1234:5678:9abc:def0:1234:5678>\n", io.Logs[2]);
}

TEST(Attack, CredentialsAreMaskedInTheLoggedPacket) {
  EXPECT_EQ("INVITE sip:a@h SIP/2.0\r\nAuthorization: ***\r\nproxy-authorization : ***\r\nVia: x\r\n\r\n",
            SipNetAttackMaskCredentials(
                "INVITE sip:a@h SIP/2.0\r\nAuthorization: Digest username=\"u\",response=\"r\"\r\n"
                "proxy-authorization : Digest nonce=\"n\"\r\nVia: x\r\n\r\n"));
}

TEST(Attack, OnlyChallengesLeftUnansweredPastTheirDeadlineAreOffences) {
  SipNetSecCtxTable t;
  SipNetSecCtxAdd(&t, {1, 2}, "INVITE a", 1000);  // two contexts of one 401: one chain
  SipNetSecCtxAdd(&t, {3}, "INVITE b", 1100);
  SipNetSecCtxAdd(&t, {4}, "INVITE c", 1200);
  SipNetSecCtxAdd(&t, {}, "no challenge", 1200);  // nothing to answer: not kept
  SipNetSecCtxUsed(&t, 2);                        // the answer to either context takes the chain
  std::string first;
  EXPECT_EQ(0u, SipNetSecCtxExpire(&t, 1100, &first)) << "a deadline not yet passed";
  // Only the chain of context 3 is due; the first one, with deadline 1000, would count too had its
  // answer not removed it.
  EXPECT_EQ(1u, SipNetSecCtxExpire(&t, 1101, &first));
  EXPECT_EQ("INVITE b", first);
  SipNetSecCtxUsed(&t, 99);  // an unknown context changes nothing
  // The largest time value lies past the remaining deadline, so this call empties the table.
  EXPECT_EQ(1u, SipNetSecCtxExpire(&t, UINT64_MAX, &first));
  EXPECT_EQ("INVITE c", first);
  EXPECT_TRUE(t.Chains.empty());
}

}  // namespace
