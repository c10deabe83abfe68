// PTP exchange arithmetic, the guard on large clock steps, and the bridge cycle.
#include <gtest/gtest.h>

#include "zrlib/net/net/NetPtpExchange.h"

#include <optional>

namespace {

constexpr int64_t kMs = 10000;  // 100-ns units

TEST(PtpExchange, DelayReqAndPdelayResultsByTheirTimes) {
  struct Case {
    const char* name;
    bool pdelay;
    int64_t a, b, c, d;  // Delay_Req: ta tb tc td; Pdelay: tc td te tf
    int syncs;
    NetPtpResult result;
    int64_t delay;
  };
  const int64_t T = 1000000000;
  const Case cases[] = {
      // Master clock 5 ms ahead, path 1 ms each way: the offset cancels out of the delay.
      {"symmetric path", false, T, T - 4 * kMs, T + 10 * kMs, T + 16 * kMs, 1, NetPtpResult::Ok, 1 * kMs},
      {"no Sync since the last result", false, T, T, T, T, 0, NetPtpResult::NoValidSync, -1},
      {"request sent before the Sync arrived", false, T, T, T - 1, T + 1, 1, NetPtpResult::InconsistentTime, -1},
      {"master received before it sent", false, T, T, T + 1, T - 1, 1, NetPtpResult::InconsistentPeerTime, -1},
      {"delay just at 10 ms", false, T, T, T, T + 20 * kMs, 1, NetPtpResult::Ok, 10 * kMs},
      {"delay above 10 ms", false, T, T, T, T + 20 * kMs + 2, 1, NetPtpResult::InsufficientAccuracy, 0},
      {"odd difference rounds toward zero", false, T, T, T + 3, T, 1, NetPtpResult::Ok, -1},
      {"pdelay, 2 ms turnaround", true, T, T + 7 * kMs, T + 9 * kMs, T + 4 * kMs, 0, NetPtpResult::Ok, 1 * kMs},
      {"pdelay answer before the request", true, T, T, T, T - 1, 0, NetPtpResult::InconsistentTime, -1},
      {"pdelay peer answered before receipt", true, T, T + 5, T + 4, T + 10, 0, NetPtpResult::InconsistentPeerTime, -1},
      {"pdelay above 10 ms", true, T, T, T, T + 40 * kMs, 0, NetPtpResult::InsufficientAccuracy, 0},
  };
  for (const Case& c : cases) {
    int64_t delay = -1;
    NetPtpResult r = c.pdelay ? NetPtpPdelayResult(c.a, c.b, c.c, c.d, kNetPtpAccuracyLimit, &delay)
                              : NetPtpDelayReqResult(c.a, c.b, c.c, c.d, c.syncs, kNetPtpAccuracyLimit, &delay);
    EXPECT_EQ(c.result, r) << c.name;
    EXPECT_EQ(c.delay, delay) << c.name;
  }
  // A Sync's correction adds the path delay, never a negative one.
  EXPECT_EQ(5 * kMs, NetPtpSyncCorrection(1000 * kMs, 996 * kMs, 1 * kMs));
  EXPECT_EQ(4 * kMs, NetPtpSyncCorrection(1000 * kMs, 996 * kMs, -1 * kMs));
}

TEST(PtpExchange, LargeStepsWaitForThreeAgreeingResults) {
  NetPtpStepGuard guard;  // 1 s
  const int64_t s = 1000 * kMs;
  struct Step {
    int64_t correction;
    NetPtpStep expected;
  };
  const Step steps[] = {
      {5 * kMs, NetPtpStep::Apply},
      {-s, NetPtpStep::Apply},  // exactly the limit
      {60 * s, NetPtpStep::Hold},
      {60 * s + 3 * kMs, NetPtpStep::Hold},
      {-60 * s, NetPtpStep::Hold},  // disagrees: starts a new run
      {-60 * s, NetPtpStep::Hold},
      {-60 * s - kMs, NetPtpStep::ApplyStep},
      {90 * s, NetPtpStep::Hold},
      {2 * kMs, NetPtpStep::Apply},  // a small one in between resets the run
      {90 * s, NetPtpStep::Hold},
      {90 * s, NetPtpStep::Hold},
      {90 * s, NetPtpStep::ApplyStep},
  };
  int i = 0;
  for (const Step& st : steps) EXPECT_EQ(st.expected, guard.Offer(st.correction)) << "step " << i++;
}

// Runs a cycle: each entry is a round trip in ms, or -1 for no answer. The clocks agree, but the
// answer's way back is quicker than the way there, so the measured offset is a quarter of the round
// trip: the quickest exchange gives the best offset.
NetPtpBridgeCycle RunCycle(const std::vector<int64_t>& roundTrips) {
  NetPtpBridgeCycle cycle;
  int64_t now = 1000000 * kMs;
  for (int64_t rt : roundTrips) {
    uint32_t seq = cycle.Request(now);
    if (rt < 0) {
      cycle.Timeout(now + 500 * kMs);
    } else {
      EXPECT_TRUE(cycle.Response(seq, now + rt * kMs * 3 / 4, now + rt * kMs));
    }
    now += 1000 * kMs;
    if (cycle.Ended()) break;
  }
  return cycle;
}

TEST(PtpExchange, BridgeCycleEndsByItsLimits) {
  struct Case {
    const char* name;
    std::vector<int64_t> roundTrips;
    NetPtpResult result;
    int attempts;
    int64_t bestRoundTrip;  // ms
  };
  const std::vector<int64_t> thirteenSlow(13, 60);
  std::vector<int64_t> twoOfThirteen(13, -1);
  twoOfThirteen[3] = 10;
  twoOfThirteen[8] = 12;
  std::vector<int64_t> slowThenFast = {60, 70, 80, 90, 20};
  const Case cases[] = {
      {"three quick answers", {10, 4, 8}, NetPtpResult::Ok, 3, 4},
      {"slow answers: the fifth is quick enough", slowThenFast, NetPtpResult::Ok, 5, 20},
      {"all slow: 13 attempts, then the best", thirteenSlow, NetPtpResult::Ok, 13, 60},
      {"two answers in 13 attempts", twoOfThirteen, NetPtpResult::NotEnoughResponses, 13, 10},
  };
  for (const Case& c : cases) {
    NetPtpBridgeCycle cycle = RunCycle(c.roundTrips);
    ASSERT_TRUE(cycle.Ended()) << c.name;
    EXPECT_EQ(c.result, cycle.Result()) << c.name;
    EXPECT_EQ(c.attempts, cycle.Attempts()) << c.name;
    EXPECT_EQ(c.bestRoundTrip * kMs, cycle.BestRoundTrip()) << c.name;
    if (c.result == NetPtpResult::Ok) {
      EXPECT_EQ(c.bestRoundTrip * kMs / 4, cycle.BestOffset()) << c.name;
    }
  }
}

TEST(PtpExchange, BridgeAnswersCountOnlyForTheOutstandingRequestOfARunningCycle) {
  NetPtpBridgeCycle cycle;
  EXPECT_FALSE(cycle.Response(0, 0, 0));  // no cycle
  int64_t now = 1000 * kMs;
  uint32_t first = cycle.Request(now);
  cycle.Timeout(now + 500 * kMs);
  EXPECT_FALSE(cycle.Response(first, now, now + 600 * kMs));  // late: its request timed out
  uint32_t second = cycle.Request(now + 1000 * kMs);
  EXPECT_FALSE(cycle.Response(first, now, now + 1001 * kMs));  // an earlier sequence
  EXPECT_TRUE(cycle.Response(second, now + 1000 * kMs, now + 1001 * kMs));
  EXPECT_FALSE(cycle.Response(second, now + 1000 * kMs, now + 1002 * kMs));  // a duplicate
  EXPECT_EQ(1, cycle.ValidResponses());
  EXPECT_EQ(1, cycle.Rejects());
  cycle.Cancel();
  EXPECT_TRUE(cycle.Ended());
  EXPECT_EQ(NetPtpResult::Cancel, cycle.Result());
  EXPECT_FALSE(cycle.Response(second, 0, 0));
}


NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a, text, -1));
  return a;
}
NetPtpMessage Msg(uint32_t type, uint32_t sequence, int64_t timestamp, bool twoStep = true) {
  NetPtpMessage m{};
  m.Header.Type = type;
  m.Header.Sequence = sequence;
  m.Header.Flags = twoStep ? uint32_t(NET_B_PTP_MSG_FLAGS_TWO_STEP) : 0u;
  m.Timestamp = timestamp;
  return m;
}

