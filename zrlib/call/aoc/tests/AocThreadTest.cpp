// The advice-of-charge thread on a real kernel with recording doubles for its three peers (the
// DBItf thread answering as the charging module would, call control, call processing) and the
// kernel's timers on the bench's virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/aoc/AocThread.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/call/ms/MsTypes.h"
#include "zrlib/core/registries/KerRegistries.h"

namespace {

using cpbench::Double;
using cpbench::Msg;
using cpbench::VirtualClock;

// Reads one field of a message as a 32-bit word. A null message or an absent field gives the
// fallback, and -12345 is chosen so that neither a real 0 nor the -1 that several tests expect can
// be mistaken for a missing field.
int32_t Word(KerMess* m, int32_t id, int32_t otherwise = -12345) {
  void* f = m ? KerMessFindIe(m, id) : nullptr;
  if (!f) return otherwise;
  int32_t v;
  memcpy(&v, f, sizeof v);
  return v;
}

// Copies the tariff field out of a message. Port and user start at -12345, so when the message or
// the field is absent an expectation such as port 9 or user -1 fails instead of matching a zeroed
// struct by chance.
IE_S_AOC_TARIF_INFO Info(KerMess* m) {
  IE_S_AOC_TARIF_INFO i{};
  i.DestPortId = i.DestUserId = -12345;
  if (void* f = m ? KerMessFindIe(m, AOC_IE_TARIF_INFO) : nullptr) memcpy(&i, f, sizeof i);
  return i;
}

// Runs the advice-of-charge thread between doubles that record what they receive. A test sends
// messages in the name of a peer, lets the bench settle, then inspects what the other doubles got.
// Time moves through the virtual clock, so pulse intervals cost no real waiting. Each test or
// table case builds its own bench, which restarts call references at 1 and empties the recorded
// history.
class AocBench {
 public:
  VirtualClock clock;
  Double db{"DB", AOC_SERVICE_DB}, cc{"CC", AOC_SERVICE_CC}, cp{"CP", AOC_SERVICE_CP}, driver{"Bench"},
      other{"Other"};
  AocContext* ctx = nullptr;
  KER_T_HANDLE aoc = 0;
  // Handed out by the DB double in request order: the first call of a bench gets reference 1, the
  // second 2, and the transaction made by a join after two calls gets 3.
  int32_t nextRef = 1;
  // Set to false by a test that wants to send the reference confirmation itself, and so control
  // when it arrives.
  bool answerRefs = true;

  AocBench() : kernel_(Params(&clock)) {
    // Runs for each message the DB double receives but reacts to the reference request alone. The
    // TID is copied into the answer because that is how the thread finds the call waiting for it.
    // Everything else, such as counting requests, stays unanswered until a test calls Confirm.
    db.onMessage = [this](Double& d, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_AOC || m->Id != AOC_GET_CALL_REF_REQ || !answerRefs) return;
      d.Send(Msg(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_CONF)
                 .U32(CP_IE_TID, uint32_t(Word(m, CP_IE_TID)))
                 .U32(AOC_IE_CALL_REFERENCE, uint32_t(nextRef++)),
             m->SrcHandle);
    };
    for (Double* d : All()) d->Start();
    // The thread gets the address of ctx, which Counts later passes to AocThreadCount, so ctx has
    // to be a member that lives as long as the bench and not a local like init.
    AocThreadInit init{&ctx};
    aoc = AocThreadStart(&init);
    Settle();
    Settle();
  }
  ~AocBench() {
    // The kernel stops before the clock hooks are removed and before the doubles are cleared,
    // while all members still exist. The reverse order would take the clock and the recorded
    // messages away from threads that are still running.
    kernel_.Stop();
    VirtualClock::Uninstall();
    for (Double* d : All()) d->Clear();
  }
  std::vector<Double*> All() { return {&db, &cc, &cp, &driver, &other}; }

  // Waits until no message is travelling between the threads. Every round sends an echo through
  // the thread under test and then through each double except the driver, so whatever was queued
  // ahead of the echo has been handled when the reply comes. Two quiet rounds in a row are
  // required, because a double may answer the thread after the thread's own echo has passed, and
  // that answer is worked off in the next round.
  void Settle() {
    int quiet = 0;
    for (int round = 0; round < 1000 && quiet < 2; round++) {
      size_t before = TotalSeen();
      Echo(aoc);
      for (Double* d : All())
        if (d != &driver) Echo(d->handle);
      // A quiet round adds exactly the echo replies to the totals. The thread plus the four
      // doubles other than the driver make five replies, which equals the size of All(): the
      // thread takes the driver's place in the sum. One real message more makes it six and resets
      // the count to 0.
      quiet = TotalSeen() == before + All().size() ? quiet + 1 : 0;
    }
    // A fatal assertion in a helper returns from the helper only; the test that called it carries
    // on with the failure recorded.
    ASSERT_EQ(quiet, 2) << "the bench did not settle";
  }
  // Moves virtual time forward by ms. The first Settle lets messages already queued arm their
  // timers before time moves. Timers then fire one at a time with a Settle after each, so a timer
  // that is armed again while handling the last one still fires if it falls due before the target.
  void Advance(uint64_t ms) {
    uint64_t target = clock.Now() + ms;
    Settle();
    while (clock.FireNext(target)) Settle();
  }
  // Settles first, so that the counts are taken while the thread is idle and include the effect of
  // every message sent so far.
  AocThreadCounts Counts() {
    Settle();
    return AocThreadCount(ctx);
  }

