// "MsgBCtrl Mng": keeps this node's bus channels in step with the "MsgB" DB module.
//
// Ports: 0 the database thread (type DB), 1 "MsgBCtrl", 2 the firmware manager (when HasFwMng).
// Once all are found it logs in at the module, which sends every configured channel. Each channel
// record runs one bridge through a user endpoint of its own; a changed configuration ends the bridge
// and starts it again once it has ended, a deletion ends it. The channel's state and its connection
// reports go to the module one at a time per channel; a report the module does not confirm within
// the report time-out is sent again, so one failed database request does not stop a channel's
// reports for good.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/secitf/SecMsgbAuth.h"

namespace {

constexpr int32_t kPortDb = 0, kPortCtrl = 1;
// The value is process-wide and read anew at each arming, so a change reaches running timers with
// their next report. It is atomic because the setter may be called from a thread other than the
// control thread.
std::atomic<uint32_t> g_reportTimeoutMs{10000};

struct MsgbCtrlMngCtx;

// A record is made by the first configuration message for its ChanId. State NULL marks a record
// with no bridge and nothing to wait for: both message handlers free a record that is in NULL when
// they finish, so a step that wants to keep it must leave another state.
struct MsgbCtrlMngChan {
  int32_t ChanId = 0;
  MsgbCtrlMngCtx* Ctx = nullptr;
  // A clone owned by the record, replaced on every configuration message and freed in FreeChan. It
  // can already be newer than what the running bridge was built from.
  void* Config = nullptr;  // MSGBDB_IE_CFG (header and data)
  int32_t State = MSGBCTRLMNG_E_CHAN_STATE_NULL;
  // It is 0 while no bridge endpoint exists. Destroy and link status notices are accepted only
  // from this handle, so late ones from an earlier endpoint cannot change the state of its
  // successor.
  KER_T_HANDLE UserHandle = 0;
  int32_t DbState = MSGB_E_CHAN_DB_STATE_OFF;
  // Pending is just a flag, because only the latest DbState matters. If RETRY_TIMING and then
  // READY come up while a report is outstanding, the confirmation triggers one more report, and it
  // says READY.
  bool StateReportOutstanding = false, StateReportPending = false;
  // Connection reports are events and none may be merged, so they are queued in order, unlike
  // states. The flag stays set until an acknowledgement finds the queue empty.
  bool ConMessOutstanding = false;
  KerMess* ConInFlight = nullptr;  // kept to send again after a time-out
  std::deque<KerMess*> ConQueue;
  KerMessTimer* ReportTimer = nullptr;
  std::map<KER_T_HANDLE, int> Refusals;  // refused logins per connection of this node as a client
  std::string RetryReason;               // what the last retried open said; empty while the link runs
};

// A client gives up after this many refused logins on one connection (the first may meet a
// server that is still loading its users), and its channel then ends with LOGIN_DENIED.
constexpr int kRefusalsBeforeClose = 3;

// The kernel hands this over as raw memory and MngCreate clears it with memset, so it must hold
// plain data only. That is why the channel list is a pointer to a deque and not a deque.
struct MsgbCtrlMngCtx {
  MsgbCtrlMngInit Init;
  void* User;
  // 0 means there is no firmware manager; this works as a marker because port 0 is the database
  // port.
  int32_t FwPort;
  std::deque<MsgbCtrlMngChan*>* Chans;
};

// All slots are null, so code that calls an operation has to test only the slot and not the table
// as well.
const MsgbCtrlMngUserOps kNoOps{};

// Why a link's open failed, for the operator: the network provider's verdict where it gave one.
std::string RetryReasonText(KerMess* m) {
  // A result with Id 0 counts as no result, the same as a missing one.
  CDRI3_S_TRACE_RESULT* r = nullptr;
  if (!Cdri3MessResultGet(m, &r) || !r || !r->Id) return "its open failed (no reason given)";
  // The index is TypeSpecificId. Entry 0 is a filler, as the test below takes only 1 to 11 and
  // only from the two network types: 3 from NET_TCP gives "the port is in use by another program",
  // while 12, or 3 from another type, gives the numeric text.
  static const char* const kNet[] = {"",
                                     "the local network failed",
                                     "the local address is not known",
                                     "the port is in use by another program",
                                     "the local address is not on this host",
                                     "the local host refused it",
                                     "the remote network failed",
                                     "the remote address is not known",
                                     "the remote host failed",
                                     "the remote host is not reachable",
                                     "the remote host closed the connection",
                                     "the remote host refused the connection"};
  char text[160];
  if (r->TypeSpecificId > 0 && r->TypeSpecificId < int32_t(sizeof kNet / sizeof kNet[0]) &&
      (r->Type == CDRI_E_TYPE_NET_TCP || r->Type == CDRI_E_TYPE_NET_TLS_FLT))
    snprintf(text, sizeof text, "%s", kNet[r->TypeSpecificId]);
  else
    snprintf(text, sizeof text, "its open failed with result %u of type %u (%d)", unsigned(r->Id),
             unsigned(r->Type), int(r->TypeSpecificId));
  return text;
}

// A link that keeps retrying (a listener whose port another program holds, a peer that does not
// answer) is said once with its port and reason, again only when the reason changes; its start
// after that once too.
void ReportRetry(MsgbCtrlMngChan* c, KerMess* m, int32_t next) {
  void* config = c->Config;
  auto* srv =
      config ? static_cast<MSGBT_LL_TCPSRV_CFG*>(KerIeFindChild(config, MSGBDB_IE_TCPSRV_CFG)) : nullptr;
  auto* cln =
      config ? static_cast<MSGBT_LL_TCPCLN_CFG*>(KerIeFindChild(config, MSGBDB_IE_TCPCLN_CFG)) : nullptr;
  // A row shorter than its structure is treated as absent, so that the port is not read past the
  // end of the element.
  if (srv && KerIeHeader(srv)->Len < int32_t(sizeof *srv)) srv = nullptr;
  if (cln && KerIeHeader(cln)->Len < int32_t(sizeof *cln)) cln = nullptr;
  std::string where;
  if (srv) {
    where = "listen on port " + std::to_string(srv->Port);
  } else if (cln) {
    KerStrSlice remote{};
    std::string host = KerIeFindChildStr(config, MSGBDB_IE_IP_REMOTE_ADDRESS, &remote) && remote.len > 0
                           ? std::string(remote.ptr, remote.len)
                           : std::string("?");
    where = "connect to " + host + ":" + std::to_string(cln->RemotePort);
  } else {
    return;
  }
  if (next == MSGB_E_CHAN_DB_STATE_RETRY_TIMING) {
    std::string said = where + ": " + RetryReasonText(m);
    // The whole text is compared, port or host included, so a configuration change that moves the
    // link to another port is logged again even when the reason is the same.
    if (said == c->RetryReason) return;
    c->RetryReason = said;
    KerLogText(1, "MsgB: channel %d cannot %s; it is tried again\n", int(c->ChanId), said.c_str());
  } else if (next == MSGB_E_CHAN_DB_STATE_READY && !c->RetryReason.empty()) {
    // Clearing the text makes the next failure count as new, even if it has the same reason as the
    // last one.
    c->RetryReason.clear();
    KerLogText(2, "MsgB: channel %d can %s again\n", int(c->ChanId), where.c_str());
  }
}

const MsgbCtrlMngUserOps& Ops(MsgbCtrlMngCtx* ctx) {
  return ctx->Init.UserOps ? *ctx->Init.UserOps : kNoOps;
}

// Null means the channel is unknown, which is normal for messages that arrive after its record was
// freed.
MsgbCtrlMngChan* FindChan(MsgbCtrlMngCtx* ctx, int32_t id) {
  for (MsgbCtrlMngChan* c : *ctx->Chans)
    if (c->ChanId == id) return c;
  return nullptr;
}

// Ends the record and all it owns; the caller must not touch c afterwards. With flush the queued
// reports are sent at once without waiting for confirmations; without it, as when the thread ends,
// they are dropped.
void FreeChan(MsgbCtrlMngCtx* ctx, MsgbCtrlMngChan* c, bool flush = true) {
  if (auto it = std::find(ctx->Chans->begin(), ctx->Chans->end(), c); it != ctx->Chans->end())
    ctx->Chans->erase(it);
  KerIeFree(c->Config);
  c->State = -1;
  // Reports still waiting go now: nobody is left to wait for their acknowledgements.
  for (KerMess* m : c->ConQueue) {
    if (flush)
      KerPortSendFrom(kPortDb, m, KerGetCurrentHandle());
    else
      KerMessRelease(m);
  }
  // This report has already been sent, so only the reference kept for a repeat is given up.
  if (c->ConInFlight) KerMessRelease(c->ConInFlight);
  KerMessTimerDestroy(c->ReportTimer);
  delete c;
}

// ---- reports to the DB module ----

void ArmReportTimer(MsgbCtrlMngChan* c) {
  // State and connection reports share one timer per channel. Arming it for either restarts the
  // full period for both, so a busy channel can delay the repeat of an older report.
  uint32_t ms = g_reportTimeoutMs.load();
  if (!c->ReportTimer) {
    // The expiry message carries the channel id, not a pointer, so an expiry that is still queued
    // when the record is freed finds no channel and is dropped.
    KerMess* expiry = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_REPORT_TOUT, 16);
    KerMessAddIe(&expiry, &c->ChanId, MSGBDB_IE_CHAN_REF, 4);
    expiry->SrcHandle = expiry->DestHandle = KerGetCurrentHandle();
    KerMessTimerSpec spec{ms, KER_MESS_TIMER_POST, KerGetCurrentHandle(), expiry};
    c->ReportTimer = KerMessTimerCreate(&spec);
  }
  // The period is passed again here because the timer was created with the time-out of that
  // moment. If no timer could be made, the next report tries again to create one.
  if (c->ReportTimer) KerMessTimerStartPeriod(c->ReportTimer, ms);
}