class PeerLink : public ::testing::Test {
 protected:
  const NET_S_IP_ADDR master = Ip("10.2.0.1"), intruder = Ip("10.2.0.66");
  NetPtpPeerLink link{master};
  // The master's clock is 5 ms ahead of ours; the path takes 1 ms each way.
  const int64_t ahead = 5 * kMs, path = 1 * kMs;

  // A two-step Sync sent by the master at master time t1; the correction it gives, if any.
  std::optional<int64_t> SyncAt(int64_t t1, uint32_t seq, const NET_S_IP_ADDR& from) {
    int64_t c = 0;
    link.Sync(Msg(NET_E_PTP_MSG_TYPE_SYNC, seq, 0), from, t1 - ahead + path, &c);
    if (link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, seq, t1), from, &c)) return c;
    return std::nullopt;
  }
};

TEST_F(PeerLink, SyncsCountOnlyFromThePeerAndFollowUpsOnlyForTheSyncWaiting) {
  const int64_t T = 100000 * kMs;
  EXPECT_EQ(std::nullopt, SyncAt(T, 1, intruder));  // a third host with the master's identity
  std::optional<int64_t> c = SyncAt(T, 2, master);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ahead - path, *c);  // no delay measured yet

  int64_t out = 0;
  // A two-step Sync whose Follow_Up never comes corrects nothing; the next Sync replaces it.
  EXPECT_FALSE(link.Sync(Msg(NET_E_PTP_MSG_TYPE_SYNC, 3, 0), master, T, &out));
  EXPECT_FALSE(link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, 2, T), master, &out));  // an old sequence
  EXPECT_FALSE(link.Sync(Msg(NET_E_PTP_MSG_TYPE_SYNC, 4, 0), master, T + kMs, &out));
  EXPECT_FALSE(link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, 3, T), master, &out));
  EXPECT_FALSE(link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, 4, T), intruder, &out));
  EXPECT_TRUE(link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, 4, T), master, &out));
  EXPECT_FALSE(link.FollowUp(Msg(NET_E_PTP_MSG_TYPE_FOLLOW_UP, 4, T), master, &out));  // once only
  // A one-step Sync carries its own time.
  EXPECT_TRUE(link.Sync(Msg(NET_E_PTP_MSG_TYPE_SYNC, 5, T + 2000 * kMs, false), master, T + 2000 * kMs - ahead + path, &out));
  EXPECT_EQ(ahead - path, out);
}

