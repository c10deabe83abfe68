// ACD lists, their changes, the VIP step and connector settings through the "CCD" module: requests
// from probe objects, rows written with SQL, answers and notifications collected.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

// Found by the standard algorithms through the records' own (global) namespace.
bool operator==(const CC_S_IE_ACD_RECORD& a, const CC_S_IE_ACD_RECORD& b) {
  return a.AcdId == b.AcdId && a.DbId == b.DbId && a.UserId == b.UserId && a.Priority == b.Priority;
}
bool operator==(const CC_S_IE_ACD_REMOVED& a, const CC_S_IE_ACD_REMOVED& b) {
  return a.AcdId == b.AcdId && a.DbId == b.DbId;
}

namespace {

std::string S(int v) {
  return std::to_string(v);
}

template <typename T>
std::vector<T> All(KerMess* m, int32_t id) {
  std::vector<T> out;
  for (void* f = KerMessFindIe(m, id); f; f = KerMessFindNextIe(m, f, id)) {
    T v;
    EXPECT_EQ(uint32_t(KerIeHeader(f)->Len), sizeof v);
    memcpy(&v, f, sizeof v);
    out.push_back(v);
  }
  return out;
}

struct Probe {
  strmtest::MessProbe p;
  size_t cursor = 0;
  KerMess* Next(int ms = strmtest::kWaitMs) { return p.Next(KER_MESS_GROUP_CCD, &cursor, ms); }
};

class CcdAcdTest : public CcdPgTest {
 protected:
  Probe cc_, other_;

