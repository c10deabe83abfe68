// The tokenizer's token caches: token text -> value, every entry living a
// fixed time from its first insertion. Lookups take the lock shared and
// never return an expired entry; one CacheSweeper thread frees expired
// entries of any number of caches, so no task is started per insertion.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keyfold::tokenizer {

using SteadyClock = std::chrono::steady_clock;

class Sweepable {
 public:
  virtual ~Sweepable() = default;
  // Frees the entries expired at `now`; returns how many.
  virtual std::size_t Sweep(SteadyClock::time_point now) = 0;
};

template <class V>
class TokenCache : public Sweepable {
 public:
  explicit TokenCache(SteadyClock::duration expiration) : expiration_(expiration) {}

  // The live value stored under the token, or null.
  std::shared_ptr<const V> Get(const std::string& token,
                               SteadyClock::time_point now = SteadyClock::now()) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.expiresAt <= now) return nullptr;
    return it->second.value;
  }

  // Stores the value for the cache's expiration, or for `lifetime` when that
  // is shorter; a live entry keeps the expiry of its first insertion.
  void Set(const std::string& token, V value, SteadyClock::time_point now = SteadyClock::now(),
           std::optional<SteadyClock::duration> lifetime = std::nullopt) {
    auto shared = std::make_shared<const V>(std::move(value));
    std::unique_lock lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(token);
    if (inserted || it->second.expiresAt <= now) {
      it->second.expiresAt = now + (lifetime ? std::min(*lifetime, expiration_) : expiration_);
      order_.emplace_back(it->second.expiresAt, token);
    }
    it->second.value = std::move(shared);
  }

  std::size_t Sweep(SteadyClock::time_point now) override {
    std::unique_lock lock(mutex_);
    std::size_t removed = 0;
    // Entries leave in insertion order; one with a shorter life is no longer
    // returned once expired and is freed when its turn comes, at most one
    // expiration after its insertion.
    while (!order_.empty() && order_.front().first <= now) {
      auto it = entries_.find(order_.front().second);
      if (it != entries_.end() && it->second.expiresAt == order_.front().first) {
        entries_.erase(it);
        ++removed;
      }
      order_.pop_front();
    }
    return removed;
  }

  std::size_t Size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    SteadyClock::time_point expiresAt;
  };
  SteadyClock::duration expiration_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::pair<SteadyClock::time_point, std::string>> order_;
};

// One thread that sweeps the given caches every period until destroyed.
class CacheSweeper {
 public:
  CacheSweeper(std::vector<std::shared_ptr<Sweepable>> caches, SteadyClock::duration period)
      : caches_(std::move(caches)), period_(period), thread_([this] { Run(); }) {}
  ~CacheSweeper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CacheSweeper(const CacheSweeper&) = delete;
  CacheSweeper& operator=(const CacheSweeper&) = delete;

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
      for (auto& cache : caches_) cache->Sweep(SteadyClock::now());
    }
  }

  std::vector<std::shared_ptr<Sweepable>> caches_;
  SteadyClock::duration period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace keyfold::tokenizer
