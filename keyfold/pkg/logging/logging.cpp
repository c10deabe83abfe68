#include "keyfold/pkg/logging/logging.h"

#include "keyfold/pkg/logging/rotating_file.h"

#include <execinfo.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace keyfold::logging {

namespace {

struct ModeSettings {
  Level lowest;
  bool jsonConsole;
  const char* levelKey;
  const char* timeKey;
  const char* nameKey;
  const char* callerKey;
  const char* messageKey;
  const char* stackKey;
  bool capitalLevels;
  Level stackFrom;
  bool sampling;
};

const ModeSettings kProduction{Level::Info, true,         "level", "ts",         "logger", "caller",
                               "msg",       "stacktrace", false,   Level::Error, true};
const ModeSettings kDevelopment{Level::Debug, false, "L", "T", "N", "C", "M", "S", true, Level::Warn, false};

const char* LevelName(Level level, bool capital) {
  static const char* lower[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  static const char* upper[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};
  return (capital ? upper : lower)[static_cast<int>(level)];
}

// 2025-05-19T06:22:26.50817Z (UTC, five fractional digits, RFC 3339). The
// date and time of day are formatted once per second and thread.
std::string TimeStamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  struct Second {
    std::time_t seconds = -1;
    char text[24] = {};
    size_t size = 0;
  };
  thread_local Second last;
  std::time_t seconds = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) {  // before 1970: the fraction counts up from the second below
    micros += 1000000;
  }
  if (seconds != last.seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    last.size = std::strftime(last.text, sizeof last.text, "%Y-%m-%dT%H:%M:%S", &utc);
    last.seconds = seconds;
  }
  char text[40];
  std::memcpy(text, last.text, last.size);
  std::snprintf(text + last.size, sizeof text - last.size, ".%05dZ", static_cast<int>(micros / 10));
  return text;
}

