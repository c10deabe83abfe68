// "MsgBCtrl Mng" in a kernel of its own, between a stand-in DB module (service type DB) and a
// stand-in "MsgBCtrl" whose bridges end only when the test lets them: the restart after configuration
// changes, the one state report in flight, unusable configurations and the permission answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace {

// Id in the private message group. ReleaseBridge sends it and BridgeMessage answers it by closing
// the bridge's own handle, which gives a test control over the moment a bridge ends.
constexpr uint16_t kRelease = 1;

// Polls every 2 ms for up to 20 s and returns at the first success. A count that matches was
// therefore reached, but it may still grow afterwards; a test that needs it to stay put has to
// check again later. The closing call gives a slow condition one last chance after the deadline.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// Copies of what a stand-in thread received.
struct Inbox {
  std::mutex mu;
  std::vector<KerMess*> got;
  KER_T_HANDLE handle = 0;
  void Keep(KerMess* m) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(KerMessCopy(m));
  }
  size_t Count(uint16_t group, uint16_t id) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (KerMess* m : got) n += m->Group == group && m->Id == id;
    return n;
  }
  // The values of a 4-byte field over the messages of an id, in arrival order.
  std::vector<int32_t> Values(uint16_t group, uint16_t id, int32_t field) {
    // Messages without the field are skipped, so the result can be shorter than Count for the same
    // id.
    std::lock_guard<std::mutex> l(mu);
    std::vector<int32_t> v;
    for (KerMess* m : got)
      if (m->Group == group && m->Id == id)
        if (auto* p = static_cast<int32_t*>(KerMessFindIe(m, field))) v.push_back(*p);
    return v;
  }
  // The pointer is borrowed. It stays valid after the lock is dropped because nothing leaves got
  // before Clear, so a caller must neither release it nor keep it past TearDown.
  KerMess* Last(uint16_t group, uint16_t id) {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if ((*it)->Group == group && (*it)->Id == id) return *it;
    return nullptr;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    for (KerMess* m : got) KerMessRelease(m);
    got.clear();
  }
};

// Globals, since the handlers are plain function pointers started without a context. g_ctrl
// collects the create requests from CtrlHandler and also what the bridges themselves receive, so
// both kinds can be counted in one inbox.
Inbox g_db, g_ctrl, g_con;
std::atomic<bool> g_confirmStates{true};
// Ended bridges keep their place, so an index names the same bridge for the whole test: 0 for the
// first request, 1 for the second.
std::vector<KER_T_HANDLE> g_bridges;  // stand-in bridges, by creation
std::mutex g_bridgesMu;
// A writable copy of the application's callbacks. The manager is given its address, which lets a
// test take a callback away while the manager runs.
MsgbCtrlMngUserOps g_ops;

KER_T_HANDLE StartThread(const char* name, void (*create)(void*, void*), int (*handler)(void*, KerMess*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.ContextSize = [] { return uint32_t(0); };
  d.Create = create;
  d.Handler = handler;
  d.Name = name;
  return KerThreadCreate(&d);
}

// A destroy request is recorded but not obeyed. The bridge lives on until kRelease arrives, and in
// that gap a test can send further changes to a channel whose bridge is still ending.
int BridgeMessage(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_MSGBCTRL) g_ctrl.Keep(m);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kRelease) KerHandleClose(KerGetCurrentHandle());
  return 0;
}

int CtrlHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_MSGBCTRL || m->Id != KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ) return 0;
  g_ctrl.Keep(m);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.HandleType = KER_HANDLE_TYPE_SCHED_OBJECT;
  d.Name = "fake bridge";
  d.Owner = KER_OWNER_CURRENT;
  d.Ops.Message = BridgeMessage;
  d.Ops.LinkUp = [](void*, const KerLinkInfo*, void**) { return 0; };
  KER_T_HANDLE bridge = KerSchedObjectCreate(&d);
  // The requester gets no answer message; it learns of the bridge through this link between the
  // new object and the endpoint that sent the request.
  KerLinkEnd a, b;
  KerLinkEndInit(&a, bridge);
  KerLinkEndInit(&b, m->SrcHandle);
  KerLinkCreate(&a, &b, nullptr);
  std::lock_guard<std::mutex> l(g_bridgesMu);
  g_bridges.push_back(bridge);
  return 0;
}

int DbHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_MSGBDB) return 0;
  g_db.Keep(m);
  if (m->Id == KER_MESS_ENUM_MSGBDB_CHAN_STATE && g_confirmStates) {
    // The confirmation is the report itself under another id, so it carries the same channel and
    // state fields back to the sender.
    KerMess* back = KerMessCopy(m);
    back->Id = KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF;
    KerMessSend(back, m->SrcHandle);
  }
  return 0;
}

