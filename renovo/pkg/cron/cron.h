// Cron expressions and a background scheduler for the update agent.
//
// Expressions have six fields (second, minute, hour, day of month, month, day
// of week) in standard cron syntax: '*', '?', lists, ranges, steps, month and
// weekday names. A single descriptor may stand in for the fields: @yearly,
// @annually, @monthly, @weekly, @daily, @midnight, @hourly and "@every <span>"
// (for example "@every 1h30m"). Times are computed in the process's local zone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace renovo::cron {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// A parsed expression that tells its next activation after a given time.
class Schedule {
 public:
  // Parses `expr`; on failure returns nothing and sets `error` to the reason.
  static std::optional<Schedule> Parse(std::string_view expr, std::string* error);

  // The first activation strictly after `after` (whole seconds), or nothing
  // when no time within the next five years matches (for example 30 February).
  std::optional<TimePoint> Next(TimePoint after) const;

 private:
  uint64_t seconds_ = 0, minutes_ = 0;
  uint32_t hours_ = 0, days_ = 0, months_ = 0, weekdays_ = 0;
  bool dayStar_ = false, weekdayStar_ = false;
  std::chrono::seconds every_{0};  // non-zero for "@every"
};

// Formats a time as "2026-12-17 03:00:00 +0100 CET" in the local zone.
std::string FormatLocal(TimePoint t);

// Runs callbacks at the activations of their schedules on one background
// thread. A job first fires at its first activation after it was added.
class Scheduler {
 public:
  using JobId = uint64_t;

  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; returns 0 and sets `error` when the expression does not parse.
  JobId Add(std::string_view expr, std::function<void()> callback, std::string* error);
  void Remove(JobId id);
  size_t JobCount() const;

 private:
  struct Job {
    Schedule schedule;
    std::function<void()> callback;
    TimePoint next;
  };
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<JobId, Job> jobs_;
  JobId lastId_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace renovo::cron
