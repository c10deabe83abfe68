// The destination expansion on a host thread with the DB, CP, AOC and SS ports bound to doubles:
// the route requests per destination type, the node limits, and the routing result of a call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/call/cc/tests/CcHost.h"
#include "zrlib/call/ccr/Ccr.h"

namespace {

using cchost::CcHost;

uint32_t Word(KerMess* m, int32_t ie) {
  return cpbench::SwitchModel::Word(m, ie);
}

class CcExpandTest : public ::testing::Test {
 protected:
  CcHost h;
  CcTcon* t = nullptr;
  void SetUp() override {
    h.Run([&](CcCtx* ctx) {
      t = CcTconCreate(ctx, 50, nullptr);
      CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
      t->ReqCr = 51;
      t->Port = 7;
      CP_S_CALL_ADDRESS called{};
      snprintf(called.Info, sizeof called.Info, "%s", "123");
      CcHeldAddressSet(&t->RootFrame->CalledAddress, &called);
    });
    for (cpbench::Double* d : h.Doubles()) d->Clear();
  }
  std::vector<CCR_S_ADR> Requests() {
    std::vector<CCR_S_ADR> out;
    for (KerMess* m : h.db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* a = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (a) out.push_back(*a);
    }
    return out;
  }
  void Start(CC_S_DEST d) {
    h.Run([&](CcCtx* ctx) {
      t->RootFrame->DestSpec = d;
      CcFrameStart(ctx, t->RootFrame);
    });
  }
  // Every request answered with nothing further: the frame runs out.
  void AnswerAll() {
    h.Run([&](CcCtx* ctx) {
      t->RootFrame->Outstanding = 0;
      CcFrameProgress(ctx, t->RootFrame);
    });
  }
};

TEST_F(CcExpandTest, ARouterRequestCarriesTheFramesCallInformation) {
  Start({CC_E_DEST_TYPE_ROUTER, 4});
  ASSERT_EQ(Requests().size(), 1u);
  KerMess* r = h.db.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  EXPECT_EQ(Requests()[0].Dest.Type, CC_E_DEST_TYPE_ROUTER);
  EXPECT_EQ(Requests()[0].TID, 50u);
  CP_S_CALL_ADDRESS called;
  ASSERT_TRUE(CcMessReadCallAddress(r, CP_IE_CALLED_ADDRESS, &called));
  EXPECT_STREQ(called.Info, "123");
  EXPECT_NE(KerMessFindIe(r, CP_IE_CALLING_ADDRESS), nullptr);
  EXPECT_EQ(Word(r, IE_PS_VIRT_ADDR), 7u);
  EXPECT_NE(KerMessFindIe(r, CP_IE_CALL_TYPE), nullptr);
  EXPECT_EQ(KerMessFindIe(r, CP_IE_SENDING_COMPLETE), nullptr);  // the root frame may take more digits
  EXPECT_EQ(t->RootFrame->Outstanding, 1);
}

TEST_F(CcExpandTest, AStationBelowAPlainDestinationIsAskedForAsItsUserAndNoUserWithinAUser) {
  CcDest* user = nullptr;
  Start({CC_E_DEST_TYPE_STATION, 12});
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].Dest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(Requests()[0].Dest.Id, -1);
  EXPECT_EQ(Word(h.db.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), CC_IE_STATION_ID), 12u);
  h.Run([&](CcCtx* ctx) {
    user = t->RootFrame->Root;
    CC_S_DEST d{CC_E_DEST_TYPE_USER, 9};
    CcDestCreate(ctx, user, &d, t->RootFrame, nullptr);
  });
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(h.ctx.ErrorCounts[CC_E_ERROR_TWO_STATIONS], 1u);
  EXPECT_EQ(t->DeadEnds.count, 1u);
}

