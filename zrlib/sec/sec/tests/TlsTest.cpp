// The TLS connection core: two connections over a BIO pair, driven step by step on a kernel thread,
// with a probe standing in for the "X509 Mng" thread.
#include <openssl/err.h>

#include "zrlib/sec/sec/tests/SecFixture.h"
#include "zrlib/sec/sec/tests/TlsFixture.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sec/sec/NetOpenSslTls.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace {

using sectest::Cert;
using sectest::Sh;
using sectest::TempDir;

// The baseline each scenario starts from. The three ids stay at -1 until a test sets one, as the
// client certificate test does with ClientUserId = 42.
CDRI3_S_NET_TLS_FLT_CONFIG Config(bool server, int32_t verify) {
  CDRI3_S_NET_TLS_FLT_CONFIG c{};
  c.Server = server;
  c.MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_ANY;
  c.SecurityLevel = 2;
  c.PeerVerify = verify;
  c.ServerCertId = c.TrustedCAListId = c.ClientUserId = -1;
  return c;
}

using sectest::CertConf;

struct CaRow {
  const char* Name;
  int32_t Id;
  int32_t Flags;
};
// Builds the answer that carries a trusted CA list: one empty container element per row, filled
// with the certificate in DER form, its flags and its id. The id matters later, since revocation
// requests name the CA by it, and the flags decide whether a CA is announced to clients and
// whether CRL or OCSP checks apply. The caller releases the message.
KerMess* CaList(std::initializer_list<CaRow> rows) {
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF, 4096);
  for (const CaRow& row : rows) {
    void* container = KerMessAddIe(&m, nullptr, X509_IE_TRUSTED_CA_CERT, 0);
    X509* x = Cert(row.Name);
    uint8_t* der = nullptr;
    size_t length = ApiNetOpenSslX509ToDer(x, &der);
    KerMessAddChildIe(&m, &container, der, X509_IE_CERT, uint32_t(length));
    X509_S_CA_PROPS props{row.Flags, 0};
    KerMessAddChildIe(&m, &container, &props, X509_IE_CA_PROPS, sizeof props);
    KerMessAddChildIe(&m, &container, &row.Id, X509_IE_CERT_ID, sizeof row.Id);
    free(der);
    X509_free(x);
  }
  return m;
}

// Joins a client and a server in memory, without sockets. A scenario runs Reset, Make, then Drive;
// where the client needs a certificate, AnswerClientCert and another Drive follow. Calls that
// touch a connection go through On to the runner thread, while the probe mng_ collects what the
// connections send to "X509 Mng". The probe and the revocation registry live for the whole test,
// so Reset does not clear the messages collected so far.
class TlsCore : public sectest::TlsConnTest {
 protected:
  // Handed by address to each Next call and left alone by Reset, so a later scenario goes on
  // behind the requests an earlier one has already consumed.
  size_t cursor_ = 0;
  SSL_CTX *clientCtx_ = nullptr, *serverCtx_ = nullptr;
  NetOpenSslTls client_{}, server_{};
  // WAIT is the one state in which Drive steps a side. DONE and FAILED therefore stick until Reset
  // puts WAIT back.
  NET_OPENSSL_E_STEP clientStep_ = NET_OPENSSL_STEP_WAIT, serverStep_ = NET_OPENSSL_STEP_WAIT;

  void TearDown() override {
    // Must run before the base class takes its fixture down, because freeing the connections needs
    // the runner thread.
    Reset();
    sectest::TlsConnTest::TearDown();
  }
  void Reset() {
    // Runs on connections in any state: zeroed before the first Make, in use, or already freed
    // when TearDown follows a Reset. NetOpenSslTlsFree has to accept each of these, and
    // SSL_CTX_free ignores null.
    On([&] {
      NetOpenSslTlsFree(&client_);
      NetOpenSslTlsFree(&server_);
    });
    SSL_CTX_free(clientCtx_);
    SSL_CTX_free(serverCtx_);
    clientCtx_ = serverCtx_ = nullptr;
    clientStep_ = serverStep_ = NET_OPENSSL_STEP_WAIT;
  }
  // Callers capture locals by reference and read the results on the next line, so Run must not
  // return before fn has finished.
  void On(std::function<void()> fn) { conn_->Run(fn); }

