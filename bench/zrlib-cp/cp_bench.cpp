// Call stories through the real CP on the telephony bench, beside the same doubles driven by a relay
// thread in CP's place that replays a trace recorded from CP.
//
// The story is the busy call of the CP tests: the port stack takes a call reference and offers a
// call (CP_SETUP_IND, its own channel); the scripted call control confirms the transaction, answers
// the check-in with the setup information (congestion tones requested) and then the setup
// information request with CC_IN_CALL_DISCONNECT_IND {USER_BUSY}; CP plays the busy tone and asks
// the port to disconnect; the port disconnects, CP releases, the port confirms, and the story ends at
// call control's transaction detach, which CP sends once the switch has let the reference go.
//
// The trace is recorded once, before the rounds, from one story through CP: every message CP takes
// and, for each, the messages it sends the doubles while it handles it (after each handled message
// CP's recording handler sends every double a marker; a double's messages from CP between two
// markers are that message's answers). The relay keeps, per story, which recorded messages it has
// taken and sends the doubles copies of the recorded answers with the story's call reference put in
// where the recording's stood.
//
//   zrlib_cp_bench [--stories N] [--rounds R] [--in-flight N] [--trace]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/common/bench_calls.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;
using cpbench::SwitchModel;

constexpr int32_t kPortAddress = 7;
// The recording's first call reference: a value no other field of the story holds, so that every
// place it stands in a message is the call reference.
constexpr uint32_t kRecordedCr = 0x5A3C6B1Du;
// The marker CP's recording handler sends after each message (a group no thread handles).
constexpr uint16_t kMarkGroup = 99, kMarkId = 0x7FFF;

// ---- the story's doubles ----

// Sets the story's policies on a bench's doubles; `done` runs where a story ends.
void InstallStory(CpBench& b, const std::function<void()>& done) {
  CpBench* bench = &b;
  b.port.onMessage = [bench](Double& d, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_CP) return;
    uint32_t cr = SwitchModel::Word(m, CP_IE_CR);
    switch (m->Id) {
      case CPM_CR_ALLOC_RESP:
        d.Send(CpBench::Setup(cr, kPortAddress).Addr(CP_IE_CALLED_ADDRESS, "4711"));
        d.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{5, 6}));
        break;
      case CP_DISCONNECT_REQ:
        d.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr));
        break;
      default:
        bench->portPolicy.Handle(d, m);
        break;
    }
  };
  b.cc.onMessage = [bench, done](Double& d, KerMess* m) {
    bench->ccScript.Handle(d, m);
    if (m->Group == KER_MESS_GROUP_CP && m->Id == CPM_TRANSACTION_DETACH_REQ) {
      done();
      return;
    }
    if (m->Group != KER_MESS_GROUP_CC) return;
    auto* a = static_cast<const CC_S_ADR*>(KerMessFindIe(m, CC_IE_ADR));
    if (!a) return;
    if (m->Id == CC_CHECK_IN_CALL_REQ) {
      IE_S_DEST_INFO di{};
      di.DstHnd = a->CR;
      di.User = -1;
      IE_S_CALL_LEG_PROPERTIES props{};
      props.ProgressInfo.Flags = CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION;
      for (auto& t : props.ProgressInfo.CongestionTones) t = 40;
      props.ProgressInfo.CongestionTones[CP_E_CAUSE_USER_BUSY] = 33;
      d.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND)
                 .Rec(CC_IE_ADR, *a)
                 .Rec(CC_IE_DEST_INFO, di)
                 .Rec(CP_IE_CALL_LEG_PROPERTIES, props),
             m->SrcHandle);
    } else if (m->Id == CC_IN_CALL_SETUP_INFO_REQ) {
      d.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND).Rec(CC_IE_ADR, *a).Cause(CP_E_CAUSE_USER_BUSY),
             m->SrcHandle);
    }
  };
}

// ---- the trace ----

// Offsets in a message's payload where the recorded call reference stands.
std::vector<uint32_t> CrOffsets(KerMess* m) {
  std::vector<uint32_t> at;
  const uint8_t* p = KerMessPayload(m);
  for (uint32_t i = 0; i + 4 <= m->Len; i++) {
    uint32_t v;
    memcpy(&v, p + i, 4);
    if (v == kRecordedCr) at.push_back(i);
  }
  return at;
}

