// Channels, call legs and CP transactions through the "SW" thread, with a fixture channel class on
// an ENDPOINT port standing in for the endpoint channels of later work: allocation, the end of a
// transaction freeing its legs' channels, requests pending when a channel goes, suspend and resume,
// and channel ids that never repeat.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwProtocol.h"

using pstest::Double;
using pstest::Eventually;

namespace {

// The fixture class: its own channel is {id, id}; an allocation completes at once unless held.
std::atomic<bool> g_holdAlloc{false};
// Its streams finish connecting only when told (the test's g_slowConnect), else at once.
std::atomic<bool> g_slowConnect{false};
std::vector<std::pair<SwChannel*, SwChannelStream*>>
    g_waiting;  // touched on the switch thread only, and by the test after stop
void SlowConnect(SwChannelStream* s) {
  if (g_slowConnect)
    g_waiting.emplace_back(s->Channel, s);
  else
    SwStreamConnected(s);
}
const SwStreamOps kSlowOps = {
    SlowConnect, [](SwChannelStream* s) { SwStreamDisconnected(s); }, nullptr, nullptr, nullptr, nullptr};
// A SW message naming the channel (an id the switch does not use) finishes its held connects.
constexpr uint16_t kFinishConnects = 40;
// A SW message 46 naming the channel copies its call leg's destination station for the test.
constexpr uint16_t kReadStation = 46;
std::mutex g_stationLock;
std::string g_station;
std::atomic<int> g_stationReads{0};
void FixtureMessage(SwChannel* ch, KerMess* m) {
  if (m->Id == kReadStation) {
    {
      std::lock_guard<std::mutex> l(g_stationLock);
      g_station = ch->Leg ? ch->Leg->DestStation : "(no leg)";
    }
    ++g_stationReads;
    return;
  }
  if (m->Id != kFinishConnects) return;
  std::vector<SwChannelStream*> mine;
  for (auto it = g_waiting.begin(); it != g_waiting.end();) {
    if (it->first == ch) {
      mine.push_back(it->second);
      it = g_waiting.erase(it);
    } else {
      ++it;
    }
  }
  for (SwChannelStream* st : mine) SwStreamConnected(st);
}
void FixtureDestroy(SwChannel* ch) {
  // The streams are gone by now: the entries are matched by their channel only.
  std::erase_if(g_waiting, [&](const auto& w) { return w.first == ch; });
}
void FixtureInit(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  if (SwChannelMedia* m = SwMediaCreate(ch, SW_MEDIA_AUDIO, nullptr)) m->Up.Ops = m->Dn.Ops = &kSlowOps;
}
// The results the media of the next allocations take (audio, video; video -1: no video medium).
std::atomic<int32_t> g_audioResult{0}, g_videoResult{-1};
void FixtureAllocate(SwChannel* ch, void*) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  if (audio) {
    audio->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
    SwMediaActivateStreams(audio);
  }
  if (g_holdAlloc) return;
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  if (g_videoResult != -1)
    if (SwChannelMedia* v = SwMediaCreate(ch, SW_MEDIA_VIDEO, nullptr)) {
      v->Result = g_videoResult;
      v->Flags |= SW2_CHANNEL_MEDIA_FLAG_CAPB;
    }
  if (!audio) {
    SwChannelComplete(ch);
    return;
  }
  audio->Result = g_audioResult;
  SwMediaSetCapb(audio);  // the capabilities are known: the allocation completes
}
// The stream indication: SW message 41 with the channel and {direction, connect, error} of its state.
constexpr uint16_t kStreamInd = 41;
KerMess* FixtureStreamInd(SwChannel* ch, int32_t dir) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kStreamInd, 64);
  KerMessAddIe(&m, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  int32_t v[3] = {dir, (ch->StreamState[dir] & SW2_CHANNEL_STREAM_STATE_NOTIFY_CONNECT) ? 1 : 0,
                  (ch->StreamState[dir] & SW2_CHANNEL_STREAM_STATE_NOTIFY_ERROR) ? 1 : 0};
  KerMessAddIe(&m, v, SW_IE_RESULT, sizeof v);
  return m;
}

SwChannelClass FixtureClass() {
  SwChannelClass c{};
  c.Init = FixtureInit;
  c.Destroy = FixtureDestroy;
  c.Allocate = FixtureAllocate;
  c.Message = FixtureMessage;
  c.StreamInd = FixtureStreamInd;
  return c;
}
const SwChannelClass kFixture = FixtureClass();

int32_t Cause(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : 0;
}
int32_t Int(KerMess* m, int32_t id) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, id));
  return v ? *v : INT32_MIN;
}

// A connection request between two channels' references (-1 ids leave a half out).
KerMess* ConnectReq(uint16_t id, SW_S_CHANNEL src, SW_S_CHANNEL dst, int32_t ref, bool high = false) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
  SW_S_REF_CHANNEL s{}, d{};
  s.ChannelId = src;
  d.ChannelId = dst;
  KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
  KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
  if (high) KerMessAddIe(&m, nullptr, SW_IE_CONNECT_HIGH_PRIORITY, 0);
  KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
  return m;
}

class SwChannelTest : public ::testing::Test {
 protected:
  Double db, cp, client;
  KER_T_HANDLE sw = 0;