  // A server with the certificate "srv" and the given trusted CAs; a client trusting "ca".
  void Make(CDRI3_S_NET_TLS_FLT_CONFIG client, CDRI3_S_NET_TLS_FLT_CONFIG server, NetOpenSslCtxNames names,
            std::initializer_list<CaRow> serverCas = {}) {
    int error = 0;
    clientCtx_ = NetOpenSslCtxNew(&client, &names, &error);
    // The server gets no names, since in these tests the client is the side that checks one.
    serverCtx_ = NetOpenSslCtxNew(&server, nullptr, &error);
    ASSERT_TRUE(clientCtx_ && serverCtx_);
    KerMess* cert = CertConf(X509_MNG_MESS_GET_CERT_CONF, "srv");
    ASSERT_EQ(1, NetOpenSslCtxUseCert(serverCtx_, cert));
    KerMessRelease(cert);
    KerMess* trusted = CaList({{"ca", 1, 0}});
    ASSERT_EQ(1, NetOpenSslCtxLoadTrustedCaList(clientCtx_, trusted, 0));
    KerMessRelease(trusted);
    // Without rows the server gets no trusted list at all, which suits the tests whose server does
    // not verify its peer.
    if (serverCas.size()) {
      KerMess* list = CaList(serverCas);
      ASSERT_EQ(1, NetOpenSslCtxLoadTrustedCaList(serverCtx_, list, 1));
      KerMessRelease(list);
    }
    BIO *a = nullptr, *b = nullptr;
    // Size 0 selects OpenSSL's default buffer for each direction. What one side writes becomes
    // readable on the other at once, so no thread or socket is needed between them.
    ASSERT_EQ(1, BIO_new_bio_pair(&a, 0, &b, 0));
    ASSERT_EQ(1, NetOpenSslTlsInit(&client_, clientCtx_, a, &client, names.Sni));
    ASSERT_EQ(1, NetOpenSslTlsInit(&server_, serverCtx_, b, &server, nullptr));
    // Drops the test's own references. The connections go on using the pair, which relies on
    // NetOpenSslTlsInit holding references of its own.
    BIO_free(a);
    BIO_free(b);
  }
  // Steps both sides until neither moves; true when both are established.
  bool Drive() {
    // Within a round the server can read what the client has just written. A side that waits for
    // an answer from outside, such as a client certificate or an OCSP result, stays in WAIT
    // through all twenty rounds. A false result thus means failed or still waiting, and tests that
    // care look at the step.
    On([&] {
      for (int round = 0; round < 20; ++round) {
        if (clientStep_ == NET_OPENSSL_STEP_WAIT) clientStep_ = NetOpenSslTlsHandshakeStep(&client_);
        if (serverStep_ == NET_OPENSSL_STEP_WAIT) serverStep_ = NetOpenSslTlsHandshakeStep(&server_);
      }
    });
    return clientStep_ == NET_OPENSSL_STEP_DONE && serverStep_ == NET_OPENSSL_STEP_DONE;
  }
  // Messages with another id are passed over and not offered again, so requests must be asked for
  // in the order they were sent. The limit ms applies to each Next call, not to the search as a
  // whole. Callers read the returned message but do not release it.
  KerMess* NextToMng(uint16_t id, int ms = strmtest::kWaitMs) {
    while (KerMess* m = mng_->Next(KER_MESS_GROUP_X509_MNG, &cursor_, ms))
      if (m->Id == id) return m;
    return nullptr;
  }
  // Counts from the start of the test, across Resets and regardless of cursor_. A check for zero
  // therefore has to come before any scenario that sends such a request. The lock guards the list
  // the probe collects into.
  size_t Sent(uint16_t id) {
    std::lock_guard<std::mutex> l(mng_->mu);
    size_t n = 0;
    for (KerMess* m : mng_->got) n += m->Id == id;
    return n;
  }
  void AnswerClientCert(const std::string& name) {
    // An empty name builds an answer without a certificate, meaning that the user has none.
    KerMess* conf = name.empty() ? X509MngMessAlloc(X509_MNG_MESS_GET_CLIENT_CERT_CONF, 64)
                                 : CertConf(X509_MNG_MESS_GET_CLIENT_CERT_CONF, name);
    // The answer resumes the handshake and yields the next step, which the following Drive
    // continues from.
    On([&] { clientStep_ = NetOpenSslTlsClientCert(&client_, conf); });
    KerMessRelease(conf);
  }
};

