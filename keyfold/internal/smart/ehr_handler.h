// The SMART-on-FHIR launch (authentication provider "smart-on-fhir"): a
// client launched from an electronic-health-record system (EHR) sends the
// browser to /v1/authorize with the EHR's "launch" and "iss"; the identity
// provider reads the EHR's metadata, sends the browser to the EHR's
// authorization endpoint (code with PKCE), takes the EHR's code at
// /callback, exchanges it at the EHR's token endpoint, maps the EHR user to
// a machine account and then answers the parked request with a code like a
// login on the login page.
//
// May call: the authorization endpoint's shared part (authorize), the
// machine accounts (auth), outbound HTTPS (net).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "keyfold/internal/auth/auth.h"
#include "keyfold/internal/authorize/base_handler.h"
#include "keyfold/pkg/net/outbound.h"

namespace keyfold::smart {

// The launch waiting for the EHR, kept in the login-session store under the
// authorize request's id.
struct EhrSession : storage::Session {
  oauth2::AuthorizeRequest AuthRequest;
  std::string TokenEnpoint;
  std::string CodeVerifier;
  std::uint64_t Expires = 0;
  std::uint64_t ExpiresAt() const override { return Expires; }
};

struct EhrLaunch {
  std::string Issuer;
  std::string Launch;
};

// An OAuth error for the client plus a cause that is only logged.
struct ehrError {
  std::string Error;
  std::string ErrorDescription;
  std::string Debug;
};

struct ehrTokens {
  std::string AccessToken, TokenType, Scope, IDToken, User;
  std::int64_t ExpiresIn = 0;
};

template <class T>
using EhrResult = std::variant<T, ehrError>;

// (EHR client id, callback URI "https://<ExternalIP>:<Port>/callback").
std::pair<std::string, std::string> setupEHR(const config::Configuration& conf);

std::pair<EhrLaunch, validator::ErrorBag> ParseEHRLaunchParameters(const net::Request& req,
                                                                   const validator::Validator& validator,
                                                                   const config::Configuration& conf);

EhrResult<std::map<std::string, std::string>> getEhrEndpoints(const std::string& clientId,
                                                              const std::string& callbackUri,
                                                              net::HttpClient& client,
                                                              const std::string& issuer);

std::string getEhrAuthorizeURL(const std::string& clientId, const std::string& callbackUri,
                               const std::string& authorizeUrl, const std::string& issuer,
                               const std::string& launch, const std::string& state,
                               const std::string& codeChallenge);

EhrResult<ehrTokens> getEhrTokens(const std::string& clientId, const std::string& callbackUri,
                                  net::HttpClient& client, const std::string& tokenEndpoint,
                                  const std::string& code, const std::string& codeVerifier);

// base64url without padding of SHA-256 of the verifier (PKCE "S256").
std::string CodeChallenge(const std::string& codeVerifier);

class EhrHandler : public authorize::BaseAuthHandler, public authorize::OAuth2Handler {
 public:
  // `client` makes the calls to the EHR (each with a time limit).
  EhrHandler(authorize::BaseAuthHandler base, std::shared_ptr<auth::UserInfoer> users,
             std::shared_ptr<net::HttpClient> client);

  void RegisterRoutes(router::Router& router) override;
  void GetEhrAuthorizeRoute(net::Request& req, net::Response& res);
  void GetEhrCallbackRoute(net::Request& req, net::Response& res);

 private:
  void redirectWithError(const net::Request& req, net::Response& res, const oauth2::AuthorizeRequest& request,
                         const std::string& error, const std::string& description) const;

  std::shared_ptr<auth::UserInfoer> users_;
  std::shared_ptr<net::HttpClient> client_;
  std::string ehrClientId_, callbackUri_;
};

// The time limit of every call to the EHR.
inline constexpr std::chrono::seconds kEhrCallTimeout{30};

// The outbound settings of calls to the EHR: the time limit and the shared
// proxy rule of the configuration's feature switches.
net::CurlClientOptions EhrClientOptions(const config::Configuration& conf);

}  // namespace keyfold::smart
