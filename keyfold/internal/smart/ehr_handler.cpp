/*
 * Carries a login through an external EHR in two browser requests. GetEhrAuthorizeRoute checks the
 * client's request, reads the EHR's endpoints, parks an EhrSession under the request's ID and
 * redirects with that ID as the state. GetEhrCallbackRoute takes the session back by that state,
 * trades the EHR's code for tokens with the parked verifier, maps the user to an account and
 * finishes the client's original request. Helpers return either a value or an ehrError, whose
 * Debug text is logged while the other two fields go to the client.
 */
#include "keyfold/internal/smart/ehr_handler.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "keyfold/internal/proxy/proxy.h"
#include "keyfold/internal/random/random.h"
#include "keyfold/internal/validators/validators.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/util/util.h"

namespace keyfold::smart {
namespace {

using authorize::AddQuery;
using authorize::Issuer;
using validator::FieldValue;

// PKCE allows verifiers of 43 to 128 characters.
constexpr int kCodeVerifierLength = 100;

// The client sees only the generic text; the actual cause travels in Debug.
ehrError InternalError(std::string debug) {
  return ehrError{"server_error", "Internal server error", std::move(debug)};
}

// Used for a missing, unknown or expired state alike. Without a session there is no client
// redirect URI, so the answer goes straight to the browser as JSON.
void SendInvalidState(const logging::Logger& log, net::Response& res) {
  net::SendJSON(log, res, {{"error", "invalid_request"}, {"error_description", "Invalid state"}}, 400);
}

// An absolute URL with a scheme and a host.
bool IsAbsoluteUrl(const std::string& text) {
  // The unique_ptr frees the handle on every return path. The flag used below lets through schemes
  // libcurl cannot transfer, but a text without a scheme, such as "/metadata", is still refused.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  curl_free(host);
  return true;
}

}  // namespace

net::CurlClientOptions EhrClientOptions(const config::Configuration& conf) {
  net::CurlClientOptions options;
  options.timeout = kEhrCallTimeout;
  options.proxy = proxy::NewFactory(conf.Features).GetProxy().Func;
  return options;
}

// The path must match the callback route in RegisterRoutes. The port is written out even when it
// is 443, and the EHR receives this same string in the authorization and the token request, which
// OAuth requires to agree.
std::pair<std::string, std::string> setupEHR(const config::Configuration& conf) {
  return {conf.Ehr.ClientID, fmt::format("https://{}:{}/callback", conf.Server.ExternalIP, conf.Server.Port)};
}

// The launch is returned even when checks failed, so the caller has to look at the error bag
// before using it.
std::pair<EhrLaunch, validator::ErrorBag> ParseEHRLaunchParameters(const net::Request& req,
                                                                   const validator::Validator& validator,
                                                                   const config::Configuration& conf) {
  net::Values form = req.FormAndQuery();
  EhrLaunch launch{form.Get("iss"), form.Get("launch")};
  validator::Record record{
      "EhrLaunch",
      {{"issuer", "Issuer", "required,url,max=2000,validIssuer", FieldValue::Text(launch.Issuer)},
       {"launch", "Launch", "required,max=99999", FieldValue::Text(launch.Launch)}}};
  // Hands the configured issuers to the validation. This matters because the server itself sends a
  // request to the accepted issuer, and later sends the browser where that issuer's metadata says.
  validator::Context context{{validators::kAllowedIssuers, conf.Ehr.IssuerURIs}};
  return {launch, validator::Validator::GetErrorBag(validator.Validate(record, context))};
}

// Maps endpoint names to URLs, read from rest[0].security.extension[0].extension of the metadata.
// An entry whose "url" is "token" puts its "valueUri" under the key "token". On success both
// "authorize" and "token" are present.
EhrResult<std::map<std::string, std::string>> getEhrEndpoints(const std::string& clientId,
                                                              const std::string& callbackUri,
                                                              net::HttpClient& client,
                                                              const std::string& issuer) {
  (void)callbackUri;
  std::string url = fmt::format("{}/{}", issuer, "metadata");
  auto body =
      net::DoGetBody(client, url, {{"Accept", "application/fhir+json"}, {"Epic-Client-ID", clientId}});
  if (!body) {
    return ehrError{
        "invalid_request", "unable to contact issuer",
        fmt::format("failed to read response from metadata endpoint {}: {}", url, body.error().Text())};
  }
  // With the last argument false, invalid JSON gives a discarded value instead of an exception.
  auto metadata = nlohmann::json::parse(*body, nullptr, false);
  if (metadata.is_discarded()) return InternalError("failed to unmarshal metadata: invalid JSON");
  std::map<std::string, std::string> endpoints;
  try {
    // A missing key or a wrong type makes at() and get() throw, and the catch below turns that
    // into an ehrError. Empty lists are tested separately to give the log a clearer reason.
    const auto& rest = metadata.at("rest");
    if (!rest.is_array() || rest.empty()) return InternalError("failed to unmarshal metadata: no rest entry");
    const auto& outer = rest.at(0).at("security").at("extension");
    if (!outer.is_array() || outer.empty())
      return InternalError("failed to unmarshal metadata: no security extension");
    // Each entry must have both fields and an absolute URL: one bad entry fails the whole lookup,
    // even if its name is not needed here. If a name occurs twice, the later entry wins.
    for (const auto& entry : outer.at(0).at("extension")) {
      std::string name = entry.at("url").get<std::string>();
      std::string value = entry.at("valueUri").get<std::string>();
      if (!IsAbsoluteUrl(value))
        return InternalError(fmt::format("could not parse url {}: invalid URL", value));
      endpoints[name] = value;
    }
  } catch (const nlohmann::json::exception& e) {
    return InternalError(fmt::format("failed to unmarshal metadata: {}", e.what()));
  }
  // The caller reads both names with operator[], which would silently yield an empty URL for a
  // missing one.
  if (!endpoints.count("authorize") || !endpoints.count("token"))
    return InternalError("failed to unmarshal metadata: no authorize and token endpoints");
  return endpoints;
}

// Adds the launch parameters to the EHR's endpoint and keeps query parameters the endpoint already
// has. If libcurl fails to parse or rebuild the URL, authorizeUrl comes back unchanged; endpoints
// from getEhrEndpoints have already passed the same parse.
std::string getEhrAuthorizeURL(const std::string& clientId, const std::string& callbackUri,
                               const std::string& authorizeUrl, const std::string& issuer,
                               const std::string& launch, const std::string& state,
                               const std::string& codeChallenge) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, authorizeUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return authorizeUrl;
  std::map<std::string, std::vector<std::string>> query;
  char* existing = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &existing, 0) == CURLUE_OK) {
    // Each part is parsed on its own, so one malformed part is dropped without losing the rest.
    // Repeated names keep all their values: "a=1&a=2" stores 1 and 2 under "a".
    for (const auto& part : util::Split(existing, "&")) {
      if (auto parsed = net::ParseQuery(part)) {
        for (const auto& [k, v] : parsed->Entries()) query[k].push_back(v);
      }
    }
    curl_free(existing);
  }
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"redirect_uri", callbackUri},
                                                        {"response_type", "code"},
                                                        {"aud", issuer},
                                                        {"scope", "openid fhirUser launch"},
                                                        {"launch", launch},
                                                        {"client_id", clientId},
                                                        {"state", state},
                                                        {"code_challenge", codeChallenge},
                                                        {"code_challenge_method", "S256"}}) {
    // Assignment, not push_back: a "scope" already in the endpoint's query is replaced, so each of
    // these names appears exactly once.
    query[key] = {value};
  }
  net::Values sorted;
  // The map iterates in key order, so the parameters come out sorted by name, starting with "aud"
  // if the endpoint brings none of its own.
  for (const auto& [key, values] : query) {
    for (const auto& value : values) sorted.Add(key, value);
  }
  std::string encoded = sorted.Encode();
  // The text is already percent-encoded, so no encoding flag is passed; with one it would be
  // encoded twice.
  curl_url_set(handle.get(), CURLUPART_QUERY, encoded.c_str(), 0);
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return authorizeUrl;
  std::string result(out);
  curl_free(out);
  return result;
}

