// RSA signing keys with their ids, for the tokenizer's key chain and the
// OAuth 2.0 provider's signing key.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

namespace keyfold::rsa_keys {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct RSAKey {
  PrivateKey Key;  // RSA, 2048 bits
  std::chrono::system_clock::time_point CreatedAt;
  // "id_rsa_" + creation time in local time, e.g. id_rsa_2025_05_19T06_22_26.123Z
  std::string Id;
};

// GenerateRSAKey makes a new 2048-bit key; failure is
// "error generating new rsa key: <cause>".
util::Result<RSAKey> GenerateRSAKey();

// GenerateRSAPrivateKey makes a bare RSA key of the given size.
util::Result<PrivateKey> GenerateRSAPrivateKey(int bits);

// KeyId returns the id of a key made at the given time.
std::string KeyId(std::chrono::system_clock::time_point createdAt);

}  // namespace keyfold::rsa_keys
