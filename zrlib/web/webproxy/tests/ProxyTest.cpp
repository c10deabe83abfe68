// The "WebProxy" thread end to end: curl and raw sockets as browsers, the python HTTP peer as the
// backend; the kernel, the socket provider and the TLS filter come from the TLS filter tests'
// fixture, and the test sends the configuration the network database module would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceRead.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/sec/sec/tests/FltFixture.h"
#include "zrlib/web/httpclient/tests/PeerProcess.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/webproxy/WebProxyRules.h"

extern char** environ;

namespace {

using flttest::FltTest;

constexpr uint32_t kAllMethods = 0xFFFF;

bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Sends bytes on a new connection and reads until the proxy closes it (or 10 s pass).
std::string Exchange(int port, const std::string& bytes, bool halfClose = false) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "connect failed";
  }
  if (write(s, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return "write failed";
  if (halfClose) shutdown(s, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(s);
  return out;
}

// A connection of the test's own: requests written, answers read up to a marker.
struct Browser {
  int S = -1;
  explicit Browser(int port) {
    S = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(S, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(S);
      S = -1;
    }
  }
  ~Browser() {
    if (S >= 0) close(S);
  }
  // The bytes read until `marker` arrived, the peer closed or 10 s passed.
  std::string Ask(const std::string& bytes, const std::string& marker) {
    if (S < 0 || write(S, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return "write failed";
    return ReadUntil(marker);
  }
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (marker.empty() || out.find(marker) == std::string::npos) {
      ssize_t n = read(S, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // True when the peer closes the connection within `ms` (bytes before its end are skipped).
  bool ClosedByPeer(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{S, POLLIN, 0};
      int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = read(S, buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

// How long the connections of a reconfigured listener may go on before the proxy ends them.
constexpr int kRestartGraceMs = 3000;

std::atomic<int> gConfigured{0};
void CountConfigured(WebProxyListener* l) {
  if (WebProxyListenerTransport(l) == CDRI_E_TYPE_NET_TCP) ++gConfigured;
}

// The test's web stream session, a thread serving one exchange at a time. A WebSocket: answers
// the upgrade with 101 once the backend's answer came, echoes every message with "echo:" in front
// as one frame and reports what it consumed. An upload: takes the body (reporting it consumed) and,
// when the connection says the exchange is over, answers "got <bytes> <checksum>" and ends it.
enum : int32_t { kSessionEnd = 100 };
std::atomic<KER_T_HANDLE> gSession{0}, gConnection{0}, gOwnerSeen{0};
std::atomic<int> gBackendHeads{0}, gSessionGone{0};
std::atomic<int32_t> gSessionOwner{0};
uint64_t gBodyBytes = 0, gBodySum = 0;  // the session thread's

uint64_t Checksum(uint64_t sum, const std::string& bytes) {
  for (unsigned char c : bytes) sum = (sum ^ c) * 1099511628211ull;
  return sum;
}

}  // namespace
// The parsed message of an HTTP text (ParsedMessage.cpp).
KerMess* Parsed(const std::string& text);

namespace {

void ToConnection(KerMess* m, int32_t id) {
  m->Group = KER_MESS_GROUP_PRIVATE;
  m->Id = uint16_t(id);
  KerMessSend(m, gConnection.load());
}

KerMess* DataOf(const std::string& bytes) {
  KerMess* m = StrmDataMessAlloc(uint32_t(bytes.size()) + 64);
  memcpy(StrmDataAppend(&m, uint32_t(bytes.size())), bytes.data(), bytes.size());
  return m;
}

void Credit(uint32_t n) {
  KerMess* credit = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgCredit, 0);
  credit->UserData = reinterpret_cast<void*>(uintptr_t(n));
  ToConnection(credit, NetWebConnMsgCredit);
}

int SessionHandler(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_PRIVATE) return KerSystemMessDefault(m);
  bool upload = gSessionOwner.load() == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION;
  switch (m->Id) {
    case kSessionEnd:
      ToConnection(KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0), NetWebConnMsgGone);
      break;
    case NetWebConnMsgHead:
      if (++gBackendHeads == 1 && !upload) ToConnection(Parsed("HTTP/1.1 101 Switching Protocols\r\n\r\n"), NetWebConnMsgHead);
      break;
    case NetWebConnMsgGone:
      ++gSessionGone;
      if (upload) {
        std::string body = "got " + std::to_string(gBodyBytes) + " " + std::to_string(gBodySum);
        ToConnection(Parsed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
                     NetWebConnMsgHead);
        ToConnection(DataOf(body), NetWebConnMsgData);
        ToConnection(KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0), NetWebConnMsgGone);
      }
      break;
    case NetWebConnMsgData: {
      uint32_t n = StrmDataMessLen(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      if (upload) {
        gBodyBytes += n;
        gBodySum = Checksum(gBodySum, bytes);
      } else {
        ToConnection(DataOf("echo:" + bytes), NetWebConnMsgDataStream);
      }
      Credit(n);
      break;
    }
    default:
      break;
  }
  return 0;
}

KER_T_HANDLE CreateTestSession(StrmPvdTrans* owner, const WebProxyRule* rule, KerMess*, KER_T_HANDLE connection) {
  KER_T_HANDLE session = gSession.load();
  if (!session) return 0;
  gOwnerSeen = owner->Identity.Handle;
  gSessionOwner = rule->Owner;
  gConnection = connection;
  gBodyBytes = 0;
  gBodySum = 14695981039346656037ull;
  return session;
}

struct Rule {
  int32_t Client;
  int32_t Type;
  std::string Path;
  int32_t Owner = 0;
};

void AddWithText(KerMess** m, int32_t id, const void* record, uint32_t size, const std::string& text) {
  std::string bytes(static_cast<const char*>(record), size);
  bytes += text;
  bytes += '\0';
  KerMessAddIe(m, bytes.data(), id, uint32_t(bytes.size()));
}

class WebProxyTest : public FltTest {
 protected:
  KER_T_HANDLE proxy_ = 0;
  pid_t backend_ = -1;
  int backendPort_ = 0, tcpPort_ = 0, tlsPort_ = 0;
  std::string backendLog_;
  // A stand-in database service with what it saw. It lives as long as the fixture, that is past the
  // kernel's stop in TearDown: its thread may still be handed messages until then.
  struct DbStandIn {
    strmtest::Runner runner;
    std::mutex mu;
    std::vector<std::string> seen;
  };
  std::unique_ptr<DbStandIn> db_;

  void SetUp() override {
    FltTest::SetUp();
    KerThreadDesc d;
    WebProxyThreadDesc(&d);
    static WebProxyInit init{CountConfigured, CreateTestSession};
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    proxy_ = KerThreadCreate(&d);
    ASSERT_GT(proxy_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(proxy_); }, strmtest::kWaitMs));
    // A free port may be taken by someone else before the backend binds it: then another one.
    for (int attempt = 0; attempt < 5 && backend_ <= 0; ++attempt) {
      backendPort_ = zrtest::FreeLoopbackPort();
      backendLog_ = sectest::TempDir() + "/backend" + std::to_string(backendPort_) + ".log";
      std::string port = std::to_string(backendPort_);
      const char* argv[] = {"python3", HTTP_PEER_SCRIPT, port.c_str(), backendLog_.c_str(), nullptr};
      ASSERT_EQ(0, posix_spawnp(&backend_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ));
      bool exited = false;
      Eventually([&] { return Listening(backendPort_) || (exited = waitpid(backend_, nullptr, WNOHANG) == backend_); },
                 strmtest::kWaitMs);
      if (exited) backend_ = -1;
    }
    ASSERT_TRUE(Listening(backendPort_));
  }
  void TearDown() override {
    FltTest::TearDown();
    if (backend_ > 0) {
      kill(backend_, SIGTERM);
      waitpid(backend_, nullptr, 0);
    }
  }

  // Configures proxy 1 with both ports; client 1 is the backend, client 2 a port nobody listens on.
  void Configure(uint32_t flags, const std::vector<Rule>& rules, bool tls = false, bool samePorts = false) {
    if (!samePorts) {
      tcpPort_ = zrtest::FreeLoopbackPort();
      tlsPort_ = zrtest::FreeLoopbackPort();
    }
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND, 1024);
    NET_S_PVD_WEB_PROXY_CONFIG config{1, 64, tcpPort_, tls ? tlsPort_ : 0, 0, 3, flags};
    KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
    NET_S_PVD_ADDR_BIND bind{1, {}};
    NetAddrFromText(&bind.IpAddr, "127.0.0.1", -1);
    KerMessAddIe(&m, &bind, NET_IE_PVD_WEB_PROXY_BIND, sizeof bind);
    for (const Rule& r : rules) {
      NET_S_PVD_WEB_PROXY_RULE rule{r.Client, r.Owner, r.Type, int32_t(kAllMethods), -1, -1, -1};
      AddWithText(&m, NET_IE_PVD_WEB_PROXY_RULE, &rule, sizeof rule, r.Path);
    }
    NET_S_PVD_WEB_PROXY_CLIENT backend{1, backendPort_};
    AddWithText(&m, NET_IE_PVD_WEB_PROXY_CLIENT, &backend, sizeof backend, "127.0.0.1");
    NET_S_PVD_WEB_PROXY_CLIENT dead{2, zrtest::FreeLoopbackPort()};
    AddWithText(&m, NET_IE_PVD_WEB_PROXY_CLIENT, &dead, sizeof dead, "127.0.0.1");
    KerMessSend(m, proxy_);
    ASSERT_TRUE(Eventually([&] { return Listening(tcpPort_); }, strmtest::kWaitMs));
    if (tls) {
      ASSERT_TRUE(Eventually([&] { return Listening(tlsPort_); }, strmtest::kWaitMs));
    }
  }
  std::string BackendLog() { return sectest::ReadFile(backendLog_); }
  std::string Url(const std::string& path, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? tlsPort_ : tcpPort_) + path;
  }
};

std::string Sha(const std::string& file) {
  sectest::Sh("sha256sum '" + file + "' | cut -d' ' -f1 >'" + file + ".sha'");
  return sectest::ReadFile(file + ".sha");
}

TEST_F(WebProxyTest, BodiesOfEveryKindComeBackIdenticalAndTheBackendSeesOnlyOurForwarded) {
  Configure(1 | 4 | 8, {{1, WEB_PROXY_RULE_ANY, ""}}, true);
  std::string dir = sectest::TempDir();
  ASSERT_EQ(0, sectest::Sh("head -c 3000000 /dev/urandom >big.bin && : >empty.bin && head -c 100000000 /dev/urandom >huge.bin"));
  const struct {
    const char* Row;
    std::string Curl;
    std::string Sent;  // file whose bytes must come back ("" none)
  } rows[] = {
      {"get", "-s " + Url("/hello"), ""},
      {"head", "-s -I " + Url("/hello"), "head"},
      {"post with a length", "-s --data-binary @big.bin " + Url("/echo"), "big.bin"},
      {"empty post", "-s --data-binary @empty.bin " + Url("/echo"), "empty.bin"},
      {"chunked post", "-s -H 'Transfer-Encoding: chunked' --data-binary @big.bin " + Url("/echo"), "big.bin"},
      {"post over TLS", "-s -k --data-binary @big.bin " + Url("/echo", true), "big.bin"},
      {"100 MB post", "-s --data-binary @huge.bin " + Url("/echo"), "huge.bin"},
      {"100 MB post over TLS", "-s -k --data-binary @huge.bin " + Url("/echo", true), "huge.bin"},
      {"100 MB chunked post", "-s -H 'Transfer-Encoding: chunked' --data-binary @huge.bin " + Url("/echo"), "huge.bin"},
      {"100 MB chunked post over TLS",
       "-s -k -H 'Transfer-Encoding: chunked' --data-binary @huge.bin " + Url("/echo", true), "huge.bin"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    std::string out = dir + "/out" + std::to_string(++n);
    ASSERT_EQ(0, sectest::Sh("curl --max-time 180 -H 'Forwarded: for=evil' -H 'QovUserId: 99' -o " + out + " " +
                             row.Curl));
    if (row.Sent.empty())
      EXPECT_EQ("hello world", sectest::ReadFile(out));
    else if (row.Sent == "head")
      EXPECT_EQ(0u, sectest::ReadFile(out).find("HTTP/1.1 200")) << sectest::ReadFile(out);
    else
      EXPECT_EQ(Sha(dir + "/" + row.Sent), Sha(out));
    sectest::Sh("rm -f '" + out + "'");
  }
  sectest::Sh("rm -f huge.bin");
  std::string log = BackendLog();
  std::string host = "host=127.0.0.1:" + std::to_string(backendPort_);
  EXPECT_NE(std::string::npos, log.find("GET /hello " + host + " fwd=for=127.0.0.1;host=\"127.0.0.1:" +
                                        std::to_string(tcpPort_) + "\";proto=http uid=None"))
      << log;
  EXPECT_NE(std::string::npos, log.find("proto=https uid=None")) << log;
  EXPECT_EQ(std::string::npos, log.find("evil")) << log;
  EXPECT_EQ(std::string::npos, log.find("uid=99")) << log;
}

TEST_F(WebProxyTest, RulesAnswersAndRedirects) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_WILDCARD, "/api/*/status"},
                    {1, WEB_PROXY_RULE_PATH_WILDCARD, "*.js"},
                    {2, WEB_PROXY_RULE_PATH_EXACT, "/dead"}});
  const struct {
    const char* Row;
    std::string Request;
    std::string Starts;
  } rows[] = {
      {"wildcard path", "GET /API/1/status HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"suffix wildcard", "GET /a.js HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"no rule", "GET /a.js/b HTTP/1.1\r\nHost: p\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"dead backend", "GET /dead HTTP/1.1\r\nHost: p\r\n\r\n", "HTTP/1.1 503"},
  };
  // The backend answers its unknown paths with 404 itself: what the proxy answers is told by the
  // backend's log.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    std::string answer = Exchange(tcpPort_, row.Request);
    EXPECT_EQ(0u, answer.find(row.Starts)) << answer;
  }
  std::string log = BackendLog();
  EXPECT_NE(std::string::npos, log.find("GET /API/1/status")) << log;
  EXPECT_NE(std::string::npos, log.find("GET /a.js ")) << log;
  EXPECT_EQ(std::string::npos, log.find("/a.js/b")) << log;
}

