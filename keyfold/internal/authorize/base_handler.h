// The authorization endpoint's shared part: checking an authorization request
// (the provider's checks, then the identity provider's own field rules, with
// a plain 400 while the client or its redirect URI cannot be trusted and a
// 303 with "error" once it can), parking logins in the login-session store,
// taking a parked login in one step before a code is issued, and writing the
// code redirect with "iss". Used by the login page (login_page.h) and the
// SMART-on-FHIR launch (keyfold/internal/smart).
//
// May call: the OAuth 2.0 provider, the request validator, the login-session
// store, the audit client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/internal/storage/session_storage.h"
#include "keyfold/internal/vqs/audit.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/util/result.h"
#include "keyfold/pkg/validator/validator.h"

namespace keyfold::authorize {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// The parked authorization request of the login page.
struct AuthSession : storage::Session {
  std::uint64_t Expires = 0;
  oauth2::AuthorizeRequest Request;
  std::uint64_t ExpiresAt() const override { return Expires; }
};

// What NewAuthorizeHandler gives start-up.
class OAuth2Handler {
 public:
  virtual ~OAuth2Handler() = default;
  virtual void RegisterRoutes(router::Router& router) = 0;
};

class BaseAuthHandler {
 public:
  BaseAuthHandler(logging::Logger log, std::shared_ptr<oauth2::Provider> provider,
                  const config::Configuration& conf, std::shared_ptr<validator::Validator> validator,
                  std::shared_ptr<storage::AuthStorer> store, std::shared_ptr<vqs::AuditApi> auditApi);

  // The issuer of codes and ID tokens comes from the Host header: a Host that
  // is not a host name or address with an optional port gets 400
  // invalid_request (answer written, false).
  bool CheckHost(net::Request& req, net::Response& res) const;

  // The Host check, the provider's parse and the identity provider's rules;
  // on failure the answer has been written.
  util::Result<oauth2::AuthorizeRequest> NewAuthorizeRequest(net::Request& req, net::Response& res) const;
  util::Status ValidateRequestParams(net::Request& req, net::Response& res) const;

  // Removes the parked login under `key` and returns it, in one step: of
  // two posts for the same login only one gets it.
  std::shared_ptr<storage::Session> TakeSession(const std::string& key) const;

  // The provider's code for the request; on failure its error has been written.
  util::Result<oauth2::AuthorizeResponse> NewAuthorizeResponse(
      net::Response& res, const oauth2::AuthorizeRequest& request,
      std::shared_ptr<oauth2::Session> session) const;
  // The 303 to the client with "code", "scope", "state" and "iss".
  void WriteAuthorizeResponse(const net::Request& req, net::Response& res,
                              oauth2::AuthorizeResponse response) const;
  // The provider's error for a request it refused: a 303 to the redirect URI
  // once the client and the URI are known, else the JSON error.
  void WriteProviderError(net::Response& res, const oauth2::Params& query,
                          const oauth2::OAuthError& error) const;

  static bool SessionHasExpired(const storage::Session& session);

  logging::Logger log;
  std::shared_ptr<oauth2::Provider> provider;
  const config::Configuration& conf;
  std::shared_ptr<validator::Validator> validator;
  std::shared_ptr<storage::AuthStorer> store;
  std::shared_ptr<vqs::AuditApi> auditApi;

 private:
  std::shared_ptr<std::mutex> takeLock_ = std::make_shared<std::mutex>();
};

// "https://" followed by the request's Host header (checked by CheckHost).
std::string Issuer(const net::Request& req);

// The URL with the values added to its query (what is there stays), or none
// when the URL does not parse.
std::optional<std::string> AddQuery(std::string_view url, const QueryValues& values);

// Writes a 303 redirect.
void Redirect(net::Response& res, const std::string& location);
// The HTTP server's plain-text error: the text, a line feed, text/plain.
void PlainError(net::Response& res, unsigned status, std::string_view text);

// The first value of every key, as the provider reads a request.
oauth2::Params FirstValues(const net::Values& values);

// The validator context of the authorization rules.
validator::Context ClientContext(storage::AuthStorer& store, const std::string& clientId);

// The unix second now.
std::uint64_t NowUnix();

}  // namespace keyfold::authorize
