// The port's transport servers, its links and the server transactions a link runs.
#include "zrlib/sip/net/SipNetLink.h"
#include "zrlib/sip/net/SipNetRegObj.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/sip/net/SipNetDlgObj.h"
#include "zrlib/sip/net/SipNetKeepAliveObj.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/SipNetTransUac.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/SipParser.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

struct SipNetServer {
  StrmEndpoint Ep;  // first: the endpoint's memory is the server's
  SipNetNetPort* Port;
  int32_t Transport;  // also its SIP_STACK_NETITF_E_SRV_ID (UDP 0, TCP 1, TLS 2)
};

namespace {

using St = SIP_STACK_NETITF_E_TRANS_STATE;

// One server transaction of a link.
// One transaction of a link: a server transaction, or (Client) a client transaction whose Last is
// the request as sent and Ack the ACK of a non-2xx final response.
struct Uas {
  uint32_t Id = 0;
  bool Client = false;
  std::string Ack;
  SipNetTransKey Key;
  KerMess* Request = nullptr;
  int32_t Method = -1;
  int32_t State = St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_WAIT_REQUEST;
  std::string Last;  // the last response as sent
  int32_t LastStatus = -1;
  SipNetTransTimerSlot Slots[3];
  KerMessTimer* Timers[3] = {};
  uint32_t Dlg = 0;
  bool InDialogTable = false;
  std::string LocalTag;  // the dialog's tag, made at the first response that needs one
  uint32_t AckCnt = 0;   // bytes of the request not yet acknowledged to the data path

  KER_T_HANDLE InDlgObj = 0;  // the incoming dialog the request opened (its first INVITE or SUBSCRIBE)
  KER_T_HANDLE DlgObj = 0;    // a client transaction of a dialog: the dialog, and its number there
  uint32_t DlgTrans = 0;
  // Digest authentication: challenges made so far and those the security interface still makes,
  // and the owner of the verified credentials (Id -1: none verified).
  std::vector<SipNetChallenge> Challenges;
  int PendingChallenges = 0;
  SEC_S_USER_OWNER Verified{0, -1};
  int32_t VerifiedUserId = -1;
  std::string AuthUser;
  uint64_t CredStamp = 0;  // the context (nonce stamp) the request's credentials answer
  SipObjMon Monitor;       // reports a transaction still here after 15 minutes
  ~Uas() {
    SipObjMonStop(&Monitor);
    for (KerMessTimer*& t : Timers) KerMessTimerDestroy(t);
    if (Request) KerMessRelease(Request);
  }
};

struct Link {
  StrmEndpoint Ep;  // first
  SipNetNetPort* Port = nullptr;
  int32_t Transport = SIP_E_MSG_TRANSPORT_UDP;
  // Local is what the link names itself as (Via, Contact): the transport's own source address
  // (Bound), or the public address a FIXED mapping or a STUN query gave.
  NET_S_TCPUDP_ADDR Peer{}, Local{}, Bound{};
  bool PublicApplied = false;
  // STUN: the UDP switch asks for the public address once the link is enabled; until the answer the
  // link neither sends nor routes (what arrives meanwhile waits in Early), so that nothing goes
  // out naming the private address.
  bool StunAsked = false, StunWait = false, ReadyLater = false;
  std::vector<KerMess*> Early;
  // The handle given to a registration as its link (the object's is gone at its end).
  uint32_t Registered = 0;
  BnfParser Parser;
  bool ParserUp = false;
  // Its transactions, also by number and by key: the UDP link of a busy peer holds tens of
  // thousands (a completed one stays for J, 32 s), and each datagram and timer looks one up.
  std::list<std::unique_ptr<Uas>> Trans;
  std::unordered_map<uint32_t, std::list<std::unique_ptr<Uas>>::iterator> TransById;
  std::unordered_multimap<uint32_t, Uas*> TransByKey;  // by SipNetTransKeyHash
  // INVITE transactions whose 2xx repeats until the ACK, by dialog: the ACK of a 2xx comes in a
  // branch of its own (a transaction of its own, none kept), yet it ends the repeats.
  std::unordered_map<uint32_t, Uas*> Await2xxAck;
  uint32_t NextTrans = 1;
  KerMessTimer* Idle = nullptr;
  bool Closing = false;
  bool Outgoing = false;     // a connection of ours (TCP client link)
  bool Traced = false;       // its CREATE record was written
  KER_T_HANDLE InCreds = 0;  // its inbound credentials (nonces), made at its first challenge
  KER_T_HANDLE Sess = 0;     // the security session its requests' credentials are verified at
  int32_t TlsUserId = -1;    // the security user the peer's certificate was identified as (TLS)
  // The SIP user that security user belongs to, as the SIP Stack DB service said
  // (DB_SEC_USER_VERIFY_CONF); TlsCheckPending while the TLS filter waits for the answer.
  bool TlsCheckPending = false;
  bool TlsUserKnown = false;
  SIP_STACK_S_USER_ID TlsSipUser{-1, SIP_STACK_E_USER_TYPE_UNKNOWN};
  SIP_STACK_S_REG_PERSISTENT TlsRegPersistent{-1, -1};
  int32_t TlsUserSecId = -1;
  std::string TlsUserName;
  // While a data message is routed: the bytes of the message being routed, and those of its
  // requests that transactions keep unacknowledged (the rest is acknowledged when the turn ends).
  bool InReceive = false;
  uint32_t MessageBytes = 0;
  uint32_t TurnBytes = 0;  // bytes of the data message being routed
  uint32_t Held = 0;
  // The keep-alive objects of the users whose dialogs asked for one, by {user Id, Type}.
  std::map<std::pair<int32_t, int32_t>, KER_T_HANDLE> KeepAlives;
  SipNetSecCtxTable SecCtx;  // its challenges waiting for an answer (attack detection)
  // Runs to the deadline of the oldest challenge: a peer that falls silent (blocked, gone) has its
  // unanswered challenges counted when they are due, not when the link closes much later.
  KerMessTimer* SecCtxTimer = nullptr;
  uint64_t SecCtxDueMs = 0;  // the deadline the timer runs to (0: not running)
  bool Reliable() const { return Transport != SIP_E_MSG_TRANSPORT_UDP; }
};

Link* LinkOf(StrmClient* c) {
  return static_cast<Link*>(c->Obj.Owner);
}
SipNetServer* ServerOf(StrmClient* c) {
  return static_cast<SipNetServer*>(c->Obj.Owner);
}
KER_T_HANDLE HandleOf(Link* l) {
  return l->Ep.Client.Obj.Handle;
}

// ---- object traces ----

SipObjTraceSubject TransSubject(Link* l, Uas* t) {
  return {l->Port->Settings.VirtAddr,
          t->Id,
          {uint32_t(HandleOf(l)), t->Id, t->Dlg},
          SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_TRANS};
}
SipObjTraceSubject LinkSubject(Link* l) {
  return {l->Port->Settings.VirtAddr,
          uint32_t(HandleOf(l)),
          {uint32_t(HandleOf(l)), 0, 0},
          SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK};
}
// CREATE or DESTROY of a transaction with its key.
void TraceTrans(Link* l, Uas* t, bool create) {
  if (!SipObjTraceOn()) return;
  SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID id =
      SipObjTraceTransId(t->Key.Type, t->Key.Method, t->Key.Branch.data(), uint32_t(t->Key.Branch.size()));
  if (create)
    SipObjTraceCreate(TransSubject(l, t), &id, sizeof id);
  else
    SipObjTraceDestroy(TransSubject(l, t), &id, sizeof id);
}
void TraceLink(Link* l, bool create) {
  if (!SipObjTraceOn()) return;
  SIP_STACK_NETITF_S_TRACE_OBJ_LINK_ADDR a{l->Transport, l->Peer};
  if (create)
    SipObjTraceCreate(LinkSubject(l), &a, sizeof a);
  else
    SipObjTraceDestroy(LinkSubject(l), &a, sizeof a);
}
// A transaction is its link's for its whole life: ATTACH after its CREATE, DETACH before its
// DESTROY, one record on each side.
void TraceTransLink(Link* l, Uas* t, bool attach) {
  if (!SipObjTraceOn()) return;
  auto write = attach ? SipObjTraceAttach : SipObjTraceDetach;
  write(TransSubject(l, t), SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK, uint32_t(HandleOf(l)));
  write(LinkSubject(l), SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_TRANS, t->Id);
}
void SetState(Link* l, Uas* t, int32_t state) {
  if (SipObjTraceOn()) SipObjTraceState(TransSubject(l, t), t->State, state);
  t->State = state;
}
// A new transaction: its monitor (the DB hears of it after 15 minutes) and its CREATE record.
void TransBorn(Link* l, Uas* t) {
  SipObjMonStart(&t->Monitor, SIP_STACK_E_OBJECT_MON_TYPE_TRANS, l->Port->Settings.Db,
                 SIP_STACK_S_OBJ_MON_ADDR{t->Id, t->Dlg, -1});
  TraceTrans(l, t, true);
  TraceTransLink(l, t, true);
}

// A transaction's last records: the state -1, then DESTROY.
void TraceTransEnd(Link* l, Uas* t) {
  if (!SipObjTraceOn()) return;
  SetState(l, t, -1);
  TraceTransLink(l, t, false);
  TraceTrans(l, t, false);
}

StrmEndpointOps g_serverOps, g_linkOps;
int (*g_defaultControl)(StrmClient*, KerMess*) = nullptr;
StrmEndpointTlsFltOps g_tlsLinkOps;
std::once_flag g_opsOnce;

// ---- sending ----

uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The challenge timer runs to the oldest chain's deadline (chains are kept oldest first, all with
// the same timeout, so a later chain never needs an earlier run).
void SecCtxArm(Link* l) {
  if (l->SecCtx.Chains.empty() || l->SecCtxDueMs || l->Closing) return;
  const uint64_t due = l->SecCtx.Chains.front().DeadlineMs;
  if (!l->SecCtxTimer) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 1;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = HandleOf(l);
    spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_SEC_CTX_DUE, 0);
    l->SecCtxTimer = KerMessTimerCreate(&spec);
  }
  if (!l->SecCtxTimer) return;
  const uint64_t now = NowMs();
  // Expiry takes deadlines before now: one millisecond past the deadline.
  KerMessTimerStartPeriod(l->SecCtxTimer, uint32_t(due >= now ? due - now + 1 : 1));
  l->SecCtxDueMs = due;
}

// Challenges whose answer did not come in time are offences of the peer.
void SecCtxPass(Link* l, bool all = false) {
  if (l->SecCtx.Chains.empty()) return;
  std::string first;
  uint32_t n = SipNetSecCtxExpire(&l->SecCtx, all ? UINT64_MAX : NowMs(), &first);
  if (n) SipNetPortAttackCount(l->Port, l->Peer.Ip, n, first);
}

void SecCtxDue(Link* l) {
  l->SecCtxDueMs = 0;
  SecCtxPass(l);
  SecCtxArm(l);
}

void SendBytes(Link* l, const std::string& bytes) {
  if (bytes.empty() || l->Closing) return;
  uint8_t* data = nullptr;
  KerMess* m = StrmDataPathNewData(&l->Ep.Path, &data, uint32_t(bytes.size()), 0);
  if (!m) return;
  memcpy(data, bytes.data(), bytes.size());
  StrmDataPathRxSend(&l->Ep.Path, m, STRM_TRACE_NONE);
  SecCtxPass(l);
}

// ---- the idle timer ----

void IdleRestart(Link* l) {
  const SipNetPortSettings& cfg = l->Port->Settings;
  uint32_t delay = l->Transport == SIP_E_MSG_TRANSPORT_TLS   ? cfg.TlsCloseDelay
                   : l->Transport == SIP_E_MSG_TRANSPORT_TCP ? cfg.TcpCloseDelay
                                                             : cfg.UdpCloseDelay;
  if (!l->Idle) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = delay;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = HandleOf(l);
    spec.Message = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_LINK_ACTIVE_TIMER, 0);
    l->Idle = KerMessTimerCreate(&spec);
  }
  if (l->Idle) KerMessTimerStartPeriod(l->Idle, delay);
}

// The link is no longer one a dialog may attach to.
void ForgetReadyLink(Link* l) {
  std::lock_guard<std::mutex> g(l->Port->UacMu);
  auto& ready = l->Port->ReadyUdpLinks;
  for (auto it = ready.begin(); it != ready.end();) it = it->Dlg == HandleOf(l) ? ready.erase(it) : it + 1;
}

bool LinkInUse(Link* l) {
  std::lock_guard<std::mutex> g(l->Port->DlgObjMu);
  return l->Port->LinkDialogs.count(uint32_t(HandleOf(l))) != 0;
}

void LinkClose(Link* l) {
  if (l->Closing) return;
  l->Closing = true;
  // The link's keep-alive objects end with it.
  for (auto& entry : l->KeepAlives) {
    KerMess* end = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_DESTROY, 0);
    KerMessSendFrom(end, entry.second, HandleOf(l));
  }
  l->KeepAlives.clear();
  ForgetReadyLink(l);
  if (l->Idle) KerMessTimerStop(l->Idle);
  if (l->SecCtxTimer) KerMessTimerStop(l->SecCtxTimer);
  StrmClientStopHard(&l->Ep.Client);
  StrmObjSchedRelease(&l->Ep.Client.Obj);
}

// ---- server transactions ----

Uas* FindTrans(Link* l, uint32_t id) {
  auto it = l->TransById.find(id);
  return it == l->TransById.end() ? nullptr : it->second->get();
}

