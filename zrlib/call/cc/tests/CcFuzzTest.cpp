// Seeded random input into a live CC beside a live CP: every group call control takes, ids across
// their ranges, the fields its handlers read with random lengths and contents, from CP's side, the
// DB's side and strangers. Built with AddressSanitizer and UndefinedBehaviorSanitizer; the thread
// must keep answering and nothing may fault. CC_FUZZ_SEED replays a seed, CC_FUZZ_COUNT sets how
// many messages go in.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/tests/CcRouteDouble.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

// The loop itself asserts nothing: a fault shows as a crash or a sanitizer report, and the check
// at the end proves that the thread still handles a request after all the input. One generator
// drives the groups, ids, fields, contents and senders, so the same seed and count build the same
// messages in the same order.
TEST(CcFuzzTest, SeededRandomInputNeverFaults) {
  CcCtx* cc = nullptr;
  // The start callback refers to init, and cc is written through the pointer in it, so both are
  // declared before the bench and outlive it.
  CcThreadInit init{1, &cc, nullptr};
  cpbench::BenchOptions o;
  o.startCc = [&] { return CcThreadStart(&init); };
  cpbench::CpBench b(o);
  // The fixed default makes a plain run repeatable. A value strtoul can't read gives 0, which is a
  // seed like any other.
  uint32_t seed = 1;
  if (const char* s = getenv("CC_FUZZ_SEED")) seed = uint32_t(strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  const uint16_t groups[] = {KER_MESS_GROUP_CP,  KER_MESS_GROUP_CC,  KER_MESS_GROUP_CB, KER_MESS_GROUP_CCR,
                             KER_MESS_GROUP_CCD, KER_MESS_GROUP_AOC, KER_MESS_GROUP_CCI};
  const int32_t ies[] = {CP_IE_TID,
                         CP_IE_CR,
                         CC_IE_ADR,
                         CCR_IE_ADR,
                         CCI_IE_ADR,
                         IE_REFERENCE,
                         IE_PS_VIRT_ADDR,
                         CC_IE_GLOBAL_DATA,
                         CC_IE_CONNECTOR_ID,
                         AOC_IE_CALL_REF,
                         AOC_IE_CREDIT_ANS,
                         CB_IE_STATE,
                         CP_IE_DESTINATION_HANDLE,
                         CP_IE_CONNECTED_ADDRESS,
                         CP_IE_PORT_LOGIN_PARAMS,
                         AOC_IE_INFO,
                         CC_IE_SERVICE,
                         CC_IE_DESTINATION_ID,
                         CC_IE_DESTINATION_ID_EX,
                         CC_IE_DESTINATION_ID_AC,
                         CC_IE_DESTINATION_TIMER,
                         CC_IE_DESTINATION_ID_CANCEL,
                         CC_IE_DESTINATION_CANCEL_ALL,
                         CC_IE_DESTINATION_ADDRESS_PAR,
                         CC_IE_EXT_ROUT_RESULT,
                         CC_IE_ROUTING_INFO,
                         CC_IE_PROPERTIES,
                         CC_IE_DEST_INFO,
                         CP_IE_CALLED_ADDRESS,
                         CP_IE_CALLING_ADDRESS,
                         CC_IE_RESTART_ROUTING,
                         CC_IE_USER_ID,
                         CC_IE_STATION_DEST,
                         CC_IE_QUEUE_PARAMS,
                         CC_IE_RESERVE_USER,
                         CC_IE_RESERVE_USER_PROP,
                         CC_IE_CONNECTOR_PROPS,
                         MS_IE_TEXT,
                         CC_IE_STATION_ID,
                         CC_IE_DISABLE_IDENTIFY,
                         CP_IE_CAUSE,
                         CP_IE_CALLING_NAME,
                         CTI_IE_QUEUE_POSITION,
                         CC_IE_USER_STATUS,
                         CC_IE_ACD_GROUP,
                         CC_IE_ACD_RECORD,
                         CC_IE_ACD_REMOVED};
  // Small Tids and handles so that random messages meet live records.
  auto word = [&] { return rng() % 4 ? uint32_t(rng() % 6) : uint32_t(rng()); };
  // atoi turns an unreadable value into 0. The loop is then skipped and only the closing check
  // that CC answers is left.
  int count = 20000;
  if (const char* c = getenv("CC_FUZZ_COUNT")) count = atoi(c);
  for (int n = 0; n < count; n++) {
    uint16_t group = groups[rng() % std::size(groups)];
    // Ids run from 0 to 109 whatever the group, so a message may name an id its group has no
    // handler for. The pointer is passed by address to KerMessAddIe, which can replace it when a
    // field outgrows the 256 asked for here; don't keep a second copy of m across an add.
    KerMess* m = KerMessNew(group, uint16_t(rng() % 110), 256);
    int fields = int(rng() % 5);
    for (int f = 0; f < fields; f++) {
      uint32_t data[260];
      for (uint32_t& w : data) w = word();
      // Half the lengths are whole words, 0, 4, 8, 12 or 16 bytes, the sizes of small fields. The
      // other half is anything from 0 to 1039, odd lengths included. As data holds 260 * 4 = 1040
      // bytes, the add never reads past it.
      uint32_t len = rng() % 2 ? (rng() % 5) * 4 : rng() % sizeof data;
      // The field is drawn anew each time, so one message can carry the same field twice with
      // different lengths and contents.
      KerMessAddIe(&m, data, ies[rng() % std::size(ies)], len);
    }
    // Each sender gets a third of the messages: one in three goes to db, and the remaining two
    // thirds are split evenly between stranger and aoc.
    cpbench::Double* from = rng() % 3 == 0 ? &b.db : rng() % 2 ? &b.stranger : &b.aoc;
    from->SendRaw(m, b.ccHandle);
    // This is true at n = 499, 999 and so on, which makes 40 pauses in a default run. The doubles
    // keep what they receive, so without the clearing their records would grow with the count.
    // Settling first lets the replies still on their way arrive before they are dropped.
    if (n % 500 == 499) {
      b.Settle();
      for (cpbench::Double* d : b.All()) d->Clear();
    }
  }
  // A count that is no multiple of 500 leaves messages sent after the last pause; they are worked
  // off here.
  b.Settle();
  // This has to be an ASSERT, because the lookup at the end uses cc.
  ASSERT_NE(cc, nullptr);
  // Still answering: a new call record is made and confirmed.
  b.stranger.Send(cpbench::Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ).U32(CP_IE_TID, 0x7777),
                  b.ccHandle);
  // The record is made on CC's thread, so the table may be read only once the bench has settled.
  // 0x7777 lies outside the 0 to 5 that three quarters of the random words take, so an earlier
  // message is very unlikely to have made this record.
  b.Settle();
  EXPECT_NE(CcTconFind(cc, 0x7777), nullptr);
}

}  // namespace