void StopReportTimerWhenIdle(MsgbCtrlMngChan* c) {
  // As the timer is shared, a confirmation of one kind must not stop it while the other kind still
  // waits.
  if (c->ReportTimer && !c->StateReportOutstanding && !c->ConMessOutstanding) KerMessTimerStop(c->ReportTimer);
}

// DbState is read at the moment of sending, so a repeat after a time-out also carries the newest
// state. That is why Pending can be cleared here.
void SendStateReport(MsgbCtrlMngChan* c) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_STATE, 32);
  KerMessAddIe(&m, &c->ChanId, MSGBDB_IE_CHAN_REF, 4);
  KerMessAddIe(&m, &c->DbState, MSGBDB_IE_CHAN_STATE, 4);
  KerPortSendFrom(kPortDb, m, KerGetCurrentHandle());
  c->StateReportOutstanding = true;
  c->StateReportPending = false;
  ArmReportTimer(c);
}

// Callers set DbState first and then call this; at most one state report per channel is under way.
void ReportState(MsgbCtrlMngChan* c) {
  if (c->StateReportOutstanding)
    c->StateReportPending = true;
  else
    SendStateReport(c);
}

// Takes over the caller's reference to m and keeps it in ConInFlight for a repeat.
void SendConReport(MsgbCtrlMngChan* c, KerMess* m) {
  if (c->ConInFlight) KerMessRelease(c->ConInFlight);
  c->ConInFlight = m;
  // The send uses up a reference, so the record needs one of its own. It must be taken before the
  // send, since the receiver may release the message straight away.
  KerMessAddRef(m);
  KerPortSendFrom(kPortDb, m, KerGetCurrentHandle());
  c->ConMessOutstanding = true;
  ArmReportTimer(c);
}

