// System alarm entries of the launcher, posted to the video-management
// server's alarm log.
#pragma once

#include "keyfold/internal/vqs/api_caller.h"
#include "keyfold/internal/vqs/background.h"

#include <memory>
#include <string>

namespace keyfold::vqs {

inline constexpr std::string_view kAlarmMethodPath = "AlarmLogFacade/AddSystemAlarmEntry";
inline constexpr std::chrono::seconds kAlarmTimeout{10};
inline constexpr size_t kMaxAlarmMessageLength = 1023;

class DefaultAlarmApi {
 public:
  explicit DefaultAlarmApi(std::shared_ptr<DefaultApiCaller> caller) : caller_(std::move(caller)) {}

  // Returns at once; the entry is posted in the background within 10
  // seconds and a failure is logged at warning level.
  void Send(std::string message);
  // Builds, checks and posts one entry: "message is missing", "message is
  // too long" (1024 bytes or more), a transport error, or "failed to post
  // alarm log to VQS '<method path>', got status <status>".
  util::Status PostAlarm(const CallContext& context, const std::string& message) const;
  // Waits for the entries in flight.
  void Wait() { tasks_.Wait(); }

 private:
  std::shared_ptr<DefaultApiCaller> caller_;
  BackgroundTasks tasks_;
};

// An alarm API over the process-wide caller; the caller's error is logged
// as "unable to create api caller <error>" and returned.
util::Result<std::shared_ptr<DefaultAlarmApi>> NewAlarmApi(const logging::Logger& logger);

nlohmann::ordered_json MakeAlarmEntry(const std::string& message, std::chrono::system_clock::time_point now);

}  // namespace keyfold::vqs
