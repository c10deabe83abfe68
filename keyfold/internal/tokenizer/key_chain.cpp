/*
 * Holds the signing keys, derives their ids, signs JWTs and replaces keys over time. The rotation
 * thread changes the chain under its exclusive lock, while request threads copy entries out under
 * the shared lock and sign without holding it. Append must have added a key before GetSigningKey
 * can succeed. The same id goes into the JWT header and the published set, which is how a verifier
 * finds the key.
 */
#include "keyfold/internal/tokenizer/key_chain.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "keyfold/pkg/jwt/jwt.h"

namespace keyfold::tokenizer {

// The id is computed before the lock is taken, so hashing does not hold up signers; a key without
// an id is not added. The serial is handed out under the lock, which keeps it unique.
util::Status KeyChain::Append(RSAKey key) {
  auto kid = GetKid(key.Key);
  if (!kid) return util::Errorf("could not fetch key ID: {}", kid.error().Text());
  std::unique_lock lock(mutex_);
  keys_.push_back(ChainKey{std::move(key), std::move(*kid), nextSerial_++});
  return {};
}

void KeyChain::RemoveExpired(std::chrono::nanoseconds maxAge, std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mutex_);
  std::erase_if(keys_, [&](const ChainKey& entry) { return now - entry.key.CreatedAt > maxAge; });
}

util::Result<ChainKey> KeyChain::GetSigningKey() const {
  std::shared_lock lock(mutex_);
  if (keys_.empty()) return util::Error("empty keychain");
  // Append adds at the end, so back() is the newest. A copy is returned because a rotation may
  // erase or move the entry once the lock is released.
  return keys_.back();
}

std::vector<PrivateKey> KeyChain::Keys() const {
  std::shared_lock lock(mutex_);
  std::vector<PrivateKey> out;
  out.reserve(keys_.size());
  for (const auto& entry : keys_) out.push_back(entry.key.Key);
  return out;
}

util::Result<std::string> GetKid(const PrivateKey& key) {
  if (!key) return util::Error("no key");
  auto der = jwt::PublicKeyDer(key);
  if (!der) return der.error();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der->data(), der->size(), digest, &length, EVP_sha1(), nullptr) != 1)
    return util::Error("SHA-1 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // The high nibble comes first: 0xa7 becomes "a7", and the 20 bytes of SHA-1 give 40 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

util::Result<nlohmann::ordered_json> JWKSetFromRSA(const std::vector<PrivateKey>& keys) {
  nlohmann::ordered_json set;
  set["keys"] = nlohmann::ordered_json::array();
  for (const auto& key : keys) {
    auto kid = GetKid(key);
    if (!kid) return kid.error();
    auto jwk = jwt::RsaJwk(key, *kid);
    if (!jwk) return jwk.error();
    set["keys"].push_back(nlohmann::ordered_json{
        {"kty", "RSA"}, {"kid", *kid}, {"alg", "RSA256"}, {"n", jwk->n}, {"e", jwk->e}});
  }
  return set;
}

namespace {

std::string OpenSslError() {
  // The oldest queued error is reported and the rest of this thread's queue dropped, so leftovers
  // cannot be taken for the cause of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

util::Result<std::string> SignSha256(const PrivateKey& key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return util::Error(OpenSslError());
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The first call, with no buffer, gives an upper bound for the length; the second signs and sets
  // the real length, to which the string is then cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
    return util::Error(OpenSslError());
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                     data.size()) != 1)
    return util::Error(OpenSslError());
  signature.resize(length);
  return signature;
}

// This thread's copy of a chain key; a few recent keys are kept per thread.
PrivateKey ThreadCopy(const ChainKey& key) {
  struct Copy {
    std::uint64_t serial;
    PrivateKey key;
  };
  // Copies are matched by serial, not by address, which could be reused after a key is freed. The
  // fifth key pushes out the one stored first: with 3, 4, 5 and 6 held, 7 removes 3.
  thread_local std::vector<Copy> copies;
  for (const auto& copy : copies)
    if (copy.serial == key.serial) return copy.key;
  EVP_PKEY* duplicate = EVP_PKEY_dup(key.key.Key.get());
  if (!duplicate) {
    ERR_clear_error();
    return key.key.Key;
  }
  if (copies.size() >= 4) copies.erase(copies.begin());
  copies.push_back(Copy{key.serial, PrivateKey(duplicate, rsa_keys::EvpPkeyDeleter())});
  return copies.back().key;
}

util::Result<std::string> SignWithKid(const PrivateKey& key, const std::string& kid,
                                      const oauth2::IntrospectionResponse::UnsignedJWT& token) {
  nlohmann::ordered_json header;
  header["alg"] = token.header.value("alg", "RS256");
  header["kid"] = kid;
  for (const auto& [name, value] : token.header.items()) {
    if (name != "alg" && name != "kid") header[name] = value;
  }
  std::string signingInput =
      jwt::Base64UrlEncode(header.dump()) + "." + jwt::Base64UrlEncode(token.claims.dump());
  // The signature covers the encoded text byte for byte, so the same string is signed and sent.
  // The digest is fixed, so a caller's alg must stay RS256 for the JWT to verify.
  auto signature = SignSha256(key, signingInput);
  if (!signature) return util::Errorf("could not sign JWT token: {}", signature.error().Text());
  return signingInput + "." + jwt::Base64UrlEncode(*signature);
}

}  // namespace

