/*
 * Builds Boost.Asio TLS contexts for servers and clients from PEM texts, using OpenSSL calls on
 * the native handle. Both sides check in the same order: certificate present, key present, pair
 * matching, then the CA; the first failure ends the set-up with its text. Both server variants go
 * through BuildServer, where one flag decides whether a peer must show a certificate. The finished
 * context is returned in a shared pointer.
 */
#include "keyfold/pkg/tls/tls.h"

#include "keyfold/pkg/util/util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace keyfold::tls {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL takes the suites of TLS 1.2 and TLS 1.3 through two separate calls, hence two lists.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "P-256:X25519";

std::string OpenSslError(const char* fallback) {
  // Takes the oldest queued error. Some codes have no reason text, and then the full error string
  // is used.
  unsigned long code = ERR_get_error();
  std::string text = code != 0 ? ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code)
                                                                          : ERR_error_string(code, nullptr)
                               : fallback;
  // The queue belongs to the thread; an entry left behind could be blamed on a later, unrelated
  // call.
  ERR_clear_error();
  return "tls: " + text;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads certificates one after another until a read fails, so text without any gives an empty
// vector. The BIO reads the string in place, without a copy.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert, X509_free);
  BIO_free(bio);
  // Reaching the end of the input also queues an error, which is no failure here.
  ERR_clear_error();
  return certs;
}

// Loads the key pair and checks that they match.
util::Status UseKeyPair(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  std::vector<X509Ptr> chain = ParseCertificates(certPem);
  if (chain.empty()) return util::Error("tls: failed to find any PEM data in certificate input");
  // The first certificate must be the server's or client's own, as the key is checked against it;
  // those after it are sent as its chain.
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1)
    return util::Error(OpenSslError("invalid certificate"));
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1 takes a reference of its own, so the vector can free its certificates when the function
    // returns.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return util::Error(OpenSslError("invalid chain"));
  }
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so a failed BIO needs no branch of its own.
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    return util::Error("tls: failed to find any PEM data in key input");
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own reference to the key, so this one is given up whether or not the
  // call worked.
  EVP_PKEY_free(key);
  // OpenSSL can notice a mismatch as early as when the key is set, so both calls lead to the same
  // text.
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return util::Error("tls: private key does not match public key");
  }
  return {};
}

util::Result<std::vector<X509Ptr>> ParseCa(const std::string& caPem) {
  if (caPem.empty()) return util::Error("certificate authority is empty");
  auto certs = ParseCertificates(caPem);
  if (certs.empty()) return util::Errorf("failed to parse root certificate: {}", util::Quote(caPem));
  return certs;
}

// The client's list holds names with a length byte before each. For 2 "h2" 8 "http/1.1" the loop
// reads 2 at index 0, moves to index 3, reads 8 there and matches the name from index 4.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  // Only HTTP/1.1 is served; a client that offers only h2 gets no protocol.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length that runs past the end of the list stops the scan before memcmp could read beyond
    // it.
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // The handshake goes on without an agreed protocol; it is not broken off.
  return SSL_TLSEXT_ERR_NOACK;
}

util::Result<ServerTLSConfig> BuildServer(const std::string& certPem, const std::string& keyPem,
                                          const std::string& caPem, bool requireClientCert) {
  if (certPem.empty()) return util::Error("cert empty");
  if (keyPem.empty()) return util::Error("key is empty");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  if (auto st = UseKeyPair(ctx, certPem, keyPem); !st) return st.error();
  // The CA is parsed even when no client certificate is required, so a plain server also fails
  // without one.
  auto ca = ParseCa(caPem);
  if (!ca) return ca.error();

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their read and write buffers back between records.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Each of these calls returns 1 on success, and the first failure skips the rest.
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    return util::Error(OpenSslError("cannot set the TLS parameters"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);

  if (requireClientCert) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The store decides which issuers are accepted, while the name list is only sent to clients to
    // help them choose a certificate. The names are duplicated because the context takes ownership
    // of the list, and the parsed certificates are freed on return.
    for (const auto& cert : *ca) {
      X509_STORE_add_cert(store, cert.get());
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    // The peer's certificate must allow client authentication where it says.
    SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second flag
    // makes the handshake fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A session resumed on another listener must not skip the check.
    static const unsigned char kSessionContext[] = "keyfold-mtls";
    // sizeof counts the closing zero byte, so 13 - 1 leaves the 12 characters of the text.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return ServerTLSConfig{std::move(context), requireClientCert};
}

}  // namespace

util::Result<ServerTLSConfig> SetupServerTLSConfig(const std::string& certPem, const std::string& keyPem,
                                                   const std::string& caPem) {
  return BuildServer(certPem, keyPem, caPem, false);
}

util::Result<ServerTLSConfig> MutualTLSConfig(const std::string& certPem, const std::string& keyPem,
                                              const std::string& caPem) {
  return BuildServer(certPem, keyPem, caPem, true);
}

util::Result<ClientTLSConfig> SetupClientTLSConfig(const std::string& certPem, const std::string& keyPem,
                                                   const std::string& caPem) {
  if (certPem.empty()) return util::Error("cert empty");
  if (keyPem.empty()) return util::Error("key is empty");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  // Checked before the CA, so a mismatched key is reported even when the CA is missing too.
  if (auto st = UseKeyPair(ctx, certPem, keyPem); !st) return st.error();
  auto ca = ParseCa(caPem);
  if (!ca) return ca.error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own references, so the certificates stay valid after the vector is gone.
  for (const auto& cert : *ca) X509_STORE_add_cert(store, cert.get());
  // On the client side this makes the handshake fail when the server's chain does not lead to a
  // root in the store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The context does not give back the PEM it was built from, so the texts are returned beside it.
  return ClientTLSConfig{std::move(context), certPem, keyPem, caPem};
}

}  // namespace keyfold::tls
