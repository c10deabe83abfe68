// Outgoing leg setup: the dial-string split (a table and seeded random strings), CP_SETUP_REQ's
// fields and order, the leg's digits, refusals and unconditional forwarding before the port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

// The trace header goes first: the kernel header the bench includes declares its switch again.
#include "zrlib/core/trace/KerTrace.h"
//
#include "zrlib/call/cp/tests/CpLegFixture.h"

namespace {

using cpbench::AddressOf;
using cpbench::CauseOf;
using cpbench::CpLegTest;
using cpbench::Dest;
using cpbench::Msg;
using cpbench::To;
using cpbench::TopLevelIds;

// A call address as it comes on the wire, of any length: attributes, the text, its zero byte.
std::string WireAddress(const std::string& text) {
  CP_CALL_ADDRESS_ATTR attr{};
  attr.Scheme = CP_E_SCHEME_PHONE_NUMBER;
  std::string bytes(reinterpret_cast<const char*>(&attr), sizeof attr);
  return bytes + text + '\0';
}

// The CP_ERROR records written while it lives (the trace started for it when nothing runs one).
class ErrorTrace {
 public:
  ErrorTrace() {
    if (!KerTraceIsStarted()) {
      dir_ = std::filesystem::temp_directory_path() / ("cp_trace_" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      KerTraceSettings s;
      s.TraceIdsPath = (dir_ / "TraceIds.txt").string();
      KerTraceConfigure(s);
      KerTraceInit();
      started_ = true;
    }
    KerTraceIdsApply("Head:DisableAll CP_ERROR", nullptr);
    KerTraceReaderDesc d;
    d.Cache = KerTraceGlobalCache();
    reader_ = KerTraceReaderCreate(&d);
  }
  ~ErrorTrace() {
    KerTraceReaderDestroy(reader_);
    if (started_) {
      KerTraceStop();
      std::filesystem::remove_all(dir_);
    }
  }
  std::vector<CP_ERROR_CONTENTS> Read() {
    KerTracePreemBufDrain();
    std::vector<CP_ERROR_CONTENTS> out;
    while (KerTraceRec* rec = KerTraceReaderNext(reader_, nullptr, nullptr)) {
      if (rec->Head.TraceId == KER_TRACE_ID_CP_ERROR && rec->Head.Len == sizeof(CP_ERROR_CONTENTS)) {
        CP_ERROR_CONTENTS c;
        memcpy(&c, KerTraceRecData(rec), sizeof c);
        out.push_back(c);
      }
      KerTraceRecRelease(rec);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  bool started_ = false;
  KerTraceReader* reader_ = nullptr;
};

std::string Seg(const CpDialSegments& s, int i) {
  return std::string(s.S[i], s.Len[i]);
}

TEST(CpDialParse, SplitsIntoDialledPostDialAndAfterWait) {
  struct Case {
    const char* name;
    std::string in, s0, s1, s2;
  } cases[] = {
      {"two pauses and a wait", "123,,45T6", "123",
       "\x82"
       "45",
       "6"},
      {"a counted pause first", "P(3)9", "",
       "\x83"
       "9",
       ""},
      {"a bare pause passes one over", "1P56", "1", "6", ""},
      {"lower case and others skipped", "1a#b*+F-x", "1#*+F", "", ""},
      {"a pause after the last digit", "12,,", "12", "", ""},
      {"a huge counted pause is clamped", "P(99999999999999999999)1", "",
       "\xFF"
       "1",
       ""},
      {"many commas are clamped", "1" + std::string(300, ',') + "2", "1",
       "\xFF"
       "2",
       ""},
      {"counted pauses add up to the clamp", "P(100)P(100)3", "",
       "\xFF"
       "3",
       ""},
      {"text ends in the pause mark", "1P", "1", "", ""},
      {"no closing parenthesis", "1P(5", "1", "", ""},
      {"a second wait mark starts again", "1T2T3", "1", "", "3"},
      {"a pause in the wait segment", "T1,2", "", "",
       "1\x81"
       "2"},
      {"a long number fills its segment", std::string(300, '5'), std::string(254, '5'), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpDialSegments s;
    CpDialParse(c.in.c_str(), &s);
    EXPECT_EQ(Seg(s, 0), c.s0);
    EXPECT_EQ(Seg(s, 1), c.s1);
    EXPECT_EQ(Seg(s, 2), c.s2);
    for (int i = 0; i < 3; i++) EXPECT_EQ(s.S[i][s.Len[i]], 0) << "terminated";
  }
}

// Seeded random dial strings (CP_DIAL_FUZZ_SEED, CP_DIAL_FUZZ_COUNT; 10^6 under the sanitizers by
// hand): every segment stays within its room and terminated, and no pause byte reads as pause 0.
TEST(CpDialParse, RandomStringsStayWithinTheirSegments) {
  const char* seedText = getenv("CP_DIAL_FUZZ_SEED");
  const char* countText = getenv("CP_DIAL_FUZZ_COUNT");
  uint32_t seed = seedText ? uint32_t(strtoul(seedText, nullptr, 10)) : 20261220u;
  long count = countText ? strtol(countText, nullptr, 10) : 20000;
  std::mt19937 rng(seed);
  const std::string alphabet = "0123456789#*+ABCDEFabcdefPpTt,()x9";
  for (long n = 0; n < count; n++) {
    std::string in(rng() % 400, ' ');
    for (char& ch : in) ch = rng() % 16 == 0 ? char(1 + rng() % 255) : alphabet[rng() % alphabet.size()];
    CpDialSegments s;
    CpDialParse(in.c_str(), &s);
    for (int i = 0; i < 3; i++) {
      ASSERT_LE(s.Len[i], 254u) << "seed " << seed << " string " << n;
      ASSERT_EQ(s.S[i][s.Len[i]], 0) << "seed " << seed << " string " << n;
      for (uint32_t k = 0; k < s.Len[i]; k++) ASSERT_NE(uint8_t(s.S[i][k]), 0x80u) << "seed " << seed;
    }
  }
}

using CpOutLegTest = CpLegTest;

TEST_F(CpOutLegTest, SetupCarriesTheDestinationInOrderAndKeepsTheDigitsForLater) {
  uint32_t in = NewCall();
  IE_S_TERMINAL t{3};
  Offer(in, {To(8, 501)
                 .Rec(CP_IE_TERMINAL, t)
                 .Addr(CP_IE_CALLING_ADDRESS, "100")
                 .Addr(CP_IE_PS_CALLING_ADDRESS, "+49301")
                 .Addr(CP_IE_CALLED_ADDRESS, "123,,45T6")});
  auto setups = SetupsTo(8);
  ASSERT_EQ(setups.size(), 1u);
  KerMess* s = setups[0];
  uint32_t leg = Word(s, CP_IE_CR);
  auto ids = TopLevelIds(s);
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(ids[0], CP_IE_CR);
  EXPECT_EQ(ids[1], CP_IE_TID);
  EXPECT_EQ(ids[2], IE_PS_VIRT_ADDR);
  EXPECT_EQ(ids[3], CP_IE_TERMINAL);
  EXPECT_EQ(ids.end()[-2], CP_IE_CALL_LEG_INFO)
      << "the call-leg information and the caller's channel close the list";
  EXPECT_EQ(ids.back(), SW_IE_PEER_CHANNEL);
  EXPECT_EQ(AddressOf(s, CP_IE_CALLING_ADDRESS), "+49301") << "the port stack's calling address";
  EXPECT_EQ(AddressOf(s, CP_IE_CALLED_ADDRESS), "123");
  CpCon* c = Con(leg);
  EXPECT_EQ(std::string(CcHeldAddressText(&c->Calling)), "100");
  EXPECT_EQ(std::string(c->Digits, c->DigitCount),
            "\x82"
            "45");
  ASSERT_NE(c->DialRest, nullptr);
  EXPECT_STREQ(c->DialRest, "6");
  EXPECT_EQ(c->DialState, 1);
  EXPECT_EQ(c->Terminal, 3);
  HangUp(in);
}

TEST_F(CpOutLegTest, CalledAddressesOutsidePhoneNumbersGoUnchanged) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501).Addr(CP_IE_CALLED_ADDRESS, "sip:a,bT@x", CP_E_SCHEME_URL)});
  ASSERT_EQ(SetupsTo(8).size(), 1u);
  KerMess* s = SetupsTo(8)[0];
  EXPECT_EQ(AddressOf(s, CP_IE_CALLED_ADDRESS), "sip:a,bT@x");
  EXPECT_EQ(Con(Word(s, CP_IE_CR))->DigitCount, 0u);
  HangUp(in);
}

// A post-dial segment longer than the digit buffer keeps what fits; the pauses keep their length.
TEST_F(CpOutLegTest, LongPostDialDigitsAreCutToTheBufferAndHugePausesClamped) {
  uint32_t in = NewCall();
  std::string called = "1P(99999)" + std::string(252, '7');
  Offer(in, {To(8, 501).Addr(CP_IE_CALLED_ADDRESS, called.c_str())});
  ASSERT_EQ(SetupsTo(8).size(), 1u);
  CpCon* c = Con(Word(SetupsTo(8)[0], CP_IE_CR));
  EXPECT_EQ(c->DigitCount, 28u);
  EXPECT_EQ(uint8_t(c->Digits[0]), 0xFFu) << "127 seconds, not an alias of 0";
  EXPECT_EQ(std::string(c->Digits + 1, 27), std::string(27, '7'));
  HangUp(in);
}

// Numbers longer than any record: a 300-digit number from the caller's port and, toward the leg, a
// called number with a huge pause and 254 post-dial digits. Each is read cut to what its record
// holds (255 characters), the post-dial digits to the digit buffer, and the cut is traced.
TEST_F(CpOutLegTest, OverlongNumbersAreCutToTheirRecordsAndTheCutIsTraced) {
  ErrorTrace trace;
  const std::string caller(300, '3');
  uint32_t in = b->AllocCr();
  Msg setup = cpbench::CpBench::Setup(in, 7);
  std::string wire = WireAddress(caller);
  setup.Raw(CP_IE_CALLED_ADDRESS, wire.data(), uint32_t(wire.size())).Addr(CP_IE_CALLING_ADDRESS, "100");
  b->port.Send(std::move(setup));
  b->Settle();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, in)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  IE_S_DEST_INFO info{};
  info.DstHnd = 700 + in;
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Adr(in).Rec(CC_IE_DEST_INFO, info));
  b->Settle();
  ASSERT_TRUE(Con(in)->CalledValid);
  EXPECT_EQ(std::string(CcHeldAddressText(&Con(in)->Called)), caller.substr(0, 255));

  const std::string called = "1P(99999)" + std::string(254, '7');
  std::string toLeg = WireAddress(called);
  Offer(in, {To(8, 501).Raw(CP_IE_CALLED_ADDRESS, toLeg.data(), uint32_t(toLeg.size()))});
  ASSERT_EQ(SetupsTo(8).size(), 1u);
  uint32_t leg = Word(SetupsTo(8)[0], CP_IE_CR);
  EXPECT_EQ(AddressOf(SetupsTo(8)[0], CP_IE_CALLED_ADDRESS), "1");
  CpCon* c = Con(leg);
  EXPECT_EQ(c->DigitCount, 28u);
  EXPECT_EQ(uint8_t(c->Digits[0]), 0xFFu) << "127 seconds, not an alias of 0";
  EXPECT_EQ(std::string(c->Digits + 1), std::string(27, '7'));
  bool traced = false;
  for (const CP_ERROR_CONTENTS& e : trace.Read())
    if (e.Error == CP_E_ERROR_DIGITS_CUT && uint32_t(e.Par1) == leg) {
      traced = true;
      EXPECT_EQ(e.Par2, 255 - 9 + 1) << "the pause byte and the digits the record kept";
      EXPECT_EQ(e.Par3, 28);
    }
  EXPECT_TRUE(traced);
  // The port asks for the digits: the buffer's 28 go, a pause first, nothing beyond.
  FromPort(CP_MORE_INFO_IND, leg);
  HangUp(in);
}

