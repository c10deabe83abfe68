// Transaction keys from parsed messages, key equality and the packed form, the port index, and the
// timer plan: the retransmission schedules of RFC 3261 on UDP, the skipped timers on TCP.
#include <gtest/gtest.h>

#include <string>

#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Builds a request around a complete request line. An empty via or cseq leaves that header out,
// which is how the tests make faulty messages; extraVia becomes a second Via below the first.
std::string Request(const std::string& line, const std::string& via, const std::string& cseq,
                    const std::string& extraVia = "") {
  std::string s = line + "\r\n";
  if (!via.empty()) s += "Via: " + via + "\r\n";
  if (!extraVia.empty()) s += "Via: " + extraVia + "\r\n";
  s += "From: <sip:a@h>;tag=f\r\nTo: <sip:b@h>\r\nCall-ID: c\r\n";
  if (!cseq.empty()) s += "CSeq: " + cseq + "\r\n";
  return s + "Content-Length: 0\r\n\r\n";
}

// Parses the text, which must hold exactly one message, and returns the result of building its key
// for the given transaction type. Callers use k only after a result of 0.
int32_t KeyOf(const std::string& text, int32_t type, SipNetTransKey* k) {
  Parsed p = ParseDatagram(text);
  EXPECT_EQ(1u, p.size());
  return SipNetTransKeyFromMessage(k, p[0], type);
}

constexpr int32_t UAS = SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS;
constexpr int32_t UAC = SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAC;

// Each faulty row spoils one thing in an otherwise sound request, so the expected result points to
// a single check. An unknown method is compared by its text: FOO with CSeq FOO passes, FOO with
// CSeq BAR does not.
TEST(TransKey, RequestsGiveTheResultOfTheirFirstFault) {
  const std::string inv = "INVITE sip:b@h SIP/2.0";
  const std::string via = "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK776";
  struct Row {
    const char* name;
    std::string text;
    int32_t result;
  } rows[] = {
      {"sound", Request(inv, via, "1 INVITE"), SIP_E_MSG_PARSER_RESULT_OK},
      {"no Via", Request(inv, "", "1 INVITE"), SIP_E_MSG_PARSER_RESULT_TRANS_ID_NO_VIA},
      {"no branch", Request(inv, "SIP/2.0/UDP 10.0.0.1", "1 INVITE"),
       SIP_E_MSG_PARSER_RESULT_TRANS_ID_BRANCH_ID_MISSING},
      {"branch without cookie", Request(inv, "SIP/2.0/UDP 10.0.0.1;branch=abcdefghij", "1 INVITE"),
       SIP_E_MSG_PARSER_RESULT_TRANS_ID_BRANCH_ID_INVALID},
      {"branch of the cookie alone", Request(inv, "SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK", "1 INVITE"),
       SIP_E_MSG_PARSER_RESULT_TRANS_ID_BRANCH_ID_INVALID},
      {"no CSeq", Request(inv, via, ""), SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_MISSING},
      {"CSeq of another method", Request(inv, via, "1 OPTIONS"),
       SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_INVALID},
      {"unknown method keyed by its text", Request("FOO sip:b@h SIP/2.0", via, "1 FOO"),
       SIP_E_MSG_PARSER_RESULT_OK},
      {"unknown methods that differ", Request("FOO sip:b@h SIP/2.0", via, "1 BAR"),
       SIP_E_MSG_PARSER_RESULT_TRANS_ID_CSEQ_INVALID},
  };
  for (const Row& r : rows) {
    // A new key for each row, so nothing is carried over from the row before.
    SipNetTransKey k;
    EXPECT_EQ(r.result, KeyOf(r.text, UAS, &k)) << r.name;
  }
  SipNetTransKey k;
  ASSERT_EQ(0, KeyOf(Request(inv, via, "1 INVITE"), UAS, &k));
  // The key holds the branch without its cookie, z9hG4bK776 becoming 776, and the Via host without
  // the port 5060.
  EXPECT_EQ("776", k.Branch);
  EXPECT_EQ("10.0.0.1", k.Host);
  EXPECT_EQ(SIP_E_MSG_METHOD_INVITE, k.Method);
}

// A client should get back only its own Via, so a second one makes the response unusable even
// though both branches are well formed.
TEST(TransKey, AResponseWithTwoViasIsRefused) {
  std::string resp =
      "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1234\r\n"
      "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK99\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  SipNetTransKey k;
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_RESP_TOO_MUCH_VIAS, KeyOf(resp, UAC, &k));
}

