// Notifications to a port (the identification fields and the call-leg information of the partner)
// and the transfer-forward destination: the request when the timer runs out, the answer that
// disconnects the offered legs and forks again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/call/cp/tests/CpInCall.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;
using cpbench::TopLevelIds;

uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}

std::string AddressOf(KerMess* m, int32_t ie) {
  CP_S_CALL_ADDRESS a;
  return CcMessReadCallAddress(m, ie, &a) ? std::string(a.Info) : std::string("<none>");
}

// The call-leg information as a port reads it: the fixed part and OpHoldedCount references, which
// must fill the field exactly.
struct LegInfo {
  // Stays false when the field is absent or shorter than its fixed part; head and held mean
  // something only when it is true.
  bool present = false;
  IE_S_CALL_LEG_INFO head{};
  std::vector<uint32_t> held;
};
// Measures the field by the length in its own header, copies the fixed part into head, then takes
// the references that follow directly behind it.
LegInfo ReadLegInfo(KerMess* m) {
  LegInfo r;
  void* ie = KerMessFindIe(m, CP_IE_CALL_LEG_INFO);
  if (!ie) return r;
  uint32_t len = KerIeHeader(ie)->Len;
  EXPECT_GE(len, CP_CALL_LEG_INFO_FIXED);
  // EXPECT_GE records a failure but does not leave the function, so this return keeps the memcpy
  // from reading past a short field.
  if (len < CP_CALL_LEG_INFO_FIXED) return r;
  memcpy(&r.head, ie, CP_CALL_LEG_INFO_FIXED);
  // With two held calls, for example, the field has to be the fixed part plus 8 bytes; trailing
  // bytes fail the test too.
  EXPECT_EQ(len, CP_CALL_LEG_INFO_FIXED + 4u * uint32_t(r.head.OpHoldedCount));
  auto* crs = reinterpret_cast<const uint32_t*>(static_cast<const char*>(ie) + CP_CALL_LEG_INFO_FIXED);
  r.held.assign(crs, crs + r.head.OpHoldedCount);
  r.present = true;
  return r;
}

IE_S_RING_PATTERN Pattern(int32_t id) {
  IE_S_RING_PATTERN p{};
  p.Id = id;
  p.Repeat = 2;
  return p;
}

// An incoming call from port 7 whose first destination list makes, on the CP thread, one outgoing
// leg on port 8 joined to it (standing in for the fork); atFork then shapes both legs as the
// transfer or answer handling would have left them.
class CpNotifyTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  // The outgoing leg's reference, 0 until the first fork. It also tells the hook whether that fork
  // has happened, so a test that builds a new bench must set it back to 0.
  uint32_t out = 0;
  // Runs inside the fork hook, on the CP thread, so it may change both legs directly. Set it
  // before Offered(), which triggers that fork.
  std::function<void(CpCon* in, CpCon* leg)> atFork;

  // The hook belongs to the bench present at the time. gtest calls SetUp once per test, so a test
  // that replaces the bench calls it again.
  void SetUp() override {
    b->onFork = [this](CpCon* in, KerMess*) {
      if (out) return;  // a later fork (the transfer destination) is only counted
      out = CpCrAlloc(in->Ctx);
      CpCon* leg = CpConGet(in->Ctx, out, nullptr);
      leg->Tid = in->Tid;
      leg->Port = 8;
      // Both legs talk to the same bench port, so what CP sends to either one is recorded in
      // b->port and has to be told apart by its CP_IE_CR.
      leg->PortThread = b->port.handle;
      // The join is entered on both sides, because each leg finds its partner through its own
      // list: the incoming leg reports out as OpCr, and the outgoing leg reports the incoming one.
      CpConJoinLegAdd(in, out, 0);
      CpConJoinLegAdd(leg, in->Cr, 0);
      CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_ALERTING);
      // Comes last, so that a test can override the joins and the state set above.
      if (atFork) atFork(in, leg);
    };
  }
  uint32_t NewCall(const char* calling = "100") { return cpbench::InCall(*b, 7, "1", calling, -1); }
  // Takes a new call as far as its first fork and returns the incoming leg's reference; the
  // outgoing one is left in out. The check is an EXPECT because a fatal gtest assertion cannot be
  // used in a function that returns a value.
  uint32_t Offered() {
    uint32_t cr = NewCall();
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION));
    b->Settle();
    EXPECT_NE(out, 0u);
    return cr;
  }
  // Reaches into CP's own context from the test thread, so use it only while CP is idle, as it is
  // after Settle().
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
  // Picks the newest notification for one leg, since the port's record can hold those of several;
  // null when there was none.
  KerMess* LastNotify(uint32_t cr) {
    KerMess* last = nullptr;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_NOTIFY_REQ))
      if (Word(m, CP_IE_CR) == cr) last = m;
    return last;
  }
};

