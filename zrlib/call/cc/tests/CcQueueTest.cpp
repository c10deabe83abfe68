// User call queues through the real CP and CC, with the routing module scripted on the DB double:
// calls to a busy user wait, a hooked client sees them and reorders them, the first waiting call
// rings the user once the user is free, the longest wait ends a call, and a call that waited long
// enough and went unanswered sends a short message.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/cc/tests/CcRouteDouble.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

uint32_t Word(KerMess* m, int32_t ie) {
  return cpbench::SwitchModel::Word(m, ie);
}

constexpr int32_t kUser = 5;

class CcQueueTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_S_PROP_CALL props{};
  std::mutex mu;
  CC_S_QUEUE_PARAMS queue{};  // the user's queue parameters as the routing DB gives them
  std::string smsText;
  int32_t externalTry = -1;  // station 12 external with this pause; -1 an ordinary station

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    queue.QueueEnabled = 1;
    queue.BusyEnabled = 1;
    queue.MaxItems = 20;
    queue.Tone = 184;
    queue.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
    b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
    b->db.onMessage = [this](Double& d, KerMess* m) { Route(d, m); };
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
  }

  // Router 1 leads to the user, the user to station 12, the station to port 8.
  void Route(Double& d, KerMess* m) {
    if (ccroute::AnswerLoginAndCredit(d, m)) return;
    if (m->Group != KER_MESS_GROUP_CCR) return;
    auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
    if (!adr) return;
    std::lock_guard<std::mutex> g(mu);
    if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
      ccroute::AcceptPortInCall(d, m, *adr, props);
      return;
    }
    if (m->Id != CCR_ROUTE_REQ) return;
    Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
    r.Rec(CCR_IE_ADR, *adr);
    switch (adr->Dest.Type) {
      case CC_E_DEST_TYPE_ROUTER:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_USER, kUser});
        break;
      case CC_E_DEST_TYPE_USER: {
        r.Rec(CC_IE_STATION_DEST,
              externalTry < 0 ? CcStationDestIe{12, 0, 0} : CcStationDestIe{12, 1, externalTry});
        std::vector<uint8_t> q(sizeof queue + smsText.size() + 1);
        memcpy(q.data(), &queue, sizeof queue);
        memcpy(q.data() + sizeof queue, smsText.c_str(), smsText.size() + 1);
        r.Raw(CC_IE_QUEUE_PARAMS, q.data(), uint32_t(q.size()));
        break;
      }
      case CC_E_DEST_TYPE_STATION:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_PORT, 8});
        break;
      case CC_E_DEST_TYPE_PORT:
        if (adr->Dest.Id == 8) r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0});
        break;
      default:
        break;
    }
    d.Send(r, m->SrcHandle);
  }

  uint32_t Call(const char* calling = "555") {
    uint32_t cr = b->AllocCr();
    b->port.Send(
        CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "200").Addr(CP_IE_CALLING_ADDRESS, calling));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    b->Settle();
    return cr;
  }
  void Hangup(uint32_t cr) {
    b->port.Send(
        Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
    b->Settle();
  }
  CcDest* Node(uint32_t cr, int32_t type, int32_t id) {
    struct Arg {
      uint32_t tid;
      int32_t type, id;
      CcDest* out;
    } arg{cr, type, id, nullptr};
    KerHashForEach(
        &cc->DestTable,
        [](void* item, void* p) {
          auto* n = static_cast<CcDest*>(item);
          auto* a = static_cast<Arg*>(p);
          if (n->Tcon && n->Tcon->Tid == a->tid && n->Dest.Type == a->type && n->Dest.Id == a->id &&
              !(n->StateFlags & CC_DEST_STATE_DONE))
            a->out = n;
        },
        &arg);
    return arg.out;
  }
  CcQueueItem* Item(uint32_t cr) {
    CcDest* u = Node(cr, CC_E_DEST_TYPE_USER, kUser);
    return u ? u->QueueItem : nullptr;
  }
  void Answer(uint32_t cr) {
    CcDest* port = Node(cr, CC_E_DEST_TYPE_PORT, 8);
    ASSERT_NE(port, nullptr);
    b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_ACTIVATED_REQ)
                         .Adr(cr)
                         .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port->Handle)),
                     b->ccHandle);
    b->Settle();
  }
  CcQueueUser* User() {
    int32_t id = kUser;
    return static_cast<CcQueueUser*>(KerHashFind(&cc->QueueUserTable, &id));
  }
  std::vector<int32_t> Keys() {
    std::vector<int32_t> keys;
    if (CcQueueUser* u = User())
      for (KerListNode* l = u->Items.first; l; l = l->next)
        keys.push_back(static_cast<CcQueueItem*>(l->item)->OrderKey);
    return keys;
  }
  size_t RouteRequests(int32_t type, int32_t id) {
    size_t n = 0;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* a = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (a && a->Dest.Type == type && a->Dest.Id == id) n++;
    }
    return n;
  }
  size_t ForksOf(uint32_t cr) {
    size_t n = 0;
    for (auto& f : b->forks)
      if (f.first == cr && f.second > 0) n++;
    return n;
  }
  // A queue request from the stranger; its answer's id, or -1 when none came.
  int Ask(uint16_t id, int32_t handle, int32_t position = INT32_MIN) {
    size_t before = b->stranger.Sequence().size();
    Msg m(KER_MESS_GROUP_CC, id);
    m.U32(IE_REFERENCE, 77);
    if (handle != INT32_MIN) m.U32(CP_IE_DESTINATION_HANDLE, uint32_t(handle));
    if (position != INT32_MIN) m.U32(CTI_IE_QUEUE_POSITION, uint32_t(position));
    b->stranger.Send(m, b->ccHandle);
    b->Settle();
    auto seq = b->stranger.Sequence();
    int answer = -1;
    for (size_t i = before; i < seq.size(); i++)
      if (seq[i].first == KER_MESS_GROUP_CC && seq[i].second != CC_QUEUE_INFO_IND) {
        EXPECT_EQ(answer, -1) << "one answer";
        answer = seq[i].second;
      }
    if (answer >= 0) {
      KerMess* a = b->stranger.Last(KER_MESS_GROUP_CC, answer);
      EXPECT_EQ(Word(a, IE_REFERENCE), 77u);
      if (handle != INT32_MIN) {
        EXPECT_EQ(Word(a, CP_IE_DESTINATION_HANDLE), uint32_t(handle));
      }
    }
    return answer;
  }
};

