// The FFmpeg elements on the media manager thread, opened by a user through the resource manager:
// the network source against real servers on loopback (python's http.server, a TLS server with a
// self-signed certificate, tinyproxy, a socket that never answers), the file source's SEEK and
// positions, and open/close cycles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/net/net/NetMess.h"

namespace strmtest {
namespace {

namespace fs = std::filesystem;

int Sh(const std::string& command) {
  int st = system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Connects(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // With nobody listening, a connect from an ephemeral port equal to the target succeeds onto the
  // socket itself: that is no server.
  sockaddr_in local{};
  socklen_t n = sizeof local;
  if (ok && getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.sin_port == a.sin_port) ok = false;
  close(s);
  return ok;
}

// A server process in a process group of its own, stopped with its children at the end.
struct Server {
  pid_t pid = -1;
  // port 0: a client that listens nowhere, not waited for.
  bool Start(const std::string& command, int port) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (port == 0) return pid > 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (Connects(port)) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      poll(nullptr, 0, 20);  // the server is still starting: look again shortly
    }
    return false;
  }
  bool Running() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    return pid > 0;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Server() { Stop(); }
};

// The user of one element: builds its request, records what its transport reports.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  EventLog* log = nullptr;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    // Only while the media manager's providers are still being registered at the resource manager.
    ops.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
    ops.Enabled = [](StrmClient* c) {
      Of(c)->log->Add("enabled");
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      Of(c)->log->Add("error " + std::to_string(c->Result.Id) + " " + std::to_string(c->Result.Type) + " " +
                      std::to_string(c->Result.TypeSpecificId));
      return 0;
    };
    ops.Closed = [](StrmClient* c) {
      Of(c)->log->Add("closed");
      return 0;
    };
    ops.Stopped = [](StrmClient* c) {
      Of(c)->log->Add("stopped");
      return 0;
    };
    ops.Control = [](StrmClient* c, KerMess* m) {
      if (auto* ms = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_MEDIA_POSITION, 4)))
        Of(c)->log->Add("position " + std::to_string(*ms));
      else if (KerMessFindIe(m, CDRI3_IE_PVD_TRANS_RX_EMPTY))
        Of(c)->log->Add("rx-empty");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

// A receiving end that counts what it gets, and holds its acknowledgements while g_hold is set.
std::atomic<uint64_t> g_received{0};
std::atomic<uint64_t> g_messages{0};
std::atomic<bool> g_hold{false};
uint32_t g_held = 0;  // sink thread only
std::mutex g_bytesLock;
std::string g_bytes;  // what arrived, kept while g_keep is set
std::atomic<bool> g_keep{false};
int CountData(StrmDataPath* p, KerMess* m) {
  uint32_t n = StrmDataCount(m);
  if (g_keep) {
    std::string got(n, '\0');
    StrmDataPeek(m, got.data(), n);
    std::lock_guard<std::mutex> l(g_bytesLock);
    g_bytes += got;
  }
  g_received += n;
  ++g_messages;
  if (g_hold) {
    g_held += n;
    return 0;
  }
  StrmDataPathTxAckSend(p, int32_t(n + g_held));
  g_held = 0;
  return 0;
}

void* AddTransConfig(KerMess** slot, int32_t type) {
  StrmReqInit(slot, type, 1024);
  void* env = nullptr;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
  return env;
}

void NetSourceRequest(KerMess** slot, const std::string& url, int32_t proxyId = 0) {
  void* env = AddTransConfig(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT);
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG)));
  c->Protocol = url.rfind("https:", 0) == 0 ? MEDIA_E_SOURCE_PROTOCOL_HTTPS : MEDIA_E_SOURCE_PROTOCOL_HTTP;
  c->OutboundProxyId = proxyId;
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_URL, KerStrSliceOf(url.c_str(), uint32_t(url.size())));
}

void FileSourceRequest(KerMess** slot, const std::string& path, int32_t infoMs) {
  void* env = AddTransConfig(slot, CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE);
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG)));
  c->Flags = CDRI3_B_MEDIA_AUDIO_FILE_SOURCE_FLAGS_AUTO_RUN;
  c->PositionInfoTime = infoMs;
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_PATH, KerStrSliceOf(path.c_str(), uint32_t(path.size())));
}

