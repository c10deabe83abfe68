/*
 * Answers the provider's HTTP endpoints for tokens, introspection, revocation, user information,
 * discovery, signing keys and the documentation page. The token routes turn a request into an
 * HttpInput, hand it to provider and let provider write the result or the OAuthError; the token
 * endpoint also checks the user's account in between. Discovery builds its URLs from request
 * headers, which must first pass ValidHost and ValidPrefix. The route callbacks hold a bare this
 * pointer, so a handler must stay at the same address for as long as the router may call it.
 */
#include "keyfold/internal/oauth2/handlers.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "keyfold/pkg/util/util.h"

namespace keyfold::oauth2 {
namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";

// Go-style %q of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += util::Quote(items[i]);
  }
  return out + "]";
}

// The introspection and revocation routes exist only for form posts that
// accept JSON; other requests find no route.
bool MatchesFormJsonRoute(const net::Request& req) {
  return req.Header("Content-Type") == kFormType && req.Header("Accept") == "application/json";
}

void NotFound(net::Response& res) {
  res.result(404);
  res.set(net::http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  res.prepare_payload();
}

bool IsDnsName(std::string_view host) {
  // The empty case must be refused here, since host.back() below needs at least one character.
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    // A dot must end a label that is not empty, so "a..b" and ".a" fail. One trailing dot, as in
    // "a.example.", is accepted by the last line.
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0 || host.back() == '.';
}

void SendUnauthorized(const logging::Logger& log, net::Response& res) {
  // The client authenticated with HTTP Basic; the refusal concerns the user behind it.
  net::SendUnauthorizedJSON(log, res, {{"error", "unauthorized"}, {"error_description", "Unauthorized"}},
                            "Basic");
}

// SendJSON with the members kept in the order they were added.
void SendOrderedJSON(net::Response& res, const nlohmann::ordered_json& value, unsigned status) {
  res.result(status);
  res.set(net::http::field::content_type, "application/json");
  res.body() = value.dump();
  res.prepare_payload();
}

void SendServerError(const logging::Logger& log, const net::Request& req, net::Response& res) {
  net::SendErrorResponse(log, req, res, "server_error", "Internal server error", 500);
}

}  // namespace

HttpInput InputOf(const net::Request& req) {
  HttpInput input;
  input.method = req.MethodString();
  input.contentType = req.Header("Content-Type");
  input.authorization = req.Header("Authorization");
  net::Values values;
  // A POST is read from its body alone, so parameters in the URL of a POST are ignored; other
  // methods are read from the query.
  if (req.Method() != net::http::verb::post) {
    values = req.Query();
  } else if (auto form = req.Form()) {
    values = std::move(*form);
  }  // a malformed body reads as an empty form, which the provider refuses
  for (const auto& [key, value] : values.Entries()) input.form.emplace(key, value);  // first value wins
  return input;
}

// Returns the host unchanged, port included, or nothing if it is malformed. Three forms pass: a
// DNS name, an IPv4 address (its digits and dots satisfy IsDnsName) and an IPv6 address in
// brackets. For "[::1]:8443" the address checked is "::1" and the port "8443". An unbracketed
// "::1" fails, because the name before its first colon is empty.
std::optional<std::string> ValidHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = host.substr(1, close - 1);
    // The character list keeps out anything but hex digits, colons and dots, for example a zone
    // such as "%eth0". Requiring a colon refuses an IPv4 address in brackets.
    if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        inside.find(':') == std::string_view::npos || !net::IsValidIP(inside)) {
      return std::nullopt;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!IsDnsName(name)) return std::nullopt;
  }
  if (!port.empty()) {
    // The order matters: at most five characters, all of them digits, means std::stoi can neither
    // throw nor overflow. "65536" gets that far and is refused by the range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  return std::string(host);
}

// An absent prefix is valid and stays empty. Otherwise it must start with a slash, and each
// segment must be made of unreserved URL characters and be neither empty nor "." or "..", so that
// the prefix can be put between host and path without escaping.
std::optional<std::string> ValidPrefix(std::string_view prefix) {
  if (prefix.empty()) return std::string();
  if (prefix.front() != '/') return std::nullopt;
  for (const auto& segment : util::Split(prefix.substr(1), "/")) {
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~") !=
            std::string::npos) {
      return std::nullopt;
    }
  }
  return std::string(prefix);
}

// ---- POST /v1/token ----

void TokenHandler::RegisterRoutes(router::Router& router) {
  router.Handle("POST", "/v1/token", [this](net::Request& req, net::Response& res) { Handle(req, res); });
}

