// Reserve users through the real CC: the SS double reserves users and answers the call-backs, the
// DB double gives the reserve settings; waiters are called back one at a time and time out on the
// bench's virtual clock.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/tests/CcHost.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

constexpr int32_t kUser = 20;

class CcReserveUserTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_IE_S_RESERVE_USER_PROP prop{2, 30};

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    b->db.onMessage = [this](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CCD || m->Id != CCD_GET_RESERVE_USER_PROP_REQ) return;
      Msg r(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_CONF);
      r.Raw(CC_IE_USER_ID, KerMessFindIe(m, CC_IE_USER_ID), 4);
      r.Raw(IE_REFERENCE, KerMessFindIe(m, IE_REFERENCE), 4);
      r.Rec(CC_IE_RESERVE_USER_PROP, prop);
      d.Send(r, m->SrcHandle);
    };
  }
  void Reserve(int32_t src, int32_t waitIncoming = 0) {
    b->ss.Send(Msg(KER_MESS_GROUP_CC, CC_RESERVE_USER_IND)
                   .Rec(CC_IE_RESERVE_USER, IE_S_RESERVE_USER{src, kUser, waitIncoming, 5, 100 + src, -1}),
               b->ccHandle);
    b->Settle();
  }
  std::vector<KerMess*> CallBacks() { return b->ss.Of(KER_MESS_GROUP_CB, CB_CREATE_REQ); }
  // The reference of a call-back request: {reserved user, waiter}.
  std::array<int32_t, 2> Ref(KerMess* m) {
    std::array<int32_t, 2> r{-1, -1};
    void* ie = KerMessFindIe(m, IE_REFERENCE);
    if (ie && KerIeHeader(ie)->Len == 8) memcpy(r.data(), ie, 8);
    return r;
  }
  void Done(std::array<int32_t, 2> ref, uint32_t refLen = 8) {
    b->ss.Send(Msg(KER_MESS_GROUP_CB, CB_STATE_IND)
                   .Raw(IE_REFERENCE, ref.data(), refLen)
                   .Rec(CB_IE_STATE, IE_S_CB_STATE{1, CB_E_STATE_OK}),
               b->ccHandle);
    b->Settle();
  }
  CcRuUser* Record() { return static_cast<CcRuUser*>(KerHashFind(&cc->RuUserTable, &kUser)); }
};

// Two callers reserve a free user (the second twice: one waiter): the first is called back at once with
// the legs the call-back service needs, the second waits until that call-back is done; the record
// goes after the last. A stale or short reference changes nothing.
TEST_F(CcReserveUserTest, WaitersAreCalledBackOneAtATime) {
  Reserve(11);
  Reserve(12);
  Reserve(12);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_REQ), 2u);
  ASSERT_EQ(CallBacks().size(), 1u);
  KerMess* first = CallBacks()[0];
  EXPECT_EQ(KerIeHeader(KerMessFirstIe(first))->Type, IE_REFERENCE);
  CcCbInit cb{};
  ASSERT_TRUE(CcIeReadCbInit(KerMessFindIe(first, CB_IE_INIT), &cb));
  EXPECT_EQ(cb.Pars[0].Flags, 9);
  EXPECT_EQ(cb.Pars[0].StationFrom, 30);  // the settings' station: the reservation named none
  EXPECT_EQ(cb.Pars[0].Dest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(cb.Pars[0].Dest.Id, 11);
  EXPECT_EQ(cb.Pars[0].Tone, 5);
  EXPECT_EQ(cb.Pars[1].StationFrom, 111);
  EXPECT_EQ(cb.Pars[1].Dest.Id, kUser);
  EXPECT_EQ(cb.Pars[1].Tone, -1);
  EXPECT_EQ(cb.Flags, SS_E_CB_FLAGS_AUTO_ACTIVATE);
  EXPECT_EQ(cb.SecondStart, CB_E_SECOND_START_ACTIVE);
  std::array<int32_t, 2> ref = Ref(first);
  EXPECT_EQ(ref[0], kUser);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->WaitId, ref[1]);
  EXPECT_EQ(Record()->Waiters.count, 1u);

  Done({kUser, ref[1] + 1000});
  Done(ref, 4);
  EXPECT_EQ(CallBacks().size(), 1u);
  Done(ref);
  ASSERT_EQ(CallBacks().size(), 2u);
  ASSERT_TRUE(CcIeReadCbInit(KerMessFindIe(CallBacks()[1], CB_IE_INIT), &cb));
  EXPECT_EQ(cb.Pars[0].Dest.Id, 12);
  // The second waiter's timer went with it.
  b->Advance(200000);
  Done(Ref(CallBacks()[1]));
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(CallBacks().size(), 2u);
}