  void SetUp() override {
    g_holdAlloc = false;
    g_audioResult = 0;
    g_videoResult = -1;
    g_slowConnect = false;
    g_waiting.clear();
    SwChannelSetEndpointClass(&kFixture);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
    Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(
        client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
  }
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    SwChannelSetEndpointClass(nullptr);
  }
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  KerMess* Nth(uint16_t group, int id, size_t n, Double& d) {
    if (!d.WaitCount(group, id, n)) return nullptr;
    return d.Of(group, id)[n - 1];
  }
  KerMess* Conf(int id, size_t n) { return Nth(KER_MESS_GROUP_SW, id, n, client); }
  void Alloc(int32_t cr, int32_t ref, int32_t addr = 4097) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
  }
  void OnChannel(uint16_t id, int32_t channel, int32_t scr = -1, int32_t cr = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 64);
    SW_S_CHANNEL own{channel, channel};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    if (cr != -1) KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    if (scr != -1) KerMessAddIe(&m, &scr, SW_IE_SUSPEND_CR, 4);
    Send(m);
  }
  void Cp(uint16_t id, int32_t tid, int32_t cr = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CP, id, 64);
    KerMessAddIe(&m, &tid, CP_IE_TID, 4);
    if (cr != -1) KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessSendFrom(m, sw, cp.handle);
  }
  static int32_t Own(KerMess* m) {
    auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
    return o ? o->Upstream : INT32_MIN;
  }
};

TEST_F(SwChannelTest, TheEndOfATransactionDetachesItsLegsAndFreesTheirChannels) {
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 10);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 10);  // exists: answered again, no second count
  KerMess* created = Nth(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_CONF, 2, cp);
  ASSERT_TRUE(created);
  EXPECT_EQ(Int(created, CP_IE_TID), 10);

  Alloc(10, 1);
  Alloc(11, 2);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  KerMess* b = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Cause(a), 0);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 4097);
  EXPECT_EQ(Int(a, CP_IE_CR), 10);
  EXPECT_GT(Own(b), Own(a));
  std::vector<int32_t> ids;
  for (void* ie = KerMessFirstIe(a); ie; ie = KerMessNextIe(a, ie)) ids.push_back(KerIeHeader(ie)->Type);
  EXPECT_EQ(ids, (std::vector<int32_t>{IE_TYPE_REFERENCE, CP_IE_CR, SW_IE_OWN_CHANNEL, IE_PS_VIRT_ADDR}));

  // Both legs join the transaction: call processing hears of each once.
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 10, 10);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 10, 11);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 10, 11);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, 2));

  // A message of an unknown transaction and one without CP_IE_TID change nothing.
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 99);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 0), sw,
                  cp.handle);
  // Count 1: the detach ends it, with both legs and their channels.
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 10);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 2));
  std::vector<int32_t> detached;
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND))
    detached.push_back(Int(m, CP_IE_CR));
  std::sort(detached.begin(), detached.end());
  EXPECT_EQ(detached, (std::vector<int32_t>{10, 11}));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND), 2u);
  // The channels are gone: freeing one finds nothing.
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, Own(a));
  KerMess* f = Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(Cause(f), 12);
  // Ids only rise.
  Alloc(12, 3);
  KerMess* c = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 3);
  ASSERT_TRUE(c);
  EXPECT_GT(Own(c), Own(b));
}

// A call's channels are freed before its transaction ends: the legs still tell call processing,
// which keeps each leg's record until it hears of it (else every finished call stays there).
TEST_F(SwChannelTest, LegsWhoseChannelsWentFirstAreStillDetachedAtTheEnd) {
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 40);
  Alloc(40, 1);
  Alloc(41, 2);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  KerMess* b = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2);
  ASSERT_TRUE(a && b);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 40, 40);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 40, 41);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, 2));
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, Own(a));
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, Own(b));
  ASSERT_TRUE(Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND), 0u);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 40);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 2));
  std::vector<int32_t> detached;
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND))
    detached.push_back(Int(m, CP_IE_CR));
  std::sort(detached.begin(), detached.end());
  EXPECT_EQ(detached, (std::vector<int32_t>{40, 41}));
}

TEST_F(SwChannelTest, AJoinMovesTheRemainingLegsIntoTheSurvivingTransaction) {
  for (int32_t tid : {20, 21}) Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, tid);
  Alloc(30, 1);
  Alloc(31, 2);
  ASSERT_TRUE(Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2));
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 21, 30);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, 21, 31);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, 2));
  auto join = [&](int32_t tid, int32_t joined, std::vector<IE_S_JOIN_LEG_INFO> legs) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_TRANSACTION_JOIN_REQ, 128);
    KerMessAddIe(&m, &tid, CP_IE_TID, 4);
    KerMessAddIe(&m, &joined, CP_IE_JOIN_TRANS_ID, 4);
    for (const auto& l : legs) KerMessAddIe(&m, &l, CP_IE_JOIN_LEG_INFO, sizeof l);
    KerMessSendFrom(m, sw, cp.handle);
  };
  // A joined transaction that does not exist moves nothing; a leg without REMAIN stays.
  join(20, 99, {{CP_E_JOIN_LEG_FLAGS_REMAIN, 99, 30, 0}});
  join(20, 21, {{CP_E_JOIN_LEG_FLAGS_REMAIN, 21, 30, 0}, {CP_E_JOIN_LEG_FLAGS_INCOMING, 21, 31, 0}});
  // The joined call ends: only its own leg 31 goes; 30 lives on in 20 and is not attached again.
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 21);
  KerMess* d = Nth(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1, cp);
  ASSERT_TRUE(d);
  EXPECT_EQ(Int(d, CP_IE_CR), 31);
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ, 20);
  d = Nth(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 2, cp);
  ASSERT_TRUE(d);
  EXPECT_EQ(Int(d, CP_IE_CR), 30);
  // A create answered marks that everything before it was handled.
  Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, 22);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_CONF, 3));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND), 2u);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND), 2u);
}

