// platform/eventlog: the system event log for service shells and installers.
//
// An event has a source name (the program or service that reports it), a severity and
// a numeric event id. The standard sink writes to syslog (facility daemon, tag = source
// name, priority from the severity); a console sink writes one line per event for
// programs run in the foreground; a memory sink records events for tests.
// Sinks never throw and never fail the caller: a lost log line is not an error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::platform::eventlog {

enum class Severity { info, warning, error };

// "info", "warn", "error".
std::string_view severity_name(Severity severity);

struct Event {
  std::string source;
  Severity severity;
  std::uint32_t id;
  std::string text;
  bool operator==(const Event&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// syslog: "<text> (event id <id>)" with tag = source name and the source's pid.
class SyslogSink final : public Sink {
 public:
  void write(const Event& event) override;
};

// One line per event: "<source>.<severity name>(<id>): <text>".
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(std::ostream& out) : out_(out) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Keeps every event; for tests.
class MemorySink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The event source a program reports through.
class EventLog {
 public:
  EventLog(std::string source, std::shared_ptr<Sink> sink)
      : source_(std::move(source)), sink_(std::move(sink)) {}
  // Source `source` on syslog.
  explicit EventLog(std::string source);

  const std::string& source() const { return source_; }

  void info(std::uint32_t id, std::string_view text) const { report(Severity::info, id, text); }
  void warning(std::uint32_t id, std::string_view text) const {
    report(Severity::warning, id, text);
  }
  void error(std::uint32_t id, std::string_view text) const { report(Severity::error, id, text); }
  void report(Severity severity, std::uint32_t id, std::string_view text) const;

 private:
  std::string source_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarv::platform::eventlog
