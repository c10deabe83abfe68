/*
 * Reads a whole file into memory, checks that it contains a PEM marker and lets OpenSSL parse a
 * certificate from it, returning a shared handle or an error text.
 */
#include "keyfold/internal/certificates/certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keyfold::certificates {

util::Result<Certificate> LoadX509Certificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  if (pem.find("-----BEGIN ") == std::string::npos) return util::Errorf("no PEM data found in {}", path);
  // The BIO reads straight from pem without copying, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    return util::Errorf("x509: {}", code != 0 ? ERR_reason_error_string(code) : "malformed certificate");
  }
  // The shared pointer takes ownership and calls X509_free when the last copy goes.
  return Certificate(cert, X509_free);
}

}  // namespace keyfold::certificates
