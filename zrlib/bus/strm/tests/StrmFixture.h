// Test rig of the stream framework: a running kernel with a resource manager, provider threads with
// a registry of their own, a user thread that owns the clients, and probe objects that record the
// messages they receive. Tests wait for recorded events with generous limits; nothing sleeps to
// synchronise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/Strm.h"

namespace strmtest {

constexpr int kWaitMs = 15000;

// A log of events shared between kernel threads and the test.
struct EventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    cv.notify_all();
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& x : events) n += x == e;
    return n;
  }
  bool WaitFor(const std::string& e, size_t n = 1, int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (auto& x : events) k += x == e;
      return k >= n;
    });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::string Joined() {
    std::string s;
    for (auto& e : Snapshot()) s += e + " ";
    return s;
  }
};

// A kernel thread that runs closures posted to it (group PRIVATE) on its own turn.
struct Runner {
  KER_T_HANDLE handle = 0;
  std::function<int(KerMess*)> onOther;  // other messages; SYSTEM default handling when empty
  std::function<void()> onDestroy;

  static uint32_t Size() { return sizeof(Runner*); }
  static void Create(void* ctx, void* init) { *static_cast<Runner**>(ctx) = *static_cast<Runner**>(init); }
  static int Handler(void* ctx, KerMess* m) {
    Runner* r = *static_cast<Runner**>(ctx);
    if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && m->Len == sizeof(void*)) {
      std::function<void()>* fn;
      memcpy(&fn, KerMessPayload(m), sizeof fn);
      (*fn)();
      delete fn;
      return 0;
    }
    if (r->onOther) return r->onOther(m);
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  static void Destroy(void* ctx) {
    Runner* r = *static_cast<Runner**>(ctx);
    if (r->onDestroy) r->onDestroy();
  }
  KER_T_HANDLE Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.Destroy = Destroy;
    d.ContextSize = Size;
    Runner* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle;
  }
  // Runs fn on the thread and waits until it has run.
  void Run(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<int>>(0);
    Post([fn, done] {
      fn();
      done->store(1);
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done->load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(done->load()) << "closure did not run";
  }
  void Post(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSend(m, handle);
  }
};

// A scheduled object that records every message it receives.
struct MessProbe {
  KER_T_HANDLE handle = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<KerMess*> got;
  ~MessProbe() {
    for (KerMess* m : got) KerMessRelease(m);
  }
  static int OnMessage(void* ctx, KerMess* m) {
    auto* p = static_cast<MessProbe*>(ctx);
    KerMessAddRef(m);
    std::lock_guard<std::mutex> l(p->mu);
    p->got.push_back(m);
    p->cv.notify_all();
    return 0;
  }
  void Create(const char* name) {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Name = name;
    d.Context = this;
    d.Ops.Message = OnMessage;
    handle = KerSchedObjectCreate(&d);
  }
  // The next message of a group (waits), or null.
  KerMess* Next(uint16_t group, size_t* cursor, int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(mu);
    KerMess* found = nullptr;
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (; *cursor < got.size(); ++*cursor)
        if (got[*cursor]->Group == group) {
          found = got[(*cursor)++];
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Count(uint16_t group) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (KerMess* m : got) n += m->Group == group;
    return n;
  }
};

inline uint32_t ResultIdOf(KerMess* m) {
  CDRI3_S_TRACE_RESULT* r = nullptr;
  Cdri3MessResultGet(m, &r);
  return r ? r->Id : 0;
}

// On the object's thread: creates obj, open, for owner with the extra flags, and its one data path.
inline void CreatePathObj(StrmObj* obj, StrmDataPath* path, void* owner, const StrmObjClassOps* classOps,
                          const StrmDataPathOps* ops, const std::string& name, uint32_t flags) {
  StrmObjDesc d;
  StrmObjDescInit(&d, owner, classOps);
  StrmObjDescNameSet(&d, "%s", name.c_str());
  d.Flags |= flags;
  ASSERT_GT(StrmObjCreate(obj, &d), 0);
  obj->ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(path, owner, ops, obj);
}

// A kernel with a resource manager.
class StrmTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;
  // Objects whose kernel threads or scheduled objects may be called until the kernel stops: they
  // are freed after TearDown.
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<std::unique_ptr<MessProbe>> probes_;
  Runner& NewRunner() {
    runners_.push_back(std::make_unique<Runner>());
    return *runners_.back();
  }
  MessProbe& NewProbe() {
    probes_.push_back(std::make_unique<MessProbe>());
    return *probes_.back();
  }
  // Starts pvd as a thread "Pvd" serving reg, whose provider prov opens null endpoints.
  void StartNullEndpointProvider(Runner& pvd, StrmRegistry& reg, StrmProvider& prov) {
    pvd.onOther = [&reg](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(pvd.Start("Pvd"), 0);
    pvd.Run([&] {
      StrmRegistryInit(&reg, nullptr, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, nullptr, &reg, CDRI_E_TYPE_NULL_ENDPOINT);
      StrmProviderInit(&prov, &d);
      StrmProviderAddDefaultResource(&prov, StrmNullEndpointOpen);
      StrmRegistrySetRm(&reg, rm_);
    });
  }
  char rmName_[64];
  RmInitBlock rmInit_{};
  int (*rmProviders_)(StrmRegistry*) = nullptr;

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 4;
    KerInit(&p, nullptr);
    KerWaitStarted();
    rmInit_.Init = rmProviders_;
    RmTypeSetAdd(rmInit_.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
    RmTypeSetAdd(rmInit_.SharedTypes, CDRI_E_TYPE_FS_FILE);
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
  }
  void TearDown() override {
    if (stopped_) return;
    stopped_ = true;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  bool stopped_ = false;
};

}  // namespace strmtest
