// The TLS filter transport end to end on loopback: the openssl tool's client against our listener,
// our client against the tool's server, and our client against our listener.
#include <algorithm>
#include <fstream>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/tests/FltFixture.h"

namespace {

using namespace flttest;
using sectest::ReadFile;
using sectest::TempDir;

// Runs the tool's client against port with the given options, saying "hello"; its output and
// exit status. The listener's children echo and close after the line.
struct ToolRun {
  std::string Output;
  int Status;
};
ToolRun RunToolClient(int port, const std::string& options) {
  static int runs = 0;
  std::string out = "s_client-" + std::to_string(++runs) + ".out";
  int status = sectest::Sh("echo hello | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -ign_eof " + options + " >" + out + " 2>&1");
  return ToolRun{ReadFile(TempDir() + "/" + out), status};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Echoed(const ToolRun& r) {
  return r.Output.find("\nhello\n") != std::string::npos;
}

TEST_F(FltTest, TheToolClientGetsTheChainAndItsEchoAndAnOldProtocolIsRefused) {
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE, &port, true);
  ToolRun r = RunToolClient(port, "-showcerts -servername srv.test -CAfile ca.pem");
  EXPECT_EQ(0, r.Status) << r.Output;
  EXPECT_TRUE(Echoed(r)) << r.Output;
  EXPECT_EQ(2u, Count(r.Output, "-----BEGIN CERTIFICATE-----")) << r.Output;  // the server's and its CA's
  EXPECT_NE(std::string::npos, r.Output.find("Verify return code: 0 (ok)")) << r.Output;
  EXPECT_GE(MngSeen(X509_MNG_MESS_SSL_CON_ESTABLISHED), 1);

  ToolRun old = RunToolClient(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(0, old.Status) << old.Output;
  EXPECT_FALSE(Echoed(old)) << old.Output;
}

TEST_F(FltTest, AStrictListenerNeedsAClientCertificateAndNamesOnlyItsClientCas) {
  files_.TrustedCas = {{"ca", X509_CA_FLAGS_CLIENT_CA}, {"other", 0}};
  const struct {
    const char* Row;
    int32_t PeerVerify;
    const char* Options;
    bool Passes;
  } rows[] = {
      {"strict without a certificate", CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, "", false},
      {"strict with a certificate", CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, "-cert fltuser.pem -key fltuser.key",
       true},
      {"check without a certificate", CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    int port = 0;
    StartListener(row.PeerVerify, &port, true);
    // TLS 1.2 shows the certificate request's CA names in the tool's summary.
    ToolRun r = RunToolClient(port, std::string("-tls1_2 -CAfile ca.pem ") + row.Options);
    EXPECT_EQ(row.Passes, Echoed(r)) << r.Output;
    EXPECT_NE(std::string::npos, r.Output.find("CN = Test ca")) << r.Output;
    EXPECT_EQ(std::string::npos, r.Output.find("CN = Test other")) << r.Output;
  }
  // The certificate's user was identified through "X509 Mng" and granted by the user.
  EXPECT_GE(MngSeen(X509_MNG_MESS_IDENTIFY_USER_REQ), 1);
  bool granted = false;
  for (auto& e : eps_) granted |= e->identifiedAs == files_.IdentifiedUser;
  EXPECT_TRUE(granted);
}

// Under TLS 1.3 the client's first data comes with its certificate, before its user is identified
// and granted: the user gets it only once it is ready to answer.
TEST_F(FltTest, AnIdentifiedTls13ClientsFirstDataIsEchoed) {
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, &port, true);
  for (int run = 0; run < 3; ++run) {
    // Quiet: the session tickets' dump would otherwise run into the echoed line.
    ToolRun r = RunToolClient(port, "-tls1_3 -quiet -CAfile ca.pem -cert fltuser.pem -key fltuser.key");
    EXPECT_NE(std::string::npos, r.Output.find("hello\n")) << r.Output << log_.Joined();
  }
  std::string events = log_.Joined();
  for (int child = 1; child <= 3; ++child) {
    std::string name = "Ch" + std::to_string(child);
    size_t ready = events.find(name + ":ready "), data = events.find(name + ":data ");
    EXPECT_TRUE(ready != std::string::npos && data != std::string::npos && ready < data) << events;
  }
}

std::string Text(const NET_S_TCPUDP_ADDR& a) {
  char ip[64] = {};
  NetAddrToText(&a.Ip, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(a.Port);
}

// The connection record goes to "X509 Mng" only after the client's user was identified, and names
// both ends of the TCP connection under it; the closed record follows when the connection ends.
TEST_F(FltTest, TheEstablishedRecordFollowsIdentificationAndNamesBothEnds) {
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, &port, true);
  ToolRun r = RunToolClient(port, "-tls1_3 -quiet -CAfile ca.pem -cert fltuser.pem -key fltuser.key");
  EXPECT_NE(std::string::npos, r.Output.find("hello\n")) << r.Output;
  ASSERT_TRUE(Eventually([&] { return MngSeen(X509_MNG_MESS_SSL_CON_CLOSED) == 1; }, strmtest::kWaitMs));
  std::vector<uint16_t> order = MngOrder();
  auto at = [&](uint16_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at(X509_MNG_MESS_IDENTIFY_USER_REQ), at(X509_MNG_MESS_SSL_CON_ESTABLISHED));
  EXPECT_LT(at(X509_MNG_MESS_SSL_CON_ESTABLISHED), at(X509_MNG_MESS_SSL_CON_CLOSED));
  std::vector<Addresses> records = Established();
  ASSERT_EQ(1u, records.size());
  ASSERT_TRUE(records[0].Present);
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), Text(records[0].Local));
  EXPECT_EQ(0u, Text(records[0].Peer).rfind("127.0.0.1:", 0)) << Text(records[0].Peer);
  EXPECT_NE(0u, records[0].Peer.Port);
  EXPECT_NE(uint32_t(port), records[0].Peer.Port);
}

