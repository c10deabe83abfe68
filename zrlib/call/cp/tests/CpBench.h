// The telephony test bench: a real kernel with the real CP thread and doubles for the threads that
// later parts build (call control, the switch, port stacks). Each double is a real kernel thread that
// records what it receives and may answer by a policy; the switch double keeps a model of its
// transactions, call-reference attachments, connected channel pairs and tones, so that tests assert
// end states instead of message sequences.
//
//   CpBench b;                    // kernel, CP, CC, SW, one port stack
//   b.port.Send(b.Setup(cr, 7));  // CP_SETUP_IND for port 7
//   b.Settle();                   // every thread idle, nothing in flight
//   EXPECT_EQ(b.cc.Count(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ), 1u);
//   b.Advance(4000);              // virtual time: every kernel timer due by then fires, in order
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/call/cp/CpInternal.h"

namespace cpbench {

// The bench's clock: message timers run on virtual milliseconds that only the bench moves on, so a
// three-minute timer is tested in no time and fires neither early nor late. It takes over the
// kernel's millisecond wheel before any thread runs: the wheel still holds every timer, but its own
// expiry keeps a timer armed instead of posting, and the clock expires timers itself
// (KerMessTimerExpireNow) on the kernel thread, the only thread that frees timers, so a timer it
// fires is never freed under it. A start gives a timer its virtual due time, now plus its period; a
// stop takes it out. Timers that fall due at the same millisecond fire in the order they started.
class VirtualClock {
 public:
  VirtualClock() = default;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint64_t Now() {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  size_t Armed() {
    std::lock_guard<std::mutex> g(mu_);
    return due_.size();
  }

  // InitDoneHook of the bench kernel: the wheels exist and no thread runs yet.
  static void Install(void* arg) {
    current_ = static_cast<VirtualClock*>(arg);
    KerTimerWheel* w = KerMsWheel();
    w->Fire = [](void*) -> uint32_t { return 1; };
    w->Started = [](void* user) { current_->OnStarted(static_cast<KerMessTimer*>(user)); };
    w->Stopped = [](void* user) { current_->OnStopped(static_cast<KerMessTimer*>(user)); };
  }
  // StepHook of the bench kernel (kernel thread, every tick).
  static void Step() {
    if (current_) current_->RunRequest();
  }
  static void Uninstall() { current_ = nullptr; }
  // The virtual milliseconds, for threads under test that read a clock of their own.
  static uint32_t NowMs() { return current_ ? uint32_t(current_->Now()) : 0u; }

  // Fires the timers due first, if they are due at or before target, and moves the clock to their
  // due time; returns false (the clock moved to target) when none is.
  bool FireNext(uint64_t target) {
    {
      std::lock_guard<std::mutex> g(mu_);
      request_ = target;
      done_ = false;
    }
    EXPECT_TRUE(Eventually([this] {
      std::lock_guard<std::mutex> g(mu_);
      return done_;
    })) << "the kernel thread did not run the clock";
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }

 private:
  struct Due {
    uint64_t at;
    uint64_t seq;
  };
  // Called under the timer's lock, from the thread that starts or stops it.
  void OnStarted(KerMessTimer* t) {
    std::lock_guard<std::mutex> g(mu_);
    due_[t] = Due{now_ + t->PeriodMs, seq_++};
  }
  void OnStopped(KerMessTimer* t) {
    std::lock_guard<std::mutex> g(mu_);
    due_.erase(t);
  }
  void RunRequest() {
    std::vector<std::pair<uint64_t, KerMessTimer*>> fire;  // (start order, timer)
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!request_) return;
      uint64_t first = UINT64_MAX;
      for (auto& [t, d] : due_) first = std::min(first, d.at);
      if (first <= *request_) {
        for (auto it = due_.begin(); it != due_.end();) {
          if (it->second.at == first) {
            fire.emplace_back(it->second.seq, it->first);
            it = due_.erase(it);
          } else {
            ++it;
          }
        }
        now_ = std::max(now_, first);
      } else {
        now_ = std::max(now_, *request_);
      }
    }
    std::sort(fire.begin(), fire.end());
    // Without the clock's lock: an expiry restarts a periodic timer, which comes back to OnStarted.
    for (auto& f : fire) KerMessTimerExpireNow(f.second);
    std::lock_guard<std::mutex> g(mu_);
    fired_ = !fire.empty();
    request_.reset();
    done_ = true;
  }

