// Public keys of repository metadata and the signature schemes that go with
// them: ECDSA P-256 with raw r||s signatures, RSA-PSS and Ed25519, each key
// either bare (PKIX or raw bytes) or inside an X.509 certificate.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace renovo::notary {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One key as the metadata lists it. A key held in a certificate is usable
// only while the certificate is valid.
struct PublicKey {
  std::string id;       // hex SHA-256 over the canonical form of the key
  std::string keyType;  // "ed25519", "ecdsa", "ecdsa-x509", "rsa", "rsa-x509"
  std::shared_ptr<EVP_PKEY> key;
  std::string material;  // the key's SubjectPublicKeyInfo; the same key in two certificates counts once
  std::optional<std::chrono::system_clock::time_point> notBefore, notAfter;

  bool ValidAt(std::chrono::system_clock::time_point now) const;
  // Checks one signature made by `method` ("ecdsa", "rsapss", "ed25519") over message.
  bool Verify(const std::string& method, const std::string& message, const std::string& signature) const;
};

// Reads {"keytype":..., "keyval":{"public":...}}; an unknown type or an
// unreadable key gives no value and the reason in *why.
std::optional<PublicKey> ParsePublicKey(const nlohmann::json& key, std::string* why);

// The id under which metadata names a key: hex SHA-256 of the canonical JSON
// {"keytype":T,"keyval":{"private":null,"public":P}}.
std::string KeyID(const std::string& keyType, const std::string& publicBase64);

std::string Base64Encode(const std::string& bytes);
std::optional<std::string> Base64Decode(const std::string& text);
std::string Sha256(const std::string& bytes);
std::string Sha512(const std::string& bytes);
std::string Hex(const std::string& bytes);

}  // namespace renovo::notary
