/*
 * Buffers telemetry envelopes and posts them in batches from one background thread. Track builds
 * the JSON envelope on the caller's thread and Queue appends it; Run wakes on a full batch, a
 * flush, a close or the interval, takes items off the front and passes them to Send. mu_ guards
 * the tags, the queue and the two flags, and it is released during the HTTP request so that
 * callers are not held up by the network. Close only signals the thread; the destructor also joins
 * it.
 */
#include "renovo/pkg/cloud/telemetry.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace renovo::cloud {
namespace {

// Upper bound of the queue while the endpoint is unreachable; beyond it the oldest items are lost.
constexpr size_t kMaxBufferedItems = 1000;

// Splits microseconds since the epoch into whole seconds and a six-digit fraction: 1500000 gives
// 1970-01-01T00:00:01.500000Z.
std::string FormatUTC(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", static_cast<long>(us % 1000000));
  return buf;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Claims the whole response as consumed; without a callback libcurl would write the body to
// stdout.
size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

bool IsAllowedEndpoint(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Tested before the cut at the colon because the address itself contains colons. "[::1]" has
  // five characters, so index 5 must be the end or the start of a port.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

TelemetryClient::TelemetryClient(TelemetryConfig config)
    : config_(std::move(config)), endpointAllowed_(IsAllowedEndpoint(config_.endpointURL)) {
  std::string host = HostName();
  tags_ = {
      {"ai.cloud.roleInstance", host}, {"ai.device.id", host}, {"ai.internal.sdkVersion", "renovo-cpp:1.0"}};
  // Runs before the thread starts, so that libcurl's global setup does not happen on the sender.
  // The thread comes last because Run uses the other members.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  sender_ = std::thread([this] { Run(); });
}

TelemetryClient::~TelemetryClient() {
  Close();
  // A joinable std::thread must not be destroyed, so this waits for the final sends, each limited
  // to 30 seconds.
  if (sender_.joinable()) sender_.join();
}

nlohmann::json TelemetryClient::EnvelopeBase(std::string_view name,
                                             std::chrono::system_clock::time_point time) const {
  // The lock protects tags_ and is released on return; Track then locks again in Queue, as mu_ is
  // not recursive. The tags are copied, so a later RemoveContextTag does not affect queued items.
  std::lock_guard lock(mu_);
  return {{"name", name}, {"time", FormatUTC(time)}, {"iKey", config_.instrumentationKey}, {"tags", tags_}};
}

nlohmann::json TelemetryClient::Envelope(const TraceItem& item) const {
  nlohmann::json e = EnvelopeBase("Message", item.time);
  e["data"] = {{"baseType", "MessageData"},
               {"baseData",
                {{"ver", 2},
                 {"message", item.message},
                 {"severityLevel", static_cast<int>(item.severity)},
                 {"properties", item.properties}}}};
  return e;
}

nlohmann::json TelemetryClient::Envelope(const MetricItem& item) const {
  nlohmann::json e = EnvelopeBase("Metric", item.time);
  e["data"] = {{"baseType", "MetricData"},
               {"baseData",
                {{"ver", 2},
                 {"metrics", nlohmann::json::array(
                                 {{{"name", item.name}, {"kind", 0}, {"value", item.value}, {"count", 1}}})},
                 {"properties", item.properties}}}};
  return e;
}

void TelemetryClient::Track(const TraceItem& item) {
  Queue(Envelope(item));
}
void TelemetryClient::Track(const MetricItem& item) {
  Queue(Envelope(item));
}

void TelemetryClient::RemoveContextTag(const std::string& tag) {
  std::lock_guard lock(mu_);
  tags_.erase(tag);
}

std::map<std::string, std::string> TelemetryClient::ContextTags() const {
  std::lock_guard lock(mu_);
  return tags_;
}

void TelemetryClient::Queue(nlohmann::json envelope) {
  std::lock_guard lock(mu_);
  // Items tracked after Close are dropped, so the final drain in Run comes to an end.
  if (closing_) return;
  if (queue_.size() >= kMaxBufferedItems) queue_.pop_front();
  queue_.push_back(std::move(envelope));
  // Smaller amounts do not wake the sender; they wait for the interval or a flush.
  if (queue_.size() >= config_.maxBatchSize) cv_.notify_all();
}

void TelemetryClient::Flush() {
  std::lock_guard lock(mu_);
  flushRequested_ = true;
  cv_.notify_all();
}

void TelemetryClient::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  cv_.notify_all();
}

void TelemetryClient::Run() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + config_.maxBatchInterval;
  while (true) {
    cv_.wait_until(lock, deadline,
                   [&] { return closing_ || flushRequested_ || queue_.size() >= config_.maxBatchSize; });
    // A snapshot: if Close arrives during a send, this round still puts a failed batch back, and
    // the next round makes the last attempt.
    bool closing = closing_;
    bool interval = std::chrono::steady_clock::now() >= deadline;
    bool sendAll = closing || flushRequested_ || interval;
    // Cleared before sending, so a Flush that arrives during a send starts another round.
    flushRequested_ = false;
    // With a batch size of 5, a flush of 12 items sends 5, 5 and 2, while a wake-up by size alone
    // with 7 items sends 5 and leaves 2. The batch size must be at least 1, or the queue would
    // never shrink.
    while (!queue_.empty() && (sendAll || queue_.size() >= config_.maxBatchSize)) {
      size_t n = std::min(queue_.size(), config_.maxBatchSize);
      std::vector<nlohmann::json> batch(queue_.begin(), queue_.begin() + static_cast<long>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
      lock.unlock();
      bool sent = Send(batch);
      lock.lock();
      // Pushing to the front in reverse restores the original order ahead of items queued
      // meanwhile. When closing, a failed batch is dropped and the remaining ones are still tried.
      if (!sent && !closing) {
        // Keep the batch for the next interval; the oldest items go when the buffer is full.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
        while (queue_.size() > kMaxBufferedItems) queue_.pop_front();
        break;
      }
    }
    if (closing) return;
    // Moves only after it has passed, so flushes and full batches do not delay the regular send.
    if (interval) deadline = std::chrono::steady_clock::now() + config_.maxBatchInterval;
  }
}

// True means that Run is done with the batch, whether delivered or dropped; false makes Run keep
// it unless it is closing.
bool TelemetryClient::Send(const std::vector<nlohmann::json>& batch) {
  if (!endpointAllowed_) return true;  // dropped: never sent in the clear to another host
  // Replaces invalid UTF-8, since the default handler would throw, and an exception leaving the
  // sender thread would end the process.
  std::string body = nlohmann::json(batch).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, config_.endpointURL.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so body must live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Called after the options above, so the hook can override them.
  if (config_.configureHandle) config_.configureHandle(curl);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A refused batch (4xx other than throttling) would be refused again: it is dropped.
  if (rc != CURLE_OK) return false;
  return !(status == 408 || status == 429 || status >= 500);
}

}  // namespace renovo::cloud
