// Incoming setup on the real CP thread: overlap digits and tones, the destination analysis, hold
// information for the admission request, and seeded random input into a live CP.
#include <gtest/gtest.h>

#include <random>

#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

// Runs each test against a live CP, with doubles standing in for the port, call control and the
// switch. The helpers send as one of these doubles and then settle, because the tests read leg
// records straight from the CP context and must not do so while messages are still being handled.
class CpSetupTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();

  uint32_t NewCall(const char* called = "12") {
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, called));
    b->Settle();
    return cr;
  }
  // Plays call control's answer with the caller's data, which takes the call to the point where
  // overlap sending or destinations can follow. The handle is 500 plus the reference, so it
  // differs from call to call.
  void ToSetupAnalyze(uint32_t cr) {
    IE_S_DEST_INFO d{};
    d.DstHnd = 500 + cr;
    d.User = -1;
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Adr(cr).Rec(CC_IE_DEST_INFO, d));
    b->Settle();
  }
  void OwnChannel(uint32_t cr, SW_S_CHANNEL ch) {
    b->port.Send(
        Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, ch));
    b->Settle();
  }
  size_t SwCount(uint16_t id) { return b->sw.Count(KER_MESS_GROUP_SW_CONTROL, id); }
  // Null once the leg has been freed, which the destination table uses to recognise a released
  // call.
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
};

TEST_F(CpSetupTest, OverlapToneWaitsForAUsableChannelAndChangesOnlyWhenItDiffers) {
  uint32_t cr = NewCall();
  ToSetupAnalyze(cr);
  // Progress type 5 is the tone wanted. The call has no channel yet, so CP can only remember it;
  // the request to the switch follows when the channel is reported.
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND).Adr(cr).U32(CP_IE_PROGRESS_TYPE, 5));
  b->Settle();
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_MORE_INFO_REQ), 1u);
  EXPECT_EQ(Con(cr)->State, CP_E_CON_STATE_OVERLAP_SENDING);
  EXPECT_EQ(SwCount(CONNECT_PROGRESS_INFO_REQ), 0u) << "no channel yet";

  OwnChannel(cr, {3, 4});
  EXPECT_EQ(SwCount(CONNECT_PROGRESS_INFO_REQ), 1u);
  EXPECT_EQ(b->swModel.ToneOf(cr), 5);

  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_PROGRESS_IND).Adr(cr).U32(CP_IE_PROGRESS_TYPE, 7));
  b->Settle();
  // Going from 5 to 7 takes the old tone off first, hence exactly one disconnect.
  EXPECT_EQ(SwCount(DISCONNECT_PROGRESS_INFO_REQ), 1u);
  EXPECT_EQ(b->swModel.ToneOf(cr), 7);
  // Counts every switch control message so far. Repeating tone 7 may add at most one disconnect
  // and one connect, the 2 allowed below.
  size_t sent = b->sw.Count(KER_MESS_GROUP_SW_CONTROL);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_PROGRESS_IND).Adr(cr).U32(CP_IE_PROGRESS_TYPE, 7));
  b->Settle();
  // The same tone again is taken off and put back (the progress type restarts), never doubled.
  EXPECT_EQ(b->swModel.ToneOf(cr), 7);
  EXPECT_LE(b->sw.Count(KER_MESS_GROUP_SW_CONTROL), sent + 2);

  // Digits stop the tone and go to CC; the called address grows.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, cr).Addr(CP_IE_CALLED_ADDRESS, "34"));
  b->Settle();
  EXPECT_EQ(b->swModel.ToneOf(cr), -1);
  // Call control gets only the new digits, "34", while the leg's held address and digit buffer add
  // them to the "12" of the setup and read "1234".
  KerMess* info = b->cc.Last(KER_MESS_GROUP_CC, CC_INFO_IND);
  ASSERT_NE(info, nullptr);
  CP_S_CALL_ADDRESS a;
  ASSERT_TRUE(CcMessReadCallAddress(info, CP_IE_CALLED_ADDRESS, &a));
  EXPECT_STREQ(a.Info, "34");
  EXPECT_STREQ(CcHeldAddressText(&Con(cr)->Called), "1234");
  EXPECT_EQ(std::string(Con(cr)->Digits, Con(cr)->DigitCount), "1234");
}

