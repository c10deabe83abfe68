// An incoming call's early life through the real CP and CC, with the routing module scripted on the
// DB double: check-in, port-in check, the dialled number, the first destination, route answers and
// the end of a routing that finds nothing.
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

// What the scripted routing module answers for one destination.
struct Answer {
  bool notEnough = false;
  std::vector<CC_S_DEST> dests;
  int32_t timerMs = -1;  // a destination timer for the node, started at once
  // A user's answer as the routing DB gives it: the stations to try and the queue parameters.
  std::vector<CcStationDestIe> stations = {};
  bool busyEnabled = true;
};

Answer UserAnswer(std::vector<CcStationDestIe> stations, bool busyEnabled = true) {
  Answer a;
  a.stations = std::move(stations);
  a.busyEnabled = busyEnabled;
  return a;
}

class CcEarlyTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_S_PROP_CALL props{};
  uint32_t propsLen = sizeof(CC_S_PROP_CALL);  // what the scripted module puts of them
  std::mutex mu;
  std::map<std::pair<int32_t, int32_t>, Answer> routes;  // by destination
  int32_t originUser = -1;                                 // the calling port's user

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    props.PortFirstDigitTout = 8000;
    props.PortNextDigitTout = 4000;
    b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
    b->db.onMessage = [this](Double& d, KerMess* m) {
      if (ccroute::AnswerLoginAndCredit(d, m)) return;
      if (m->Group != KER_MESS_GROUP_CCR) return;
      auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (!adr) return;
      if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
        std::lock_guard<std::mutex> g(mu);
        ccroute::AcceptPortInCall(d, m, *adr, props, propsLen, originUser);
      } else if (m->Id == CCR_ROUTE_REQ) {
        std::lock_guard<std::mutex> g(mu);
        Answer a = routes[{adr->Dest.Type, adr->Dest.Id}];
        Msg r(KER_MESS_GROUP_CCR, a.notEnough ? CCR_ROUTE_NOT_ENOUGHT_CONF : CCR_ROUTE_CONF);
        r.Rec(CCR_IE_ADR, *adr);
        for (const CC_S_DEST& x : a.dests) r.Rec(CC_IE_DESTINATION_ID, x);
        if (a.timerMs >= 0) r.Rec(CC_IE_DESTINATION_TIMER, IE_S_DEST_TIMER{a.timerMs, 1, 0, 0});
        for (const CcStationDestIe& sd : a.stations) r.Rec(CC_IE_STATION_DEST, sd);
        if (!a.stations.empty()) {
          uint8_t q[sizeof(CC_S_QUEUE_PARAMS) + 8] = {};
          CC_S_QUEUE_PARAMS p{};
          p.BusyEnabled = a.busyEnabled;
          p.MaxItems = 20;
          p.Tone = -1;
          p.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
          memcpy(q, &p, sizeof p);
          r.Raw(CC_IE_QUEUE_PARAMS, q, sizeof p + 1);
        }
        d.Send(r, m->SrcHandle);
      }
    };
  }
  uint32_t Call(const char* number) {
    // The login goes through CP and CC to the scripted module and back.
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
    EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP), 1u);
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, number));
    b->Settle();
    return cr;
  }
  std::vector<std::pair<int32_t, int32_t>> Requested() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* a = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      out.emplace_back(a->Dest.Type, a->Dest.Id);
    }
    return out;
  }
};

// The port accepts, CP learns the leg settings and gives the number, CC asks for the port's
// outgoing destination; a user with nothing below it ends the routing and CP disconnects its port
// on CC_IN_CALL_DISCONNECT_IND with the call's clear cause; the record goes with the call.
TEST_F(CcEarlyTest, ACallThatFindsNothingIsDisconnectedAndLeavesNothingBehind) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  uint32_t cr = Call("200");
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_CHECK_REQ), 1u);
  auto* check = static_cast<const CCR_S_ADR*>(CcIeFindRecord(
      b->db.Last(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_CHECK_REQ), CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->TID, cr);
  EXPECT_EQ(check->Dest.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(check->Dest.Id, 7);
  EXPECT_EQ(Requested(), (std::vector<std::pair<int32_t, int32_t>>{{CC_E_DEST_TYPE_ROUTER, 1}, {CC_E_DEST_TYPE_USER, 5}}));
  CP_S_CALL_ADDRESS called;
  ASSERT_TRUE(CcMessReadCallAddress(b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)[0], CP_IE_CALLED_ADDRESS, &called));
  EXPECT_STREQ(called.Info, "200");
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND), 1u);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_INFO_IND), 1u);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND), 1u);
  // The port was told to go.
  EXPECT_GE(b->port.Count(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ) + b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 1u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->Settle();
  b->ExpectClean();
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
}