// Takes over m in either case. Since a report goes out directly only when none is outstanding, the
// module gets the reports in the order of the events.
void QueueConReport(MsgbCtrlMngChan* c, KerMess* m) {
  if (c->ConMessOutstanding)
    c->ConQueue.push_back(m);
  else
    SendConReport(c, m);
}

// Makes the common head of a connection report. The connection is known to the module by the
// handle its notices come from; callers append further elements before they queue the message.
KerMess* ConReport(MsgbCtrlMngChan* c, uint16_t id, KER_T_HANDLE con) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, id, 256);
  KerMessAddIe(&m, &c->ChanId, MSGBDB_IE_CHAN_REF, 4);
  KerMessAddIe(&m, &con, MSGBDB_IE_CON_REF, 4);
  return m;
}

// ---- building a bridge request ----

void AppendDescription(KerMess** request, KerMess** t, const CDRI_S_TRACE_DESC& trace, CDRI3_S_ITERATE_DESC iterate) {
  // Both elements must be in t before its payload is copied into the request as a single envelope;
  // whatever is added to t later would not be part of the description.
  KerMessAddIe(t, &trace, CDRI3_IE_TRACE_DESC, sizeof trace);
  KerMessAddIe(t, &iterate, CDRI3_IE_ITERATE_DESC, sizeof iterate);
  KerMessAddIe(request, KerMessPayload(*t), CDRI3_IE_CONFIG_DESC_ENV, (*t)->Len);
  // The description is now held by the request, so t is released and cleared and the caller can no
  // longer use it.
  KerMessRelease(*t);
  *t = nullptr;
}

void AddBindAddresses(KerMess** t, void* config) {
  // The element can occur several times and each address is added. One too short for the structure
  // is skipped, as the cast would read past its end.
  for (void* a = KerIeFindChild(config, MSGBDB_IE_IP_BIND_ADDRESS); a;
       a = KerIeFindNextChild(config, a, MSGBDB_IE_IP_BIND_ADDRESS))
    if (KerIeHeader(a)->Len >= int32_t(sizeof(NET_S_IP_ADDR))) StrmReqAddBindAddr(t, static_cast<NET_S_IP_ADDR*>(a));
}

void SetLlTraceDesc(KerMess** t) {
  CDRI_S_TRACE_DESC* ll = StrmReqAddTlsFltLlTraceDesc(t);
  ll->Ids[0] = ll->Ids[1] = ll->Ids[3] = KER_TRACE_ID_MSGBCTRL_CDRI3_LL_CTRL;
}

// Returns 1 when the description was appended, otherwise the channel state to report. Nothing is
// added to the request on failure.
int TcpServerDescription(void* config, KerMess** request, const CDRI_S_TRACE_DESC& trace) {
  auto* row = static_cast<MSGBT_LL_TCPSRV_CFG*>(KerIeFindChild(config, MSGBDB_IE_TCPSRV_CFG));
  if (!row || KerIeHeader(row)->Len < int32_t(sizeof *row)) return MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
  MSGBT_LL_TCPSRV_CFG r = *row;
  KerMess* t = nullptr;
  CDRI3_S_NET_TCP_CONFIG* tcp;
  if (r.Tls_On) {
    // The fields are filled in before the next call that gets &t, because adding elements may
    // replace the message and leave the tls pointer stale.
    CDRI3_S_NET_TLS_FLT_CONFIG* tls = StrmReqBuildTlsFlt(&t, nullptr);
    tls->Server = 1;
    tls->MinProtocol = r.Tls_MinProtocol;
    tls->PeerVerify = r.Tls_PeerVerify;
    tls->ServerCertId = r.Tls_CertId;
    tls->TrustedCAListId = r.Tls_TrustedCAListId;
    tls->HostTrustedCAEnable = r.Tls_HostTrustedCAEnable;
    StrmReqAddTlsFltIdentifyPolicy(&t, r.Tls_PolicyType, r.Tls_PolicyId);
    SetLlTraceDesc(&t);
    tcp = StrmReqAddTlsFltTcpServer(&t, r.Port, r.MaxClients);
  } else {
    void* env = nullptr;
    tcp = StrmReqBuildTcp(&t, &env);
    StrmTcpConfigSetServer(tcp, r.Port, r.MaxClients);
  }
  // Both branches leave tcp pointing at the same kind of structure, inside the TLS filter or on
  // its own, so these limits are set once. They are written before further elements are added,
  // which may move the message.
  tcp->MaxPendingClients = r.MaxPendingClients;
  tcp->AcceptRate = r.AcceptRate;
  // The envelope is looked up afresh because the two branches build the message differently and
  // only one of them had a pointer to it.
  void* env = StrmReqFindConfigEnv(&t);
  // The database thread is named as the responder for load questions, so its port has to be found
  // by now. It is, because a bridge starts only after the module has answered the login.
  KER_T_HANDLE db = KerPortHandle(kPortDb);
  KerMessAddChildIe(&t, &env, &db, CDRI3_IE_NET_LOAD_RESPONDERS, 4);
  AddBindAddresses(&t, config);
  AppendDescription(request, &t, trace, CDRI3_S_ITERATE_DESC{-1, -1, 3000});
  return 1;
}

