// The "Ptp" thread end to end between two network namespaces joined by a veth pair: a node process
// in each, the real socket provider with software time stamps below them, the peer node's clock
// half a second ahead; in the slave's namespace a plain socket listens to the group and forges
// messages. The bridge fallback and the bridge responder run in one process without a network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

// Before the kernel fixture: it declares the trace check the trace header defines inline.
#include "zrlib/core/trace/KerTrace.h"

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetBytes.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPtpExchange.h"
#include "zrlib/net/net/NetPtpThread.h"
#include "zrlib/net/net/NetPtpWire.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::Runner;
using Clock = std::chrono::steady_clock;

const char kMasterIp[] = "10.78.0.1";
const char kSlaveIp[] = "10.78.0.2";
const char kGroup[] = "224.0.1.129";
const NET_S_PTP_PORT_IDENTITY kMaster{0xA0A0A0A0A0A0A0A0ull, 1};
const NET_S_PTP_PORT_IDENTITY kSlave{0xB0B0B0B0B0B0B0B0ull, 1};
const NET_S_PTP_PORT_IDENTITY kAnyPeer{~0ull, -1};
constexpr int64_t kAhead = 5000000;  // the peer node's clock: half a second ahead (100-ns units)
constexpr int64_t kMs = 10000;

int Shell(const std::string& cmd) {
  return system((cmd + " >/dev/null 2>&1").c_str());
}

// A socket on the group at port, joined on the slave's end (bound to the group address, so that
// datagrams sent to the slave's own address reach the slave alone), or a sender (port 0).
int GroupSocket(uint16_t port, const char* joinOn) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (port) inet_pton(AF_INET, kGroup, &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ip_mreq r{};
  inet_pton(AF_INET, kGroup, &r.imr_multiaddr);
  inet_pton(AF_INET, joinOn, &r.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &r.imr_interface, sizeof r.imr_interface);
  int zero = 0;  // only its own membership: each message once, as it arrives at the slave's end
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  return fd;
}

struct Seen {
  std::string bytes;
  std::string from;
  std::chrono::nanoseconds at;  // the system's receive stamp (CLOCK_REALTIME), not when the test read it
};

// Reads what the group carries on the two ports until stop is set.
struct Listener {
  int event = Stamped(GroupSocket(319, kSlaveIp)), general = Stamped(GroupSocket(320, kSlaveIp));
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<bool> stop{false};
  std::thread thread{[this] { Run(); }};
  // Arrival times from the system: a loaded machine may be late to run this thread.
  static int Stamped(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
  }
  void Run() {
    while (!stop) {
      pollfd p[2] = {{event, POLLIN, 0}, {general, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        char buf[256];
        sockaddr_in from{};
        iovec v{buf, sizeof buf};
        alignas(cmsghdr) char control[128];
        msghdr h{};
        h.msg_name = &from;
        h.msg_namelen = sizeof from;
        h.msg_iov = &v;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t r = recvmsg(q.fd, &h, 0);
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) memcpy(&at, CMSG_DATA(c), sizeof at);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({std::string(buf, size_t(std::max<ssize_t>(r, 0))), text,
                        std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)});
      }
    }
  }
  // Messages of the PTP type (first nibble) from one address.
  std::vector<Seen> Of(int type, const char* from) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Seen> out;
    for (auto& s : seen)
      if (!s.bytes.empty() && (s.bytes[0] & 0x0F) == type && s.from == from) out.push_back(s);
    return out;
  }
  ~Listener() {
    stop = true;
    thread.join();
    close(event);
    close(general);
  }
};

