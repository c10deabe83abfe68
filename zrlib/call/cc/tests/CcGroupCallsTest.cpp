// Calls to group destinations through the real CP, CC, CCR and CCD on the telephony bench with the
// real destination fork: port 7 calls out to a ring group, a ring table, a bundle, a set or a switch
// router whose members are ports 8-10 (11 the default), the legs' CP_SETUP_REQs reach the bench's
// port stack, and destination timers run on virtual time.
#include "zrlib/call/cc/tests/CcRealDbFixture.h"

namespace {

using ccrealdb::CcRealDbTest;
using cpbench::CpBench;
using cpbench::Msg;

class CcGroupCallsTest : public CcRealDbTest {
 protected:
  CcGroupCallsTest() { realFork_ = true; }

  static uint32_t Word(KerMess* m, int32_t ie) { return cpbench::SwitchModel::Word(m, ie); }
  // Port 7 routes out to dest; ports 8-11 have rows and all five are logged in.
  void Ports(int32_t type, int id) {
    int out = Props("outdest_type, outdest_id", S(type) + ", " + S(id));
    Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) +
         "), (8, null), (9, null), (10, null), "
         "(11, null)");
    LoginPorts({7, 8, 9, 10, 11});
  }
  // A call from port 7; returns its call reference.
  uint32_t Call() {
    uint32_t cr = b->AllocCr();
    size_t asked = b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "200"));
    EXPECT_TRUE(Until([&] { return b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ) > asked; }));
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 2}));
    return cr;
  }
  // The legs offered to a port, in order: their call references.
  std::vector<uint32_t> LegsTo(int32_t port) {
    std::vector<uint32_t> out;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ))
      if (int32_t(Word(m, IE_PS_VIRT_ADDR)) == port) out.push_back(Word(m, CP_IE_CR));
    return out;
  }
  size_t Legs() { return b->port.Count(KER_MESS_GROUP_CP, CP_SETUP_REQ); }
  // The leg was told to go (a disconnect, or a release for one that had not rung).
  bool Cleared(uint32_t leg) {
    for (uint16_t id : {CP_DISCONNECT_REQ, CP_RELEASE_REQ})
      for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
        if (Word(m, CP_IE_CR) == leg) return true;
    return false;
  }
  void FromPort(uint16_t id, uint32_t cr) {
    b->port.Send(Msg(KER_MESS_GROUP_CP, id).U32(CP_IE_CR, cr));
    b->Settle();
  }
  void Alert(int32_t port) {
    auto legs = LegsTo(port);
    ASSERT_FALSE(legs.empty());
    FromPort(CP_ALERTING_IND, legs.back());
  }
  // Moves virtual time on, then waits for what the routing module answers meanwhile.
  void Advance(uint64_t ms, size_t legsExpected) {
    b->Advance(ms);
    ASSERT_TRUE(Until([&] { return Legs() >= legsExpected; })) << "legs " << Legs();
  }
  void Bundle(const std::string& columns, const std::string& values, int* id) {
    *id = Insert("cct_bundles", "defaultdest_type, defaultdest_id" + columns, "5, 11" + values);
    for (int port : {8, 9, 10})
      Insert("cct_bundles_records", "bundleid, priority, dest_type, dest_id",
             S(*id) + ", " + S(port) + ", 5, " + S(port));
  }
};

TEST_F(CcGroupCallsTest, ARingGroupRingsAllThreeAndTheAnswerClearsTheOthers) {
  int g = Insert("cct_ring_groups", "name", "'g'");
  for (int port : {8, 9, 10})
    Exec("insert into cct_ring_groups_records (ringgroupid, dest_type, dest_id) values (" + S(g) + ", 5, " +
         S(port) + ")");
  Ports(CC_E_DEST_TYPE_RING_GROUP, g);
  uint32_t in = Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 3; }));
  EXPECT_EQ(b->clock.Now(), 0u) << "all three at once";
  for (int port : {8, 9, 10}) ASSERT_EQ(LegsTo(port).size(), 1u) << port;
  for (int port : {8, 9, 10}) Alert(port);
  FromPort(CP_CONNECT_IND, LegsTo(9)[0]);
  EXPECT_TRUE(Cleared(LegsTo(8)[0]));
  EXPECT_TRUE(Cleared(LegsTo(10)[0]));
  EXPECT_FALSE(Cleared(LegsTo(9)[0]));
  (void)in;
}