TEST_F(CpNotifyTest, NotifyCarriesTheIdentificationAndThePartnerOfTheLeg) {
  // Both settings are made on the outgoing leg but are expected in the incoming leg's
  // notification, as OpDtmfDisabled and as the peer channel.
  atFork = [](CpCon*, CpCon* leg) {
    leg->AddrFlags |= CP_ADDR_DTMF_DISABLED;
    SW_S_CHANNEL ch{5, 6};
    CpConSetOwnChannel(leg, &ch);
  };
  uint32_t cr = Offered();
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_NOTIFY_IND)
                 .Adr(cr)
                 .Addr(CP_IE_CONNECTED_ADDRESS, "301")
                 .Addr(CP_IE_PS_CALLING_ADDRESS, "300")
                 .Raw(CP_IE_CALLING_NAME, "Ann", 4)
                 .Raw(CP_IE_PRESENCE, "away", 5)
                 .Rec(CP_CC_IE_RING_PATTERN, Pattern(4)));
  b->Settle();
  KerMess* n = LastNotify(cr);
  ASSERT_NE(n, nullptr);
  // The exact list also shows that CP_IE_PS_CALLING_ADDRESS is not passed on under its own id: its
  // value replaces the connected address.
  EXPECT_EQ(TopLevelIds(n),
            (std::vector<int32_t>{CP_IE_CR, CP_IE_CONNECTED_ADDRESS, CP_IE_CALLING_NAME, CP_IE_PRESENCE,
                                  CP_CC_IE_RING_PATTERN, CP_IE_CALL_LEG_INFO, SW_IE_PEER_CHANNEL}));
  EXPECT_EQ(AddressOf(n, CP_IE_CONNECTED_ADDRESS), "300") << "the port stack's calling address wins";
  EXPECT_STREQ(static_cast<const char*>(KerMessFindIe(n, CP_IE_CALLING_NAME)), "Ann");
  LegInfo info = ReadLegInfo(n);
  ASSERT_TRUE(info.present);
  EXPECT_EQ(info.head.Tid, Con(cr)->Tid);
  EXPECT_EQ(info.head.Cr, cr);
  EXPECT_EQ(info.head.OpCr, out);
  EXPECT_EQ(info.head.OpDtmfDisabled, 1);
  EXPECT_TRUE(info.held.empty());
  auto* peer = static_cast<const SW_S_CHANNEL*>(KerMessFindIe(n, SW_IE_PEER_CHANNEL));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Upstream, 5);
  EXPECT_EQ(peer->Downstream, 6);
  EXPECT_EQ(Con(cr)->RingPatternId, 4);

  // The same pattern again is not repeated; a connected address alone is taken as it stands; a
  // ring pattern or name that does not read soundly is left out.
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_NOTIFY_IND)
                 .Adr(cr)
                 .Addr(CP_IE_CONNECTED_ADDRESS, "301")
                 .Raw(CP_IE_CALLING_NAME, "Bob", 3)
                 .Rec(CP_CC_IE_RING_PATTERN, Pattern(4)));
  b->Settle();
  n = LastNotify(cr);
  EXPECT_EQ(TopLevelIds(n), (std::vector<int32_t>{CP_IE_CR, CP_IE_CONNECTED_ADDRESS, CP_IE_CALL_LEG_INFO,
                                                  SW_IE_PEER_CHANNEL}));
  EXPECT_EQ(AddressOf(n, CP_IE_CONNECTED_ADDRESS), "301");
  // A bare 32-bit value in place of the whole pattern record. It must neither be forwarded nor
  // stored, so RingPatternId stays 4 and not 9.
  int32_t shortPattern = 9;
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_NOTIFY_IND).Adr(cr).Rec(CP_CC_IE_RING_PATTERN, shortPattern));
  b->Settle();
  EXPECT_EQ(TopLevelIds(LastNotify(cr)),
            (std::vector<int32_t>{CP_IE_CR, CP_IE_CALL_LEG_INFO, SW_IE_PEER_CHANNEL}));
  EXPECT_EQ(Con(cr)->RingPatternId, 4);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_NOTIFY_IND).Adr(cr).Rec(CP_CC_IE_RING_PATTERN, Pattern(6)));
  b->Settle();
  EXPECT_NE(KerMessFindIe(LastNotify(cr), CP_CC_IE_RING_PATTERN), nullptr);
  EXPECT_EQ(Con(cr)->RingPatternId, 6);
}

