// Levelled, structured logging for the identity provider and its tools.
// New gives a logger that writes to the console (JSON lines in production,
// readable columns in development), to the rotating JSON file
// <data dir>/logs/<role>.log (10 MiB, 10 rotated files kept) and, for fatal
// entries only, to standard error. Time stamps are UTC in RFC 3339 ("...Z"). A fatal entry ends the process with status 1
// once it is written everywhere.
//
// Usage:
//   log.Info("starting");
//   log.Info(fmt::format("starting server on {} ...", address));
//   log.With("correlationID", id).Debug("...");
#pragma once

#include "keyfold/pkg/util/result.h"

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyfold::logging {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// The text of one entry and where it was logged (the "caller" key).
struct Message {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), where(where) {}

  std::string_view text;
  std::source_location where;
};

class Core;  // the outputs shared by a logger and the loggers derived from it

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  void Debug(Message m) const { Log(Level::Debug, m); }
  void Info(Message m) const { Log(Level::Info, m); }
  void Warn(Message m) const { Log(Level::Warn, m); }
  void Error(Message m) const { Log(Level::Error, m); }
  // Writes the entry to every output, then ends the process with status 1.
  [[noreturn]] void Fatal(Message m) const;
  // A fatal entry of an expected failure (a port in use, a missing
  // certificate): written to the file and once to standard error, without a
  // stack trace; then ends the process with status 1.
  [[noreturn]] void Exit(Message m) const;

  void Log(Level level, Message m) const;

  // A logger that adds the field to every entry, after the fields already added.
  Logger With(std::string key, std::string value) const;

  // Whether an entry of this level would be written to any output.
  bool Enabled(Level level) const;

  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// New makes the logger of a program role: mode "production" or
// "development", the data directory whose folder "logs" holds the log file,
// the role name (also the log file's name), and the console stream (standard
// output when true, else standard error).
util::Result<Logger> New(const std::string& mode, const std::string& dataDir, const std::string& role,
                         bool consoleToStdout);

// A logger with the mode's encoding and level that writes only to the given
// function, one JSON line (without line end) per entry. Fatal entries end the
// process as usual. For tests and tools.
using LineWriter = std::function<void(std::string_view line)>;
util::Result<Logger> NewToWriter(const std::string& mode, LineWriter writer);

// While a BatchedWrites lives on a thread, the log-file lines that thread
// writes are kept in order and written together when the outermost one ends
// (one write instead of one per entry). Console output is unchanged, and a
// fatal entry writes the kept lines first. Servers open one around each
// request, so a request's lines are in the file before its answer is sent.
class BatchedWrites {
 public:
  BatchedWrites();
  ~BatchedWrites();
  BatchedWrites(const BatchedWrites&) = delete;
  BatchedWrites& operator=(const BatchedWrites&) = delete;
};

// LogWithCorrelationID adds the field "correlationID" (empty when the request
// has none).
Logger LogWithCorrelationID(std::string_view correlationId, const Logger& logger);

// LoggerWrapper is the line writer servers use for their internal errors:
// each write becomes one error entry with the bytes as its message.
struct LoggerWrapper {
  Logger logger;
  size_t Write(std::string_view bytes) const {
    logger.Error(Message(bytes, std::source_location::current()));
    return bytes.size();
  }
};

}  // namespace keyfold::logging
