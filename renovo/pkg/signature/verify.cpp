/*
 * Hashes a descriptor's remaining bytes with OpenSSL and compares the hexadecimal text with the
 * expected one, handing back a read error before any comparison.
 */
#include "renovo/pkg/signature/verify.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::signature {

errors::Result<std::string> Sha512Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
    return errors::New("failed to start SHA-512");
  // One buffer of 1 MiB serves all reads, so memory use does not grow with the file.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is repeated instead of failing.
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "a", then "f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

errors::Error Verifier::Verify(int fd, const std::string& expectedHash) const {
  auto computed = Sha512Hex(fd);
  if (!computed.ok()) return computed.error();
  log::Debugf("Got hash %s, expected hash %s", *computed, expectedHash);
  // An exact text comparison, so the case of the digits counts.
  if (*computed != expectedHash)
    return errors::Errorf("got hash %s, expected hash %s", *computed, expectedHash);
  return {};
}

}  // namespace renovo::signature