// The server (or client) transaction of a key, other than `except`.
Uas* FindTransByKey(Link* l, const SipNetTransKey& key, bool client, const Uas* except = nullptr) {
  auto [first, last] = l->TransByKey.equal_range(SipNetTransKeyHash(key));
  for (auto it = first; it != last; ++it)
    if (it->second != except && it->second->Client == client && SipNetTransKeyEqual(it->second->Key, key))
      return it->second;
  return nullptr;
}

// The link takes the transaction; its number and key are final by now.
void AddTrans(Link* l, std::unique_ptr<Uas> owned) {
  Uas* t = owned.get();
  l->Trans.push_back(std::move(owned));
  l->TransById[t->Id] = std::prev(l->Trans.end());
  l->TransByKey.emplace(SipNetTransKeyHash(t->Key), t);
}

// The request's bytes go back to the peer's window once it is answered (or ends unanswered), so a
// peer that floods a stream link waits for our answers.
void AckRequest(Link* l, Uas* t) {
  if (!t->AckCnt) return;
  if (l->InReceive)
    l->Held -= t->AckCnt;  // still inside the turn that received them: acknowledged with the rest
  else if (!l->Closing)
    StrmDataPathTxAckSend(&l->Ep.Path, int32_t(t->AckCnt));
  t->AckCnt = 0;
}

void Terminate(Link* l, Uas* t) {
  if (auto a = l->Await2xxAck.find(t->Dlg); a != l->Await2xxAck.end() && a->second == t)
    l->Await2xxAck.erase(a);
  TraceTransEnd(l, t);
  AckRequest(l, t);
  if (t->InDialogTable) SipNetDlgTableRemove(&l->Port->Dialogs, t->Dlg);
  auto [first, last] = l->TransByKey.equal_range(SipNetTransKeyHash(t->Key));
  for (auto it = first; it != last; ++it)
    if (it->second == t) {
      l->TransByKey.erase(it);
      break;
    }
  auto pos = l->TransById.find(t->Id);
  if (pos == l->TransById.end()) return;
  auto owned = pos->second;
  l->TransById.erase(pos);
  l->Trans.erase(owned);
}

// 1 when the timer runs, 0 when this link skips it.
int TimerStart(Link* l, Uas* t, int32_t timer, int flag) {
  int slot = SipNetTransTimerSlotOf(timer);
  bool challenged = false;
  if (!SipNetTransTimerPlan(&t->Slots[slot], timer, flag, l->Reliable(), challenged, l->Port->Settings.Times))
    return 0;
  KerMessTimerDestroy(t->Timers[slot]);
  KerMessTimerSpec spec{};
  spec.PeriodMs = t->Slots[slot].PeriodMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = HandleOf(l);
  spec.Message = KerMessNew(KER_MESS_GROUP_SIP_STACK, SipNetTransTimerMessId(timer), 64);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
  KerMessAddIe(&spec.Message, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  t->Timers[slot] = KerMessTimerCreate(&spec);
  if (t->Timers[slot]) KerMessTimerStart(t->Timers[slot]);
  return 1;
}

void TimerStop(Uas* t, int32_t timer) {
  int slot = SipNetTransTimerSlotOf(timer);
  if (t->Slots[slot].Timer != timer) return;
  KerMessTimerDestroy(t->Timers[slot]);
  t->Timers[slot] = nullptr;
  t->Slots[slot] = SipNetTransTimerSlot{};
}

// Builds, keeps and sends a response to the transaction's request. Every response but 100 to a
// request without To tag carries the dialog's tag (RFC 3261 8.2.6.2), made at the first one.
void Respond(Link* l, Uas* t, int32_t status, uint64_t unsupported = 0,
             const std::vector<SipNetChallenge>* challenges = nullptr, KerMess* owner = nullptr) {
  if (status != SIP_E_MSG_STATUS_TRYING && t->LocalTag.empty()) t->LocalTag = SipNetDlgTagNew();
  SipNetPortCaps caps;
  SipNetNetPortCaps(l->Port, &caps);
  SipNetResponseSpec spec{};
  spec.Status = status;
  spec.LocalTag = status == SIP_E_MSG_STATUS_TRYING ? std::string() : t->LocalTag;
  spec.VirtAddr = l->Port->Settings.VirtAddr;
  spec.Trace = {uint32_t(HandleOf(l)), t->Id, t->Dlg};
  spec.Unsupported = unsupported;
  if (challenges) spec.Challenges = *challenges;
  // An owner that takes fewer content types than the port (a short message: text only) says so.
  if (auto* accept =
          owner ? static_cast<SIP_S_MSG_ACCEPT*>(KerMessFindIe(owner, SIP_IE_MSG_HF_ACCEPT)) : nullptr;
      accept && KerIeHeader(accept)->Len >= int32_t(sizeof *accept))
    spec.Accept = accept->Part1;
  KerMess* resp = SipNetTransBuildResponse(t->Request, &spec, &caps);
  if (!resp) return;
  // The owner's (or dialog's) Contact, body and the fields it adds go out as it gave them: a 200 to
  // a re-INVITE needs its Contact and its SDP.
  if (owner)
    for (void* ie = KerMessFirstIe(owner); ie; ie = KerMessNextIe(owner, ie)) {
      int32_t id = KerIeHeader(ie)->Type;
      if (id == SIP_IE_MSG_HF_CONTACT || (id != IE_SIP_STACK_NO_RESPONSE && SipNetOwnerFieldCopied(id)))
        KerMessAddIeCopy(&resp, ie);
    }
  t->Last = SipNetWriteText(resp);
  t->LastStatus = status;
  KerMessRelease(resp);
  SendBytes(l, t->Last);
  AckRequest(l, t);
}

bool IsProvisional(int32_t status) {
  return status == SIP_E_MSG_STATUS_TRYING || status == SIP_E_MSG_STATUS_RINGING ||
         status == SIP_E_MSG_STATUS_SESSION_PROGRESS;
}

// A final response: INVITE waits for its ACK (G, H), others are kept for retransmissions (J).
// A completed transaction ends on its own timer (J, K or D, at most 32 s on): its watchdog, armed
// for 15 minutes, can no longer fire and goes at once with its timer and message.
void EndsOnItsTimer(Uas* t) {
  SipObjMonStop(&t->Monitor);
}

void Complete(Link* l, Uas* t) {
  if (t->Method == SIP_E_MSG_METHOD_INVITE) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_COMPLETED);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_G, 0);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_H, 0);
    if (t->Dlg && SipStatusCodeValue(t->LastStatus) / 100 == 2) l->Await2xxAck[t->Dlg] = t;
  } else if (t->Method == SIP_E_MSG_METHOD_ACK) {
    Terminate(l, t);
  } else {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_COMPLETED);
    TimerStop(t, SIP_STACK_NETITF_E_TIMER_UAS_RESP);
    // From here on the transaction only repeats its last response: the parsed request, most of
    // its memory, and the challenges of a 401 go now instead of after J's 32 s (a busy UDP peer
    // keeps tens of thousands).
    KerMessRelease(t->Request);
    t->Request = nullptr;
    std::vector<SipNetChallenge>().swap(t->Challenges);
    if (!TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_J, 0))
      Terminate(l, t);
    else
      EndsOnItsTimer(t);
  }
}

void Refuse(Link* l, Uas* t, int32_t status, uint64_t unsupported = 0) {
  Respond(l, t, status, unsupported);
  Complete(l, t);
}

// The owner's answer to a transaction's request (SEND_RESPONSE).
void OwnerResponse(Link* l, Uas* t, int32_t status, KerMess* owner) {
  switch (t->State) {
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_PROCEEDING:
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_TRYING:
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_PROCEEDING:
      break;
    default:
      return;  // answered already
  }
  Respond(l, t, status, 0, nullptr, owner);
  // Our 2xx confirmed the dialog: its object holds the table entry from here on.
  if (t->InDlgObj && SipStatusCodeValue(status) / 100 == 2) t->InDialogTable = false;
  if (IsProvisional(status)) {
    if (t->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_TRYING)
      SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_PROCEEDING);
    return;
  }
  Complete(l, t);
}

void SendToOwner(Link* l, Uas* t) {
  KER_T_HANDLE owner = SipNetNetPortSessionHandler(l->Port);
  if (!owner) {
    Refuse(l, t, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, 512);
  KerMessAddIe(&m, &l->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_SESSION_ID sid{t->Dlg};
  KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  KerMessAddIe(&m, &t->Method, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &l->Local, IE_SIP_STACK_TRANS_LOCAL_ADDR, sizeof l->Local);
  KerMessAddIe(&m, &l->Peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof l->Peer);
  if (t->Verified.Id != -1) {
    // The verified credentials' owner: for a SIP user's security user the SIP user's Id.
    SIP_STACK_S_USER_ID user{t->Verified.Type == kSipNetUserOwnerType ? t->Verified.Id : -1, -1};
    KerMessAddIe(&m, &user, IE_SIP_STACK_USER_ID, sizeof user);
    if (!t->AuthUser.empty()) KerMessAddStr(&m, IE_SIP_STACK_USER_NAME, t->AuthUser.c_str());
  }
  if (void* head = KerMessFindIe(t->Request, SIP_IE_MSG_HEAD)) KerMessAddIeCopy(&m, head);
  // A short message is whole in its one request: its parties and its text go with the offer.
  if (t->Method == SIP_E_MSG_METHOD_MESSAGE)
    for (int32_t id : {SIP_IE_MSG_HF_FROM, SIP_IE_MSG_HF_TO, SIP_IE_MSG_HF_P_ASSERTED_IDENTITY,
                       SIP_IE_MSG_HF_P_PREFERRED_IDENTITY, SIP_IE_MSG_HF_CALL_ID, SIP_IE_MSG_HF_CONTENT_TYPE,
                       SIP_IE_MSG_HF_CONTENT_TYPE_TEXT, SIP_IE_MSG_HF_CONTENT_LENGTH, SIP_IE_MSG_BODY})
      if (void* ie = KerMessFindIe(t->Request, id)) KerMessAddIeCopy(&m, ie);
  KerMessSendFrom(m, owner, HandleOf(l));
}

// A first INVITE opens a dialog object, which offers the session to the port's owner and carries
// the dialog from then on; the object holds the request's entry in the dialog table.
void OfferToDlg(Link* l, Uas* t) {
  if (!SipNetNetPortSessionHandler(l->Port)) {
    Refuse(l, t, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  // The dialog's tag is known from the start, so the dialog and this transaction write the same one.
  t->LocalTag = SipNetDlgTagNew();
  SipNetDlgInRequest in;
  in.Trans = t->Id;
  in.Request = t->Request;
  in.Local = l->Local;
  in.Peer = l->Peer;
  in.Transport = l->Transport;
  in.Link = uint32_t(HandleOf(l));
  in.LocalTag = t->LocalTag;
  if (t->Verified.Id != -1) {
    in.User = SIP_STACK_S_USER_ID{t->Verified.Type == kSipNetUserOwnerType ? t->Verified.Id : -1, -1};
    in.UserName = t->AuthUser;
  }
  int32_t status = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
  KER_T_HANDLE obj = SipNetPortSessionCreateInd(l->Port, t->Dlg, in, &status);
  if (!obj) {
    Refuse(l, t, status);
    return;
  }
  // The table entry stays the transaction's until the dialog is confirmed (our 2xx): a dialog
  // refused or ended before still holds its Call-ID and tag while its INVITE awaits the ACK.
  t->InDlgObj = obj;
}

// The peer's CANCEL of an INVITE its dialog object holds goes to that object, which answers both.
void CancelToDlg(Link* l, Uas* cancel, Uas* invite);

// CANCEL: 200 when the INVITE of its branch is still proceeding (which then ends with 487), else 481.
void Cancel(Link* l, Uas* cancel) {
  SipNetTransKey inviteKey = cancel->Key;
  inviteKey.Method = SIP_E_MSG_METHOD_INVITE;
  if (Uas* invite = FindTransByKey(l, inviteKey, false, cancel)) {
    bool proceeding = invite->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_PROCEEDING;
    if (proceeding && invite->InDlgObj) {
      CancelToDlg(l, cancel, invite);
      return;
    }
    Refuse(l, cancel, SIP_E_MSG_STATUS_OK);
    if (proceeding) {
      Respond(l, invite, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
      Complete(l, invite);
      // The cancelled dialog is gone at once: a BYE for it now gets 481, not 491.
      if (invite->InDialogTable) {
        SipNetDlgTableRemove(&l->Port->Dialogs, invite->Dlg);
        invite->InDialogTable = false;
      }
    }
    return;
  }
  Refuse(l, cancel, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
}

// A request inside a confirmed dialog goes to the dialog object, which answers it through this
// transaction (SEND_RESPONSE with its number); unanswered it ends as any other.
void ToDlgObj(Link* l, Uas* t, KER_T_HANDLE obj) {
  if (t->Method == SIP_E_MSG_METHOD_INVITE) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_PROCEEDING);
    Respond(l, t, SIP_E_MSG_STATUS_TRYING);
  } else {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_TRYING);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_UAS_RESP, 0);
  }
  KerMess* m = KerMessCopy(t->Request);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_RECV_REQUEST;
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  // The link the request came over (a registration is kept with it).
  SIP_STACK_S_LINK_ID link{uint32_t(HandleOf(l)), 0, l->Transport};
  KerMessAddIe(&m, &link, IE_SIP_STACK_LINK_ID, sizeof link);
  l->Registered = link.Id;
  KerMessAddIe(&m, &l->Peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof l->Peer);
  // The verified credentials' SIP user, which the dialog compares with its own.
  KerMessIgnoreIe(m, IE_SIP_STACK_USER_ID);
  if (t->Verified.Id != -1 && t->Verified.Type == kSipNetUserOwnerType) {
    SIP_STACK_S_USER_ID user{t->Verified.Id, -1};
    KerMessAddIe(&m, &user, IE_SIP_STACK_USER_ID, sizeof user);
  }
  KerMessSendFrom(m, obj, HandleOf(l));
}

void CancelToDlg(Link* l, Uas* cancel, Uas* invite) {
  cancel->Dlg = invite->Dlg;
  // The cancelled dialog is gone at once: a BYE for it now gets 481, not 491.
  if (invite->InDialogTable) {
    SipNetDlgTableRemove(&l->Port->Dialogs, invite->Dlg);
    invite->InDialogTable = false;
  }
  ToDlgObj(l, cancel, invite->InDlgObj);
}

// The ACK of a 2xx: no transaction here; the dialog object, when there is one, takes it.
// The dialog the ACK went to (0: none).
uint32_t AckToDlg(Link* l, KerMess* ack) {
  uint32_t dlg = SipNetDlgFindForRequest(&l->Port->Dialogs, ack, nullptr);
  if (!dlg) return 0;
  KER_T_HANDLE obj = 0;
  {
    std::lock_guard<std::mutex> g(l->Port->DlgObjMu);
    auto it = l->Port->DlgObjs.find(dlg);
    if (it != l->Port->DlgObjs.end()) obj = it->second;
  }
  if (!obj) return dlg;
  KerMess* m = KerMessCopy(ack);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_RECV_REQUEST;
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), 0, dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  KerMessSendFrom(m, obj, HandleOf(l));
  return dlg;
}

void Challenge(Link* l, Uas* t);

// A first REGISTER opens a REGISTER dialog (its Call-ID and From user) and goes whole to the port,
// whose registrar makes the dialog's binding; the binding answers through this transaction and
// receives the dialog's later REGISTERs as a dialog object.
void ToRegistrar(Link* l, Uas* t) {
  SipNetDlgId id = SipNetDlgIdFromRequest(t->Request);
  SipNetDlgTableAdd(&l->Port->Dialogs, t->Dlg, id);
  SipNetDlgTableEnter(&l->Port->Dialogs, t->Dlg, id, SIP_NET_DLG_TREE_REGISTER);
  if (t->Verified.Id != -1 && t->Verified.Type == kSipNetUserOwnerType)
    SipNetDlgTableSetUser(&l->Port->Dialogs, t->Dlg, SIP_STACK_S_USER_ID{t->Verified.Id, -1});
  SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_TRYING);
  TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_UAS_RESP, 0);
  KerMess* m = KerMessCopy(t->Request);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND;
  KerMessAddIe(&m, &l->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_SESSION_ID sid{t->Dlg};
  KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  SIP_STACK_S_LINK_ID link{uint32_t(HandleOf(l)), 0, l->Transport};
  KerMessAddIe(&m, &link, IE_SIP_STACK_LINK_ID, sizeof link);
  l->Registered = link.Id;
  KerMessAddIe(&m, &l->Peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof l->Peer);
  KerMessIgnoreIe(m, IE_SIP_STACK_USER_ID);
  if (t->Verified.Id != -1 && t->Verified.Type == kSipNetUserOwnerType) {
    SIP_STACK_S_USER_ID user{t->Verified.Id, -1};
    KerMessAddIe(&m, &user, IE_SIP_STACK_USER_ID, sizeof user);
  }
  KerMessSendFrom(m, l->Port->Handle, HandleOf(l));
}

