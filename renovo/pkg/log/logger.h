// The update agent's log handler and its sinks.
//
// One `Handler` per process queues entries (at most 1000) and hands them, on a thread of
// its own, to its sinks in order: the console, the size-rotated file `log.txt`, and, when
// telemetry is configured, the telemetry sink (renovo/pkg/cloud). Callers only format and
// queue; all output happens on the processing thread. Package renovo/pkg/log holds the
// process-wide functions everybody calls.
//
// Uses: renovo/pkg/errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "renovo/pkg/errors/errors.h"

namespace renovo::logger {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

struct LogEntry {
  std::chrono::system_clock::time_point time;  // wall clock, printed in the local zone
  LogLevel level = LogLevel::Info;
  std::string caller;
  std::string message;
};

// A sink. `Log` and `Close` are called from the handler's processing thread only.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const LogEntry& entry) = 0;
  virtual void Close() = 0;
};

inline constexpr size_t kLogBufferSize = 1000;

class Handler {
 public:
  // Starts the processing thread.
  Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  LogLevel Level() const { return level_; }
  // Queues one entry with an already formatted message; waits while the queue is full.
  // Entries below the level and entries after Close are dropped.
  void Log(LogLevel level, std::string message, const std::source_location& where);
  // Writes every queued entry, closes the sinks and stops; a second call does nothing.
  void Close();
  // Blocks until every entry queued so far has been handed to all sinks.
  void WaitForLogging();

 private:
  void Process();

  const LogLevel level_;
  const std::vector<std::shared_ptr<Logger>> loggers_;
  std::mutex lock_;  // serialises queuing and closing
  std::condition_variable queueCv_;
  std::deque<LogEntry> input_;
  bool isClosed_ = false;
  int64_t pending_ = 0;  // entries queued and not yet handed to all sinks
  std::condition_variable pendingCv_;
  std::thread processor_;
};

// The caller text for a source location: the path relative to the source tree's package
// root ("pkg/installer/installer"), without extension, and the line: "%s(%d)".
std::string CallerText(const std::source_location& where);

// Reads a level from the environment: "debug", "info", "warn", "error" in any letter case;
// unset, empty or anything else gives the default.
LogLevel GetLogLevelFromEnviron(const char* variable, LogLevel fallback);

// Masks secrets in a text: the user information of URLs ("http://***@host") and their
// query strings ("?***").
std::string MaskSecrets(std::string_view text);

// Time in RFC 3339 with up to nine fraction digits in the local zone (2024-03-01T10:15:30.5+01:00).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Time as "2024-03-01 10:15:30.5 +0100 CET".
std::string FormatConsoleTime(std::chrono::system_clock::time_point t);

class ConsoleLogger : public Logger {
 public:
  void Log(const LogEntry& entry) override;
  void Close() override {}
};

// The line end of the file sink.
inline constexpr std::string_view kFileLineEnding = "\r\n";

class FileLogger : public Logger {
 public:
  // Opens (creating when missing) dir/fileName for appending, mode 0660. maxFileSize -1
  // never rotates; filesToKeep counts the file itself and its older copies.
  static errors::Result<std::shared_ptr<FileLogger>> New(std::string dirPath, std::string fileName,
                                                         int64_t maxFileSize, int filesToKeep);
  ~FileLogger() override;
  void Log(const LogEntry& entry) override;
  void Close() override;

 private:
  FileLogger(std::string dirPath, std::string fileName, int64_t maxFileSize, int filesToKeep);
  errors::Error Open();
  void Rotate();

  std::mutex fileLock_;
  int fd_ = -1;
  const std::string dirPath_;
  const std::string fileName_;
  const int64_t maxFileSize_;
  int64_t currentFileSize_ = 0;
  const int filesToKeep_;
};

}  // namespace renovo::logger