// Runs one token exchange: provider validates the request, the account behind the session is
// checked, and then provider creates and writes the tokens. Each failure writes its own answer and
// returns, so exactly one response is sent. Errors from provider go back through WriteAccessError,
// failed user lookups become a 500, and an account that may not log in gets a 401.
void TokenHandler::Handle(net::Request& req, net::Response& res) {
  logging::Logger log = req.Log(Log);
  HttpInput input = InputOf(req);
  // A secret in the form is refused even if it is correct; clients have to send it in the
  // Authorization header. An empty client_secret is let through.
  if (auto secret = input.form.find("client_secret"); secret != input.form.end() && !secret->second.empty()) {
    net::SendUnauthorizedJSON(
        log, res,
        {{"error", "invalid_client"}, {"error_description", "Missing or invalid authorization header"}},
        "Basic");
    return;
  }
  auto host = ValidHost(req.Header("Host"));
  if (!host) {
    net::SendErrorResponse(log, req, res, "invalid_request", "Invalid host", 400);
    return;
  }

  auto access = provider->NewAccessRequest(input, std::make_shared<Session>());
  if (!access) {
    const OAuthError& e = access.error();
    log.Warn(fmt::format(
        "errors occurred when validating request: error message: {}, cause: {}, reason: {}, description: {}",
        e.ErrorField, e.Debug, e.Hint, e.Description));
    provider->WriteAccessError(res, e);
    return;
  }

  // The whole list is compared, so this branch runs when client_credentials is the sole grant
  // type. No user took part in such a request, so the account mapped to the client stands in as
  // the user.
  if (access->GrantTypes == std::vector<std::string>{"client_credentials"}) {
    const std::string& clientId = access->Request.ClientID;
    auto account = Mapper->GetByClientID(clientId);
    if (!account) {
      log.Warn(fmt::format("errors occurred when mapping client to account: {}", account.error().Text()));
      net::SendJSON(
          log, res,
          {{"error", "invalid_request"}, {"error_description", "no account is mapped to client " + clientId}},
          400);
      return;
    }
    std::string name = account->String();
    auto user = User->Find(log, name);
    if (!user) {
      log.Warn(fmt::format("failed to find user {}, reason: {}", util::Quote(name), user.error().Text()));
      SendServerError(log, req, res);
      return;
    }
    auto info = User->GetUserInfo(log, *user, nullptr);
    if (!info) {
      log.Warn(fmt::format("failed to find user information for {}, reason: {}", util::Quote(name),
                           info.error().Text()));
      SendServerError(log, req, res);
      return;
    }
    // This grant has no consent step, so all scopes still in the request are granted here.
    for (const auto& scope : access->Request.RequestedScope) access->GrantScope(scope);
    // Replaces the empty session made for NewAccessRequest with one built from the account's user
    // information; the checks below read the user name and the request time from it.
    access->Request.Session = std::make_shared<Session>(NewSession(*info, clientId, "", *host));
  }

  // Taken after the branch above, because that may replace the session; an earlier reference would
  // point at the old one.
  Session& session = *access->Request.Session;
  // The user is looked up for all grants, so an account that was disabled after login can no
  // longer refresh its tokens.
  auto user = User->Find(log, session.Username);
  if (!user) {
    log.Warn(fmt::format("failed to find user {}, reason: {}", util::Quote(session.Username),
                         user.error().Text()));
    SendServerError(log, req, res);
    return;
  }
  auto active = User->IsUserAccountActive(user->username);
  // A failed check counts as a refusal, just like a disabled account; the two differ in the log
  // line only.
  if (!active) {
    log.Warn(fmt::format("Failed to verify account state for user {}", user->username));
    SendUnauthorized(log, res);
    return;
  }
  if (!*active) {
    log.Warn(fmt::format("User account {} is disabled or locked out", user->username));
    SendUnauthorized(log, res);
    return;
  }
  auto now = Clock::now();
  // The age is counted from RequestedAt in the session, whatever the grant type. With a lifetime
  // of 24 hours and a start at noon, a request at noon the next day still passes and a later one
  // is refused.
  if (session.Claims.RequestedAt + Conf.Server.RefreshTokenMaxLifetime < now) {
    log.Warn("Refresh token exceeded it's total max lifetime");
    SendUnauthorized(log, res);
    return;
  }
  // Has to be set before NewAccessResponse, which gets the session as part of the access request.
  session.Claims.Extra["nbf"] = UnixSeconds(now);

  auto response = provider->NewAccessResponse(*access);
  if (!response) {
    const OAuthError& e = response.error();
    log.Warn(fmt::format(
        "errors occurred when creating response: {{ErrorField:{} Description:{} Hint:{} Code:{} Debug:{}}}",
        e.ErrorField, e.Description, e.Hint, e.Code, e.Debug));
    provider->WriteAccessError(res, e);
    return;
  }
  // The audit line is written once the response has been created, so refused exchanges leave just
  // a warning.
  log.Info(fmt::format("AUDIT: Client {} performed a token exchange with grant_type {}",
                       util::Quote(access->Request.ClientID), QuoteList(access->GrantTypes)));
  provider->WriteAccessResponse(res, *response);
}