int TcpClientDescription(void* config, const MSGBT_CHAN_CFG& chan, KerMess** request,
                         const CDRI_S_TRACE_DESC& trace) {
  auto* row = static_cast<MSGBT_LL_TCPCLN_CFG*>(KerIeFindChild(config, MSGBDB_IE_TCPCLN_CFG));
  if (!row || KerIeHeader(row)->Len < int32_t(sizeof *row)) return MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
  MSGBT_LL_TCPCLN_CFG r = *row;
  KerStrSlice remote{};
  bool hasRemote = KerIeFindChildStr(config, MSGBDB_IE_IP_REMOTE_ADDRESS, &remote) && remote.len > 0;
  // The slice has a length and need not end in a zero byte, so it is copied before it is used as a
  // C string.
  std::string host = hasRemote ? std::string(remote.ptr, remote.len) : std::string();
  KerMess* t = nullptr;
  if (r.Tls_On) {
    CDRI3_S_NET_TLS_FLT_CONFIG* tls = StrmReqBuildTlsFlt(&t, nullptr);
    tls->Server = 0;
    tls->MinProtocol = r.Tls_MinProtocol;
    tls->PeerVerify = r.Tls_PeerVerify;
    tls->TrustedCAListId = r.Tls_TrustedCAListId;
    tls->HostTrustedCAEnable = r.Tls_HostTrustedCAEnable;
    tls->ClientUserId = chan.OutboundUserId;
    SetLlTraceDesc(&t);
    StrmReqAddTlsFltTcpClient(&t, host.c_str(), r.RemotePort);
  } else {
    void* env = nullptr;
    CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(&t, &env);
    tcp->BindAddr.Port = 0;
    tcp->ConnectAddr.Port = uint32_t(r.RemotePort);
    // A literal address connects at once; a name goes to the TCP provider to be resolved.
    NET_S_IP_ADDR literal{};
    if (hasRemote && StrmHostTextIsLiteral(host.c_str(), &literal))
      tcp->ConnectAddr.Ip = literal;
    else if (hasRemote)
      StrmReqAddConfigStr(&t, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(host.c_str()));
  }
  AddBindAddresses(&t, config);
  // A ReconnectTout of -1 asks for a single attempt and gives {1, 1, -1}; any other value, such as
  // 5000, gives {-1, -1, 5000} and the link is tried again after that time.
  int32_t attempts = r.ReconnectTout == -1 ? 1 : -1;
  AppendDescription(request, &t, trace, CDRI3_S_ITERATE_DESC{attempts, attempts, r.ReconnectTout});
  return 1;
}

int ChannelDescription(MsgbCtrlMngCtx* ctx, MsgbCtrlMngChan* c, const MSGBT_CHAN_CFG& chan, KerMess** request,
                       const CDRI_S_TRACE_DESC& trace) {
  // The channel part is built in a message of its own and joins the request only after every check
  // has passed, so a refusal has just this one message to release.
  KerMess* t = nullptr;
  KER_MSGB_CORE_S_CHAN_CONFIG_XML* core = StrmReqBuildMsgbChannel(&t);
  core->MngMessOverhead = 64;
  core->DbCfgFlags = chan.Flags;
  core->PollTout = uint32_t(chan.PollTout);
  // The function tables travel as 64-bit numbers holding their addresses, so they are valid only
  // inside this process.
  core->VmTableAuthServer = uint64_t(reinterpret_cast<uintptr_t>(MsgbSecAuthServerOps()));
  core->VmTableAuthClient = uint64_t(reinterpret_cast<uintptr_t>(MsgbSecAuthClientOps()));
  // A refused login ends the channel on both ends instead of asking again for ever: a node that
  // asks its peers to log in tells them so in its hello, and as a client this node answers the
  // question for an access text, after a few refusals, with the request to close (the link is then
  // not reconnected).
  core->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_ENABLE;
  if (chan.Flags & KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ) core->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_UNAUTH_INFO_REQ;
  if (chan.Flags & MSGBT_CHAN_FLAGS_AUTH_SRV_MSGB_USERS) {
    // Id -1 stands for the users shared by the channels and a channel id for its private ones:
    // channel 7 with both flags gets {0x100000, 7}, with the first alone {0x100000, -1}. The
    // private flag has no effect without the first.
    core->SecSrvUserOwner = SEC_S_USER_OWNER{kMsgbChanObjectType, -1};
    if (chan.Flags & MSGBT_CHAN_FLAGS_AUTH_SRV_MSGB_PRIVATE_USERS) core->SecSrvUserOwner.Id = c->ChanId;
  }
  int result = 1;
  const MsgbCtrlMngInit& init = ctx->Init;
  if (chan.Flags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_RX) {
    // A channel that asks for firmware transfer in a program without the needed tables is refused
    // as a whole. The function runs on, so that t is released in one place below.
    if (!init.FwRxTable || !init.FwRxStartWriter) result = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
    core->VmTableFwRx = uint64_t(reinterpret_cast<uintptr_t>(init.FwRxTable));
    core->VmFwRxStartWriter = uint64_t(reinterpret_cast<uintptr_t>(init.FwRxStartWriter));
  }
  if (chan.Flags & KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX) {
    if (!init.FwTxTable || !init.FwTxStartReader) result = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
    core->VmTableFwTx = uint64_t(reinterpret_cast<uintptr_t>(init.FwTxTable));
    core->VmFwTxStartReader = uint64_t(reinterpret_cast<uintptr_t>(init.FwTxStartReader));
  }
  // The application is asked last and only about a channel that is otherwise valid. It may grow t,
  // so core must not be used after this call.
  if (result == 1 && Ops(ctx).ChanConfig && !Ops(ctx).ChanConfig(ctx->User, &t, c->Config))
    result = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
  if (result != 1) {
    KerMessRelease(t);
    return result;
  }
  AppendDescription(request, &t, trace, CDRI3_S_ITERATE_DESC{-1, -1, 1000});
  return 1;
}

