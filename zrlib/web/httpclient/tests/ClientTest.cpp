// The HTTP client connection against loopback peers: a python HTTP server, tinyproxy, lighttpd with
// digest authentication and the openssl tool as a TLS server. The kernel, the socket provider and
// the TLS filter come from the TLS filter tests' fixture.
#include <fstream>
#include <sstream>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/web/httpclient/HttpClient.h"
#include "zrlib/web/httpclient/tests/PeerProcess.h"
#include "zrlib/net/net/NetProxy.h"
#include "zrlib/sec/sec/tests/FltFixture.h"

namespace {

using flttest::FltTest;
using peertest::Child;
using peertest::Listening;
using strmtest::Runner;

// "openssl s_server" answering one connection; -www serves a status page to a GET.
struct TlsServer : sectest::ToolServer {
  // The certificate and its key share a base name: "ipsrv" becomes "-cert ipsrv.pem -key
  // ipsrv.key", and the extra options follow.
  void Start(const std::string& options, const std::string& cert) {
    sectest::ToolServer::Start("-cert " + cert + ".pem -key " + cert + ".key " + options);
  }
  // Polls the tool's log instead of the port: a probing connect, as Listening makes it, would
  // itself count as a connection to a server that answers one.
  bool WaitListening() {
    return Eventually([&] { return LogText().find("ACCEPT") != std::string::npos; }, strmtest::kWaitMs);
  }
};

// What one request ended with.
struct Done {
  // Stays -1 in the default object that Caller::At returns for a request that has not ended yet,
  // so a missing result does not look like a real one.
  int32_t Result = -1;
  // Stays 0 when a request ends without a response.
  int32_t Status = 0;
  std::string Body;
};

// A connection on the test's user thread, with what its requests ended with.
struct Caller {
  HttpClient* Client = nullptr;
  HttpClientOps Ops{};
  // Guards Results: the RequestDone callback appends to it while the test's own thread polls it
  // through Count and At.
  std::mutex Mu;
  std::vector<Done> Results;
  // Nonzero makes RequestDone return 0 and the connection is used again; zero makes it return 1,
  // which closes the connection after the request. Tests change it before their first Send.
  int KeepOpen = 1;
  // Atomic because the Connected callback counts it up without Mu while the test's thread reads
  // it.
  std::atomic<int> Connects{0};

  // The callbacks get the client and no other context, so Owner, set from the this pointer in
  // Create, leads back to the Caller. The Caller must therefore stay at its address as long as the
  // client lives.
  static Caller* Of(HttpClient* c) { return static_cast<Caller*>(c->Owner); }