struct TraceOut {
  int role;  // index of the double in CpBench::All()
  KerMess* m;
  std::vector<uint32_t> crAt;
};
struct TraceStep {
  int role;  // who sent CP the message
  uint16_t group, id;
  int64_t crAt;  // where the message names its story; -1: it starts one
  std::vector<TraceOut> outs;
};

class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace() {
    for (auto& s : steps)
      for (auto& o : s.outs) KerMessRelease(o.m);
    for (auto& [d, ms] : pending_)
      for (KerMess* m : ms) KerMessRelease(m);
  }
  std::vector<TraceStep> steps;
  bool selfSent = false;  // CP sent itself a message: the relay could not replay it

  // CP's thread: a message CP takes (from role, -1 for a thread that is not a double).
  void Input(KerMess* m, int role) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> at = CrOffsets(m);
    steps.push_back({role, m->Group, m->Id, at.empty() ? -1 : int64_t(at[0]), {}});
  }
  // A double's thread: a message from CP, or the marker that closes the answers to step n.
  void Output(int role, KerMess* m) {
    std::lock_guard<std::mutex> g(mu_);
    if (m->Group == kMarkGroup && m->Id == kMarkId) {
      uint32_t n = SwitchModel::Word(m, CP_IE_TID);
      for (KerMess* o : pending_[role]) steps[n].outs.push_back({role, o, CrOffsets(o)});
      pending_[role].clear();
      marks_++;
      return;
    }
    KerMessAddRef(m);
    pending_[role].push_back(m);
  }
  uint64_t Marks() {
    std::lock_guard<std::mutex> g(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;  // guards everything here while the recording runs
  std::map<int, std::vector<KerMess*>> pending_;
  uint64_t marks_ = 0;
};

// The recording CP: CP's own handler, and after each message a marker to every double.
struct Recorder {
  static inline int (*cpHandler)(void*, KerMess*) = nullptr;
  static inline Trace* trace = nullptr;
  static inline std::vector<KER_T_HANDLE> doubles;
  static inline KER_T_HANDLE self = 0;

  static int RoleOf(KER_T_HANDLE h) {
    for (size_t i = 0; i < doubles.size(); i++)
      if (doubles[i] == h) return int(i);
    return -1;
  }
  static int Handler(void* ctx, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM || doubles.empty()) return cpHandler(ctx, m);
    if (m->SrcHandle == self) trace->selfSent = true;
    trace->Input(m, RoleOf(m->SrcHandle));
    uint32_t n = uint32_t(trace->steps.size() - 1);
    int r = cpHandler(ctx, m);
    for (KER_T_HANDLE d : doubles) {
      KerMess* mark = KerMessNew(kMarkGroup, kMarkId, 16);
      KerMessAddIe(&mark, &n, CP_IE_TID, 4);
      KerMessSend(mark, d);
    }
    return r;
  }
  static KER_T_HANDLE Start(const CpThreadInit* init) {
    KerThreadDesc d;
    CpThreadDescFill(&d, init);
    cpHandler = d.Handler;
    d.Handler = Handler;
    self = KerThreadCreate(&d);
    return self;
  }
};