SIP_STACK_S_TRACE_ADDR TraceOf(Link* l, Uas* t) {
  return {uint32_t(HandleOf(l)), t->Id, t->Dlg};
}

// The checks, then the dialog's answer to a request that passed them (and was verified, where the
// port wants that).
void CheckRequest(Link* l, Uas* t) {
  KerMess* req = t->Request;
  SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_CHECK_REQUEST);
  TimerStop(t, SIP_STACK_NETITF_E_TIMER_UAS_RESP);
  SipNetPortCaps caps;
  SipNetNetPortCaps(l->Port, &caps);
  uint64_t unsupported = 0, missing = 0;
  // A request may name the address we are reached at from outside or our own.
  int32_t status = SipNetTransCheckRequest(&caps, req, &l->Bound.Ip, &unsupported, &missing);
  if (status == SIP_E_MSG_STATUS_NOT_FOUND && l->PublicApplied)
    status = SipNetTransCheckRequest(&caps, req, &l->Local.Ip, &unsupported, &missing);
  if (status != SIP_E_MSG_STATUS_OK) {
    if (t->Method < 0) t->Method = SIP_E_MSG_METHOD_OPTIONS;  // completes as a non-INVITE
    Refuse(l, t, status, unsupported);
    return;
  }
  if (t->Method == SIP_E_MSG_METHOD_CANCEL) {
    Cancel(l, t);
    return;
  }
  t->Dlg = SipNetDlgFindForRequest(&l->Port->Dialogs, req, nullptr);
  if (!t->Dlg) {
    status = SipNetDlgFirstRequestStatus(req, caps.RegistrarEnable);
    if (status != SIP_E_MSG_STATUS_OK) {
      Refuse(l, t, status);
      return;
    }
    t->Dlg = l->Port->NextDlg.fetch_add(1);
    if (t->Method == SIP_E_MSG_METHOD_REGISTER) {
      ToRegistrar(l, t);
      return;
    }
    if (t->Method == SIP_E_MSG_METHOD_INVITE || t->Method == SIP_E_MSG_METHOD_SUBSCRIBE) {
      SipNetDlgId id = SipNetDlgIdFromRequest(req);
      SipNetDlgTableAdd(&l->Port->Dialogs, t->Dlg, id);
      t->InDialogTable = SipNetDlgTableEnter(&l->Port->Dialogs, t->Dlg, id, SIP_NET_DLG_TREE_PARTIAL) != 0;
      if (t->Verified.Id != -1)
        SipNetDlgTableSetUser(&l->Port->Dialogs, t->Dlg, SIP_STACK_S_USER_ID{t->Verified.Id, -1});
    }
  } else {
    // A request of a dialog is taken only from the dialog's own user: credentials of another
    // user (of a SIP user's security user, owner type 0x110000) are answered with a new challenge.
    SIP_STACK_S_USER_ID user{-1, -1};
    if (l->Port->Settings.AuthRequired && t->Method != SIP_E_MSG_METHOD_ACK &&
        SipNetDlgTableUser(&l->Port->Dialogs, t->Dlg, &user) &&
        (t->Verified.Type != kSipNetUserOwnerType || t->Verified.Id != user.Id)) {
      t->Dlg = 0;
      Challenge(l, t);
      return;
    }
    // Then it goes to the dialog's object where the dialog has one.
    KER_T_HANDLE obj = 0;
    {
      std::lock_guard<std::mutex> g(l->Port->DlgObjMu);
      auto it = l->Port->DlgObjs.find(t->Dlg);
      if (it != l->Port->DlgObjs.end()) obj = it->second;
    }
    if (obj) {
      ToDlgObj(l, t, obj);
      return;
    }
    // A second INVITE of a dialog being set up (another branch): the first one answers it.
    Refuse(l, t, SIP_E_MSG_STATUS_REQUEST_PENDING);
    return;
  }
  if (t->Method == SIP_E_MSG_METHOD_INVITE) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_PROCEEDING);
    Respond(l, t, SIP_E_MSG_STATUS_TRYING);
    OfferToDlg(l, t);
    return;
  }
  SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_TRYING);
  TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_UAS_RESP, 0);
  // A SUBSCRIBE opens a dialog as an INVITE does; its NOTIFYs belong to it.
  if (t->Method == SIP_E_MSG_METHOD_SUBSCRIBE) {
    OfferToDlg(l, t);
    return;
  }
  SendToOwner(l, t);
}

// ---- digest authentication ----

// 401 with the challenges made (none when the port allows no digest or the security interface made
// none); the transaction completes as with any final response.
void SendChallenge(Link* l, Uas* t) {
  SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_CHECK_REQUEST);
  if (const SipNetAttackConfig& ipf = l->Port->Settings.IpFilter; ipf.Enable && !t->Challenges.empty()) {
    std::vector<uint64_t> ids;
    for (const SipNetChallenge& c : t->Challenges) ids.push_back(c.SecCtxId);
    SipNetSecCtxAdd(&l->SecCtx, std::move(ids), SipNetWriteText(t->Request), NowMs() + ipf.SecCtxTout);
    SecCtxArm(l);
  }
  Respond(l, t, SIP_E_MSG_STATUS_UNAUTHORIZED, 0, &t->Challenges);
  Complete(l, t);
}

// The link's own inbound credentials, made at its first challenge: its nonces verify only here, so
// an answer seen on one link does not replay from another (where a session of its own would not
// know the nonce count). Only SIP users' security users (owner type 0x110000) log in.
KER_T_HANDLE LinkInCreds(Link* l) {
  const SipNetPortSettings& cfg = l->Port->Settings;
  if (!l->InCreds && cfg.AuthRequired && cfg.SecItfDb) {
    SecInCredsDesc d;
    SecInCredsDescInit(&d);
    d.Owner = HandleOf(l);
    d.SecItfDb = cfg.SecItfDb;
    d.UserOwner = {kSipNetUserOwnerType, -1};
    l->InCreds = SecInCredsCreate(&d);
  }
  return l->InCreds;
}

void Challenge(Link* l, Uas* t) {
  t->Challenges.clear();
  t->PendingChallenges = 0;
  SipNetPortCaps caps;
  SipNetNetPortCaps(l->Port, &caps);
  bool termSha256 = false;
  if (caps.DigestMd5 && caps.DigestSha256) {
    SIP_STACK_S_TERM_TYPE_PARS pars{};
    std::string ua = SipNetTransUserAgent(t->Request);
    if (!ua.empty() && SipTermTypeMatch(SipTermTypeCacheGet(), ua.c_str(), &pars) >= 0)
      termSha256 = pars.DigestSha256 != 0;
  }
  int32_t hash = SipNetTransChallengeHash(&caps, termSha256);
  KER_T_HANDLE inCreds = hash >= 0 ? LinkInCreds(l) : 0;
  if (inCreds) {
    SecChallengeReq req;
    SecChallengeReqInit(&req);
    req.Requester = HandleOf(l);
    req.InCreds = inCreds;
    req.RealmId = SipNetTransChallengeRealm(&caps, t->Request, l->Port->Settings.RealmId);
    req.HashType = hash;
    SIP_STACK_S_TRACE_ADDR ta = TraceOf(l, t);
    req.Identity = KerStoredIe{IE_SIP_STACK_TRACE_ADDR, sizeof ta, &ta};
    SipDigestHeader h;
    uint64_t stamp = 0;
    int32_t r = SecInCredsChallenge(&req, &h, &stamp);
    if (r == SECITF_E_STATUS_OK)
      t->Challenges.push_back({SipDigestHeaderWrite(&h), stamp});
    else if (r == SECITF_E_STATUS_PENDING)
      t->PendingChallenges++;
  }
  if (t->PendingChallenges) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_SEC_GEN_CHALLENGE);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_UAS_RESP, 0);
    return;
  }
  SendChallenge(l, t);
}

void Verified(Link* l, Uas* t, int32_t userId, const SEC_S_USER_OWNER& owner, std::string login) {
  if (t->CredStamp) SipNetSecCtxUsed(&l->SecCtx, t->CredStamp);
  t->VerifiedUserId = userId;
  t->Verified = owner;
  t->AuthUser = std::move(login);
  CheckRequest(l, t);
}

// Credentials are verified at the link's security session; a request without them, with ones of
// an algorithm the port does not offer, or with ones that fail, gets a fresh challenge (never 403).
void Authenticate(Link* l, Uas* t) {
  std::string creds = SipNetTransCredentials(t->Request, false);
  if (creds.empty() || !LinkInCreds(l)) {
    Challenge(l, t);
    return;
  }
  SipNetPortCaps caps;
  SipNetNetPortCaps(l->Port, &caps);
  SipDigestHeader parsed;
  if (!SipDigestCredentialsParse(&parsed, creds.c_str(), int32_t(creds.size()), 0) ||
      !SipNetTransCredentialsHashAllowed(
          &caps, parsed.HasAlgorithm ? parsed.Algorithm.HashType : int32_t(HASH_TYPE_MD5))) {
    Challenge(l, t);
    return;
  }
  if (parsed.HasNonce && !l->SecCtx.Chains.empty()) {
    int32_t realm = 0;
    const std::string nonce(parsed.Nonce.view());
    if (SecNonceCheck(l->InCreds, nonce.c_str(), &realm, &t->CredStamp) != 0) t->CredStamp = 0;
  }
  if (!l->Sess) {
    SecSessDesc d;
    SecSessDescInit(&d);
    d.Owner = HandleOf(l);
    d.InCreds = l->InCreds;
    l->Sess = SecSessCreate(&d);
  }
  std::string method = t->Method >= 0 ? std::string(SipMethodText(t->Method)) : t->Key.MethodText;
  SecSessVerifyReq req;
  SecSessVerifyReqInit(&req);
  req.Credentials = creds.c_str();
  req.Length = int32_t(creds.size());
  req.Mode = 0;
  req.Method = method.c_str();
  req.Requester = HandleOf(l);
  SIP_STACK_S_TRACE_ADDR ta = TraceOf(l, t);
  req.Identity = KerStoredIe{IE_SIP_STACK_TRACE_ADDR, sizeof ta, &ta};
  int32_t r = l->Sess ? SecSessVerify(l->Sess, &req) : SECITF_E_STATUS_INVALID_SESS;
  if (r == SECITF_E_STATUS_OK) {
    Verified(l, t, req.UserId, req.UserOwner, req.Login);
  } else if (r == SECITF_E_STATUS_PENDING) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_SEC_VERIFY_USER);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_UAS_RESP, 0);
  } else {
    Challenge(l, t);
  }
}