  void SetUp() override {
    CcdPgTest::SetUp();
    if (IsSkipped()) return;
    cc_.p.Create("CcdAcdCc");
    other_.p.Create("CcdAcdOther");
  }
  void Send(Probe& from, KerMess* m) { KerMessSendFrom(m, itfHandle_, from.p.handle); }
  void GlobalData(Probe& from) { Send(from, KerMessNew(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ, 64)); }
  // The next message to the probe, which must have the id.
  KerMess* Expect(Probe& at, uint16_t id) {
    KerMess* m = at.Next();
    EXPECT_NE(m, nullptr);
    if (m) {
      EXPECT_EQ(m->Id, id);
    }
    return m && m->Id == id ? m : nullptr;
  }
  // The same, passing over group changes: the change events of groups made just before the global
  // data may reach the module after it (the subscriber then gets those groups again).
  KerMess* ExpectPassingGroupChanges(Probe& at, uint16_t id) {
    KerMess* m = at.Next();
    while (m && m->Id == CCD_ACD_GROUPS_CHANGED_IND) m = at.Next();
    EXPECT_NE(m, nullptr);
    if (m) {
      EXPECT_EQ(m->Id, id);
    }
    return m && m->Id == id ? m : nullptr;
  }
  int Group(const std::string& name, int strategy = 0, const std::string& extra = "",
            const std::string& vals = "") {
    return Insert("cct_acd_groups", "name, allocstrategy, noanswertimeout, trytimeout, maxtimeout" + extra,
                  "'" + name + "', " + S(strategy) + ", 15000, 3000, 60000" + vals);
  }
  int Member(int group, int user, int priority, bool active = true) {
    return Insert("cct_acd_groups_records", "acdgroupid, userid, priority, flags_active",
                  S(group) + ", " + S(user) + ", " + S(priority) + (active ? ", true" : ", false"));
  }
};

TEST_F(CcdAcdTest, GlobalDataSendsEveryGroupAndOnlyActiveMembersWithAUser) {
  int g1 = Group("g1", 1, ", flags_next_call_reject, defaultdest_type, defaultdest_id", ", true, 3, 77");
  int g2 = Group("g2");
  int m1 = Member(g1, 11, 1);
  Member(g1, 12, 2, false);
  Member(g2, -1, 1);  // no user (NULL)
  int m4 = Member(g2, 13, 5);
  GlobalData(cc_);
  // The table has no global row: only the lists come.
  KerMess* groups = Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND);
  ASSERT_NE(groups, nullptr);
  auto g = All<CC_S_IE_ACD_GROUP>(groups, CC_IE_ACD_GROUP);
  ASSERT_EQ(g.size(), 2u);
  const CC_S_IE_ACD_GROUP& first = g[0].AcdId == g1 ? g[0] : g[1];
  EXPECT_EQ(first.AllocStrategy, CC_E_BAS_CYCLIC);
  EXPECT_EQ(first.DefaultDest.Type, 3);
  EXPECT_EQ(first.DefaultDest.Id, 77);
  EXPECT_EQ(first.NoAnswerTimeOut, 15000);
  EXPECT_EQ(first.TryTimeOut, 3000);
  EXPECT_EQ(first.MaxTimeOut, 60000);
  EXPECT_EQ(first.Flags.NEXT_CALL_REJECT, 1);
  EXPECT_EQ(first.Flags.NEXT_NO_ANSWER, 0);
  KerMess* records = Expect(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(records, nullptr);
  auto r = All<CC_S_IE_ACD_RECORD>(records, CC_IE_ACD_RECORD);
  std::vector<CC_S_IE_ACD_RECORD> want = {{g1, m1, 11, 1}, {g2, m4, 13, 5}};
  EXPECT_EQ(r, want);
  EXPECT_EQ(KerMessFindIe(records, CC_IE_ACD_REMOVED), nullptr);
}

TEST_F(CcdAcdTest, MembershipChangesReachTheSubscriberWithTheirGroup) {
  int g = Group("g");
  int other = Group("other");
  GlobalData(cc_);
  ASSERT_NE(Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND), nullptr);
  ASSERT_NE(Expect(cc_, CCD_ACD_RECORDS_CHANGED_IND), nullptr);
  // Each change waits for its own notification: the layer may deliver two changes at once.
  int m = Member(g, 21, 4);
  KerMess* a = ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_RECORD>(a, CC_IE_ACD_RECORD), (std::vector<CC_S_IE_ACD_RECORD>{{g, m, 21, 4}}));
  Exec("update cct_acd_groups_records set flags_active=false where id=" + S(m));
  a = ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_REMOVED>(a, CC_IE_ACD_REMOVED), (std::vector<CC_S_IE_ACD_REMOVED>{{g, m}}));
  EXPECT_EQ(KerMessFindIe(a, CC_IE_ACD_RECORD), nullptr);
  Exec("update cct_acd_groups_records set flags_active=true, priority=2 where id=" + S(m));
  a = ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_RECORD>(a, CC_IE_ACD_RECORD), (std::vector<CC_S_IE_ACD_RECORD>{{g, m, 21, 2}}));
  Exec("update cct_acd_groups_records set userid=null where id=" + S(m));
  a = ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_REMOVED>(a, CC_IE_ACD_REMOVED), (std::vector<CC_S_IE_ACD_REMOVED>{{g, m}}));
  // A deleted row is gone when the module reads the notification: the trigger names its group.
  int n = Member(other, 22, 1);
  ASSERT_NE(ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND), nullptr);
  Exec("delete from cct_acd_groups_records where id=" + S(n));
  a = ExpectPassingGroupChanges(cc_, CCD_ACD_RECORDS_CHANGED_IND);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_REMOVED>(a, CC_IE_ACD_REMOVED), (std::vector<CC_S_IE_ACD_REMOVED>{{other, n}}));
}

