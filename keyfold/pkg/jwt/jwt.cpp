/*
 * Signs and verifies RS256 tokens, converts RSA keys between OpenSSL objects, DER and JSON Web Key
 * form, and computes SHA-256 and HMAC values. Base64url is the text form shared by tokens and
 * keys, so the strictness of Base64UrlDecode decides which of them are accepted at all. Raw
 * OpenSSL keys pass through AdoptKey, after which the shared pointer frees them. Most failures
 * come back as util::Error, while Hmac reports them through ok() and an empty result.
 */
#include "keyfold/pkg/jwt/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

namespace keyfold::jwt {
namespace {

// The position of a character is its 6-bit value; DecodeChar is the inverse and must be changed
// together with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes the oldest entry from the thread's OpenSSL error queue and then empties the queue, so that
// a later failure is not explained by a leftover of this one.
std::string OpenSslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return text;
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// bn must start as null: OpenSSL then allocates the number, and it has to be freed here.
util::Result<std::string> BigNumParam(const KeyPtr& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) {
    return util::Error(OpenSslError("not an RSA key"));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());  // minimal big-endian form, no leading zeros
  BN_free(bn);
  return Base64UrlEncode(bytes);
}

}  // namespace

// The deleter gives up the reference handed in, so the caller must not free the key as well.
KeyPtr AdoptKey(EVP_PKEY* key) {
  return KeyPtr(key, EVP_PKEY_free);
}

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The unpadded length, 4n/3 rounded up: 1 byte gives 6/3 = 2 characters, 2 give 10/3 = 3, 3 give
  // 14/3 = 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters, with four zero bits at the end: "f" is 0x66, which splits
    // into 25 and 32 and becomes "Zg".
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64UrlEncode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte, so no encoding has such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  // Old bits are not cleared but shift out at the top; just the lowest `bits` bits are still
  // unread, at most 12 at a time.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero, otherwise two texts would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

util::Result<KeyPtr> GenerateRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return util::Error(OpenSslError("error generating rsa key"));
  return AdoptKey(key);
}

// The trip through the public key encoding drops the private part, so the result can verify but
// not sign.
util::Result<KeyPtr> PublicKeyOf(const KeyPtr& key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return util::Error(OpenSslError("cannot encode public key"));
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der stays valid for
  // OPENSSL_free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (pub == nullptr) return util::Error(OpenSslError("cannot decode public key"));
  return AdoptKey(pub);
}

util::Result<std::string> SignRS256(const KeyPtr& key, const nlohmann::json& header,
                                    const nlohmann::json& payload) {
  // The signature covers these exact characters, the dot included. Strings in both objects must be
  // valid UTF-8, because dump() throws on others instead of returning an error.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(payload.dump());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t sig_len = 0;
  // With no output buffer, EVP_DigestSign just tells the largest signature size; the second call
  // below does the signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return util::Error(OpenSslError("cannot sign token"));
  }
  std::vector<std::uint8_t> sig(sig_len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return util::Error(OpenSslError("cannot sign token"));
  }
  // The second call stored the real length, which may be below the maximum.
  sig.resize(sig_len);
  return input + "." + Base64UrlEncode(sig);
}

util::Result<VerifiedToken> VerifyRS256(const KeyPtr& key, std::string_view token) {
  // Exactly two dots are required. If there is no first dot, the search for a second is skipped,
  // since npos + 1 would wrap to 0.
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return util::Error("token is not a compact JWS");
  }
  auto header = Base64UrlDecode(token.substr(0, first));
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  auto sig = Base64UrlDecode(token.substr(second + 1));
  if (!header || !payload || !sig) return util::Error("token is not base64url encoded");
  VerifiedToken out;
  // The last argument turns exceptions off; text that is not JSON gives a discarded value, which
  // then fails the is_object check.
  out.header = nlohmann::json::parse(header->begin(), header->end(), nullptr, false);
  out.payload = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!out.header.is_object() || !out.payload.is_object()) return util::Error("token is not JSON");
  if (out.header.value("alg", "") != "RS256") return util::Error("token is not signed with RS256");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Taken from the token as received: dumping the parsed objects again could change spacing or
  // member order and so the signed bytes.
  std::string_view input = token.substr(0, second);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    // The OpenSSL reason is not passed on, so it is dropped here before it can show up in the text
    // of a later error.
    ERR_clear_error();
    return util::Error("token signature is invalid");
  }
  return out;
}

