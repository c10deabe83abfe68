/*
 * Checks the telemetry channel, its items and the sender against a loopback collector that stands
 * in for the ingestion endpoint. The channel tests send items, force delivery through a full
 * batch, Flush or Close, and then look at what the collector recorded or what Close returned. The
 * item test reads the built JSON directly, with no network. The sender test adds a fake settings
 * API and steers it between calls, so that the one item that arrives shows which calls were let
 * through.
 */
#include "keyfold/internal/telemetry/telemetry.h"
#include "keyfold/internal/telemetry/tests/collector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using namespace keyfold::telemetry;
using namespace std::chrono_literals;
using nlohmann::json;

// A fixed time makes the expected JSON exact: 123 ms has to come out as .1230000, with seven
// decimals.
const auto kFixedTime = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 13h + 45min + 10s + 123ms;

Settings TestSettings() {
  Settings s;
  s.Environment = DeploymentEnvironment::Test;
  s.SessionId = "session-1";
  s.UserId = "user-1";
  s.Version = "7.0.0";
  return s;
}

// Two items sent before Close arrive as one POST holding a JSON array. The key loses its hyphens
// in the item name but keeps them in iKey, and of the two EventLabel properties the first value,
// KeyfoldHeartBeat, is the one expected.
TEST(TelemetryChannel, PostsItemsInTheEnvelopeFormat) {
  keyfold::testhttp::Collector collector;
  Channel channel({collector.Url("/v2/track"), nullptr}, {});
  const std::string key = "9b37d2c5-6f0e-4a1b-8c7d-3e2f1a0b9c86";
  channel.Send(MakeEventItem(
      key, TestSettings(), "ComponentHeartbeat",
      {{"EventLabel", "KeyfoldHeartBeat"}, {"ServiceUptimeHours", "0.00"}, {"EventLabel", "x"}}, kFixedTime));
  channel.Send(
      MakeExceptionItem(key, TestSettings(), "Application crashed", {{"ExitCode", "3"}, {"StdErr", ""}},
                        {{0, "keyfold::launcher::Launcher::Run()", "TARV Keyfold.launcher"}}, kFixedTime));
  EXPECT_TRUE(channel.Close(10s, 30s));
  auto received = collector.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v2/track");
  const json tags = {
      {"ai.session.id", "session-1"}, {"ai.user.id", "user-1"}, {"ai.application.ver", "7.0.0"}};
  const json want = json::array({
      {{"name", "Microsoft.ApplicationInsights.9b37d2c56f0e4a1b8c7d3e2f1a0b9c86.Event"},
       {"time", "2024-05-01T13:45:10.1230000Z"},
       {"sampleRate", 100.0},
       {"iKey", key},
       {"tags", tags},
       {"data",
        {{"baseType", "EventData"},
         {"baseData",
          {{"ver", 2},
           {"name", "ComponentHeartbeat"},
           {"properties", {{"EventLabel", "KeyfoldHeartBeat"}, {"ServiceUptimeHours", "0.00"}}}}}}}},
      {{"name", "Microsoft.ApplicationInsights.9b37d2c56f0e4a1b8c7d3e2f1a0b9c86.Exception"},
       {"time", "2024-05-01T13:45:10.1230000Z"},
       {"sampleRate", 100.0},
       {"iKey", key},
       {"tags", tags},
       {"data",
        {{"baseType", "ExceptionData"},
         {"baseData",
          {{"ver", 2},
           {"exceptions",
            json::array({{{"id", 1},
                          {"outerId", 0},
                          {"typeName", "Crash"},
                          {"message", "Application crashed"},
                          {"hasFullStack", true},
                          {"parsedStack", json::array({{{"level", 0},
                                                        {"method", "keyfold::launcher::Launcher::Run()"},
                                                        {"assembly", "TARV Keyfold.launcher"}}})}}})},
           {"severityLevel", 3},
           {"properties", {{"ExitCode", "3"}, {"StdErr", ""}}}}}}}},
  });
  // Comparing parsed values rather than text leaves member order and spacing open.
  EXPECT_EQ(json::parse(received[0].body), want);
}

// The byte 0xff never occurs in UTF-8, and json::parse throws on such input, so the item must
// carry U+FFFD, the bytes ef bf bd, in its place.
TEST(TelemetryItems, BytesThatAreNotUtf8AreReplaced) {
  auto item = MakeExceptionItem("k", TestSettings(), "Application crashed", {{"StdErr", "bad \xff byte"}}, {},
                                kFixedTime);
  auto parsed = json::parse(item.json);
  EXPECT_EQ(parsed["data"]["baseData"]["properties"]["StdErr"], "bad \xef\xbf\xbd byte");
}