// 601 counted nodes: the last is a DISABLED dead end and the call is given up at its result; the
// 34th SET node (SetIndex 33) asks nothing, the 33rd still does.
TEST_F(CcExpandTest, TheNodeLimitRejectsTheCallAndOnly33SetsAsk) {
  Start({CC_E_DEST_TYPE_ROUTER, 1});
  h.Run([&](CcCtx* ctx) {
    CcDest* root = t->RootFrame->Root;
    CC_S_DEST set{CC_E_DEST_TYPE_SET, 3};
    for (int i = 0; i < 601; i++) CcDestCreate(ctx, root, &set, t->RootFrame, nullptr);
    // Beyond the limit nothing more is made.
    EXPECT_EQ(CcDestCreate(ctx, root, &set, t->RootFrame, nullptr), nullptr);
  });
  EXPECT_EQ(Requests().size(), 1u + 33u);
  EXPECT_EQ(Requests().back().Dest.Type, CC_E_DEST_TYPE_SET);
  EXPECT_EQ(t->LimitReached, 1u);
  EXPECT_EQ(h.ctx.ErrorCounts[CC_E_ERROR_NESTING], 1u);
  AnswerAll();
  ASSERT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND), 1u);
  EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_IN_CALL_REJECT_IND), 0u);
  KerMess* d = h.cp.Last(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND);
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(d, CC_IE_ADR, sizeof(CC_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->CR, 51u);
  EXPECT_EQ(adr->TID, 50u);
  auto* cause = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(d, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Value, CP_E_CAUSE_DESTINATION_UNKNOWN);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_CANCELED);
}

TEST_F(CcExpandTest, UnknownTypesAndRefusingListsAreDeadEnds) {
  struct Case {
    const char* name;
    int32_t type;
    uint32_t unknownTraces;
    int32_t causeValue;
  };
  const Case cases[] = {
      {"an electronic voice mail", CC_E_DEST_TYPE_EVOICEMAIL, 1, CP_E_CAUSE_DESTINATION_UNKNOWN},
      {"a type beyond the list", 38, 1, CP_E_CAUSE_DESTINATION_UNKNOWN},
      {"a bare ORIGIN", CC_E_DEST_TYPE_ORIGIN, 0, CP_E_CAUSE_DESTINATION_UNKNOWN},
      {"disabled", CC_E_DEST_TYPE_DISABLED, 0, CP_E_CAUSE_DESTINATION_DISABLED},
  };
  for (const Case& c : cases) {
    uint32_t before = h.ctx.ErrorCounts[CC_E_ERROR_UNKNOWN_DEST];
    h.Run([&](CcCtx* ctx) {
      t->ClearCause.Value = CP_E_CAUSE_DESTINATION_UNKNOWN;
      CC_S_DEST d{c.type, 2};
      // A frame's first node: an ORIGIN there has no node to stand for and makes none.
      CcDestCreate(ctx, nullptr, &d, t->RootFrame, nullptr);
    });
    EXPECT_EQ(h.ctx.ErrorCounts[CC_E_ERROR_UNKNOWN_DEST] - before, c.unknownTraces) << c.name;
    EXPECT_EQ(t->ClearCause.Value, c.causeValue) << c.name;
    EXPECT_TRUE(Requests().empty()) << c.name;
    h.Run([&](CcCtx*) {
      while (auto* n = static_cast<CcDest*>(KerListPopFront(&t->DeadEnds))) CcDestDestroy(n, nullptr);
    });
  }
}

TEST_F(CcExpandTest, OriginAtAPortAsksItsCreditAndFindsThePort) {
  Start({CC_E_DEST_TYPE_STATION, 12});
  h.Run([&](CcCtx* ctx) {
    CcDest* user = t->RootFrame->Root;
    CC_S_DEST port{CC_E_DEST_TYPE_PORT, 8};
    CcDest* p = CcDestCreate(ctx, user, &port, t->RootFrame, nullptr);
    CC_S_DEST origin{CC_E_DEST_TYPE_ORIGIN, 0};
    EXPECT_EQ(CcDestCreate(ctx, p, &origin, t->RootFrame, nullptr), nullptr);
  });
  ASSERT_EQ(h.db.Count(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ), 1u);
  KerMess* q = h.db.Last(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ);
  void* ref = KerMessFindIe(q, IE_REFERENCE);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(KerIeHeader(ref)->Len, 16);
  auto* dst = static_cast<const IE_S_AOC_CREDIT_DST*>(CcIeFindRecord(q, AOC_IE_CREDIT_DST, sizeof(IE_S_AOC_CREDIT_DST)));
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(dst->Id, 1);
  EXPECT_EQ(dst->PortId, 8);
  EXPECT_EQ(dst->UserId, -1);
  EXPECT_EQ(t->RootFrame->Result, CC_FRAME_FOUND);
  EXPECT_EQ(t->FoundList.count, 1u);
}

