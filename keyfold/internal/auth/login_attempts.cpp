/*
 * Keeps failed logins per name in memory and decides whether a name may try again. Records are
 * created on first use and guarded by one mutex; the lock-out length is worked out from the base
 * and the count at each failure. A login calls TryAttempt first and Reset once the password proved
 * right.
 */
#include "keyfold/internal/auth/login_attempts.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace keyfold::auth {
namespace {

// base × 2^count, held below a century so that long runs of failures cannot
// overflow the duration (which would end the lock-out at once).
Duration LockoutLength(Duration base, int count) {
  constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
  double factor = std::pow(2.0, count);
  if (base.count() <= 0) return base;
  // Compared as doubles before the cast, since a factor beyond 64 bits must not reach it. With a
  // base of 1 s the limit is about 3.15e9, so 2^31 still counts in full and 2^32 gives the
  // century.
  if (factor >= static_cast<double>(kLongest.count()) / static_cast<double>(base.count())) {
    return kLongest;
  }
  return base * static_cast<std::int64_t>(factor);
}

}  // namespace

LoginAttemptsInMemory::LoginAttemptsInMemory(int threshold, Duration baseLockoutDuration, Now now)
    : threshold_(threshold), baseLockoutDuration_(baseLockoutDuration), now_(std::move(now)) {}

LoginAttemptsInMemory::Record& LoginAttemptsInMemory::RecordOf(std::string_view name) {
  auto it = records_.find(name);
  if (it == records_.end()) {
    it = records_.emplace(std::string(name), Record{0, baseLockoutDuration_, {}}).first;
  }
  return it->second;
}

void LoginAttemptsInMemory::IncrementLocked(Record& record) {
  record.count += 1;
  record.lockout = LockoutLength(baseLockoutDuration_, record.count);
  record.lastFailure = now_();
}

int LoginAttemptsInMemory::Count(std::string_view name) {
  // Exclusive even for reading, because RecordOf may insert.
  std::unique_lock lock(mutex_);
  return RecordOf(name).count;
}

void LoginAttemptsInMemory::Increment(std::string_view name) {
  std::unique_lock lock(mutex_);
  IncrementLocked(RecordOf(name));
}

void LoginAttemptsInMemory::Reset(std::string_view name) {
  std::unique_lock lock(mutex_);
  Record& record = RecordOf(name);
  record.count = 0;
  record.lockout = baseLockoutDuration_;
}

Duration LoginAttemptsInMemory::Lockout(std::string_view name) {
  std::shared_lock lock(mutex_);
  auto it = records_.find(name);
  return it == records_.end() ? baseLockoutDuration_ : it->second.lockout;
}

util::Result<std::shared_ptr<LoginAttemptsInMemory>> NewLoginAttemptsInMemory(int threshold,
                                                                              Duration baseLockoutDuration) {
  if (threshold <= 0) {
    return util::Error("invalid threshold value got: " + std::to_string(threshold) + ", want greater than 0");
  }
  return std::make_shared<LoginAttemptsInMemory>(threshold, baseLockoutDuration);
}

bool LoginAttemptsInMemory::TryAttempt(std::string_view name) {
  std::unique_lock lock(mutex_);
  Record& record = RecordOf(name);
  // A refused attempt changes nothing, so asking again does not prolong the wait. With threshold 3
  // and base 1 s, the third failure locks for 8 s: a try at 7 s is refused, one at 8 s is counted
  // as the fourth and sets 16 s.
  if (record.count >= threshold_ && now_() < record.lastFailure + record.lockout) return false;
  IncrementLocked(record);
  return true;
}

}  // namespace keyfold::auth