TEST(TelemetryChannel, BatchesBySizeAndRetriesRefusedPostsUntilClose) {
  keyfold::testhttp::Collector collector;
  Channel::Options options{collector.Url("/v2/track"), nullptr};
  options.maxBatchSize = 2;
  // With an hour between timed batches, only a second item, Flush or Close can send anything while
  // the test runs.
  options.maxBatchInterval = 1h;
  Channel channel(options, {});
  channel.Send({"{\"n\":1}"});
  channel.Send({"{\"n\":2}"});  // a full batch goes at once
  auto received = collector.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "[{\"n\":1},{\"n\":2}]");

  collector.Answer(503);
  channel.Send({"{\"n\":3}"});
  channel.Flush();
  // Waits until the 503 has been picked for this post before switching to 200; otherwise the first
  // try could succeed and nothing would be retried.
  collector.WaitFor(2);
  collector.Answer(200);
  EXPECT_TRUE(channel.Close(10s, 30s));
  received = collector.WaitFor(3);
  // At least three, because further tries may meet the 503 before the switch to 200.
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.back().body, "[{\"n\":3}]");
}

TEST(TelemetryChannel, CloseGivesUpAfterTheRetryTime) {
  keyfold::testhttp::Collector collector;
  collector.Answer(500);
  Channel channel({collector.Url("/v2/track"), nullptr}, {});
  channel.Send({"{}"});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.Close(500ms, 5s));
  // Ending in under 4 s shows that the 500 ms retry time stopped the attempts, not the 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

class FakeApi : public TelemetryApi {
 public:
  keyfold::util::Result<ServerTelemetrySettings> GetServerTelemetrySettings() override {
    std::lock_guard lock(mutex);
    // Counted before the failure check, so a question that ends in an error counts too.
    ++calls;
    if (fail) return keyfold::util::Error("connection refused");
    return settings;
  }
  std::mutex mutex;
  ServerTelemetrySettings settings{true, "s", "u", "Testing"};
  bool fail = false;
  int calls = 0;
};

// One case: the sender's channel is process-wide.
TEST(TelemetrySender, AsksTheServerBeforeEveryItemAndMapsItsEnvironment) {
  keyfold::testhttp::Collector collector;
  ::setenv(kEndpointVariable, collector.Url("/v2/track").c_str(), 1);
  ::setenv(kTestKeyVariable, "11111111-2222-3333-4444-555555555555", 1);

  auto api = std::make_shared<FakeApi>();
  api->settings.DeploymentEnvironment = "Staging";
  auto refused = TelemetrySender::New("7.0.0", api, nullptr, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "unknown deployment environment: 'Staging'");

  api->settings.DeploymentEnvironment = "Testing";
  auto sender = TelemetrySender::New("7.0.0", api, nullptr, {});
  ASSERT_TRUE(sender.ok()) << sender.error().Text();
  EXPECT_EQ((*sender)->GetSettings().Environment, DeploymentEnvironment::Test);

  // Three items, three outcomes: sharing switched off drops the event, a failing API drops the
  // exception with ExitCode 5, and only ExitCode 7 is sent.
  api->settings.MayShareAnonymousData = false;
  (*sender)->SendEvent("ComponentHeartbeat", "KeyfoldHeartBeat", {{"A", "1"}});
  api->settings.MayShareAnonymousData = true;
  api->fail = true;
  (*sender)->TrackException("Application crashed", {{"ExitCode", "5"}});
  api->fail = false;
  (*sender)->TrackException("Application crashed", {{"ExitCode", "7"}});
  // The "Staging" New is call 1, the "Testing" New call 2, and the items are calls 3 to 5,
  // including the two that are dropped.
  EXPECT_EQ(api->calls, 5);  // two set-ups and one question per item
  (*sender)->Close();

  auto received = collector.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  auto items = json::parse(received[0].body);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["iKey"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(items[0]["tags"]["ai.session.id"], "s");
  EXPECT_EQ(items[0]["data"]["baseData"]["properties"]["ExitCode"], "7");
  ::unsetenv(kEndpointVariable);
  ::unsetenv(kTestKeyVariable);
}

}  // namespace
