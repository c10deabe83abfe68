// The "Ptp" thread: ports, their transports and timers, Sync and Follow_Up as master, Delay_Req
// and Pdelay_Req answers, the slave's peer link (Delay_Req after Syncs, Pdelay_Req without them)
// with clock correction, the bridge fallback over the message bus, mode decision, status reports
// and the status trace.
//
// The thread's handler and the transports' endpoints may run at once on different scheduler
// threads: one mutex (PtpState::Mu) guards everything. A transport's data path is used only in its
// own turn: every datagram is posted to its transport (kMessSend) and goes out there.
#include "zrlib/net/net/NetPtpThread.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/net/net/NetPtpExchange.h"
#include "zrlib/net/net/NetPvdSock.h"

namespace {

constexpr uint32_t kDbServiceType = 26;
constexpr uint32_t kMulticastMembership = 4;  // CDRI3_B_NET_UDP_FLAGS: join McastGroup
constexpr int32_t kRetryDelayMs = 3000;
constexpr uint16_t kTracePtpTrans = 63;
// Used twice: Decide keeps the current mode for this long against disagreeing results, and
// PortUpdate backdates LastDecisionMs by it so that a new configuration need not wait.
constexpr int64_t kModeHoldMs = 60000;
constexpr int32_t kDelayJitterMs = 3000;
constexpr int32_t kBridgeJitterMs = 3000;
constexpr uint16_t kMessSend = 9;      // PRIVATE, to a transport: a datagram to send
constexpr uint16_t kMessRelease = 10;  // PRIVATE, to a transport: it is no longer used

// Chooses in Correct between KerClockAdjust (non-zero) and KerClockAdjustOffset. It is atomic
// because it is set without PtpState::Mu.
std::atomic<int> g_allowSystemClock{0};
std::mutex g_offsetsLock;
std::vector<int64_t> g_offsets;  // guarded by g_offsetsLock; the last 100000 at most

struct PtpState;
struct PtpPort;

// One UDP endpoint bound to one address and port of a PTP port. OpenTransport allocates it and
// Destroy deletes it; the port holds only a plain pointer, which it forgets as soon as it has
// posted kMessRelease.
struct PtpTransport {
  StrmEndpoint Ep{};
  // Each transport holds a reference, so the mutex and tables outlive the thread's context until
  // the last transport is destroyed.
  std::shared_ptr<PtpState> State;
  // A key instead of a PtpPort pointer: the port can be erased while this transport is still
  // ending, and a failed lookup then drops the event.
  std::string PortKey;
  NET_S_TCPUDP_ADDR Bind{};
  NET_S_IP_ADDR Group{};
  // Bound to the event port: only such a transport asks for timestamps and answers Delay_Req and
  // Pdelay_Req.
  bool Event = false;
  bool Ieee1588 = false;
  // Set and cleared by the Ready and NotReady slots. SendNow drops datagrams while it is false.
  bool Ready = false;
  // The timestamping kind the socket reported when it was enabled; it becomes the port's status
  // when the port enters 1588 mode.
  int32_t Stamping = NET_E_PTP_STATUS_DISABLED;
};

struct PtpPort {
  NET_S_PTP_PORT_IDENTITY Own{};
  NET_S_PTP_PORT_CONFIG Config{};
  // The sender of the last update, and so the receiver of status reports; with zero none are sent.
  KER_T_HANDLE Db = 0;
  std::map<std::string, PtpTransport*> Transports;  // by bind address text
  // Keys into Transports, in the order of the update's bind entries. SyncTick sends on each of
  // them, while the slave's requests use only the front one.
  std::vector<std::string> EventOrder;
  KerMessTimer* SyncTimer = nullptr;
  KerMessTimer* DelayTimer = nullptr;
  KerMessTimer* BridgeTimer = nullptr;
  uint32_t SyncSequence = 0;
  // Null unless the port may be a slave and has a specific peer; FromPeer, DelayTick and Sent test
  // it before use.
  std::unique_ptr<NetPtpPeerLink> Link;
  std::string DelayTransport;  // the event transport of the running request
  NetPtpResult LinkResult = NetPtpResult::NotEnoughResponses;
  int64_t LinkCorrection = 0;  // the last offset applied from the link
  // Bridge fallback: delay requests over the message bus to the bridge peer (the update's thread
  // handle) while the UDP exchanges fail.
  KER_T_HANDLE BridgePeer = 0;
  bool BridgeActive = false;
  NetPtpBridgeCycle Bridge;
  NetPtpResult BridgeResult = NetPtpResult::NotEnoughResponses;
  int32_t Status = NET_E_PTP_STATUS_DISABLED;
  bool Active1588 = false;
  // The last time a result agreed with the mode or changed it; Decide measures the hold time from
  // here.
  int64_t LastDecisionMs = 0;
  NetPtpStepGuard Guard;
  // Pdelay_Req answered, waiting for the transmit stamp of the answer: the request's header and the
  // requester, by the answer's sequence.
  std::map<uint32_t, std::pair<NET_S_PTP_MSG_HEADER, NET_S_TCPUDP_ADDR>> PdelayAnswers;
};

struct PtpState {
  std::mutex Mu;
  std::map<std::string, std::unique_ptr<PtpPort>> Ports;  // by identity text
  // Object handles whose private messages a transport accepts besides the thread's own. Each
  // transport contributes two, its client object and its data object.
  std::set<KER_T_HANDLE> TransportHandles;
  StrmEndpointOps Ops{};
  KER_T_HANDLE Rm = 0, Db = 0, Thread = 0;
  bool Ready = false, Subscribed = false;
  std::string MasterKey;  // the port answering bridge requests: the last configured as master
};

// The thread's own reference to the shared state. Deleting it frees the state only when no
// transport holds another reference.
struct ThreadCtx {
  std::shared_ptr<PtpState> State;
};

int64_t NowMs() {
  return int64_t(KerNowMs());
}

// Kernel clock time in units of 100 ns. It stamps bridge messages and stands in for the receive
// time of a datagram that came without a socket stamp.
int64_t KernelNow() {
  KER_T_TIME_STAMP t;
  KerClockNow(&t);
  return int64_t(t);
}

// Key of PtpState::Ports: clock identity 7 with port number 1 gives "7/1".
std::string IdKey(const NET_S_PTP_PORT_IDENTITY& id) {
  return std::to_string(id.ClockIdentity) + "/" + std::to_string(id.PortNumber);
}

// "ip:port", "[ip]:port" for IPv6: the transport table's key and the endpoint's name.
std::string AddrKey(const NET_S_TCPUDP_ADDR& a) {
  char text[NET_ADDR_TEXT_SIZE] = "";
  NetTcpUdpAddrToText(&a, text, sizeof text);
  return text;
}

bool SameIdentity(const NET_S_PTP_PORT_IDENTITY& a, const NET_S_PTP_PORT_IDENTITY& b) {
  return a.ClockIdentity == b.ClockIdentity && a.PortNumber == b.PortNumber;
}

// Returns 0 to most inclusive: most = 3000 takes the remainder by 3001. If most is not positive or
// RAND_bytes fails the result is 0, so the timer still runs, only without spread.
int32_t Jitter(int32_t most) {
  uint32_t r = 0;
  if (most <= 0 || RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) != 1) return 0;
  return int32_t(r % uint32_t(most + 1));
}