// A leg that cannot reach its port: refused with the cause, or handed to forwarding first.
TEST_F(CpOutLegTest, RefusedLegsReportTheCauseOrAskForForwarding) {
  struct Case {
    const char* name;
    Dest dest;
    int expectCleared;     // CC_DESTINATION_CLEARED_REQ before any forwarding answer
    int32_t cause;         // its cause
    int forwardReq;        // the CC request id, -1 none
    int32_t forwardCause;  // the request's cause, -1 none
    bool acKeyUsed;
  } cases[] = {
      {"port never logged in", To(11, 501), 1, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL, -1, -1, false},
      {"destination cause", To(8, 501).Cause(CP_E_CAUSE_USER_BUSY), 1, CP_E_CAUSE_USER_BUSY, -1, -1, false},
      {"port -1", To(-1, 501), 1, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL, -1, -1, false},
      {"no port address at all", Dest().U32(CP_IE_DESTINATION_HANDLE, 501), 1, -1, -1, -1, false},
      {"CFU before a missing port", To(11, 501).Forwarding(CP_E_FW_TYPES_CFU | CP_E_FW_TYPES_CFEC), 0, 0,
       CC_GET_CFU_DESTINATION_REQ, -1, false},
      {"CFEC on a refusal", To(8, 501).Cause(CP_E_CAUSE_USER_BUSY).Forwarding(CP_E_FW_TYPES_CFEC), 0, 0,
       CC_GET_CFEC_DESTINATION_REQ, CP_E_CAUSE_USER_BUSY, false},
      {"CFU on a ready port",
       To(8, 501).Forwarding(CP_E_FW_TYPES_CFU).Rec(CC_IE_AC_USED, IE_S_AC_USED{1, 66}), 0, 0,
       CC_GET_CFU_DESTINATION_REQ, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    Offer(in, {c.dest});
    uint32_t leg = in + 1;
    EXPECT_TRUE(SetupsTo().empty());
    auto cleared = b->cc.Of(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ);
    EXPECT_EQ(cleared.size(), size_t(c.expectCleared));
    if (!cleared.empty()) {
      EXPECT_EQ(CauseOf(cleared[0]), c.cause);
    }
    if (c.forwardReq != -1) {
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFU_DESTINATION_REQ),
                c.forwardReq == CC_GET_CFU_DESTINATION_REQ ? 1u : 0u);
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ),
                c.forwardReq == CC_GET_CFEC_DESTINATION_REQ ? 1u : 0u);
      KerMess* req = b->cc.Last(KER_MESS_GROUP_CC, uint16_t(c.forwardReq));
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(Word(req, CP_IE_DESTINATION_HANDLE), 501u);
      EXPECT_EQ(CauseOf(req), c.forwardCause);
      EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_FW_DEST);
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CCD, CCD_AC_USED_REQ), c.acKeyUsed ? 1u : 0u);
      // CC finds nothing: the leg lets go of its partner and ends.
      b->cc.Send(Msg(KER_MESS_GROUP_CC, uint16_t(c.forwardReq + 1)).Adr(leg));
      b->Settle();
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ), 1u);
    }
    EXPECT_TRUE(Ended(leg));
    EXPECT_EQ(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ) << "no leg left";
    HangUp(in);
  }
}

}  // namespace