util::Result<std::string> Sign(const PrivateKey& key,
                               const oauth2::IntrospectionResponse::UnsignedJWT& token) {
  auto kid = GetKid(key);
  if (!kid) return util::Errorf("could not fetch key ID: {}", kid.error().Text());
  return SignWithKid(key, *kid, token);
}

util::Result<std::string> Sign(const ChainKey& key, const oauth2::IntrospectionResponse::UnsignedJWT& token) {
  return SignWithKid(ThreadCopy(key), key.kid, token);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  // The sign is set aside and the amount split: 3661.5 s gives 1 h, 1 min and 1.5 s, so
  // "1h1m1.5s". Under one second a single unit is used: 1500 µs gives "1.5ms".
  std::string sign = d < nanoseconds::zero() ? "-" : "";
  if (d < nanoseconds::zero()) d = -d;
  if (d < seconds(1)) {
    if (d >= milliseconds(1)) return sign + fmt::format("{}ms", duration<double, std::milli>(d).count());
    if (d >= microseconds(1)) return sign + fmt::format("{}µs", duration<double, std::micro>(d).count());
    return sign + fmt::format("{}ns", d.count());
  }
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  double s = duration<double>(d - h - m).count();
  if (h.count() > 0) return sign + fmt::format("{}h{}m{}s", h.count(), m.count(), s);
  if (m.count() > 0) return sign + fmt::format("{}m{}s", m.count(), s);
  return sign + fmt::format("{}s", s);
}

KeyRotation::KeyRotation(logging::Logger logger, std::shared_ptr<KeyChain> chain, Options options)
    : logger_(std::move(logger)), chain_(std::move(chain)), options_(std::move(options)) {}

KeyRotation::~KeyRotation() {
  Stop();
}

void KeyRotation::AddKey() {
  auto key = options_.generate();
  // On failure the chain stays as it is, so an earlier key still in it goes on signing.
  if (!key) {
    logger_.Error("failed to create new key " + key.error().Text());
    return;
  }
  if (auto added = chain_->Append(std::move(*key)); !added)
    logger_.Error("failed to create new key " + added.error().Text());
}

void KeyRotation::Start() {
  // The first key is made on the caller's thread, so that signing can begin when Start returns. It
  // is added even if the interval then rules out a ticker.
  AddKey();
  if (options_.interval <= std::chrono::nanoseconds::zero()) {
    logger_.Error("the key rotation interval must be positive: keys are not rotated");
    return;
  }
  ticker_ = std::thread([this] { Run(); });
}

void KeyRotation::Stop() {
  {
    // The flag is set under the mutex so that Run cannot check it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void KeyRotation::Run() {
  logger_.Info("rotating keys with interval " + FormatDuration(options_.interval));
  auto next = std::chrono::steady_clock::now() + options_.interval;
  std::unique_lock lock(mutex_);
  // wait_until gives false on a tick and true once stopping_ is set. The next time is reckoned
  // from the due time, not the wake-up: due at 10 s, woken at 10.2 s, an interval of 10 s gives 20
  // s.
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    // Like a ticker, a slow rotation drops the ticks it missed.
    next = std::max(next + options_.interval, std::chrono::steady_clock::now());
    lock.unlock();
    logger_.Info("rotating keys");
    AddKey();
    // With the default 24 h interval and 60 s retention, a key is 24 h old at the next tick and
    // stays, then 48 h old at the tick after and goes.
    chain_->RemoveExpired(options_.interval + options_.retainAfterRotation);
    lock.lock();
  }
}

}  // namespace keyfold::tokenizer
