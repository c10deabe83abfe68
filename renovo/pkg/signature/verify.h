// The SHA-512 check of downloaded installers: the digest of a file's bytes,
// from the current position to the end, compared with the digest the signed
// repository metadata gives (128 lower-case hexadecimal characters).
#pragma once

#include <string>

#include "renovo/pkg/errors/errors.h"

namespace renovo::signature {

class Verifier {
 public:
  // `fd` is an open file; reading starts at its current position. A read error
  // is returned unchanged; a different digest gives "got hash %s, expected hash %s".
  errors::Error Verify(int fd, const std::string& expectedHash) const;
};

// The SHA-512 digest of the rest of the file as 128 lower-case hexadecimal characters.
errors::Result<std::string> Sha512Hex(int fd);

}  // namespace renovo::signature