TEST_F(CpNotifyTest, IdentificationAnswerNotifiesThroughTheSameBuilder) {
  uint32_t cr = Offered();
  Con(cr)->PendingIdentify = 1;  // CP is idle: the bench stands in for the identification request
  b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF)
                 .Adr(cr)
                 .Addr(CP_IE_CONNECTED_ADDRESS, "555")
                 .Raw(CP_IE_CALLING_NAME, "Desk", 5));
  b->Settle();
  KerMess* n = LastNotify(cr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(TopLevelIds(n), (std::vector<int32_t>{CP_IE_CR, CP_IE_CONNECTED_ADDRESS, CP_IE_CALLING_NAME,
                                                  CP_IE_CALL_LEG_INFO}))
      << "no peer channel while the partner has none";
  EXPECT_EQ(ReadLegInfo(n).head.OpCr, out);
  // The answer uses up the pending mark set above.
  EXPECT_EQ(Con(cr)->PendingIdentify, 0);
}

TEST_F(CpNotifyTest, CallLegInfoNeedsExactlyOnePartnerThatExists) {
  struct Case {
    const char* name;
    std::function<void(CpCon* in)> shape;
    bool present;
  };
  // The second case joins a further reference to the incoming leg. The third keeps one join but
  // points it at a newly allocated reference for which no leg was made, so the count is right and
  // the lookup fails.
  const Case cases[] = {
      {"one partner", [](CpCon*) {}, true},
      {"two partners", [](CpCon* in) { CpConJoinLegAdd(in, CpCrAlloc(in->Ctx), 0); }, false},
      {"partner gone", [](CpCon* in) { CpConFirstJoinLeg(in)->Cr = CpCrAlloc(in->Ctx); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();  // one kernel at a time
    b = std::make_unique<CpBench>();
    out = 0;
    SetUp();
    // Without built, the two cases that expect no field would pass even if atFork never ran.
    bool built = false, present = false;
    atFork = [&](CpCon* in, CpCon*) {
      c.shape(in);
      KerMess* m = KerMessNew(KER_MESS_GROUP_CP, CP_NOTIFY_REQ, 64);
      CpConAppendCallLegInfo(&m, in, 0);
      present = KerMessFindIe(m, CP_IE_CALL_LEG_INFO) != nullptr;
      built = true;
      // This message is only inspected and never sent, so it is released here.
      KerMessRelease(m);
    };
    Offered();
    ASSERT_TRUE(built);
    EXPECT_EQ(present, c.present);
  }
}

TEST_F(CpNotifyTest, OtherCallsAreThePartnersCallsOnItsLogicalTerminal) {
  b->LoginPort(7);
  // These two calls get no destination list, so they do not fork, and out stays 0 until Offered()
  // makes the third call.
  uint32_t second = NewCall("101");
  uint32_t third = NewCall("102");
  Con(third)->LogicalTerminal = 5;  // another terminal behind the same port
  LegInfo info;
  atFork = [&](CpCon*, CpCon* leg) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CP, CP_SETUP_REQ, 64);
    CpConAppendCallLegInfo(&m, leg, 1);
    info = ReadLegInfo(m);
    KerMessRelease(m);
  };
  uint32_t cr = Offered();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(info.head.Cr, out);
  EXPECT_EQ(info.head.OpCr, cr);
  // Of the three calls on port 7, cr is the partner itself and third was moved to terminal 5,
  // which leaves second.
  EXPECT_EQ(info.held, (std::vector<uint32_t>{second}));
}

