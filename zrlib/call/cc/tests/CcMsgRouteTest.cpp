// Short-message routing through the real CC, asked by the MS double, with the routing module and
// the credit answers scripted on the DB double: the answer's containers, their credits, the
// refusals that carry only the address, and the message rules of the destination types.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

struct Route {
  std::vector<CC_S_DEST> dests;
  int32_t userId = -1;  // CC_IE_USER_ID of a station's answer
};

// One container of the answer: its field ids in order and the values a test looks at.
struct Container {
  std::vector<int32_t> fields;
  CC_S_DEST dest{};
  uint32_t count = 0;
  int32_t cause = -1;
  IE_S_AOC_CREDIT_SRC src{};
  IE_S_AOC_CREDIT_DST dst{};
  std::string text, called, calling;
};

template <class T>
void Read(void* c, T& out) {
  if (KerIeHeader(c)->Len >= int32_t(sizeof out)) memcpy(&out, c, sizeof out);
}

class CcMsgRouteTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  std::mutex mu;
  std::map<std::pair<int32_t, int32_t>, Route> routes;
  int32_t credit = 2147483647;

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    b->db.onMessage = [this](Double& d, KerMess* m) {
      std::lock_guard<std::mutex> g(mu);
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_CREDIT_INFO_REQ) {
        Msg r(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_CONF);
        void* ref = KerMessFindIe(m, IE_REFERENCE);
        r.Raw(IE_REFERENCE, ref, uint32_t(KerIeHeader(ref)->Len));
        r.Rec(AOC_IE_CREDIT_ANS, IE_S_AOC_CREDIT_ANS{1, credit});
        d.Send(r, m->SrcHandle);
        return;
      }
      if (m->Group != KER_MESS_GROUP_CCR || m->Id != CCR_ROUTE_REQ) return;
      auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (!adr) return;
      const Route& a = routes[{adr->Dest.Type, adr->Dest.Id}];
      Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Rec(CCR_IE_ADR, *adr);
      if (a.userId != -1) r.Rec(CC_IE_USER_ID, a.userId);
      for (const CC_S_DEST& x : a.dests) r.Rec(CC_IE_DESTINATION_ID, x);
      d.Send(r, m->SrcHandle);
    };
  }

  static Msg Request(uint32_t tid, const CC_S_DEST* dest) {
    Msg m(KER_MESS_GROUP_CC, CC_MSG_ROUTE_REQ);
    m.Rec(CC_IE_ADR, CC_S_ADR{tid + 1, tid});
    if (dest) m.Rec(CC_IE_DESTINATION_ID, *dest);
    m.Raw(MS_IE_TEXT, "hello", 6);
    m.Rec(IE_PS_VIRT_ADDR, int32_t(3));
    m.Rec(CC_IE_STATION_ID, int32_t(4));
    m.Rec(CC_IE_USER_ID, int32_t(2));
    m.Addr(CP_IE_CALLED_ADDRESS, "200");
    m.Addr(CP_IE_CALLING_ADDRESS, "100");
    return m;
  }

  void Ask(uint32_t tid, const CC_S_DEST* dest) {
    b->ms.Send(Request(tid, dest), b->ccHandle);
    b->Settle();
  }

  std::vector<Container> Answer() {
    KerMess* m = b->ms.Last(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF);
    std::vector<Container> out;
    if (!m) return out;
    for (void* d = KerMessFindIe(m, CP_IE_DESTINATION); d; d = KerMessFindNextIe(m, d, CP_IE_DESTINATION)) {
      Container c;
      for (void* f = KerIeFirstChild(d); f; f = KerIeNextChild(d, f)) {
        int32_t id = KerIeHeader(f)->Type;
        c.fields.push_back(id);
        CP_S_CALL_ADDRESS a;
        if (id == CC_IE_DESTINATION_ID) Read(f, c.dest);
        if (id == MS_IE_MSG_COUNT) Read(f, c.count);
        if (id == CC_IE_DEST_CAUSE) {
          IE_S_CAUSE x{};
          Read(f, x);
          c.cause = x.Value;
        }
        if (id == AOC_IE_CREDIT_SRC) Read(f, c.src);
        if (id == AOC_IE_CREDIT_DST) Read(f, c.dst);
        if (id == MS_IE_TEXT && CcIeText(f)) c.text = CcIeText(f);
        if (id == CP_IE_CALLED_ADDRESS && CcIeReadCallAddress(f, &a)) c.called = a.Info;
        if (id == CP_IE_CALLING_ADDRESS && CcIeReadCallAddress(f, &a)) c.calling = a.Info;
      }
      out.push_back(c);
    }
    return out;
  }

  // The address of the last answer: the request's {CR, TID}.
  CC_S_ADR AnswerAdr() {
    KerMess* m = b->ms.Last(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF);
    auto* a = m ? static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR))) : nullptr;
    return a ? *a : CC_S_ADR{0, 0};
  }
};