// The security interface's later answers: a challenge made once the realm was read, a verification
// that needed the database.
void SecAnswer(Link* l, KerMess* m) {
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR));
  Uas* t = ta && KerIeHeader(ta)->Len >= int32_t(sizeof *ta) ? FindTrans(l, ta->Trans) : nullptr;
  if (!t) return;
  int32_t status = -1;
  if (void* ie = KerMessFindIe(m, SECITF_IE_STATUS)) memcpy(&status, ie, 4);
  if (m->Id == SECITF_MESS_INBOUND_CHALLENGE &&
      t->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_SEC_GEN_CHALLENGE && t->PendingChallenges > 0) {
    KerStrSlice text{};
    if (status == SECITF_E_STATUS_OK && KerMessFindStr(m, SECITF_IE_CHALLENGE, &text)) {
      uint64_t ctx = 0;
      if (void* ie = KerMessFindIe(m, SECITF_IE_CTX_ID)) memcpy(&ctx, ie, 8);
      t->Challenges.push_back({std::string(text.ptr, text.len), ctx});
    }
    if (--t->PendingChallenges == 0) SendChallenge(l, t);
  } else if (m->Id == SECITF_MESS_INBOUND_VERIFIED &&
             t->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_SEC_VERIFY_USER) {
    void* user = KerMessFindIe(m, SECITF_IE_USER_ID);
    void* owner = KerMessFindIe(m, SECITF_IE_USER_OWNER);
    if (status != SECITF_E_STATUS_OK || !user || !owner) {
      Challenge(l, t);
      return;
    }
    int32_t userId = -1;
    SEC_S_USER_OWNER o{0, -1};
    memcpy(&userId, user, 4);
    memcpy(&o, owner, sizeof o);
    KerStrSlice login{};
    KerMessFindStr(m, DIGEST_AUTH_IE_ATTR_USERNAME, &login);
    Verified(l, t, userId, o, std::string(login.ptr ? login.ptr : "", login.len));
  }
}

void Confirm(Link* l, Uas* t);

// A new request (no transaction of the link has its key). The transaction record owns the request
// from here on, whatever becomes of it.
void NewRequest(Link* l, KerMess* req, const SipNetTransKey& key) {
  auto owned = std::make_unique<Uas>();
  Uas* t = owned.get();
  t->Id = l->NextTrans++;
  t->Key = key;
  t->Request = req;
  void* head = KerMessFindIe(req, SIP_IE_MSG_HEAD);
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE));
  t->Method = base->Method;
  if (t->Method == SIP_E_MSG_METHOD_ACK) {
    // An ACK without its INVITE transaction belongs to a 2xx of a dialog: none is kept here (the
    // record, and with it the request, goes now); the dialog gets a copy, and the 2xx of the
    // dialog's INVITE on this link stops repeating.
    if (uint32_t dlg = AckToDlg(l, req)) {
      auto a = l->Await2xxAck.find(dlg);
      if (a != l->Await2xxAck.end() &&
          a->second->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_COMPLETED)
        Confirm(l, a->second);
    }
    return;
  }
  AddTrans(l, std::move(owned));
  TransBorn(l, t);
  // Only bytes of this turn can be held back: earlier pieces of the message are acknowledged already.
  t->AckCnt = std::min(l->MessageBytes, l->TurnBytes - l->Held);
  l->Held += t->AckCnt;
  if (l->Port->Settings.AuthRequired && t->Method != SIP_E_MSG_METHOD_CANCEL)
    Authenticate(l, t);
  else
    CheckRequest(l, t);
}

// The ACK of the INVITE's final response: no more repeats, the transaction waits I for late ones.
void Confirm(Link* l, Uas* t) {
  if (auto a = l->Await2xxAck.find(t->Dlg); a != l->Await2xxAck.end() && a->second == t)
    l->Await2xxAck.erase(a);
  TimerStop(t, SIP_STACK_NETITF_E_TIMER_G);
  TimerStop(t, SIP_STACK_NETITF_E_TIMER_H);
  SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_CONFIRMED);
  if (!TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_I, 0)) Terminate(l, t);
}

// A request whose transaction exists: a retransmission, or the ACK of an INVITE's final response.
void KnownRequest(Link* l, Uas* t, KerMess* req, int32_t method) {
  // A peer that acknowledges our 2xx in the INVITE's own branch still confirms the call to the
  // dialog that carries it.
  if (method == SIP_E_MSG_METHOD_ACK && t->InDlgObj &&
      t->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_COMPLETED &&
      SipStatusCodeValue(t->LastStatus) / 100 == 2)
    AckToDlg(l, req);
  KerMessRelease(req);
  switch (t->State) {
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_PROCEEDING:
      if (method != SIP_E_MSG_METHOD_ACK) SendBytes(l, t->Last);
      break;
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_COMPLETED:
      if (method == SIP_E_MSG_METHOD_ACK) {
        Confirm(l, t);
      } else {
        SendBytes(l, t->Last);
      }
      break;
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_PROCEEDING:
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_COMPLETED:
      SendBytes(l, t->Last);
      break;
    default:
      break;
  }
}

void RouteRequest(Link* l, KerMess* req) {
  SipNetTransKey key;
  int32_t r = SipNetTransKeyFromMessage(&key, req, SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAS);
  if (r != SIP_E_MSG_PARSER_RESULT_OK) {
    // Without a key no response could find its way back: dropped, nothing kept.
    KerMessRelease(req);
    return;
  }
  SipNetViaSetReceived(req, &l->Peer);
  void* head = KerMessFindIe(req, SIP_IE_MSG_HEAD);
  int32_t method = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE))->Method;
  if (Uas* t = FindTransByKey(l, key, false)) {
    KnownRequest(l, t, req, method);
    return;
  }
  NewRequest(l, req, key);
}

// ---- client transactions ----

// The final (or made-up) status of a client transaction goes to the port's owner.
void ReportToDlg(Link* l, Uas* t, int32_t status);

void ReportToOwner(Link* l, Uas* t, int32_t status) {
  if (t->DlgObj) {
    // The dialog has every response already; what the transaction makes up (no answer in time,
    // the link gone under it) it must hear too, or it waits for its request for ever.
    if (status == SIP_E_MSG_STATUS_REQUEST_TIMEOUT || status == SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE)
      ReportToDlg(l, t, status);
    return;
  }
  KER_T_HANDLE owner = l->Port->Owner.load();
  if (!owner) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 128);
  KerMessAddIe(&m, &l->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  KerMessAddIe(&m, &t->Method, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
  KerMessSendFrom(m, owner, HandleOf(l));
}

void StartClient(Link* l, int32_t method) {
  auto owned = std::make_unique<Uas>();
  Uas* t = owned.get();
  t->Client = true;
  t->Id = l->NextTrans++;
  t->Method = method;
  t->Dlg = l->Port->NextDlg.fetch_add(1);
  // Tags and Call-IDs of our requests are those of dialogs: a seen one does not give away the next.
  char branch[9];
  SipNetBranchKeyNew(branch);
  std::string tag = SipNetDlgTagNew(), callId = SipNetDlgCallIdNew();
  t->Key.Type = SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAC;
  t->Key.Method = method;
  t->Key.Branch = branch;
  SipNetRequestSpec spec;
  spec.Method = method;
  spec.Peer = l->Peer;
  spec.Local = l->Local;
  spec.Transport = l->Transport;
  spec.BranchKey = branch;
  spec.FromTag = tag;
  spec.CallId = callId;
  SipNetPortCaps caps;
  SipNetNetPortCaps(l->Port, &caps);
  t->Request = SipNetTransBuildRequest(&spec, &caps);
  t->Last = SipNetWriteText(t->Request);
  AddTrans(l, std::move(owned));
  TransBorn(l, t);
  if (method == SIP_E_MSG_METHOD_INVITE) {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_CALLING);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_A, 0);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_B, 0);
  } else {
    SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_TRYING);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_E, 0);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_F, 0);
  }
  SendBytes(l, t->Last);
}

// ---- client transactions of dialogs ----

// A response of a dialog's transaction goes to the dialog with the dialog's transaction number.
void ForwardToDlg(Link* l, Uas* t, KerMess* resp) {
  KerMess* m = KerMessCopy(resp);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE;
  KerMessIgnoreIe(m, IE_SIP_STACK_TRACE_ADDR);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->DlgTrans, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  KerMessSendFrom(m, t->DlgObj, HandleOf(l));
}

// A response the transaction makes up (no answer in time): head, Via and CSeq of the request.
void ReportToDlg(Link* l, Uas* t, int32_t status) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 256);
  SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->DlgTrans, t->Dlg};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  if (void* via = KerMessFindIe(t->Request, SIP_IE_MSG_HF_VIA)) KerMessAddIeCopy(&m, via);
  if (void* cseq = KerMessFindIe(t->Request, SIP_IE_MSG_HF_CSEQ)) KerMessAddIeCopy(&m, cseq);
  KerMessSendFrom(m, t->DlgObj, HandleOf(l));
}

// A dialog's wire request: sent as built; an ACK (of a 2xx) needs no transaction.
void DlgRequest(Link* l, KerMess* m, const SIP_STACK_S_TRACE_ADDR* ta) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (!base) return;
  if (base->Method == SIP_E_MSG_METHOD_ACK) {
    SendBytes(l, SipNetWriteText(m));
    return;
  }
  auto owned = std::make_unique<Uas>();
  Uas* t = owned.get();
  if (SipNetTransKeyFromMessage(&t->Key, m, SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAC) !=
      SIP_E_MSG_PARSER_RESULT_OK)
    return;
  t->Client = true;
  t->Id = l->NextTrans++;
  t->Method = base->Method;
  t->Dlg = ta->Dlg;
  t->DlgObj = m->SrcHandle;
  t->DlgTrans = ta->Trans;
  t->Request = KerMessCopy(m);
  t->Last = SipNetWriteText(m);
  AddTrans(l, std::move(owned));
  if (t->Method == SIP_E_MSG_METHOD_INVITE) {
    t->State = St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_CALLING;
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_A, 0);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_B, 0);
  } else {
    t->State = St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_TRYING;
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_E, 0);
    TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_F, 0);
  }
  SendBytes(l, t->Last);
}

// The ACK of a non-2xx final response: the INVITE's Via (same branch) and the response's To tag.
void SendAck(Link* l, Uas* t, KerMess* resp) {
  if (t->Ack.empty()) {
    KerMess* ack = KerMessCopy(t->Request);
    void* head = KerMessFindIe(ack, SIP_IE_MSG_HEAD);
    static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE))->Method =
        SIP_E_MSG_METHOD_ACK;
    static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(ack, SIP_IE_MSG_HF_CSEQ))->Method = SIP_E_MSG_METHOD_ACK;
    KerMessIgnoreIe(ack, SIP_IE_MSG_HF_TO);
    if (void* to = KerMessFindIe(resp, SIP_IE_MSG_HF_TO)) KerMessAddIeCopy(&ack, to);
    t->Ack = SipNetWriteText(ack);
    KerMessRelease(ack);
  }
  SendBytes(l, t->Ack);
}

// A completed client transaction only absorbs repeats of its final response (K) or answers them with
// its ACK (D): the request, its text and its watchdog are no longer needed. The keep-alive OPTIONS
// of every held call spend nearly all their life there, so they are freed at once.
void DropClientRequest(Uas* t) {
  EndsOnItsTimer(t);
  if (t->Request) KerMessRelease(t->Request);
  t->Request = nullptr;
  std::string().swap(t->Last);
}

void ClientResponse(Link* l, Uas* t, KerMess* resp) {
  void* head = KerMessFindIe(resp, SIP_IE_MSG_HEAD);
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE));
  auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(resp, SIP_IE_MSG_HF_CSEQ));
  if (!base || !cseq || cseq->Method != t->Method) return;  // RESP_CSEQ_NO_MATCH: dropped
  if (t->DlgObj && t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_COMPLETED &&
      t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_COMPLETED)
    ForwardToDlg(l, t, resp);
  int32_t status = base->Status;
  bool provisional = IsProvisional(status);
  bool success = base->StatusCode >= 200 && base->StatusCode < 300;
  switch (t->State) {
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_CALLING:
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_PROCEEDING:
      TimerStop(t, SIP_STACK_NETITF_E_TIMER_A);
      if (provisional) {
        SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_PROCEEDING);
        return;
      }
      TimerStop(t, SIP_STACK_NETITF_E_TIMER_B);
      ReportToOwner(l, t, status);
      if (success) {
        // The dialog acknowledges a 2xx itself; without a dialog here the transaction just ends.
        Terminate(l, t);
        return;
      }
      SendAck(l, t, resp);
      SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_COMPLETED);
      DropClientRequest(t);
      if (!TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_D, 0)) Terminate(l, t);
      return;
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_COMPLETED:
      if (!provisional && !success) SendAck(l, t, resp);
      return;
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_TRYING:
    case St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_PROCEEDING:
      if (provisional) {
        TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_E, 1);
        SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_PROCEEDING);
        return;
      }
      TimerStop(t, SIP_STACK_NETITF_E_TIMER_E);
      TimerStop(t, SIP_STACK_NETITF_E_TIMER_F);
      ReportToOwner(l, t, status);
      SetState(l, t, St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_COMPLETED);
      DropClientRequest(t);
      if (!TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_K, 0)) Terminate(l, t);
      return;
    default:
      return;
  }
}

