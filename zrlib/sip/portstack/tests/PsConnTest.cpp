// Connections of a logged-in port on the fixture stack: call references from the CP double, held
// messages, and the channel state machine against a switch double that answers group 48.
#include <algorithm>

#include "zrlib/sip/portstack/tests/PsFixture.h"

using namespace pstest;

namespace {

// The address the CP double hands out in its login response and the one the setup messages name.
// Both must agree, because the tests look the port up with stack.Port(kPort).
constexpr PS_T_VIRT_ADDR kPort = 4097;

// Brings one port through login before a test body starts, with doubles that answer by themselves.
// A test changes an answer through the three flags, which must be set before the request they
// concern goes out.
class PsConnTest : public PsKernelTest {
 protected:
  // When false, CP_CPM_CR_ALLOC_IND stays unanswered, so the connection keeps its messages until
  // the test calls AnswerCr itself.
  bool answerCr = true;
  // While true, SwAnswer drops out before replying. The request is still recorded by the double,
  // so a test can fetch it later and answer it late.
  bool holdSw = false;
  // Turns the resume confirmation into one that carries a cause in place of a channel.
  bool refuseResume = false;

  // The answer handlers go in before the first login message is sent, since the port can reach the
  // logged-in state only with the CP double's response.
  void SetUp() override {
    PsKernelTest::SetUp();
    cp.answer = [this](KerMess* m) {
      if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
        PS_T_VIRT_ADDR a = kPort;
        KerMessAddIe(&r, &a, IE_PS_VIRT_ADDR, 4);
        KerMessSend(r, m->SrcHandle);
      } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND && answerCr) {
        // Derives the call reference from the request's own reference, so different requests get
        // different values: reference 3 would be answered with 1003.
        AnswerCr(m, 1000 + *static_cast<int32_t*>(KerMessFindIe(m, IE_REFERENCE)));
      }
    };
    sw.answer = [this](KerMess* m) { SwAnswer(m); };
    stack.Run([&] {
      // NewConn takes its memory from calloc, so the destroy operation has to return it with free,
      // and only after PsConnTeardown has finished with the connection.
      stack.ops.ConnDestroy = [](PsConn* c) {
        PsConnTeardown(c);
        free(c);
      };
    });
    // The port, logged in to CP.
    PS_T_VIRT_ADDR a = kPort;
    // Posts to the stack's queue with the protocol double as sender. The configuration text goes
    // with its terminating zero, hence strlen + 1.
    auto send = [&](uint16_t type, const char* cfg = nullptr) {
      KerMess* m = PsPortMsgCreate(type, &a, 64);
      if (cfg) KerMessAddIe(&m, cfg, kConfigIe, uint32_t(strlen(cfg) + 1));
      KerMessSendFrom(m, stack.handle, proto.handle);
    };
    // The four messages walk the port through login, configuration and start in this order.
    // Nothing is awaited between them; the wait at the end of SetUp covers the whole sequence.
    send(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND);
    send(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, "cfg");
    send(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF);
    send(KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
    // The cause map answer is sent in the name of the database double, unlike the protocol
    // messages before it.
    KerMess* maps = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 48);
    KerMessAddIe(&maps, &a, IE_PS_VIRT_ADDR, 4);
    PS_S_COMMON_CAUSE_MAP none{-2, -2};
    KerMessAddIe(&maps, &none, IE_PS_COMMON_CAUSE_MAP, sizeof(none));
    KerMessSendFrom(maps, stack.handle, db.handle);
    // Login completes asynchronously, so the state is polled, and it is read on the stack's
    // thread, which owns the port. If the wait fails, the fatal assertion in SetUp keeps the test
    // body from running.
    ASSERT_TRUE(Eventually([&] {
      bool in = false;
      stack.Run([&] { in = stack.Port(kPort)->CpLogState == APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN; });
      return in;
    }));
  }

  // Copies IE_REFERENCE from the request into the response, which is what lets the stack tell
  // which allocation is being answered, even when the connection has gone meanwhile.
  static void AnswerCr(KerMess* ind, CP_CR cr) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP, 32);
    KerMessAddIeCopy(&r, KerMessFindIe(ind, IE_REFERENCE));
    KerMessAddIe(&r, &cr, CP_IE_CR, 4);
    KerMessSend(r, ind->SrcHandle);
  }
  // The channel double: ALLOC gets channel {7, 8}, FREE its confirmation, RESUME a refusal when
  // asked to refuse; with holdSw nothing is answered.
  void SwAnswer(KerMess* m) {
    if (holdSw) return;
    // With own set the confirmation carries a channel, otherwise a cause with value 12. The call
    // reference is copied from the request so that the stack can find the connection.
    auto reply = [&](uint16_t id, bool own) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_SW, id, 64);
      KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
      if (own) {
        // Upstream is 7 and downstream 8. The two differ so that the media tests can see which
        // direction an object was opened on.
        SW_S_CHANNEL ch{7, 8};
        KerMessAddIe(&r, &ch, SW_IE_OWN_CHANNEL, sizeof(ch));
      } else {
        IE_S_CAUSE cause{};
        cause.Value = 12;
        KerMessAddIe(&r, &cause, CP_IE_CAUSE, sizeof(cause));
      }
      KerMessSend(r, m->SrcHandle);
    };
    // Requests with other ids, such as SW_FREE_SUSPENDED_CHANNEL_REQ, are recorded but get no
    // reply.
    if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ) reply(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, true);
    if (m->Id == KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ)
      reply(KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF, !refuseResume);
    if (m->Id == KER_MESS_ENUM_SW_FREE_CHANNEL_REQ) reply(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, true);
  }
  // Does nothing, because in this fixture the login is answered by the cp.answer handler from
  // SetUp.
  void AnswerLogin(KER_T_HANDLE) override {}

  // Builds a connection on the logged-in port; call it inside stack.Run. A cr of -1 means that no
  // call reference exists yet, so messages wait for one, while another value counts as already
  // assigned. The caller ends the connection with ops.ConnDestroy. The stack, port and reference
  // fields are filled before PsConnInit runs.
  PsConn* NewConn(CP_CR cr) {
    auto* c = static_cast<PsConn*>(calloc(1, sizeof(PsConn)));
    c->Self = c;
    c->Stack = &stack.ctx->Ps;
    c->Port = stack.Port(kPort);
    c->Cr = c->Tid = cr;
    c->ConnType = APIPSCOMMON_E_CON_TYPE_CALL;
    PsConnInit(c);
    return c;
  }
  // Runs an empty task on the stack's thread and waits for it, so that work queued there earlier
  // is done before a test reads the doubles.
  void Sync() {
    stack.Run([] {});
  }
  // Ids of the group SW messages in the order the switch double received them, so a comparison
  // checks sequence as well as content.
  std::vector<uint16_t> SwIds() {
    Sync();
    std::vector<uint16_t> ids;
    for (KerMess* m : sw.Of(KER_MESS_GROUP_SW)) ids.push_back(m->Id);
    return ids;
  }
  // Counts messages the stack posted to itself, which is how channel results are reported. The
  // comparison uses the id alone, without the group.
  size_t SelfCount(uint16_t id) {
    Sync();
    auto all = stack.Self();
    return size_t(std::count(all.begin(), all.end(), id));
  }
};