// ---- POST /v1/introspect ----

void IntrospectHandler::RegisterRoutes(router::Router& router) {
  router.Handle("POST", "/v1/introspect",
                [this](net::Request& req, net::Response& res) { Handle(req, res); });
}

void IntrospectHandler::Handle(net::Request& req, net::Response& res) {
  if (!MatchesFormJsonRoute(req)) return NotFound(res);
  logging::Logger log = req.Log(Log);
  // The new session is an empty object for provider to work with; the client and token data used
  // below come from the result.
  auto result = provider->NewIntrospectionRequest(InputOf(req), std::make_shared<Session>());
  if (!result) {
    const OAuthError& e = result.error();
    log.Warn(fmt::format(
        "error occurred when introspecting {{ErrorField:{} Description:{} Hint:{} Code:{} Debug:{}}}",
        e.ErrorField, e.Description, e.Hint, e.Code, e.Debug));
    provider->WriteIntrospectionError(res, e);
    return;
  }
  log.Debug(fmt::format("introspected token bound to {}", util::Quote(result->Request.ClientID)));
  provider->WriteIntrospectionResponse(res, *result);
}

// ---- POST /v1/revoke ----

void RevokeTokenHandler::RegisterRoutes(router::Router& router) {
  router.Handle("POST", "/v1/revoke", [this](net::Request& req, net::Response& res) { Handle(req, res); });
}

void RevokeTokenHandler::Handle(net::Request& req, net::Response& res) {
  if (!MatchesFormJsonRoute(req)) return NotFound(res);
  // Success and failure take the same way: the outcome goes straight to WriteRevocationResponse,
  // which picks the answer, and nothing is logged here.
  provider->WriteRevocationResponse(res, provider->NewRevocationRequest(InputOf(req)));
}

// ---- GET, POST /v1/userinfo ----

void UserInfoHandler::RegisterRoutes(router::Router& router) {
  auto route = [this](net::Request& req, net::Response& res) { GetUserInfoRoute(req, res); };
  router.Handle("GET", "/v1/userinfo", route);
  router.Handle("POST", "/v1/userinfo", route);
}

// Finds the access token, has provider check it, and answers with the subject and groups from the
// token's session. The user is not looked up again, so the answer shows the groups as they were
// stored in the session.
void UserInfoHandler::GetUserInfoRoute(net::Request& req, net::Response& res) {
  logging::Logger log = req.Log(Log);
  std::string token;
  auto words = SplitSpaces(req.Header("Authorization"));
  // The scheme is matched in either letter case and must be followed by exactly one word: "bearer
  // abc" gives "abc". With any other header, such as a Basic one, the access_token parameter is
  // used.
  if (words.size() == 2 && util::ToLower(words[0]) == "bearer") {
    token = words[1];
  } else {
    token = req.FormAndQuery().Get("access_token");
  }

  // Sets the header alone; each use is followed by unauthorized, which sets the status and
  // finishes the empty body.
  auto challenge = [&res](const std::string& code, const std::string& description) {
    res.set(net::http::field::www_authenticate,
            "Bearer error=\"" + code + "\",error_description=\"" + description + "\"");
  };
  auto unauthorized = [&res] {
    res.result(401);
    res.body().clear();
    res.prepare_payload();
  };

  auto result = provider->IntrospectToken(token, TokenType::AccessToken, std::make_shared<Session>());
  if (!result) {
    const OAuthError& e = result.error();
    // Errors with another Code also end in a 401, but without the challenge header.
    if (e.Code == 401) challenge(e.ErrorField, e.Description);
    return unauthorized();
  }
  // Another kind of token may be known to provider and still must not open this route, so the type
  // found is checked as well.
  if (result->Type != TokenType::AccessToken) {
    log.Info(fmt::format("userinfo request made with invalid token type {}", TokenTypeName(result->Type)));
    challenge("invalid_token", "Only access tokens are allowed in the authorization header.");
    return unauthorized();
  }
  const auto& session = result->Request.Session;
  if (!session) {
    log.Warn("UserInfo endpoint accessed with valid token but session missing.");
    net::SendUnauthorizedJSON(
        log, res,
        {{"error", "invalid_token"}, {"error_description", "Missing or invalid authorization header"}},
        "Bearer");
    return;
  }
  // A session without "groupsNiceName" gives an empty array, so clients always find a "groups"
  // member. The object test comes first because indexing another JSON type by name would throw.
  nlohmann::json groups = session->Extra.is_object() && session->Extra.contains("groupsNiceName")
                              ? session->Extra["groupsNiceName"]
                              : nlohmann::json::array();
  nlohmann::ordered_json body;
  body["sub"] = session->Claims.Subject;
  body["groups"] = groups;
  SendOrderedJSON(res, body, 200);
  log.Info(fmt::format("AUDIT: UserInfo for user {} requested", util::Quote(session->Claims.Subject)));
}