TEST_F(WebProxyTest, AListenerWhoseProtocolIsDisabledRedirectsToTheOther) {
  Configure(1 | 2 | 8, {{1, WEB_PROXY_RULE_ANY, ""}}, true);
  std::string answer = Exchange(tcpPort_, "GET /x HTTP/1.1\r\nHost: proxy.test:1234\r\n\r\n");
  EXPECT_EQ(0u, answer.find("HTTP/1.1 301")) << answer;
  EXPECT_NE(std::string::npos, answer.find("Location: https://proxy.test:" + std::to_string(tlsPort_) + "/\r\n"))
      << answer;
  EXPECT_NE(std::string::npos, answer.find("Content-Length: 0\r\n")) << answer;
}

TEST_F(WebProxyTest, HeadsTwoParsersReadTwoWaysCloseTheConnectionAndReachNoBackend) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}});
  const char* rows[] = {
      "POST /smuggle1 HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /smuggle2 HTTP/1.1\r\nHost: p\r\nX-A: one\r\n two\r\n\r\n",
      "GET /smuggle3 HTTP/1.1\r\nHost: p\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "NOT A REQUEST\r\n\r\n",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ("", Exchange(tcpPort_, row));
  }
  // A well-formed request afterwards still goes through; none of the above reached the backend.
  std::string answer = Exchange(tcpPort_, "GET /hello HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
  EXPECT_EQ(std::string::npos, BackendLog().find("smuggle")) << BackendLog();
}

