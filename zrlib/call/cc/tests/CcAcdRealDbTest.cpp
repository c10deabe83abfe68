// ACD calls through the real CP (its real fork), CC, CCR and CCD on the test cluster: the group,
// its members, VIP rows and phone book are rows, CCD feeds them to CC, CCR answers each call's
// route with the caller's VIP level, and the members' legs reach the bench's port stack (one test
// takes a user's own queue instead). Port 7 calls; member n (user n) has one station on port n - 3
// (11 on 8, 12 on 9).
#include <set>

#include "zrlib/call/cc/tests/CcRealDbFixture.h"
#include "zrlib/call/cp/CpInternal.h"
#include "zrlib/db/db/DbItfInternal.h"

namespace {

using ccrealdb::CcRealDbTest;
using cpbench::CpBench;
using cpbench::Msg;

class CcAcdRealDbTest : public CcRealDbTest {
 protected:
  CcAcdRealDbTest() { realFork_ = true; }

  int group = -1;

  static uint32_t Word(KerMess* m, int32_t ie) { return cpbench::SwitchModel::Word(m, ie); }

  // Group columns and values beyond its name, then its members (user ids, priorities by order).
  void Group(const std::string& columns, const std::string& values, const std::vector<int32_t>& members) {
    group = Insert("cct_acd_groups", "name" + columns, "'acd'" + values);
    for (size_t i = 0; i < members.size(); i++) {
      int32_t u = members[i];
      Exec("insert into cct_users (id, name, status, activeprofileid) values (" + S(u) + ", 'm" + S(u) +
           "', 0, -1)");
      Insert("cct_stations", "name, userid, active, owner_portid, contact_scheme, contact_pinfo",
             "'s" + S(u) + "', " + S(u) + ", true, " + S(u - 3) + ", 0, '7" + S(u) + "'");
      Insert("cct_acd_groups_records", "acdgroupid, userid, priority, flags_active",
             S(group) + ", " + S(u) + ", " + S(int(i) + 1) + ", true");
    }
    int out = Props("outdest_type, outdest_id", S(CC_E_DEST_TYPE_ACD_GROUP) + ", " + S(group));
    Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) + "), (8, null), (9, null)");
    LoginPorts({7, 8, 9});
    // CC asked for global data before the module was there: it asks again, and every member is
    // ONLINE before the first call.
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ, 64), itf_.load(), b->ccHandle);
    ASSERT_TRUE(Until([&] {
      if (!KerHashFind(&cc->AcdGroupTable, &group)) return false;
      for (int32_t u : members) {
        auto* a = static_cast<CcAcdUser*>(KerAvlFind(&cc->AcdTrees[2], &u));
        if (!a || a->Status != CC_E_USER_STATUS_ONLINE) return false;
      }
      return true;
    }));
  }
  // The caller's phone book 900 holds "401"; the group's one VIP row (priority 10) names it.
  // Callers outside it step up after `time` seconds (-1: never).
  void VipRow(int time) {
    Exec("insert into cct_global (id) values (1)");
    Exec("insert into cct_acd_vips (acdgroupid, priority, phonebook, time) values (" + S(group) +
         ", 10, 900, " + S(time) + ")");
    Exec("insert into data_telnums (parenttabid, contact_scheme, contact_pinfo) values (900, 0, '401')");
  }

  // A call from port 7 by `calling`; returns once its ACD item is in the group's queue.
  uint32_t Call(const char* calling) {
    uint32_t cr = Place(calling);
    EXPECT_TRUE(Until([&] { return Item(cr) != nullptr; })) << "call " << cr << " in no queue";
    return cr;
  }
  // A call from port 7 by `calling`, once CC has asked its first route.
  uint32_t Place(const char* calling) {
    uint32_t cr = b->AllocCr();
    size_t asked = b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
    b->port.Send(
        CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "700").Addr(CP_IE_CALLING_ADDRESS, calling));
    EXPECT_TRUE(Until([&] { return b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ) > asked; }));
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 2}));
    return cr;
  }
  // The member's (or user's) leg rings and answers, and the caller's port confirms the connect.
  void Answer(uint32_t cr, uint32_t leg) {
    FromPort(Msg(KER_MESS_GROUP_CP, CP_ALERTING_IND).U32(CP_IE_CR, leg));
    FromPort(Msg(KER_MESS_GROUP_CP, CP_CONNECT_IND).U32(CP_IE_CR, leg));
    ASSERT_TRUE(Until([&] {
      for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_CONNECT_REQ))
        if (Word(m, CP_IE_CR) == cr) return true;
      return false;
    }));
    FromPort(Msg(KER_MESS_GROUP_CP, CP_CONNECT_CONF).U32(CP_IE_CR, cr));
  }
  // CP was told the call waits and has asked for its next destination; CC's destination lists
  // (each takes a new reference) then stay as they are over settled rounds.
  void ExpectTheQuestionUnanswered(uint32_t cr) {
    ASSERT_TRUE(Until([&] {
      CpCon* con = CpConFind(b->ctx, cr);
      return con && (con->ClearFlags & CP_CLEAR_EXPECT_NEXT_DEST) &&
             !(con->ClearFlags & CP_CLEAR_NEXT_DEST_TO_ASK);
    })) << "CP has not asked";
    EXPECT_EQ(CpConFind(b->ctx, cr)->State, CP_E_CON_STATE_IN_CALL_ALERTING) << "the caller hears ringing";
    const int32_t lists = cc->NextReference;
    const size_t cpSeen = b->sw.Total() + b->port.Total();
    for (int i = 0; i < 5; i++) b->Settle();
    EXPECT_EQ(cc->NextReference, lists) << "CC kept answering CP's question";
    EXPECT_EQ(b->sw.Total() + b->port.Total(), cpSeen);
  }
  CcAcdItem* Item(uint32_t cr) {
    struct Arg {
      uint32_t tid;
      CcAcdItem* out;
    } arg{cr, nullptr};
    KerHashForEach(
        &cc->DestTable,
        [](void* item, void* p) {
          auto* n = static_cast<CcDest*>(item);
          auto* a = static_cast<Arg*>(p);
          if (n->Tcon && n->Tcon->Tid == a->tid && n->AcdItem) a->out = n->AcdItem;
        },
        &arg);
    return arg.out;
  }
  std::string H(uint32_t cr) {
    CcAcdItem* i = Item(cr);
    return i ? std::to_string(i->Handle) : "?";
  }
  // The legs offered to a port, in order: their call references.
  std::vector<uint32_t> LegsTo(int32_t port) {
    std::vector<uint32_t> out;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ))
      if (int32_t(Word(m, IE_PS_VIRT_ADDR)) == port) out.push_back(Word(m, CP_IE_CR));
    return out;
  }
  void FromPort(Msg& m) {
    b->port.Send(m);
    b->Settle();
  }
  // The caller hangs up; CP's release of each leg it clears is confirmed as a port stack does.
  void Hangup(uint32_t cr) {
    FromPort(
        Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
    FromPort(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
    ReleaseClearedLegs();
  }
  // A member's leg ends from its side with cause.
  void LegEnds(uint32_t leg, int32_t cause) {
    FromPort(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, leg).Cause(cause));
    FromPort(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, leg));
  }
  // Every leg CP told to disconnect is released by its port.
  void ReleaseClearedLegs() {
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ)) {
      uint32_t leg = Word(m, CP_IE_CR);
      if (released_.insert(leg).second) FromPort(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, leg));
    }
  }
  std::string LastGroupLine(const std::string& out) {
    const std::string head = "Acd group " + S(group) + ": ";
    size_t at = out.rfind(head);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  // Returns once the thread h has let go of every message it took before now. An echo is one
  // message that the answering thread and the bench's driver each still hold a moment after the
  // answer was counted. This one goes with a reference of the test's own: once only that is left,
  // h and the driver have let go of it, and of every message they took before it.
  void LetGo(KER_T_HANDLE h) {
    KerMess* echo = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0);
    KerMessAddRef(echo);
    KerMessSendFrom(echo, h, b->driver.handle);
    EXPECT_TRUE(Eventually([&] { return echo->RefCount.load() == 1; }))
        << "the echo through " << h << " is held";
    KerMessRelease(echo);
  }
  // The DB side at rest: its thread has handed on what it took, no request waits for a worker, and
  // no worker holds one but the change listener, which holds its own for as long as it listens.
  void DbAtRest() {
    LetGo(itf_.load());
    DbItf* itf = s_itf;
    EXPECT_TRUE(Eventually([&] {
      uint32_t running = itf->Running.load();
      uint32_t idle = itf->IdleCount.load();
      return itf->Running.load() == running && running - idle == 1 && itf->OwnWaiting.load() == 0 &&
             itf->Waiting.Empty();
    })) << "the DB side is busy";
  }
  // The bench and the DB side at rest. A settle does not reach the DB side, whose timer ticks and
  // answers run on workers of its own: after the last hang-up CC may still wait for an answer, and
  // the call's connection goes only once it has come. Each is brought to rest, and the legs CP
  // clears meanwhile are released, until CC asks the DB side nothing new.
  void AtRest() {
    for (int round = 0; round < 100; round++) {
      size_t asked = b->db.Sequence().size();
      size_t legs = released_.size();
      b->Settle();
      DbAtRest();
      b->Settle();
      ReleaseClearedLegs();
      if (b->db.Sequence().size() == asked && released_.size() == legs) break;
    }
  }
  // The process's live messages with everything at rest and the doubles' records let go. A settle
  // ends when every thread has answered its echo, not when the last echoes are gone.
  int64_t SettledLiveCount() {
    AtRest();
    for (cpbench::Double* d : b->All()) d->Clear();
    LetGo(b->cpHandle);
    LetGo(b->ccHandle);
    for (cpbench::Double* d : b->All())
      if (d != &b->driver) LetGo(d->handle);
    return KerMessLiveCount();
  }

  std::set<uint32_t> released_;
};

