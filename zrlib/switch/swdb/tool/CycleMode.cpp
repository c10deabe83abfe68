// The cycle mode: what a channel pair's life costs on the switch thread, beside what the kernel
// alone costs for the same number of request and answer steps.
#include "zrlib/switch/swdb/tool/CycleMode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/swdb/tool/ProbeThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

// The ping-pong's request; its answer is the same id sent back.
constexpr uint16_t kPing = 2;
// Sent once by CycleModeRun: the first half begins.
constexpr uint16_t kBegin = 3;
// Messages a ping-pong cycle is made of: four requests and their answers, as a channel pair's four
// steps (allocate, connect, disconnect, free) are four requests of the owner, each answered.
constexpr int kPingSteps = 4;

struct Cycler {
  KER_T_HANDLE Switch = 0;
  KER_T_HANDLE Echo = 0;
  int32_t Cycles = 0;
  int32_t Rounds = 0;
  // State of the thread's run; touched only on the cycler's thread until Done.
  int32_t Round = 0;
  bool Ping = false;  // the ping-pong half of the round
  int32_t Done = 0;   // cycles of the current half
  int32_t Step = 0;
  int32_t Waiting = 0;  // answers the step still waits for
  int32_t Ids[2] = {-1, -1};
  int64_t OtherMessages = 0;  // indications to the owner besides the answers
  Clock::time_point Start;
  std::vector<double> SwitchRates, PingRates;
  std::atomic<bool> Finished{false};
  std::atomic<bool> Failed{false};
};

void Send(Cycler* c, KerMess* m, KER_T_HANDLE to) {
  KerMessSendFrom(m, to, KerGetCurrentHandle());
}

void AllocOne(Cycler* c, int32_t cr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t addr = SW_PORT_BUILTIN_SP;
  KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
  Send(c, m, c->Switch);
}

void ConnectStep(Cycler* c, uint16_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
  SW_S_REF_CHANNEL src{}, dst{};
  src.ChannelId = {c->Ids[0], c->Ids[0]};
  dst.ChannelId = {c->Ids[1], c->Ids[1]};
  int32_t ref = c->Step;
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
  KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
  Send(c, m, c->Switch);
}

void FreeOne(Cycler* c, int32_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
  SW_S_CHANNEL own{id, id};
  KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
  Send(c, m, c->Switch);
}

// Sends the requests of the current step of a switch cycle.
void SwitchStep(Cycler* c) {
  switch (c->Step) {
    case 0:
      c->Waiting = 2;
      AllocOne(c, 1);
      AllocOne(c, 2);
      break;
    case 1:
      c->Waiting = 1;
      ConnectStep(c, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ);
      break;
    case 2:
      c->Waiting = 1;
      ConnectStep(c, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ);
      break;
    default:
      c->Waiting = 2;
      FreeOne(c, c->Ids[0]);
      FreeOne(c, c->Ids[1]);
      break;
  }
}

void PingStep(Cycler* c) {
  c->Waiting = 1;
  Send(c, KerMessNew(KER_MESS_GROUP_PRIVATE, kPing, 128), c->Echo);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Finish(Cycler* c, bool failed) {
  c->Failed = failed;
  c->Finished = true;
}

// Starts the half of the round the state names, or ends the run after the last round.
void BeginHalf(Cycler* c) {
  if (c->Round == c->Rounds) {
    Finish(c, false);
    return;
  }
  c->Done = 0;
  c->Step = 0;
  c->Start = Clock::now();
  c->Ping ? PingStep(c) : SwitchStep(c);
}

void EndHalf(Cycler* c) {
  double s = std::chrono::duration<double>(Clock::now() - c->Start).count();
  double rate = s > 0 ? c->Cycles / s : 0;
  if (!c->Ping) {
    c->SwitchRates.push_back(rate);
    printf("round %d: switch %.0f channel pairs/s (%d in %.3f s)", c->Round + 1, rate, c->Cycles, s);
  } else {
    c->PingRates.push_back(rate);
    double sw = c->SwitchRates.back();
    printf(", ping-pong %.0f cycles/s (%d in %.3f s), ratio %.3f\n", rate, c->Cycles, s,
           rate > 0 ? sw / rate : 0);
    ++c->Round;
  }
  fflush(stdout);
  c->Ping = !c->Ping;
  BeginHalf(c);
}

// One answer of the current step came; the next step, cycle or half follows when it was the last.
void Answered(Cycler* c) {
  if (--c->Waiting > 0) return;
  if (++c->Step < kPingSteps) {
    c->Ping ? PingStep(c) : SwitchStep(c);
    return;
  }
  c->Step = 0;
  if (++c->Done == c->Cycles) {
    EndHalf(c);
    return;
  }
  c->Ping ? PingStep(c) : SwitchStep(c);
}

int32_t IntIe(KerMess* m, uint32_t ie, int32_t none) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, ie));
  return v ? *v : none;
}