TEST_F(TlsCore, ClientsCheckTheServerNameAndTrustByDefault) {
  const char* accepted[] = {"srv.test"};
  const char* wrong[] = {"other.test"};
  const struct {
    const char* Row;
    NetOpenSslCtxNames Names;
    bool Passes;
    int VerifyError;
  } rows[] = {
      {"configured name", {accepted, 1, nullptr, nullptr}, true, 0},
      {"wrong configured name", {wrong, 1, "srv.test", nullptr}, false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"SNI name", {nullptr, 0, "srv.test", "127.0.0.1"}, true, 0},
      {"connect host", {nullptr, 0, nullptr, "127.0.0.1"}, false, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    Reset();
    Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK),
         Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE), row.Names);
    EXPECT_EQ(row.Passes, Drive());
    if (!row.Passes) {
      EXPECT_EQ(NET_OPENSSL_STEP_FAILED, clientStep_);
      EXPECT_EQ(NET_E_TLS_FLT_RESULT_OPENSSL_ERROR, client_.Result);
      EXPECT_EQ(row.VerifyError, client_.VerifyError);
      // The report must carry the verification error as a number and as a description, along with
      // the subject of the certificate that failed.
      KerMess* report = KerMessAlloc(512);
      NetOpenSslTlsAddErrorReport(&report, &client_, 0);
      void* verify = KerMessFindIe(report, NET_OPENSSL_IE_CERT_VERIFY_RESULT);
      ASSERT_NE(nullptr, verify);
      EXPECT_EQ(row.VerifyError, *static_cast<int32_t*>(verify));
      void* subject = KerMessFindIe(report, NET_OPENSSL_IE_ERR_CERT_SUBJECT);
      ASSERT_NE(nullptr, subject);
      EXPECT_STREQ("CN=srv.test", static_cast<char*>(subject));
      EXPECT_NE(nullptr, KerMessFindIe(report, NET_OPENSSL_IE_CERT_VERIFY_DESC));
      KerMessRelease(report);
    }
  }
}

TEST(TlsErrorReport, TheErrorQueueIsEmptiedIntoOneTextOfLinesWithin1023Characters) {
  sectest::StartModule();
  // OpenSSL keeps errors in a ring per thread that holds the newest 15, so most of the 40 are
  // overwritten. The rest still carry 15 * 90 = 1350 characters of data, more than the 1023
  // allowed, so the limit is really met. Raising and reporting have to happen on the same thread.
  for (int i = 0; i < 40; ++i)
    ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_LENGTH, "%s", std::string(90, 'x').c_str());
  // A zeroed connection has no SSL object and no verification error. The report must cope with
  // that and leave the verification result out, as checked below.
  NetOpenSslTls t{};
  KerMess* report = KerMessAlloc(512);
  NetOpenSslTlsAddErrorReport(&report, &t, 5);
  void* text = KerMessFindIe(report, NET_OPENSSL_IE_ERROR_MESS);
  ASSERT_NE(nullptr, text);
  std::string joined = static_cast<char*>(text);
  EXPECT_LE(joined.size(), 1023u);
  EXPECT_GT(std::count(joined.begin(), joined.end(), '\n'), 5);  // one error a line
  EXPECT_EQ(5, *static_cast<int32_t*>(KerMessFindIe(report, NET_OPENSSL_IE_ERROR_CODE)));
  EXPECT_EQ(nullptr, KerMessFindIe(report, NET_OPENSSL_IE_CERT_VERIFY_RESULT));
  EXPECT_EQ(0u, ERR_peek_error());  // the queue was emptied
  KerMessRelease(report);
}