// Relies on OpenTransport having passed the transport as the owner to StrmEndpointDescInit.
PtpTransport* Of(StrmClient* c) {
  return static_cast<PtpTransport*>(c->Obj.Owner);
}

// ---- sending (the datagram goes out in its transport's turn) ----

void PostSend(PtpTransport* t, const uint8_t* bytes, size_t n, const NET_S_TCPUDP_ADDR& to,
              const CDRI3_S_NET_PTP_SEND_INFO* info) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessSend, 256);
  KerMessAddIe(&m, bytes, IE_REFERENCE, uint32_t(n));
  KerMessAddIe(&m, &to, NET_IE_TCPUDP_ADDR, sizeof to);
  // Null for messages whose transmit time is not needed, such as Follow_Up and Delay_Resp. With
  // it, the socket's report reaches Control and then Sent.
  if (info) KerMessAddIe(&m, info, CDRI3_IE_NET_PTP_SEND_INFO, sizeof *info);
  KerMessSend(m, t->Ep.Client.Obj.Handle);
}

// What the socket reports back with the transmit stamp of a message of this port.
CDRI3_S_NET_PTP_SEND_INFO SendInfo(const PtpPort* p, uint32_t type, uint32_t sequence) {
  CDRI3_S_NET_PTP_SEND_INFO info{};
  info.InternalId = -1;
  info.Type = type;
  info.Sequence = sequence;
  info.PortIdentity = p->Own;
  return info;
}

// Runs from Message with the mutex held and rebuilds the posted job as a data message for the
// transport's data path.
void SendNow(PtpTransport* t, KerMess* job) {
  void* bytes = KerMessFindIe(job, IE_REFERENCE);
  auto* to = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(job, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  auto* info = static_cast<CDRI3_S_NET_PTP_SEND_INFO*>(
      StrmMessFindSized(job, CDRI3_IE_NET_PTP_SEND_INFO, sizeof(CDRI3_S_NET_PTP_SEND_INFO)));
  // A datagram for a transport that is not ready is dropped, not queued. For a slave request the
  // delay timer then ends the exchange as unanswered.
  if (!bytes || !to || !t->Ready) return;
  uint32_t n = uint32_t(KerIeHeader(bytes)->Len);
  uint8_t* data = nullptr;
  // Reserves room for both the address and the send info, even when the job carries no info.
  KerMess* m = StrmDataPathNewData(&t->Ep.Path, &data, n, KerIePadded(sizeof *to) + KerIePadded(sizeof(*info)));
  if (!m) return;
  memcpy(data, bytes, n);
  KerMessAddIe(&m, to, NET_IE_TCPUDP_ADDR, sizeof *to);
  if (info) KerMessAddIe(&m, info, CDRI3_IE_NET_PTP_SEND_INFO, sizeof *info);
  StrmDataPathRxSend(&t->Ep.Path, m, STRM_TRACE_NONE);
}

NET_S_TCPUDP_ADDR GroupAt(const PtpPort* p, int32_t port) {
  NET_S_TCPUDP_ADDR to{};
  to.Ip = p->Config.McastGroup;
  to.Port = uint32_t(port);
  return to;
}

// Finds a transport by the same address text it was stored under. Callers use it to get from an
// event transport to the general one on the same IP, and must handle null when there is none.
PtpTransport* Transport(PtpPort* p, const NET_S_IP_ADDR& ip, int32_t port) {
  NET_S_TCPUDP_ADDR key{};
  key.Ip = ip;
  key.Port = uint32_t(port);
  auto it = p->Transports.find(AddrKey(key));
  return it == p->Transports.end() ? nullptr : it->second;
}

// ---- status and clock ----

void ReportStatus(PtpState* st, PtpPort* p, int32_t status) {
  // Only a change is reported. The new value is stored even when there is nobody to tell.
  if (p->Status == status) return;
  p->Status = status;
  if (!p->Db) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_STATUS_IND, 64);
  NET_S_PTP_PORT_STATUS s{status};
  KerMessAddIe(&m, &p->Own, NET_IE_PTP_PORT_IDENTITY, sizeof p->Own);
  KerMessAddIe(&m, &s, NET_IE_PTP_PORT_STATUS, sizeof s);
  KerMessSendFrom(m, p->Db, st->Thread);
}

// The single place where an offset reaches the clock, for the link and the bridge alike. The guard
// may hold an offset back, let it through, or let it through as a step, which is logged.
void Correct(PtpPort* p, int64_t correction) {
  {
    // Correct runs with PtpState::Mu held, so this lock nests inside it. Taking the two in the
    // opposite order elsewhere could deadlock.
    std::lock_guard<std::mutex> g(g_offsetsLock);
    // Recorded before the guard decides, so held offsets are included. Once 100000 values wait,
    // further ones are dropped until NetPtpThreadTakeOffsets empties the list.
    if (g_offsets.size() < 100000) g_offsets.push_back(correction);
  }
  NetPtpStep step = p->Guard.Offer(correction);
  if (step == NetPtpStep::Hold) return;
  if (step == NetPtpStep::ApplyStep) {
    KerLogText(0, "PTP port %s: the clock steps by %lld00 ns after three agreeing results", IdKey(p->Own).c_str(),
               static_cast<long long>(correction));
  }
  if (g_allowSystemClock.load())
    KerClockAdjust(correction);
  else
    KerClockAdjustOffset(correction);
}

void TraceStatus(uint32_t type, NetPtpResult result, int64_t offset, int64_t delay, uint32_t rejects,
                 uint32_t attempts, double drift) {
  if (!KerTraceIsOn(KER_TRACE_ID_NET_PTP_STATUS)) return;
  NET_PTP_STATUS_CONTENTS rec{};
  snprintf(rec.Reference, sizeof rec.Reference, "%s", KerTraceCoreName());
  rec.Type = type;
  rec.Result = uint32_t(result);
  rec.Offset = offset;
  rec.Delay = delay;
  rec.Rejects = rejects;
  rec.Attempts = attempts;
  rec.Drift = drift;
  KerTraceWriteData(KER_TRACE_ID_NET_PTP_STATUS, &rec, sizeof rec);
}

