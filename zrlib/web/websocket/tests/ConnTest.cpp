// The WebSocket transport against python websockets on loopback: a stream endpoint opens
// NET_WEB_SOCKET at the "WebSocket" thread; the kernel, the socket provider and the TLS filter come
// from the TLS filter tests' fixture.
#include <fstream>
#include <optional>
#include <sstream>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/web/httpclient/tests/PeerProcess.h"
#include "zrlib/sec/sec/tests/FltFixture.h"
#include "zrlib/web/websocket/WsConn.h"

namespace {

using flttest::FltTest;
using flttest::TlsEp;
using peertest::Child;
using peertest::Listening;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251) & 0xFF);
  return s;
}

class WsConnTest : public FltTest {
 protected:
  Child peer_;
  int port_ = 0;
  std::string log_file_;

  void SetUp() override {
    FltTest::SetUp();
    KerThreadDesc d;
    WsThreadDesc(&d);
    KER_T_HANDLE ws = KerThreadCreate(&d);
    ASSERT_GT(ws, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(ws); }, strmtest::kWaitMs));
  }
  void TearDown() override {
    FltTest::TearDown();
    peer_.Stop();
  }
  // cert: "" plain, else the name of a certificate and key in the temporary folder (TLS).
  void StartPeer(const std::string& cert = "") {
    port_ = zrtest::FreeLoopbackPort();
    log_file_ = sectest::TempDir() + "/ws" + std::to_string(port_) + ".log";
    std::vector<std::string> args = {"/usr/bin/python3", WS_PEER_SCRIPT, std::to_string(port_), log_file_};
    if (!cert.empty()) {
      args.push_back(sectest::TempDir() + "/" + cert + ".pem");
      args.push_back(sectest::TempDir() + "/" + cert + ".key");
    }
    peer_.Start(args);
    ASSERT_TRUE(Eventually([&] { return Listening(port_); }, strmtest::kWaitMs));
  }
  std::string PeerLog() { return sectest::ReadFile(log_file_); }

  TlsEp& Connect(const std::string& name, const std::string& path, int32_t keepAlive = -1, bool tls = false) {
    return ConnectUrl(name, (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path, keepAlive);
  }
  // tcp: the user's own TCP configuration, when given.
  TlsEp& ConnectUrl(const std::string& name, const std::string& url, int32_t keepAlive = -1,
                    const CDRI3_S_NET_TCP_CONFIG* tcp = nullptr) {
    std::optional<CDRI3_S_NET_TCP_CONFIG> own;
    if (tcp) own = *tcp;
    return NewEp(name, [url, keepAlive, own](KerMess** slot) {
      void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 512);
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(url.c_str()));
      auto* c = static_cast<CDRI3_S_NET_WEB_SOCKET_CONFIG*>(
          StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_WEB_SOCKET_CONFIG, sizeof(CDRI3_S_NET_WEB_SOCKET_CONFIG)));
      c->Flags = CDRI3_B_NET_WEB_SOCKET_CONFIG_FLAGS_ALLOC_TRANSPORT;
      c->KeepAliveInterval = keepAlive;
      if (own) memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_TCP_CONFIG, sizeof *own), &*own, sizeof *own);
    });
  }
  // Our default TCP configuration.
  static CDRI3_S_NET_TCP_CONFIG DefaultTcp() {
    KerMess* defaults = nullptr;
    void* defaultsEnv;
    CDRI3_S_NET_TCP_CONFIG tcp = *StrmReqBuildTcp(&defaults, &defaultsEnv);
    KerMessRelease(defaults);
    return tcp;
  }
  // A TCP configuration of the user's that makes the transport listen: our defaults, SERVER, the
  // port 0 (the URL's).
  // A transport listening on the port.
  TlsEp& Listen(const std::string& name, int port) {
    return NewEp(name, [port](KerMess** slot) {
      std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
      void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 512);
      StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(url.c_str()));
      auto* c = static_cast<CDRI3_S_NET_WEB_SOCKET_CONFIG*>(
          StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_WEB_SOCKET_CONFIG, sizeof(CDRI3_S_NET_WEB_SOCKET_CONFIG)));
      c->Flags = CDRI3_B_NET_WEB_SOCKET_CONFIG_FLAGS_ALLOC_TRANSPORT;
      c->KeepAliveInterval = -1;
      AddServerTcp(slot, &env);
    });
  }
  static void AddServerTcp(KerMess** slot, void** env) {
    CDRI3_S_NET_TCP_CONFIG tcp = DefaultTcp();
    StrmTcpConfigSetServer(&tcp, 0, 8);
    NetAddrFromText(&tcp.BindAddr.Ip, "127.0.0.1", -1);
    memcpy(StrmReqAddConfigItem(slot, env, CDRI3_IE_NET_TCP_CONFIG, sizeof tcp), &tcp, sizeof tcp);
  }
};