TEST_F(TlsCore, AClientTrustsOnlyItsListAndNeverBelowTls12) {
  CDRI3_S_NET_TLS_FLT_CONFIG client = Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK);
  client.MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1;
  const char* names[] = {"srv.test"};
  ::testing::internal::CaptureStderr();
  // The warning is printed while the contexts are made, so the capture has to enclose Make. It
  // must end before the checks, or their own output would be swallowed.
  Make(client, Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE), {names, 1, nullptr, nullptr});
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("TLS minimum protocol 2 is below TLS 1.2: raised to TLS 1.2"), std::string::npos)
      << reported;
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(clientCtx_));
  // A peer that speaks at most TLS 1.1 is refused.
  SSL_set_max_proto_version(server_.Ssl, TLS1_1_VERSION);
  // Recent OpenSSL permits TLS 1.1 only at security level 0. Lowering the level leaves the
  // protocol versions, not the server's own level, as the reason for the refusal.
  SSL_set_security_level(server_.Ssl, 0);
  EXPECT_FALSE(Drive());
  EXPECT_EQ(NET_OPENSSL_STEP_FAILED, clientStep_);

  // A server whose CA is not in the client's list.
  Reset();
  Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK),
       Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE), {names, 1, nullptr, nullptr});
  // The context takes ownership of the new store and frees the old one. This works after Make too,
  // because OpenSSL takes the store from the context when it verifies the chain.
  SSL_CTX_set_cert_store(clientCtx_, X509_STORE_new());  // an empty trust list
  EXPECT_FALSE(Drive());
  EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, client_.VerifyError);
}

TEST_F(TlsCore, ServersAskForClientCertificatesOfTheirClientCasOnly) {
  const char* names[] = {"srv.test"};
  CDRI3_S_NET_TLS_FLT_CONFIG client = Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK);
  // With a user id set, the client asks "X509 Mng" for a certificate when the server requests one,
  // and the handshake pauses until the answer comes.
  client.ClientUserId = 42;
  // "ca" is announced (CLIENT_CA); "other" is trusted but not announced.
  Make(client, Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT), {names, 1, nullptr, nullptr},
       {{"ca", 1, X509_CA_FLAGS_CLIENT_CA}, {"other", 2, 0}});
  // Nothing has failed yet: the client is waiting for its certificate, which OpenSSL reports as
  // WANT_X509_LOOKUP.
  EXPECT_FALSE(Drive());
  EXPECT_EQ(SSL_ERROR_WANT_X509_LOOKUP, client_.LastError);
  KerMess* request = NextToMng(X509_MNG_MESS_GET_CLIENT_CERT_REQ);
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(42u, *static_cast<uint32_t*>(KerMessFindIe(request, X509_IE_CLIENT_USER_ID)));
  // The server trusts two CAs but announces one, so exactly one issuer hash may reach the request.
  ASSERT_EQ(1u, KerMessCountIe(request, X509_IE_ISSUER_HASH));
  X509* ca = Cert("ca");
  EXPECT_EQ(ApiNetOpenSslX509SubjectHash(ca),
            *static_cast<int32_t*>(KerMessFindIe(request, X509_IE_ISSUER_HASH)));
  X509_free(ca);
  // A certificate of a CA the server did not name is not sent: STRICT then fails.
  AnswerClientCert("stranger");
  // The server does trust the stranger's issuer "other", so the refusal comes from the client
  // holding the certificate back. The failure is read from the server's step because under TLS 1.3
  // a client can finish before the server has judged its certificate.
  EXPECT_FALSE(Drive());
  EXPECT_EQ(NET_OPENSSL_STEP_FAILED, serverStep_);

  Reset();
  Make(client, Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT), {names, 1, nullptr, nullptr},
       {{"ca", 1, X509_CA_FLAGS_CLIENT_CA}});
  // The result is ignored: this run is expected to stop at the certificate request that the next
  // line answers.
  Drive();
  AnswerClientCert("good");
  EXPECT_TRUE(Drive());
  // get1 returns a reference of the caller's own, hence the X509_free below.
  X509* peer = SSL_get1_peer_certificate(server_.Ssl);
  ASSERT_NE(nullptr, peer);
  char* cn = ApiNetOpenSslX509SubjectEntry(peer, X509_DIST_NAME_TYPE_COMMON_NAME);
  EXPECT_STREQ("good", cn);
  free(cn);
  X509_free(peer);

  // CHECK lets a client without a certificate in; STRICT does not.
  for (int32_t verify : {CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT}) {
    Reset();
    Make(client, Config(true, verify), {names, 1, nullptr, nullptr}, {{"ca", 1, X509_CA_FLAGS_CLIENT_CA}});
    Drive();
    AnswerClientCert("");
    // The expected value is true for CHECK and false for STRICT.
    EXPECT_EQ(verify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, Drive()) << verify;
  }
}

