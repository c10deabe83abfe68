// The short-message thread on a real kernel, its five peers and the port stacks as doubles (real
// threads that record what they get and answer by a policy), message timers on the bench's virtual
// clock: registries, hooks, and messages from submission to their final result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/call/ms/MsDeliver.h"
#include "zrlib/call/ms/MsThread.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

using cpbench::Double;
using cpbench::Msg;
using cpbench::VirtualClock;

// Reads a field as a 32-bit integer. A null message or a missing field gives the fallback, whose
// odd default makes a comparison fail instead of matching by chance. The length is not checked, so
// the field must hold at least four bytes.
int32_t Word(KerMess* m, int32_t id, int32_t otherwise = -12345) {
  void* f = m ? KerMessFindIe(m, id) : nullptr;
  if (!f) return otherwise;
  int32_t v;
  memcpy(&v, f, sizeof v);
  return v;
}

// A CP_IE_DESTINATION container for a route or store answer.
void AddDest(KerMess** m, CC_S_DEST dest, const char* text = nullptr, uint32_t count = 0) {
  // The container is opened without data and filled through its children. Message and container
  // are both passed by address, so each call must go on with the pointers the previous one left.
  void* c = KerMessAddIe(m, nullptr, CP_IE_DESTINATION, 0);
  KerMessAddChildIe(m, &c, &dest, CC_IE_DESTINATION_ID, sizeof dest);
  if (text) KerMessAddChildStr(m, &c, MS_IE_TEXT, text);
  // A count of 0 leaves the field out, so an explicit zero can't be sent with this helper.
  if (count) KerMessAddChildIe(m, &c, &count, MS_IE_MSG_COUNT, sizeof count);
}

// Holds the thread under test, its doubles and the answers they give. A test sets the policies,
// sends through a double, lets the bench settle and then reads what the doubles recorded or what
// stands in ctx. The thread's own tables may be read only while the bench is quiet.
class MsBench {
 public:
  VirtualClock clock;
  Double driver{"Bench"}, db{"DB", MS_SERVICE_DB}, cp{"CP", MS_SERVICE_CP}, cc{"CC", MS_SERVICE_CC},
      aoc{"AOC", MS_SERVICE_AOC}, ss{"SS", MS_SERVICE_SS}, port{"PortStack"}, other{"OtherStack"},
      sub{"Submitter"};
  MsCtx* ctx = nullptr;
  KER_T_HANDLE ms = 0;
  // Policies: what the doubles answer.
  MS_IE_S_PROPERTIES props{{0, 0}, {CC_E_DEST_TYPE_ROUTER, 1}, {0, 0}, 1, 1, 2000, 2, 0, 0, -1};
  // Read on the call control double's thread without a lock, so tests change it, like the other
  // plain policies, only while no message is under way.
  std::vector<CC_S_DEST> routed{{CC_E_DEST_TYPE_PORT, 7}};
  std::vector<CC_S_DEST> stations;  // what the store answers (PORT ones)
  // When false, the store's answer carries no result field at all rather than a failure code.
  bool storeSended = true;
  // Atomic because the port doubles read it on their own threads.
  std::atomic<int32_t> portResult{MS_E_RESULT_SENDED};
  uint32_t portCount = 0;  // MS_IE_MSG_COUNT in the port's answer (0: none)

