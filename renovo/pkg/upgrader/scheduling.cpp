/*
 * Keeps at most one cron job per installation ID in step with the expression last given for it.
 * UpdateSchedule compares that expression with the stored entry and then clears, replaces, creates
 * or leaves the job. Each entry pairs an expression with its job number, so the scheduler and the
 * table have to change together. UpdateSchedule holds the scheduler's own mutex across all its
 * steps, while the map's mutex covers single lookups and writes.
 */
#include "renovo/pkg/upgrader/scheduling.h"

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::upgrader {

void SchedulesMap::Set(const std::string& instID, ScheduleEntry s) {
  std::lock_guard guard(mutex_);
  schedules_[instID] = std::move(s);
}

// Returns a copy, so the entry can be used after the lock is gone.
std::pair<ScheduleEntry, bool> SchedulesMap::Get(const std::string& instID) const {
  std::lock_guard guard(mutex_);
  auto it = schedules_.find(instID);
  if (it == schedules_.end()) return {ScheduleEntry{}, false};
  return {it->second, true};
}

void SchedulesMap::Remove(const std::string& instID) {
  std::lock_guard guard(mutex_);
  schedules_.erase(instID);
}

bool CronScheduler::ClearSchedule(const std::string& instID) {
  auto [existing, found] = schedules_.Get(instID);
  if (!found) return false;
  if (existing.job != 0) sched_.Remove(existing.job);
  schedules_.Remove(instID);
  log::Infof("Cleared existing schedule for installationID: %s", instID);
  return true;
}

errors::Error CronScheduler::SetSchedule(const std::string& instID, const std::string& cronExpression,
                                         std::function<void()> funcToExecute) {
  std::string reason;
  auto job = sched_.Add(cronExpression, std::move(funcToExecute), &reason);
  // Job number 0 means the scheduler refused the expression; nothing is stored then, so the table
  // holds no entry without a job.
  if (job == 0) return errors::New(reason);
  schedules_.Set(instID, ScheduleEntry{cronExpression, job});
  return {};
}

std::pair<bool, errors::Error> CronScheduler::UpdateSchedule(const std::string& instID,
                                                             const std::string& cronExpression,
                                                             std::function<void()> funcToExecute) {
  std::lock_guard guard(mutex_);
  if (cronExpression.empty()) return {ClearSchedule(instID), {}};
  std::string reason;
  if (!cron::Schedule::Parse(cronExpression, &reason)) {
    auto err = errors::Errorf("failed to parse cronExpression: %s for instID: %s, err: %s", cronExpression,
                              instID, reason);
    // An expression that does not parse also ends the old job, so an application does not go on
    // running by a schedule it has replaced.
    if (ClearSchedule(instID)) {
      log::Infof("Cleared existing schedule for installationID: %s due to incorrect cronExpression syntax",
                 instID);
      return {true, err};
    }
    return {false, err};
  }
  auto [existing, found] = schedules_.Get(instID);
  if (found) {
    // The running job keeps its original callback; the new one is dropped.
    if (existing.cronExpression == cronExpression) return {false, {}};
    if (existing.job != 0) sched_.Remove(existing.job);
    schedules_.Remove(instID);
    if (auto err = SetSchedule(instID, cronExpression, std::move(funcToExecute)); !err.ok()) {
      return {false, errors::Errorf(
                         "failed to set schedule when checking scheduling for installationID: %s, err: %s",
                         instID, err)};
    }
    log::Infof("Updated schedule for installationID: %s to cronExpression: %s", instID, cronExpression);
    return {true, {}};
  }
  if (auto err = SetSchedule(instID, cronExpression, std::move(funcToExecute)); !err.ok())
    return {false, err};
  log::Infof("Created new schedule for installationID: %s with cronExpression: %s", instID, cronExpression);
  return {true, {}};
}

}  // namespace renovo::upgrader