// A user in an answered call with room for one waiting call: the second caller waits without
// ringing the user, the third is busy at once; when the first call ends the user's station rings
// for the waiting caller; a caller left waiting is taken out after the longest wait.
TEST_F(CcQueueTest, ABusyUsersQueueHoldsOneCallerRingsItWhenFreeAndEndsTheLongestWait) {
  queue.MaxItems = 1;
  queue.MaxTime = 8000;
  uint32_t first = Call();
  ASSERT_NE(Item(first), nullptr);
  EXPECT_EQ(Item(first)->State, CC_QUEUE_ITEM_TRYING);
  EXPECT_EQ(ForksOf(first), 1u);
  Answer(first);
  EXPECT_EQ(User()->Items.count, 1u);
  uint32_t second = Call();
  ASSERT_NE(Item(second), nullptr);
  EXPECT_EQ(Item(second)->State, CC_QUEUE_ITEM_QUEUED);
  EXPECT_EQ(ForksOf(second), 0u) << "a waiting caller does not ring the user";
  EXPECT_EQ(User()->CurrentTone, 184);
  EXPECT_EQ(Keys(), (std::vector<int32_t>{256, 512}));
  size_t busyBefore = RouteRequests(CC_E_DEST_TYPE_PORT, -1);
  uint32_t third = Call();
  EXPECT_EQ(Item(third), nullptr);
  EXPECT_EQ(RouteRequests(CC_E_DEST_TYPE_PORT, -1), busyBefore + 1) << "the third caller is busy";
  Hangup(third);
  // The answered call ends: the waiting caller's stations are tried at once.
  Hangup(first);
  ASSERT_NE(Item(second), nullptr);
  EXPECT_EQ(Item(second)->State, CC_QUEUE_ITEM_TRYING);
  EXPECT_EQ(ForksOf(second), 1u);
  EXPECT_EQ(User()->CurrentTone, -1);
  Hangup(second);
  EXPECT_EQ(User(), nullptr);
  // Another pair: the waiting caller is taken out at 8000 ms, not before.
  uint32_t busy = Call();
  Answer(busy);
  uint32_t waiting = Call();
  ASSERT_NE(Item(waiting), nullptr);
  b->Advance(7999);
  EXPECT_NE(Item(waiting), nullptr);
  b->Advance(1);
  EXPECT_EQ(Item(waiting), nullptr);
  EXPECT_EQ(User()->Items.count, 1u);
  Hangup(waiting);
  Hangup(busy);
  EXPECT_EQ(User(), nullptr);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
  b->ExpectClean();
}