void StartBridge(MsgbCtrlMngCtx* ctx, MsgbCtrlMngChan* c) {
  // Starting with the error covers a missing or short channel row and an unknown link type without
  // separate checks.
  int result = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
  KerMess* request = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ, 256);
  auto* cfg = c->Config ? static_cast<MSGBT_CHAN_CFG*>(KerIeFindChild(c->Config, MSGBDB_IE_MSGB_CFG)) : nullptr;
  if (cfg && KerIeHeader(cfg)->Len >= int32_t(sizeof *cfg)) {
    MSGBT_CHAN_CFG chan = *cfg;
    CDRI_S_TRACE_DESC trace{1,
                            {uint16_t(KER_TRACE_ID_MSGBCTRL_CDRI3_CTRL), uint16_t(KER_TRACE_ID_MSGBCTRL_CDRI3_CTRL), 0xFFFE,
                             uint16_t(KER_TRACE_ID_MSGBCTRL_CDRI3_CTRL), 0xFFFE}};
    if (chan.LLType == MSGB_E_LL_TYPE_TCPSRV)
      result = TcpServerDescription(c->Config, &request, trace);
    else if (chan.LLType == MSGB_E_LL_TYPE_TCPCLN)
      result = TcpClientDescription(c->Config, chan, &request, trace);
    // The link's description is appended first and the channel's second; the channel is not built
    // at all when the link was refused.
    if (result == 1) result = ChannelDescription(ctx, c, chan, &request, trace);
  }
  if (result != 1) {
    KerMessRelease(request);
    // The record stays in ERROR without a bridge. A new configuration tries again from there, and
    // a deletion frees it.
    c->State = MSGBCTRLMNG_E_CHAN_STATE_ERROR;
    c->DbState = result;
    ReportState(c);
    return;
  }
  char name[16];
  // At least two digits: channel 7 becomes "07" and its endpoint "MB-Usr[07]", while channel 123
  // stays "123". The buffer holds the text of any 32-bit number.
  std::snprintf(name, sizeof name, "%02d", c->ChanId);
  KER_T_HANDLE self = KerGetCurrentHandle();
  // The endpoint must exist before the request goes out, because the request is sent in its name
  // and the notices come back through it.
  c->UserHandle = MsgbBridgeUserCreate(name, self, uint32_t(c->ChanId));
  KerMessAddStr(&request, MSGBCTRL_IE_USER_NAME, name);
  KerMessAddIe(&request, &self, MSGBCTRL_IE_OWNER, 4);
  KerMessAddIe(&request, &c->ChanId, MSGBCTRL_IE_REF, 4);
  KerMessSendFrom(request, KerPortHandle(kPortCtrl), c->UserHandle);
  c->State = MSGBCTRLMNG_E_CHAN_STATE_USER_RUNNING;
  c->DbState = MSGB_E_CHAN_DB_STATE_LL_RESOURCE_ALLOC;
  ReportState(c);
}

// This only asks for the end. The caller sets the state that says what follows, and the record
// waits in it until BRIDGE_DESTROYED arrives.
void SendDestroy(MsgbCtrlMngChan* c) {
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ, 0), c->UserHandle,
                  KerGetCurrentHandle());
}

// ---- MSGBDB ----

void OnCfgChanged(MsgbCtrlMngCtx* ctx, MsgbCtrlMngChan* c, KerMess* m) {
  void* cfg = KerMessFindIe(m, MSGBDB_IE_CFG);
  // The new configuration is stored whatever the state, so a later restart uses the newest one.
  // Several changes while a bridge is ending therefore cost one restart.
  KerIeCloneReplace(&c->Config, cfg);
  switch (c->State) {
    case MSGBCTRLMNG_E_CHAN_STATE_NULL:
    case MSGBCTRLMNG_E_CHAN_STATE_ERROR:
      StartBridge(ctx, c);
      break;
    case MSGBCTRLMNG_E_CHAN_STATE_USER_RUNNING:
      SendDestroy(c);
      c->State = MSGBCTRLMNG_E_CHAN_STATE_USER_NEW_CONFIG;
      break;
    // The channel was deleted and configured again before its bridge had ended. The destroy
    // request is already out, so only what happens afterwards changes.
    case MSGBCTRLMNG_E_CHAN_STATE_USER_TERMINATE:
      c->State = MSGBCTRLMNG_E_CHAN_STATE_USER_NEW_CONFIG;
      break;
    default:
      break;
  }
}

void OnDeleted(MsgbCtrlMngChan* c) {
  switch (c->State) {
    case MSGBCTRLMNG_E_CHAN_STATE_USER_RUNNING:
      SendDestroy(c);
      c->State = MSGBCTRLMNG_E_CHAN_STATE_USER_TERMINATE;
      break;
    // A restart was planned, but the channel is now deleted; the bridge is already ending, so the
    // plan is dropped and nothing is sent.
    case MSGBCTRLMNG_E_CHAN_STATE_USER_NEW_CONFIG:
      c->State = MSGBCTRLMNG_E_CHAN_STATE_USER_TERMINATE;
      break;
    // There is no bridge to wait for, so NULL lets OnDbMessage free the record right away.
    case MSGBCTRLMNG_E_CHAN_STATE_ERROR:
      c->State = MSGBCTRLMNG_E_CHAN_STATE_NULL;
      break;
    default:
      break;
  }
}

