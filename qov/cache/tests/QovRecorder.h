// A kernel thread that keeps a copy of every message it receives, standing for the DB module's
// thread that consumes the graph's status messages.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

namespace qovtest {

class Recorder {
 public:
  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = [](void* ctx, void* init) { *static_cast<Recorder**>(ctx) = static_cast<Recorder*>(init); };
    d.Handler = [](void* ctx, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
      Recorder* r = *static_cast<Recorder**>(ctx);
      KerMessAddRef(m);
      std::lock_guard g(r->mu_);
      r->seen_.push_back(m);
      return 0;
    };
    d.ContextSize = [] { return uint32_t(sizeof(Recorder*)); };
    d.InitBlock = this;
    d.Name = "recorder";
    handle_ = KerThreadCreate(&d);
    return handle_;
  }
  ~Recorder() { Clear(); }
  // Waits (up to 10 s, never needed on a healthy run) until n messages arrived; the count.
  size_t WaitFor(size_t n) {
    for (int i = 0; i < 10000 && Count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Count();
  }
  size_t Count() {
    std::lock_guard g(mu_);
    return seen_.size();
  }
  KerMess* At(size_t i) {
    std::lock_guard g(mu_);
    return seen_.at(i);
  }
  void Clear() {
    std::lock_guard g(mu_);
    for (KerMess* m : seen_) KerMessRelease(m);
    seen_.clear();
  }
  KER_T_HANDLE handle() const { return handle_; }

 private:
  std::mutex mu_;
  std::vector<KerMess*> seen_;
  KER_T_HANDLE handle_ = 0;
};

}  // namespace qovtest
