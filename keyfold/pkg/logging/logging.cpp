#include "keyfold/pkg/logging/logging.h"

#include <cstdlib>

namespace keyfold::logging {

class Core {};

Logger::Logger() = default;
void Logger::Fatal(Message m) const {
  Log(Level::Fatal, m);
  std::_Exit(1);
}
void Logger::Log(Level, Message) const {}
Logger Logger::With(std::string key, std::string value) const {
  Logger out = *this;
  out.fields_.emplace_back(std::move(key), std::move(value));
  return out;
}
bool Logger::Enabled(Level) const { return false; }

util::Result<Logger> New(const std::string&, const std::string&, const std::string&, bool) { return Logger(); }
util::Result<Logger> NewToWriter(const std::string&, LineWriter) { return Logger(); }
Logger LogWithCorrelationID(std::string_view correlationId, const Logger& logger) {
  return logger.With("correlationID", std::string(correlationId));
}

}  // namespace keyfold::logging