// A waiter that is not called back at once waits its settings' minutes (2: 120000 ms) and is
// removed then; a record that waits for the user's incoming activity calls nobody back at once.
TEST_F(CcReserveUserTest, AWaiterTimesOutAfterItsMinutes) {
  Reserve(11, 1);
  EXPECT_TRUE(CallBacks().empty());
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->Waiters.count, 1u);
  b->Advance(119999);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->Waiters.count, 1u);
  b->Advance(1);
  EXPECT_EQ(Record(), nullptr);
  EXPECT_TRUE(CallBacks().empty());
}

// A reservation without its field is traced and holds nothing.
TEST_F(CcReserveUserTest, AReservationWithoutItsFieldIsDropped) {
  b->ss.Send(Msg(KER_MESS_GROUP_CC, CC_RESERVE_USER_IND).Raw(CC_IE_RESERVE_USER, "\1\0\0\0", 4), b->ccHandle);
  b->Settle();
  EXPECT_EQ(cc->RuUserTable.Count, 0u);
  EXPECT_EQ(cc->ErrorCounts[CC_E_ERROR_NO_IE], 1u);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_REQ), 0u);
}

// The offer: a user node that failed gives way to the reserve-user service below its parent, asked
// through SS with the reservation (type, the user, the one station of the user's answer); the call
// routes again for that one answer.
TEST(CcRuOfferTest, AFailedUserGivesWayToTheReserveUserService) {
  cchost::CcHost h;
  CcTcon* t = nullptr;
  CcDest *root = nullptr, *user = nullptr;
  int32_t userHandle = -1;
  h.Run([&](CcCtx* ctx) {
    t = CcTconCreate(ctx, 50, nullptr);
    CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
    t->RootFrame->DestSpec = {CC_E_DEST_TYPE_ROUTER, 1};
    CcFrameStart(ctx, t->RootFrame);
    root = t->RootFrame->Root;
    CC_S_DEST d{CC_E_DEST_TYPE_USER, 5};
    user = CcDestCreate(ctx, root, &d, t->RootFrame, nullptr);
    userHandle = user->Handle;
    KerMess* a = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 64);
    CcStationDestIe sd{30, 0, 0};
    KerMessAddIe(&a, &sd, CC_IE_STATION_DEST, sizeof sd);
    user->StoredMess = a;
    t->RootFrame->Outstanding = 0;
    CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
    CcReplyBegin(t, CC_DESTINATION_IND, 51);
  });
  for (cpbench::Double* d : h.Doubles()) d->Clear();
  int ok = 0;
  h.Run([&](CcCtx* ctx) { ok = CcRuOffer(ctx, user, SS_E_RESERVE_USER_TYPE_NO_ANSWER); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(h.db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), 0u);
  KerMess* r = h.ss.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  ASSERT_NE(r, nullptr);
  auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(r, CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->Dest.Type, CC_E_DEST_TYPE_SERVICE);
  EXPECT_EQ(adr->Dest.Id, CC_SS_SERVICE_RESERVE_USER);
  void* extra = KerMessFindIe(r, SS_IE_EXTRA_PARAMETERS);
  ASSERT_NE(extra, nullptr);
  void* ru = KerIeFirstChild(extra);
  ASSERT_NE(ru, nullptr);
  EXPECT_EQ(KerIeHeader(ru)->Type, SS_IE_RESERVE_USER);
  IE_S_SS_RESERVE_USER got{};
  ASSERT_EQ(KerIeHeader(ru)->Len, int32_t(sizeof got));
  memcpy(&got, ru, sizeof got);
  EXPECT_EQ((std::array<int32_t, 3>{got.Type, got.DstUser, got.DstStation}),
            (std::array<int32_t, 3>{1, 5, 30}));
  h.Run([&](CcCtx* ctx) {
    EXPECT_EQ(CcDestFind(ctx, uint32_t(userHandle)), nullptr);
    CcDest* offer = CcDestFind(ctx, adr->Handle);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->Parent, root);
    EXPECT_NE(offer->Flags2 & CC_DEST2_FW_USER, 0);
    EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTING_AGAIN);
    EXPECT_NE(t->FwFlags & CC_FW_FORWARDED, 0u);
    EXPECT_EQ(t->RootFrame->Outstanding, 1);
  });
}

}  // namespace
