// Test and benchmark helper: a self-signed certificate for 127.0.0.1, an
// HTTPS server on a free loopback port serving a router, and a keep-alive
// TLS client that trusts that certificate.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keyfold/internal/router/router.h"
#include "keyfold/internal/server/server.h"
#include "keyfold/pkg/tls/tls.h"

namespace keyfold::oauth2::testing {

// The certificate and its private key as PEM text. Since the certificate signs itself, certPem is
// also what a client needs as trust anchor.
struct CertificatePair {
  std::string certPem;
  std::string keyPem;
};

// Builds a P-256 key and a certificate signed with that same key, then copies both out as PEM
// before freeing the OpenSSL objects, so the caller owns plain strings only.
inline CertificatePair MakeSelfSignedCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets are seconds from now: valid since one minute ago, which absorbs small clock
  // differences, and for one hour ahead. A handshake in a longer run would meet an expired
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // The name belongs to the certificate and must not be freed here. Setting it as issuer as well
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The alternative names cover both ways of addressing the loopback server, and CA:TRUE marks the
  // certificate as an authority. X509_add_ext stores a copy, so each extension is freed in its own
  // round.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so it has to come after the last change to
  // them.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the text is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  CertificatePair pair{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                         PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                       })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// An HTTPS server on 127.0.0.1 at a free port, serving the router.
class LocalHttpsServer {
 public:
  // Listens before any thread is started, so a failed Listen can throw without leaving a joinable
  // thread behind. The router is captured by reference and must outlive this server.
  LocalHttpsServer(router::Router& routes, const CertificatePair& pair, unsigned ioThreads = 2,
                   std::size_t blockingThreads = 8)
      : pool_(blockingThreads) {
    server::ServerOptions options;
    options.name = "public TLS";
    // Port 0 lets the system choose a free port; Port() reports the one in use.
    options.address = "localhost:0";
    options.tls = *tls::SetupServerTLSConfig(pair.certPem, pair.keyPem, pair.certPem);
    options.handler = [&routes](net::Request& req, net::Response& res) { routes.Serve(req, res); };
    server_ = std::make_shared<server::HttpsServer>(io_, pool_, std::move(options));
    auto listening = server_->Listen();
    if (!listening) throw std::runtime_error(listening.error().Text());
    server_->Start();
    for (unsigned i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalHttpsServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    // The closed acceptor's last operation completes before the I/O threads
    // end; stopping the context instead would leave it queued past the pool.
    work_.reset();
    // Joining can finish only because the work guard was released above; with it held, run() would
    // not return. The pool stops after the I/O threads are gone.
    for (auto& t : threads_) t.join();
    pool_.Stop();
  }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  boost::asio::io_context io_;
  // Keeps run() from returning while the context has nothing to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  server::ConnectionThreads pool_;
  std::shared_ptr<server::HttpsServer> server_;
  std::vector<std::thread> threads_;
};

// One keep-alive TLS connection that trusts the given certificate.
class TlsClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Connects and completes the handshake before returning; a failure of either throws.
  TlsClient(std::uint16_t port, const std::string& trustedPem) : ssl_(boost::asio::ssl::context::tls_client) {
    ssl_.add_certificate_authority(boost::asio::buffer(trustedPem));
    ssl_.set_verify_mode(boost::asio::ssl::verify_peer);
    // The stream takes its verify mode from the context when it is created, so the context is
    // configured first.
    stream_ = std::make_unique<boost::beast::ssl_stream<boost::beast::tcp_stream>>(io_, ssl_);
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::beast::get_lowest_layer(*stream_).connect(endpoint);
    stream_->handshake(boost::asio::ssl::stream_base::client);
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  // Writes one request and blocks until its whole response is read, so requests on a connection
  // run strictly one after another.
  Response Send(boost::beast::http::verb method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host_);
    req.keep_alive(true);
    if (method == http::verb::post) {
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.set(http::field::accept, "application/json");
    }
    // Applied after the defaults, and set() replaces: a caller's Accept overrides the JSON one,
    // and a name given twice keeps its last value.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so the body must be assigned first.
    req.prepare_payload();
    http::write(*stream_, req);
    Response res;
    http::read(*stream_, buffer_, res);
    return res;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
  // Kept between calls because a read may take in bytes beyond the current response, which the
  // next read then needs.
  boost::beast::flat_buffer buffer_;
  std::string host_;
};

}  // namespace keyfold::oauth2::testing
