// The "Dns" thread with a scripted resolver: literals without the resolver, statuses, one slow name
// that holds up only its requester, answer order per requester, QUERY_REQ, and the socket provider
// turning READY on the real thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetIptables.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::Runner;

// The scripted resolver: names of the table, "slow.test" waits until released.
std::mutex g_mu;
// Waits on g_release, which is read and written under g_mu.
std::condition_variable g_cv;
bool g_release = false;
// Atomic because the tests read the two counters without taking g_mu while a look-up may be
// running.
std::atomic<int> g_calls{0};
std::atomic<int> g_slowWaiting{0};

// Follows the getaddrinfo convention: 0 with the addresses appended to out, or an EAI_ code. Names
// outside the table give EAI_NONAME.
int ScriptedLookup(const char* name, const addrinfo* hints, std::vector<NET_S_IP_ADDR>* out) {
  g_calls++;
  std::string n = name;
  auto add = [out](const char* text) {
    NET_S_IP_ADDR ip{};
    NetAddrFromText(&ip, text, -1);
    out->push_back(ip);
  };
  if (n == "slow.test") {
    std::unique_lock<std::mutex> lk(g_mu);
    // Counted before the wait, so a test that sees 1 knows the look-up has been entered and no
    // longer depends on timing.
    g_slowWaiting++;
    // The predicate covers a release that came before the wait: the look-up then returns at once.
    g_cv.wait(lk, [] { return g_release; });
    add("192.0.2.9");
    return 0;
  }
  if (n == "fast.test") {
    // Each family is left out only when the other one is asked for, so an unspecified family gives
    // both, IPv4 first.
    if (hints->ai_family != AF_INET6) add("192.0.2.1");
    if (hints->ai_family != AF_INET) add("2001:db8::1");
    return 0;
  }
  if (n == "127.0.0.1") {  // a query of type DNS reaches the resolver with the literal
    add("127.0.0.1");
    return 0;
  }
  if (n == "v6only.test") return 0;  // the system resolver gives no entry of an IP family
  if (n == "again.test") return EAI_AGAIN;
  return EAI_NONAME;
}

// One received answer. The status stays -1 when the message has no NET_IE_DNS_RESULT, which tells
// a missing status from a reported one.
struct Answer {
  int32_t status = -1;
  std::vector<std::string> addrs;
  std::vector<uint32_t> ttls;
  std::string reference;
};

// A requester that keeps the answers it receives.
struct Asker {
  Runner runner;
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<uint16_t> ids;

  void Start(const char* name) {
    runner.onOther = [this](KerMess* m) {
      // System messages still need their default handling; messages of other groups are dropped
      // and not counted as answers.
      if (m->Group != KER_MESS_GROUP_DNS) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
      Answer a;
      if (auto* s = static_cast<int32_t*>(KerMessFindIe(m, NET_IE_DNS_RESULT))) a.status = *s;
      // The record element repeats, one per address, so the loop goes on from the last one found
      // and keeps the order of the message.
      for (void* ie = KerMessFindIe(m, NET_IE_DNS_RECORD); ie; ie = KerMessFindNextIe(m, ie, NET_IE_DNS_RECORD)) {
        auto* r = static_cast<NET_S_DNS_RECORD*>(ie);
        char text[64];
        NetAddrToText(&r->IpAddr, text, sizeof text);
        a.addrs.push_back(text);
        a.ttls.push_back(r->Ttl);
      }
      // The reference is raw bytes without a terminator; its length comes from the element's
      // header.
      if (void* ref = KerMessFindIe(m, IE_REFERENCE)) a.reference.assign(static_cast<char*>(ref), KerIeHeader(ref)->Len);
      // The handler and the polling test share the lists. Both pushes happen under one lock, so
      // answers[i] and ids[i] belong to the same message.
      std::lock_guard<std::mutex> g(mu);
      answers.push_back(a);
      ids.push_back(m->Id);
      return 0;
    };
    ASSERT_GT(runner.Start(name), 0);
  }
  // Reserves padded room for the reference when the request is made, then adds it. The add takes
  // the address of m, so only the value of m after it may be sent. The runner's handle as source
  // brings the answer back to this asker.
  void Ask(KER_T_HANDLE dns, int32_t type, const char* name, const std::string& reference) {
    KerMess* m = NetDnsMessResolveReq(type, name, KerIePadded(uint32_t(reference.size())));
    KerMessAddIe(&m, reference.data(), IE_REFERENCE, uint32_t(reference.size()));
    KerMessSendFrom(m, dns, runner.handle);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return answers.size();
  }
  // Returns a copy made under the lock, so the caller can look at it while further answers arrive.
  // An index not yet received throws.
  Answer At(size_t i) {
    std::lock_guard<std::mutex> g(mu);
    return answers.at(i);
  }
};

