/*
 * Turns a cron expression into the local time of its next run, or an error with the parser's
 * reason, and leaves durations to the errors package.
 */
#include "renovo/pkg/prettyprint/prettyprint.h"

#include "renovo/pkg/cron/cron.h"
#include "renovo/pkg/errors/sprintf.h"

namespace renovo::prettyprint {

errors::Result<std::string> FormatTime(std::string_view cronExpression) {
  std::string reason;
  auto schedule = cron::Schedule::Parse(cronExpression, &reason);
  if (!schedule) return errors::New(reason);
  auto next = schedule->Next(cron::Clock::now());
  // An expression can parse and still have no next time.
  if (!next) return errors::Errorf("no next activation for %q", cronExpression);
  return cron::FormatLocal(*next);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  return errors::FormatDuration(d);
}

}  // namespace renovo::prettyprint