int CyclerHandler(void* ctx, KerMess* m) {
  Cycler* c = *static_cast<Cycler**>(ctx);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (c->Finished) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kBegin) {
    BeginHalf(c);
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kPing) {
    Answered(c);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) {
    auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
    auto* cause = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
    int32_t cr = IntIe(m, CP_IE_CR, 0);
    if (!own || (cause && cause->Value) || (cr != 1 && cr != 2)) {
      fprintf(stderr, "zr-sw-probe: allocation of channel %d refused (cause %d)\n", cr,
              cause ? cause->Value : -1);
      Finish(c, true);
      return 0;
    }
    c->Ids[cr - 1] = own->Upstream;
    Answered(c);
  } else if (m->Group == KER_MESS_GROUP_SW_CONTROL &&
             (m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF ||
              m->Id == KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_CONF)) {
    int32_t r = IntIe(m, SW_IE_RESULT, -1);
    if (r != 0) {
      fprintf(
          stderr, "zr-sw-probe: %s answered result %d\n",
          m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF ? "CONNECT_CHAN_REQ" : "DISCONNECT_CHAN_REQ",
          r);
      Finish(c, true);
      return 0;
    }
    Answered(c);
  } else if (m->Group == KER_MESS_GROUP_SW && m->Id == KER_MESS_ENUM_SW_FREE_CHANNEL_CONF) {
    Answered(c);
  } else {
    ++c->OtherMessages;
  }
  return 0;
}

void CyclerCreate(void* ctx, void* init) {
  *static_cast<Cycler**>(ctx) = *static_cast<Cycler**>(init);
  KerSetReady(1);
}

// The ping-pong's far end: each request is answered with a new message, as the switch answers.
int EchoHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kPing)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, kPing, 128), m->SrcHandle, KerGetCurrentHandle());
  return 0;
}
void EchoCreate(void*, void*) {
  KerSetReady(1);
}

uint32_t PointerSize() {
  return sizeof(void*);
}

KER_T_HANDLE Start(const char* name, void (*create)(void*, void*), int (*handler)(void*, KerMess*),
                   Cycler** c) {
  return swprobe::StartThread(name, PointerSize, create, handler, c, sizeof *c);
}

}  // namespace

int CycleModeRun(KER_T_HANDLE sw, int32_t cycles, int32_t rounds) {
  Cycler c;
  c.Switch = sw;
  c.Cycles = cycles;
  c.Rounds = rounds;
  Cycler* self = &c;
  c.Echo = Start("SwProbeEcho", EchoCreate, EchoHandler, &self);
  if (!swprobe::WaitReady(c.Echo)) return 1;
  KER_T_HANDLE cycler = Start("SwProbeCycler", CyclerCreate, CyclerHandler, &self);
  if (!swprobe::WaitReady(cycler)) return 1;
  // The first half starts on the cycler's own thread, so that its state is only ever touched there.
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kBegin, 0), cycler);
  while (!c.Finished) usleep(10000);
  if (c.Failed) return 1;
  double sw50 = Median(c.SwitchRates), ping50 = Median(c.PingRates);
  printf(
      "medians: switch %.0f channel pairs/s, ping-pong %.0f cycles/s, ratio %.3f (goal >= 0.25); "
      "%lld other messages to the owner (%.1f a pair); the last pair was channels %d and %d\n",
      sw50, ping50, ping50 > 0 ? sw50 / ping50 : 0, static_cast<long long>(c.OtherMessages),
      double(c.OtherMessages) / (double(cycles) * rounds), c.Ids[0], c.Ids[1]);
  fflush(stdout);
  return 0;
}
