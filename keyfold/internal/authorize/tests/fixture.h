// Test fixture of the authorization endpoint: clients in memory, the real
// provider, validator and login-session store, a recording audit client, and
// the public router with the token endpoint served over TLS on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "keyfold/internal/authorize/base_handler.h"
#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/internal/validators/validators.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/middleware/limiter.h"

namespace keyfold::authorize::testing {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

inline constexpr const char* kClientId = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kUnknownClient = "44444444-4444-4444-8444-444444444444";
inline constexpr const char* kRedirect = "https://app.example/cb?tenant=7";
inline constexpr const char* kOtherRedirect = "https://app.example/other";
inline constexpr const char* kVerifier = "verifier-verifier-verifier-verifier-verifier-verifier";
inline constexpr const char* kState = "state-0123456789";

class MemoryClients : public storage::ClientStorer, public oauth2::ClientSource {
 public:
  util::Status AddClient(const models::Client& client) override {
    std::lock_guard lock(mutex_);
    clients_[client.GetID()] = client;
    return {};
  }
  util::Status DeleteClient(const std::string& id) override {
    std::lock_guard lock(mutex_);
    clients_.erase(id);
    return {};
  }
  util::Result<models::Client> FindClient(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return util::Error("unable to decode client " + id + ": not found");
    return it->second;
  }
  util::Result<models::Client> GetClient(const std::string& id) override { return FindClient(id); }

 private:
  std::mutex mutex_;
  std::map<std::string, models::Client> clients_;
};

class RecordingAudit : public vqs::AuditApi {
 public:
  void Send(const net::Request&, const vqs::AuditInfo& info) override {
    std::lock_guard lock(mutex_);
    entries.push_back(info);
  }
  std::vector<vqs::AuditInfo> Entries() {
    std::lock_guard lock(mutex_);
    return entries;
  }

 private:
  std::mutex mutex_;
  std::vector<vqs::AuditInfo> entries;
};

inline std::string Challenge(const std::string& verifier) {
  return jwt::Base64UrlEncode(jwt::Sha256(verifier));
}

// The query value of a URL, decoded; empty when absent.
inline std::string QueryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto values = net::ParseQuery(url.substr(q + 1));
  return values ? values->Get(key) : "";
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static jwt::KeyPtr key = *jwt::GenerateRsaKey(2048);
    conf_.Server.AuthSessionExpiry = 10min;
    conf_.Server.MaxContentLength = 1 << 20;
    conf_.Server.RefreshTokenMaxLifetime = 24h;
    conf_.Server.ParentApplicationProductName = "Tarv Video";
    conf_.Server.Version = "7.0.0";
    conf_.LocalAuth.LoginAttemptThreshold = 3;
    conf_.LocalAuth.LoginLockoutBaseDuration = 1s;
    models::Client client;
    client.ID = *models::Uuid::Parse(kClientId);
    client.Type = models::kPublicClient;
    client.RedirectURIs = {kRedirect, kOtherRedirect};
    client.ResponseTypes = {"code"};
    client.GrantTypes = {"authorization_code", "refresh_token"};
    client.ClientName = "Video <Viewer>";
    client.ClientDescription = "Watches cameras";
    ASSERT_TRUE(clients_->AddClient(client));
    oauth2::ProviderConfig pc;
    pc.GlobalSecret.assign(32, 9);
    provider_ = std::make_shared<oauth2::Provider>(pc, clients_, key);
    store_ = std::make_shared<storage::AuthStore>(*clients_, sessions_);
    limiter_ = *middleware::NewLimiter(logging::Logger(), 1000, 180s, 300s, 1000);
    router_ = router::New(logging::Logger(), limiter_, conf_);
  }

  // The server goes first: the handlers of the tests outlive no request.
  void TearDown() override { server_.reset(); }

  BaseAuthHandler Base() {
    return BaseAuthHandler(logging::Logger(), provider_, conf_,
                           std::make_shared<validator::Validator>(*validators::NewValidator()), store_,
                           audit_);
  }

  // Starts the server once every route is registered.
  void Serve(std::shared_ptr<auth::UserInfoer> users) {
    token_ = std::make_unique<oauth2::TokenHandler>(provider_, logging::Logger(), std::move(users), conf_,
                                                    nullptr);
    token_->RegisterRoutes(*router_);
    server_ = std::make_unique<oauth2::testing::LocalHttpsServer>(*router_, pair_);
  }

  oauth2::testing::TlsClient Client() { return oauth2::testing::TlsClient(server_->Port(), pair_.certPem); }

  std::string AuthorizeQuery(std::map<std::string, std::string> overrides = {}) {
    std::map<std::string, std::string> q{{"client_id", kClientId},
                                         {"redirect_uri", kRedirect},
                                         {"response_type", "code"},
                                         {"scope", "openid offline"},
                                         {"state", kState},
                                         {"nonce", "nonce-0123456789"},
                                         {"code_challenge", Challenge(kVerifier)},
                                         {"code_challenge_method", "S256"}};
    for (auto& [k, v] : overrides) q[k] = v;
    net::Values values;
    for (auto& [k, v] : q) values.Add(k, v);
    return values.Encode();
  }

  config::Configuration conf_;
  std::shared_ptr<MemoryClients> clients_ = std::make_shared<MemoryClients>();
  storage::AuthSessionMemoryStorage sessions_;
  std::shared_ptr<storage::AuthStore> store_;
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  std::shared_ptr<oauth2::Provider> provider_;
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<oauth2::TokenHandler> token_;
  oauth2::testing::CertificatePair pair_ = oauth2::testing::MakeSelfSignedCertificate();
  std::unique_ptr<oauth2::testing::LocalHttpsServer> server_;
};

}  // namespace keyfold::authorize::testing