// A client that ends its TLS session while its user is being identified is seen at once (the peek
// step reads its close_notify), not when the handshake time runs out; it never had a record.
TEST_F(FltTest, AClientLeavingDuringIdentificationEndsAsAPeerShutdownWithoutARecord) {
  holdIdentify_ = true;
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, &port, true);
  // Python's TLS client: the handshake with a client certificate, then close_notify at once. Once
  // the filter's close_notify came back, the client keeps its TCP end open until the server closes
  // it: a client that closed at once could have its TCP end reach the filter before the lower
  // transport confirmed the flush of that close_notify, and the filter would then pass on the
  // socket's report of the closed remote host instead of its own result.
  int status = sectest::Sh(
      "timeout 20 python3 -c \"import socket, ssl\n"
      "c = ssl.create_default_context(cafile='ca.pem')\n"
      "c.minimum_version = ssl.TLSVersion.TLSv1_3\n"
      "c.load_cert_chain('fltuser.pem', 'fltuser.key')\n"
      "s = c.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 10), "
      "server_hostname='srv.test')\n"
      "try:\n  s.unwrap().recv(1)\nexcept OSError as e:\n  print('unwrap:', repr(e))\n\" >leaving.out 2>&1");
  EXPECT_EQ(0, status) << ReadFile(TempDir() + "/leaving.out");
  ASSERT_TRUE(Wait("Ch1:error"));
  // The filter's own result, not one of the socket below it.
  EXPECT_EQ(uint32_t(CDRI_E_TYPE_NET_TLS_FLT), eps_.back()->resultType.load()) << log_.Joined();
  EXPECT_EQ(NET_E_TLS_FLT_RESULT_PEER_SHUTDOWN, eps_.back()->errorCode.load())
      << log_.Joined() << "; client: " << ReadFile(TempDir() + "/leaving.out");
  EXPECT_EQ(1, MngSeen(X509_MNG_MESS_IDENTIFY_USER_REQ));
  EXPECT_EQ(0, MngSeen(X509_MNG_MESS_SSL_CON_ESTABLISHED));
  EXPECT_EQ(0, MngSeen(X509_MNG_MESS_SSL_CON_CLOSED));
}

TEST_F(FltTest, AForgedClientChainFailsBeforeAnyRevocationRequestGoesOut) {
  // An impostor CA with the trusted CA's name signs a certificate naming a loopback OCSP responder.
  sectest::Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout impostor.key -out impostor.pem -days 30 "
              "-subj '/CN=Test ca' -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign,cRLSign");
  sectest::MakeIssued("forged", "forged.test", "impostor", "authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/");
  files_.TrustedCas = {{"ca", X509_CA_FLAGS_CLIENT_CA | X509_CA_FLAGS_OCSP_ENABLE}};
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT, &port, true);
  ToolRun r = RunToolClient(port, "-CAfile ca.pem -cert forged.pem -key forged.key");
  EXPECT_FALSE(Echoed(r)) << r.Output;
  ASSERT_TRUE(Wait("Ch1:error"));
  // Refused by the chain check (bad signature, or no issuer whose key identifier matches).
  int32_t verify = eps_.back()->verifyResult.load();
  EXPECT_TRUE(verify == X509_V_ERR_CERT_SIGNATURE_FAILURE || verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << verify;
  EXPECT_EQ(0, MngSeen(X509_MNG_MESS_OCSP_CHECK_REQ));
  EXPECT_EQ(0, MngSeen(X509_MNG_MESS_CRL_CHECK_REQ));
}

