// "MsgBCtrl" in a kernel of its own beside a stand-in resource manager: READY only once all three
// element types have resources; bridge requests that lack their owner, reference or channel
// description are refused; a bridge without a link description waits for its destroy request; the
// user endpoint reports and then goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"

namespace {

template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

std::mutex g_mu;
std::atomic<int> g_notifyRequests{0};
std::vector<uint16_t> g_owner;  // MSGBCTRL ids the owner thread got
KER_T_HANDLE g_ctrl = 0, g_ownerHandle = 0;

std::vector<uint16_t> Owner() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_owner;
}

KER_T_HANDLE StartThread(const char* name, void (*create)(void*, void*), int (*handler)(void*, KerMess*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.ContextSize = [] { return uint32_t(0); };
  d.Create = create;
  d.Handler = handler;
  d.Name = name;
  return KerThreadCreate(&d);
}

class MsgbCtrlTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    rm_ = StartThread("Rm", [](void*, void*) { KerServeTypeId(3, 0); KerSetReady(1); },
                      [](void*, KerMess* m) {
                        if (m->Group == KER_MESS_GROUP_CDRI3_RM && m->Id == KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ)
                          ++g_notifyRequests;
                        return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
                      });
    g_ownerHandle = StartThread("Owner", nullptr, [](void*, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_MSGBCTRL) {
        std::lock_guard<std::mutex> l(g_mu);
        g_owner.push_back(m->Id);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    });
    static MsgbCtrlInit init = MsgbCtrlDefaultInit();
    KerThreadDesc d;
    MsgbCtrlThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    g_ctrl = KerThreadCreate(&d);
    ASSERT_GT(g_ctrl, 0);
  }
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    g_owner.clear();
    g_notifyRequests = 0;
  }
  void Resource(int32_t type) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND, 64);
    void* env = KerMessAddIe(&m, nullptr, CDRI3_IE_RESOURCE_ENV, 0);
    KerMessAddChildIe(&m, &env, &type, CDRI3_IE_TYPE, 4);
    KerMessSendFrom(m, g_ctrl, rm_);
  }
  // A bridge request from a new user endpoint of the owner thread; the fields as given.
  KER_T_HANDLE Request(bool owner, bool ref, bool channel, const char* user) {
    KER_T_HANDLE endpoint = MsgbBridgeUserCreate("t", g_ownerHandle, 9);
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ, 512);
    if (channel) {
      KerMess* t = nullptr;
      StrmReqBuildMsgbChannel(&t);
      KerMessAddIe(&m, KerMessPayload(t), CDRI3_IE_CONFIG_DESC_ENV, t->Len);
      KerMessRelease(t);
    }
    if (user) KerMessAddStr(&m, MSGBCTRL_IE_USER_NAME, user);
    uint32_t ref9 = 9;
    if (owner) KerMessAddIe(&m, &g_ownerHandle, MSGBCTRL_IE_OWNER, 4);
    if (ref) KerMessAddIe(&m, &ref9, MSGBCTRL_IE_REF, 4);
    KerMessSendFrom(m, g_ctrl, endpoint);
    return endpoint;
  }
  static bool Alive(KER_T_HANDLE h) {
    KerHandleObject* o = KerHandleLookupAlive(h);
    KerHandleUnref(o);
    return o != nullptr;
  }
};

TEST_F(MsgbCtrlTest, ReadyOnlyOnceResourcesOfAllThreeTypesAreRegistered) {
  // It asks the resource manager for each of its three types.
  ASSERT_TRUE(Eventually([] { return g_notifyRequests == 3; }));
  Resource(CDRI_E_TYPE_ZR_MSGB);
  Resource(CDRI_E_TYPE_NET_TCP);
  Resource(CDRI_E_TYPE_FS_FILE);  // not asked for
  // A bridge request queued behind them: once it is answered the resources were seen.
  Request(true, true, true, nullptr);
  ASSERT_TRUE(Eventually([] { return !Owner().empty(); }));
  EXPECT_FALSE(KerThreadIsReady(g_ctrl));
  Resource(CDRI_E_TYPE_NET_TLS_FLT);
  EXPECT_TRUE(Eventually([] { return KerThreadIsReady(g_ctrl) != 0; }));
}

TEST_F(MsgbCtrlTest, IncompleteRequestsAreRefusedAndABridgeWithoutLinkEndsOnItsDestroyRequest) {
  struct Case {
    const char* name;
    bool owner, ref, channel;
  } refused[] = {{"no owner", false, true, true}, {"no reference", true, false, true}, {"no channel", true, true, false}};
  std::vector<KER_T_HANDLE> ignored;
  for (const Case& c : refused) ignored.push_back(Request(c.owner, c.ref, c.channel, "x"));

  KER_T_HANDLE user = Request(true, true, true, nullptr);
  ASSERT_TRUE(Eventually([] { return Owner() == std::vector<uint16_t>{KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATED}; }));
  // Without a user name the control endpoint is "MB-Ctrl".
  bool named = false;
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_SCHED_OBJECT); o; o = KerHandleNext(o)) {
    char name[64] = {};
    if (KerHandleGetName(o->handle, name) && std::strcmp(name, "MB-Ctrl") == 0) named = true;
  }
  KerHandleIterEnd(KER_HANDLE_TYPE_SCHED_OBJECT, nullptr);
  EXPECT_TRUE(named);

  // Two destroy requests: one bridge end, then the user endpoint goes.
  for (int i = 0; i < 2; ++i)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ, 0), user,
                    g_ownerHandle);
  ASSERT_TRUE(Eventually([] {
    return Owner() == std::vector<uint16_t>{KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATED, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROYED};
  }));
  EXPECT_TRUE(Eventually([&] { return !Alive(user); }));
  for (KER_T_HANDLE h : ignored) EXPECT_TRUE(Alive(h));  // never linked: nothing reported for them
}

}  // namespace