// Builds a timer whose message carries the port's identity, not a pointer. An expiry that arrives
// after the port was deleted therefore finds nothing in PortOf and is ignored.
KerMessTimer* PortTimer(PtpState* st, PtpPort* p, uint16_t id, uint32_t periodMs, bool periodic) {
  KerMessTimerSpec spec{};
  // A period of 0 is raised to 1 ms.
  spec.PeriodMs = periodMs ? periodMs : 1;
  spec.Flags = uint8_t(KER_MESS_TIMER_POST | (periodic ? KER_MESS_TIMER_PERIODIC : 0));
  spec.Owner = st->Thread;
  spec.Message = KerMessNew(KER_MESS_GROUP_NET, id, 64);
  KerMessAddIe(&spec.Message, &p->Own, NET_IE_PTP_PORT_IDENTITY, sizeof p->Own);
  if (id == NET_MESS_PTP_PORT_DELAY_TIMEOUT_IND)
    KerMessAddIe(&spec.Message, &p->Config.PeerIdentity, NET_IE_PTP_PORT_PIDENTITY, sizeof p->Config.PeerIdentity);
  return KerMessTimerCreate(&spec);
}

// Arms a one-shot port timer with period plus a random 0..jitter ms, creating it the first time.
void Arm(PtpState* st, PtpPort* p, KerMessTimer** timer, uint16_t id, int32_t periodMs, int32_t jitterMs) {
  // With a period of 1000 and a jitter of 3000 the wait is 1000 to 4000 ms; a sum of zero or less
  // becomes 1 ms.
  uint32_t ms = uint32_t(std::max(1, periodMs + Jitter(jitterMs)));
  if (!*timer) *timer = PortTimer(st, p, id, ms, false);
  if (*timer) KerMessTimerStartPeriod(*timer, ms);
}

// One timer serves two waits: the pause of DelayPeriod between exchanges and the ResponseTime
// limit of a running one. DelayTick tells them apart by Link->Outstanding().
void ArmDelay(PtpState* st, PtpPort* p, int32_t periodMs, int32_t jitterMs) {
  Arm(st, p, &p->DelayTimer, NET_MESS_PTP_PORT_DELAY_TIMEOUT_IND, periodMs, jitterMs);
}

// Shared in the same way between the pause, the next request and the response limit; BridgeTick
// looks at Bridge.Outstanding() to know which one ran out.
void ArmBridge(PtpState* st, PtpPort* p, int32_t periodMs, int32_t jitterMs) {
  Arm(st, p, &p->BridgeTimer, NET_MESS_PTP_PORT_BRIDGE_TIMEOUT_IND, periodMs, jitterMs);
}

// ---- bridge: delay requests over the message bus ----

void BridgeCycleEnded(PtpState* st, PtpPort* p) {
  p->BridgeResult = p->Bridge.Result();
  // Only a cycle that ended Ok moves the clock; other results are just traced.
  if (p->BridgeResult == NetPtpResult::Ok) Correct(p, p->Bridge.BestOffset());
  TraceStatus(NET_E_PTP_SLAVE_TYPE_BRIDGE, p->BridgeResult, p->Bridge.BestOffset(), p->Bridge.BestRoundTrip(),
              uint32_t(p->Bridge.Rejects()), uint32_t(p->Bridge.ValidResponses()), 0);
  // The next expiry finds no outstanding request, so BridgeTick goes straight to sending the first
  // request of a new cycle.
  ArmBridge(st, p, p->Config.DelayPeriod, kBridgeJitterMs);
}

void BridgeSend(PtpState* st, PtpPort* p) {
  // Read once, so that the cycle and the stamp in the request use the same send time.
  int64_t t1 = KernelNow();
  uint32_t sequence = p->Bridge.Request(t1);
  // From here the timer means "no answer". It is armed even when there is no bridge peer, so the
  // cycle still moves on and ends.
  ArmBridge(st, p, p->Config.ResponseTime, 0);
  NET_S_PTP_MSG_HEADER h{};
  h.Type = NET_E_PTP_MSG_TYPE_DELAY_REQ;
  h.Version = NET_E_PTP_MSG_VERSION_VERSION_2;
  h.Domain = p->Config.Domain;
  h.Flags = NET_B_PTP_MSG_FLAGS_UNICAST;
  h.Identity = p->Own;
  h.Sequence = sequence;
  h.Interval = 127;
  NET_S_PTP_TIMESTAMP stamp = NetPtpTimestampFromKernel(t1);
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_BRIDGE_DELAY_REQ, 128);
  KerMessAddIe(&m, &h, NET_IE_PTP_MSG_HEADER, sizeof h);
  KerMessAddIe(&m, &stamp, NET_IE_PTP_TIMESTAMP, sizeof stamp);
  if (p->BridgePeer)
    KerMessSendFrom(m, p->BridgePeer, st->Thread);  // unanswered requests end with the timer
  else
    KerMessRelease(m);
}

// The bridge timer: a new cycle, the next request of a running one, or the end of an unanswered one.
void BridgeTick(PtpState* st, PtpPort* p) {
  // An expiry that was already queued when BridgeStop destroyed the timer ends here.
  if (!p->BridgeActive) return;
  if (p->Bridge.Outstanding()) {
    // An unanswered request is closed first. If that also ends the cycle, its result is handled
    // and the next request waits for the longer pause; otherwise the next request goes out at
    // once.
    p->Bridge.Timeout(KernelNow());
    if (p->Bridge.Ended()) {
      BridgeCycleEnded(st, p);
      return;
    }
  }
  BridgeSend(st, p);
}

// Takes the peer's time t2 and pairs it with the local receive time read here. A response the
// cycle does not accept, or one that comes after the bridge stopped, changes nothing and leaves
// the timer as it was.
void BridgeResponse(PtpState* st, PtpPort* p, uint32_t sequence, int64_t t2) {
  if (!p->BridgeActive || !p->Bridge.Response(sequence, t2, KernelNow())) return;
  // In an unfinished cycle the timer is rearmed, and its expiry sends the next request after
  // ResponseTime plus up to 3000 ms.
  if (p->Bridge.Ended())
    BridgeCycleEnded(st, p);
  else
    ArmBridge(st, p, p->Config.ResponseTime, kBridgeJitterMs);
}