TEST_F(SwChannelTest, PendingRequestsAreAnsweredWhenTheChannelGoes) {
  g_holdAlloc = true;
  Alloc(20, 1);
  // No answer yet; a new registration at the port's address ends the port and its channels.
  Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(Cause(a), 12);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), -1) << "the channel had lost its port";
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 2));

  // An unknown port and a port type without channels are refused at once.
  g_holdAlloc = false;
  Alloc(21, 2, 5555);
  Alloc(21, 3, 0x80000);
  for (size_t n : {2, 3}) {
    KerMess* r = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n);
    ASSERT_TRUE(r);
    EXPECT_EQ(Cause(r), 12);
  }
  // A free of a channel with a port answers success and takes the channel; its second free finds
  // nothing.
  Alloc(22, 4);
  KerMess* ok = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 4);
  ASSERT_TRUE(ok);
  int32_t id = Own(ok);
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, id);
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, id);
  KerMess* f1 = Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 1);
  KerMess* f2 = Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(Cause(f1), 0);
  EXPECT_EQ(Own(f1), id);
  EXPECT_EQ(Cause(f2), 12);
}

TEST_F(SwChannelTest, SuspendResumeAndFreeSuspendedByTheSuspendCr) {
  Alloc(30, 1);
  Alloc(31, 2);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  KerMess* b = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2);
  ASSERT_TRUE(a && b);
  OnChannel(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ, Own(a), 500);
  OnChannel(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ, Own(b), 500);  // the suspend CR is taken
  KerMess* s1 = Conf(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF, 1);
  KerMess* s2 = Conf(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF, 2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(Cause(s1), 0);
  EXPECT_EQ(Int(s1, SW_IE_SUSPEND_CR), 500);
  EXPECT_EQ(Cause(s2), 12);

  KerMess* r = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ, 64);
  int32_t scr = 500, cr = 32;
  KerMessAddIe(&r, &scr, SW_IE_SUSPEND_CR, 4);
  KerMessAddIe(&r, &cr, CP_IE_CR, 4);
  Send(r);
  KerMess* resumed = Conf(KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF, 1);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(Cause(resumed), 0);
  EXPECT_EQ(Own(resumed), Own(a));

  // Suspended again, then freed while suspended: answered with cause 12 as always, and gone.
  OnChannel(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ, Own(a), 600);
  ASSERT_TRUE(Conf(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF, 3));
  KerMess* fs = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ, 64);
  scr = 600;
  KerMessAddIe(&fs, &scr, SW_IE_SUSPEND_CR, 4);
  Send(fs);
  KerMess* freed = Conf(KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_CONF, 1);
  ASSERT_TRUE(freed);
  EXPECT_EQ(Cause(freed), 12);
  OnChannel(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, Own(a));
  KerMess* check = Conf(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1);
  ASSERT_TRUE(check);
  EXPECT_EQ(Cause(check), 12);
  OnChannel(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, Own(b));
  check = Conf(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 2);
  ASSERT_TRUE(check);
  EXPECT_EQ(Cause(check), 0);
}

// The built-in SP port's channels: allocated, checked and freed at once; two of them connect (both
// media decode, neither mixes).
TEST_F(SwChannelTest, SpChannelsSucceedAtOnceAndConnectToEachOther) {
  const int32_t sp = 0x80001;
  Alloc(70, 1, sp);
  Alloc(71, 2, sp);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  KerMess* b = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Cause(a), 0);
  EXPECT_EQ(Cause(b), 0);
  int32_t ia = Own(a), ib = Own(b);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), sp);
  OnChannel(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, ia);
  KerMess* check = Conf(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1);
  ASSERT_TRUE(check);
  EXPECT_EQ(Cause(check), 0);
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 3));
  KerMess* c = Nth(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 1, client);
  ASSERT_TRUE(c);
  EXPECT_EQ(Int(c, SW_IE_RESULT), 0);
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, ia);
  KerMess* f = Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(Cause(f), 0);
}

