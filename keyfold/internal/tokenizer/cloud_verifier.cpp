/*
 * Verifies signed JWTs against a key set downloaded from the configured cloud URL. Fetch downloads
 * and parses the set and swaps it in whole under keysMutex_, while CheckSignature takes a shared
 * pointer to the current set and verifies without the lock. VerifyJwt refreshes the keys once when
 * the signature check fails, tries again, and looks at the time claims only after a signature has
 * passed. Init starts a thread that repeats Refresh until the destructor stops it; callers that
 * reach Refresh during a fetch wait for its result instead of starting another.
 */
#include "keyfold/internal/tokenizer/cloud_verifier.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>

#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::tokenizer {
namespace {

using namespace std::chrono_literals;

enum class Family { RsaPkcs1, RsaPss, Ecdsa };

// Ties a JWS algorithm name to its OpenSSL digest and, for ECDSA, to the one curve it may be used
// with. coordinateBytes is the length of each signature half, 66 for P-521 because 521 bits round
// up to 66 bytes; RSA entries leave it 0.
struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*digest)();
  std::string_view curve;  // EC only
  std::size_t coordinateBytes;
};

// Asymmetric algorithms only: "none" and the HMAC family are not listed and
// so never verify.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", Family::RsaPkcs1, EVP_sha256, "", 0},    {"RS384", Family::RsaPkcs1, EVP_sha384, "", 0},
    {"RS512", Family::RsaPkcs1, EVP_sha512, "", 0},    {"PS256", Family::RsaPss, EVP_sha256, "", 0},
    {"PS384", Family::RsaPss, EVP_sha384, "", 0},      {"PS512", Family::RsaPss, EVP_sha512, "", 0},
    {"ES256", Family::Ecdsa, EVP_sha256, "P-256", 32}, {"ES384", Family::Ecdsa, EVP_sha384, "P-384", 48},
    {"ES512", Family::Ecdsa, EVP_sha512, "P-521", 66},
};

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

struct Curve {
  std::string_view jwkName;
  const char* opensslName;
  std::size_t coordinateBytes;
};
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32}, {"P-384", "secp384r1", 48}, {"P-521", "secp521r1", 66}};

util::Result<KeyPtr> EcPublicKey(const std::string& crv, const std::string& x, const std::string& y) {
  const Curve* curve = nullptr;
  for (const auto& c : kCurves)
    if (c.jwkName == crv) curve = &c;
  if (!curve) return util::Error("unsupported curve " + crv);
  auto xb = jwt::Base64UrlDecode(x);
  auto yb = jwt::Base64UrlDecode(y);
  if (!xb || !yb || xb->size() != curve->coordinateBytes || yb->size() != curve->coordinateBytes)
    return util::Error("malformed EC coordinates");
  // 0x04 marks an uncompressed point, followed by both coordinates: 1 + 32 + 32 = 65 bytes for
  // P-256. The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param, so the
  // vector has to outlive that call.
  std::vector<unsigned char> point{0x04};
  point.insert(point.end(), xb->begin(), xb->end());
  point.insert(point.end(), yb->begin(), yb->end());

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve->opensslName, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  ERR_clear_error();
  if (!ok) return util::Error("invalid EC public key");
  return jwt::AdoptKey(key);
}

// A missing member and one that is not a string both give an empty string, so callers have one
// case to test.
std::string Text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

util::Result<nlohmann::json> DecodeSegment(std::string_view segment) {
  auto bytes = jwt::Base64UrlDecode(segment);
  if (!bytes) return util::Error("malformed base64url segment");
  // With exceptions off, bad JSON yields a discarded value, which the is_object check rejects
  // along with arrays and scalars.
  auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!value.is_object()) return util::Error("segment is not a JSON object");
  return value;
}

