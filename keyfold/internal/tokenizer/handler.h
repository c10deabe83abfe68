// The tokenizer's routes on the localhost listener: GET /v1/auth exchanges a
// caller's bearer token (an opaque access token of this provider, or a JWT of
// the cloud authorizer) for a JWT a resource server can check offline, and
// GET /v1/jwks publishes the key chain. Introspection results and verified
// cloud JWTs are cached for 60 seconds; a cached opaque token still gets a
// freshly signed JWT on every request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/oauth2/introspection_response.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/internal/tokenizer/cloud_verifier.h"
#include "keyfold/internal/tokenizer/key_chain.h"
#include "keyfold/internal/tokenizer/token_cache.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"

namespace keyfold::tokenizer {

// The token of an Authorization header: the text after the one "Bearer ".
// Errors "request made with empty or missing authorization header" and
// "request made with invalid header format".
util::Result<std::string> ParseAuthHeader(std::string_view header);

struct CacheOptions {
  SteadyClock::duration expiration = std::chrono::seconds(60);
  SteadyClock::duration sweepPeriod = std::chrono::seconds(1);
};

class Handler {
 public:
  Handler(logging::Logger logger, std::shared_ptr<KeyChain> chain, std::shared_ptr<oauth2::Provider> provider,
          std::shared_ptr<CloudTokenVerifier> cloud, CacheOptions cache = {});

  void RegisterRoutes(router::Router& router);
  void HandleAuth(net::Request& req, net::Response& res);

 private:
  std::shared_ptr<const oauth2::IntrospectionResponse> IntrospectLocalToken(const logging::Logger& log,
                                                                            const std::string& token);
  void SendJwt(const logging::Logger& log, const oauth2::IntrospectionResponse& result, net::Response& res);

  logging::Logger logger_;
  std::shared_ptr<KeyChain> chain_;
  std::shared_ptr<oauth2::Provider> provider_;
  std::shared_ptr<CloudTokenVerifier> cloud_;
  std::shared_ptr<TokenCache<oauth2::IntrospectionResponse>> localCache_;
  std::shared_ptr<TokenCache<CloudToken>> cloudCache_;
  std::unique_ptr<CacheSweeper> sweeper_;
};

class KeysHandler {
 public:
  KeysHandler(logging::Logger logger, std::shared_ptr<KeyChain> chain)
      : logger_(std::move(logger)), chain_(std::move(chain)) {}
  void RegisterRoutes(router::Router& router);
  void HandleJWKs(net::Request& req, net::Response& res);

 private:
  logging::Logger logger_;
  std::shared_ptr<KeyChain> chain_;
};

// The handler with a cloud verifier over libcurl (total time limit
// RefreshTimeout, the given proxy rule) whose key-set refresher is started.
std::shared_ptr<Handler> NewHandler(logging::Logger logger, std::shared_ptr<KeyChain> chain,
                                    std::shared_ptr<oauth2::Provider> provider,
                                    const config::CloudConfiguration& cloud, net::CurlClientOptions client);

}  // namespace keyfold::tokenizer
