// The dialog as a scheduled object of the SIP-Net thread.
#include "zrlib/sip/net/SipNetDlgObj.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sec/secitf/SecItfTypes.h"
#include "zrlib/sip/net/SipNetDlgFlow.h"
#include "zrlib/sip/net/SipNetDlgIn.h"
#include "zrlib/sip/net/SipNetDlgOut.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/SipNetRegObj.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

constexpr uint16_t kDbGuardTimer = 42;
constexpr uint32_t kDbGuardMs = 10000;

struct DlgObj : SipNetDlgIo {
  SipNetDlg D;
  SipNetNetPort* Port = nullptr;
  KER_T_HANDLE Self = 0;
  KER_T_HANDLE Dns = 0;  // the SIP-Net thread's "Dns" port as it was when the dialog was made
  uint32_t NextTrans = 1;
  bool Ended = false;
  uint32_t UsedLink = 0;  // the link this object counts itself a user of
  bool InTable = false;   // the dialog's table entry is this object's (once confirmed)
  // The object trace: the CREATE record was written, and the states (of the dialog, its link
  // request and its two request machines) the last records named.
  bool Traced = false;
  int32_t Traced4[4] = {};
  SipObjMon Monitor;  // reports a dialog without a message for 2 hours

  void ToOwner(SipNetDlg* d, KerMess* m) override { KerMessSendFrom(m, d->Owner, Self); }
  uint32_t NewTrans(SipNetDlg*) override { return NextTrans++; }
  void StartUac(SipNetDlg* d, const SipNetDlgUac&, KerMess* wire) override {
    if (d->LinkState != SIP_STACK_NETITF_E_DLG_LINK_STATE_READY || !d->Link) {
      KerMessRelease(wire);
      return;
    }
    KerMessSendFrom(wire, KER_T_HANDLE(d->Link), Self);
  }
  void ToTrans(SipNetDlg* d, uint32_t trans, KerMess* m) override {
    // A server transaction lives in the link its request came on.
    auto it = ServerLinks.find(trans);
    KER_T_HANDLE link = it != ServerLinks.end() ? it->second : KER_T_HANDLE(d->Link);
    if (it != ServerLinks.end() && m->Id == KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE) {
      void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
      auto* b =
          head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
      if (b && b->Status > SIP_E_MSG_STATUS_SESSION_PROGRESS) ServerLinks.erase(it);
    }
    if (link)
      KerMessSendFrom(m, link, Self);
    else
      KerMessRelease(m);
  }
  void Confirmed(SipNetDlg* d) override {
    InTable = true;
    SipNetDlgTableAdd(&Port->Dialogs, d->Handle, d->Id);
    if (!SipNetDlgTableEnter(&Port->Dialogs, d->Handle, d->Id, SIP_NET_DLG_TREE_FULL)) return;
    // The link checks a peer request's credentials against the dialog's user before the dialog
    // sees it (another user's get a fresh challenge).
    if (d->User.Id != -1) SipNetDlgTableSetUser(&Port->Dialogs, d->Handle, d->User);
    std::lock_guard<std::mutex> g(Port->DlgObjMu);
    Port->DlgObjs[d->Handle] = Self;
    Port->SessionObjs.insert(Self);
    if (!d->SessionRef.Empty()) Port->DlgSessionRefs[d->Handle].Set(d->SessionRef.Get());
  }
  std::map<uint32_t, KER_T_HANDLE> ServerLinks;  // server transactions of peer requests: their link
  void RequestLink(SipNetDlg* d) override {
    if (!SipNetNetPortDlgLinkReq(Port, &d->PeerAddr, d->PeerTransport, Self)) SipNetDlgLinkFailed(d);
  }
  void Resolve(SipNetDlg*, const std::string& host) override {
    KerMess* m = NetDnsMessResolveInetReq(host.c_str(), int32_t(host.size()), nullptr, 0);
    if (!Dns || !KerMessSendFrom(m, Dns, Self)) SipNetDlgResolved(&D, nullptr);
  }
  // The port's account login; without one the challenge becomes the final answer.
  void RequestOutCreds(SipNetDlg* d) override {
    // An account of the database answers with its security client; else the port's own login.
    int32_t client = d->User.Type == SIP_STACK_E_USER_TYPE_ACCOUNT && Port->Settings.SecItfDb
                         ? SipNetAccSecUser(&Port->Accounts, uint32_t(d->User.Id))
                         : -1;
    if (client <= 0 && Port->Settings.AccountLogin.empty()) {
      SipNetDlgCredsReady(d, 0);
      return;
    }
    SecOutCredsDesc desc;
    SecOutCredsDescInit(&desc);
    desc.Owner = Self;
    if (client > 0) {
      desc.ClientId = client;
      desc.SecItfDb = Port->Settings.SecItfDb;
      OutCreds = SecOutCredsCreate(&desc);
      if (!OutCreds) SipNetDlgCredsReady(d, 0);
      return;
    }
    desc.Login = Port->Settings.AccountLogin.c_str();
    desc.Password = Port->Settings.AccountPassword.c_str();
    OutCreds = SecOutCredsCreate(&desc);
    if (!OutCreds) SipNetDlgCredsReady(d, 0);
  }
  ~DlgObj() override {
    SipObjMonStop(&Monitor);
    SecOutCredsRelease(OutCreds);
    KerMessTimerDestroy(DbGuard);
  }
  KER_T_HANDLE OutCreds = 0;
  // A confirmed dialog object of the port under that identity, with its user and session reference.
  int FindConfirmed(SipNetDlg*, const SipNetDlgId& id, SIP_STACK_S_USER_ID* user,
                    SipNetIeCopy* ref) override {
    uint32_t h = SipNetDlgFind(&Port->Dialogs, id, false);
    if (!h || !SipNetDlgTableUser(&Port->Dialogs, h, user)) return 0;
    std::lock_guard<std::mutex> g(Port->DlgObjMu);
    if (!Port->DlgObjs.count(h)) return 0;
    auto it = Port->DlgSessionRefs.find(h);
    if (it != Port->DlgSessionRefs.end()) ref->Set(it->second.Get());
    return 1;
  }
  void ToLink(SipNetDlg* d, KerMess* m) override { ToTrans(d, 0, m); }
  void AttachTrans(SipNetDlg*, uint32_t) override {}
  void BreakLink(SipNetDlg*, uint32_t) override {}
  void Terminated(SipNetDlg*) override { Ended = true; }
  bool AccountById(SipNetDlg*, int32_t id, int32_t* secureMode) override {
    return id >= 0 && SipNetAccSecureMode(&Port->Accounts, uint32_t(id), secureMode);
  }
  bool RegisteredUser(SipNetDlg*, const std::string& name, SIP_STACK_S_USER_ID* user,
                      int32_t* secureMode) override {
    return SipNetUserTableByName(&Port->Users, name, user, secureMode);
  }
  bool AccountByName(SipNetDlg*, const std::string& name, SIP_STACK_S_USER_ID* user,
                     int32_t* secureMode) override {
    return SipNetAccByUserName(&Port->Accounts, name, user, secureMode);
  }
  // The DB service drops a request it cannot serve, so the wait is bounded.
  bool ToDb(SipNetDlg*, KerMess* m) override {
    if (!Port->Settings.SipDb) {
      KerMessRelease(m);
      return false;
    }
    if (!DbGuard) {
      KerMessTimerSpec spec{};
      spec.PeriodMs = kDbGuardMs;
      spec.Flags = KER_MESS_TIMER_POST;
      spec.Owner = Self;
      spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kDbGuardTimer, 0);
      DbGuard = KerMessTimerCreate(&spec);
    }
    if (DbGuard) KerMessTimerStartPeriod(DbGuard, kDbGuardMs);
    KerMessSendFrom(m, Port->Settings.SipDb, Self);
    return true;
  }
  void DbGuardStop() {
    if (DbGuard) KerMessTimerStop(DbGuard);
  }
  KerMessTimer* DbGuard = nullptr;
};

