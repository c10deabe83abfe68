// Fast look-ups while one name stalls: the "Dns" thread (its resolver pool) beside getaddrinfo on a
// plain pool of as many threads fed from one queue. On both sides one requester keeps a stalling
// name in flight all the time and four requesters ask for the node's own host name (answered from
// the hosts file) one after the other; the figures are the fast answers' p50 and p99.
//
//   zrlib_net_dns_bench [fast look-ups per requester, default 2000] [stall ms, default 200]
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetMess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequesters = 4;
int g_stallMs = 200;
char g_host[256];

// The resolver of both sides: the stalling name sleeps, every other name asks the system.
int Lookup(const char* name, const addrinfo* hints, std::vector<NET_S_IP_ADDR>* out) {
  // The sleep holds the calling resolver thread for g_stallMs, and the failure leaves `out` empty.
  if (strcmp(name, "stall.invalid") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs));
    return EAI_AGAIN;
  }
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, hints, &list);
  if (rc == 0) {
    // One blank entry stands for the whole answer: the benchmark times look-ups and doesn't read
    // addresses.
    out->push_back(NET_S_IP_ADDR{});
    freeaddrinfo(list);
  }
  return rc;
}

// Sorts the caller's samples in place and reads each quantile by index. `us` must not be empty,
// since size() - 1 would wrap; main ensures this by refusing fewer than one look-up per requester.
void Report(const char* side, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  // With the default 4 * 2000 = 8000 samples, p50 is element 4000 and p99 element 7920; the min
  // keeps a q near 1 inside the vector.
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  printf("%-28s n=%zu p50=%.1f us p99=%.1f us\n", side, us.size(), at(0.50), at(0.99));
}

// Drives the look-ups by messages: each answer's handler sends the next request, so every
// requester has one in flight. The handlers hold references to the locals here, so the kernel is
// stopped before they go out of scope.
std::vector<double> RunOurs(int perRequester) {
  // Installed before the thread is created, so that its first look-up already goes through Lookup.
  NetDnsSetLookup(Lookup);
  KerStartParams p = TestParams(0, 12);
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerThreadDesc d;
  NetDnsThreadDesc(&d);
  KER_T_HANDLE dns = KerThreadCreate(&d);
  std::mutex mu;
  std::vector<double> us;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  strmtest::Runner staller, askers[kRequesters];
  auto ask = [dns](strmtest::Runner& r, const char* name) {
    KerMess* m = NetDnsMessResolveReq(NET_E_DNS_QUERY_TYPE_INET, name, 0);
    KerMessSendFrom(m, dns, r.handle);
  };
  staller.onOther = [&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_DNS && !stop.load()) ask(staller, "stall.invalid");
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  staller.Start("Staller");
  staller.Run([&] { ask(staller, "stall.invalid"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the stall is running
  for (int i = 0; i < kRequesters; i++) {
    auto* r = &askers[i];
    // The handler outlives this loop pass, so the send time and the countdown are shared with it
    // rather than captured by reference.
    auto sent = std::make_shared<Clock::time_point>();
    auto left = std::make_shared<int>(perRequester);
    r->onOther = [&, r, sent, left](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_DNS) {
        double t = std::chrono::duration<double, std::micro>(Clock::now() - *sent).count();
        {
          std::lock_guard<std::mutex> g(mu);
          us.push_back(t);
        }
        // The last answer sends nothing more, so an asker adds exactly perRequester samples.
        // `done` rises after the last push, which lets the vector be returned without the lock.
        if (--*left == 0) {
          done++;
          return 0;
        }
        *sent = Clock::now();
        ask(*r, g_host);
        return 0;
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    r->Start(("Asker" + std::to_string(i)).c_str());
    r->Run([&, r, sent] {
      *sent = Clock::now();
      ask(*r, g_host);
    });
  }
  while (done.load() < kRequesters) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Set before the kernel stops, so that a late stall answer doesn't ask again.
  stop = true;
  StopKernel();
  return us;
}

// Runs the same load on plain threads: workers take jobs from one queue in order, and each job's
// callback tells its requester that the look-up ended.
std::vector<double> RunPlainPool(int perRequester) {
  struct Job {
    std::string name;
    std::function<void()> done;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool stop = false;
  std::vector<std::thread> pool;
  for (uint32_t i = 0; i < NET_DNS_RESOLVERS; i++)
    pool.emplace_back([&] {
      std::unique_lock<std::mutex> lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) return;
        Job job = std::move(queue.front());
        queue.pop_front();
        // Look-up and callback run unlocked: other workers can take jobs meanwhile, and the
        // stalling callback calls submit, which locks `mu` itself and would deadlock here.
        lk.unlock();
        addrinfo hints = NetDnsHints(NET_E_DNS_QUERY_TYPE_INET);
        std::vector<NET_S_IP_ADDR> out;
        Lookup(job.name.c_str(), &hints, &out);
        job.done();
        lk.lock();
      }
    });
  auto submit = [&](const std::string& name, std::function<void()> done) {
    std::lock_guard<std::mutex> g(mu);
    queue.push_back({name, std::move(done)});
    cv.notify_one();
  };
  std::atomic<bool> stalling{true};
  // Queues itself again after each stall. The queued copies still refer to this variable, so it
  // must live until the workers are joined.
  std::function<void()> again = [&] {
    if (stalling.load()) submit("stall.invalid", again);
  };
  submit("stall.invalid", again);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> us;
  std::mutex usLock;
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequesters; i++)
    clients.emplace_back([&] {
      for (int k = 0; k < perRequester; k++) {
        std::promise<void> answered;
        // Taken before submit, so time spent waiting in the queue counts as part of the answer.
        auto t0 = Clock::now();
        submit(g_host, [&] { answered.set_value(); });
        answered.get_future().wait();
        double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        std::lock_guard<std::mutex> g(usLock);
        us.push_back(t);
      }
    });
  for (auto& c : clients) c.join();
  stalling = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_stallMs + 50));  // the last stall ends
  {
    std::lock_guard<std::mutex> g(mu);
    // Changed under `mu`, so a worker can't miss the wake-up between testing the condition and
    // going to sleep.
    stop = true;
    cv.notify_all();
  }
  for (auto& t : pool) t.join();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: zrlib_net_dns_bench [fast look-ups per requester (2000)] [stall ms (200)]\n");
    return 0;
  }
  int perRequester = argc > 1 ? atoi(argv[1]) : 2000;
  if (argc > 2) g_stallMs = atoi(argv[2]);
  // atoi turns text into 0, which is refused as a look-up count but accepted as a stall of 0 ms.
  if (perRequester <= 0 || g_stallMs < 0) {
    fprintf(stderr, "bad arguments (try --help)\n");
    return 2;
  }
  // The last byte stays zero from static initialisation, so a truncated name is still terminated.
  gethostname(g_host, sizeof g_host - 1);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("host name %s, %d requesters, %u resolver threads, stall %d ms, load %.1f\n", g_host, kRequesters,
         unsigned(NET_DNS_RESOLVERS), g_stallMs, load[0]);
  // The sides run one after the other, so they don't compete for the processor.
  std::vector<double> ours = RunOurs(perRequester);
  std::vector<double> plain = RunPlainPool(perRequester);
  Report("Dns thread", ours);
  Report("plain getaddrinfo pool", plain);
  getloadavg(load, 3);
  printf("load after %.1f\n", load[0]);
  return 0;
}