  static inline VirtualClock* current_ = nullptr;
  std::mutex mu_;  // guards everything below
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<KerMessTimer*, Due> due_;
  std::optional<uint64_t> request_;
  bool done_ = false;
  bool fired_ = false;
};

// A message under construction (released unless sent).
class Msg {
 public:
  Msg(uint16_t group, uint16_t id) : m_(KerMessNew(group, id, 256)) {}
  ~Msg() {
    if (m_) KerMessRelease(m_);
  }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  Msg(Msg&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Msg& U32(int32_t ie, uint32_t v) {
    KerMessAddIe(&m_, &v, ie, 4);
    return *this;
  }
  Msg& Raw(int32_t ie, const void* data, uint32_t len) {
    KerMessAddIe(&m_, data, ie, len);
    return *this;
  }
  template <class T>
  Msg& Rec(int32_t ie, const T& value) {
    return Raw(ie, &value, sizeof value);
  }
  Msg& Flag(int32_t ie) { return Raw(ie, nullptr, 0); }
  Msg& Addr(int32_t ie, const char* info) {
    CP_S_CALL_ADDRESS a{};
    snprintf(a.Info, sizeof a.Info, "%s", info);
    CcCallAddressAppend(&m_, &a, uint16_t(ie));
    return *this;
  }
  Msg& Cause(int32_t value) {
    IE_S_CAUSE c{};
    c.Value = value;
    return Rec(CP_IE_CAUSE, c);
  }
  Msg& Adr(uint32_t cr) {
    CC_S_ADR a{cr, cr};
    return Rec(CC_IE_ADR, a);
  }
  KerMess* Take() {
    KerMess* m = m_;
    m_ = nullptr;
    return m;
  }

 private:
  KerMess* m_;
};

// What a double received, with the message kept for inspection.
struct Received {
  uint16_t group;
  uint16_t id;
  KER_T_HANDLE src;
  KerMess* m;
};

// A recording kernel thread; onMessage runs on the thread after the message is recorded.
class Double {
 public:
  explicit Double(std::string name, uint32_t serves = 0) : name_(std::move(name)), serves_(serves) {}
  // The service type the thread declares when it starts (0: none); before Start only.
  void Serve(uint32_t type) { serves_ = type; }
  ~Double() { Clear(); }
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  std::function<void(Double&, KerMess*)> onMessage;
  KER_T_HANDLE handle = 0;
  KER_T_HANDLE cp = 0;  // where Send goes unless told otherwise
  std::atomic<uint32_t> echoes{0};
  uint32_t alsoServes = 0;  // a second service type the thread declares (before Start)
  bool readyAtStart = true;  // a double that serves a type is a ready peer unless told otherwise

  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = [](void* ctx, void* init) {
      Double* self = *static_cast<Double**>(init);
      *static_cast<Double**>(ctx) = self;
      if (self->serves_) KerServeTypeId(self->serves_, 1);
      if (self->alsoServes) KerServeTypeId(self->alsoServes, 1);
      if (self->serves_ && self->readyAtStart) KerSetReady(1);
    };
    d.Handler = [](void* ctx, KerMess* m) { return (*static_cast<Double**>(ctx))->Handle(m); };
    d.ContextSize = [] { return uint32_t(sizeof(Double*)); };
    Double* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name_.c_str();
    handle = KerThreadCreate(&d);
    return handle;
  }

  void Send(Msg& msg, KER_T_HANDLE to = 0) { KerMessSendFrom(msg.Take(), to ? to : cp, handle); }
  void Send(Msg&& msg, KER_T_HANDLE to = 0) { Send(msg, to); }
  void SendRaw(KerMess* m, KER_T_HANDLE to = 0) { KerMessSendFrom(m, to ? to : cp, handle); }

  size_t Count(uint16_t group, int id = -1) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& r : seen_)
      if (r.group == group && (id < 0 || r.id == id)) n++;
    return n;
  }
  std::vector<KerMess*> Of(uint16_t group, int id) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<KerMess*> out;
    for (auto& r : seen_)
      if (r.group == group && r.id == id) out.push_back(r.m);
    return out;
  }
  KerMess* Last(uint16_t group, int id) {
    auto all = Of(group, id);
    return all.empty() ? nullptr : all.back();
  }
  std::vector<std::pair<uint16_t, uint16_t>> Sequence() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (auto& r : seen_) out.emplace_back(r.group, r.id);
    return out;
  }
  size_t Total() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size() + echoes.load();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& r : seen_) KerMessRelease(r.m);
    seen_.clear();
  }

 private:
  int Handle(KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) {
      if (m->Id == KER_MESS_ENUM_SYSTEM_ECHO_ANSWER) echoes++;
      return KerSystemMessDefault(m);
    }
    KerMessAddRef(m);
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({m->Group, m->Id, m->SrcHandle, m});
    }
    if (onMessage) onMessage(*this, m);
    return 0;
  }

  std::string name_;
  uint32_t serves_;
  std::mutex mu_;
  std::vector<Received> seen_;
};

