// Call control against the real routing and data modules: CP and CC on the telephony bench, the
// bench's DB double handing every CCR and CCD request to a "DBItf" thread on the test cluster that
// serves them with CCR and CCD, the rows written with SQL. Only charging's credit answer stays a
// stand-in (its module comes later).
#include "zrlib/call/cc/tests/CcRealDbFixture.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, CcrModuleDesc());
  ApiDbItfModuleRegister(itf, CcdModuleDesc());
}

namespace {

using ccrealdb::CcRealDbTest;
using cpbench::CpBench;
using cpbench::Msg;

// Port 7 routes out to a number router, its row to a user, the user's one station to port 8, and
// port 8 rings: one destination list with the sub-fields in their order and the default ring
// pattern, as with the scripted module, and the leg properties of port 8.
TEST_F(CcRealDbTest, AUsersStationsPortIsOfferedInOneDestinationListFromTheRealModules) {
  int user = Insert("cct_users", "name", "'u'");
  int router = Insert("cct_routers", "name, routertype, defaultdest_type, defaultdest_id",
                      "'r', " + S(CC_E_RT_CALLED_NUMBER) + ", " + S(CC_E_DEST_TYPE_DISABLED) + ", 0");
  Insert("cct_routers_number", "routerid, prefixnum, digitsafter, priority, dest_type, dest_id, tone",
         S(router) + ", '200', 0, 1, " + S(CC_E_DEST_TYPE_USER) + ", " + S(user) + ", -1");
  int out = Props("outdest_type, outdest_id", S(CC_E_DEST_TYPE_ROUTER) + ", " + S(router));
  Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) + "), (8, null)");
  int station = Insert("cct_stations", "name, userid, active, owner_portid, contact_scheme, contact_pinfo",
                       "'desk', " + S(user) + ", true, 8, 0, '201'");
  // Port 8 is logged in through CP and CC like port 7 below; the rows of both come from CCD.
  for (int32_t port : {8, 7}) {
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, uint32_t(port)));
    ASSERT_TRUE(Until([&] {
      return b->db.Count(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_REQ) >= 1 &&
             b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP) >= (port == 8 ? 1u : 2u);
    }));
  }
  EXPECT_EQ(db_->Value("select count(*) from cct_port_infos where id in (7, 8)"), "2");

  std::vector<int32_t> fields;
  IE_S_RING_PATTERN ring{};
  IE_S_CALL_LEG_PROPERTIES leg{};
  bool haveLeg = false;
  int32_t virtAddr = -1;
  std::string called;
  b->onFork = [&](CpCon*, KerMess* m) {
    void* d = KerMessFindIe(m, CP_IE_DESTINATION);
    for (void* c = d ? KerIeFirstChild(d) : nullptr; c; c = KerIeNextChild(d, c)) {
      fields.push_back(KerIeHeader(c)->Type);
      if (KerIeHeader(c)->Type == CC_IE_RING_PATTERN && KerIeHeader(c)->Len == int32_t(sizeof ring))
        memcpy(&ring, c, sizeof ring);
      if (KerIeHeader(c)->Type == IE_PS_VIRT_ADDR) memcpy(&virtAddr, c, sizeof virtAddr);
      if (KerIeHeader(c)->Type == CP_IE_CALLED_ADDRESS)
        called = static_cast<char*>(c) + sizeof(CP_CALL_ADDRESS_ATTR);
      if (KerIeHeader(c)->Type == CP_IE_CALL_LEG_PROPERTIES && KerIeHeader(c)->Len == int32_t(sizeof leg)) {
        memcpy(&leg, c, sizeof leg);
        haveLeg = true;
      }
    }
  };
  uint32_t cr = b->AllocCr();
  b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "200"));
  ASSERT_TRUE(Until([&] { return b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ) >= 1; }));
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  ASSERT_TRUE(Until([&] { return !b->forks.empty(); })) << "asked: " << Requested().size();
  EXPECT_EQ(Requested(), (std::vector<std::pair<int32_t, int32_t>>{{CC_E_DEST_TYPE_ROUTER, router},
                                                                   {CC_E_DEST_TYPE_USER, user},
                                                                   {CC_E_DEST_TYPE_STATION, station},
                                                                   {CC_E_DEST_TYPE_PORT, 8}}));
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(b->forks[0].second, 1u);
  ASSERT_FALSE(fields.empty());
  // The scripted module's fields in their order, with what the real port and station rows add
  // (the port's CAC, hold tone, destination info, leg properties and sending complete).
  const std::vector<int32_t> order = {
      CP_IE_DESTINATION_HANDLE, CP_IE_CALL_TYPE,        IE_PS_VIRT_ADDR,      CP_IE_CAC_INFO,
      CP_IE_CALLED_ADDRESS,     CP_IE_CALLING_ADDRESS,  CP_IE_ORIGIN_ADDRESS, CP_IE_TONE_HOLD_ENABLE,
      CC_IE_DEST_INFO,          CP_IE_ROUTED_NUM_COUNT, CC_IE_RING_PATTERN,   CP_IE_CALL_LEG_PROPERTIES,
      AOC_IE_CALL_REF,          CP_IE_SENDING_COMPLETE};
  EXPECT_EQ(fields, order);
  const std::vector<int32_t> scripted = {
      CP_IE_DESTINATION_HANDLE, CP_IE_CALL_TYPE,       IE_PS_VIRT_ADDR,
      CP_IE_CALLED_ADDRESS,     CP_IE_CALLING_ADDRESS, CP_IE_ORIGIN_ADDRESS,
      CP_IE_ROUTED_NUM_COUNT,   CC_IE_RING_PATTERN,    AOC_IE_CALL_REF};
  std::vector<int32_t> common;
  std::copy_if(fields.begin(), fields.end(), std::back_inserter(common),
               [&](int32_t f) { return std::find(scripted.begin(), scripted.end(), f) != scripted.end(); });
  EXPECT_EQ(common, scripted);
  EXPECT_EQ(virtAddr, 8);
  EXPECT_EQ(called, "201");  // the station's own number
  EXPECT_EQ(ring.Id, -1);
  EXPECT_EQ(ring.Repeat, 1);
  EXPECT_EQ(ring.Delays0[0], 1000);
  EXPECT_EQ(ring.Delays0[1], 3000);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND), 1u);

  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  // Port 8's leg properties as the routing module converts them: its defaults.
  ASSERT_TRUE(haveLeg);
  EXPECT_EQ(leg.NoAnswerTOut, 180000);
}

