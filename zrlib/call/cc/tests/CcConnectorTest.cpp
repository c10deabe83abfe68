// Connectors through the real CP and CC: an ext router's CONNECTOR destination asks the connector's
// client thread (a double) in place of the routing module; a connector nobody serves answers with
// the default at once; answers are cached by calling or called number on the bench's virtual clock.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

constexpr int32_t kConnector = 4, kExtRouter = 9;

class CcConnectorTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_S_PROP_CALL props{};
  std::mutex mu;
  IE_S_CONNECTOR_PROPS connProps{CC_E_CONNECTOR_CACHE_CLIP, 2, 5000};
  IE_S_EXT_ROUT_RESULT clientResult{0, 1, 0};  // what the connector's client answers
  Double& client() { return b->stranger; }

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    b->aoc.onMessage = [](Double& d, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TID_CREATED_IND)
        d.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP)
                   .U32(CP_IE_TID, cpbench::SwitchModel::Word(m, CP_IE_TID)),
               m->SrcHandle);
    };
    b->db.onMessage = [this](Double& d, KerMess* m) {
      std::lock_guard<std::mutex> g(mu);
      if (m->Group == KER_MESS_GROUP_CCD && m->Id == CCD_PORT_LOGIN_REQ) {
        d.Send(Msg(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, 7), m->SrcHandle);
        return;
      }
      if (m->Group == KER_MESS_GROUP_CCD && m->Id == CCD_GET_CONNECTOR_REQ) {
        d.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND)
                   .Rec(CC_IE_CONNECTOR_ID, kConnector)
                   .Rec(CC_IE_CONNECTOR_PROPS, connProps),
               m->SrcHandle);
        return;
      }
      if (m->Group != KER_MESS_GROUP_CCR) return;
      auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (!adr) return;
      if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
        IE_S_DEST_INFO di{};
        di.User = di.Station = -1;
        di.Port = adr->Dest.Id;
        d.Send(Msg(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_ACCEPT_CONF)
                   .Rec(CCR_IE_ADR, *adr)
                   .Rec(CC_IE_PROPERTIES, props)
                   .Rec(CC_IE_DEST_INFO, di),
               m->SrcHandle);
        return;
      }
      if (m->Id != CCR_ROUTE_REQ) return;
      Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Rec(CCR_IE_ADR, *adr);
      // The router leads to the ext router, which names its connector until the connector's result
      // comes with the request; then it ends.
      if (adr->Dest.Type == CC_E_DEST_TYPE_ROUTER)
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_EXT_ROUTER, kExtRouter});
      if (adr->Dest.Type == CC_E_DEST_TYPE_EXT_ROUTER && !KerMessFindIe(m, CC_IE_EXT_ROUT_RESULT))
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_CONNECTOR, kConnector});
      d.Send(r, m->SrcHandle);
    };
    client().onMessage = [this](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CCR || m->Id != CCR_ROUTE_REQ) return;
      std::lock_guard<std::mutex> g(mu);
      Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Raw(CCR_IE_ADR, KerMessFindIe(m, CCR_IE_ADR), sizeof(CCR_S_ADR));
      r.Rec(CC_IE_EXT_ROUT_RESULT, clientResult);
      r.Raw(CC_IE_DESTINATION_ID, KerMessFindIe(m, CC_IE_DESTINATION_ID), sizeof(CC_S_DEST));
      d.Send(r, m->SrcHandle);
    };
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
  }
  void Login() {
    client().Send(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).Rec(CC_IE_CONNECTOR_ID, kConnector),
                  b->ccHandle);
    b->Settle();
  }
  void Call(const char* calling, const char* called = "200") {
    uint32_t cr = b->AllocCr();
    b->port.Send(
        CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, called).Addr(CP_IE_CALLING_ADDRESS, calling));
    b->Settle();
  }
  // The ext router's requests that came back with the connector's result, by Result.
  std::vector<int32_t> ExtResults() {
    std::vector<int32_t> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* rr = static_cast<const IE_S_EXT_ROUT_RESULT*>(
          CcIeFindRecord(m, CC_IE_EXT_ROUT_RESULT, sizeof(IE_S_EXT_ROUT_RESULT)));
      if (rr) out.push_back(rr->Result);
    }
    return out;
  }
  size_t ClientRequests(int id) { return client().Count(KER_MESS_GROUP_CCR, id); }
  uint32_t CacheCount() {
    auto* c = static_cast<CcConnector*>(KerHashFind(&cc->ConnectorTable, &kConnector));
    return c ? c->Cache.count : 0;
  }
  std::vector<int32_t> Reported() {
    std::vector<int32_t> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCD, CCD_CONNECTOR_CACHE_IND))
      out.push_back(int32_t(cpbench::SwitchModel::Word(m, CC_IE_CONNECTOR_CACHE_COUNT)));
    return out;
  }
  void Props(IE_S_CONNECTOR_PROPS p) {
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND)
                   .Rec(CC_IE_CONNECTOR_ID, kConnector)
                   .Rec(CC_IE_CONNECTOR_PROPS, p),
               b->ccHandle);
    b->Settle();
  }
};