class MsgbCtrlMngTest : public ::testing::Test {
 protected:
  KER_T_HANDLE manager_ = 0;

  void SetUp() override {
    // A fresh copy for each test undoes the callback that the permission test sets to null.
    g_ops = *MsgbAppOps();
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    g_db.handle = StartThread("DBItf", [](void*, void*) { KerServeTypeId(26, 0); KerSetReady(1); }, DbHandler);
    g_ctrl.handle = StartThread("MsgBCtrl", [](void*, void*) { KerServeTypeId(6, 0); KerSetReady(1); }, CtrlHandler);
    g_con.handle = StartThread("Connection", nullptr, [](void*, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_MSGBCTRL) g_con.Keep(m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    });
    // Static, so the block outlives SetUp, as does g_ops, to which it points.
    static MsgbCtrlMngInit init{};
    init.UserOps = &g_ops;
    KerThreadDesc d;
    MsgbCtrlMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    manager_ = KerThreadCreate(&d);
    ASSERT_GT(manager_, 0);
    ASSERT_TRUE(Eventually([] { return g_db.Count(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CTRL_LOGIN) == 1; }));
  }
  // The kernel is stopped and its threads joined first. After that no handler can touch the
  // inboxes or g_bridges, which is why the vector is cleared without its mutex.
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    for (Inbox* i : {&g_db, &g_ctrl, &g_con}) i->Clear();
    g_bridges.clear();
    g_confirmStates = true;
  }

  // A channel row as the DB module sends it: TCP server on port (llType 0: unusable), role ADMIN.
  void Config(int32_t chan, int32_t port, int32_t llType = MSGB_E_LL_TYPE_TCPSRV, int32_t role = 1,
              bool withCfg = true) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED, 512);
    KerMessAddIe(&m, &chan, MSGBDB_IE_CHAN_REF, 4);
    if (withCfg) {
      // An empty container field; the rows below become its children. Message and container go in
      // by address so that the calls can update both pointers as the message grows.
      void* cfg = KerMessAddIe(&m, nullptr, MSGBDB_IE_CFG, 0);
      MSGBT_CHAN_CFG c{llType, 2500, -1, 0, 1};
      KerMessAddChildIe(&m, &cfg, &c, MSGBDB_IE_MSGB_CFG, sizeof c);
      // The server row and bind address are added whatever llType says, so in the "no link type"
      // case the type alone makes the configuration unusable.
      MSGBT_LL_TCPSRV_CFG s{port, 16000, 300, 300, 0, 0, 0, -1, -1, 0, -1, 0};
      KerMessAddChildIe(&m, &cfg, &s, MSGBDB_IE_TCPSRV_CFG, sizeof s);
      NET_S_IP_ADDR any{};
      any.Version = 4;
      KerMessAddChildIe(&m, &cfg, &any, MSGBDB_IE_IP_BIND_ADDRESS, sizeof any);
      DRMK_S_MSGB_CHAN_CFG app{role};
      KerMessAddChildIe(&m, &cfg, &app, IE_DRUMLT_MSGB_CHAN_INFO, sizeof app);
    }
    KerMessSendFrom(m, manager_, g_db.handle);
  }
  void FromDb(uint16_t id, int32_t chan) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, id, 16);
    KerMessAddIe(&m, &chan, MSGBDB_IE_CHAN_REF, 4);
    KerMessSendFrom(m, manager_, g_db.handle);
  }
  std::vector<int32_t> States() {
    return g_db.Values(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_STATE, MSGBDB_IE_CHAN_STATE);
  }
  size_t Creates() { return g_ctrl.Count(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ); }
  size_t Destroys() { return g_ctrl.Count(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ); }
  // The handle is copied under the lock and the message sent after it is dropped. An index without
  // a bridge makes at() throw.
  void ReleaseBridge(size_t index) {
    KER_T_HANDLE bridge;
    {
      std::lock_guard<std::mutex> l(g_bridgesMu);
      bridge = g_bridges.at(index);
    }
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kRelease, 0), bridge);
  }
  // The listening port of the last bridge request's link description.
  int32_t LastPort() {
    // Walks the request's configuration descriptions and skips those without a TCP part. The
    // result is -1 when there is no request or no TCP part in it.
    KerMess* req = g_ctrl.Last(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ);
    for (void* d = req ? KerMessFindIe(req, CDRI3_IE_CONFIG_DESC_ENV) : nullptr; d;
         d = KerMessFindNextIe(req, d, CDRI3_IE_CONFIG_DESC_ENV)) {
      void* env = KerIeFindChild(d, CDRI3_IE_CONFIG_ENV);
      if (auto* tcp = env ? static_cast<CDRI3_S_NET_TCP_CONFIG*>(KerIeFindChild(env, CDRI3_IE_NET_TCP_CONFIG)) : nullptr)
        return int32_t(tcp->BindAddr.Port);
    }
    return -1;
  }
  // The LL status as the bridge reports it, from the channel's user endpoint.
  void LlStatus(int32_t chan, int32_t status) {
    // Needs an earlier bridge request. The newest one's sender is used whatever chan is, so this
    // suits a test with a single channel.
    KerMess* req = g_ctrl.Last(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ);
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_LL_STATUS, 32);
    KerMessAddIe(&m, &chan, MSGBCTRL_IE_REF, 4);
    KerMessAddIe(&m, &status, MSGBCTRL_IE_LL_STATUS, 4);
    KerMessSendFrom(m, manager_, req->SrcHandle);
  }
};