// The last two elements of the source path and the line: logging/logging.cpp:42.
std::string Caller(const std::source_location& where) {
  std::string_view file = where.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t previous = file.rfind('/', last - 1);
    if (previous != std::string_view::npos) file.remove_prefix(previous + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

std::string StackTrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 2; i < count; ++i) {  // skip this function and the logger
    if (!out.empty()) out += "\n";
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

struct Entry {
  Level level;
  std::string time;
  std::string caller;
  std::string_view message;
  const std::vector<std::pair<std::string, std::string>>* fields;
  std::string stack;  // empty when none
};

std::string EncodeJsonWithLibrary(const ModeSettings& mode, const Entry& e) {
  nlohmann::ordered_json j;
  j[mode.levelKey] = LevelName(e.level, mode.capitalLevels);
  j[mode.timeKey] = e.time;
  j[mode.callerKey] = e.caller;
  j[mode.messageKey] = std::string(e.message);
  for (const auto& [key, value] : *e.fields) j[key] = value;
  if (!e.stack.empty()) j[mode.stackKey] = e.stack;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Printable ASCII other than the quote and the backslash stands in JSON as it is.
bool IsPlainJsonText(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view text) {
  if (IsPlainJsonText(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

// The entry as one JSON object, members in the order level, time, caller,
// message, fields, stack. A field named like an earlier member replaces its
// value in place; such entries (rare) go through the JSON library, which
// does exactly that, and all others are written directly.
std::string EncodeJson(const ModeSettings& mode, const Entry& e) {
  const std::string_view fixed[] = {mode.levelKey, mode.timeKey, mode.callerKey, mode.messageKey};
  const auto& fields = *e.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view key = fields[i].first;
    bool repeated = std::find(std::begin(fixed), std::end(fixed), key) != std::end(fixed) ||
                    (!e.stack.empty() && key == mode.stackKey);
    for (size_t k = 0; k < i && !repeated; ++k) repeated = fields[k].first == key;
    if (repeated) return EncodeJsonWithLibrary(mode, e);
  }
  std::string out;
  out.reserve(96 + e.caller.size() + e.message.size() + e.stack.size() + 48 * fields.size());
  out += '{';
  AppendMember(out, mode.levelKey, LevelName(e.level, mode.capitalLevels));
  AppendMember(out, mode.timeKey, e.time);
  AppendMember(out, mode.callerKey, e.caller);
  AppendMember(out, mode.messageKey, e.message);
  for (const auto& [key, value] : fields) AppendMember(out, key, value);
  if (!e.stack.empty()) AppendMember(out, mode.stackKey, e.stack);
  out += '}';
  return out;
}

std::string EncodeConsole(const ModeSettings& mode, const Entry& e) {
  std::string out = e.time + "\t" + LevelName(e.level, mode.capitalLevels) + "\t" + e.caller + "\t" +
                    std::string(e.message);
  if (!e.fields->empty()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *e.fields) j[key] = value;
    out += "\t" + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!e.stack.empty()) out += "\n" + e.stack;
  return out;
}

void WriteToSink(spdlog::sinks::sink& sink, const std::string& line) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, line);
  sink.log(msg);
  sink.flush();
}

// Per level and message text, each second: the first 100 entries, then
// every 100th. The counts are spread over shards by message, each with its
// own lock, so that threads logging different messages do not wait for each other.
class Sampler {
 public:
  bool Allow(Level level, std::string_view message) {
    auto second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    size_t key = std::hash<std::string_view>{}(message)*8 + static_cast<size_t>(level);
    Shard& shard = shards_[(key / 8) % kShards];
    std::lock_guard lock(shard.mu);
    if (second != shard.second) {
      shard.counts.clear();
      shard.second = second;
    }
    uint64_t n = ++shard.counts[key];
    return n <= 100 || (n - 100) % 100 == 0;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    int64_t second = -1;
    std::unordered_map<size_t, uint64_t> counts;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace

class Core;

namespace {

// The file lines a thread keeps while a BatchedWrites is open on it.
struct PendingLines {
  int depth = 0;
  std::shared_ptr<Core> core;  // whose file they go to
  std::string bytes;
};
thread_local PendingLines tPending;

}  // namespace

class Core {
 public:
  explicit Core(const ModeSettings& mode) : mode_(mode) {}

  ModeSettings mode_;
  std::shared_ptr<spdlog::sinks::sink> console_;
  std::unique_ptr<RotatingFile> file_;
  std::shared_ptr<spdlog::sinks::sink> errorStream_;
  LineWriter writer_;
  Sampler sampler_;

  bool Enabled(Level level) const { return level >= mode_.lowest; }

  // `expected`: a fatal entry of a known cause, written without a stack
  // trace and shown on standard error only.
  void Write(const std::shared_ptr<Core>& self, Level level, std::string_view message,
             const std::source_location& where, const std::vector<std::pair<std::string, std::string>>& fields,
             bool expected = false) {
    if (!Enabled(level)) return;
    Entry e{level,         TimeStamp(std::chrono::system_clock::now()),
            Caller(where), message,
            &fields,       level >= mode_.stackFrom && !expected ? StackTrace() : std::string()};
    std::string json = EncodeJson(mode_, e);
    if (console_ && !(expected && errorStream_) && (!mode_.sampling || sampler_.Allow(level, message))) {
      WriteToSink(*console_, mode_.jsonConsole ? json : EncodeConsole(mode_, e));
    }
    if (file_) {
      if (tPending.depth > 0 && level < Level::DPanic) {
        if (tPending.core != self) {
          FlushPending();
          tPending.core = self;
        }
        tPending.bytes += json;
        tPending.bytes += '\n';
      } else {
        FlushPending();  // what this thread logged before comes first
        json += '\n';
        (void)file_->Write(json);
        json.pop_back();
      }
    }
    if (errorStream_ && level >= Level::DPanic) WriteToSink(*errorStream_, json);
    if (writer_) writer_(json);
  }

  // Writes the lines this thread kept, in one piece when they fit in a file.
  static void FlushPending() {
    if (!tPending.core) return;
    std::shared_ptr<Core> core = std::move(tPending.core);
    tPending.core.reset();
    std::string_view bytes = tPending.bytes;
    if (!core->file_->Write(bytes)) {
      // Larger than a whole file (or refused): line by line.
      for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        (void)core->file_->Write(bytes.substr(start, end - start));
        start = end;
      }
    }
    tPending.bytes.clear();
    // A request's lines are usually a few kilobytes; do not keep a rare large batch's buffer.
    if (tPending.bytes.capacity() > 64 * 1024) tPending.bytes.shrink_to_fit();
  }
};

BatchedWrites::BatchedWrites() {
  ++tPending.depth;
}

BatchedWrites::~BatchedWrites() {
  if (--tPending.depth == 0) Core::FlushPending();
}

Logger::Logger() = default;

void Logger::Log(Level level, Message m) const {
  if (core_) core_->Write(core_, level, m.text, m.where, fields_);
}

void Logger::Fatal(Message m) const {
  Log(Level::Fatal, m);
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::Exit(Message m) const {
  if (core_) core_->Write(core_, Level::Fatal, m.text, m.where, fields_, true);
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger Logger::With(std::string key, std::string value) const {
  Logger out = *this;
  out.fields_.emplace_back(std::move(key), std::move(value));
  return out;
}

bool Logger::Enabled(Level level) const {
  return core_ && core_->Enabled(level);
}

namespace {

util::Result<const ModeSettings*> SettingsOf(const std::string& mode) {
  if (mode == "production") return &kProduction;
  if (mode == "development") return &kDevelopment;
  return util::Errorf("got mode {}, only production or development is valid", mode);
}

std::shared_ptr<spdlog::sinks::sink> PlainSink(bool toStdout) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (toStdout) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  sink->set_pattern("%v");
  return sink;
}

}  // namespace

util::Result<Logger> New(const std::string& mode, const std::string& dataDir, const std::string& role,
                         bool consoleToStdout) {
  auto settings = SettingsOf(mode);
  if (!settings) return settings.error();
  auto core = std::make_shared<Core>(**settings);
  auto file = RotatingFile::Open(dataDir + "/logs", role);
  if (!file) return file.error();
  core->file_ = std::move(*file);
  core->console_ = PlainSink(consoleToStdout);
  core->errorStream_ = PlainSink(false);
  return Logger(core);
}

util::Result<Logger> NewToWriter(const std::string& mode, LineWriter writer) {
  auto settings = SettingsOf(mode);
  if (!settings) return settings.error();
  auto core = std::make_shared<Core>(**settings);
  core->writer_ = std::move(writer);
  return Logger(core);
}

Logger LogWithCorrelationID(std::string_view correlationId, const Logger& logger) {
  return logger.With("correlationID", std::string(correlationId));
}

}  // namespace keyfold::logging