void RouteResponse(Link* l, KerMess* resp) {
  SipNetTransKey key;
  if (SipNetTransKeyFromMessage(&key, resp, SIP_STACK_NETITF_E_TRANS_ID_TYPE_UAC) !=
      SIP_E_MSG_PARSER_RESULT_OK)
    return;
  if (Uas* t = FindTransByKey(l, key, true)) {
    ClientResponse(l, t, resp);
    return;
  }
  // RESP_NO_TRANS: dropped.
}

// Timers of a client transaction.
void ClientTimer(Link* l, Uas* t, int32_t timer) {
  switch (timer) {
    case SIP_STACK_NETITF_E_TIMER_A:
      if (t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_CALLING) return;
      TimerStart(l, t, timer, 0);
      SendBytes(l, t->Last);
      return;
    case SIP_STACK_NETITF_E_TIMER_E:
      if (t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_TRYING &&
          t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_PROCEEDING)
        return;
      TimerStart(l, t, timer, 0);
      SendBytes(l, t->Last);
      return;
    case SIP_STACK_NETITF_E_TIMER_B:
    case SIP_STACK_NETITF_E_TIMER_F:
      // No final response in 64 × T1: the transaction answers itself with 408.
      ReportToOwner(l, t, SIP_E_MSG_STATUS_REQUEST_TIMEOUT);
      Terminate(l, t);
      return;
    case SIP_STACK_NETITF_E_TIMER_D:
    case SIP_STACK_NETITF_E_TIMER_K:
      Terminate(l, t);
      return;
    default:
      return;
  }
}

// Every message the parser yields.
void Route(Link* l, KerMess* m) {
  SIP_S_MSG_PARSER_DESC d{-1, SIP_E_MSG_TYPE_UNKNOWN};
  SipParserDescOf(m, &d);
  if (d.Result != SIP_E_MSG_PARSER_RESULT_OK) {
    KerMessRelease(m);
    return;
  }
  switch (d.Type) {
    case SIP_E_MSG_TYPE_REQUEST:
      RouteRequest(l, m);
      return;
    case SIP_E_MSG_TYPE_RESPONSE:
      RouteResponse(l, m);
      break;
    case SIP_E_MSG_TYPE_KEEP_ALIVE_REQ:
      SendBytes(l, "\r\n");
      break;
    default:  // a lone CR LF, unknown
      break;
  }
  KerMessRelease(m);
}

void ParserStart(Link* l) {
  SipParserConfig c;
  SipParserConfigInit(&c);
  c.Stream = l->Reliable() ? 1 : 0;
  SipParserInit(&l->Parser, &c);
  l->ParserUp = true;
}

// ---- link slots ----

int LinkBuildRequest(StrmClient* c, KerMess** slot) {
  Link* l = LinkOf(c);
  void* env;
  if (l->Transport == SIP_E_MSG_TRANSPORT_TLS && l->Outgoing) {
    // Our own TLS connection verifies its server: the chain (the store's trusted CAs and the
    // host's), the name (the address we connect to against the certificate's), TLS 1.2 or later.
    CDRI3_S_NET_TLS_FLT_CONFIG* f = StrmReqBuildTlsFlt(slot, &env);
    f->Server = 0;
    f->MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1_2;
    f->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
    f->TrustedCAListId = l->Port->Settings.TlsTrustedCaListId;
    f->HostTrustedCAEnable = 1;
    StrmReqAddTlsFltTcpConnect(slot, &l->Peer)->BindAddr.Ip = l->Port->Settings.BindIp;
  } else if (l->Transport == SIP_E_MSG_TRANSPORT_TLS) {
    StrmReqBuildTlsFlt(slot, &env)->Server = 1;
  } else if (l->Outgoing) {
    CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(slot, &env);
    StrmTcpConfigSetConnect(tcp, &l->Peer);
    tcp->BindAddr.Ip = l->Port->Settings.BindIp;
  } else if (l->Reliable()) {
    StrmReqBuildTcp(slot, &env);
  } else {
    StrmReqInit(slot, CDRI_E_TYPE_NET_UDP_SW, 256);
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
  }
  return 0;
}

int32_t PublicAddrMode(const Link* l) {
  const SipNetPortSettings& cfg = l->Port->Settings;
  return l->Transport == SIP_E_MSG_TRANSPORT_TLS   ? cfg.TlsPublicAddrMode
         : l->Transport == SIP_E_MSG_TRANSPORT_TCP ? cfg.TcpPublicAddrMode
                                                   : cfg.UdpPublicAddrMode;
}

// The port of a connection we opened passes; what the peer should reach is the listening one.
uint32_t ListeningPort(const Link* l) {
  if (!l->Outgoing) return l->Bound.Port;
  uint32_t listening =
      l->Transport == SIP_E_MSG_TRANSPORT_TLS ? l->Port->Settings.TlsPort : l->Port->Settings.TcpPort;
  return listening ? listening : l->Bound.Port;
}

// FIXED: the network layer's mapping of the local address (unchanged without one). STUN (UDP
// only, the configuration check keeps it off streams): the switch asks its STUN server.
void ApplyPublicAddr(Link* l) {
  int32_t mode = PublicAddrMode(l);
  if (mode == SIP_NET_PUBLIC_ADDR_FIXED) {
    NET_S_TCPUDP_ADDR priv = l->Bound, pub{};
    priv.Port = ListeningPort(l);
    if (NetPvdPublicMapLookup(NetPvdPublicCacheGet(), &priv, l->Reliable() ? 0 : 1, &pub)) {
      l->Local = pub;
      l->PublicApplied = true;
    }
  } else if ((mode == SIP_NET_PUBLIC_ADDR_STUN || mode == SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY) &&
             !l->Reliable() && !l->StunAsked) {
    l->StunAsked = l->StunWait = true;
    StrmClientSendUdpSwStunAddr(&l->Ep.Client);
  }
}

int LinkEnabled(StrmClient* c) {
  Link* l = LinkOf(c);
  if (l->Reliable()) {
    if (auto* p = static_cast<CDRI3_S_NET_TCP_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_TCP_PROPS))) {
      l->Local = p->SrcAddr;
      l->Peer = p->DstAddr;
    }
  } else if (auto* p =
                 static_cast<CDRI3_S_NET_UDP_SW_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_SW_PROPS))) {
    l->Local = p->SrcAddr;
    l->Peer = p->DstAddr;
  }
  if (l->Local.Ip.Version == 0) l->Local.Ip = l->Port->Settings.BindIp;
  l->Bound = l->Local;
  ApplyPublicAddr(l);
  // The link's record comes once it knows its peer.
  if (!l->Traced) TraceLink(l, true);
  l->Traced = true;
  IdleRestart(l);
  return 0;
}

// Tells the dialog that this is its link.
void AttachDialog(Link* l, KER_T_HANDLE dlg) {
  // A connection we opened has a passing local port: the dialog's Contact and Via name the port's
  // listening one, where the peer can open a connection of its own.
  NET_S_TCPUDP_ADDR local = l->Local;
  if (!l->PublicApplied) local.Port = ListeningPort(l);
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_ATTACHED, 128);
  KerMessAddIe(&m, &local, IE_SIP_STACK_TRANS_LOCAL_ADDR, sizeof local);
  KerMessAddIe(&m, &l->Peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof l->Peer);
  KerMessAddIe(&m, &l->Transport, IE_SIP_STACK_TRANSPORT, 4);
  KerMessSendFrom(m, dlg, HandleOf(l));
}

// The data path is up: requests waiting for a link to this peer go now (sent earlier, they would
// wait for the path and their retransmission timers would run from the wrong start).
int LinkReady(StrmEndpoint* e) {
  Link* l = LinkOf(&e->Client);
  if (l->StunWait) {
    l->ReadyLater = true;
    return 0;
  }
  std::vector<int32_t> methods;
  {
    std::lock_guard<std::mutex> g(l->Port->UacMu);
    auto& pending = l->Port->PendingUac;
    for (auto it = pending.begin(); it != pending.end();) {
      if (NetAddrCompare(&it->Peer.Ip, &l->Peer.Ip) == 0 && it->Peer.Port == l->Peer.Port &&
          it->Transport == l->Transport) {
        methods.push_back(it->Method);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int32_t method : methods) StartClient(l, method);
  std::vector<KER_T_HANDLE> dialogs;
  {
    std::lock_guard<std::mutex> g(l->Port->UacMu);
    if (l->Transport == SIP_E_MSG_TRANSPORT_UDP)
      l->Port->ReadyUdpLinks.push_back({l->Peer, HandleOf(l), l->Transport});
    auto& pending = l->Port->PendingDlg;
    for (auto it = pending.begin(); it != pending.end();) {
      if (NetAddrCompare(&it->Peer.Ip, &l->Peer.Ip) == 0 && it->Peer.Port == l->Peer.Port &&
          it->Transport == l->Transport) {
        dialogs.push_back(it->Dlg);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (KER_T_HANDLE dlg : dialogs) AttachDialog(l, dlg);
  return 0;
}

uint32_t LinkDataReceived(StrmEndpoint* e, KerMess* m) {
  Link* l = LinkOf(&e->Client);
  uint32_t n = StrmDataMessLen(m);
  if (l->Closing) return n;
  if (l->StunWait) {
    KerMessAddRef(m);
    l->Early.push_back(m);
    return 0;
  }
  if (!l->ParserUp) ParserStart(l);
  IdleRestart(l);
  // The parser takes a reference of its own (the data path keeps and releases the caller's); its
  // end of input ends a datagram and is nothing on a stream.
  KerMessAddRef(m);
  BnfParserFeedSegments(&l->Parser, m);
  l->InReceive = true;
  l->Held = 0;
  l->TurnBytes = n;
  uint32_t bytes = 0;
  while (KerMess* msg = BnfParserTakeMessage(&l->Parser, &bytes, nullptr)) {
    l->MessageBytes = bytes;
    Route(l, msg);
  }
  l->InReceive = false;
  l->MessageBytes = 0;
  SecCtxPass(l);
  uint32_t held = l->Held;
  // Over the parser's caps a stream cannot be resynchronised: the link closes.
  if (l->Reliable() && BnfParserIsStopped(&l->Parser)) LinkClose(l);
  return n - held;
}

// A dialog's user asks for keep-alive on this link: that user's object takes it (made at the first).
void KeepAliveReq(Link* l, KerMess* m) {
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
  if (!user || KerIeHeader(user)->Len < int32_t(sizeof *user)) return;
  KER_T_HANDLE& ka = l->KeepAlives[{user->Id, user->Type}];
  if (!ka) ka = SipNetKeepAliveObjCreate(l->Port, HandleOf(l), *user, l->Peer, l->Transport);
  if (!ka) {
    l->KeepAlives.erase({user->Id, user->Type});
    return;
  }
  KerMess* copy = KerMessCopy(m);
  KerMessSendFrom(copy, ka, m->SrcHandle);
}

void TlsVerifyConf(Link* l, KerMess* m);

int LinkMessage(StrmClient* c, KerMess* m) {
  Link* l = LinkOf(c);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_LINK_ATTACH_REQ) {
    // A dialog the port sent here: a closing link sends it to ask again (for a new link).
    if (l->Closing)
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_FAILED, 0), m->SrcHandle,
                      HandleOf(l));
    else
      AttachDialog(l, m->SrcHandle);
    return 0;
  }
  if (l->Closing) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_LINK_SEC_CTX_DUE) {
    SecCtxDue(l);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SECITF) {
    SecAnswer(l, m);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK) return 0;
  if (m->Id == KER_MESS_ENUM_SIP_STACK_LINK_ACTIVE_TIMER) {
    // A link still waiting for its STUN address has not begun: what waits for it would be lost.
    if (l->Trans.empty() && !LinkInUse(l) && !l->StunWait)
      LinkClose(l);
    else
      IdleRestart(l);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_CONF) {
    TlsVerifyConf(l, m);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ) {
    KeepAliveReq(l, m);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REPORT_REQ) {
    // Reports come from the asking user's keep-alive object on this link.
    auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
    auto ka = user && KerIeHeader(user)->Len >= int32_t(sizeof *user)
                  ? l->KeepAlives.find({user->Id, user->Type})
                  : l->KeepAlives.end();
    if (ka == l->KeepAlives.end()) return 0;
    KerMess* copy = KerMessCopy(m);
    KerMessSendFrom(copy, ka->second, m->SrcHandle);
    return 0;
  }
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR));
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_REQUEST && ta && KerIeHeader(ta)->Len >= int32_t(sizeof *ta)) {
    DlgRequest(l, m, ta);
    return 0;
  }
  Uas* t = ta && KerIeHeader(ta)->Len >= int32_t(sizeof *ta) ? FindTrans(l, ta->Trans) : nullptr;
  if (!t) return 0;
  // The owner's refusal of a session it was offered (SIP-Ps without the port, or without the call
  // a Replaces names): answered as a final response with the owner's fields (Reason).
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP) {
    auto* st = static_cast<const int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
    if (st && KerIeHeader(const_cast<int32_t*>(st))->Len >= 4 && *st >= 0 &&
        *st <= SIP_E_MSG_STATUS_NOT_ACCEPTABLE6)
      OwnerResponse(l, t, *st, m);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE) {
    void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
    auto* base =
        head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
    if (base && base->Status >= 0 && base->Status <= SIP_E_MSG_STATUS_NOT_ACCEPTABLE6)
      OwnerResponse(l, t, base->Status, m);
    return 0;
  }
  int32_t timer = int32_t(m->Id) - KER_MESS_ENUM_SIP_STACK_TRANS_TIMER_A;
  if (timer < 0 || timer > SIP_STACK_NETITF_E_TIMER_CANCEL) return 0;
  // A copy posted before the slot moved on to another timer is stale.
  if (t->Slots[SipNetTransTimerSlotOf(timer)].Timer != timer) return 0;
  if (t->Client) {
    ClientTimer(l, t, timer);
    return 0;
  }
  switch (timer) {
    case SIP_STACK_NETITF_E_TIMER_G:
      if (t->State == St::SIP_STACK_NETITF_E_TRANS_STATE_UAS_INV_COMPLETED) {
        TimerStart(l, t, SIP_STACK_NETITF_E_TIMER_G, 0);
        SendBytes(l, t->Last);
      }
      break;
    case SIP_STACK_NETITF_E_TIMER_H:
      // A 200 whose ACK never came: the session the owner thinks it has is not there.
      if (t->LastStatus == SIP_E_MSG_STATUS_OK) {
        KerMess* f = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED, 64);
        KerMessAddIe(&f, &l->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
        SIP_STACK_S_TRACE_ADDR ta{uint32_t(HandleOf(l)), t->Id, t->Dlg};
        KerMessAddIe(&f, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
        // The dialog object passes it on to the session's owner.
        if (KER_T_HANDLE owner = t->InDlgObj ? t->InDlgObj : l->Port->Owner.load())
          KerMessSendFrom(f, owner, HandleOf(l));
        else
          KerMessRelease(f);
      }
      Terminate(l, t);
      break;
    case SIP_STACK_NETITF_E_TIMER_I:
    case SIP_STACK_NETITF_E_TIMER_J:
    case SIP_STACK_NETITF_E_TIMER_UAS_RESP:
      Terminate(l, t);
      break;
    default:
      break;
  }
  return 0;
}