// The ACK of a refused INVITE has the same branch but another method, so server keys treat the two
// methods as equal. OPTIONS with the same branch stays different, and client keys have no such
// exception.
TEST(TransKey, AnAckFindsItsInviteServerTransactionButNotItsClientOne) {
  const std::string via = "SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKab12";
  SipNetTransKey invite, ack, options;
  ASSERT_EQ(0, KeyOf(Request("INVITE sip:b@h SIP/2.0", via, "1 INVITE"), UAS, &invite));
  ASSERT_EQ(0, KeyOf(Request("ACK sip:b@h SIP/2.0", via, "1 ACK"), UAS, &ack));
  ASSERT_EQ(0, KeyOf(Request("OPTIONS sip:b@h SIP/2.0", via, "1 OPTIONS"), UAS, &options));
  EXPECT_TRUE(SipNetTransKeyEqual(invite, ack));
  EXPECT_FALSE(SipNetTransKeyEqual(invite, options));
  // Only the type changes here, so the different outcome comes from it alone.
  invite.Type = ack.Type = UAC;
  EXPECT_FALSE(SipNetTransKeyEqual(invite, ack));

  SipNetTransIndex index;
  // Back to server keys, as the lookup of an INVITE through its ACK works only for them.
  invite.Type = ack.Type = UAS;
  // Stored under the INVITE key with transaction 7 and dialog 8; the lookup with the ACK key must
  // give both numbers back.
  SipNetTransIndexAdd(&index, invite, 7, 8);
  uint32_t trans = 0, dlg = 0;
  EXPECT_EQ(1, SipNetTransIndexFind(&index, ack, &trans, &dlg));
  EXPECT_EQ(7u, trans);
  EXPECT_EQ(8u, dlg);
  SipNetTransIndexRemove(&index, invite, 7);
  EXPECT_EQ(0, SipNetTransIndexFind(&index, ack, &trans, &dlg));
}

TEST(TransKey, ThePackedFormReadsBackAndATruncatedOneIsRefused) {
  SipNetTransKey k;
  k.Type = UAS;
  k.Method = SIP_E_MSG_METHOD_BYE;
  k.Branch = "abc";
  k.Host = "host";
  std::vector<uint8_t> packed = SipNetTransKeyPack(k, 42);
  // 21 bytes in all, of which 3 are the length of the branch "abc" and 4 that of the host "host".
  // A change of the packed layout has to change this sum.
  EXPECT_EQ(12u + 3 + 4 + 2, packed.size());
  SipNetTransKey back;
  uint32_t dlg = 0;
  ASSERT_EQ(1, SipNetTransKeyUnpack(&back, &dlg, packed.data(), uint32_t(packed.size())));
  EXPECT_EQ("abc", back.Branch);
  EXPECT_EQ("host", back.Host);
  EXPECT_EQ(42u, dlg);
  // One byte less than the full size must already be refused.
  EXPECT_EQ(0, SipNetTransKeyUnpack(&back, &dlg, packed.data(), uint32_t(packed.size() - 1)));
}

// Send times of a timer restarted on each expiry from 0 until the end time.
std::vector<uint32_t> Schedule(int32_t timer, uint32_t endMs, const SipNetTransTimes& t) {
  // The 0 stands for the first send, which happens before any timer runs.
  std::vector<uint32_t> sends{0};
  SipNetTransTimerSlot slot;
  uint32_t now = 0;
  // The same slot goes into every call, because the next period is derived from the one it holds.
  // The plan runs first, so the comparison uses the new period. A send exactly at endMs is not
  // counted, and a timer that is not started ends the loop.
  while (SipNetTransTimerPlan(&slot, timer, 0, false, false, t) && now + slot.PeriodMs < endMs) {
    now += slot.PeriodMs;
    sends.push_back(now);
  }
  return sends;
}

TEST(TransTimers, RetransmissionsOnUdpFollowTheRfcSchedule) {
  // T1, T2 and T4 in milliseconds. E waits 500, 1000, 2000 and then 4000 each time, since T2 is
  // the cap; after 31500 the next send would be at 35500, past the end.
  SipNetTransTimes t{500, 4000, 5000};
  EXPECT_EQ((std::vector<uint32_t>{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}),
            Schedule(SIP_STACK_NETITF_E_TIMER_E, 32000, t));
  // A doubles without bound: INVITE sent at 0, .5, 1.5, 3.5, 7.5, 15.5, 31.5 s before B's 32 s.
  EXPECT_EQ((std::vector<uint32_t>{0, 500, 1500, 3500, 7500, 15500, 31500}),
            Schedule(SIP_STACK_NETITF_E_TIMER_A, 32000, t));
  // G (a final response of a server INVITE transaction) caps at T2 like E.
  EXPECT_EQ((std::vector<uint32_t>{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}),
            Schedule(SIP_STACK_NETITF_E_TIMER_G, 32000, t));
}

