/*
 * Turns cron expressions into schedules, computes their next match in local time and runs
 * callbacks when they are due. Each of the six fields becomes a bit mask in which bit n stands for
 * value n, and Next moves a calendar time forward until it fits all the masks; "@every" spans
 * bypass the masks. The scheduler's thread sleeps until the earliest stored time, collects the due
 * callbacks under the mutex and runs them after releasing it. They run one after another, so a
 * slow callback delays the rest.
 */
#include "cron.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace renovo::cron {
namespace {

struct FieldRange {
  int min, max;
  const char* const* names;  // index 0 stands for `min`
};

// The closing nullptr ends the loop in ParseValue, and the order matters because the index is
// added to the field's minimum: "mar" is 1 + 2 = 3.
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

const FieldRange kSecond{0, 59, nullptr}, kMinute{0, 59, nullptr}, kHour{0, 23, nullptr},
    kDay{1, 31, nullptr}, kMonth{1, 12, kMonthNames}, kWeekday{0, 6, kWeekdayNames};

// Keeps empty pieces, so "1,,2" yields an empty middle part that ParseNumber then rejects.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool ParseNumber(std::string_view s, int* out) {
  // Nine digits stay below the limit of a 32-bit int, so the loop needs no overflow check.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ParseValue(std::string_view s, const FieldRange& r, int* out, std::string* error) {
  // Names are tried first and in any letter case; a field with names still accepts plain numbers.
  if (r.names) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (int i = 0; r.names[i]; ++i) {
      if (lower == r.names[i]) {
        *out = r.min + i;
        return true;
      }
    }
  }
  if (!ParseNumber(s, out)) {
    *error = "failed to parse int from " + std::string(s);
    return false;
  }
  return true;
}

// Parses one field into a bit mask; `star` tells whether it was '*' or '?'.
bool ParseField(std::string_view field, const FieldRange& r, uint64_t* bits, bool* star, std::string* error) {
  *bits = 0;
  *star = false;
  // The parts are combined into one mask, so "1-3,10" sets bits 1, 2, 3 and 10.
  for (std::string_view part : Split(field, ',')) {
    auto rangeAndStep = Split(part, '/');
    if (rangeAndStep.size() > 2) {
      *error = "too many slashes: " + std::string(part);
      return false;
    }
    int lo, hi, step = 1;
    std::string_view range = rangeAndStep[0];
    bool wildcard = range == "*" || range == "?";
    if (wildcard) {
      lo = r.min;
      hi = r.max;
    } else {
      auto bounds = Split(range, '-');
      if (bounds.size() > 2) {
        *error = "too many hyphens: " + std::string(part);
        return false;
      }
      if (!ParseValue(bounds[0], r, &lo, error)) return false;
      hi = lo;
      if (bounds.size() == 2 && !ParseValue(bounds[1], r, &hi, error)) return false;
    }
    if (rangeAndStep.size() == 2) {
      // A step of zero would keep the loop that sets the bits from ever ending.
      if (!ParseNumber(rangeAndStep[1], &step) || step == 0) {
        *error = "bad step in " + std::string(part);
        return false;
      }
      // "N/step" runs from N to the end of the field.
      if (!wildcard && range.find('-') == std::string_view::npos) hi = r.max;
    }
    // Ranges do not wrap: "fri-mon" becomes 5-1 and is refused. The check also keeps the shift
    // below within 64 bits.
    if (lo < r.min || hi > r.max || lo > hi) {
      *error = "value out of range (" + std::to_string(r.min) + "-" + std::to_string(r.max) +
               "): " + std::string(part);
      return false;
    }
    // "10-40/15" sets 10, 25 and 40; "5/20" in the minutes field runs to 59 and sets 5, 25 and 45.
    for (int v = lo; v <= hi; v += step) *bits |= uint64_t{1} << v;
    if (wildcard && rangeAndStep.size() == 1) *star = true;
  }
  return true;
}