// JOSE carries ECDSA signatures as r||s; OpenSSL wants DER.
util::Result<std::vector<unsigned char>> EcdsaDer(const std::vector<std::uint8_t>& raw, std::size_t half) {
  if (raw.size() != 2 * half) return util::Error("wrong ECDSA signature length");
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // sig owns r and s from here on, so freeing sig frees them too. i2d_ECDSA_SIG allocates der
  // itself because the pointer is null, hence the OPENSSL_free after the copy.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return util::Error("could not encode ECDSA signature");
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

bool VerifyWith(const Algorithm& alg, const KeyPtr& key, std::string_view input,
                const std::vector<unsigned char>& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, alg.digest(), nullptr, key.get()) == 1;
  // The PSS settings must follow the init call, which supplies pctx, and precede the verification.
  // JWS fixes the salt length to the digest length, 32 bytes for PS256. pctx belongs to ctx and is
  // not freed on its own.
  if (ok && alg.family == Family::RsaPss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Builds the set from the members it can use and skips the rest, so one unknown key type or
// malformed key does not lose the others. The result can therefore be empty without being an
// error.
util::Result<CloudKeySet> ParseCloudKeySet(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return util::Error("key set is not a JSON object with a \"keys\" array");
  CloudKeySet set;
  for (const auto& member : doc["keys"]) {
    if (!member.is_object()) continue;
    std::string kid = Text(member, "kid");
    std::string use = Text(member, "use");
    // Tokens pick their key by kid, so a key without one is dropped. A missing use is accepted;
    // one other than "sig" is not.
    if (kid.empty() || (!use.empty() && use != "sig")) continue;
    CloudKey key{Text(member, "kty"), Text(member, "crv"), Text(member, "alg"), nullptr};
    if (key.kty == "RSA") {
      jwt::Jwk jwk;
      jwk.n = Text(member, "n");
      jwk.e = Text(member, "e");
      auto made = jwt::RsaPublicKeyFromJwk(jwk);
      if (made) key.key = *made;
    } else if (key.kty == "EC") {
      auto made = EcPublicKey(key.crv, Text(member, "x"), Text(member, "y"));
      if (made) key.key = *made;
    }
    if (key.key) set.emplace(kid, std::move(key));
  }
  return set;
}

// Tells how long a response may be kept, or nothing when the headers do not say. A Cache-Control
// header with no-cache, no-store or max-age returns at once, while Expires is only remembered, so
// Cache-Control wins whichever comes first: max-age=300 gives 300 s even after an Expires date in
// the past.
std::optional<std::chrono::seconds> CacheLifetime(const net::HeaderList& headers,
                                                  std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::seconds> expires;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreCase(name, "Cache-Control")) {
      std::string lower(value);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.find("no-cache") != std::string::npos || lower.find("no-store") != std::string::npos)
        return std::chrono::seconds(0);
      auto at = lower.find("max-age=");
      if (at != std::string::npos) {
        long long age = 0;
        std::size_t i = at + 8;
        bool digits = false;
        // The bound prevents overflow: a digit is added only while age is below 1,000,000,000, so
        // the result stays under 10,000,000,000.
        for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && age < 1'000'000'000;
             ++i) {
          age = age * 10 + (lower[i] - '0');
          digits = true;
        }
        if (digits) return std::chrono::seconds(age);
      }
    } else if (EqualsIgnoreCase(name, "Expires")) {
      std::time_t at = curl_getdate(value.c_str(), nullptr);
      if (at == -1) {
        expires = std::chrono::seconds(0);  // an invalid date means already expired
      } else {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::from_time_t(at) - now);
        expires = std::max(left, std::chrono::seconds(0));
      }
    }
  }
  return expires;
}