// The tool's server answering a line reversed.
struct ToolServer : sectest::ToolServer {
  void Start(const std::string& options, const std::string& cert = "fltsrv") {
    sectest::ToolServer::Start("-rev -cert " + cert + ".pem -key " + cert + ".key " + options);
  }
  bool WaitListening() {
    return Eventually(
        // A probe connection would use up the server's one accept: it says when it listens.
        [&] { return LogText().find("ACCEPT") != std::string::npos; },
        strmtest::kWaitMs);
  }
};

TEST_F(FltTest, OurClientChecksTheServerNameSendsSniAndGivesItsCertificateOnlyToItsCa) {
  const struct {
    const char* Row;
    const char* ServerOptions;
    const char* Name;        // 149 ("" none)
    const char* ClientCert;  // what "X509 Mng" answers
    bool Passes;
    int32_t VerifyResult;
  } rows[] = {
      {"the SNI name is checked and sent", "-servername srv.test -servername_fatal -cert2 fltsrv.pem -key2 fltsrv.key",
       "", "", true, 0},
      {"a configured name the certificate lacks", "", "wrong.test", "", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"a certificate of the named CA", "-Verify 1 -CAfile ca.pem", "", "fltuser", true, 0},
      {"a certificate of another CA stays home", "-Verify 1 -CAfile ca.pem", "", "fltstranger", false, 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    files_.ClientCert = row.ClientCert;
    ToolServer server;
    server.Start(row.ServerOptions);
    ASSERT_TRUE(server.WaitListening()) << server.LogText();
    int port = server.Port;
    std::string name = row.Name;
    std::string epName = "Cl" + std::to_string(++n);
    TlsEp& client = NewEp(epName, [port, name](KerMess** slot) {
      void* env;
      CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, &env);
      c->TrustedCAListId = 1;
      c->ClientUserId = 5;
      StrmReqAddTlsFltTcpClient(slot, "127.0.0.1", port);
      env = StrmReqFindConfigEnv(slot);
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr("srv.test"));
      if (!name.empty()) StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME, KerStrSliceOfStr(name.c_str()));
    });
    client.toSend = "ping\n";
    StartEp(client);
    if (row.Passes) {
      EXPECT_TRUE(Eventually([&] { return client.Received() == "gnip\n"; }, strmtest::kWaitMs))
          << client.Received() << log_.Joined();
    } else {
      EXPECT_TRUE(Wait(epName + ":error"));
      // A refusal by the server may reach us as its alert or as the end of the connection that
      // follows it; our own verification failure is always an OpenSSL error with its reason.
      if (row.VerifyResult) {
        EXPECT_EQ(NET_E_TLS_FLT_RESULT_OPENSSL_ERROR, client.errorCode.load());
        EXPECT_EQ(row.VerifyResult, client.verifyResult.load());
      }
    }
    if (row.ClientCert[0]) {
      bool sent = server.LogText().find(std::string("CN = ") + (row.Passes ? "user.test" : "stranger.test")) !=
                  std::string::npos;
      EXPECT_EQ(row.Passes, sent) << server.LogText();
    }
    StopEp(client);
  }
}

TEST_F(FltTest, ATlsSocketClientTrustsTheDefaultStoreOnlyAndNoDtlsTransportOpens) {
  const struct {
    const char* Cert;
    bool Passes;
  } rows[] = {{"ipsrv", true}, {"ipstranger", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Cert);
    ToolServer server;
    server.Start("", row.Cert);
    ASSERT_TRUE(server.WaitListening()) << server.LogText();
    int port = server.Port;
    std::string name = std::string("Sk-") + row.Cert;
    TlsEp& client = NewEp(name, TlsSocketClientBuild(port));
    client.toSend = "ping\n";
    StartEp(client);
    if (row.Passes)
      EXPECT_TRUE(Eventually([&] { return client.Received() == "gnip\n"; }, strmtest::kWaitMs)) << log_.Joined();
    else
      EXPECT_TRUE(Wait(name + ":error"));
    StopEp(client);
  }
  // NET_DTLS is registered: its provider answers that nothing opens it, where a type nobody
  // provides here (the UDP switch) is refused by the resource manager.
  TlsEp& dtls = NewEp("Dtls", [](KerMess** slot) { StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_DTLS, 64); });
  StartEp(dtls);
  EXPECT_TRUE(Wait("Dtls:error"));
  TlsEp& none = NewEp("NoPvd", [](KerMess** slot) { StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_UDP_SW, 64); });
  StartEp(none);
  EXPECT_TRUE(Wait("NoPvd:error"));
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND), none.resultId.load());
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND), dtls.resultId.load());
}