// Redeems the EHR's code. No client secret is sent; the verifier shows that the sender is the one
// that started the launch. callbackUri must equal the redirect_uri of the authorization request.
EhrResult<ehrTokens> getEhrTokens(const std::string& clientId, const std::string& callbackUri,
                                  net::HttpClient& client, const std::string& tokenEndpoint,
                                  const std::string& code, const std::string& codeVerifier) {
  net::Values form;
  form.Add("code", code);
  form.Add("grant_type", "authorization_code");
  form.Add("client_id", clientId);
  form.Add("redirect_uri", callbackUri);
  form.Add("code_verifier", codeVerifier);
  std::string body = form.Encode();
  auto answer = net::DoPost(client, tokenEndpoint, body,
                            {{"Content-Type", "application/x-www-form-urlencoded"},
                             {"Content-Length", std::to_string(body.size())}});
  if (!answer)
    return InternalError("failed to read response body from token endpoint: " + answer.error().Text());
  auto json = nlohmann::json::parse(*answer, nullptr, false);
  ehrTokens tokens;
  try {
    // Invalid JSON was parsed to a discarded value, which is not an object either, so both cases
    // end in the catch below with one kind of error.
    if (!json.is_object())
      throw nlohmann::json::type_error::create(302, "the answer is not an object", nullptr);
    // An absent field stays empty, but a present field of another type, null included, throws and
    // fails the exchange. The same holds for expires_in: "3600" in quotes is refused.
    auto text = [&](const char* key) { return json.contains(key) ? json.at(key).get<std::string>() : ""; };
    tokens.AccessToken = text("access_token");
    tokens.TokenType = text("token_type");
    tokens.Scope = text("scope");
    tokens.IDToken = text("id_token");
    tokens.User = text("user");
    if (json.contains("expires_in")) tokens.ExpiresIn = json.at("expires_in").get<std::int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return InternalError(fmt::format("failed to unmarshal response body from token endpoint: {}", e.what()));
  }
  return tokens;
}