TEST_F(CcEarlyTest, SixHundredAndOneNodesGiveTheCallUpAndOnly33SetsAreAsked) {
  Answer many;
  for (int i = 0; i < 601; i++) many.dests.push_back({CC_E_DEST_TYPE_SET, 9});
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = many;
  uint32_t cr = Call("200");
  EXPECT_EQ(Requested().size(), 1u + 33u);
  EXPECT_EQ(cc->ErrorCounts[CC_E_ERROR_NESTING], 1u);
  // CP took the disconnect (a reject after the check-in would have been dropped) and lets its port go.
  EXPECT_GE(b->port.Count(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ) + b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 1u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->ExpectClean();
  EXPECT_EQ(cc->TconTable.Count, 0u);
}

TEST_F(CcEarlyTest, InEmergencyModeTheCallRoutesToTheEmergencyDestinationAndChargingHearsNoNumber) {
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_EMERGENCY_MODE_IND), b->ccHandle);
  b->Settle();
  Call("200");
  ASSERT_FALSE(Requested().empty());
  EXPECT_EQ(Requested()[0], (std::pair<int32_t, int32_t>{CC_E_DEST_TYPE_EMERGENCY, 1}));
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_INFO_IND), 0u);
}

// Properties cut short are no properties: the call goes on with none (no outgoing destination, so
// nothing to route) instead of reading past the field.
TEST_F(CcEarlyTest, CutShortPropertiesAreTakenAsAbsent) {
  propsLen = 100;
  uint32_t cr = Call("200");
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->HasRouteProps, 0u);
  EXPECT_TRUE(Requested().empty());
  // The default destination {0, 0} leads nowhere: the call is given up.
  EXPECT_EQ(t->State, CC_E_TCON_STATE_CANCELED);
}

// A router leads to a user, the user to its station, the station to a port, whose answer names the
// calling side's origin: the port is found once its credit is known, and CP gets one destination list
// with the port's container in its order and the default ring pattern; AOC hears of the user once
// and of its station's port as that user's destination.
TEST_F(CcEarlyTest, AUsersStationsPortIsOfferedInOneDestinationList) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, 0, 0}});
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  std::vector<int32_t> fields;
  IE_S_RING_PATTERN ring{};
  b->onFork = [&](CpCon*, KerMess* m) {
    void* d = KerMessFindIe(m, CP_IE_DESTINATION);
    for (void* c = d ? KerIeFirstChild(d) : nullptr; c; c = KerIeNextChild(d, c)) {
      fields.push_back(KerIeHeader(c)->Type);
      if (KerIeHeader(c)->Type == CC_IE_RING_PATTERN && KerIeHeader(c)->Len == int32_t(sizeof ring))
        memcpy(&ring, c, sizeof ring);
    }
  };
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  EXPECT_EQ(Requested(), (std::vector<std::pair<int32_t, int32_t>>{{CC_E_DEST_TYPE_ROUTER, 1},
                                                                 {CC_E_DEST_TYPE_USER, 5},
                                                                 {CC_E_DEST_TYPE_STATION, 12},
                                                                 {CC_E_DEST_TYPE_PORT, 8}}));
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ), 1u);
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(b->forks[0].second, 1u);
  const std::vector<int32_t> order = {CP_IE_DESTINATION_HANDLE, CP_IE_CALL_TYPE,       IE_PS_VIRT_ADDR,
                                      CP_IE_CALLED_ADDRESS,     CP_IE_CALLING_ADDRESS, CP_IE_ORIGIN_ADDRESS,
                                      CP_IE_ROUTED_NUM_COUNT,   CC_IE_RING_PATTERN,    AOC_IE_CALL_REF};
  EXPECT_EQ(fields, order);
  EXPECT_EQ(ring.Id, -1);
  EXPECT_EQ(ring.Repeat, 1);
  EXPECT_EQ(ring.CornetMelody, -1);
  EXPECT_EQ(ring.SignalId, -1);
  EXPECT_EQ(ring.Delays0[0], 1000);
  EXPECT_EQ(ring.Delays0[1], 3000);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_OUTGOING_DESTINATION_CREATED_IND), 1u);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_DESTINATION_INFO_IND), 1u);
  // The port is known to CP and AOC by its user's handle.
  CcDest* port = nullptr;
  KerHashForEach(&cc->DestTable, [](void* item, void* out) {
    auto* n = static_cast<CcDest*>(item);
    if (n->Dest.Type == CC_E_DEST_TYPE_PORT) *static_cast<CcDest**>(out) = n;
  }, &port);
  ASSERT_NE(port, nullptr);
  EXPECT_NE(port->ReportHandle, -1);
}