class FfmpegElement : public StrmTest {
 protected:
  KER_T_HANDLE mng_ = 0;
  Runner net_, user_;
  EventLog log_;
  End sink_, source_;
  std::vector<std::unique_ptr<User>> users_;  // every element opened; the last is element()
  fs::path dir_;
  // What the NET service answers to proxy look-ups: {Id, Type, Port, host}.
  NET_S_PROXY_INFO proxy_{0, 0, 0};
  std::string proxyHost_;
  bool withCodecBlock_ = false;  // the G.711 and Opus block beside this one, as the server runs them

  void SetUp() override {
    StrmTest::SetUp();
    g_received = 0;
    g_messages = 0;
    g_hold = false;
    g_held = 0;
    g_keep = false;
    g_bytes.clear();
    char tmpl[] = "/tmp/zr-ffmpeg-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    net_.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ) {
        KerMess* a = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
        NET_S_PROXY_INFO* info = NetMessAddProxyInfo(&a, proxy_.Id, proxyHost_.c_str(), -1);
        info->Type = proxy_.Type;
        info->Port = proxy_.Port;
        KerMessSendFrom(a, m->SrcHandle, net_.handle);
        return 0;
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(net_.Start("Net"), 0);
    net_.Run([] {
      KerServeTypeId(MEDIA_MNG_NET_TYPE, 1);
      KerSetReady(1);
    });
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaFfmpegMngBlock();
    if (withCodecBlock_) init.Blocks[init.BlockCount++] = MediaCodecMngBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    mng_ = KerThreadCreate(&d);
    ASSERT_GT(mng_, 0);
    ASSERT_GT(user_.Start("User"), 0);
  }
  void TearDown() override {
    StrmTest::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path Path(const std::string& name) { return dir_ / name; }
  // A radio that sends its head and the seconds of audio at once, then nothing more; the URL to open.
  // Plain frames, as a radio sends them: no tags or header frame that would make the demuxer seek.
  std::string StartStallingRadio(Server* radio, int seconds) {
    fs::path mp3 = Path("radio.mp3");
    EXPECT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=" +
                    std::to_string(seconds) + ":sample_rate=44100 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 "
                    "-id3v2_version 0 " + mp3.string()));
    int port = zrtest::FreeLoopbackPort();
    std::ofstream(Path("stall.py")) << "import socket, sys, threading, time\n"
                                       "def serve(c):\n"
                                       "  if c.recv(4096):\n"
                                       "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Type: audio/mpeg\\r\\n\\r\\n' + "
                                       "open(sys.argv[2], 'rb').read())\n"
                                       "  time.sleep(3600)\n"
                                       "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                       "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4)\n"
                                       "while True:\n"
                                       "  threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()\n";
    EXPECT_TRUE(radio->Start("exec python3 " + Path("stall.py").string() + " " + std::to_string(port) + " " +
                                mp3.string() + " >/dev/null 2>&1",
                            port));
    return "http://127.0.0.1:" + std::to_string(port) + "/radio";
  }
  fs::path Fixture(const std::string& name, int seconds) {
    fs::path p = Path(name);
    EXPECT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=" +
                    std::to_string(seconds) + ":sample_rate=44100 -ac 2 -c:a libmp3lame -b:a 128k " + p.string()));
    return p;
  }

  // Opens the element with the request and, once enabled, links the counting end to it.
  User& element() { return *users_.back(); }
  void ClearLog() {
    std::lock_guard<std::mutex> l(log_.mu);
    log_.events.clear();
  }
  void Open(std::function<void(KerMess**)> build, bool link = true) {
    users_.push_back(std::make_unique<User>());
    User* u = users_.back().get();
    u->build = std::move(build);
    u->log = &log_;
    user_.Run([this, u] {
      u->Init(rm_);
      StrmClientStart(&u->c);
    });
    if (!link) return;
    ASSERT_TRUE(log_.WaitFor("enabled")) << log_.Joined();
    sink_.Start("Sink", &log_);
    sink_.thread.Run([this] { sink_.ops.TxData = CountData; });
    ASSERT_EQ(1, LinkEnd(sink_, element().c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
    sink_.EnableAndActivate();
  }
  // The first error the user heard of ("" when none came in time).
  std::string FirstError(int ms = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& e : log_.Snapshot())
        if (e.rfind("error", 0) == 0) return e;
      if (std::chrono::steady_clock::now() > end) return "";
      std::unique_lock<std::mutex> l(log_.mu);
      log_.cv.wait_for(l, std::chrono::milliseconds(50));
    }
  }
};