// The first record, preferring the port's own IP version: "localhost" may give ::1 first to a
// port that only binds 127.0.0.1, which could never reach it.
void Resolved(DlgObj* o, KerMess* m) {
  const NET_S_IP_ADDR* first = nullptr;
  const NET_S_IP_ADDR* same = nullptr;
  uint32_t version = o->Port->Settings.BindIp.Version;
  for (void* ie = KerMessFindIe(m, NET_IE_DNS_RECORD); ie; ie = KerMessFindNextIe(m, ie, NET_IE_DNS_RECORD)) {
    auto* rec = static_cast<NET_S_DNS_RECORD*>(ie);
    if (KerIeHeader(rec)->Len < int32_t(sizeof *rec) || rec->IpAddr.Version == 0) continue;
    if (!first) first = &rec->IpAddr;
    if (!same && rec->IpAddr.Version == version) same = &rec->IpAddr;
  }
  SipNetDlgResolved(&o->D, same ? same : first);
}

void LinkAttached(DlgObj* o, KerMess* m) {
  auto* local = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRANS_LOCAL_ADDR));
  auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRANS_PEER_ADDR));
  auto* transport = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_TRANSPORT));
  if (!local || !peer || !transport) return;
  SipNetDlgLinkAttached(&o->D, uint32_t(m->SrcHandle), local, peer, *transport);
}