TEST_F(WsConnTest, MessagesOfEveryLengthFormComeBackAndTheQueryIsSent) {
  StartPeer();
  TlsEp& ep = Connect("Ws", "/echo?room=7");
  StartEp(ep);
  ASSERT_TRUE(Wait("Ws:ready"));
  std::string all;
  for (size_t size : {size_t(1), size_t(125), size_t(126), size_t(16384), size_t(65535), size_t(65536),
                      size_t(1) << 20}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size);
    all += data;
    user_.Run([&] { ep.Send(data); });
    ASSERT_TRUE(Eventually([&] { return ep.Received().size() >= all.size(); }, strmtest::kWaitMs))
        << ep.Received().size() << " of " << all.size();
  }
  EXPECT_TRUE(ep.Received() == all);
  EXPECT_EQ("/echo?room=7\n", PeerLog());
  StopEp(ep);
}

// A client's own TCP configuration replaces ours: its connect port, and its connect address when
// it has one, win over the URL's.
TEST_F(WsConnTest, AClientsOwnTcpConfigurationChoosesWhereItConnects) {
  StartPeer();
  const struct {
    const char* Row;
    const char* Host;  // of the URL
    bool Ip;           // the configuration names 127.0.0.1 too
  } rows[] = {{"the port from the configuration", "127.0.0.1", false},
              {"address and port from the configuration", "nowhere.invalid", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    CDRI3_S_NET_TCP_CONFIG tcp = DefaultTcp();
    tcp.ConnectAddr.Port = uint32_t(port_);
    if (row.Ip) NetAddrFromText(&tcp.ConnectAddr.Ip, "127.0.0.1", -1);
    // The URL's port is closed (discard).
    std::string name = "OwnTcp" + std::to_string(++n);
    TlsEp& ep = ConnectUrl(name, std::string("ws://") + row.Host + ":9/echo", -1, &tcp);
    StartEp(ep);
    ASSERT_TRUE(Wait(name + ":ready"));
    user_.Run([&] { ep.Send("configured"); });
    EXPECT_TRUE(Eventually([&] { return ep.Received() == "configured"; }, strmtest::kWaitMs)) << ep.Received();
    StopEp(ep);
  }
  EXPECT_EQ("/echo\n/echo\n", PeerLog());
}

TEST_F(WsConnTest, AFrameBehindThe101AndAServerPingAreHandled) {
  StartPeer();
  TlsEp& greet = Connect("Greet", "/greet");
  StartEp(greet);
  ASSERT_TRUE(Eventually([&] { return greet.Received() == "hello"; }, strmtest::kWaitMs)) << greet.Received();
  TlsEp& ping = Connect("Ping", "/ping", 100);
  StartEp(ping);
  ASSERT_TRUE(Eventually([&] { return ping.Received() == "pong-ok"; }, strmtest::kWaitMs)) << ping.Received();
  user_.Run([&] { ping.Send("after"); });
  ASSERT_TRUE(Eventually([&] { return ping.Received() == "pong-okafter"; }, strmtest::kWaitMs)) << ping.Received();
  EXPECT_EQ(-1, ping.errorCode.load()) << "keep-alive pings went unanswered";
  StopEp(greet);
  StopEp(ping);
}

TEST_F(WsConnTest, ARefusedHandshakeIsARunErrorAndNothingReachesTheUser) {
  StartPeer();
  TlsEp& ep = Connect("Refused", "/refuse");
  StartEp(ep);
  ASSERT_TRUE(Wait("Refused:error"));
  // Our RUN_ERROR (-1), unless the peer's close of the connection was reported first.
  EXPECT_TRUE(ep.errorCode.load() == -1 || ep.errorCode.load() == NET_E_RESULT_REMOTE_HOST_CLOSED)
      << ep.errorCode.load();
  EXPECT_EQ("", ep.Received());
  EXPECT_EQ(std::string::npos, log_.Joined().find("Refused:ready"));
  StopEp(ep);
}

TEST_F(WsConnTest, WssVerifiesItsPeerStrictlyAndRefusesASelfSignedOne) {
  ASSERT_EQ(0, sectest::Sh("test -f wsself.pem || openssl req -x509 -newkey rsa:2048 -nodes -keyout wsself.key "
                           "-out wsself.pem -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1"));
  WsConnSetTrustedCaList(1);  // the stand-in "X509 Mng" trusts "ca" only
  const struct {
    const char* Row;
    const char* Cert;
    bool Passes;
  } rows[] = {{"a certificate of the trusted CA", "ipsrv", true}, {"a self-signed certificate", "wsself", false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    peer_.Stop();
    StartPeer(row.Cert);
    std::string name = "Wss" + std::to_string(++n);
    TlsEp& ep = Connect(name, "/echo", -1, true);
    StartEp(ep);
    if (row.Passes) {
      ASSERT_TRUE(Wait(name + ":ready"));
      user_.Run([&] { ep.Send("secret"); });
      EXPECT_TRUE(Eventually([&] { return ep.Received() == "secret"; }, strmtest::kWaitMs)) << ep.Received();
    } else {
      EXPECT_TRUE(Wait(name + ":error"));
      EXPECT_EQ(std::string::npos, log_.Joined().find(name + ":ready"));
    }
    StopEp(ep);
  }
  WsConnSetTrustedCaList(-1);
}

// A transport whose TCP configuration says SERVER listens; every browser it accepts becomes a child
// transport offered to the user, which gets the browser's messages once the upgrade was answered.
// Messages far larger than the connection's receive window pass both ways.
TEST_F(WsConnTest, AServerTransportAnswersEachBrowsersUpgradeAndCarriesItsMessages) {
  const int port = zrtest::FreeLoopbackPort();
  TlsEp& server = Listen("Server", port);
  auto children = std::make_shared<std::atomic<int>>(0);
  server.acceptChild = [this, children](KerMess*) {
    eps_.push_back(std::make_unique<TlsEp>());
    TlsEp* e = eps_.back().get();
    e->echo = true;
    e->build = [](KerMess** slot) { StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 64); };
    e->Init(rm_, &log_, "Browser" + std::to_string(++*children));
    return &e->ep.Client;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("Server:enabled"));
  ASSERT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/room";
  for (int browser = 1; browser <= 2; ++browser) {
    SCOPED_TRACE(browser);
    std::string out = sectest::TempDir() + "/wsclient" + std::to_string(browser) + ".out";
    EXPECT_EQ(0, sectest::Sh("timeout 60 /usr/bin/python3 " WS_CLIENT_SCRIPT " " + url + " 1 125 126 65535 65536 1048576 4194304 >" + out + " 2>&1"))
        << sectest::ReadFile(out);
    EXPECT_EQ("ok\n", sectest::ReadFile(out));
  }
  EXPECT_EQ(3, children->load());  // the probe of the listening port, then the two browsers
  StopEp(server);
}

// A transport listening over TLS (IE 138 beside a SERVER TCP configuration) answers a wss client
// under the default certificate and echoes its text and binary messages; a client that offers TLS
// 1.1 only is refused in the handshake. The user's path is announced 12 bytes more per packet.
TEST_F(WsConnTest, ATlsServerTransportServesWssAndRefusesTls11) {
  const int port = zrtest::FreeLoopbackPort();
  TlsEp& server = NewEp("TlsServer", [port](KerMess** slot) {
    std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/";
    void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 512);
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(url.c_str()));
    auto* c = static_cast<CDRI3_S_NET_WEB_SOCKET_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_NET_WEB_SOCKET_CONFIG, sizeof(CDRI3_S_NET_WEB_SOCKET_CONFIG)));
    c->Flags = CDRI3_B_NET_WEB_SOCKET_CONFIG_FLAGS_ALLOC_TRANSPORT;
    c->KeepAliveInterval = -1;
    CDRI3_S_NET_TLS_CONFIG tls{};
    memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_TLS_CONFIG, sizeof tls), &tls, sizeof tls);
    AddServerTcp(slot, &env);
  });
  auto children = std::make_shared<std::vector<TlsEp*>>();
  server.acceptChild = [this, children](KerMess*) {
    eps_.push_back(std::make_unique<TlsEp>());
    TlsEp* e = eps_.back().get();
    e->echo = true;
    e->build = [](KerMess** slot) { StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 64); };
    e->Init(rm_, &log_, "Wss" + std::to_string(children->size() + 1));
    children->push_back(e);
    return &e->ep.Client;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("TlsServer:enabled")) << log_.Joined();
  ASSERT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
  std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/room";
  std::string out = sectest::TempDir() + "/wss.out";
  EXPECT_EQ(0, sectest::Sh("timeout 60 /usr/bin/python3 " WS_CLIENT_SCRIPT " " + url +
                           " t5 1 t200 65536 t70000 >" + out + " 2>&1"))
      << sectest::ReadFile(out);
  EXPECT_EQ("ok\n", sectest::ReadFile(out));
  ASSERT_FALSE(children->empty());
  uint32_t overhead = 0;
  user_.Run([&] { overhead = children->back()->ep.Path.PeerOverhead; });
  EXPECT_EQ(STRM_DEFAULT_OVERHEAD + 12, overhead);
  // TLS 1.1 only (allowed on the client's side at security level 0): no handshake.
  std::string old = sectest::TempDir() + "/tls11.out";
  sectest::Sh("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null >" + old + " 2>&1");
  std::string said = sectest::ReadFile(old);
  EXPECT_EQ(std::string::npos, said.find("BEGIN CERTIFICATE")) << said;
  EXPECT_TRUE(said.find("alert protocol version") != std::string::npos ||
              said.find("no protocols available") != std::string::npos ||
              said.find("unsupported protocol") != std::string::npos)
      << said;
  StopEp(server);
}

