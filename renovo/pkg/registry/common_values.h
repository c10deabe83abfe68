// Typed readings of the agent's machine-wide values under `Update Agent Common`: the
// periods with their defaults and lower bounds, the agent id and the two switches.
//
// Uses: the Store of registry.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/registry/registry.h"

namespace renovo::registry {

inline constexpr std::string_view kDefaultAgentID = "agentDefault";
inline constexpr std::chrono::seconds kDefaultInterval{21600};
inline constexpr std::chrono::seconds kMinimumInterval{30};
inline constexpr std::chrono::seconds kDefaultRefreshTimezoneInterval{3600};
inline constexpr std::chrono::seconds kMinimumRefreshTimezoneInterval{5};
inline constexpr std::chrono::seconds kDefaultUnusedLimit{3600};
inline constexpr std::chrono::seconds kMinimumUnusedLimit{5};

// A period value: decimal seconds with an optional sign and one optional trailing "s"
// ("60", "60s", "+60"). Anything else, or a value too large for a span of time, is an error.
errors::Result<std::chrono::seconds> ParsePeriod(std::string_view text);

// A common period value read and parsed; read failures are returned.
errors::Result<std::chrono::seconds> GetPeriodFromReg(const Store& store, std::string_view name);

// A period with its default when unreadable and its lower bound; `raised` tells whether the
// value was below the bound.
struct Period {
  std::chrono::seconds value{0};
  bool fromDefault = false;
  bool raised = false;
  errors::Error readError;
};
Period GetPeriodOrDefault(const Store& store, std::string_view name, std::chrono::seconds fallback,
                          std::chrono::seconds minimum);

// `AgentID`, or "agentDefault" when it cannot be read.
std::string GetAgentID(const Store& store);
// `ProxyDebugLogsEnabled` is exactly "yes".
bool ProxyDebugLogsEnabled(const Store& store);
// `AllowPersonalMetrics` is exactly "true".
bool AllowPersonalMetrics(const Store& store);

}  // namespace renovo::registry
