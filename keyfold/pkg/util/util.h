// Small helpers shared by the identity provider's packages: list look-up, the
// quoting and duration texts used in messages, and duration parsing.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace keyfold::util {

using Duration = std::chrono::nanoseconds;

// Contains reports whether an entry of the list equals the text exactly.
bool Contains(const std::vector<std::string>& list, std::string_view text);

// Quote returns the text double-quoted with backslash escapes for quotes,
// backslashes and control characters; invalid UTF-8 bytes are written as \xNN.
std::string Quote(std::string_view text);

// FormatDuration writes a duration as hours, minutes and seconds, e.g. "3m0s",
// "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

// ParseDuration reads a sequence of decimal numbers, each with a unit ns, us
// (or µs), ms, s, m or h, optionally signed, e.g. "300ms", "1h30m", "-1.5h".
Result<Duration> ParseDuration(std::string_view text);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
std::string_view TrimSpace(std::string_view text);
std::vector<std::string> Split(std::string_view text, std::string_view separator);
// Escapes text for HTML element content and quoted attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace keyfold::util
