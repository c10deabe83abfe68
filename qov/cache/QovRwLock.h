// The cache's reader-writer lock. It prefers writers: once a writer asks for the lock no new
// reader is let in, so that a steady stream of readers (the managers read on every packet) cannot
// hold a writer off for good, which glibc's default kind and std::shared_mutex on it allow.
//
// A released lock goes to whichever writer takes it first rather than being handed to a sleeping
// one: with a hand-over (pthread's writer-preferring kind) every change waits for the next writer
// to be woken and scheduled, and the lock is held by nobody meanwhile, while the thread that made
// the change cannot go on to its next read past the waiting writers. So up to two waiting writers
// spin for a while (about the time of a large merge) before they sleep, and a release wakes one
// sleeping writer when writers wait and the readers only when none does. A reader that finds a
// writer waits at once (the atomic wait spins briefly itself): fifteen readers spinning beside a
// writer on a busy machine took more than they saved. Not recursive; scoped guards only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class QovRwLock {
 public:
  QovRwLock() = default;
  QovRwLock(const QovRwLock&) = delete;
  QovRwLock& operator=(const QovRwLock&) = delete;

  void lock() {
    uint32_t free = 0;
    if (state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    state_.fetch_add(kWaiter, std::memory_order_relaxed);
    for (;;) {
      bool spin = spinners_.fetch_add(1, std::memory_order_relaxed) < kSpinners;
      bool got = Spin(spin ? kWriterSpin : std::chrono::nanoseconds(0), [this] {
        uint32_t s = state_.load(std::memory_order_relaxed);
        return !(s & (kWriter | kReaders)) &&
               state_.compare_exchange_strong(s, (s - kWaiter) | kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed);
      });
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      if (got) return;
      // A release after this load changes the sequence, so the wait below cannot miss it.
      uint32_t seq = writerSeq_.load(std::memory_order_acquire);
      uint32_t s = state_.load(std::memory_order_acquire);
      if (!(s & (kWriter | kReaders))) continue;
      writerSeq_.wait(seq, std::memory_order_acquire);
    }
  }
  void unlock() {
    uint32_t s = state_.fetch_and(~kWriter, std::memory_order_release) & ~kWriter;
    if (s & kWaiters)
      WakeWriter();
    else
      state_.notify_all();
  }

  void lock_shared() {
    for (;;) {
      if (TryShared()) return;
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (!(s & (kWriter | kWaiters))) continue;
      state_.wait(s, std::memory_order_relaxed);
    }
  }
  // Refused while a writer holds the lock or waits for it.
  bool try_lock_shared() { return TryShared(); }
  void unlock_shared() {
    uint32_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
    // The last reader out lets a waiting writer in.
    if (!(s & kReaders) && (s & kWaiters)) WakeWriter();
  }

 private:
  // Readers holding the lock (low 16 bits), writers waiting (next 15), a writer holding it (top bit).
  static constexpr uint32_t kReaders = 0xFFFF, kWaiter = 1u << 16, kWaiters = 0x7FFFu << 16,
                            kWriter = 1u << 31;
  static constexpr uint32_t kSpinners = 2;
  static constexpr std::chrono::nanoseconds kWriterSpin{50000};

  // One atomic add rather than a compare-and-swap loop, which many readers at once make fail and
  // retry; a reader that finds a writer takes its count back, and when it was the last reader a
  // waiting writer sees, wakes that writer as a leaving reader would.
  bool TryShared() {
    if (state_.load(std::memory_order_relaxed) & (kWriter | kWaiters)) return false;
    uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
    if (!(s & (kWriter | kWaiters))) return true;
    s = state_.fetch_sub(1, std::memory_order_release) - 1;
    if (!(s & (kReaders | kWriter)) && (s & kWaiters)) WakeWriter();
    return false;
  }
  void WakeWriter() {
    writerSeq_.fetch_add(1, std::memory_order_release);
    writerSeq_.notify_one();
  }
  // Tries until it succeeds or the time is up (once at least); the clock is read every 32 tries.
  template <typename Try>
  static bool Spin(std::chrono::nanoseconds budget, Try&& attempt) {
    if (attempt()) return true;
    if (budget.count() == 0) return false;
    auto end = std::chrono::steady_clock::now() + budget;
    for (uint32_t i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (attempt()) return true;
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= end) return false;
    }
  }

  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> writerSeq_{0};  // changes at every release that a waiting writer may use
  std::atomic<uint32_t> spinners_{0};
};