TEST_F(PsConnTest, MessagesSentBeforeTheCallReferenceGoInOrderWithIt) {
  answerCr = false;
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(-1);
    // The messages are created while the reference is still -1, yet CP must receive them with 500.
    // The reference therefore has to be written into a held message when it is let go, not when it
    // is built.
    for (uint16_t type : {0, 11, 12}) PsConnSendCp(c, PsConnCpMsgCreate(c, type));
    PsConnStartDisconnectTimer(c);  // waits for the call reference
    EXPECT_TRUE(c->Timers[1].StartPending);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND, 1));
  // Has to be checked before AnswerCr, since the answer releases the held messages.
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, 0), 0u);
  AnswerCr(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND), 500);
  // Type 12 was sent last, so once it has arrived the two before it can be read as well.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, 12, 1));
  std::vector<std::pair<int, int32_t>> sent;
  // The double has also recorded login and allocation messages, so the three types under test are
  // picked out by id.
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP))
    if (m->Id == 0 || m->Id == 11 || m->Id == 12)
      sent.emplace_back(m->Id, *static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)));
  EXPECT_EQ(sent, (std::vector<std::pair<int, int32_t>>{{0, 500}, {11, 500}, {12, 500}}));
  stack.Run([&] {
    EXPECT_EQ(c->CrState, APIPSCOMMON_E_CON_CR_STATE_ASSIGNED);
    EXPECT_FALSE(c->Timers[1].StartPending);
    // Assigning the reference also makes the connection findable by it, which later messages from
    // CP depend on.
    EXPECT_EQ(PsStackFindConnByCr(&stack.ctx->Ps, &c->Cr), c);
    stack.ops.ConnDestroy(c);  // detaches the reference
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
}

TEST_F(PsConnTest, ACallReferenceForAConnectionThatWentIsGivenBack) {
  answerCr = false;
  // Sending and destroying happen in one task on the stack's thread, so the allocation's answer
  // cannot be handled before the connection is gone.
  stack.Run([&] {
    PsConn* c = NewConn(-1);
    PsConnSendCpSimple(c, 0);
    stack.ops.ConnDestroy(c);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND, 1));
  AnswerCr(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND), 501);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  // The reference given back must be the 501 from the late answer. If it were merely dropped, it
  // would stay allocated in CP with no connection using it.
  EXPECT_EQ(*static_cast<int32_t*>(
                KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND), CP_IE_CR)),
            501);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, 0), 0u);  // the held message went with the connection
}

