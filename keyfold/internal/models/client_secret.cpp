/*
 * Hashes new client secrets with bcrypt through the crypt library and checks presented ones.
 * NewClientSecret returns the plain text together with its hash. SecretMatchesHash hashes a
 * presented secret again, using the salt and cost held inside the stored hash, and compares the
 * two results.
 */
#include "keyfold/internal/models/client_secret.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace keyfold::models {
namespace {

constexpr std::size_t kMinSecretLength = 40;
constexpr std::size_t kMaxSecretLength = 255;

// crypt_data is large (about 32 KiB); keep it off the request thread's stack.
std::unique_ptr<crypt_data> NewCryptData() {
  return std::make_unique<crypt_data>();
}

}  // namespace

util::Result<ClientSecret> NewClientSecret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) {
    return util::Error("secret shorter than 40 characters is invalid");
  }
  if (secret.size() > kMaxSecretLength) {
    return util::Error("secret longer than 255 characters is invalid");
  }
  const util::Error failed("errors occurred when generating secret");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kSecretHashCost, nullptr, 0, salt, sizeof salt) == nullptr) return failed;
  auto data = NewCryptData();
  std::string plain(secret);
  const char* hash = crypt_rn(plain.c_str(), salt, data.get(), sizeof *data);
  // Failure shows as null or as a text starting with '*', which must not be kept as a hash.
  if (hash == nullptr || hash[0] == '*') return failed;
  // hash points into data, so its text is copied into the result before data is freed.
  return ClientSecret{std::move(plain), hash};
}

bool SecretMatchesHash(std::string_view secret, std::string_view hash) {
  if (hash.empty()) return false;
  auto data = NewCryptData();
  std::string plain(secret);
  std::string setting(hash);
  const char* computed = crypt_rn(plain.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (computed == nullptr || computed[0] == '*') return false;
  std::string_view result(computed);
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return result.size() == hash.size() && CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
}

}  // namespace keyfold::models