TEST_F(MsgbCtrlMngTest, TwoChangesOfARunningChannelRestartItsBridgeOnceWithTheNewestConfiguration) {
  Config(7, 1000);
  ASSERT_TRUE(Eventually([&] { return Creates() == 1; }));
  char name[64] = {};
  ASSERT_TRUE(KerHandleGetName(g_ctrl.Last(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ)->SrcHandle, name));
  EXPECT_STREQ("MB-Usr[07]", name);
  // Both changes are sent while bridge 0 still runs. The first asks it to end; the second finds it
  // ending and must replace the waiting configuration without a second destroy request. Hence port
  // 3000, not 2000, and a destroy count of 1 after the restart.
  Config(7, 2000);
  Config(7, 3000);
  ASSERT_TRUE(Eventually([&] { return Destroys() == 1; }));
  ReleaseBridge(0);
  ASSERT_TRUE(Eventually([&] { return Creates() == 2; }));
  EXPECT_EQ(3000, LastPort());
  EXPECT_EQ(1u, Destroys());

  // A deletion ends the bridge; the record goes with its end.
  FromDb(KER_MESS_ENUM_MSGBDB_CHAN_DELETED, 7);
  ASSERT_TRUE(Eventually([&] { return Destroys() == 2; }));
  ReleaseBridge(1);
  Config(7, 4000);  // a new record for the same channel
  // Creates counts over the whole test: one request each for ports 1000, 3000 and 4000, with 2000
  // passed over.
  ASSERT_TRUE(Eventually([&] { return Creates() == 3; }));
}

TEST_F(MsgbCtrlMngTest, OneStateReportIsInFlightAndTheNewestStateFollowsTheConfirmation) {
  // Switched off before the channel exists, so that its first report stays unconfirmed while the
  // three link states arrive.
  g_confirmStates = false;
  Config(3, 1000);
  ASSERT_TRUE(Eventually([&] { return States().size() == 1; }));
  for (int32_t s : {MSGBCTRL_E_LL_STATUS_ACTIVE, MSGBCTRL_E_LL_STATUS_DONE, MSGBCTRL_E_LL_STATUS_RETRY_TIMING})
    LlStatus(3, s);
  // Switched on before the confirmation is sent by hand, so that DbHandler confirms the second
  // report by itself.
  g_confirmStates = true;
  KerMess* first = KerMessCopy(g_db.Last(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_STATE));
  first->Id = KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF;
  KerMessSendFrom(first, manager_, g_db.handle);
  ASSERT_TRUE(Eventually([&] { return States().size() == 2; }));
  // ACTIVE and DONE were overtaken while the first report was open, so they leave no trace: four
  // states give two reports.
  EXPECT_EQ((std::vector<int32_t>{MSGB_E_CHAN_DB_STATE_LL_RESOURCE_ALLOC, MSGB_E_CHAN_DB_STATE_RETRY_TIMING}), States());
}

TEST_F(MsgbCtrlMngTest, ConfigurationsThatCannotRunGiveErrorCfgUnsupported) {
  struct Case {
    const char* name;
    int32_t llType, role;
    bool withCfg;
  } cases[] = {{"no link type", MSGB_E_LL_TYPE_NONE, 1, true},
               {"no configuration", MSGB_E_LL_TYPE_TCPSRV, 1, false},
               {"a role the application refuses", MSGB_E_LL_TYPE_TCPSRV, 5, true}};
  // Each case has its own channel, so counting reports by channel reference cannot pick up those
  // of an earlier case.
  int32_t chan = 20;
  for (const Case& c : cases) {
    Config(chan, 1000, c.llType, c.role, c.withCfg);
    ASSERT_TRUE(Eventually([&] {
      auto v = g_db.Values(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_STATE, MSGBDB_IE_CHAN_REF);
      return std::count(v.begin(), v.end(), chan) == 1;
    })) << c.name;
    EXPECT_EQ(MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED, States().back()) << c.name;
    ++chan;
  }
  EXPECT_EQ(0u, Creates());
}