  // The handlers are set before any double starts, and the doubles run before the thread under
  // test, so its first requests already find their peers. What was recorded during the start is
  // then cleared, so a test counts from zero.
  MsBench() : kernel_(Params(&clock)) {
    // Every allocation request gets a new call reference, from 900 upwards. The request's own
    // reference goes back with it so that the asker can match the answer.
    cp.onMessage = [this](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CP || m->Id != CPM_CR_ALLOC_IND) return;
      d.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP)
                 .U32(IE_REFERENCE, uint32_t(Word(m, IE_REFERENCE)))
                 .U32(CP_IE_CR, nextCr_++),
             m->SrcHandle);
    };
    db.onMessage = [this](Double& d, KerMess* m) { Db(d, m); };
    cc.onMessage = [this](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CC || m->Id != CC_MSG_ROUTE_REQ) return;
      KerMess* a = KerMessNew(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF, 512);
      KerMessAddIeCopy(&a, KerMessFindIe(m, CC_IE_ADR));
      // Each routed destination offers a count of 2, while the store double offers 3, so a charged
      // amount shows which answer it came from.
      for (const CC_S_DEST& dest : routed) AddDest(&a, dest, "hello", 2);
      d.SendRaw(a, m->SrcHandle);
    };
    port.onMessage = [this](Double& d, KerMess* m) { Port(d, m); };
    other.onMessage = [this](Double& d, KerMess* m) { Port(d, m); };
    for (Double* d : All()) d->Start();
    // The thread start receives the address of ctx, which is how the tests get to see the thread's
    // tables.
    MsThreadInit init{&ctx};
    ms = MsThreadStart(&init);
    Settle();
    Settle();
    for (Double* d : All()) d->Clear();
  }
  ~MsBench() {
    // The kernel stops first, so no thread still uses the clock or adds to the recorded messages
    // when the next lines take them away.
    kernel_.Stop();
    VirtualClock::Uninstall();
    for (Double* d : All()) d->Clear();
  }

  std::vector<Double*> All() { return {&driver, &db, &cp, &cc, &aoc, &ss, &port, &other, &sub}; }

  // Waits until no message is under way between the thread and the doubles. A round sends nine
  // echoes: one to the thread and one to each of the eight doubles besides the driver. If the
  // total grew by exactly nine, nothing else arrived. Two such rounds in a row are needed, because
  // a message still on its way to the thread is not counted and shows only through what the thread
  // sends on.
  void Settle() {
    int quiet = 0;
    // The limit turns endless traffic into a test failure instead of a hang.
    for (int round = 0; round < 1000 && quiet < 2; round++) {
      size_t before = TotalSeen();
      Echo(ms);
      for (Double* d : All())
        if (d != &driver) Echo(d->handle);
      quiet = TotalSeen() == before + All().size() ? quiet + 1 : 0;
    }
    // The assertion returns from this helper only; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(quiet, 2) << "the bench did not settle";
  }
  // Fires the timers due within the span one at a time and settles after each, so a timer set in
  // answer to another one still counts if it falls within the span. With a timeout of 2000,
  // Advance(4000) fires the timer at 2000 and then the one it leads to at 4000. Settling first
  // makes sure that pending messages have set their timers.
  void Advance(uint64_t ms) {
    uint64_t target = clock.Now() + ms;
    Settle();
    while (clock.FireNext(target)) Settle();
  }

  void Login(Double& owner, int32_t address, int32_t state = MS_E_RESULT_TRY) {
    owner.Send(Msg(KER_MESS_GROUP_MS, MS_VIRTUAL_PORT_LOGIN_IND)
                   .U32(IE_PS_VIRT_ADDR, uint32_t(address))
                   .U32(MS_IE_RESULT, uint32_t(state)),
               ms);
    Settle();
  }
  // The text length of 6 includes the terminating zero. No destination is named: the call control
  // double answers from `routed` whatever it is asked.
  void Submit(bool noPostponed = false) {
    Msg m(KER_MESS_GROUP_MS, MS_SETUP_IND);
    m.U32(IE_REFERENCE, 55).U32(CC_IE_USER_ID, 3).Raw(MS_IE_TEXT, "hello", 6);
    if (noPostponed) m.Flag(MS_IE_NO_POSTPONED);
    sub.Send(m, ms);
    Settle();
  }
  // The submitter's answers, as (id, result).
  std::vector<std::pair<int, int32_t>> Answers() {
    // The list is grouped by message id, not by arrival: all setup responses come first, then all
    // results. Comparing it proves which answers came and how many, but not their order across the
    // two ids.
    std::vector<std::pair<int, int32_t>> out;
    for (int id : {int(MS_SETUP_RESP), int(MS_RESULT_REQ)})
      for (KerMess* m : sub.Of(KER_MESS_GROUP_MS, id)) out.emplace_back(id, Word(m, MS_IE_RESULT));
    return out;
  }
  // Number of connections the thread still holds once all is quiet. Without a context it gives 99,
  // so a test expecting 0 fails instead of passing on nothing.
  size_t Cons() {
    Settle();
    return ctx ? ctx->ConsByHandle.Count : 99;
  }

 private:
  static KerStartParams Params(VirtualClock* clock) {
    KerStartParams p = TestParams(4, 12);
    p.InitDoneHook = VirtualClock::Install;
    p.HookArg = clock;
    p.StepHook = VirtualClock::Step;
    return p;
  }
  // Plays both the sender check and the message store. The check always accepts and hands out
  // `props`; a test that needs a refusal replaces the handler.
  void Db(Double& d, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_CCD && m->Id == CCD_IN_MSG_CHECK_REQ) {
      KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_IN_MSG_ACCEPT_CONF, 256);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      KerMessAddIe(&a, &props, MS_IE_PROPERTIES, sizeof props);
      d.SendRaw(a, m->SrcHandle);
    } else if (m->Group == KER_MESS_GROUP_MSD && m->Id == MSD_STORE_MESSAGE_REQ) {
      KerMess* a = KerMessNew(KER_MESS_GROUP_MSD, MSD_STORE_MESSAGE_CONF, 256);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      for (const CC_S_DEST& dest : stations) AddDest(&a, dest, "hello", 3);
      if (storeSended) {
        int32_t r = MS_E_RESULT_SENDED;
        KerMessAddIe(&a, &r, MS_IE_RESULT, sizeof r);
      }
      d.SendRaw(a, m->SrcHandle);
    }
  }
  // Answers only a delivery request, giving back its call reference so that the thread finds the
  // delivery concerned. A cancel stays unanswered here, which lets a test decide when the port
  // reports.
  void Port(Double& d, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_MS || m->Id != MS_SETUP_REQ) return;
    Msg a(KER_MESS_GROUP_MS, MS_SETUP_CONF);
    a.U32(CP_IE_CR, uint32_t(Word(m, CP_IE_CR))).U32(MS_IE_RESULT, uint32_t(portResult.load()));
    if (portCount) a.U32(MS_IE_MSG_COUNT, portCount);
    d.Send(a, m->SrcHandle);
  }
  size_t TotalSeen() {
    size_t n = 0;
    for (Double* d : All()) n += d->Total();
    return n;
  }
  // The counter is read before sending; read afterwards, it might already include the reply and
  // the wait would never end well. The echo goes out in the driver's name, so the reply lands
  // there.
  void Echo(KER_T_HANDLE to) {
    uint32_t before = driver.echoes.load();
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), to,
                    driver.handle);
    ASSERT_TRUE(Eventually([&] { return driver.echoes.load() > before; })) << "no echo from " << to;
  }
  // Declared after the clock and the doubles, so they are built before the kernel starts and
  // destroyed after it.
  ScopedKernel kernel_;
  uint32_t nextCr_ = 900;
};

