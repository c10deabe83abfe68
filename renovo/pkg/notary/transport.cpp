/*
 * Fetches repository metadata over HTTPS and obtains the tokens the server asks for. TokenAuth
 * pings the server, records the challenges of the answer in a ChallengeManager and builds two
 * Authorizers that share it, each with a TokenHandler of its own. A later
 * AuthRoundTripper::RoundTrip adds the agent id and tries these in turn through GETWithRetry; an
 * Authorizer looks up the endpoint's challenges, has its TokenHandler supply a token and sends by
 * CurlGet. The ping must come first, since requests are authorised only from challenges already
 * recorded. Locks guard the recorded challenges and the cached tokens.
 */
#include "renovo/pkg/notary/transport.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::notary {

const errors::Kind kUnknownAuthority{"UnknownAuthority"};
// GETWithRetry looks for this kind to give up at once instead of retrying.
const errors::Kind kBodyTooLarge{"BodyTooLarge"};

namespace {

using errors::Error;
using errors::Result;

constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init may not be thread-safe, so concurrent first callers wait here until one of
  // them has finished it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Body {
  std::string* out;
  int64_t limit;
  // Tells a stop caused by the size limit from other failed transfers, as libcurl reports only a
  // write error.
  bool overflow = false;
};

// Returning fewer bytes than offered makes libcurl abort the transfer. A body of exactly the limit
// passes: with limit 10 and 8 bytes held, 2 more are taken, while 3 more are refused whole and set
// overflow.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (static_cast<int64_t>(body->out->size() + n) > body->limit) {
    body->overflow = true;
    return 0;
  }
  body->out->append(data, n);
  return n;
}

// libcurl calls this once per header line, status line and closing blank line included; those
// normally have no colon and add nothing. Values lose surrounding blanks and the line end, and a
// value of blanks alone becomes empty.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    headers->emplace_back(line.substr(0, colon),
                          first == std::string::npos ? std::string() : value.substr(first, last - first + 1));
  }
  return size * count;
}

// Covers the OpenSSL results for a chain that leads to no trusted root. Other failures, such as an
// expired certificate, stay ordinary transport errors.
bool IsUnknownAuthority(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// Parses with libcurl's own URL parser, so checks made here see the URL as the transfer will. The
// text in why is set only on failure. A URL without a scheme is refused because no guessing flag
// is passed.
std::optional<UrlParts> SplitUrl(const std::string& url, std::string* why) {
  CURLU* u = curl_url();
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // Does nothing once parsing has failed, so control still reaches the cleanup below. libcurl
  // allocates each part, and it is released here after copying.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (rc == CURLUE_OK && curl_url_get(u, part, &value, flags) == CURLUE_OK) {
      out = value;
      curl_free(value);
    }
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  get(CURLUPART_PATH, parts.path, 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    *why = curl_url_strerror(rc);
    return std::nullopt;
  }
  parts.scheme = Lower(parts.scheme);
  parts.host = Lower(parts.host);
  return parts;
}

// Builds the key for recorded challenges. The default port is filled in and letter case levelled,
// so an https URL without a port and one naming 443 share a key. An unparsable URL gives an empty
// string.
std::string Endpoint(const std::string& url) {
  std::string why;
  const auto parts = SplitUrl(url, &why);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->port : std::string();
}

// path.Join(path, "v2") in the cleaned form: no doubled or trailing slash.
std::string JoinV2(const std::string& path) {
  std::string out;
  size_t i = 0;
  // Each round skips a run of slashes and copies one segment: "//a//b/" becomes "/a/b/v2", and "/"
  // or an empty path becomes "/v2".
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out += "/" + path.substr(start, i - start);
  }
  return out + "/v2";
}

}  // namespace

// Repeated headers each give an entry, in the order received, which matters for WWW-Authenticate
// since a server may send one per scheme.
std::vector<std::string> Response::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  const std::string wanted = Lower(name);
  for (const auto& [n, v] : headers) {
    if (Lower(n) == wanted) out.push_back(v);
  }
  return out;
}