TEST_F(PsConnTest, AFreeWhileAllocatingFreesRightAfterTheAllocationAndReportsAfterTheFree) {
  holdSw = true;
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(42);
    PsConnChanAlloc(c);
    PsConnChanFree(c, -1);  // nothing to send yet
  });
  // Exactly one request: the free issued during the allocation is remembered by the connection and
  // does not reach the switch yet.
  EXPECT_EQ(SwIds(), (std::vector<uint16_t>{KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ}));
  KerMess* req = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ);
  void* info = KerMessFindIe(req, SW_IE_CHANNEL_INFO);
  ASSERT_NE(info, nullptr);
  // The select and audio records are nested inside SW_IE_CHANNEL_INFO, so they are looked up as
  // children of that element and not in the message itself.
  auto* select = static_cast<SW_S_CHANNEL_SELECT_INFO*>(KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO));
  auto* audio = static_cast<SW_S_CHANNEL_AUDIO_INFO*>(KerIeFindChild(info, SW_IE_CHANNEL_AUDIO_INFO));
  ASSERT_TRUE(select && audio);
  EXPECT_EQ(select->Type, 2);
  EXPECT_EQ(audio->DtmfMode, 63u);
  // Cleared before the direct call, because SwAnswer would otherwise return at once, and because
  // the free request that follows needs its own confirmation.
  holdSw = false;
  SwAnswer(req);  // the allocation confirmed late
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 1));
  auto* own = static_cast<SW_S_CHANNEL*>(
      KerMessFindIe(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ), SW_IE_OWN_CHANNEL));
  // Upstream 7 shows that the free names the channel delivered by the late confirmation. The
  // connection had no channel to name when PsConnChanFree was called.
  EXPECT_EQ(own->Upstream, 7);
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_FREE) == 1; }));
  // Checked after the free report has arrived, when an allocation report would already have been
  // posted. The owner must not hear of a channel that was given up before it came.
  EXPECT_EQ(SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC), 0u);
  stack.Run([&] { EXPECT_EQ(c->ChanState, APIPSCOMMON_E_CON_CHAN_STATE_FREE); });
}

TEST_F(PsConnTest, ClearingWithAChannelFreesItFirstAndReleasesAfterTheConfirmation) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(43);
    PsConnClrActivate(c);
    PsConnChanAlloc(c);
  });
  // Clearing must find an allocated channel, so the test waits for the allocation report before it
  // starts to clear.
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC) == 1; }));
  stack.Run([&] {
    PsConnSetCauseValue(c, CP_E_CAUSE_NONE);  // a release without a cause carries none
    PsConnStartClearing(c);
  });
  // The release indication is sent after the free has been confirmed. Once it is here, the number
  // of free requests is settled and can be compared without another wait.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ), 1u);
  // CP_E_CAUSE_NONE leads to a missing cause element, not to an element with an empty value.
  EXPECT_EQ(KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), CP_IE_CAUSE), nullptr);
  stack.Run([&] {
    EXPECT_EQ(c->ClrState, APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP);
    EXPECT_EQ(c->ChanState, APIPSCOMMON_E_CON_CHAN_STATE_FREE);
  });
}

TEST_F(PsConnTest, ARefusedResumeIsTriedThreeTimesThenReportedAsAFailedAllocation) {
  refuseResume = true;
  stack.Run([&] {
    PsConn* c = NewConn(44);
    // A suspended reference makes PsConnChanAlloc resume that channel instead of asking for a new
    // one.
    c->SuspendCr = 77;
    PsConnChanAlloc(c);
  });
  // Failure is reported with the same CHANNEL_ALLOC message as success, so its arrival says that
  // the attempt has ended, not that a channel exists.
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC) == 1; }));
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ), size_t(PS_CONN_RESUME_TRIES));
  // After the last refusal the suspended channel is freed once and its reference 77 is detached,
  // so neither stays behind in the switch or in CP.
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ), 1u);
  bool detached = false;
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND))
    detached |= *static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)) == 77;
  EXPECT_TRUE(detached);
}

}  // namespace

namespace {

// Hands CP messages straight to PsConnOnCpMsg instead of through the queue, so their effect on the
// connection can be checked on the next line. The helpers that do so must run inside stack.Run.
class PsConnCallTest : public PsConnTest {
 protected:
  KerMess* CpMsg(PsConn* c, uint16_t type, int32_t holdLevel = 0) {
    KerMess* m = PsConnCpMsgCreate(c, type);
    // Level 0 means that no hold level element is added.
    if (holdLevel) KerMessAddIe(&m, &holdLevel, CP_IE_HOLD_LEVEL, 4);
    return m;
  }
  // PsConnOnCpMsg leaves the message with its caller, so it is released here.
  void OnCp(PsConn* c, uint16_t type, int32_t holdLevel = 0) {
    KerMess* m = CpMsg(c, type, holdLevel);
    PsConnOnCpMsg(c, m);
    KerMessRelease(m);
  }
  // Counts by call reference, because the CP double keeps the messages of earlier rounds and other
  // connections.
  size_t RetrievesFor(CP_CR cr) {
    Sync();
    size_t n = 0;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RETRIEVE_IND))
      n += *static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)) == cr;
    return n;
  }
};