// A port of one of the tests: master (sends Syncs), slave of peer (when peer is not kAnyPeer) or,
// with neither, a port that only answers. No bind address: a port without transports.
KerMess* PortUpdate(const NET_S_PTP_PORT_IDENTITY& own, bool master, const NET_S_PTP_PORT_IDENTITY& peer,
                    const char* peerIp, const char* bindIp, KER_T_HANDLE bridgePeer = 0) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_UPDATE_IND, 512);
  KerMessAddIe(&m, &own, NET_IE_PTP_PORT_IDENTITY, sizeof own);
  NET_S_PTP_PORT_CONFIG c{};
  c.MasterCapability = master;
  c.SlaveCapability = peer.PortNumber != -1;
  c.Ieee1588 = 1;
  c.SyncPeriod = 1000;
  c.DelayPeriod = 1000;
  c.ResponseTime = 500;
  c.EventPort = 319;
  c.GeneralPort = 320;
  c.McastGroup = FakeNet::Ip(kGroup);
  c.PeerIdentity = peer;
  if (peerIp) c.PeerIpAddr = FakeNet::Ip(peerIp);
  KerMessAddIe(&m, &c, NET_IE_PTP_PORT_CONFIG, sizeof c);
  if (bridgePeer) KerMessAddIe(&m, &bridgePeer, IE_THREAD_HANDLE, sizeof bridgePeer);
  if (bindIp) {
    NET_S_PVD_ADDR_BIND b{1, FakeNet::Ip(bindIp)};
    KerMessAddIe(&m, &b, NET_IE_PTP_PORT_BIND, sizeof b);
  }
  return m;
}

// A kernel with the resource manager, stand-ins for "Dns" and the NET DB side, the socket
// provider and the "Ptp" thread.
class PtpKernel : public ::testing::Test {
 protected:
  KER_T_HANDLE ptp_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_, db_;
  std::mutex mu_;
  std::vector<int32_t> statuses_;  // PTP_PORT_STATUS_IND of the slave port, in order
  bool subscribed_ = false;
  // The status trace (StartStatusTrace before StartKernel): its records as read so far.
  std::filesystem::path traceDir_;
  KerTraceReader* reader_ = nullptr;
  std::vector<NET_PTP_STATUS_CONTENTS> records_;

  void StartStatusTrace() {
    traceDir_ = std::filesystem::temp_directory_path() / ("ptp_trace_" + std::to_string(getpid()));
    std::filesystem::create_directories(traceDir_);
    KerTraceSettings s;
    s.TraceIdsPath = (traceDir_ / "TraceIds.txt").string();
    KerTraceConfigure(s);
    KerTraceInit();
    KerTraceIdsApply("Head:DisableAll NET_PTP_STATUS", nullptr);
  }
  // Adds the status records written since the last call to records_ (the reader starts with the
  // oldest); all read so far.
  const std::vector<NET_PTP_STATUS_CONTENTS>& ReadStatusTrace() {
    if (!reader_) {
      KerTraceReaderDesc rd;
      rd.Cache = KerTraceGlobalCache();
      reader_ = KerTraceReaderCreate(&rd);
    }
    KerTracePreemBufDrain();
    while (KerTraceRec* rec = KerTraceReaderNext(reader_, nullptr, nullptr)) {
      if (rec->Head.TraceId == KER_TRACE_ID_NET_PTP_STATUS && rec->Head.Len == sizeof(NET_PTP_STATUS_CONTENTS)) {
        records_.emplace_back();
        memcpy(&records_.back(), KerTraceRecData(rec), sizeof(NET_PTP_STATUS_CONTENTS));
      }
      KerTraceRecRelease(rec);
    }
    return records_;
  }
  std::string StatusTraceText() const {
    std::string text;
    for (const NET_PTP_STATUS_CONTENTS& r : records_)
      text += "\n  type " + std::to_string(r.Type) + " result " + std::to_string(r.Result) + " valid " +
              std::to_string(r.Attempts) + " rejects " + std::to_string(r.Rejects) + " offset " +
              std::to_string(r.Offset) + " round trip " + std::to_string(r.Delay);
    return text;
  }