void BridgeStart(PtpState* st, PtpPort* p) {
  if (p->BridgeActive) return;
  p->BridgeActive = true;
  // Starts from an empty cycle, so nothing from an earlier bridge period counts. The first request
  // waits for the timer armed below.
  p->Bridge = NetPtpBridgeCycle();
  ArmBridge(st, p, p->Config.ResponseTime, kBridgeJitterMs);
}

void BridgeStop(PtpPort* p) {
  if (!p->BridgeActive) return;
  // A cycle cut off in the middle is traced as Cancel, and its best offset is not applied to the
  // clock.
  if (p->Bridge.InProgress()) {
    p->Bridge.Cancel();
    p->BridgeResult = NetPtpResult::Cancel;
    TraceStatus(NET_E_PTP_SLAVE_TYPE_BRIDGE, NetPtpResult::Cancel, p->Bridge.BestOffset(), p->Bridge.BestRoundTrip(),
                uint32_t(p->Bridge.Rejects()), uint32_t(p->Bridge.ValidResponses()), 0);
  }
  KerMessTimerDestroy(p->BridgeTimer);
  // Must be null again, as Arm creates a timer only for a null pointer and would otherwise restart
  // the destroyed one.
  p->BridgeTimer = nullptr;
  p->BridgeActive = false;
}

// After every result of the peer link: UDP (1588) or bridge mode, switching only after 60 s of
// results that disagree with the current mode.
void Decide(PtpState* st, PtpPort* p, NetPtpResult r, int32_t transportStatus) {
  int64_t now = NowMs();
  // Example: the last good result in 1588 mode was at 100000 ms. A failure at 130000 is ignored
  // because only 30000 ms have passed; one at 160000 or later leaves the mode and starts the
  // bridge.
  if (r != NetPtpResult::Ok) {
    if (p->Active1588) {
      if (now - p->LastDecisionMs < kModeHoldMs) return;
      p->Active1588 = false;
    }
    if (!p->BridgeActive) {
      BridgeStart(st, p);
      ReportStatus(st, p, NET_E_PTP_STATUS_ZRLIB_BRIDGE);
    }
    // In bridge mode each failure moves the time forward, so the return to 1588 needs a good
    // result at least 60 s after the last failure.
    p->LastDecisionMs = now;
    return;
  }
  // A good result in 1588 mode restarts the hold, so only 60 s without one can end the mode.
  if (p->Active1588) {
    p->LastDecisionMs = now;
    return;
  }
  if (now - p->LastDecisionMs < kModeHoldMs) return;
  p->Active1588 = true;
  // The bridge stops as the link takes over, so that the two do not both correct the clock.
  BridgeStop(p);
  ReportStatus(st, p, transportStatus);
  p->LastDecisionMs = now;
}

// Every result of the link: the next exchange after DelayPeriod, the status trace, the mode.
void LinkResult(PtpState* st, PtpPort* p, NetPtpResult r, int32_t transportStatus) {
  // Rearmed for every result, including a missing or unready transport; without this the slave
  // would stop asking after its first failure.
  ArmDelay(st, p, p->Config.DelayPeriod, kDelayJitterMs);
  p->LinkResult = r;
  TraceStatus(NET_E_PTP_SLAVE_TYPE_UDP, r, p->LinkCorrection, p->Link->Delay(), 0, 1, p->Link->Drift());
  Decide(st, p, r, transportStatus);
}

// Common end of an exchange: reached from a response, from a transmit stamp that arrives last, or
// from the delay timer with timedOut set.
void FinishExchange(PtpState* st, PtpPort* p, bool timedOut) {
  int64_t correction = 0;
  bool corrects = false;
  NetPtpResult r = p->Link->Finish(timedOut, &correction, &corrects);
  // Outside 1588 mode the offset is only remembered for the trace, and the clock is left to the
  // bridge.
  if (corrects) {
    p->LinkCorrection = correction;
    if (p->Active1588) Correct(p, correction);
  }
  // The transport may have left the table since the request was sent; the status is then
  // NET_E_PTP_STATUS_ZRLIB_HOAX instead of a stamping kind.
  auto it = p->Transports.find(p->DelayTransport);
  int32_t status = it != p->Transports.end() ? it->second->Stamping : int32_t(NET_E_PTP_STATUS_ZRLIB_HOAX);
  LinkResult(st, p, r, status);
}

// A Sync's offset moves the clock only while the port is in UDP (1588) mode.
void SyncCorrection(PtpPort* p, int64_t correction) {
  p->LinkCorrection = correction;
  if (p->Active1588) Correct(p, correction);
}

// Tests Link first, so the cases in Received can dereference it after this returns true.
bool FromPeer(const PtpPort* p, const NetPtpMessage& msg) {
  return p->Link && SameIdentity(msg.Header.Identity, p->Config.PeerIdentity);
}

// ---- received datagrams (the transport's turn) ----