void OnReportTimeout(MsgbCtrlMngChan* c) {
  if (c->StateReportOutstanding) SendStateReport(c);
  if (c->ConMessOutstanding && c->ConInFlight) {
    KerMess* again = c->ConInFlight;
    // The pointer is taken out first, as SendConReport would otherwise release the very message it
    // is about to send again.
    c->ConInFlight = nullptr;
    SendConReport(c, again);
  }
  StopReportTimerWhenIdle(c);
}

void OnDbMessage(MsgbCtrlMngCtx* ctx, KerMess* m) {
  auto* ref = static_cast<int32_t*>(KerMessFindIe(m, MSGBDB_IE_CHAN_REF));
  if (!ref || KerIeHeader(ref)->Len < 4) return;
  MsgbCtrlMngChan* c = FindChan(ctx, *ref);
  // Only a configuration creates a record. Confirmations and deletions for an unknown channel are
  // ignored.
  if (!c && m->Id == KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED) {
    c = new MsgbCtrlMngChan();
    c->ChanId = *ref;
    c->Ctx = ctx;
    ctx->Chans->push_back(c);
  }
  if (!c) return;
  // The time-out comes from this thread's own timer only (the kernel posts timer expiries).
  if (m->Id == KER_MESS_ENUM_MSGBDB_REPORT_TOUT && m->SrcHandle != KER_T_HANDLE(-1)) return;
  switch (m->Id) {
    case KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED:
      OnCfgChanged(ctx, c, m);
      break;
    case KER_MESS_ENUM_MSGBDB_CHAN_DELETED:
      OnDeleted(c);
      break;
    case KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF:
      c->StateReportOutstanding = false;
      if (c->StateReportPending) SendStateReport(c);
      // When a pending state was just sent, the report is outstanding again and this call leaves
      // the timer running.
      StopReportTimerWhenIdle(c);
      break;
    case KER_MESS_ENUM_MSGBDB_CON_MESS_ACK:
      if (c->ConInFlight) KerMessRelease(c->ConInFlight);
      c->ConInFlight = nullptr;
      if (c->ConQueue.empty()) {
        c->ConMessOutstanding = false;
        StopReportTimerWhenIdle(c);
      } else {
        // The flag stays set while the next report goes out, so new reports keep lining up behind
        // the queued ones.
        KerMess* next = c->ConQueue.front();
        c->ConQueue.pop_front();
        SendConReport(c, next);
      }
      break;
    case KER_MESS_ENUM_MSGBDB_REPORT_TOUT:
      OnReportTimeout(c);
      break;
    default:
      break;
  }
  // This has to stay the last step, since c no longer exists after it.
  if (c->State == MSGBCTRLMNG_E_CHAN_STATE_NULL) FreeChan(ctx, c);
}

// ---- MSGBCTRL ----

void Reply(KerMess* m, KerMess* indication) {
  // The answer goes to the connection that asked and not to the bridge's endpoint, since one
  // channel can have many connections.
  KerMessSendFrom(m, indication->SrcHandle, KerGetCurrentHandle());
}

// These are the same five permissions AccessBitsOf translates. The two must be kept in step: one
// listed only here would be asked for but never turn into an access bit.
constexpr int32_t kRequired[] = {SEC_E_PERMISSION_TRACE_VIEW, SEC_E_PERMISSION_TRACE_STORE, SEC_E_PERMISSION_TRACE_MNG,
                                 SEC_E_PERMISSION_REBOOT, SEC_E_PERMISSION_FW_UPDATE};

uint32_t AccessBitsOf(KerMess* indication) {
  uint32_t bits = 0;
  for (void* p = KerMessFindIe(indication, SECITF_IE_PERMISSION); p;
       p = KerMessFindNextIe(indication, p, SECITF_IE_PERMISSION)) {
    // An element may be shorter than the full structure, so only the head is required and the one
    // field is copied out by its offset.
    if (KerIeHeader(p)->Len < int32_t(kSecPermissionHead)) continue;
    int32_t permission;
    std::memcpy(&permission, static_cast<uint8_t*>(p) + offsetof(SEC_S_PERMISSION, Permission), 4);
    switch (permission) {
      case SEC_E_PERMISSION_TRACE_VIEW: bits |= KER_MSGB_CORE_ACCESS_TRACE_VIEW; break;
      case SEC_E_PERMISSION_TRACE_STORE: bits |= KER_MSGB_CORE_ACCESS_TRACE_STORE; break;
      case SEC_E_PERMISSION_TRACE_MNG: bits |= KER_MSGB_CORE_ACCESS_TRACE_MNG; break;
      case SEC_E_PERMISSION_REBOOT: bits |= KER_MSGB_CORE_ACCESS_REBOOT; break;
      case SEC_E_PERMISSION_FW_UPDATE: bits |= KER_MSGB_CORE_ACCESS_FW_UPDATE; break;
      default: break;
    }
  }
  return bits;
}

