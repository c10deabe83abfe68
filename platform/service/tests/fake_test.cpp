/*
 * Takes one service through install, start, pause, resume, stop, disable and remove on a
 * FakeServiceManager, checking states and error codes on the way. The steps share one manager, so
 * each relies on the state the earlier ones left.
 */
#include <gtest/gtest.h>

#include "platform/service/service.h"

namespace tarv::platform::service {
namespace {

TEST(FakeServiceManager, FollowsTheServiceLifecycle) {
  FakeServiceManager manager;
  ServiceConfig config;
  config.name = "QovPro";
  config.command = {"/opt/qov"};
  ASSERT_TRUE(manager.install(config).ok());
  EXPECT_EQ(manager.install(config).error().code, Errc::already_exists);
  // Installing does not start the service, so stopping it now is an error.
  EXPECT_EQ(manager.stop("QovPro").error().code, Errc::not_active);
  ASSERT_TRUE(manager.start("QovPro").ok());
  EXPECT_EQ(manager.start("QovPro").error().code, Errc::already_running);
  ASSERT_TRUE(manager.pause("QovPro").ok());
  EXPECT_EQ(manager.query("QovPro")->state, State::paused);
  ASSERT_TRUE(manager.resume("QovPro").ok());
  EXPECT_EQ(manager.query("QovPro")->state, State::running);
  ASSERT_TRUE(manager.stop("QovPro").ok());
  ASSERT_TRUE(manager.set_start_type("QovPro", StartType::disabled).ok());
  EXPECT_EQ(manager.start("QovPro").error().code, Errc::disabled);
  // Puts the service straight into a transitional state; query must return it as set.
  manager.set_state("QovPro", State::stop_pending);
  EXPECT_EQ(manager.query("QovPro")->state, State::stop_pending);
  EXPECT_EQ(*manager.list(), std::vector<std::string>{"QovPro"});
  ASSERT_TRUE(manager.remove("QovPro").ok());
  EXPECT_EQ(manager.query("QovPro").error().code, Errc::not_installed);
}

}  // namespace
}  // namespace tarv::platform::service