namespace {

// Calls waiting in user call queues and ACD groups, reserved users and a connector's route
// requests, with random field sets into their handlers between the calls' own steps. The
// routing module is scripted on the DB double (calling numbers 2xx to the queue user 20, 3xx to ACD
// group 7, 4xx through an ext router to connector 4), SS answers every call-back, the connector's
// client (the stranger double) answers every route request. Once every call has ended and every
// timer has run out, nothing of the calls may be left and the kernel's messages are back to their
// start count. CC_FUZZ_SEED and CC_FUZZ_COUNT as above.
class CcHandlersFuzzTest : public ::testing::Test {
 protected:
  // These ids tie the script in Db to the random fields. kGroup must stay outside 8 to 11, the ids
  // AddField uses for random group records, or such a record would replace the times SetUp gives
  // the group.
  static constexpr int32_t kGroup = 7, kQueueUser = 20, kConnector = 4, kExtRouter = 9;
  CcCtx* cc = nullptr;
  // The clock is virtual, so timers run out when Advance moves it and a run needs no real waiting.
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<cpbench::CpBench> b;
  CC_S_PROP_CALL props{};
  std::mutex mu;
  std::atomic<uint32_t> answers{0};  // the client's answers, every other one to be cached
  std::mt19937 rng;
  std::vector<uint32_t> calls;  // CRs of the calls not yet hung up