TEST_F(FltTest, ATlsSocketServerServesTheCertificateOfItsFile) {
  int port = zrtest::FreeLoopbackPort();
  TlsEp& server = NewEp("SkSrv", TlsSocketServerBuild(port));
  server.acceptChild = [this](KerMess*) { return NewChild("SkCh", true, true, true); };
  StartEp(server);
  ASSERT_TRUE(Wait("SkSrv:enabled"));
  ToolRun r = RunToolClient(port, "-CAfile ca.pem -verify_ip 127.0.0.1 -verify_return_error");
  EXPECT_TRUE(Echoed(r)) << r.Output;
  EXPECT_NE(std::string::npos, r.Output.find("Verify return code: 0 (ok)")) << r.Output;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(FltTest, OurClientAndOurListenerCarryAStreamLongerThanTheirWindowsBothWays) {
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE, &port, false);
  TlsEp& client = NewEp("Cl", [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, &env);
    c->TrustedCAListId = 1;
    StrmReqAddTlsFltTcpClient(slot, "127.0.0.1", port);
    env = StrmReqFindConfigEnv(slot);
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr("srv.test"));
  });
  const std::string data = Pattern(1 << 20);
  client.toSend = data;
  StartEp(client);
  ASSERT_TRUE(Eventually([&] { return client.Received().size() >= data.size(); }, strmtest::kWaitMs))
      << client.Received().size() << " " << log_.Joined();
  EXPECT_TRUE(client.Received() == data);
  EXPECT_EQ(2, MngSeen(X509_MNG_MESS_SSL_CON_ESTABLISHED));
  // The client's stop shuts TLS down and closes the connection: the child sees the peer go (as
  // its close_notify, or as the end of the connection when that is reported first).
  StopEp(client);
  EXPECT_TRUE(Wait("Ch1:error"));
}

// 1 MiB of 63-character lines, and the same lines as the tool's server answers them (reversed).
std::string Lines(bool reversed) {
  std::string s;
  const std::string line = Pattern(63);
  for (size_t i = 0; s.size() < (1u << 20); ++i) {
    std::string l = line.substr(i % 63) + line.substr(0, i % 63);
    if (reversed) std::reverse(l.begin(), l.end());
    s += l + "\n";
  }
  return s;
}

// The tool's client sends data to our server at port and reads on after its input ends: its exit
// status, what came back and what it wrote to its standard error. Its files are named after stem.
struct ToolEcho {
  int status;
  std::string back;
  std::string err;
};
ToolEcho ToolClientEcho(int port, const std::string& data, const std::string& stem) {
  std::ofstream(TempDir() + "/" + stem + ".in", std::ios::binary) << data;
  int status = sectest::Sh("timeout 60 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) +
                           " <" + stem + ".in >" + stem + ".out 2>" + stem + ".err");
  return {status, ReadFile(TempDir() + "/" + stem + ".out"), ReadFile(TempDir() + "/" + stem + ".err")};
}

// The tool's client sends 1 MiB through our listener and reads it back: the one line end is the
// last byte, so the child closes once the whole stream is echoed and the tool's client ends.
TEST_F(FltTest, TheToolClientGetsAMebibyteEchoedByOurListener) {
  int port = 0;
  StartListener(CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE, &port, true);
  const std::string data = Pattern((1 << 20) - 1) + "\n";
  ToolEcho echo = ToolClientEcho(port, data, "mib");
  EXPECT_EQ(0, echo.status) << echo.err;
  EXPECT_EQ(data.size(), echo.back.size());
  EXPECT_TRUE(echo.back == data);
}

// The TLS socket transport holds several records in each direction before a system call: a
// mebibyte echoed through it comes back whole and in order, and the server's end of the stream
// closes the session.
TEST_F(FltTest, TheToolClientGetsAMebibyteEchoedByATlsSocketServer) {
  int port = zrtest::FreeLoopbackPort();
  TlsEp& server = NewEp("SkSrv", TlsSocketServerBuild(port));
  server.acceptChild = [this](KerMess*) { return NewChild("SkCh", true, true, true); };
  StartEp(server);
  ASSERT_TRUE(Wait("SkSrv:enabled"));
  const std::string data = Pattern((1 << 20) - 1) + "\n";
  ToolEcho echo = ToolClientEcho(port, data, "skmib");
  // 0 only when the connection ended with a close_notify, not with a bare TCP close.
  EXPECT_EQ(0, echo.status) << echo.err;
  EXPECT_EQ(data.size(), echo.back.size());
  EXPECT_TRUE(echo.back == data);
}