TEST_F(PeerLink, DelayReqMeasuresThePathAndTakesOnlyTheMastersAnswerToThisRequest) {
  const int64_t T = 100000 * kMs;
  uint16_t seq = 0;
  EXPECT_FALSE(link.StartDelayReq(&seq));  // no Sync yet: the caller measures with Pdelay_Req
  ASSERT_TRUE(SyncAt(T, 1, master));
  ASSERT_TRUE(link.StartDelayReq(&seq));
  EXPECT_FALSE(link.StartDelayReq(&seq));  // one outstanding at a time
  const int64_t tc = T - ahead + 100 * kMs;    // our send time
  const int64_t td = tc + ahead + path;        // the master's receive time
  EXPECT_FALSE(link.DelayReqSent(tc));
  EXPECT_FALSE(link.DelayResp(Msg(NET_E_PTP_MSG_TYPE_DELAY_RESP, seq + 1, td), master));  // another request's
  EXPECT_FALSE(link.DelayResp(Msg(NET_E_PTP_MSG_TYPE_DELAY_RESP, seq, td + kMs), intruder));
  EXPECT_TRUE(link.DelayResp(Msg(NET_E_PTP_MSG_TYPE_DELAY_RESP, seq, td), master));
  EXPECT_EQ(NetPtpResult::Ok, link.Finish(false));
  EXPECT_EQ(path, link.Delay());
  // The next Sync adds the measured path: the full offset.
  EXPECT_EQ(ahead, SyncAt(T + 1000 * kMs, 2, master));

  // An unanswered request ends with NoResponse and keeps the delay.
  ASSERT_TRUE(link.StartDelayReq(&seq));
  EXPECT_EQ(NetPtpResult::NoResponse, link.Finish(true));
  EXPECT_EQ(path, link.Delay());
}