// Holding the second of two members: with hold level 2 the first takes the call over (retrieve
// offered for it, the parked channel attached to it); with 3 there is no partner and slot 21 runs.
TEST_F(PsConnCallTest, HoldingTheSecondMemberHandsTheCallToTheFirstByHoldLevel) {
  for (int32_t level : {2, 3}) {
    std::atomic<int> noPartner{0};
    PsConn *first = nullptr, *second = nullptr;
    // Gives each round its own references: level 2 uses 80 and 81, level 3 uses 90 and 91. The
    // counts of one round then cannot include the other's.
    CP_CR base = 60 + level * 10;
    stack.Run([&] {
      // The operation's lambda captures nothing and reaches the counter through this static
      // pointer. It is set anew in each round because noPartner is a new local each time.
      static std::atomic<int>* counter;
      counter = &noPartner;
      stack.ops.HoldNoPartner = [](PsConn*) {
        counter->fetch_add(1);
        return 1;
      };
      first = NewConn(base);
      second = NewConn(base + 1);
      PsConnJoin(second, first, -1);
      OnCp(second, KER_MESS_ENUM_CP_CP_HOLD_LEVEL_REQ, 1);  // lower: ignored
      // Joining already gave the member level 2, and the request for level 1 must not lower it.
      EXPECT_EQ(second->HoldLevel, 2);
      // The level is sent to the first member but read on the second, which shows that raising it
      // applies to the joined group.
      if (level == 3) OnCp(first, KER_MESS_ENUM_CP_CP_HOLD_LEVEL_REQ, 3);  // the whole group
      EXPECT_EQ(second->HoldLevel, level);
      // The accept response answers a pending hold indication, so that state is set by hand first.
      PsConnSetHoldState(second, APIPSCOMMON_E_CON_HOLD_STATE_HOLD_IND);
      OnCp(second, KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP);
      EXPECT_EQ(second->HoldState, APIPSCOMMON_E_CON_HOLD_STATE_HOLDED);
      EXPECT_FALSE(second->GroupActive);
    });
    if (level == 2) {
      EXPECT_EQ(RetrievesFor(base), 1u);
      stack.Run([&] { EXPECT_EQ(first->HoldState, APIPSCOMMON_E_CON_HOLD_STATE_RETRIEVE_IND); });
      EXPECT_EQ(noPartner.load(), 0);
    } else {
      EXPECT_EQ(RetrievesFor(base), 0u);
      EXPECT_EQ(noPartner.load(), 1);
    }
    stack.Run([&] {
      stack.ops.ConnDestroy(second);
      stack.ops.ConnDestroy(first);
    });
  }
}

TEST_F(PsConnCallTest, ReleaseRequestsAnsweredByClearingState) {
  // The clearing state when the release request arrives, the number of confirmations expected, and
  // the state afterwards.
  struct Case {
    const char* name;
    uint8_t clr;
    size_t confs;
    uint8_t after;
  } cases[] = {
      {"after our release indication", APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP, 1,
       APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP},
      {"after our disconnect", APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_REQ, 1,
       APIPSCOMMON_E_CON_CLEARING_STATE_DONE},
      {"while active: the release goes as a confirmation later", APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE, 0,
       APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE},
  };
  CP_CR cr = 90;
  for (const Case& c : cases) {
    // The double's count runs on over the cases, so each case compares the difference from its own
    // start.
    size_t before = cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF);
    stack.Run([&] {
      PsConn* x = NewConn(cr++);
      // Sets the state directly rather than going through a call, so that the reaction to the
      // release request is tested alone.
      x->ClrState = c.clr;
      OnCp(x, KER_MESS_ENUM_CP_CP_RELEASE_REQ);
      EXPECT_EQ(x->ClrState, c.after) << c.name;
      if (c.clr == APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE) {
        // An active connection answers later: it remembers that its eventual release must go as a
        // confirmation, and sends none now.
        EXPECT_EQ(x->ReleaseType, KER_MESS_ENUM_CP_CP_RELEASE_CONF) << c.name;
        x->ClrState = APIPSCOMMON_E_CON_CLEARING_STATE_NULL;  // no release at teardown
      }
      stack.ops.ConnDestroy(x);
    });
    Sync();
    EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF) - before, c.confs) << c.name;
  }
}

TEST_F(PsConnCallTest, AMessageConnectionEndedWhileCancellingReportsUserCanceled) {
  stack.Run([&] {
    PsConn* c = NewConn(95);
    c->ConnType = APIPSCOMMON_E_CON_TYPE_MSG;
    // Nothing else happens to the connection after this, so the result that reaches the MS double
    // comes from the teardown.
    c->MsgState = APIPSCOMMON_E_CON_MSG_STATE_CANCEL_REQ;
    stack.ops.ConnDestroy(c);
  });
  ASSERT_TRUE(ms.WaitCount(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_RESULT_IND, 1));
  EXPECT_EQ(*static_cast<int32_t*>(
                KerMessFindIe(ms.Last(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_RESULT_IND), MS_IE_RESULT)),
            MS_E_RESULT_USER_CANCELED);
}

}  // namespace