uint32_t TransOf(KerMess* m) {
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR));
  return ta && KerIeHeader(ta)->Len >= int32_t(sizeof *ta) ? ta->Trans : 0;
}

// ---- object traces ----

// The dialog's records by part: the dialog itself, its link request and its outgoing and incoming
// request machines, each under the dialog's handle with the trace address {its link, dialog}.
constexpr int32_t kTraceParts[4] = {
    SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG_LINK,
    SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG_OUT_REQ, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG_IN_REQ};

SipObjTraceSubject DlgSubject(const DlgObj* o, int part = 0) {
  return {o->D.VirtAddr, o->D.Handle, {o->D.Link, 0, o->D.Handle}, kTraceParts[part]};
}

void StatesOf(const DlgObj* o, int32_t out[4]) {
  out[0] = o->D.State;
  out[1] = o->D.LinkState;
  out[2] = o->D.OutState;
  out[3] = o->D.InState;
}

SIP_STACK_NETITF_S_TRACE_OBJ_DLG_ID DlgTraceId(const DlgObj* o) {
  SIP_STACK_NETITF_S_TRACE_OBJ_DLG_ID id{};
  memcpy(id.CallId, o->D.Id.CallId.data(), std::min(o->D.Id.CallId.size(), sizeof id.CallId - 1));
  return id;
}

void TraceLinkUse(DlgObj* o, uint32_t link, bool attach);

// After each turn of the object: CREATE at the first (the Call-ID is known by then), then a STATE
// record for each part whose state the turn changed, from the state the last record named.
void TraceTurn(DlgObj* o) {
  if (!SipObjTraceOn()) return;
  int32_t now[4];
  StatesOf(o, now);
  if (!o->Traced) {
    o->Traced = true;
    SIP_STACK_NETITF_S_TRACE_OBJ_DLG_ID id = DlgTraceId(o);
    SipObjTraceCreate(DlgSubject(o), &id, sizeof id);
    // A new dialog's machines start where SipNetDlgState.h puts them.
    SipNetDlg fresh;
    o->Traced4[0] = fresh.State;
    o->Traced4[1] = fresh.LinkState;
    o->Traced4[2] = fresh.OutState;
    o->Traced4[3] = fresh.InState;
    // A link taken before the first turn (an incoming dialog's) is told now.
    TraceLinkUse(o, o->UsedLink, true);
  }
  for (int part = 0; part < 4; ++part)
    if (now[part] != o->Traced4[part]) {
      SipObjTraceState(DlgSubject(o, part), o->Traced4[part], now[part]);
      o->Traced4[part] = now[part];
    }
}

// The object's last records: each part to -1, then DESTROY.
void TraceEnd(DlgObj* o) {
  if (!SipObjTraceOn() || !o->Traced) return;
  for (int part = 0; part < 4; ++part) SipObjTraceState(DlgSubject(o, part), o->Traced4[part], -1);
  SIP_STACK_NETITF_S_TRACE_OBJ_DLG_ID id = DlgTraceId(o);
  SipObjTraceDestroy(DlgSubject(o), &id, sizeof id);
}

// The dialog and a link take or leave each other: one record on each side.
void TraceLinkUse(DlgObj* o, uint32_t link, bool attach) {
  if (!SipObjTraceOn() || !link || !o->Traced) return;
  SipObjTraceSubject dlg = DlgSubject(o);
  SipObjTraceSubject lnk{o->D.VirtAddr, link, {link, 0, 0}, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK};
  if (attach) {
    SipObjTraceAttach(dlg, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK, link);
    SipObjTraceAttach(lnk, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG, o->D.Handle);
  } else {
    SipObjTraceDetach(dlg, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_LINK, link);
    SipObjTraceDetach(lnk, SIP_STACK_NETITF_E_TRACE_OBJ_TYPE_DLG, o->D.Handle);
  }
}