// The bytes of a literal that holds a NUL.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The backend (python's http.server) ends a header line at a bare CR as well as at LF: a CR, LF or
// NUL inside a value would let the browser hand it lines the proxy promises never reach it.
TEST_F(WebProxyTest, ControlBytesInsideAHeadAndUnknownVersionsAreAnsweredAndReachNoBackend) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}});
  const struct {
    const char* Row;
    std::string Request;
    const char* Status;
  } rows[] = {
      {"bare CR before QovUserId", "GET /inject1 HTTP/1.1\r\nHost: p\r\nX-A: a\rQovUserId: 1\r\n\r\n", "400"},
      {"bare CR before Forwarded",
       "GET /inject2 HTTP/1.1\r\nHost: p\r\nX-A: a\rForwarded: for=6.6.6.6\r\n\r\n", "400"},
      {"bare CR at a value's end", "GET /inject3 HTTP/1.1\r\nHost: p\r\nX-A: a\r\rQovUserId: 1\r\n\r\n",
       "400"},
      {"bare LF", "GET /inject4 HTTP/1.1\r\nHost: p\r\nX-A: a\nQovUserId: 1\r\n\r\n", "400"},
      {"NUL in a value", Bytes("GET /inject5 HTTP/1.1\r\nHost: p\r\nX-A: a\0b\r\n\r\n"), "400"},
      {"NUL in the target", Bytes("GET /inject6\0x HTTP/1.1\r\nHost: p\r\n\r\n"), "400"},
      {"CR in the request line", "GET /inject7\r HTTP/1.1\r\nHost: p\r\n\r\n", "400"},
      {"other control byte",
       "GET /inject8 HTTP/1.1\r\nHost: p\r\nX-A: a\x01"
       "b\r\n\r\n",
       "400"},
      {"version 9.9", "GET /inject9 HTTP/9.9\r\nHost: p\r\n\r\n", "505"},
      {"version 2.0", "GET /inject10 HTTP/2.0\r\nHost: p\r\n\r\n", "505"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Row);
    std::string answer = Exchange(tcpPort_, row.Request);
    EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + row.Status)) << testing::PrintToString(answer);
  }
  // A tab inside a value is a value's own byte; HTTP/1.0 is served.
  const char* served[] = {"GET /hello HTTP/1.1\r\nHost: p\r\nX-A: a\tb\r\nConnection: close\r\n\r\n",
                          "GET /hello HTTP/1.0\r\nHost: p\r\n\r\n"};
  for (const char* request : served) {
    std::string answer = Exchange(tcpPort_, request);
    EXPECT_NE(std::string::npos, answer.find("hello world")) << answer;
  }
  std::string log = BackendLog();
  EXPECT_EQ(std::string::npos, log.find("inject")) << log;
  EXPECT_EQ(std::string::npos, log.find("6.6.6.6")) << log;
  EXPECT_EQ(std::string::npos, log.find("uid=1")) << log;
}

