// The OTLP/gRPC span exporter with mutual TLS.
#include "keyfold/internal/opentelemetry/tracer.h"
#include "keyfold/pkg/net/net.h"
#include "otlp_trace.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <cctype>
#include <cstdlib>
#include <thread>

namespace keyfold::opentelemetry {
namespace {

namespace otlp = ::opentelemetry::proto::collector::trace::v1;
using Clock = std::chrono::steady_clock;

// getenv gives null for an unset variable, and a std::string must not be built from null, hence
// the check.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The trace-specific variable when set, else the general one.
std::string ExporterEnv(const char* traces, const char* general) {
  // A trace variable that is set but empty counts as unset, so the general one still applies.
  std::string value = Env(traces);
  return value.empty() ? Env(general) : value;
}

// Returns a copy, not a view, because ParseHeaders passes temporaries. The casts matter: isspace
// is undefined for a negative char.
std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// "k1=v1,k2=v2" with percent-encoded values; gRPC metadata keys are lower case.
std::vector<std::pair<std::string, std::string>> ParseHeaders(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t start = 0;
  // start may equal the size after a trailing comma; substr then gives an empty member, which has
  // no '=' and is skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string member = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The first '=' splits, so a value may hold more of them: "k=ab==" gives k and "ab==".
    size_t eq = member.find('=');
    if (eq != std::string::npos) {
      std::string key = Trim(member.substr(0, eq));
      std::string raw = Trim(member.substr(eq + 1)), value;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Decoding comes after the split at commas, so %2C can carry a comma inside a value. A '%'
        // without two hex digits behind it is kept as it is, so stoi sees valid digits alone.
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "=v" has no key and is dropped. A repeated key is kept twice, in order.
      if (!key.empty()) headers.emplace_back(key, value);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return headers;
}

// The variant holds one alternative at a time, so just one setter runs and picks the protobuf
// oneof case.
void FillValue(otlp::AnyValue* out, const std::variant<std::string, int64_t, bool>& value) {
  if (auto* s = std::get_if<std::string>(&value)) out->set_string_value(*s);
  if (auto* i = std::get_if<int64_t>(&value)) out->set_int_value(*i);
  if (auto* b = std::get_if<bool>(&value)) out->set_bool_value(*b);
}

void FillAttributes(google::protobuf::RepeatedPtrField<otlp::KeyValue>* out,
                    const std::vector<Attribute>& in) {
  for (const auto& a : in) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    FillValue(kv->mutable_value(), a.value);
  }
}

// These codes may pass on a later try. Others, such as INVALID_ARGUMENT, end Export at once, since
// sending the same request again would hardly help.
bool Retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class OtlpGrpcExporter : public SpanExporter {
 public:
  OtlpGrpcExporter(std::shared_ptr<grpc::Channel> channel, std::vector<Attribute> resource,
                   std::chrono::milliseconds attemptTimeout,
                   std::vector<std::pair<std::string, std::string>> headers, bool gzip)
      : stub_(otlp::TraceService::NewStub(channel)),
        resource_(std::move(resource)),
        attemptTimeout_(attemptTimeout),
        headers_(std::move(headers)),
        gzip_(gzip) {}

  // Builds the request once and reuses it for each attempt. Blocks the calling thread until an
  // attempt succeeds, a code is not retryable, or the next pause would reach the deadline.
  util::Status Export(const std::vector<SpanData>& spans, Clock::time_point deadline) override {
    otlp::ExportTraceServiceRequest request;
    auto* resourceSpans = request.add_resource_spans();
    FillAttributes(resourceSpans->mutable_resource()->mutable_attributes(), resource_);
    auto* scopeSpans = resourceSpans->add_scope_spans();
    scopeSpans->mutable_scope()->set_name("keyfold/opentelemetry");
    for (const auto& s : spans) {
      auto* span = scopeSpans->add_spans();
      // OTLP carries ids as raw bytes, 16 for the trace and 8 for the span, not as hex text.
      span->set_trace_id(s.context.traceId.data(), s.context.traceId.size());
      span->set_span_id(s.context.spanId.data(), s.context.spanId.size());
      span->set_trace_state(s.context.traceState);
      // An all-zero parent id marks a root span; the field is then left out instead of sending
      // eight zero bytes.
      if (std::any_of(s.parentSpanId.begin(), s.parentSpanId.end(), [](uint8_t b) { return b != 0; }))
        span->set_parent_span_id(s.parentSpanId.data(), s.parentSpanId.size());
      span->set_name(s.name);
      // The cast relies on SpanKind having the same numbers as the protobuf enum, so the two must
      // change together.
      span->set_kind(static_cast<otlp::Span::SpanKind>(s.kind));
      span->set_start_time_unix_nano(s.startUnixNano);
      span->set_end_time_unix_nano(s.endUnixNano);
      span->set_flags(s.context.flags);
      FillAttributes(span->mutable_attributes(), s.attributes);
      if (s.error) {
        span->mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
        span->mutable_status()->set_message(s.statusMessage);
      }
    }

    auto pause = std::chrono::milliseconds(1000);
    while (true) {
      // A ClientContext serves a single call, so each attempt needs a new one with its deadline
      // and metadata set again.
      grpc::ClientContext context;
      const auto attemptEnd = std::min(deadline, Clock::now() + attemptTimeout_);
      // Clock is steady but the context gets a wall-clock deadline, so the time left is added to
      // the system time. With 4 s left overall and a 10 s attempt limit, the attempt gets 4 s.
      context.set_deadline(std::chrono::system_clock::now() + (attemptEnd - Clock::now()));
      for (const auto& [key, value] : headers_) context.AddMetadata(key, value);
      if (gzip_) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      otlp::ExportTraceServiceResponse response;
      grpc::Status status = stub_->Export(&context, request, &response);
      if (status.ok()) return {};
      // With a 10 s deadline and instant UNAVAILABLE answers, attempts start at about 0, 1, 3 and
      // 7 s; the next pause of 5 s would end at 12 s, so the call gives up at 7 s.
      if (!Retryable(status.error_code()) || Clock::now() + pause >= deadline)
        return util::Errorf("exporting spans: {}", status.error_message());
      // This sleep cannot be interrupted, so a processor that is shutting down waits it out.
      std::this_thread::sleep_for(pause);
      // Pauses run 1, 2, 4, 5, 5 s and so on.
      pause = std::min(pause * 2, std::chrono::milliseconds(5000));
    }
  }

 private:
  std::unique_ptr<otlp::TraceService::Stub> stub_;
  std::vector<Attribute> resource_;
  // Limits one attempt; the deadline passed to Export limits all attempts together.
  std::chrono::milliseconds attemptTimeout_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool gzip_;
};

}  // namespace

util::Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address,
                                                                const tls::ClientTLSConfig& clientTls,
                                                                std::vector<Attribute> resource) {
  auto hostPort = net::SplitHostPort(address);
  if (!hostPort || hostPort->first.empty() || hostPort->second.empty())
    return util::Errorf("invalid collector address {}", address);
  // All three are checked up front because gRPC would accept gaps: without root certificates it
  // uses its default roots, and without a client pair it offers no certificate.
  if (clientTls.certPem.empty() || clientTls.keyPem.empty() || clientTls.caPem.empty())
    return util::Error("client TLS settings are incomplete");
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = clientTls.caPem;
  ssl.pem_cert_chain = clientTls.certPem;
  ssl.pem_private_key = clientTls.keyPem;
  auto credentials = grpc::SslCredentials(ssl);
  if (!credentials) return util::Error("could not make the collector's transport credentials");
  // Creating a channel does not connect, so an unreachable collector shows up as a failed Export,
  // not here.
  auto channel = grpc::CreateChannel(address, credentials);
  if (!channel) return util::Errorf("could not make a channel to {}", address);

  size_t timeoutMs = 10000;
  if (std::string text = ExporterEnv("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT");
      !text.empty()) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Text such as "5s" leaves end on the 's', and the default of 10000 ms stays; so does a zero.
    if (*end == '\0' && value > 0) timeoutMs = value;
  }
  auto headers = ParseHeaders(ExporterEnv("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"));
  // The match is exact: "GZIP" or any other word means no compression.
  bool gzip =
      ExporterEnv("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION") == "gzip";
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpGrpcExporter>(
      channel, std::move(resource), std::chrono::milliseconds(timeoutMs), std::move(headers), gzip));
}

}  // namespace keyfold::opentelemetry