TEST_F(CcdAcdTest, GroupChangesSendTheCurrentRowAndADeleteRemovesTheGroup) {
  int g = Group("g");
  GlobalData(cc_);
  ASSERT_NE(Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND), nullptr);
  ASSERT_NE(Expect(cc_, CCD_ACD_RECORDS_CHANGED_IND), nullptr);
  // A change event may reach the module late (the insert's after the global data, the update's
  // after the next change): the module then sends the row as it is by then, so a change shows
  // first in the first message that carries it, after any that still show an earlier state.
  auto NextGroupChange = [this](const std::function<bool(KerMess*)>& shows) {
    KerMess* m = Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND);
    while (m && !shows(m)) m = Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND);
    return m;
  };
  Exec("update cct_acd_groups set trytimeout=9000, flags_wait_operator=true where id=" + S(g));
  KerMess* a = NextGroupChange([](KerMess* m) {
    auto rows = All<CC_S_IE_ACD_GROUP>(m, CC_IE_ACD_GROUP);
    return rows.size() == 1 && rows[0].TryTimeOut != 3000;
  });
  ASSERT_NE(a, nullptr);
  auto groups = All<CC_S_IE_ACD_GROUP>(a, CC_IE_ACD_GROUP);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].AcdId, g);
  EXPECT_EQ(groups[0].TryTimeOut, 9000);
  EXPECT_EQ(groups[0].Flags.WAIT_OPERATOR, 1);
  Exec("delete from cct_acd_groups where id=" + S(g));
  a = NextGroupChange([](KerMess* m) { return KerMessFindIe(m, CC_IE_ACD_REMOVED) != nullptr; });
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(All<CC_S_IE_ACD_REMOVED>(a, CC_IE_ACD_REMOVED), (std::vector<CC_S_IE_ACD_REMOVED>{{g, -1}}));
  EXPECT_EQ(KerMessFindIe(a, CC_IE_ACD_GROUP), nullptr);
}

TEST_F(CcdAcdTest, TheVipStepWalksTheApplyingGroupsRowsFromTheHighestPriorityDown) {
  int vips = Group("vips");
  // A chain that loops: g -> a -> b -> a ...; nine steps from g end on a.
  int g = Group("g"), a = Group("a"), b = Group("b");
  Exec("update cct_acd_groups set vips=" + S(a) + " where id=" + S(g));
  Exec("update cct_acd_groups set vips=" + S(b) + " where id=" + S(a));
  Exec("update cct_acd_groups set vips=" + S(a) + " where id=" + S(b));
  int direct = Group("direct");
  Exec("update cct_acd_groups set vips=" + S(vips) + " where id=" + S(direct));
  for (int owner : {vips, a})
    Exec("insert into cct_acd_vips (acdgroupid, priority, time) values (" + S(owner) + ", 20, 6), (" +
         S(owner) + ", 10, 7), (" + S(owner) + ", 30, 5)");
  struct Case {
    const char* name;
    int group, priority;
    CC_S_IE_ACD_VIP want;
  };
  const Case cases[] = {
      {"first level", direct, -1, {30, 6}}, {"second level", direct, 30, {20, 7}},
      {"last level", direct, 20, {10, -1}}, {"stays at the last", direct, 10, {10, -1}},
      {"looping chain", g, -1, {30, 6}},
  };
  uint32_t handle = 700;
  for (const Case& c : cases) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ, 64);
    CC_S_IE_ACD_VIP_TIMEOUT t{c.group, c.priority};
    KerMessAddIe(&m, &t, CC_IE_ACD_VIP_TIMEOUT, sizeof t);
    ++handle;
    KerMessAddIe(&m, &handle, CP_IE_DESTINATION_HANDLE, sizeof handle);
    Send(cc_, m);
    KerMess* r = Expect(cc_, CCD_ACD_ITEM_TIMEOUT_CONF);
    ASSERT_NE(r, nullptr) << c.name;
    uint32_t got = 0;
    memcpy(&got, KerMessFindIe(r, CP_IE_DESTINATION_HANDLE), sizeof got);
    EXPECT_EQ(got, handle) << c.name;
    auto vip = All<CC_S_IE_ACD_VIP>(r, CC_IE_ACD_VIP);
    ASSERT_EQ(vip.size(), 1u) << c.name;
    EXPECT_EQ(vip[0].Priority, c.want.Priority) << c.name;
    EXPECT_EQ(vip[0].TimeToNext, c.want.TimeToNext) << c.name;
  }
  // An unknown group and a truncated field get no answer; the group without rows keeps its level.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ, 64);
  CC_S_IE_ACD_VIP_TIMEOUT unknown{vips + 1000, -1};
  KerMessAddIe(&m, &unknown, CC_IE_ACD_VIP_TIMEOUT, sizeof unknown);
  Send(cc_, m);
  m = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ, 64);
  KerMessAddIe(&m, &unknown, CC_IE_ACD_VIP_TIMEOUT, 4);
  Send(cc_, m);
  m = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ, 64);
  CC_S_IE_ACD_VIP_TIMEOUT bare{Group("bare"), 40};
  KerMessAddIe(&m, &bare, CC_IE_ACD_VIP_TIMEOUT, sizeof bare);
  Send(cc_, m);
  KerMess* r = Expect(cc_, CCD_ACD_ITEM_TIMEOUT_CONF);
  ASSERT_NE(r, nullptr);
  auto vip = All<CC_S_IE_ACD_VIP>(r, CC_IE_ACD_VIP);
  ASSERT_EQ(vip.size(), 1u);
  EXPECT_EQ(vip[0].Priority, 40);
  EXPECT_EQ(vip[0].TimeToNext, -1);
  EXPECT_EQ(cc_.Next(300), nullptr);
}