// Requests and answers crossing the proxy are traced under its message trace id, their secrets
// masked.
TEST_F(WebProxyTest, TrafficIsTracedUnderTheProxysTraceIdWithItsSecretsMasked) {
  std::filesystem::path dir = sectest::TempDir() + "/trace";
  KerTraceSettings settings;
  settings.StoreInFile = 1;
  settings.OneFileSize = 1000000;
  settings.AllFilesSize = 8000000;
  settings.FilePrefix = (dir / "Trace" / "QovPro").string();
  settings.TraceIdsPath = (dir / "TraceIds.txt").string();
  KerTraceConfigure(settings);
  KerTraceInit();
  KerTraceIdsApply("Head:EnableAll", nullptr);
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}});
  std::string answer = Exchange(tcpPort_,
                                "GET /hello HTTP/1.1\r\nHost: p\r\nCookie: sid=SECRET1\r\n"
                                "Authorization: Bearer SECRET2\r\nConnection: close\r\n\r\n");
  EXPECT_NE(std::string::npos, answer.find("hello world")) << answer;
  KerTraceStop();
  std::string texts;
  for (const auto& file : std::filesystem::directory_iterator(dir / "Trace")) {
    std::vector<KerTraceReadRec> recs;
    std::string error;
    ASSERT_TRUE(KerTraceReadFile(file.path().string(), &recs, &error)) << error;
    for (const auto& r : recs)
      if (r.Head.TraceId == KER_TRACE_ID_NET_WEB_PROXY_MSG)
        texts.append(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
  }
  EXPECT_NE(std::string::npos, texts.find("GET /hello HTTP/1.1")) << texts;
  EXPECT_NE(std::string::npos, texts.find("Cookie: ****")) << texts;
  EXPECT_EQ(std::string::npos, texts.find("SECRET")) << texts;
}

