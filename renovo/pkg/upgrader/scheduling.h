// The schedule table of the update engine: one cron job per application that wrote a
// `Schedule`, kept in step with the registry by the engine's schedule check.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "renovo/pkg/cron/cron.h"
#include "renovo/pkg/errors/errors.h"

namespace renovo::upgrader {

struct ScheduleEntry {
  std::string cronExpression;  // as given to the scheduler, seconds field included
  cron::Scheduler::JobId job = 0;
};

class SchedulesMap {
 public:
  void Set(const std::string& instID, ScheduleEntry s);
  std::pair<ScheduleEntry, bool> Get(const std::string& instID) const;
  void Remove(const std::string& instID);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ScheduleEntry> schedules_;
};

// What the engine needs of the table.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Creates, replaces or clears the job of one application; returns whether it changed.
  virtual std::pair<bool, errors::Error> UpdateSchedule(const std::string& instID,
                                                        const std::string& cronExpression,
                                                        std::function<void()> funcToExecute) = 0;
};

class CronScheduler : public Scheduler {
 public:
  std::pair<bool, errors::Error> UpdateSchedule(const std::string& instID, const std::string& cronExpression,
                                                std::function<void()> funcToExecute) override;
  bool ClearSchedule(const std::string& instID);
  errors::Error SetSchedule(const std::string& instID, const std::string& cronExpression,
                            std::function<void()> funcToExecute);
  size_t JobCount() const { return sched_.JobCount(); }

 private:
  cron::Scheduler sched_;  // runs in the process's local zone from construction on
  SchedulesMap schedules_;
  std::mutex mutex_;  // held for the whole of UpdateSchedule
};

}  // namespace renovo::upgrader