TEST_F(PeerLink, WithoutSyncsPdelayMeasuresThePathAndGivesTheOffsetFromThePeer) {
  const int64_t T = 100000 * kMs;
  int64_t correction = 0;
  bool corrects = false;
  uint16_t seq = 0;
  EXPECT_FALSE(link.StartDelayReq(&seq));  // no Sync: a Delay_Req cannot be computed
  ASSERT_TRUE(link.StartPdelayReq(&seq));
  EXPECT_FALSE(link.StartPdelayReq(&seq));  // one outstanding at a time
  const int64_t tc = T;                      // our send time
  const int64_t td = tc + ahead + path;      // the peer's receipt
  const int64_t te = td + 2 * kMs;           // its answer, after a 2 ms turnaround
  const int64_t tf = te - ahead + path;      // our receipt
  NetPtpMessage resp = Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP, seq, td);
  EXPECT_FALSE(link.PdelayResp(resp, intruder, tf));
  EXPECT_FALSE(link.PdelayResp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP, seq + 1, td), master, tf));
  EXPECT_FALSE(link.PdelayResp(resp, master, tf));  // the transmit time and the follow-up are missing
  EXPECT_FALSE(link.PdelayRespFollowUp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, seq, te), intruder));
  EXPECT_FALSE(link.PdelayReqSent(tc));
  EXPECT_TRUE(link.PdelayRespFollowUp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, seq, te), master));
  EXPECT_EQ(NetPtpResult::Ok, link.Finish(false, &correction, &corrects));
  EXPECT_EQ(path, link.Delay());
  EXPECT_TRUE(corrects);
  EXPECT_EQ(ahead, correction);

  // A one-step answer carries the turnaround in its correction field (2^-16 ns).
  ASSERT_TRUE(link.StartPdelayReq(&seq));
  link.PdelayReqSent(tc);
  NetPtpMessage oneStep = Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP, seq, td, false);
  oneStep.Header.Correction = (te - td) * 100 * 65536;
  EXPECT_TRUE(link.PdelayResp(oneStep, master, tf));
  EXPECT_EQ(NetPtpResult::Ok, link.Finish(false, &correction, &corrects));
  EXPECT_EQ(path, link.Delay());
  EXPECT_EQ(ahead, correction);

  // A path over 10 ms is refused and forgets the delay; an unanswered request ends with NoResponse.
  ASSERT_TRUE(link.StartPdelayReq(&seq));
  link.PdelayReqSent(tc);
  link.PdelayResp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP, seq, td), master, tf + 30 * kMs);
  EXPECT_TRUE(link.PdelayRespFollowUp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, seq, te), master));
  EXPECT_EQ(NetPtpResult::InsufficientAccuracy, link.Finish(false, &correction, &corrects));
  EXPECT_FALSE(corrects);
  EXPECT_EQ(0, link.Delay());
  ASSERT_TRUE(link.StartPdelayReq(&seq));
  EXPECT_EQ(NetPtpResult::NoResponse, link.Finish(true, &correction, &corrects));

  // After a Sync the same exchange measures the path only: the Sync gives the offset.
  ASSERT_TRUE(SyncAt(T, 1, master));
  ASSERT_TRUE(link.StartPdelayReq(&seq));
  link.PdelayReqSent(tc);
  link.PdelayResp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP, seq, td), master, tf);
  EXPECT_TRUE(link.PdelayRespFollowUp(Msg(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, seq, te), master));
  EXPECT_EQ(NetPtpResult::Ok, link.Finish(false, &correction, &corrects));
  EXPECT_FALSE(corrects);
}

TEST_F(PeerLink, RequestSequencesKeepMatchingAcrossTheSixteenBitWrap) {
  const int64_t T = 100000 * kMs;
  uint16_t seq = 0;
  for (int i = 0; i < 65540; ++i) {
    ASSERT_TRUE(SyncAt(T + i * kMs, uint32_t(i), master)) << i;
    ASSERT_TRUE(link.StartDelayReq(&seq)) << i;
    link.DelayReqSent(T + i * kMs);
    // The wire carries 16 bits; a peer echoing a wider counter is cut the same way.
    ASSERT_TRUE(link.DelayResp(Msg(NET_E_PTP_MSG_TYPE_DELAY_RESP, uint32_t(seq) + 0x10000u, T + i * kMs + ahead), master))
        << i;
    link.Finish(false);
  }
  EXPECT_EQ(uint16_t(65540), seq);
}

}  // namespace