// A message for a user reached from a router: the user's answer points at the caller's own side,
// so the user is the found destination and its credit is asked; each credit gives its count, and a
// credit of 0 marks the destination NO_CREDIT. The answer goes to the asking thread and the record
// is ROUTED.
TEST_F(CcMsgRouteTest, AUsersCreditGivesTheCountAndZeroMarksNoCredit) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Route{{{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = Route{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  const CC_S_DEST router{CC_E_DEST_TYPE_ROUTER, 1};
  for (int32_t c : {7, 0}) {
    SCOPED_TRACE(c);
    credit = c;
    uint32_t tid = 40 + uint32_t(c);
    Ask(tid, &router);
    EXPECT_EQ(AnswerAdr().TID, tid);
    EXPECT_EQ(AnswerAdr().CR, tid + 1);
    std::vector<Container> a = Answer();
    ASSERT_EQ(a.size(), 1u);
    const std::vector<int32_t> order0 = {
        CP_IE_DESTINATION_HANDLE, CC_IE_DESTINATION_ID, CP_IE_CALLING_ADDRESS,
        CP_IE_CALLED_ADDRESS,     MS_IE_TEXT,           MS_IE_MSG_COUNT};
    std::vector<int32_t> order = order0;
    if (c == 0) order.push_back(CC_IE_DEST_CAUSE);
    order.push_back(AOC_IE_CREDIT_SRC);
    order.push_back(AOC_IE_CREDIT_DST);
    EXPECT_EQ(a[0].fields, order);
    EXPECT_EQ(a[0].dest.Type, CC_E_DEST_TYPE_USER);
    EXPECT_EQ(a[0].dest.Id, 5);
    EXPECT_EQ(a[0].count, uint32_t(c));
    EXPECT_EQ(a[0].cause, c == 0 ? int32_t(CP_E_CAUSE_NO_CREDIT) : -1);
    EXPECT_EQ(a[0].text, "hello");
    EXPECT_EQ(a[0].called, "200");
    EXPECT_EQ(a[0].calling, "100");
    EXPECT_EQ((std::array<int32_t, 3>{a[0].src.StationId, a[0].src.UserId, a[0].src.PortId}),
              (std::array<int32_t, 3>{4, 2, 3}));
    EXPECT_EQ((std::array<int32_t, 4>{a[0].dst.Id, a[0].dst.StationId, a[0].dst.UserId, a[0].dst.PortId}),
              (std::array<int32_t, 4>{1, -1, 5, -1}));
    CcTcon* t = CcTconFind(cc, tid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  }
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ), 2u);
  // The message calls are known to AOC as transactions; CP hears nothing else of them.
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND), 2u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_IND), 0u);
}

// A station's port: the station below the port (its user from the station's answer) and the port
// itself name the credit's destination; the port's credit is the count.
TEST_F(CcMsgRouteTest, APortBelowAStationNamesStationUserAndPort) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Route{{{CC_E_DEST_TYPE_STATION, 9}}};
  routes[{CC_E_DEST_TYPE_STATION, 9}] = Route{{{CC_E_DEST_TYPE_PORT, 7}}, 6};
  routes[{CC_E_DEST_TYPE_PORT, 7}] = Route{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  credit = 12;
  const CC_S_DEST router{CC_E_DEST_TYPE_ROUTER, 1};
  Ask(50, &router);
  std::vector<Container> a = Answer();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].dest.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ((std::array<int32_t, 4>{a[0].dst.Id, a[0].dst.StationId, a[0].dst.UserId, a[0].dst.PortId}),
            (std::array<int32_t, 4>{1, 9, 6, 7}));
  EXPECT_EQ(a[0].count, 12u);
}

// A service takes a message at once, with no route request and no credit question: its count has
// no limit. Types a message cannot go to are dead ends beside it, and a routing that finds nothing
// answers without destinations.
TEST_F(CcMsgRouteTest, AServiceIsFoundAtOnceAndVoiceMailIsADeadEnd) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Route{{{CC_E_DEST_TYPE_VOICEMAIL, 2}, {CC_E_DEST_TYPE_SERVICE, 8}}};
  routes[{CC_E_DEST_TYPE_ROUTER, 2}] = Route{{{CC_E_DEST_TYPE_VOICEMAIL, 2}}};
  const CC_S_DEST router{CC_E_DEST_TYPE_ROUTER, 1};
  Ask(60, &router);
  std::vector<Container> a = Answer();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].dest.Type, CC_E_DEST_TYPE_SERVICE);
  EXPECT_EQ(a[0].count, 0xFFFFu);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), 1u);
  EXPECT_EQ(b->ss.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), 0u);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ), 0u);

  const CC_S_DEST router2{CC_E_DEST_TYPE_ROUTER, 2};
  Ask(61, &router2);
  EXPECT_EQ(AnswerAdr().TID, 61u);
  EXPECT_TRUE(Answer().empty());
  ASSERT_NE(CcTconFind(cc, 61), nullptr);
  EXPECT_EQ(CcTconFind(cc, 61)->State, CC_E_TCON_STATE_ROUTED);
}

// Without a first destination, and for a transaction already in use, the answer carries only the
// request's address; the record in use is left as it was, and a request without address is dropped.
TEST_F(CcMsgRouteTest, RefusalsCarryOnlyTheAddress) {
  Ask(70, nullptr);
  KerMess* m = b->ms.Last(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(KerMessCountIe(m, CC_IE_ADR), 1u);
  EXPECT_EQ(KerMessFirstIe(m) != nullptr && KerMessNextIe(m, KerMessFirstIe(m)) == nullptr, true);
  ASSERT_NE(CcTconFind(cc, 70), nullptr);
  EXPECT_EQ(CcTconFind(cc, 70)->State, CC_E_TCON_STATE_ROUTED);

  const CC_S_DEST service{CC_E_DEST_TYPE_SERVICE, 8};
  Ask(70, &service);
  EXPECT_EQ(b->ms.Count(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF), 2u);
  EXPECT_TRUE(Answer().empty());
  EXPECT_EQ(CcTconFind(cc, 70)->MsgReq, nullptr);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND), 1u);

  b->ms.Send(Msg(KER_MESS_GROUP_CC, CC_MSG_ROUTE_REQ).Rec(CC_IE_DESTINATION_ID, service), b->ccHandle);
  b->Settle();
  EXPECT_EQ(b->ms.Count(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF), 2u);
  EXPECT_EQ(cc->ErrorCounts[CC_E_ERROR_NO_ADR], 1u);
}

}  // namespace
