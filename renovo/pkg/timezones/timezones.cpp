/*
 * Finds the system's zone name, compares it with the one cached at the start, and decides whether
 * another restart is allowed. TimeZoneHelper asks its getter anew on every check and holds one
 * lock over cache and lookup. EvaluateRestart works on a stored text of the form count/time, which
 * it takes apart with ParseRfc3339 and builds with FormatRfc3339. It stores nothing itself: the
 * decision carries the new text and the message, and the current time is passed in.
 */
#include "renovo/pkg/timezones/timezones.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::timezones {

using std::chrono::system_clock;

PosixTimeZoneInformationGetter::PosixTimeZoneInformationGetter(std::string localtimePath,
                                                               std::string timezonePath)
    : localtimePath_(std::move(localtimePath)), timezonePath_(std::move(timezonePath)) {}

// The name is whatever follows "zoneinfo/" in the link, wherever that part stands: in
// "/usr/share/zoneinfo/America/New_York" it starts at 11, so the name starts at 11 + 9 = 20. A
// link without it, or no link, leads to the first line of the zone file, which must not be empty.
errors::Result<std::string> PosixTimeZoneInformationGetter::GetTimeZoneInformation() {
  char target[PATH_MAX];
  ssize_t n = readlink(localtimePath_.c_str(), target, sizeof target - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the length has to come from n.
    std::string link(target, static_cast<size_t>(n));
    auto at = link.find("zoneinfo/");
    if (at != std::string::npos) return link.substr(at + 9);
  }
  std::ifstream in(timezonePath_);
  std::string name;
  if (in && std::getline(in, name) && !name.empty()) return name;
  int code = n < 0 ? errno : ENOENT;
  return errors::Errorf("failed to GetTimeZoneInformation, err: %w",
                        errors::FromCode(code, "no zone name in " + localtimePath_ + " or " + timezonePath_));
}

TimeZoneHelper::TimeZoneHelper(TimeZoneInformationGetter& getter, LogFn log)
    : tziGetter_(getter), log_(std::move(log)) {}

// A failed lookup leaves the cache as it was; while it is empty, HasTimezoneChanged answers true
// to every check.
void TimeZoneHelper::SetCachedTimezone() {
  std::lock_guard guard(lock_);
  auto zone = tziGetter_.GetTimeZoneInformation();
  if (!zone.ok()) {
    log_(LogLevel::kWarn,
         errors::Sprintf("Failed to getTimeZoneInformation when caching timezone, err: %s", zone.error()));
    return;
  }
  cachedTimezone_ = *zone;
  log_(LogLevel::kInfo, errors::Sprintf("Using timezone %s", cachedTimezone_));
}

// The cache is not updated here, so a changed zone is reported on each call until the zone changes
// back. A failed lookup counts as no change if a zone is cached, and as a change if none is.
bool TimeZoneHelper::HasTimezoneChanged() {
  std::lock_guard guard(lock_);
  auto zone = tziGetter_.GetTimeZoneInformation();
  if (!zone.ok()) {
    if (!cachedTimezone_.empty()) {
      log_(LogLevel::kWarn,
           errors::Sprintf("Failed to get Windows timezone when checking if timezone has changed, do not "
                           "restart agent, err: %s",
                           zone.error()));
      return false;
    }
    log_(LogLevel::kWarn,
         errors::Sprintf("No cached timezone exists, failed to get current timezone, allowing restart of "
                         "agent in an attempt to correct these problems, err: %s",
                         zone.error()));
    return true;
  }
  return *zone != cachedTimezone_;
}

