/*
 * Sends JSON requests to the HTTPS API on the local machine and recognises the server by its
 * pinned public key. NewApiCaller loads settings and certificate once and keeps one caller for the
 * process; Make derives the pin and the Authorization value that this caller reuses. Post and Get
 * build the URL and pass through Do, which wraps the libcurl transport in the authorization and
 * tracing layers. Transport failures come back as errors, whereas an HTTP status of any value
 * counts as a response that the caller must check. The helpers at the end produce the JSON text
 * and the time format of the request bodies.
 */
#include "keyfold/internal/vqs/api_caller.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <ctime>
#include <mutex>

namespace keyfold::vqs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxResponseBody = 1 << 20;

// Base64 turns each started group of 3 bytes into 4 characters: a 32-byte digest gives 4 * (34 /
// 3) = 44. EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own
// terminator, and leaves it out of the returned length.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The pin of a certificate's SubjectPublicKeyInfo in libcurl's form.
util::Result<std::string> PublicKeyPin(X509* certificate) {
  // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which is why OPENSSL_free must
  // release it.
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return util::Error("could not read the certificate's public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the encoded public key and not the certificate, so a renewed certificate with
  // the same key keeps its pin.
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  return "sha256//" + Base64(digest, sizeof digest);
}

// Owns the handle and the header list, so the early returns in SendPinned release both. libcurl
// does not copy the list, which therefore has to live until the transfer ends.
struct CurlEasy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlEasy() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

// libcurl may deliver the body in several pieces, and a return value other than the piece's size
// aborts the transfer. The check comes before the append, so a body of exactly 1048576 bytes
// passes and one more byte fails.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxResponseBody) return 0;  // the transfer fails
  body->append(data, size * count);
  return size * count;
}

