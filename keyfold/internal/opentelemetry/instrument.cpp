// Setup of the process-wide tracer provider and the instrumentation of
// incoming and outgoing requests.
#include "keyfold/internal/opentelemetry/tracer.h"

#include <algorithm>
#include <mutex>

namespace keyfold::opentelemetry {
namespace {

// Guards installedProvider, which is read by request threads and replaced by Setup and Shutdown.
std::mutex providerMu;
std::shared_ptr<TracerProvider> installedProvider;

// Returns a shared pointer of the caller's own, so a request already under way keeps its provider
// alive if Shutdown uninstalls it meanwhile.
std::shared_ptr<TracerProvider> Provider() {
  std::lock_guard lock(providerMu);
  return installedProvider;
}

// A list header may be spread over several lines; joining them with commas gives one equivalent
// list. Without the header the result is empty.
std::string JoinHeader(const net::Request& req, std::string_view name) {
  std::string joined;
  for (const auto& value : req.HeaderValues(name)) {
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

// The path of an absolute URL, without query and fragment.
std::string UrlPath(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  if (start == std::string::npos) return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

util::Status Setup(const std::string& version, const std::string& collectorAddress,
                   const std::string& cloudEnvironment, const tls::ClientTLSConfig& clientTls) {
  // An early exit that avoids building an exporter for nothing; the check under the lock below is
  // the one that decides.
  if (Enabled()) return util::Error("trace export is already set up");
  auto resource = MakeResource(version, cloudEnvironment);
  auto exporter = NewOtlpGrpcExporter(collectorAddress, clientTls, resource);
  if (!exporter) return exporter.error();
  auto processor =
      std::make_unique<BatchSpanProcessor>(std::move(*exporter), BatchOptions::FromEnvironment());
  auto provider =
      std::make_shared<TracerProvider>(std::move(resource), Sampler::FromEnvironment(), std::move(processor));
  std::lock_guard lock(providerMu);
  // Two concurrent calls can both get past the first check, and only one may install. The loser's
  // provider is destroyed after the lock is released, because the lock was declared later.
  if (installedProvider) return util::Error("trace export is already set up");
  installedProvider = std::move(provider);
  return {};
}

bool Enabled() {
  return Provider() != nullptr;
}

// Takes the provider out under the lock but shuts its processor down outside it, so requests are
// not held up by the final export. A second call finds nothing to do.
void Shutdown() {
  std::shared_ptr<TracerProvider> provider;
  {
    std::lock_guard lock(providerMu);
    provider.swap(installedProvider);
  }
  if (provider) provider->Processor().Shutdown();
}

net::Handler InstrumentHandler(net::Handler handler, std::string operationName) {
  return [handler = std::move(handler), operationName = std::move(operationName)](net::Request& req,
                                                                                  net::Response& res) {
    // Looked up per request, so a handler wrapped before Setup starts recording once Setup
    // succeeds.
    auto provider = Provider();
    if (!provider) {
      handler(req, res);
      return;
    }
    // Stays invalid without a usable traceparent, and tracestate is then not read at all.
    SpanContext parent;
    if (auto incoming = ParseTraceParent(req.Header("traceparent"))) {
      parent = *incoming;
      parent.traceState = NormaliseTraceState(JoinHeader(req, "tracestate"));
    }
    auto span = provider->StartSpan(req.Path(), SpanKind::Server, parent);
    span.SetAttribute("operation", operationName);
    span.SetAttribute("http.method", req.MethodString());
    {
      // Makes the server span current while the handler runs, so outgoing calls on this thread
      // become its children. The inner block restores the previous context even if the handler
      // throws.
      ScopedContext scope(Context{span.Context(), NormaliseBaggage(JoinHeader(req, "baggage"))});
      handler(req, res);
    }
    const unsigned status = res.result_int();
    span.SetAttribute("http.status_code", static_cast<int64_t>(status));
    // Only 5xx counts as an error here: a 404 is the client's mistake. The outgoing side below
    // counts from 400, since there this process is the client.
    if (status >= 500) span.SetError(std::to_string(status));
  };
}

RoundTripper InstrumentTransport(RoundTripper next) {
  return [next = std::move(next)](net::OutgoingRequest& request) -> util::Result<net::IncomingResponse> {
    auto provider = Provider();
    if (!provider) return next(request);
    const Context context = CurrentContext();
    auto span = provider->StartSpan(UrlPath(request.url), SpanKind::Client, context.span);
    span.SetAttribute("http.method", request.method);
    // The request is changed in place, so one that is sent again still carries the headers of its
    // previous send; removing them avoids duplicates.
    std::erase_if(request.headers, [](const auto& h) {
      return SameName(h.first, "traceparent") || SameName(h.first, "tracestate") ||
             SameName(h.first, "baggage");
    });
    // Carries the new client span's id rather than the surrounding one, so the receiver's span
    // becomes a child of this call.
    request.headers.emplace_back("traceparent", FormatTraceParent(span.Context()));
    if (!span.Context().traceState.empty())
      request.headers.emplace_back("tracestate", span.Context().traceState);
    if (!context.baggage.empty()) request.headers.emplace_back("baggage", context.baggage);
    auto response = next(request);
    // Without a response there is no status code, so the span records the transport's error text
    // instead.
    if (!response) {
      span.SetError(response.error().Text());
    } else {
      span.SetAttribute("http.status_code", static_cast<int64_t>(response->statusCode));
      if (response->statusCode >= 400) span.SetError(std::to_string(response->statusCode));
    }
    return response;
  };
}

}  // namespace keyfold::opentelemetry