// ---- GET /.well-known/openid-configuration ----

std::string MtlsBase(const std::string& base, int mtlsPort) {
  // The port follows the host: after the closing bracket of an IPv6 address.
  std::size_t hostStart = base.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  std::size_t searchFrom = base.find(']', hostStart);
  searchFrom = searchFrom == std::string::npos ? hostStart : searchFrom;
  std::size_t colon = base.find(':', searchFrom);
  // Without a numeric port at the very end there is nothing to replace, and the base comes back as
  // it was.
  if (colon == std::string::npos || colon + 1 >= base.size() ||
      base.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return base;
  }
  return base.substr(0, colon + 1) + std::to_string(mtlsPort);
}

void WellKnownHandler::RegisterRoutes(router::Router& router) {
  router.Handle("GET", "/.well-known/openid-configuration",
                [this](net::Request& req, net::Response& res) { GetOpenIDConfiguration(req, res); });
}

// The issuer is the bare host without the prefix, while the endpoints carry it. Registration is
// the one endpoint on the mutual TLS port, so it goes through MtlsBase. Clients compare the issuer
// with the one in their tokens, so a change here must match what the tokens say.
nlohmann::ordered_json WellKnownHandler::Document(const std::string& host, const std::string& prefix) const {
  std::string base = "https://" + host;
  nlohmann::ordered_json doc;
  doc["issuer"] = base;
  doc["authorization_endpoint"] = base + prefix + "/v1/authorize";
  doc["jwks_uri"] = base + prefix + "/v1/keys";
  doc["registration_endpoint"] = MtlsBase(base, Conf.Server.MtlsPort) + prefix + "/v1/clients";
  doc["service_documentation"] = base + prefix + "/v1/service-documentation";
  doc["service_version"] = Version;
  doc["token_endpoint"] = base + prefix + "/v1/token";
  doc["userinfo_endpoint"] = base + prefix + "/v1/userinfo";
  doc["scopes_supported"] = {"openid", "offline"};
  // A braced list with one text still becomes a JSON array, ["code"], not a plain string.
  doc["response_types_supported"] = {"code"};
  doc["id_token_signing_alg_values_supported"] = {"RS256"};
  doc["code_challenge_methods_supported"] = {"S256"};
  doc["token_endpoint_auth_methods_supported"] = {"client_secret_basic", "none"};
  doc["token_endpoint_auth_signing_alg_values_supported"] = {"RS256"};
  doc["authorization_response_iss_parameter_supported"] = "true";
  doc["claims_supported"] = {"iss", "iat",   "sub",     "aud",     "exp",      "nbf",    "jti",
                             "azp", "nonce", "purpose", "userSID", "username", "groups", "groupsNiceName"};
  doc["subject_types_supported"] = {"public"};
  return doc;
}

void WellKnownHandler::GetOpenIDConfiguration(net::Request& req, net::Response& res) {
  logging::Logger log = req.Log(Log);
  auto host = ValidHost(req.Header("Host"));
  auto prefix = ValidPrefix(req.Header("X-Forwarded-Prefix"));
  // Both values end up in URLs that clients will follow, so either one failing stops the answer.
  // If both are bad, the host is the one reported.
  if (!host || !prefix) {
    net::SendErrorResponse(log, req, res, "invalid_request",
                           !host ? "Invalid host" : "Invalid X-Forwarded-Prefix", 400);
    return;
  }
  SendOrderedJSON(res, Document(*host, *prefix), 200);
}