TEST_F(CcGroupCallsTest, ALinearBundleMovesOnEveryNoAnswerTimeOutThenToItsDefault) {
  int bundle;
  Bundle(", flags_next_no_answer, noanswertimeout", ", true, 4000", &bundle);
  Ports(CC_E_DEST_TYPE_BUNDLE, bundle);
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  ASSERT_EQ(LegsTo(8).size(), 1u);
  Alert(8);
  Advance(3999, 1);
  EXPECT_EQ(Legs(), 1u) << "member 1 rings its whole 4 s";
  EXPECT_FALSE(Cleared(LegsTo(8)[0]));
  Advance(1, 2);
  ASSERT_EQ(LegsTo(9).size(), 1u);
  EXPECT_EQ(b->clock.Now(), 4000u);
  ASSERT_TRUE(Until([&] { return Cleared(LegsTo(8)[0]); })) << "member 1 stops as member 2 rings";
  Alert(9);
  Advance(4000, 3);
  ASSERT_EQ(LegsTo(10).size(), 1u);
  ASSERT_TRUE(Until([&] { return Cleared(LegsTo(9)[0]); }));
  Alert(10);
  Advance(4000, 4);
  ASSERT_EQ(LegsTo(11).size(), 1u) << "the default after the last member";
  EXPECT_EQ(b->clock.Now(), 12000u);
  ASSERT_TRUE(Until([&] { return Cleared(LegsTo(10)[0]); }));
}

// The last member answering inside its no-answer time ends the hunt: neither its running timer nor
// the cancelled members' late final answers, nor the call's end, offer the bundle's default.
TEST_F(CcGroupCallsTest, ALinearBundleAnsweredByItsLastMemberNeverOffersItsDefault) {
  int bundle;
  Bundle(", flags_next_no_answer, noanswertimeout", ", true, 4000", &bundle);
  Ports(CC_E_DEST_TYPE_BUNDLE, bundle);
  uint32_t in = Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  // A cancelled member's station ends its leg as SIP does (487, a normal clearing), after the cancel.
  auto ended = [&](int32_t port) {
    ASSERT_TRUE(Until([&] { return Cleared(LegsTo(port)[0]); }));
    uint32_t leg = LegsTo(port)[0];
    b->port.Send(
        Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, leg).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, leg));
    b->Settle();
  };
  Alert(8);
  Advance(4000, 2);
  ended(8);
  Alert(9);
  Advance(4000, 3);
  ASSERT_EQ(LegsTo(10).size(), 1u);
  ended(9);
  EXPECT_TRUE(LegsTo(11).empty()) << "the default while the last member rings";
  Alert(10);
  b->Advance(2000);
  FromPort(CP_CONNECT_IND, LegsTo(10)[0]);
  b->Advance(10000);
  b->Settle();
  EXPECT_TRUE(LegsTo(11).empty()) << "the default while the call is answered";
  b->port.Send(
      Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, in).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
  b->Settle();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND)
                   .U32(CP_IE_CR, LegsTo(10)[0])
                   .Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
  b->Settle();
  b->Advance(10000);
  b->Settle();
  EXPECT_TRUE(LegsTo(11).empty()) << "the default after the call ended";
  EXPECT_EQ(Legs(), 3u);
}

// A busy member hands the call on at once (forwarding on error through the bundle), the bundle data
// coming back with the member's cause; a member that rejects while NEXT_CALL_REJECT is clear ends
// the hunt there.
TEST_F(CcGroupCallsTest, ABusyMemberPassesTheCallToTheNextAtOnce) {
  int bundle;
  Bundle(", flags_next_target_busy", ", true", &bundle);
  Ports(CC_E_DEST_TYPE_BUNDLE, bundle);
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  auto busy = [&](uint32_t leg, int32_t cause) {
    IE_S_CAUSE c{};
    c.Value = cause;
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, leg).Rec(CP_IE_CAUSE, c));
  };
  Alert(8);
  busy(LegsTo(8)[0], CP_E_CAUSE_USER_BUSY);
  ASSERT_TRUE(Until([&] { return LegsTo(9).size() == 1; }));
  EXPECT_EQ(b->clock.Now(), 0u);
  auto fw = b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ);
  ASSERT_EQ(fw.size(), 1u);
  CcrBundleData data;
  ASSERT_TRUE(CcrBundleDataRead(fw[0], &data));
  EXPECT_EQ(data.ActId, 0);
  // A rejecting member: the cause is not one the bundle moves on for, so 10 is never offered.
  Alert(9);
  busy(LegsTo(9)[0], CP_E_CAUSE_CALL_REJECT);
  b->Settle();
  ASSERT_TRUE(Until([&] { return Cleared(LegsTo(9)[0]) || !LegsTo(10).empty(); }));
  EXPECT_TRUE(LegsTo(10).empty());
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ), 1u) << "the reject asks the bundle nothing";
}