  // Call control's side of a call: tid with the calling user on the incoming leg 1 and the called
  // port on the outgoing leg 2.
  void Call(int32_t tid, int32_t user, int32_t port, uint32_t in = 1, uint32_t out = 2, uint32_t flags = 0,
            const CC_S_DEST* outService = nullptr) {
    // The caller's flags travel in the first member of the info record; the join test uses this to
    // forbid a transfer for one call.
    IE_S_AOC_INFO info{int32_t(flags), 0};
    cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, uint32_t(tid)).Rec(AOC_IE_INFO, info),
            aoc);
    cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, uint32_t(tid))
                .U32(CP_IE_DESTINATION_HANDLE, in)
                .U32(CC_IE_USER_ID, uint32_t(user)),
            aoc);
    Msg leg(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND);
    leg.U32(CP_IE_TID, uint32_t(tid)).U32(CP_IE_DESTINATION_HANDLE, out).U32(IE_PS_VIRT_ADDR, uint32_t(port));
    // The called side is either a service or a dialled number, not both. Tests that check digits
    // depend on the literal 0301234 given here.
    if (outService)
      leg.Rec(CC_IE_SERVICE, *outService);
    else
      leg.Addr(CP_IE_CALLED_ADDRESS, "0301234");
    cc.Send(leg, aoc);
    Settle();
  }
  // Sends an event that needs just a TID and a leg handle. The default handle 2 is the outgoing
  // leg made by Call; a release of the whole transaction passes 0.
  void Leg(int32_t tid, uint16_t id, uint32_t handle = 2) {
    cc.Send(Msg(KER_MESS_GROUP_AOC, id).U32(CP_IE_TID, uint32_t(tid)).U32(CP_IE_DESTINATION_HANDLE, handle),
            aoc);
    Settle();
  }
  // The module's answer to a counted request: the request's fields sent back.
  void Confirm(KerMess* request, uint16_t confId) {
    KerMess* a = KerMessNew(KER_MESS_GROUP_AOC, confId, 512);
    // The request is read from the double's recorded history, so a test can confirm the same
    // request again much later, even after its leg has ended. Copying the handle and the tariff
    // record unchanged lets the thread match the answer to a leg.
    for (int32_t ie : {int32_t(CP_IE_TID), int32_t(CP_IE_DESTINATION_HANDLE), int32_t(AOC_IE_TARIF_INFO)})
      KerMessAddIeCopy(&a, KerMessFindIe(request, ie));
    db.SendRaw(a, aoc);
    Settle();
  }
  // Reports a used-up credit for one object. The message id is a parameter because the limit comes
  // in a seconds form and a price form that carry the same credit record.
  void SpentCredit(int32_t objType, int32_t objId, uint16_t id = AOC_TARIF_LIMIT_EXCEEDED_SEC_IND) {
    AOCT_S_CREDIT c{};
    c.ObjType = objType;
    c.ObjId = objId;
    db.Send(Msg(KER_MESS_GROUP_AOC, id).Rec(AOC_IE_CREDIT, c), aoc);
    Settle();
  }
  // The records the module was asked to store, in order.
  std::vector<AOCT_S_RECORD> Records() {
    std::vector<AOCT_S_RECORD> out;
    for (KerMess* m : db.Of(KER_MESS_GROUP_AOC, AOC_SAVE_RECORD_REQ)) {
      void* f = KerMessFindIe(m, AOC_IE_RECORD);
      AOCT_S_RECORD r{};
      EXPECT_TRUE(f && CcAocRecordRead(f, uint32_t(KerIeHeader(f)->Len), &r));
      out.push_back(r);
    }
    return out;
  }
  // Ends one leg with a cause, which the record and the subscriber messages are later checked
  // against. Leg can send the same indication without a cause.
  void Clear(int32_t tid, uint32_t handle, int32_t cause) {
    cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_DESTINATION_CLEARED_IND)
                .U32(CP_IE_TID, uint32_t(tid))
                .U32(CP_IE_DESTINATION_HANDLE, handle)
                .Cause(cause),
            aoc);
    Settle();
  }
  std::vector<KerMess*> Pulses() { return db.Of(KER_MESS_GROUP_AOC, AOC_TARIF_PSEUDO_IMPULS_IND); }

 private:
  static KerStartParams Params(VirtualClock* clock) {
    KerStartParams p = TestParams(4, 12);
    // The clock is installed and stepped through the kernel's own hooks, so it has to be
    // constructed before the kernel. The order of the members guarantees that.
    p.InitDoneHook = VirtualClock::Install;
    p.HookArg = clock;
    p.StepHook = VirtualClock::Step;
    return p;
  }
  size_t TotalSeen() {
    size_t n = 0;
    for (Double* d : All()) n += d->Total();
    return n;
  }
  // Returns once the target has answered. The request goes out under the driver's handle, so the
  // reply lands there. The old count is read before sending; read afterwards, it could already
  // include a fast reply and the wait would time out.
  void Echo(KER_T_HANDLE to) {
    uint32_t before = driver.echoes.load();
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), to,
                    driver.handle);
    ASSERT_TRUE(Eventually([&] { return driver.echoes.load() > before; })) << "no echo from " << to;
  }
  // Declared last, so it is built after the clock and the doubles it relies on and destroyed
  // before them.
  ScopedKernel kernel_;
};

// The announcement goes to the DB double and carries the thread's own handle. The bench
// constructor has already settled, so the message can be checked without a further wait.
TEST(AocThread, ReportsReadyOnceItsThreePeersAreFound) {
  AocBench b;
  auto ready = b.db.Of(KER_MESS_GROUP_AOC, AOC_AOC_NB_READY_IND);
  ASSERT_EQ(1u, ready.size());
  EXPECT_EQ(int32_t(b.aoc), Word(ready[0], AOC_IE_REFERENCE));
  EXPECT_EQ(1u, b.Counts().Ready);
}

