/*
 * Turns events and exceptions into JSON envelopes and posts them in batches from a worker thread.
 * A TelemetrySender asks the server for consent, builds the item on the calling thread and hands
 * it to the one Channel the process shares; Loop later takes it from the queue and Post sends it.
 * TelemetrySender::New must succeed first, since it creates that channel and fixes its key.
 * Channel's mutex_ guards the queue and flags and is released during network calls, so senders
 * don't wait for a post. Closing is final: items sent afterwards are dropped.
 */
#include "keyfold/internal/telemetry/telemetry.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace keyfold::telemetry {

using json = nlohmann::ordered_json;

// Production leaves the switch for the shared return, so a value outside the enumerators also
// reads as "Production". InstrumentationKey falls through in the same way.
std::string EnvironmentName(DeploymentEnvironment environment) {
  switch (environment) {
    case DeploymentEnvironment::Test:
      return "Test";
    case DeploymentEnvironment::Development:
      return "Development";
    case DeploymentEnvironment::Production:
      break;
  }
  return "Production";
}

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::string InstrumentationKey(DeploymentEnvironment environment) {
  switch (environment) {
    case DeploymentEnvironment::Test:
      return EnvOr(kTestKeyVariable, "9b37d2c5-6f0e-4a1b-8c7d-3e2f1a0b9c86");
    case DeploymentEnvironment::Development:
      return EnvOr(kDevelopmentKeyVariable, "5a2c7e1b-8d3f-4b69-a0e4-2f7c6b1d3e58");
    case DeploymentEnvironment::Production:
      break;
  }
  return EnvOr(kProductionKeyVariable, "1d8f4a6e-2b9c-4e70-b5a3-6c1e9f2d7b04");
}

std::string IngestionUrl() {
  return EnvOr(kEndpointVariable, "https://dc.services.visualstudio.com/v2/track");
}

namespace {

// RFC 3339 in UTC with seven fraction digits, the envelope's time form.
std::string EnvelopeTime(std::chrono::system_clock::time_point t) {
  // The time is split into whole seconds and a rest in 100 ns steps. For 1,234,567,800 ns after
  // the epoch, seconds is 1 and the rest 234,567,800 / 100 = 2345678, giving
  // "1970-01-01T00:00:01.2345678Z". The padding to seven digits keeps leading zeros of small
  // fractions.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto seconds = std::chrono::sys_seconds(std::chrono::seconds(ticks / 1'000'000'000));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:07d}Z", seconds, (ticks % 1'000'000'000) / 100);
}

json Envelope(const std::string& key, const Settings& settings, const std::string& kind, json data,
              std::chrono::system_clock::time_point now) {
  // The dashes are dropped for the envelope name alone; iKey keeps the key as given. A key "ab-cd"
  // and kind "Event" give the name "Microsoft.ApplicationInsights.abcd.Event".
  std::string compactKey;
  for (char c : key)
    if (c != '-') compactKey += c;
  json envelope;
  envelope["name"] = "Microsoft.ApplicationInsights." + compactKey + "." + kind;
  envelope["time"] = EnvelopeTime(now);
  envelope["sampleRate"] = 100.0;
  envelope["iKey"] = key;
  envelope["tags"] = json{{"ai.session.id", settings.SessionId},
                          {"ai.user.id", settings.UserId},
                          {"ai.application.ver", settings.Version}};
  envelope["data"] = std::move(data);
  return envelope;
}

// Texts such as a child's standard error may hold bytes that are not UTF-8; they become U+FFFD.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Given properties never replace one already set.
json PropertiesObject(const std::vector<std::pair<std::string, std::string>>& properties) {
  json object = json::object();
  for (const auto& [k, v] : properties)
    if (!object.contains(k)) object[k] = v;
  return object;
}

}  // namespace

Item MakeEventItem(const std::string& key, const Settings& settings, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& properties,
                   std::chrono::system_clock::time_point now) {
  json data{{"baseType", "EventData"},
            {"baseData", json{{"ver", 2}, {"name", name}, {"properties", PropertiesObject(properties)}}}};
  return {Dump(Envelope(key, settings, "Event", std::move(data), now))};
}

