// The launcher's telemetry: heart-beat events and crash exceptions sent to the
// telemetry ingestion service ("/v2/track") in its envelope format, batched by
// a background channel over libcurl. Nothing is queued unless the
// video-management server, asked before every item, allows anonymous data to
// be shared; the deployment environment and the session and user ids it
// reports at set-up pick the instrumentation key and tag every item.
//
// The endpoint and the three instrumentation keys are settings (environment
// variables below) whose defaults are the built-in values.
#pragma once

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::telemetry {

// What the video-management server says about telemetry (read through its API client).
struct ServerTelemetrySettings {
  bool MayShareAnonymousData = false;
  std::string SessionId;
  std::string UserId;
  std::string DeploymentEnvironment;
};

class TelemetryApi {
 public:
  virtual ~TelemetryApi() = default;
  virtual util::Result<ServerTelemetrySettings> GetServerTelemetrySettings() = 0;
};

enum class DeploymentEnvironment { Test, Production, Development };
std::string EnvironmentName(DeploymentEnvironment environment);

// Settings fixed when the sender is created.
struct Settings {
  std::chrono::seconds ShutdownTime{10};
  DeploymentEnvironment Environment = DeploymentEnvironment::Production;
  std::string SessionId;
  std::string UserId;
  std::string Version;
};

// Environment variables of the ingestion endpoint and the instrumentation keys.
inline constexpr const char* kEndpointVariable = "KEYFOLD_TELEMETRY_ENDPOINT";
inline constexpr const char* kTestKeyVariable = "KEYFOLD_TELEMETRY_KEY_TEST";
inline constexpr const char* kDevelopmentKeyVariable = "KEYFOLD_TELEMETRY_KEY_DEVELOPMENT";
inline constexpr const char* kProductionKeyVariable = "KEYFOLD_TELEMETRY_KEY_PRODUCTION";

// The instrumentation key of an environment: its variable when set, else the built-in key.
std::string InstrumentationKey(DeploymentEnvironment environment);
// The ingestion URL: the endpoint variable when set, else the built-in endpoint.
std::string IngestionUrl();

// The proxy for a URL (nullopt: direct), as chosen for the launcher's feature switches.
using ProxyChoice = std::function<util::Result<std::optional<std::string>>(const std::string& url)>;

using Properties = std::map<std::string, std::string>;

// One item in the ingestion envelope format.
struct Item {
  std::string json;
};
Item MakeEventItem(const std::string& instrumentationKey, const Settings& settings, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& properties,
                   std::chrono::system_clock::time_point now);
// One frame of the sending code's call stack, innermost first.
struct StackFrame {
  int level = 0;
  std::string method;    // the symbol, or the address when it has none
  std::string assembly;  // the binary the frame lies in
};
// The calling thread's stack, without this function's own frame.
std::vector<StackFrame> CaptureStack();

Item MakeExceptionItem(const std::string& instrumentationKey, const Settings& settings,
                       const std::string& problem,
                       const std::vector<std::pair<std::string, std::string>>& properties,
                       const std::vector<StackFrame>& stack, std::chrono::system_clock::time_point now);

// Queues items and posts them as JSON arrays: at 1024 queued items, every 10
// seconds, on Flush and on Close. Failed posts are kept and tried again; Close
// tries until the shutdown time has passed. Safe for use from several threads.
class Channel {
 public:
  struct Options {
    std::string url;
    ProxyChoice proxy;
    std::size_t maxBatchSize = 1024;
    std::chrono::milliseconds maxBatchInterval{10'000};
  };
  Channel(Options options, logging::Logger log);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(Item item);
  void Flush();
  // Sends what is queued, trying failed posts again for retryTime; waits at most maxWait.
  // Returns true when everything was submitted.
  bool Close(std::chrono::milliseconds retryTime, std::chrono::milliseconds maxWait);

 private:
  void Loop();
  bool Post(const std::vector<Item>& batch);

  Options options_;
  logging::Logger log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Item> queue_;
  bool flushAsked_ = false;
  bool closing_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point retryUntil_{};
  std::thread worker_;
};

class TelemetrySender {
 public:
  // Asks the server for its settings, maps its environment and makes the
  // process's channel (once; later senders share it).
  static util::Result<std::shared_ptr<TelemetrySender>> New(const std::string& version,
                                                            std::shared_ptr<TelemetryApi> api,
                                                            ProxyChoice proxy, logging::Logger log);

  void SendEvent(const std::string& category, const std::string& eventLabel, const Properties& properties);
  void TrackException(const std::string& problem, const Properties& properties);
  // Flushes, then waits until everything was submitted or three shutdown times have passed.
  void Close();

  const Settings& GetSettings() const { return settings_; }

 private:
  TelemetrySender(Settings settings, std::shared_ptr<TelemetryApi> api, logging::Logger log)
      : settings_(std::move(settings)), api_(std::move(api)), log_(std::move(log)) {}
  bool MayShareAnonymousData();

  Settings settings_;
  std::shared_ptr<TelemetryApi> api_;
  logging::Logger log_;
};

}  // namespace keyfold::telemetry