// Checks the order of the handshake: announcement, reference request to the DB thread,
// confirmation, and then the answer to call control. Both the announcement and the confirmation
// are sent twice, yet one request and one answer may result.
TEST(AocThread, TheCreatedAnswerWaitsForTheCallReferenceAndComesOnce) {
  AocBench b;
  b.answerRefs = false;
  b.Call(70, 5, 9);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, 70), b.aoc);  // a TID in use
  b.Settle();
  EXPECT_EQ(0u, b.cc.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP)) << "no reference yet";
  ASSERT_EQ(1u, b.db.Count(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_REQ)) << "the second announcement is ignored";
  for (int i = 0; i < 2; ++i)
    b.db.Send(
        Msg(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_CONF).U32(CP_IE_TID, 70).U32(AOC_IE_CALL_REFERENCE, 41),
        b.aoc);
  b.Settle();
  auto resp = b.cc.Of(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP);
  ASSERT_EQ(1u, resp.size());
  EXPECT_EQ(70, Word(resp[0], CP_IE_TID));
  EXPECT_EQ(41, Word(resp[0], AOC_IE_CALL_REF));
  EXPECT_EQ(2u, b.Counts().Legs);
  b.Leg(70, AOC_TID_RELEASED_IND, 0);
  EXPECT_EQ(0u, b.Counts().Calls);
}

// Follows charging through a leg's life. The answer triggers two questions: the port one carries
// port 9 and user -1, the user one carries port 9 and user 5. Just the port question is confirmed
// here, so a single pulse train is running.
TEST(AocThread, AnAnsweredLegAsksForItsPortAndCallerAndPulsesEveryTenSecondsUntilCleared) {
  AocBench b;
  b.Call(71, 5, 9);
  b.Leg(71, AOC_DESTINATION_ALERTING_IND);
  b.Leg(71, AOC_DESTINATION_ACTIVATED_IND);
  KerMess* port = b.db.Last(KER_MESS_GROUP_AOC, AOC_TARIF_IS_PORT_COUNTED_REQ);
  KerMess* user = b.db.Last(KER_MESS_GROUP_AOC, AOC_TARIF_IS_USER_COUNTED_REQ);
  ASSERT_TRUE(port && user);
  EXPECT_EQ(2, Word(port, CP_IE_DESTINATION_HANDLE));
  EXPECT_EQ(9, Info(port).DestPortId);
  EXPECT_EQ(-1, Info(port).DestUserId);
  EXPECT_EQ(int32_t(b.cc.handle), int32_t(Info(port).CCNbHandle));
  EXPECT_STREQ("0301234", Info(port).CalledAddress);
  EXPECT_EQ(1, Info(port).DestsCount);
  EXPECT_EQ(1, Word(user, CP_IE_DESTINATION_HANDLE)) << "the user side names the incoming leg";
  EXPECT_EQ(9, Info(user).DestPortId);
  EXPECT_EQ(5, Info(user).DestUserId);

  b.Confirm(port, AOC_TARIF_IS_PORT_COUNTED_CONF);
  ASSERT_EQ(1u, b.Pulses().size()) << "the first pulse goes at once";
  EXPECT_EQ(1, Word(b.Pulses()[0], AOC_IE_TARIF_IMPULS_FIRST));
  EXPECT_EQ(71, Word(b.Pulses()[0], CP_IE_TID));
  // One millisecond short of the interval: still the first pulse alone.
  b.Advance(9999);
  EXPECT_EQ(1u, b.Pulses().size());
  // Time goes from 9999 to 20000, passing the due times 10000 and 20000, so two pulses join the
  // first and make three.
  b.Advance(10001);
  ASSERT_EQ(3u, b.Pulses().size());
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(-12345, Word(b.Pulses()[i], AOC_IE_TARIF_IMPULS_FIRST));
    EXPECT_EQ(9, Info(b.Pulses()[i]).DestPortId);
  }
  // A new confirmation for the leg restarts its pulses rather than adding a second train.
  b.Confirm(port, AOC_TARIF_IS_PORT_COUNTED_CONF);
  // The new confirmation sends a pulse at once, the fourth, and ten seconds later comes the fifth.
  // Had the old train kept running beside the new one, there would be six.
  b.Advance(10000);
  EXPECT_EQ(5u, b.Pulses().size());
  EXPECT_EQ(1u, b.Counts().Pulsing);

  b.Leg(71, AOC_DESTINATION_CLEARED_IND);
  EXPECT_EQ(0u, b.Counts().Pulsing);
  b.Advance(60000);
  EXPECT_EQ(5u, b.Pulses().size()) << "no pulse after the leg ended";
  b.Confirm(port, AOC_TARIF_IS_PORT_COUNTED_CONF);
  EXPECT_EQ(5u, b.Pulses().size()) << "a late confirmation does not charge an ended leg";
}

// Two ways to stay uncharged. TID 72 is answered on an outgoing leg announced without a port. TID
// 73 has port 9, but its caller side belongs to a service. Neither may lead to a counting
// question.
TEST(AocThread, ALegWithoutPortOrOfAServiceCallIsNotCharged) {
  AocBench b;
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, 72), b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, 72)
                .U32(CP_IE_DESTINATION_HANDLE, 1)
                .U32(CC_IE_USER_ID, 5),
            b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, 72)
                .U32(CP_IE_DESTINATION_HANDLE, 2),
            b.aoc);
  b.Settle();
  b.Leg(72, AOC_DESTINATION_ACTIVATED_IND);
  b.Call(73, 5, 9);
  // Announces incoming leg 1 of TID 73 a second time, now with a service. The handle is the one
  // Call used, so the expectation depends on the repeat updating the existing leg.
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, 73)
                .U32(CP_IE_DESTINATION_HANDLE, 1)
                .U32(CC_IE_USER_ID, 5)
                .Rec(CC_IE_SERVICE, CC_S_DEST{CC_E_DEST_TYPE_SERVICE, 3}),
            b.aoc);
  b.Settle();
  b.Leg(73, AOC_DESTINATION_ACTIVATED_IND);
  EXPECT_EQ(0u, b.db.Count(KER_MESS_GROUP_AOC, AOC_TARIF_IS_PORT_COUNTED_REQ));
  EXPECT_EQ(0u, b.db.Count(KER_MESS_GROUP_AOC, AOC_TARIF_IS_USER_COUNTED_REQ));
}