// The call keeps its incoming short-message text at its own length, not the properties' whole
// record: a text that fills its field without a zero byte still reaches the port's container (at
// most 168 characters), with its least alerting time and destination; properties without a text
// leave the call none.
TEST_F(CcEarlyTest, TheIncomingShortMessageTextOfTheCallsPropertiesReachesThePortsContainer) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  props.Flags.SEND_IN_SMS = CC_E_FLAG_YES;
  memset(props.SmsIn, 'x', sizeof props.SmsIn);
  props.SmsInMinAlertTime = 7000;
  props.SmsInDest = {CC_E_DEST_TYPE_USER, 33};
  std::string text;
  IE_S_NA_MESSAGE head{};
  b->onFork = [&](CpCon*, KerMess* m) {
    void* d = KerMessFindIe(m, CP_IE_DESTINATION);
    for (void* c = d ? KerIeFirstChild(d) : nullptr; c; c = KerIeNextChild(d, c))
      if (KerIeHeader(c)->Type == CC_IE_NA_MESSAGE && KerIeHeader(c)->Len > int32_t(sizeof head)) {
        memcpy(&head, c, sizeof head);
        text.assign(static_cast<const char*>(c) + sizeof head, KerIeHeader(c)->Len - sizeof head - 1);
      }
  };
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->RouteProps.SmsIn, nullptr);
  EXPECT_EQ(strlen(t->RouteProps.SmsIn), sizeof props.SmsIn);
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(text, std::string(CC_NA_TEXT_MAX, 'x'));
  EXPECT_EQ(head.MinAlertTime, 7000);
  EXPECT_EQ(head.Dest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(head.Dest.Id, 33);

  props.Flags.SEND_IN_SMS = CC_E_FLAG_NO;
  props.SmsIn[0] = 0;
  uint32_t second = Call("200");
  CcTcon* u = CcTconFind(cc, second);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->HasRouteProps, 1u);
  EXPECT_EQ(u->RouteProps.SmsIn, nullptr);
  EXPECT_EQ(u->RouteProps.OutDest.Type, CC_E_DEST_TYPE_ROUTER) << "the fields read later are kept";
  EXPECT_EQ(u->RouteProps.PortNextDigitTout, 4000);
}

// Once the call routes it keeps of its check-in request only the origin address, the calling name
// and the hold information: the port's container still gets the first two as the caller gave them.
TEST_F(CcEarlyTest, TheCheckInsOriginAndNameReachThePortsContainerFromWhatTheCallKeeps) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  std::map<int32_t, std::string> got;
  b->onFork = [&](CpCon*, KerMess* m) {
    void* d = KerMessFindIe(m, CP_IE_DESTINATION);
    for (void* c = d ? KerIeFirstChild(d) : nullptr; c; c = KerIeNextChild(d, c)) {
      int32_t type = KerIeHeader(c)->Type;
      CP_S_CALL_ADDRESS a;
      if (type == CP_IE_ORIGIN_ADDRESS && CcIeReadCallAddress(c, &a)) got[type] = a.Info;
      if (type == CP_IE_CALLING_NAME && CcIeText(c)) got[type] = CcIeText(c);
    }
  };
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  uint32_t cr = b->AllocCr();
  const char name[] = "Anna";
  b->port.Send(CpBench::Setup(cr, 7)
                   .Addr(CP_IE_CALLED_ADDRESS, "200")
                   .Addr(CP_IE_ORIGIN_ADDRESS, "0301")
                   .Raw(CP_IE_CALLING_NAME, name, sizeof name));
  b->Settle();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(got,
            (std::map<int32_t, std::string>{{CP_IE_ORIGIN_ADDRESS, "0301"}, {CP_IE_CALLING_NAME, "Anna"}}));
  ASSERT_NE(t->CheckInReq, nullptr);
  EXPECT_EQ(cpbench::TopLevelIds(t->CheckInReq),
            (std::vector<int32_t>{CP_IE_ORIGIN_ADDRESS, CP_IE_CALLING_NAME}));
  // A call with none of them keeps no request at all.
  uint32_t plain = Call("200");
  CcTcon* u = CcTconFind(cc, plain);
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u->RootFrame->Root, nullptr) << "it routes";
  EXPECT_EQ(u->CheckInReq, nullptr);
}

