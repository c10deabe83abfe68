/*
 * Picks the newest backup archive of a given type by the date and time written in its file name;
 * file timestamps play no part. FindLastVqsBackup lists the .zip names, keeps those that begin
 * with the type's name and has ExtractDateTimeFromFile turn each into a UTC moment to compare. The
 * parser moves one position through the text with Digits and Literal, which step forward on
 * success alone, so each check starts where the previous one ended.
 */
#include "keyfold/cmd/launcher/system_backup.h"

#include "keyfold/pkg/util/util.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <optional>

namespace keyfold::launcher {

// The text serves as the file name prefix in the search as well as in messages, so it has to match
// how archives are named.
std::string BackupTypeName(BackupType type) {
  switch (type) {
    case BackupType::System:
      return "System";
    case BackupType::User:
      return "User";
    case BackupType::PreUpgrade:
      return "PreUpgrade";
    case BackupType::Any:
      break;
  }
  return "Any";
}

long CurrentUtcOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Seconds east of UTC at this moment, daylight saving included: 7200 for a zone two hours ahead.
  return local.tm_gmtoff;
}

namespace {

// Reads exactly `digits` decimal digits at pos.
std::optional<int> Digits(const std::string& text, size_t& pos, size_t digits) {
  // Checked before any character is read, so a text that ends early gives no value instead of
  // reading past its end.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

bool Literal(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

util::Result<std::chrono::system_clock::time_point> ExtractDateTimeFromFile(const std::string& name,
                                                                            const std::string& extension,
                                                                            long utcOffsetSeconds) {
  std::string bare = name;
  // Removes each occurrence, not just a trailing one. An empty extension is skipped because find
  // would match it at 0 forever while erase removed nothing.
  for (size_t at; !extension.empty() && (at = bare.find(extension)) != std::string::npos;)
    bare.erase(at, extension.size());
  // "System_2024-05-01_13-45-10.123.zip" splits into "System", "2024-05-01" and "13-45-10.123",
  // and the text parsed below is "2024-05-01 13:45:10.123". Parts after the third are ignored.
  auto parts = util::Split(bare, "_");
  if (parts.size() < 3) return util::Errorf("the filename '{}' is in incorrect format", bare);
  std::string time = parts[2];
  for (char& c : time)
    if (c == '-') c = ':';
  const std::string text = parts[1] + " " + time;
  auto bad = [&](const char* why) {
    return util::Errorf("parsing time \"{}\" as \"yyyy-mm-dd hh:mm:ss.mmm\": {}", text, why);
  };

  size_t pos = 0;
  auto year = Digits(text, pos, 4);
  if (!year || !Literal(text, pos, '-')) return bad("cannot parse the year");
  auto month = Digits(text, pos, 2);
  if (!month || !Literal(text, pos, '-')) return bad("cannot parse the month");
  auto day = Digits(text, pos, 2);
  if (!day || !Literal(text, pos, ' ')) return bad("cannot parse the day");
  auto hour = Digits(text, pos, 2);
  if (!hour || !Literal(text, pos, ':')) return bad("cannot parse the hour");
  auto minute = Digits(text, pos, 2);
  if (!minute || !Literal(text, pos, ':')) return bad("cannot parse the minute");
  auto second = Digits(text, pos, 2);
  if (!second) return bad("cannot parse the second");
  if (!Literal(text, pos, '.')) return bad("missing the milliseconds");
  auto millis = Digits(text, pos, 3);
  if (!millis) return bad("cannot parse the milliseconds");
  if (pos != text.size()) return bad("extra text after the milliseconds");

  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Two digits can spell anything from 00 to 99, so ranges are checked separately; ok() also
  // refuses days the month lacks, such as February 30.
  if (!date.ok()) return bad("day out of range");
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("time out of range");
  // The wall-clock time is first built as if it were UTC, then the offset is taken off:
  // 13:45:10.123 at 7200 becomes 11:45:10.123 UTC.
  auto local = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
               std::chrono::seconds(*second) + std::chrono::milliseconds(*millis);
  return std::chrono::system_clock::time_point(local - std::chrono::seconds(utcOffsetSeconds));
}

util::Result<std::string> VqsSystemBackupFileHelper::FindLastVqsBackup(const std::string& folder,
                                                                       BackupType type,
                                                                       const logging::Logger& log) {
  const std::string typeName = BackupTypeName(type);
  log.Info(fmt::format("Searching for the latest '{}' backup in '{}'", typeName, folder));
  auto names = fs_.GetAllFileNames(folder, ".zip");
  if (!names.ok()) return names.error();
  log.Info(fmt::format("Backup archives: [{}]", fmt::join(*names, " ")));

  const long offset = CurrentUtcOffset();  // one offset for every name of this search
  std::optional<std::chrono::system_clock::time_point> best;
  std::string bestName;
  for (const auto& name : *names) {
    // Names of other types are dropped before parsing, so their format does not matter; with Any,
    // each listed name must parse.
    if (type != BackupType::Any && !name.starts_with(typeName)) continue;
    auto when = ExtractDateTimeFromFile(name, ".zip", offset);
    // One matching name that cannot be parsed ends the search with its error, even if a good
    // candidate was already found.
    if (!when.ok()) return when.error();
    // The strict comparison keeps the first listed of two archives with the same time.
    if (!best || *when > *best) {
      best = *when;
      bestName = name;
    }
  }
  // Reached with no archives at all as well as with none of the wanted type.
  if (!best) return util::Errorf("could not find any vqs backup of type '{}' in {}", typeName, folder);
  return bestName;
}

}  // namespace keyfold::launcher
