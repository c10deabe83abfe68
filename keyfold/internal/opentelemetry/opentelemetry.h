// Trace export of the identity provider: a span for every routed request and
// every outgoing request of the video-management server client, exported in
// batches to an OpenTelemetry collector over OTLP/gRPC with mutual TLS.
//
// Until Setup succeeds nothing is recorded: InstrumentTransport passes
// requests through unchanged and adds no trace headers. After Setup the
// process-wide tracer provider and the W3C Trace Context and Baggage
// propagator are in place:
//   opentelemetry::Setup(version, "collector:4317", "prod", clientTls);
//   router.Wrap([](net::Handler next) { return opentelemetry::InstrumentHandler(next, "public TLS"); });
//
// May call: the TLS settings, the HTTP types of net, gRPC and protobuf.
#pragma once

#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/net/outbound.h"
#include "keyfold/pkg/tls/tls.h"
#include "keyfold/pkg/util/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keyfold::opentelemetry {

// The identity of a span as it travels between processes.
struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  uint8_t flags = 0;       // bit 0: sampled
  std::string traceState;  // the W3C tracestate list, as received
  bool remote = false;     // taken from an incoming request

  bool Valid() const;
  bool Sampled() const { return (flags & 1) != 0; }
};

// What a piece of work carries along: the current span and the baggage.
struct Context {
  SpanContext span;
  std::string baggage;  // the W3C baggage list, normalised
};

// The context of the calling thread: set inside an instrumented handler and
// by ScopedContext, empty elsewhere.
Context CurrentContext();

// Makes a context current on this thread until the object is destroyed.
class ScopedContext {
 public:
  explicit ScopedContext(Context context);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Context previous_;
};

// W3C Trace Context and Baggage header texts.
std::optional<SpanContext> ParseTraceParent(std::string_view header);
std::string FormatTraceParent(const SpanContext& span);
// Valid list members of a tracestate header, at most 32, or empty.
std::string NormaliseTraceState(std::string_view header);
// Valid members of a baggage header (at most 180 members, 8192 bytes), or empty.
std::string NormaliseBaggage(std::string_view header);

// Installs the process-wide tracer provider (resource, sampler, batching
// span processor over an OTLP/gRPC exporter to the collector address
// "host:port" with the client TLS settings) and the propagator. The
// OTEL_TRACES_SAMPLER*, OTEL_BSP_*, OTEL_EXPORTER_OTLP_*HEADERS, *TIMEOUT,
// *COMPRESSION and OTEL_RESOURCE_ATTRIBUTES/OTEL_SERVICE_NAME environment
// variables are honoured. Once set up, later calls fail.
util::Status Setup(const std::string& version, const std::string& collectorAddress,
                   const std::string& cloudEnvironment, const tls::ClientTLSConfig& clientTls);

// Whether a tracer provider is installed.
bool Enabled();

// Exports the spans that have ended and uninstalls the provider; a no-op
// when none is installed. Run at program end.
void Shutdown();

// Wraps a handler so that every request gets a server span named by its URL
// path, a child of the trace context in the request's headers when there is
// one. The operation name becomes the span attribute "operation".
net::Handler InstrumentHandler(net::Handler handler, std::string operationName);

// An outgoing HTTP transport: sends the request, returns the response.
using RoundTripper = std::function<util::Result<net::IncomingResponse>(net::OutgoingRequest&)>;

// Wraps a transport so that each request gets a client span named by its URL
// path, child of the calling thread's context, and carries traceparent,
// tracestate and baggage headers, through whatever provider is installed at
// the time of the request; without one the request passes unchanged.
RoundTripper InstrumentTransport(RoundTripper next);

}  // namespace keyfold::opentelemetry