// Takes at most 64 addresses, so a deeper stack loses its outermost frames. The loop starts at 1
// to leave out this function, and level is shifted to begin at 0.
std::vector<StackFrame> CaptureStack() {
  void* addresses[64];
  int count = ::backtrace(addresses, 64);
  // backtrace_symbols returns one malloc'ed block holding both the pointers and their texts, so a
  // single free releases it all. It may return null, in which case the raw address stands in for
  // the text.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
  std::vector<StackFrame> frames;
  for (int i = 1; i < count; ++i) {
    // "binary(symbol+offset) [address]"
    std::string text = symbols ? symbols.get()[i] : fmt::format("{}", addresses[i]);
    StackFrame frame;
    frame.level = i - 1;
    // "app(run+0x1d) [0x4005]" gives assembly "app" and method "run+0x1d". Without an opening
    // parenthesis the whole text becomes the assembly and method stays empty.
    auto open = text.find('(');
    auto close = text.find(')', open == std::string::npos ? 0 : open);
    frame.assembly = text.substr(0, open);
    if (open != std::string::npos && close != std::string::npos)
      frame.method = text.substr(open + 1, close - open - 1);
    // A frame without a symbol name reads "app(+0x1d)" or "app()"; its address is used as the
    // method instead.
    if (frame.method.empty() || frame.method.front() == '+') frame.method = fmt::format("{}", addresses[i]);
    frames.push_back(std::move(frame));
  }
  return frames;
}

Item MakeExceptionItem(const std::string& key, const Settings& settings, const std::string& problem,
                       const std::vector<std::pair<std::string, std::string>>& properties,
                       const std::vector<StackFrame>& stack, std::chrono::system_clock::time_point now) {
  json parsedStack = json::array();
  for (const auto& f : stack)
    parsedStack.push_back(json{{"level", f.level}, {"method", f.method}, {"assembly", f.assembly}});
  json exception{{"id", 1},
                 {"outerId", 0},
                 {"typeName", "Crash"},
                 {"message", problem},
                 {"hasFullStack", !stack.empty()},
                 {"parsedStack", std::move(parsedStack)}};
  json data{{"baseType", "ExceptionData"},
            {"baseData", json{{"ver", 2},
                              {"exceptions", json::array({exception})},
                              {"severityLevel", 3},
                              {"properties", PropertiesObject(properties)}}}};
  return {Dump(Envelope(key, settings, "Exception", std::move(data), now))};
}

Channel::Channel(Options options, logging::Logger log) : options_(std::move(options)), log_(std::move(log)) {
  // The thread starts in the body, once all members are initialized, because Loop uses them at
  // once.
  worker_ = std::thread([this] { Loop(); });
}

// Stops without sending what is still queued; call Close first to submit it. The lock must be
// released before join, as Loop needs it to see stopped_ and return. A post already running is
// waited for.
Channel::~Channel() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    stopped_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Channel::Send(Item item) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  queue_.push_back(std::move(item));
  // Below a full batch the worker is left asleep, and the item goes out with the next interval,
  // flush or close.
  if (queue_.size() >= options_.maxBatchSize) wake_.notify_all();
}

void Channel::Flush() {
  {
    std::lock_guard lock(mutex_);
    // The flag keeps the request when the worker is busy posting and would miss the notification.
    flushAsked_ = true;
  }
  wake_.notify_all();
}

bool Channel::Close(std::chrono::milliseconds retryTime, std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  // Only the first call sets the retry deadline; a repeated call cannot extend it.
  if (!closing_) {
    closing_ = true;
    flushAsked_ = true;
    retryUntil_ = std::chrono::steady_clock::now() + retryTime;
  }
  wake_.notify_all();
  // Waiting releases mutex_, which lets Loop work through the queue. Items leave the queue only
  // after their post is settled, so an empty queue also means no batch is in flight. stopped_ ends
  // the wait when Loop runs out of retry time.
  drained_.wait_for(lock, maxWait, [this] { return queue_.empty() || stopped_; });
  bool submitted = queue_.empty();
  stopped_ = true;  // whatever is left is dropped
  wake_.notify_all();
  return submitted;
}