// Splits the token, picks the key by kid and checks the signature; the claims are returned
// unchecked. In aa.bb.cc the dots are at 2 and 5, so the header is aa, the payload bb, the
// signature cc, and the signed input aa.bb, taken as it was sent and not re-encoded.
util::Result<CloudToken> VerifySignature(const CloudKeySet& keys, std::string_view token) {
  if (keys.empty()) return util::Error("empty key set");
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return util::Error("not a compact JWS");
  auto header = DecodeSegment(token.substr(0, first));
  if (!header) return util::Error("header: " + header.error().Text());
  auto claims = DecodeSegment(token.substr(first + 1, second - first - 1));
  if (!claims) return util::Error("payload: " + claims.error().Text());
  auto signature = jwt::Base64UrlDecode(token.substr(second + 1));
  if (!signature) return util::Error("signature: malformed base64url");

  std::string algName = Text(*header, "alg");
  std::string kid = Text(*header, "kid");
  const Algorithm* alg = FindAlgorithm(algName);
  if (!alg) return util::Error("unsupported algorithm \"" + algName + "\"");
  auto found = keys.find(kid);
  if (found == keys.end()) return util::Error("no key with kid \"" + kid + "\"");
  const CloudKey& key = found->second;
  // The algorithm name comes from the token, so it must also fit the key: ES256 with a P-384 key
  // is refused, and so is an RSA algorithm with an EC key. A key that names its own alg accepts
  // just that one.
  bool fits = alg->family == Family::Ecdsa ? key.kty == "EC" && key.crv == alg->curve : key.kty == "RSA";
  if (!fits || (!key.alg.empty() && key.alg != algName))
    return util::Error("algorithm \"" + algName + "\" does not fit key \"" + kid + "\"");

  std::vector<unsigned char> der(signature->begin(), signature->end());
  if (alg->family == Family::Ecdsa) {
    auto converted = EcdsaDer(*signature, alg->coordinateBytes);
    if (!converted) return converted.error();
    der = std::move(*converted);
  }
  if (!VerifyWith(*alg, key.key, token.substr(0, second), der)) return util::Error("invalid signature");
  return CloudToken{std::move(*header), std::move(*claims)};
}

// keys_ starts as an empty set, not null, because CheckSignature dereferences it even before the
// first fetch. VerifySignature then reports an empty key set, and VerifyJwt fetches.
CloudVerifier::CloudVerifier(logging::Logger logger, config::CloudConfiguration cloud,
                             std::shared_ptr<net::HttpClient> client)
    : logger_(std::move(logger)),
      cloud_(std::move(cloud)),
      client_(std::move(client)),
      keys_(std::make_shared<const CloudKeySet>()) {}