// Only a failed transfer is an error here; a 404 or 503 comes back as a Response, and judging the
// status is left to the callers.
Result<Response> CurlGet(const TransportSettings& settings, const Request& request) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return errors::New("failed to create an HTTP handle");
  CURL* h = handle.get();
  Response response;
  // A request limit of zero or less falls back to the transport's limit.
  const int64_t limit = request.maxBodyBytes > 0 ? request.maxBodyBytes : settings.maxBodyBytes;
  Body body{&response.body, limit};
  char errorText[CURL_ERROR_SIZE] = {0};
  // curl_slist_append copies each string, so the temporaries may go, but the list itself has to
  // live until the transfer ends; headerList sees to that and frees it on every return.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a multi-threaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A 3xx comes back as the answer, so the agent id and Authorization headers are not carried on
  // to the redirect's host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kCipherSuites);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.requestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl takes whole seconds: 30000 ms gives 30, while 500 ms would divide to 0 and is raised
  // to 1.
  const long keepAliveSeconds = std::max<long>(1, static_cast<long>(settings.keepAlive.count() / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_blob ca{};
  if (settings.caPem) {
    // The cast is needed only because curl_blob has a non-const pointer; with CURL_BLOB_COPY
    // libcurl works on its own copy.
    ca.data = const_cast<char*>(settings.caPem->data());
    ca.len = settings.caPem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, hence the fallback to the generic text.
    const std::string detail = errorText[0] != 0 ? errorText : curl_easy_strerror(rc);
    // Tested before the other causes, because the return code here is just the write error that
    // OnBody provoked.
    if (body.overflow) {
      return errors::WrapKind(
          kBodyTooLarge, "",
          errors::Errorf("Get \"%s\": response body exceeds %d bytes", request.url, limit));
    }
    long verify = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    // Both conditions are needed: the curl code also covers a host name mismatch, for which the
    // chain result names no missing authority.
    if (rc == CURLE_PEER_FAILED_VERIFICATION && IsUnknownAuthority(verify)) {
      return errors::WrapKind(kUnknownAuthority, "",
                              errors::Errorf("Get \"%s\": x509: certificate signed by unknown authority (%s)",
                                             request.url, detail));
    }
    return errors::Errorf("Get \"%s\": %s", request.url, detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Each attempt either returns or records its failure and sleeps, the last attempt included, so
// five failures with the default policy wait 1+2+4+8+16 = 31 s in all. When attempts run out, a
// retried status such as 503 comes back as an error, not as a Response. The policy needs at least
// one attempt for anything to be sent.
Result<Response> GETWithRetry(const Send& send, const Request& request, const RetryPolicy& policy) {
  Error last;
  auto wait = [&](int attempt) {
    // The default minimum gives 1 s for attempt 0 and 16 s for attempt 4; attempt 5 would give 32
    // s and is cut to the maximum. Capping the shift at 30 keeps the product within 64 bits for
    // long policies.
    auto d = policy.minBackoff * (int64_t{1} << std::min(attempt, 30));
    return std::min<std::chrono::milliseconds>(d, policy.maxBackoff);
  };
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    auto response = send(request);
    const auto pause = wait(attempt);
    const double seconds = std::chrono::duration<double>(pause).count();
    // An oversized answer would be just as large again.
    if (!response.ok() && errors::Is(response.error(), kBodyTooLarge)) return response.error();
    if (!response.ok()) {
      log::Infof("error when sending request to: %s, err: %s, retrying in %fs: ", request.url,
                 response.error().Text(), seconds);
      last = response.error();
    } else if (const long s = response->status; s == 408 || s == 502 || s == 503 || s == 504) {
      log::Warnf("received status code %d when sending request to: %s, retrying in %fs", s, request.url,
                 seconds);
      last = errors::Errorf("received statuscode %d when sending request to notary backend", s);
    } else {
      return response;
    }
    std::this_thread::sleep_for(pause);
  }
  return last;
}

Error AddAgentIDHeader(Request& request, const AgentIDSource& getAgentID) {
  // Calling an empty std::function would throw, so a missing source becomes an ordinary error. On
  // either failure the request is left unchanged, and both callers stop before sending.
  auto id = getAgentID ? getAgentID() : Result<std::string>(errors::New("no agent id source"));
  if (!id.ok()) {
    log::Errorf("could not get agentID, err: %s", id.error().Text());
    return id.error();
  }
  request.AddHeader(kAgentIDHeader, *id);
  return {};
}

// Reads one scheme and its key=value list, giving at most one challenge per header value: Bearer
// realm="r",service="s" yields scheme "bearer" with realm r and service s. Scheme and keys are
// lowered, values keep their case.
std::vector<Challenge> ParseChallenges(const std::string& header) {
  std::vector<Challenge> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
  };
  auto token = [&] {
    const size_t start = i;
    while (i < header.size() && header[i] != ' ' && header[i] != '\t' && header[i] != '=' && header[i] != ',')
      ++i;
    return header.substr(start, i - start);
  };
  skipSpace();
  std::string scheme = token();
  if (scheme.empty()) return out;
  Challenge challenge{Lower(scheme), {}};
  while (i < header.size()) {
    skipSpace();
    // Separators are skipped one by one, so doubled or trailing commas do no harm.
    if (i < header.size() && header[i] == ',') {
      ++i;
      continue;
    }
    std::string key = Lower(token());
    skipSpace();
    // A word without "=" ends the list, as when a second scheme follows in the same value; the
    // parameters read so far are kept.
    if (key.empty() || i >= header.size() || header[i] != '=') break;
    ++i;
    skipSpace();
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      // Commas and blanks inside quotes belong to the value, and a backslash is dropped in favour
      // of the character after it.
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value.push_back(header[i++]);
      }
      // Steps over the closing quote. If it is missing, i ends one past the size, which the bounds
      // checks still treat as the end.
      ++i;
    } else {
      value = token();
    }
    challenge.params[key] = value;
  }
  out.push_back(std::move(challenge));
  return out;
}