TEST_F(WebProxyTest, TwoRequestsOfOneConnectionToOneBackendShareItsConnection) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/hello"}, {1, WEB_PROXY_RULE_PATH_START_WITH, "/chunked"}});
  std::string answer = Exchange(tcpPort_,
                                "GET /hello HTTP/1.1\r\nHost: p\r\n\r\n"
                                "GET /chunked HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
  EXPECT_NE(std::string::npos, answer.find("hello world")) << answer;
  EXPECT_NE(std::string::npos, answer.find("three")) << answer;
  std::string log = BackendLog();
  auto port = [&](const std::string& path) {
    size_t at = log.find("GET " + path + " ");
    if (at == std::string::npos) return std::string("none");
    size_t p = log.find("port=", at);
    return log.substr(p, log.find('\n', p) - p);
  };
  EXPECT_EQ(port("/hello"), port("/chunked")) << log;
}

// A head that comes in pieces (a slow browser, a small window) reaches the backend whole, the
// first request's and the next one's on the same connection.
TEST_F(WebProxyTest, AHeadArrivingInPiecesReachesTheBackendWhole) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/hello"}, {1, WEB_PROXY_RULE_PATH_START_WITH, "/chunked"}});
  Browser b(tcpPort_);
  auto inPieces = [&](const std::vector<std::string>& pieces, const std::string& marker) {
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      ASSERT_EQ(ssize_t(pieces[i].size()), write(b.S, pieces[i].data(), pieces[i].size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read by the proxy on its own
    }
    std::string answer = b.Ask(pieces.back(), marker);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
  };
  inPieces({"G", "ET /hel", "lo HTTP/1.1\r\nHo", "st: p\r\n", "\r\n"}, "hello world");
  inPieces({"GET /chunked HTTP/1.1\r", "\nHost: p\r\nConnection: close\r\n\r\n"}, "three");
  std::string log = BackendLog();
  EXPECT_NE(std::string::npos, log.find("GET /hello ")) << log;
  EXPECT_NE(std::string::npos, log.find("GET /chunked ")) << log;
}

// A port another program holds: the listener says so once, with the port and the reason, however
// often it tries again, and says once more when it listens after the port was freed.
TEST_F(WebProxyTest, APortTakenByAnotherProgramIsLoggedOnceAndTheRecoveryToo) {
  tcpPort_ = zrtest::FreeLoopbackPort();
  tlsPort_ = zrtest::FreeLoopbackPort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(tcpPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(holder, 1));
  testing::internal::CaptureStderr();
  // Counted from before the configuration: the first try may come before Configure returns (the
  // holder answers its connect) or after, and the port must stay taken through it.
  const int32_t tries = WebProxyListenerTries();
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}}, false, true);
  std::string taken = "Web proxy 1: the HTTP listener cannot listen on port " + std::to_string(tcpPort_) +
                      ": the port is taken by another program";
  // The first try and one retry at least (10 s after it) while the port stays taken; the limits
  // leave room for a loaded machine.
  ASSERT_TRUE(Eventually([&] { return WebProxyListenerTries() >= tries + 2; }, 3 * strmtest::kWaitMs))
      << tries;
  close(holder);
  std::string back = "Web proxy 1: the HTTP listener listens on port " + std::to_string(tcpPort_) + " again";
  bool answered = Eventually(
      [&] { return Exchange(tcpPort_, "GET /hello HTTP/1.1\r\nHost: p\r\n\r\n").find("HTTP/1.1") == 0; },
      3 * strmtest::kWaitMs);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answered) << log;
  size_t first = log.find(taken);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(taken, first + 1)) << "said more than once: " << log;
  EXPECT_NE(std::string::npos, log.find(back, first)) << log;
}

