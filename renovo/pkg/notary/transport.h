// HTTP for the repository client: one request per libcurl handle (no
// connection reuse) with the repository's TLS settings, the retry policy of
// GETWithRetry, registry-style Bearer token authorisation answered with
// anonymous token requests, and the agent-id header on every metadata request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "renovo/pkg/errors/errors.h"

namespace renovo::notary {

inline constexpr int kNotaryReqDefaultRetries = 5;
inline constexpr std::chrono::milliseconds kNotaryReqMinBackoff{1000};
inline constexpr std::chrono::milliseconds kNotaryReqMaxBackoff{16000};
inline constexpr const char* kAgentIDHeader = "X-Tarv-Renovo-Agentid";

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t maxBodyBytes = 0;  // 0: the transport's own limit
  // Appends a header; earlier ones of the same name stay.
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::vector<std::string> HeaderValues(const std::string& name) const;  // any letter case
};

// One attempt: a transport error or the server's answer.
using Send = std::function<errors::Result<Response>(const Request&)>;

// The TLS and socket settings of the repository transport.
struct TransportSettings {
  std::optional<std::string> caPem;                 // trusted roots as PEM; none: the system's roots
  std::chrono::milliseconds connectTimeout{30000};  // TCP connect and TLS handshake
  std::chrono::milliseconds keepAlive{30000};
  std::chrono::milliseconds requestTimeout{0};  // whole request; 0 for none
  int64_t maxBodyBytes = 64 * 1024 * 1024;
};

// A TLS peer verification failure where the chain ends at a root outside the
// trusted set. Its text contains "x509: certificate signed by unknown authority".
extern const errors::Kind kUnknownAuthority;

// The answer's body was longer than the request allowed.
extern const errors::Kind kBodyTooLarge;

// Sends one GET with libcurl; redirects are not followed.
errors::Result<Response> CurlGet(const TransportSettings& settings, const Request& request);

struct RetryPolicy {
  int attempts = kNotaryReqDefaultRetries;
  std::chrono::milliseconds minBackoff = kNotaryReqMinBackoff;
  std::chrono::milliseconds maxBackoff = kNotaryReqMaxBackoff;
};

// Retries transport errors and the statuses 408, 502, 503 and 504 with a
// doubling wait (1 s, 2 s, 4 s, 8 s, 16 s); any other answer is returned at once.
errors::Result<Response> GETWithRetry(const Send& send, const Request& request,
                                      const RetryPolicy& policy = {});

// Reads the agent's id (the registry's AgentID common value) on every call.
using AgentIDSource = std::function<errors::Result<std::string>()>;
errors::Error AddAgentIDHeader(Request& request, const AgentIDSource& getAgentID);

// One authentication challenge of a WWW-Authenticate header.
struct Challenge {
  std::string scheme;  // lower case: "bearer", "basic"
  std::map<std::string, std::string> params;
};
std::vector<Challenge> ParseChallenges(const std::string& headerValue);

// Challenges recorded per endpoint (scheme, host and port) from the ping.
class ChallengeManager {
 public:
  errors::Error AddResponse(const std::string& url, const Response& response);
  std::vector<Challenge> For(const std::string& url) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<Challenge>> byEndpoint_;
};

// Registry token authorisation: answers a Bearer challenge with a token fetched
// anonymously from the challenge's realm for "repository:<collection>:pull".
class TokenHandler {
 public:
  TokenHandler(Send tokenTransport, std::string collection);
  errors::Result<std::string> Token(const Challenge& challenge);

 private:
  Send transport_;
  std::string scope_;
  std::mutex lock_;
  std::map<std::string, std::string> tokens_;  // by realm, service and scope
};

// An authorising transport: adds the authorisation its handlers can give for
// the request's endpoint, then sends through the base transport. Credentials
// are empty, so the basic handler never adds a header.
class Authorizer {
 public:
  Authorizer(Send base, std::shared_ptr<ChallengeManager> challenges, std::shared_ptr<TokenHandler> bearer,
             bool basic);
  errors::Result<Response> RoundTrip(const Request& request);

 private:
  Send base_;
  std::shared_ptr<ChallengeManager> challenges_;
  std::shared_ptr<TokenHandler> bearer_;
  bool basic_;
};

// The metadata transport: the agent-id header, then the authorisers in order
// under GETWithRetry; a 401 passes the request on to the next authoriser.
class AuthRoundTripper {
 public:
  AuthRoundTripper(std::vector<std::shared_ptr<Authorizer>> trippers, AgentIDSource agentID,
                   RetryPolicy retry);
  errors::Result<Response> RoundTrip(Request request) const;

 private:
  std::vector<std::shared_ptr<Authorizer>> trippers_;
  AgentIDSource agentID_;
  RetryPolicy retry_;
};

struct TokenAuthOptions {
  TransportSettings transport;
  AgentIDSource agentID;
  RetryPolicy retry;
  std::chrono::milliseconds pingTimeout{10000};
};

// Pings "<path>/v2/" and builds the authorisers from its challenges. No value
// and no error when the server answers neither 2xx nor 401: the repository is
// then read from the cache alone.
errors::Result<std::shared_ptr<AuthRoundTripper>> TokenAuth(const std::string& serverURL,
                                                            const std::string& collection,
                                                            const TokenAuthOptions& options);

}  // namespace renovo::notary