TEST_F(FfmpegElement, NetworkSourceDecodesAnHttpStreamDirectlyAndThroughAProxy) {
  fs::path mp3 = Fixture("x.mp3", 3);
  int port = zrtest::FreeLoopbackPort();
  Server http;
  ASSERT_TRUE(http.Start("exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) + " --directory " +
                             dir_.string() + " >" + Path("http.log").string() + " 2>&1",
                         port));
  int proxyPort = zrtest::FreeLoopbackPort();
  std::ofstream(Path("tinyproxy.conf")) << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
                                        << Path("proxy.log").string() << "\"\nLogLevel Info\nMaxClients 10\n";
  Server proxy;
  ASSERT_TRUE(proxy.Start("exec tinyproxy -d -c " + Path("tinyproxy.conf").string() + " 2>/dev/null", proxyPort));
  proxy_ = NET_S_PROXY_INFO{1, NET_E_PROXY_TYPE_HTTP, proxyPort};
  proxyHost_ = "127.0.0.1";
  Open([port](KerMess** slot) { NetSourceRequest(slot, "http://127.0.0.1:" + std::to_string(port) + "/x.mp3", 1); });
  ASSERT_TRUE(log_.WaitFor("rx-empty")) << log_.Joined();
  // 3 s of 44.1 kHz stereo float, less the decoder's priming.
  EXPECT_GT(g_received.load(), uint64_t(44100) * 8 * 29 / 10);
  EXPECT_EQ(0, Sh("grep -q 'x.mp3' " + Path("proxy.log").string())) << "the request went via the proxy";
}

TEST_F(FfmpegElement, NetworkSourceDecodesAnIcecastMount) {
  if (Sh("command -v icecast2 >/dev/null") != 0) GTEST_SKIP() << "icecast2 not installed";
  fs::path mp3 = Fixture("x.mp3", 3);
  // icecast2 refuses to run as root: it changes to nobody, who must write its logs here.
  fs::permissions(dir_, fs::perms::all);
  Server icecast, feed;
  int port = 0;
  auto startServer = [&] {
    port = zrtest::FreeLoopbackPort();
    std::ofstream(Path("icecast.xml"))
        << "<icecast><limits><clients>4</clients><sources>1</sources></limits>"
           "<authentication><source-password>sourcepw</source-password><admin-user>admin</admin-user>"
           "<admin-password>adminpw</admin-password></authentication><hostname>127.0.0.1</hostname>"
           "<listen-socket><port>" << port << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << dir_.string() << "</logdir>"
           "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
           "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>"
           "<security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner>"
           "</security></icecast>";
    return icecast.Start("exec icecast2 -c " + Path("icecast.xml").string() + " >/dev/null 2>&1", port);
  };
  ASSERT_TRUE(startServer());
  auto mountOf = [&] { return "http://127.0.0.1:" + std::to_string(port) + "/radio.mp3"; };
  // The mount exists once the feed is connected (each look is bounded by curl's own time limit); a
  // feed that came before the server took sources is started again. The port was free when picked
  // but another process on a busy machine may take it first: a server that could not listen has
  // ended, and starts again on another port.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Sh("test \"$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 " + mountOf() + ")\" = 200") != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the mount did not come up";
    if (!icecast.Running()) {
      feed.Stop();  // it fed the server that ended
      ASSERT_TRUE(startServer());
    }
    if (!feed.Running()) {
      ASSERT_TRUE(feed.Start("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i " + mp3.string() +
                                 " -c copy -content_type audio/mpeg -f mp3 icecast://source:sourcepw@127.0.0.1:" +
                                 std::to_string(port) + "/radio.mp3",
                             0));
    }
  }
  std::string mount = mountOf();
  Open([mount](KerMess** slot) { NetSourceRequest(slot, mount); });
  // One second of 44.1 kHz stereo float decoded from the live mount.
  end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() < uint64_t(44100) * 8 && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 20);
  EXPECT_GE(g_received.load(), uint64_t(44100) * 8) << log_.Joined();
  EXPECT_EQ("", FirstError(0));
  user_.Run([this] { StrmClientStopHard(&element().c); });
}