// The object is a user of its dialog's present link (none once it ended).
void UseLink(DlgObj* o, uint32_t link) {
  if (link == o->UsedLink) return;
  TraceLinkUse(o, o->UsedLink, false);
  TraceLinkUse(o, link, true);
  SipNetNetPortLinkUse(o->Port, o->UsedLink, -1);
  SipNetNetPortLinkUse(o->Port, link, +1);
  o->UsedLink = link;
}

bool IsAck(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* b = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  return b && b->Method == SIP_E_MSG_METHOD_ACK;
}

int Message(void* context, KerMess* m) {
  auto* o = static_cast<DlgObj*>(context);
  if (o->Ended) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_LINK_ATTACHED) {
    LinkAttached(o, m);
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_DLG_END_REQ) {
    SipNetDlgEndSession(&o->D, false);
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_LINK_FAILED) {
    SipNetDlgAttachRetry(&o->D);
  } else if (m->Group == KER_MESS_GROUP_SECITF && m->Id == SECITF_MESS_OUTBOUND_CREDS_READY) {
    if (m->SrcHandle == o->OutCreds) SipNetDlgCredsReady(&o->D, o->OutCreds);
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kDbGuardTimer) {
    o->DbGuardStop();
    SipNetDlgIdentifyExpired(&o->D);
  } else if (m->Group == KER_MESS_GROUP_DNS && m->Id == NET_MESS_DNS_RESOLVE_CONF) {
    Resolved(o, m);
  } else if (m->Group == KER_MESS_GROUP_SIP_STACK) {
    SipObjMonRestart(&o->Monitor);
    switch (m->Id) {
      case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ:
        SipNetDlgSessionCreateReq(&o->D, m, m->SrcHandle);
        break;
      case KER_MESS_ENUM_SIP_STACK_SEND_REQUEST:
        KerMessAddRef(m);
        SipNetDlgSendRequest(&o->D, m);
        break;
      case KER_MESS_ENUM_SIP_STACK_RECV_REQUEST:
        if (uint32_t trans = TransOf(m)) {
          o->ServerLinks[trans] = m->SrcHandle;
          KerMessAddRef(m);
          SipNetDlgRecvRequest(&o->D, trans, m);
        } else if (IsAck(m)) {
          // The ACK of our 2xx has no transaction of its own.
          KerMessAddRef(m);
          SipNetDlgRecvRequest(&o->D, 0, m);
        }
        break;
      case KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF:
        o->DbGuardStop();
        SipNetDlgUserIdentified(&o->D, m);
        break;
      case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP:
        SipNetDlgSessionCreateResp(&o->D, m, m->SrcHandle);
        break;
      case KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED:
        SipNetDlgToOwner(&o->D, KerMessCopy(m));
        break;
      case KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE:
        KerMessAddRef(m);
        SipNetDlgSendResponse(&o->D, m);
        break;
      case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
        if (SipNetDlgCheckResponse(&o->D, m) == SIP_E_MSG_PARSER_RESULT_OK ||
            !KerMessFindIe(m, SIP_IE_MSG_HF_FROM))
          SipNetDlgRecvResponse(&o->D, TransOf(m), m);
        break;
      case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ:
        SipNetDlgEndSession(&o->D, true);
        break;
      default:
        break;
    }
  }
  TraceTurn(o);
  UseLink(o, o->Ended ? 0 : o->D.Link);
  if (o->Ended) {
    SipObjMonStop(&o->Monitor);
    TraceEnd(o);
    {
      std::lock_guard<std::mutex> g(o->Port->DlgObjMu);
      o->Port->DlgObjs.erase(o->D.Handle);
      o->Port->SessionObjs.erase(o->Self);
      o->Port->DlgSessionRefs.erase(o->D.Handle);
    }
    // Before confirmation the entry is the INVITE transaction's, which removes it as it ends.
    if (o->InTable) SipNetDlgTableRemove(&o->Port->Dialogs, o->D.Handle);
    // A port being taken away waits for its answered calls to end.
    if (o->InTable && o->Port->State.load() == SIP_STACK_NETITF_E_PORT_STATE_DETACH_OBJECTS)
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, SIP_NET_PRIVATE_DLG_GONE, 0), o->Port->Handle,
                      o->Self);
    KerHandleClose(o->Self);
  }
  return 0;
}