namespace {

// A media object of the fixture stack: it logs what the framework asks of it.
struct FakeMedia {
  // The part the framework works with. The way back to the whole object is the Self pointer, not a
  // cast of this member's address.
  PsMedia Base;
  std::vector<std::string>* Log;
  const char* Name;
  bool Open = false;
};
FakeMedia* Fake(PsMedia* m) {
  return static_cast<FakeMedia*>(m->Self);
}
// Entries read as name, space, action, for example "own-up open 4/3/7".
void Note(PsMedia* m, const std::string& what) {
  Fake(m)->Log->push_back(std::string(Fake(m)->Name) + " " + what);
}
// Filled by position: is open, open, stop, reset, send, destroy. The order has to follow the
// members of PsMediaOps.
const PsMediaOps kFakeOps = {
    [](PsMedia* m) { return Fake(m)->Open ? 1 : 0; },
    [](PsMedia* m) {
      Fake(m)->Open = true;
      // The address element may be absent; the entry then shows the initial values, "open 0/0/-2".
      auto* a = static_cast<uint8_t*>(KerMessFindIe(m->OpenRequest, 89));  // CDRI3_IE_ADDR
      int32_t id = -2;
      uint16_t size = 0, type = 0;
      if (a) {
        // The element is read as two 16-bit values followed by a 32-bit id. Bytes for 4, 3 and 7
        // are logged as "open 4/3/7".
        memcpy(&size, a, 2);
        memcpy(&type, a + 2, 2);
        memcpy(&id, a + 4, 4);
      }
      Note(m, "open " + std::to_string(size) + "/" + std::to_string(type) + "/" + std::to_string(id));
    },
    [](PsMedia* m) {
      Fake(m)->Open = false;
      Note(m, "stop");
    },
    [](PsMedia* m) { Note(m, "reset"); },
    [](PsMedia* m, KerMess* q) {
      // Sending takes over the message, so it is released here, after its id has been logged.
      Note(m, "send " + std::to_string(q->Id));
      KerMessRelease(q);
    },
    [](PsMedia* m) {
      Note(m, "destroy");
      // The request is released before the delete, because m lies inside the object that is being
      // deleted.
      KerMessRelease(m->OpenRequest);
      delete Fake(m);
    },
};

class PsConnMediaTest : public PsConnCallTest {
 protected:
  std::vector<std::string> log;  // touched on the stack's thread only, read after Run

  // Creates an object with one use. The peer flags bind it to the peer's upstream or downstream
  // channel; with neither it follows the connection's own channel. Once passed to PsConnMediaSet
  // it belongs to the connection, whose teardown destroys it.
  PsMedia* NewMedia(const char* name, bool upstream, bool peerUp = false, bool peerDown = false) {
    auto* f = new FakeMedia;
    f->Log = &log;
    f->Name = name;
    PsMedia* m = &f->Base;
    *m = PsMedia{};
    m->Self = f;
    m->Ops = &kFakeOps;
    m->OpenRequest = KerMessNew(0, 0, 64);
    m->Upstream = upstream;
    m->PeerUpstreamBound = peerUp;
    m->PeerDownstreamBound = peerDown;
    m->UseCount = 1;
    // The queue is initialised after the whole record has been zeroed, since the other order would
    // wipe it.
    KerListInit(&m->MuteQueue);
    return m;
  }
  // Sends a message in the switch's name and returns after the stack has handled it. The add
  // function gets the address of the message pointer, as the functions that append elements
  // require.
  void SendSw(uint16_t group, uint16_t id, CP_CR cr, std::function<void(KerMess**)> add) {
    KerMess* m = KerMessNew(group, id, 128);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    // Calling an empty std::function would throw, so a message without extra elements is sent as
    // it is.
    if (add) add(&m);
    KerMessSendFrom(m, stack.handle, sw.handle);
    Sync();
  }
  // Copies and clears the log on the stack's thread, where the objects write it. Each call
  // therefore returns just the entries made since the one before.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    stack.Run([&] {
      out = log;
      log.clear();
    });
    return out;
  }
};

// The own channel reaches the unbound objects once it is allocated (each by its direction); the
// peer-bound ones follow PEER_CHANNEL_CHANGED_IND and stop when their direction goes; a free stops
// the unbound ones; teardown destroys each once.
TEST_F(PsConnMediaTest, ObjectsFollowTheOwnAndThePeerChannels) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(120);
    PsConnMediaSet(c, 0, NewMedia("own-up", true));
    PsConnMediaSet(c, 3, NewMedia("own-dn", false));
    PsConnMediaSet(c, 5, NewMedia("peer-up", true, true, false));
    PsConnChanAlloc(c);
  });
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC) == 1; }));
  // The upstream object gets id 7 and the downstream one 8. The peer-bound object stays silent, as
  // no peer channel has been announced yet.
  EXPECT_EQ(Log(), (std::vector<std::string>{"own-up open 4/3/7", "own-dn open 4/3/8"}));

  // Builds the nested form of the indication: a connect info record inside the upstream group,
  // which the cursor opens and then leaves again.
  auto peer = [&](int32_t upId, bool invalid) {
    SendSw(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_PEER_CHANNEL_CHANGED_IND, 120, [&](KerMess** m) {
      KerMsgCursor cur;
      KerMsgCursorInit(&cur, m);
      KerMsgCursorOpen(&cur, SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO);
      SW_S_CHANNEL_CONNECT_INFO info{upId, invalid ? 1 : 0};
      KerMsgCursorAdd(&cur, &info, SW_IE_CHANNEL_CONNECT_INFO, sizeof(info));
      KerMsgCursorLeave(&cur, 0);
    });
  };
  peer(31, false);
  EXPECT_EQ(Log(), (std::vector<std::string>{"peer-up open 4/3/31"}));
  peer(31, false);  // unchanged: nothing
  EXPECT_TRUE(Log().empty());
  peer(32, true);  // an invalid id counts as none
  EXPECT_EQ(Log(), (std::vector<std::string>{"peer-up stop"}));

  stack.Run([&] { PsConnChanFree(c, -1); });
  // The peer-bound object was already stopped by the invalid id, so it adds no second stop.
  EXPECT_EQ(Log(), (std::vector<std::string>{"own-up stop", "own-dn stop"}));
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_FREE) == 1; }));
  stack.Run([&] { stack.ops.ConnDestroy(c); });
  auto end = Log();
  // Sorted because the order of destruction is left open; what counts is one entry for each
  // object.
  std::sort(end.begin(), end.end());
  EXPECT_EQ(end, (std::vector<std::string>{"own-dn destroy", "own-up destroy", "peer-up destroy"}));
}