// Two calls stand side by side, 80 from user 5 to port 9 and 81 from user 6 to port 10, so a match
// on the wrong object would end the wrong call or both.
TEST(AocThread, ASpentCreditClearsTheCallsOnItsObjectOnly) {
  struct Case {
    const char* name;
    int32_t objType, objId;
    std::vector<int32_t> cleared;  // TIDs told to end, in order
  };
  // The station case reuses number 9 to show that the object type has to match as well as the id.
  // The last case uses -1, which must match nothing even though Call announces the incoming leg
  // without a port and the outgoing leg without a user.
  const Case cases[] = {
      {"port of the called leg", AOC_TARIF_OBJ_PORT, 9, {80}},
      {"user of the calling leg", AOC_TARIF_OBJ_USER, 6, {81}},
      {"port no call uses", AOC_TARIF_OBJ_PORT, 44, {}},
      {"a station object", AOC_TARIF_OBJ_STATION, 9, {}},
      {"no object", AOC_TARIF_OBJ_PORT, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AocBench b;
    b.Call(80, 5, 9);
    b.Call(81, 6, 10);
    b.SpentCredit(c.objType, c.objId);
    std::vector<int32_t> got;
    for (KerMess* t : b.cc.Of(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ)) {
      got.push_back(Word(t, CP_IE_TID));
      IE_S_CAUSE cause{};
      memcpy(&cause, KerMessFindIe(t, CP_IE_CAUSE), sizeof cause);
      EXPECT_EQ(0, cause.Type);
      EXPECT_EQ(int32_t(CP_E_CAUSE_NO_CREDIT), cause.Value);
    }
    EXPECT_EQ(c.cleared, got);
  }
}

TEST(AocThread, ShortCreditFieldsAndThePriceFormAreReadAlike) {
  AocBench b;
  b.Call(82, 5, 9);
  // The length is given explicitly because the bytes contain zeros, at which a C string would end.
  // Eight bytes are too few for a credit record, so the field must be ignored and not read past
  // its end.
  b.db.Send(
      Msg(KER_MESS_GROUP_AOC, AOC_TARIF_LIMIT_EXCEEDED_SEC_IND).Raw(AOC_IE_CREDIT, "\0\0\0\0\0\0\0\0", 8),
      b.aoc);
  b.Settle();
  EXPECT_EQ(0u, b.cc.Count(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ)) << "a field shorter than a credit row";
  b.SpentCredit(AOC_TARIF_OBJ_USER, 5, AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND);
  EXPECT_EQ(1u, b.cc.Count(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ));
}

// Each case runs one call through alerting, an optional answer, the clearing and the release. The
// release follows a leg that is already recorded, so it must not add a second record. The call
// forbidden to be accounted gives none at all.
TEST(AocThread, EachFinishedOutgoingLegGivesOneRecord) {
  struct Case {
    const char* name;
    bool answer, fake, noAccount;
    int32_t cause;
    size_t records;
    int32_t callTimeMin, causeValue;
  };
  // The clock is not advanced in this test, yet an answered leg is expected to show a call time of
  // at least 1; 0 is kept for legs that were not answered. In the fake alerting case the recorded
  // cause differs from the one sent: unselected-user clearing becomes accepted elsewhere.
  const Case cases[] = {
      {"answered", true, false, false, CP_E_CAUSE_NORMAL_CALL_CLEARING, 1, 1,
       CP_E_CAUSE_NORMAL_CALL_CLEARING},
      {"rejected", false, false, false, CP_E_CAUSE_CALL_REJECT, 1, 0, CP_E_CAUSE_CALL_REJECT},
      {"fake alerting taken elsewhere", false, true, false, CP_E_CAUSE_UNSELECTED_USER_CLEARING, 1, 0,
       CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE},
      {"no accounting", true, false, true, CP_E_CAUSE_NORMAL_CALL_CLEARING, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AocBench b;
    // The second member, 4, is expected back as OrderNum in the record.
    IE_S_AOC_INFO info{c.noAccount ? int32_t(AOC_CON_NO_ACCOUNT) : 0, 4};
    b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, 90).Rec(AOC_IE_INFO, info), b.aoc);
    b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND)
                  .U32(CP_IE_TID, 90)
                  .U32(CP_IE_DESTINATION_HANDLE, 1)
                  .U32(CC_IE_USER_ID, 5)
                  .Addr(CP_IE_CALLING_ADDRESS, "201"),
              b.aoc);
    b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND)
                  .U32(CP_IE_TID, 90)
                  .U32(CP_IE_DESTINATION_HANDLE, 2)
                  .U32(IE_PS_VIRT_ADDR, 9)
                  .U32(CC_IE_USER_ID, 6)
                  .Addr(CP_IE_CALLED_ADDRESS, "202"),
              b.aoc);
    b.Settle();
    b.Leg(90, c.fake ? AOC_DESTINATION_FAKE_ALERTING_IND : AOC_DESTINATION_ALERTING_IND);
    if (c.answer) b.Leg(90, AOC_DESTINATION_ACTIVATED_IND);
    b.Clear(90, 2, c.cause);
    b.Leg(90, AOC_TID_RELEASED_IND, 0);
    auto records = b.Records();
    ASSERT_EQ(c.records, records.size());
    if (!c.records) continue;
    const AOCT_S_RECORD& r = records[0];
    EXPECT_EQ(AOC_E_CS_TYPE_NORMAL, r.CallStatus);
    EXPECT_EQ(1, r.CallReference);
    EXPECT_EQ(AOC_E_CALL_LEG_TYPE_INCOMING, r.Calling.Type);
    EXPECT_EQ(AOC_E_CALL_LEG_TYPE_OUTGOING, r.Called.Type);
    EXPECT_EQ(5, r.Calling.User);
    EXPECT_EQ(6, r.Called.User);
    EXPECT_EQ(9, r.Called.Port);
    // The two sides use different number fields: the caller's own number is in Clip and the
    // dialled number is in Cpn.
    EXPECT_STREQ("201", r.Calling.Clip.pInfo);
    EXPECT_STREQ("202", r.Called.Cpn.pInfo);
    EXPECT_EQ(4, r.OrderNum);
    EXPECT_EQ(1, r.DialValid);
    EXPECT_EQ(1, r.RecvValid);
    EXPECT_GE(r.AlertingTime, c.fake ? 0 : 1);
    EXPECT_GE(r.CallTime, c.callTimeMin);
    if (!c.answer) {
      EXPECT_EQ(0, r.CallTime);
    }
    EXPECT_EQ(c.causeValue, r.CauseValue);
    EXPECT_GT(r.EndOfCall, 0);
  }
}

