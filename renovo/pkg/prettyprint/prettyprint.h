// Readable forms of times and spans of time for the update agent's messages.
//
// Uses: renovo/pkg/cron (expressions) and renovo/pkg/errors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "renovo/pkg/errors/errors.h"

namespace renovo::prettyprint {

// The next activation after now of a cron expression with a seconds field (or a
// descriptor), in the local zone: "2026-12-17 03:00:00 +0100 CET".
errors::Result<std::string> FormatTime(std::string_view cronExpression);

// A span of time with unit letters: 30s, 1h0m0s, 1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace renovo::prettyprint