std::string FormatRfc3339(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  // The fields are in UTC whatever the local zone is, which is why the format can end in a fixed
  // Z.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

errors::Result<system_clock::time_point> ParseRfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  auto bad = [&] { return errors::New("parsing time \"" + text + "\" as RFC 3339: bad format"); };
  // %n gives the number of characters read, which must be 19 for the full date and time. The dash
  // positions are tested after that, when the text is known to be long enough: "
  // 2026-1-17T10:30:00" also has 19 characters, but its dashes are shifted.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19 || text[4] != '-' || text[7] != '-') {
    return bad();
  }
  // Year and month still hold calendar values here; they change to the offsets of std::tm after
  // all checks. Second 60 lets a leap second pass, and timegm carries it into the next minute.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return bad();
  }
  size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A dot needs at least one digit after it. The digits are skipped and do not enter the result.
    if (i == digits) return bad();
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    int h, m;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &h, &m) != 2 || h > 23 || m > 59) return bad();
    // Offsets east of UTC are positive and are subtracted at the end: "+01:00" gives 3600, so
    // 11:30 becomes 10:30 UTC.
    offset = (text[i] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
    i += 6;
  } else {
    return bad();
  }
  // Refuses text left over after a Z.
  if (i != text.size()) return bad();
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm) - offset);
}

// Checks run in a fixed order: no value, shape, time, count, age, limit. A value that cannot be
// read refuses the restart, while a missing one opens a window with count 1.
RestartDecision EvaluateRestart(const std::optional<std::string>& restartCount,
                                system_clock::time_point nowUtc, int allowedRestarts) {
  RestartDecision d;
  const std::string now = FormatRfc3339(nowUtc);
  if (!restartCount) {
    d.allow = true;
    d.newValue = "1/" + now;
    d.writeFailure = "Failed to set RestartCountKey, err: %s";
    return d;
  }
  const std::string& value = *restartCount;
  auto slash = value.find('/');
  if (slash == std::string::npos || value.find('/', slash + 1) != std::string::npos) {
    d.level = LogLevel::kError;
    d.message = errors::Sprintf("RestartCountKey has invalid format, value is: %s", value);
    return d;
  }
  std::string countText = value.substr(0, slash), stampText = value.substr(slash + 1);
  // Parsed before the age is looked at, as is the count below, so a damaged value is refused
  // however old it is.
  auto stamp = ParseRfc3339(stampText);
  if (!stamp.ok()) {
    d.level = LogLevel::kError;
    d.message =
        errors::Sprintf("Failed to parse timeStampString (from RestartCountKey), value was: %s, err: %s",
                        stampText, stamp.error());
    return d;
  }
  char* end = nullptr;
  // strtol reports overflow through errno alone, so an older value must be cleared first.
  errno = 0;
  long count = countText.empty() ? 0 : std::strtol(countText.c_str(), &end, 10);
  // The empty test has to come first: `end` is still null then and must not be read. The INT_MAX
  // and INT_MIN bounds matter where long is wider than int.
  if (countText.empty() || *end != '\0' || errno == ERANGE || count > INT_MAX || count < INT_MIN) {
    d.level = LogLevel::kError;
    d.message =
        errors::Sprintf("Failed to convert countString to int (from RestartCountKey), value was: %s, err: %s",
                        countText, "\"" + countText + "\" is not a decimal number");
    return d;
  }
  // Strictly more than 24 hours: a window from 10:00:00 is still open at 10:00:00 the next day and
  // over at 10:00:01.
  if (nowUtc > *stamp + std::chrono::hours(24)) {
    d.allow = true;
    d.newValue = "1/" + now;
    d.writeFailure = "Failed to set RestartCountKey, err: %s";
    d.message =
        errors::Sprintf("Timestamp %s in RestartCountKey was over 24h ago, allowing restart...", stampText);
    return d;
  }
  if (count < allowedRestarts) {
    d.allow = true;
    // Keeps the old timestamp and raises the count: "9/..." becomes "10/...", and with a limit of
    // 10 the next call in the window is refused.
    d.newValue = errors::Sprintf("%d/%s", count + 1, stampText);
    d.writeFailure = "Failed to update RestartCountKey with new count value, err: %s";
    d.message = errors::Sprintf(
        "Timestamp %s in RestartCountKey was less than 24h ago, only %d restarts have been attempted, "
        "allowing restart...",
        stampText, count);
    return d;
  }
  d.level = LogLevel::kInfo;
  d.message = errors::Sprintf(
      "Agent has already restarted %d times in a 24 hour period, not allowing any restart attempts...",
      allowedRestarts);
  return d;
}

}  // namespace renovo::timezones
