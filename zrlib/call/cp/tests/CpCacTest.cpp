// Call admission counts: the admission decision against the external and internal limits, one
// group per port and transaction however many legs, the reports of every group that appears or
// goes, keys that change, and a port that logs out while its calls are counted.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/tests/CpPairFixture.h"

namespace {

using cppair::CpPairFixture;
using cppair::Msg;
using cppair::Word;

struct Counts {
  int32_t ext;
  int32_t internal;
  bool operator==(const Counts& o) const { return ext == o.ext && internal == o.internal; }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{ext " << c.ext << ", int " << c.internal << "}";
}

class CpCacTest : public CpPairFixture {
 protected:
  void SetUp() override {
    CpPairFixture::SetUp();
    countLegs = 1;
    b->LoginPort(7);
    b->LoginPort(8);
  }
  // The reported counts of each port, in report order.
  std::map<int32_t, std::vector<Counts>> Reports() {
    std::map<int32_t, std::vector<Counts>> r;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCD, CCD_PORT_CAC_IND)) {
      auto* c = static_cast<const IE_S_CAC_INFO*>(KerMessFindIe(m, CP_IE_CAC_INFO));
      r[int32_t(Word(m, IE_PS_VIRT_ADDR))].push_back(Counts{c->ExtCount, c->IntCount});
    }
    return r;
  }
  static void Limits(CpCtx* ctx, int32_t port, int32_t ext, int32_t internal) {
    CpPort* p = CpPortFind(ctx, port);
    p->Cac.ExtLimit = ext;
    p->Cac.IntLimit = internal;
  }
};

TEST_F(CpCacTest, AdmissionFollowsTheLimitsAndLetsACountedCallGrow) {
  Call();  // transaction `in` counted once on port 7 and once on port 8
  uint32_t other = in + 1000;
  struct Case {
    const char* name;
    int32_t ext7, int7, ext8;
    uint32_t tid;
    int32_t a, b;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no limits", -1, -1, -1, other, 7, 8, true},
      {"destination full, another call", -1, -1, 1, other, 7, 8, false},
      {"destination full, a further leg of the counted call", -1, -1, 1, in, 7, 8, true},
      {"destination with room", -1, -1, 2, other, 7, 8, true},
      {"calling port full", 1, -1, -1, other, 7, 8, false},
      {"a port without a record", -1, -1, -1, other, 7, 99, false},
      {"internal limit 1: no room for two groups", -1, 1, -1, other, 7, 7, false},
      {"internal limit 2", -1, 2, -1, other, 7, 7, true},
  };
  std::vector<bool> got;
  OnCp([&](CpCtx* ctx) {
    for (const Case& c : cases) {
      Limits(ctx, 7, c.ext7, c.int7);
      Limits(ctx, 8, c.ext8, -1);
      got.push_back(CpCacAdmit(ctx, c.tid, c.a, c.b));
    }
  });
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(got[i], cases[i].admitted) << cases[i].name;

  // With one internal call counted on port 7 (two groups), a second needs a limit above 3.
  uint32_t inner = in + 2000;
  std::vector<bool> internal;
  CpCacEntry owner{}, joined{};
  OnCp([&](CpCtx* ctx) {
    for (CpCacEntry* e : {&owner, &joined}) {
      CpCacEntryInit(e);
      e->Tid = inner;
      e->Port = e->PeerPort = 7;
    }
    owner.Owner = 1;
    CpCacEntryAdd(ctx, &owner);
    CpCacEntryAdd(ctx, &joined);
    for (int32_t limit : {3, 4}) {
      Limits(ctx, 7, -1, limit);
      internal.push_back(CpCacAdmit(ctx, other, 7, 7));
    }
    Limits(ctx, 7, -1, 3);
    internal.push_back(CpCacAdmit(ctx, inner, 7, 7));  // already counted
    CpCacEntryRemove(ctx, &owner);
    CpCacEntryRemove(ctx, &joined);
  });
  EXPECT_EQ(internal, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(Reports()[7], (std::vector<Counts>{{1, 0}, {1, 1}, {1, 2}, {1, 1}, {1, 0}}));
  EndClean();
}

TEST_F(CpCacTest, LegsOfOneCallOnOnePortShareOneGroupAndOnlyTheLastOneReports) {
  Call();
  EXPECT_EQ(Reports()[7], (std::vector<Counts>{{1, 0}}));
  EXPECT_EQ(Reports()[8], (std::vector<Counts>{{1, 0}}));
  // A second leg of the same call forked to port 8 (no limits: admitted and still counted).
  uint32_t second = 0;
  OnCp([&](CpCtx* ctx) {
    CpCon* caller = CpConFind(ctx, in);
    second = CpCrAlloc(ctx);
    CpCon* leg = CpConGet(ctx, second, nullptr);
    leg->Tid = caller->Tid;
    leg->Port = 8;
    leg->PortThread = b->port.handle;
    CpConLinkPort(leg);
    CpConJoinLegAdd(caller, second, 1);
    CpConJoinLegAdd(leg, in, 1);
    CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_ALERTING);
  });
  ASSERT_NE(Con(second), nullptr);
  EXPECT_EQ(CpPortFind(b->ctx, 8)->Cac.ExtTree.count, 1u);
  EXPECT_EQ(Reports()[8].size(), 1u) << "no report for a group that already exists";
  PortSends(CP_RELEASE_IND, second);
  EXPECT_EQ(Con(second), nullptr);
  EXPECT_EQ(Reports()[8].size(), 1u) << "the group keeps its other leg";
  EXPECT_EQ(Reports()[7].size(), 1u);
  PortSends(CP_RELEASE_IND, in);
  EXPECT_EQ(Reports()[7], (std::vector<Counts>{{1, 0}, {0, 0}}));
  EXPECT_EQ(Reports()[8], (std::vector<Counts>{{1, 0}, {0, 0}}));
  EndClean();
}

TEST_F(CpCacTest, ACountedEntryMovesWithItsKey) {
  Call();
  OnCp([&](CpCtx* ctx) {
    // The leg listens to an announcement: its own entry counts on its port.
    CpCon* leg = CpConFind(ctx, out);
    leg->CacEntry.Port = 8;
    CpCacEntrySetKey(ctx, &leg->CacEntry, in, 0);  // uncounted: nothing reported
    CpCacEntryCount(ctx, &leg->CacEntry, 1);       // joins the call's group {0, in}
    CpCacEntrySetKey(ctx, &leg->CacEntry, in, 1);  // now the owner: a group of its own
  });
  EXPECT_EQ(Reports()[8], (std::vector<Counts>{{1, 0}, {2, 0}}));
  OnCp([&](CpCtx* ctx) { CpCacEntryCount(ctx, &CpConFind(ctx, out)->CacEntry, 0); });
  EXPECT_EQ(Reports()[8].back(), (Counts{1, 0}));
  EndClean();
}

TEST_F(CpCacTest, APortThatLogsOutTakesItsGroupsWithoutReportsAndItsLegsStaySafe) {
  Call();
  ASSERT_EQ(Reports()[8].size(), 1u);
  // The port goes at once; its legs are released afterwards and uncount entries whose group is gone.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 8));
  b->Settle();
  EXPECT_EQ(CpPortFind(b->ctx, 8), nullptr);
  EXPECT_EQ(Con(out), nullptr);
  EXPECT_EQ(Reports()[8].size(), 1u) << "nothing more reported for the port";
  EXPECT_EQ(Reports()[7].back(), (Counts{0, 0})) << "the caller's side still counts down";
  EndClean();
}

}  // namespace