// Records one story through CP; false when the trace cannot be replayed.
bool RecordTrace(Trace* trace, bool print) {
  BenchOptions o;
  o.startCp = Recorder::Start;
  CpBench b(o);
  std::atomic<int> done{0};
  InstallStory(b, [&] { done++; });
  // Idle CP: the bench may set where its call references start.
  b.ctx->NextCr = kRecordedCr;
  Recorder::trace = trace;
  for (Double* d : b.All()) {
    int role = int(Recorder::doubles.size());
    Recorder::doubles.push_back(d->handle);
    auto policy = d->onMessage;
    d->onMessage = [trace, role, policy](Double& self, KerMess* m) {
      if (m->SrcHandle == Recorder::self) trace->Output(role, m);
      if (policy && m->Group != kMarkGroup) policy(self, m);
    };
  }
  b.port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND));
  b.Settle();
  bool marked = Eventually([&] { return trace->Marks() == trace->steps.size() * Recorder::doubles.size(); });
  Recorder::doubles.clear();
  b.Settle();
  if (print) {
    const char* names[] = {"driver", "CC", "SW", "MS", "DB", "port", "stranger", "SS", "AOC"};
    for (size_t i = 0; i < trace->steps.size(); i++) {
      auto& s = trace->steps[i];
      printf("step %zu: from %s %u/%u%s\n", i, s.role < 0 ? "?" : names[s.role], s.group, s.id,
             s.crAt < 0 ? " (starts a story)" : "");
      for (auto& out : s.outs)
        printf("    to %s %u/%u (%zu call references)\n", names[out.role], out.m->Group, out.m->Id, out.crAt.size());
    }
  }
  if (!marked || done.load() != 1 || trace->selfSent || b.ctx->Cons.Count != 0) {
    fprintf(stderr, "zrlib_cp_bench: the recorded story did not run as expected (%d done, %u connections)\n",
            done.load(), b.ctx->Cons.Count);
    return false;
  }
  for (auto& s : trace->steps)
    if (s.role < 0) {
      fprintf(stderr, "zrlib_cp_bench: CP took a message from a thread that is not a double\n");
      return false;
    }
  return true;
}

// ---- the relay ----

// The thread in CP's place: takes the doubles' messages and sends each the recorded answers.
class Relay {
 public:
  explicit Relay(const Trace* trace) : trace_(trace) {
    for (size_t i = 0; i < trace->steps.size(); i++) {
      const TraceStep& s = trace->steps[i];
      Key& k = keys_[KeyOf(s.role, s.group, s.id)];
      k.crAt = s.crAt;
      k.steps.push_back(uint32_t(i));
    }
    all_ = trace->steps.size() >= 64 ? ~0ull : (1ull << trace->steps.size()) - 1;
  }
  std::vector<KER_T_HANDLE> doubles;  // by role, before the first story
  size_t Stories() const { return stories_.size(); }
  uint64_t unexpected = 0;

  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = [](void* ctx, void* init) { *static_cast<Relay**>(ctx) = *static_cast<Relay**>(init); };
    d.Handler = [](void* ctx, KerMess* m) { return (*static_cast<Relay**>(ctx))->Handle(m); };
    d.ContextSize = [] { return uint32_t(sizeof(Relay*)); };
    Relay* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = "CP relay";
    handle_ = KerThreadCreate(&d);
    return handle_;
  }

 private:
  struct Key {
    int64_t crAt = -1;
    std::vector<uint32_t> steps;
  };
  static uint64_t KeyOf(int role, uint16_t group, uint16_t id) {
    return (uint64_t(uint32_t(role)) << 32) | (uint64_t(group) << 16) | id;
  }
  int RoleOf(KER_T_HANDLE h) const {
    for (size_t i = 0; i < doubles.size(); i++)
      if (doubles[i] == h) return int(i);
    return -1;
  }

  int Handle(KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    auto k = keys_.find(KeyOf(RoleOf(m->SrcHandle), m->Group, m->Id));
    if (k == keys_.end()) {
      unexpected++;
      return 0;
    }
    uint32_t cr;
    if (k->second.crAt < 0) {
      cr = nextCr_++;
    } else if (uint64_t(k->second.crAt) + 4 <= m->Len) {
      memcpy(&cr, KerMessPayload(m) + k->second.crAt, 4);
    } else {
      unexpected++;
      return 0;
    }
    uint64_t& taken = stories_[cr];
    for (uint32_t n : k->second.steps) {
      uint64_t bit = 1ull << (n & 63);
      if (taken & bit) continue;
      taken |= bit;
      for (const TraceOut& o : trace_->steps[n].outs) {
        KerMess* c = KerMessCopy(o.m);
        for (uint32_t at : o.crAt) memcpy(KerMessPayload(c) + at, &cr, 4);
        KerMessSendFrom(c, doubles[size_t(o.role)], handle_);
      }
      if (taken == all_) stories_.erase(cr);
      return 0;
    }
    unexpected++;
    return 0;
  }

  const Trace* trace_;
  std::unordered_map<uint64_t, Key> keys_;
  std::unordered_map<uint32_t, uint64_t> stories_;  // steps taken, by call reference
  uint64_t all_ = 0;
  uint32_t nextCr_ = 1;
  KER_T_HANDLE handle_ = 0;
};