// Receives one header line per call. "HTTP/1.1 200 OK" stores the status "200 OK"; a line with a
// colon is split at the first one, so colons in the value survive. The blank line that ends the
// headers has no colon and is skipped.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<net::IncomingResponse*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    response->headers.clear();  // a new status line (after 100 Continue)
    size_t space = line.find(' ');
    response->status = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response->headers.emplace_back(net::CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// The TLS transport: one connection per request, the pin instead of chain
// and host-name checks, never a proxy.
util::Result<net::IncomingResponse> SendPinned(const net::OutgoingRequest& request, const std::string& pin,
                                               Clock::time_point deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The largest time point means no deadline. Less than one millisecond left truncates to 0 and
  // must be refused here, because libcurl reads a timeout of 0 as no limit.
  if (deadline != Clock::time_point::max() && remaining.count() <= 0)
    return util::Errorf("{} \"{}\": context deadline exceeded", request.method, request.url);
  CurlEasy curl;
  if (!curl.handle) return util::Error("could not create an HTTP client");
  net::IncomingResponse response;
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Plain HTTP has no server key to compare with the pin, so other schemes are refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // libcurl compares this pin even with the two checks above turned off and drops the connection
  // on a mismatch. It is the one thing here that identifies the server.
  curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  if (deadline != Clock::time_point::max())
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl would add a form Content-Type and an Expect header; send neither.
    curl.headers = curl_slist_append(curl.headers, "Content-Type:");
    curl.headers = curl_slist_append(curl.headers, "Expect:");
  } else if (request.method != "GET") {
    // Replaces just the method name; the body is not sent on this path. GET needs no option
    // because it is libcurl's default.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& [name, value] : request.headers)
    curl.headers = curl_slist_append(curl.headers, (name + ": " + value).c_str());
  // Set after the last append, since the first append to an empty list creates its head.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
    // Gives a timeout during the transfer the same wording as a deadline that had passed before it
    // began.
    if (code == CURLE_OPERATION_TIMEDOUT) reason = "context deadline exceeded";
    return util::Errorf("{} \"{}\": {}", request.method, request.url, reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = static_cast<int>(status);
  return response;
}

// Guards processCaller, which stays empty until a caller has been created successfully.
std::mutex callerMu;
std::shared_ptr<DefaultApiCaller> processCaller;

}  // namespace

CallContext CallContext::WithTimeout(std::chrono::milliseconds timeout, opentelemetry::Context trace) {
  return CallContext{Clock::now() + timeout, std::move(trace)};
}

util::Result<std::shared_ptr<DefaultApiCaller>> DefaultApiCaller::Make(
    const ApiSettings& settings, const certificates::Certificate& certificate, logging::Logger logger) {
  static std::once_flag curlReady;
  // Global initialisation must precede the first handle, and call_once keeps concurrent callers
  // from running it twice.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!certificate) return util::Error("no certificate to pin");
  if (settings.ApiPort <= 0 || settings.ApiPort > 65535)
    return util::Errorf("invalid API port {}", settings.ApiPort);
  auto pin = PublicKeyPin(certificate.get());
  if (!pin) return pin.error();
  // Basic authentication encodes "user:password"; here the user name is empty, so a key "abc"
  // becomes ":abc" and then "OmFiYw==".
  const std::string credentials = ":" + settings.ApiKey;
  std::string authorization =
      "Basic " + Base64(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size());
  return std::shared_ptr<DefaultApiCaller>(
      new DefaultApiCaller(fmt::format("https://127.0.0.1:{}", settings.ApiPort), std::move(authorization),
                           std::move(*pin), std::move(logger)));
}

// Takes the request by value because the layers add headers to it. Control runs from the tracing
// layer through the authorization layer to SendPinned, so the API key is added after tracing has
// received the request.
util::Result<net::IncomingResponse> DefaultApiCaller::Do(const CallContext& context,
                                                         net::OutgoingRequest request) const {
  opentelemetry::RoundTripper tlsTransport = [this, deadline = context.deadline](net::OutgoingRequest& r) {
    return SendPinned(r, pin_, deadline);
  };
  // AddHeaderTransport: the API key on every request.
  opentelemetry::RoundTripper withAuthorization = [this,
                                                   next = std::move(tlsTransport)](net::OutgoingRequest& r) {
    r.headers.emplace_back("Authorization", authorization_);
    return next(r);
  };
  auto transport = opentelemetry::InstrumentTransport(std::move(withAuthorization));
  opentelemetry::ScopedContext scope(context.trace);
  return transport(request);
}

util::Result<net::IncomingResponse> DefaultApiCaller::Post(const CallContext& context,
                                                           std::string_view methodPath,
                                                           const nlohmann::ordered_json& value) const {
  // Encoding comes first, so a value that cannot be encoded fails without a connection.
  auto body = EncodeJson(value);
  if (!body) return body.error();
  return Do(context, net::OutgoingRequest{
                         "POST", fmt::format("{}/Vqs/Api/{}", baseUrl_, methodPath), {}, std::move(*body)});
}

util::Result<net::IncomingResponse> DefaultApiCaller::Get(const CallContext& context,
                                                          std::string_view methodPath) const {
  return Do(context, net::OutgoingRequest{"GET", fmt::format("{}/Vqs/Api/{}", baseUrl_, methodPath), {}, ""});
}

util::Result<std::shared_ptr<DefaultApiCaller>> NewApiCaller(const logging::Logger& logger) {
  // Held during the whole set-up, so concurrent first calls load the settings and certificate
  // once. A failure stores nothing and the next call tries again; after a success, later loggers
  // and changed settings have no effect.
  std::lock_guard lock(callerMu);
  if (processCaller) return processCaller;
  auto settings = ReadApiSettings();
  if (!settings) return settings.error();
  auto certificate = certificates::LoadX509Certificate(settings->CertificatePath);
  if (!certificate) return certificate.error();
  auto caller = DefaultApiCaller::Make(*settings, *certificate, logger);
  if (!caller) return caller.error();
  processCaller = *caller;
  return processCaller;
}

util::Result<std::string> EncodeJson(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // Writes compact text and leaves non-ASCII characters as UTF-8. The strict handler throws on
    // invalid UTF-8, which becomes the returned error.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return util::Errorf("json: {}", e.what());
  }
  // These characters only occur inside strings, where escapes mean the same.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

// Formats UTC time with seven decimals, in units of 100 nanoseconds: 1.25 seconds after the epoch
// gives "1970-01-01 00:00:01.2500000". Rounding down with floor keeps the fraction from going
// negative for times before 1970.
std::string OccurrenceTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count() / 100;
  const std::time_t unixSeconds = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&unixSeconds, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:07d}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ticks);
}

}  // namespace keyfold::vqs