TEST_F(TlsCore, ARevokedClientFailsWithErrorTwentyThree) {
  const char* names[] = {"srv.test"};
  // The registry must know the CA under the id that its row in Make carries, here 1. The two
  // addresses must equal the distribution points that ca.cnf writes into the certificates, or the
  // loaded CRL would not be found for them.
  X509RevCaAdd(1);
  for (const char* url : {"http://127.0.0.1:9/a.crl", "http://127.0.0.1:9/b.crl"}) {
    X509RevDpAdd(1, url);
    X509RevDpSetExpiry(1, url, API_NET_OPENSSL_TIME_2072);
  }
  std::string crl = sectest::ReadFile(TempDir() + "/crl.pem");
  X509_CRL* listing = X509CrlFromBytes(crl.data(), crl.size());
  // Only a.crl gets a list; b.crl is known but stays without one. One loaded CRL has to be enough
  // for an answer.
  X509RevDpSetCrl(1, "http://127.0.0.1:9/a.crl", listing, 1);
  X509CrlFree(listing);
  for (const char* who : {"good", "revoked"}) {
    SCOPED_TRACE(who);
    Reset();
    Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK),
         Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT), {names, 1, nullptr, nullptr},
         {{"ca", 1, X509_CA_FLAGS_CLIENT_CA | X509_CA_FLAGS_CRL_ENABLE}});
    Drive();
    AnswerClientCert(who);
    bool good = std::string(who) == "good";
    EXPECT_EQ(good, Drive());
    // X509_V_ERR_CERT_REVOKED is 23, the number in the test's name. "good" passes because its
    // serial is not in crl.pem.
    EXPECT_EQ(good ? 0 : X509_V_ERR_CERT_REVOKED, server_.VerifyError);
  }
  EXPECT_EQ(0u, Sent(X509_MNG_MESS_CRL_CHECK_REQ));  // the loaded CRL answered at once
}