// The built-in SS port: a select info naming no bridge (CnfBridgeId -1) gets a subscriber, which
// checks, suspends and resumes at once; any other bridge id, a short select info or none is refused
// (no bridge exists yet).
TEST_F(SwChannelTest, SsSubscribersWithoutBridgeAndTheRefusedOnes) {
  const int32_t ss = 0x80000;
  auto alloc = [this](int32_t ref, int32_t bridge, uint32_t size) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t cr = 80 + ref, addr = 0x80000;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    if (size) {
      SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SS, size);
      SW_S_CHANNEL_SELECT_SS ssInfo{};
      ssInfo.AttachMode = 3;
      ssInfo.CnfBridgeId = bridge;
      memcpy(si->Spec, &ssInfo, std::min<size_t>(size, sizeof ssInfo));
    }
    Send(m);
  };
  alloc(1, -1, sizeof(SW_S_CHANNEL_SELECT_SS));
  alloc(2, 0, sizeof(SW_S_CHANNEL_SELECT_SS));   // a bridge id: none exists
  alloc(3, -1, 4);                               // the bridge id cut off
  alloc(4, -1, 0);                               // no select info
  std::vector<int32_t> causes;
  for (size_t n = 1; n <= 4; ++n) {
    KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n);
    ASSERT_TRUE(a);
    causes.push_back(Cause(a));
  }
  EXPECT_EQ(causes, (std::vector<int32_t>{0, 12, 12, 12}));
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  int32_t id = Own(a);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), ss);
  OnChannel(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, id);
  OnChannel(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ, id, 700);
  KerMess* r = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ, 64);
  int32_t scr = 700, cr = 81;
  KerMessAddIe(&r, &scr, SW_IE_SUSPEND_CR, 4);
  KerMessAddIe(&r, &cr, CP_IE_CR, 4);
  Send(r);
  KerMess* check = Conf(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1);
  KerMess* suspended = Conf(KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF, 1);
  KerMess* resumed = Conf(KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF, 1);
  ASSERT_TRUE(check && suspended && resumed);
  EXPECT_EQ(Cause(check), 0);
  EXPECT_EQ(Cause(suspended), 0);
  EXPECT_EQ(Cause(resumed), 0);
  EXPECT_EQ(Own(resumed), id);
}

TEST_F(SwChannelTest, MediaResultsDecideTheAllocation) {
  struct Case {
    int32_t Audio, Video, Cause;
  } cases[] = {
      {0, -1, 0},    // audio only, fine
      {0, 20, 0},    // failed video alone does not fail the channel
      {20, -1, 10},  // no intersection
      {7, -1, 9},    // any other failure
      {20, 0, 10},   // video fine, audio failed
  };
  size_t n = 0;
  for (const Case& c : cases) {
    g_audioResult = c.Audio;
    g_videoResult = c.Video;
    Alloc(50 + int32_t(n), int32_t(n));
    KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, ++n);
    ASSERT_TRUE(a);
    EXPECT_EQ(Cause(a), c.Cause) << c.Audio << "/" << c.Video;
    if (c.Cause) {
      // A failed allocation takes the channel with it.
      EXPECT_EQ(KerMessFindIe(a, SW_IE_OWN_CHANNEL), nullptr);
      EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 4097);
    }
  }
}

TEST_F(SwChannelTest, ConnectionsAreAnsweredOnceWhenBothDirectionsAreConnected) {
  Alloc(40, 1);
  Alloc(41, 2);
  Alloc(42, 3);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  KerMess* b = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2);
  KerMess* c = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 3);
  ASSERT_TRUE(a && b && c);
  int32_t ia = Own(a), ib = Own(b), ic = Own(c);
  auto answer = [&](uint16_t id, size_t n) { return Nth(KER_MESS_GROUP_SW_CONTROL, id, n, client); };
  auto result = [&](KerMess* m) { return m ? Int(m, SW_IE_RESULT) : INT32_MIN; };
  auto ref = [&](KerMess* m) { return m ? Int(m, IE_REFERENCE) : INT32_MIN; };

  // The streams hold their connect back: no answer until they finish.
  g_slowConnect = true;
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 7));
  // All ids -1: answered at once with 0, before the first.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {-1, -1}, {-1, -1}, 8));
  KerMess* first = answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(ref(first), 8);
  EXPECT_EQ(result(first), 0);
  // a's streams finish: b's are still connecting, so no answer yet (the empty request after it is
  // answered first, which shows that everything before it was handled).
  g_slowConnect = false;
  OnChannel(kFinishConnects, ia);
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {-1, -1}, {-1, -1}, 80));
  KerMess* marker = answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 2);
  ASSERT_TRUE(marker);
  EXPECT_EQ(ref(marker), 80);
  OnChannel(kFinishConnects, ib);
  KerMess* second = answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(ref(second), 7);
  EXPECT_EQ(result(second), 0);
  // Each channel told its owner once per direction that it is connected.
  auto inds = [&] {
    std::vector<std::string> out;
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, kStreamInd)) {
      auto* v = static_cast<int32_t*>(KerMessFindIe(m, SW_IE_RESULT));
      out.push_back(std::to_string(Own(m) == ia   ? 0
                                   : Own(m) == ib ? 1
                                                  : 2) +
                    ":" + std::to_string(v[0]) + "/" + std::to_string(v[1]));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(inds(), (std::vector<std::string>{"0:0/1", "0:1/1", "1:0/1", "1:1/1"}));

  // Again: already connected.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 9));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 4)), 15);
  // An unknown channel in one pair: 9, while the other pair (c to a) connects.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ic, 777}, {777, ia}, 10));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 5)), 9);
  // a to c was made by that request: a connect of it now is already done.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ic, -1}, {-1, ia}, 11));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 6)), 15);

  // Disconnect a and b, then once more (nothing connected: 0).
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 12));
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 13));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_CONF, 1)), 0);
  EXPECT_EQ(ref(answer(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_CONF, 2)), 13);
  // b lost its only connections: both of its directions report the loss; a still has c.
  std::vector<std::string> all = inds();
  EXPECT_EQ(std::count(all.begin(), all.end(), "1:0/0") + std::count(all.begin(), all.end(), "1:1/0"), 2);
  // Connected again after the disconnect: a new connection, answered 0.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ia, ia}, {ib, ib}, 14, true));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 7)), 0);
  // Freeing a channel takes its connections: c's connection from a goes with a.
  OnChannel(KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, ia);
  ASSERT_TRUE(Conf(KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 1));
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {ic, ic}, {ib, ib}, 15));
  EXPECT_EQ(result(answer(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 8)), 0);
}

