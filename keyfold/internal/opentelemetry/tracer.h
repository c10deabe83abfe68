// The tracing machinery behind opentelemetry.h: span records, the sampler,
// the batching span processor, the exporter interface and the tracer
// provider. Internal to the package (and its tests).
#pragma once

#include "keyfold/internal/opentelemetry/opentelemetry.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace keyfold::opentelemetry {

// Numbered as in OTLP.
enum class SpanKind { Internal = 1, Server = 2, Client = 3 };

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

// An ended span as it is exported.
struct SpanData {
  SpanContext context;
  std::array<uint8_t, 8> parentSpanId{};  // zeros: a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  bool error = false;
  std::string statusMessage;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; retries inside until the deadline.
  virtual util::Status Export(const std::vector<SpanData>& spans,
                              std::chrono::steady_clock::time_point deadline) = 0;
};

// The batch span processor's numbers, by default OpenTelemetry's standard
// defaults; OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_MAX_EXPORT_BATCH_SIZE,
// OTEL_BSP_SCHEDULE_DELAY and OTEL_BSP_EXPORT_TIMEOUT (milliseconds) override.
struct BatchOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
  std::chrono::milliseconds scheduleDelay{5000};
  std::chrono::milliseconds exportTimeout{30000};

  static BatchOptions FromEnvironment();
};

// Queues ended spans and exports them on its own thread: a batch as soon as
// one is full, otherwise whatever is queued every schedule delay. Spans that
// find the queue full are dropped.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData span);
  // Exports everything queued so far; waits at most the export time limit.
  void ForceFlush();
  // Flushes and stops the export thread.
  void Shutdown();
  uint64_t Dropped() const;

 private:
  void Run();

  std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// parentbased_always_on unless OTEL_TRACES_SAMPLER says otherwise
// (always_on, always_off, traceidratio and their parentbased_ forms, with
// the ratio in OTEL_TRACES_SAMPLER_ARG).
struct Sampler {
  enum class Root { AlwaysOn, AlwaysOff, Ratio };
  Root root = Root::AlwaysOn;
  double ratio = 1.0;
  bool parentBased = true;

  bool ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& traceId) const;
  static Sampler FromEnvironment();
};

class TracerProvider {
 public:
  TracerProvider(std::vector<Attribute> resource, Sampler sampler,
                 std::unique_ptr<BatchSpanProcessor> processor);

  const std::vector<Attribute>& Resource() const { return resource_; }
  BatchSpanProcessor& Processor() { return *processor_; }

  // A span in progress; ending it hands a sampled span to the processor.
  class Span {
   public:
    Span(TracerProvider* provider, SpanData data, bool recording)
        : provider_(provider), data_(std::move(data)), recording_(recording) {}
    Span(Span&& other) noexcept
        : provider_(other.provider_),
          data_(std::move(other.data_)),
          recording_(other.recording_),
          ended_(other.ended_) {
      other.ended_ = true;
    }
    Span& operator=(Span&&) = delete;
    ~Span() { End(); }
    const SpanContext& Context() const { return data_.context; }
    void SetAttribute(std::string key, std::variant<std::string, int64_t, bool> value);
    void SetError(std::string message);
    void End();

   private:
    TracerProvider* provider_;
    SpanData data_;
    bool recording_;
    bool ended_ = false;
  };

  Span StartSpan(std::string name, SpanKind kind, const SpanContext& parent);

 private:
  std::vector<Attribute> resource_;
  Sampler sampler_;
  std::unique_ptr<BatchSpanProcessor> processor_;
};

// The OTLP/gRPC exporter: the TraceService Export call with the resource and
// the spans to the collector at "host:port" over TLS with the client certificate; each attempt has the
// exporter's time limit (OTEL_EXPORTER_OTLP_TIMEOUT, 10 s by default),
// transient failures are retried with growing pauses.
util::Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address,
                                                                const tls::ClientTLSConfig& clientTls,
                                                                std::vector<Attribute> resource);

// The resource of every span: the standard environment variables first,
// then service.name, service.version, telemetry.sdk.language and
// deployment.environment, which win.
std::vector<Attribute> MakeResource(const std::string& version, const std::string& cloudEnvironment);

uint64_t NowUnixNano();

}  // namespace keyfold::opentelemetry
