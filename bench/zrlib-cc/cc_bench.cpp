// Calls through the real CP and CC on the telephony bench: a port stack double offers calls, the DB
// double answers the routing from memory (router -> user -> station -> port, the port's credit),
// the switch model and the AOC double answer as the real threads would, and the call is released
// once CP has its destination list. The reference run drives the same CP and doubles with call
// control replaced by a relay double that sends CP the answers recorded from a real run.
//
//   zrlib_cc_bench [--calls N] [--rounds R] [--held N]
//
// Prints per round and side the calls per CPU-second, messages and CPU microseconds per call, the
// medians, the ratio, and the heap bytes per held call; the load average at start and end.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "bench/common/bench_calls.h"
#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/core/kernel/KerInternal.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;
using cpbench::SwitchModel;

constexpr uint32_t kFirstPort = 1000, kPorts = 1000;

// What the real call control sent CP for the call, kept for the relay: the destination container.
struct Recorded {
  std::mutex mu;
  int32_t type = 0;
  std::vector<uint8_t> container;  // the data of the first CP_IE_DESTINATION
};

struct HeldFigures {
  double heap = 0, resident = 0, messages = 0;
};

double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Runs fn in a child process and reads back its figures.
bool InChild(const std::function<HeldFigures()>& fn, HeldFigures* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    HeldFigures h = fn();
    _exit(write(fds[1], &h, sizeof h) == ssize_t(sizeof h) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t got = read(fds[0], out, sizeof *out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == ssize_t(sizeof *out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- where the held bytes are: the records of both threads walked once every thread is idle ----

// The kernel's message block for a message of this capacity (its size classes; larger blocks come
// from the C heap).
size_t MessBlockBytes(const KerMess* m) {
  uint32_t n = uint32_t(sizeof(KerMess)) + m->Capacity;
  uint32_t block = KerMessHeapBlockBytes(n);
  return block ? block : size_t(n) + 16;
}
// A C heap block with its allocator's header.
size_t HeapBlockBytes(const void* p) {
  return p ? malloc_usable_size(const_cast<void*>(p)) + 8 : 0;
}

class Breakdown {
 public:
  void Heap(const char* what, const void* p) {
    if (p) Add(what, HeapBlockBytes(p), false);
  }
  void Mess(const char* what, const KerMess* m) {
    if (!m) return;
    Add(what, MessBlockBytes(m), true);
    items_[what].used += sizeof(KerMess) + m->Len;
  }
  void Print(const char* side, uint32_t calls) const {
    double heap = 0, mess = 0;
    printf("%s: per held call, by structure (count, bytes)\n", side);
    for (const auto& [name, e] : items_) {
      if (e.mess)
        printf("  %-44s %6.2f %7.0f (message blocks, %.0f bytes used)\n", name.c_str(),
               double(e.count) / calls, double(e.bytes) / calls, double(e.used) / calls);
      else
        printf("  %-44s %6.2f %7.0f\n", name.c_str(), double(e.count) / calls, double(e.bytes) / calls);
      (e.mess ? mess : heap) += double(e.bytes) / calls;
    }
    printf("  %-44s %6s %7.0f (C heap %0.f, message blocks %.0f)\n", "sum", "", heap + mess, heap, mess);
  }

 private:
  struct Entry {
    uint64_t count = 0, bytes = 0, used = 0;  // used: a message's header and fields
    bool mess = false;
  };
  void Add(const char* what, size_t bytes, bool mess) {
    Entry& e = items_[what];
    e.count++;
    e.bytes += bytes;
    e.mess = mess;
  }
  std::map<std::string, Entry> items_;
};

void WalkCc(CcCtx* cc, Breakdown* b) {
  KerHashForEach(
      &cc->TconTable,
      [](void* item, void* arg) {
        auto* t = static_cast<CcTcon*>(item);
        auto* b = static_cast<Breakdown*>(arg);
        b->Heap("CC call record (CcTcon)", t);
        b->Heap("CC reached table buckets", t->ReachedTable.buckets);
        b->Mess("CC held check-in request", t->CheckInReq);
        for (KerMess* m : t->StoredMess) b->Mess("CC call's stored messages", m);
        b->Mess("CC short-message request", t->MsgReq);
        b->Mess("CC transfer request", t->CtReq);
        b->Mess("CC pending reply", t->PendingReply);
        b->Heap("CC cancel list", t->CancelList);
        if (t->QueueItem) {
          b->Heap("CC user call queue item", t->QueueItem);
          b->Heap("CC user call queue item's stations", t->QueueItem->Stations);
        }
        b->Heap("CC facility/redirecting address", t->FacilityAddress);
        b->Heap("CC facility/redirecting address", t->RedirectingAddress);
        for (KerListNode* n = t->Frames.first; n; n = n->next) {
          auto* f = static_cast<CcExpandFrame*>(n->item);
          b->Heap("CC routing step (CcExpandFrame)", f);
          b->Heap("CC routing step's address texts", f->CalledAddress.Info);
          b->Heap("CC routing step's address texts", f->CallingAddress.Info);
        }
        for (KerListNode* n = t->SentDestInds.first; n; n = n->next) {
          auto* s = static_cast<CcSentDestInd*>(n->item);
          b->Heap("CC kept destination list (record and fields)", s);
        }
        for (KerListNode* n = t->MessageStack.first; n; n = n->next) {
          auto* s = static_cast<CcStackEntry*>(n->item);
          b->Heap("CC held-back message record", s);
          b->Mess("CC held-back message", s->Mess);
        }
        for (uint32_t i = 0; i < t->ReachedTable.BucketCount; i++)
          for (KerHashEntry* e = t->ReachedTable.buckets[i]; e; e = e->next) {
            auto* r = static_cast<CcReachedEntry*>(e->item);
            b->Heap("CC reached entry", r);
            for (KerListNode* n = r->Records.first; n; n = n->next) {
              auto* rec = static_cast<CcReachedRec*>(n->item);
              b->Heap("CC reached record", rec);
              b->Heap("CC reached record address text", rec->AddressInfo);
            }
          }
      },
      b);
  KerHashForEach(
      &cc->DestTable,
      [](void* item, void* arg) {
        auto* d = static_cast<CcDest*>(item);
        auto* b = static_cast<Breakdown*>(arg);
        if (!(d->Flags & CC_DEST_EMBEDDED)) b->Heap("CC routing node (CcDest)", d);
        b->Mess("CC node's route answer", d->StoredMess);
        if (d->QueueItem) {
          b->Heap("CC user call queue item", d->QueueItem);
          b->Heap("CC user call queue item's stations", d->QueueItem->Stations);
        }
      },
      b);
}

void WalkCp(CpCtx* cp, Breakdown* b) {
  KerHashForEach(
      &cp->Cons,
      [](void* item, void* arg) {
        auto* c = static_cast<CpCon*>(item);
        auto* b = static_cast<Breakdown*>(arg);
        b->Heap("CP connection (CpCon)", c);
        b->Heap("CP port call leg id", c->PortCallLegId);
        b->Heap("CP connection's address texts", c->Calling.Info);
        b->Heap("CP connection's address texts", c->Called.Info);
        b->Heap("CP hold address", c->HoldAddress);
        b->Heap("CP dial rest", c->DialRest);
        b->Mess("CP setup message", c->SetupMess);
        b->Mess("CP cleared message (made in advance)", c->ClearedMess);
        b->Mess("CP pending destination list", c->PendingDestMess);
        b->Mess("CP alert tones message", c->AlertTonesMess);
        b->Mess("CP traverse message", c->TraverseMess);
      },
      b);
}

class Run {
 public:
  Run(bool realCc, Recorded* rec, bool hold) : realCc_(realCc), rec_(rec), hold_(hold) {
    BenchOptions o;
    if (realCc) o.startCc = [this] { return CcThreadStart(&init_); };
    b_ = std::make_unique<CpBench>(o);
    b_->aoc.onMessage = [](Double& d, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TID_CREATED_IND)
        d.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP).U32(CP_IE_TID, SwitchModel::Word(m, CP_IE_TID)),
               m->SrcHandle);
    };
    props_.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    b_->db.onMessage = [this](Double& d, KerMess* m) { Db(d, m); };
    if (!realCc) {
      b_->ccScript.confirmLogins = true;
      b_->cc.onMessage = [this](Double& d, KerMess* m) { Relay(d, m); };
    }
    b_->port.onMessage = [this](Double& d, KerMess* m) { Port(d, m); };
    b_->onFork = [this](CpCon* con, KerMess* m) { Fork(con, m); };
    pump_.startOne = [this] { b_->port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND)); };
    // Calls spread over the ports: a port's legs are looked through at each setup (the hold
    // information), so one port with every held call would measure that walk instead.
    for (uint32_t p = 0; p < kPorts; p++) {
      b_->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, kFirstPort + p));
      if (p % 50 == 49) b_->Settle();
    }
    b_->Settle();
    Clear();
  }

  // Runs n calls, `inFlight` at a time; the CPU time is the process's (every thread of the bench).
  BenchCallFigures Calls(uint32_t n, uint32_t inFlight) {
    Clear();
    uint64_t before = seen_;
    BenchRun run = pump_.Run(n, inFlight, [this] { Clear(); });
    BenchCallFigures r;
    r.seconds = run.seconds;
    Clear();
    r.messagesPerCall = double(seen_ - before) / n;
    r.perCpuSecond = n / run.cpuSeconds;
    r.cpuUsPerCall = run.cpuSeconds * 1e6 / n;
    b_->Settle();
    Clear();
    // Every call gone again, in CP and in call control.
    r.left = b_->ctx->Cons.Count + (cc_ ? cc_->TconTable.Count : 0);
    return r;
  }

  // Holds n calls (each routed and handed to the fork, never released); per call: the C heap's
  // growth, the resident growth (which also counts the kernel's message regions: messages are not
  // on the C heap) and the messages held.
  HeldFigures Held(uint32_t n, bool breakdown) {
    b_->Settle();
    Clear();
    struct mallinfo2 mi0 = mallinfo2();
    size_t heap0 = mi0.uordblks;
    uint32_t regions0 = KerMessHeapMappedRegions();
    double resident0 = ResidentBytes();
    int64_t live0 = KerMessLiveCount();
    // The doubles record what they receive; they stand in for threads that release it at once, so
    // they are cleared every 2 ms. Cleared every 200 ms, thousands of recorded messages came back
    // in one burst, more than the message heap's shared depot keeps, and the rest went back to
    // regions that the held calls' messages keep mapped: about 1000 bytes per held call that were
    // the bench's, not the call's.
    pump_.Run(
        n, 64, [this] { Clear(); }, 2, 1);
    b_->Settle();
    Clear();
    HeldFigures h;
    h.heap = double(mallinfo2().uordblks - heap0) / n;
    h.resident = (ResidentBytes() - resident0) / n;
    h.messages = double(KerMessLiveCount() - live0) / n;
    if (breakdown) {
      struct mallinfo2 mi = mallinfo2();
      printf(
          "per held call: C heap (main arena) in use %.0f, free inside it %.0f, its size %.0f, mapped %.0f; "
          "message regions %.0f\n",
          double(mi.uordblks - mi0.uordblks) / n, (double(mi.fordblks) - double(mi0.fordblks)) / n,
          (double(mi.arena) - double(mi0.arena)) / n, (double(mi.hblkhd) - double(mi0.hblkhd)) / n,
          (double(KerMessHeapMappedRegions()) - regions0) * 1048576.0 / n);
      Breakdown b;
      if (cc_) WalkCc(cc_, &b);
      WalkCp(b_->ctx, &b);
      b.Print(realCc_ ? "CP+CC" : "relay", n);
    }
    return h;
  }

 private:
  // Drops what the doubles recorded, counting it.
  void Clear() {
    for (Double* d : b_->All()) {
      seen_ += d->Total() - d->echoes.load();
      d->Clear();
    }
  }
  void CallDone() { pump_.Done(); }
  void Port(Double& d, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_CP) return;
    uint32_t cr = SwitchModel::Word(m, CP_IE_CR);
    switch (m->Id) {
      case CPM_CR_ALLOC_RESP:
        d.Send(CpBench::Setup(cr, int32_t(kFirstPort + cr % kPorts))
                   .Addr(CP_IE_CALLED_ADDRESS, "200")
                   .Addr(CP_IE_CALLING_ADDRESS, "100"));
        d.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 9}));
        break;
      case CP_RELEASE_REQ:
        d.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_CONF).U32(CP_IE_CR, cr));
        break;
      case CP_RELEASE_RESP:
        CallDone();
        break;
      default:
        break;
    }
  }
  // On the CP thread: the destination list has come; the caller hangs up (or the call is held).
  void Fork(CpCon* con, KerMess* m) {
    if (realCc_ && rec_) {
      std::lock_guard<std::mutex> g(rec_->mu);
      if (rec_->container.empty()) {
        void* c = KerMessFindIe(m, CP_IE_DESTINATION);
        if (c) {
          rec_->type = KerIeHeader(c)->Type;
          rec_->container.assign(static_cast<const uint8_t*>(c),
                                 static_cast<const uint8_t*>(c) + KerIeHeader(c)->Len);
        }
      }
    }
    if (hold_) {
      CallDone();
      return;
    }
    b_->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, con->Cr));
  }
  // The routing module and the charging credit, from memory.
  void Db(Double& d, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_CCD && m->Id == CCD_PORT_LOGIN_REQ) {
      d.Send(Msg(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_CONF)
                 .U32(IE_PS_VIRT_ADDR, SwitchModel::Word(m, IE_PS_VIRT_ADDR)),
             m->SrcHandle);
      return;
    }
    if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_CREDIT_INFO_REQ) {
      d.SendRaw(CcStubAocCreditInfo(m), m->SrcHandle);
      return;
    }
    if (m->Group != KER_MESS_GROUP_CCR) return;
    auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
    if (!adr) return;
    if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
      IE_S_DEST_INFO di{};
      di.User = di.Station = -1;
      di.Port = adr->Dest.Id;
      d.Send(Msg(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_ACCEPT_CONF)
                 .Rec(CCR_IE_ADR, *adr)
                 .Rec(CC_IE_PROPERTIES, props_)
                 .Rec(CC_IE_DEST_INFO, di),
             m->SrcHandle);
      return;
    }
    if (m->Id != CCR_ROUTE_REQ) return;
    Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
    r.Rec(CCR_IE_ADR, *adr);
    switch (adr->Dest.Type) {
      case CC_E_DEST_TYPE_ROUTER:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_USER, 5});
        break;
      case CC_E_DEST_TYPE_USER: {
        r.Rec(CC_IE_STATION_DEST, CcStationDestIe{12, 0, 0});
        CC_S_QUEUE_PARAMS p{};
        p.BusyEnabled = 0;  // every call rings the user's station, whatever the others do
        p.MaxItems = 20;
        p.Tone = -1;
        p.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
        uint8_t q[sizeof p + 1] = {};
        memcpy(q, &p, sizeof p);
        r.Raw(CC_IE_QUEUE_PARAMS, q, sizeof q);
        break;
      }
      case CC_E_DEST_TYPE_STATION:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_PORT, 8});
        break;
      case CC_E_DEST_TYPE_PORT:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0});
        break;
      default:
        break;
    }
    d.Send(r, m->SrcHandle);
  }
  // The relay in call control's place: the answers a real run sent CP, with this call's address.
  void Relay(Double& d, KerMess* m) {
    b_->ccScript.Handle(d, m);
    if (m->Group != KER_MESS_GROUP_CC) return;
    auto* a = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
    if (!a) return;
    if (m->Id == CC_CHECK_IN_CALL_REQ) {
      IE_S_DEST_INFO di{};
      di.DstHnd = a->TID;
      di.User = di.Station = -1;
      di.Port = int32_t(SwitchModel::Word(m, IE_PS_VIRT_ADDR));
      d.Send(
          Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Rec(CC_IE_ADR, *a).Rec(CC_IE_DEST_INFO, di),
          m->SrcHandle);
    } else if (m->Id == CC_IN_CALL_SETUP_INFO_REQ) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 1024);
      KerMessAddIe(&r, a, CC_IE_ADR, sizeof *a);
      {
        std::lock_guard<std::mutex> g(rec_->mu);
        if (!rec_->container.empty())
          KerMessAddIe(&r, rec_->container.data(), rec_->type, uint32_t(rec_->container.size()));
      }
      d.SendRaw(r, m->SrcHandle);
    }
  }

  bool realCc_;
  Recorded* rec_;
  bool hold_;
  CcCtx* cc_ = nullptr;
  CcThreadInit init_{1, &cc_, cpbench::VirtualClock::NowMs};
  CC_S_PROP_CALL props_{};
  std::unique_ptr<CpBench> b_;
  BenchCallPump pump_;
  uint64_t seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint32_t calls = 20000, rounds = 5, held = 100000, inFlight = 32;
  bool breakdown = false;
  int heldSide = -1;  // -1: both, each in a child process; 0: CP+CC here; 1: the relay here
  for (int i = 1; i < argc; i++) {
    auto arg = [&](const char* name) { return !strcmp(argv[i], name) && i + 1 < argc; };
    if (!strcmp(argv[i], "--help")) {
      printf(
          "usage: zrlib_cc_bench [--calls N] [--rounds R] [--held N] [--in-flight N] [--breakdown]\n"
          "                      [--held-side cc|relay]\n"
          "  --rounds 0 skips the throughput rounds, --held 0 the held calls\n"
          "  --breakdown prints per held call the records of both threads by structure\n"
          "  --held-side holds the calls of one side only, in this process (for a heap profiler)\n");
      return 0;
    }
    if (arg("--calls"))
      calls = uint32_t(atoi(argv[++i]));
    else if (arg("--rounds"))
      rounds = uint32_t(atoi(argv[++i]));
    else if (arg("--held"))
      held = uint32_t(atoi(argv[++i]));
    else if (arg("--in-flight"))
      inFlight = uint32_t(atoi(argv[++i]));
    else if (!strcmp(argv[i], "--breakdown"))
      breakdown = true;
    else if (arg("--held-side") && (!strcmp(argv[i + 1], "cc") || !strcmp(argv[i + 1], "relay")))
      heldSide = strcmp(argv[++i], "cc") ? 1 : 0;
    else {
      fprintf(stderr, "zrlib_cc_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("load average at start: %.2f\n", BenchLoadAverage());
  Recorded rec;
  {
    Run warm(true, &rec, false);  // records the destination container the relay sends
    warm.Calls(100, 1);
  }
  if (rec.container.empty()) {
    fprintf(stderr, "zrlib_cc_bench: the real run delivered no destination\n");
    return 1;
  }
  const char* const names[2] = {"CP+CC", "relay"};
  BenchSideMedians med[2];
  if (rounds && !BenchAlternate(
                    rounds, names, "calls",
                    [&](int side) {
                      Run run(side == 0, &rec, false);
                      return run.Calls(calls, inFlight);
                    },
                    med))
    return 1;
  if (rounds)
    printf(
        "median CP+CC %.0f calls/CPU-s (%.1f us, %.1f fake msgs), relay %.0f calls/CPU-s (%.1f us, %.1f fake "
        "msgs), ratio %.2f\n",
        med[0].perCpuSecond, med[0].cpuUsPerCall, med[0].messagesPerCall, med[1].perCpuSecond,
        med[1].cpuUsPerCall, med[1].messagesPerCall, med[0].perCpuSecond / med[1].perCpuSecond);
  if (held) {
    // Each side in a fresh process of its own: a second side in this one would reuse the pages the
    // first gave back, and its resident growth would say too little.
    HeldFigures withCc, withRelay;
    auto side = [held, breakdown](bool realCc) {
      Recorded r;
      {
        Run warm(true, &r, false);
        warm.Calls(100, 1);
      }
      Run run(realCc, &r, true);
      return run.Held(held, breakdown);
    };
    if (heldSide >= 0) {
      HeldFigures h = side(heldSide == 0);
      printf("held %u calls, %s only: %.0f heap bytes, %.0f resident bytes per call (%.1f messages held)\n",
             held, names[heldSide], h.heap, h.resident, h.messages);
      printf("load average at end: %.2f\n", BenchLoadAverage());
      return 0;
    }
    if (!InChild([&] { return side(true); }, &withCc) || !InChild([&] { return side(false); }, &withRelay)) {
      fprintf(stderr, "zrlib_cc_bench: a held-call process failed\n");
      return 1;
    }
    printf("held %u calls: %.0f heap bytes per call with CP+CC, %.0f with the relay, %.0f for call control\n",
           held, withCc.heap, withRelay.heap, withCc.heap - withRelay.heap);
    printf(
        "held %u calls: %.0f resident bytes per call with CP+CC (%.1f messages held), %.0f with the relay "
        "(%.1f), "
        "%.0f for call control\n",
        held, withCc.resident, withCc.messages, withRelay.resident, withRelay.messages,
        withCc.resident - withRelay.resident);
  }
  printf("load average at end: %.2f\n", BenchLoadAverage());
  return 0;
}