// Holds mutex_ except while waiting or posting. Each round of the outer loop waits for a reason to
// send, then the inner loop empties the queue batch by batch.
void Channel::Loop() {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  auto nextSend = clock::now() + options_.maxBatchInterval;
  std::chrono::milliseconds retryDelay{250};
  while (!stopped_) {
    wake_.wait_until(lock, nextSend, [&] {
      return stopped_ || flushAsked_ || queue_.size() >= options_.maxBatchSize || clock::now() >= nextSend;
    });
    if (stopped_) break;
    // Cleared before sending, so a flush asked for during a post stays set and starts another
    // round.
    flushAsked_ = false;
    nextSend = clock::now() + options_.maxBatchInterval;
    while (!queue_.empty() && !stopped_) {
      // With the default limit, 2500 queued items go out as batches of 1024, 1024 and 452.
      std::size_t n = std::min(queue_.size(), options_.maxBatchSize);
      // The batch is a copy and the originals stay queued, so a failed post loses nothing.
      std::vector<Item> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      bool sent = Post(batch);
      lock.lock();
      if (sent) {
        // The first n items are still the ones posted: Send only appends, and nothing but this
        // line removes items. The iterators are taken anew because appending to a deque
        // invalidates them.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        retryDelay = std::chrono::milliseconds(250);
        continue;
      }
      // The deadline is checked only after a failed post, so at least one attempt is made for a
      // queued batch even with a retry time of zero, unless stopped_ is set first.
      if (closing_ && clock::now() >= retryUntil_) {
        stopped_ = true;  // out of retry time
        break;
      }
      if (closing_) {
        // The pause between retries grows 250, 500, 1000, 2000 ms and then stays at 2000. Only
        // stopped_ cuts it short; a flush does not.
        wake_.wait_for(lock, retryDelay, [this] { return stopped_; });
        retryDelay = std::min(retryDelay * 2, std::chrono::milliseconds(2000));
        continue;
      }
      break;  // tried again at the next interval
    }
    if (queue_.empty()) drained_.notify_all();
  }
  // Wakes a waiting Close also when items are left over, since the loop has ended and will not
  // empty the queue.
  drained_.notify_all();
}

namespace {

// Without a write function libcurl would print the response to standard output. Returning the full
// size tells it the data was consumed; a smaller number would abort the transfer.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

// Returns true when the batch is settled and may leave the queue, false when it should be tried
// again. Called without mutex_, so it reads only the batch, options_ and log_, which stay
// unchanged after construction.
bool Channel::Post(const std::vector<Item>& batch) {
  std::string body = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ",";
    body += batch[i].json;
  }
  body += "]";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-json-stream");
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy these bytes, so body must live until the transfer is done. The size is
  // passed separately, so it need not search for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  // Sets the lowest accepted version, not the only one.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  std::string proxy;  // direct unless the proxy choice names one
  if (options_.proxy) {
    // Asked again for every post, so a changed proxy choice takes effect with the next batch. An
    // error from it means a direct connection, as nullopt does.
    auto chosen = options_.proxy(options_.url);
    if (chosen.ok() && chosen.value()) proxy = **chosen;
  }
  // Set even when empty, which stops libcurl from taking a proxy from the environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    log_.Debug(fmt::format("telemetry submission failed: {}", curl_easy_strerror(code)));
    return false;
  }
  // Statuses the ingestion service asks to retry; anything else is final.
  bool retry = status == 408 || status == 429 || status == 500 || status == 503;
  if (status != 200 && status != 206) log_.Debug(fmt::format("telemetry submission answered {}", status));
  return !retry;
}