// Parses a span such as "1h30m", "90s" or "1.5h".
bool ParseSpan(std::string_view s, std::chrono::seconds* out, std::string* error) {
  double total = 0;
  size_t i = 0;
  if (s.empty()) {
    *error = "empty duration";
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) {
      *error = "invalid duration " + std::string(s);
      return false;
    }
    // Copied into a string because strtod needs a terminating null, which a view does not promise.
    double value = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
    size_t unitStart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string_view unit = s.substr(unitStart, i - unitStart);
    double scale;
    if (unit == "h")
      scale = 3600;
    else if (unit == "m")
      scale = 60;
    else if (unit == "s")
      scale = 1;
    else if (unit == "ms")
      scale = 1e-3;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e-6;
    else if (unit == "ns")
      scale = 1e-9;
    else {
      *error = "invalid duration " + std::string(s);
      return false;
    }
    // "1h30m" adds 3600 and 1800 to 5400 seconds. The sum is rounded to whole seconds, so "1500ms"
    // becomes 2.
    total += value * scale;
  }
  // Spans shorter than a second run every second.
  *out = std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::llround(total))));
  return true;
}

std::optional<std::string> ExpandDescriptor(std::string_view d) {
  if (d == "@yearly" || d == "@annually") return "0 0 0 1 1 *";
  if (d == "@monthly") return "0 0 0 1 * *";
  if (d == "@weekly") return "0 0 0 * * 0";
  if (d == "@daily" || d == "@midnight") return "0 0 0 * * *";
  if (d == "@hourly") return "0 0 * * * *";
  return std::nullopt;
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Normalises `tm` after a field was changed, in local time.
std::time_t Normalize(std::tm* tm) {
  // -1 lets mktime work out daylight saving time afresh; a stale flag could shift the hour. mktime
  // also carries overflow, turning 32 January into 1 February, and refreshes tm_wday, which the
  // weekday test relies on.
  tm->tm_isdst = -1;
  return std::mktime(tm);
}

}  // namespace

std::optional<Schedule> Schedule::Parse(std::string_view expr, std::string* error) {
  // Holds the expanded descriptor for as long as `words` is in use, since those views point into
  // it.
  std::string scratch;
  auto words = Words(expr);
  Schedule s;
  if (words.size() == 1 && !words[0].empty() && words[0][0] == '@') {
    std::string_view d = words[0];
    if (auto fields = ExpandDescriptor(d)) {
      scratch = *fields;
      words = Words(scratch);
    } else {
      *error = "unrecognized descriptor: " + std::string(d);
      return std::nullopt;
    }
  } else if (words.size() == 2 && words[0] == "@every") {
    // ParseSpan yields at least one second, so a positive every_ is what marks an interval
    // schedule in Next.
    if (!ParseSpan(words[1], &s.every_, error)) {
      *error = "failed to parse duration " + std::string(expr) + ": " + *error;
      return std::nullopt;
    }
    return s;
  }
  if (words.size() != 6) {
    *error = "expected exactly 6 fields, found " + std::to_string(words.size()) + ": " + std::string(expr);
    return std::nullopt;
  }
  uint64_t bits;
  bool star;
  if (!ParseField(words[0], kSecond, &s.seconds_, &star, error)) return std::nullopt;
  if (!ParseField(words[1], kMinute, &s.minutes_, &star, error)) return std::nullopt;
  if (!ParseField(words[2], kHour, &bits, &star, error)) return std::nullopt;
  s.hours_ = static_cast<uint32_t>(bits);
  if (!ParseField(words[3], kDay, &bits, &s.dayStar_, error)) return std::nullopt;
  s.days_ = static_cast<uint32_t>(bits);
  if (!ParseField(words[4], kMonth, &bits, &star, error)) return std::nullopt;
  s.months_ = static_cast<uint32_t>(bits);
  if (!ParseField(words[5], kWeekday, &bits, &s.weekdayStar_, error)) return std::nullopt;
  s.weekdays_ = static_cast<uint32_t>(bits);
  return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  std::time_t start = Clock::to_time_t(after);
  if (Clock::from_time_t(start) > after) --start;  // to_time_t may round up
  if (every_.count() > 0) return Clock::from_time_t(start) + every_;

  // Starting one second later makes the result strictly later than `after`. A job that ran at
  // 03:00:00 is therefore not found again for the same second.
  std::tm tm = LocalTm(start + 1);
  // Ends the search for dates that do not exist, such as "0 0 0 30 2 *".
  const int yearLimit = tm.tm_year + 5;
  auto dayMatches = [&] {
    bool day = days_ & (1u << tm.tm_mday);
    bool weekday = weekdays_ & (1u << tm.tm_wday);
    // With a star in either field, its full mask leaves the decision to the other one. If both are
    // restricted, one match is enough: "0 0 0 13 * 5" fires on the 13th and on Fridays.
    if (dayStar_ || weekdayStar_) return day && weekday;
    return day || weekday;
  };

  // Each field moves forward until it matches; a change of a larger field
  // resets the smaller ones and starts the walk again.
  for (;;) {
    if (tm.tm_year > yearLimit) return std::nullopt;
    if (!(months_ & (1u << (tm.tm_mon + 1)))) {
      tm.tm_mon += 1;
      // The day is reset before normalising; otherwise 31 January plus a month would be 31
      // February and land in March, skipping a month.
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      Normalize(&tm);
      continue;
    }
    if (!dayMatches()) {
      tm.tm_mday += 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      Normalize(&tm);
      continue;
    }
    if (!(hours_ & (1u << tm.tm_hour))) {
      tm.tm_hour += 1;
      tm.tm_min = tm.tm_sec = 0;
      Normalize(&tm);
      continue;
    }
    if (!(minutes_ & (uint64_t{1} << tm.tm_min))) {
      tm.tm_min += 1;
      tm.tm_sec = 0;
      Normalize(&tm);
      continue;
    }
    if (!(seconds_ & (uint64_t{1} << tm.tm_sec))) {
      tm.tm_sec += 1;
      Normalize(&tm);
      continue;
    }
    std::tm copy = tm;
    return Clock::from_time_t(Normalize(&copy));
  }
}