util::Result<std::string> PublicKeyDer(const KeyPtr& key) {
  unsigned char* der = nullptr;
  // A null key skips OpenSSL and ends in the same error as a failed encoding.
  int len = key ? i2d_PUBKEY(key.get(), &der) : -1;
  if (len <= 0) return util::Error(OpenSslError("cannot encode the public key"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

util::Result<std::string> PublicKeySha256Hex(const KeyPtr& key) {
  auto der = PublicKeyDer(key);
  if (!der) return der.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : Sha256(*der)) {
    // High half first, so the byte 0xab becomes "ab".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

nlohmann::ordered_json ToJson(const Jwk& jwk) {
  nlohmann::ordered_json j;
  j["kid"] = jwk.kid;
  j["alg"] = jwk.alg;
  j["kty"] = jwk.kty;
  j["n"] = jwk.n;
  j["e"] = jwk.e;
  return j;
}

// alg and kty keep the defaults of Jwk. A key that is not RSA already fails on the modulus.
util::Result<Jwk> RsaJwk(const KeyPtr& key, std::string kid) {
  auto n = BigNumParam(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n) return n.error();
  auto e = BigNumParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return e.error();
  Jwk jwk;
  jwk.kid = std::move(kid);
  jwk.n = std::move(*n);
  jwk.e = std::move(*e);
  return jwk;
}

util::Result<KeyPtr> RsaPublicKeyFromJwk(const Jwk& jwk) {
  auto n = Base64UrlDecode(jwk.n);
  auto e = Base64UrlDecode(jwk.e);
  if (!n || !e || n->empty() || e->empty()) return util::Error("key is not base64url encoded");
  BIGNUM* bn_n = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  // All objects are created first and tested together, so a single cleanup serves success and
  // failure; the free functions accept null. The builder refers to bn_n and bn_e until
  // OSSL_PARAM_BLD_to_param has run, so they must not be freed earlier.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (bn_n && bn_e && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  // key stays null unless the whole chain above succeeded, which makes this the one check needed.
  if (key == nullptr) return util::Error(OpenSslError("cannot build RSA key"));
  return AdoptKey(key);
}

std::vector<std::uint8_t> Sha256(std::string_view data) {
  // Fetched once: an implicit fetch on every call serialises threads in OpenSSL 3.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256, nullptr);
  return out;
}

// A constructor cannot return an error, so a failure leaves base_ null; ok() then answers false
// and Sign returns an empty vector.
Hmac::Hmac(const std::string& digest, std::span<const std::uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return;
  base_ = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm.
  EVP_MAC_free(mac);
  std::string name = digest;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                         OSSL_PARAM_END};
  if (base_ != nullptr && EVP_MAC_init(base_, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(base_);
    base_ = nullptr;
  }
}

// Takes no lock, so no Sign may still be running when the object is destroyed.
Hmac::~Hmac() {
  for (EVP_MAC_CTX* ctx : idle_) EVP_MAC_CTX_free(ctx);
  EVP_MAC_CTX_free(base_);
}

// Takes a context out of the idle list or copies base_, computes without holding the lock, and
// puts the context back. While in use a context belongs to one thread alone, and base_ is never
// updated with data, so its state stays that of the bare key.
std::vector<std::uint8_t> Hmac::Sign(std::span<const std::uint8_t> data) const {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  std::size_t len = 0;
  EVP_MAC_CTX* ctx = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ctx = idle_.back();
      idle_.pop_back();
    }
  }
  // A kept copy starts over with its key; a fresh copy is already started.
  bool started = ctx == nullptr ? (ctx = base_ ? EVP_MAC_CTX_dup(base_) : nullptr) != nullptr
                                : EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
  if (!started || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1) {
    // A context that failed is freed, not kept, so the idle list holds just contexts that
    // finished.
    EVP_MAC_CTX_free(ctx);
    out.clear();
    return out;
  }
  {
    constexpr std::size_t kKeptCopies = 64;
    std::lock_guard lock(mu_);
    // Bounds the memory after a burst: if 70 threads sign at once, 64 contexts are kept and 6
    // freed. A kept one is set to null here, which turns the free below into a no-op.
    if (idle_.size() < kKeptCopies) {
      idle_.push_back(ctx);
      ctx = nullptr;
    }
  }
  EVP_MAC_CTX_free(ctx);
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> Hmac::Sign(std::string_view data) const {
  return Sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace keyfold::jwt
