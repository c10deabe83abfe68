#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarv::platform::eventlog {
namespace {

TEST(EventLog, ConsoleSinkWritesOneLinePerEventWithKindAndId) {
  std::ostringstream out;
  EventLog log("TARV Renovo Agent 1.4.3", std::make_shared<ConsoleSink>(out));
  log.info(1, "starting TARV Renovo Agent 1.4.3 service");
  log.warning(7, "low disk");
  log.error(1, "service failed: boom");
  EXPECT_EQ(out.str(),
            "TARV Renovo Agent 1.4.3.info(1): starting TARV Renovo Agent 1.4.3 service\n"
            "TARV Renovo Agent 1.4.3.warn(7): low disk\n"
            "TARV Renovo Agent 1.4.3.error(1): service failed: boom\n");
}

TEST(EventLog, MemorySinkRecordsSourceSeverityAndId) {
  auto sink = std::make_shared<MemorySink>();
  EventLog log("qov", sink);
  log.error(42, "no database");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0], (Event{"qov", Severity::error, 42, "no database"}));
}

TEST(EventLog, SyslogSinkDoesNotFailWithoutASyslogDaemon) {
  EventLog log("platform-eventlog-test");
  log.info(1, "test event");  // must return normally whether or not /dev/log exists
}

}  // namespace
}  // namespace tarv::platform::eventlog
