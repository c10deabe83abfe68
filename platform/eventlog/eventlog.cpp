/*
 * Turns reported events into syslog entries, console lines or stored copies. EventLog::report adds
 * its source name to the event and hands it to the sink it shares; each sink's write takes a mutex
 * first, so events from several threads don't mix.
 */
#include "platform/eventlog/eventlog.h"

#include <syslog.h>

namespace tarv::platform::eventlog {

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::info:
      return "info";
    case Severity::warning:
      return "warn";
    case Severity::error:
      return "error";
  }
  // Only a value outside the enumerators gets here.
  return "info";
}

namespace {

int syslog_priority(Severity severity) {
  switch (severity) {
    case Severity::info:
      return LOG_INFO;
    case Severity::warning:
      return LOG_WARNING;
    case Severity::error:
      return LOG_ERR;
  }
  return LOG_INFO;
}

// openlog keeps the tag pointer and is process-wide, so sources take turns.
std::mutex syslog_mutex;

}  // namespace

void SyslogSink::write(const Event& event) {
  std::lock_guard lock(syslog_mutex);
  openlog(event.source.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // The text goes in as an argument, so a '%' in it is printed, not read as a format.
  syslog(syslog_priority(event.severity), "%s (event id %u)", event.text.c_str(),
         static_cast<unsigned>(event.id));
  closelog();
}

void ConsoleSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  out_ << event.source << '.' << severity_name(event.severity) << '(' << event.id
       << "): " << event.text << '\n';
  out_.flush();
}

void MemorySink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> MemorySink::events() const {
  // Copies under the lock, so the caller's list doesn't change while others write.
  std::lock_guard lock(mutex_);
  return events_;
}

EventLog::EventLog(std::string source)
    : source_(std::move(source)), sink_(std::make_shared<SyslogSink>()) {}

void EventLog::report(Severity severity, std::uint32_t id, std::string_view text) const {
  sink_->write(Event{source_, severity, id, std::string(text)});
}

}  // namespace tarv::platform::eventlog