// Mutated requests over live connections, from several browsers at once; each must end with the
// browser's end of data. WEBPROXY_FUZZ_RUNS sets the number of requests (300 by default; the long
// run under the sanitizers takes 1000000).
TEST_F(WebProxyTest, MutatedRequestsLeaveTheListenerServing) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_START_WITH, "/echo"},
                    {2, WEB_PROXY_RULE_PATH_EXACT, "/dead"},
                    {1, WEB_PROXY_RULE_PATH_EXACT, "/ws", NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION}});
  const std::string seeds[] = {
      "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET /dead HTTP/1.1\r\nHost: p\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
  };
  const char* runsText = getenv("WEBPROXY_FUZZ_RUNS");
  const long runs = runsText ? atol(runsText) : 300;
  const int browsers = runs > 1000 ? 8 : 1;
  std::atomic<long> done{0}, stuck{0};
  std::mutex mu;
  std::string firstStuck;
  auto browse = [&](uint64_t state) {
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (long i; (i = done.fetch_add(1)) < runs;) {
      std::string text = seeds[next() % std::size(seeds)];
      for (int edits = 1 + int(next() % 3); edits > 0 && !text.empty(); --edits) {
        size_t at = size_t(next() % text.size());
        switch (next() % 3) {
          case 0:
            text[at] = char(next() & 0xFF);
            break;
          case 1:
            text.erase(at, 1 + next() % 4);
            break;
          default:
            text.insert(at, text.substr(at, 1 + next() % 8));
        }
      }
      // A request that cannot complete waits for more bytes: the end of our data ends it.
      auto start = std::chrono::steady_clock::now();
      Exchange(tcpPort_, text, true);
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(9) && stuck.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> g(mu);
        firstStuck = text;
      }
      if (runs > 1000 && i % 10000 == 0) fprintf(stderr, "%ld mutated requests, %ld stuck\n", i, stuck.load());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < browsers; ++t) threads.emplace_back(browse, 0x2545F4914F6CDD1Dull + uint64_t(t) * 7919);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, stuck.load()) << "the proxy kept a connection open after the browser's end: "
                             << testing::PrintToString(firstStuck);
  std::string answer = Exchange(tcpPort_, seeds[0]);
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
  EXPECT_NE(std::string::npos, answer.find("\r\n\r\nhello")) << answer;
  EXPECT_TRUE(Eventually([] { return WebProxyLiveConnections() == 0; }, strmtest::kWaitMs))
      << WebProxyLiveConnections() << " connections ended but not freed";
}

