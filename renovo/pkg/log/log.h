// The update agent's process-wide logging functions and panic guard.
//
// Everybody logs through these functions; they act on the process-wide handler
// `StdLogger`, which is a console-only handler at level Info until `InitLogging` replaces
// it. Formats are printf-style (see renovo/pkg/errors/sprintf.h). A thread that must not
// die silently runs its body under `RecoverIfPanicAndExitGracefully`.
//
// Uses: renovo/pkg/errors and the handler of logger.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/logger.h"

namespace renovo::log {

using logger::LogLevel;

inline constexpr const char* kLogLevelVariable = "TARVRENOVOAGENT_LOG_LEVEL";
inline constexpr int64_t kMaxLogFileSize = 1000000;
inline constexpr std::chrono::seconds kPanicExitDelay{8};

// The process-wide handler.
std::shared_ptr<logger::Handler> StdLogger();

// Sets up logging: level from TARVRENOVOAGENT_LOG_LEVEL (default Info), sinks console,
// folder/fileName (rotated above 1,000,000 bytes, one older copy) and the extra sinks. The
// previous handler is closed after its queued entries are written. The folder must exist;
// when the file cannot be opened the error is logged and logging goes on without the file.
// The standard library's log stream (std::clog), which libraries write to, is redirected
// into the log: every line becomes an entry through WriteStdLog.
void InitLogging(const std::string& folder, const std::string& fileName,
                 std::vector<std::shared_ptr<logger::Logger>> extraSinks = {});

// Blocks until every entry queued so far has reached all sinks.
void WaitForLogging();

// Logs text written by a library's own logger: "stdlog: %s" at Debug, the text as written.
void WriteStdLog(std::string_view text, std::source_location where = std::source_location::current());

// The raised fatal condition of `Fatal`.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

struct FormatAt {
  std::string_view format;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& f, std::source_location w = std::source_location::current())  // NOLINT: implicit
      : format(f), where(w) {}
};

template <class... A>
std::string Concat(const A&... values) {
  // Default text forms, a blank between two neighbours only when neither is text.
  std::vector<errors::FmtArg> args{errors::ToFmtArg(values)...};
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool text = args[i].type == errors::FmtArg::Type::kString;
    if (i > 0 && !text && args[i - 1].type != errors::FmtArg::Type::kString) out += ' ';
    out += errors::FormatArgs("%v", {args[i]});
  }
  return out;
}

void Emit(LogLevel level, std::string message, const std::source_location& where);
[[noreturn]] void RaiseFatal(std::string message, const std::source_location& where);

}  // namespace detail

template <class... A>
void Debugf(detail::FormatAt f, const A&... args) {
  detail::Emit(LogLevel::Debug, errors::Sprintf(f.format, args...), f.where);
}
template <class... A>
void Infof(detail::FormatAt f, const A&... args) {
  detail::Emit(LogLevel::Info, errors::Sprintf(f.format, args...), f.where);
}
template <class... A>
void Warnf(detail::FormatAt f, const A&... args) {
  detail::Emit(LogLevel::Warn, errors::Sprintf(f.format, args...), f.where);
}
template <class... A>
void Errorf(detail::FormatAt f, const A&... args) {
  detail::Emit(LogLevel::Error, errors::Sprintf(f.format, args...), f.where);
}

// Debug(values...), Info, Warn, Error: the values' default text forms concatenated.
// Fatal(values...): logs at Error, closes StdLogger (every sink written and closed), then
// throws FatalError("fatal: ..."), which the running thread's panic guard catches.
#define RENOVO_LOG_VALUES_FN(Name, Level)                                                \
  template <class... A>                                                                  \
  struct Name {                                                                          \
    Name(const A&... values, std::source_location w = std::source_location::current()) { \
      detail::Emit(Level, detail::Concat(values...), w);                                 \
    }                                                                                    \
  };                                                                                     \
  template <class... A>                                                                  \
  Name(const A&...) -> Name<A...>;
RENOVO_LOG_VALUES_FN(Debug, LogLevel::Debug)
RENOVO_LOG_VALUES_FN(Info, LogLevel::Info)
RENOVO_LOG_VALUES_FN(Warn, LogLevel::Warn)
RENOVO_LOG_VALUES_FN(Error, LogLevel::Error)
#undef RENOVO_LOG_VALUES_FN

template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... values, std::source_location w = std::source_location::current()) {
    detail::RaiseFatal(detail::Concat(values...), w);
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

// Runs `body`; when it ends by an exception (a panic), logs "Panic while in %s: %s" with the
// routine name and the exception and stack as text at Error, waits `exitDelay` so that the
// entry can be written and sent, and ends the process with exit code 1.
void RecoverIfPanicAndExitGracefully(std::string_view routineName, const std::function<void()>& body,
                                     std::chrono::milliseconds exitDelay = kPanicExitDelay);

}  // namespace renovo::log