// MUTE_CHAN_CONF of the own channel mutes the objects waiting for it and sends what waited, in
// order; one naming another channel only lowers the count of outstanding requests.
TEST_F(PsConnMediaTest, AMuteOfTheOwnChannelSendsWhatWaitedForIt) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(121);
    PsConnChanAlloc(c);
  });
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC) == 1; }));
  PsMedia *waiting = nullptr, *idle = nullptr;
  stack.Run([&] {
    waiting = NewMedia("w", true, true, false);
    idle = NewMedia("i", true, true, false);
    // Just this object waits for a mute. The other keeps its zeroed state, which is compared with
    // IDLE below.
    waiting->UrMuteState = APIPSCOMMON_E_UR_MUTE_STATE_IN_MUTE;
    for (uint16_t id : {5, 6}) {
      KerMess* q = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 8);
      // The queue links through the message's own node, which must know its message before it is
      // inserted. The send operation later releases these messages.
      KerListNodeInit(&q->link, q);
      KerListPushBack(&waiting->MuteQueue, &q->link);
    }
    PsConnMediaSet(c, 1, waiting);
    PsConnMediaSet(c, 2, idle);
    // Set by hand to match the two confirmations sent below: the count goes from 2 to 1 and then
    // to 0.
    c->MuteRequests = 2;
  });
  auto conf = [&](int32_t upstream) {
    SendSw(KER_MESS_GROUP_SW_CONTROL, 7, 121, [&](KerMess** m) {
      SW_S_CHANNEL own{upstream, 8};
      KerMessAddIe(m, &own, SW_IE_OWN_CHANNEL, sizeof(own));
    });
  };
  // Upstream 99 is not the connection's 7, so the request is counted off while the waiting object
  // and its queue stay untouched.
  conf(99);
  stack.Run([&] {
    EXPECT_EQ(c->MuteRequests, 1);
    EXPECT_FALSE(c->Muted);
    EXPECT_EQ(waiting->UrMuteState, APIPSCOMMON_E_UR_MUTE_STATE_IN_MUTE);
  });
  EXPECT_TRUE(Log().empty());
  conf(7);
  stack.Run([&] {
    EXPECT_EQ(c->MuteRequests, 0);
    EXPECT_TRUE(c->Muted);
    EXPECT_EQ(waiting->UrMuteState, APIPSCOMMON_E_UR_MUTE_STATE_MUTED);
    EXPECT_EQ(idle->UrMuteState, APIPSCOMMON_E_UR_MUTE_STATE_IDLE);
  });
  EXPECT_EQ(Log(), (std::vector<std::string>{"w send 5", "w send 6"}));
  stack.Run([&] { stack.ops.ConnDestroy(c); });
}

// Tone hold and voice monitor share slot 1: each gives up its use, and only the last use resets the
// object and ends the user-ready hold it holds; a shared slot is left alone.
TEST_F(PsConnMediaTest, TheLastUseOfAnObjectResetsItAndEndsItsUserReadyHold) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(122);
    PsMedia* m = NewMedia("tone", false);
    // One use for the tone hold and one for the voice monitor. The first stop gives up one and
    // keeps the user-ready hold; the second gives up the last.
    m->UseCount = 2;
    m->HoldsUrHold = 1;
    PsConnMediaSet(c, 1, m);
    // Puts the connection itself into the hold that HoldsUrHold says the object is responsible
    // for, so there is something to end.
    PsConnUrHold(c);
    c->ToneHoldActive = c->VoiceMonitorActive = 1;
    PsConnStopToneHold(c);
    EXPECT_TRUE(c->UrHold);
    PsConnStopToneHold(c);  // not active any more: nothing
    PsConnStopVoiceMonitor(c);
    EXPECT_FALSE(c->UrHold);
    EXPECT_FALSE(c->ToneHoldActive || c->VoiceMonitorActive);
    // With the shared flag set, a further stop must not touch the object, so the log still holds a
    // single reset.
    c->SlotUseShared = 1;
    c->ToneHoldActive = 1;
    PsConnStopToneHold(c);
  });
  EXPECT_EQ(Log(), (std::vector<std::string>{"tone reset"}));
  EXPECT_EQ(SelfCount(KER_MESS_ENUM_APIPSCOMMON_MANDATORY_UR_READY), 1u);
  stack.Run([&] { stack.ops.ConnDestroy(c); });
}

}  // namespace