TEST_F(CpSetupTest, DestinationAnalysisByCountAndState) {
  struct Row {
    const char* name;
    bool overlap;  // first collect digits
    bool channel;  // own channel known
    int destinations;
    bool nextDest;
    bool nextNumbers;
    int32_t state;  // expected afterwards (-1: freed)
    // Message counts cover the whole row, not just the destination step: in the overlap row the
    // one CP_MORE_INFO_REQ comes from the overlap indication, and the destination adds none.
    size_t proceeding, moreInfo, releases, forks;
  } rows[] = {
      {"one destination proceeds", false, true, 1, false, false, CP_E_CON_STATE_IN_CALL_PROCEEDING, 1, 0, 0,
       1},
      {"one while overlap routes without proceeding", true, true, 1, false, false, CP_E_CON_STATE_ROUTING, 0,
       1, 0, 1},
      {"next numbers ask for more", false, true, 1, false, true, CP_E_CON_STATE_ROUTING, 0, 1, 0, 1},
      {"two are a multipoint call", false, false, 2, false, false,
       CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL, 1, 0, 0, 0},
      {"none with a next destination proceeds", false, true, 0, true, false,
       CP_E_CON_STATE_IN_CALL_PROCEEDING, 1, 0, 0, 1},
      {"none without anything releases", false, true, 0, false, false, -1, 0, 0, 1, 0},
  };
  for (const Row& r : rows) {
    // The old bench must be gone before the next is built. Assigning the new one directly would
    // construct it while the old one still lives.
    b = nullptr;
    b = std::make_unique<CpBench>();
    uint32_t cr = NewCall();
    if (r.channel) OwnChannel(cr, {1, 2});
    ToSetupAnalyze(cr);
    if (r.overlap) {
      b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND).Adr(cr));
      b->Settle();
    }
    KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 64);
    CC_S_ADR adr{cr, cr};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
    for (int i = 0; i < r.destinations; i++) {
      // The routed-number count has to sit inside its destination, so the message is built by
      // hand. KerMessAddChildIe gets both m and c by address; keep no copies of either across
      // these calls.
      void* c = KerMessAddIe(&m, nullptr, CP_IE_DESTINATION, 0);
      int32_t port = 20 + i;
      KerMessAddChildIe(&m, &c, &port, IE_PS_VIRT_ADDR, 4);
      // The second number says whether further numbers may follow. With 1 the call stays in
      // routing and asks the port for more digits instead of proceeding.
      IE_S_ROUTED_NUM_COUNT count{1, r.nextNumbers ? 1 : 0};
      KerMessAddChildIe(&m, &c, &count, CP_IE_ROUTED_NUM_COUNT, sizeof count);
    }
    if (r.nextDest) KerMessAddIe(&m, nullptr, CP_IE_NEXT_DEST, 0);
    b->cc.SendRaw(m);
    b->Settle();
    CpCon* con = Con(cr);
    if (r.state < 0) {
      EXPECT_EQ(con, nullptr) << r.name;
    } else {
      ASSERT_NE(con, nullptr) << r.name;
      EXPECT_EQ(con->State, r.state) << r.name;
      EXPECT_EQ(con->Multipoint, r.destinations >= 2) << r.name;
    }
    EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_PROCEEDING_REQ), r.proceeding) << r.name;
    EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_MORE_INFO_REQ), r.moreInfo) << r.name;
    EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), r.releases) << r.name;
    if (r.releases) {
      // With no destination and no next one, the release goes out without a cause field.
      EXPECT_EQ(KerMessFindIe(b->port.Last(KER_MESS_GROUP_CP, CP_RELEASE_REQ), CP_IE_CAUSE), nullptr);
    }
    // Two destinations without a known channel leave the call waiting, so that row expects no fork
    // yet.
    EXPECT_EQ(b->forks.size(), r.forks) << r.name;
  }
}

TEST_F(CpSetupTest, OtherCallsOfTheSameTerminalAreReportedAsHeld) {
  b->LoginPort(7);
  NewCall();
  KerMess* first = b->cc.Last(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KerMessFindIe(first, CP_IE_HAS_HOLDED), nullptr);
  NewCall();
  NewCall();
  // The newest request belongs to the third call, which sees two others from port 7. None of them
  // was put on hold: being another call of the same terminal is enough for the mark.
  KerMess* third = b->cc.Last(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ);
  EXPECT_NE(KerMessFindIe(third, CP_IE_HAS_HOLDED), nullptr);
  EXPECT_EQ(KerMessFindIe(third, CC_IE_HOLD_ADDRESS_INFO), nullptr) << "two other calls: no single held call";
}