// A hooked client hears of every waiting call with its key; the third waiting item gets 768, moved
// between 256 and 512 it gets 384, moved into a gap of one the queue is renumbered.
TEST_F(CcQueueTest, AHookedClientSeesTheKeysAndReordersTheQueue) {
  uint32_t active = Call();
  Answer(active);
  uint32_t a = Call(), c = Call();
  ASSERT_EQ(Keys(), (std::vector<int32_t>{256, 512, 768}));
  Msg hook(KER_MESS_GROUP_CC, CC_QUEUE_HOOK_USER_REQ);
  hook.U32(CC_IE_USER_ID, kUser);
  b->stranger.Send(hook, b->ccHandle);
  b->Settle();
  // The active item is not reported; the two waiting ones are, with their state and key.
  auto infos = b->stranger.Of(KER_MESS_GROUP_CC, CC_QUEUE_INFO_IND);
  ASSERT_EQ(infos.size(), 2u);
  auto* cs = static_cast<const CTI_S_CALL_STATE*>(
      CcIeFindRecord(infos[0], CTI_IE_CALL_STATE, sizeof(CTI_S_CALL_STATE)));
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->State, CTI_E_CALL_STATE_QUEUED);
  EXPECT_EQ(Word(infos[1], CTI_IE_QUEUE_POSITION), 768u);
  EXPECT_EQ(Word(infos[1], CP_IE_DESTINATION_HANDLE), uint32_t(Item(c)->Dst));
  EXPECT_EQ(Ask(CC_CHANGE_QUEUE_ORDER_REQ, Item(c)->Dst, 256), CC_CHANGE_QUEUE_ORDER_CONF);
  EXPECT_EQ(Keys(), (std::vector<int32_t>{256, 384, 512}));
  EXPECT_EQ(Word(b->stranger.Last(KER_MESS_GROUP_CC, CC_QUEUE_INFO_IND), CTI_IE_QUEUE_POSITION), 384u);
  // Item a (512) goes between 256 and 384: 320; then c between 256 and 320: 288 ... until a gap of
  // one renumbers the whole queue.
  uint32_t mover = a;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(Ask(CC_CHANGE_QUEUE_ORDER_REQ, Item(mover)->Dst, 256), CC_CHANGE_QUEUE_ORDER_CONF);
    mover = mover == a ? c : a;
  }
  EXPECT_EQ(Keys(), (std::vector<int32_t>{256, 512, 768}));
  // Without a position the item goes to the front, behind the active one.
  int32_t last = static_cast<CcQueueItem*>(User()->Items.last->item)->Dst;
  EXPECT_EQ(Ask(CC_CHANGE_QUEUE_ORDER_REQ, last), CC_CHANGE_QUEUE_ORDER_CONF);
  EXPECT_EQ(static_cast<CcQueueItem*>(User()->Items.first->next->item)->Dst, last);
  // The active item cannot be moved; an unknown handle gets nothing.
  EXPECT_EQ(Ask(CC_CHANGE_QUEUE_ORDER_REQ, Node(active, CC_E_DEST_TYPE_USER, kUser)->Handle, 256),
            CC_CHANGE_QUEUE_ORDER_REJECT_CONF);
  EXPECT_EQ(Ask(CC_CHANGE_QUEUE_ORDER_REQ, 999999), -1);
  for (uint32_t cr : {a, c, active}) Hangup(cr);
  EXPECT_EQ(User(), nullptr);
  b->ExpectClean();
}

// Requests are answered by the rules of their handle: none without a handle or for an unknown or
// own node, the reject for a node without item; proceeding pulls a waiting call forward at once and
// cancelling takes a waiting call out.
TEST_F(CcQueueTest, QueueRequestsByTheirHandleAndProceedAndCancel) {
  uint32_t active = Call();
  Answer(active);
  uint32_t waiting = Call(), other = Call();
  CcTcon* t = CcTconFind(cc, waiting);
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* name;
    int32_t handle;
    int expected;
  };
  const Case cases[] = {
      {"no handle", INT32_MIN, -1},
      {"unknown node", 999999, -1},
      {"own node", t->OwnNode.Handle, -1},
      {"node without item", Node(waiting, CC_E_DEST_TYPE_ROUTER, 1)->Handle, CC_PROCEED_QUEUED_REJECT_CONF},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(CC_PROCEED_QUEUED_REQ, c.handle), c.expected) << c.name;
  EXPECT_GE(cc->ErrorCounts[CC_E_ERROR_NO_IE], 1u);
  // The user is busy with its active call: proceeding moves the second waiting call to the front
  // and rings the user for it.
  EXPECT_EQ(Ask(CC_PROCEED_QUEUED_FORCE_REQ, Item(other)->Dst), CC_PROCEED_QUEUED_CONF);
  EXPECT_EQ(Item(other)->State, CC_QUEUE_ITEM_TRYING);
  EXPECT_EQ(ForksOf(other), 1u);
  // Putting it back makes it wait again before the other waiting call.
  EXPECT_EQ(Ask(CC_BACK_TO_QUEUE_REQ, Item(other)->Dst), CC_BACK_TO_QUEUE_CONF);
  EXPECT_EQ(Item(other)->State, CC_QUEUE_ITEM_QUEUED);
  EXPECT_EQ(static_cast<CcQueueItem*>(User()->Items.first->next->item), Item(other));
  // Cancelling a waiting call removes its node and item.
  EXPECT_EQ(Ask(CC_CANCEL_QUEUED_REQ, Item(waiting)->Dst), CC_CANCEL_QUEUED_CONF);
  EXPECT_EQ(Item(waiting), nullptr);
  EXPECT_EQ(User()->Items.count, 2u);
  for (uint32_t cr : {waiting, other, active}) Hangup(cr);
  EXPECT_EQ(User(), nullptr);
  b->ExpectClean();
}

