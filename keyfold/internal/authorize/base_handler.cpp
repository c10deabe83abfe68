/*
 * Takes an OAuth authorization request from the raw form to the redirect that answers it.
 * NewAuthorizeRequest checks the host, lets the provider parse the parameters and then validates
 * the fields; a step that fails has already written the response, so a caller that gets an error
 * must not write another. Whether an error may travel by redirect depends on the redirect URI
 * being known to belong to the client.
 */
#include "keyfold/internal/authorize/base_handler.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/validators/validators.h"
#include "keyfold/pkg/util/util.h"

namespace keyfold::authorize {
namespace {

using validator::FieldValue;

validator::Record AuthorizationRequestRecord(const net::Values& form) {
  // scope and response_type arrive as one string each, so "openid email" is checked as a list of
  // two.
  auto split = [&](const char* key) { return FieldValue::List(oauth2::SplitSpaces(form.Get(key))); };
  return validator::Record{
      "AuthorizationRequest",
      {
          {"client_id", "ClientID", "required,uuid4,clientExist", FieldValue::Text(form.Get("client_id"))},
          {"nonce", "Nonce", "omitempty,min=10,max=255", FieldValue::Text(form.Get("nonce"))},
          {"code_challenge", "PKCECodeChallenge", "required,min=43,max=128",
           FieldValue::Text(form.Get("code_challenge"))},
          {"code_challenge_method", "PKCECodeChallengeMethod", "required,oneof=S256",
           FieldValue::Text(form.Get("code_challenge_method"))},
          {"redirect_uri", "RedirectURI", "required,max=2000,clientHasRedirectURI",
           FieldValue::Text(form.Get("redirect_uri"))},
          {"state", "State", "omitempty,min=1,max=1000", FieldValue::Text(form.Get("state"))},
          {"scope", "Scopes", "required,min=1,dive,max=255", split("scope")},
          {"response_type", "ResponseTypes", "required,min=1,dive,max=255,clientHasResponseType",
           split("response_type")},
      }};
}

}  // namespace

BaseAuthHandler::BaseAuthHandler(logging::Logger log, std::shared_ptr<oauth2::Provider> provider,
                                 const config::Configuration& conf,
                                 std::shared_ptr<validator::Validator> validator,
                                 std::shared_ptr<storage::AuthStorer> store,
                                 std::shared_ptr<vqs::AuditApi> auditApi)
    : log(std::move(log)),
      provider(std::move(provider)),
      conf(conf),
      validator(std::move(validator)),
      store(std::move(store)),
      auditApi(std::move(auditApi)) {}

bool BaseAuthHandler::CheckHost(net::Request& req, net::Response& res) const {
  if (oauth2::ValidHost(req.Header("Host"))) return true;
  net::SendErrorResponse(req.Log(log), req, res, "invalid_request", "Invalid host", 400);
  return false;
}

util::Result<oauth2::AuthorizeRequest> BaseAuthHandler::NewAuthorizeRequest(net::Request& req,
                                                                            net::Response& res) const {
  // The host comes first because Issuer builds the iss value of later redirects from it.
  if (!CheckHost(req, res)) return util::Error("invalid host " + util::Quote(req.Header("Host")));
  auto query = FirstValues(req.FormAndQuery());
  auto parsed = provider->NewAuthorizeRequest(query);
  if (!parsed) {
    WriteProviderError(res, query, parsed.error());
    return util::Error(parsed.error().ErrorField + ": " + parsed.error().DescriptionWithHint());
  }
  req.Log(log).Debug(
      fmt::format("authorize request: {{ID:{} ClientID:{} RedirectURI:{} State:{} Scopes:[{}]}}",
                  parsed->Request.ID, parsed->Request.ClientID, parsed->RedirectURI, parsed->State,
                  oauth2::JoinSpaces(parsed->Request.RequestedScope)));
  if (auto st = ValidateRequestParams(req, res); !st) return st.error();
  return std::move(parsed).value();
}

util::Status BaseAuthHandler::ValidateRequestParams(net::Request& req, net::Response& res) const {
  net::Values form = req.FormAndQuery();
  auto context = ClientContext(*store, form.Get("client_id"));
  auto bag =
      validator::Validator::GetErrorBag(validator->Validate(AuthorizationRequestRecord(form), context));
  if (bag.Empty()) return {};

  // An error in client_id or redirect_uri means the target is not shown to be the client's, so the
  // text goes to the browser as a 400 and nothing is redirected. If only the nonce is wrong, say 5
  // characters long, the browser is sent back to the client with error=invalid_request and the
  // state.
  auto untrusted = bag.GetErrorsFor({"client_id", "redirect_uri"});
  if (!untrusted.Empty()) {
    std::string text = validator->BagToString(untrusted, "\n");
    PlainError(res, 400, text);
    return util::Error(text);
  }
  std::string description = validator->BagToString(bag, ",");
  auto to = AddQuery(form.Get("redirect_uri"), {{"state", form.Get("state")},
                                                {"error", "invalid_request"},
                                                {"error_description", description},
                                                {"iss", Issuer(req)}});
  // Reached when libcurl cannot take the URI apart; the browser then gets the answer directly.
  if (!to) {
    PlainError(res, 400, "Malformed redirect_uri");
  } else {
    Redirect(res, *to);
  }
  return util::Error(description);
}

std::shared_ptr<storage::Session> BaseAuthHandler::TakeSession(const std::string& key) const {
  // Reading and deleting under one lock makes a session single-use: of two requests with the same
  // key, the second finds nothing and gets null. A store error gives null as well.
  std::lock_guard lock(*takeLock_);
  auto session = store->GetSession(key);
  if (!session || !*session) return nullptr;
  store->DeleteSession(key);
  return *session;
}

util::Result<oauth2::AuthorizeResponse> BaseAuthHandler::NewAuthorizeResponse(
    net::Response& res, const oauth2::AuthorizeRequest& request,
    std::shared_ptr<oauth2::Session> session) const {
  auto response = provider->NewAuthorizeResponse(request, std::move(session));
  if (!response) {
    provider->WriteAuthorizeError(res, &request, response.error());
    return util::Error(response.error().ErrorField + ": " + response.error().DescriptionWithHint());
  }
  return std::move(response).value();
}

void BaseAuthHandler::WriteAuthorizeResponse(const net::Request& req, net::Response& res,
                                             oauth2::AuthorizeResponse response) const {
  // iss tells the client which server answered. It has to be in the redirect before the provider
  // writes it.
  if (auto with = AddQuery(response.RedirectTo, {{"iss", Issuer(req)}})) response.RedirectTo = *with;
  provider->WriteAuthorizeResponse(res, response);
}

void BaseAuthHandler::WriteProviderError(net::Response& res, const oauth2::Params& query,
                                         const oauth2::OAuthError& error) const {
  // The provider answers with a redirect only to a registered URI of a known client.
  oauth2::AuthorizeRequest trusted;
  auto value = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  if (!error.Is(oauth2::ErrInvalidClient())) {
    if (auto client = store->FindClient(value("client_id"))) {
      const auto& registered = client->GetRedirectURIs();
      std::string redirect = value("redirect_uri");
      // A missing redirect_uri is filled in only if exactly one is registered; with two there is
      // no telling which is meant. A given one has to be in the registered list. Otherwise
      // RedirectURI stays empty and the provider gets null instead of a request.
      if (redirect.empty() && registered.size() == 1) {
        trusted.RedirectURI = registered.front();
      } else if (!redirect.empty() && util::Contains(registered, redirect)) {
        trusted.RedirectURI = redirect;
      }
      trusted.State = value("state");
    }
  }
  provider->WriteAuthorizeError(res, trusted.RedirectURI.empty() ? nullptr : &trusted, error);
}

bool BaseAuthHandler::SessionHasExpired(const storage::Session& session) {
  // A session still holds during its last second: with an expiry of 100 it is valid at 100 and
  // expired at 101.
  return session.ExpiresAt() < NowUnix();
}

// Follows the Host header, so CheckHost has to accept the request before this value is used.
std::string Issuer(const net::Request& req) {
  return "https://" + req.Header("Host");
}

std::optional<std::string> AddQuery(std::string_view url, const QueryValues& values) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  // libcurl needs a terminated string, which a string_view need not be.
  std::string text(url);
  // The flag admits schemes libcurl cannot fetch, such as those native apps register for their
  // redirects.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  for (const auto& [key, value] : values) {
    // Escaping first keeps a value such as "a&b" in one parameter. Appending keeps a query the URL
    // already has: "?a=1" with state x becomes "?a=1&state=x".
    std::string pair = net::QueryEscape(key) + "=" + net::QueryEscape(value);
    if (curl_url_set(handle.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY) != CURLUE_OK)
      return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocated this text, so it is copied and then released with curl_free.
  std::string result(out);
  curl_free(out);
  return result;
}

void Redirect(net::Response& res, const std::string& location) {
  // With 303 the browser follows by GET, so a posted form is not sent on to the new location.
  res.result(net::http::status::see_other);
  res.set(net::http::field::location, location);
  res.body().clear();
  res.prepare_payload();
}

void PlainError(net::Response& res, unsigned status, std::string_view text) {
  res.result(status);
  res.set(net::http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, for this text.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  // Comes last because it derives Content-Length from the finished body.
  res.prepare_payload();
}

oauth2::Params FirstValues(const net::Values& values) {
  oauth2::Params out;
  // emplace leaves a key that is already there alone, so scope=a followed by scope=b yields a.
  for (const auto& [key, value] : values.Entries()) out.emplace(key, value);
  return out;
}

validator::Context ClientContext(storage::AuthStorer& store, const std::string& clientId) {
  // The lookup holds a reference, so the context must not outlive the store.
  validators::ClientLookup lookup = [&store](const std::string& id) { return store.FindClient(id); };
  return validator::Context{{validators::kClientStore, lookup}, {validators::kClientID, clientId}};
}

std::uint64_t NowUnix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace keyfold::authorize