  // Runs on the user thread through NewCaller. The adjust function sees the parameters after the
  // defaults are set and before the client is created, so it can override any of them.
  void Create(KER_T_HANDLE rm, std::function<void(HttpClientParams*)> adjust = nullptr) {
    HttpClientOpsInitDefault(&Ops);
    Ops.RequestDone = [](HttpClient* c, KerMess*, KerMess* response, int32_t result) {
      Done d;
      d.Result = result;
      // A request that timed out or was refused may come without a response; Status and Body then
      // keep their defaults.
      if (response) {
        HTTP_S_MSG_STATUS status{};
        if (HttpMsgGetStatus(response, &status)) d.Status = status.Code;
        KerStrSlice body{};
        // The slice is a pointer and a length into the message, so the bytes are copied for a test
        // that looks at them after the callback has returned.
        if (HttpMsgGetBody(response, &body)) d.Body.assign(body.ptr, body.len);
      }
      Caller* self = Of(c);
      std::lock_guard<std::mutex> g(self->Mu);
      self->Results.push_back(d);
      return self->KeepOpen ? 0 : 1;
    };
    Ops.Connected = [](HttpClient* c) {
      ++Of(c)->Connects;
      return 0;
    };
    HttpClientParams p;
    // Ops is a member and not a local, so the pointer handed over here stays valid after Create
    // returns.
    HttpClientParamsInit(&p, this, &Ops);
    p.Desc.RmHandle = rm;
    StrmClientDescSetName(&p.Desc, "TestHttpClient");
    p.TrustedCaListId = 1;
    if (adjust) adjust(&p);
    Client = HttpClientCreate(&p);
    ASSERT_NE(nullptr, Client);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(Mu);
    return Results.size();
  }
  // Returns a copy made under the lock, since a reference into Results could dangle when a later
  // push_back moves the elements.
  Done At(size_t i) {
    std::lock_guard<std::mutex> g(Mu);
    return i < Results.size() ? Results[i] : Done{};
  }
};

// A request of the connection's own target: method, target text, and a body when given.
KerMess* Request(HttpClient* c, int32_t method, const std::string& target, const std::string& body = "",
                 bool chunked = false) {
  // The builder is fed in wire order: request line, headers, end of headers, body bytes; Finish
  // then yields the message to send.
  HttpMsgBuilder b;
  HttpClientBeginRequestText(c, &b, method, target.c_str(), int32_t(target.size()));
  if (chunked) {
    HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_TRANSFER_ENCODING, "chunked", -1);
    HttpMsgBuilderEndHeaders(&b);
    std::string chunk = body.empty() ? "" : (std::to_string(0) + "");
    std::ostringstream text;
    // A chunk is its size in hex, a line break, the bytes and another line break. The 9 bytes "in
    // chunks" become "9\r\nin chunks\r\n", followed by the closing "0\r\n\r\n". An empty body
    // writes no chunk of its own, because a chunk of size 0 ends the body.
    if (!body.empty()) text << std::hex << body.size() << "\r\n" << body << "\r\n";
    text << "0\r\n\r\n";
    std::string t = text.str();
    HttpMsgBuilderAppendBytes(&b, t.data(), uint32_t(t.size()));
  } else {
    // A POST states its length even when it is 0, so that the peer knows no body follows. The
    // other methods send no length here.
    if (method == HTTP_E_MSG_METHOD_POST) HttpMsgBuilderContentLength(&b, body.size());
    HttpMsgBuilderEndHeaders(&b);
    if (!body.empty()) HttpMsgBuilderAppendBytes(&b, body.data(), uint32_t(body.size()));
  }
  return HttpMsgBuilderFinish(&b);
}

// Clients are created, used and destroyed on the user thread through user_.Run, while the test's
// own thread starts the peers and polls for results.
class HttpClientTest : public FltTest {
 protected:
  Child peer_;
  int peerPort_ = 0;
  std::string peerLog_;
  // Held by pointer so that a Caller keeps its address when the vector grows: its client points to
  // it, and tests hold references to several callers at once.
  std::vector<std::unique_ptr<Caller>> callers_;

  // The order matters: the clients are destroyed on the user thread while it still runs, then the
  // Callers they point to go, and the base fixture is taken down last. Client is null when its
  // creation failed.
  void TearDown() override {
    for (auto& c : callers_)
      if (c->Client) user_.Run([&] { HttpClientDestroy(c->Client); });
    callers_.clear();
    FltTest::TearDown();
  }

  void StartPeer() {
    // The port is chosen anew for each start and is part of the log's name, so a test does not
    // read the log of an earlier peer on another port.
    peerPort_ = zrtest::FreeLoopbackPort();
    peerLog_ = sectest::TempDir() + "/peer" + std::to_string(peerPort_) + ".log";
    peer_.Start({"python3", HTTP_PEER_SCRIPT, std::to_string(peerPort_), peerLog_});
    // The child needs time to start and bind its port; a request sent earlier would find nobody
    // listening.
    ASSERT_TRUE(Eventually([&] { return Listening(peerPort_); }, strmtest::kWaitMs));
  }
  std::string PeerUrl(const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(peerPort_) + path;
  }
  std::string PeerLog() { return sectest::ReadFile(peerLog_); }