void Received(PtpState* st, PtpTransport* t, KerMess* m) {
  auto it = st->Ports.find(t->PortKey);
  // A transport can still deliver data after its port was deleted; such datagrams are dropped.
  if (it == st->Ports.end()) return;
  PtpPort* p = it->second.get();
  auto* from = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  auto* stamp = static_cast<CDRI3_S_NET_PTP_RECV_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PTP_RECV_INFO, sizeof(CDRI3_S_NET_PTP_RECV_INFO)));
  uint8_t data[128];
  uint32_t n = StrmDataMessLen(m);
  // The length is checked before copying, so a datagram above 128 bytes is ignored and cannot
  // overrun the buffer.
  if (!from || n > sizeof data) return;
  StrmDataPeek(m, data, n);
  NetPtpMessage msg;
  if (!NetPtpRead(data, n, p->Config.Domain, &msg)) return;
  if (SameIdentity(msg.Header.Identity, p->Own)) return;  // our own, looped back
  // Prefers the socket's receive stamp. The kernel time read here is later by the delay up to this
  // point.
  int64_t received = stamp ? int64_t(stamp->Timestamp) : KernelNow();
  int64_t correction = 0;
  switch (msg.Header.Type) {
    case NET_E_PTP_MSG_TYPE_SYNC:
      // Link->Sync decides whether this message alone gives an offset; the same holds for FollowUp
      // below.
      if (FromPeer(p, msg) && p->Link->Sync(msg, from->Ip, received, &correction)) SyncCorrection(p, correction);
      break;
    case NET_E_PTP_MSG_TYPE_FOLLOW_UP:
      if (FromPeer(p, msg) && p->Link->FollowUp(msg, from->Ip, &correction)) SyncCorrection(p, correction);
      break;
    case NET_E_PTP_MSG_TYPE_DELAY_REQ:
      // The request arrives on the event port, but the answer leaves from the general transport of
      // the same IP and goes to the group. Without that transport the request stays unanswered.
      if (t->Event)
        if (PtpTransport* general = Transport(p, t->Bind.Ip, p->Config.GeneralPort)) {
          uint8_t out[64];
          size_t k = NetPtpWriteDelayResp(out, msg.Header, p->Own, received);
          PostSend(general, out, k, GroupAt(p, p->Config.GeneralPort), nullptr);
        }
      break;
    case NET_E_PTP_MSG_TYPE_PDELAY_REQ:
      // Two-step answer to the requester: Pdelay_Resp with the receive time now, its transmit time
      // in the Pdelay_Resp_Follow_Up once the socket reports it.
      if (t->Event) {
        uint8_t out[64];
        size_t k = NetPtpWritePdelayResp(out, msg.Header, p->Own, received);
        CDRI3_S_NET_PTP_SEND_INFO info = SendInfo(p, NET_E_PTP_MSG_TYPE_PDELAY_RESP, msg.Header.Sequence);
        // Limits the table to 64 entries, since an answer whose transmit report never comes would
        // otherwise stay in it.
        if (p->PdelayAnswers.size() >= 64) p->PdelayAnswers.erase(p->PdelayAnswers.begin());
        // One requester, two destinations: the follow-up's address with the general port is
        // stored, then the port is changed to the event port for the answer sent now.
        NET_S_TCPUDP_ADDR to = *from;
        to.Port = uint32_t(p->Config.GeneralPort);  // where the follow-up goes
        p->PdelayAnswers[msg.Header.Sequence] = {msg.Header, to};
        to.Port = uint32_t(p->Config.EventPort);
        PostSend(t, out, k, to, &info);
      }
      break;
    case NET_E_PTP_MSG_TYPE_DELAY_RESP:
      // Delay_Resp goes to the whole group, so answers to other slaves arrive here too; only one
      // that names this port as the requester counts.
      if (FromPeer(p, msg) && msg.HasRequesting && SameIdentity(msg.Requesting, p->Own) &&
          p->Link->DelayResp(msg, from->Ip))
        FinishExchange(st, p, false);
      break;
    case NET_E_PTP_MSG_TYPE_PDELAY_RESP:
      // Needs a real socket stamp: the kernel clock fallback in received is not accepted for this
      // measurement.
      if (FromPeer(p, msg) && stamp && p->Link->PdelayResp(msg, from->Ip, received)) FinishExchange(st, p, false);
      break;
    case NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP:
      if (FromPeer(p, msg) && p->Link->PdelayRespFollowUp(msg, from->Ip)) FinishExchange(st, p, false);
      break;
    default:
      break;
  }
}

// A transmit report: a Sync's stamp makes its Follow_Up; a Delay_Req's completes the exchange.
void Sent(PtpState* st, PtpTransport* t, const CDRI3_S_NET_PTP_SEND_INFO& info) {
  // As in Received, a report for a deleted port is dropped.
  auto it = st->Ports.find(t->PortKey);
  if (it == st->Ports.end()) return;
  PtpPort* p = it->second.get();
  if (info.Type == NET_E_PTP_MSG_TYPE_SYNC) {
    // The transmit time of a Sync is known only now, so it travels in the Follow_Up, with the
    // Sync's sequence to pair them.
    if (PtpTransport* general = Transport(p, t->Bind.Ip, p->Config.GeneralPort)) {
      uint8_t out[64];
      size_t k = NetPtpWriteFollowUp(out, p->Config.Domain, p->Own, info.Sequence, int64_t(info.Timestamp));
      PostSend(general, out, k, GroupAt(p, p->Config.GeneralPort), nullptr);
    }
  } else if (info.Type == NET_E_PTP_MSG_TYPE_PDELAY_RESP) {
    auto a = p->PdelayAnswers.find(info.Sequence);
    PtpTransport* general = Transport(p, t->Bind.Ip, p->Config.GeneralPort);
    if (a != p->PdelayAnswers.end() && general) {
      uint8_t out[64];
      size_t k = NetPtpWritePdelayRespFollowUp(out, p->Config.Domain, p->Own, a->second.first, int64_t(info.Timestamp));
      PostSend(general, out, k, a->second.second, nullptr);
    }
    // Erased even when no general transport was found, so the entry does not stay behind.
    if (a != p->PdelayAnswers.end()) p->PdelayAnswers.erase(a);
  } else if (info.Type == NET_E_PTP_MSG_TYPE_DELAY_REQ && p->Link) {
    // True when the stamp was the last missing piece. The response may be handled before it, which
    // is why both paths can finish the exchange.
    if (p->Link->DelayReqSent(int64_t(info.Timestamp))) FinishExchange(st, p, false);
  } else if (info.Type == NET_E_PTP_MSG_TYPE_PDELAY_REQ && p->Link) {
    if (p->Link->PdelayReqSent(int64_t(info.Timestamp))) FinishExchange(st, p, false);
  }
}

// ---- transport endpoint slots ----

int BuildRequest(StrmClient* c, KerMess** slot) {
  // Needs no lock: Event, Ieee1588, Bind and Group are set in OpenTransport before the client
  // starts and are not changed later.
  PtpTransport* t = Of(c);
  void* env;
  CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdp(slot, &env);
  u->Flags |= kMulticastMembership;
  if (t->Event) u->Flags |= t->Ieee1588 ? NET_UDP_F_TIMESTAMPING_IEEE_1588 : NET_UDP_F_TIMESTAMPING;
  u->BindAddr = t->Bind;
  u->McastGroup = t->Group;
  return 0;
}

int Enabled(StrmClient* c) {
  PtpTransport* t = Of(c);
  std::lock_guard<std::mutex> g(t->State->Mu);
  // Without the property the earlier value stays, which at first is NET_E_PTP_STATUS_DISABLED.
  if (auto* s = static_cast<int32_t*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_TIMESTAMPING_PROPS))) t->Stamping = *s;
  return 0;
}

int Ready(StrmEndpoint* e) {
  PtpTransport* t = Of(&e->Client);
  std::lock_guard<std::mutex> g(t->State->Mu);
  t->Ready = true;
  return 0;
}

int NotReady(StrmEndpoint* e) {
  PtpTransport* t = Of(&e->Client);
  std::lock_guard<std::mutex> g(t->State->Mu);
  t->Ready = false;
  return 0;
}