// ---- GET /v1/keys ----

util::Result<std::string> GetKid(const jwt::KeyPtr& key) {
  // The key id is derived from the public key itself, so the same key keeps its id across restarts
  // and between instances.
  auto kid = jwt::PublicKeySha256Hex(key);
  if (!kid) return util::Error("Could not marchal public key, reason " + util::Quote(kid.error().Text()));
  return kid;
}

// A key that cannot be converted is logged and left out, so one bad key does not keep the others
// from being published. The result can therefore be shorter than the input, or empty.
std::vector<jwt::Jwk> GetJwks(const logging::Logger& log, const std::vector<jwt::KeyPtr>& keys) {
  std::vector<jwt::Jwk> out;
  for (const auto& key : keys) {
    auto kid = GetKid(key);
    if (!kid) {
      log.Error(kid.error().Text());
      continue;
    }
    auto jwk = jwt::RsaJwk(key, *kid);
    if (!jwk) {
      log.Error(jwk.error().Text());
      continue;
    }
    out.push_back(std::move(*jwk));
  }
  return out;
}

void JWKsHandler::RegisterRoutes(router::Router& router) {
  router.Handle("GET", "/v1/keys",
                [this](net::Request& req, net::Response& res) { GetJWKsHandler(req, res); });
}

void JWKsHandler::GetJWKsHandler(net::Request& req, net::Response& res) {
  logging::Logger log = req.Log(Log);
  std::vector<jwt::Jwk> jwks;
  {
    // Held just while RsaKeys is read; the JSON is built from the local list after release. The
    // lock is shared, so requests can read side by side, and code that changes RsaKeys must take
    // the same mutex exclusively.
    std::shared_lock lock(mutex);
    jwks = GetJwks(log, RsaKeys);
  }
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& jwk : jwks) keys.push_back(jwt::ToJson(jwk));
  nlohmann::ordered_json body;
  body["keys"] = std::move(keys);
  SendOrderedJSON(res, body, 200);
}

// ---- GET /v1/service-documentation ----

util::Result<ServiceDocumentationHandler> NewServiceDoumentationHandler(const std::string& templateDir) {
  std::string path = (std::filesystem::path(templateDir) / "service_documentation.tmpl").string();
  // Binary mode keeps the bytes as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error("open " + path + ": no such file or directory");
  std::stringstream text;
  text << in.rdbuf();
  std::string page = text.str();
  // Checks the template at load time: "{{.Host}}" is the one action allowed, so the route can get
  // by with plain text replacement. "{{ .Host }}" with spaces is refused as well. An error names
  // the byte offset of the action.
  for (std::size_t at = page.find("{{"); at != std::string::npos; at = page.find("{{", at + 2)) {
    std::string_view action = std::string_view(page).substr(at);
    if (action.substr(0, 9) != "{{.Host}}") {
      return util::Error("template: service_documentation.tmpl: unsupported action at byte " +
                         std::to_string(at));
    }
  }
  ServiceDocumentationHandler handler;
  handler.page = std::move(page);
  return handler;
}

// Register the handler once it is in its final place; NewServiceDoumentationHandler returns it by
// value, and the callback would keep the address of the object moved from.
void ServiceDocumentationHandler::RegisterRoutes(router::Router& router) {
  router.Handle("GET", "/v1/service-documentation",
                [this](net::Request& req, net::Response& res) { GetServiceDocumentationRoute(req, res); });
}

void ServiceDocumentationHandler::GetServiceDocumentationRoute(net::Request& req, net::Response& res) {
  // A handler made without NewServiceDoumentationHandler may have no page, and the route then acts
  // as if it did not exist.
  if (!page) return NotFound(res);
  // The header becomes part of an HTML page, so its special characters must be escaped before it
  // is inserted.
  std::string host = util::HtmlEscape(req.Header("Host"));
  std::string body;
  // A view that moves along the stored page, which itself stays unchanged for the next request.
  // The inserted host goes to body and is never searched again, so a host containing "{{.Host}}"
  // cannot cause a loop.
  std::string_view rest = *page;
  for (auto at = rest.find("{{.Host}}"); at != std::string_view::npos; at = rest.find("{{.Host}}")) {
    body += rest.substr(0, at);
    body += host;
    // 9 is the length of "{{.Host}}".
    rest.remove_prefix(at + 9);
  }
  body += rest;
  res.result(200);
  res.set(net::http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
}

}  // namespace keyfold::oauth2