// Gets the notices OnCtrlMessage does not handle itself. Identity, permission, refusal and storage
// questions are answered even when the application's slot is empty.
void Answer(MsgbCtrlMngCtx* ctx, MsgbCtrlMngChan* c, KerMess* m) {
  const MsgbCtrlMngUserOps& ops = Ops(ctx);
  switch (m->Id) {
    case KER_MESS_ENUM_MSGBCTRL_AUTH_IDENTITY_IND: {
      // This value is sent when the record has no channel row to take a user from.
      int32_t user = -1;
      if (auto* cfg = c->Config ? static_cast<MSGBT_CHAN_CFG*>(KerIeFindChild(c->Config, MSGBDB_IE_MSGB_CFG)) : nullptr)
        user = cfg->OutboundUserId;
      KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_IDENTITY_RESP, 16);
      KerMessAddIe(&out, &user, SECITF_IE_USER_ID, 4);
      Reply(out, m);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_GET_IND: {
      KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_GET_RESP, 256);
      for (int32_t p : kRequired) SecItfMessAddPermission(&out, 0, -1, p, nullptr);
      // The application runs after the fixed permissions were added, so it can append its own to
      // the same answer.
      if (ops.RequiredPermissionsGet) ops.RequiredPermissionsGet(ctx->User, c->Config, &out);
      Reply(out, m);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_IND: {
      // The bits start from the permissions named in the question. The application gets them by
      // pointer and can change them before they are sent.
      KER_MSGB_S_CORE_ACCESS_RIGHTS rights{AccessBitsOf(m), 0};
      // Without an application decision nobody is let in.
      int granted = ops.RequiredPermissionsCheck ? ops.RequiredPermissionsCheck(ctx->User, c->Config, m, &rights) : 0;
      int32_t status = granted ? SECITF_E_STATUS_OK : SECITF_E_STATUS_DENIED;
      KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP, 64);
      KerMessAddIe(&out, &rights, KER_MSGB_IE_CORE_ACCESS_RIGHTS, sizeof rights);
      KerMessAddIe(&out, &status, SECITF_IE_STATUS, 4);
      Reply(out, m);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_IND: {
      KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_RESP, 16);
      // A new connection starts at 0. Its first two refusals get an empty answer and the third
      // adds the close request; the count is dropped when the connection is destroyed.
      if (++c->Refusals[m->SrcHandle] >= kRefusalsBeforeClose) KerMessAddIe(&out, nullptr, KER_MSGB_IE_UNAUTH_CLOSE_REQ, 0);
      Reply(out, m);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_AUTH_PEER_UNAUTH_INFO:
      if (ops.PeerUnauthInfo) ops.PeerUnauthInfo(ctx->User, m);
      break;
    case KER_MESS_ENUM_MSGBCTRL_FW_GET_STORAGE_IND: {
      KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_FW_GET_STORAGE_RESP, 128);
      if (ops.FwGetStorage) ops.FwGetStorage(ctx->User, &out);
      Reply(out, m);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_FW_STORED_IND:
      if (ops.FwStored) ops.FwStored(ctx->User, m);
      break;
    case KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_IND:
      if (ctx->FwPort) {
        // The question is copied because the connection's handle has to be added. The firmware
        // manager's answer brings that handle back, and OnCtrlMessage uses it to find the
        // connection.
        KerMess* out = KerMessCopy(m);
        KER_T_HANDLE con = m->SrcHandle;
        KerMessAddIe(&out, &con, MSGBCTRL_IE_CHAN_HND, 4);
        KerPortSendFrom(ctx->FwPort, out, KerGetCurrentHandle());
      } else if (ops.FwGetFiles) {
        ops.FwGetFiles(ctx->User, m);
      }
      break;
    default:
      break;
  }
}

void OnCtrlMessage(MsgbCtrlMngCtx* ctx, KerMess* m) {
  // The firmware manager's answer names the connection itself.
  if (m->Group == KER_MESS_GROUP_MSGBCTRL && m->Id == KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_RESP) {
    auto* con = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, MSGBCTRL_IE_CHAN_HND));
    // Only an answer from the firmware manager's own port is passed on, since the target handle is
    // taken from the message.
    if (ctx->FwPort && con && m->SrcHandle == KerPortHandle(ctx->FwPort)) {
      // The message is forwarded as it is, so the send needs a reference besides the one held for
      // this handler.
      KerMessAddRef(m);
      KerMessSendFrom(m, *con, KerGetCurrentHandle());
    }
    return;
  }
  auto* ref = static_cast<int32_t*>(KerMessFindIe(m, MSGBCTRL_IE_REF));
  if (!ref || KerIeHeader(ref)->Len < 4 || m->Group != KER_MESS_GROUP_MSGBCTRL) return;
  MsgbCtrlMngChan* c = FindChan(ctx, *ref);
  if (!c) return;
  switch (m->Id) {
    case KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROYED:
      if (m->SrcHandle != c->UserHandle) return;
      c->UserHandle = 0;  // the endpoint closes itself
      // Nothing is to follow, so NULL leads to FreeChan below. After StartBridge the state is
      // USER_RUNNING or ERROR, so a restarted or refused channel keeps its record.
      if (c->State == MSGBCTRLMNG_E_CHAN_STATE_USER_TERMINATE || c->State == MSGBCTRLMNG_E_CHAN_STATE_ERROR)
        c->State = MSGBCTRLMNG_E_CHAN_STATE_NULL;
      else if (c->State == MSGBCTRLMNG_E_CHAN_STATE_USER_NEW_CONFIG)
        StartBridge(ctx, c);
      break;
    case KER_MESS_ENUM_MSGBCTRL_BRIDGE_LL_STATUS: {
      if (m->SrcHandle != c->UserHandle) return;
      auto* status = static_cast<int32_t*>(KerMessFindIe(m, MSGBCTRL_IE_LL_STATUS));
      if (!status) return;
      int32_t next = -1;
      if (*status == MSGBCTRL_E_LL_STATUS_DONE) next = MSGB_E_CHAN_DB_STATE_ERROR_LL_RESOURCE;
      if (*status == MSGBCTRL_E_LL_STATUS_RETRY_TIMING) next = MSGB_E_CHAN_DB_STATE_RETRY_TIMING;
      if (*status == MSGBCTRL_E_LL_STATUS_ACTIVE) next = MSGB_E_CHAN_DB_STATE_READY;
      // A status without a counterpart in the module's states is not reported, and DbState keeps
      // its value.
      if (next < 0) return;
      ReportRetry(c, m, next);
      c->DbState = next;
      ReportState(c);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_CHAN_CREATED:
      QueueConReport(c, ConReport(c, KER_MESS_ENUM_MSGBDB_CON_CREATE, m->SrcHandle));
      break;
    case KER_MESS_ENUM_MSGBCTRL_CHAN_DESTROYED:
      // The count must go with the connection, or a later one with the same handle would start
      // with old refusals.
      c->Refusals.erase(m->SrcHandle);
      QueueConReport(c, ConReport(c, KER_MESS_ENUM_MSGBDB_CON_DELETE, m->SrcHandle));
      break;
    case KER_MESS_ENUM_MSGBCTRL_CHAN_CONNECTED: {
      KerMess* r = ConReport(c, KER_MESS_ENUM_MSGBDB_CON_CONNECTED, m->SrcHandle);
      if (void* h = KerMessFindIe(m, KER_MSGB_IE_CHAN_HANDLE)) KerMessAddIeCopy(&r, h);
      QueueConReport(c, r);
      // Two reports are made for one event: the first names the bus channel, the second sets the
      // state. The second waits in the queue until the first is acknowledged.
      KerMess* s = ConReport(c, KER_MESS_ENUM_MSGBDB_CON_STATE, m->SrcHandle);
      int32_t connected = MSGB_E_CON_DB_STATE_CONNECTED;
      KerMessAddIe(&s, &connected, MSGBDB_IE_CON_STATE, 4);
      QueueConReport(c, s);
      break;
    }
    case KER_MESS_ENUM_MSGBCTRL_CHAN_LL_PROPS: {
      KerMess* r = ConReport(c, KER_MESS_ENUM_MSGBDB_CON_PROPS, m->SrcHandle);
      if (void* p = KerMessFindIe(m, KER_MSGB_IE_LL_PROPS_ENV)) KerMessAddIeCopy(&r, p);
      QueueConReport(c, r);
      break;
    }
    default:
      Answer(ctx, c, m);
      break;
  }
  if (c->State == MSGBCTRLMNG_E_CHAN_STATE_NULL) FreeChan(ctx, c);
}

