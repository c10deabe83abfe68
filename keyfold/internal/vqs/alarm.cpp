/*
 * Builds alarm entries and posts them through the shared API caller, either directly with
 * PostAlarm or in the background with Send. Send has no way to return an error, so its task logs
 * the outcome, while PostAlarm hands errors back.
 */
#include "keyfold/internal/vqs/alarm.h"

namespace keyfold::vqs {

nlohmann::ordered_json MakeAlarmEntry(const std::string& message, std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json entry;
  entry["occurrenceTime"] = OccurrenceTime(now);
  entry["pluginId"] = "tarv_iam";
  entry["message"] = message;
  return entry;
}

util::Status DefaultAlarmApi::PostAlarm(const CallContext& context, const std::string& message) const {
  if (message.empty()) return util::Error("message is missing");
  // The limit counts bytes, so non-ASCII text reaches it with fewer characters.
  if (message.size() > kMaxAlarmMessageLength) return util::Error("message is too long");
  auto response =
      caller_->Post(context, kAlarmMethodPath, MakeAlarmEntry(message, std::chrono::system_clock::now()));
  if (!response) return response.error();
  if (response->statusCode != 200)
    return util::Errorf("failed to post alarm log to VQS '{}', got status {}", kAlarmMethodPath,
                        response->statusCode);
  return {};
}

void DefaultAlarmApi::Send(std::string message) {
  // The deadline is fixed before the task starts, so a delay in starting uses up part of the ten
  // seconds.
  const auto context = CallContext::WithTimeout(kAlarmTimeout);
  // The task uses this object's caller, so the object must outlive it.
  tasks_.Start([this, context, message = std::move(message)] {
    const auto& log = caller_->Log();
    if (std::chrono::steady_clock::now() >= context.deadline) {
      log.Info("request to send the alarm log was canceled");
      return;
    }
    if (auto st = PostAlarm(context, message); !st) log.Warn(st.error().Text());
  });
}

util::Result<std::shared_ptr<DefaultAlarmApi>> NewAlarmApi(const logging::Logger& logger) {
  auto caller = NewApiCaller(logger);
  if (!caller) {
    logger.Error("unable to create api caller " + caller.error().Text());
    return caller.error();
  }
  return std::make_shared<DefaultAlarmApi>(*caller);
}

}  // namespace keyfold::vqs