// Digits sent after the set-up are appended to the called number. The leg starts with 0301234, 55
// makes it 030123455, and of the 300 nines only 246 fit before the limit of 255. The excess is cut
// off; the message is not refused.
TEST(AocThread, LaterDigitsAndTheConnectedNumberReachTheRecord) {
  AocBench b;
  b.Call(93, 5, 9);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INFO_IND).U32(CP_IE_TID, 93).Addr(CP_IE_CALLED_ADDRESS, "55"), b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_NOTIFY_IND)
                .U32(CP_IE_TID, 93)
                .U32(CP_IE_DESTINATION_HANDLE, 2)
                .Addr(CP_IE_CONNECTED_ADDRESS, "777"),
            b.aoc);
  // A called number never grows past 255 characters.
  const std::string longDigits(300, '9');
  b.cc.Send(
      Msg(KER_MESS_GROUP_AOC, AOC_INFO_IND).U32(CP_IE_TID, 93).Addr(CP_IE_CALLED_ADDRESS, longDigits.c_str()),
      b.aoc);
  b.Settle();
  b.Clear(93, 2, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  auto records = b.Records();
  ASSERT_EQ(1u, records.size());
  ASSERT_NE(nullptr, records[0].Called.Cpn.pInfo);
  const std::string called = records[0].Called.Cpn.pInfo;
  EXPECT_EQ(255u, called.size());
  EXPECT_EQ("030123455", called.substr(0, 9));
  // The number that answered is stored as the called side's Clip, apart from the dialled digits in
  // Cpn.
  EXPECT_STREQ("777", records[0].Called.Clip.pInfo);
  ASSERT_NE(nullptr, records[0].Calling.Cpn.pInfo);
  const std::string callers = records[0].Calling.Cpn.pInfo;
  // The incoming leg came without a called number, so its digits begin with the later 55 and are
  // followed by 253 nines, again 255 in all.
  EXPECT_EQ("559", callers.substr(0, 3)) << "the caller had no called number: the first digits give it";
  EXPECT_EQ(255u, callers.size());
}

// A record describes an outgoing leg, so a transaction released with just its incoming leg leaves
// nothing to store.
TEST(AocThread, AHangUpBeforeAnyOutgoingLegGivesNoRecord) {
  AocBench b;
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, 91), b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, 91)
                .U32(CP_IE_DESTINATION_HANDLE, 1)
                .U32(CC_IE_USER_ID, 5),
            b.aoc);
  b.Settle();
  b.Leg(91, AOC_TID_RELEASED_IND, 0);
  EXPECT_TRUE(b.Records().empty());
}