TEST_F(FfmpegElement, NetworkSourceRefusesWhatItMustNotOpen) {
  fs::path mp3 = Fixture("x.mp3", 1);
  int port = zrtest::FreeLoopbackPort();
  Server http;
  ASSERT_TRUE(http.Start("exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) + " --directory " +
                             dir_.string() + " >/dev/null 2>&1",
                         port));
  // A TLS server whose certificate no authority signed.
  ASSERT_EQ(0, Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                  Path("key.pem").string() + " -out " + Path("cert.pem").string() + " >/dev/null 2>&1"));
  int tlsPort = zrtest::FreeLoopbackPort();
  std::ofstream(Path("tls.py")) << "import http.server, ssl, sys, os\n"
                                   "os.chdir(sys.argv[2])\n"
                                   "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), "
                                   "http.server.SimpleHTTPRequestHandler)\n"
                                   "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                   "c.load_cert_chain('cert.pem', 'key.pem')\n"
                                   "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
                                   "s.serve_forever()\n";
  Server tls;
  ASSERT_TRUE(tls.Start("exec python3 " + Path("tls.py").string() + " " + std::to_string(tlsPort) + " " +
                            dir_.string() + " >/dev/null 2>&1",
                        tlsPort));
  // An HLS playlist on the web server whose segment is a local file.
  std::ofstream(Path("list.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nfile://" << mp3.string()
                                   << "\n#EXT-X-ENDLIST\n";
  struct Case {
    const char* name;
    std::string url;
    NET_S_PROXY_INFO proxy;
    const char* error;
  } cases[] = {
      {"a local file", "file://" + mp3.string(), {0, 0, 0}, "error 29 42 17"},
      {"a self-signed https server", "https://127.0.0.1:" + std::to_string(tlsPort) + "/x.mp3", {0, 0, 0},
       "error 29 42 17"},
      {"a playlist naming a local file", "http://127.0.0.1:" + std::to_string(port) + "/list.m3u8", {0, 0, 0},
       "error 29 42 17"},
      {"a SOCKS proxy", "http://127.0.0.1:" + std::to_string(port) + "/x.mp3", {1, NET_E_PROXY_TYPE_SOCKS5, 1080},
       "error 29 42 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_ = c.proxy;
    proxyHost_ = "127.0.0.1";
    std::string url = c.url;
    int32_t proxyId = c.proxy.Id;
    Open([url, proxyId](KerMess** slot) { NetSourceRequest(slot, url, proxyId); }, false);
    EXPECT_EQ(c.error, FirstError()) << log_.Joined();
    user_.Run([this] { StrmClientStop(&element().c); });
    ASSERT_TRUE(log_.WaitFor("stopped")) << log_.Joined();
    ClearLog();
  }
  EXPECT_EQ(0u, g_received.load());
}

TEST_F(FfmpegElement, CloseDuringAHangingOpenReturnsAtOnce) {
  // A server that accepts connections (the kernel's backlog) and never answers.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(s, 8));
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/radio";
  Open([url](KerMess** slot) { NetSourceRequest(slot, url); }, false);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, kWaitMs)) << "the source connects: " << log_.Joined();
  int conn = accept(s, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The user goes away: the element is aborted while FFmpeg waits for the answer, and its
  // connection closes.
  auto start = std::chrono::steady_clock::now();
  user_.Run([this] { StrmClientStopHard(&element().c); });
  pollfd c{conn, POLLIN, 0};
  ASSERT_EQ(1, poll(&c, 1, kWaitMs));
  char buf[4096];
  ssize_t got;
  while ((got = read(conn, buf, sizeof buf)) > 0) {  // the request, then the end
  }
  EXPECT_EQ(0, got) << "the connection is closed";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 1000);
  close(conn);
  close(s);
}