TEST_F(CpSetupTest, HoldReferenceWithoutConnectionAddsNoHoldFields) {
  b->LoginPort(7);
  uint32_t cr = b->AllocCr();
  // No call was set up before this one, so the hold reference leads to no other leg, and its mere
  // presence must not add hold fields to the check request.
  b->port.Send(CpBench::Setup(cr, 7).U32(CP_IE_CR_FOR_HOLD, 0));
  b->Settle();
  KerMess* check = b->cc.Last(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(KerMessFindIe(check, CP_IE_HAS_HOLDED), nullptr);
  EXPECT_EQ(KerMessFindIe(check, CC_IE_HOLD_ADDRESS_INFO), nullptr);
}

// Random fields and ids into a live CP: the thread must keep answering and nothing may fault. A
// failing seed replays by setting CP_FUZZ_SEED.
TEST_F(CpSetupTest, SeededRandomInputNeverFaults) {
  uint32_t seed = 1;
  if (const char* s = getenv("CP_FUZZ_SEED")) seed = uint32_t(strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  // A reference is valid only below the next one to be handed out. Allocating eight first lets
  // small random values pass that check and get further into the handlers.
  for (int i = 0; i < 8; i++) b->AllocCr();
  const uint16_t groups[] = {KER_MESS_GROUP_CP,         KER_MESS_GROUP_CC,  KER_MESS_GROUP_CPI,
                             KER_MESS_GROUP_SW_CONTROL, KER_MESS_GROUP_CCD, KER_MESS_GROUP_AOC,
                             KER_MESS_GROUP_SW};
  const int32_t ies[] = {CP_IE_CR,
                         CP_IE_TID,
                         CC_IE_ADR,
                         CPI_IE_ADR,
                         IE_PS_VIRT_ADDR,
                         CP_IE_CALLED_ADDRESS,
                         CP_IE_CAUSE,
                         CC_IE_DEST_INFO,
                         CP_IE_CALL_LEG_PROPERTIES,
                         SW_IE_OWN_CHANNEL,
                         CP_IE_DESTINATION,
                         CP_IE_PROGRESS_INFO,
                         CP_IE_PROGRESS_TYPE,
                         CC_IE_QUEUE_TONE,
                         AOC_IE_TARIF_PULSE,
                         CP_IE_TAG,
                         CC_IE_GLOBAL_DATA,
                         CP_IE_PORT_LOGIN_PARAMS,
                         CC_IE_ROUTING_INFO,
                         CP_IE_BIND_CR};
  int count = 4000;
  if (const char* c = getenv("CP_FUZZ_COUNT")) count = atoi(c);
  for (int n = 0; n < count; n++) {
    uint16_t group = groups[rng() % std::size(groups)];
    KerMess* m = KerMessNew(group, uint16_t(rng() % 110), 256);
    int fields = int(rng() % 5);
    for (int f = 0; f < fields; f++) {
      uint8_t data[200];
      // Half the fields are 0 to 7 bytes long, the others 0 to 199, so empty and cut-short records
      // come up often. Three bytes in four are 0 to 9, which makes plausible small values likely;
      // the rest take any value.
      uint32_t len = rng() % 2 ? rng() % 8 : rng() % sizeof data;
      for (uint32_t k = 0; k < len; k++) data[k] = uint8_t(rng() % 4 ? rng() % 10 : rng());
      KerMessAddIe(&m, data, ies[rng() % std::size(ies)], len);
    }
    // Each double sends about a third of the messages: one in three from the switch, and the
    // remaining two thirds split evenly between port and call control. The sender is drawn apart
    // from the group, so messages also arrive from the wrong side.
    cpbench::Double* from = rng() % 3 == 0 ? &b->sw : rng() % 2 ? &b->port : &b->cc;
    from->SendRaw(m);
    // Settles after messages 500, 1000 and so on, so up to 500 can queue up and be handled back to
    // back.
    if (n % 500 == 499) b->Settle();
  }
  // Handles whatever is still queued after the last full 500, while the bench is alive.
  b->Settle();
  EXPECT_NE(b->ctx, nullptr);
}

}  // namespace