uint32_t DataReceived(StrmEndpoint* e, KerMess* m) {
  PtpTransport* t = Of(&e->Client);
  std::lock_guard<std::mutex> g(t->State->Mu);
  Received(t->State.get(), t, m);
  // Reports the full length as taken even when Received ignored the datagram.
  return StrmDataMessLen(m);
}

int Control(StrmClient* c, KerMess* m) {
  PtpTransport* t = Of(c);
  if (!StrmMessCheck(m)) return 0;
  auto* info = static_cast<CDRI3_S_NET_PTP_SEND_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PTP_SEND_INFO, sizeof(CDRI3_S_NET_PTP_SEND_INFO)));
  // Other control messages pass without effect; only transmit reports carry this element.
  if (!info) return 0;
  std::lock_guard<std::mutex> g(t->State->Mu);
  Sent(t->State.get(), t, *info);
  return 0;
}

int Message(StrmClient* c, KerMess* m) {
  PtpTransport* t = Of(c);
  PtpState* st = t->State.get();
  if (m->Group != KER_MESS_GROUP_PRIVATE || !StrmMessCheck(m)) return 0;
  std::lock_guard<std::mutex> g(st->Mu);
  // The private message numbers mean something only between this thread and its transports, so a
  // message from another sender is ignored.
  bool ours = m->SrcHandle == st->Thread || st->TransportHandles.count(m->SrcHandle);
  if (!ours) return 0;
  if (m->Id == kMessSend) {
    SendNow(t, m);
  } else if (m->Id == kMessRelease) {
    // Both handles go at once, so other transports stop accepting messages from this one while it
    // is still ending.
    st->TransportHandles.erase(c->Obj.Handle);
    st->TransportHandles.erase(t->Ep.DataObj.Handle);
    StrmClientStopHard(c);
    StrmObjSchedRelease(&c->Obj);
  }
  return 0;
}

int Destroy(StrmClient* c) {
  PtpTransport* t = Of(c);
  {
    // The inner scope matters: the lock must be released before the delete below, because t may
    // hold the last reference to the state that contains the mutex.
    std::lock_guard<std::mutex> g(t->State->Mu);
    t->State->TransportHandles.erase(c->Obj.Handle);
    t->State->TransportHandles.erase(t->Ep.DataObj.Handle);
  }
  StrmEndpointTeardown(&t->Ep);
  delete t;
  return 0;
}

// ---- ports (the thread's turn) ----

PtpTransport* OpenTransport(PtpState* st, const std::shared_ptr<PtpState>& self, PtpPort* p, const NET_S_IP_ADDR& ip,
                            int32_t port, bool event) {
  auto* t = new PtpTransport();
  t->State = self;
  t->PortKey = IdKey(p->Own);
  t->Bind.Ip = ip;
  t->Bind.Port = uint32_t(port);
  t->Group = p->Config.McastGroup;
  t->Event = event;
  t->Ieee1588 = p->Config.Ieee1588 != 0;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, t, &st->Ops, st->Rm);
  StrmClientDescSetNameFormat(&d.Client, "%s", AddrKey(t->Bind).c_str());
  StrmClientDescTraceCtrlSet(&d.Client, kTracePtpTrans);
  d.Client.OpenAttempts = UINT32_MAX;
  d.Client.AllocAttempts = UINT32_MAX;
  d.Client.Delay = kRetryDelayMs;
  // Nothing has been registered yet at this point, so a failure only has to free the object. The
  // caller then carries on without this transport.
  if (!StrmEndpointInit(&t->Ep, &d)) {
    delete t;
    return nullptr;
  }
  // Datagrams are posted from a transport's client object (transmit reports) and from its
  // data-path object (received datagrams).
  st->TransportHandles.insert(t->Ep.Client.Obj.Handle);
  st->TransportHandles.insert(t->Ep.DataObj.Handle);
  p->Transports[AddrKey(t->Bind)] = t;
  // Started last, after the handles and the table entry are in place, so its first events find
  // everything they look up.
  StrmClientStart(&t->Ep.Client);
  return t;
}

// Only posts the requests: each transport stops in its own turn. They are sent as st->Thread,
// which Message checks, and the port forgets its pointers immediately.
void ReleaseTransports(PtpState* st, PtpPort* p) {
  for (auto& [key, t] : p->Transports)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, kMessRelease, 0), t->Ep.Client.Obj.Handle, st->Thread);
  p->Transports.clear();
  p->EventOrder.clear();
}

// Leaves the bridge timer alone; BridgeStop and DestroyCtx destroy that one.
void StopTimers(PtpPort* p) {
  KerMessTimerDestroy(p->SyncTimer);
  KerMessTimerDestroy(p->DelayTimer);
  p->SyncTimer = p->DelayTimer = nullptr;
}

// Creates a port or reconfigures an existing one. An update is a full restart: timers, bridge,
// transports and link are torn down and built again from the new configuration.
void PortUpdate(PtpState* st, const std::shared_ptr<PtpState>& self, KerMess* m) {
  auto* id = static_cast<NET_S_PTP_PORT_IDENTITY*>(
      StrmMessFindSized(m, NET_IE_PTP_PORT_IDENTITY, sizeof(NET_S_PTP_PORT_IDENTITY)));
  auto* config = static_cast<NET_S_PTP_PORT_CONFIG*>(
      StrmMessFindSized(m, NET_IE_PTP_PORT_CONFIG, sizeof(NET_S_PTP_PORT_CONFIG)));
  if (!id || !config) return;
  std::unique_ptr<PtpPort>& slot = st->Ports[IdKey(*id)];
  if (!slot) slot = std::make_unique<PtpPort>();
  PtpPort* p = slot.get();
  p->Own = *id;
  // The old set-up is taken down before Config is replaced.
  StopTimers(p);
  BridgeStop(p);
  ReleaseTransports(st, p);
  p->Config = *config;
  p->Link.reset();
  p->Status = NET_E_PTP_STATUS_DISABLED;
  p->Active1588 = false;
  // Backdated by the full hold time, so the first result of the link picks the mode at once
  // instead of after 60 s.
  p->LastDecisionMs = NowMs() - kModeHoldMs;
  p->Db = m->SrcHandle;
  auto* bridgePeer = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, sizeof(KER_T_HANDLE)));
  p->BridgePeer = bridgePeer ? *bridgePeer : 0;
  p->LinkResult = NetPtpResult::NotEnoughResponses;
  p->LinkCorrection = 0;
  if (config->MasterCapability) st->MasterKey = IdKey(p->Own);
  // A peer identity with all clock bits set and port number -1 means no particular peer. Such a
  // port gets no link, and its delay timer is not armed.
  const NET_S_PTP_PORT_IDENTITY any{~uint64_t(0), -1};
  if (config->SlaveCapability && !SameIdentity(config->PeerIdentity, any)) {
    p->Link = std::make_unique<NetPtpPeerLink>(config->PeerIpAddr);
    ArmDelay(st, p, config->ResponseTime, kDelayJitterMs);
  }
  // Each bind address gets an event and a general transport: two addresses give up to four
  // transports and two entries in EventOrder.
  for (void* ie = KerMessFindIe(m, NET_IE_PTP_PORT_BIND); ie; ie = KerMessFindNextIe(m, ie, NET_IE_PTP_PORT_BIND)) {
    // An element too short for the structure is skipped, not read.
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_ADDR_BIND)) continue;
    const NET_S_IP_ADDR ip = static_cast<NET_S_PVD_ADDR_BIND*>(ie)->IpAddr;
    if (PtpTransport* e = OpenTransport(st, self, p, ip, config->EventPort, true)) p->EventOrder.push_back(AddrKey(e->Bind));
    OpenTransport(st, self, p, ip, config->GeneralPort, false);
  }
  if (config->MasterCapability) {
    p->SyncSequence = 0;
    // Periodic, so SyncTick does not rearm it; a period below 1 is raised to 1 ms.
    p->SyncTimer = PortTimer(st, p, NET_MESS_PTP_PORT_SYNC_TIMEOUT_IND, uint32_t(std::max(1, config->SyncPeriod)), true);
    if (p->SyncTimer) KerMessTimerStart(p->SyncTimer);
  }
}