// A link that fails or closes under its client transactions: each one's owner hears 503 (RFC 3261
// 8.1.3.1), as do requests still waiting for an outgoing connection that never came up.
void FailClients(Link* l) {
  for (auto& t : l->Trans)
    if (t->Client && t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_COMPLETED &&
        t->State != St::SIP_STACK_NETITF_E_TRANS_STATE_UAC_INV_COMPLETED)
      ReportToOwner(l, t.get(), SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
  if (!l->Outgoing) return;
  std::vector<int32_t> methods;
  {
    std::lock_guard<std::mutex> g(l->Port->UacMu);
    auto& pending = l->Port->PendingUac;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->Transport == l->Transport && NetAddrCompare(&it->Peer.Ip, &l->Peer.Ip) == 0 &&
          it->Peer.Port == l->Peer.Port) {
        methods.push_back(it->Method);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int32_t method : methods) {
    Uas t;
    t.Method = method;
    ReportToOwner(l, &t, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
  }
  // Dialogs waiting for this connection ask again (and give up after their retries).
  std::vector<KER_T_HANDLE> dialogs;
  {
    std::lock_guard<std::mutex> g(l->Port->UacMu);
    auto& pending = l->Port->PendingDlg;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->Transport == l->Transport && NetAddrCompare(&it->Peer.Ip, &l->Peer.Ip) == 0 &&
          it->Peer.Port == l->Peer.Port) {
        dialogs.push_back(it->Dlg);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (KER_T_HANDLE dlg : dialogs)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_FAILED, 0), dlg, HandleOf(l));
}

// The UDP switch's answer to the STUN query: its public address, when it found one, is the link's
// from now on; without one (no answer, an unreachable server) the link goes on with its own. Then
// what waited goes: the ready path's work and the datagrams held meanwhile.
int LinkControl(StrmClient* c, KerMess* m) {
  Link* l = LinkOf(c);
  uint32_t cmd = 0;
  auto* cmdIe = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4));
  if (cmdIe) cmd = uint32_t(*cmdIe);
  if (!cmdIe || cmd != CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR || !l->StunWait) return g_defaultControl(c, m);
  auto* result = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_CTRL_RESULT, 4));
  auto* pub = static_cast<NET_S_TCPUDP_ADDR*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PUBLIC_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  if (pub && (!result || *result == CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK) && pub->Ip.Version != 0) {
    l->Local = *pub;
    l->PublicApplied = true;
  }
  l->StunWait = false;
  if (l->ReadyLater) {
    l->ReadyLater = false;
    LinkReady(&l->Ep);
  }
  std::vector<KerMess*> early;
  early.swap(l->Early);
  for (KerMess* d : early) {
    uint32_t ack = LinkDataReceived(&l->Ep, d);
    if (ack && !l->Closing) StrmDataPathTxAckSend(&l->Ep.Path, int32_t(ack));
    KerMessRelease(d);
  }
  return 0;
}

int LinkError(StrmClient* c) {
  Link* l = LinkOf(c);
  if (!l->Closing) FailClients(l);
  LinkClose(l);
  return 0;
}

// An outgoing TCP or TLS link to the peer (on the port's turn).
void LinkConnect(SipNetNetPort* port, const NET_S_TCPUDP_ADDR& peer, int32_t transport) {
  auto* l = new Link();
  l->Port = port;
  l->Transport = transport;
  l->Peer = peer;
  l->Outgoing = true;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, l, transport == SIP_E_MSG_TRANSPORT_TLS ? &g_tlsLinkOps.Endpoint : &g_linkOps,
                       port->Rm);
  StrmClientDescSetName(&d.Client, "SIP-Net-Lnk");
  if (!StrmEndpointInit(&l->Ep, &d)) {
    delete l;
    return;
  }
  port->Links.fetch_add(1);
  SipNetNetPortHold(port);
  StrmClientStart(&l->Ep.Client);
}

int LinkDestroy(StrmClient* c) {
  Link* l = LinkOf(c);
  ForgetReadyLink(l);
  // Registrations kept with this link hear that it is gone.
  SipNetPortLinkGone(l->Port, l->Registered);
  SecCtxPass(l);
  for (auto& t : l->Trans) TraceTransEnd(l, t.get());
  l->TransByKey.clear();
  l->TransById.clear();
  l->Trans.clear();
  if (l->Traced) TraceLink(l, false);
  SecSessRelease(l->Sess);
  SecInCredsRelease(l->InCreds);
  KerMessTimerDestroy(l->Idle);
  KerMessTimerDestroy(l->SecCtxTimer);
  if (l->ParserUp) SipParserDestroy(&l->Parser);
  for (KerMess* m : l->Early) KerMessRelease(m);
  SipNetNetPort* port = l->Port;
  port->Links.fetch_sub(1);
  StrmEndpointTeardown(&l->Ep);
  delete l;
  SipNetNetPortRelease(port);
  return 0;
}

// The TLS transport asks whether the user its client certificate names may use the link. A
// certificate of no user (-1) is refused under STRICT and taken otherwise. A user's certificate is
// the SIP Stack DB service's to map to its SIP user (DB_SEC_USER_VERIFY_REQ); the answer decides
// (TlsVerifyConf). Without that service no certificate can name a SIP user, so STRICT refuses it.
int LinkTlsCheck(StrmEndpoint* e, int32_t userId, int32_t* granted, KerMess*) {
  Link* l = LinkOf(&e->Client);
  l->TlsUserId = userId;
  bool strict = l->Port->Settings.TlsPeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
  KER_T_HANDLE db = l->Port->Settings.SipDb;
  if (userId == -1 || !db) {
    *granted = strict ? 0 : 1;
    return 1;
  }
  KerMess* q = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_REQ, 32);
  KerMessAddIe(&q, &l->Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&q, &userId, SECITF_IE_USER_ID, 4);
  l->TlsCheckPending = true;
  KerMessSendFrom(q, db, HandleOf(l));
  return 0;
}

// DB_SEC_USER_VERIFY_CONF: with a SIP user the peer is that user (kept for the link), and is let
// in; without one only a port that does not verify strictly lets it in. Only the service asked
// answers, once.
void TlsVerifyConf(Link* l, KerMess* m) {
  if (!l->TlsCheckPending || m->SrcHandle != l->Port->Settings.SipDb) return;
  l->TlsCheckPending = false;
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(
      StrmMessFindSized(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
  int32_t granted = 1;
  if (user && user->Id != -1) {
    l->TlsUserKnown = true;
    l->TlsSipUser = *user;
    if (auto* p = static_cast<SIP_STACK_S_REG_PERSISTENT*>(
            StrmMessFindSized(m, IE_SIP_STACK_REG_PERSISTENT, sizeof(SIP_STACK_S_REG_PERSISTENT))))
      l->TlsRegPersistent = *p;
    if (auto* sec = static_cast<int32_t*>(StrmMessFindSized(m, IE_SIP_STACK_USER_SEC_ID, 4)))
      l->TlsUserSecId = *sec;
    if (auto* name = static_cast<const char*>(KerMessFindIe(m, IE_SIP_STACK_USER_NAME)))
      l->TlsUserName.assign(name, strnlen(name, size_t(KerIeHeader(const_cast<char*>(name))->Len)));
  } else if (l->Port->Settings.TlsPeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT) {
    granted = 0;
  }
  StrmClientSendTlsFltPermissions(&l->Ep.Client, l->TlsUserId, granted, nullptr);
}

// ---- server slots ----

int ServerBuildRequest(StrmClient* c, KerMess** slot) {
  SipNetServer* s = ServerOf(c);
  const SipNetPortSettings& cfg = s->Port->Settings;
  void* env;
  if (s->Transport == SIP_E_MSG_TRANSPORT_UDP) {
    CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdpSw(slot, &env, int32_t(cfg.UdpPort));
    u->BindAddr.Ip = cfg.BindIp;
    // Up to 512 datagrams per turn of the switch; STUN answers filtered, queries IPv4 only in that
    // mode; pings of peers once a second, three times.
    StrmReqAddAtOnceMessCount(slot, &env, 512);
    auto* stun = static_cast<CDRI3_S_NET_UDP_SW_STUN_CFG*>(
        StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_UDP_SW_STUN_CFG, sizeof(CDRI3_S_NET_UDP_SW_STUN_CFG)));
    if (stun) *stun = {0, 1, cfg.UdpPublicAddrMode == SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY ? 1 : 0};
    if (cfg.UdpPublicAddrMode == SIP_NET_PUBLIC_ADDR_STUN ||
        cfg.UdpPublicAddrMode == SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY) {
      std::string host;
      int32_t stunPort = 0;
      if (SipNetStunServerSplit(cfg.StunServer, &host, &stunPort))
        StrmReqAddUdpSwStunServer(slot, host.c_str(), stunPort);
    }
    auto* ping = static_cast<CDRI3_S_NET_UDP_SW_PING_CFG*>(
        StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_UDP_SW_PING_CFG, sizeof(CDRI3_S_NET_UDP_SW_PING_CFG)));
    if (ping) *ping = {1000, 3};
  } else if (s->Transport == SIP_E_MSG_TRANSPORT_TLS) {
    CDRI3_S_NET_TLS_FLT_CONFIG* f = StrmReqBuildTlsFlt(slot, &env);
    f->Server = 1;
    f->MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1_2;
    f->PeerVerify = cfg.TlsPeerVerify;
    f->ServerCertId = cfg.TlsServerCertId;
    f->TrustedCAListId = cfg.TlsTrustedCaListId;
    StrmReqAddTlsFltIdentifyPolicy(slot, CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_BUILD_IN, 0);
    CDRI3_S_NET_TCP_CONFIG* t = StrmReqAddTlsFltTcpServer(slot, int32_t(cfg.TlsPort), 1024);
    t->BindAddr.Ip = cfg.BindIp;
  } else {
    CDRI3_S_NET_TCP_CONFIG* t = StrmReqBuildTcp(slot, &env);
    StrmTcpConfigSetServer(t, int32_t(cfg.TcpPort), 1024);
    t->BindAddr.Ip = cfg.BindIp;
  }
  return 0;
}

// A server's news for its port, handled in the port's turn.
void ToPort(SipNetServer* s, uint16_t id, int32_t result = 0) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 32);
  KerMessAddIe(&m, &s->Transport, IE_SIP_STACK_NETITF_SRV_ID, 4);
  KerMessAddIe(&m, &result, SIP_IE_MSG_STATUS, 4);
  KerMessSend(m, s->Port->Handle);
}

int ServerMessage(StrmClient* c, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_SRV_STOP_REQ) {
    // The server goes with its listener; its destroy tells the port (NETITF_SRV_FREE).
    StrmClientStopHard(c);
    StrmObjSchedRelease(&c->Obj);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_NETITF_SRV_CREATE_CHILD_REQ)
    return 0;
  auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRANS_PEER_ADDR));
  if (!peer || KerIeHeader(peer)->Len < int32_t(sizeof *peer)) return 0;
  StrmClientSendUdpSwCreateChild(c, peer);
  return 0;
}

