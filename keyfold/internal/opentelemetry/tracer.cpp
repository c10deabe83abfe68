// Sampler, batching span processor, tracer provider and resource.
#include "keyfold/internal/opentelemetry/tracer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ranges>

namespace keyfold::opentelemetry {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A positive integer from the environment, else the default.
size_t EnvCount(const char* name, size_t fallback) {
  std::string text = Env(name);
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // "100ms" leaves end on the 'm' and gives the fallback. Zero must not pass either: with a batch
  // size of 0 the loop in Run would take no spans and never end.
  if (text.empty() || *end != '\0' || value == 0) return fallback;
  return static_cast<size_t>(value);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex, so stoi cannot throw. "idp%201" gives "idp 1", while
    // "50%" stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view TrimBlank(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Replaces the value in place when the key exists, so keys stay unique and the last call wins.
void SetAttribute(std::vector<Attribute>& attributes, std::string key, std::string value) {
  for (auto& a : attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

template <size_t N>
std::array<uint8_t, N> RandomId() {
  std::array<uint8_t, N> id{};
  // An all-zero id means "no id" in trace context, so such a draw is thrown away and repeated.
  while (true) {
    if (RAND_bytes(id.data(), static_cast<int>(N)) != 1) std::abort();  // no randomness: nothing is safe
    for (uint8_t b : id)
      if (b != 0) return id;
  }
}

}  // namespace

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

BatchOptions BatchOptions::FromEnvironment() {
  BatchOptions o;
  o.maxQueueSize = EnvCount("OTEL_BSP_MAX_QUEUE_SIZE", o.maxQueueSize);
  o.maxExportBatchSize =
      std::min(EnvCount("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.maxExportBatchSize), o.maxQueueSize);
  o.scheduleDelay = std::chrono::milliseconds(EnvCount("OTEL_BSP_SCHEDULE_DELAY", o.scheduleDelay.count()));
  o.exportTimeout = std::chrono::milliseconds(EnvCount("OTEL_BSP_EXPORT_TIMEOUT", o.exportTimeout.count()));
  return o;
}

// The thread starts during construction, and members are initialised in declaration order. thread_
// must therefore be declared after everything that Run touches.
BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options), thread_([this] { Run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  Shutdown();
}

// Does not wait for an export. When the queue is full the new span is dropped and counted, and the
// older ones stay.
void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stop_ || queue_.size() >= options_.maxQueueSize) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= options_.maxExportBatchSize) wake_.notify_one();
}

void BatchSpanProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (stop_) return;
  // Each call takes the next number and waits until Run reports that number as done. The wait ends
  // after exportTimeout at the latest, so a return does not prove that the spans arrived.
  uint64_t ticket = ++flushRequested_;
  wake_.notify_one();
  flushed_.wait_for(lock, options_.exportTimeout, [&] { return flushDone_ >= ticket || stop_; });
}

void BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // A later call, such as the destructor's after an explicit Shutdown, finds the thread joined
    // and returns.
    if (stop_ && !thread_.joinable()) return;
    // Set under the lock so that Run cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  wake_.notify_one();
  // Joined without holding mu_, which Run needs in order to finish. Run first drains the queue,
  // and each batch may take up to exportTimeout.
  if (thread_.joinable()) thread_.join();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    // A timeout falls through like a wake-up; that is how a partial batch gets sent.
    wake_.wait_for(lock, options_.scheduleDelay, [&] {
      return stop_ || queue_.size() >= options_.maxExportBatchSize || flushRequested_ > flushDone_;
    });
    // Everything queued now goes out, batch by batch.
    const uint64_t flushTarget = flushRequested_;
    while (!queue_.empty()) {
      std::vector<SpanData> batch;
      size_t n = std::min(queue_.size(), options_.maxExportBatchSize);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The lock is released for the network call, so OnEnd can go on queueing while an export is
      // slow.
      lock.unlock();
      // Failures were retried inside; the batch is dropped after that.
      (void)exporter_->Export(batch, std::chrono::steady_clock::now() + options_.exportTimeout);
      lock.lock();
      // A rest smaller than a batch waits for the next wake-up, unless a stop or a flush wants the
      // queue empty. From 600 spans on a timer, 512 go now and 88 stay.
      if (queue_.size() < options_.maxExportBatchSize && !stop_ && flushRequested_ == flushDone_) break;
    }
    if (flushTarget > flushDone_ && queue_.empty()) {
      flushDone_ = flushTarget;
      flushed_.notify_all();
    }
    if (stop_ && queue_.empty()) break;
  }
  // Releases any ForceFlush that still waits when the thread ends.
  flushDone_ = flushRequested_;
  flushed_.notify_all();
}