namespace {

// Appends an address record: a zeroed attribute block of fixed size whose first byte is 1, then
// the digits and a zero. For "12" that is the block plus three bytes. Adding may change the
// message pointer, so callers must go on with the returned one.
KerMess* WithAddress(KerMess* m, int32_t id, const std::string& info) {
  std::vector<uint8_t> rec(PS_CALL_ADDRESS_ATTR_SIZE, 0);
  rec[0] = 1;
  rec.insert(rec.end(), info.begin(), info.end());
  rec.push_back(0);
  KerMessAddIe(&m, rec.data(), id, uint32_t(rec.size()));
  return m;
}

class PsConnDataTest : public PsConnCallTest {
 protected:
  // Releases the message after delivery, so a test can create it within the call and must not use
  // it afterwards.
  void Deliver(PsConn* c, KerMess* m) {
    PsConnOnCpMsg(c, m);
    KerMessRelease(m);
  }
  size_t DialingDone(CP_CR cr) {
    Sync();
    size_t n = 0;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, PS_CP_DIALING_DONE_IND))
      n += *static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)) == cr;
    return n;
  }
};

// The called number of CP_SETUP_REQ grows with each CP_INFO_REQ (never past 254 characters), each
// answered with CP_DIALING_DONE_IND; a leg joined to an outgoing one calls from its called party.
TEST_F(PsConnDataTest, SetupAndInfoKeepTheNumbersAndAJoinedLegCallsFromTheCalledParty) {
  PsConn *c = nullptr, *joined = nullptr;
  stack.Run([&] {
    c = NewConn(130);
    KerMess* setup =
        WithAddress(PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_SETUP_REQ), PS_CP_IE_CALLED_ADDRESS, "12");
    setup = WithAddress(setup, PS_CP_IE_CALLING_ADDRESS, "555");
    const char name[] = "Alice";
    KerMessAddIe(&setup, name, PS_CP_IE_CALLING_NAME, sizeof(name));
    int32_t type = 3;
    KerMessAddIe(&setup, &type, PS_CP_IE_CALL_TYPE, 4);
    // An element without data: its presence alone marks the emergency call.
    KerMessAddIe(&setup, nullptr, PS_CP_IE_IS_EMERGENCY, 0);
    Deliver(c, setup);
    EXPECT_TRUE(c->Outgoing && c->Emergency);
    EXPECT_EQ(c->ClrState, APIPSCOMMON_E_CON_CLEARING_STATE_ACTIVE);
    EXPECT_STREQ(c->CallingName, "Alice");
    EXPECT_EQ(c->CallType, 3);
    Deliver(c, WithAddress(PsConnCpMsgCreate(c, PS_CP_INFO_REQ), PS_CP_IE_CALLED_ADDRESS, "34"));
    EXPECT_STREQ(c->CalledAddress.Info, "1234");
    Deliver(
        c, WithAddress(PsConnCpMsgCreate(c, PS_CP_INFO_REQ), PS_CP_IE_CALLED_ADDRESS, std::string(300, '9')));
    // "1234" leaves room for 250 of the 300 nines, which gives 254 characters.
    EXPECT_EQ(strlen(c->CalledAddress.Info), 254u);
    joined = NewConn(131);
    PsConnJoin(joined, c, -1);
    EXPECT_TRUE(joined->HasCallingAddress);
    // Compares the first four characters, since the number continues with the nines added above.
    EXPECT_EQ(std::string(joined->CallingAddress.Info).substr(0, 4), "1234");
    EXPECT_EQ(joined->CallType, 3);
    // Ends the active state by hand so that destroying the connection sends no release.
    c->ClrState = APIPSCOMMON_E_CON_CLEARING_STATE_NULL;
  });
  // One for the setup and one for each of the two info messages, including the one whose digits
  // were cut off.
  EXPECT_EQ(DialingDone(130), 3u);
  stack.Run([&] {
    stack.ops.ConnDestroy(joined);
    stack.ops.ConnDestroy(c);
  });
}

// A connection that knows its station (CC_IE_DEST_INFO of CP_SETUP_REQ) tells CP in the routing
// info of its CP_SETUP_IND; one that does not adds none.
TEST_F(PsConnDataTest, ASetupIndicationCarriesTheStationInItsRoutingInfo) {
  stack.Run([&] {
    PsConn* with = NewConn(132);
    KerMess* setup = PsConnCpMsgCreate(with, KER_MESS_ENUM_CP_CP_SETUP_REQ);
    uint8_t dest[140] = {};
    int32_t station = 4711;
    // Writes the station at its offset in an otherwise zeroed record.
    memcpy(dest + PS_CC_DEST_INFO_STATION, &station, 4);
    KerMessAddIe(&setup, dest, PS_CC_IE_DEST_INFO, sizeof(dest));
    Deliver(with, setup);
    with->ClrState = APIPSCOMMON_E_CON_CLEARING_STATE_NULL;
    PsConnSendCp(with, PsConnSetupIndCreate(with));
    PsConn* without = NewConn(133);
    PsConnSendCp(without, PsConnSetupIndCreate(without));
    stack.ops.ConnDestroy(with);
    stack.ops.ConnDestroy(without);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, 2));
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, PS_CP_SETUP_IND)) {
    CP_CR cr = *static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR));
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR)), kPort);
    auto* ri = static_cast<PsRoutingInfo*>(KerMessFindIe(m, PS_CC_IE_ROUTING_INFO));
    if (cr == 133) {
      EXPECT_EQ(ri, nullptr);
      continue;
    }
    ASSERT_NE(ri, nullptr);
    // The element's length is that of the record alone, and it must match exactly.
    EXPECT_EQ(KerIeHeader(ri)->Len, int32_t(sizeof(PsRoutingInfo)));
    EXPECT_EQ(ri->StationId, 4711);
    EXPECT_EQ(ri->OrigPortId, -1);
    EXPECT_EQ(ri->DestType, 0);
    EXPECT_EQ(ri->DestId, -1);
    EXPECT_EQ(ri->SimulateHoldClip + ri->DisableForwarding + ri->DisableReserveUser + ri->NoServiceCall +
                  ri->ForceLangId,
              0);
  }
}