  Caller& NewCaller(std::function<void(HttpClientParams*)> adjust = nullptr) {
    callers_.push_back(std::make_unique<Caller>());
    Caller* c = callers_.back().get();
    // The lambda refers to locals of this method, so it relies on Run returning only after the
    // lambda has run.
    user_.Run([&] { c->Create(rm_, adjust); });
    return *c;
  }
  void SetUrl(Caller& c, const std::string& url) {
    user_.Run([&] { HttpClientSetUrl(c.Client, url.c_str(), -1); });
  }
  void Send(Caller& c, int32_t method, const std::string& target, const std::string& body = "",
            bool chunked = false, int32_t timeout = -1) {
    // A timeout of -1 leaves the limit to the client's RequestTimeoutMs, as the timeout test does
    // with its 500 ms.
    user_.Run([&] { HttpClientSendRequest(c.Client, Request(c.Client, method, target, body, chunked), timeout); });
  }
  // A GET whose request line the client writes from a whole URL.
  void SendUrl(Caller& c, const std::string& url) {
    // Unlike Request, this leaves the form of the target to the client, which writes an absolute
    // one when it knows of a plain proxy.
    user_.Run([&] {
      HttpMsgBuilder b;
      HttpClientBeginRequestUrl(c.Client, &b, HTTP_E_MSG_METHOD_GET, url.c_str(), -1);
      HttpMsgBuilderEndHeaders(&b);
      HttpClientSendRequest(c.Client, HttpMsgBuilderFinish(&b), -1);
    });
  }
  // A stand-in proxy look-up service that names one proxy for every request.
  Runner proxyService_;
  void StartProxyService(int port) {
    // Static because the message handler below captures nothing and still uses the proxy after
    // this method has returned. It is reset on each start, so the proxy of an earlier test does
    // not remain.
    static NetSystemProxy proxy;
    proxy = NetSystemProxy{};
    std::string text = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(1, NetSystemProxyTake(&proxy, text.c_str()));
    // Set before Start, so the service has its handler by the time the first message arrives.
    // Proxy questions are answered from the static entry, system messages get the default
    // treatment and the rest return 0.
    proxyService_.onOther = [](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ)
        NetSystemProxyAnswer(&proxy, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(proxyService_.Start("ProxyService"), 0);
  }
  // tinyproxy on a free loopback port; its port.
  Child tinyproxy_;
  int StartTinyproxy() {
    int port = zrtest::FreeLoopbackPort();
    std::string dir = sectest::TempDir();
    std::string conf = dir + "/tinyproxy" + std::to_string(port) + ".conf";
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before tinyproxy is started.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                        << "LogLevel Connect\nUser nobody\nGroup nogroup\n";
    // With -d tinyproxy stays in the foreground, so the process that Child signals and reaps is
    // the proxy itself and not a parent that has already exited.
    tinyproxy_.Start({"tinyproxy", "-d", "-c", conf});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns the port.
    EXPECT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
    return port;
  }
  // lighttpd asking digest credentials (realm "qov", user "alice", password "wonder") under /secret/.
  Child lighttpd_;
  int StartLighttpd() {
    int port = zrtest::FreeLoopbackPort();
    std::string dir = sectest::TempDir() + "/www" + std::to_string(port);
    // The user file holds the user, the realm and the hex MD5 of user, realm and password joined
    // by colons. The realm is part of the hash, so it must equal the one in auth.require below.
    // printf adds no line break that would change the hash.
    sectest::Sh("mkdir -p " + dir + "/secret && printf 'inside' >" + dir + "/secret/index.txt && printf 'alice:qov:%s\\n' "
                "$(printf 'alice:qov:wonder' | md5sum | cut -d' ' -f1) >" + dir + "/htdigest");
    std::ofstream(dir + "/lighttpd.conf")
        << "server.document-root = \"" << dir << "\"\nserver.port = " << port
        << "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_auth\", \"mod_authn_file\")\n"
        << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir << "/htdigest\"\n"
        << "auth.require = (\"/secret/\" => (\"method\" => \"digest\", \"realm\" => \"qov\", "
        << "\"require\" => \"valid-user\"))\n";
    // With -D lighttpd stays in the foreground, so that Child holds the pid of the server itself.
    lighttpd_.Start({"lighttpd", "-D", "-f", dir + "/lighttpd.conf"});
    EXPECT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
    return port;
  }

  // Here n is the total since the Caller was created, not the number of new results. A timeout
  // records how many came; the callers' ASSERT_TRUE then ends the test.
  bool WaitDone(Caller& c, size_t n) {
    bool ok = Eventually([&] { return c.Count() >= n; }, strmtest::kWaitMs);
    if (!ok) ADD_FAILURE() << "only " << c.Count() << " of " << n << " requests done";
    return ok;
  }
};

TEST_F(HttpClientTest, RequestsOfEveryBodyKindComeBackWholeOnOneConnection) {
  StartPeer();
  Caller& c = NewCaller();
  SetUrl(c, PeerUrl());
  std::string big(300000, 'x');
  // The repeating alphabet makes a lost or moved piece show up, which a run of one letter would
  // hide: 4096 leaves 14 modulo 26, so a shift by 4096 bytes changes the letters.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const struct {
    const char* Row;
    int32_t Method;
    const char* Target;
    std::string Body;
    bool Chunked;
    int32_t Status;
    std::string Expected;
  } rows[] = {
      {"counted body", HTTP_E_MSG_METHOD_GET, "/hello", "", false, 200, "hello world"},
      {"head has no body", HTTP_E_MSG_METHOD_HEAD, "/hello", "", false, 200, ""},
      {"chunked answer", HTTP_E_MSG_METHOD_GET, "/chunked", "", false, 200, "one two three"},
      {"empty post", HTTP_E_MSG_METHOD_POST, "/echo", "", false, 200, ""},
      {"large post", HTTP_E_MSG_METHOD_POST, "/echo", big, false, 200, big},
      {"chunked post", HTTP_E_MSG_METHOD_POST, "/echo", "in chunks", true, 200, "in chunks"},
      {"not found", HTTP_E_MSG_METHOD_GET, "/nothing", "", false, 404, ""},
  };
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    Send(c, row.Method, row.Target, row.Body, row.Chunked);
    // Waiting after each row ties result n - 1 to the row just sent.
    ASSERT_TRUE(WaitDone(c, ++n));
    Done d = c.At(n - 1);
    EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, d.Result);
    EXPECT_EQ(row.Status, d.Status);
    EXPECT_EQ(row.Expected.size(), d.Body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes; the size check
    // above tells how far off it is.
    EXPECT_TRUE(row.Expected == d.Body);
  }
  // All seven rows share one connection, so the client must find the end of each body, including
  // the absent one of HEAD, without the peer closing.
  EXPECT_EQ(1, c.Connects.load());
  EXPECT_NE(std::string::npos, PeerLog().find("GET /hello host=127.0.0.1:" + std::to_string(peerPort_)));
}