// A user with two ringing stations: clearing one takes only that station's branch; clearing the
// other takes the user with it, and AOC hears of the user's handle, under which it knew the ports.
TEST_F(CcEarlyTest, ClearingOneOfTwoStationsTakesOnlyItsBranchAndTheLastTakesTheUser) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, 0, 0}, {13, 0, 0}});
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_STATION, 13}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 9}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  routes[{CC_E_DEST_TYPE_PORT, 9}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  std::map<int32_t, CcDest*> ports;
  CcDest* user = nullptr;
  struct Find {
    std::map<int32_t, CcDest*>* ports;
    CcDest** user;
  } find{&ports, &user};
  KerHashForEach(&cc->DestTable, [](void* item, void* arg) {
    auto* n = static_cast<CcDest*>(item);
    auto* f = static_cast<Find*>(arg);
    if (n->Dest.Type == CC_E_DEST_TYPE_PORT) (*f->ports)[n->Dest.Id] = n;
    if (n->Dest.Type == CC_E_DEST_TYPE_USER) *f->user = n;
  }, &find);
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_NE(user, nullptr);
  int32_t userHandle = user->Handle;
  uint32_t nodes = cc->DestTable.Count;
  auto clear = [&](CcDest* port) {
    b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ)
                         .Adr(cr)
                         .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port->Handle))
                         .Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING),
                     b->ccHandle);
    b->Settle();
  };
  clear(ports[8]);
  EXPECT_EQ(cc->DestTable.Count, nodes - 2) << "port 8 and station 12";
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_DESTINATION_CLEARED_IND), 0u);
  clear(ports[9]);
  EXPECT_EQ(cc->DestTable.Count, 1u) << "only the call's own node is left";
  ASSERT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_DESTINATION_CLEARED_IND), 1u);
  EXPECT_EQ(Word(b->aoc.Last(KER_MESS_GROUP_AOC, AOC_DESTINATION_CLEARED_IND), CP_IE_DESTINATION_HANDLE),
            uint32_t(userHandle));
}

// No answer from a user's only station, the user forwarding on no answer: the user's node gives way
// to a new one and the routing module is asked for the forwarding with the station and the user.
TEST_F(CcEarlyTest, NoAnswerForwardingOfAUsersOnlyStationAsksForTheUsersForwarding) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, 0, 0}});
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  CcDest* user = nullptr;
  CcDest* station = nullptr;
  struct Find {
    CcDest** user;
    CcDest** station;
  } find{&user, &station};
  KerHashForEach(&cc->DestTable, [](void* item, void* arg) {
    auto* n = static_cast<CcDest*>(item);
    auto* f = static_cast<Find*>(arg);
    if (n->Dest.Type == CC_E_DEST_TYPE_USER) *f->user = n;
    if (n->Dest.Type == CC_E_DEST_TYPE_STATION) *f->station = n;
  }, &find);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(station, nullptr);
  // The user's answer says it forwards on no answer (bit 2); the bench is idle.
  KerMess* withFw = KerMessCopy(user->StoredMess);
  IE_S_FORWARDING_INFO fw{2, 20};
  KerMessAddIe(&withFw, &fw, CP_IE_FORWARDING_INFO, sizeof fw);
  KerMessRelease(user->StoredMess);
  user->StoredMess = withFw;
  int32_t oldUser = user->Handle;
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_GET_CFNA_DESTINATION_REQ)
                       .Adr(cr)
                       .U32(CP_IE_DESTINATION_HANDLE, uint32_t(station->Handle)),
                   b->ccHandle);
  b->Settle();
  ASSERT_EQ(b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ), 1u);
  KerMess* r = b->db.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_FW_REQ);
  EXPECT_EQ(Word(r, CP_IE_FORWARDING_TYPE), 2u);
  EXPECT_EQ(Word(r, CC_IE_STATION_ID), 12u);
  EXPECT_EQ(Word(r, CC_IE_USER_ID), 5u);
  auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(r, CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_NE(int32_t(adr->Handle), oldUser) << "a new node in the user's place";
  EXPECT_EQ(adr->Dest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(CcDestFind(cc, uint32_t(oldUser)), nullptr);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTING_AGAIN);
}

