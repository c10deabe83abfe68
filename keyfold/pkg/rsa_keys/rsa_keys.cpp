/*
 * Makes RSA keys with OpenSSL and names each by its creation time. GenerateRSAKey draws the key
 * first and takes the time afterwards, so the id tells when the key was ready.
 */
#include "keyfold/pkg/rsa_keys/rsa_keys.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <ctime>

namespace keyfold::rsa_keys {

util::Result<PrivateKey> GenerateRSAPrivateKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (raw == nullptr) {
    unsigned long code = ERR_get_error();
    return util::Error(code != 0 ? ERR_error_string(code, nullptr) : "RSA key generation failed");
  }
  // The shared pointer takes over the only reference, and the deleter frees the key with its last
  // owner.
  return PrivateKey(raw, EvpPkeyDeleter{});
}

std::string KeyId(std::chrono::system_clock::time_point createdAt) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(createdAt);
  auto millis = duration_cast<milliseconds>(createdAt.time_since_epoch()).count() % 1000;
  // Times before 1970 give a negative remainder; -1 becomes 999, which keeps the field at three
  // digits.
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y_%m_%dT%H_%M_%S", &local);
  return fmt::format("id_rsa_{}.{:03}Z", text, millis);
}

util::Result<RSAKey> GenerateRSAKey() {
  auto key = GenerateRSAPrivateKey(2048);
  if (!key) return util::Errorf("error generating new rsa key: {}", key.error().Text());
  RSAKey out;
  out.Key = std::move(*key);
  out.CreatedAt = std::chrono::system_clock::now();
  // Built from the stored time, so KeyId(CreatedAt) gives the same id again.
  out.Id = KeyId(out.CreatedAt);
  return out;
}

}  // namespace keyfold::rsa_keys