// Over OCSP: the handshake waits for the answer; a revoked answer fails it, an unavailable one only
// under STRICT. A forged chain that names the same responder fails before any request is sent.
TEST_F(TlsCore, OcspAnswersDecideAndAForgedChainSendsNoRequest) {
  // The forger copies the real CA's name and key identifier, so the chain is built with the real CA.
  Sh("mkdir -p forged && skid=$(openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' "
     "') && "
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout forged/ca.key -out forged/ca.pem -days 30 "
     "-subj '/CN=Test ca' -addext basicConstraints=critical,CA:TRUE -addext subjectKeyIdentifier=$skid");
  // The CA name is used as a path prefix, so this signs with forged/ca.key while forgedclient.pem
  // itself lands in the temporary folder. Its issuer name equals that of the announced CA, so the
  // client is willing to send it.
  sectest::MakeIssued("forgedclient", "forged", "forged/ca",
                      "authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp");
  const char* names[] = {"srv.test"};
  // Brings a handshake to the point where the server has the client's certificate. Afterwards the
  // server has either failed on the chain or is waiting for an OCSP answer.
  auto start = [&](const std::string& who, int32_t serverVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT) {
    Reset();
    Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK), Config(true, serverVerify), {names, 1, nullptr, nullptr},
         {{"ca", 5, X509_CA_FLAGS_CLIENT_CA | X509_CA_FLAGS_OCSP_ENABLE}});
    Drive();
    AnswerClientCert(who);
    Drive();
  };
  start("forgedclient");
  EXPECT_EQ(NET_OPENSSL_STEP_FAILED, serverStep_);
  EXPECT_EQ(X509_V_ERR_CERT_SIGNATURE_FAILURE, server_.VerifyError);
  // This has to stay ahead of the rows below: their requests would be counted as well.
  EXPECT_EQ(0u, Sent(X509_MNG_MESS_OCSP_CHECK_REQ));

  // An unavailable answer refuses only where the peer verification is STRICT.
  const struct {
    int32_t Answer;
    int32_t ServerVerify;
    bool Passes;
  } rows[] = {
      {X509_E_CHECK_RESULT_OK, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, true},
      {X509_E_CHECK_RESULT_REVOKED, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, false},
      {X509_E_CHECK_RESULT_OCSP_UNAVAILABLE, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, false},
      {X509_E_CHECK_RESULT_OCSP_UNAVAILABLE, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.Answer) + "/" + std::to_string(row.ServerVerify));
    int32_t answer = row.Answer;
    start("good", row.ServerVerify);
    // The server is suspended inside the verification until the OCSP answer arrives.
    EXPECT_EQ(NET_OPENSSL_STEP_WAIT, serverStep_);
    KerMess* request = NextToMng(X509_MNG_MESS_OCSP_CHECK_REQ);
    ASSERT_NE(nullptr, request);
    // The id is that of the issuing CA, 5 in the list given to Make, not one of the client's
    // certificate. The answer below repeats it.
    EXPECT_EQ(5, *static_cast<int32_t*>(KerMessFindIe(request, X509_IE_CERT_ID)));
    KerMess* conf = X509MngMessAlloc(X509_MNG_MESS_OCSP_CHECK_CONF, 64);
    int32_t id = 5;
    KerMessAddIe(&conf, &id, X509_IE_CERT_ID, 4);
    KerMessAddIe(&conf, &answer, X509_IE_CHECK_RESULT, 4);
    // The client has already written its last flight during start, so the answer alone carries the
    // server to DONE or FAILED without another Drive.
    On([&] { serverStep_ = NetOpenSslTlsRevocationAnswer(&server_, conf); });
    KerMessRelease(conf);
    if (row.Passes) {
      EXPECT_EQ(NET_OPENSSL_STEP_DONE, serverStep_);
    } else {
      EXPECT_EQ(NET_OPENSSL_STEP_FAILED, serverStep_);
      EXPECT_EQ(NET_E_TLS_FLT_RESULT_CERT, server_.Result);
      // A revoked answer fails even under CHECK. An unavailable OCSP answer is reported with
      // OpenSSL's "unable to get CRL" error, although no CRL is involved.
      EXPECT_EQ(answer == X509_E_CHECK_RESULT_REVOKED ? X509_V_ERR_CERT_REVOKED : X509_V_ERR_UNABLE_TO_GET_CRL,
                server_.VerifyError);
    }
  }
}

TEST_F(TlsCore, SessionKeysAreLoggedOnlyWhenTheSwitchIsOn) {
  const char* names[] = {"srv.test"};
  for (int on : {0, 1}) {
    // Set ahead of Make, so that the contexts and connections are created with the switch already
    // in its new state.
    ApiNetOpenSslSessionKeyLogSet(on);
    Reset();
    Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK),
         Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE), {names, 1, nullptr, nullptr});
    ASSERT_TRUE(Drive());
    KerMess *first = nullptr, *second = nullptr;
    On([&] {
      first = NetOpenSslTlsEstablishedRecord(&client_, nullptr);
      second = NetOpenSslTlsEstablishedRecord(&server_, nullptr);
    });
    ASSERT_TRUE(first && second);
    for (KerMess* m : {first, second}) {
      // OpenSSL's key log has five secrets for a TLS 1.3 handshake without early data: two for the
      // handshake, two for application data and one exporter secret. A session of TLS 1.2 would
      // give one, so this count depends on the protocol negotiated. The client random is in the
      // record either way.
      EXPECT_EQ(on ? 5u : 0u, KerMessCountIe(m, X509_IE_SSL_CON_HANDSHAKE_KEY));
      EXPECT_EQ(1u, KerMessCountIe(m, X509_IE_SSL_CON_CLIENT_RANDOM));
      KerMessRelease(m);
    }
  }
  // The switch belongs to no connection and would stay on for the tests that run after this one.
  ApiNetOpenSslSessionKeyLogSet(0);
}