// Nobody logged the connector in: the ext router gets the default result at once (13 bytes: the
// result and an empty parameter text), and no thread is asked.
TEST_F(CcConnectorTest, AnUnknownConnectorAnswersTheDefaultAtOnce) {
  Call("100");
  EXPECT_EQ(ExtResults(), std::vector<int32_t>{2});
  for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ))
    if (void* rr = KerMessFindIe(m, CC_IE_EXT_ROUT_RESULT)) {
      EXPECT_EQ(KerIeHeader(rr)->Len, 13);
    }
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 0u);
}

// An answer that asks to be cached is kept under the calling number: the next call from that
// number is answered from the cache without asking the client, until the entry is as old as the
// valid time; then the client is asked again. Another number always asks.
TEST_F(CcConnectorTest, ACachedAnswerServesTheSameCallerUntilItIsTooOld) {
  Login();
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_REQ), 1u);
  Call("100");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 1u);
  EXPECT_EQ(CacheCount(), 1u);
  EXPECT_EQ(Reported(), std::vector<int32_t>{1});
  b->Advance(4999);
  Call("100");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 1u);
  EXPECT_EQ(ExtResults(), (std::vector<int32_t>{0, 0}));
  Call("101");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 2u);
  EXPECT_EQ(CacheCount(), 2u);
  b->Advance(1);
  Call("100");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 3u);
  // The stale entry went and the fresh answer took its place.
  EXPECT_EQ(CacheCount(), 2u);
  EXPECT_EQ(ExtResults().size(), 4u);
}

// A cached answer whose result asks to inform the connector answers from the cache and tells the
// client with CCR_ROUTE_IND.
TEST_F(CcConnectorTest, ACacheHitWithInfoAlsoInformsTheConnector) {
  clientResult = {0, 1, 1};
  Login();
  Call("100");
  Call("100");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 1u);
  EXPECT_EQ(ClientRequests(CCR_ROUTE_IND), 1u);
  EXPECT_EQ(ExtResults().size(), 2u);
}

// New settings: fewer entries drop the oldest and report the count; another key order empties the
// cache and reports 0; a valid time under one second caches nothing.
TEST_F(CcConnectorTest, NewSettingsTrimOrEmptyTheCache) {
  connProps.CacheCount = 3;
  Login();
  for (const char* n : {"100", "101", "102"}) Call(n);
  EXPECT_EQ(CacheCount(), 3u);
  Props({CC_E_CONNECTOR_CACHE_CLIP, 1, 5000});
  EXPECT_EQ(CacheCount(), 1u);
  EXPECT_EQ(Reported(), (std::vector<int32_t>{1, 2, 3, 1}));
  Call("102");  // the newest stayed
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 3u);
  Props({CC_E_CONNECTOR_CACHE_CPN, 2, 5000});
  EXPECT_EQ(CacheCount(), 0u);
  EXPECT_EQ(Reported().back(), 0);
  Props({CC_E_CONNECTOR_CACHE_CPN, 2, 999});
  Call("100", "300");
  EXPECT_EQ(CacheCount(), 0u);
  Call("101", "300");
  EXPECT_EQ(ClientRequests(CCR_ROUTE_REQ), 5u);
}

}  // namespace