TEST_F(CcdAcdTest, AConnectorRequestMakesTheSenderTheSubscriberEvenForAnUnknownConnector) {
  int known = Insert("cct_connectors", "name, cacheby, cachecount, cachevalidtime", "'c', 2, 2, 5000");
  GlobalData(cc_);
  ASSERT_NE(Expect(cc_, CCD_ACD_GROUPS_CHANGED_IND), nullptr);
  ASSERT_NE(Expect(cc_, CCD_ACD_RECORDS_CHANGED_IND), nullptr);
  int32_t id = known;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_REQ, 64);
  KerMessAddIe(&m, &id, CC_IE_CONNECTOR_ID, sizeof id);
  Send(cc_, m);
  KerMess* a = Expect(cc_, CCD_GET_CONNECTOR_IND);
  ASSERT_NE(a, nullptr);
  auto props = All<IE_S_CONNECTOR_PROPS>(a, CC_IE_CONNECTOR_PROPS);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].CacheBy, CC_E_CONNECTOR_CACHE_CPN);
  EXPECT_EQ(props[0].CacheCount, 2);
  EXPECT_EQ(props[0].CacheValidTime, 5000);
  id = known + 1000;
  m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_REQ, 64);
  KerMessAddIe(&m, &id, CC_IE_CONNECTOR_ID, sizeof id);
  Send(other_, m);
  // Once the other object is the subscriber, a changed row's settings go to it, not to call control.
  KerMess* seen = nullptr;
  for (int i = 1; i < 60 && !seen; ++i) {
    Exec("update cct_connectors set cachevalidtime=" + S(5000 + i) + " where id=" + S(known));
    seen = other_.Next(500);
  }
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Id, CCD_GET_CONNECTOR_IND);
  // Every notification before the switch went to call control; none carried the unknown id.
  for (KerMess* n; (n = cc_.Next(0));) {
    EXPECT_EQ(n->Id, CCD_GET_CONNECTOR_IND);
    int32_t got = 0;
    memcpy(&got, KerMessFindIe(n, CC_IE_CONNECTOR_ID), sizeof got);
    EXPECT_EQ(got, known);
  }
}

TEST_F(CcdAcdTest, TheCacheCountOfABoundConnectorIsWrittenBack) {
  Exec("insert into cct_connectors_bound (id, nodeid, cachecount) values (5, 1, 0)");
  auto cache = [&](int32_t id, int32_t count, bool withCount = true) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_CONNECTOR_CACHE_IND, 64);
    KerMessAddIe(&m, &id, CC_IE_CONNECTOR_ID, sizeof id);
    if (withCount) KerMessAddIe(&m, &count, CC_IE_CONNECTOR_CACHE_COUNT, sizeof count);
    Send(cc_, m);
  };
  cache(6, 9);  // bound nowhere: nothing to write
  cache(5, 3, false);
  cache(5, 2);
  ASSERT_TRUE(
      Eventually([&] { return Value("select cachecount from cct_connectors_bound where id=5") == "2"; }));
  EXPECT_EQ(Value("select count(*) from cct_connectors_bound"), "1");
}

}  // namespace