// A caller that waited at least the minimum time and gives up sends the user's text, expanded, to
// the user itself (destination ORIGIN); one that waited less sends nothing.
TEST_F(CcQueueTest, AnUnansweredWaitLongEnoughSendsTheNoAnswerMessage) {
  smsText = "Missed %C (%N) 100%%";
  queue.SmsMinAlertTime = 2000;
  queue.SmsDest = {CC_E_DEST_TYPE_ORIGIN, 0};
  uint32_t active = Call();
  Answer(active);
  uint32_t brief = Call("111");
  b->Advance(1999);
  Hangup(brief);
  EXPECT_EQ(b->ms.Count(KER_MESS_GROUP_MS, 0), 0u);
  uint32_t patient = Call("222");
  b->Advance(2000);
  Hangup(patient);
  ASSERT_EQ(b->ms.Count(KER_MESS_GROUP_MS, 0), 1u);
  KerMess* sms = b->ms.Last(KER_MESS_GROUP_MS, 0);
  EXPECT_STREQ(CcIeText(KerMessFindIe(sms, MS_IE_TEXT)), "Missed 222 () 100%");
  auto* dest = static_cast<const CC_S_DEST*>(CcIeFindRecord(sms, CC_IE_DESTINATION_ID, sizeof(CC_S_DEST)));
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(dest->Id, kUser);
  Hangup(active);
  b->ExpectClean();
}

}  // namespace

namespace {

// The first waiting call tries an external station that is busy: with a pause of 5000 ms the item
// waits (WAITING_ONE) and the station is tried again when the pause ends.
TEST_F(CcQueueTest, ABusyExternalStationIsTriedAgainAfterItsPause) {
  externalTry = 5000;
  uint32_t cr = Call();
  CcQueueItem* item = Item(cr);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->State, CC_QUEUE_ITEM_TRYING);
  size_t asked = RouteRequests(CC_E_DEST_TYPE_STATION, 12);
  CcDest* port = Node(cr, CC_E_DEST_TYPE_PORT, 8);
  ASSERT_NE(port, nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ)
                       .Adr(cr)
                       .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port->Handle))
                       .Cause(CP_E_CAUSE_USER_BUSY),
                   b->ccHandle);
  b->Settle();
  ASSERT_EQ(Item(cr), item);
  EXPECT_EQ(item->State, CC_QUEUE_ITEM_WAITING_ONE);
  EXPECT_EQ(item->Stations[0].State, CC_QUEUE_STATION_WAITING);
  b->Advance(4999);
  EXPECT_EQ(RouteRequests(CC_E_DEST_TYPE_STATION, 12), asked);
  b->Advance(1);
  EXPECT_EQ(RouteRequests(CC_E_DEST_TYPE_STATION, 12), asked + 1);
  EXPECT_EQ(item->Stations[0].State, CC_QUEUE_STATION_TRYING);
  Hangup(cr);
  EXPECT_EQ(User(), nullptr);
  b->ExpectClean();
}

}  // namespace

namespace {

// A caller that may reserve a busy user waits at most the reserve-user time (50 ms asked, 100 ms
// the least) and is then offered the reserve-user service with the reason QUEUE through SS.
TEST_F(CcQueueTest, TheReserveUserWaitEndsAfterAtLeast100MsWithTheServiceOffer) {
  queue.ReserveEnabled = 1;
  queue.MaxTime = 8000;
  props.Flags.RESERVE_USER_QUEUE = CC_E_FLAG_YES;
  props.ReserveUserQueueTimeout = 50;
  uint32_t active = Call();
  Answer(active);
  uint32_t waiting = Call();
  ASSERT_NE(Item(waiting), nullptr);
  size_t asked = b->ss.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  b->Advance(99);
  EXPECT_NE(Item(waiting), nullptr);
  b->Advance(1);
  EXPECT_EQ(Item(waiting), nullptr);
  ASSERT_EQ(b->ss.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), asked + 1);
  KerMess* q = b->ss.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(q, CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->Dest.Type, CC_E_DEST_TYPE_SERVICE);
  EXPECT_EQ(adr->Dest.Id, CC_SS_SERVICE_RESERVE_USER);
  Hangup(waiting);
  Hangup(active);
  EXPECT_EQ(User(), nullptr);
}

}  // namespace
