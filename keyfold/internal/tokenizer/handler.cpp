/*
 * Trades the bearer token of a request for a plain-text token response, and serves the public key
 * set as JSON. HandleAuth tries the two caches first, then picks a path by the token's shape: a
 * JWT goes to the cloud verifier and is echoed back once accepted, anything else is introspected
 * by the provider and answered with a newly signed JWT. Both paths fill their cache on success, so
 * a refused token is checked again when it returns. NewHandler starts the key-set refresher before
 * it builds the handler.
 */
#include "keyfold/internal/tokenizer/handler.h"

#include <fmt/format.h>

#include <algorithm>

namespace keyfold::tokenizer {

// The match is case-sensitive and includes the space: "Bearer abc" gives "abc", while "bearer abc"
// or a second "Bearer " is an invalid format. Nothing after the scheme gives an empty token, not
// an error.
util::Result<std::string> ParseAuthHeader(std::string_view header) {
  if (header.empty()) return util::Error("request made with empty or missing authorization header");
  constexpr std::string_view kScheme = "Bearer ";
  auto at = header.find(kScheme);
  if (at == std::string_view::npos || header.find(kScheme, at + kScheme.size()) != std::string_view::npos)
    return util::Error("request made with invalid header format");
  return std::string(header.substr(at + kScheme.size()));
}

// The sweeper shares ownership of both caches, so they must be built before it. The member order
// in the class ensures this, and also that the sweeper is destroyed first.
Handler::Handler(logging::Logger logger, std::shared_ptr<KeyChain> chain,
                 std::shared_ptr<oauth2::Provider> provider, std::shared_ptr<CloudTokenVerifier> cloud,
                 CacheOptions cache)
    : logger_(std::move(logger)),
      chain_(std::move(chain)),
      provider_(std::move(provider)),
      cloud_(std::move(cloud)),
      localCache_(std::make_shared<TokenCache<oauth2::IntrospectionResponse>>(cache.expiration)),
      cloudCache_(std::make_shared<TokenCache<CloudToken>>(cache.expiration)),
      sweeper_(std::make_unique<CacheSweeper>(
          std::vector<std::shared_ptr<Sweepable>>{localCache_, cloudCache_}, cache.sweepPeriod)) {}

void Handler::RegisterRoutes(router::Router& router) {
  // The route keeps a raw this, so the Handler must outlive any request the router can still pass
  // to it.
  router.Handle("GET", "/v1/auth", [this](net::Request& req, net::Response& res) { HandleAuth(req, res); });
}

namespace {

void Empty(net::Response& res, net::Status status) {
  res.result(status);
  res.body().clear();
  res.prepare_payload();
}

void SendToken(const logging::Logger& log, net::Response& res, std::string token) {
  res.result(net::Status::ok);
  res.set(net::http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(token);
  res.prepare_payload();
  log.Debug(fmt::format("sent token with size {}", res.body().size()));
}

}  // namespace

void Handler::HandleAuth(net::Request& req, net::Response& res) {
  auto log = req.Log(logger_);
  auto token = ParseAuthHeader(req.Header("Authorization"));
  if (!token) {
    log.Info(token.error().Text());
    return Empty(res, net::Status::forbidden);
  }

  // Expires 0 stands for no known end; an end equal to the current second counts as expired. An
  // expired entry falls through and is introspected again.
  if (auto cached = localCache_->Get(*token)) {
    // An entry whose access token has expired since is not used.
    if (cached->Expires == 0 || cached->Expires > oauth2::UnixSeconds(provider_->CurrentTime())) {
      log.Debug("local token found in cache");
      return SendJwt(log, *cached, res);
    }
  }
  if (auto cached = cloudCache_->Get(*token)) {
    log.Debug("cloud token found in cache");
    // The signature was checked before the token was cached, but claims can stop being valid while
    // it sits there, so they are checked on each hit.
    if (!cloud_ || !cloud_->HasValidClaims(*cached)) {
      log.Info("cloud token has invalid claims");
      return Empty(res, net::Status::unauthorized);
    }
    return SendToken(log, res, *token);
  }

  // Two dots mark a compact JWT: "a.b.c" gives strategy 0, the cloud verifier, while "a.b" or
  // "abc" gives strategy 1, introspection.
  int strategy = std::count(token->begin(), token->end(), '.') == 2 ? 0 : 1;
  log.Debug(fmt::format("token not found in cache, going for strategy {}", strategy));
  if (strategy == 1) {
    auto result = IntrospectLocalToken(log, *token);
    if (!result) return Empty(res, net::Status::unauthorized);
    return SendJwt(log, *result, res);
  }

  auto verified =
      cloud_ ? cloud_->VerifyJwt(*token) : util::Result<CloudToken>(util::Error("internal error"));
  if (!verified) {
    log.Info("error verifying cloud token: " + verified.error().Text());
    // The status hangs on the exact error text: "internal error" means that the key set was out of
    // reach or no verifier is set, which is not the caller's fault, so it gives 500; other errors
    // give 401.
    return Empty(res, verified.error().Text() == "internal error" ? net::Status::internal_server_error
                                                                  : net::Status::unauthorized);
  }
  cloudCache_->Set(*token, std::move(*verified));
  SendToken(log, res, *token);
}

std::shared_ptr<const oauth2::IntrospectionResponse> Handler::IntrospectLocalToken(const logging::Logger& log,
                                                                                   const std::string& token) {
  auto session = std::make_shared<oauth2::Session>();
  auto found = provider_->IntrospectToken(token, oauth2::TokenType::AccessToken, session);
  if (!found) {
    log.Warn("error occurred when introspecting: " + found.error().DescriptionWithHint());
    return nullptr;
  }
  if (found->Type != oauth2::TokenType::AccessToken) {
    log.Warn("invalid token type submitted");
    return nullptr;
  }
  const auto& request = found->Request;
  const auto& tokenSession = request.Session ? request.Session : session;
  oauth2::IntrospectionResponse result;
  result.Active = true;
  result.ClientID = request.ClientID;
  result.UserName = tokenSession->Username;
  result.Subject = tokenSession->Subject;
  result.Audience = request.GrantedAudience;
  result.Identifier = request.ID;
  const oauth2::TimePoint expires = tokenSession->GetExpiresAt(oauth2::TokenType::AccessToken);
  if (expires != oauth2::TimePoint{}) result.Expires = oauth2::UnixSeconds(expires);
  const auto& extra = tokenSession->Extra;
  if (extra.is_object()) {
    if (auto sid = extra.find("userSID"); sid != extra.end() && sid->is_string())
      result.UserSID = sid->get<std::string>();
    // Groups are taken over only if the array holds nothing but strings, because the conversion to
    // a string vector throws on any other element; ["a", 1] leaves Groups untouched.
    if (auto groups = extra.find("groups");
        groups != extra.end() && groups->is_array() &&
        std::all_of(groups->begin(), groups->end(), [](const auto& g) { return g.is_string(); }))
      result.Groups = groups->get<std::vector<std::string>>();
  }
  // The cache entry ends when its access token ends.
  std::optional<SteadyClock::duration> lifetime;
  if (expires != oauth2::TimePoint{})
    lifetime = std::chrono::duration_cast<SteadyClock::duration>(expires - provider_->CurrentTime());
  // Set gets the result before the return below moves from it; the other way round an emptied
  // response would be cached.
  localCache_->Set(token, result, SteadyClock::now(), lifetime);
  log.Debug("cache set for local token");
  return std::make_shared<const oauth2::IntrospectionResponse>(std::move(result));
}

void Handler::SendJwt(const logging::Logger& log, const oauth2::IntrospectionResponse& result,
                      net::Response& res) {
  auto claims = result.MakeJWT(provider_->CurrentTime());
  if (!claims) {
    log.Error(claims.error().Text());
    return Empty(res, net::Status::internal_server_error);
  }
  // The key is read per response, so after a rotation even a cached token gets a JWT signed with
  // the newest key.
  auto key = chain_->GetSigningKey();
  if (!key) {
    log.Error(key.error().Text());
    return Empty(res, net::Status::internal_server_error);
  }
  auto signed_ = Sign(*key, *claims);
  if (!signed_) {
    log.Error(signed_.error().Text());
    return Empty(res, net::Status::bad_request);
  }
  SendToken(log, res, std::move(*signed_));
}

void KeysHandler::RegisterRoutes(router::Router& router) {
  router.Handle("GET", "/v1/jwks", [this](net::Request& req, net::Response& res) { HandleJWKs(req, res); });
}

void KeysHandler::HandleJWKs(net::Request& req, net::Response& res) {
  auto log = req.Log(logger_);
  // One key that cannot be turned into a JWK fails the whole answer with 500, while an empty chain
  // still gives 200 with an empty "keys" array.
  auto set = JWKSetFromRSA(chain_->Keys());
  if (!set) {
    log.Error("error when creating JSON web key set: " + set.error().Text());
    return net::SendErrorResponse(log, req, res, "internal server error", "unable to send JSON web key set",
                                  500);
  }
  res.result(net::Status::ok);
  res.set(net::http::field::content_type, "application/json");
  res.body() = set->dump();
  res.prepare_payload();
}

std::shared_ptr<Handler> NewHandler(logging::Logger logger, std::shared_ptr<KeyChain> chain,
                                    std::shared_ptr<oauth2::Provider> provider,
                                    const config::CloudConfiguration& cloud, net::CurlClientOptions client) {
  // The configured limit replaces whatever timeout the caller put in client; fractions of a
  // millisecond are cut off.
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cloud.RefreshTimeout);
  auto verifier = std::make_shared<CloudVerifier>(logger, cloud, std::make_shared<net::CurlClient>(client));
  verifier->Init();
  return std::make_shared<Handler>(std::move(logger), std::move(chain), std::move(provider),
                                   std::move(verifier));
}

}  // namespace keyfold::tokenizer