TEST(AocThread, AForwardedLegIsRecordedAfterTheLegItWasForwardedFromWithItsCallTime) {
  AocBench b;
  b.Call(92, 5, 9);
  b.Leg(92, AOC_DESTINATION_ALERTING_IND);
  // Leg 3 is created as the forwarding of leg 2, the handle named first in the forwarding record.
  // From here the record of leg 2 depends on how leg 3 ends.
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_FORWARDED_IND)
                .U32(CP_IE_TID, 92)
                .U32(CP_IE_DESTINATION_HANDLE, 3)
                .U32(IE_PS_VIRT_ADDR, 10)
                .U32(CC_IE_USER_ID, 7)
                .Rec(AOC_IE_FW_INFO, IE_S_AOC_FW_INFO{2, 0}),
            b.aoc);
  b.Settle();
  b.Clear(92, 2, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_TRUE(b.Records().empty()) << "the forwarded-from leg waits";
  b.Leg(92, AOC_DESTINATION_ACTIVATED_IND, 3);
  // Ending leg 3 releases both records at once, the forwarded-from leg first. Leg 2 was not
  // answered itself, but it is stored with the call time of leg 3.
  b.Clear(92, 3, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  auto records = b.Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(9, records[0].Called.Port);
  EXPECT_EQ(AOC_E_CS_TYPE_NORMAL, records[0].CallStatus);
  EXPECT_EQ(records[1].CallTime, records[0].CallTime) << "the forwarded-from leg takes the call time";
  EXPECT_GE(records[0].AlertingTime, 1);
  EXPECT_EQ(10, records[1].Called.Port);
  EXPECT_EQ(7, records[1].Called.User);
  EXPECT_EQ(AOC_E_CS_TYPE_FORWARDED, records[1].CallStatus);
  EXPECT_EQ(0, records[1].DialValid);
  EXPECT_EQ(1, records[1].RecvValid);
  EXPECT_GE(records[1].CallTime, 1);
  b.Leg(92, AOC_TID_RELEASED_IND, 0);
  EXPECT_EQ(2u, b.Records().size()) << "nothing written twice when the transaction goes";
}

// AOC_MESSAGE_REQ as the short-message thread sends it: a source and a destination container.
KerMess* MessageRequest(bool withDst, int32_t count, CC_S_DEST* service = nullptr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_MESSAGE_REQ, 512);
  // Captures m by reference, because each append gets its address and the function returns
  // whatever pointer they leave behind.
  auto side = [&](int32_t id, int32_t port, int32_t user, const char* number, int32_t addrIe) {
    void* c = KerMessAddIe(&m, nullptr, id, 0);
    KerMessAddChildIe(&m, &c, &port, IE_PS_VIRT_ADDR, sizeof port);
    if (user >= 0) KerMessAddChildIe(&m, &c, &user, CC_IE_USER_ID, sizeof user);
    if (id == AOC_IE_MSG_DST && service)
      KerMessAddChildIe(&m, &c, service, CC_IE_DESTINATION_ID, sizeof *service);
    CP_S_CALL_ADDRESS a{};
    snprintf(a.Info, sizeof a.Info, "%s", number);
    CcCallAddressAppendNested(&m, &c, &a, uint16_t(addrIe));
  };
  side(AOC_IE_MSG_SRC, 3, 5, "201", CP_IE_CALLING_ADDRESS);
  if (withDst) side(AOC_IE_MSG_DST, 9, -1, "202", CP_IE_CALLED_ADDRESS);
  if (count != 1) KerMessAddIe(&m, &count, MS_IE_MSG_COUNT, sizeof count);
  return m;
}

TEST(AocThread, AShortMessageIsRecordedOncePerMessageCounted) {
  AocBench b;
  b.driver.SendRaw(MessageRequest(false, 1), b.aoc);
  b.driver.SendRaw(MessageRequest(true, 0), b.aoc);
  b.Settle();
  EXPECT_TRUE(b.Records().empty()) << "no destination, or no message counted";
  // The two refused requests stored nothing, so the count of 2 gives records 0 and 1, alike in
  // every checked field.
  b.driver.SendRaw(MessageRequest(true, 2), b.aoc);
  b.Settle();
  auto records = b.Records();
  ASSERT_EQ(2u, records.size());
  for (const AOCT_S_RECORD& r : records) {
    EXPECT_EQ(AOC_E_CS_TYPE_MESSAGE, r.CallStatus);
    EXPECT_EQ(AOC_E_CALL_LEG_TYPE_INCOMING, r.Calling.Type);
    EXPECT_EQ(3, r.Calling.Port);
    EXPECT_EQ(5, r.Calling.User);
    EXPECT_STREQ("201", r.Calling.Clip.pInfo);
    EXPECT_EQ(AOC_E_CALL_LEG_TYPE_OUTGOING, r.Called.Type);
    EXPECT_EQ(9, r.Called.Port);
    EXPECT_EQ(-1, r.Called.User);
    EXPECT_STREQ("202", r.Called.Cpn.pInfo);
  }
  // With a DISA service in the destination, the called side takes its type and its number from the
  // service: 14 replaces the port 9 that the message also carries.
  CC_S_DEST disa{CC_E_DEST_TYPE_DISA, 14};
  b.driver.SendRaw(MessageRequest(true, 1, &disa), b.aoc);
  b.Settle();
  ASSERT_EQ(3u, b.Records().size());
  EXPECT_EQ(AOC_E_CALL_LEG_TYPE_DISA, b.Records()[2].Called.Type);
  EXPECT_EQ(14, b.Records()[2].Called.Port);
}

// The driver registers twice and counts once, so with the other double two threads are registered.
// After the other one leaves, a missed call reaches the driver alone. The impulse for TID 83 is
// passed on to call processing though this bench has no such call.
TEST(AocThread, MissedCallsReachEachRegisteredThreadOnceAndImpulsesReachCallProcessing) {
  AocBench b;
  for (int i = 0; i < 2; ++i) b.driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_REGISTER_MISSED_NOTIFY_REQ), b.aoc);
  b.other.Send(Msg(KER_MESS_GROUP_AOC, AOC_REGISTER_MISSED_NOTIFY_REQ), b.aoc);
  b.Settle();
  EXPECT_EQ(2u, b.Counts().Missed);
  b.other.Send(Msg(KER_MESS_GROUP_AOC, AOC_UNREGISTER_MISSED_NOTIFY_REQ), b.aoc);
  b.db.Send(Msg(KER_MESS_GROUP_AOC, AOC_MISSED_IND).U32(CC_IE_USER_ID, 5), b.aoc);
  b.Settle();
  ASSERT_EQ(1u, b.driver.Count(KER_MESS_GROUP_AOC, AOC_MISSED_IND));
  EXPECT_EQ(5, Word(b.driver.Last(KER_MESS_GROUP_AOC, AOC_MISSED_IND), CC_IE_USER_ID));
  EXPECT_EQ(0u, b.other.Count(KER_MESS_GROUP_AOC, AOC_MISSED_IND));

  IE_S_AOC_TARIF_PULSE pulse{1, 12};
  b.db.Send(
      Msg(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND).U32(CP_IE_TID, 83).Rec(AOC_IE_TARIF_PULSE, pulse),
      b.aoc);
  b.Settle();
  KerMess* relayed = b.cp.Last(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND);
  ASSERT_NE(nullptr, relayed);
  EXPECT_EQ(83, Word(relayed, CP_IE_TID));
  IE_S_AOC_TARIF_PULSE got{};
  memcpy(&got, KerMessFindIe(relayed, AOC_IE_TARIF_PULSE), sizeof got);
  EXPECT_EQ(12, got.Units);
}