// A connection the user refuses ends for the browser at once, and its transport is freed: only the
// listening one stays, until it is stopped too.
TEST_F(WsConnTest, ABrowserWhoseConnectionTheUserRefusesSeesItEndAndNothingStays) {
  const int port = zrtest::FreeLoopbackPort();
  TlsEp& server = Listen("Refusing", port);
  auto offers = std::make_shared<std::atomic<int>>(0);
  server.acceptChild = [offers](KerMess*) -> StrmClient* {
    ++*offers;
    return nullptr;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("Refusing:enabled"));
  ASSERT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/room";
  for (int browser = 1; browser <= 3; ++browser) {
    SCOPED_TRACE(browser);
    std::string out = sectest::TempDir() + "/wsrefused" + std::to_string(browser) + ".out";
    // Ended by the server, not by the time limit (124).
    int rc = sectest::Sh("timeout 30 /usr/bin/python3 " WS_CLIENT_SCRIPT " " + url + " 1 >" + out + " 2>&1");
    EXPECT_TRUE(rc != 0 && rc != 124) << rc << sectest::ReadFile(out);
  }
  EXPECT_EQ(4, offers->load());  // the probe of the listening port, then the three browsers
  EXPECT_TRUE(Eventually([] { return WsLiveConnections() == 1; }, strmtest::kWaitMs)) << WsLiveConnections();
  StopEp(server);
  EXPECT_TRUE(Eventually([] { return WsLiveConnections() == 0; }, strmtest::kWaitMs)) << WsLiveConnections();
}