// ---- one side of a round ----

class Side {
 public:
  Side(bool realCp, const Trace* trace) : relay_(trace) {
    BenchOptions o;
    if (!realCp) o.startCp = [this](const CpThreadInit*) { return relay_.Start(); };
    b_ = std::make_unique<CpBench>(o);
    if (!realCp)
      for (Double* d : b_->All()) relay_.doubles.push_back(d->handle);
    real_ = realCp;
    InstallStory(*b_, [this] { pump_.Done(); });
    pump_.startOne = [this] { b_->port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND)); };
  }

  BenchCallFigures Stories(uint32_t n, uint32_t inFlight) {
    Clear();
    uint64_t before = seen_;
    BenchRun run = pump_.Run(n, inFlight, [this] { Clear(); });
    b_->Settle();
    Clear();
    BenchCallFigures r;
    r.seconds = run.seconds;
    r.perCpuSecond = n / run.cpuSeconds;
    r.cpuUsPerCall = run.cpuSeconds * 1e6 / n;
    r.messagesPerCall = double(seen_ - before) / n;
    // Every story gone, in CP (and its switch model) or in the relay.
    r.left = uint32_t(b_->swModel.Transactions()) +
             (real_ ? b_->ctx->Cons.Count : uint32_t(relay_.Stories() + relay_.unexpected));
    return r;
  }

 private:
  // Drops what the doubles recorded, counting it.
  void Clear() {
    for (Double* d : b_->All()) {
      seen_ += d->Total() - d->echoes.load();
      d->Clear();
    }
  }

  Relay relay_;
  std::unique_ptr<CpBench> b_;
  BenchCallPump pump_;
  bool real_ = true;
  uint64_t seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint32_t stories = 20000, rounds = 5, inFlight = 32;
  bool printTrace = false;
  for (int i = 1; i < argc; i++) {
    auto arg = [&](const char* name) { return !strcmp(argv[i], name) && i + 1 < argc; };
    if (!strcmp(argv[i], "--help")) {
      printf(
          "usage: zrlib_cp_bench [--stories N] [--rounds R] [--in-flight N] [--trace]\n"
          "  busy-call stories through CP beside a relay replaying CP's recorded trace;\n"
          "  --trace prints the recorded trace first\n");
      return 0;
    }
    if (arg("--stories"))
      stories = uint32_t(atoi(argv[++i]));
    else if (arg("--rounds"))
      rounds = uint32_t(atoi(argv[++i]));
    else if (arg("--in-flight"))
      inFlight = uint32_t(atoi(argv[++i]));
    else if (!strcmp(argv[i], "--trace"))
      printTrace = true;
    else {
      fprintf(stderr, "zrlib_cp_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (!stories || !rounds || !inFlight) {
    fprintf(stderr, "zrlib_cp_bench: --stories, --rounds and --in-flight must be above 0\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("load average at start: %.2f\n", BenchLoadAverage());
  Trace trace;
  if (!RecordTrace(&trace, printTrace)) return 1;
  size_t outs = 0;
  for (auto& s : trace.steps) outs += s.outs.size();
  printf("trace: %zu messages into CP, %zu out of it per story\n", trace.steps.size(), outs);

  const char* const names[2] = {"CP", "relay"};
  BenchSideMedians med[2];
  if (!BenchAlternate(rounds, names, "stories",
                      [&](int side) {
                        Side s(side == 0, &trace);
                        return s.Stories(stories, inFlight);
                      },
                      med))
    return 1;
  printf(
      "median CP %.0f stories/CPU-s (%.1f us, %.1f fake msgs), relay %.0f stories/CPU-s (%.1f us, %.1f fake "
      "msgs), ratio %.2f\n",
      med[0].perCpuSecond, med[0].cpuUsPerCall, med[0].messagesPerCall, med[1].perCpuSecond, med[1].cpuUsPerCall,
      med[1].messagesPerCall, med[0].perCpuSecond / med[1].perCpuSecond);
  printf("load average at end: %.2f\n", BenchLoadAverage());
  return 0;
}
