// A running kernel with a fixture port stack thread and the threads it talks to: doubles of call
// processing (CP, type 34), of the DB thread (26) and of the short-message service (39), and a
// protocol side that logs ports in. Each double records what it receives. The CP double stands in
// for the call-processing thread until that thread exists; it answers CPM_VIRTUAL_PORT_LOGIN_IND
// and CPM_CR_ALLOC_IND unless told to hold its answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/sip/portstack/PsStack.h"

namespace pstest {

template <class F>
bool Eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

enum : uint32_t { kTypeDb = 26, kTypeCp = 34, kTypeMs = 39, kTypeSw = 32, kTypeRm = 3 };
enum : uint32_t { kPortDb = 0, kPortCp = 1, kPortMs = 2, kPortSw = 3, kPortRm = 4 };
enum : uint16_t { kOwnGroup = 98, kConfigReq = 1, kRunId = 1 };
enum : int32_t { kConfigIe = 1736 };

// A double thread: serves a type (or none) and keeps a reference to every non-SYSTEM message.
struct Double {
  uint32_t typeId = 0;
  std::mutex mu;
  std::vector<KerMess*> got;
  std::function<void(KerMess*)> answer;  // runs on the double's thread
  KER_T_HANDLE handle = 0;

  ~Double() {
    for (KerMess* m : got) KerMessRelease(m);
  }
  static uint32_t Size() { return sizeof(Double*); }
  static void Create(void* ctx, void* init) {
    *static_cast<Double**>(ctx) = static_cast<Double*>(init);
    auto* d = static_cast<Double*>(init);
    if (d->typeId) KerServeTypeId(d->typeId, 1);
    KerSetReady(1);
  }
  static int Handler(void* ctx, KerMess* m) {
    Double* d = *static_cast<Double**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    {
      std::lock_guard<std::mutex> l(d->mu);
      KerMessAddRef(m);
      d->got.push_back(m);
    }
    if (d->answer) d->answer(m);
    return 0;
  }
  KER_T_HANDLE Start(const char* name) {
    KerThreadDesc desc;
    KerThreadDescInit(&desc);
    desc.Create = Create;
    desc.Handler = Handler;
    desc.ContextSize = Size;
    desc.InitBlock = this;
    desc.Name = name;
    handle = KerThreadCreate(&desc);
    return handle;
  }
  // Messages of the group and id received so far (id -1: any).
  std::vector<KerMess*> Of(uint16_t group, int id = -1) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<KerMess*> out;
    for (KerMess* m : got)
      if (m->Group == group && (id < 0 || m->Id == id)) out.push_back(m);
    return out;
  }
  size_t Count(uint16_t group, int id = -1) { return Of(group, id).size(); }
  bool WaitCount(uint16_t group, int id, size_t n) {
    return Eventually([&] { return Count(group, id) >= n; });
  }
  KerMess* Last(uint16_t group, int id) {
    auto all = Of(group, id);
    return all.empty() ? nullptr : all.back();
  }
};

// The DB states a DB double received, in order, as "state/attr" (with ":text" when one came).
inline std::vector<std::string> DbStates(Double& db) {
  std::vector<std::string> out;
  for (KerMess* m : db.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ)) {
    auto* st = static_cast<PS_S_PORT_DB_STATE*>(KerMessFindIe(m, IE_PS_PORT_DB_STATE));
    std::string s = std::to_string(st->State) + "/" + std::to_string(st->Attr);
    if (void* t = KerMessFindIe(m, IE_PS_PORT_STATE_DESC)) s += ":" + std::string(static_cast<char*>(t));
    out.push_back(s);
  }
  return out;
}

// The fixture stack thread: a PsStack with the VoIP thread's settings and the default operations.
struct Stack {
  struct Context {
    PsStack Ps;
    Stack* Owner;
  };
  PsPortOps ops;
  std::atomic<int> ready{0};
  KER_T_HANDLE handle = 0;
  Context* ctx = nullptr;
  std::function<void(PsStack*)> tune;  // changes to the descriptor before PsStackInit
  std::mutex mu;
  std::vector<uint16_t> self;  // APIPSCOMMON messages a connection posted to its own thread
  std::vector<uint16_t> Self() {
    std::lock_guard<std::mutex> l(mu);
    return self;
  }

