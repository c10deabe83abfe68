// Test helpers for cloud JWTs: a loopback HTTPS key-set server whose answer
// can be changed and whose fetches are counted, JSON Web Keys of RSA and EC
// keys, and a signer for any JOSE algorithm (including the ones the verifier
// must refuse).
#pragma once

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <mutex>

#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/pkg/jwt/jwt.h"
#include "keyfold/pkg/net/outbound.h"

namespace keyfold::tokenizer::testing {

using oauth2::testing::CertificatePair;
using oauth2::testing::MakeSelfSignedCertificate;

// Answers any path with the same stored status and body, so a test steers the verifier through
// Answer and reads Fetches. One thread runs the io_context; mutex_ guards the answer because the
// test thread can change it while the server reads it.
class KeySetServer {
 public:
  KeySetServer() : pool_(4), pair_(MakeSelfSignedCertificate()) {
    server::ServerOptions options;
    options.name = "key set";
    // Port 0 lets the system pick a free port; Url asks the server for it.
    options.address = "localhost:0";
    options.tls = *tls::SetupServerTLSConfig(pair_.certPem, pair_.keyPem, pair_.certPem);
    options.handler = [this](net::Request&, net::Response& res) {
      // The count goes up before the answer is built, so failing statuses count as fetches too.
      ++fetches_;
      std::lock_guard lock(mutex_);
      res.result(status_);
      res.set(net::http::field::content_type, "application/json");
      if (!cacheControl_.empty()) res.set(net::http::field::cache_control, cacheControl_);
      res.body() = body_;
      res.prepare_payload();
    };
    server_ = std::make_shared<server::HttpsServer>(io_, pool_, std::move(options));
    if (auto ok = server_->Listen(); !ok) throw std::runtime_error(ok.error().Text());
    server_->Start();
    // The thread starts last: if Listen throws above, no joinable thread is left for the unwinding
    // to destroy, which would end the process.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server shuts down while the io thread still runs its handlers. Then the guard is released,
  // the loop stopped and the thread joined, and the pool stops last because connections use it.
  ~KeySetServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.Stop();
  }

  // Applies from the next request on. An empty cacheControl sends no such header, so the answer
  // names no lifetime.
  void Answer(std::string body, unsigned status = 200, std::string cacheControl = "") {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = static_cast<net::Status>(status);
    cacheControl_ = std::move(cacheControl);
  }
  int Fetches() const { return fetches_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/jwks"; }
  // A libcurl client that trusts this server.
  std::shared_ptr<net::HttpClient> Client() const {
    net::CurlClientOptions options;
    // The certificate is self-signed, so it is its own CA.
    options.caPem = pair_.certPem;
    options.timeout = std::chrono::seconds(5);
    return std::make_shared<net::CurlClient>(options);
  }

 private:
  // The pool outlives the io_context: connections still queued there when it
  // is destroyed use strands of the pool.
  server::ConnectionThreads pool_;
  CertificatePair pair_;
  boost::asio::io_context io_;
  // Keeps run() from returning while no work is queued; it must follow io_, from which it is made.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<server::HttpsServer> server_;
  std::thread thread_;
  std::atomic<int> fetches_{0};
  std::mutex mutex_;
  std::string body_ = R"({"keys":[]})";
  net::Status status_ = net::Status::ok;
  std::string cacheControl_;
};

inline jwt::KeyPtr NewEcKey() {
  // P-256 is fixed because EcJwk and SignToken lay out coordinates and signatures in 32-byte
  // halves.
  return jwt::AdoptKey(EVP_EC_gen("P-256"));
}

inline nlohmann::json RsaJwk(const jwt::KeyPtr& key, const std::string& kid) {
  auto jwk = *jwt::RsaJwk(key, kid);
  // No alg is given, so the key is not tied to one RSA algorithm.
  return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", jwk.n}, {"e", jwk.e}};
}

inline nlohmann::json EcJwk(const jwt::KeyPtr& key, const std::string& kid) {
  // The uncompressed point is one format byte, 32 bytes of x and 32 of y, 65 in total; hence the
  // offsets 1 and 33.
  unsigned char point[65];
  size_t length = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
  return {{"kty", "EC"},
          {"kid", kid},
          {"crv", "P-256"},
          {"x", jwt::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(point + 1), 32))},
          {"y", jwt::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(point + 33), 32))}};
}

inline std::string KeySet(std::initializer_list<nlohmann::json> keys) {
  return nlohmann::json{{"keys", nlohmann::json::array_t(keys)}}.dump();
}

// A compact JWS with the given algorithm. HS256 uses `hmacSecret`; "none"
// has an empty signature.
inline std::string SignToken(const jwt::KeyPtr& key, const std::string& alg, const std::string& kid,
                             const nlohmann::json& claims, const std::string& hmacSecret = "") {
  nlohmann::json header{{"alg", alg}, {"typ", "JWT"}};
  // An empty kid leaves the member out, for tokens that name no key.
  if (!kid.empty()) header["kid"] = kid;
  std::string input = jwt::Base64UrlEncode(header.dump()) + "." + jwt::Base64UrlEncode(claims.dump());
  std::string signature;
  if (alg == "HS256") {
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), hmacSecret.data(), static_cast<int>(hmacSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    signature.assign(reinterpret_cast<char*>(mac), length);
  } else if (alg != "none") {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // ctx owns pctx, so freeing ctx is enough.
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get());
    if (alg == "PS256") {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      // JOSE asks for a PSS salt as long as the digest, here 32 bytes.
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t length = 0;
    auto data = reinterpret_cast<const unsigned char*>(input.data());
    EVP_DigestSign(ctx, nullptr, &length, data, input.size());
    std::string der(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &length, data, input.size());
    der.resize(length);
    EVP_MD_CTX_free(ctx);
    signature = der;
    // JOSE wants r and s as fixed 32-byte numbers, while OpenSSL gives DER of varying length.
    // BN_bn2binpad pads on the left, so a 31-byte r gets a leading zero byte and s still starts at
    // 32.
    if (EVP_PKEY_is_a(key.get(), "EC")) {  // DER -> r||s
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
      unsigned char raw[64];
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
      ECDSA_SIG_free(sig);
      signature.assign(reinterpret_cast<char*>(raw), 64);
    }
  }
  // For "none" the token ends with the second dot and still has three parts.
  return input + "." + jwt::Base64UrlEncode(signature);
}

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace keyfold::tokenizer::testing
