/*
 * Keeps one token bucket per key in a table under a single lock, and refills buckets from elapsed
 * time when they are used, with no timer per bucket. A lookup refreshes the visitor's last-visit
 * time and returns a shared pointer; the token is then taken under the bucket's own lock, outside
 * the table lock. Entries leave in two ways: the background loop erases idle ones, and an insert
 * into a full table first evicts the oldest. Callers still holding an erased visitor keep it
 * alive, but the next lookup of its key starts a full bucket.
 */
#include "keyfold/pkg/middleware/limiter.h"

#include "keyfold/pkg/util/util.h"

#include <algorithm>
#include <vector>

namespace keyfold::middleware {

TokenBucket::TokenBucket(int capacity, double refillRate, Clock::time_point now)
    : capacity_(capacity), refillRate_(refillRate), tokens_(capacity), last_(now) {}

bool TokenBucket::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Concurrent callers can arrive with times out of order; an earlier or equal time adds nothing
  // and leaves last_ alone, so no interval is credited twice.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    // Fractions are kept: an empty bucket at rate 1 holds 0.5 after 500 ms, too little to take,
    // and reaches 1.0 after another 500 ms.
    tokens_ = std::min(capacity_, tokens_ + elapsed * refillRate_);
    last_ = now;
  }
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

Limiter::Limiter(logging::Logger logger, Config config, std::size_t maxVisitors)
    : logger_(std::move(logger)), config_(config), maxVisitors_(std::max<std::size_t>(1, maxVisitors)) {}

Limiter::~Limiter() {
  {
    // The flag changes under mu_ so that the loop cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
}

util::Result<std::shared_ptr<Limiter>> NewLimiter(const logging::Logger& logger, int bucketSize,
                                                  std::chrono::nanoseconds cleanupInterval,
                                                  std::chrono::nanoseconds visitorOldTimeLimit,
                                                  double refillRate, std::size_t maxVisitors) {
  if (refillRate <= 0) return util::Error("Limiter: RefillRate must be larger than zero.");
  if (bucketSize < 0) return util::Error("Limiter: BucketSize must be >= zero.");
  std::shared_ptr<Limiter> limiter(
      new Limiter(logger, Config{bucketSize, refillRate, cleanupInterval, visitorOldTimeLimit}, maxVisitors));
  logger.Info("Will cleanup old visitors at an interval of " + util::FormatDuration(cleanupInterval));
  // The thread gets a raw pointer because a shared one would keep the limiter alive and its
  // destructor, which stops the thread, would not run. An interval of zero or less starts no
  // thread.
  if (cleanupInterval.count() > 0)
    limiter->cleanup_ = std::thread([raw = limiter.get()] { raw->CleanupLoop(); });
  return limiter;
}

std::shared_ptr<Visitor> Limiter::GetVisitor(const std::string& key) {
  return GetVisitorAt(key, Clock::now());
}

std::shared_ptr<Visitor> Limiter::GetVisitorAt(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(key);
  if (it != visitors_.end()) {
    it->second->lastVisit_ = now;
    return it->second;
  }
  logger_.Debug("New visitor with key " + util::Quote(key));
  // Evicting before the insert keeps the size within the limit and the new visitor out of the
  // candidates.
  if (visitors_.size() >= maxVisitors_) DropLeastRecentLocked();
  auto visitor = std::make_shared<Visitor>(config_.BucketSize, config_.RefillRate, now);
  visitors_.emplace(key, visitor);
  return visitor;
}

void Limiter::DropLeastRecentLocked() {
  // A quarter at a time, so that a flood of new keys sorts the table rarely.
  std::vector<std::pair<Clock::time_point, decltype(visitors_)::iterator>> byAge;
  byAge.reserve(visitors_.size());
  for (auto it = visitors_.begin(); it != visitors_.end(); ++it) byAge.emplace_back(it->second->lastVisit_, it);
  // Eight entries drop 2, and three drop 1, since 3 / 4 rounds down to 0. nth_element then moves
  // that many oldest entries to the front without a full sort.
  std::size_t drop = std::max<std::size_t>(1, byAge.size() / 4);
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop - 1), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Erasing from an unordered_map invalidates just the erased iterator, so the ones still waiting
  // in byAge stay usable.
  for (std::size_t i = 0; i < drop; ++i) visitors_.erase(byAge[i].second);
}

void Limiter::CleanupVisitors(Clock::time_point now) {
  logger_.Debug("Running cleanupVisitor (time limit is " + util::FormatDuration(config_.VisitorOldTimeLimit) +
                ")");
  std::lock_guard lock(mu_);
  for (auto it = visitors_.begin(); it != visitors_.end();) {
    if (now - it->second->lastVisit_ > config_.VisitorOldTimeLimit) {
      logger_.Debug("Cleaning up visitor with key " + util::Quote(it->first));
      it = visitors_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Limiter::VisitorCount() {
  std::lock_guard lock(mu_);
  return visitors_.size();
}

void Limiter::CleanupLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (stopCv_.wait_for(lock, config_.CleanupInterval, [this] { return stopping_; })) break;
    // CleanupVisitors locks mu_ itself and the mutex is not recursive, so holding it here would
    // deadlock.
    lock.unlock();
    CleanupVisitors(Clock::now());
    lock.lock();
  }
}

}  // namespace keyfold::middleware