// The handshake alone sends no record: the transport asks for it once the user is identified. It
// carries both randoms and the lower transport's addresses; the closed record names the same
// client random, once.
TEST_F(TlsCore, TheEstablishedRecordWaitsForTheTransportAndCarriesTheLowerAddresses) {
  const char* names[] = {"srv.test"};
  Make(Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK),
       Config(true, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE), {names, 1, nullptr, nullptr});
  ASSERT_TRUE(Drive());
  EXPECT_EQ(0u, Sent(X509_MNG_MESS_SSL_CON_ESTABLISHED));
  CDRI3_S_NET_TCP_PROPS lower{};
  // Different addresses and ports for the two ends make a swap visible: the source has to appear
  // as the local address and the destination as the peer's.
  NetAddrFromText(&lower.SrcAddr.Ip, "127.0.0.1", -1);
  lower.SrcAddr.Port = 4433;
  NetAddrFromText(&lower.DstAddr.Ip, "127.0.0.2", -1);
  lower.DstAddr.Port = 50000;
  KerMess *record = nullptr, *closed = nullptr, *again = nullptr, *withoutAddresses = nullptr;
  On([&] {
    record = NetOpenSslTlsEstablishedRecord(&server_, &lower);
    closed = NetOpenSslTlsClosedRecord(&server_);
    again = NetOpenSslTlsClosedRecord(&server_);
    withoutAddresses = NetOpenSslTlsEstablishedRecord(&client_, nullptr);
  });
  ASSERT_TRUE(record && closed && withoutAddresses);
  // The first call used the closed record up, so a second close of the same connection reports
  // nothing.
  EXPECT_EQ(nullptr, again);
  auto* local = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(record, X509_IE_SSL_CON_LOC_ADDR));
  auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(record, X509_IE_SSL_CON_PEER_ADDR));
  ASSERT_TRUE(local && peer);
  EXPECT_EQ(sizeof(NET_S_TCPUDP_ADDR), size_t(KerIeHeader(local)->Len));
  EXPECT_EQ(0, memcmp(local, &lower.SrcAddr, sizeof *local));
  EXPECT_EQ(0, memcmp(peer, &lower.DstAddr, sizeof *peer));
  EXPECT_EQ(1u, KerMessCountIe(record, X509_IE_SSL_CON_SERVER_RANDOM));
  void* random = KerMessFindIe(record, X509_IE_SSL_CON_CLIENT_RANDOM);
  void* closedRandom = KerMessFindIe(closed, X509_IE_SSL_CON_CLIENT_RANDOM);
  ASSERT_TRUE(random && closedRandom);
  // A TLS random is 32 bytes long. The closed record has to repeat it exactly, because it is what
  // ties the two records together.
  EXPECT_EQ(32, KerIeHeader(random)->Len);
  EXPECT_EQ(0, memcmp(random, closedRandom, 32));
  // Both ends of one session have the same client random.
  EXPECT_EQ(0, memcmp(random, KerMessFindIe(withoutAddresses, X509_IE_SSL_CON_CLIENT_RANDOM), 32));
  EXPECT_EQ(nullptr, KerMessFindIe(withoutAddresses, X509_IE_SSL_CON_LOC_ADDR));
  for (KerMess* m : {record, closed, withoutAddresses}) KerMessRelease(m);
}

}  // namespace

