// The trace client against a viewer double on loopback: a host process run in a folder of its own
// (its QovPro.ini switches the client on and names the viewer's port), with the resource manager,
// "Dns" and "Sock" threads; the viewer is a plain socket in the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/ctrl/traceclient/TraceClient.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/typedict/KerTypedict.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

RmInitBlock g_rmInit{};
char g_rmName[64];

void StartThreads(void*) {
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &g_rmInit, g_rmName, "QovTest");
  KerThreadCreate(&d);
  NetDnsThreadDesc(&d);
  KerThreadCreate(&d);
  NetPvdSockThreadDesc(&d);
  KerThreadCreate(&d);
}

// The viewer's side of one connection: what arrived so far, read as the stream goes.
struct ViewerConn {
  int fd = -1;
  std::string in;
  size_t pos = 0;  // bytes of `in` already taken apart

  ~ViewerConn() {
    if (fd >= 0) close(fd);
  }
  // Reads until `want` bytes wait past pos, or the deadline; false on timeout or close.
  bool Need(size_t want, int ms = 20000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (in.size() - pos < want) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    return true;
  }
  bool Quiet(int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  std::string Line() {
    auto end = Clock::now() + std::chrono::seconds(20);
    size_t eol;
    while ((eol = in.find("\r\n", pos)) == std::string::npos && Clock::now() < end) Need(in.size() - pos + 1, 1000);
    if (eol == std::string::npos) return "";
    std::string line = in.substr(pos, eol - pos);
    pos = eol + 2;
    return line;
  }
  std::string Take(size_t n) {
    if (!Need(n)) return "";
    std::string s = in.substr(pos, n);
    pos += n;
    return s;
  }
  // The next record: its head and its data; false when none came in time.
  bool Record(KerTraceRecHead* head, std::string* data, int ms = 20000) {
    if (!Need(sizeof *head, ms)) return false;
    memcpy(head, in.data() + pos, sizeof *head);
    if (!Need(sizeof *head + head->Len, ms)) return false;
    *data = in.substr(pos + sizeof *head, head->Len);
    pos += sizeof *head + head->Len;
    return true;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
};

class TraceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrtraceclient-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "QovPro") << "";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (started_) {
      while (!KerProcessStop()) {
      }
      KerProcessCleanup();
    }
    KerProcessSetOptions({});
    close(listener_);
    fs::remove_all(dir_);
  }

  void Start(const std::string& extraTrace = "") {
    std::ofstream(dir_ / "QovPro.ini") << "[Trace]\r\nKerCoreLibTraceClientEnable=1\r\n"
                                       << "KerCoreLibTraceClientServerPort=" << port_ << "\r\nstore_in_file=0\r\n"
                                       << extraTrace;
    KerProcessOptions options;
    options.ProgramPath = (dir_ / "bin" / "QovPro").string();
    options.RegistryRoot = (dir_ / "registry").string();
    KerProcessSetOptions(options);
    KerServices services = *KerGetServices();
    services.TraceClientStart = KerTraceClientStart;
    KerSetServices(&services);
    KerStartParams params;
    KerStartParamsInit(&params);
    params.SchedulerThreads = 2;
    params.InitHook = RegisterProviderState;
    params.StartHook = StartThreads;
    ASSERT_NE(KerProcessStart(&params), nullptr);
    started_ = true;
  }

  // Waits for the server to connect.
  std::unique_ptr<ViewerConn> Accept(int ms = 30000) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return nullptr;
    auto c = std::make_unique<ViewerConn>();
    c->fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return c->fd >= 0 ? std::move(c) : nullptr;
  }

  // Reads records until one of the id carries `marker`; the ids seen on the way are kept.
  static bool RecordWith(ViewerConn* c, uint16_t traceId, const std::string& marker, std::vector<uint16_t>* seen) {
    KerTraceRecHead head;
    std::string data;
    while (c->Record(&head, &data)) {
      if (seen) seen->push_back(head.TraceId);
      if (head.TraceId == traceId && data.find(marker) != std::string::npos) return true;
    }
    return false;
  }

  std::string Slurp(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }

  fs::path dir_;
  int listener_ = -1;
  uint16_t port_ = 0;
  bool started_ = false;
};