TEST_F(CcGroupCallsTest, ARingTableAddsItsSecondRowAfterTheWaitWhileTheFirstRings) {
  int t = Insert("cct_ring_tabs", "name", "'t'");
  Exec("insert into cct_ring_tabs_records (ringtabid, command, dest_type, dest_id, par1) values (" + S(t) +
       ", 1, 5, 8, 0), (" + S(t) + ", 5, 0, 0, 5000), (" + S(t) + ", 1, 5, 9, 0)");
  Ports(CC_E_DEST_TYPE_RING_TAB, t);
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  ASSERT_EQ(LegsTo(8).size(), 1u);
  Alert(8);
  Advance(4999, 1);
  EXPECT_TRUE(LegsTo(9).empty());
  Advance(1, 2);
  ASSERT_EQ(LegsTo(9).size(), 1u);
  EXPECT_EQ(b->clock.Now(), 5000u);
  b->Settle();
  EXPECT_FALSE(Cleared(LegsTo(8)[0])) << "the first row keeps ringing";
}

TEST_F(CcGroupCallsTest, ACyclicBundleGivesFourCallsTheirMembersInTurn) {
  int bundle;
  Bundle(", allocstrategy", ", 1", &bundle);
  Ports(CC_E_DEST_TYPE_BUNDLE, bundle);
  std::vector<int32_t> got;
  for (int i = 0; i < 4; ++i) {
    size_t before = Legs();
    uint32_t in = Call();
    ASSERT_TRUE(Until([&] { return Legs() > before; }));
    KerMess* last = b->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ).back();
    got.push_back(int32_t(Word(last, IE_PS_VIRT_ADDR)));
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, in));
    b->Settle();
  }
  EXPECT_EQ(got, (std::vector<int32_t>{8, 9, 10, 8}));
  EXPECT_EQ(db_->Value("select string_agg(cyclicused::text, ',' order by priority) from cct_bundles_records"),
            "true,false,false");
  // Two calls at once: two members.
  size_t before = Legs();
  Call();
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= before + 2; }));
  auto setups = b->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ);
  EXPECT_NE(Word(setups[before], IE_PS_VIRT_ADDR), Word(setups[before + 1], IE_PS_VIRT_ADDR));
}

TEST_F(CcGroupCallsTest, ASetRingsItsRecordUnderARunningSchedulerAndTheNextWhenItTurns) {
  int s = Insert("cct_sets", "name", "'s'");
  int sched = Insert("db_itf_schedulers", "name, started, negative", "'day', true, false");
  Exec("insert into cct_sets_records (setid, timecond, dest_type, dest_id) values (" + S(s) + ", " +
       S(sched) + ", 5, 8), (" + S(s) + ", null, 5, 9)");
  Ports(CC_E_DEST_TYPE_SET, s);
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  EXPECT_EQ(LegsTo(8).size(), 1u);
  Exec("update db_itf_schedulers set negative=true where id=" + S(sched));
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 2; }));
  EXPECT_EQ(LegsTo(9).size(), 1u);
}

TEST_F(CcGroupCallsTest, ASwitchRoutersActiveParameterMovesTheNextCall) {
  int r = Insert("cct_switch_routers", "pactpar, defaultdest_type, defaultdest_id", "'day', 5, 11");
  Exec("insert into cct_switch_routers_records (routerid, ppar, dest_type, dest_id) values (" + S(r) +
       ", 'day', 5, 8), (" + S(r) + ", 'night', 5, 9)");
  Ports(CC_E_DEST_TYPE_SWITCH_ROUTER, r);
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 1; }));
  EXPECT_EQ(LegsTo(8).size(), 1u);
  Exec("update cct_switch_routers set pactpar='night' where id=" + S(r));
  Call();
  ASSERT_TRUE(Until([&] { return Legs() >= 2; }));
  EXPECT_EQ(LegsTo(9).size(), 1u);
}

}  // namespace
