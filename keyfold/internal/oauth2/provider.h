// The OAuth 2.0 / OpenID Connect provider: authorization codes with PKCE
// (S256 only), the authorization-code, refresh-token and client-credentials
// grants, client authentication by HTTP Basic against bcrypt hashes, RS256
// ID tokens, token introspection and revocation. One provider is built at
// start-up and shared by every handler; it keeps its grants in memory only.
//
// Each step works on already parsed request data (HttpInput) and answers a
// value or an OAuthError; the Write* functions turn either into the HTTP
// answer. Steps lock only the store entries they touch, so requests run in
// parallel while a code or refresh token is still exchanged at most once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keyfold/internal/cache/secret_cache.h"
#include "keyfold/internal/config/config.h"
#include "keyfold/internal/models/client.h"
#include "keyfold/internal/oauth2/errors.h"
#include "keyfold/internal/oauth2/session.h"
#include "keyfold/internal/oauth2/store.h"
#include "keyfold/internal/oauth2/strategy.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::oauth2 {

using Params = std::map<std::string, std::string>;

// The parts of an HTTP request the provider reads.
struct HttpInput {
  std::string method;         // "POST", "GET"
  std::string contentType;    // Content-Type header
  std::string authorization;  // Authorization header
  Params form;                // decoded form (or query) values, first value of each key
};

// Where the provider finds clients (the embedded client database).
class ClientSource {
 public:
  virtual ~ClientSource() = default;
  virtual util::Result<models::Client> GetClient(const std::string& clientId) = 0;
};

struct ProviderConfig {
  std::chrono::nanoseconds AccessTokenLifespan{0};    // 0: 1 hour
  std::chrono::nanoseconds RefreshTokenLifespan{0};   // 0: 30 days
  std::chrono::nanoseconds AuthorizeCodeLifespan{0};  // 0: 15 minutes
  std::chrono::nanoseconds IDTokenLifespan{0};        // 0: 1 hour
  std::vector<std::uint8_t> GlobalSecret;
  std::chrono::seconds SweepInterval{60};
};

struct AuthorizeRequest {
  Requester Request;  // Form holds redirect_uri, state, nonce, code_challenge(_method)
  models::Client Client;
  std::string RedirectURI;
  std::string State;
  std::vector<std::string> ResponseTypes;
  void GrantScope(const std::string& scope) { Request.GrantedScope.push_back(scope); }
};

struct AuthorizeResponse {
  std::string Code;
  std::string RedirectTo;  // redirect URI with code, scope and state
};

struct AccessRequest {
  Requester Request;  // Session: the stored one for code and refresh grants
  std::vector<std::string> GrantTypes;
  models::Client Client;
  std::string PresentedSignature;  // of the code or refresh token
  void GrantScope(const std::string& scope) { Request.GrantedScope.push_back(scope); }
};

struct AccessResponse {
  std::string AccessToken;
  std::string RefreshToken;  // empty when none was issued
  std::string IDToken;       // empty when none was issued
  std::int64_t ExpiresIn = 0;
  std::string Scope;
  nlohmann::ordered_json ToJson() const;
};

struct IntrospectionResult {
  TokenType Type = TokenType::AccessToken;
  Requester Request;
};

class Provider {
 public:
  using Now = std::function<TimePoint()>;
  Provider(ProviderConfig config, std::shared_ptr<ClientSource> clients, jwt::KeyPtr signingKey,
           Now now = Clock::now);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Authorization endpoint.
  OAuthResult<AuthorizeRequest> NewAuthorizeRequest(const Params& query);
  OAuthResult<AuthorizeResponse> NewAuthorizeResponse(const AuthorizeRequest& request,
                                                      std::shared_ptr<Session> session);
  // A 303 redirect to a trusted redirect URI carrying the error, else the JSON error.
  void WriteAuthorizeError(net::Response& res, const AuthorizeRequest* request,
                           const OAuthError& error) const;
  void WriteAuthorizeResponse(net::Response& res, const AuthorizeResponse& response) const;