// The transfer-forward timer of an offered transferred call (IN_CALL_ALERTING) or of an active leg
// that is offered a further call (ACTIVE with the operator alerting).
struct CtCase {
  const char* name;
  int32_t state;
  // Added to the leg's flags after its state is set; operator alerting is what lets an ACTIVE leg
  // take the transfer step.
  uint32_t alertFlags;
};
constexpr CtCase kCtCases[] = {
    {"alerting", CP_E_CON_STATE_IN_CALL_ALERTING, 0},
    {"active, operator alerting", CP_E_CON_STATE_ACTIVE, CP_ALERT_OP_ALERTING},
};

TEST_F(CpNotifyTest, TransferForwardTimerAsksForTheDestinationAndTheAnswerForksAgain) {
  for (const CtCase& c : kCtCases) {
    SCOPED_TRACE(c.name);
    b.reset();  // one kernel at a time
    b = std::make_unique<CpBench>();
    out = 0;
    SetUp();
    // Leaves the legs as a transfer would: station and hold address on the incoming leg, the key
    // data on the outgoing one. The request built later for the incoming leg has to gather both.
    atFork = [&](CpCon* in, CpCon* leg) {
      CpConSetState(in, c.state);
      in->AlertFlags |= c.alertFlags;
      in->CtfwStation = 42;
      // Allocated with calloc and handed to the leg; the test does not free it.
      in->HoldAddress = static_cast<CP_S_CALL_ADDRESS*>(calloc(1, sizeof(CP_S_CALL_ADDRESS)));
      snprintf(in->HoldAddress->Info, sizeof in->HoldAddress->Info, "%s", "200");
      leg->AcKeyId = 17;
      leg->AcActive = true;
      // The transfer starts the timer; it posts CPI_CTFW_TIMER_IND to the leg itself.
      KerMess* t = KerMessNew(KER_MESS_GROUP_CPI, CPI_CTFW_TIMER_IND, 16);
      CPI_S_ADR adr{in->Cr, in->Cr};
      KerMessAddIe(&t, &adr, CPI_IE_ADR, sizeof adr);
      KerMessTimerSpec spec{};
      spec.PeriodMs = 30000;
      spec.Flags = KER_MESS_TIMER_POST;
      // This runs on the CP thread, so the current handle is CP's; the same call on the test
      // thread would name another owner.
      spec.Owner = KerGetCurrentHandle();
      spec.Message = t;
      in->CtfwTimer = KerMessTimerCreate(&spec);
      KerMessTimerStart(in->CtfwTimer);
    };
    uint32_t cr = Offered();
    // One millisecond short of the 30000 ms period nothing may be asked; the next step completes
    // it.
    b->Advance(29999);
    EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), 0u);
    b->Advance(1);
    KerMess* req = b->cc.Last(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(TopLevelIds(req),
              (std::vector<int32_t>{CC_IE_ADR, CP_IE_DESTINATION_HANDLE, CC_IE_STATION_ID, CC_IE_DEST_INFO,
                                    CP_IE_CALLING_ADDRESS, CP_IE_CT_RET_ADDRESS, CC_IE_AC_USED}));
    auto* adr = static_cast<const CC_S_ADR*>(KerMessFindIe(req, CC_IE_ADR));
    EXPECT_EQ(adr->CR, cr);
    EXPECT_EQ(adr->TID, Con(cr)->Tid);
    EXPECT_EQ(Word(req, CP_IE_DESTINATION_HANDLE), 700 + cr);
    EXPECT_EQ(Word(req, CC_IE_STATION_ID), 42u);
    EXPECT_EQ(AddressOf(req, CP_IE_CALLING_ADDRESS), "100");
    EXPECT_EQ(AddressOf(req, CP_IE_CT_RET_ADDRESS), "200");
    auto* used = static_cast<const IE_S_AC_USED*>(KerMessFindIe(req, CC_IE_AC_USED));
    EXPECT_EQ(used->Active, 1);
    EXPECT_EQ(used->KeyId, 17);
    // The leg no longer holds the timer once it has run out.
    EXPECT_EQ(Con(cr)->CtfwTimer, nullptr);

    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_CONF).Adr(cr).Flag(CP_IE_DESTINATION));
    b->Settle();
    // The first fork came from Offered(), the second from this answer. As out is already set, the
    // hook adds no leg the second time, so the join list stays empty after the old leg is removed.
    ASSERT_EQ(b->forks.size(), 2u);
    EXPECT_EQ(b->forks.back().first, cr);
    EXPECT_EQ(Con(cr)->JoinLegs.count, 0u);
    EXPECT_TRUE(Con(cr)->AddrFlags & CP_ADDR_HOLD_ADDRESS_SEND);
    KerMess* disc = b->port.Last(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
    ASSERT_NE(disc, nullptr) << "the offered leg is released";
    EXPECT_EQ(Word(disc, CP_IE_CR), out);
    auto* cause = static_cast<const IE_S_CAUSE*>(KerMessFindIe(disc, CP_IE_CAUSE));
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  }
}