using Answers = std::vector<std::pair<int, int32_t>>;

// The owner's second login updates the state from TRY_AGAIN_LATER to TRY. The other thread's login
// carries DISABLED, so had it been accepted, both the owner and the state would differ.
TEST(MsThreadTest, APortIsTakenOverOnlyByItsOwnerAndLeavesWithIt) {
  MsBench b;
  b.Login(b.port, 7, MS_E_RESULT_TRY_AGAIN_LATER);
  b.Login(b.port, 7, MS_E_RESULT_TRY);
  // Another thread's login and logout change nothing.
  b.Login(b.other, 7, MS_E_RESULT_DISABLED);
  b.other.Send(Msg(KER_MESS_GROUP_MS, MS_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7), b.ms);
  b.Settle();
  ASSERT_EQ(b.ctx->VirtPorts.Count, 1u);
  int32_t seven = 7;
  // The table is looked up by the address of the port number, hence the local variable.
  auto* p = static_cast<MsVirtPort*>(KerHashFind(&b.ctx->VirtPorts, &seven));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Owner, b.port.handle);
  EXPECT_EQ(p->MsState, MS_E_RESULT_TRY);
  // A message for the port goes to its owner.
  b.Submit();
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 1u);
  EXPECT_EQ(b.other.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 0u);
  b.port.Send(Msg(KER_MESS_GROUP_MS, MS_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7), b.ms);
  b.Settle();
  EXPECT_EQ(b.ctx->VirtPorts.Count, 0u);
}