  // The doubles' handlers go in before the port logs in, because the login and everything after it
  // already need answers. The group is sent before the member records that name it, and the last
  // Settle makes sure that all of it has been taken in before the first call.
  void SetUp() override {
    uint32_t seed = 1;
    if (const char* s = getenv("CC_FUZZ_SEED")) seed = uint32_t(strtoul(s, nullptr, 10));
    rng.seed(seed);
    cpbench::BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<cpbench::CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    b->aoc.onMessage = [](cpbench::Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
    b->db.onMessage = [this](cpbench::Double& d, KerMess* m) { Db(d, m); };
    b->ss.onMessage = [](cpbench::Double& d, KerMess* m) {
      // The reference is sent back byte for byte at the length it came with, so the state names
      // the same call-back as the request. A request without a reference can't be matched and gets
      // no answer.
      if (m->Group != KER_MESS_GROUP_CB || m->Id != CB_CREATE_REQ) return;
      void* ref = KerMessFindIe(m, IE_REFERENCE);
      if (!ref) return;
      d.Send(cpbench::Msg(KER_MESS_GROUP_CB, CB_STATE_IND)
                 .Raw(IE_REFERENCE, ref, KerIeHeader(ref)->Len)
                 .Rec(CB_IE_STATE, IE_S_CB_STATE{1, CB_E_STATE_OK}),
             m->SrcHandle);
    };
    b->stranger.onMessage = [this](cpbench::Double& d, KerMess* m) {
      // This plays the connector's client. The address and the destination of the request are
      // returned unchanged, and a request that lacks either is left unanswered, so CC's own time
      // limit has to deal with it.
      if (m->Group != KER_MESS_GROUP_CCR || m->Id != CCR_ROUTE_REQ) return;
      void* adr = KerMessFindIe(m, CCR_IE_ADR);
      void* dest = KerMessFindIe(m, CC_IE_DESTINATION_ID);
      if (!adr || !dest) return;
      cpbench::Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Raw(CCR_IE_ADR, adr, KerIeHeader(adr)->Len);
      // The counter's old value is used: the first answer carries 0, the second 1, the third 0
      // again. Cached and uncached answers therefore alternate, whichever call asks.
      r.Rec(CC_IE_EXT_ROUT_RESULT, IE_S_EXT_ROUT_RESULT{0, int32_t(answers++ % 2), 0});
      r.Raw(CC_IE_DESTINATION_ID, dest, KerIeHeader(dest)->Len);
      d.Send(r, m->SrcHandle);
    };
    // Port 7 is the one NewCall names in its setups, so the two numbers have to change together.
    b->port.Send(cpbench::Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
    CC_S_IE_ACD_GROUP g{};
    g.AcdId = kGroup;
    g.AllocStrategy = CC_E_BAS_LINEAR;
    g.Flags.NEXT_CALL_REJECT = 1;
    // DISABLED is a dead end, so a call that falls back on the default destination reaches nobody
    // and is not routed on to another user.
    g.DefaultDest = {CC_E_DEST_TYPE_DISABLED, 0};
    g.TryTimeOut = 500;
    g.NoAnswerTimeOut = 3000;
    g.MaxTimeOut = 20000;
    Send(b->db, cpbench::Msg(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND).Rec(CC_IE_ACD_GROUP, g));
    // The member's place is derived from the user id: user 11 becomes {7, 1, 11, 1}, user 12 {7,
    // 2, 12, 2} and user 13 {7, 3, 13, 3}. User 14, which User() also gives, is deliberately in no
    // record.
    for (int32_t user : {11, 12, 13})
      Send(b->db, cpbench::Msg(KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND)
                      .Rec(CC_IE_ACD_RECORD, CC_S_IE_ACD_RECORD{kGroup, user - 10, user, user - 10}));
    Send(b->stranger,
         cpbench::Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).Rec(CC_IE_CONNECTOR_ID, kConnector));
    b->Settle();
  }

  void Send(cpbench::Double& from, cpbench::Msg& m) { from.Send(m, b->ccHandle); }

  // The data module's answers and the scripted routes.
  void Db(cpbench::Double& d, KerMess* m) {
    // A true result means that the message has been answered; going on would answer it a second
    // time.
    if (ccroute::AnswerLoginAndCredit(d, m)) return;
    if (m->Group == KER_MESS_GROUP_CCD) {
      if (m->Id == CCD_GET_RESERVE_USER_PROP_REQ) {
        cpbench::Msg r(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_CONF);
        // This relies on CC's request carrying both the user id and the reference, each at least
        // four bytes long.
        r.Raw(CC_IE_USER_ID, KerMessFindIe(m, CC_IE_USER_ID), 4);
        r.Raw(IE_REFERENCE, KerMessFindIe(m, IE_REFERENCE), 4);
        r.Rec(CC_IE_RESERVE_USER_PROP, CC_IE_S_RESERVE_USER_PROP{1, 30});
        d.Send(r, m->SrcHandle);
      } else if (m->Id == CCD_GET_CONNECTOR_REQ) {
        // Every connector that is asked about gets the caching properties, not just kConnector.
        // EndEverything has to send zeroed properties later to get rid of the answers kept under
        // them.
        d.Send(cpbench::Msg(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND)
                   .Raw(CC_IE_CONNECTOR_ID, KerMessFindIe(m, CC_IE_CONNECTOR_ID), 4)
                   .Rec(CC_IE_CONNECTOR_PROPS, IE_S_CONNECTOR_PROPS{CC_E_CONNECTOR_CACHE_CLIP, 2, 5000}),
               m->SrcHandle);
      } else if (m->Id == CCD_GET_USER_STATUS_REQ) {
        // The script reports every user as online; another status comes in only through a random
        // CCD_USER_STATUS_IND.
        d.Send(cpbench::Msg(KER_MESS_GROUP_CCD, CCD_USER_STATUS_IND)
                   .Raw(CC_IE_USER_ID, KerMessFindIe(m, CC_IE_USER_ID), 4)
                   .U32(CC_IE_USER_STATUS, CC_E_USER_STATUS_ONLINE),
               m->SrcHandle);
      }
      return;
    }
    if (m->Group != KER_MESS_GROUP_CCR) return;
    // The lookup asks for a record of full size. Without one there is no address to send back, so
    // the request is dropped.
    auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
    if (!adr) return;
    if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
      std::lock_guard<std::mutex> g(mu);
      ccroute::AcceptPortInCall(d, m, *adr, props);
      return;
    }
    if (m->Id != CCR_ROUTE_REQ && m->Id != CCR_ROUTE_FW_REQ) return;
    cpbench::Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
    r.Rec(CCR_IE_ADR, *adr);
    if (m->Id == CCR_ROUTE_FW_REQ) {
      d.Send(r, m->SrcHandle);  // no forwarding destination
      return;
    }
    int32_t id = adr->Dest.Id;
    CP_S_CALL_ADDRESS calling{};
    // A missing calling address counts as '2', and an empty one gives a zero character that
    // matches neither '3' nor '4'. Both end at the queue user, like the 2xx numbers.
    char kind = CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling) ? calling.Info[0] : '2';
    // Each answer names the next step, and CC asks again for that. Caller 342 is sent from the
    // router to ACD group 7; a request for its member user 11 gives station 111, that gives port
    // 211, and the port gives ORIGIN, which makes the port a found destination.
    switch (adr->Dest.Type) {
      case CC_E_DEST_TYPE_ROUTER:
        if (kind == '3')
          r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ACD_GROUP, kGroup});
        else if (kind == '4')
          r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_EXT_ROUTER, kExtRouter});
        else
          r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_USER, kQueueUser});
        break;
      case CC_E_DEST_TYPE_EXT_ROUTER:
        // An ext router is asked twice. The first request carries no result and is sent to
        // connector 4; once the client has answered, the request carries that result and goes on
        // to user 20. Without this distinction the connector would be handed out again each time.
        r.Rec(CC_IE_DESTINATION_ID, KerMessFindIe(m, CC_IE_EXT_ROUT_RESULT)
                                        ? CC_S_DEST{CC_E_DEST_TYPE_USER, kQueueUser}
                                        : CC_S_DEST{CC_E_DEST_TYPE_CONNECTOR, kConnector});
        break;
      case CC_E_DEST_TYPE_ACD_GROUP:
        r.Rec(CP_IE_FORWARDING_INFO, IE_S_FORWARDING_INFO{4, -1});
        // NewCall appends two random digits, so about one in a hundred group calls comes from 399
        // and takes the VIP path.
        if (strcmp(calling.Info, "399") == 0) r.Rec(CC_IE_ACD_VIP, CC_S_IE_ACD_VIP{10, 2});
        break;
      case CC_E_DEST_TYPE_USER:
        if (id == kQueueUser) {
          CC_S_QUEUE_PARAMS q{};
          q.QueueEnabled = 1;
          q.BusyEnabled = 1;
          // Three places are fewer than the eight calls the test keeps at once, and both 2xx and
          // 4xx callers come here, so a full queue can occur as well as a waiting one.
          q.MaxItems = 3;
          q.MaxTime = 10000;
          q.Tone = 184;
          q.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
          // The vector starts out zeroed and the copy fills only sizeof q, so exactly one zero
          // byte follows the parameters.
          std::vector<uint8_t> raw(sizeof q + 1);
          memcpy(raw.data(), &q, sizeof q);
          // The queue user's station comes in a field of its own beside the queue parameters, here
          // as 20 + 100 = 120, while other users get theirs as a plain destination.
          r.Rec(CC_IE_STATION_DEST, CcStationDestIe{id + 100, 0, 0});
          r.Raw(CC_IE_QUEUE_PARAMS, raw.data(), uint32_t(raw.size()));
        } else {
          r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_STATION, id + 100});
        }
        break;
      case CC_E_DEST_TYPE_STATION:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_PORT, id + 100});
        break;
      case CC_E_DEST_TYPE_PORT:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0});
        break;
      default:
        break;
    }
    // Types without a script are answered too, with the address alone. Such an answer adds no
    // destination but closes the request, so the frame can run out instead of waiting.
    d.Send(r, m->SrcHandle);
  }

  // The live nodes of a kind (read while the bench is settled).
  std::vector<CcDest*> Nodes(int32_t type) {
    // The callback is a plain function without captures, so the wanted type and the result list
    // travel together through its one pointer argument.
    std::pair<int32_t, std::vector<CcDest*>> arg{type, {}};
    KerHashForEach(
        &cc->DestTable,
        [](void* item, void* p) {
          auto* n = static_cast<CcDest*>(item);
          auto* a = static_cast<std::pair<int32_t, std::vector<CcDest*>>*>(p);
          // A negative type matches every kind. Nodes without a call are left out because LegEnds
          // reads Tcon->Tid from what it gets, and finished ones because nothing more can end on
          // them.
          if (n->Tcon && (a->first < 0 || n->Dest.Type == a->first) && !(n->StateFlags & CC_DEST_STATE_DONE))
            a->second.push_back(n);
        },
        &arg);
    return arg.second;
  }
  // With no call left the result is 0 to 7; the check also keeps rng() % 0, which is undefined,
  // from being reached.
  uint32_t Pick(const std::vector<uint32_t>& v) { return v.empty() ? rng() % 8 : v[rng() % v.size()]; }
  // A live node's handle, a call's TID or a small number: random messages must meet live records.
  uint32_t Handle() {
    // One handle in four is made up: three quarters of those lie in 0 to 63, the rest anywhere in
    // 32 bits. The others belong to a live node as long as there is one.
    if (rng() % 4 == 0) return rng() % 4 ? rng() % 64 : uint32_t(rng());
    std::vector<CcDest*> all = Nodes(-1);
    return all.empty() ? rng() % 64 : uint32_t(all[rng() % all.size()]->Handle);
  }
  int32_t User() {
    // The list mixes the group's members, a user outside it, the queue user and ids the script
    // gives no role. EndEverything unhooks users by id, so an id added here must be added there
    // too, or its queue hook stays behind.
    const int32_t users[] = {11, 12, 13, 14, kQueueUser, 0, 5, -1};
    return users[rng() % std::size(users)];
  }
  // Three in four values lie between -1 and 6, the rest anywhere in 32 bits, negative ones
  // included.
  int32_t Small() { return rng() % 4 ? int32_t(rng() % 8) - 1 : int32_t(rng()); }

  void NewCall() {
    char calling[8];
    // The first digit picks the route in Db, with equal odds for each kind. The text has three
    // characters, such as 307, and fits the buffer with its end mark.
    std::snprintf(calling, sizeof calling, "%c%02u", "234"[rng() % 3], unsigned(rng() % 100));
    uint32_t cr = b->AllocCr();
    b->port.Send(cpbench::CpBench::Setup(cr, 7)
                     .Addr(CP_IE_CALLED_ADDRESS, "500")
                     .Addr(CP_IE_CALLING_ADDRESS, calling));
    // The setup has to be worked through before the channel report, which refers to the call by
    // its CR.
    b->Settle();
    b->port.Send(cpbench::Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    calls.push_back(cr);
  }
  void Hangup(size_t i) {
    // The CR is copied first, because after the erase index i belongs to the next call or to none.
    uint32_t cr = calls[i];
    calls.erase(calls.begin() + long(i));
    b->port.Send(cpbench::Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND)
                     .U32(CP_IE_CR, cr)
                     .Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
    // The release is sent only after CC has dealt with the disconnect. The release itself is left
    // to the caller to settle.
    b->Settle();
    b->port.Send(cpbench::Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  }
  // A ringing member or station answers, or its leg fails with a cause the handlers tell apart.
  void LegEnds(bool answer) {
    std::vector<CcDest*> ports = Nodes(CC_E_DEST_TYPE_PORT);
    if (ports.empty()) return;
    CcDest* p = ports[rng() % ports.size()];
    const int32_t causes[] = {CP_E_CAUSE_CALL_REJECT, CP_E_CAUSE_USER_BUSY, CP_E_CAUSE_USER_NOT_RESPONDING,
                              CP_E_CAUSE_NORMAL_CALL_CLEARING};
    // The message names the leg by the call's TID and the node's handle, as CC knows them, so it
    // reaches a live record. Only the failing form carries a cause.
    cpbench::Msg m(KER_MESS_GROUP_CC, answer ? CC_DESTINATION_ACTIVATED_REQ : CC_GET_CFEC_DESTINATION_REQ);
    m.Adr(p->Tcon->Tid).U32(CP_IE_DESTINATION_HANDLE, uint32_t(p->Handle));
    if (!answer) m.Cause(causes[rng() % std::size(causes)]);
    Send(b->stranger, m);
  }

  // One field: a record of the size its reader takes, filled with values that meet live records,
  // cut short or padded now and then.
  void AddField(KerMess** m) {
    // Every word starts with a random value, and the cases overwrite just those that should meet
    // something live. The words they leave alone remain random input for the handler.
    uint32_t w[64];
    for (uint32_t& x : w) x = uint32_t(Small());
    uint32_t len = 4;
    int32_t ie = 0;
    switch (rng() % 16) {
      case 0:
        ie = CC_IE_ADR, w[0] = w[1] = Pick(calls), len = sizeof(CC_S_ADR);
        break;
      case 1:
        ie = CP_IE_DESTINATION_HANDLE, w[0] = Handle();
        break;
      case 2:
        ie = CC_IE_USER_ID, w[0] = uint32_t(User());
        break;
      case 3:
        ie = CC_IE_USER_STATUS, w[0] = rng() % 4;
        break;
      case 4:
        ie = rng() % 2 ? int32_t(CTI_IE_QUEUE_POSITION) : int32_t(CC_IE_ACD_TIMEOUT);
        break;
      case 5:
        // The first word is user 20 in nine of sixteen cases: half directly, plus one in eight of
        // the other half through User(). The second word is a node handle, and half the references
        // are sent without it.
        ie = IE_REFERENCE, w[0] = rng() % 2 ? uint32_t(kQueueUser) : uint32_t(User()), w[1] = Handle();
        len = rng() % 2 ? 8 : 4;
        break;
      case 6:
        ie = CB_IE_STATE, w[0] = rng() % 2, len = sizeof(IE_S_CB_STATE);
        break;
      case 7:
        ie = CC_IE_RESERVE_USER, w[0] = uint32_t(User()), w[1] = uint32_t(User()), w[2] = rng() % 2;
        len = sizeof(IE_S_RESERVE_USER);
        break;
      case 8:
        ie = CC_IE_RESERVE_USER_PROP, len = sizeof(CC_IE_S_RESERVE_USER_PROP);
        break;
      case 9:
        ie = CC_IE_CONNECTOR_ID, w[0] = rng() % 2 ? kConnector : uint32_t(Small());
        break;
      case 10:
        ie = CC_IE_CONNECTOR_PROPS, w[0] = rng() % 4, w[2] = rng() % 2 ? 5000 : w[2];
        len = sizeof(IE_S_CONNECTOR_PROPS);
        break;
      case 11:
        // Other groups only: the calls' group keeps its times (see the README).
        ie = CC_IE_ACD_GROUP, w[0] = 8 + rng() % 4, len = sizeof(CC_S_IE_ACD_GROUP);
        w[1] = rng() % 4;
        break;
      case 12:
        ie = CC_IE_ACD_RECORD, w[0] = rng() % 2 ? kGroup : uint32_t(Small()), w[2] = uint32_t(User());
        len = sizeof(CC_S_IE_ACD_RECORD);
        break;
      case 13:
        ie = rng() % 2 ? int32_t(CC_IE_ACD_REMOVED) : int32_t(CC_IE_ACD_VIP),
        w[0] = rng() % 2 ? kGroup : w[0], len = 8;
        break;
      case 14:
        ie = CCI_IE_ADR, w[0] = Pick(calls), w[1] = Handle(), len = sizeof(CCI_S_ADR);
        break;
      default: {
        const int32_t others[] = {CC_IE_ACD_RESUME,      CC_IE_STATION_ID,   CP_IE_TID,
                                  CP_IE_CALLING_NAME,    CC_IE_QUEUE_PARAMS, CP_IE_CAUSE,
                                  CP_IE_CALLING_ADDRESS, AOC_IE_CALL_REF};
        ie = others[rng() % std::size(others)];
        len = (rng() % 16) * 4;
        break;
      }
    }
    // One field in five is cut to between 0 and len bytes; the + 1 allows the full length and
    // avoids a modulo by zero when len is 0. Of the others, one in ten gets up to 15 bytes more,
    // capped at the 256 bytes of w so that the add stays within the array.
    if (rng() % 5 == 0)
      len = rng() % (len + 1);  // cut short
    else if (rng() % 10 == 0)
      len = std::min<uint32_t>(len + rng() % 16, sizeof w);
    KerMessAddIe(m, w, ie, len);
  }

  // The fields are drawn without regard to the id, so a handler may find its fields missing, cut
  // short, repeated or mixed with foreign ones. The id table holds the requests and answers that
  // act on queues, groups, reservations and connectors.
  KerMess* RandomMessage() {
    static const std::pair<uint16_t, uint16_t> ids[] = {
        {KER_MESS_GROUP_CC, CC_CHANGE_QUEUE_ORDER_REQ},
        {KER_MESS_GROUP_CC, CC_PROCEED_QUEUED_REQ},
        {KER_MESS_GROUP_CC, CC_PROCEED_QUEUED_FORCE_REQ},
        {KER_MESS_GROUP_CC, CC_CANCEL_QUEUED_REQ},
        {KER_MESS_GROUP_CC, CC_QUEUE_HOOK_USER_REQ},
        {KER_MESS_GROUP_CC, CC_QUEUE_UNHOOK_USER_REQ},
        {KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_REQ},
        {KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND},
        {KER_MESS_GROUP_CC, CC_CONNECTOR_LOGOUT_IND},
        {KER_MESS_GROUP_CC, CC_RESERVE_USER_IND},
        {KER_MESS_GROUP_CC, CC_ACD_RESERVE_USER_REQ},
        {KER_MESS_GROUP_CC, CC_ACD_CANCEL_RESERVATION_REQ},
        {KER_MESS_GROUP_CC, CC_ACD_START_TRYING_REQ},
        {KER_MESS_GROUP_CC, CC_ACD_STOP_TRYING_REQ},
        {KER_MESS_GROUP_CB, CB_CREATE_CONF},
        {KER_MESS_GROUP_CB, CB_STATE_IND},
        {KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND},
        {KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND},
        {KER_MESS_GROUP_CCD, CCD_USER_STATUS_IND},
        {KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_CONF},
        {KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND},
        {KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_CONF},
        {KER_MESS_GROUP_CCD, CCD_GET_QUEUE_IDENTIFY_NUM_CONF},
        {KER_MESS_GROUP_CCR, CCR_ROUTE_CONF},
    };
    // The pair is taken as a copy, so the next step can replace both halves without touching the
    // shared table.
    auto [group, id] = ids[rng() % std::size(ids)];
    // One message in eight becomes a timer message with an id from 2 to 13, so timers also appear
    // to fire for handles that have none running.
    if (rng() % 8 == 0)
      group = KER_MESS_GROUP_CCI, id = uint16_t(2 + rng() % 12);  // the queue and ACD timers
    KerMess* m = KerMessNew(group, id, 256);
    for (int f = int(rng() % 5); f > 0; f--) AddField(&m);
    return m;
  }

  // Ends every call, lets every timer run out and takes back what the test itself asked to keep
  // (queue hooks, cached connector answers).
  void EndEverything() {
    b->Settle();
    while (!calls.empty()) Hangup(calls.size() - 1);
    // These three doubles are the senders of the random messages, so a hook is taken back under
    // each one that may have set it. The ids cover everything User() returns and the whole range
    // -1 to 6.
    for (cpbench::Double* d : {&b->ss, &b->db, &b->stranger})
      for (int32_t user : {11, 12, 13, 14, kQueueUser, 0, 5, -1, 1, 2, 3, 4, 6})
        Send(*d,
             cpbench::Msg(KER_MESS_GROUP_CC, CC_QUEUE_UNHOOK_USER_REQ).U32(CC_IE_USER_ID, uint32_t(user)));
    // 2^33 is more than any 32-bit time a random field can set, and the cast is needed because
    // shifting a 32-bit 1 that far is undefined. A timer that runs out may arm another, hence the
    // repeats; the limit of 8 stops a timer that keeps rearming from holding the test forever.
    for (int i = 0; i < 8 && b->clock.Armed(); i++) b->Advance(uint64_t(1) << 33);
    // The range takes in kConnector and the small ids -1 to 6 that random fields give. This comes
    // after the timers, when no call is left to have a new answer cached.
    for (int32_t conn = -1; conn < 8; conn++)
      Send(b->db, cpbench::Msg(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND)
                      .U32(CC_IE_CONNECTOR_ID, uint32_t(conn))
                      .Rec(CC_IE_CONNECTOR_PROPS, IE_S_CONNECTOR_PROPS{0, 0, 0}));
    b->Settle();
  }
};

TEST_F(CcHandlersFuzzTest, RandomFieldsIntoQueueAcdReserveUserAndConnectorHandlersLeaveNothingBehind) {
  int count = 20000;
  if (const char* c = getenv("CC_FUZZ_COUNT")) count = atoi(c);
  int sent = 0, rounds = 0;
  while (sent < count) {
    // A round makes one regular step before its random messages: a new call or the end of a leg in
    // two of six rounds each, a hang-up or a jump in time in one of six each. With eight calls
    // live, no new one is made.
    switch (rng() % 6) {
      case 0:
      case 1:
        if (calls.size() < 8) NewCall();
        break;
      case 2:
        if (!calls.empty()) Hangup(rng() % calls.size());
        break;
      case 3:
      case 4:
        // One leg in three is answered and the others fail, which keeps calls moving between
        // members and back into the queues.
        LegEnds(rng() % 3 == 0);
        break;
      case 5:
        b->Advance(rng() % 4000);
        break;
      default:
        break;
    }
    b->Settle();
    // Each round sends up to 250 messages, so a default run of 20000 takes 80 rounds. sent is
    // checked here as well, so that a count that is no multiple of 250 is met exactly.
    for (int i = 0; i < 250 && sent < count; i++, sent++) {
      cpbench::Double* from = rng() % 3 == 0 ? &b->db : rng() % 2 ? &b->ss : &b->stranger;
      from->SendRaw(RandomMessage(), b->ccHandle);
    }
    b->Settle();
    if (++rounds % 10 == 0)
      for (cpbench::Double* d : b->All()) d->Clear();
  }
  EndEverything();
  // EndEverything has settled the bench, so CC's tables can be read from the test's thread. Any
  // count above zero means that some path ended without destroying its record.
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
  EXPECT_EQ(cc->QueueUserTable.Count, 0u) << "queue users";
  EXPECT_EQ(cc->QueueHookTable.Count, 0u) << "queue hooks";
  EXPECT_EQ(cc->RuUserTable.Count, 0u) << "reserve-user records and their waiters";
  // The groups themselves stay, both the one from SetUp and those random records may have added;
  // only their queues have to be empty.
  KerHashForEach(
      &cc->AcdGroupTable,
      [](void* item, void*) {
        auto* g = static_cast<CcAcdGroup*>(item);
        EXPECT_EQ(g->Queue.count, 0u) << "items of ACD group " << g->AcdId;
      },
      nullptr);
  for (KerAvlNode* n = KerAvlFirst(&cc->AcdTrees[2]); n; n = KerAvlNext(n)) {
    auto* u = static_cast<CcAcdUser*>(n->item);
    // -1 stands for no node. A handle still set here would name a node that is gone, and the user
    // would go on counting as tried or reserved.
    EXPECT_EQ(u->TryingHandle, -1) << "ACD user " << u->UserId;
    EXPECT_EQ(u->ReservedHandle, -1) << "ACD user " << u->UserId;
    EXPECT_EQ(u->RestTimer, nullptr) << "ACD user " << u->UserId;
  }
  // EndEverything gives up after 8 advances, so a timer that keeps rearming is caught here.
  EXPECT_EQ(b->clock.Armed(), 0u) << "timers";
  b->ExpectClean();
  std::printf("%d random messages in %d rounds\n", sent, rounds);
}

}  // namespace