// A user's 4000 ms destination timer routes the user again: its request says so; requests that come
// meanwhile wait and are taken afterwards in order with their CR; the extra hold on the transaction
// is dropped by CC's own detach. Once a destination answered, timers are gone.
TEST_F(CcEarlyTest, ADestinationTimerRoutesItsNodeAgainAndHeldRequestsFollow) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  Answer user{false, {{CC_E_DEST_TYPE_STATION, 12}}, 4000};
  routes[{CC_E_DEST_TYPE_USER, 5}] = user;
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  EXPECT_EQ(t->RunningTimers, 1);
  size_t before = Requested().size();
  // The module will answer the second routing late: the call waits in ROUTING_AGAIN meanwhile.
  b->db.onMessage = nullptr;
  b->Advance(3999);
  EXPECT_EQ(Requested().size(), before);
  b->Advance(1);
  ASSERT_EQ(Requested().size(), before + 1);
  KerMess* again = b->db.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  EXPECT_NE(KerMessFindIe(again, CC_IE_WAS_DESTINATION_TIMER), nullptr);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTING_AGAIN);
  EXPECT_EQ(t->AttachCount, 2);
  for (uint32_t c : {31u, 32u, 33u})
    b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_NEXT_DESTINATION_IND).Rec(CC_IE_ADR, CC_S_ADR{c, cr}), b->ccHandle);
  b->Settle();
  EXPECT_EQ(t->MessageStack.count, 3u);
  // The answer comes: nothing new below the user (it was reached too recently), the reply goes.
  auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(again, CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(adr, nullptr);
  b->db.Send(Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF).Rec(CCR_IE_ADR, *adr), b->ccHandle);
  b->Settle();
  EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  EXPECT_EQ(t->MessageStack.count, 0u);
  EXPECT_EQ(t->ReqCr, 33u);
  EXPECT_EQ(t->AttachCount, 1);
}

TEST(CcSmsTextTest, TheNoAnswerTemplateTakesNameAndNumber) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"%N (%C) %%", "Ann", "Ann (555) %"},
      {"%n (%c)", nullptr, " (555)"},
      {"a%xb%", "Ann", "ab"},
  };
  for (const Case& c : cases) {
    char out[CC_NA_TEXT_MAX + 1];
    CcSmsTextExpand(out, c.pattern, c.name, "555");
    EXPECT_STREQ(out, c.expected) << c.pattern;
  }
  std::string longName(300, 'x');
  char out[CC_NA_TEXT_MAX + 1];
  CcSmsTextExpand(out, "%N%N", longName.c_str(), "");
  EXPECT_EQ(strlen(out), size_t(CC_NA_TEXT_MAX));
}

// Too few digits with overlap sending: CP is told once and asks the port for more; the digits that
// come route again with the whole number; without further digits the overlap timer gives up.
TEST_F(CcEarlyTest, MoreDigitsRouteTheNumberAgainAndTheOverlapTimerEndsTheWait) {
  props.PortFlagsOverlap.SENDING_ENABLED = 2;
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{true, {}};
  uint32_t cr = Call("20");
  EXPECT_EQ(cc->Init.StartFlag, 1u);
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_OVERLAP_ANALYZE);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_MORE_INFO_REQ), 1u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, cr).Addr(CP_IE_CALLED_ADDRESS, "34"));
  b->Settle();
  ASSERT_EQ(Requested().size(), 2u);
  CP_S_CALL_ADDRESS called;
  ASSERT_TRUE(CcMessReadCallAddress(b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)[1], CP_IE_CALLED_ADDRESS, &called));
  EXPECT_STREQ(called.Info, "2034");
  EXPECT_EQ(t->State, CC_E_TCON_STATE_OVERLAP_ANALYZE);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC), 0u);
  // The second wait is not announced again; its timer runs PortNextDigitTout.
  b->Advance(3999);
  EXPECT_EQ(t->State, CC_E_TCON_STATE_OVERLAP_ANALYZE);
  b->Advance(1);
  // No digits pending at expiry: the number as it is routes once more, now complete, and is given up.
  EXPECT_EQ(Requested().size(), 3u);
  EXPECT_GE(b->port.Count(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ) + b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 1u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->ExpectClean();
}

}  // namespace

