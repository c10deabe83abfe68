// Loading X.509 certificates from PEM files (the pinned certificate of the
// video-management server's API).
#pragma once

#include "keyfold/pkg/util/result.h"

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace keyfold::certificates {

using Certificate = std::shared_ptr<X509>;

// The first PEM block of the file, parsed as a certificate.
util::Result<Certificate> LoadX509Certificate(const std::string& path);

}  // namespace keyfold::certificates
