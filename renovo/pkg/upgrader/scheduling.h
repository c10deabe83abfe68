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

struct schedule {
  std::string cronExpression;  // as given to the scheduler, seconds field included
  cron::Scheduler::JobId job = 0;
};

class schedulesMap {
 public:
  void set(const std::string& instID, schedule s);
  std::pair<schedule, bool> get(const std::string& instID) const;
  void remove(const std::string& instID);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, schedule> schedules_;
};

// What the engine needs of the table.
class scheduler {
 public:
  virtual ~scheduler() = default;
  // Creates, replaces or clears the job of one application; returns whether it changed.
  virtual std::pair<bool, errors::Error> updateSchedule(const std::string& instID,
                                                        const std::string& cronExpression,
                                                        std::function<void()> funcToExecute) = 0;
};

class cronScheduler : public scheduler {
 public:
  std::pair<bool, errors::Error> updateSchedule(const std::string& instID, const std::string& cronExpression,
                                                std::function<void()> funcToExecute) override;
  bool clearSchedule(const std::string& instID);
  errors::Error setSchedule(const std::string& instID, const std::string& cronExpression,
                            std::function<void()> funcToExecute);
  size_t JobCount() const { return sched_.JobCount(); }

 private:
  cron::Scheduler sched_;  // runs in the process's local zone from construction on
  schedulesMap schedules_;
  std::mutex mutex_;  // held for the whole of updateSchedule
};

}  // namespace renovo::upgrader