// First period of each timer, or whether it is skipped. D is 64 T1 but at least 32 s: a T1 of 100
// gives 6400, raised to 32000, while 1000 gives 64000. On a reliable link the retransmission timer
// A is skipped, but the timeouts B and H still run.
TEST(TransTimers, PeriodsByTimerAndLink) {
  struct Row {
    const char* name;
    int32_t timer;
    uint32_t t1;
    int flag;
    bool reliable, challenged;
    int started;
    uint32_t period;
  } rows[] = {
      {"B is 64 T1", SIP_STACK_NETITF_E_TIMER_B, 500, 0, false, false, 1, 32000},
      {"D at least 32 s", SIP_STACK_NETITF_E_TIMER_D, 100, 0, false, false, 1, 32000},
      {"D 64 T1 above", SIP_STACK_NETITF_E_TIMER_D, 1000, 0, false, false, 1, 64000},
      {"E with flag starts at T2", SIP_STACK_NETITF_E_TIMER_E, 500, 1, false, false, 1, 4000},
      {"I is T4", SIP_STACK_NETITF_E_TIMER_I, 500, 0, false, false, 1, 5000},
      {"K is T4", SIP_STACK_NETITF_E_TIMER_K, 500, 0, false, false, 1, 5000},
      {"J skipped after a challenge", SIP_STACK_NETITF_E_TIMER_J, 500, 0, false, true, 0, 0},
      {"A skipped on TCP", SIP_STACK_NETITF_E_TIMER_A, 500, 0, true, false, 0, 0},
      {"D skipped on TCP", SIP_STACK_NETITF_E_TIMER_D, 500, 0, true, false, 0, 0},
      {"B runs on TCP", SIP_STACK_NETITF_E_TIMER_B, 500, 0, true, false, 1, 32000},
      {"H runs on TCP", SIP_STACK_NETITF_E_TIMER_H, 500, 0, true, false, 1, 32000},
      {"UAS_RESP runs on TCP", SIP_STACK_NETITF_E_TIMER_UAS_RESP, 500, 0, true, false, 1, 32000},
  };
  for (const Row& r : rows) {
    // The slot must be new for each row; one already used would give a doubled period for timers
    // such as E.
    SipNetTransTimerSlot slot;
    EXPECT_EQ(r.started,
              SipNetTransTimerPlan(&slot, r.timer, r.flag, r.reliable, r.challenged, {r.t1, 4000, 5000}))
        << r.name;
    // The period column of a skipped timer is only a filler and is not compared.
    if (r.started) {
      EXPECT_EQ(r.period, slot.PeriodMs) << r.name;
    }
  }
  // F, a timeout, and G, a retransmission timer, use different slots, so both kinds can run at
  // once in a transaction.
  EXPECT_EQ(1, SipNetTransTimerSlotOf(SIP_STACK_NETITF_E_TIMER_F));
  EXPECT_EQ(0, SipNetTransTimerSlotOf(SIP_STACK_NETITF_E_TIMER_G));
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_TRANS_TIMER_K, SipNetTransTimerMessId(SIP_STACK_NETITF_E_TIMER_K));
}

// Two plain starts bring E from 500 to 1000. The third has the flag set and goes straight to T2,
// 4000, where doubling would have given 2000.
TEST(TransTimers, AProvisionalResponseMovesEToT2) {
  SipNetTransTimerSlot slot;
  SipNetTransTimes t{500, 4000, 5000};
  SipNetTransTimerPlan(&slot, SIP_STACK_NETITF_E_TIMER_E, 0, false, false, t);
  SipNetTransTimerPlan(&slot, SIP_STACK_NETITF_E_TIMER_E, 0, false, false, t);
  EXPECT_EQ(1000u, slot.PeriodMs);
  SipNetTransTimerPlan(&slot, SIP_STACK_NETITF_E_TIMER_E, 1, false, false, t);
  EXPECT_EQ(4000u, slot.PeriodMs);
}

}  // namespace
