// Shared helpers of the kernel tests: a running kernel per test and a probe thread that records the
// messages it handles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"

template <class F>
bool Eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

struct Seen {
  uint16_t group;
  uint16_t id;
  KER_T_HANDLE src;
  uint32_t word;
  uint32_t reference;
};

// A kernel thread whose handler records every message and then runs an optional hook.
struct Probe {
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<void()> onCreate;
  std::function<int(KerMess*)> onMessage;  // result ends the thread; default: SYSTEM default handling
  std::atomic<int> destroyed{0};
  std::atomic<int> created{0};
  KER_T_HANDLE handle = 0;

  std::vector<Seen> Of(uint16_t group, int id = -1) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Seen> out;
    for (auto& s : seen)
      if (s.group == group && (id < 0 || s.id == id)) out.push_back(s);
    return out;
  }
  size_t Count(uint16_t group, int id = -1) { return Of(group, id).size(); }

  static uint32_t Size() { return sizeof(Probe*); }
  static void Create(void* ctx, void* init) {
    *static_cast<Probe**>(ctx) = static_cast<Probe*>(init);
    auto* p = static_cast<Probe*>(init);
    p->created.store(1);
    if (p->onCreate) p->onCreate();
  }
  static int Handler(void* ctx, KerMess* m) {
    Probe* p = *static_cast<Probe**>(ctx);
    uint32_t word = 0;
    if (m->Len >= 4) memcpy(&word, KerMessPayload(m), 4);
    {
      std::lock_guard<std::mutex> l(p->mu);
      p->seen.push_back(Seen{m->Group, m->Id, m->SrcHandle, word, m->Reference});
    }
    if (p->onMessage) return p->onMessage(m);
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  static void Destroy(void* ctx) { (*static_cast<Probe**>(ctx))->destroyed.store(1); }

  KER_T_HANDLE Start(const char* name, uint8_t kind = KerThreadKind_POOLED, uint8_t priority = 0) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.Destroy = Destroy;
    d.ContextSize = Size;
    d.Kind = kind;
    d.Priority = priority;
    d.InitBlock = this;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle;
  }
};

inline KerMess* WordMess(uint16_t group, uint16_t id, uint32_t word) {
  KerMess* m = KerMessNew(group, id, 4);
  memcpy(KerMessPayload(m), &word, 4);
  m->Len = 4;
  return m;
}

// Start values of a test kernel: a handle table of 2^bits slots, all made at start, and
// `schedulers` scheduler threads. Tests change what they need before starting.
inline KerStartParams TestParams(uint32_t schedulers, uint32_t bits = 8) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = bits;
  p.HandleInitial = 1u << bits;
  p.SchedulerThreads = schedulers;
  return p;
}

// Stops the running kernel, if any, and waits for its "Kernel" thread.
inline void StopKernel() {
  if (!g_ker) return;
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

// A kernel started with the given values (and services, reset afterwards) that is stopped when it
// goes out of scope, so a failed assertion does not leave it running into the next test. Tests
// still call Stop() before their probes go, as kernel threads may use them until then.
class ScopedKernel {
 public:
  explicit ScopedKernel(const KerStartParams& params, const KerServices* services = nullptr)
      : services_(services) {
    if (services_) KerSetServices(services_);
    KerInit(&params, nullptr);
    KerWaitStarted();
  }
  ~ScopedKernel() { Stop(); }
  ScopedKernel(const ScopedKernel&) = delete;
  ScopedKernel& operator=(const ScopedKernel&) = delete;
  void Stop() {
    StopKernel();
    if (services_) KerSetServices(nullptr);
    services_ = nullptr;
  }

 private:
  const KerServices* services_;
};

// A kernel per test. Tests end with StopKernel() so that no kernel thread outlives what its
// callbacks refer to; probes made with NewProbe() live until after the fixture's TearDown.
class KernelTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<Probe>> probes_;
  Probe& NewProbe() {
    probes_.push_back(std::make_unique<Probe>());
    return *probes_.back();
  }

  void SetUp() override { StartKernel(4); }
  void TearDown() override { StopKernel(); }

  static void StartKernel(uint32_t schedulers, void (*initHook)() = nullptr) {
    KerStartParams p = TestParams(schedulers, 12);
    p.InitHook = initHook;
    KerInit(&p, nullptr);
    KerWaitStarted();
  }
};