  void StartKernel() {
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    KerThreadCreate(&d);
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    db_.onOther = [this](KerMess* m) {
      std::lock_guard<std::mutex> g(mu_);
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_SUBSCRIBE_REQ) subscribed_ = true;
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_PORT_STATUS_IND) {
        auto* id = static_cast<NET_S_PTP_PORT_IDENTITY*>(KerMessFindIe(m, NET_IE_PTP_PORT_IDENTITY));
        auto* s = static_cast<NET_S_PTP_PORT_STATUS*>(KerMessFindIe(m, NET_IE_PTP_PORT_STATUS));
        if (id && s && id->ClockIdentity == kSlave.ClockIdentity) statuses_.push_back(s->Status);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(db_.Start("NetDb"), 0);
    db_.Run([] {
      KerServeTypeId(26, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    KerThreadCreate(&d);
    NetPtpThreadDesc(&d);
    ptp_ = KerThreadCreate(&d);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(ptp_) != 0; }, strmtest::kWaitMs));
  }
  void TearDown() override {
    Stop();
    StopStatusTrace();
  }
  void Stop() {
    if (reader_) KerTraceReaderDestroy(reader_);
    reader_ = nullptr;
    if (!ptp_) return;
    StopKernel();
    NetPvdSetCollectors(nullptr);
    KerClockAdjustOffset(-KerClockOffset());
  }
  void StopStatusTrace() {
    if (traceDir_.empty()) return;
    KerTraceStop();
    std::filesystem::remove_all(traceDir_);
  }
  // Updates come from the database side's handle: the port reports its status there.
  void Update(KerMess* m) {
    db_.Run([&] { KerMessSend(m, ptp_); });
  }
  std::vector<int32_t> Statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  // The kernel clock's distance from the peer node's: 0 once this node follows it.
  static int64_t BehindPeer() { return kAhead - KerClockOffset(); }
};

// One node of the two-namespace test; NET_PTP_NODE names its part. The peer parts run until their
// standard input closes.
class PtpNode : public PtpKernel {
 protected:
  std::string role_;
  void SetUp() override {
    const char* role = getenv("NET_PTP_NODE");
    if (!role) GTEST_SKIP() << "runs inside the namespace test below";
    role_ = role;
    StartStatusTrace();
    StartKernel();
  }
};