std::string FormatLocal(TimePoint t) {
  std::tm tm = LocalTm(Clock::to_time_t(t));
  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// Run may start before the constructor returns, so the members it uses must be declared ahead of
// thread_.
Scheduler::Scheduler() : thread_([this] { Run(); }) {}

Scheduler::~Scheduler() {
  {
    // Changing the flag under the lock keeps Run from missing it between its check and its wait.
    // The join then waits for callbacks in progress, so a callback must not destroy its own
    // scheduler.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Scheduler::JobId Scheduler::Add(std::string_view expr, std::function<void()> callback, std::string* error) {
  auto schedule = Schedule::Parse(expr, error);
  if (!schedule) return 0;
  auto next = schedule->Next(Clock::now());
  if (!next) {
    *error = "expression never matches: " + std::string(expr);
    return 0;
  }
  JobId id;
  {
    std::lock_guard lock(mutex_);
    id = ++lastId_;
    jobs_.emplace(id, Job{*schedule, std::move(callback), *next});
  }
  // Makes Run look for the earliest time again; without it, a job due before the current wake-up
  // time would start late.
  wake_.notify_all();
  return id;
}

void Scheduler::Remove(JobId id) {
  std::lock_guard lock(mutex_);
  // A callback that Run has already collected still runs after this.
  jobs_.erase(id);
}

size_t Scheduler::JobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Scheduler::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto earliest = std::min_element(jobs_.begin(), jobs_.end(), [](auto& a, auto& b) {
                      return a.second.next < b.second.next;
                    })->second.next;
    if (Clock::now() < earliest) {
      wake_.wait_until(lock, earliest);
      // After a wait the loop starts over, because the wake-up may be spurious or mean a new job
      // or the stop flag.
      continue;
    }
    std::vector<std::function<void()>> due;
    auto now = Clock::now();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.next <= now) {
        // Copied, because the job may be erased while its callback runs.
        due.push_back(it->second.callback);
        // Counting from now folds missed times into one run: a ten-second job held up for 35
        // seconds runs once, not three times.
        auto next = it->second.schedule.Next(now);
        if (!next) {
          it = jobs_.erase(it);
          continue;
        }
        it->second.next = *next;
      }
      ++it;
    }
    // Callbacks run without the lock so that they may add or remove jobs.
    lock.unlock();
    // Callbacks must not throw, since an exception that leaves the thread function ends the
    // process.
    for (auto& f : due) f();
    lock.lock();
  }
}

}  // namespace renovo::cron
