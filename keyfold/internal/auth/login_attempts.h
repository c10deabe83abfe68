// The failed-login counter: per account (the resolved "HOST\name" form; a
// name that is no account as typed) the number of
// failures, the current lock-out length and the time of the last failure. A
// name that reached the threshold is refused until its lock-out, counted
// from its last failure, has passed; every further failure doubles it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "keyfold/pkg/util/result.h"

namespace keyfold::auth {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

class Attempter {
 public:
  virtual ~Attempter() = default;
  virtual int Count(std::string_view name) = 0;
  virtual void Increment(std::string_view name) = 0;
  virtual void Reset(std::string_view name) = 0;
  virtual Duration Lockout(std::string_view name) = 0;
  virtual int Threshold() const = 0;
  // In one step: refuses a name that is locked out, otherwise counts this
  // attempt as a failure in advance (Reset clears it on success), so that
  // parallel attempts cannot all pass the check before any of them counts.
  virtual bool TryAttempt(std::string_view name) = 0;
};

class LoginAttemptsInMemory : public Attempter {
 public:
  using Now = std::function<Clock::time_point()>;
  LoginAttemptsInMemory(int threshold, Duration baseLockoutDuration, Now now = Clock::now);

  int Count(std::string_view name) override;
  void Increment(std::string_view name) override;
  void Reset(std::string_view name) override;
  Duration Lockout(std::string_view name) override;
  int Threshold() const override { return threshold_; }
  bool TryAttempt(std::string_view name) override;

 private:
  struct Record {
    int count = 0;
    Duration lockout{};
    Clock::time_point lastFailure{};
  };
  Record& RecordOf(std::string_view name);  // exclusive lock held
  void IncrementLocked(Record& record);

  std::shared_mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
  int threshold_;
  Duration baseLockoutDuration_;
  Now now_;
};

// The counter of the login page: a threshold that is not above 0 is refused
// with "invalid threshold value got: <n>, want greater than 0".
util::Result<std::shared_ptr<LoginAttemptsInMemory>> NewLoginAttemptsInMemory(int threshold,
                                                                              Duration baseLockoutDuration);

}  // namespace keyfold::auth