TEST_F(HttpClientTest, ABodyEndedByThePeerCompletesAndTheDefaultDoneClosesEachConnection) {
  StartPeer();
  Caller& c = NewCaller();
  // RequestDone now returns 1, so the connection is closed after each request.
  c.KeepOpen = 0;
  SetUrl(c, PeerUrl());
  Send(c, HTTP_E_MSG_METHOD_GET, "/close");
  // Sent without waiting for the first request, so it has to outlast the closing of the first
  // connection and go out on a second one.
  Send(c, HTTP_E_MSG_METHOD_GET, "/hello");
  ASSERT_TRUE(WaitDone(c, 2));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, c.At(0).Result);
  EXPECT_EQ("until the end", c.At(0).Body);
  EXPECT_EQ("hello world", c.At(1).Body);
  EXPECT_EQ(2, c.Connects.load());
}

TEST_F(HttpClientTest, TimeoutsRetransmissionAndMissingTargets) {
  StartPeer();
  // No answer within the request's time: RESPONSE_TIMEOUT, and the next request opens anew.
  Caller& slow = NewCaller([](HttpClientParams* p) { p->RequestTimeoutMs = 500; });
  SetUrl(slow, PeerUrl());
  Send(slow, HTTP_E_MSG_METHOD_GET, "/slow");
  // Queued behind a request that will run out of time, to show that the late answer to /slow is
  // not taken for this one's.
  Send(slow, HTTP_E_MSG_METHOD_GET, "/hello");
  ASSERT_TRUE(WaitDone(slow, 2));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_RESPONSE_TIMEOUT, slow.At(0).Result);
  EXPECT_EQ("hello world", slow.At(1).Body);

  // A connection lost under a request: sent once more with the option, interrupted without.
  Caller& again = NewCaller([](HttpClientParams* p) { p->Options = HTTP_CLIENT_OPT_RETRANSMIT_ONCE; });
  SetUrl(again, PeerUrl());
  Send(again, HTTP_E_MSG_METHOD_GET, "/drop-once");
  ASSERT_TRUE(WaitDone(again, 1));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, again.At(0).Result);
  // This body is the peer's answer to the second attempt; the first attempt lost its connection.
  EXPECT_EQ("again", again.At(0).Body);

  // No URL is set, so there is nowhere to connect to. The request must still end, with
  // RESPONSE_CANCELED, and not wait forever.
  Caller& none = NewCaller();
  Send(none, HTTP_E_MSG_METHOD_GET, "/hello");
  ASSERT_TRUE(WaitDone(none, 1));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_RESPONSE_CANCELED, none.At(0).Result);
}

