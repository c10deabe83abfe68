// Shared test fixture: an in-memory client source with one confidential
// client (all three grants) and one public client, a provider over it with a
// settable clock, and helpers to run the authorization-code flow.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "keyfold/internal/models/client_secret.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::oauth2::testing {

inline constexpr const char* kSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
inline constexpr const char* kRedirect = "https://app.example/cb";
// Has 46 characters, within the 43 to 128 that PKCE allows for a verifier.
inline constexpr const char* kVerifier = "verifier-verifier-verifier-verifier-verifier-1";

// Client source that a test can change while the provider is in use. The mutex covers each access
// to the map, and GetClient hands out a copy, so a later Put or Remove does not alter a client
// already fetched.
class MemoryClients : public ClientSource {
 public:
  util::Result<models::Client> GetClient(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return util::Error("unable to decode client " + id + ": not found");
    return it->second;
  }
  void Put(const models::Client& client) {
    std::lock_guard lock(mutex_);
    // An entry with the same id is replaced, so a test can change a client by putting it again.
    clients_[client.GetID()] = client;
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    clients_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, models::Client> clients_;
};

// The id must be a valid UUID, since the parse result is dereferenced unchecked. Only the
// confidential client gets the client_credentials grant and a secret.
inline models::Client MakeClient(const char* id, bool isPublic) {
  models::Client c;
  c.ID = *models::Uuid::Parse(id);
  c.Type = isPublic ? models::kPublicClient : models::kConfidentialClient;
  c.RedirectURIs = {kRedirect};
  c.ResponseTypes = {"code"};
  c.GrantTypes = isPublic
                     ? std::vector<std::string>{"authorization_code", "refresh_token"}
                     : std::vector<std::string>{"authorization_code", "refresh_token", "client_credentials"};
  // The client holds just the hash; tests present kSecret itself.
  if (!isPublic) c.HashedClientSecret = models::NewClientSecret(kSecret)->HashedSecret;
  return c;
}

inline std::string Challenge(const std::string& verifier) {
  return jwt::Base64UrlEncode(jwt::Sha256(verifier));
}

inline std::string BasicHeader(const std::string& id, const std::string& secret) {
  std::string plain = id + ":" + secret;
  // Base64 needs four characters for each started group of three bytes. A 36-character id, the
  // colon and the 40-character kSecret make 77 bytes, so (77 + 2) / 3 = 26 groups and 104
  // characters. EVP_EncodeBlock also writes a closing zero, which lands on the string's own
  // terminator.
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return "Basic " + out;
}

class ProviderTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfidential = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kPublic = "22222222-2222-4222-8222-222222222222";

  static void SetUpTestSuite() {
    // Runs once per test suite, but the key is shared by all suites derived from this class, so
    // the check keeps a later suite from generating a second one.
    if (!key_) key_ = new jwt::KeyPtr(*jwt::GenerateRsaKey(2048));
  }

  void SetUp() override {
    clients_->Put(MakeClient(kConfidential, false));
    clients_->Put(MakeClient(kPublic, true));
    provider_ = MakeProvider();
  }

  std::shared_ptr<Provider> MakeProvider(ProviderConfig config = {}) {
    if (config.GlobalSecret.empty()) config.GlobalSecret.assign(32, 7);
    // The clock lambda reads now_ at each call, so a test moves the provider's time by assigning
    // now_. It captures this, so the provider must not be used after the fixture is gone.
    return std::make_shared<Provider>(config, clients_, *key_, [this] { return now_; });
  }

  auth::UserInfo User() const {
    return {{{"S-1-5-21-10000000-10000001-10000002-1003", "staff"},
             {"S-1-5-21-10000000-10000001-10000002-1005", "ops"}},
            "S-1-5-21-10000000-10000001-10000002-1002",
            "HOST\\alice"};
  }

  // Runs the authorization request and grants every requested scope.
  OAuthResult<AuthorizeResponse> Authorize(const std::string& clientId, const std::string& scope,
                                           Params extra = {}) {
    Params query{{"client_id", clientId},          {"redirect_uri", kRedirect},
                 {"response_type", "code"},        {"scope", scope},
                 {"state", "state-12345"},         {"code_challenge", Challenge(kVerifier)},
                 {"code_challenge_method", "S256"}};
    // Applied after the defaults, so extra can replace a parameter such as the scope as well as
    // add one such as the nonce.
    for (auto& [k, v] : extra) query[k] = v;
    auto ar = provider_->NewAuthorizeRequest(query);
    if (!ar) return ar.error();
    for (const auto& s : ar->Request.RequestedScope) ar->GrantScope(s);
    auto session = std::make_shared<Session>(
        NewSession(User(), clientId, Get(query, "nonce"), "idp.example:8443", now_));
    return provider_->NewAuthorizeResponse(*ar, session);
  }

  static std::string Get(const Params& p, const std::string& k) {
    auto it = p.find(k);
    return it == p.end() ? "" : it->second;
  }

  // With the default empty authorization the client has to name itself by client_id in the form.
  HttpInput Form(Params form, std::string authorization = "") const {
    return HttpInput{"POST", "application/x-www-form-urlencoded", std::move(authorization), std::move(form)};
  }

  HttpInput ConfidentialForm(Params form) const {
    return Form(std::move(form), BasicHeader(kConfidential, kSecret));
  }

  // The public client's form exchanging `code` with the fixture's redirect and verifier.
  HttpInput PublicCodeForm(const std::string& code) const {
    // Redirect and verifier have to be those behind the Authorize defaults; a code requested with
    // another redirect_uri or challenge needs its own form.
    return Form({{"grant_type", "authorization_code"},
                 {"client_id", kPublic},
                 {"code", code},
                 {"redirect_uri", kRedirect},
                 {"code_verifier", kVerifier}});
  }

  // The public client's form redeeming `refreshToken`.
  HttpInput PublicRefreshForm(const std::string& refreshToken) const {
    return Form({{"grant_type", "refresh_token"}, {"client_id", kPublic}, {"refresh_token", refreshToken}});
  }

  // Exchanges a code (both provider steps).
  OAuthResult<AccessResponse> Exchange(const HttpInput& input) {
    // An error from the first step is returned as it is, and the second step is not run.
    auto request = provider_->NewAccessRequest(input, std::make_shared<Session>());
    if (!request) return request.error();
    return provider_->NewAccessResponse(*request);
  }

  static std::string CodeOf(const AuthorizeResponse& response) { return response.Code; }

  // Taken once per test and standing still from then on unless the test changes it.
  TimePoint now_ = Clock::now();
  std::shared_ptr<MemoryClients> clients_ = std::make_shared<MemoryClients>();
  std::shared_ptr<Provider> provider_;
  static inline jwt::KeyPtr* key_ = nullptr;
};

}  // namespace keyfold::oauth2::testing