// Call control's join after a transfer: A (user 5) called port 9 in 100 and B (user 6) called port 10
// in 101; the join keeps 100's incoming leg (A) and 101's outgoing leg (C) together under TID 100.
TEST(AocThread, AJoinRecordsBothCallsAndKeepsTheMovedLegAsTransferred) {
  struct Case {
    const char* name;
    uint32_t flags101;
    bool takeOverService;
    int32_t status, parent1, parent2, pr2IsCall;
    int32_t takenOver;  // of 101's leg as recorded at the join
  };
  // The flag that forbids a transfer sits on call 101, the one whose leg moves to TID 100, and
  // turns the moved record into a normal one without parents. In the assume case call 100 leads to
  // service 7, which marks 101's leg as taken over.
  const Case cases[] = {
      {"transfer", 0, false, AOC_E_CS_TYPE_TRANSFERED, 0, 1, -1, 0},
      {"no transfer asked for", AOC_CON_NO_TRANSFER, false, AOC_E_CS_TYPE_NORMAL, 0, 0, 0, 0},
      {"taken over by an assume service", 0, true, AOC_E_CS_TYPE_TRANSFERED, 0, 1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AocBench b;
    const CC_S_DEST assume{CC_E_DEST_TYPE_SERVICE, 7};
    b.Call(100, 5, 9, 1, 2, 0, c.takeOverService ? &assume : nullptr);
    b.Call(101, 6, 10, 11, 12, c.flags101);
    b.Leg(100, AOC_DESTINATION_ACTIVATED_IND, 2);
    b.Leg(101, AOC_DESTINATION_ACTIVATED_IND, 12);
    // Each leg entry names the TID the leg comes from and its handle there: leg 1 of 100 and leg
    // 12 of 101. The distinct handles 11 and 12 for call 101 keep its legs from colliding with 1
    // and 2.
    b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND)
                  .U32(CP_IE_TID, 100)
                  .U32(CP_IE_JOIN_TRANS_ID, 101)
                  .Rec(CP_IE_JOIN_LEG_INFO, IE_S_JOIN_LEG_INFO{CP_E_JOIN_LEG_FLAGS_REMAIN, 100, 0, 1})
                  .Rec(CP_IE_JOIN_LEG_INFO, IE_S_JOIN_LEG_INFO{CP_E_JOIN_LEG_FLAGS_REMAIN, 101, 0, 12}),
              b.aoc);
    b.Settle();
    auto records = b.Records();
    ASSERT_EQ(2u, records.size()) << "both calls' legs are recorded as they stood";
    EXPECT_EQ(c.takeOverService ? 7 : 9, records[0].Called.Port) << "a service side shows the service";
    EXPECT_EQ(10, records[1].Called.Port);
    EXPECT_EQ(c.takenOver, records[1].TakenOver);
    EXPECT_EQ(3u, b.db.Count(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_REQ)) << "the new transaction asks again";
    // The joined transaction reuses TID 100, while 101 stays counted until its own release arrives
    // below.
    EXPECT_EQ(2u, b.Counts().Calls);

    // Leg 12 was created under 101 but is now addressed through 100. Clearing it gives the third
    // record, with the reference 3 that the join requested.
    b.Clear(100, 12, CP_E_CAUSE_NORMAL_CALL_CLEARING);
    records = b.Records();
    ASSERT_EQ(3u, records.size());
    const AOCT_S_RECORD& moved = records[2];
    EXPECT_EQ(c.status, moved.CallStatus);
    EXPECT_EQ(3, moved.CallReference);
    EXPECT_EQ(c.parent1, moved.ParentReference1);
    EXPECT_EQ(c.parent2, moved.ParentReference2);
    EXPECT_EQ(0, moved.PR1IsCall);
    EXPECT_EQ(c.pr2IsCall, moved.PR2IsCall);
    EXPECT_EQ(5, moved.Calling.User) << "the caller is the leg that remained of 100";
    EXPECT_EQ(10, moved.Called.Port);
    EXPECT_GE(moved.CallTime, 1) << "the call time counts again from the join";

    b.Leg(100, AOC_TID_RELEASED_IND, 0);
    b.Leg(101, AOC_TID_RELEASED_IND, 0);
    EXPECT_EQ(3u, b.Records().size());
    EXPECT_EQ(0u, b.Counts().Legs);
  }
}

// Builds an incoming leg with a port call leg id and a stack container. The container holds a port
// field of its own, 13, while the leg itself is announced without a port, so a test can tell the
// two apart.
KerMess* WithStackInfo(int32_t tid, uint32_t handle, int32_t user) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND, 512);
  KerMessAddIe(&m, &tid, CP_IE_TID, 4);
  KerMessAddIe(&m, &handle, CP_IE_DESTINATION_HANDLE, 4);
  KerMessAddIe(&m, &user, CC_IE_USER_ID, 4);
  KerMessAddStr(&m, CP_IE_PORT_CALL_LEG_ID, "leg-7");
  void* c = KerMessAddIe(&m, nullptr, CP_IE_CALL_LEG_STACK_INFO, 0);
  const int32_t stack = 13;
  KerMessAddChildIe(&m, &c, &stack, IE_PS_VIRT_ADDR, sizeof stack);
  return m;
}