// Too few digits: without overlap sending the call is given up at once; with it the first wait tells
// CP, later waits do not (no progress tone known), and the call waits for digits.
TEST_F(CcExpandTest, TooFewDigitsWaitOnlyWhereOverlapSendingIsOn) {
  for (int enabled : {1, 2}) {
    h.Run([&](CcCtx* ctx) {
      t->RouteProps.PortFlagsOverlap.SENDING_ENABLED = enabled;
      t->RouteProps.PortFirstDigitTout = 5000;
      t->RouteProps.PortNextDigitTout = 3000;
      t->State = CC_E_TCON_STATE_ROUTING;
      t->RootFrame->Result = CC_FRAME_NOT_ENOUGH;
      t->RootFrame->Outstanding = 0;
      CcFrameProgress(ctx, t->RootFrame);
      if (enabled == 2) {
        t->State = CC_E_TCON_STATE_ROUTING;
        t->RootFrame->Result = CC_FRAME_NOT_ENOUGH;
        CcFrameProgress(ctx, t->RootFrame);
      }
    });
    if (enabled == 1) {
      EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND), 1u);
      EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND), 0u);
    } else {
      EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND), 1u);
      EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_PROGRESS_IND), 0u);
      EXPECT_EQ(t->State, CC_E_TCON_STATE_OVERLAP_ANALYZE);
      EXPECT_NE(t->OverlapTimer, nullptr);
    }
    h.Run([&](CcCtx*) { t->State = CC_E_TCON_STATE_ROUTING; });
  }
}

TEST_F(CcExpandTest, AFrameBelowTheRootWithTooFewDigitsCountsAsNothing) {
  h.Run([&](CcCtx* ctx) {
    CcExpandFrame* root = t->RootFrame;
    root->DestSpec = {CC_E_DEST_TYPE_ROUTER, 1};
    CcFrameStart(ctx, root);  // one request outstanding
    CcExpandFrame* sub = CcExpandFrameCreate(t);
    sub->ParentFrame = root;
    sub->ParentNode = root->Root;
    root->Root->SubFrame = sub;
    root->Outstanding++;
    sub->Result = CC_FRAME_NOT_ENOUGH;
    CcFrameProgress(ctx, sub);
    EXPECT_EQ(sub->Result, CC_FRAME_NONE);
    EXPECT_EQ(root->Outstanding, 1);
  });
  EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC), 0u);
}

// A routing step holds its addresses at their text's length: no text is no block, the longest text
// (255 characters) comes back whole, digits append, a copy is a copy of its own, and the wire form
// is the one of the full address.
TEST(CcHeldAddressTest, HeldAddressesKeepTextAttributesAndWireForm) {
  CP_S_CALL_ADDRESS a{};
  a.Attr.Type = 2;
  a.Attr.Scheme = 0;
  CcHeldAddress h{};
  CcHeldAddressSet(&h, &a);
  EXPECT_EQ(h.Info, nullptr);
  EXPECT_STREQ(CcHeldAddressText(&h), "");
  CcHeldAddressAppendDigits(&h, "0301");
  EXPECT_STREQ(CcHeldAddressText(&h), "0301");
  EXPECT_EQ(h.Attr.Type, 2);
  std::string longest(255, '7');
  snprintf(a.Info, sizeof a.Info, "%s", longest.c_str());
  CcHeldAddress copy{};
  CcHeldAddressSet(&copy, &a);
  EXPECT_EQ(CcHeldAddressGet(&copy).Info, longest);
  CcHeldAddressCopy(&h, &copy);
  CcHeldAddressCopy(&h, &h);
  CcHeldAddressFree(&copy);
  EXPECT_EQ(std::string(CcHeldAddressText(&h)), longest) << "the copy outlives its source";
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, 0, 64);
  CcHeldAddressAppend(&m, &h, CP_IE_CALLED_ADDRESS);
  CcCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
  void* held = KerMessFindIe(m, CP_IE_CALLED_ADDRESS);
  void* full = KerMessFindIe(m, CP_IE_CALLING_ADDRESS);
  ASSERT_TRUE(held && full);
  ASSERT_EQ(KerIeHeader(held)->Len, KerIeHeader(full)->Len);
  EXPECT_EQ(memcmp(held, full, size_t(KerIeHeader(full)->Len)), 0);
  CcHeldAddress back{};
  EXPECT_EQ(CcHeldAddressRead(m, CP_IE_CALLED_ADDRESS, &back), 1);
  EXPECT_EQ(CcHeldAddressRead(m, CP_IE_CAUSE, &back), 0) << "an absent field leaves the address";
  EXPECT_EQ(std::string(CcHeldAddressText(&back)), longest);
  KerMessRelease(m);
  CcHeldAddressFree(&h);
  CcHeldAddressFree(&back);
}

}  // namespace