// Browsers that go away in every state a request can be in: each connection's objects (and those
// of the backend connections it opened) are freed, so that nothing keeps the thread from ending.
TEST_F(WebProxyTest, ConnectionsEndedInAnyStateAreAllFreed) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_START_WITH, "/echo"},
                    {2, WEB_PROXY_RULE_PATH_EXACT, "/dead"},
                    {1, WEB_PROXY_RULE_PATH_EXACT, "/ws", NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION}});
  const struct {
    const char* Row;
    std::string Bytes;
    bool Reset;  // ended with a reset instead of the end of data
  } rows[] = {
      {"half a head", "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Le", false},
      {"half a head, reset", "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Le", true},
      {"reset during the body", "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 100000\r\n\r\nabc", true},
      {"end during the body", "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 100000\r\n\r\nabc", false},
      {"reset before the answer", "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\n\r\nhello", true},
      {"dead backend, reset", "GET /dead HTTP/1.1\r\nHost: p\r\n\r\n", true},
      {"malformed", "GET /echo HTTP/1.1\r\nHost: p\r\nX: a\r\n b\r\n\r\n", true},
      {"upgrade without an owner, reset",
       "GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       true},
  };
  auto browse = [&](int rounds) {
    for (int i = 0; i < rounds; ++i)
      for (const auto& row : rows) {
        Browser b(tcpPort_);
        if (b.S < 0 || write(b.S, row.Bytes.data(), row.Bytes.size()) != ssize_t(row.Bytes.size())) continue;
        if (row.Reset) {
          linger hard{1, 0};
          setsockopt(b.S, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
      }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(browse, 100);
  for (auto& t : threads) t.join();
  // The browsers do not wait for the proxy: thousands of their connections may still wait in the
  // listener's backlog, and the count of live ones touches 0 between two of them. A last request
  // waits behind them, or is reset while 64 are open (MaxClients); it is asked again until it is
  // answered, a minute at most. Once it is, every connection before it was taken: all are freed.
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  std::string answer = Exchange(tcpPort_, request);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       answer.find("\r\n\r\nhello") == std::string::npos && std::chrono::steady_clock::now() < end;)
    answer = Exchange(tcpPort_, request);
  EXPECT_NE(std::string::npos, answer.find("\r\n\r\nhello")) << answer;
  EXPECT_TRUE(Eventually([] { return WebProxyLiveConnections() == 0; }, strmtest::kWaitMs))
      << WebProxyLiveConnections() << " connections ended but not freed";
}

// A stand-in database service: the proxy subscribes there and reports its listeners' states.
TEST_F(WebProxyTest, TheProxySubscribesAtTheDatabaseAndReportsEachListenerStateOnce) {
  db_ = std::make_unique<DbStandIn>();
  DbStandIn* stand = db_.get();
  strmtest::Runner& db = stand->runner;
  stand->runner.onOther = [stand](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_NET) return 0;
    std::lock_guard<std::mutex> g(stand->mu);
    if (m->Id == NET_MESS_WEB_PROXY_SUBSCRIBE_REQ) stand->seen.push_back("subscribe");
    if (m->Id == NET_MESS_WEB_PROXY_SET_STATUS_REQ)
      if (auto* s = static_cast<NET_S_PVD_WEB_PROXY_STATUS*>(KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_STATUS)))
        stand->seen.push_back("status " + std::to_string(s->Id) + " " + std::to_string(s->Type) + " " +
                              std::to_string(s->ResultType));
    return 0;
  };
  ASSERT_GT(db.Start("DbStandIn"), 0);
  db.Run([] {
    KerServeTypeId(KER_THREAD_TYPE_DB, 1);
    KerSetReady(1);
  });
  auto count = [stand](const std::string& what) {
    std::lock_guard<std::mutex> g(stand->mu);
    return std::count(stand->seen.begin(), stand->seen.end(), what);
  };
  ASSERT_TRUE(Eventually([&] { return count("subscribe") == 1; }, strmtest::kWaitMs));
  Configure(1 | 4 | 8, {{1, WEB_PROXY_RULE_ANY, ""}}, true);
  ASSERT_TRUE(Eventually([&] { return count("status 1 0 0") == 1 && count("status 1 1 0") == 1; },
                         strmtest::kWaitMs));
  std::string answer = Exchange(tcpPort_, "GET /hello HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
  EXPECT_EQ(1, count("status 1 0 0"));
}

}  // namespace

TEST_F(WebProxyTest, AReconfiguredListenerLetsItsConnectionsGoOnForAGraceTimeThenRestarts) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}});
  Browser browser(tcpPort_);
  ASSERT_NE(std::string::npos, browser.Ask("GET /hello HTTP/1.1\r\nHost: p\r\n\r\n", "hello world").find("hello world"));
  int before = gConfigured.load();
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/hello"}}, false, true);
  ASSERT_TRUE(Eventually([&] { return gConfigured.load() > before; }, strmtest::kWaitMs));
  // The open connection still serves, with the new rules.
  std::string answer = browser.Ask("GET /hello HTTP/1.1\r\nHost: p\r\n\r\n", "hello world");
  EXPECT_NE(std::string::npos, answer.find("hello world")) << answer;
  // The proxy ends the connection when its grace time (3 s from the reconfiguration) is over: its
  // timer and the thread may run late on a loaded machine, so the close is waited for up to the
  // grace time and the usual allowance for a step of the proxy on top of it.
  auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(browser.ClosedByPeer(kRestartGraceMs + strmtest::kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(1000));
  // The restarted listener serves the new rules (the old listening socket may still take a
  // connection while it closes).
  std::string last;
  EXPECT_TRUE(Eventually(
      [&] { return (last = Exchange(tcpPort_, "GET /other HTTP/1.1\r\nHost: p\r\n\r\n")).find("HTTP/1.1 404") == 0; },
      strmtest::kWaitMs))
      << last;
}

TEST_F(WebProxyTest, ADeletedListenerGoesWhenItsLastConnectionEnds) {
  Configure(1 | 4, {{1, WEB_PROXY_RULE_ANY, ""}});
  Browser browser(tcpPort_);
  ASSERT_NE(std::string::npos, browser.Ask("GET /hello HTTP/1.1\r\nHost: p\r\n\r\n", "hello world").find("hello world"));
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_DELETE_IND, 64);
  NET_S_PVD_WEB_PROXY_CONFIG config{1, 0, 0, 0, 0, 0, 0};
  KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  KerMessSend(m, proxy_);
  // The connection ends when its last request is over: closing it lets the listener go.
  std::string answer = browser.Ask("GET /hello HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n", "");
  EXPECT_NE(std::string::npos, answer.find("hello world")) << answer;
  EXPECT_TRUE(Eventually([&] { return !Listening(tcpPort_); }, strmtest::kWaitMs));
}