// With a system web proxy the socket provider names it, and the connection goes through its
// CONNECT tunnel: the handshake reaches the server, not the proxy.
class WsProxyTest : public WsConnTest {
 protected:
  Child tinyproxy_;
  int proxyPort_ = 0;
  std::string proxyLog_;

  void SetUp() override {
    proxyPort_ = zrtest::FreeLoopbackPort();
    std::string conf = sectest::TempDir() + "/wsproxy" + std::to_string(proxyPort_) + ".conf";
    proxyLog_ = sectest::TempDir() + "/wsproxy" + std::to_string(proxyPort_) + ".out";
    std::ofstream(conf) << "Port " << proxyPort_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "LogLevel Connect\nUser nobody\nGroup nogroup\n";
    std::string command = "exec tinyproxy -d -c " + conf + " >" + proxyLog_ + " 2>&1";
    tinyproxy_.Start({"/bin/sh", "-c", command});
    std::string url = "http://127.0.0.1:" + std::to_string(proxyPort_);
    // Read by the socket provider when it starts, and again by its proxy thread once that thread
    // runs, which on a loaded machine can be after the set-up: so it stays set for the test.
    setenv("http_proxy", url.c_str(), 1);
    WsConnTest::SetUp();
    ASSERT_TRUE(Eventually([&] { return Listening(proxyPort_); }, strmtest::kWaitMs));
  }
  void TearDown() override {
    WsConnTest::TearDown();
    unsetenv("http_proxy");
  }
};

TEST_F(WsProxyTest, AConnectionThroughAProxyTunnelsToTheServer) {
  StartPeer();
  TlsEp& ep = Connect("Proxied", "/echo?via=proxy");
  StartEp(ep);
  ASSERT_TRUE(Wait("Proxied:ready"));
  user_.Run([&] { ep.Send("through"); });
  EXPECT_TRUE(Eventually([&] { return ep.Received() == "through"; }, strmtest::kWaitMs)) << ep.Received();
  EXPECT_EQ("/echo?via=proxy\n", PeerLog());
  EXPECT_NE(std::string::npos, sectest::ReadFile(proxyLog_).find("CONNECT 127.0.0.1:" + std::to_string(port_)))
      << sectest::ReadFile(proxyLog_);
  StopEp(ep);
}

}  // namespace