int ServerEnabled(StrmClient* c) {
  ServerOf(c)->Port->ServersReady.fetch_add(1);
  ToPort(ServerOf(c), KER_MESS_ENUM_SIP_STACK_NETITF_SRV_READY);
  return 0;
}

int ServerError(StrmClient* c) {
  ServerOf(c)->Port->ServerErrors.fetch_add(1);
  CDRI3_S_TRACE_RESULT* r = nullptr;
  StrmClientGetResult(c, &r);
  int32_t result = r ? int32_t(r->Id) : -1;
  // An allocation the stream client tries again (the provider's type not there yet) is no error of
  // the port's; a server that fails while running is made again by the port.
  if (result != CDRI3_E_RESULT_RUN_ERROR && StrmClientMayRetry(c)) return 0;
  ToPort(ServerOf(c), KER_MESS_ENUM_SIP_STACK_NETITF_SRV_ERROR, result);
  return 0;
}

int ServerDestroy(StrmClient* c) {
  SipNetServer* s = ServerOf(c);
  ToPort(s, KER_MESS_ENUM_SIP_STACK_NETITF_SRV_FREE);
  SipNetNetPort* port = s->Port;
  StrmEndpointTeardown(&s->Ep);
  delete s;
  SipNetNetPortRelease(port);
  return 0;
}

StrmClient* ServerAcceptChild(StrmClient* c, KerMess*) {
  SipNetServer* s = ServerOf(c);
  auto* l = new Link();
  l->Port = s->Port;
  l->Transport = s->Transport;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, l, s->Transport == SIP_E_MSG_TRANSPORT_TLS ? &g_tlsLinkOps.Endpoint : &g_linkOps,
                       s->Port->Rm);
  StrmClientDescSetName(&d.Client, "SIP-Net-Lnk");
  if (!StrmEndpointInit(&l->Ep, &d)) {
    delete l;
    return nullptr;
  }
  s->Port->Links.fetch_add(1);
  SipNetNetPortHold(s->Port);
  return &l->Ep.Client;
}

int NeverRetry(StrmClient*) {
  return 0;
}

void OpsInit() {
  StrmEndpointOpsDefaults(&g_serverOps);
  g_serverOps.Client.BuildRequest = ServerBuildRequest;
  g_serverOps.Client.Enabled = ServerEnabled;
  g_serverOps.Client.Error = ServerError;
  g_serverOps.Client.AcceptChild = ServerAcceptChild;
  g_serverOps.Client.Message = ServerMessage;
  g_serverOps.Client.Destroy = ServerDestroy;
  StrmEndpointOpsDefaults(&g_linkOps);
  g_linkOps.Client.BuildRequest = LinkBuildRequest;
  g_linkOps.Client.Enabled = LinkEnabled;
  g_linkOps.Client.Message = LinkMessage;
  g_linkOps.Client.Error = LinkError;
  g_linkOps.Client.Destroy = LinkDestroy;
  g_linkOps.Client.MayRetry = NeverRetry;
  g_defaultControl = g_linkOps.Client.Control;
  g_linkOps.Client.Control = LinkControl;
  g_linkOps.DataReceived = LinkDataReceived;
  g_linkOps.Ready = LinkReady;
  StrmEndpointOpsTlsDefaults(&g_tlsLinkOps);
  int (*control)(StrmClient*, KerMess*) = g_tlsLinkOps.Endpoint.Client.Control;
  g_tlsLinkOps.Endpoint = g_linkOps;
  g_tlsLinkOps.Endpoint.Client.Control = control;
  g_tlsLinkOps.Check = LinkTlsCheck;
}

SipNetServer* ServerStart(SipNetNetPort* port, int32_t transport, const char* name) {
  std::call_once(g_opsOnce, OpsInit);
  auto* s = new SipNetServer();
  s->Port = port;
  s->Transport = transport;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, s, &g_serverOps, port->Rm);
  StrmClientDescSetName(&d.Client, name);
  d.Client.AllocAttempts = 200;  // the UDP switch's type appears once its look-up thread found "Dns"
  // A listener of a new configuration may find its port still held by the one just freed (the
  // provider closes it after the server is gone): it tries again for a second before that counts
  // as the port's error.
  d.Client.OpenAttempts = 20;
  d.Client.Delay = 50;
  if (!StrmEndpointInit(&s->Ep, &d)) {
    delete s;
    return nullptr;
  }
  SipNetNetPortHold(port);
  if (transport == SIP_E_MSG_TRANSPORT_UDP) KerSchedObjectSetBatch(s->Ep.Client.Obj.Handle, 512);
  StrmClientStart(&s->Ep.Client);
  return s;
}

}  // namespace

namespace {

using Ps = SIP_STACK_NETITF_E_PORT_STATE;
using Srv = SIP_STACK_NETITF_E_SRV_STATE;

SipObjTraceSubject PortSubject(SipNetNetPort* port) {
  return {port->Settings.VirtAddr, uint32_t(port->Handle), {}, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_PORT};
}
void SetPortState(SipNetNetPort* port, int32_t state) {
  if (SipObjTraceOn()) SipObjTraceState(PortSubject(port), port->State.load(), state);
  port->State = state;
}

void SendToPortOwner(SipNetNetPort* port, uint16_t id, KER_T_HANDLE to = 0) {
  if (to) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 32);
    KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessSendFrom(m, to, port->Handle);
    return;
  }
  KER_T_HANDLE owner = port->Owner.load();
  if (!owner) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 32);
  KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessSendFrom(m, owner, port->Handle);
}

void ReportDbState(SipNetNetPort* port, int32_t state, int32_t error = 0) {
  if (!port->Settings.Db) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE, 64);
  KerMessAddIe(&m, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &state, IE_SIP_STACK_DB_NETITF_STATE, 4);
  if (state == SIP_STACK_NETITF_E_DB_STATE_ERROR) KerMessAddIe(&m, &error, IE_SIP_STACK_DB_NETITF_ERROR, 4);
  KerMessAddStateCounter(&m);  // the DB keeps the latest of reports that overtake each other
  KerMessSendFrom(m, port->Settings.Db, port->Handle);
}

SipNetServer** ServerSlot(SipNetNetPort* port, int32_t id) {
  return id == 0 ? &port->Udp : id == 1 ? &port->Tcp : &port->Tls;
}

bool HasPending(SipNetNetPort* port) {
  std::lock_guard<std::mutex> g(port->PendingMu);
  return !port->Pending.empty();
}

void ApplyPending(SipNetNetPort* port);
void BeginFreeing(SipNetNetPort* port, bool error = false);

void FreeResources(SipNetNetPort* port) {
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_FREE_RESOURCES);
  const bool removed = port->Removing;
  port->Removing = false;
  if (HasPending(port)) {
    ApplyPending(port);
    return;
  }
  if (removed) {
    // Taken away, not failed: the next configuration opens it again.
    SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_WAIT_CFG);
    ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_IDLE);
    return;
  }
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_ERROR);
}

void ReportError(SipNetNetPort* port, int32_t error) {
  ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_ERROR, error);
  if (port->State == Ps::SIP_STACK_NETITF_E_PORT_STATE_READY)
    SendToPortOwner(port, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY);
  BeginFreeing(port, true);
}

// Every server with a client is stopped; the port goes on once the last one is gone.
void FreeServers(SipNetNetPort* port) {
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_FREE_SERVERS);
  bool waiting = false;
  for (int32_t id = 0; id < 3; ++id) {
    SipNetServer* srv = *ServerSlot(port, id);
    if (srv && port->SrvState[id] != Srv::SIP_STACK_NETITF_E_SRV_STATE_FREEING) {
      KerMessSend(KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_SRV_STOP_REQ, 0),
                  srv->Ep.Client.Obj.Handle);
      port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_FREEING;
    }
    waiting = waiting || port->SrvState[id] == Srv::SIP_STACK_NETITF_E_SRV_STATE_FREEING;
  }
  if (!waiting) FreeResources(port);
}

// The accounts unregister first, over the servers still running (after an error they end at once).
void BeginFreeing(SipNetNetPort* port, bool error) {
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_FLUSH_ACCOUNTS);
  if (!SipNetPortAccountsFlush(port, error)) FreeServers(port);
}

void DetachDone(SipNetNetPort* port) {
  if (port->DetachGuard) KerMessTimerStop(port->DetachGuard);
  BeginFreeing(port);
}

bool DialogObjects(SipNetNetPort* port, std::vector<KER_T_HANDLE>* out) {
  std::lock_guard<std::mutex> g(port->DlgObjMu);
  if (out) out->assign(port->SessionObjs.begin(), port->SessionObjs.end());
  return !port->SessionObjs.empty();
}

// The port's answered calls end with our BYE before the servers that carry it stop; a peer that
// never answers holds the port no longer than its BYE's own time-out.
void DetachObjects(SipNetNetPort* port) {
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_DETACH_OBJECTS);
  std::vector<KER_T_HANDLE> objs;
  if (!DialogObjects(port, &objs)) {
    DetachDone(port);
    return;
  }
  for (KER_T_HANDLE obj : objs)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_DLG_END_REQ, 0), obj, port->Handle);
  const uint32_t guardMs = 64 * port->Settings.Times.T1 + 1000;
  if (!port->DetachGuard) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = guardMs;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = port->Handle;
    spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_DETACH_GUARD, 0);
    port->DetachGuard = KerMessTimerCreate(&spec);
  }
  if (port->DetachGuard) KerMessTimerStartPeriod(port->DetachGuard, guardMs);
}

void Remove(SipNetNetPort* port) {
  {
    std::lock_guard<std::mutex> g(port->PendingMu);
    port->Pending.clear();
    port->Configured = false;  // the same configuration, given again, opens the port again
  }
  switch (port->State.load()) {
    case Ps::SIP_STACK_NETITF_E_PORT_STATE_READY:
      port->Removing = true;
      SendToPortOwner(port, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY);
      DetachObjects(port);
      return;
    case Ps::SIP_STACK_NETITF_E_PORT_STATE_WAIT_CFG:
    case Ps::SIP_STACK_NETITF_E_PORT_STATE_ERROR:
      return;  // nothing runs
    default:
      port->Removing = true;  // allocating: freed once its servers listen; freeing: it ends there
      return;
  }
}

void EnterReady(SipNetNetPort* port) {
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_READY);
  ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_READY);
  SendToPortOwner(port, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY);
  SipNetPortServicesReady(port);
}

void ApplyPending(SipNetNetPort* port) {
  SipNetPortSettings next;
  {
    // Links of the old servers are gone with them; readers of the capabilities take CapsMu, and
    // SipNetNetPortConfigure compares under PendingMu.
    std::lock_guard<std::mutex> p(port->PendingMu);
    if (port->Pending.empty()) return;
    next = port->Pending.front();
    port->Pending.clear();
    std::lock_guard<std::mutex> g(port->CapsMu);
    port->Settings = next;
    port->Configured = true;
    SipNetPortCapsInit(&port->Caps, next.RegistrarEnable);
    port->Caps.LocalDomain = next.LocalDomain;
    port->Caps.AuthRequired = next.AuthRequired;
    port->Caps.DigestMd5 = next.DigestMd5;
    port->Caps.DigestSha256 = next.DigestSha256;
  }
  ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_CONFIGURE);
  SipNetPortAttackConfigure(port);
  if (int32_t error = SipNetPortSettingsCheck(&next)) {
    ReportError(port, error);
    return;
  }
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_ALLOC_RESOURCES);
  const uint32_t ports[3] = {next.UdpPort, next.TcpPort, next.TlsPort};
  static const char* const kNames[3] = {"SIP-Net-UDP", "SIP-Net-TCP", "SIP-Net-TLS"};
  bool allocating = false;
  for (int32_t id = 0; id < 3; ++id) {
    if (!ports[id]) {
      port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_DISABLED;
      continue;
    }
    SipNetServer* srv = ServerStart(port, id, kNames[id]);
    *ServerSlot(port, id) = srv;
    if (!srv) {
      port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_NULL;
      ReportError(port, SIP_STACK_NETITF_E_ERROR_UDP_SRV_ERROR + id);
      return;
    }
    port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_ALLOCATING;
    allocating = true;
  }
  if (!allocating) ReportError(port, SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG);
}

bool AnyServer(SipNetNetPort* port, int32_t state) {
  for (int32_t id = 0; id < 3; ++id)
    if (port->SrvState[id] == state) return true;
  return false;
}

// Read and sent on the port's turn, so that the answer keeps its place among the READY and UNREADY
// the port's state changes send: an answer read on another thread could follow the READY of a turn
// that ran meanwhile, and the asker would take the port for unready for good.
void AnswerReadyState(SipNetNetPort* port, KER_T_HANDLE asker) {
  SendToPortOwner(port,
                  SipNetNetPortReady(port) ? KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY
                                           : KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY,
                  asker);
}

// SIP-Ps says whether it takes the port's sessions.
void SessionHandlerAnnounced(SipNetNetPort* port, KerMess* m) {
  port->SessionHandler = m->Id == KER_MESS_ENUM_SIP_STACK_PS_PORT_READY ? m->SrcHandle : KER_T_HANDLE(0);
  port->HandlerAnnounced = true;
}