// Null when the message has no identity or names an unknown port, for example a timer message that
// outlived its port.
PtpPort* PortOf(PtpState* st, KerMess* m) {
  auto* id = static_cast<NET_S_PTP_PORT_IDENTITY*>(
      StrmMessFindSized(m, NET_IE_PTP_PORT_IDENTITY, sizeof(NET_S_PTP_PORT_IDENTITY)));
  if (!id) return nullptr;
  auto it = st->Ports.find(IdKey(*id));
  return it == st->Ports.end() ? nullptr : it->second.get();
}

void SyncTick(PtpPort* p) {
  for (const std::string& key : p->EventOrder) {
    auto it = p->Transports.find(key);
    if (it == p->Transports.end()) continue;
    // The counter is cut to 16 bits: after 65535 comes 0. Each transport takes its own number, so
    // two event transports use two per tick and a Follow_Up matches one Sync.
    uint32_t sequence = ++p->SyncSequence & 0xFFFF;
    uint8_t out[64];
    size_t k = NetPtpWriteSync(out, p->Config.Domain, p->Own, sequence);
    CDRI3_S_NET_PTP_SEND_INFO info = SendInfo(p, NET_E_PTP_MSG_TYPE_SYNC, sequence);
    PostSend(it->second, out, k, GroupAt(p, p->Config.EventPort), &info);
  }
}

// The delay timer: an unanswered request ends with NoResponse; otherwise the next exchange starts,
// Delay_Req to the master after Syncs, Pdelay_Req to the configured peer without them.
void DelayTick(PtpState* st, PtpPort* p) {
  if (!p->Link) return;
  if (p->Link->Outstanding()) {
    FinishExchange(st, p, true);
    return;
  }
  PtpTransport* t = nullptr;
  if (!p->EventOrder.empty()) {
    auto it = p->Transports.find(p->EventOrder.front());
    if (it != p->Transports.end()) t = it->second;
  }
  // Counts as a failed exchange, so it is traced, can lead to the bridge and rearms the timer for
  // another try.
  if (!t || !t->Ready) {
    LinkResult(st, p, t ? NetPtpResult::TransNotReady : NetPtpResult::TransNotFound, NET_E_PTP_STATUS_DISABLED);
    return;
  }
  // Remembered for FinishExchange, which takes the reported status from this transport.
  p->DelayTransport = p->EventOrder.front();
  uint16_t sequence = 0;
  uint8_t out[64];
  size_t k;
  NET_S_TCPUDP_ADDR to;
  uint32_t type;
  // False when the link has no Syncs to build on; the peer is then measured directly with
  // Pdelay_Req sent to its own address.
  if (p->Link->StartDelayReq(&sequence)) {
    // To the group the master listens on: the master answers every Delay_Req it hears.
    type = NET_E_PTP_MSG_TYPE_DELAY_REQ;
    k = NetPtpWriteDelayReq(out, p->Config.Domain, p->Own, sequence);
    to = GroupAt(p, p->Config.EventPort);
  } else {
    p->Link->StartPdelayReq(&sequence);
    type = NET_E_PTP_MSG_TYPE_PDELAY_REQ;
    k = NetPtpWritePdelayReq(out, p->Config.Domain, p->Own, sequence);
    to.Ip = p->Config.PeerIpAddr;
    to.Port = uint32_t(p->Config.EventPort);
  }
  CDRI3_S_NET_PTP_SEND_INFO info = SendInfo(p, type, sequence);
  info.PortIdentity = p->Config.PeerIdentity;
  PostSend(t, out, k, to, &info);
  // Now the timer is the response limit, without jitter; if it expires, DelayTick finds the
  // request outstanding and ends it.
  ArmDelay(st, p, p->Config.ResponseTime, 0);
}

// A bridge request from another port's bridge: answered by the port last configured as master.
void BridgeAnswer(PtpState* st, KerMess* m) {
  auto* h = static_cast<NET_S_PTP_MSG_HEADER*>(StrmMessFindSized(m, NET_IE_PTP_MSG_HEADER, sizeof(NET_S_PTP_MSG_HEADER)));
  auto master = st->Ports.find(st->MasterKey);
  if (!h || master == st->Ports.end()) return;
  // Copied from the request so that the sequence stays, which the requester needs to match the
  // answer.
  NET_S_PTP_MSG_HEADER answer = *h;
  answer.Type = NET_E_PTP_MSG_TYPE_DELAY_RESP;
  answer.Identity = master->second->Own;
  NET_S_PTP_TIMESTAMP now = NetPtpTimestampFromKernel(KernelNow());
  KerMess* r = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_BRIDGE_DELAY_RESP, 160);
  KerMessAddIe(&r, &answer, NET_IE_PTP_MSG_HEADER, sizeof answer);
  KerMessAddIe(&r, &now, NET_IE_PTP_TIMESTAMP, sizeof now);
  // The requester's identity, by which the receiving thread finds its port in PortOf.
  KerMessAddIe(&r, &h->Identity, NET_IE_PTP_PORT_IDENTITY, sizeof h->Identity);
  KerMessSendFrom(r, m->SrcHandle, st->Thread);
}