// One member: the first call rings him and the second waits. CP, told the second call waits, asks
// for its next destination; CC gives no answer, as nothing new has come (no timer expired, nothing
// to cancel). An answer with only the wait mark would make CP ask again at once, each round a new
// list reference, for as long as the call waited. The waiting call still reaches the member once
// the first one ends.
TEST_F(CcAcdRealDbTest, AWaitingCallsNextDestinationQuestionGetsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(Group(", allocstrategy, flags_wait_operator", ", 0, true", {11}));
  uint32_t first = Call("400");
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 1; }));
  uint32_t second = Call("402");
  ASSERT_TRUE(Until([&] { return Item(second)->State == CC_ACD_ITEM_QUEUED; }));
  ASSERT_NO_FATAL_FAILURE(ExpectTheQuestionUnanswered(second));
  Hangup(first);
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 2; })) << "the waiting call reaches the member";
  EXPECT_EQ(Item(second)->State, CC_ACD_ITEM_TRYING);
  Hangup(second);
}

// The same for a call waiting in a busy user's own queue (QUEUE and QUEUE_ALERT YES, one waiting
// call): the user answered the first call, the second waits, and it reaches the user's station once
// the first call ends.
TEST_F(CcAcdRealDbTest, ACallWaitingInAUsersQueueLeavesTheQuestionUnansweredToo) {
  int queue = Props("flags_queue, flags_queue_alert, queuemaxitems, queuemaxtime", "2, 2, 1, 8000");
  Exec("insert into cct_users (id, name, propertiesid) values (15, 'u15', " + S(queue) + ")");
  Insert("cct_stations", "name, userid, active, owner_portid, contact_scheme, contact_pinfo",
         "'s15', 15, true, 8, 0, '715'");
  int out = Props("outdest_type, outdest_id", S(CC_E_DEST_TYPE_USER) + ", 15");
  Exec("insert into cct_ports (id, propertiesid) values (7, " + S(out) + "), (8, null)");
  LoginPorts({7, 8});
  uint32_t first = Place("400");
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(Answer(first, LegsTo(8)[0]));
  uint32_t second = Place("402");
  ASSERT_NO_FATAL_FAILURE(ExpectTheQuestionUnanswered(second));
  EXPECT_EQ(LegsTo(8).size(), 1u) << "the busy user's station is not rung";
  Hangup(first);
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 2; })) << "the waiting call reaches the user";
  Hangup(second);
}