// The switch model: transactions with user counts, attached call references, connected channel
// pairs and the tone on each leg's channel.
struct SwitchModel {
  std::mutex mu;
  bool rejectCreate = false;
  std::map<uint32_t, int> users;                    // by transaction
  std::map<uint32_t, std::set<uint32_t>> attached;  // call references by transaction
  std::map<uint32_t, int32_t> tones;                // tone by leg (call reference of the channel)
  std::set<std::pair<uint32_t, uint32_t>> pairs;

  static uint32_t Word(KerMess* m, int32_t ie) {
    auto* v = static_cast<uint32_t*>(KerMessFindIe(m, ie));
    return v ? *v : CP_CR_NONE;
  }
  static uint32_t RefCr(KerMess* m, int32_t ie) {
    auto* r = static_cast<SW_S_REF_CHANNEL*>(KerMessFindIe(m, ie));
    return r ? r->Cr : CP_CR_NONE;
  }
  void Handle(Double& sw, KerMess* m) {
    std::lock_guard<std::mutex> g(mu);
    if (m->Group == KER_MESS_GROUP_CP) {
      uint32_t tid = Word(m, CP_IE_TID);
      switch (m->Id) {
        case CPM_TRANSACTION_CREATE_REQ:
          if (!rejectCreate) users[tid] = 1;
          sw.Send(Msg(KER_MESS_GROUP_CP,
                      rejectCreate ? CPM_TRANSACTION_CREATE_REJECT_CONF : CPM_TRANSACTION_CREATE_CONF)
                      .U32(CP_IE_TID, tid),
                  m->SrcHandle);
          break;
        case CPM_TRANSACTION_ATTACH_REQ:
          if (users.count(tid)) users[tid]++;
          break;
        case CPM_TRANSACTION_CR_ATTACH_REQ:
          if (users.count(tid) && attached[tid].insert(Word(m, CP_IE_CR)).second)
            sw.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ATTACH_IND).U32(CP_IE_CR, Word(m, CP_IE_CR)), m->SrcHandle);
          break;
        case CPM_TRANSACTION_DETACH_REQ:
          if (users.count(tid) && --users[tid] == 0) {
            for (uint32_t cr : attached[tid])
              sw.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND).U32(CP_IE_CR, cr), m->SrcHandle);
            attached.erase(tid);
            users.erase(tid);
          }
          break;
        default:
          break;
      }
    } else if (m->Group == KER_MESS_GROUP_SW_CONTROL) {
      uint32_t src = RefCr(m, SW_IE_SRC_REF_CHANNEL), dst = RefCr(m, SW_IE_DST_REF_CHANNEL);
      auto* key = static_cast<SW_S_PROGRESS_KEY*>(KerMessFindIe(m, SW_IE_PROGRESS_KEY));
      switch (m->Id) {
        case CONNECT_PROGRESS_INFO_REQ:
        case UPDATE_PROGRESS_INFO_REQ:
          if (key) tones[src] = key->ProgressId;
          break;
        case DISCONNECT_PROGRESS_INFO_REQ:
          tones.erase(src);
          break;
        case CONNECT_CHAN_REQ:
          pairs.insert({src, dst});
          break;
        case DISCONNECT_CHAN_REQ:
          pairs.erase({src, dst});
          break;
        default:
          break;
      }
    }
  }
  size_t Transactions() {
    std::lock_guard<std::mutex> g(mu);
    return users.size();
  }
  int32_t ToneOf(uint32_t cr) {
    std::lock_guard<std::mutex> g(mu);
    auto it = tones.find(cr);
    return it == tones.end() ? -1 : it->second;
  }
};

