// The update agent's telemetry client.
//
// Queues trace and metric items and sends them in batches (at most `maxBatchSize` items, a
// batch at least every `maxBatchInterval`) as Application Insights envelopes, a JSON array
// POSTed to the ingestion endpoint's track address, on a sender thread of its own. Sending is
// fire-and-forget: a failed batch is kept for the next send (up to a bounded buffer), and
// nothing is reported to the callers. Items go out over HTTPS only; plain HTTP is accepted
// for a loopback endpoint (a local collector) and nothing is sent anywhere else.
//
// Uses: libcurl and nlohmann-json; nothing of the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

typedef void CURL;

namespace renovo::cloud {

inline constexpr std::string_view kDefaultIngestionEndpoint =
    "https://telemetry.tarv-dededidazuvade.com/v2/track";

struct TelemetryConfig {
  std::string instrumentationKey;
  std::string endpointURL = std::string(kDefaultIngestionEndpoint);
  size_t maxBatchSize = 5;
  std::chrono::milliseconds maxBatchInterval = std::chrono::seconds(5);
  // Called on every HTTP handle before a send: the place for proxies and pinned roots.
  std::function<void(CURL*)> configureHandle;
};

// True for an https:// address, and for http:// to 127.0.0.1, [::1] or localhost.
bool IsAllowedEndpoint(std::string_view url);

// Trace severities.
enum class SeverityLevel : int { Verbose = 0, Information = 1, Warning = 2, Error = 3, Critical = 4 };

struct TraceItem {
  std::string message;
  SeverityLevel severity = SeverityLevel::Information;
  std::map<std::string, std::string> properties;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

struct MetricItem {
  std::string name;
  double value = 0;
  std::map<std::string, std::string> properties;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

class TelemetryClient {
 public:
  explicit TelemetryClient(TelemetryConfig config);
  ~TelemetryClient();  // stops the sender; pending items are sent once
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  void Track(const TraceItem& item);
  void Track(const MetricItem& item);
  // Context tags sent with every item ("ai.cloud.roleInstance", "ai.device.id", ...).
  void RemoveContextTag(const std::string& tag);
  std::map<std::string, std::string> ContextTags() const;

  // Sends everything queued now.
  void Flush();
  // Sends what is pending once, without retries, and stops; does not wait for it.
  void Close();

  // The envelope of one item, as sent.
  nlohmann::json Envelope(const TraceItem& item) const;
  nlohmann::json Envelope(const MetricItem& item) const;

 private:
  void Queue(nlohmann::json envelope);
  void Run();
  bool Send(const std::vector<nlohmann::json>& batch);
  nlohmann::json EnvelopeBase(std::string_view name, std::chrono::system_clock::time_point time) const;

  const TelemetryConfig config_;
  const bool endpointAllowed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> tags_;
  std::deque<nlohmann::json> queue_;
  bool flushRequested_ = false;
  bool closing_ = false;
  std::thread sender_;
};

}  // namespace renovo::cloud