TEST_F(HttpClientTest, DigestChallengesAreAnsweredOnceAndASecondOneReachesTheOwner) {
  int port = StartLighttpd();
  const struct {
    const char* Row;
    const char* Password;
    int32_t Status;
    std::string Body;
  } rows[] = {
      {"the right password", "wonder", 200, "inside"},
      {"a wrong password", "blunder", 401, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    // Each row gets its own client, so credentials and digest state do not carry over from the row
    // before.
    Caller& c = NewCaller();
    SetUrl(c, "http://127.0.0.1:" + std::to_string(port) + "/");
    user_.Run([&] { HttpClientAttachWwwCredentials(c.Client, "alice", row.Password); });
    Send(c, HTTP_E_MSG_METHOD_GET, "/secret/index.txt");
    ASSERT_TRUE(WaitDone(c, 1));
    // OK means that a whole response arrived, not that the server agreed: the wrong password also
    // ends with OK, and the refusal shows in the status 401.
    EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, c.At(0).Result);
    EXPECT_EQ(row.Status, c.At(0).Status);
    // For the 401 the body would be the server's own error page, so it is not compared.
    if (row.Status == 200) {
      EXPECT_EQ(row.Body, c.At(0).Body);
    }
  }
}

TEST_F(HttpClientTest, AUrlsEscapesGoOutAsTheyStandAndOnlyWhatNeedsItIsEscaped) {
  StartPeer();
  Caller& c = NewCaller();
  SetUrl(c, PeerUrl());
  // %3A and %2f are already escapes and keep their letter case, the space in "a b" becomes %20,
  // and the last % has no two hex digits after it and becomes %25.
  SendUrl(c, PeerUrl("/hello?x=%3A%2f&y=a b&z=100%"));
  ASSERT_TRUE(WaitDone(c, 1));
  EXPECT_EQ(200, c.At(0).Status);
  EXPECT_NE(std::string::npos, PeerLog().find("GET /hello?x=%3A%2f&y=a%20b&z=100%25 host=")) << PeerLog();
}

TEST_F(HttpClientTest, APlainProxyGetsAbsoluteTargetsAndATlsTargetGoesThroughAConnectTunnel) {
  StartPeer();
  int proxyPort = StartTinyproxy();
  StartProxyService(proxyPort);
  Caller& plain = NewCaller([&](HttpClientParams* p) { p->ProxyService = proxyService_.handle; });
  SetUrl(plain, PeerUrl());
  user_.Run([&] { plain.Client->OutboundProxyId = 1; });
  // The first request is built before the proxy is known (origin form), the second for it.
  Send(plain, HTTP_E_MSG_METHOD_GET, "/hello?x=1");
  // Waiting here lets the client learn the proxy from the first request before the second one is
  // built.
  ASSERT_TRUE(WaitDone(plain, 1));
  SendUrl(plain, PeerUrl("/hello?x=2"));
  ASSERT_TRUE(WaitDone(plain, 2));
  EXPECT_EQ(200, plain.At(0).Status);
  EXPECT_EQ(200, plain.At(1).Status);
  EXPECT_EQ("hello world", plain.At(1).Body);
  // The peer logs the same origin form for both requests, because a proxy turns an absolute target
  // back into a path before passing it on.
  for (const char* query : {"x=1", "x=2"})
    EXPECT_NE(std::string::npos,
              PeerLog().find(std::string("GET /hello?") + query + " host=127.0.0.1:" + std::to_string(peerPort_)))
        << PeerLog();

  TlsServer tls;
  tls.Start("-www", "ipsrv");
  ASSERT_TRUE(tls.WaitListening()) << tls.LogText();
  Caller& tunnel = NewCaller([&](HttpClientParams* p) {
    p->ProxyService = proxyService_.handle;
    // The certificate is checked through the tunnel too: TLS runs between the client and the
    // server, and the proxy just passes the bytes.
    p->StrictTls = 1;
  });
  SetUrl(tunnel, "https://127.0.0.1:" + std::to_string(tls.Port) + "/");
  user_.Run([&] { tunnel.Client->OutboundProxyId = 1; });
  Send(tunnel, HTTP_E_MSG_METHOD_GET, "/");
  ASSERT_TRUE(WaitDone(tunnel, 1));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, tunnel.At(0).Result);
  EXPECT_EQ(200, tunnel.At(0).Status);
  // The status page of s_server names the tool, which shows that the answer came from the TLS
  // server and not from the proxy.
  EXPECT_NE(std::string::npos, tunnel.At(0).Body.find("s_server")) << tunnel.At(0).Body;
}