// Each case sends the same four grants; what differs is the channel's role and whether the
// application's check is present. The status follows these two, while the access bits come out as
// 1 | 16 = 17 even when the peer is denied.
TEST_F(MsgbCtrlMngTest, PermissionChecksMapTheGrantsAndWithoutTheApplicationsCheckThePeerIsRefused) {
  Config(1, 1000, MSGB_E_LL_TYPE_TCPSRV, DRMK_SRV_E_MSGB_CHAN_TYPE_ADMIN);
  Config(2, 1001, MSGB_E_LL_TYPE_TCPSRV, DRMK_SRV_E_MSGB_CHAN_TYPE_SPEAKER);
  ASSERT_TRUE(Eventually([&] { return Creates() == 2; }));
  struct Case {
    const char* name;
    int32_t chan;
    bool appCheck;
    int32_t status;
    uint32_t bits;
  } cases[] = {
      {"administration channel granted QOV_ADMIN", 1, true, SECITF_E_STATUS_OK, 1 | 16},
      {"speaker channel without QOV_SPEAKER", 2, true, SECITF_E_STATUS_DENIED, 1 | 16},
      {"no application check", 1, false, SECITF_E_STATUS_DENIED, 1 | 16},
  };
  size_t answered = 0;
  for (const Case& c : cases) {
    // Set before the request goes out, and set again for each case, so the null of one case does
    // not carry over to another.
    g_ops.RequiredPermissionsCheck = c.appCheck ? MsgbAppOps()->RequiredPermissionsCheck : nullptr;
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_IND, 256);
    KerMessAddIe(&m, &c.chan, MSGBCTRL_IE_REF, 4);
    for (int32_t p : {SEC_E_PERMISSION_TRACE_VIEW, SEC_E_PERMISSION_REBOOT, SEC_E_PERMISSION_STATISTIC_VIEW,
                      SEC_E_PERMISSION_QOV_ADMIN})
      SecItfMessAddPermission(&m, 0, -1, p, nullptr);
    KerMessSendFrom(m, manager_, g_con.handle);
    // Waits for one answer more than before; otherwise Last could return the previous case's
    // answer.
    ASSERT_TRUE(Eventually([&] {
      return g_con.Count(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP) ==
             answered + 1;
    })) << c.name;
    ++answered;
    KerMess* r = g_con.Last(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP);
    EXPECT_EQ(c.status, *static_cast<int32_t*>(KerMessFindIe(r, SECITF_IE_STATUS))) << c.name;
    EXPECT_EQ(c.bits,
              static_cast<KER_MSGB_S_CORE_ACCESS_RIGHTS*>(KerMessFindIe(r, KER_MSGB_IE_CORE_ACCESS_RIGHTS))->SystemFlags)
        << c.name;
  }
}

}  // namespace

namespace {

// As a client, the manager lets a refused connection try again twice, and asks it to close at the
// third refusal.
TEST_F(MsgbCtrlMngTest, TheThirdRefusedLoginOfAConnectionIsAnsweredWithTheRequestToClose) {
  Config(1, 1000);
  ASSERT_TRUE(Eventually([&] { return Creates() == 1; }));
  int32_t chan = 1;
  // answered is the total expected after this request, not a count per call, hence 1, 2, 3 below.
  // The result tells whether the close request is present in the newest answer; with no answer it
  // is false.
  auto ask = [&](KER_T_HANDLE from, size_t answered) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_IND, 32);
    KerMessAddIe(&m, &chan, MSGBCTRL_IE_REF, 4);
    KerMessSendFrom(m, manager_, from);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and the lambda returns a
    // bool.
    EXPECT_TRUE(Eventually([&] {
      return g_con.Count(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_RESP) == answered;
    }));
    KerMess* r = g_con.Last(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_RESP);
    return r && KerMessFindIe(r, KER_MSGB_IE_UNAUTH_CLOSE_REQ) != nullptr;
  };
  // The three requests come from one handle, which stands for one connection being refused
  // repeatedly.
  EXPECT_FALSE(ask(g_con.handle, 1));
  EXPECT_FALSE(ask(g_con.handle, 2));
  EXPECT_TRUE(ask(g_con.handle, 3));
}

}  // namespace