// One thread sets the hook twice: it gets two confirmations but keeps one entry, so the hook count
// is 2 for three requests and each notification reaches it once.
TEST(MsThreadTest, HookedThreadsHearOfStoredMessagesOnceEachInHookOrder) {
  MsBench b;
  for (Double* d : {&b.other, &b.port, &b.other})
    d->Send(Msg(KER_MESS_GROUP_MS, MS_SET_HOOK_REQ).U32(IE_REFERENCE, 4), b.ms);
  b.Settle();
  EXPECT_EQ(b.other.Count(KER_MESS_GROUP_MS, MS_SET_HOOK_CONF), 2u);
  EXPECT_EQ(b.ctx->HookCount, 2);
  b.db.Send(Msg(KER_MESS_GROUP_MSD, MSD_MSG_NOTIFICATION_IND).U32(CC_IE_USER_ID, 12), b.ms);
  b.Settle();
  ASSERT_EQ(b.other.Count(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND), 1u);
  EXPECT_EQ(Word(b.port.Last(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND), CC_IE_USER_ID), 12);
  // The reset is sent before the notification from the same test thread, so no settling is needed
  // between them. The second notification raises only the port's count.
  b.other.Send(Msg(KER_MESS_GROUP_MS, MS_RESET_HOOK_REQ), b.ms);
  b.db.Send(Msg(KER_MESS_GROUP_MSD, MSD_MSG_NOTIFICATION_IND).U32(CC_IE_USER_ID, 13), b.ms);
  b.Settle();
  EXPECT_EQ(b.other.Count(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND), 1u);
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND), 2u);
}

TEST(MsThreadTest, ACancelForAReferenceNobodyHoldsOnlyGivesTheReferenceBack) {
  MsBench b;
  b.sub.Send(Msg(KER_MESS_GROUP_MS, MS_CANCEL_IND).U32(CP_IE_CR, 4711), b.ms);
  EXPECT_EQ(b.Cons(), 0u);
  // Counts the whole group, so a second message of another kind to call processing would fail the
  // test too.
  ASSERT_EQ(b.cp.Count(KER_MESS_GROUP_CP), 1u);
  EXPECT_EQ(Word(b.cp.Last(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND), CP_IE_CR), 4711);
}

// A user destination: the store (SENDED) and the user's station on port 7 (SENDED); charged once for
// the store and by the port's count for the delivery, which is cut to what was offered.
TEST(MsThreadTest, AMessageForAUserIsStoredDeliveredToItsStationAndChargedForBoth) {
  MsBench b;
  b.routed = {{CC_E_DEST_TYPE_USER, 3}};
  b.stations = {{CC_E_DEST_TYPE_PORT, 7}};
  // Far above the 3 the store double offers, so that the cut shows in the charge.
  b.portCount = 1000;
  b.Login(b.port, 7);
  b.Submit();
  EXPECT_EQ(b.Answers(),
            (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_SENDED}}));
  KerMess* req = b.port.Last(KER_MESS_GROUP_MS, MS_SETUP_REQ);
  ASSERT_NE(req, nullptr);
  EXPECT_STREQ(static_cast<const char*>(KerMessFindIe(req, MS_IE_TEXT)), "hello");
  EXPECT_EQ(Word(req, IE_PS_VIRT_ADDR), 7);
  std::vector<int32_t> counts;
  for (KerMess* m : b.aoc.Of(KER_MESS_GROUP_AOC, AOC_MESSAGE_REQ)) counts.push_back(Word(m, MS_IE_MSG_COUNT));
  // The store is charged with 1. The delivery is charged with the smaller of the port's 1000 and
  // the offered 3, which is 3.
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(b.Cons(), 0u);
  // Every call reference the thread took went back.
  EXPECT_EQ(b.cp.Count(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND),
            b.cp.Count(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND));
}

// Runs the same pair of ports in both orders, each on a fresh bench, since the result must not
// depend on whether the failure or the delivery is reported first.
TEST(MsThreadTest, OneDeliveryMakesTheMessageSendedWhateverTheOthersReport) {
  for (bool sendedFirst : {true, false}) {
    SCOPED_TRACE(sendedFirst ? "sended first" : "failure first");
    MsBench b;
    // Port 8 is logged in but takes no messages; repeats are off: it fails at once.
    b.props.RepeatEnabled = 0;
    b.Login(b.port, 7);
    b.Login(b.other, 8, MS_E_RESULT_DISABLED);
    b.routed = sendedFirst ? std::vector<CC_S_DEST>{{CC_E_DEST_TYPE_PORT, 7}, {CC_E_DEST_TYPE_PORT, 8}}
                           : std::vector<CC_S_DEST>{{CC_E_DEST_TYPE_PORT, 8}, {CC_E_DEST_TYPE_PORT, 7}};
    b.Submit();
    EXPECT_EQ(b.Answers(),
              (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_SENDED}}));
    EXPECT_EQ(b.Cons(), 0u);
  }
}