// ---- the thread ----

uint32_t CtxSize() {
  return sizeof(MsgbCtrlMngCtx);
}

void MngCreate(void* context, void* init) {
  auto* ctx = static_cast<MsgbCtrlMngCtx*>(context);
  std::memset(ctx, 0, sizeof *ctx);
  // The block is copied, so the caller's may go away, but the tables it points to must outlive the
  // thread. Without a block there are no operations and every permission check is denied.
  if (init) std::memcpy(&ctx->Init, init, sizeof ctx->Init);
  ctx->Chans = new std::deque<MsgbCtrlMngChan*>();
  // Without a Create slot the argument itself serves as the user object passed to the other
  // operations.
  ctx->User = Ops(ctx).Create ? Ops(ctx).Create(ctx->Init.UserArg) : ctx->Init.UserArg;
  KerServeTypeId(KER_THREAD_TYPE_MSGBCTRL_MNG, 0);
  KerPortsCreate(ctx->Init.HasFwMng ? 3 : 2, 1);
  KerPortBind(kPortDb, KER_THREAD_TYPE_DB);
  KerPortBind(kPortCtrl, KER_THREAD_TYPE_MSGBCTRL);
  if (ctx->Init.HasFwMng) {
    KerPortBind(2, KER_THREAD_TYPE_MSGBCTRL_FW_MNG);
    ctx->FwPort = 2;
  }
}

void MngDestroy(void* context) {
  auto* ctx = static_cast<MsgbCtrlMngCtx*>(context);
  if (!ctx->Chans) return;
  while (!ctx->Chans->empty()) FreeChan(ctx, ctx->Chans->front(), false);
  delete ctx->Chans;
  ctx->Chans = nullptr;
  // The application's object goes last, after all channel records have been freed.
  if (Ops(ctx).Destroy) Ops(ctx).Destroy(ctx->User);
  ctx->User = nullptr;
}

int MngHandler(void* context, KerMess* m) {
  auto* ctx = static_cast<MsgbCtrlMngCtx*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      // The login has to wait for this notice because it is sent through the database port. The
      // kernel's default handling still gets the message afterwards.
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY)
        KerPortSendFrom(kPortDb, KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CTRL_LOGIN, 0),
                        KerGetCurrentHandle());
      return KerSystemMessDefault(m);
    case KER_MESS_GROUP_MSGBDB:
      OnDbMessage(ctx, m);
      return 0;
    case KER_MESS_GROUP_MSGBCTRL:
    // Trace messages are taken here so that they do not reach the application's Message slot;
    // OnCtrlMessage ignores them because of their group.
    case KER_MESS_GROUP_MSGBCTRL_TRACE:
      OnCtrlMessage(ctx, m);
      return 0;
    default:
      if (Ops(ctx).Message) Ops(ctx).Message(ctx->User, m);
      return 0;
  }
}

}  // namespace

// A timer that is already running keeps its period until a report arms it again.
void MsgbCtrlMngSetReportTimeout(uint32_t ms) {
  g_reportTimeoutMs = ms;
}

void MsgbCtrlMngThreadDesc(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = MngCreate;
  desc->Handler = MngHandler;
  desc->Destroy = MngDestroy;
  desc->ContextSize = CtxSize;
  desc->Name = "MsgBCtrl Mng";
}