// Starts the kernel with the provider state module and creates the DNS thread; its handle.
KER_T_HANDLE StartKernelWithDnsThread() {
  // The hook has to be in the parameters before KerInit, and the thread is created only once the
  // kernel reports that it has started.
  KerStartParams p = TestParams(4, 12);
  p.InitHook = RegisterProviderState;
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerThreadDesc d;
  NetDnsThreadDesc(&d);
  return KerThreadCreate(&d);
}

class DnsThread : public ::testing::Test {
 protected:
  KER_T_HANDLE dns_ = 0;
  Asker a_, b_;

  void SetUp() override {
    // The globals outlive a test, and TearDown leaves g_release true; without this reset
    // "slow.test" would not block in the next test.
    g_release = false;
    g_calls = 0;
    g_slowWaiting = 0;
    // Set before the thread exists, so no query of these tests can reach the system resolver.
    NetDnsSetLookup(ScriptedLookup);
    dns_ = StartKernelWithDnsThread();
    ASSERT_GT(dns_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(dns_) != 0; }, strmtest::kWaitMs));
    a_.Start("AskerA");
    b_.Start("AskerB");
  }
  void TearDown() override {
    // A test that fails early may leave a look-up blocked in "slow.test". It is let go before the
    // kernel stops, and the scripted resolver is taken out only after that.
    Release();
    StopKernel();
    NetDnsSetLookup(nullptr);
  }
  static void Release() {
    std::lock_guard<std::mutex> g(g_mu);
    g_release = true;
    g_cv.notify_all();
  }
};

TEST_F(DnsThread, AnswersCarryTheReferenceTheRecordsAndTheStatusOfEachQuery) {
  struct Case {
    int32_t type;
    const char* name;
    std::vector<std::string> addrs;
    int32_t status;
    bool resolver;  // whether the resolver is asked
  };
  // A literal is answered without the resolver only if its family fits the query type: "::1" as
  // INET6 does, while "::1" as INET goes to the resolver, gets EAI_NONAME and ends as
  // NO_SUCH_NAME. An empty success, as for "v6only.test", ends the same way.
  const Case cases[] = {
      {NET_E_DNS_QUERY_TYPE_ANY, "LocalHost", {"127.0.0.1"}, E_DNS_STATUS_OK, false},
      {NET_E_DNS_QUERY_TYPE_INET6, "::1", {"::1"}, E_DNS_STATUS_OK, false},
      {NET_E_DNS_QUERY_TYPE_ANY_UDP, "192.0.2.7", {"192.0.2.7"}, E_DNS_STATUS_OK, false},
      {NET_E_DNS_QUERY_TYPE_DNS, "127.0.0.1", {"127.0.0.1"}, E_DNS_STATUS_OK, true},
      {NET_E_DNS_QUERY_TYPE_INET, "::1", {}, E_DNS_STATUS_NO_SUCH_NAME, true},
      {NET_E_DNS_QUERY_TYPE_ANY, "fast.test", {"192.0.2.1", "2001:db8::1"}, E_DNS_STATUS_OK, true},
      {NET_E_DNS_QUERY_TYPE_INET6, "fast.test", {"2001:db8::1"}, E_DNS_STATUS_OK, true},
      {NET_E_DNS_QUERY_TYPE_ANY, "v6only.test", {}, E_DNS_STATUS_NO_SUCH_NAME, true},
      {NET_E_DNS_QUERY_TYPE_ANY, "again.test", {}, E_DNS_STATUS_SERVER_FAILURE, true},
      {NET_E_DNS_QUERY_TYPE_ANY, "nowhere.test", {}, E_DNS_STATUS_NO_SUCH_NAME, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Requests go out one at a time, each awaited before the next, so a change of g_calls belongs
    // to this case alone.
    int before = g_calls.load();
    a_.Ask(dns_, c.type, c.name, "ref" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return a_.Count() == i + 1; }, strmtest::kWaitMs));
    Answer got = a_.At(i);
    EXPECT_EQ(c.status, got.status);
    EXPECT_EQ(c.addrs, got.addrs);
    for (uint32_t ttl : got.ttls) EXPECT_EQ(86400u, ttl);
    EXPECT_EQ("ref" + std::to_string(i), got.reference);
    EXPECT_EQ(c.resolver, g_calls.load() != before);
  }

  // A request without a query is answered FORMAT_ERROR; QUERY_REQ gets QUERY_CONF with the reference.
  KerMess* bare = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_REQ, 0);
  KerMessSendFrom(bare, dns_, a_.runner.handle);
  KerMess* query = NetDnsMessAlloc(NET_MESS_DNS_QUERY_REQ, 64);
  KerMessAddIe(&query, "q", IE_REFERENCE, 1);
  KerMessSendFrom(query, dns_, a_.runner.handle);
  size_t n = std::size(cases);
  // With the ten cases above, the bare request is answer 10 and the query is answer 11.
  ASSERT_TRUE(Eventually([&] { return a_.Count() == n + 2; }, strmtest::kWaitMs));
  EXPECT_EQ(E_DNS_STATUS_FORMAT_ERROR, a_.At(n).status);
  EXPECT_EQ(NET_MESS_DNS_QUERY_CONF, a_.ids[n + 1]);
  EXPECT_EQ("q", a_.At(n + 1).reference);
  // Still the initial -1: QUERY_CONF carries no result element.
  EXPECT_EQ(-1, a_.At(n + 1).status);
}

