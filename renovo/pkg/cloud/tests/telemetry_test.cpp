/*
 * Runs the telemetry client, the log sink and the metrics logger against a small HTTP server on
 * the loopback address and inspects the JSON they post. The server accepts and parses requests on
 * its own thread and stores them under a mutex, while a test sends items and then blocks until
 * enough have arrived or the wait runs out. Tests that set a 60-second interval keep the timer out
 * of play, so that a batch leaves because it is full or because the client is flushed or closed.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <thread>

#include "renovo/pkg/cloud/app_insight_logger.h"
#include "renovo/pkg/cloud/metrics_logger.h"

namespace renovo::cloud {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using nlohmann::json;

// A loopback collector that answers every POST with 200 and keeps the received batches.
class Collector {
 public:
  // Port 0 lets the system pick a free port, which URL() reads back from the acceptor.
  Collector() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, not in the initialiser list: stopping_, mu_ and cv_ are declared after
    // thread_ and would not exist yet when Serve used them.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Collector() {
    // The flag must be set before the connection below is made. Serve may be blocked in accept,
    // and that connection only serves to wake it so that it sees the flag and returns; otherwise
    // join would hang. The tests declare the collector before its clients, so it is destroyed
    // after them.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v2/track";
  }

  // Waits until at least `n` items have arrived; returns all batches.
  std::vector<json> Batches(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(mu_);
    // Counts items, not batches, and gives up silently at the timeout. Callers therefore have to
    // check the size of what they get, which is a copy taken under the lock.
    cv_.wait_for(l, timeout, [&] { return items_ >= n; });
    return batches_;
  }
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      // Kept outside the request loop because a read may take in bytes beyond the current message,
      // and the next read on this connection needs them.
      boost::beast::flat_buffer buffer;
      while (true) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        // A closed connection also ends up here, and Serve then goes back to accept the next one.
        if (ec) break;
        {
          // The batch is stored before the response is written, so a client that has its answer
          // can rely on the batch being visible to Batches.
          std::lock_guard l(mu_);
          json batch = json::parse(req.body());
          // The body is a JSON array, so a batch of five adds 5 here but one entry to batches_.
          items_ += batch.size();
          batches_.push_back(batch);
          targets_.push_back(std::string(req.target()));
        }
        cv_.notify_all();
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.body() = R"({"itemsReceived":1,"itemsAccepted":1,"errors":[]})";
        // Sets Content-Length from the body; without it the client could not tell where the
        // response ends on a connection that stays open.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) break;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> batches_;
  std::vector<std::string> targets_;
  size_t items_ = 0;
};

TraceItem Trace(std::string message) {
  TraceItem item;
  item.message = std::move(message);
  return item;
}

// Flattens the batches in order of arrival, so tests can address an item by its overall index
// whatever batch it came in.
std::vector<json> Items(const std::vector<json>& batches) {
  std::vector<json> items;
  for (const auto& b : batches)
    for (const auto& i : b) items.push_back(i);
  return items;
}

TelemetryConfig Config(const Collector& collector, std::chrono::milliseconds interval = 200ms) {
  TelemetryConfig config;
  config.instrumentationKey = "7d5b3c91-e2f6-4a0d-b8c3-51e9d6a4f270";
  config.endpointURL = collector.URL();
  config.maxBatchInterval = interval;
  return config;
}

TEST(TelemetryClientTest, BatchesOfFiveAndInterval) {
  Collector collector;
  auto client = std::make_shared<TelemetryClient>(Config(collector, 60s));
  for (int i = 0; i < 7; ++i) client->Track(Trace("m" + std::to_string(i)));
  // Returns as soon as the first five have arrived. Of seven messages, m0 to m4 fill a batch and
  // m5 and m6 stay queued until Flush.
  auto batches = collector.Batches(5);
  ASSERT_EQ(batches.size(), 1u);  // a full batch leaves at once, the rest waits
  EXPECT_EQ(batches[0].size(), 5u);
  client->Flush();
  batches = collector.Batches(7);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 2u);
  EXPECT_EQ(collector.Targets()[0], "/v2/track");
  json first = batches[0][0];
  EXPECT_EQ(first["iKey"], "7d5b3c91-e2f6-4a0d-b8c3-51e9d6a4f270");
  EXPECT_EQ(first["data"]["baseType"], "MessageData");
  EXPECT_EQ(first["data"]["baseData"]["message"], "m0");

  // Without a full batch, the interval sends.
  auto timed = std::make_shared<TelemetryClient>(Config(collector, 200ms));
  timed->RemoveContextTag("ai.device.id");
  timed->Track(MetricItem{"Heartbeat", 1, {}});
  // Five and two items came from the first client, so the heartbeat is the eighth, at index 7.
  auto all = Items(collector.Batches(8));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[7]["data"]["baseData"]["metrics"][0]["name"], "Heartbeat");
  EXPECT_FALSE(all[7]["tags"].contains("ai.device.id"));
  EXPECT_TRUE(all[7]["tags"].contains("ai.cloud.roleInstance"));
}

TEST(TelemetryClientTest, CloseSendsPending) {
  Collector collector;
  {
    // One item fills no batch, and 60 seconds is far beyond the five-second wait, so neither
    // trigger can account for its arrival.
    TelemetryClient client(Config(collector, 60s));
    client.Track(Trace("last words"));
    client.Close();
    client.Track(Trace("dropped after close"));
  }
  auto items = Items(collector.Batches(1));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["data"]["baseData"]["message"], "last words");
}

// The row with "127.0.0.1.evil" shows that the host has to match as a whole; a mere prefix test
// would let it through. The ftp row shows that a loopback host does not make up for another
// scheme.
TEST(TelemetryClientTest, PlainHttpOnlyToLoopback) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {{"https://telemetry.example/v2/track", true},
               {"http://127.0.0.1:8080/v2/track", true},
               {"http://localhost/v2/track", true},
               {"http://[::1]:9/v2/track", true},
               {"http://telemetry.example/v2/track", false},
               {"http://127.0.0.1.evil/v2/track", false},
               {"ftp://127.0.0.1/x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAllowedEndpoint(c.url), c.allowed) << c.url;
}

TEST(AppInsightLoggerTest, TraceRecords) {
  Collector collector;
  auto client = std::make_shared<TelemetryClient>(Config(collector));
  AppInsightLogger sink("corr", "agent-1", "windows", "amd64", "alpha", "renovo/UpdateAgent", "1.0.0", client,
                        logger::LogLevel::Info);
  auto entry = [](logger::LogLevel level, std::string message) {
    return logger::LogEntry{std::chrono::system_clock::now(), level, "pkg/x(1)", std::move(message)};
  };
  EXPECT_FALSE(sink.Record(entry(logger::LogLevel::Debug, "hidden")));

  // Messages are cut to their last 4999 characters: 6000 loses the first 1001, 5000 loses one, and
  // 4999 stays whole.
  struct Case {
    size_t length;
    size_t sent;
  } lengths[] = {{6000, 4999}, {4999, 4999}, {5000, 4999}};
  for (const auto& c : lengths) {
    std::string message;
    // The repeating alphabet tells a kept tail from a kept head. For 6000 characters the tail
    // starts at offset 1001, which is 'n' (1001 % 26 = 13), while a kept head would start with
    // 'a'.
    for (size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
    auto item = sink.Record(entry(logger::LogLevel::Info, message));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->message, message.substr(message.size() - c.sent));
  }

  auto notary = sink.Record(entry(logger::LogLevel::Warn, "[Notary]: root rotated"));
  EXPECT_EQ(notary->severity, SeverityLevel::Warning);
  EXPECT_EQ(notary->properties["type"], "notary");
  EXPECT_EQ(notary->properties["level"], "WARN");
  EXPECT_EQ(notary->properties["agentID"], "agent-1");

  sink.SetTempProperty("groupAppID", "ignored");  // no map yet
  EXPECT_EQ(sink.Record(entry(logger::LogLevel::Error, "x"))->properties["groupAppID"], "renovo/UpdateAgent");
  // Has to precede SetTempProperty, since the value set before it had no effect on the record
  // above.
  sink.ResetTempProperties();
  sink.SetTempProperty("groupAppID", "qov/Chorvel");  // temporary properties replace fixed ones
  sink.SetTempProperty("installationId", "abc");
  auto app = sink.Record(entry(logger::LogLevel::Error, "x"));
  EXPECT_EQ(app->severity, SeverityLevel::Error);
  EXPECT_EQ(app->properties["groupAppID"], "qov/Chorvel");
  EXPECT_EQ(app->properties["installationId"], "abc");
  EXPECT_EQ(app->properties["type"], "default");

  // The Record calls above only returned items. Log is what queues one, hence exactly one arrives
  // after the flush.
  sink.Log(entry(logger::LogLevel::Info, "sent"));
  client->Flush();
  auto items = Items(collector.Batches(1));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["data"]["baseData"]["severityLevel"], 1);
  EXPECT_EQ(items[0]["data"]["baseData"]["properties"]["groupAppID"], "qov/Chorvel");
}

TEST(MetricsLoggerTest, PropertiesAndHostName) {
  Collector collector;
  auto client = std::make_shared<TelemetryClient>(Config(collector, 60s));
  // The callback captures this by reference, so changing it between calls changes what the logger
  // reads next.
  std::string allow = "True";
  int reads = 0;
  TelemetryMetricsLogger metrics(
      client, "2.0.0", "corr", "agent-1", "beta",
      [&](std::string_view name) -> errors::Result<std::string> {
        ++reads;
        EXPECT_EQ(name, "AllowPersonalMetrics");
        return allow;
      },
      "host-1");
  metrics.Count(Metric::InstallFailure, "Chorvel", "qov/Chorvel", "3.1.0", "windows", "amd64", "alpha",
                ErrorType::TimeoutErrorType);
  allow = "true";
  metrics.Value(Metric::DownloadDuration, DurationSeconds(1500ms), "Chorvel", "qov/Chorvel", "3.1.0",
                "windows", "amd64", "alpha");
  metrics.Heartbeat("beta");
  metrics.UnusedUninstall("beta");
  metrics.Flush();
  // Four items do not fill a batch of five, so it is the Flush above that sends them.
  auto items = Items(collector.Batches(4));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(reads, 2);  // read anew per Count and Value, never for agent events

  auto props = [&](size_t i) { return items[i]["data"]["baseData"]["properties"]; };
  auto metric = [&](size_t i) { return items[i]["data"]["baseData"]["metrics"][0]; };
  EXPECT_EQ(metric(0)["name"], "InstallFailure");
  EXPECT_EQ(metric(0)["value"], 1.0);
  // Comparing the whole object also proves that "hostname" is absent, because the setting read
  // "True" for this call. The second item, sent after it became "true", carries the host name.
  EXPECT_EQ(props(0), json({{"appName", "Chorvel"},
                            {"groupAppID", "qov/Chorvel"},
                            {"agentVersion", "2.0.0"},
                            {"appVersion", "3.1.0"},
                            {"os", "windows"},
                            {"architecture", "amd64"},
                            {"track", "alpha"},
                            {"agentTrack", "beta"},
                            {"correlationId", "corr"},
                            {"agentId", "agent-1"},
                            {"errType", "Timeout"}}));  // "True" is not "true"
  EXPECT_EQ(metric(1)["name"], "DownloadDuration");
  EXPECT_DOUBLE_EQ(metric(1)["value"].get<double>(), 1.5);
  EXPECT_EQ(props(1)["hostname"], "host-1");
  EXPECT_FALSE(props(1).contains("errType"));
  EXPECT_EQ(metric(2)["name"], "Heartbeat");
  // Agent events carry just these four properties, without application fields or a host name.
  EXPECT_EQ(
      props(2),
      json({{"agentId", "agent-1"}, {"agentVersion", "2.0.0"}, {"track", "beta"}, {"agentTrack", "beta"}}));
  EXPECT_EQ(metric(3)["name"], "UnusedUninstall");
}

// There is no collector here; the calls merely have to return. The remaining lines check two
// metric names.
TEST(MetricsLoggerTest, NopSendsNothing) {
  NopMetricsLogger nop;
  nop.Count(Metric::InstallStarted, "a", "b", "c", "d", "e", "f", ErrorType::NoErrorType);
  nop.Heartbeat("alpha");
  nop.Flush();
  EXPECT_EQ(String(Metric::UnusedUninstall), "UnusedUninstall");
  EXPECT_EQ(String(Metric::InstallStarted), "InstallStarted");
}

}  // namespace
}  // namespace renovo::cloud