Error ChallengeManager::AddResponse(const std::string& url, const Response& response) {
  const std::string endpoint = Endpoint(url);
  if (endpoint.empty()) return errors::New("cannot record challenges for " + url);
  std::vector<Challenge> found;
  for (const auto& value : response.HeaderValues("WWW-Authenticate")) {
    for (auto& c : ParseChallenges(value)) found.push_back(std::move(c));
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces what was recorded for the endpoint. An answer without challenges stores an empty
  // list, and requests then go out without authorisation.
  byEndpoint_[endpoint] = std::move(found);
  return {};
}

// Returns a copy, so callers can walk it without the lock. An unparsable URL finds nothing,
// because AddResponse refuses the empty key.
std::vector<Challenge> ChallengeManager::For(const std::string& url) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = byEndpoint_.find(Endpoint(url));
  return it == byEndpoint_.end() ? std::vector<Challenge>{} : it->second;
}

TokenHandler::TokenHandler(Send tokenTransport, std::string collection)
    : transport_(std::move(tokenTransport)), scope_("repository:" + collection + ":pull") {}

// Answers from the cache or asks the realm, and keeps a fetched token for the handler's lifetime.
// Its errors pass through Authorizer::RoundTrip into GETWithRetry, so even a 401 from the token
// server is retried like a transport error.
Result<std::string> TokenHandler::Token(const Challenge& challenge) {
  const auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end() || realm->second.empty())
    return errors::New("no realm specified for token auth challenge");
  std::string why;
  const auto parts = SplitUrl(realm->second, &why);
  if (!parts || parts->scheme != "https") {
    return errors::Errorf("invalid token auth challenge realm: %s", realm->second);
  }
  const auto service = challenge.params.count("service") ? challenge.params.at("service") : std::string();
  // The line breaks keep neighbouring parts apart; without them "ab" with "c" and "a" with "bc"
  // would share a key.
  const std::string cacheKey = realm->second + "\n" + service + "\n" + scope_;
  {
    // Held for the lookup only. The mutex is not recursive and is taken again after the fetch, and
    // holding it meanwhile would block other threads on the network. Two threads may both miss and
    // fetch; the later token is then kept.
    std::lock_guard<std::mutex> guard(lock_);
    if (const auto known = tokens_.find(cacheKey); known != tokens_.end()) return known->second;
  }
  auto escape = [](const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
  };
  Request request;
  // A realm that already has a query is extended with "&". The scope is escaped, so
  // "repository:a:pull" is sent as "repository%3Aa%3Apull".
  request.url = realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&") +
                (service.empty() ? "" : "service=" + escape(service) + "&") + "scope=" + escape(scope_);
  auto response = transport_(request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return errors::Errorf("token auth attempt for registry: %s request failed with status: %d", realm->second,
                          response->status);
  }
  // Parses without exceptions: malformed JSON gives a value that is no object, and the empty token
  // is reported below.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  std::string token;
  if (body.is_object()) {
    // The order decides: access_token is used only when token is absent, empty or not a string.
    for (const char* name : {"token", "access_token"}) {
      if (body.contains(name) && body[name].is_string() && !body[name].get<std::string>().empty()) {
        token = body[name].get<std::string>();
        break;
      }
    }
  }
  if (token.empty()) return errors::New("token auth response holds no token");
  std::lock_guard<std::mutex> guard(lock_);
  tokens_[cacheKey] = token;
  return token;
}

Authorizer::Authorizer(Send base, std::shared_ptr<ChallengeManager> challenges,
                       std::shared_ptr<TokenHandler> bearer, bool basic)
    : base_(std::move(base)), challenges_(std::move(challenges)), bearer_(std::move(bearer)), basic_(basic) {}