namespace {

// A chain of 16 certificates (root, 14 intermediates, leaf) fails with "chain too long" before any
// revocation request, even where every CA asks for OCSP.
TEST_F(TlsCore, ASixteenCertificateChainFailsBeforeAnyRevocationCheck) {
  // c0 is the self-signed root, each c(i) is signed by c(i-1), and c14 signs the leaf: 1 + 14 + 1
  // = 16 certificates. A failure inside the loop exits the subshell with 1, so the check on the
  // exit status catches it.
  ASSERT_EQ(
      0,
      Sh("mkdir -p long && cd long && "
         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout c0.key -out c0.pem "
         "-days 5 -subj /CN=c0 -addext basicConstraints=critical,CA:TRUE && "
         "printf 'basicConstraints=critical,CA:TRUE\\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:9/o\\n' "
         "> ca.ext && "
         "for i in $(seq 1 14); do p=$((i-1)); "
         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout c$i.key -out c$i.csr -subj "
         "/CN=c$i && "
         "openssl x509 -req -in c$i.csr -CA c$p.pem -CAkey c$p.key -CAcreateserial -days 5 -extfile ca.ext "
         "-out c$i.pem "
         "|| exit 1; done && "
         "printf 'subjectAltName=DNS:leaf.test\\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:9/o\\n' > "
         "leaf.ext && "
         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
         "-subj /CN=leaf.test && "
         "openssl x509 -req -in leaf.csr -CA c14.pem -CAkey c14.key -CAcreateserial -days 5 -extfile "
         "leaf.ext -out leaf.pem"));
  CDRI3_S_NET_TLS_FLT_CONFIG config = Config(false, CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK);
  // The root goes into the store directly and not through CaList, so it has no CA flags; OCSP is
  // asked for through the configuration instead.
  config.HostTrustedCAOcspEnable = 1;
  const char* names[] = {"leaf.test"};
  NetOpenSslCtxNames ctxNames{names, 1, nullptr, nullptr};
  int error = 0;
  SSL_CTX* ctx = NetOpenSslCtxNew(&config, &ctxNames, &error);
  X509* root = sectest::LoadPem(TempDir() + "/long/c0.pem");
  // The store takes a reference of its own, so root is still freed at the end.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack owns the loaded intermediates, and sk_X509_pop_free releases them with it. Their
  // order does not matter to chain building, which searches by issuer.
  for (int i = 14; i >= 1; --i)
    sk_X509_push(untrusted, sectest::LoadPem(TempDir() + "/long/c" + std::to_string(i) + ".pem"));
  X509* leaf = sectest::LoadPem(TempDir() + "/long/leaf.pem");
  int verified = -1;
  On([&] {
    NetOpenSslTls t{};
    // No handshake takes place; the BIO is there just because NetOpenSslTlsInit needs one.
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, NetOpenSslTlsInit(&t, ctx, bio, &config, nullptr));
    BIO_free(bio);
    X509_STORE_CTX* store = X509_STORE_CTX_new();
    X509_STORE_CTX_init(store, SSL_CTX_get_cert_store(ctx), leaf, untrusted);
    // During a handshake libssl attaches the connection itself. Here it is done by hand, so that
    // verification code working from the store context can find the connection and record the
    // error in t.
    X509_STORE_CTX_set_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx(), t.Ssl);
    // A depth of 100 is far above the 14 intermediates, so OpenSSL's own limit cannot cause the
    // error expected below. It has to come from the chain length check of the connection core.
    X509_VERIFY_PARAM_set_depth(X509_STORE_CTX_get0_param(store), 100);
    verified = X509_verify_cert(store);
    EXPECT_EQ(X509_V_ERR_CERT_CHAIN_TOO_LONG, X509_STORE_CTX_get_error(store));
    EXPECT_EQ(X509_V_ERR_CERT_CHAIN_TOO_LONG, t.VerifyError);
    // Goes first because it refers to t.Ssl, and it also borrows leaf and untrusted, which are
    // freed after the runner is done.
    X509_STORE_CTX_free(store);
    NetOpenSslTlsFree(&t);
  });
  // X509_verify_cert returns 0 for a rejected chain; the initial -1 would show that no verdict was
  // reached.
  EXPECT_EQ(0, verified);
  EXPECT_EQ(0u, Sent(X509_MNG_MESS_OCSP_CHECK_REQ));
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(leaf);
  X509_free(root);
  SSL_CTX_free(ctx);
}

}  // namespace