// The test's owner of web stream sessions: a NET_WEB_STREAM transport opened at the proxy thread,
// and the session thread.
class WebProxySessionTest : public WebProxyTest {
 protected:
  KER_T_HANDLE session_ = 0;
  void SetUp() override {
    WebProxyTest::SetUp();
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Handler = SessionHandler;
    d.Name = "TestSession";
    session_ = KerThreadCreate(&d);
    ASSERT_GT(session_, 0);
    gSession = session_;
    gBackendHeads = 0;
    gSessionGone = 0;
    gOwnerSeen = 0;
  }
  void TearDown() override {
    gSession = 0;
    WebProxyTest::TearDown();
  }
  flttest::TlsEp& OpenOwner() {
    flttest::TlsEp& owner = NewEp("Owner", [](KerMess** slot) { StrmReqBuildWebStream(slot); });
    StartEp(owner);
    Wait("Owner:enabled");
    return owner;
  }
};

TEST_F(WebProxySessionTest, AWebSocketForAStreamSessionRelaysFramesBothWaysUntilTheSessionIsGone) {
  OpenOwner();
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/ws", NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION}});
  std::string url = "ws://127.0.0.1:" + std::to_string(tcpPort_) + "/ws";
  const struct {
    const char* Row;
    const char* Script;
  } browsers[] = {{"python websockets", WS_BROWSER_SCRIPT}, {"headless chromium", WS_CHROMIUM_SCRIPT}};
  for (const auto& row : browsers) {
    SCOPED_TRACE(row.Row);
    if (std::string(row.Row) == "headless chromium" && access("/usr/bin/chromedriver", X_OK) != 0) {
      ADD_FAILURE() << "chromium-driver is not installed (scripts/install-deps)";
      continue;
    }
    gBackendHeads = 0;
    gOwnerSeen = 0;
    std::string out = sectest::TempDir() + "/ws_browser.out";
    // In a session of its own: a headless browser left behind keeps an inotify instance for ever.
    peertest::Child browser;
    browser.StartSession({"/usr/bin/python3", row.Script, url, out});
    EXPECT_TRUE(Eventually([&] { return sectest::ReadFile(out) == "ok\n"; }, 60000)) << sectest::ReadFile(out);
    EXPECT_NE(0, gOwnerSeen.load());
    // The session ends the exchange: the browser sees its connection close.
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kSessionEnd, 0), session_);
    // On a failure the count of the proxy's connections tells a close the proxy missed (the
    // browser's connection still held) from one the browser did not report (none left).
    EXPECT_TRUE(Eventually([&] { return sectest::ReadFile(out) == "ok\nclosed\n"; }, 30000))
        << sectest::ReadFile(out) << "connections of the proxy: " << WebProxyLiveConnections();
    // The backend's answer to the request (without the upgrade and without a body) went to the
    // session.
    EXPECT_EQ(1, gBackendHeads.load());
    EXPECT_EQ(0, browser.Stop(60000)) << "processes of the browser were left running";
  }
  std::string log = BackendLog();
  EXPECT_NE(std::string::npos, log.find("GET /ws ")) << log;
}

TEST_F(WebProxySessionTest, AnUploadBodyGoesToTheSessionWhichAnswersTheBrowser) {
  OpenOwner();
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/echo", NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION}});
  std::string dir = sectest::TempDir();
  ASSERT_EQ(0, sectest::Sh("head -c 2000000 /dev/urandom >up.bin"));
  std::string sent = sectest::ReadFile(dir + "/up.bin");
  std::string expected = "got " + std::to_string(sent.size()) + " " +
                         std::to_string(Checksum(14695981039346656037ull, sent));
  for (const char* coding : {"", "-H 'Transfer-Encoding: chunked' "}) {
    SCOPED_TRACE(coding);
    ASSERT_EQ(0, sectest::Sh(std::string("curl -s --max-time 30 ") + coding + "--data-binary @up.bin -o up.out " +
                             Url("/echo")));
    EXPECT_EQ(expected, sectest::ReadFile(dir + "/up.out"));
  }
  // The backend got the request without its body (it echoes bodies, and would wait for one).
  std::string log = BackendLog();
  EXPECT_NE(std::string::npos, log.find("POST /echo ")) << log;
}

TEST_F(WebProxySessionTest, AnUpgradeWithoutAnOwnerOrASessionGets400) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  Configure(1 | 4, {{1, WEB_PROXY_RULE_PATH_EXACT, "/ws", NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION}});
  EXPECT_EQ(0u, Exchange(tcpPort_, upgrade).find("HTTP/1.1 400")) << "no owner";
  OpenOwner();
  gSession = 0;
  EXPECT_EQ(0u, Exchange(tcpPort_, upgrade).find("HTTP/1.1 400")) << "the factory refuses";
}