TEST_F(DnsThread, ASlowNameHoldsUpOnlyItsRequesterWhoseAnswersStayInOrder) {
  a_.Ask(dns_, NET_E_DNS_QUERY_TYPE_ANY, "slow.test", "1");
  // Without this wait the other requests could overtake the slow one, and the test would pass
  // without a blocked look-up.
  ASSERT_TRUE(Eventually([] { return g_slowWaiting.load() == 1; }, strmtest::kWaitMs));
  a_.Ask(dns_, NET_E_DNS_QUERY_TYPE_ANY, "fast.test", "2");
  a_.Ask(dns_, NET_E_DNS_QUERY_TYPE_ANY, "localhost", "3");  // a literal waits behind the open look-ups
  b_.Ask(dns_, NET_E_DNS_QUERY_TYPE_INET, "fast.test", "b");
  b_.Ask(dns_, NET_E_DNS_QUERY_TYPE_ANY, "localhost", "c");
  ASSERT_TRUE(Eventually([&] { return b_.Count() == 2; }, strmtest::kWaitMs));
  EXPECT_EQ("b", b_.At(0).reference);
  EXPECT_EQ("c", b_.At(1).reference);
  // Both answers of the other asker are in, yet this one has none: its later names are held back
  // behind "slow.test" to keep the order.
  EXPECT_EQ(0u, a_.Count());
  Release();
  ASSERT_TRUE(Eventually([&] { return a_.Count() == 3; }, strmtest::kWaitMs));
  EXPECT_EQ("1", a_.At(0).reference);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.9"}, a_.At(0).addrs);
  EXPECT_EQ("2", a_.At(1).reference);
  EXPECT_EQ("3", a_.At(2).reference);
}