// The logical terminal: the first id counts, and the one report goes with whichever of setting
// and asking comes second.
TEST_F(PsConnDataTest, TheLogicalTerminalIsReportedOnceWithTheFirstId) {
  // Asking first, the report goes out when 7 is set; the later 8 and the second request add
  // nothing. Setting first, 8 is ignored and the request reports 7.
  for (bool askFirst : {true, false}) {
    CP_CR cr = askFirst ? 134 : 135;
    stack.Run([&] {
      PsConn* c = NewConn(cr);
      if (askFirst) PsConnReportLogicalTerminal(c);
      PsConnSetLogicalTerminal(c, 7);
      PsConnSetLogicalTerminal(c, 8);
      PsConnReportLogicalTerminal(c);
      stack.ops.ConnDestroy(c);
    });
    Sync();
    std::vector<int32_t> ids;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, PS_CP_LOGICAL_TERMINAL_IND))
      if (*static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)) == cr)
        ids.push_back(*static_cast<int32_t*>(KerMessFindIe(m, PS_CP_IE_LOGICAL_TERMINAL)));
    // Comparing the whole list checks both the value and that there was one report.
    EXPECT_EQ(ids, std::vector<int32_t>{7}) << askFirst;
  }
}

// A tone-hold setting without a delay or without any pattern is not kept; a kept one with its
// direction's flag lets slot 23 choose a disconnect tone hold.
TEST_F(PsConnDataTest, ToneHoldSettingsAreKeptOnlyWhenUsable) {
  struct Case {
    int32_t delay;
    const char* flash;
    const char* disc;
    bool kept;
  } cases[] = {{0, "7*", "9#", false}, {500, "", "", false}, {500, "7*", "", true}, {500, "", "9#", true}};
  CP_CR cr = 140;
  for (const Case& k : cases) {
    stack.Run([&] {
      stack.ops.DisconnectToneHold = [](PsConn*) { return 1; };
      PsConn* c = NewConn(cr++);
      PsToneHoldEnable t{};
      t.Delay = k.delay;
      strcpy(t.FlashPat, k.flash);
      strcpy(t.DisconnectPat, k.disc);
      t.InActiveDiscEnabled = 1;
      KerMess* m = PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_CONNECT_REQ);
      KerMessAddIe(&m, &t, PS_CP_IE_TONE_HOLD_ENABLE, sizeof(t));
      Deliver(c, m);
      EXPECT_EQ(bool(c->ToneHoldConfigured), k.kept) << k.delay << k.flash << k.disc;
      // Set by hand, without a media object behind it, to make the disconnect request look for a
      // tone hold. It is cleared again before the connection is destroyed.
      c->ToneHoldActive = 1;
      Deliver(c, PsConnCpMsgCreate(c, KER_MESS_ENUM_CP_CP_DISCONNECT_REQ));
      EXPECT_EQ(bool(c->DisconnectToneHold), k.kept);
      c->ToneHoldActive = 0;
      stack.ops.ConnDestroy(c);
    });
  }
}

// A DTMF symbol waits with the connection's other messages for the call reference.
TEST_F(PsConnDataTest, ADtmfSymbolWaitsForTheCallReference) {
  answerCr = false;
  stack.Run([&] {
    PsConn* c = NewConn(-1);
    // The channel is filled in directly, so the missing call reference is the one thing the symbol
    // waits for.
    c->OwnChannel = SW_S_CHANNEL{7, 8};
    PsConnSendDtmfSymbol(c, '5', 120);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND, 1));
  // Must be read before the reference is answered, because the answer lets the symbol go to the
  // switch.
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND), 0u);
  AnswerCr(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND), 502);
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 1));
  KerMess* m = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND);
  // The symbol was queued without a reference and must carry the 502 assigned later.
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)), 502);
  EXPECT_EQ(static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL))->Upstream, 7);
  auto* sym = static_cast<SW_S_STACK_DTMF_SYMBOL*>(KerMessFindIe(m, SW_IE_STACK_DTMF_SYMBOL));
  EXPECT_EQ(sym->Symbol, '5');
  EXPECT_EQ(sym->Duration, 120u);
}

}  // namespace
