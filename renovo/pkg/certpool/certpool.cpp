/*
 * Builds pools of root certificates from PEM texts and ties libcurl connections to such a pool
 * plus an expected host suffix. PinnedTls turns a pool into one PEM text and hands it to a curl
 * handle together with a callback. When libcurl sets up a TLS context, that callback stores a copy
 * of the suffix in the context and installs VerifyLeaf. During the handshake OpenSSL checks the
 * chain against the pool, and VerifyLeaf then adds the host check for the leaf, which can still
 * end the connection.
 */
#include "renovo/pkg/certpool/certpool.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::certpool {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whole labels: "example.com" matches "example.com" and "a.example.com", never "evilexample.com".
bool HostHasSuffix(const std::string& host, const std::string& suffix) {
  // An empty suffix would be the end of any name, so it is made to match nothing.
  if (suffix.empty() || host.size() < suffix.size()) return false;
  if (host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  // For "a.example.com" (13 characters) and "example.com" (11) the character at 13 - 11 - 1 = 1 is
  // the dot, so it matches; for "evilexample.com" (15) index 3 is "l", so it does not. A suffix
  // that starts with a dot brings its own label boundary.
  return host.size() == suffix.size() || suffix.front() == '.' ||
         host[host.size() - suffix.size() - 1] == '.';
}

std::string CommonName(X509* cert) {
  char buf[256] = {0};
  // A negative result means that the subject has no common name; the empty string returned then
  // matches no suffix.
  const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const auto* data = ASN1_STRING_get0_data(name->d.dNSName);
    // The length is passed explicitly because an ASN.1 string may contain zero bytes, at which a
    // plain C string would end early.
    out.emplace_back(reinterpret_cast<const char*>(data),
                     static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// One slot number serves the whole process, and the static makes its registration happen once even
// with several threads. The callback deletes the stored string when its SSL_CTX is freed.
int SuffixIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

// OpenSSL calls this for the certificates of the chain, with the leaf at depth 0. A failure found
// earlier is passed on unchanged, so this check can only refuse more, never accept what OpenSSL
// rejected.
int VerifyLeaf(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* suffix =
      ssl ? static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SuffixIndex())) : nullptr;
  if (suffix == nullptr) return 1;
  if (auto err = VerifyCertLeaf(X509_STORE_CTX_get_current_cert(store), *suffix); !err.ok()) {
    log::Errorf("%s", err.Text());
    // Without an error code set here, the failed handshake would not name the host mismatch as its
    // cause.
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // The context gets its own copy, which the callback registered in SuffixIndex deletes.
  SSL_CTX_set_ex_data(ctx, SuffixIndex(), new std::string(*static_cast<const std::string*>(user)));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyLeaf);
  return CURLE_OK;
}

CertPool FromPems(std::initializer_list<const char*> pems) {
  CertPool pool;
  for (const char* pem : pems) pool.AppendCertsFromPEM(pem);
  return pool;
}

}  // namespace

void CertPool::AppendCertsFromPEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // Reading ends at the first null result, be it the end of the text or a block that does not
    // parse; certificates read before it stay in the pool.
    if (cert == nullptr) break;
    certs_.emplace_back(cert, X509_free);
  }
}

std::string CertPool::Pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  for (const auto& cert : certs_) PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

CertPool CreateLetsEncryptCertPool() {
  return FromPems({LetsEncryptRootX1, LetsEncryptRootX2});
}

CertPool CreateAzureCertPool() {
  return FromPems({BaltimoreCyberTrustRoot, DigiCertGlobalRootG2, DigiCertGlobalRootCertificate,
                   DTRUSTRootClass3CA2_2009, MicrosoftECCRootCertificateAuthority2017,
                   MicrosoftRSARootCertificateAuthority2017});
}

// Only the names are lower-cased, so the suffix has to be given in lower case; "Example.com" as
// suffix would match nothing.
bool EndsWith(const std::vector<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return HostHasSuffix(Lower(name), suffix); });
}

errors::Error VerifyCertLeaf(X509* leaf, const std::string& expectedHostSuffix) {
  const std::string cn = CommonName(leaf);
  if (HostHasSuffix(Lower(cn), expectedHostSuffix)) return {};
  const auto dns = DnsNames(leaf);
  if (EndsWith(dns, expectedHostSuffix)) return {};
  std::string list = "[";
  for (size_t i = 0; i < dns.size(); ++i) list += (i ? " " : "") + dns[i];
  list += "]";
  return errors::Errorf("wrong host in leaf certificate: %s, %s, %s", cn, list, expectedHostSuffix);
}

PinnedTls::PinnedTls(const CertPool& pool, std::string leafHostSuffix)
    : pem_(pool.Pem()), suffix_(std::move(leafHostSuffix)) {}

void PinnedTls::Apply(CURL* handle) const {
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM text. The suffix below is passed as
  // a plain pointer into this object, which is why the object has to outlive the handle.
  curl_blob blob{const_cast<char*>(pem_.data()), pem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  // Clears the default certificate directory, whose roots would otherwise be trusted next to the
  // pool.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &suffix_);
}

}  // namespace renovo::certpool