TEST_F(CpNotifyTest, TransferForwardStepsOutsideTheirStatesChangeNothing) {
  struct Case {
    const char* name;
    int32_t state;
    uint32_t alertFlags;
    int32_t station;
  };
  // The first case lacks only the station (-1), the second only the operator alerting flag, and
  // the third is in a state that does not take part at all.
  const Case cases[] = {
      {"no transfer station", CP_E_CON_STATE_IN_CALL_ALERTING, 0, -1},
      {"active without operator alerting", CP_E_CON_STATE_ACTIVE, 0, 42},
      {"proceeding", CP_E_CON_STATE_IN_CALL_PROCEEDING, 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset();  // one kernel at a time
    b = std::make_unique<CpBench>();
    out = 0;
    SetUp();
    atFork = [&](CpCon* in, CpCon*) {
      CpConSetState(in, c.state);
      in->AlertFlags |= c.alertFlags;
      in->CtfwStation = c.station;
    };
    uint32_t cr = Offered();
    // Sends by hand the message the timer would post, with the same address pair, so the step
    // reaches CP in each state without a timer or a wait.
    b->driver.Send(Msg(KER_MESS_GROUP_CPI, CPI_CTFW_TIMER_IND).Rec(CPI_IE_ADR, CPI_S_ADR{cr, cr}));
    b->Settle();
    EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), 0u);
    // An answer is taken in IN_CALL_ALERTING whatever asked for it: only the other states drop it.
    if (c.state != CP_E_CON_STATE_IN_CALL_ALERTING)
      b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_CONF).Adr(cr).Flag(CP_IE_DESTINATION));
    b->Settle();
    EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), 0u);
    // The one fork is that of Offered(), and its leg is still joined.
    EXPECT_EQ(b->forks.size(), 1u);
    EXPECT_EQ(Con(cr)->JoinLegs.count, 1u);
    EXPECT_FALSE(Con(cr)->AddrFlags & CP_ADDR_HOLD_ADDRESS_SEND);
  }
}

}  // namespace
