/*
 * Applies the OAuth 2.0 and OpenID Connect rules behind the endpoints: client authentication,
 * authorization codes with PKCE, token exchange and refresh, introspection and revocation. A flow
 * runs in steps: a New...Request method checks the input, the caller settles the granted scopes
 * and calls the matching New...Response method where there is one, and a Write... method renders
 * the result or the error. Codes and tokens are kept in store_ under their signature, and the
 * request ID ties together all that came from one authorization, so it can be revoked as a whole.
 * A background thread clears expired records until the destructor stops it.
 */
#include "keyfold/internal/oauth2/provider.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "keyfold/internal/models/client_secret.h"
#include "keyfold/internal/models/uuid.h"

namespace keyfold::oauth2 {
namespace {

using namespace std::chrono_literals;

// Lower bound in bytes for 'state' and, when one is sent, for 'nonce'.
constexpr std::size_t kMinStateLength = 8;

bool Has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A missing parameter and an empty one both come back as an empty string. Code that must tell them
// apart, such as the nonce check in NewAuthorizeResponse, looks into the map itself.
std::string Get(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Zero and negative durations count as not set, so a configured lifespan of 0 yields the fallback
// instead of tokens that expire at once.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value, std::chrono::nanoseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

std::string NewRequestID() {
  auto id = models::Uuid::NewRandomV4();
  return id ? id->ToString() : std::string();
}

// Either spelling of the scope entitles a grant to refresh tokens. NewAccessResponse asks this
// before issuing one and HandleRefreshToken before accepting one.
bool OfflineGranted(const std::vector<std::string>& granted) {
  return Has(granted, "offline") || Has(granted, "offline_access");
}

// Reduces a Content-Type value to its bare type for comparison: "Application/JSON; charset=UTF-8"
// becomes "application/json". Without a ';' find returns npos and substr keeps the whole value.
std::string MediaType(std::string_view contentType) {
  std::string out(contentType.substr(0, contentType.find(';')));
  out.erase(std::remove_if(out.begin(), out.end(), [](unsigned char c) { return std::isspace(c); }),
            out.end());
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The token, introspection and revocation requests all pass through this before any form value is
// read. Since the form of a GET comes from its query, the method check also keeps tokens and codes
// in a URL from being accepted.
OAuthStatus RequireForm(const HttpInput& input) {
  if (input.method != "POST") {
    return ErrInvalidRequest().WithHint("HTTP method is '" + input.method + "', expected 'POST'.");
  }
  if (MediaType(input.contentType) != "application/x-www-form-urlencoded") {
    return ErrInvalidRequest().WithHint("The request body must be application/x-www-form-urlencoded.");
  }
  return Done{};
}

// PKCE verifiers are 43 to 128 characters of [A-Za-z0-9._~-].
bool ValidVerifier(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  return std::all_of(verifier.begin(), verifier.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

struct BasicCredentials {
  std::string id;
  std::string secret;
};

// Reads a Basic header, matching the scheme without regard to case. None means it could not be
// parsed, which AuthenticateClient reports as an error instead of falling back to the form.
std::optional<BasicCredentials> ParseBasic(std::string_view header) {
  if (header.size() < 6) return std::nullopt;
  std::string scheme(header.substr(0, 6));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic ") return std::nullopt;
  std::string encoded(header.substr(6));
  // Standard base64 with padding.
  std::string decoded(encoded.size(), '\0');
  // EVP_DecodeBlock writes whole groups of three bytes and counts padding as zero bytes, so the
  // padding has to be cut off afterwards. "YTo=" reports 3 bytes, has one '=', and is left as the
  // two bytes "a:".
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()),
                            static_cast<int>(encoded.size()));
  if (len < 0 || encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::size_t pad = encoded.size() - encoded.find_last_not_of('=') - 1;
  decoded.resize(static_cast<std::size_t>(len) - std::min<std::size_t>(pad, 2));
  // The split comes before the percent-decoding and at the first colon. A secret may therefore
  // contain plain colons, while a colon inside the id has to arrive as %3A.
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{PercentDecode(decoded.substr(0, colon), true),
                          PercentDecode(decoded.substr(colon + 1), true)};
}

// The at_hash value of an ID token: the left 16 of the 32 digest bytes in base64url. It lets the
// client check that the ID token and the access token belong together.
std::string AtHash(std::string_view accessToken) {
  auto digest = jwt::Sha256(accessToken);
  return jwt::Base64UrlEncode(std::span<const std::uint8_t>(digest.data(), digest.size() / 2));
}

void AppendQuery(std::string& url, const std::vector<std::pair<std::string, std::string>>& values) {
  // A URL that already has a query is continued with '&', so "cb?x=1" becomes "cb?x=1&code=...".
  // Encoding each key and value keeps a state that contains '&' or '=' in one piece.
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : values) {
    url += separator;
    url += PercentEncode(key) + "=" + PercentEncode(value);
    separator = '&';
  }
}

}  // namespace

// Only the space character separates. Leading, trailing and repeated spaces yield no empty items:
// "a  b " gives {"a", "b"}, and a blank text gives an empty list, which NewAccessRequest takes as
// a missing grant_type.
std::vector<std::string> SplitSpaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string JoinSpaces(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Lenient decoding: a '%' without two hex digits after it is copied as it stands, so "%4" and
// "%zz" stay unchanged. With plusIsSpace, "%41+b" becomes "A b".
std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes above 127 index kHex correctly: 0xC3 becomes
  // "%C3", where a signed char would shift to a negative index.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void WriteProviderJSON(net::Response& res, unsigned status, const std::string& body) {
  res.result(status);
  // A client that failed to authenticate is told how to (RFC 6749 section 5.2).
  if (status == 401 && res.find(net::http::field::www_authenticate) == res.end())
    res.set(net::http::field::www_authenticate, "Basic realm=\"Keyfold\"");
  res.set(net::http::field::content_type, "application/json;charset=UTF-8");
  res.set(net::http::field::cache_control, "no-store");
  res.set(net::http::field::pragma, "no-cache");
  res.body() = body;
  // Content-Length is derived from the body here, so this has to follow the assignment of the
  // body.
  res.prepare_payload();
}

// The refresh and ID tokens appear only when they were issued. The scope is written even when
// empty, so the client can see what was granted.
nlohmann::ordered_json AccessResponse::ToJson() const {
  nlohmann::ordered_json j;
  j["access_token"] = AccessToken;
  j["token_type"] = "bearer";
  j["expires_in"] = ExpiresIn;
  j["scope"] = Scope;
  if (!RefreshToken.empty()) j["refresh_token"] = RefreshToken;
  if (!IDToken.empty()) j["id_token"] = IDToken;
  return j;
}

// strategy_ is built from config_ because the parameter has already been moved from, which
// requires config_ to be declared before strategy_ in the class.
Provider::Provider(ProviderConfig config, std::shared_ptr<ClientSource> clients, jwt::KeyPtr signingKey,
                   Now now)
    : config_(std::move(config)),
      clients_(std::move(clients)),
      signingKey_(std::move(signingKey)),
      now_(std::move(now)),
      strategy_(config_.GlobalSecret),
      secrets_([] {
        std::array<std::uint8_t, 32> key{};
        RAND_bytes(key.data(), static_cast<int>(key.size()));
        return key;
      }()) {
  config_.AccessTokenLifespan = OrDefault(config_.AccessTokenLifespan, 1h);
  config_.RefreshTokenLifespan = OrDefault(config_.RefreshTokenLifespan, 24h * 30);
  config_.AuthorizeCodeLifespan = OrDefault(config_.AuthorizeCodeLifespan, 15min);
  config_.IDTokenLifespan = OrDefault(config_.IDTokenLifespan, 1h);
  // The thread starts last because it may use config_, store_ and now_ at once, so these must be
  // fully set up by then.
  sweeper_ = std::thread([this] { RunSweeper(); });
}

// The flag is set under sweepMutex_ so that the sweeper cannot miss the wake-up between testing it
// and going to sleep. The join has to finish before the members are destroyed, since the thread
// works on them.
Provider::~Provider() {
  {
    std::lock_guard lock(sweepMutex_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  sweeper_.join();
}

void Provider::RunSweeper() {
  std::unique_lock lock(sweepMutex_);
  // wait_for returns false when the interval ran out, which means sweep, and true once stopping_
  // is set, which ends the loop even in the middle of an interval. The mutex is held during a
  // sweep, so the destructor waits for a running sweep to finish.
  while (!sweepWake_.wait_for(lock, config_.SweepInterval, [this] { return stopping_; })) {
    store_.SweepExpired(now_());
  }
}

// ---- client authentication ----

OAuthResult<models::Client> Provider::AuthenticateClient(const HttpInput& input) {
  // Credentials come from the Authorization header if there is one, and the form is then not
  // consulted. Without a header the form supplies only the client_id, never a secret, so just
  // public clients can pass that way.
  std::string id;
  std::optional<std::string> secret;
  if (!input.authorization.empty()) {
    auto basic = ParseBasic(input.authorization);
    if (!basic)
      return ErrInvalidRequest().WithHint(
          "The client credentials in the HTTP authorization header could not be parsed.");
    id = basic->id;
    secret = basic->secret;
  } else {
    id = Get(input.form, "client_id");
  }
  if (id.empty()) {
    return ErrInvalidRequest().WithHint(
        "Client credentials missing or malformed in both HTTP Authorization header and HTTP POST body.");
  }
  auto client = clients_->GetClient(id);
  if (!client) {
    secrets_.Drop(id);  // a deleted client's verified secrets go with it
    return ErrInvalidClient()
        .WithHint("The requested OAuth 2.0 Client does not exist.")
        .WithDebug(client.error().Text());
  }
  // A public client is accepted on its id alone, and a secret sent along is not looked at. Callers
  // that need proof of identity must test IsPublic themselves, as HandleClientCredentials and
  // NewIntrospectionRequest do.
  if (client->IsPublic()) return std::move(*client);
  if (!secret || secret->empty()) return ErrInvalidClient().WithHint("The client secret is missing.");
  const std::string& hash = client->GetHashedSecret();
  // A secret that matched before skips the hash comparison. The client's current hash is part of
  // the lookup, and an entry is added only after a match, so a wrong secret is not remembered.
  if (!secrets_.Contains(id, hash, *secret)) {
    if (!models::SecretMatchesHash(*secret, hash)) {
      return ErrInvalidClient().WithHint("The provided client secret did not match.");
    }
    secrets_.Add(id, hash, *secret);
  }
  return std::move(*client);
}

// Estimates, without doing the work, whether AuthenticateClient would have to compare this secret
// with its hash. Malformed credentials, an empty secret and an unknown or public client give
// false, because AuthenticateClient settles those cases before it reaches the hash.
bool Provider::NeedsSecretCheck(std::string_view authorization) {
  if (authorization.empty()) return false;
  auto basic = ParseBasic(authorization);
  if (!basic || basic->id.empty() || basic->secret.empty()) return false;
  // This lookup needs no hash, so a secret already verified is answered without fetching the
  // client.
  if (secrets_.Verified(basic->id, basic->secret)) return false;
  auto client = clients_->GetClient(basic->id);
  if (!client || client->IsPublic()) return false;
  return !secrets_.Contains(basic->id, client->GetHashedSecret(), basic->secret);
}

// ---- authorization endpoint ----

OAuthResult<AuthorizeRequest> Provider::NewAuthorizeRequest(const Params& query) {
  // Checks an authorization request as far as the client, redirect URI, response type, state and
  // scopes go; PKCE and the nonce are left to NewAuthorizeResponse. GrantedScope is not filled
  // here, so the caller has to set it in between, or the code will carry no scopes.
  AuthorizeRequest ar;
  ar.Request.ID = NewRequestID();
  ar.Request.RequestedAt = now_();
  std::string clientId = Get(query, "client_id");
  auto client = clients_->GetClient(clientId);
  if (!client) return ErrInvalidClient().WithHint("The requested OAuth 2.0 Client does not exist.");
  ar.Client = std::move(*client);
  ar.Request.ClientID = ar.Client.GetID();

  std::string redirect = Get(query, "redirect_uri");
  const auto& registered = ar.Client.GetRedirectURIs();
  // The URI may be omitted only when exactly one is registered. In that case it is not put into
  // Form, and HandleAuthorizationCode then does not ask for it. A URI that was sent must equal a
  // registered one character for character, and has to be repeated at the token endpoint.
  if (redirect.empty() && registered.size() == 1) {
    ar.RedirectURI = registered.front();
  } else if (Has(registered, redirect)) {
    ar.RedirectURI = redirect;
    ar.Request.Form["redirect_uri"] = redirect;
  } else {
    return ErrInvalidRequest().WithHint(
        "The 'redirect_uri' parameter does not match any of the OAuth 2.0 Client's pre-registered redirect "
        "urls.");
  }
  ar.State = Get(query, "state");
  ar.ResponseTypes = SplitSpaces(Get(query, "response_type"));
  ar.Request.RequestedScope = SplitSpaces(Get(query, "scope"));
  // These values are needed after the redirect: the challenge when the code is exchanged and the
  // nonce for the ID token. They are copied only if present, so that a parameter that was not sent
  // stays distinguishable from an empty one.
  for (const char* key : {"nonce", "code_challenge", "code_challenge_method"}) {
    if (query.count(key)) ar.Request.Form[key] = Get(query, key);
  }

  // The list must be exactly {"code"}. "code id_token" splits into two items and is refused, as is
  // "code" for a client not registered for it.
  if (ar.ResponseTypes != std::vector<std::string>{"code"} || !Has(ar.Client.GetResponseTypes(), "code")) {
    return ErrUnsupportedResponseType().WithHint("The client is not allowed to request response_type '" +
                                                 Get(query, "response_type") + "'.");
  }
  if (ar.State.size() < kMinStateLength) {
    return ErrInvalidState().WithHint(
        "Request parameter 'state' must be at least be 8 characters long to ensure sufficient entropy.");
  }
  // One scope outside the client's list rejects the whole request; nothing is silently dropped. An
  // empty scope parameter passes.
  auto scopes = ar.Client.GetScopes();
  for (const auto& scope : ar.Request.RequestedScope) {
    if (!Has(scopes, scope))
      return ErrInvalidScope().WithHint("The OAuth 2.0 Client is not allowed to request scope '" + scope +
                                        "'.");
  }
  return ar;
}

OAuthResult<AuthorizeResponse> Provider::NewAuthorizeResponse(const AuthorizeRequest& ar,
                                                              std::shared_ptr<Session> session) {
  const auto& form = ar.Request.Form;
  std::string challenge = Get(form, "code_challenge");
  std::string method = Get(form, "code_challenge_method");
  // PKCE is required of confidential clients too, since the client type is not consulted here.
  if (challenge.empty()) {
    return ErrInvalidRequest().WithHint(
        "Clients must include a code_challenge when performing the authorize code flow, but it is missing.");
  }
  if (method != "S256") {
    return ErrInvalidRequest().WithHint("Clients must use code_challenge_method=S256, plain is not allowed.");
  }
  // The S256 challenge is a 32-byte digest, which takes 43 characters in unpadded base64url, so a
  // genuine one meets the lower bound exactly.
  if (challenge.size() < 43 || challenge.size() > 128) {
    return ErrInvalidRequest().WithHint("The code_challenge must be 43 to 128 characters long.");
  }
  auto nonce = form.find("nonce");
  // A nonce is optional, but "nonce=" counts as sent and fails with its length of 0.
  if (nonce != form.end() && nonce->second.size() < kMinStateLength) {
    return ErrInvalidRequest().WithHint(
        "Parameter 'nonce' is set but does not satisfy the minimum entropy of 8 characters.");
  }
  auto code = strategy_.Generate(TokenType::AuthorizeCode);
  if (!code) return code.error();
  Requester request = ar.Request;
  // The session is shared with the caller, not cloned, so the expiry set below also shows in the
  // caller's object.
  request.Session = session ? session : std::make_shared<Session>();
  TimePoint expires = now_() + config_.AuthorizeCodeLifespan;
  request.Session->SetExpiresAt(TokenType::AuthorizeCode, expires);
  // The record is filed under the signature; the full code goes only into the redirect.
  // HandleAuthorizationCode finds the record again by validating the code and using the signature
  // that comes out.
  store_.CreateAuthorizeCode(code->signature, std::move(request), expires);

  AuthorizeResponse out;
  out.Code = code->token;
  out.RedirectTo = ar.RedirectURI;
  AppendQuery(out.RedirectTo,
              {{"code", code->token}, {"scope", JoinSpaces(ar.Request.GrantedScope)}, {"state", ar.State}});
  return out;
}

void Provider::WriteAuthorizeError(net::Response& res, const AuthorizeRequest* ar,
                                   const OAuthError& error) const {
  // NewAuthorizeRequest fills RedirectURI only from the client's registered list. Without such a
  // value there is no checked place to send the browser, so the error is shown directly as JSON.
  if (ar == nullptr || ar->RedirectURI.empty()) {
    nlohmann::ordered_json body{{"error", error.ErrorField},
                                {"error_description", error.DescriptionWithHint()}};
    WriteProviderJSON(res, static_cast<unsigned>(error.Code), body.dump());
    return;
  }
  std::string to = ar->RedirectURI;
  AppendQuery(to, {{"error", error.ErrorField},
                   {"error_description", error.DescriptionWithHint()},
                   {"state", ar->State}});
  // See Other makes the browser fetch the client's page with GET, even if the request being
  // answered was a POST.
  res.result(net::http::status::see_other);
  res.set(net::http::field::location, to);
  res.body().clear();
  res.prepare_payload();
}

void Provider::WriteAuthorizeResponse(net::Response& res, const AuthorizeResponse& response) const {
  res.result(net::http::status::see_other);
  res.set(net::http::field::location, response.RedirectTo);
  // The Location header carries the authorization code, so the response must not stay in a cache.
  res.set(net::http::field::cache_control, "no-store");
  res.set(net::http::field::pragma, "no-cache");
  res.body().clear();
  res.prepare_payload();
}

// ---- token endpoint ----

OAuthResult<AccessRequest> Provider::NewAccessRequest(const HttpInput& input,
                                                      std::shared_ptr<Session> session) {
  // Checks a token request and collects what will be issued, but does not use up the code or
  // refresh token. That happens in NewAccessResponse, so the caller can still refuse or adjust the
  // request in between.
  if (auto ok = RequireForm(input); !ok) return ok.error();
  AccessRequest request;
  request.Request.ID = NewRequestID();
  request.Request.RequestedAt = now_();
  // The code and refresh handlers replace this session, as well as the ID, time and scopes set
  // here, with those of the original authorization. The passed session therefore matters only for
  // client_credentials.
  request.Request.Session = session ? std::move(session) : std::make_shared<Session>();
  request.GrantTypes = SplitSpaces(Get(input.form, "grant_type"));
  if (request.GrantTypes.empty())
    return ErrInvalidRequest().WithHint("Request parameter 'grant_type' is missing");
  request.Request.RequestedScope = SplitSpaces(Get(input.form, "scope"));

  auto client = AuthenticateClient(input);
  if (!client) return client.error();
  request.Client = std::move(*client);
  request.Request.ClientID = request.Client.GetID();

  // Starting from the error makes every unmatched case fail, including a grant_type that holds two
  // values separated by a space.
  OAuthStatus handled = ErrUnsupportedGrantType().WithHint("The grant type is not supported.");
  if (request.GrantTypes.size() == 1) {
    const std::string& grant = request.GrantTypes.front();
    if (grant == "authorization_code") {
      handled = HandleAuthorizationCode(input, request);
    } else if (grant == "refresh_token") {
      handled = HandleRefreshToken(input, request);
    } else if (grant == "client_credentials") {
      handled = HandleClientCredentials(input, request);
    }
  }
  if (!handled) return handled.error();
  return request;
}

// Exchanges a code for the data of its authorization. The checks run from the code itself over its
// client and redirect URI to PKCE, and request is filled in only after all of them have passed.
OAuthStatus Provider::HandleAuthorizationCode(const HttpInput& input, AccessRequest& request) {
  if (!Has(request.Client.GetGrantTypes(), "authorization_code")) {
    return ErrUnauthorizedClient().WithHint(
        "The OAuth 2.0 Client is not allowed to use authorization grant 'authorization_code'.");
  }
  auto signature = strategy_.Validate(TokenType::AuthorizeCode, Get(input.form, "code"));
  if (!signature) return ErrInvalidGrant().WithDebug(signature.error().DescriptionWithHint());
  auto stored = store_.GetAuthorizeCode(*signature);
  if (!stored) return ErrInvalidGrant().WithHint("The authorization code is unknown.");
  if (!stored->active) {
    // A second use suggests that the code was copied, so the tokens from its first exchange are
    // revoked as well. They can be found because they carry the same request ID as the code.
    store_.RevokeRequest(stored->request.ID);
    return ErrInvalidGrant().WithHint("The authorization code has already been used.");
  }
  // The end point itself still counts as valid: a 15 minute code issued at 12:00:00 is accepted at
  // 12:15:00 and refused after that.
  if (stored->expiresAt < now_()) return ErrInvalidGrant().WithHint("The authorization code has expired.");
  const Requester& original = stored->request;
  if (original.ClientID != request.Request.ClientID) {
    return ErrInvalidGrant().WithHint(
        "The OAuth 2.0 Client ID from this request does not match the one from the authorize request.");
  }
  // Form holds the URI only if the authorization request sent one, so a client that relied on its
  // single registered URI need not send it here.
  auto redirect = original.Form.find("redirect_uri");
  if (redirect != original.Form.end() && Get(input.form, "redirect_uri") != redirect->second) {
    return ErrInvalidGrant().WithHint(
        "The 'redirect_uri' from this request does not match the one from the authorize request.");
  }
  std::string verifier = Get(input.form, "code_verifier");
  if (!ValidVerifier(verifier)) {
    return ErrInvalidGrant().WithHint(
        "The PKCE code verifier must be 43 to 128 characters of [A-Za-z0-9._~-].");
  }
  auto digest = jwt::Sha256(verifier);
  // The client reveals the verifier only now; hashing it must reproduce the challenge stored with
  // the code. This ties the exchange to whoever began the authorization, even if the code itself
  // was seen by others.
  if (jwt::Base64UrlEncode(digest) != Get(original.Form, "code_challenge")) {
    return ErrInvalidGrant().WithHint("The PKCE code challenge did not match the code verifier.");
  }
  request.PresentedSignature = *signature;
  // Keeping the original ID puts the new tokens into the same family as the code, so that a later
  // RevokeRequest reaches them.
  request.Request.ID = original.ID;
  request.Request.RequestedAt = original.RequestedAt;
  request.Request.RequestedScope = original.RequestedScope;
  request.Request.GrantedScope = original.GrantedScope;
  request.Request.GrantedAudience = original.GrantedAudience;
  request.Request.Form = original.Form;
  // Cloned so that expiries set for the new tokens do not change the session stored with the code.
  request.Request.Session = Clone(original.Session);
  if (!request.Request.Session) request.Request.Session = std::make_shared<Session>();
  return Done{};
}

// Checks a refresh token and restores the data of its grant. As in the code exchange, the token is
// only looked up here and is taken in NewAccessResponse.
OAuthStatus Provider::HandleRefreshToken(const HttpInput& input, AccessRequest& request) {
  if (!Has(request.Client.GetGrantTypes(), "refresh_token")) {
    return ErrUnauthorizedClient().WithHint(
        "The OAuth 2.0 Client is not allowed to use authorization grant 'refresh_token'.");
  }
  auto signature = strategy_.Validate(TokenType::RefreshToken, Get(input.form, "refresh_token"));
  if (!signature) return ErrInvalidGrant().WithDebug(signature.error().DescriptionWithHint());
  auto stored = store_.GetRefreshToken(*signature);
  if (!stored) {
    // A rotated-away token presented again: either it or its successor is in
    // the wrong hands, so the grant ends for both.
    if (auto requestId = store_.UsedRefreshToken(*signature)) {
      store_.RevokeRequest(*requestId);
      return ErrInvalidGrant().WithHint("The refresh token has already been used.");
    }
    return ErrInvalidGrant().WithHint("The refresh token has not been found.");
  }
  if (stored->expiresAt < now_()) return ErrInvalidGrant().WithHint("The refresh token has expired.");
  const Requester& original = stored->request;
  // The granted scopes are tested again, not just the token's existence, so a grant without an
  // offline scope cannot be prolonged.
  if (!OfflineGranted(original.GrantedScope)) {
    return ErrInvalidScope().WithHint(
        "The OAuth 2.0 Client was not granted scope offline and may thus not perform the 'refresh_token' "
        "authorization grant.");
  }
  if (original.ClientID != request.Request.ClientID) {
    return ErrInvalidGrant().WithHint(
        "The OAuth 2.0 Client ID from this request does not match the ID during the initial token issuance.");
  }
  request.PresentedSignature = *signature;
  request.Request.ID = original.ID;
  request.Request.RequestedAt = original.RequestedAt;
  // The original scopes replace those from the form, so a scope parameter in a refresh request
  // neither widens nor narrows the grant.
  request.Request.RequestedScope = original.RequestedScope;
  request.Request.GrantedScope = original.GrantedScope;
  request.Request.GrantedAudience = original.GrantedAudience;
  request.Request.Form = original.Form;
  request.Request.Session = Clone(original.Session);
  if (!request.Request.Session) request.Request.Session = std::make_shared<Session>();
  return Done{};
}

OAuthStatus Provider::HandleClientCredentials(const HttpInput&, AccessRequest& request) {
  // AuthenticateClient lets a public client through without a secret, and this grant has nothing
  // but the client's identity to rest on, so public clients are stopped here.
  if (request.Client.IsPublic()) {
    return ErrInvalidGrant().WithHint(
        "The OAuth 2.0 Client is marked as public and is thus not allowed to use authorization grant "
        "'client_credentials'.");
  }
  if (!Has(request.Client.GetGrantTypes(), "client_credentials")) {
    return ErrUnauthorizedClient().WithHint(
        "The OAuth 2.0 Client is not allowed to use authorization grant 'client_credentials'.");
  }
  // The requested scopes are only checked, not granted. The caller has to fill GrantedScope before
  // NewAccessResponse, which puts just the granted ones into the token.
  auto scopes = request.Client.GetScopes();
  for (const auto& scope : request.Request.RequestedScope) {
    if (!Has(scopes, scope))
      return ErrInvalidScope().WithHint("The OAuth 2.0 Client is not allowed to request scope '" + scope +
                                        "'.");
  }
  return Done{};
}

OAuthResult<std::string> Provider::IssueIDToken(const AccessRequest& request,
                                                const std::string& accessToken) {
  // The session must not be null. NewAccessResponse ensures that by passing the session it has
  // prepared for the stored tokens.
  const Session& session = *request.Request.Session;
  IDTokenClaims claims = session.Claims;
  TimePoint now = now_();
  claims.IssuedAt = now;
  claims.ExpiresAt = now + config_.IDTokenLifespan;
  // Values set by the caller in the session take precedence; the time of the request and the nonce
  // from the authorization form only fill gaps.
  if (claims.AuthTime == TimePoint{}) claims.AuthTime = claims.RequestedAt;
  if (claims.Nonce.empty()) claims.Nonce = Get(request.Request.Form, "nonce");
  // A client accepts an ID token only if it is named in the audience, so its id is added unless it
  // is there already.
  if (!Has(claims.Audience, request.Request.ClientID)) claims.Audience.push_back(request.Request.ClientID);
  claims.JTI = NewRequestID();
  claims.AccessTokenHash = AtHash(accessToken);
  nlohmann::json header = session.Headers.is_object() ? session.Headers : nlohmann::json::object();
  // Set after copying the session's headers, so that those cannot claim another algorithm than the
  // one used for signing.
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  header.erase("kid");
  auto token = jwt::SignRS256(signingKey_, header, claims.ToJson());
  if (!token) return ErrServerError().WithDebug(token.error().Text());
  return std::move(*token);
}

OAuthResult<AccessResponse> Provider::NewAccessResponse(const AccessRequest& request) {
  // Needs a request that came out of NewAccessRequest, which guarantees at least one grant type
  // and a session.
  const std::string& grant = request.GrantTypes.front();
  // Taking the code or refresh token is the one atomic step that makes a
  // second exchange of the same grant fail.
  if (grant == "authorization_code") {
    if (!store_.InvalidateAuthorizeCode(request.PresentedSignature)) {
      store_.RevokeRequest(request.Request.ID);
      return ErrInvalidGrant().WithHint("The authorization code has already been used.");
    }
  } else if (grant == "refresh_token") {
    // HandleRefreshToken has already seen the token, so a failure here means it went away in the
    // meantime, for example to a parallel request with the same token.
    if (!store_.TakeRefreshToken(request.PresentedSignature)) {
      return ErrInvalidGrant().WithHint("The refresh token has not been found.");
    }
    // Ends the tokens issued earlier for this grant. It has to run before the new ones are stored,
    // because they carry the same request ID.
    store_.RevokeRequest(request.Request.ID);
  }

  TimePoint now = now_();
  Requester stored = request.Request;
  // A clone keeps the expiries set below out of the session that the caller's request holds.
  stored.Session = Clone(request.Request.Session);
  if (!stored.Session) stored.Session = std::make_shared<Session>();
  TimePoint accessExpiry = now + config_.AccessTokenLifespan;
  stored.Session->SetExpiresAt(TokenType::AccessToken, accessExpiry);

  AccessResponse out;
  auto access = strategy_.Generate(TokenType::AccessToken);
  if (!access) return access.error();
  out.AccessToken = access->token;
  // Whole seconds, rounded down: the default of one hour gives 3600.
  out.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(config_.AccessTokenLifespan).count();
  out.Scope = JoinSpaces(stored.GrantedScope);

  // A client acting for itself can ask for a new token at any time with its own credentials, so it
  // gets no refresh token, whatever its scopes.
  bool refreshable = grant != "client_credentials" && OfflineGranted(stored.GrantedScope);
  std::optional<GeneratedToken> refresh;
  // Counted from now, not from the first login, so each refresh starts a full lifespan again.
  TimePoint refreshExpiry = now + config_.RefreshTokenLifespan;
  if (refreshable) {
    auto generated = strategy_.Generate(TokenType::RefreshToken);
    if (!generated) return generated.error();
    refresh = std::move(*generated);
    stored.Session->SetExpiresAt(TokenType::RefreshToken, refreshExpiry);
  }
  if (grant != "client_credentials" && Has(stored.GrantedScope, "openid")) {
    AccessRequest forIdToken = request;
    // The ID token is built from the prepared clone, which is known to be non-null, whereas the
    // session in request might be null.
    forIdToken.Request.Session = stored.Session;
    auto idToken = IssueIDToken(forIdToken, out.AccessToken);
    if (!idToken) return idToken.error();
    out.IDToken = std::move(*idToken);
  }

  // Storing comes after all generating and signing, so a failure in those steps leaves no token in
  // the store that the client never received.
  store_.CreateAccessToken(access->signature, stored, accessExpiry);
  if (refresh) {
    out.RefreshToken = refresh->token;
    store_.CreateRefreshToken(refresh->signature, stored, refreshExpiry);
  }
  return out;
}

void Provider::WriteAccessError(net::Response& res, const OAuthError& error) const {
  nlohmann::ordered_json body{{"error", error.ErrorField},
                              {"error_description", error.DescriptionWithHint()}};
  WriteProviderJSON(res, static_cast<unsigned>(error.Code), body.dump());
}

void Provider::WriteAccessResponse(net::Response& res, const AccessResponse& response) const {
  WriteProviderJSON(res, 200, response.ToJson().dump());
}

// ---- introspection ----

OAuthResult<IntrospectionResult> Provider::IntrospectKind(std::string_view token, TokenType kind,
                                                          const std::shared_ptr<Session>& session,
                                                          const std::vector<std::string>& scopes) {
  // Accepts a token only if it is well formed for its kind, is in the store, has not expired and
  // was granted every scope in the list. An empty list asks for no scopes.
  auto signature = strategy_.Validate(kind, token);
  if (!signature) return ErrInactiveToken().WithDebug(signature.error().DescriptionWithHint());
  auto stored =
      kind == TokenType::AccessToken ? store_.GetAccessToken(*signature) : store_.GetRefreshToken(*signature);
  if (!stored) return ErrInactiveToken().WithHint("The token is unknown.");
  if (stored->expiresAt < now_()) return ErrTokenExpired().WithHint("Token expired.");
  for (const auto& scope : scopes) {
    if (!Has(stored->request.GrantedScope, scope)) {
      return ErrInvalidScope().WithHint("The request scope '" + scope +
                                        "' has not been granted or is not allowed to be requested.");
    }
  }
  IntrospectionResult result;
  result.Type = kind;
  result.Request = std::move(stored->request);
  // The stored session is copied into the caller's object, and the result then points to that
  // object, so the caller can read it through the pointer it passed in. With a null session the
  // result keeps the stored one.
  if (session && result.Request.Session) *session = *result.Request.Session;
  if (session) result.Request.Session = session;
  return result;
}

OAuthResult<IntrospectionResult> Provider::IntrospectToken(std::string_view token, TokenType kind,
                                                           std::shared_ptr<Session> session,
                                                           const std::vector<std::string>& scopes) {
  // The hint decides only the order of the two lookups. A wrong hint costs a second lookup but
  // does not hide a valid token.
  TokenType first = kind == TokenType::RefreshToken ? TokenType::RefreshToken : TokenType::AccessToken;
  TokenType second = first == TokenType::AccessToken ? TokenType::RefreshToken : TokenType::AccessToken;
  auto result = IntrospectKind(token, first, session, scopes);
  if (result) return result;
  auto other = IntrospectKind(token, second, session, scopes);
  if (other) return other;
  // The error of the first kind is the telling one: for an expired access token without a hint it
  // says "Token expired.", while the second lookup only reports that this is no refresh token.
  return result.error();
}

OAuthResult<IntrospectionResult> Provider::NewIntrospectionRequest(const HttpInput& input,
                                                                   std::shared_ptr<Session> session) {
  if (auto ok = RequireForm(input); !ok) return ok.error();
  std::string token = Get(input.form, "token");
  if (token.empty()) return ErrInvalidRequest().WithHint("The POST body can not be empty.");
  auto scopes = SplitSpaces(Get(input.form, "scope"));

  // The caller must identify itself before the token is looked at, either by an access token of
  // its own or by client credentials. A missing header leaves the scheme empty and ends in the
  // last branch.
  std::string_view auth = input.authorization;
  auto space = auth.find(' ');
  std::string scheme(auth.substr(0, space));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "bearer" && space != std::string_view::npos) {
    std::string_view bearer = auth.substr(space + 1);
    // A token may not vouch for itself; otherwise whoever holds one could query it without any
    // other credential.
    if (bearer == token)
      return ErrRequestUnauthorized().WithHint("Bearer and introspection token are identical.");
    // Only an access token counts as a bearer credential; a refresh token fails here. No scope is
    // demanded of the caller.
    auto caller = IntrospectKind(bearer, TokenType::AccessToken, nullptr, {});
    if (!caller)
      return ErrRequestUnauthorized().WithHint(
          "HTTP Authorization header missing, malformed, or credentials used are invalid.");
  } else if (scheme == "basic") {
    // The empty form makes it plain that just the header counts: nothing from the body can serve
    // as the caller's identity.
    auto client = AuthenticateClient(HttpInput{input.method, input.contentType, input.authorization, {}});
    if (!client)
      return ErrRequestUnauthorized()
          .WithHint("Unable to authenticate the provided client credentials.")
          .WithDebug(client.error().DescriptionWithHint());
    // A public client has no secret, so its id alone proves nothing.
    if (client->IsPublic())
      return ErrRequestUnauthorized().WithHint("Public clients may not introspect tokens.");
  } else {
    return ErrRequestUnauthorized().WithHint("HTTP Authorization header missing.");
  }
  TokenType hint = Get(input.form, "token_type_hint") == "refresh_token" ? TokenType::RefreshToken
                                                                         : TokenType::AccessToken;
  return IntrospectToken(token, hint, std::move(session), scopes);
}

void Provider::WriteIntrospectionError(net::Response& res, const OAuthError& error) const {
  // Only faults of the request or the caller are reported as errors. An expired or unknown token
  // or a missing scope gives the same plain inactive answer, so the caller does not learn which it
  // was.
  if (error.ErrorField == "invalid_request" || error.ErrorField == "request_unauthorized") {
    nlohmann::ordered_json body{{"error", error.ErrorField},
                                {"error_description", error.DescriptionWithHint()}};
    WriteProviderJSON(res, static_cast<unsigned>(error.Code), body.dump());
    return;
  }
  WriteProviderJSON(res, 200, R"({"active":false})");
}

void Provider::WriteIntrospectionResponse(net::Response& res, const IntrospectionResult& result) const {
  // Names that Extra may not supply. This matters most for exp, scope and aud, which are written
  // below only when they have a value: without the list, an "aud" in Extra would show up whenever
  // no audience was granted.
  static const char* const kReserved[] = {"exp", "client_id", "scope", "iat", "sub", "aud", "username"};
  nlohmann::ordered_json body;
  body["active"] = true;
  const auto& session = result.Request.Session;
  if (session && session->Extra.is_object()) {
    for (const auto& [key, value] : session->Extra.items()) {
      if (std::find(std::begin(kReserved), std::end(kReserved), key) == std::end(kReserved))
        body[key] = value;
    }
  }
  if (session) {
    TimePoint exp = session->GetExpiresAt(TokenType::AccessToken);
    // A default TimePoint means that no expiry was recorded, so the name is left out instead of
    // reporting a meaningless time.
    if (exp != TimePoint{}) body["exp"] = UnixSeconds(exp);
  }
  body["client_id"] = result.Request.ClientID;
  if (!result.Request.GrantedScope.empty()) body["scope"] = JoinSpaces(result.Request.GrantedScope);
  body["iat"] = UnixSeconds(result.Request.RequestedAt);
  body["sub"] = session ? session->Subject : "";
  if (!result.Request.GrantedAudience.empty()) body["aud"] = result.Request.GrantedAudience;
  body["username"] = session ? session->Username : "";
  WriteProviderJSON(res, 200, body.dump());
}

// ---- revocation ----

OAuthStatus Provider::NewRevocationRequest(const HttpInput& input) {
  if (auto ok = RequireForm(input); !ok) return ok.error();
  // Public clients may revoke as well, identified by client_id alone; the ownership check below
  // limits them to tokens issued under that id.
  auto client = AuthenticateClient(input);
  if (!client) return client.error();
  std::string token = Get(input.form, "token");
  if (token.empty()) return ErrInvalidRequest().WithHint("The POST body can not be empty.");
  // As in introspection, the hint only sets the order, and both kinds are tried.
  bool refreshFirst = Get(input.form, "token_type_hint") == "refresh_token";
  for (TokenType kind : refreshFirst ? std::vector{TokenType::RefreshToken, TokenType::AccessToken}
                                     : std::vector{TokenType::AccessToken, TokenType::RefreshToken}) {
    auto signature = strategy_.Validate(kind, token);
    if (!signature) continue;
    auto stored = kind == TokenType::AccessToken ? store_.GetAccessToken(*signature)
                                                 : store_.GetRefreshToken(*signature);
    if (!stored) continue;
    if (stored->request.ClientID != client->GetID()) {
      return ErrUnauthorizedClient().WithHint(
          "The OAuth 2.0 Client ID from this request does not match the one from the authorize request.");
    }
    // Revokes by request ID, not by token, so handing in either the access or the refresh token
    // ends the other one too.
    store_.RevokeRequest(stored->request.ID);
    return Done{};
  }
  return Done{};  // unknown tokens count as revoked
}

void Provider::WriteRevocationResponse(net::Response& res, const OAuthStatus& result) const {
  // Success is an empty 200 and looks the same whether a token was revoked or none was found.
  if (result) {
    res.result(200);
    res.set(net::http::field::cache_control, "no-store");
    res.set(net::http::field::pragma, "no-cache");
    res.body().clear();
    res.prepare_payload();
    return;
  }
  const OAuthError& error = result.error();
  nlohmann::ordered_json body{{"error", error.ErrorField},
                              {"error_description", error.DescriptionWithHint()}};
  WriteProviderJSON(res, static_cast<unsigned>(error.Code), body.dump());
}

// Maps the server settings to a provider. A lifespan of zero or less is replaced in the
// constructor: one hour for access and ID tokens, 30 days for refresh tokens and 15 minutes for
// codes.
std::shared_ptr<Provider> NewOauth2(const config::Configuration& conf, std::shared_ptr<ClientSource> clients,
                                    const std::array<std::uint8_t, 32>& globalSecret,
                                    jwt::KeyPtr signingKey) {
  ProviderConfig config;
  config.AccessTokenLifespan = conf.Server.AccessTokenExpiry;
  config.RefreshTokenLifespan = conf.Server.RefreshTokenTimeout;
  config.AuthorizeCodeLifespan = conf.Server.CodeExchangeExpiry;
  // ID tokens have no setting of their own and last as long as access tokens.
  config.IDTokenLifespan = conf.Server.AccessTokenExpiry;
  config.GlobalSecret.assign(globalSecret.begin(), globalSecret.end());
  return std::make_shared<Provider>(std::move(config), std::move(clients), std::move(signingKey));
}

}  // namespace keyfold::oauth2