// The challenge goes out with the browser redirect, the verifier only later to the token endpoint,
// where the EHR can recompute the hash and compare.
std::string CodeChallenge(const std::string& codeVerifier) {
  return jwt::Base64UrlEncode(jwt::Sha256(codeVerifier));
}

EhrHandler::EhrHandler(authorize::BaseAuthHandler base, std::shared_ptr<auth::UserInfoer> users,
                       std::shared_ptr<net::HttpClient> client)
    : authorize::BaseAuthHandler(std::move(base)), users_(std::move(users)), client_(std::move(client)) {
  // Reads conf from the base class, since the base parameter has been moved from by now.
  std::tie(ehrClientId_, callbackUri_) = setupEHR(conf);
}

// The routes capture this, so the handler must live as long as the router can call them.
void EhrHandler::RegisterRoutes(router::Router& router) {
  auto launch = [this](net::Request& req, net::Response& res) { GetEhrAuthorizeRoute(req, res); };
  router.Handle("GET", "/v1/authorize", launch);
  router.Handle("POST", "/v1/authorize", launch);
  router.Handle("GET", "/callback",
                [this](net::Request& req, net::Response& res) { GetEhrCallbackRoute(req, res); });
}

void EhrHandler::GetEhrAuthorizeRoute(net::Request& req, net::Response& res) {
  logging::Logger rlog = req.Log(log);
  // On failure nothing more is written here; the response stays as NewAuthorizeRequest left it.
  auto request = NewAuthorizeRequest(req, res);
  if (!request) {
    rlog.Info("errors occurred when validating request parameters :" + request.error().Text());
    return;
  }
  const std::string& clientId = request->Request.ClientID;
  rlog.Info(fmt::format("Client {} initiated an EHR launch sequence", util::Quote(clientId)));

  auto [launch, bag] = ParseEHRLaunchParameters(req, *validator, conf);
  if (!bag.Empty()) {
    rlog.Warn(fmt::format("Client {} attempted to perform EHR login with invalid parameters", clientId));
    redirectWithError(req, res, *request, "invalid_request", validator->BagToString(bag, ","));
    return;
  }
  // The validator's URL rule and libcurl's parser are separate checks, so a text that passes the
  // first can still fail here, before it is used to build a request.
  if (!IsAbsoluteUrl(launch.Issuer)) {
    rlog.Error(fmt::format("EHR issuer {} passed validation but failed parsing: invalid URL",
                           util::Quote(launch.Issuer)));
    redirectWithError(req, res, *request, "invalid_request", "Iss parameter is malformed or invalid.");
    return;
  }
  auto endpoints = getEhrEndpoints(ehrClientId_, callbackUri_, *client_, launch.Issuer);
  if (auto* failure = std::get_if<ehrError>(&endpoints)) {
    rlog.Info(fmt::format("Failed to query issuer for client {} at issuer {}, reason: {}",
                          util::Quote(clientId), util::Quote(launch.Issuer), failure->Debug));
    redirectWithError(req, res, *request, failure->Error, failure->ErrorDescription);
    return;
  }
  auto& found = std::get<0>(endpoints);

  // The session must be stored before the browser is sent away, because the callback can only
  // continue with what it finds under the state. AuthRequest is a copy, so it outlives this call.
  auto session = std::make_shared<EhrSession>();
  session->AuthRequest = *request;
  session->TokenEnpoint = found["token"];
  session->CodeVerifier = random::String(kCodeVerifierLength);
  // Expiry is an absolute time in Unix seconds: at 1,700,000,000 with a ten-minute setting it
  // becomes 1,700,000,600.
  session->Expires =
      authorize::NowUnix() +
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(conf.Server.AuthSessionExpiry).count());
  store->PutSession(request->Request.ID, session);

  std::string to =
      getEhrAuthorizeURL(ehrClientId_, callbackUri_, found["authorize"], launch.Issuer, launch.Launch,
                         request->Request.ID, CodeChallenge(session->CodeVerifier));
  rlog.Debug("redirect url: " + to);
  rlog.Info(fmt::format("Redirecting client {} to EHR issuer {}", util::Quote(clientId),
                        util::Quote(launch.Issuer)));
  authorize::Redirect(res, to);
}