TEST_F(TraceClientTest, TheViewerChoosesAndGetsTheDictionaryOrJustTheIntroAndRecords) {
  Start();
  auto v = Accept();
  ASSERT_TRUE(v);
  std::string desc = v->Line();
  EXPECT_EQ(desc.rfind("TRECS2," + std::string(KerTraceDictionarySum) + ",", 0), 0u) << desc;
  EXPECT_EQ(desc.substr(desc.size() - 7), ",LITTLE");
  // Any other first byte is ignored: nothing comes until the choice.
  v->Send("X");
  EXPECT_TRUE(v->Quiet(300));
  v->Send("D");
  std::string length = v->Take(4);
  ASSERT_EQ(length.size(), 4u);
  uint32_t n = uint32_t(uint8_t(length[0])) << 24 | uint32_t(uint8_t(length[1])) << 16 |
               uint32_t(uint8_t(length[2])) << 8 | uint8_t(length[3]);
  EXPECT_EQ(n, KerTraceDictionaryLength);
  EXPECT_EQ(v->Take(n), std::string(KerTraceDictionary, KerTraceDictionaryLength));
  // The intro comes first, then cached and live records.
  KerTraceRecHead head;
  std::string data;
  ASSERT_TRUE(v->Record(&head, &data));
  EXPECT_EQ(head.TraceId, KER_TRACE_TRACE_DESC);
  EXPECT_EQ(data.substr(0, desc.size()), desc);
  KerTraceIdsApply("Head:EnableAll", nullptr);
  KerTraceWriteBytes("live marker", 11);
  EXPECT_TRUE(RecordWith(v.get(), KER_TRACE_LOG, "live marker", nullptr));

  // A viewer that goes away is replaced by a new connection that starts over.
  v.reset();
  auto again = Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Line(), desc);
  again->Send("A");  // no dictionary this time
  ASSERT_TRUE(again->Record(&head, &data));
  EXPECT_EQ(head.TraceId, KER_TRACE_TRACE_DESC);
  // The cache is replayed: the record written for the first viewer comes again.
  EXPECT_TRUE(RecordWith(again.get(), KER_TRACE_LOG, "live marker", nullptr));
}

TEST_F(TraceClientTest, TraceIdLinesSwitchIdsOnlyAfterTheChoiceChunk) {
  Start();
  auto v = Accept();
  ASSERT_TRUE(v);
  v->Line();
  const std::string line = std::string("TRACEIDS:Head:DisableAll LOG") + '\0';
  // In the chunk of the choice the line is discarded.
  v->Send("A" + line);
  KerTraceRecHead head;
  std::string data;
  ASSERT_TRUE(v->Record(&head, &data));
  fs::path ids = dir_ / "TraceIds.txt";
  KerTraceIdsApply("Head:EnableAll", nullptr);
  // Other lines are ignored; a TRACEIDS line split over two chunks switches the ids and is saved.
  v->Send(std::string("hello") + '\0' + "TRACEIDS:Head:Disa");
  v->Send(std::string("bleAll LOG") + '\0');
  // The text is written to the file before the ids switch: wait for both.
  auto switched = [&](uint32_t on, uint32_t off, const char* text) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!(KerTraceIsOn(on) && !KerTraceIsOn(off) && Slurp(ids) == text) && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  switched(KER_TRACE_LOG, KER_TRACE_MESSAGE, "Head:DisableAll LOG");
  EXPECT_EQ(Slurp(ids), "Head:DisableAll LOG");
  EXPECT_TRUE(KerTraceIsOn(KER_TRACE_LOG));
  EXPECT_FALSE(KerTraceIsOn(KER_TRACE_MESSAGE));
  // A line cut after 20000 bytes: the rest begins the next line, which then carries the switch.
  v->Send(std::string(20000, 'x') + "TRACEIDS:Head:DisableAll MESSAGE" + '\0');
  switched(KER_TRACE_MESSAGE, KER_TRACE_LOG, "Head:DisableAll MESSAGE");
  EXPECT_EQ(Slurp(ids), "Head:DisableAll MESSAGE");
  EXPECT_TRUE(KerTraceIsOn(KER_TRACE_MESSAGE));
  EXPECT_FALSE(KerTraceIsOn(KER_TRACE_LOG));
}

TEST_F(TraceClientTest, ASlowViewerIsToldWhatTheCacheDropped) {
  Start("cache_size=200000\r\n");
  auto v = Accept();
  ASSERT_TRUE(v);
  v->Line();
  v->Send("A");
  KerTraceIdsApply("Head:EnableAll", nullptr);
  // The viewer reads nothing while far more than the cache holds is written.
  std::string filler(1000, 'f');
  for (int i = 0; i < 40000; ++i) KerTraceWriteBytes(filler.data(), uint32_t(filler.size()));
  KerTraceWriteBytes("after the flood", 15);
  std::vector<uint16_t> seen;
  EXPECT_TRUE(RecordWith(v.get(), KER_TRACE_LOG, "after the flood", &seen));
  EXPECT_NE(std::find(seen.begin(), seen.end(), KER_TRACE_LOST), seen.end());
}

}  // namespace