// One member and a VIP row whose phone book holds "401": two calls make the ringing one and the
// waiting one, two more wait behind, and "401" goes to the head of the queue.
TEST_F(CcAcdRealDbTest, ACallerInTheVipRowsPhoneBookGoesToTheHeadOfTheQueue) {
  ASSERT_NO_FATAL_FAILURE(Group(", allocstrategy, flags_wait_operator", ", 0, true", {11}));
  VipRow(-1);
  testing::internal::CaptureStdout();
  uint32_t c1 = Call("400");
  uint32_t c2 = Call("402");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(LastGroupLine(out),
            "Acd group " + S(group) + ": Try[" + H(c1) + "](V:1,P:256), Que[" + H(c2) + "](V:2,P:512)");
  uint32_t c3 = Call("403");
  uint32_t c4 = Call("404");
  testing::internal::CaptureStdout();
  uint32_t c5 = Call("401");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(LastGroupLine(out), "Acd group " + S(group) + ": Que[" + H(c5) + "](V:1,P:128), Try[" + H(c1) +
                                    "](V:1,P:256), Que[" + H(c2) + "](V:2,P:512), Que[" + H(c3) +
                                    "](V:3,P:768), Que[" + H(c4) + "](V:4,P:1024)");
  EXPECT_EQ(Item(c5)->VipPriority, 10);
  for (uint32_t cr : {c2, c3, c4}) EXPECT_EQ(Item(cr)->VipPriority, -1) << cr;
  for (uint32_t cr : {c1, c2, c3, c4, c5})
    EXPECT_EQ(Item(cr)->VipTimer, nullptr) << "no VIP step without a Time: " << cr;
  EXPECT_EQ(LegsTo(8).size(), 1u);
  for (uint32_t cr : {c1, c2, c3, c4, c5}) Hangup(cr);
}