Result<Response> Authorizer::RoundTrip(const Request& request) {
  // The header goes on a copy because GETWithRetry passes the same request for each attempt;
  // otherwise Authorization headers would pile up.
  Request authorised = request;
  // The first challenge this object can handle ends the search. If Basic precedes Bearer, an
  // Authorizer with basic_ set sends no header, while one without it goes on to the Bearer
  // challenge.
  for (const auto& challenge : challenges_->For(request.url)) {
    if (challenge.scheme == "bearer" && bearer_) {
      auto token = bearer_->Token(challenge);
      if (!token.ok()) return token.error();
      authorised.AddHeader("Authorization", "Bearer " + *token);
      break;
    }
    // The credential store is empty, so a Basic challenge gets no header.
    if (challenge.scheme == "basic" && basic_) break;
  }
  return base_(authorised);
}

AuthRoundTripper::AuthRoundTripper(std::vector<std::shared_ptr<Authorizer>> trippers, AgentIDSource agentID,
                                   RetryPolicy retry)
    : trippers_(std::move(trippers)), agentID_(std::move(agentID)), retry_(retry) {}

Result<Response> AuthRoundTripper::RoundTrip(Request request) const {
  // The id is read once per call, so all attempts and authorisers below send the same one.
  if (auto err = AddAgentIDHeader(request, agentID_); !err.ok()) return err;
  Result<Response> last = errors::New("no authorising transport");
  for (const auto& tripper : trippers_) {
    // Each authoriser gets a fresh set of attempts. A 401 is not a retried status, so it returns
    // at once and moves on to the next; from the last authoriser it reaches the caller as a
    // Response.
    last = GETWithRetry([&](const Request& r) { return tripper->RoundTrip(r); }, request, retry_);
    if (!last.ok() || last->status != 401) return last;
  }
  return last;
}

Result<std::shared_ptr<AuthRoundTripper>> TokenAuth(const std::string& serverURL,
                                                    const std::string& collection,
                                                    const TokenAuthOptions& options) {
  if (serverURL.find("://") == std::string::npos) {
    return errors::Errorf("trust server url has to be in the form of http(s)://URL:PORT. Got: %s", serverURL);
  }
  std::string why;
  const auto parts = SplitUrl(serverURL, &why);
  if (!parts) return errors::Errorf("could not parse remote trust server url (%s): %s", serverURL, why);
  if (parts->scheme != "https")
    return errors::Errorf("trust server url has to use https. Got: %s", serverURL);
  const TransportSettings base = options.transport;
  // Captures the settings by value, since the function outlives the options passed in.
  Send baseSend = [base](const Request& r) { return CurlGet(base, r); };

  TransportSettings pingSettings = base;
  // The limit applies to each attempt: with the defaults an unreachable server can take 5 x 10 s
  // plus 31 s of waits, 81 s in all.
  pingSettings.requestTimeout = options.pingTimeout;
  Request ping;
  // Rebuilt from the parsed parts, which drops any query or user info; a path of "/a/" gives
  // "/a/v2/".
  ping.url = parts->scheme + "://" + parts->host + ":" + parts->port + JoinV2(parts->path) + "/";
  if (auto err = AddAgentIDHeader(ping, options.agentID); !err.ok()) return err;
  auto response =
      GETWithRetry([&](const Request& r) { return CurlGet(pingSettings, r); }, ping, options.retry);
  if (!response.ok()) {
    log::Infof("could not reach %s: %s", serverURL, response.error().Text());
    return response.error();
  }
  const long status = response->status;
  // A 401 counts as reachable: the ping carries no token, and this is the answer that brings the
  // challenges.
  if (!((status >= 200 && status < 300) || status == 401)) {
    log::Errorf("%s could not reach %s: %d", "[Notary]:", serverURL, status);
    return std::shared_ptr<AuthRoundTripper>();
  }
  auto challenges = std::make_shared<ChallengeManager>();
  if (auto err = challenges->AddResponse(ping.url, *response); !err.ok()) return err;

  // The separate TokenHandlers have separate caches, so after a 401 the second authoriser fetches
  // a token of its own instead of repeating the refused one.
  auto first = std::make_shared<Authorizer>(baseSend, challenges,
                                            std::make_shared<TokenHandler>(baseSend, collection), true);
  auto second = std::make_shared<Authorizer>(baseSend, challenges,
                                             std::make_shared<TokenHandler>(baseSend, collection), false);
  return std::make_shared<AuthRoundTripper>(std::vector<std::shared_ptr<Authorizer>>{first, second},
                                            options.agentID, options.retry);
}

}  // namespace renovo::notary
