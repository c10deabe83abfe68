// Pinned certificate pools of the update agent. The update repository is
// reached with the roots of the Let's Encrypt authority, the telemetry
// ingestion service with the roots Azure services chain to; the telemetry
// connection also checks that its leaf certificate names the ingestion host.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "renovo/pkg/errors/errors.h"

typedef void CURL;

namespace renovo::certpool {

// Published root certificates as PEM texts.
extern const char* const LetsEncryptRootX1;
extern const char* const LetsEncryptRootX2;
extern const char* const BaltimoreCyberTrustRoot;
extern const char* const DigiCertGlobalRootG2;
extern const char* const DigiCertGlobalRootCertificate;
extern const char* const DTRUSTRootClass3CA2_2009;
extern const char* const MicrosoftECCRootCertificateAuthority2017;
extern const char* const MicrosoftRSARootCertificateAuthority2017;

// A set of trusted roots.
class CertPool {
 public:
  // Adds the certificates of a PEM text; a text without a usable certificate adds nothing.
  void AppendCertsFromPEM(const std::string& pem);
  size_t size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }
  // All certificates as one PEM text, in the order they were added.
  std::string Pem() const;

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// ISRG Root X1 and ISRG Root X2.
CertPool CreateLetsEncryptCertPool();
// The six roots of Azure services, in a fixed order.
CertPool CreateAzureCertPool();

// Empty when the leaf's common name or one of its DNS names, lower-cased, is
// the host suffix or ends with "." and the suffix (whole labels only);
// otherwise "wrong host in leaf certificate: %s, %v, %s".
errors::Error VerifyCertLeaf(X509* leaf, const std::string& expectedHostSuffix);
bool EndsWith(const std::vector<std::string>& names, const std::string& suffix);

// TLS settings for the telemetry connection: libcurl handles given to Apply
// trust only the pool and, once the chain is verified, run VerifyCertLeaf on
// the leaf; a failed check ends the handshake. The object must outlive the
// handles it was applied to.
class PinnedTls {
 public:
  PinnedTls(const CertPool& pool, std::string leafHostSuffix);
  void Apply(CURL* handle) const;

 private:
  std::string pem_;
  std::string suffix_;
};

}  // namespace renovo::certpool