// The same way to a user that is not there: the module answers with the address only, the routing
// ends, CP disconnects port 7 and nothing is left once the port has released.
TEST_F(CcRealDbTest, ARouteToAMissingUserEndsTheCallAndLeavesNothingBehind) {
  int user = 4711;
  int router = Insert("cct_routers", "name, routertype, defaultdest_type, defaultdest_id",
                      "'r', " + S(CC_E_RT_CALLED_NUMBER) + ", " + S(CC_E_DEST_TYPE_DISABLED) + ", 0");
  Insert("cct_routers_number", "routerid, prefixnum, digitsafter, priority, dest_type, dest_id, tone",
         S(router) + ", '200', 0, 1, " + S(CC_E_DEST_TYPE_USER) + ", " + S(user) + ", -1");
  int out = Props("outdest_type, outdest_id", S(CC_E_DEST_TYPE_ROUTER) + ", " + S(router));
  Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) + "), (8, null)");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
  ASSERT_TRUE(Until([&] { return b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP) >= 1; }));
  uint32_t cr = b->AllocCr();
  b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "200"));
  ASSERT_TRUE(Until([&] {
    return b->port.Count(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ) +
               b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ) >=
           1;
  }));
  EXPECT_EQ(Requested(), (std::vector<std::pair<int32_t, int32_t>>{{CC_E_DEST_TYPE_ROUTER, router},
                                                                   {CC_E_DEST_TYPE_USER, user}}));
  EXPECT_TRUE(b->forks.empty());
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->Settle();
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
}

}  // namespace

namespace {

// The ACD lists come from the real CCD module once CC asks for global data: group 7's two members
// make two users (the users dump on standard output), their presence follows the users' Status
// column, and a deleted membership row takes its user away.
TEST_F(CcRealDbTest, AcdMembersAndTheirPresenceComeFromTheTables) {
  // Presence events need an active profile id other than 0; -1 names none.
  Exec(
      "insert into cct_users (id, name, status, activeprofileid) values (11, 'm1', 0, -1), (12, 'm2', 0, "
      "-1)");
  int group = Insert("cct_acd_groups", "name, allocstrategy, flags_next_call_reject, trytimeout",
                     "'g', 0, true, 3000");
  Insert("cct_acd_groups_records", "acdgroupid, userid, priority, flags_active", S(group) + ", 11, 1, true");
  int m2 = Insert("cct_acd_groups_records", "acdgroupid, userid, priority, flags_active",
                  S(group) + ", 12, 2, true");
  auto user = [&](int32_t id) { return static_cast<CcAcdUser*>(KerAvlFind(&cc->AcdTrees[2], &id)); };
  testing::internal::CaptureStdout();
  // CC asked for global data before the module was there: it asks again.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ, 64), itf_.load(), b->ccHandle);
  ASSERT_TRUE(Until([&] {
    CcAcdUser* a = user(11);
    CcAcdUser* c = user(12);
    return a && c && a->Status == CC_E_USER_STATUS_ONLINE && c->Status == CC_E_USER_STATUS_ONLINE;
  }));
  auto* g = static_cast<CcAcdGroup*>(KerHashFind(&cc->AcdGroupTable, &group));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Flags.NEXT_CALL_REJECT, 1);
  EXPECT_EQ(g->TryTimeOut, 3000);
  Exec("update cct_users set status=1 where id=12");
  ASSERT_TRUE(Until([&] { return user(12)->Status == CC_E_USER_STATUS_OFFLINE; }));
  Exec("delete from cct_acd_groups_records where id=" + S(m2));
  ASSERT_TRUE(Until([&] { return user(12) == nullptr; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Acd users: 11,12\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Acd users: 11\n", out.find("Acd users: 11,12\n")), std::string::npos) << out;
}

}  // namespace