// Every part of the ACD that holds something while calls come and go: a reject (the reject set), a
// busy member (his rest), an answered call (ACTIVE), waiting calls with their longest stay and VIP
// steps asked of CCD, a VIP caller offered first when the rest ends, and callers hanging up while
// waiting, while ringing and while answered. Once every call has ended no item, ACD user state,
// queue user, waiter or timer is left and the kernel's messages are back to their count at the
// start; with the memberships gone no ACD user is left either.
TEST_F(CcAcdRealDbTest, AfterEveryCallHasEndedTheAcdHoldsNothing) {
  ASSERT_NO_FATAL_FAILURE(
      Group(", allocstrategy, flags_next_call_reject, flags_wait_operator, trytimeout, maxtimeout",
            ", 0, true, true, 1000, 60000", {11, 12}));
  VipRow(5);
  // What the bench holds before the first call: the DB thread keeps messages and a timer of its own.
  const int64_t liveAtStart = SettledLiveCount();
  const size_t armedAtStart = b->clock.Armed();
  uint32_t c1 = Call("400");
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 1; }));
  LegEnds(LegsTo(8)[0], CP_E_CAUSE_CALL_REJECT);
  ASSERT_TRUE(Until([&] { return LegsTo(9).size() == 1; })) << "the reject rings the next member";
  ASSERT_NO_FATAL_FAILURE(Answer(c1, LegsTo(9)[0]));
  ASSERT_TRUE(Until([&] { return Item(c1) && Item(c1)->State == CC_ACD_ITEM_ACTIVE; }));
  uint32_t c2 = Call("402");
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 2; }));
  LegEnds(LegsTo(8)[1], CP_E_CAUSE_USER_BUSY);
  ASSERT_TRUE(Until([&] { return Item(c2)->State == CC_ACD_ITEM_QUEUED; })) << "member 11 rests";
  uint32_t c3 = Call("401");
  uint32_t c4 = Call("403");
  EXPECT_NE(Item(c2)->VipTimer, nullptr);
  EXPECT_NE(Item(c2)->MaxTimer, nullptr);
  // The rest ends after 1000 ms: the VIP caller is offered first.
  b->Advance(1000);
  ASSERT_TRUE(Until([&] { return LegsTo(8).size() == 3; }));
  EXPECT_EQ(Item(c3)->State, CC_ACD_ITEM_TRYING);
  // The others' VIP step at 5 s: CCD answers with the row's level.
  b->Advance(4000);
  ASSERT_TRUE(Until([&] { return Item(c2)->VipPriority == 10 && Item(c4)->VipPriority == 10; }));
  Hangup(c4);  // waiting
  Hangup(c3);  // ringing member 11
  Hangup(c1);  // answered by member 12
  Hangup(c2);  // waiting or offered by now
  ReleaseClearedLegs();
  b->Advance(1000);  // any rest started meanwhile
  AtRest();

  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
  auto* g = static_cast<CcAcdGroup*>(KerHashFind(&cc->AcdGroupTable, &group));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Queue.count, 0u);
  for (int32_t id : {11, 12}) {
    auto* u = static_cast<CcAcdUser*>(KerAvlFind(&cc->AcdTrees[2], &id));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->State, CC_ACD_USER_IDLE) << id;
    EXPECT_EQ(u->RestTimer, nullptr) << id;
    EXPECT_EQ(u->TryingHandle, -1) << id;
    EXPECT_EQ(u->ReservedHandle, -1) << id;
  }
  EXPECT_EQ(cc->QueueUserTable.Count, 0u);
  EXPECT_EQ(cc->QueueHookTable.Count, 0u);
  EXPECT_EQ(cc->RuUserTable.Count, 0u);
  EXPECT_EQ(b->clock.Armed(), armedAtStart) << "a timer is left";
  EXPECT_EQ(SettledLiveCount(), liveAtStart);

  testing::internal::CaptureStdout();
  Exec("delete from cct_acd_groups_records where acdgroupid=" + S(group));
  ASSERT_TRUE(Until([&] { return cc->AcdTrees[2].count == 0; }));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Acd users empty\n"), std::string::npos);
}

}  // namespace