// The properties set a timeout of 2000 and two repeats, so the port is asked at 0, 2000 and 4000,
// three times in all. The sender hears POSTPONED after the first try and no second result when the
// repeats run out.
TEST(MsThreadTest, APortThatSaysLaterGetsTheMessageAgainAfterEachTimeoutAndTheSenderHearsPostponed) {
  MsBench b;
  b.portResult = MS_E_RESULT_TRY_AGAIN_LATER;
  b.Login(b.port, 7);
  b.Submit();
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 1u);
  EXPECT_EQ(b.Answers(),
            (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_POSTPONED}}));
  // One millisecond short of the timeout: a timer that fired early would show here.
  b.Advance(1999);
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 1u);
  b.Advance(1);
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 2u);
  b.Advance(2000);
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 3u);
  // Two repeats were allowed: nothing more, and the connection is gone.
  b.Advance(60000);
  EXPECT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_SETUP_REQ), 3u);
  EXPECT_EQ(b.Cons(), 0u);
  EXPECT_EQ(b.Answers().size(), 2u);
  // Without POSTPONED the sender waits for the repeats and hears the end.
  b.sub.Clear();
  b.Submit(true);
  // Twice the timeout, so both repeats run within this one call and the final result is due.
  b.Advance(4000);
  EXPECT_EQ(b.Answers(),
            (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_DISABLED}}));
  EXPECT_EQ(b.Cons(), 0u);
}

// The ports answer PROCEEDING, which leaves both deliveries open until the test reports their end
// by hand.
TEST(MsThreadTest, ACancelReachesEveryChildAndTheMessageEndsOnceAfterTheLastReport) {
  MsBench b;
  b.portResult = MS_E_RESULT_PROCEEDING;
  b.Login(b.port, 7);
  b.Login(b.other, 8);
  b.routed = {{CC_E_DEST_TYPE_PORT, 7}, {CC_E_DEST_TYPE_PORT, 8}};
  b.Submit();
  KerMess* resp = b.sub.Last(KER_MESS_GROUP_MS, MS_SETUP_RESP);
  ASSERT_NE(resp, nullptr);
  // The reference from the setup response names the whole message; each port is later answered
  // with the reference from its own cancel request.
  b.sub.Send(Msg(KER_MESS_GROUP_MS, MS_CANCEL_IND).U32(CP_IE_CR, uint32_t(Word(resp, CP_IE_CR))), b.ms);
  b.Settle();
  ASSERT_EQ(b.port.Count(KER_MESS_GROUP_MS, MS_CANCEL_REQ), 1u);
  ASSERT_EQ(b.other.Count(KER_MESS_GROUP_MS, MS_CANCEL_REQ), 1u);
  EXPECT_EQ(b.Answers(), (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}}));
  // The parent waits for both children: the first report does not end it.
  for (Double* d : {&b.port, &b.other}) {
    // In the second pass this shows that the first port's report alone produced no result.
    EXPECT_EQ(b.Answers(), (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}}));
    KerMess* c = d->Last(KER_MESS_GROUP_MS, MS_CANCEL_REQ);
    d->Send(Msg(KER_MESS_GROUP_MS, MS_RESULT_IND)
                .U32(CP_IE_CR, uint32_t(Word(c, CP_IE_CR)))
                .U32(MS_IE_RESULT, MS_E_RESULT_USER_CANCELED),
            b.ms);
    b.Settle();
  }
  // A port that ends the delivery with anything but SENDED or later leaves it undelivered.
  EXPECT_EQ(b.Answers(),
            (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_DISABLED}}));
  EXPECT_EQ(b.Cons(), 0u);
}

// The refusal comes as the setup response itself, so no separate result follows, and call control
// is never asked for a route.
TEST(MsThreadTest, ADeniedSenderIsToldDisabledAndNothingIsRouted) {
  MsBench b;
  b.db.onMessage = [](Double& d, KerMess* m) {
    if (m->Id != CCD_IN_MSG_CHECK_REQ) return;
    KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_IN_MSG_DENY_CONF, 64);
    KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
    d.SendRaw(a, m->SrcHandle);
  };
  b.Submit();
  EXPECT_EQ(b.Answers(), (Answers{{MS_SETUP_RESP, MS_E_RESULT_DISABLED}}));
  EXPECT_EQ(b.cc.Count(KER_MESS_GROUP_CC), 0u);
  EXPECT_EQ(b.Cons(), 0u);
}