CloudVerifier::~CloudVerifier() {
  {
    // Setting the flag under the mutex keeps the refresher from missing the wake-up between
    // testing stopping_ and going to sleep. The join also waits for a fetch in progress.
    std::lock_guard lock(refresherMutex_);
    stopping_ = true;
  }
  refresherWake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

void CloudVerifier::Init() {
  if (refresher_.joinable()) return;
  refresher_ = std::thread([this] { RunRefresher(); });
}

// Each failure returns before keys_ is replaced, so the last good keys stay in use.
CloudVerifier::Fetched CloudVerifier::Fetch() {
  Fetched out;
  auto fail = [&](const std::string& text) {
    logger_.Warn("failed to refresh tarv cloud JWKS: " + text);
    out.status = util::Error(text);
    return out;
  };
  if (cloud_.JwkUrl.empty() || !client_) return fail("no cloud key-set URL is configured");
  auto response = net::DoGet(*client_, cloud_.JwkUrl, {{"Accept", "application/json"}});
  if (!response) return fail(response.error().Text());
  if (response->statusCode != 200)
    return fail("unexpected status code " + std::to_string(response->statusCode) + " from " + cloud_.JwkUrl);
  auto set = ParseCloudKeySet(response->body);
  if (!set) return fail(set.error().Text());
  {
    std::lock_guard lock(keysMutex_);
    keys_ = std::make_shared<const CloudKeySet>(std::move(*set));
  }
  out.lifetime = CacheLifetime(response->headers, std::chrono::system_clock::now());
  return out;
}

util::Status CloudVerifier::Refresh() {
  std::unique_lock lock(fetchMutex_);
  if (fetching_) {
    auto target = fetchStarted_;
    // Waits for the count, not for fetching_ to clear, since another fetch could begin before this
    // thread wakes. If fetch 3 is running, the target is 3 and a fetchEnded_ of 3 or more will do.
    fetchDone_.wait(lock, [&] { return fetchEnded_ >= target; });
    return lastFetch_.status;
  }
  fetching_ = true;
  ++fetchStarted_;
  lock.unlock();
  Fetched fetched = Fetch();
  lock.lock();
  lastFetch_ = fetched;
  fetching_ = false;
  ++fetchEnded_;
  fetchDone_.notify_all();
  return fetched.status;
}

std::size_t CloudVerifier::KeyCount() const {
  std::lock_guard lock(keysMutex_);
  return keys_->size();
}

void CloudVerifier::RunRefresher() {
  // The floor of 1 s keeps a zero interval from turning the loop into constant fetching.
  const std::chrono::seconds floor(1);
  auto minimum =
      std::max(std::chrono::duration_cast<std::chrono::seconds>(cloud_.MinimumRefreshInterval), floor);
  auto retry = std::min(minimum, std::chrono::seconds(60));
  bool first = true;
  while (true) {
    auto status = Refresh();
    std::chrono::seconds wait = minimum;
    if (status) {
      retry = std::min(minimum, std::chrono::seconds(60));
      std::optional<std::chrono::seconds> lifetime;
      {
        std::lock_guard lock(fetchMutex_);
        lifetime = lastFetch_.lifetime;
      }
      // The server may lengthen the wait but not shorten it: with a minimum of 300 s, max-age=3600
      // waits 3600 s and max-age=60 waits 300 s.
      if (lifetime) wait = std::max(minimum, *lifetime);
    } else {
      if (first) logger_.Warn("failed to initialize cloud tokenizer service " + status.error().Text());
      // Failed background fetches back off up to the minimum interval.
      wait = retry;
      // With a 300 s minimum, the waits after failures run 60, 120, 240 and then 300 s; a success
      // sets the start back to 60.
      retry = std::min(minimum, retry * 2);
    }
    first = false;
    std::unique_lock lock(refresherMutex_);
    if (refresherWake_.wait_for(lock, wait, [this] { return stopping_; })) return;
  }
}

util::Result<CloudToken> CloudVerifier::CheckSignature(std::string_view token) const {
  std::shared_ptr<const CloudKeySet> keys;
  {
    std::lock_guard lock(keysMutex_);
    keys = keys_;
  }
  auto verified = VerifySignature(*keys, token);
  if (!verified) {
    logger_.Error("failed to parse payload or verify signature " + verified.error().Text());
    return util::Error("failed to parse payload or verify signature");
  }
  return verified;
}

util::Result<CloudToken> CloudVerifier::VerifyJwt(std::string_view token) {
  auto verified = CheckSignature(token);
  if (!verified) {
    // Without a successful refresh the token cannot be judged against current keys, hence an
    // internal error and not a verdict on the token.
    if (!Refresh()) return util::Error("internal error");
    verified = CheckSignature(token);
    if (!verified) return verified.error();
  }
  if (!HasValidClaims(*verified)) return util::Error("not a valid token");
  return verified;
}

// exp is required, iat and nbf are optional, and all three get the skew: with exp 1000 and a skew
// of 60 s the token passes up to and including 1060.
bool CloudVerifier::HasValidClaims(const CloudToken& token) {
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double skew = std::chrono::duration<double>(cloud_.AcceptableSkew).count();
  auto number = [&](const char* name) -> std::optional<double> {
    auto it = token.claims.find(name);
    if (it == token.claims.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  std::string problem;
  auto exp = number("exp");
  if (!exp) {
    problem = "token has no valid \"exp\" claim";
  } else if (now > *exp + skew) {
    problem = "token is expired";
  } else if (auto iat = number("iat"); iat && *iat > now + skew) {
    problem = "token used before issued";
  } else if (auto nbf = number("nbf"); nbf && *nbf > now + skew) {
    problem = "token is not valid yet";
  } else if ((token.claims.contains("iat") && !number("iat")) ||
             (token.claims.contains("nbf") && !number("nbf"))) {
    // number gives nothing for a claim of the wrong type, so the iat and nbf tests above pass over
    // it and this branch catches it.
    problem = "malformed \"iat\" or \"nbf\" claim";
  }
  if (problem.empty()) return true;
  logger_.Info("error while validating the jwt: " + problem);
  return false;
}

}  // namespace keyfold::tokenizer