TEST_F(HttpClientTest, AConnectNamesTheTargetInItsHostLineAndARefusalReachesTheRequest) {
  int port = zrtest::FreeLoopbackPort();
  std::string log = sectest::TempDir() + "/refusing" + std::to_string(port) + ".log";
  Child proxy;
  proxy.Start({"python3", REFUSING_PROXY_SCRIPT, std::to_string(port), log});
  ASSERT_TRUE(Eventually([&] { return Listening(port); }, strmtest::kWaitMs));
  StartProxyService(port);
  Caller& c = NewCaller([&](HttpClientParams* p) { p->ProxyService = proxyService_.handle; });
  // No server is needed on port 4443: the proxy refuses the CONNECT, so the target is not
  // contacted.
  SetUrl(c, "https://127.0.0.1:4443/x");
  user_.Run([&] { c.Client->OutboundProxyId = 1; });
  Send(c, HTTP_E_MSG_METHOD_GET, "/x");
  ASSERT_TRUE(WaitDone(c, 1));
  EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_RESPONSE_REFUSED, c.At(0).Result);
  std::string head = sectest::ReadFile(log);
  // Position 0 means the log starts with the CONNECT line. It names host and port and leaves out
  // the path /x, which belongs to the request inside the tunnel.
  EXPECT_EQ(0u, head.find("CONNECT 127.0.0.1:4443 HTTP/1.1\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1:4443\r\n")) << head;
}

TEST_F(HttpClientTest, StrictTlsSendsTheHostAsSniAndRefusesASelfSignedPeer) {
  // The certificate carries the right address in its subjectAltName, so its missing trust is what
  // makes the second row fail. With -nodes the key is not encrypted and s_server can load it
  // without a prompt.
  ASSERT_EQ(0, sectest::Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem "
                           "-days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1"));
  const struct {
    const char* Row;
    const char* Cert;
    bool Passes;
  } rows[] = {
      {"a certificate of the trusted CA", "ipsrv", true},
      {"a self-signed certificate", "selfsigned", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    TlsServer tls;
    // The -servername option makes s_server log the SNI name and switch to -cert2 when it matches.
    // Both certificates are the same here, so the outcome does not depend on which one is picked.
    tls.Start(std::string("-www -servername 127.0.0.1 -cert2 ") + row.Cert + ".pem -key2 " + row.Cert + ".key", row.Cert);
    ASSERT_TRUE(tls.WaitListening()) << tls.LogText();
    Caller& c = NewCaller([](HttpClientParams* p) { p->StrictTls = 1; });
    c.KeepOpen = 0;
    SetUrl(c, "https://127.0.0.1:" + std::to_string(tls.Port) + "/");
    Send(c, HTTP_E_MSG_METHOD_GET, "/");
    ASSERT_TRUE(WaitDone(c, 1));
    if (row.Passes) {
      EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_OK, c.At(0).Result);
      EXPECT_EQ(200, c.At(0).Status);
      // The log is written by another process and may lag behind the response, so it is polled.
      EXPECT_TRUE(Eventually(
          [&] { return tls.LogText().find("Hostname in TLS extension: \"127.0.0.1\"") != std::string::npos; },
          strmtest::kWaitMs))
          << tls.LogText();
    } else {
      // The handshake fails before a request can be answered, so the request ends as interrupted
      // and the status stays 0.
      EXPECT_EQ(HTTP_E_MSG_PARSER_RESULT_RESPONSE_INTERRUPTED, c.At(0).Result);
      EXPECT_EQ(0, c.At(0).Status);
    }
  }
}

}  // namespace