void EhrHandler::GetEhrCallbackRoute(net::Request& req, net::Response& res) {
  logging::Logger rlog = req.Log(log);
  if (!CheckHost(req, res)) {
    rlog.Info("EHR callback with an invalid host");
    return;
  }
  net::Values form = req.FormAndQuery();
  std::string code = form.Get("code"), state = form.Get("state"), error = form.Get("error"),
              errorDescription = form.Get("error_description");
  if (state.empty()) {
    rlog.Debug("Missing state");
    SendInvalidState(rlog, res);
    return;
  }
  // The launch is taken now, so one EHR answer yields at most one code.
  auto session = std::dynamic_pointer_cast<EhrSession>(TakeSession(state));
  // The cast gives null for an unknown state and also for a stored session of another kind, so a
  // state that belongs to a different login flow is refused as well.
  if (!session || SessionHasExpired(*session)) {
    rlog.Debug("Unable to find session for state " + state);
    SendInvalidState(rlog, res);
    return;
  }
  oauth2::AuthorizeRequest& request = session->AuthRequest;
  const std::string& clientId = request.Request.ClientID;
  // The error is looked at before the code, so an answer carrying both counts as declined. The
  // EHR's error and description are passed on to the client.
  if (!error.empty()) {
    rlog.Info("EHR issuer declined the launchCode due to " + util::Quote(error));
    redirectWithError(req, res, request, error, errorDescription);
    return;
  }
  if (code.empty()) {
    rlog.Error("Got no error or code from EHR issuer");
    redirectWithError(req, res, request, "server_error", "Internal server error");
    return;
  }
  // The callback URI and the verifier must be the ones used at the launch, or the EHR rejects the
  // exchange.
  auto tokens =
      getEhrTokens(ehrClientId_, callbackUri_, *client_, session->TokenEnpoint, code, session->CodeVerifier);
  if (auto* failure = std::get_if<ehrError>(&tokens)) {
    rlog.Info(fmt::format("Failed to request tokens for client {} at url {}, reason: {}", clientId,
                          session->TokenEnpoint, failure->Debug));
    redirectWithError(req, res, request, failure->Error, failure->ErrorDescription);
    return;
  }
  const std::string& ehrUser = std::get<ehrTokens>(tokens).User;
  auto user = users_->Find(rlog, ehrUser);
  if (!user) {
    rlog.Warn(
        fmt::format("Failed to find user {}, it does not exist on this machine or on the configured domain",
                    util::Quote(ehrUser)));
    redirectWithError(req, res, request, "unauthorized", "Unauthorized");
    return;
  }
  // Access needs a definite yes: a failed lookup of the account state is refused just like a
  // disabled account, and only the log tells them apart.
  auto active = users_->IsUserAccountActive(ehrUser);
  if (!active || !*active) {
    rlog.Warn(active ? "User account " + ehrUser + " is disabled or locked out"
                     : "Failed to verify account state for user " + ehrUser);
    redirectWithError(req, res, request, "unauthorized", "Unauthorized");
    return;
  }
  auto info = users_->GetUserInfo(rlog, *user, nullptr);
  if (!info) {
    rlog.Warn(fmt::format("failed to find user information for {}, reason: {}", util::Quote(ehrUser),
                          info.error().Text()));
    // Unlike the other failures after the session is found, this one is answered directly with a
    // 500 and not through the client's redirect URI.
    net::SendErrorResponse(rlog, req, res, "server_error", "Internal server error", 500);
    return;
  }
  // Grants every scope the client requested; there is no consent step in this flow.
  for (const auto& scope : request.Request.RequestedScope) request.GrantScope(scope);
  // The nonce is optional in the request, and an absent one becomes an empty string in the
  // session.
  auto nonce = request.Request.Form.find("nonce");
  auto tokenSession = std::make_shared<oauth2::Session>(oauth2::NewSession(
      *info, clientId, nonce == request.Request.Form.end() ? "" : nonce->second, req.Header("Host")));
  auto response = NewAuthorizeResponse(res, request, tokenSession);
  if (!response) {
    rlog.Info("errors occurred when creating authorize response: " + response.error().Text());
    return;
  }
  // The audit entry is sent only once the authorize response exists, so a login that failed
  // earlier is not recorded as one.
  auditApi->Send(req, vqs::AuditInfo{info->Username, info->UserSID, "User logged in"});
  rlog.Info(fmt::format("AUDIT: Authorized {} for client {}", info->Username, util::Quote(clientId)));
  WriteAuthorizeResponse(req, res, std::move(response).value());
}

void EhrHandler::redirectWithError(const net::Request& req, net::Response& res,
                                   const oauth2::AuthorizeRequest& request, const std::string& error,
                                   const std::string& description) const {
  // The state here is the client's own, not the session ID used towards the EHR. If the query
  // cannot be added, the browser still returns to the client, but without the error parameters.
  auto to = AddQuery(
      request.RedirectURI,
      {{"iss", Issuer(req)}, {"state", request.State}, {"error", error}, {"error_description", description}});
  authorize::Redirect(res, to.value_or(request.RedirectURI));
}

}  // namespace keyfold::smart