TEST_F(FfmpegElement, CloseDuringABlockingReadReturnsAtOnce) {
  Server radio;
  std::string url = StartStallingRadio(&radio, 10);  // more than the stream probe reads
  Open([url](KerMess** slot) { NetSourceRequest(slot, url); });
  // Everything sent is decoded; the source then waits in its read.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() < uint64_t(44100) * 8 && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 20);
  ASSERT_GE(g_received.load(), uint64_t(44100) * 8) << log_.Joined();
  auto start = std::chrono::steady_clock::now();
  user_.Run([this] { StrmClientStop(&element().c); });
  ASSERT_TRUE(log_.WaitFor("stopped")) << log_.Joined();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 1000) << log_.Joined();
}

// Frames that arrive together go out together: a burst of 15 s of audio reaches the receiver in
// well under one message per frame (574 of them), and nothing decoded stays held back while the
// input waits for a server that has gone silent.
TEST_F(FfmpegElement, NetworkSourceGathersABurstAndHoldsNothingWhileTheServerIsSilent) {
  Server radio;
  std::string url = StartStallingRadio(&radio, 15);
  Open([url](KerMess** slot) { NetSourceRequest(slot, url); });
  // 44.1 kHz stereo float: 352800 bytes a second. The server sent the whole file and then waits,
  // so all of it decodes (the encoder's delay makes it a little more than 15 s) while the input
  // waits in its next read: audio held back until more bytes come would never arrive here.
  uint64_t second = 44100 * 8;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() < 15 * second && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 20);
  EXPECT_GE(g_received.load(), 15 * second) << log_.Joined();
  EXPECT_LT(g_messages.load(), 574u / 2) << g_received.load();
}

TEST_F(FfmpegElement, SeekLandsOnTheTargetAndPositionsFollowEachSecond) {
  fs::path mp3 = Fixture("long.mp3", 40);
  g_hold = true;  // the source stops after one window
  Open([mp3](KerMess** slot) { FileSourceRequest(slot, mp3.string(), 1000); });
  ASSERT_TRUE(log_.WaitFor("position 26")) << log_.Joined();  // the first packet's end
  KerMess* m = StrmNewControlReq(64);
  CDRI3_S_MEDIA_CTRL_COMMAND seek{MEDIA_E_CTRL_COMMAND_SEEK, 30000};
  KerMessAddIe(&m, &seek, CDRI3_IE_MEDIA_CTRL_COMMAND, sizeof seek);
  user_.Run([this, m] { StrmClientSendToProvider(&element().c, m); });
  sink_.RunOnObject([this] {  // on the sink's own turn, where its data arrives
    g_hold = false;
    StrmDataPathTxAckSend(&sink_.path, int32_t(g_held));
    g_held = 0;
  });
  ASSERT_TRUE(log_.WaitFor("rx-empty", 1, 30000)) << log_.Joined();
  std::vector<int> positions;
  for (const std::string& e : log_.Snapshot())
    if (e.rfind("position ", 0) == 0) positions.push_back(std::stoi(e.substr(9)));
  // The seek lands within one MP3 frame (26 ms).
  auto at = std::find_if(positions.begin(), positions.end(), [](int p) { return p >= 29000; });
  ASSERT_NE(at, positions.end()) << log_.Joined();
  EXPECT_NEAR(*at, 30000, 27) << log_.Joined();
  // From there one report per second of stream time, and the last at the end.
  for (auto next = at + 1; next + 1 < positions.end(); ++next) EXPECT_NEAR(*next - *(next - 1), 1000, 30);
  EXPECT_GE(positions.back(), 39900);
}

// MP2 frames of a stream made by the CLI, one string per frame.
std::vector<std::string> Mp2Frames(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> frames;
  for (size_t at = 0; at + 4 <= b.size();) {
    uint32_t word = uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
                    uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
    MpegAudioHeader h;
    if (!MpegAudioHeaderDecode(&h, word) || h.FrameBytes <= 0) {
      ++at;
      continue;
    }
    frames.push_back(b.substr(at, size_t(h.FrameBytes)));
    at += size_t(h.FrameBytes);
  }
  return frames;
}