TEST_F(PtpNode, Runs) {
  if (role_ == "master" || role_ == "answerer") {
    KerClockAdjustOffset(kAhead);
    Update(PortUpdate(kMaster, role_ == "master", kAnyPeer, nullptr, kMasterIp));
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return;
  }
  Listener listen;
  Update(PortUpdate(kSlave, false, kMaster, kMasterIp, kSlaveIp));
  ASSERT_TRUE(Eventually([&] { return !Statuses().empty(); }, 15000)) << "no status of the slave port";
  // The first exchange decides the first mode. A busy machine may fail it (a transport that opens
  // late, an answer that comes after the response time): the port then turns to the bridge, holds
  // that mode for a minute and must return to UDP once its exchanges succeed.
  std::vector<int32_t> statuses{NET_E_PTP_STATUS_IEEE_1588_SOFTWARE};
  auto trace = [&] {
    ReadStatusTrace();
    return StatusTraceText();
  };
  if (Statuses().front() == NET_E_PTP_STATUS_ZRLIB_BRIDGE) {
    // Only load explains it: no answer in time or the transport not open yet. The record of that
    // result is written before the status goes out.
    ASSERT_TRUE(Eventually([&] { return !ReadStatusTrace().empty(); }, 5000)) << "no status record";
    const NET_PTP_STATUS_CONTENTS first = records_.front();
    ASSERT_EQ(uint32_t(NET_E_PTP_SLAVE_TYPE_UDP), first.Type) << trace();
    ASSERT_TRUE(first.Result == uint32_t(NetPtpResult::NoResponse) ||
                first.Result == uint32_t(NetPtpResult::TransNotReady))
        << "bridge mode after the first exchange:" << trace();
    ASSERT_TRUE(Eventually([&] { return Statuses().size() >= 2; }, 90000)) << "never back to UDP:" << trace();
    statuses.insert(statuses.begin(), NET_E_PTP_STATUS_ZRLIB_BRIDGE);
  }
  EXPECT_EQ(statuses, Statuses()) << trace();
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(subscribed_);
  }
  // The slave follows the peer's clock, half a second ahead, within the stamps' jitter.
  EXPECT_TRUE(Eventually([&] { return std::llabs(BehindPeer()) < kMs; }, 20000)) << "behind by " << BehindPeer();

  if (role_ == "slave-pdelay") {
    // A peer that only answers: no Sync ever came, so the offset came from Pdelay exchanges.
    EXPECT_TRUE(listen.Of(NET_E_PTP_MSG_TYPE_SYNC, kMasterIp).empty());
    return;
  }

  // The master's messages as the wire carries them: two-step Syncs a second apart, Follow_Ups,
  // and 54-byte Delay_Resps.
  ASSERT_TRUE(Eventually(
      [&] {
        return listen.Of(NET_E_PTP_MSG_TYPE_SYNC, kMasterIp).size() >= 2 &&
               listen.Of(NET_E_PTP_MSG_TYPE_FOLLOW_UP, kMasterIp).size() >= 5 &&
               !listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).empty();
      },
      15000));
  std::vector<Seen> syncs = listen.Of(NET_E_PTP_MSG_TYPE_SYNC, kMasterIp);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_EQ(44u, syncs[0].bytes.size());
  EXPECT_EQ(0x02, uint8_t(syncs[0].bytes[6]));  // flag 0x0200: two-step
  std::vector<Seen> followUps = listen.Of(NET_E_PTP_MSG_TYPE_FOLLOW_UP, kMasterIp);
  ASSERT_GE(followUps.size(), 5u);
  ASSERT_EQ(44u, followUps[0].bytes.size());
  ASSERT_EQ(44u, followUps[1].bytes.size());
  // The Syncs' interval on the master's clock, from the send times their Follow_Ups carry: the
  // times they arrive here also shift with how soon this listener gets to run. The mean over every
  // Sync seen: the master keeps its schedule, so a Sync a loaded machine sent late shortens the
  // gap to the next one.
  auto sent = [](const Seen& m) { return NetPtpTimestampRead(reinterpret_cast<const uint8_t*>(m.bytes.data()) + 34); };
  auto sequence = [](const Seen& m) { return int(uint8_t(m.bytes[30])) << 8 | uint8_t(m.bytes[31]); };
  const int syncsApart = (sequence(followUps.back()) - sequence(followUps.front())) & 0xFFFF;
  ASSERT_GT(syncsApart, 0);
  const int64_t gap = (sent(followUps.back()) - sent(followUps.front())) / syncsApart / kMs;
  EXPECT_GE(gap, 900);
  EXPECT_LE(gap, 2500);  // never early; a loaded machine may be late
  std::vector<Seen> answers = listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(54u, answers[0].bytes.size());
  // A Pdelay_Req from another host gets a 54-byte Pdelay_Resp and its follow-up, both to the asker.
  {
    int asker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(320);  // the follow-up's port; the answer itself goes to 319
    inet_pton(AF_INET, kSlaveIp, &at.sin_addr);
    int one = 1;
    setsockopt(asker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(asker, reinterpret_cast<sockaddr*>(&at), sizeof at);
    uint8_t out[64];
    size_t n = NetPtpWritePdelayReq(out, 0, NET_S_PTP_PORT_IDENTITY{0xC0C0, 1}, 77);
    sockaddr_in master{};
    master.sin_family = AF_INET;
    master.sin_port = htons(319);
    inet_pton(AF_INET, kMasterIp, &master.sin_addr);
    sendto(asker, out, n, 0, reinterpret_cast<sockaddr*>(&master), sizeof master);
    pollfd pf{asker, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 5000)) << "no Pdelay_Resp_Follow_Up";
    char buf[128];
    ssize_t r = recv(asker, buf, sizeof buf, 0);
    EXPECT_EQ(54, r);
    EXPECT_EQ(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, buf[0] & 0x0F);
    close(asker);
  }

  // A host that only claims the master's identity, an hour ahead, five times: no step.
  int forger = GroupSocket(0, kSlaveIp);
  sockaddr_in event{}, general{};
  event.sin_family = general.sin_family = AF_INET;
  inet_pton(AF_INET, kGroup, &event.sin_addr);
  general.sin_addr = event.sin_addr;
  event.sin_port = htons(319);
  general.sin_port = htons(320);
  for (uint32_t i = 0; i < 5; i++) {
    uint8_t out[64];
    size_t n = NetPtpWriteSync(out, 0, kMaster, 900 + i);
    sendto(forger, out, n, 0, reinterpret_cast<sockaddr*>(&event), sizeof event);
    KER_T_TIME_STAMP now;
    KerClockNow(&now);
    n = NetPtpWriteFollowUp(out, 0, kMaster, 900 + i, int64_t(now) + 36000000000LL);
    sendto(forger, out, n, 0, reinterpret_cast<sockaddr*>(&general), sizeof general);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pacing of the forger, not a wait for us
  }
  ASSERT_TRUE(Eventually([&] { return listen.Of(NET_E_PTP_MSG_TYPE_FOLLOW_UP, kSlaveIp).size() >= 5; }, 5000));
  // A few more genuine exchanges after the forgeries.
  size_t before = listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).size();
  ASSERT_TRUE(Eventually([&] { return listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).size() >= before + 2; },
                         15000));
  EXPECT_LT(std::llabs(BehindPeer()), kMs) << "the forger moved the clock: " << BehindPeer();
  close(forger);

  // With the link down every exchange fails; after a minute of failures the port turns to the
  // bridge (no bridge peer is configured here: its cycles find no answers).
  ASSERT_EQ(0, Shell("ip link set pb down"));
  ASSERT_TRUE(Eventually([&] { return Statuses().size() > statuses.size(); }, 90000)) << "still in UDP mode";
  statuses.push_back(NET_E_PTP_STATUS_ZRLIB_BRIDGE);
  EXPECT_EQ(statuses, Statuses());
}