DlgObj* NewObj(SipNetNetPort* port) {
  auto* o = new DlgObj();
  o->Port = port;
  o->Dns = KerPortHandle(0);  // called in the SIP-Net thread, whose port 0 is the "Dns" service
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SIP-Net-Dlg";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Message = Message;
  d.Ops.Destroy = [](void* c) {
    auto* obj = static_cast<DlgObj*>(c);
    SipNetNetPort* held = obj->Port;
    delete obj;
    SipNetNetPortRelease(held);
  };
  d.Context = o;
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  if (!h) {
    delete o;
    return nullptr;
  }
  o->Self = h;
  SipNetNetPortHold(port);
  SipNetDlg& dlg = o->D;
  dlg.Io = o;
  dlg.VirtAddr = port->Settings.VirtAddr;
  dlg.PortSecureMode = port->Settings.SecureMode;
  SipNetNetPortCaps(port, &dlg.Caps);
  return o;
}

// An object that never ran: its handle goes, and with it the object.
void Drop(DlgObj* o) {
  o->Ended = true;
  KerHandleClose(o->Self);
}

}  // namespace

void SipNetSessionRefuse(KerMess* req) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 256);
  int32_t vaddr = 0;
  if (auto* v = static_cast<int32_t*>(KerMessFindIe(req, IE_PS_VIRT_ADDR))) vaddr = *v;
  KerMessAddIe(&m, &vaddr, IE_PS_VIRT_ADDR, 4);
  if (void* ref = KerMessFindIe(req, IE_SIP_STACK_SESSION_REF))
    for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&m, c);
  int32_t status = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
  KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
  KerMessSend(m, req->SrcHandle);
}

int SipNetPortSessionCreateReq(SipNetNetPort* port, KerMess* req) {
  // A request without target goes to its user's registered contact or its account's proxy.
  KerMess* copy = KerMessCopy(req);
  copy->SrcHandle = req->SrcHandle;
  int32_t target = SipNetPortSessionTarget(&port->Users, &port->Accounts, &copy);
  if (target != SIP_E_MSG_STATUS_OK) {
    KerMess* conf = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 128);
    KerMessAddIe(&conf, &port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&conf, &target, SIP_IE_MSG_STATUS, 4);
    if (void* ref = KerMessFindIe(req, IE_SIP_STACK_SESSION_REF))
      for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&conf, c);
    KerMessSendFrom(conf, req->SrcHandle, port->Handle);
    KerMessRelease(copy);
    return 1;
  }
  DlgObj* o = NewObj(port);
  if (!o) {
    KerMessRelease(copy);
    return 0;
  }
  o->D.Handle = port->NextDlg.fetch_add(1);
  SipObjMonStart(&o->Monitor, SIP_STACK_E_OBJECT_MON_TYPE_DLG, port->Settings.Db,
                 SIP_STACK_S_OBJ_MON_ADDR{0, o->D.Handle, -1});
  // The session is the dialog's own first message, so it runs in the dialog's turn.
  return KerMessSendFrom(copy, o->Self, req->SrcHandle) ? 1 : 0;
}

KER_T_HANDLE SipNetPortSessionCreateInd(SipNetNetPort* port, uint32_t dlg, const SipNetDlgInRequest& in,
                                        int32_t* status) {
  *status = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
  DlgObj* o = NewObj(port);
  if (!o) return 0;
  o->D.Handle = dlg;
  o->ServerLinks[in.Trans] = KER_T_HANDLE(in.Link);
  // Nothing reaches the object before the offer below leaves it, so its fields are set here.
  // Its records start with its first turn, once the request has set the Call-ID.
  UseLink(o, in.Link);
  SipObjMonStart(&o->Monitor, SIP_STACK_E_OBJECT_MON_TYPE_DLG, port->Settings.Db,
                 SIP_STACK_S_OBJ_MON_ADDR{0, o->D.Handle, -1});
  // Once the offer (or the user's database query) has left, the object may run, end and be gone
  // on another thread before this returns: only its handle is used from then on.
  KER_T_HANDLE self = o->Self;
  if (!SipNetDlgSessionCreateInd(&o->D, in, SipNetNetPortSessionHandler(port), status)) {
    UseLink(o, 0);
    SipObjMonStop(&o->Monitor);
    o->D.Io = nullptr;
    Drop(o);
    return 0;
  }
  return self;
}
