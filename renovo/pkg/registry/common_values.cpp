/*
 * Reads the agent's settings from a Store as text and turns them into typed values. For periods,
 * GetPeriodOrDefault calls GetPeriodFromReg, which calls ParsePeriod; a failure on the way becomes
 * the fallback, with the error kept in the result. The other readers hide a failed read behind a
 * default or "off".
 */
#include "renovo/pkg/registry/common_values.h"

#include <charconv>
#include <limits>

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::registry {

errors::Result<std::chrono::seconds> ParsePeriod(std::string_view text) {
  std::string_view digits = text;
  // The unit is optional: "90s" and "90" both give 90 seconds.
  if (digits.ends_with("s")) digits.remove_suffix(1);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up, so "5m" fails at the "m".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  // Spans of time are counted in nanoseconds downstream; keep them in range.
  if (value > std::numeric_limits<int64_t>::max() / 1000000000) {
    return errors::Errorf("period %q is out of range", text);
  }
  return std::chrono::seconds(negative ? -value : value);
}

errors::Result<std::chrono::seconds> GetPeriodFromReg(const Store& store, std::string_view name) {
  auto text = store.GetCommonValue(name);
  if (!text.ok()) return text.error();
  return ParsePeriod(text.value());
}

Period GetPeriodOrDefault(const Store& store, std::string_view name, std::chrono::seconds fallback,
                          std::chrono::seconds minimum) {
  Period p;
  p.value = fallback;
  auto value = GetPeriodFromReg(store, name);
  if (value.ok()) {
    p.value = value.value();
  } else {
    p.fromDefault = true;
    p.readError = value.error();
  }
  // Applies to the fallback too: with a minimum of 60, a value or fallback of 10 becomes 60 and is
  // marked as raised.
  if (p.value < minimum) {
    p.value = minimum;
    p.raised = true;
  }
  return p;
}

std::string GetAgentID(const Store& store) {
  return store.GetCommonValue("AgentID").value_or(std::string(kDefaultAgentID));
}

bool ProxyDebugLogsEnabled(const Store& store) {
  auto v = store.GetCommonValue("ProxyDebugLogsEnabled");
  // The match is exact, so "Yes" or "true" leaves the logs off.
  return v.ok() && v.value() == "yes";
}

bool AllowPersonalMetrics(const Store& store) {
  auto v = store.GetCommonValue("AllowPersonalMetrics");
  return v.ok() && v.value() == "true";
}

}  // namespace renovo::registry