namespace {

CcDest* FindNode(CcCtx* cc, int32_t type, int32_t id) {
  struct Arg {
    int32_t type, id;
    CcDest* out;
  } arg{type, id, nullptr};
  KerHashForEach(&cc->DestTable, [](void* item, void* p) {
    auto* n = static_cast<CcDest*>(item);
    auto* a = static_cast<Arg*>(p);
    if (n->Dest.Type == a->type && n->Dest.Id == a->id) a->out = n;
  }, &arg);
  return arg.out;
}

}  // namespace

// The user's answer names its stations: the user's node holds a calling item whose station records
// follow the tries, the user's queue holds the item, and its end takes the item and the user away.
TEST_F(CcEarlyTest, AUsersStationsAreTriedFromItsQueueItem) {
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, 0, 0}, {13, 1, 5000}});
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_STATION, 13}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 9}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  routes[{CC_E_DEST_TYPE_PORT, 9}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
  uint32_t cr = Call("200");
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(b->forks[0].second, 2u) << "both stations' ports in one list";
  CcDest* user = FindNode(cc, CC_E_DEST_TYPE_USER, 5);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(user->QueueItem, nullptr);
  CcQueueItem* item = user->QueueItem;
  EXPECT_EQ(item->State, CC_QUEUE_ITEM_CALLING);
  ASSERT_EQ(item->StationCount, 2);
  EXPECT_EQ(item->Stations[1].IsExternal, 1u);
  EXPECT_EQ(item->Stations[1].TryTimeout, 5000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(item->Stations[i].State, CC_QUEUE_STATION_TRYING);
    CcDest* s = CcDestFind(cc, uint32_t(item->Stations[i].TriedHandle));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Dest.Type, CC_E_DEST_TYPE_STATION);
    EXPECT_EQ(s->Parent, user);
  }
  int32_t userId = 5;
  auto* qu = static_cast<CcQueueUser*>(KerHashFind(&cc->QueueUserTable, &userId));
  ASSERT_NE(qu, nullptr);
  EXPECT_EQ(qu->Items.count, 1u);
  EXPECT_EQ(CcTconHasActiveQueueItems(t), 0) << "a calling item does not wait";
  // Station 12's port answers: the user's item becomes its active call.
  CcDest* port8 = FindNode(cc, CC_E_DEST_TYPE_PORT, 8);
  ASSERT_NE(port8, nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_ACTIVATED_REQ)
                       .Adr(cr)
                       .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port8->Handle)),
                   b->ccHandle);
  b->Settle();
  EXPECT_EQ(item->State, CC_QUEUE_ITEM_ACTIVE);
  EXPECT_EQ(t->QueuedNodes.count, 0u);
  // The caller gives up: the record goes, and with it the item and the user without a call.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
  b->Settle();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->Settle();
  EXPECT_EQ(CcTconFind(cc, cr), nullptr);
  EXPECT_EQ(KerHashFind(&cc->QueueUserTable, &userId), nullptr);
}