TEST_F(FfmpegElement, Mp2DecoderSynchronizesAfterResyncAndConcealsLostAudio) {
  fs::path mp2 = Path("x.mp2"), pcm = Path("x.raw");
  ASSERT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 "
                  "-ac 2 -c:a mp2 -b:a 128k -f mp2 " + mp2.string()));
  ASSERT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -i " + mp2.string() + " -f s16le " + pcm.string()));
  std::vector<std::string> frames = Mp2Frames(mp2);
  ASSERT_GE(frames.size(), 30u);
  g_keep = true;
  Open([](KerMess** slot) {
    StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP2, 1024);
    void* env = nullptr;
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_TX;
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG)));
    c->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
    c->Flags = CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_SYNCHRONIZE;
  });
  End& source = source_;
  source.Start("Source", &log_);
  ASSERT_EQ(1, LinkEnd(source, element().c.Obj.Identity.Handle, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_TX));
  source.EnableAndActivate();
  auto send = [&source](const std::string& bytes, const MEDIA_S_STREAM_REPORT* report = nullptr) {
    source.RunOnObject([&] {
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&source.path, &data, uint32_t(bytes.size()), 64);
      if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
      if (report) KerMessAddIe(&m, report, MEDIA_IE_STREAM_REPORT, sizeof *report);
      StrmDataPathRxSend(&source.path, m, STRM_TRACE_NONE);
    });
  };
  const std::string junk(37, '\x55');
  MEDIA_S_STREAM_REPORT resync{MEDIA_E_STREAM_REPORT_EVENT_RESYNC, 0, 0};
  MEDIA_S_STREAM_REPORT lost{MEDIA_E_STREAM_REPORT_EVENT_LOST, 0, 480};
  send(junk + frames[0]);  // bytes before the first header are dropped (SYNCHRONIZE)
  for (int i = 1; i < 10; ++i) send(frames[size_t(i)]);
  send("", &resync);
  send(junk + frames[10]);  // and again after a RESYNC
  for (int i = 11; i < 20; ++i) send(frames[size_t(i)]);
  send("", &lost);  // 480 frames of silence in its place
  for (int i = 20; i < 30; ++i) send(frames[size_t(i)]);
  const uint64_t frameBytes = 1152 * 4, total = 30 * frameBytes + 480 * 4;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() < total && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 10);
  ASSERT_EQ(total, g_received.load()) << log_.Joined();
  std::string want;
  {
    std::ifstream in(pcm, std::ios::binary);
    want.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::lock_guard<std::mutex> l(g_bytesLock);
  // The first ten frames as the CLI decodes them (within one step).
  int maxDiff = 0;
  for (size_t i = 0; i + 1 < 10 * frameBytes; i += 2) {
    int16_t a, b;
    memcpy(&a, g_bytes.data() + i, 2);
    memcpy(&b, want.data() + i, 2);
    maxDiff = std::max(maxDiff, std::abs(a - b));
  }
  EXPECT_LE(maxDiff, 1);
  EXPECT_EQ(std::string(480 * 4, '\0'), g_bytes.substr(20 * frameBytes, 480 * 4)) << "silence for the lost audio";
}

