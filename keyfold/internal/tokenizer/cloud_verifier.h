// Verification of JWTs issued by the cloud authorizer against its published
// key set. The key set is fetched over HTTPS at start and refreshed in the
// background, never more often than the configured minimum interval and
// later when the answer's Cache-Control max-age or Expires asks for it; a
// token that fails its check with the current set triggers one fresh fetch.
//
// Only asymmetric algorithms that fit the key are accepted: RS256/384/512 and
// PS256/384/512 with RSA keys, ES256/384/512 with EC keys of the matching
// curve. "none" and HMAC algorithms never verify.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "keyfold/internal/config/config.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/outbound.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::tokenizer {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// A parsed compact JWT whose signature has been checked.
struct CloudToken {
  nlohmann::json header;
  nlohmann::json claims;
};

class CloudTokenVerifier {
 public:
  virtual ~CloudTokenVerifier() = default;
  // Signature and claims; errors "internal error" (the key set could not be
  // fetched), "failed to parse payload or verify signature", "not a valid token".
  virtual util::Result<CloudToken> VerifyJwt(std::string_view token) = 0;
  virtual bool HasValidClaims(const CloudToken& token) = 0;
};

// One verification key of the cloud key set.
struct CloudKey {
  std::string kty;  // "RSA" or "EC"
  std::string crv;  // EC curve: "P-256", "P-384", "P-521"
  std::string alg;  // empty: any algorithm that fits the key
  KeyPtr key;
};
using CloudKeySet = std::map<std::string, CloudKey>;  // by "kid"

// Reads a JSON Web Key set; members that are not usable signature keys
// (other kty, "use" other than "sig", missing or malformed values) are skipped.
util::Result<CloudKeySet> ParseCloudKeySet(std::string_view body);

// The time a key-set answer may be kept: Cache-Control max-age (0 for
// no-cache or no-store), else Expires; nullopt when neither says.
std::optional<std::chrono::seconds> CacheLifetime(const net::HeaderList& headers,
                                                  std::chrono::system_clock::time_point now);

// Checks the compact JWT's signature with the set's key of its "kid".
util::Result<CloudToken> VerifySignature(const CloudKeySet& keys, std::string_view token);

class CloudVerifier : public CloudTokenVerifier {
 public:
  CloudVerifier(logging::Logger logger, config::CloudConfiguration cloud,
                std::shared_ptr<net::HttpClient> client);
  ~CloudVerifier() override;
  CloudVerifier(const CloudVerifier&) = delete;
  CloudVerifier& operator=(const CloudVerifier&) = delete;

  // Starts the background refresher, whose first fetch is immediate; the
  // error of that first fetch is logged as a warning.
  void Init();

  util::Result<CloudToken> VerifyJwt(std::string_view token) override;
  bool HasValidClaims(const CloudToken& token) override;

  // Fetches the key set now; on failure keeps the previous one.
  util::Status Refresh();
  // How many keys the current set holds.
  std::size_t KeyCount() const;

 private:
  struct Fetched {
    util::Status status;
    std::optional<std::chrono::seconds> lifetime;
  };
  Fetched Fetch();
  util::Result<CloudToken> CheckSignature(std::string_view token) const;
  void RunRefresher();

  logging::Logger logger_;
  config::CloudConfiguration cloud_;
  std::shared_ptr<net::HttpClient> client_;

  mutable std::mutex keysMutex_;
  std::shared_ptr<const CloudKeySet> keys_;

  // Concurrent refreshes share one fetch: a caller that waited for a fetch
  // started after it asked takes that fetch's result.
  std::mutex fetchMutex_;
  std::condition_variable fetchDone_;
  bool fetching_ = false;
  std::uint64_t fetchStarted_ = 0;
  std::uint64_t fetchEnded_ = 0;
  Fetched lastFetch_;

  std::mutex refresherMutex_;
  std::condition_variable refresherWake_;
  bool stopping_ = false;
  std::thread refresher_;
};

}  // namespace keyfold::tokenizer