// How a station try's end is taken while the user's item calls: by the cause the station cleared
// with and whether it is external. A reject or busy on an external station ends the other tries too
// (CP hears it with that cause); an ordinary end takes only that station.
TEST_F(CcEarlyTest, AStationTrysEndDecidesForTheOtherStationsByItsCause) {
  struct Case {
    int32_t cause;
    int32_t external;
    bool busyEnabled;
    bool othersEnd;
  };
  const Case cases[] = {
      {CP_E_CAUSE_NORMAL_CALL_CLEARING, 0, true, false},
      {CP_E_CAUSE_CALL_REJECT, 0, true, true},
      {CP_E_CAUSE_USER_IN_DND_MODE, 0, true, true},
      {CP_E_CAUSE_USER_BUSY, 1, true, true},
      {CP_E_CAUSE_USER_BUSY, 1, false, false},
      {CP_E_CAUSE_USER_BUSY, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cause " << c.cause << " external " << c.external);
    TearDown();
    b.reset();
    cc = nullptr;
    SetUp();
    routes.clear();
    routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
    routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, c.external, 0}, {13, 0, 0}}, c.busyEnabled);
    routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 8}}};
    routes[{CC_E_DEST_TYPE_STATION, 13}] = Answer{false, {{CC_E_DEST_TYPE_PORT, 9}}};
    routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
    routes[{CC_E_DEST_TYPE_PORT, 9}] = Answer{false, {{CC_E_DEST_TYPE_ORIGIN, 0}}};
    std::vector<int32_t> causes;
    b->onFork = [&](CpCon*, KerMess* m) {
      auto* k = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
      causes.push_back(k ? k->Value : -1);
    };
    uint32_t cr = Call("200");
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    b->Settle();
    CcDest* port8 = FindNode(cc, CC_E_DEST_TYPE_PORT, 8);
    CcDest* user = FindNode(cc, CC_E_DEST_TYPE_USER, 5);
    ASSERT_NE(port8, nullptr);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->QueueItem, nullptr);
    b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ)
                         .Adr(cr)
                         .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port8->Handle))
                         .Cause(c.cause),
                     b->ccHandle);
    b->Settle();
    ASSERT_EQ(FindNode(cc, CC_E_DEST_TYPE_USER, 5), user);
    CcQueueItem* item = user->QueueItem;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->State, CC_QUEUE_ITEM_CALLING);
    EXPECT_EQ(FindNode(cc, CC_E_DEST_TYPE_STATION, 12), nullptr) << "the ended try's branch is gone";
    CcDest* s13 = FindNode(cc, CC_E_DEST_TYPE_STATION, 13);
    ASSERT_NE(s13, nullptr);
    EXPECT_EQ((s13->StateFlags & CC_DEST_STATE_DONE) != 0, c.othersEnd);
    EXPECT_EQ(item->Stations[1].State, c.othersEnd ? CC_QUEUE_STATION_IDLE : CC_QUEUE_STATION_TRYING);
    if (c.othersEnd) {
      ASSERT_GE(causes.size(), 2u);
      EXPECT_EQ(causes.back(), c.cause);
    } else {
      EXPECT_EQ(causes.size(), 1u);
    }
  }
}

// A user busy with a call of its own is busy to a call for it: no station is tried, the user's
// node is marked busy and the port that stands for a busy user is asked for instead.
TEST_F(CcEarlyTest, AUserWithACallOfItsOwnIsBusyToTheNext) {
  originUser = 5;
  routes[{CC_E_DEST_TYPE_ROUTER, 1}] = Answer{false, {{CC_E_DEST_TYPE_USER, 5}}};
  routes[{CC_E_DEST_TYPE_USER, 5}] = UserAnswer({{12, 0, 0}});
  uint32_t cr = Call("200");
  CcTcon* t = CcTconFind(cc, cr);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->QueueItem, nullptr);
  EXPECT_EQ(t->QueueItem->State, CC_QUEUE_ITEM_ACTIVE);
  EXPECT_EQ(Requested(), (std::vector<std::pair<int32_t, int32_t>>{{CC_E_DEST_TYPE_ROUTER, 1},
                                                                 {CC_E_DEST_TYPE_USER, 5},
                                                                 {CC_E_DEST_TYPE_PORT, -1}}));
  CcDest* user = FindNode(cc, CC_E_DEST_TYPE_USER, 5);
  if (user) {
    EXPECT_NE(user->StateFlags & CC_DEST_STATE_BUSY, 0);
    EXPECT_EQ(user->QueueItem, nullptr);
  }
  // Without busy handling the second call rings the stations beside the first.
  int32_t userId = 5;
  auto* qu = static_cast<CcQueueUser*>(KerHashFind(&cc->QueueUserTable, &userId));
  ASSERT_NE(qu, nullptr);
  EXPECT_EQ(qu->Items.count, 1u);
}