TEST_F(FfmpegElement, VorbisDecoderTakesItsSetupHeadersFromTheRequest) {
  fs::path ogg = Path("x.ogg"), pcm = Path("x.raw");
  ASSERT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 "
                  "-ac 2 -c:a libvorbis -q:a 5 " + ogg.string()));
  ASSERT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -i " + ogg.string() + " -f s16le " + pcm.string()));
  // The headers and packets as the Ogg demuxer gives them.
  AVFormatContext* in = nullptr;
  ASSERT_EQ(0, avformat_open_input(&in, ogg.c_str(), nullptr, nullptr));
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  std::string headers(reinterpret_cast<const char*>(in->streams[0]->codecpar->extradata),
                      size_t(in->streams[0]->codecpar->extradata_size));
  std::vector<std::string> packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    packets.emplace_back(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  ASSERT_GT(packets.size(), 50u);
  g_keep = true;
  Open([headers](KerMess** slot) {
    StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_VORBIS, 1024 + uint32_t(headers.size()));
    void* env = nullptr;
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_TX;
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_VORBIS_DECODER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_AUDIO_VORBIS_DECODER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_VORBIS_DECODER_CONFIG)));
    c->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 44100};
    void* h = StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_VORBIS_DECODER_HEADERS, uint32_t(headers.size()));
    memcpy(h, headers.data(), headers.size());
  });
  End& source = source_;
  source.Start("Source", &log_);
  ASSERT_EQ(1, LinkEnd(source, element().c.Obj.Identity.Handle, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_TX));
  source.EnableAndActivate();
  for (const std::string& p : packets)
    source.RunOnObject([&] {
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(&source.path, &data, uint32_t(p.size()), 0);
      memcpy(data, p.data(), p.size());
      StrmDataPathRxSend(&source.path, m, STRM_TRACE_NONE);
    });
  std::string want;
  {
    std::ifstream f(pcm, std::ios::binary);
    want.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // All but the decoder's held-back tail arrives.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() + 16384 < want.size() && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 10);
  ASSERT_GE(g_received.load() + 16384, want.size()) << log_.Joined();
  EXPECT_EQ("", FirstError(0));
  std::lock_guard<std::mutex> l(g_bytesLock);
  // Aligned on the CLI's decode (which drops the stream's priming), within one step.
  auto sample = [](const std::string& b, size_t i) {
    int16_t v;
    memcpy(&v, b.data() + 2 * i, 2);
    return int(v);
  };
  size_t got = g_bytes.size() / 2, ref = want.size() / 2;
  int best = INT32_MAX;
  for (size_t lag = 0; lag < 8192 && lag < got; lag += 2) {
    int worst = 0;
    for (size_t i = 0; i < 20000 && i + lag < got && i < ref; ++i) worst = std::max(worst, std::abs(sample(g_bytes, i + lag) - sample(want, i)));
    best = std::min(best, worst);
  }
  EXPECT_LE(best, 1);
}

// A clocked source sends one period's bytes per tick and no more: with a period of 5 s, RUN sends
// 5 s of 48 kHz S16 stereo (960000 bytes, as 20 ms gives 3840) and the next tick is far off.
TEST_F(FfmpegElement, ClockedSourceSendsOnePeriodPerTick) {
  fs::path flac = Path("x.flac");
  ASSERT_EQ(0, Sh("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:duration=8:sample_rate=48000 "
                  "-ac 2 -c:a flac " + flac.string()));
  Open([flac](KerMess** slot) {
    FileSourceRequest(slot, flac.string(), 0);
    auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG*>(
        StrmReqFindConfig(slot, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG));
    c->ClockMode = MEDIA_E_CLOCK_MODE_SYNC;
    c->Periodicity = 5000;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_received.load() < 960000 && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 5);
  EXPECT_EQ(960000u, g_received.load());
}

TEST_F(FfmpegElement, OpenCloseCyclesEndEveryWorker) {
  fs::path mp3 = Fixture("x.mp3", 1);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ClearLog();
    Open([mp3](KerMess** slot) { FileSourceRequest(slot, mp3.string(), 0); }, false);
    ASSERT_TRUE(log_.WaitFor("enabled")) << log_.Joined();
    user_.Run([this] { StrmClientStop(&element().c); });
    ASSERT_TRUE(log_.WaitFor("stopped")) << log_.Joined();
  }
}

// The server's media manager holds this block and the codec block: a request by the generic codec
// type (what the switch's SDP channels send) reaches the G.711 element the codec block serves.
// Refused, a call's two legs of different G.711 laws had no transcoder and carried no RTP.
class FfmpegBesideCodecs : public FfmpegElement {
 protected:
  FfmpegBesideCodecs() { withCodecBlock_ = true; }
};

TEST_F(FfmpegBesideCodecs, TheGenericCodecTypeOpensTheG711ElementOfTheCodecBlock) {
  static const MEDIA_S_AUDIO_FORMAT kS16Mono8k{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO,
                                               8000};
  for (int32_t coding : {MEDIA_E_AUDIO_CODING_G711_ALAW, MEDIA_E_AUDIO_CODING_G711_ULAW}) {
    ClearLog();
    Open([coding](KerMess** slot) { StrmReqBuildCodec(slot, coding, &kS16Mono8k); }, false);
    EXPECT_TRUE(log_.WaitFor("enabled")) << coding << ": " << log_.Joined();
  }
}

}  // namespace
}  // namespace strmtest
