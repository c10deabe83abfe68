// The machine's time zone, as the update agent watches it.
//
// The agent's schedules run in the zone the process read at start, so the
// engine ends the process when the zone is changed and is started again with
// the new one. `TimeZoneHelper` caches the zone at start and tells whether the
// machine's zone differs from it now; `EvaluateRestart` keeps the restart
// budget of `RestartCount` ("<count>/<RFC 3339 UTC time of the window's first
// restart>").
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "renovo/pkg/errors/errors.h"

namespace renovo::timezones {

// Reads the identity of the machine's current zone: its name, which a
// daylight-saving switch leaves alone and choosing another zone changes.
class TimeZoneInformationGetter {
 public:
  virtual ~TimeZoneInformationGetter() = default;
  virtual errors::Result<std::string> GetTimeZoneInformation() = 0;
};

// The zone configured on this machine, read fresh at every call: the target
// of /etc/localtime below a zoneinfo folder, else the name in /etc/timezone.
// Both paths can be set for tests.
class PosixTimeZoneInformationGetter : public TimeZoneInformationGetter {
 public:
  explicit PosixTimeZoneInformationGetter(std::string localtimePath = "/etc/localtime",
                                          std::string timezonePath = "/etc/timezone");
  errors::Result<std::string> GetTimeZoneInformation() override;

 private:
  std::string localtimePath_, timezonePath_;
};

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogFn = std::function<void(LogLevel, const std::string&)>;

class TimeZoneHelper {
 public:
  TimeZoneHelper(TimeZoneInformationGetter& getter, LogFn log);

  // Reads the zone and keeps it; on failure the cache stays as it was.
  void SetCachedTimezone();
  // True when the machine's zone differs from the cached one. An unreadable
  // zone counts as a change only when nothing was cached.
  bool HasTimezoneChanged();

 private:
  std::mutex lock_;
  std::string cachedTimezone_;
  TimeZoneInformationGetter& tziGetter_;
  LogFn log_;
};

// What the restart budget decided.
struct RestartDecision {
  bool allow = false;
  // The value to write to RestartCount before restarting; the restart is
  // refused when the write fails, with `writeFailure` ("...: %s") logged at
  // WARN level.
  std::optional<std::string> newValue;
  std::string writeFailure;
  // Logged once the decision stands (after a successful write); empty for none.
  LogLevel level = LogLevel::kDebug;
  std::string message;
};

// Decides whether the agent may restart at `nowUtc`, given the current
// `RestartCount` (nullopt when the value does not exist). At most
// `allowedRestarts` restarts are allowed in a 24-hour window counted from the
// window's first restart. The caller writes `newValue`, and refuses the
// restart when that write fails.
RestartDecision EvaluateRestart(const std::optional<std::string>& restartCount,
                                std::chrono::system_clock::time_point nowUtc, int allowedRestarts);

// RFC 3339 in UTC to the second ("2026-12-17T10:33:00Z") and back.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
errors::Result<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& text);

}  // namespace renovo::timezones