// Random requests of groups 48-51 and 67 whose fields name the port, channels, legs and
// transactions that exist (and some that do not), with lengths cut at random: no fault, every
// object found in a sound state afterwards (ASan and UBSan in the sanitizer build).
// The switch's trace ids on (164-169) for the length of a test: their records are built and written.
struct SwTracesOn {
  SwTracesOn() { Set(true); }
  ~SwTracesOn() { Set(false); }
  static void Set(bool on) {
    for (uint32_t id = 164; id <= 169; ++id) {
      uint32_t bit = 1u << (id & 31);
      if (on)
        g_KerTraceBits[id >> 5].fetch_or(bit);
      else
        g_KerTraceBits[id >> 5].fetch_and(~bit);
    }
  }
};

TEST_F(SwChannelTest, RandomRequestsOnLiveObjectsNeverFaultTheSwitch) {
  SwTracesOn traces;
  for (int32_t cr = 0; cr < 4; ++cr) Alloc(cr, cr);
  ASSERT_TRUE(Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 4));
  std::mt19937 rng(4951);
  auto small = [&] { return int32_t(rng() % 8) - 1; };  // -1 .. 6: ids, CRs and TIDs in use and not
  const uint16_t groups[] = {KER_MESS_GROUP_SW, KER_MESS_GROUP_SW_CONTROL, KER_MESS_GROUP_SW_PROVIDER,
                             KER_MESS_GROUP_CP, KER_MESS_GROUP_SW2_PRIVATE};
  for (int i = 0; i < 200000; ++i) {
    uint16_t group = groups[rng() % std::size(groups)];
    uint16_t id = uint16_t(group == KER_MESS_GROUP_CP ? 96 + rng() % 10 : rng() % 42);
    KerMess* m = KerMessNew(group, id, 512);
    for (int f = int(rng() % 6); f > 0; --f) {
      int32_t v[20];
      for (int32_t& x : v) x = small();
      uint32_t len = 4;
      int32_t ie = 0;
      switch (rng() % 12) {
        case 0:
          ie = CP_IE_CR;
          break;
        case 1:
          ie = CP_IE_TID;
          break;
        case 2:
          ie = SW_IE_OWN_CHANNEL;
          len = 8;
          break;
        case 3:
          ie = SW_IE_SUSPEND_CR;
          break;
        case 4:
          ie = IE_PS_VIRT_ADDR;
          v[0] = rng() % 2 ? 4097 : int32_t(rng());
          break;
        case 5:
          ie = SW_IE_SRC_REF_CHANNEL;
          len = 20;
          break;
        case 6:
          ie = SW_IE_DST_REF_CHANNEL;
          len = 20;
          break;
        case 7:
          ie = SW_IE_RECONNECT_REF_CHANNEL;
          len = 20;
          break;
        case 8:
          ie = CP_IE_JOIN_LEG_INFO;
          len = 16;
          v[0] = 1;
          break;
        case 9:
          ie = SW_IE_PORT_INFO;
          len = 24;
          v[0] = int32_t(rng() % 10);
          break;
        case 10:
          ie = SW2_IE_SDP_PORT_ITF_INFO;
          len = 76;
          v[6] = int32_t(rng());
          v[7] = int32_t(rng());
          break;
        default:
          ie = CP_IE_JOIN_TRANS_ID;
          break;
      }
      if (rng() % 8 == 0) len = rng() % len;  // a short field
      if ((ie == SW_IE_OWN_CHANNEL || ie == SW_IE_SRC_REF_CHANNEL) && len >= 8) v[len / 4 - 1] = small();
      KerMessAddIe(&m, v, ie, len);
    }
    KerMessSendFrom(m, sw, rng() % 4 ? client.handle : cp.handle);
  }
  // A last request answered shows that everything before it was handled.
  Send(ConnectReq(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, {-1, -1}, {-1, -1}, 4951));
  EXPECT_TRUE(Eventually([&] {
    for (KerMess* a : client.Of(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF))
      if (Int(a, IE_REFERENCE) == 4951) return true;
    return false;
  }));
}

