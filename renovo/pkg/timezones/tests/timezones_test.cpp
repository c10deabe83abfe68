/*
 * Covers zone change detection, the reading of the zone name, the restart budget and the time
 * format. The helper tests feed scripted answers through FakeGetter and read the messages caught
 * by Logged, while the getter test uses links and files in its own temporary directory. The budget
 * tests pass the time in as an argument and feed each returned value into the next call, so a day
 * of restarts runs without waiting.
 */
#include "renovo/pkg/timezones/timezones.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace renovo::timezones {
namespace {

using namespace std::chrono_literals;

// `answers` must hold at least one entry before a call, because front() is read without a check.
class FakeGetter : public TimeZoneInformationGetter {
 public:
  std::vector<errors::Result<std::string>> answers;  // popped from the front; the last one repeats
  errors::Result<std::string> GetTimeZoneInformation() override {
    auto a = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
};

struct Logged {
  std::vector<std::pair<LogLevel, std::string>> lines;
  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // helper that logs through it.
  LogFn fn() {
    return [this](LogLevel l, const std::string& s) { lines.emplace_back(l, s); };
  }
};

TEST(TimeZoneHelperTest, ChangeDetection) {
  FakeGetter getter;
  Logged log;
  // SetCachedTimezone uses up the first answer and the first check the second; Tokyo stays as the
  // last one and answers both later checks.
  getter.answers = {std::string("Europe/Berlin"), std::string("Europe/Berlin"), std::string("Asia/Tokyo")};
  TimeZoneHelper helper(getter, log.fn());
  helper.SetCachedTimezone();
  ASSERT_EQ(log.lines.back().second, "Using timezone Europe/Berlin");
  EXPECT_FALSE(helper.HasTimezoneChanged());
  EXPECT_TRUE(helper.HasTimezoneChanged());
  EXPECT_TRUE(helper.HasTimezoneChanged());  // the cache keeps the start zone

  // An unreadable zone never counts as a change while one is cached...
  getter.answers = {errors::New("boom")};
  EXPECT_FALSE(helper.HasTimezoneChanged());
  EXPECT_EQ(log.lines.back().first, LogLevel::kWarn);
}

TEST(TimeZoneHelperTest, FailedStartThenReadableZoneIsAChange) {
  FakeGetter getter;
  Logged log;
  // The first failure leaves the cache empty, the second meets the first check, and "UTC" then
  // differs from the empty cache.
  getter.answers = {errors::New("boom"), errors::New("boom"), std::string("UTC")};
  TimeZoneHelper helper(getter, log.fn());
  helper.SetCachedTimezone();
  EXPECT_NE(log.lines.back().second.find("Failed to getTimeZoneInformation when caching timezone"),
            std::string::npos);
  EXPECT_TRUE(helper.HasTimezoneChanged());  // nothing cached: allow a repairing restart
  EXPECT_NE(log.lines.back().second.find("No cached timezone exists"), std::string::npos);
  EXPECT_TRUE(helper.HasTimezoneChanged());
}

TEST(PosixGetterTest, ReadsLinkTargetThenZoneFile) {
  // The process id in the name keeps test runs that overlap apart.
  auto dir = std::filesystem::temp_directory_path() / ("tz-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto link = dir / "localtime", file = dir / "timezone";
  // Only the link's text is read, so its target need not exist. The zone file is not there yet,
  // which proves that the answer comes from the link.
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  PosixTimeZoneInformationGetter byLink(link, file);
  EXPECT_EQ(byLink.GetTimeZoneInformation().value(), "America/New_York");

  std::ofstream(file) << "Europe/Oslo\n";
  // With no link at the first path the getter falls back to the file, and the line end is not part
  // of the name.
  PosixTimeZoneInformationGetter byFile(dir / "missing", file);
  EXPECT_EQ(byFile.GetTimeZoneInformation().value(), "Europe/Oslo");

  PosixTimeZoneInformationGetter none(dir / "missing", dir / "missing2");
  auto r = none.GetTimeZoneInformation();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("failed to GetTimeZoneInformation, err: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

TEST(RestartBudgetTest, WindowOfTenRestarts) {
  auto t0 = ParseRfc3339("2026-12-17T10:00:00Z").value();
  auto first = EvaluateRestart(std::nullopt, t0, 10);
  ASSERT_TRUE(first.allow);
  EXPECT_EQ(*first.newValue, "1/2026-12-17T10:00:00Z");
  EXPECT_TRUE(first.message.empty());

  // Plays the part of the stored value: each decision's newValue goes into the next call.
  std::string value = *first.newValue;
  for (int i = 2; i <= 10; ++i) {
    auto d = EvaluateRestart(value, t0 + std::chrono::hours(i), 10);
    ASSERT_TRUE(d.allow) << i;
    value = *d.newValue;
    // The count rises while the timestamp stays that of the first restart, so the window does not
    // slide along with later ones.
    EXPECT_EQ(value, std::to_string(i) + "/2026-12-17T10:00:00Z");
  }
  // The stored count is now 10, and 10 is not below the limit of 10.
  auto refused = EvaluateRestart(value, t0 + 23h, 10);
  EXPECT_FALSE(refused.allow);
  EXPECT_FALSE(refused.newValue);
  EXPECT_EQ(refused.message,
            "Agent has already restarted 10 times in a 24 hour period, not allowing any restart attempts...");
  // Exactly 24 hours later is still inside the window; one second more opens a new one.
  EXPECT_FALSE(EvaluateRestart(value, t0 + 24h, 10).allow);
  auto reopened = EvaluateRestart(value, t0 + 24h + 1s, 10);
  ASSERT_TRUE(reopened.allow);
  // The new window starts at the time of this call, with the count back at 1.
  EXPECT_EQ(*reopened.newValue, "1/2026-12-18T10:00:01Z");
  EXPECT_EQ(reopened.message,
            "Timestamp 2026-12-17T10:00:00Z in RestartCountKey was over 24h ago, allowing restart...");
}

TEST(RestartBudgetTest, MalformedValuesRefuse) {
  auto now = ParseRfc3339("2026-12-17T10:00:00Z").value();
  struct Case {
    const char* value;
    const char* messageStart;
  } cases[] = {
      {"3", "RestartCountKey has invalid format, value is: 3"},
      {"3/2026-12-17T09:00:00Z/x", "RestartCountKey has invalid format"},
      {"3/yesterday", "Failed to parse timeStampString (from RestartCountKey), value was: yesterday"},
      {"x/2026-12-17T09:00:00Z", "Failed to convert countString to int (from RestartCountKey), value was: x"},
  };
  for (const auto& c : cases) {
    auto d = EvaluateRestart(std::string(c.value), now, 10);
    EXPECT_FALSE(d.allow) << c.value;
    EXPECT_EQ(d.level, LogLevel::kError) << c.value;
    EXPECT_EQ(d.message.rfind(c.messageStart, 0), 0u) << d.message;
  }
}

TEST(Rfc3339Test, RoundTripAndOffsets) {
  auto t = ParseRfc3339("2026-12-17T11:30:00+01:00");
  ASSERT_TRUE(t.ok());
  // 11:30 at one hour ahead of UTC is 10:30 in UTC.
  EXPECT_EQ(FormatRfc3339(*t), "2026-12-17T10:30:00Z");
  // The fraction is accepted but does not come back in the output.
  EXPECT_EQ(FormatRfc3339(ParseRfc3339("2026-12-17T10:30:00.25Z").value()), "2026-12-17T10:30:00Z");
  // In turn: a space in place of the T, no zone, month 13, and empty text.
  for (const char* bad : {"2026-12-17 10:30:00Z", "2026-12-17T10:30:00", "2026-13-01T00:00:00Z", ""}) {
    EXPECT_FALSE(ParseRfc3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace renovo::timezones