bool Sampler::ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& traceId) const {
  // A valid parent settles it, so a trace is not cut in the middle; the root rule is for new
  // traces.
  if (parentBased && parent.Valid()) return parent.Sampled();
  switch (root) {
    case Root::AlwaysOn:
      return true;
    case Root::AlwaysOff:
      return false;
    case Root::Ratio: {
      // The low 8 bytes of the trace id, taken as a number, decide.
      uint64_t low = 0;
      for (size_t i = 8; i < 16; ++i) low = (low << 8) | traceId[i];
      // Needed apart from the comparison below: the largest ids round up to 2^63 as a double and
      // would not be less than 1.0 * 2^63.
      if (ratio >= 1.0) return true;
      if (ratio <= 0.0) return false;
      // At ratio 0.25 the limit is 2^61: an id whose byte 8 is 0x20 is sampled, one with 0x40 is
      // not. The id alone decides, so the same trace gets the same answer everywhere.
      return static_cast<double>(low >> 1) < ratio * static_cast<double>(UINT64_MAX >> 1);
    }
  }
  return true;
}

Sampler Sampler::FromEnvironment() {
  Sampler s;
  std::string name = Env("OTEL_TRACES_SAMPLER");
  if (name.empty()) return s;
  s.parentBased = name.rfind("parentbased_", 0) == 0;
  // "parentbased_" has 12 characters, so "parentbased_traceidratio" leaves "traceidratio". A name
  // without the prefix also turns off following the parent.
  std::string root = s.parentBased ? name.substr(12) : name;
  if (root == "always_off") {
    s.root = Root::AlwaysOff;
  } else if (root == "traceidratio") {
    s.root = Root::Ratio;
    std::string arg = Env("OTEL_TRACES_SAMPLER_ARG");
    char* end = nullptr;
    double ratio = std::strtod(arg.c_str(), &end);
    // A missing, malformed or out-of-range ratio samples everything. NaN fails both comparisons
    // and ends up there too.
    s.ratio = (!arg.empty() && *end == '\0' && ratio >= 0 && ratio <= 1) ? ratio : 1.0;
  } else if (root != "always_on") {
    // A new Sampler, because s has already had parentBased changed.
    return Sampler{};  // unknown names fall back to the default
  }
  return s;
}

std::vector<Attribute> MakeResource(const std::string& version, const std::string& cloudEnvironment) {
  std::vector<Attribute> resource;
  // Kept in a local because the views in the loop point into it.
  const std::string attributes = Env("OTEL_RESOURCE_ATTRIBUTES");
  for (auto member : std::string_view(attributes) | std::views::split(',')) {
    std::string_view text(member.begin(), member.end());
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimBlank(text.substr(0, eq)));
    if (key.empty()) continue;
    // Trimmed before decoding, so an encoded blank at either end of the value survives.
    SetAttribute(resource, key, PercentDecode(TrimBlank(text.substr(eq + 1))));
  }
  if (std::string name = Env("OTEL_SERVICE_NAME"); !name.empty())
    SetAttribute(resource, "service.name", name);
  // These come last because SetAttribute overwrites: service.name=other from the environment ends
  // as keyfold.
  SetAttribute(resource, "service.name", "keyfold");
  SetAttribute(resource, "service.version", version);
  SetAttribute(resource, "telemetry.sdk.language", "cpp");
  SetAttribute(resource, "deployment.environment", cloudEnvironment);
  return resource;
}

TracerProvider::TracerProvider(std::vector<Attribute> resource, Sampler sampler,
                               std::unique_ptr<BatchSpanProcessor> processor)
    : resource_(std::move(resource)), sampler_(sampler), processor_(std::move(processor)) {}

// Joins the parent's trace when the parent is valid, else starts a new one. The Span is handed
// this, so the provider must outlive any span that is still to be ended.
TracerProvider::Span TracerProvider::StartSpan(std::string name, SpanKind kind, const SpanContext& parent) {
  SpanData data;
  data.name = std::move(name);
  data.kind = kind;
  if (parent.Valid()) {
    data.context.traceId = parent.traceId;
    data.context.traceState = parent.traceState;
    data.parentSpanId = parent.spanId;
  } else {
    data.context.traceId = RandomId<16>();
  }
  data.context.spanId = RandomId<8>();
  // The trace id must be set by now, as the ratio rule reads it.
  const bool sampled = sampler_.ShouldSample(parent, data.context.traceId);
  // An unsampled span still has full ids and a cleared flag, so callees can follow the decision.
  data.context.flags = sampled ? 1 : 0;
  data.startUnixNano = NowUnixNano();
  return Span(this, std::move(data), sampled);
}

void TracerProvider::Span::SetAttribute(std::string key, std::variant<std::string, int64_t, bool> value) {
  if (recording_) data_.attributes.push_back({std::move(key), std::move(value)});
}

void TracerProvider::Span::SetError(std::string message) {
  data_.error = true;
  data_.statusMessage = std::move(message);
}

void TracerProvider::Span::End() {
  // Ending twice must do nothing, because the first call moves data_ away.
  if (ended_) return;
  ended_ = true;
  if (!recording_) return;
  data_.endUnixNano = NowUnixNano();
  provider_->processor_->OnEnd(std::move(data_));
}

}  // namespace keyfold::opentelemetry