// ---- the thread ----

uint32_t ContextSize() {
  // The thread's context holds only a pointer; Create stores the allocated ThreadCtx there and
  // DestroyCtx deletes it.
  return sizeof(ThreadCtx*);
}

void Create(void* context, void*) {
  auto* t = new ThreadCtx();
  t->State = std::make_shared<PtpState>();
  PtpState* st = t->State.get();
  StrmEndpointOpsDefaults(&st->Ops);
  st->Ops.Client.BuildRequest = BuildRequest;
  // Together with the attempt limits in OpenTransport this keeps a failed transport trying again.
  st->Ops.Client.MayRetry = [](StrmClient*) { return 1; };
  st->Ops.Client.Enabled = Enabled;
  st->Ops.Client.Control = Control;
  st->Ops.Client.Message = Message;
  st->Ops.Client.Destroy = Destroy;
  st->Ops.Ready = Ready;
  st->Ops.NotReady = NotReady;
  st->Ops.DataReceived = DataReceived;
  st->Thread = KerGetThreadHandle();
  *static_cast<ThreadCtx**>(context) = t;
  KerServeTypeId(KER_THREAD_TYPE_PTP, 0);
  KerPortsCreate(2, 0);
  // The port numbers bound here are the indexes Handler compares: 0 for the resource manager, 1
  // for the database service.
  KerPortBind(0, KER_THREAD_TYPE_RM);
  KerPortBind(1, kDbServiceType);
}

int Handler(void* context, KerMess* m) {
  ThreadCtx* t = *static_cast<ThreadCtx**>(context);
  PtpState* st = t->State.get();
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
      uint32_t index;
      memcpy(&index, KerMessPayload(m), 4);
      std::lock_guard<std::mutex> g(st->Mu);
      if (index == 0) {
        st->Rm = KerPortHandle(0);
        // Readiness is announced once, however often the peer comes back.
        if (!st->Ready) {
          st->Ready = true;
          KerSetReady(1);
        }
      } else if (index == 1) {
        st->Db = KerPortHandle(1);
      }
      // The two peers can appear in either order. Subscribing waits for both because updates that
      // arrive without Rm are dropped below; it is done once.
      if (st->Rm && st->Db && !st->Subscribed) {
        st->Subscribed = true;
        KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_SUBSCRIBE_REQ, 0), st->Db);
      }
    }
    return KerSystemMessDefault(m);
  }
  if (m->Group != KER_MESS_GROUP_NET || !StrmMessCheck(m)) return 0;
  std::lock_guard<std::mutex> g(st->Mu);
  if (!st->Rm) return 0;  // transports need the resource manager
  switch (m->Id) {
    case NET_MESS_PTP_PORT_UPDATE_IND:
      PortUpdate(st, t->State, m);
      break;
    case NET_MESS_PTP_PORT_DELETE_IND:
      if (PtpPort* p = PortOf(st, m)) {
        StopTimers(p);
        BridgeStop(p);
        ReleaseTransports(st, p);
        // Comes last: the calls above still use the port, and p is invalid afterwards.
        st->Ports.erase(IdKey(p->Own));
      }
      break;
    case NET_MESS_PTP_PORT_SYNC_TIMEOUT_IND:
      // Timer messages are taken only from the kernel or this thread, so that another sender
      // cannot drive the port's schedule.
      if (m->SrcHandle != KER_OWNER_KERNEL && m->SrcHandle != st->Thread) break;
      if (PtpPort* p = PortOf(st, m)) SyncTick(p);
      break;
    case NET_MESS_PTP_PORT_DELAY_TIMEOUT_IND:
      if (m->SrcHandle != KER_OWNER_KERNEL && m->SrcHandle != st->Thread) break;
      if (PtpPort* p = PortOf(st, m)) DelayTick(st, p);
      break;
    case NET_MESS_PTP_PORT_BRIDGE_TIMEOUT_IND:
      if (m->SrcHandle != KER_OWNER_KERNEL && m->SrcHandle != st->Thread) break;
      if (PtpPort* p = PortOf(st, m)) BridgeTick(st, p);
      break;
    case NET_MESS_PTP_PORT_BRIDGE_DELAY_REQ:
      BridgeAnswer(st, m);
      break;
    case NET_MESS_PTP_PORT_BRIDGE_DELAY_RESP:
      // Matched to the outstanding request of a running cycle by its sequence; the sender may be a
      // remote object of another node, so it is not compared with the bridge peer's handle.
      if (PtpPort* p = PortOf(st, m)) {
        auto* h = static_cast<NET_S_PTP_MSG_HEADER*>(
            StrmMessFindSized(m, NET_IE_PTP_MSG_HEADER, sizeof(NET_S_PTP_MSG_HEADER)));
        auto* t2 = static_cast<NET_S_PTP_TIMESTAMP*>(StrmMessFindSized(m, NET_IE_PTP_TIMESTAMP, sizeof(NET_S_PTP_TIMESTAMP)));
        // An incomplete answer is ignored, and the request then ends by its timer.
        if (h && t2) BridgeResponse(st, p, h->Sequence, NetPtpTimestampToKernel(*t2));
      }
      break;
    default:
      break;
  }
  return 0;
}

void DestroyCtx(void* context) {
  ThreadCtx* t = *static_cast<ThreadCtx**>(context);
  {
    // The scope ends before the delete below, which may free the state and this mutex with it.
    std::lock_guard<std::mutex> g(t->State->Mu);
    for (auto& [key, p] : t->State->Ports) {
      // The timers post to this thread, so they end with it; the bridge timer needs its own call
      // because StopTimers does not cover it.
      StopTimers(p.get());
      KerMessTimerDestroy(p->BridgeTimer);
      p->BridgeTimer = nullptr;
    }
  }
  delete t;  // transports still ending keep the state alive
}

}  // namespace

// Hands over the offsets collected so far, in units of 100 ns, and leaves the list empty. They
// include offsets the guard held back, so this is not a list of applied corrections.
std::vector<int64_t> NetPtpThreadTakeOffsets() {
  std::lock_guard<std::mutex> g(g_offsetsLock);
  std::vector<int64_t> out;
  out.swap(g_offsets);
  return out;
}

// Takes effect from the next correction; any non-zero value allows it.
void NetPtpThreadAllowSystemClock(int allow) {
  g_allowSystemClock.store(allow != 0);
}

void NetPtpThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = DestroyCtx;
  d->ContextSize = ContextSize;
  d->Name = "Ptp";
}
