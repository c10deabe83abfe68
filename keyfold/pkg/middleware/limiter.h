// Request rate limiter: one token bucket per visitor key (client address or,
// behind a loopback proxy, its X-Forwarded-For client, followed by the
// route). A background task forgets visitors idle longer than the age limit;
// the table never holds more than its capacity: when full, the visitors
// seen least recently make room.
#pragma once

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace keyfold::middleware {

using Clock = std::chrono::steady_clock;

struct Config {
  int BucketSize = 0;
  double RefillRate = 0;  // tokens per second
  std::chrono::nanoseconds CleanupInterval{0};
  std::chrono::nanoseconds VisitorOldTimeLimit{0};
};

// A continuous token bucket; a new bucket starts full.
class TokenBucket {
 public:
  TokenBucket(int capacity, double refillRate, Clock::time_point now);
  // Takes one token at time now; false (taking nothing) when none is there.
  bool Take(Clock::time_point now);

 private:
  std::mutex mu_;
  double capacity_;
  double refillRate_;
  double tokens_;
  Clock::time_point last_;
};

class Visitor {
 public:
  Visitor(int capacity, double refillRate, Clock::time_point now)
      : bucket_(capacity, refillRate, now), lastVisit_(now) {}
  // Takes one token now.
  bool IsAllowed() { return bucket_.Take(Clock::now()); }
  bool IsAllowedAt(Clock::time_point now) { return bucket_.Take(now); }

 private:
  friend class Limiter;
  TokenBucket bucket_;
  Clock::time_point lastVisit_;  // guarded by the limiter's table lock
};

// The most visitors a limiter keeps by default.
inline constexpr std::size_t kMaxVisitors = 65536;

class Limiter {
 public:
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // The visitor of the key, made with a full bucket when new.
  std::shared_ptr<Visitor> GetVisitor(const std::string& key);
  std::shared_ptr<Visitor> GetVisitorAt(const std::string& key, Clock::time_point now);

  // One clean-up pass at the given time (the background task calls it).
  void CleanupVisitors(Clock::time_point now);
  size_t VisitorCount();

 private:
  friend util::Result<std::shared_ptr<Limiter>> NewLimiter(const logging::Logger&, int,
                                                           std::chrono::nanoseconds, std::chrono::nanoseconds,
                                                           double, std::size_t);
  Limiter(logging::Logger logger, Config config, std::size_t maxVisitors);
  void CleanupLoop();
  void DropLeastRecentLocked();  // mu_ held

  logging::Logger logger_;
  Config config_;
  std::size_t maxVisitors_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Visitor>> visitors_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

// NewLimiter checks the settings ("Limiter: RefillRate must be larger than
// zero.", "Limiter: BucketSize must be >= zero.") and starts the clean-up task,
// which runs until the limiter is destroyed.
util::Result<std::shared_ptr<Limiter>> NewLimiter(const logging::Logger& logger, int bucketSize,
                                                  std::chrono::nanoseconds cleanupInterval,
                                                  std::chrono::nanoseconds visitorOldTimeLimit,
                                                  double refillRate, std::size_t maxVisitors = kMaxVisitors);

}  // namespace keyfold::middleware
