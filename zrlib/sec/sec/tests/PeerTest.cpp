// The TLS connection core against the openssl tool's server on loopback: the peer's name checked by
// default, the SNI name sent, and a client certificate given only to a server that named its CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/sec/sec/tests/TlsFixture.h"
#include "zrlib/sec/sec/NetOpenSslTls.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace {

using sectest::TempDir;

// The tool's server with the certificate srv.pem.
struct ToolServer : sectest::ToolServer {
  void Start(const std::string& options) { sectest::ToolServer::Start("-cert srv.pem -key srv.key " + options); }
  // A connected socket, once the server listens (a safety limit of 15 s).
  int Connect() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(Port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      close(fd);
      std::this_thread::yield();
    }
    return -1;
  }
};

class ToolPeer : public sectest::TlsConnTest {
 protected:
  // Runs a client connection against the server (started with -rev, which answers a line with the
  // line reversed) and says "ping"; the server's answer, empty when the connection failed.
  // clientCert: the certificate "X509 Mng" answers with when asked ("" none).
  std::string Run(ToolServer& server, NetOpenSslCtxNames names, const std::string& clientCert,
                  int* verifyError, bool* certAsked = nullptr) {
    CDRI3_S_NET_TLS_FLT_CONFIG config{};
    config.MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_ANY;
    config.SecurityLevel = 2;
    config.PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK;
    config.ServerCertId = config.TrustedCAListId = config.ClientUserId = -1;
    int error = 0;
    SSL_CTX* ctx = NetOpenSslCtxNew(&config, &names, &error);
    X509* ca = sectest::Cert("ca");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    int fd = server.Connect();
    EXPECT_GE(fd, 0);
    std::string answer;
    conn_->Run([&] {
      NetOpenSslTls t{};
      BIO* bio = BIO_new_socket(fd, BIO_CLOSE);
      ASSERT_EQ(1, NetOpenSslTlsInit(&t, ctx, bio, &config, names.Sni));
      BIO_free(bio);
      // A blocking socket: a step waits only for the client certificate.
      NET_OPENSSL_E_STEP step = NetOpenSslTlsHandshakeStep(&t);
      if (step == NET_OPENSSL_STEP_WAIT && t.LastError == SSL_ERROR_WANT_X509_LOOKUP) {
        KerMess* conf = clientCert.empty()
                            ? X509MngMessAlloc(X509_MNG_MESS_GET_CLIENT_CERT_CONF, 64)
                            : sectest::CertConf(X509_MNG_MESS_GET_CLIENT_CERT_CONF, clientCert);
        step = NetOpenSslTlsClientCert(&t, conf);
        KerMessRelease(conf);
      }
      if (certAsked) *certAsked = t.ClientCertAsked;
      *verifyError = t.VerifyError;
      if (step == NET_OPENSSL_STEP_DONE && SSL_write(t.Ssl, "ping\n", 5) == 5) {
        char buffer[64];
        int n = SSL_read(t.Ssl, buffer, sizeof buffer);
        if (n > 0) answer.assign(buffer, size_t(n));
      }
      NetOpenSslTlsFree(&t);
    });
    SSL_CTX_free(ctx);
    return answer;
  }
};

TEST_F(ToolPeer, TheServerNameIsCheckedByDefaultAndSniIsSent) {
  const char* wrong[] = {"wrong.test"};
  const struct {
    const char* Row;
    NetOpenSslCtxNames Names;
    int VerifyError;  // 0: the connection carries data
  } rows[] = {
      {"the connect address, not in the certificate",
       {nullptr, 0, nullptr, "127.0.0.1"},
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"a configured name the certificate lacks",
       {wrong, 1, "srv.test", "127.0.0.1"},
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"the SNI name", {nullptr, 0, "srv.test", "127.0.0.1"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    ToolServer server;
    // A server that refuses every other SNI name, so a connection shows the name was sent.
    server.Start("-rev -servername srv.test -servername_fatal -cert2 srv.pem -key2 srv.key");
    int verifyError = -1;
    std::string answer = Run(server, row.Names, "", &verifyError);
    EXPECT_EQ(row.VerifyError, verifyError);
    EXPECT_EQ(row.VerifyError ? "" : "gnip\n", answer);
  }
  ToolServer server;
  server.Start("-rev -servername srv.test -servername_fatal -cert2 srv.pem -key2 srv.key");
  int verifyError = -1;
  const char* accepted[] = {"srv.test"};
  EXPECT_EQ("", Run(server, {accepted, 1, "other.test", nullptr}, "", &verifyError));  // a refused SNI name
}

TEST_F(ToolPeer, AClientCertificateGoesOnlyToAServerThatNamedItsCa) {
  const char* names[] = {"srv.test"};
  const struct {
    const char* Cert;
    const char* Options;  // -Verify: a certificate is required; -verify: optional
    bool Passes;
    bool Sent;
  } rows[] = {
      {"good", "-Verify 1", true, true},
      {"stranger", "-Verify 1", false, false},
      {"", "-Verify 1", false, false},
      // The server takes connections without a certificate: the stranger's never reaches it.
      {"stranger", "-verify 1", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Cert) + " " + row.Options);
    ToolServer server;
    server.Start(std::string("-rev -CAfile ca.pem ") + row.Options);
    int verifyError = -1;
    bool asked = false;
    std::string answer = Run(server, {names, 1, nullptr, nullptr}, row.Cert, &verifyError, &asked);
    EXPECT_TRUE(asked);
    EXPECT_EQ(row.Passes ? "gnip\n" : "", answer);
    if (row.Cert[0]) {
      EXPECT_EQ(row.Sent, server.LogText().find(std::string("CN = ") + row.Cert) != std::string::npos);
    }
  }
}

}  // namespace