namespace {

struct ProcessChannel {
  std::mutex mutex;
  std::unique_ptr<Channel> channel;
  std::string key;
};

// The object is never deleted, so no destructor joins the worker at exit. Items still queued then
// are lost unless Close was called.
ProcessChannel& TheChannel() {
  static ProcessChannel* channel = new ProcessChannel();  // lives until the process ends
  return *channel;
}

std::vector<std::pair<std::string, std::string>> Ordered(const Properties& properties) {
  return {properties.begin(), properties.end()};
}

}  // namespace

// Fails before touching the shared channel when the settings can't be read or the environment is
// unknown. The names are matched exactly, and the test environment is "Testing" here although
// EnvironmentName writes "Test".
util::Result<std::shared_ptr<TelemetrySender>> TelemetrySender::New(const std::string& version,
                                                                    std::shared_ptr<TelemetryApi> api,
                                                                    ProxyChoice proxy, logging::Logger log) {
  auto server = api->GetServerTelemetrySettings();
  if (!server.ok()) return server.error();
  Settings settings;
  const std::string& environment = server->DeploymentEnvironment;
  if (environment == "Testing") {
    settings.Environment = DeploymentEnvironment::Test;
  } else if (environment == "Production") {
    settings.Environment = DeploymentEnvironment::Production;
  } else if (environment == "Development") {
    settings.Environment = DeploymentEnvironment::Development;
  } else {
    return util::Errorf("unknown deployment environment: '{}'", environment);
  }
  settings.SessionId = server->SessionId;
  settings.UserId = server->UserId;
  settings.Version = version;

  auto& process = TheChannel();
  {
    std::lock_guard lock(process.mutex);
    // The first sender decides the key, URL, proxy choice and channel logger for the whole
    // process. Later senders share them even if their environment differs, but tag items with
    // their own session, user and version.
    if (!process.channel) {
      process.key = InstrumentationKey(settings.Environment);
      process.channel = std::make_unique<Channel>(Channel::Options{IngestionUrl(), std::move(proxy)}, log);
    }
  }
  return std::shared_ptr<TelemetrySender>(
      new TelemetrySender(std::move(settings), std::move(api), std::move(log)));
}

// Asks the server on each call, so a changed consent applies to the next item. An error counts as
// no consent.
bool TelemetrySender::MayShareAnonymousData() {
  auto server = api_->GetServerTelemetrySettings();
  if (!server.ok()) {
    log_.Warn(fmt::format("failed to get telemetry settings {}", server.error().Text()));
    return false;
  }
  return server->MayShareAnonymousData;
}

void TelemetrySender::SendEvent(const std::string& category, const std::string& eventLabel,
                                const Properties& properties) {
  if (!MayShareAnonymousData()) return;
  auto ordered = Ordered(properties);
  // Put first because PropertiesObject keeps the first of equal names: a caller's own "EventLabel"
  // cannot replace this one.
  ordered.insert(ordered.begin(), {"EventLabel", eventLabel});
  auto& process = TheChannel();
  std::lock_guard lock(process.mutex);
  // The channel is never null here: a sender is created only by New, which makes the channel
  // beforehand.
  process.channel->Send(
      MakeEventItem(process.key, settings_, category, ordered, std::chrono::system_clock::now()));
}

void TelemetrySender::TrackException(const std::string& problem, const Properties& properties) {
  if (!MayShareAnonymousData()) return;
  auto& process = TheChannel();
  std::lock_guard lock(process.mutex);
  // The stack is captured here on the reporting thread; the worker's stack would say nothing about
  // the problem.
  process.channel->Send(MakeExceptionItem(process.key, settings_, problem, Ordered(properties),
                                          CaptureStack(), std::chrono::system_clock::now()));
}

void TelemetrySender::Close() {
  auto& process = TheChannel();
  std::lock_guard lock(process.mutex);
  if (!process.channel) return;
  process.channel->Flush();
  // With the default of 10 seconds, failed posts are retried for 10 and the wait ends after 30 at
  // most. The difference leaves room for a post begun near the deadline, which may itself run for
  // 10 seconds.
  process.channel->Close(settings_.ShutdownTime, settings_.ShutdownTime * 3);
}

}  // namespace keyfold::telemetry
