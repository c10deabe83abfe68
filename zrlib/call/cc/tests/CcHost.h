// A kernel thread that stands where the CC thread stands: a call-control context of its own, the
// five client ports bound to doubles for DB, CP, AOC, SS and MS, and tasks the test runs on it, so
// that the call-control routines send what they send through real ports.
//
//   CcHost h;
//   h.Run([&](CcCtx* ctx) { CcFrameStart(ctx, tcon->RootFrame); });
//   EXPECT_EQ(h.db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ), 1u);
#pragma once

#include <functional>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace cchost {

class CcHost {
 public:
  cpbench::Double db{"DB", 26}, cp{"CP", 34}, aoc{"AOC", 40}, ss{"SS", 36}, ms{"MS", 39};
  CcCtx ctx{};

  CcHost() : kernel_(TestParams(2, 10)) {
    for (cpbench::Double* d : Doubles()) d->Start();
    probe_.onCreate = [] {
      KerPortsCreate(CC_PORT_COUNT, 0);
      KerPortBind(CC_PORT_DB, CC_SERVICE_DB);
      KerPortBind(CC_PORT_CP, CC_SERVICE_CP);
      KerPortBind(CC_PORT_AOC, CC_SERVICE_AOC);
      KerPortBind(CC_PORT_SS, CC_SERVICE_SS);
      KerPortBind(CC_PORT_MS, CC_SERVICE_MS);
    };
    probe_.onMessage = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
      if (m->Group == KER_MESS_GROUP_PRIVATE && task_) {
        task_(&ctx);
        task_ = nullptr;
        done_.store(true);
        return 0;
      }
      CcHandler(&ctx, m);  // its own timers and self-posted steps
      return 0;
    };
    CcThreadInit init{1, nullptr, nullptr};
    CcCtxInit(&ctx, &init);
    probe_.Start("CcHost");
    // Every port found: a task's sends reach their double.
    EXPECT_TRUE(Eventually([this] {
      Run([](CcCtx*) {});
      bool all = true;
      Run([&](CcCtx*) {
        for (int32_t p = 0; p < CC_PORT_COUNT; p++) all = all && KerPortHandle(p) != 0;
      });
      return all;
    }));
  }
  ~CcHost() {
    Run([](CcCtx* c) { CcCtxFree(c); });
    kernel_.Stop();
  }

  // Runs fn on the host thread and waits for it; then waits until the doubles took what it sent.
  void Run(std::function<void(CcCtx*)> fn) {
    done_.store(false);
    task_ = std::move(fn);
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), probe_.handle);
    EXPECT_TRUE(Eventually([this] { return done_.load(); }));
    for (cpbench::Double* d : Doubles()) Echo(d);
  }
  std::vector<cpbench::Double*> Doubles() { return {&db, &cp, &aoc, &ss, &ms}; }

 private:
  void Echo(cpbench::Double* d) {
    uint32_t before = d->echoes.load();
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), d->handle, d->handle);
    EXPECT_TRUE(Eventually([&] { return d->echoes.load() > before; }));
  }
  ScopedKernel kernel_;
  Probe probe_;
  std::function<void(CcCtx*)> task_;
  std::atomic<bool> done_{false};
};

}  // namespace cchost