// Bytes the TLS socket transport has taken from its user are acknowledged in batches, and what
// is held is acknowledged soon after the data stops: once a stream and then a few bytes more (far
// less than a batch) are echoed, neither our client nor the server's connection has a byte in
// flight, without either asking the path to empty.
TEST_F(FltTest, ATlsSocketAcknowledgesEverySentByteOnceTheDataStops) {
  int port = zrtest::FreeLoopbackPort();
  TlsEp& server = NewEp("SkSrv", TlsSocketServerBuild(port));
  TlsEp* child = nullptr;
  server.acceptChild = [this, &child](KerMess*) {
    StrmClient* c = NewChild("SkCh", true, false, true);
    child = eps_.back().get();
    return c;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("SkSrv:enabled"));
  TlsEp& client = NewEp("SkCl", TlsSocketClientBuild(port));
  const std::string data = Pattern(300 * 1024 + 7);
  client.toSend = data;
  StartEp(client);
  ASSERT_TRUE(Eventually([&] { return client.Received().size() >= data.size(); }, strmtest::kWaitMs))
      << client.Received().size() << " " << log_.Joined();
  user_.Run([&] { client.Send("tail\n"); });
  ASSERT_TRUE(Eventually([&] { return client.Received().size() >= data.size() + 5; }, strmtest::kWaitMs))
      << client.Received().size() << " " << log_.Joined();
  EXPECT_TRUE(client.Received() == data + "tail\n");
  ASSERT_NE(nullptr, child);
  auto inFlight = [this](TlsEp& e) {
    uint32_t n = 0;
    user_.Run([&] { n = e.ep.Path.InFlight; });
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return inFlight(client) == 0 && inFlight(*child) == 0; }, strmtest::kWaitMs))
      << inFlight(client) << " " << inFlight(*child);
  StopEp(client);
}

// A TLS socket connection gives its user as many records in one message as the user's credit
// allows, and never more: a user announcing a window smaller than one record gets a stream of
// many records in messages no larger than that window, whole and in order.
TEST_F(FltTest, ATlsSocketNeverSendsItsUserMoreThanTheUsersWindow) {
  constexpr uint32_t kWindow = 6000;
  int port = zrtest::FreeLoopbackPort();
  TlsEp& server = NewEp("SkSrv", TlsSocketServerBuild(port));
  TlsEp* child = nullptr;
  server.acceptChild = [this, &child](KerMess*) {
    StrmClient* c = NewChild("SkCh", true, true, true);
    child = eps_.back().get();
    child->build = [](KerMess** slot) {
      StrmReqBuildTls(slot);
      auto* config = static_cast<CDRI3_S_TRANS_CONFIG*>(
          StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
      ASSERT_NE(nullptr, config);
      config->TxMaxPacketSize = 4096;
      config->TxWindow = kWindow;
    };
    return c;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("SkSrv:enabled"));
  const std::string data = Pattern(160 * 1024 - 1) + "\n";
  ToolEcho echo = ToolClientEcho(port, data, "skwin");
  EXPECT_EQ(0, echo.status) << echo.err;
  EXPECT_TRUE(echo.back == data) << echo.back.size();
  ASSERT_NE(nullptr, child);
  EXPECT_TRUE(child->Received() == data) << child->Received().size();
  EXPECT_GT(child->largestData.load(), 0u);
  EXPECT_LE(child->largestData.load(), kWindow);
}

// Our client streams 1 MiB to the tool's server, which answers every line reversed.
TEST_F(FltTest, OurClientGetsAMebibyteAnsweredByTheToolServer) {
  ToolServer server;
  server.Start("");
  ASSERT_TRUE(server.WaitListening()) << server.LogText();
  int port = server.Port;
  TlsEp& client = NewEp("Cl", [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, &env);
    c->TrustedCAListId = 1;
    StrmReqAddTlsFltTcpClient(slot, "127.0.0.1", port);
    env = StrmReqFindConfigEnv(slot);
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr("srv.test"));
  });
  client.toSend = Lines(false);
  const std::string expected = Lines(true);
  StartEp(client);
  ASSERT_TRUE(Eventually([&] { return client.Received().size() >= expected.size(); }, strmtest::kWaitMs))
      << client.Received().size() << " " << log_.Joined();
  EXPECT_TRUE(client.Received() == expected);
  StopEp(client);
}

}  // namespace
