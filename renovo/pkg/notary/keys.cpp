/*
 * Turns the JSON listing of a public key into an OpenSSL key and checks signatures with it.
 * ParsePublicKey derives the id from the listed text, decodes that text in the way the key type
 * asks for, and refuses a key whose algorithm differs from its type. PublicKey::Verify picks the
 * scheme by method and key algorithm and leaves the OpenSSL work to DigestVerify. It does not look
 * at certificate dates, so callers have to ask ValidAt as well. The Base64 and hash helpers carry
 * raw bytes in std::string.
 */
#include "renovo/pkg/notary/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "renovo/pkg/notary/canonical_json.h"

namespace renovo::notary {
namespace {

using Clock = std::chrono::system_clock;

std::optional<Clock::time_point> AsTimePoint(const ASN1_TIME* t) {
  struct tm parts {};
  // ASN1_TIME_to_tm takes a null pointer to mean the current time, so null has to be caught first.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return std::nullopt;
  // The broken-down time is in UTC, hence timegm; mktime would apply the local time zone.
  return Clock::from_time_t(timegm(&parts));
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, const std::string& message, const std::string& sig,
                  bool pss) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Belongs to ctx and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes the message itself, so its caller passes a null md.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  // These settings need the pctx that the init call has just filled in. The salt must be as long
  // as the digest, which is 32 bytes for SHA-256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  // The result is 1 for a good signature, 0 for a bad one and may be negative on other errors, so
  // a plain truth test would accept an error.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Raw r||s as metadata carries it, turned into the DER form OpenSSL checks.
std::optional<std::string> RawEcdsaToDer(const std::string& raw) {
  // Both halves have the same length, for example 32 + 32 bytes for P-256, so an odd length can't
  // be split.
  if (raw.empty() || raw.size() % 2 != 0) return std::nullopt;
  const size_t half = raw.size() / 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 hands r and s over to sig. Before that they are still owned here and need their
  // own BN_free; afterwards freeing sig frees them too.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it must go back through OPENSSL_free
  // once the bytes are copied.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  // Every 3 bytes, or a started group of 3, become 4 characters: 4 bytes give 4 * (6 / 3) = 8. The
  // NUL that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // "QQ==" decodes to 3 bytes here; its two = signs take off one byte each, which leaves the
  // single byte "A".
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Gives the 32 raw digest bytes, not hex text; KeyID passes them through Hex.
std::string Sha256(const std::string& bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha512(const std::string& bytes) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15. A signed char such as 0xe3 would be negative
  // and index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string KeyID(const std::string& keyType, const std::string& publicBase64) {
  // nlohmann reads a braced list of pairs that each start with a string as an object. The null
  // "private" member is part of the hashed bytes, so dropping it would change the id of every key.
  const nlohmann::json key = {{"keytype", keyType},
                              {"keyval", {{"private", nullptr}, {"public", publicBase64}}}};
  return Hex(Sha256(Canonical(key)));
}

std::optional<PublicKey> ParsePublicKey(const nlohmann::json& key, std::string* why) {
  if (!key.is_object() || !key.contains("keytype") || !key["keytype"].is_string() ||
      !key.contains("keyval") || !key["keyval"].is_object() || !key["keyval"].contains("public") ||
      !key["keyval"]["public"].is_string()) {
    *why = "malformed key";
    return std::nullopt;
  }
  PublicKey out;
  out.keyType = key["keytype"].get<std::string>();
  const std::string publicText = key["keyval"]["public"].get<std::string>();
  // The id covers the base64 text as listed, so it is taken before decoding. The same key encoded
  // differently gets another id.
  out.id = KeyID(out.keyType, publicText);
  const auto decoded = Base64Decode(publicText);
  if (!decoded) {
    *why = "key is not base64";
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
  EVP_PKEY* pkey = nullptr;
  if (out.keyType == "ed25519") {
    pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, decoded->size());
  } else if (out.keyType == "ecdsa" || out.keyType == "rsa") {
    pkey = d2i_PUBKEY(nullptr, &bytes, static_cast<long>(decoded->size()));
  } else if (out.keyType == "ecdsa-x509" || out.keyType == "rsa-x509") {
    // The BIO reads straight from decoded's buffer without a copy, so decoded has to outlive it.
    // The decoded bytes are themselves PEM text.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(decoded->data(), static_cast<int>(decoded->size())), BIO_free);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      // X509_get_pubkey returns a reference of its own, which outlives the certificate. The two
      // dates are only borrowed from cert and must be read before X509_free.
      pkey = X509_get_pubkey(cert);
      out.notBefore = AsTimePoint(X509_get0_notBefore(cert));
      out.notAfter = AsTimePoint(X509_get0_notAfter(cert));
      X509_free(cert);
    }
  } else {
    *why = "unsupported key type " + out.keyType;
    return std::nullopt;
  }
  if (pkey == nullptr) {
    *why = "unreadable " + out.keyType + " key";
    return std::nullopt;
  }
  // A prefix test, so that the "-x509" types are covered as well. d2i_PUBKEY and certificates can
  // hold any algorithm, so without this check an EC key could be listed as "rsa".
  const bool wantsEc = out.keyType.rfind("ecdsa", 0) == 0, wantsRsa = out.keyType.rfind("rsa", 0) == 0;
  if ((wantsEc && EVP_PKEY_base_id(pkey) != EVP_PKEY_EC) ||
      (wantsRsa && EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA)) {
    EVP_PKEY_free(pkey);
    *why = "key material does not match key type " + out.keyType;
    return std::nullopt;
  }
  // From here the shared pointer owns pkey, and no later return has to free it.
  out.key.reset(pkey, PkeyFree{});
  unsigned char* der = nullptr;
  // Encoding the parsed key again gives the same bytes whether it came bare or from a certificate,
  // which makes material fit for comparing keys.
  const int derLen = i2d_PUBKEY(pkey, &der);
  if (derLen > 0) out.material.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return out;
}

// Both ends count as valid: a time equal to notAfter still passes. A bare key has neither date and
// is valid at any time.
bool PublicKey::ValidAt(Clock::time_point now) const {
  if (notBefore && now < *notBefore) return false;
  if (notAfter && now > *notAfter) return false;
  return true;
}

// The method name comes with the signature, so it must also fit the key: an RSA key with method
// "ecdsa" gives false, as does an unknown method.
bool PublicKey::Verify(const std::string& method, const std::string& message,
                       const std::string& signature) const {
  const int base = EVP_PKEY_base_id(key.get());
  if (method == "ed25519" && base == EVP_PKEY_ED25519) {
    return DigestVerify(key.get(), nullptr, message, signature, false);
  }
  if (method == "ecdsa" && base == EVP_PKEY_EC) {
    const auto der = RawEcdsaToDer(signature);
    return der && DigestVerify(key.get(), EVP_sha256(), message, *der, false);
  }
  if (method == "rsapss" && base == EVP_PKEY_RSA) {
    return DigestVerify(key.get(), EVP_sha256(), message, signature, true);
  }
  return false;
}

}  // namespace renovo::notary