// Call control as a script: transaction creates are answered by policy, port logins when asked.
struct CcScript {
  bool answerCreates = true;
  bool rejectCreates = false;
  bool confirmLogins = false;
  void Handle(Double& cc, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_CP) return;
    if (m->Id == CPM_TRANSACTION_CREATE_REQ && answerCreates) {
      cc.Send(Msg(KER_MESS_GROUP_CP,
                  rejectCreates ? CPM_TRANSACTION_CREATE_REJECT_CONF : CPM_TRANSACTION_CREATE_CONF)
                  .U32(CP_IE_TID, SwitchModel::Word(m, CP_IE_TID)),
              m->SrcHandle);
    } else if (m->Id == CPM_VIRTUAL_PORT_LOGIN_REQ && confirmLogins) {
      cc.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF)
                  .U32(IE_PS_VIRT_ADDR, SwitchModel::Word(m, IE_PS_VIRT_ADDR)),
              m->SrcHandle);
    }
  }
};

// A port stack that answers the clearing messages a port must answer.
struct PortPolicy {
  bool confirmReleases = true;
  void Handle(Double& port, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_CP && m->Id == CP_RELEASE_REQ && confirmReleases)
      port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_CONF).U32(CP_IE_CR, SwitchModel::Word(m, CP_IE_CR)),
                m->SrcHandle);
  }
};

// How a bench is made. With startCc the real call-control thread takes the place of the CC double
// (which then serves nothing and stands for any other client of CC): it is started with the doubles
// and found by CP's and the doubles' ports; the DB double stands in for the routing and data modules,
// and the SS and AOC doubles for their threads. With startCp the bench starts its CP thread through
// it (a CP with a wrapped handler, or a thread in CP's place: ctx then stays null).
struct BenchOptions {
  std::function<KER_T_HANDLE()> startCc;
  std::function<KER_T_HANDLE(const CpThreadInit*)> startCp;
  // The real destination fork instead of the stand-in (onFork and forks then stay unused).
  bool realFork = false;
  // Kernel services (set for the kernel's life) and an InitHook, for a bench whose kernel also runs
  // modules that must be registered before start (the socket provider's state module, say).
  const KerServices* services = nullptr;
  void (*initHook)() = nullptr;
};

// The bench: kernel, CP and the doubles. Settle() returns once every thread is idle and nothing is in
// flight (echo rounds through CP and every double until two rounds in a row change nothing).
class CpBench {
 public:
  Double driver{"Bench"};
  Double cc{"CC", CP_SERVICE_CC};
  Double sw{"SW", CP_SERVICE_SW};
  Double ms{"MS", CP_SERVICE_MS};
  Double db{"DB", CP_SERVICE_DB};
  Double port{"PortStack"};
  Double stranger{"OtherStack"};
  Double ss{"SS", 36};
  Double aoc{"AOC", 40};
  VirtualClock clock;
  SwitchModel swModel;
  CcScript ccScript;
  PortPolicy portPolicy;
  KER_T_HANDLE cpHandle = 0;
  KER_T_HANDLE ccHandle = 0;  // the real call-control thread, when the bench has one
  // What each double received while the bench started (cleared from the doubles themselves).
  std::map<const Double*, std::vector<std::pair<uint16_t, uint16_t>>> startTraffic;
  CpCtx* ctx = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> forks;  // (cr, destinations) handed to the fork
  // Runs on the CP thread where the fork takes a destination list (stands in for the outgoing legs).
  std::function<void(CpCon*, KerMess*)> onFork;

  explicit CpBench(BenchOptions options = {}) : kernel_(Params(&clock, options.initHook), options.services) {
    if (options.startCc) {
      cc.Serve(0);
    } else {
      cc.onMessage = [this](Double& d, KerMess* m) { ccScript.Handle(d, m); };
    }
    sw.onMessage = [this](Double& d, KerMess* m) { swModel.Handle(d, m); };
    port.onMessage = [this](Double& d, KerMess* m) { portPolicy.Handle(d, m); };
    for (Double* d : All()) d->Start();
    CpThreadInit init{};
    init.Fork = [](void* user, CpCon* con, KerMess* m, int) {
      auto* bench = static_cast<CpBench*>(user);
      bench->forks.emplace_back(con->Cr, KerMessCountIe(m, CP_IE_DESTINATION));
      if (bench->onFork) bench->onFork(con, m);
    };
    init.ForkUser = this;
    if (options.realFork) init.Fork = nullptr;
    init.NowMs = VirtualClock::NowMs;
    init.Context = &ctx;
    cpHandle = options.startCp ? options.startCp(&init) : CpThreadStart(&init);
    if (options.startCc) ccHandle = options.startCc();
    for (Double* d : All()) d->cp = cpHandle;
    // Two settled rounds: the doubles answered CP's service searches and CP bound its ports.
    Settle();
    Settle();
    for (Double* d : All()) startTraffic[d] = d->Sequence();
    for (Double* d : All()) d->Clear();
    // Kernel traffic of its own (searches, answers in flight) comes and goes: the floor counts.
    liveAtStart_ = KerMessLiveCount();
    for (int i = 0; i < 3; i++) {
      Settle();
      liveAtStart_ = std::min(liveAtStart_, KerMessLiveCount());
    }
  }
  ~CpBench() {
    kernel_.Stop();
    VirtualClock::Uninstall();
    for (Double* d : All()) d->Clear();
  }