int PortMessage(void* context, KerMess* m) {
  auto* port = static_cast<SipNetNetPort*>(context);
  if (SipNetPortAttackMessage(port, m)) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE) {
    const bool detaching = port->State.load() == Ps::SIP_STACK_NETITF_E_PORT_STATE_DETACH_OBJECTS;
    if (m->Id == SIP_NET_PRIVATE_PORT_REMOVE) Remove(port);
    if (detaching && m->Id == SIP_NET_PRIVATE_DLG_GONE && !DialogObjects(port, nullptr)) DetachDone(port);
    if (detaching && m->Id == SIP_NET_PRIVATE_DETACH_GUARD) DetachDone(port);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK &&
      (m->Id == KER_MESS_ENUM_SIP_STACK_PS_PORT_READY || m->Id == KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY)) {
    SessionHandlerAnnounced(port, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_PS_PORT && m->Id == KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND) {
    int32_t state = port->State;
    if (!HasPending(port)) return 0;
    if (state == Ps::SIP_STACK_NETITF_E_PORT_STATE_WAIT_CFG ||
        state == Ps::SIP_STACK_NETITF_E_PORT_STATE_ERROR) {
      ApplyPending(port);
    } else if (state == Ps::SIP_STACK_NETITF_E_PORT_STATE_READY) {
      ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_CONFIGURE);
      SendToPortOwner(port, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY);
      BeginFreeing(port);
    }  // else applied when the running step ends
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK) return 0;
  // The owner learns the port from its NETITF_PORT_READY, whose sender is this object, and sends its
  // sessions and readiness queries here rather than to the thread.
  if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ) {
    if (!SipNetPortSessionCreateReq(port, m)) SipNetSessionRefuse(m);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE) {
    AnswerReadyState(port, m->SrcHandle);
    return 0;
  }
  if (SipNetPortRegistrarMessage(port, m)) return 0;
  if (m->Id == KER_MESS_ENUM_SIP_STACK_ACCOUNT_FLUSH_REQ) {  // the last account of a flush went
    if (port->State == Ps::SIP_STACK_NETITF_E_PORT_STATE_FLUSH_ACCOUNTS) FreeServers(port);
    return 0;
  }
  if (m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_SRV_CREATE_CHILD_REQ) {
    auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRANS_PEER_ADDR));
    int32_t transport = SIP_E_MSG_TRANSPORT_TCP;
    if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_NETITF_SRV_ID))) transport = *v;
    if (peer && KerIeHeader(peer)->Len >= int32_t(sizeof *peer)) LinkConnect(port, *peer, transport);
    return 0;
  }
  int32_t id = -1, result = 0;
  if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_NETITF_SRV_ID))) id = *v;
  if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS))) result = *v;
  int32_t state = port->State;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_NETITF_SRV_READY:
      if (id < 0 || id > 2 || port->SrvState[id] != Srv::SIP_STACK_NETITF_E_SRV_STATE_ALLOCATING) break;
      port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_READY;
      if (state != Ps::SIP_STACK_NETITF_E_PORT_STATE_ALLOC_RESOURCES ||
          AnyServer(port, Srv::SIP_STACK_NETITF_E_SRV_STATE_ALLOCATING))
        break;
      if (HasPending(port) || port->Removing)
        BeginFreeing(port);
      else
        EnterReady(port);
      break;
    case KER_MESS_ENUM_SIP_STACK_NETITF_SRV_ERROR:
      if (id < 0 || id > 2 || port->SrvState[id] == Srv::SIP_STACK_NETITF_E_SRV_STATE_FREEING) break;
      if (port->SrvState[id] == Srv::SIP_STACK_NETITF_E_SRV_STATE_READY &&
          result == CDRI3_E_RESULT_RUN_ERROR) {
        port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_RESTART_REQ;  // made again once it is freed
        break;
      }
      ReportError(port, SIP_STACK_NETITF_E_ERROR_UDP_SRV_ERROR + id);
      break;
    case KER_MESS_ENUM_SIP_STACK_NETITF_SRV_FREE: {
      if (id < 0 || id > 2) break;
      *ServerSlot(port, id) = nullptr;
      if (port->SrvState[id] == Srv::SIP_STACK_NETITF_E_SRV_STATE_RESTART_REQ) {
        static const char* const kNames[3] = {"SIP-Net-UDP", "SIP-Net-TCP", "SIP-Net-TLS"};
        SipNetServer* srv = ServerStart(port, id, kNames[id]);
        *ServerSlot(port, id) = srv;
        port->SrvState[id] =
            srv ? Srv::SIP_STACK_NETITF_E_SRV_STATE_RESTART_REQ : Srv::SIP_STACK_NETITF_E_SRV_STATE_NULL;
        if (!srv) ReportError(port, SIP_STACK_NETITF_E_ERROR_UDP_SRV_ERROR + id);
        break;
      }
      port->SrvState[id] = Srv::SIP_STACK_NETITF_E_SRV_STATE_NULL;
      if (state == Ps::SIP_STACK_NETITF_E_PORT_STATE_FREE_SERVERS &&
          !AnyServer(port, Srv::SIP_STACK_NETITF_E_SRV_STATE_FREEING))
        FreeResources(port);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

namespace {
std::atomic<int> g_livePorts{0};  // ports made and not yet freed
}  // namespace

bool SipNetStunServerSplit(const std::string& text, std::string* host, int32_t* port) {
  *port = 3478;
  std::string rest = text;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    *host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.empty()) return !host->empty();
    if (rest[0] != ':') return false;
    rest = rest.substr(1);
  } else {
    size_t colon = rest.rfind(':');
    // More than one colon without brackets: a bare IPv6 address.
    if (colon == std::string::npos || rest.find(':') != colon) {
      *host = rest;
      return !host->empty();
    }
    *host = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  char* end = nullptr;
  long n = strtol(rest.c_str(), &end, 10);
  if (rest.empty() || *end || n <= 0 || n > 65535 || host->empty()) return false;
  *port = int32_t(n);
  return true;
}

int32_t SipNetPortSettingsCheck(const SipNetPortSettings* s) {
  auto stun = [](int32_t mode) {
    return mode == SIP_NET_PUBLIC_ADDR_STUN || mode == SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY;
  };
  if (stun(s->TcpPublicAddrMode) || stun(s->TlsPublicAddrMode))
    return SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG;
  if (s->UdpPort && stun(s->UdpPublicAddrMode) && s->StunServer.empty())
    return SIP_STACK_NETITF_E_ERROR_STUN_ADDR_MISSING;
  // A server that names no host and port would leave every link without its address.
  std::string host;
  int32_t port = 0;
  if (s->UdpPort && stun(s->UdpPublicAddrMode) && !SipNetStunServerSplit(s->StunServer, &host, &port))
    return SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG;
  if (!s->UdpPort && !s->TcpPort && !s->TlsPort) return SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG;
  return 0;
}

bool SipNetPortSettingsChanged(const SipNetPortSettings& a, const SipNetPortSettings& b) {
  auto key = [](const SipNetPortSettings& s) {
    return std::make_tuple(s.UdpPort, s.TcpPort, s.TlsPort, s.UdpCloseDelay, s.TcpCloseDelay, s.TlsCloseDelay,
                           s.Times.T1, s.Times.T2, s.Times.T4, s.LocalDomain, s.RegistrarEnable,
                           s.AuthRequired, s.DigestMd5, s.DigestSha256, s.RealmId, s.TlsPeerVerify,
                           s.TlsServerCertId, s.TlsTrustedCaListId, s.UdpPublicAddrMode, s.TcpPublicAddrMode,
                           s.TlsPublicAddrMode, s.StunServer, s.SecureMode, s.IpFilter.Enable,
                           s.IpFilter.Threshold, s.IpFilter.PortTout, s.IpFilter.RelaxTout,
                           s.IpFilter.StartTout, s.IpFilter.SecCtxTout);
  };
  return key(a) != key(b);
}

SipNetNetPort* SipNetNetPortOpen(const SipNetPortSettings* settings, KER_T_HANDLE rm, KER_T_HANDLE owner) {
  std::call_once(g_opsOnce, OpsInit);
  auto* port = new SipNetNetPort();
  g_livePorts.fetch_add(1);
  port->Settings = *settings;
  port->Rm = rm;
  port->Owner.store(owner);
  SipNetPortCapsInit(&port->Caps, settings->RegistrarEnable);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-Port";
  d.Owner = KER_OWNER_CURRENT;
  d.Ops.Message = PortMessage;
  d.Ops.Destroy = [](void* context) {
    auto* p = static_cast<SipNetNetPort*>(context);
    KerMessTimerDestroy(p->DetachGuard);
    p->DetachGuard = nullptr;
    SipNetPortAttackDestroy(p);
    SipNetNetPortRelease(p);
  };
  d.Context = port;
  port->Handle = KerSchedObjectCreate(&d);
  if (SipObjTraceOn()) SipObjTraceCreate(PortSubject(port), nullptr, 0);
  SetPortState(port, Ps::SIP_STACK_NETITF_E_PORT_STATE_WAIT_CFG);
  ReportDbState(port, SIP_STACK_NETITF_E_DB_STATE_IDLE);
  SipNetNetPortConfigure(port, settings);
  return port;
}

void SipNetNetPortConfigure(SipNetNetPort* port, const SipNetPortSettings* settings) {
  {
    std::lock_guard<std::mutex> g(port->PendingMu);
    // Compared with the running configuration; the port's turn writes that only while no server
    // runs, and a first configuration always counts.
    if (port->Configured && !SipNetPortSettingsChanged(port->Settings, *settings)) {
      port->Pending.clear();
      return;
    }
    port->Pending.assign(1, *settings);
  }
  // The port's turn takes it as the port stack's new configuration (DB_STACK_CONFIG_IND).
  KerMessSend(KerMessNew(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, 0), port->Handle);
}

void SipNetNetPortHold(SipNetNetPort* port) {
  port->Holders.fetch_add(1);
}

void SipNetNetPortRelease(SipNetNetPort* port) {
  if (port->Holders.fetch_sub(1) != 1) return;
  if (SipObjTraceOn()) SipObjTraceDestroy(PortSubject(port), nullptr, 0);
  delete port;
  g_livePorts.fetch_sub(1);
}

void SipNetNetPortRemove(SipNetNetPort* port) {
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_PORT_REMOVE, 0), port->Handle);
}

int SipNetNetPortLive() {
  return g_livePorts.load();
}

int SipNetNetPortReady(SipNetNetPort* port) {
  return port->State.load() == Ps::SIP_STACK_NETITF_E_PORT_STATE_READY ? 1 : 0;
}

void SipNetNetPortCaps(SipNetNetPort* port, SipNetPortCaps* out) {
  std::lock_guard<std::mutex> g(port->CapsMu);
  *out = port->Caps;
}

// Whether the port can open a link to a peer over the transport.
static bool LinkTransportUsable(const SipNetNetPort* port, int32_t transport) {
  if (transport == SIP_E_MSG_TRANSPORT_UDP) return port->Udp != nullptr;
  return transport == SIP_E_MSG_TRANSPORT_TCP || transport == SIP_E_MSG_TRANSPORT_TLS;
}

// Asks for a link to peer: over UDP a child of the UDP server; over TCP and TLS the port connects a
// link of its own. Whoever waits for it is queued on the port first.
static int LinkReq(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t transport) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_SRV_CREATE_CHILD_REQ, 64);
  KerMessAddIe(&m, peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof *peer);
  KerMessAddIe(&m, &transport, IE_SIP_STACK_NETITF_SRV_ID, 4);
  return KerMessSend(m,
                     transport == SIP_E_MSG_TRANSPORT_UDP ? port->Udp->Ep.Client.Obj.Handle : port->Handle);
}

int SipNetNetPortUacStart(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t method,
                          int32_t transport) {
  if (!LinkTransportUsable(port, transport)) return 0;
  {
    std::lock_guard<std::mutex> g(port->UacMu);
    port->PendingUac.push_back({*peer, method, transport});
  }
  return LinkReq(port, peer, transport);
}

int SipNetNetPortDlgLinkReq(SipNetNetPort* port, const NET_S_TCPUDP_ADDR* peer, int32_t transport,
                            KER_T_HANDLE dlg) {
  if (!LinkTransportUsable(port, transport)) return 0;
  KER_T_HANDLE ready = 0;
  {
    std::lock_guard<std::mutex> g(port->UacMu);
    if (transport == SIP_E_MSG_TRANSPORT_UDP)
      for (const auto& r : port->ReadyUdpLinks)
        if (NetAddrCompare(&r.Peer.Ip, &peer->Ip) == 0 && r.Peer.Port == peer->Port) ready = r.Dlg;
  }
  // The peer's UDP link is up already (the server would make no other): it takes the dialog.
  if (ready &&
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_LINK_ATTACH_REQ, 0), ready, dlg))
    return 1;
  {
    std::lock_guard<std::mutex> g(port->UacMu);
    port->PendingDlg.push_back({*peer, dlg, transport});
  }
  return LinkReq(port, peer, transport);
}

KER_T_HANDLE SipNetNetPortSessionHandler(SipNetNetPort* port) {
  return port->HandlerAnnounced.load() ? port->SessionHandler.load() : port->Owner.load();
}

void SipNetNetPortReadyStateReq(SipNetNetPort* port, KER_T_HANDLE asker) {
  // The port answers on its own turn; a port object that is gone is not ready.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 0);
  if (!KerMessSendFrom(m, port->Handle, asker))
    SendToPortOwner(port, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY, asker);
}

void SipNetNetPortLinkUse(SipNetNetPort* port, uint32_t link, int delta) {
  if (!link) return;
  std::lock_guard<std::mutex> g(port->DlgObjMu);
  int& n = port->LinkDialogs[link];
  n += delta;
  if (n <= 0) port->LinkDialogs.erase(link);
}