// The system resolver in a process of its own network and mount namespaces: resolv.conf names a
// DNS responder on loopback that answers "slow.test" after 5 s. Exit codes: 77 no namespaces,
// 1-3 set-up, 4 the slow name was not asked, 5 the fast name waited, 6 the slow answer never came.
int RunRealResolverInNamespace() {
  // The recursive private remount keeps the bind mount made below from spreading to the mounts of
  // the host.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 77;
  char dir[] = "/tmp/net-dns-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string resolv = std::string(dir) + "/resolv.conf";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is mounted. A timeout of 10 s outlasts the 5 s delay, and one attempt avoids a repeated query.
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 77;
  // Loopback is down in a new network namespace, and the responder needs it for 127.0.0.1.
  if (system("ip link set lo up >/dev/null 2>&1") != 0) return 77;
  int lines[2];
  if (pipe(lines) != 0) return 1;
  pid_t responder = fork();
  if (responder == 0) {
    dup2(lines[1], 1);
    execlp("python3", "python3", NET_TEST_DATA "/dns_responder.py", "127.0.0.1", "53", "fast.test=127.0.0.7",
           "slow.test=127.0.0.9@5", static_cast<char*>(nullptr));
    // Reached only when exec fails; leaving here keeps the forked copy from running on into the
    // test's code.
    _exit(127);
  }
  // With this write end open, read would not report the end of the output if the responder died,
  // and the wait would run to its deadline.
  close(lines[1]);
  // Waits for a line of the responder's output that starts with the text.
  std::string seen;
  // Searches all output collected so far, so text that arrived together with an earlier line still
  // counts. A timeout, a read error or the end of the output gives false.
  auto waitLine = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(strmtest::kWaitMs);
    while (seen.find(text) == std::string::npos) {
      pollfd p{lines[0], POLLIN, 0};
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      char buf[256];
      ssize_t n = read(lines[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  };
  int code = waitLine("ready") ? 0 : 2;
  if (!code) {
    NetDnsSetLookup(nullptr);
    KER_T_HANDLE dns = StartKernelWithDnsThread();
    if (!Eventually([&] { return KerThreadIsReady(dns) != 0; }, strmtest::kWaitMs)) code = 3;
    Asker a, b;
    a.Start("AskerA");
    b.Start("AskerB");
    if (!code) {
      a.Ask(dns, NET_E_DNS_QUERY_TYPE_ANY, "slow.test", "slow");
      if (!waitLine("query slow.test")) code = 4;
    }
    if (!code) {
      b.Ask(dns, NET_E_DNS_QUERY_TYPE_ANY, "fast.test", "fast");
      // The fast answer comes while the slow name still waits at the responder.
      if (!Eventually([&] { return b.Count() == 1; }, 4000) || a.Count() != 0 ||
          b.At(0).addrs != std::vector<std::string>{"127.0.0.7"})
        code = 5;
    }
    // 20 s leaves room for the 5 s delay, whereas the 4 s allowed for the fast name end before the
    // slow answer is due.
    if (!code && (!Eventually([&] { return a.Count() == 1; }, 20000) ||
                  a.At(0).addrs != std::vector<std::string>{"127.0.0.9"}))
      code = 6;
    // Stopped inside the block, while the askers that receive messages still exist.
    StopKernel();
  }
  kill(responder, SIGTERM);
  waitpid(responder, nullptr, 0);
  umount("/etc/resolv.conf");
  unlink(resolv.c_str());
  // Works only on an empty directory, hence after the unlink.
  rmdir(dir);
  return code;
}

TEST(DnsResolver, ANameTheServerDelaysHoldsUpNoOtherRequester) {
  // The namespaces, the mount and the kernel stay in a child process, so the other tests keep
  // their own surroundings. It leaves by _exit and so skips the exit handlers inherited from the
  // test program.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunRealResolverInNamespace());
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network and mount namespaces of our own";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "4 slow name not asked, 5 the fast name waited, 6 no slow answer";
}

// The fixture's DNS thread is already ready; the resource manager is created first, then the
// socket provider, whose readiness is awaited.
TEST_F(DnsThread, TheSocketProviderTurnsReadyWithTheDnsThread) {
  RmInitBlock rmInit{};
  char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "QovTest");
  ASSERT_GT(KerThreadCreate(&d), 0);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  ASSERT_GT(sock, 0);
  EXPECT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }, strmtest::kWaitMs));
}

}  // namespace

namespace {

// Creates the filter thread before any database exists, checks that it is not ready, then lets the
// runner take the database's part and expects one subscription with SystemReady 0.
TEST(NetIptables, AsksTheDatabaseForTheFilterOnceFoundAndIgnoresTheJournal) {
  KerStartParams p = TestParams(0, 12);
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerThreadDesc d;
  NetIptablesThreadDesc(&d);
  KER_T_HANDLE ipt = KerThreadCreate(&d);
  ASSERT_GT(ipt, 0);
  std::mutex mu;
  std::vector<int32_t> requests;  // SystemReady of each IPF_SUBSCRIBE_REQ
  Runner db;
  db.onOther = [&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_IPF_SUBSCRIBE_REQ) {
      // A request without the element is noted as -1, so the comparison with 0 below fails for it
      // too.
      auto* sub = static_cast<NET_S_IPF_SUBSCRIBE*>(KerMessFindIe(m, NET_IE_IPF_SUBSCRIBE));
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(sub ? sub->SystemReady : -1);
      KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_IPF_SUBSCRIBE_JOURNAL_IND, 0), m->SrcHandle);
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(db.Start("DB"), 0);
  EXPECT_EQ(0, KerThreadIsReady(ipt));  // no database service yet
  // From here type id 26 is served and the runner is ready, which is what the filter thread has
  // been waiting for.
  db.Run([] {
    KerServeTypeId(26, 1);
    KerSetReady(1);
  });
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(ipt) != 0; }, strmtest::kWaitMs));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return !requests.empty();
  }, strmtest::kWaitMs));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(std::vector<int32_t>{0}, requests);
  }
  // The handler holds mu and requests by reference, so the kernel stops while both still exist.
  StopKernel();
}

}  // namespace