  std::vector<Double*> All() { return {&driver, &cc, &sw, &ms, &db, &port, &stranger, &ss, &aoc}; }

  void Settle() {
    int quiet = 0;
    for (int round = 0; round < 1000 && quiet < 2; round++) {
      size_t before = TotalSeen();
      Echo(cpHandle);
      if (ccHandle) Echo(ccHandle);
      for (Double* d : All())
        if (d != &driver) Echo(d->handle);
      quiet = TotalSeen() == before + 1 + (ccHandle ? 1 : 0) + (All().size() - 1) ? quiet + 1 : 0;
    }
    ASSERT_EQ(quiet, 2) << "the bench did not settle";
  }

  // Moves the virtual clock on by ms. The timers due meanwhile fire in due order, each group due at
  // the same millisecond followed by a settle, so a timer started by an expiry fires within the same
  // advance if it is due by its end. Advance(0) fires what is due now (a zero-length timer).
  void Advance(uint64_t ms) {
    uint64_t target = clock.Now() + ms;
    Settle();
    while (clock.FireNext(target)) Settle();
  }

  // A new call reference from CP, asked by the port stack.
  uint32_t AllocCr() {
    size_t before = port.Count(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP);
    port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND));
    EXPECT_TRUE(Eventually([&] { return port.Count(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP) > before; }));
    return SwitchModel::Word(port.Last(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP), CP_IE_CR);
  }

  void LoginPort(int32_t address) {
    port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, uint32_t(address)));
    Settle();
    cc.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, uint32_t(address)));
    Settle();
  }

  static Msg Setup(uint32_t cr, int32_t address) {
    Msg m(KER_MESS_GROUP_CP, CP_SETUP_IND);
    m.U32(CP_IE_CR, cr).U32(IE_PS_VIRT_ADDR, uint32_t(address));
    return m;
  }

  // The end state every scenario must leave: no leg, no port, no monitoring, no switch resource.
  void ExpectClean() {
    Settle();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Cons.Count, 0u);
    EXPECT_EQ(ctx->ConList.count, 0u);
    EXPECT_EQ(ctx->ConsByDestHandle.Count, 0u);
    EXPECT_EQ(ctx->QueueToneGroups.Count, 0u);
    EXPECT_EQ(ctx->MonitorCount, 0);
    EXPECT_EQ(swModel.Transactions(), 0u);
    {
      std::lock_guard<std::mutex> g(swModel.mu);
      EXPECT_TRUE(swModel.tones.empty());
      EXPECT_TRUE(swModel.pairs.empty());
    }
    // Every message made during the scenario is gone once the doubles let go of what they kept.
    for (Double* d : All()) d->Clear();
    EXPECT_TRUE(Eventually([this] { return KerMessLiveCount() <= liveAtStart_; }))
        << KerMessLiveCount() << " messages alive, " << liveAtStart_ << " at the start";
  }

 private:
  static KerStartParams Params(VirtualClock* clock, void (*initHook)()) {
    KerStartParams p = TestParams(4, 12);
    p.InitHook = initHook;
    p.InitDoneHook = VirtualClock::Install;
    p.HookArg = clock;
    p.StepHook = VirtualClock::Step;
    return p;
  }
  size_t TotalSeen() {
    size_t n = 0;
    for (Double* d : All()) n += d->Total();
    return n;
  }
  void Echo(KER_T_HANDLE to) {
    uint32_t before = driver.echoes.load();
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), to,
                    driver.handle);
    ASSERT_TRUE(Eventually([&] { return driver.echoes.load() > before; })) << "no echo from " << to;
  }
  ScopedKernel kernel_;
  int64_t liveAtStart_ = 0;
};

inline std::vector<int32_t> TopLevelIds(KerMess* m) {
  std::vector<int32_t> ids;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) ids.push_back(KerIeHeader(ie)->Type);
  return ids;
}

}  // namespace cpbench