// Runs this test program as two node processes, each in a network namespace of its own.
TEST(Ptp, RunsBetweenTwoNetworkNamespaces) {
  if (geteuid() != 0 || Shell("ip netns add qovptp-probe-" + std::to_string(getpid())) != 0)
    GTEST_SKIP() << "needs root and network namespaces (ports 319/320, veth)";
  Shell("ip netns del qovptp-probe-" + std::to_string(getpid()));
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string a = "qovptp-a-" + std::to_string(getpid()), b = "qovptp-b-" + std::to_string(getpid());
  ASSERT_EQ(0, Shell("ip netns add " + a + " && ip netns add " + b + " && ip link add pa netns " + a +
                     " type veth peer name pb netns " + b + " && ip -n " + a + " addr add " + kMasterIp +
                     "/24 dev pa && ip -n " + b + " addr add " + kSlaveIp + "/24 dev pb && ip -n " + a +
                     " link set pa up && ip -n " + b + " link set pb up && ip -n " + a + " link set lo up && ip -n " +
                     b + " link set lo up"));
  // The peer with Syncs, then a peer that only answers (the slave measures with Pdelay_Req).
  for (auto [peerRole, slaveRole] : {std::pair{"master", "slave-sync"}, std::pair{"answerer", "slave-pdelay"}}) {
    std::string peerCmd = std::string("NET_PTP_NODE=") + peerRole + " ip netns exec " + a + " " + self +
                          " --gtest_filter=PtpNode.Runs >/dev/null 2>&1";
    FILE* peer = popen(peerCmd.c_str(), "w");
    ASSERT_NE(nullptr, peer);
    // The slave starts once the peer's port listens: a slave whose first exchange fails turns to
    // the bridge and holds that mode for a minute.
    ASSERT_TRUE(Eventually([&] { return Shell("ip netns exec " + a + " ss -Hlun 'sport = :319' | grep -q .") == 0; },
                           60000))
        << peerRole << " never bound its event port";
    std::string cmd = std::string("NET_PTP_NODE=") + slaveRole + " ip netns exec " + b + " " + self +
                      " --gtest_filter=PtpNode.Runs 2>&1";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, out);
    std::string text;
    char buf[4096];
    for (size_t k; (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
    int status = pclose(out);
    pclose(peer);  // its standard input closes: the peer node stops
    EXPECT_EQ(0, status) << slaveRole << ":\n" << text;
    EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << slaveRole << ":\n" << text;
    Shell("ip -n " + b + " link set pb up");
  }
  Shell("ip netns del " + a + "; ip netns del " + b);
}

// The bridge: a slave port without transports fails every UDP exchange, turns to the bridge and
// takes its offset from the bridge peer's answers; the port configured as master answers bridge
// requests itself.
class PtpBridge : public PtpKernel {
 protected:
  // Threads of the test and what they saw: members, so that they outlive the kernel's last turn.
  Runner peer_, asker_;
  std::atomic<int> requests_{0};
  std::mutex answersMu_;
  std::vector<KerMess*> answers_;
  void SetUp() override {
    StartStatusTrace();
    StartKernel();
  }
  void TearDown() override {
    Stop();
    for (KerMess* m : answers_) KerMessRelease(m);
    StopStatusTrace();
  }
};

TEST_F(PtpBridge, WithoutUdpTheSlaveTakesTheBridgePeersTimeAndTheMasterPortAnswersBridgeRequests) {
  // The bridge peer: a clock half a second ahead of this host's.
  Runner& peer = peer_;
  std::atomic<int>& requests = requests_;
  peer.onOther = [&requests](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_PORT_BRIDGE_DELAY_REQ) {
      auto* h = static_cast<NET_S_PTP_MSG_HEADER*>(KerMessFindIe(m, NET_IE_PTP_MSG_HEADER));
      NET_S_PTP_MSG_HEADER answer = *h;
      answer.Type = NET_E_PTP_MSG_TYPE_DELAY_RESP;
      answer.Identity = kMaster;
      NET_S_PTP_TIMESTAMP t = NetPtpTimestampFromKernel(int64_t(KerSystemTimeNow()) + kAhead);
      KerMess* r = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_BRIDGE_DELAY_RESP, 160);
      KerMessAddIe(&r, &answer, NET_IE_PTP_MSG_HEADER, sizeof answer);
      KerMessAddIe(&r, &t, NET_IE_PTP_TIMESTAMP, sizeof t);
      KerMessAddIe(&r, &h->Identity, NET_IE_PTP_PORT_IDENTITY, sizeof h->Identity);
      ++requests;  // before the answer: the answer may end the cycle and move the clock at once
      KerMessSend(r, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(peer.Start("BridgePeer"), 0);
  Update(PortUpdate(kSlave, false, kMaster, kMasterIp, nullptr, peer.handle));
  ASSERT_TRUE(Eventually([&] { return !Statuses().empty(); }, 15000)) << "the slave never chose a mode";
  EXPECT_EQ(std::vector<int32_t>{NET_E_PTP_STATUS_ZRLIB_BRIDGE}, Statuses());
  // The status trace: the link's failures (no transport) and the bridge cycles.
  const std::vector<NET_PTP_STATUS_CONTENTS>& records = records_;
  auto readTrace = [&] { ReadStatusTrace(); };
  auto recordsText = [&] { return StatusTraceText(); };
  if (!Eventually([&] { return std::llabs(BehindPeer()) < kMs; }, 30000)) {
    readTrace();
    FAIL() << "behind by " << BehindPeer() << " after " << requests.load() << " answers; status records:"
           << recordsText();
  }
  EXPECT_GE(requests.load(), 3);

  // The cycle's record is written just after its correction, so it may come a moment after the
  // clock moved: the trace is read until it is there.
  auto isCycle = [](const NET_PTP_STATUS_CONTENTS& r) {
    return r.Type == NET_E_PTP_SLAVE_TYPE_BRIDGE && r.Result == uint32_t(NetPtpResult::Ok);
  };
  bool cycleSeen = Eventually(
      [&] {
        readTrace();
        return std::any_of(records.begin(), records.end(), isCycle);
      },
      15000);
  ASSERT_TRUE(cycleSeen) << "no bridge cycle in the status trace:" << recordsText();
  EXPECT_EQ(uint32_t(NET_E_PTP_SLAVE_TYPE_UDP), records.front().Type);
  EXPECT_EQ(uint32_t(NetPtpResult::TransNotFound), records.front().Result);
  EXPECT_STREQ(KerTraceCoreName(), records.front().Reference);
  auto cycle = std::find_if(records.begin(), records.end(), isCycle);
  // Attempts counts the valid responses. The cycle ends with the third unless the answer it keeps
  // (the smallest offset) took over 50 ms: a busy machine may be that slow, and then more follow.
  EXPECT_GE(cycle->Attempts, 3u);
  EXPECT_EQ(0u, cycle->Rejects);
  if (cycle->Attempts + cycle->Rejects < 13) {
    EXPECT_LE(cycle->Delay, 500000);  // its round trip
  }
  // An answer's offset is off by at most half its round trip (how unevenly the two ways took it).
  EXPECT_LE(std::llabs(cycle->Offset - kAhead), cycle->Delay / 2 + kMs);

  // A bridge request to the thread is answered by its master port with that port's identity.
  Update(PortUpdate(kMaster, true, kAnyPeer, nullptr, nullptr));
  Runner& asker = asker_;
  std::mutex& mu = answersMu_;
  std::vector<KerMess*>& answers = answers_;
  asker.onOther = [this](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_PORT_BRIDGE_DELAY_RESP) {
      KerMessAddRef(m);
      std::lock_guard<std::mutex> g(answersMu_);
      answers_.push_back(m);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(asker.Start("BridgeAsker"), 0);
  const NET_S_PTP_PORT_IDENTITY other{0xD0D0, 7};
  asker.Run([&] {
    NET_S_PTP_MSG_HEADER h{};
    h.Type = NET_E_PTP_MSG_TYPE_DELAY_REQ;
    h.Version = 2;
    h.Identity = other;
    h.Sequence = 70000;
    NET_S_PTP_TIMESTAMP t = NetPtpTimestampFromKernel(0);
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_BRIDGE_DELAY_REQ, 128);
    KerMessAddIe(&m, &h, NET_IE_PTP_MSG_HEADER, sizeof h);
    KerMessAddIe(&m, &t, NET_IE_PTP_TIMESTAMP, sizeof t);
    KerMessSend(m, ptp_);
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return !answers.empty();
  }));
  KerMess* r = answers.front();
  auto* h = static_cast<NET_S_PTP_MSG_HEADER*>(KerMessFindIe(r, NET_IE_PTP_MSG_HEADER));
  auto* t = static_cast<NET_S_PTP_TIMESTAMP*>(KerMessFindIe(r, NET_IE_PTP_TIMESTAMP));
  auto* id = static_cast<NET_S_PTP_PORT_IDENTITY*>(KerMessFindIe(r, NET_IE_PTP_PORT_IDENTITY));
  ASSERT_TRUE(h && t && id);
  EXPECT_EQ(uint32_t(NET_E_PTP_MSG_TYPE_DELAY_RESP), h->Type);
  EXPECT_EQ(kMaster.ClockIdentity, h->Identity.ClockIdentity);
  EXPECT_EQ(70000u, h->Sequence);
  EXPECT_EQ(other.ClockIdentity, id->ClockIdentity);
  EXPECT_EQ(other.PortNumber, id->PortNumber);
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  EXPECT_LT(std::llabs(int64_t(now) - NetPtpTimestampToKernel(*t)), 1000 * kMs);
}

}  // namespace