// Messages of every group the thread takes, with the fields it reads at random lengths and with
// random bytes, from a thread of this process: nothing may crash or read out of bounds (the
// sanitized build). MS_FUZZ_COUNT sets the number (a small default under `make test`).
TEST(MsThreadTest, MessagesWithFieldsOfAnyLengthAndContentAreReadSafely) {
  MsBench b;
  b.Login(b.port, 7);
  b.routed = {{CC_E_DEST_TYPE_USER, 3}, {CC_E_DEST_TYPE_PORT, 7}, {CC_E_DEST_TYPE_SERVICE, 2}};
  b.stations = {{CC_E_DEST_TYPE_PORT, 7}, {CC_E_DEST_TYPE_STATION, 9}};
  const char* env = getenv("MS_FUZZ_COUNT");
  // Text that is no number gives 0: the loop is then skipped and only the plain message at the end
  // is tested.
  const long count = env ? atol(env) : 3000;
  // The fixed seed yields the same sequence of messages on every run, so a failure can be
  // repeated.
  std::mt19937 rng(12345);
  const std::pair<uint16_t, uint16_t> kinds[] = {{KER_MESS_GROUP_MS, MS_SETUP_IND},
                                                 {KER_MESS_GROUP_MS, MS_SETUP_CONF},
                                                 {KER_MESS_GROUP_MS, MS_RESULT_IND},
                                                 {KER_MESS_GROUP_MS, MS_CANCEL_IND},
                                                 {KER_MESS_GROUP_MS, MS_REPEAT_TIMER_IND},
                                                 {KER_MESS_GROUP_MS, MS_VIRTUAL_PORT_LOGIN_IND},
                                                 {KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP},
                                                 {KER_MESS_GROUP_CCD, CCD_IN_MSG_ACCEPT_CONF},
                                                 {KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF},
                                                 {KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_CONF},
                                                 {KER_MESS_GROUP_MSD, MSD_STORE_MESSAGE_CONF},
                                                 {KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_CONF}};
  const int32_t fields[] = {IE_REFERENCE,    CP_IE_CR,          MS_IE_RESULT,         MS_IE_TEXT,
                            CC_IE_ADR,       MS_IE_PROPERTIES,  CC_IE_DESTINATION_ID, IE_PS_VIRT_ADDR,
                            MS_IE_MSG_COUNT, AOC_IE_CREDIT_ANS, FS_IE_DB_FILE_ID,     CP_IE_CALLING_ADDRESS};
  for (long i = 0; i < count; ++i) {
    auto [group, id] = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
    KerMess* m = KerMessNew(group, id, 512);
    for (int f = int(rng() % 5); f > 0; --f) {
      uint8_t bytes[80];
      // Lengths run from 0 to 79, so a field may be empty, shorter than an integer or longer than
      // the record it is read as.
      uint32_t len = rng() % sizeof bytes;
      for (uint32_t k = 0; k < len; ++k) bytes[k] = uint8_t(rng());
      // Small numbers in the first word now and then, so that handles and references hit.
      if (len >= 4 && rng() % 2) {
        // Gives values from -1 to 6, which covers an invalid id, zero and small numbers.
        int32_t small = int32_t(rng() % 8) - 1;
        memcpy(bytes, &small, 4);
      }
      int32_t field = fields[rng() % (sizeof fields / sizeof fields[0])];
      // About one field in four is nested in a destination container, so the code reading children
      // gets odd lengths too.
      if (rng() % 4 == 0) {
        void* c = KerMessAddIe(&m, nullptr, CP_IE_DESTINATION, 0);
        KerMessAddChildIe(&m, &c, bytes, field, len);
      } else {
        KerMessAddIe(&m, bytes, field, len);
      }
    }
    b.sub.SendRaw(m, b.ms);
    // Settling after every 200 messages keeps the queues from growing with the number of messages.
    if (i % 200 == 199) b.Settle();
  }
  // Repeat timers stay armed: random properties may ask for many repeats a millisecond apart.
  b.Settle();
  // The thread still serves: a plain message goes through.
  b.sub.Clear();
  // Port 7 still belongs to its double: the random logins come from another thread, and such
  // logins change nothing.
  b.routed = {{CC_E_DEST_TYPE_PORT, 7}};
  b.portResult = MS_E_RESULT_SENDED;
  b.Submit();
  EXPECT_EQ(b.Answers(),
            (Answers{{MS_SETUP_RESP, MS_E_RESULT_PROCEEDING}, {MS_RESULT_REQ, MS_E_RESULT_SENDED}}));
}

}  // namespace