  // Token endpoint.
  OAuthResult<AccessRequest> NewAccessRequest(const HttpInput& input, std::shared_ptr<Session> session);
  OAuthResult<AccessResponse> NewAccessResponse(const AccessRequest& request);
  void WriteAccessError(net::Response& res, const OAuthError& error) const;
  void WriteAccessResponse(net::Response& res, const AccessResponse& response) const;

  // Introspection endpoint: the caller authenticates with a bearer access
  // token (not the one asked about) or with HTTP Basic client credentials.
  OAuthResult<IntrospectionResult> NewIntrospectionRequest(const HttpInput& input,
                                                           std::shared_ptr<Session> session);
  // 400/401 JSON for a malformed or unauthenticated request, else {"active": false}.
  void WriteIntrospectionError(net::Response& res, const OAuthError& error) const;
  void WriteIntrospectionResponse(net::Response& res, const IntrospectionResult& result) const;

  // Checks a token, trying the given kind first, then the other kind.
  OAuthResult<IntrospectionResult> IntrospectToken(std::string_view token, TokenType kind,
                                                   std::shared_ptr<Session> session,
                                                   const std::vector<std::string>& scopes = {});

  // Revocation endpoint: revokes every token of the grant; unknown tokens succeed.
  OAuthStatus NewRevocationRequest(const HttpInput& input);
  void WriteRevocationResponse(net::Response& res, const OAuthStatus& result) const;

  // HTTP Basic client authentication (a public client may name itself with
  // the form's client_id alone).
  OAuthResult<models::Client> AuthenticateClient(const HttpInput& input);

  // Whether authenticating these HTTP Basic credentials would run a bcrypt
  // check (a confidential client whose secret is not yet verified); false for
  // other authorization headers, which cost no password hashing.
  bool NeedsSecretCheck(std::string_view authorization);

  // Forgets the verified secrets of a deleted client.
  void ForgetClient(const std::string& clientId) { secrets_.Drop(clientId); }

  std::size_t SweepExpired() { return store_.SweepExpired(now_()); }
  // The provider's clock, by which its tokens expire.
  TimePoint CurrentTime() const { return now_(); }
  MemoryStore& Store() { return store_; }
  const jwt::KeyPtr& SigningKey() const { return signingKey_; }
  const ProviderConfig& Config() const { return config_; }

 private:
  OAuthStatus HandleAuthorizationCode(const HttpInput& input, AccessRequest& request);
  OAuthStatus HandleRefreshToken(const HttpInput& input, AccessRequest& request);
  OAuthStatus HandleClientCredentials(const HttpInput& input, AccessRequest& request);
  OAuthResult<std::string> IssueIDToken(const AccessRequest& request, const std::string& accessToken);
  OAuthResult<IntrospectionResult> IntrospectKind(std::string_view token, TokenType kind,
                                                  const std::shared_ptr<Session>& session,
                                                  const std::vector<std::string>& scopes);
  void RunSweeper();

  ProviderConfig config_;
  std::shared_ptr<ClientSource> clients_;
  jwt::KeyPtr signingKey_;
  Now now_;
  HMACStrategy strategy_;
  MemoryStore store_;
  cache::VerifiedSecretCache secrets_;

  std::mutex sweepMutex_;
  std::condition_variable sweepWake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The provider configured from the identity provider's settings.
std::shared_ptr<Provider> NewOauth2(const config::Configuration& conf, std::shared_ptr<ClientSource> clients,
                                    const std::array<std::uint8_t, 32>& globalSecret, jwt::KeyPtr signingKey);

// Helpers shared by the endpoints.
std::vector<std::string> SplitSpaces(std::string_view text);
std::string JoinSpaces(const std::vector<std::string>& items);
std::string PercentDecode(std::string_view text, bool plusIsSpace);
std::string PercentEncode(std::string_view text);
// Sets the JSON body with the provider's headers (charset, no-store, no-cache;
// WWW-Authenticate Basic realm="Keyfold" on a 401).
void WriteProviderJSON(net::Response& res, unsigned status, const std::string& body);

}  // namespace keyfold::oauth2