  static uint32_t Size() { return sizeof(Context); }
  static void Create(void* c, void* init) {
    auto* x = static_cast<Context*>(c);
    auto* st = static_cast<Stack*>(init);
    x->Owner = st;
    st->ctx = x;
    PsPortOpsInitDefaults(&st->ops);
    PsStack* s = &x->Ps;
    s->Self = s;
    s->Group = kOwnGroup;
    s->DbPort = kPortDb;
    s->CpPort = kPortCp;
    s->MsPort = kPortMs;
    s->SwPort = kPortSw;
    s->RmPort = kPortRm;
    s->StackId = PS_PORT_PROTOCOL_STACK_ID_QOV_VOIP;
    s->PortTraceId = PS_TRACE_ID_QOV_VOIP_PORT;
    s->ConnTraceId = PS_TRACE_ID_QOV_VOIP_CONN;
    s->ConfigReqType = kConfigReq;
    s->ConfigIeId = kConfigIe;
    s->StackStateOnDown = 0;
    s->StackStateOnLogin = 2;
    s->DisconnectTime = 1000;
    s->PortOps = &st->ops;
    if (st->tune) st->tune(s);
    PsStackInit(s);
    KerPortsCreate(5, 1);
    KerPortBind(kPortDb, kTypeDb);
    KerPortBind(kPortCp, kTypeCp);
    KerPortBind(kPortMs, kTypeMs);
    KerPortBind(kPortSw, kTypeSw);
    KerPortBind(kPortRm, kTypeRm);
  }
  static void Destroy(void* c) { PsStackDestroy(&static_cast<Context*>(c)->Ps); }
  static int Handler(void* c, KerMess* m) {
    auto* x = static_cast<Context*>(c);
    PsStack* s = &x->Ps;
    switch (m->Group) {
      case KER_MESS_GROUP_SYSTEM:
        if (m->Id == 13) {
          PsStackOnStart(s);
          x->Owner->ready.store(1);
        }
        PsStackOnSystemMsg(s, m);
        return PsStackHandlerResult(s);
      case KER_MESS_GROUP_PRIVATE:
        if (m->Id == kRunId) {
          std::function<void()>* fn;
          memcpy(&fn, KerMessPayload(m), sizeof(fn));
          (*fn)();
        }
        break;
      case KER_MESS_GROUP_SW:
        PsStackOnSwMsg(s, m);
        break;
      case KER_MESS_GROUP_SW_CONTROL:
        PsStackOnSwControlMsg(s, m);
        break;
      case KER_MESS_GROUP_CP:
        if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP) {
          if (PsPort* p = PsStackFindPortByMsg(s, m, nullptr)) PsPortOnCpLoginResp(p);
        } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP) {
          PsStackOnCrAllocResp(s, m);
        }
        break;
      case KER_MESS_GROUP_APIPSCOMMON:
        if (m->SrcHandle == x->Owner->handle && KerMessFindIe(m, CP_IE_CR)) {
          std::lock_guard<std::mutex> l(x->Owner->mu);
          x->Owner->self.push_back(m->Id);
        }
        PsStackOnCommonMsg(s, m);
        break;
      case KER_MESS_GROUP_PS_PORT:
        PsStackOnPortMsg(s, m);
        break;
      default:
        break;
    }
    return 0;  // the kernel releases the message
  }
  KER_T_HANDLE Start() {
    KerThreadDesc desc;
    KerThreadDescInit(&desc);
    desc.Create = Create;
    desc.Handler = Handler;
    desc.Destroy = Destroy;
    desc.ContextSize = Size;
    desc.InitBlock = this;
    desc.Name = "PsFixture";
    handle = KerThreadCreate(&desc);
    return handle;
  }
  // Runs fn on the stack's thread and waits until it has run.
  void Run(std::function<void()> fn) {
    std::atomic<int> done{0};
    std::function<void()> wrapped = [&] {
      fn();
      done.store(1);
    };
    std::function<void()>* ptr = &wrapped;
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kRunId, sizeof(ptr));
    memcpy(KerMessPayload(m), &ptr, sizeof(ptr));
    m->Len = sizeof(ptr);
    KerMessSendFrom(m, handle, handle);
    EXPECT_TRUE(Eventually([&] { return done.load() == 1; }));
    // fn and its captures live in the caller's frame: a slow run is a failure, but the frame stays
    // until fn has returned.
    while (done.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PsPort* Port(PS_T_VIRT_ADDR addr) { return static_cast<PsPort*>(KerHashFind(&ctx->Ps.Ports, &addr)); }
};

class PsKernelTest : public ::testing::Test {
 protected:
  Double db, cp, ms, sw, rm, proto;
  Stack stack;
  bool kernel = false;
  bool answerLogin = true;
  bool swDouble = true;  // false: a real switch thread of the test serves SW (32)

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernel = true;
    db.typeId = kTypeDb;
    cp.typeId = kTypeCp;
    ms.typeId = kTypeMs;
    sw.typeId = swDouble ? uint32_t(kTypeSw) : 0u;
    rm.typeId = kTypeRm;
    cp.answer = [this](KerMess* m) {
      if (m->Id != KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND || !answerLogin) return;
      AnswerLogin(m->SrcHandle);
    };
    for (auto* d : {&db, &cp, &ms, &sw, &rm}) ASSERT_GT(d->Start("PsDouble"), 0);
    ASSERT_GT(proto.Start("PsProto"), 0);
    StartPeers();
    ASSERT_GT(stack.Start(), 0);
    ASSERT_TRUE(Eventually([&] { return stack.ready.load() == 1; }));
  }
  virtual void AnswerLogin(KER_T_HANDLE) {}
  // Threads a test starts in place of doubles, before the stack looks for its peers.
  virtual void StartPeers() {}
  void TearDown() override {
    if (!kernel) return;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
};

}  // namespace pstest