// Streams and connections on a context of the test's own (the kernel only for messages).
class SwStreamTest : public ::testing::Test {
 protected:
  SwContext ctx{};
  void SetUp() override {
    g_slowConnect = false;
    g_waiting.clear();
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
    SwChannelsInit(&ctx);
  }
  void TearDown() override {
    SwChannelsFree(&ctx);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  SwChannelMedia* Audio() {
    SwChannelSpec spec{0, -1, nullptr, &kFixture, &ctx, nullptr, nullptr};
    SwChannel* ch = SwChannelCreate(&spec);
    SwMediaActivateStreams(ch->Media[SW_MEDIA_AUDIO]);
    return ch->Media[SW_MEDIA_AUDIO];
  }
  static SwStreamCon* Valid(SwStreamCon* con) {
    con->Flags |= SW2_CHANNEL_CON_FLAG_VALID;
    ++con->Up.Stream->ValidCons;
    ++con->Dn.Stream->ValidCons;
    return con;
  }
  static std::vector<uint32_t> Order(SwChannelStream* s) {
    std::vector<uint32_t> out;
    for (SwConEnd* e : s->Cons)
      out.push_back(e->Con->Priority * 10 + uint32_t(e->Con->Dn.Stream->Channel->Id));
    return out;
  }
};

TEST_F(SwStreamTest, ConnectionsListByPriorityAndTheActiveLimitTakesTheFirst) {
  SwChannelMedia* src = Audio();
  SwChannelMedia* d1 = Audio();
  SwChannelMedia* d2 = Audio();
  SwChannelMedia* d3 = Audio();
  Valid(SwStreamConCreate(5, src, d1));
  Valid(SwStreamConCreate(5, src, d2));
  SwStreamCon* high = Valid(SwStreamConCreate(9, src, d3));
  // Priority first, then creation order among equals.
  EXPECT_EQ(Order(&src->Up), (std::vector<uint32_t>{93, 51, 52}));
  src->Up.ActiveLimit = 1;
  for (SwChannelMedia* m : {src, d1, d2, d3}) {
    SwStreamConPrioritise(&m->Up);
    SwStreamConPrioritise(&m->Dn);
  }
  EXPECT_EQ(src->Up.ActiveCons, 1u);
  EXPECT_TRUE(high->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE);
  // A raised priority moves a connection before the others of lower priority.
  SwStreamConSetPriority(high, 1);
  EXPECT_EQ(Order(&src->Up), (std::vector<uint32_t>{51, 52, 13}));
  SwStreamConPrioritise(&src->Up);
  EXPECT_FALSE(high->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE);
  EXPECT_EQ(src->Up.ActiveCons, 1u);
}

// A stream with more connections than the switch keeps inside its short-list copies (eight): the
// active limit still takes the first by priority, each active one connects, and a drop reaches all.
TEST_F(SwStreamTest, AStreamWithManyConnectionsPrioritisesConnectsAndDropsThemAll) {
  SwChannelMedia* src = Audio();
  std::vector<SwStreamCon*> cons;
  for (uint32_t k = 0; k < 12; ++k) cons.push_back(Valid(SwStreamConCreate(k == 11 ? 9 : 5, src, Audio())));
  src->Up.ActiveLimit = 10;
  SwStreamConPrioritise(&src->Up);
  for (SwStreamCon* con : cons) SwStreamConPrioritise(con->Dn.Stream);
  EXPECT_EQ(src->Up.ActiveCons, 10u);
  // The one of higher priority comes first, so of the others the last is left out.
  EXPECT_TRUE(cons[11]->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE);
  EXPECT_FALSE(cons[10]->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE);
  SwStreamEvaluate(&src->Up);
  size_t connecting = 0;
  for (SwStreamCon* con : cons) connecting += (con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) ? 1 : 0;
  EXPECT_EQ(connecting, 10u);
  EXPECT_EQ(src->Up.ConnectCons, 10u);
  SwStreamDropConnected(&src->Up);
  for (SwStreamCon* con : cons) EXPECT_FALSE(con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT);
  EXPECT_EQ(src->Up.ConnectCons, 0u);
}

TEST_F(SwStreamTest, TheDestinationConnectsOnlyAfterItsSourceAndASecondPeerReconnects) {
  g_slowConnect = true;
  SwChannelMedia* src = Audio();
  SwChannelMedia* dst = Audio();
  SwStreamCon* con = Valid(SwStreamConCreate(100, src, dst));
  for (SwChannelStream* s : {&src->Up, &dst->Dn}) SwStreamConPrioritise(s);
  SwStreamEvaluate(&src->Up);
  EXPECT_TRUE(src->Up.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING);
  EXPECT_FALSE(dst->Dn.Flags & (SW2_CHANNEL_STREAM_FLAG_CONNECTING | SW2_CHANNEL_STREAM_FLAG_CONNECT));
  ASSERT_EQ(g_waiting.size(), 1u);
  SwStreamConnected(&src->Up);  // the source is connected: the destination end follows
  EXPECT_TRUE(src->Up.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED);
  EXPECT_TRUE(dst->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING);
  EXPECT_TRUE(con->Dn.ConFlags & SW2_CHANNEL_CON_STREAM_FLAG_CONNECT);
  SwStreamConnected(&dst->Dn);
  EXPECT_TRUE(dst->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED);

  // A second source reaches dst's DN stream while a third medium's DN is still connecting on src.
  SwChannelMedia* late = Audio();
  g_waiting.clear();
  SwStreamCon* two = Valid(SwStreamConCreate(100, src, late));
  SwStreamConPrioritise(&src->Up);
  SwStreamConPrioritise(&late->Dn);
  SwStreamEvaluate(&src->Up);
  EXPECT_TRUE(late->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTING) << "its source is already connected";
  // Failing the destination's stream marks it once and drops its connection's CONNECT.
  SwStreamFail(&late->Dn, 7);
  EXPECT_TRUE(late->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_ERROR);
  EXPECT_EQ(late->Result, 7);
  EXPECT_FALSE(two->Flags & SW2_CHANNEL_CON_FLAG_CONNECT);
  SwStreamFail(&late->Dn, 8);
  EXPECT_EQ(late->Result, 7);
}

// A connection connects only when both media pass the payload alike: the ACTIVE bits of their
// network and of their full transcoding flags agree; a decoding source inside a group waits for
// MXRDY. The other transcoding bits do not count.
TEST_F(SwStreamTest, AConnectionConnectsOnlyWhenBothMediaAgreeInTheirTranscoding) {
  const uint32_t on = SW2_CHANNEL_MEDIA_TRANS_ACTIVE | SW2_CHANNEL_MEDIA_TRANS_EN;
  struct Case {
    uint32_t SrcNet, DstNet, SrcFull, DstFull;
    bool InGroup, Ready, Connects;
  } cases[] = {
      {0, 0, 0, 0, false, false, true},
      {on, 0, 0, 0, false, false, false},
      {on, on, 0, 0, false, false, true},
      {SW2_CHANNEL_MEDIA_TRANS_EN, SW2_CHANNEL_MEDIA_TRANS_EXPL, 0, 0, false, false, true},
      {0, 0, on, 0, false, false, false},
      {0, 0, on, on, false, false, true},
      {0, 0, on, on, true, false, false},
      {0, 0, on, on, true, true, true},
  };
  SwMixer group{};
  int n = 0;
  for (const Case& c : cases) {
    SwChannelMedia* src = Audio();
    SwChannelMedia* dst = Audio();
    src->NetTransFlags = c.SrcNet;
    dst->NetTransFlags = c.DstNet;
    src->FullTransFlags = c.SrcFull;
    dst->FullTransFlags = c.DstFull;
    SwStreamCon* con = Valid(SwStreamConCreate(100, src, dst));
    if (c.InGroup) src->Mixer = &group;
    if (c.Ready) src->Flags |= SW2_CHANNEL_MEDIA_FLAG_MXRDY;
    SwStreamConPrioritise(&src->Up);
    SwStreamConPrioritise(&dst->Dn);
    SwStreamEvaluate(&src->Up);
    EXPECT_EQ((con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) != 0, c.Connects) << "case " << n;
    EXPECT_EQ((dst->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED) != 0, c.Connects) << "case " << n;
    src->Mixer = nullptr;  // the group is the test's: the channels' end must not leave it
    ++n;
  }
}

TEST_F(SwStreamTest, AMediumWithActiveTranscodingCompletesOnlyOnceItsTranscoderIs) {
  SwChannelMedia* m = Audio();
  SwChannel* ch = m->Channel;
  m->NetTransFlags = SW2_CHANNEL_MEDIA_TRANS_EN | SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  SwMediaSetCapb(m);
  EXPECT_TRUE(ch->Flags & SW2_CHANNEL_FLAG_COMPLETE) << "transcoding active, no TRANS yet";
  m->Flags |= SW2_CHANNEL_MEDIA_FLAG_TRANS;
  SwChannelComplete(ch);
  EXPECT_FALSE(ch->Flags & SW2_CHANNEL_FLAG_COMPLETE);
}

// A monitor connected to a medium's UP stream also hears every peer of that medium's DN stream:
// those connected before it, those that come later, and it is told when each goes.
std::vector<std::string> g_heard;
void Heard(const char* what, SwChannelStream* monitor, SwChannelStream* heard) {
  g_heard.push_back(std::string(what) + " " + std::to_string(monitor->Channel->Id) + "<" +
                    std::to_string(heard->Channel->Id));
}
const SwStreamMonitorOps kMonitorOps = {
    [](SwChannelStream* m, SwChannelStream* h) { Heard("attach", m, h); },
    [](SwChannelStream* m, SwChannelStream* h) { Heard("detach", m, h); }, nullptr};

TEST_F(SwStreamTest, AMonitorHearsThePeersOfTheMonitoredMediumsOtherStream) {
  g_heard.clear();
  SwChannelMedia* x = Audio();  // monitored
  SwChannelMedia* p = Audio();  // x's peer before the monitor
  SwChannelMedia* mon = Audio();
  SwChannelMedia* q = Audio();  // x's peer after the monitor
  mon->Dn.Flags |= SW2_CHANNEL_STREAM_FLAG_MONITOR;
  mon->Dn.MonitorOps = &kMonitorOps;
  auto connect = [this](SwChannelMedia* src, SwChannelMedia* dst) {
    SwStreamCon* con = Valid(SwStreamConCreate(100, src, dst));
    SwStreamConPrioritise(&src->Up);
    SwStreamConPrioritise(&dst->Dn);
    SwStreamEvaluate(&src->Up);
    return con;
  };
  connect(p, x);
  SwStreamCon* watch = connect(x, mon);
  EXPECT_EQ(x->Dn.MonitorCount, 1u);
  SwStreamCon* late = connect(q, x);
  SwStreamConDestroy(late);
  SwStreamConDestroy(watch);
  EXPECT_EQ(x->Dn.MonitorCount, 0u);
  const std::string m = std::to_string(mon->Channel->Id), ps = std::to_string(p->Channel->Id),
                    qs = std::to_string(q->Channel->Id);
  EXPECT_EQ(g_heard, (std::vector<std::string>{"attach " + m + "<" + ps, "attach " + m + "<" + qs,
                                               "detach " + m + "<" + qs, "detach " + m + "<" + ps}));
}

// The one peer of a stream: only connections the active limit takes count, a DTMF channel never
// does but may veto (with the DTMF check, when the medium lacks the stack mode the direction needs),
// and a second peer is an error, not a choice.
TEST_F(SwStreamTest, AStreamsSinglePeerCountsActiveConnectionsAndNoDtmfChannel) {
  constexpr int32_t kMft = 16;
  auto connect = [this](SwChannelMedia* src, SwChannelMedia* dst) {
    SwStreamCon* con = Valid(SwStreamConCreate(100, src, dst));
    SwStreamConPrioritise(&src->Up);
    SwStreamConPrioritise(&dst->Dn);
    return con;
  };
  auto peer = [](SwChannelStream* s, uint32_t flags, bool* error) {
    *error = false;
    return SwStreamSinglePeer(s, flags, error);
  };
  bool error = false;
  SwChannelMedia* m = Audio();
  EXPECT_EQ(peer(&m->Up, 0, &error), nullptr);
  EXPECT_FALSE(error);

  SwChannelMedia* far = Audio();
  connect(m, far);
  EXPECT_EQ(peer(&m->Up, 0, &error), &far->Dn);
  EXPECT_EQ(peer(&far->Dn, 0, &error), &m->Up);
  EXPECT_FALSE(error);

  SwChannelMedia* dtmf = Audio();
  dtmf->Channel->Type = kMft;
  connect(m, dtmf);
  m->DtmfMode = 4;  // stack detection: what an UP stream toward a DTMF channel needs
  EXPECT_EQ(peer(&m->Up, SW_MEDIA_FIND_DTMF, &error), &far->Dn);
  EXPECT_FALSE(error);
  m->DtmfMode = 32;
  EXPECT_EQ(peer(&m->Up, 0, &error), &far->Dn) << "no DTMF check asked";
  EXPECT_EQ(peer(&m->Up, SW_MEDIA_FIND_DTMF, &error), nullptr);
  EXPECT_TRUE(error);

  // A second peer the limit does not take is no peer; once taken it makes the search fail.
  m->Up.ActiveLimit = 2;
  SwChannelMedia* second = Audio();
  connect(m, second);
  EXPECT_EQ(peer(&m->Up, 0, &error), &far->Dn);
  EXPECT_FALSE(error);
  m->Up.ActiveLimit = UINT32_MAX;
  SwStreamConPrioritise(&m->Up);
  EXPECT_EQ(peer(&m->Up, 0, &error), nullptr);
  EXPECT_TRUE(error);
}

// The id counter on a context of the test's own.
TEST(SwChannelIds, WrapToZeroSkippingMinusOneAndIdsInUse) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 1u << 12;
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();
  SwContext ctx{};
  SwChannelsInit(&ctx);
  SwChannelSpec spec{0, -1, nullptr, &kFixture, &ctx, nullptr, nullptr};
  SwChannelSetNextId(&ctx, 1);
  SwChannel* one = SwChannelCreate(&spec);
  EXPECT_EQ(one->Id, 1);
  SwChannelSetNextId(&ctx, INT32_MAX - 1);
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(SwChannelCreate(&spec)->Id);
  EXPECT_EQ(ids, (std::vector<int32_t>{INT32_MAX - 1, INT32_MAX, 0, 2}));
  SwChannelsFree(&ctx);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

// CALL_INFO_REQ gives the call leg of its CR the station number of its destination record (all 32
// characters, terminated); one without either field, or for an unknown leg, changes nothing.
TEST_F(SwChannelTest, CallInfoGivesTheLegItsDestinationStation) {
  Alloc(10, 1);
  KerMess* a = Conf(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1);
  ASSERT_TRUE(a);
  auto info = [&](int32_t cr, const std::string& station, bool withDest = true) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CALL_INFO_REQ, 256);
    if (cr != -1) KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    if (withDest) {
      char dest[SW_CC_DEST_INFO_STATION_NUMBER + SW_CC_DEST_INFO_STATION_NUMBER_SIZE + 96] = {};
      memcpy(dest + SW_CC_DEST_INFO_STATION_NUMBER, station.data(), std::min<size_t>(station.size(), 32));
      KerMessAddIe(&m, dest, SW_CC_IE_DEST_INFO, sizeof dest);
    }
    Send(m);
  };
  auto station = [&] {
    int before = g_stationReads;
    OnChannel(kReadStation, Own(a));
    EXPECT_TRUE(Eventually([&] { return g_stationReads > before; }));
    std::lock_guard<std::mutex> l(g_stationLock);
    return g_station;
  };
  info(10, "4711");
  EXPECT_EQ("4711", station());
  info(10, std::string(40, '9'));  // the 32 characters the record holds
  EXPECT_EQ(std::string(32, '9'), station());
  info(11, "1234");         // no such leg
  info(-1, "1234");         // no CR
  info(10, "1234", false);  // no destination
  EXPECT_EQ(std::string(32, '9'), station());
}

}  // namespace