// Collects the direct children with one id in the order they stand in the container. The pointers
// refer into the message and are valid only as long as it is.
std::vector<void*> Children(void* container, int32_t id) {
  std::vector<void*> out;
  for (void* f = KerIeFindChild(container, id); f; f = KerIeFindNextChild(container, f, id)) out.push_back(f);
  return out;
}

// Reads the first child with the id; where a field may occur more than once, Children is the one
// to use.
int32_t ChildWord(void* container, int32_t id, int32_t otherwise = -12345) {
  void* f = KerIeFindChild(container, id);
  int32_t v = otherwise;
  if (f) memcpy(&v, f, sizeof v);
  return v;
}

// Sends each leg event twice, and a subscriber may hear it once. The release then yields a call
// log with one entry per leg.
TEST(AocThread, SubscribersHearEachLegEventOnceAndTheCallLogAtTheRelease) {
  AocBench b;
  b.other.Send(Msg(KER_MESS_GROUP_CTI, KER_SUBSCRIBE), b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, 120), b.aoc);
  b.cc.SendRaw(WithStackInfo(120, 1, 5), b.aoc);
  b.cc.Send(Msg(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND)
                .U32(CP_IE_TID, 120)
                .U32(CP_IE_DESTINATION_HANDLE, 2)
                .U32(IE_PS_VIRT_ADDR, 9)
                .Addr(CP_IE_CALLED_ADDRESS, "202"),
            b.aoc);
  b.Settle();
  for (int i = 0; i < 2; ++i) b.Leg(120, AOC_DESTINATION_FAKE_ALERTING_IND);
  for (int i = 0; i < 2; ++i) b.Leg(120, AOC_DESTINATION_ALERTING_IND);
  b.Clear(120, 2, CP_E_CAUSE_USER_BUSY);
  b.Clear(120, 2, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(1u, b.other.Count(KER_MESS_GROUP_AOC, AOC_FAKE_ALERT_IND));
  EXPECT_EQ(1u, b.other.Count(KER_MESS_GROUP_AOC, AOC_ALERT_IND));
  ASSERT_EQ(1u, b.other.Count(KER_MESS_GROUP_AOC, AOC_CLEAR_IND));
  KerMess* clear = b.other.Last(KER_MESS_GROUP_AOC, AOC_CLEAR_IND);
  // Subscribers get the cause translated: user busy from call control becomes the CTI busy value,
  // both here and in the call log.
  EXPECT_EQ(int32_t(CTI_E_CAUSE_BUSY), Word(clear, CTI_IE_CAUSE));
  KerStrSlice initial{};
  // The clearing concerns the outgoing leg, but the id it carries is the one announced with the
  // incoming leg.
  ASSERT_TRUE(KerMessFindStr(clear, AOC_IE_INITIAL_PORT_CALL_LEG_ID, &initial));
  EXPECT_EQ("leg-7", std::string(initial.ptr, initial.len));
  KerStrSlice callId{};
  ASSERT_TRUE(KerMessFindStr(clear, AOC_IE_CALL_ID, &callId));
  EXPECT_EQ(36u, callId.len);

  b.Leg(120, AOC_TID_RELEASED_IND, 0);
  ASSERT_EQ(1u, b.other.Count(KER_MESS_GROUP_AOC, AOC_CALL_LOG_IND));
  KerMess* log = b.other.Last(KER_MESS_GROUP_AOC, AOC_CALL_LOG_IND);
  std::vector<void*> legs;
  for (void* f = KerMessFindIe(log, AOC_IE_LEG); f; f = KerMessFindNextIe(log, f, AOC_IE_LEG))
    legs.push_back(f);
  ASSERT_EQ(2u, legs.size());
  EXPECT_EQ(AOC_E_CALL_LEG_TYPE_INCOMING, ChildWord(legs[0], AOC_IE_CALL_LEG_TYPE))
      << "the incoming leg first";
  EXPECT_EQ(5, ChildWord(legs[0], CC_IE_USER_ID));
  auto ports = Children(legs[0], IE_PS_VIRT_ADDR);
  ASSERT_EQ(2u, ports.size()) << "the leg's port, then the stack information's field";
  int32_t stack = 0;
  memcpy(&stack, ports[1], sizeof stack);
  EXPECT_EQ(13, stack);
  // With -1 as the fallback, a missing cause and a stored -1 both count as no cause for the
  // caller's leg.
  EXPECT_EQ(-1, ChildWord(legs[0], CTI_IE_CAUSE, -1));
  EXPECT_EQ(AOC_E_CALL_LEG_TYPE_OUTGOING, ChildWord(legs[1], AOC_IE_CALL_LEG_TYPE));
  EXPECT_EQ(9, ChildWord(legs[1], IE_PS_VIRT_ADDR));
  EXPECT_EQ(int32_t(CTI_E_CAUSE_BUSY), ChildWord(legs[1], CTI_IE_CAUSE));
  // Repeated events must not add a second time stamp: each stage the leg went through appears
  // exactly once in its entry.
  for (int32_t t : {int32_t(AOC_IE_TIME_BUILD), int32_t(AOC_IE_TIME_FAKE_ALERT), int32_t(AOC_IE_TIME_ALERT),
                    int32_t(AOC_IE_TIME_CLEARING)})
    EXPECT_EQ(1u, Children(legs[1], t).size()) << t;
  EXPECT_TRUE(Children(legs[1], AOC_IE_TIME_ACTIVE).empty()) << "never answered";
  EXPECT_EQ(1u, b.Records().size());
}

}  // namespace
