// "MsgBCtrl": bridges from a requester's wish for a bus channel to running transports, and the
// one-shot "MsgBUsersCreator".
//
// A bridge is a control endpoint (kernel-linked to the requester's user endpoint) that owns a link
// client: a TCP or TLS-filter transport that listens or connects. Every usable connection (the
// connecting link itself, or each connection a listening link accepted) gets a ZR_MSGB bus channel
// client whose data path is joined to the connection's. The connection's link client is the owner of
// the channel's MSGB_MNG notices and turns them into MSGBCTRL messages for the requester, and the
// requester's answers back into MSGB_MNG messages for the channel.
//
// Lifetimes: the bridge context is shared by the control endpoint and its link clients and freed
// with the last of them; a bus channel client refers to its connection only while the connection
// lives. Clients are freed by their own destroy, a turn after they were detached.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"

namespace {

constexpr uint32_t kTypeBits = 84;

struct MsgbCtrlCtx {
  KER_T_HANDLE RmHandle;
  uint32_t Requested[3];
  int32_t Pending;
  MsgbCtrlInit Init;
};

struct MsgbBridgeLink;

struct MsgbBridgeCtrl {
  MsgbCtrlCtx* Ctx = nullptr;
  KER_T_HANDLE Thread = 0;  // "MsgBCtrl", the only sender of the request
  std::string UserName;
  KER_T_HANDLE Own = 0, Peer = 0, Owner = 0;
  uint32_t Ref = 0;
  void* ChanDesc = nullptr;  // the ZR_MSGB description field (header and data)
  bool SetUp = false;
  bool DestroyRequested = false;
  KER_T_HANDLE DestroyFrom = 0;  // a destroy request that came before the link to its sender
  MsgbBridgeLink* Link = nullptr;
  std::vector<MsgbBridgeLink*> Accepted;
  int Refs = 1;  // the endpoint and every link client alive
};

// A link client (calloc'd: the stream object frees it with free()).
struct MsgbBridgeLink {
  StrmClient Client;
  StrmClient* Chan;
  int Accepted;
  void* Props;  // KER_MSGB_IE_LL_PROPS_ENV field (header and data)
  KerMess* Creation;
  int DestroyedReported;
  int PropsPending;  // CHAN_LL_PROPS waits for CHAN_CREATED
  MsgbBridgeCtrl* Bridge;
  // The channel's notices that came before its client knew the channel's transport (one reference
  // each): the channel announces itself from its open, which can overtake the link to its client.
  std::vector<KerMess*>* Early;
};

void BridgeRelease(MsgbBridgeCtrl* b) {
  if (--b->Refs > 0) return;
  KerIeFree(b->ChanDesc);
  delete b;
}

MsgbBridgeLink* LinkOf(StrmClient* c) {
  return reinterpret_cast<MsgbBridgeLink*>(c);
}

// ---- reports to the requester ----

void SendLlStatus(MsgbBridgeCtrl* b, StrmClient* c, int32_t status, bool withResult) {
  CDRI3_S_TRACE_RESULT* result = nullptr;
  void* env = withResult ? StrmClientGetResult(c, &result) : nullptr;
  if (env && result && result->Id != 0) {
    KerMess* error = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_LL_ERROR, 128);
    KerMessAddIeCopy(&error, env);
    KerMessSendFrom(error, b->Owner, b->Peer);
  } else {
    env = nullptr;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_BRIDGE_LL_STATUS, 160);
  KerMessAddIe(&m, &b->Ref, MSGBCTRL_IE_REF, 4);
  KerMessAddIe(&m, &status, MSGBCTRL_IE_LL_STATUS, 4);
  if (env) KerMessAddIeCopy(&m, env);
  KerMessSendFrom(m, b->Owner, b->Peer);
}

// A MSGB_MNG notice (or the kept creation record) turned into an MSGBCTRL message to the owner.
void ForwardNotice(MsgbBridgeLink* l, KerMess* m, uint16_t group, uint16_t id, bool withProps) {
  MsgbBridgeCtrl* b = l->Bridge;
  KerMess* out = KerMessCopy(m);
  out->Group = group;
  out->Id = id;
  KerMessAddIe(&out, &b->Ref, MSGBCTRL_IE_REF, 4);
  if (withProps && l->Props) KerMessAddIeCopy(&out, l->Props);
  KerMessSendFrom(out, b->Owner, l->Client.Obj.Handle);
}

void ReportDestroyedOnce(MsgbBridgeLink* l, KerMess* m) {
  if (l->DestroyedReported || !l->Creation) return;
  l->DestroyedReported = 1;
  ForwardNotice(l, m ? m : l->Creation, KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_CHAN_DESTROYED, false);
}

void SendLlProps(MsgbBridgeLink* l) {
  l->PropsPending = 0;
  KerMess* out = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_CHAN_LL_PROPS, 256);
  KerMessAddIe(&out, &l->Bridge->Ref, MSGBCTRL_IE_REF, 4);
  KerMessAddIeCopy(&out, l->Props);
  KerMessSendFrom(out, l->Bridge->Owner, l->Client.Obj.Handle);
}

// ---- the bus channel of a connection ----

// A channel says little before its client knows it (its creation, its peer's first data).
constexpr size_t kEarlyMax = 16;

void DropEarly(MsgbBridgeLink* l) {
  if (!l->Early) return;
  for (KerMess* m : *l->Early) KerMessRelease(m);
  delete l->Early;
  l->Early = nullptr;
}

// The connection's channel goes; its end is reported now, since its notices no longer reach us.
void DetachChan(MsgbBridgeLink* l) {
  StrmClient* chan = l->Chan;
  if (!chan) return;
  ReportDestroyedOnce(l, nullptr);
  DropEarly(l);
  l->PropsPending = 0;
  l->Chan = nullptr;
  chan->Obj.Owner = nullptr;
  StrmClientLinkWalk(&chan->Obj, StrmClientLinkDetachFrom, nullptr);
  StrmClientDetach(chan);
}

void DescFromDescription(StrmClientDesc* d, void* description) {
  if (auto* t = static_cast<CDRI_S_TRACE_DESC*>(StrmIeFindChildSized(description, CDRI3_IE_TRACE_DESC, 16)))
    d->Obj.TraceDesc = *t;
  if (auto* it = static_cast<CDRI3_S_ITERATE_DESC*>(StrmIeFindChildSized(description, CDRI3_IE_ITERATE_DESC, 12))) {
    d->AllocAttempts = uint32_t(it->AllocAttempts);
    d->OpenAttempts = uint32_t(it->OpenAttempts);
    d->Delay = it->Delay;
  }
}

KerMess* TemplateOf(void* description) {
  uint32_t len = KerIeHeader(description)->Len;
  KerMess* t = KerMessAlloc(len + 256);
  std::memcpy(KerMessPayload(t), description, len);
  t->Len = len;
  return t;
}

// The same request with its configuration field last, so that items can be added inside it.
KerMess* TemplateEnvLast(void* description) {
  KerMess* t = KerMessAlloc(KerIeHeader(description)->Len + 256);
  void* env = nullptr;
  for (void* ie = KerIeFirstChild(description); ie; ie = KerIeNextChild(description, ie)) {
    if (KerIeHeader(ie)->Type == CDRI3_IE_CONFIG_ENV)
      env = ie;
    else
      KerMessAddIeCopy(&t, ie);
  }
  if (env) KerMessAddIeCopy(&t, env);
  return t;
}

// The peer's host as the connection knows it, for the channel login's back-off.
std::string PeerHostOf(MsgbBridgeLink* l) {
  if (auto* tcp = static_cast<CDRI3_S_NET_TCP_PROPS*>(StrmClientFindProp(&l->Client, CDRI3_IE_NET_TCP_PROPS))) {
    char text[NET_ADDR_TEXT_SIZE];
    if (NetAddrToText(&tcp->DstAddr.Ip, text, sizeof text)) return text;
  }
  if (void* env = StrmReqFindConfigEnv(&l->Client.Template)) {
    KerStrSlice url{};
    if (KerIeFindChildStr(env, CDRI3_IE_NET_CONNECT_URL_ADDR, &url)) return std::string(url.ptr, url.len);
  }
  return {};
}

struct ClassTables {
  StrmClientOps TcpListen, TcpConnect, TcpAccepted, TlsConnect, Chan;
  StrmClientTlsFltOps TlsListen, TlsAccepted;
};
ClassTables g_tables;
std::atomic<uint32_t> g_tablesOnce{0};

void StartChan(MsgbBridgeLink* l) {
  MsgbBridgeCtrl* b = l->Bridge;
  if (!l->Accepted) SendLlStatus(b, &l->Client, MSGBCTRL_E_LL_STATUS_ACTIVE, false);
  DetachChan(l);
  if (!b->ChanDesc) return;
  auto* chan = static_cast<StrmClient*>(calloc(1, sizeof(StrmClient)));
  StrmClientDesc d;
  StrmClientDescInit(&d, l, &g_tables.Chan, b->Ctx->RmHandle);
  DescFromDescription(&d, b->ChanDesc);
  d.Obj.Flags |= STRM_OBJ_F_FREE;
  StrmClientInit(chan, &d);
  KerMess* t = TemplateEnvLast(b->ChanDesc);
  if (void* env = StrmReqFindConfigEnv(&t)) {
    if (auto* owner = static_cast<KER_T_HANDLE*>(StrmIeFindChildSized(env, CDRI3_IE_MSGB_CONFIG_OWNER, 4)))
      *owner = KerGetCurrentHandle();
    if (auto* core = static_cast<KER_MSGB_CORE_S_CHAN_CONFIG_XML*>(
            StrmIeFindChildSized(env, CDRI3_IE_MSGB_CONFIG_CORE, sizeof(KER_MSGB_CORE_S_CHAN_CONFIG_XML))))
      core->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_DATA_POLLED;
  }
  std::string host = PeerHostOf(l);
  if (!host.empty()) MsgbPvdReqAddPeerAddress(&t, host.c_str());
  chan->Template = t;
  chan->AllocCount = 0;
  l->Chan = chan;
  auto* entry = static_cast<StrmClientLinkEntry*>(calloc(1, sizeof(StrmClientLinkEntry)));
  StrmClientLinkEntryInit(entry, CDRI_E_MODE_RXTX, &l->Client.Obj, 1, &chan->Obj, 2);
  entry->Flags |= STRM_LINK_OWNED;
  StrmClientLinkAttach(entry);
  StrmClientStart(chan);
}

// ---- class slots ----

StrmClientOps g_defaults;

int LinkBuildRequest(StrmClient* c, KerMess** slot) {
  SendLlStatus(LinkOf(c)->Bridge, c, MSGBCTRL_E_LL_STATUS_ALLOCATING, false);
  return g_defaults.BuildRequest(c, slot);
}

int LinkMayRetry(StrmClient* c) {
  if (!(c->Flags & STRM_CL_RUN) || !StrmClientMayRetry(c)) return 0;
  SendLlStatus(LinkOf(c)->Bridge, c, MSGBCTRL_E_LL_STATUS_RETRY_TIMING, true);
  return 1;
}

int LinkOpened(StrmClient* c) {
  SendLlStatus(LinkOf(c)->Bridge, c, MSGBCTRL_E_LL_STATUS_ALLOCATED, false);
  return 0;
}

int ListenEnabled(StrmClient* c) {
  SendLlStatus(LinkOf(c)->Bridge, c, MSGBCTRL_E_LL_STATUS_ACTIVE, false);
  return 0;
}

int LinkStopped(StrmClient* c) {
  MsgbBridgeLink* l = LinkOf(c);
  MsgbBridgeCtrl* b = l->Bridge;
  if (b->Link == l) b->Link = nullptr;
  SendLlStatus(b, c, MSGBCTRL_E_LL_STATUS_DONE, true);
  // A listener's accepted connections end with it.
  for (MsgbBridgeLink* a : b->Accepted) {
    DetachChan(a);
    StrmClientStop(&a->Client);
  }
  DetachChan(l);
  StrmClientDetach(c);
  if (b->DestroyRequested) KerHandleClose(b->Own);
  return 0;
}

int AcceptedStopped(StrmClient* c) {
  DetachChan(LinkOf(c));
  StrmClientDetach(c);
  return 0;
}

int LinkDestroy(StrmClient* c) {
  MsgbBridgeLink* l = LinkOf(c);
  MsgbBridgeCtrl* b = l->Bridge;
  ReportDestroyedOnce(l, nullptr);
  DropEarly(l);
  if (l->Creation) KerMessRelease(l->Creation);
  l->Creation = nullptr;
  KerIeFree(l->Props);
  l->Props = nullptr;
  DetachChan(l);
  StrmClientLinkWalk(&c->Obj, StrmClientLinkDetachFrom, nullptr);
  if (b->Link == l) b->Link = nullptr;
  if (auto it = std::find(b->Accepted.begin(), b->Accepted.end(), l); it != b->Accepted.end())
    b->Accepted.erase(it);
  BridgeRelease(b);
  return 1;
}

int LinkEnabled(StrmClient* c) {
  StartChan(LinkOf(c));
  return 0;
}

int LinkDisabled(StrmClient* c) {
  DetachChan(LinkOf(c));
  return 0;
}

// Slot 6 of connections and of bus channels: the connection concerned is l.
void BridgeError(MsgbBridgeLink* l, StrmClient* failing) {
  CDRI3_S_TRACE_RESULT* result = nullptr;
  void* env = StrmClientGetResult(failing, &result);
  bool denied = false;
  if (l->Chan) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_CHAN_ERROR_IND, 128);
    if (env) KerMessAddIeCopy(&m, env);
    KerMessSendFrom(m, l->Bridge->Owner, l->Client.Obj.Handle);
    denied = result && result->Type == CDRI_E_TYPE_ZR_MSGB &&
             result->TypeSpecificId == KER_MSGB_CORE_E_ERRORS_LOGIN_DENIED;
    StrmClientStop(l->Chan);
  }
  StrmClient* c = &l->Client;
  if (denied || l->Accepted) {
    StrmClientStop(c);
    return;
  }
  // A connecting link reconnects at once.
  StrmClientClose(c);
  if ((c->Flags & STRM_CL_RUN) && !(c->Flags & STRM_CL_OPEN)) {
    c->Flags |= STRM_CL_OPEN;
    if (c->Flags & STRM_CL_ITERATE) c->Flags |= STRM_CL_REOPEN;
    if (!(c->Flags & STRM_CL_PVD_OPEN)) StrmClientOpen(c);
  }
}

int LinkError(StrmClient* c) {
  BridgeError(LinkOf(c), c);
  return 0;
}

int ChanError(StrmClient* c) {
  if (auto* l = static_cast<MsgbBridgeLink*>(c->Obj.Owner)) BridgeError(l, c);
  return 0;
}

int ChanDestroy(StrmClient* c) {
  auto* l = static_cast<MsgbBridgeLink*>(c->Obj.Owner);
  if (l && l->Chan == c) {
    // A channel that ended on its own (its link dropped) may go before its DESTROY_IND reached
    // us; once it is no longer ours that notice is not taken, so its end is reported here.
    ReportDestroyedOnce(l, nullptr);
    DropEarly(l);
    l->Chan = nullptr;
  }
  return 1;
}

void TakeEarly(MsgbBridgeLink* l);

// The link's properties go to the channel and to the requester.
int ChanEnabled(StrmClient* c) {
  auto* l = static_cast<MsgbBridgeLink*>(c->Obj.Owner);
  if (!l) return 0;
  TakeEarly(l);
  if (void* props = StrmClientFindPropsEnv(&l->Client)) {
    KerIeFree(l->Props);
    l->Props = KerIeDup(props);
    KerIeHeader(l->Props)->Type = KER_MSGB_IE_LL_PROPS_ENV;
  }
  if (!l->Props) return 0;
  KerMess* req = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_LAYER_PROPS_REQ, 256);
  KerMessAddIeCopy(&req, l->Props);
  StrmClientSendToProvider(c, req);
  // The requester hears of the properties after the channel's creation.
  if (l->Creation && !l->DestroyedReported)
    SendLlProps(l);
  else
    l->PropsPending = 1;
  return 0;
}

struct Translation {
  uint16_t From;
  uint16_t To;
};
const Translation kNotices[] = {
    {KER_MESS_ENUM_MSGB_MNG_CONNECT_IND, KER_MESS_ENUM_MSGBCTRL_CHAN_CONNECTED},
    {KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND, KER_MESS_ENUM_MSGBCTRL_CHAN_DISCONNECTED},
    {KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_IND, KER_MESS_ENUM_MSGBCTRL_AUTH_IDENTITY_IND},
    {10, KER_MESS_ENUM_MSGBCTRL_AUTH_PASSWORD_IND},
    {KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_IND, KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_GET_IND},
    {KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_IND,
     KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_IND},
    {KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_IND, KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_IND},
    {KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_IND, KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_IND},
    {21, KER_MESS_ENUM_MSGBCTRL_FW_GET_STORAGE_IND},
    {KER_MESS_ENUM_MSGB_MNG_FW_STORED_IND, KER_MESS_ENUM_MSGBCTRL_FW_STORED_IND},
    {KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_CONF, KER_MESS_ENUM_MSGBCTRL_GET_CORE_ACCESS_RIGHTS_CONF},
    {KER_MESS_ENUM_MSGB_MNG_PEER_INIT_INFO_IND, KER_MESS_ENUM_MSGBCTRL_CHAN_PEER_INIT_INFO_IND},
};
const Translation kAnswers[] = {
    {KER_MESS_ENUM_MSGBCTRL_AUTH_IDENTITY_RESP, KER_MESS_ENUM_MSGB_MNG_AUTH_IDENTITY_RESP},
    {KER_MESS_ENUM_MSGBCTRL_AUTH_PASSWORD_RESP, KER_MESS_ENUM_MSGB_MNG_AUTH_PASSWORD_RESP},
    {KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_GET_RESP, KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_GET_RESP},
    {KER_MESS_ENUM_MSGBCTRL_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP,
     KER_MESS_ENUM_MSGB_MNG_AUTH_REQUIRED_PERMISSIONS_CHECK_RESP},
    {KER_MESS_ENUM_MSGBCTRL_AUTH_UNAUTH_INFO_GET_RESP, KER_MESS_ENUM_MSGB_MNG_AUTH_UNAUTH_INFO_GET_RESP},
    {KER_MESS_ENUM_MSGBCTRL_FW_GET_STORAGE_RESP, 22},
    {KER_MESS_ENUM_MSGBCTRL_FW_GET_FILES_RESP, KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_RESP},
    {KER_MESS_ENUM_MSGBCTRL_GET_CORE_ACCESS_RIGHTS_REQ, KER_MESS_ENUM_MSGB_MNG_GET_CORE_ACCESS_RIGHTS_REQ},
};

// A notice of the connection's own channel.
void ChanNotice(MsgbBridgeLink* l, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_MSGB_MNG_CREATE_IND:
      if (l->Creation) KerMessRelease(l->Creation);
      l->Creation = KerMessCopy(m);
      l->DestroyedReported = 0;
      ForwardNotice(l, m, KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_CHAN_CREATED, false);
      if (l->PropsPending && l->Props) SendLlProps(l);
      return;
    case KER_MESS_ENUM_MSGB_MNG_DESTROY_IND:
      ReportDestroyedOnce(l, m);
      return;
    case KER_MESS_ENUM_MSGB_MNG_AUTH_PEER_UNAUTH_INFO:
      ForwardNotice(l, m, KER_MESS_GROUP_MSGBCTRL, KER_MESS_ENUM_MSGBCTRL_AUTH_PEER_UNAUTH_INFO, true);
      return;
    case KER_MESS_ENUM_MSGB_MNG_TRACE_RECORD:
      ForwardNotice(l, m, KER_MESS_GROUP_MSGBCTRL_TRACE, KER_MESS_ENUM_MSGBCTRL_TRACE_RECORD, false);
      return;
    default:
      for (const Translation& t : kNotices)
        if (t.From == m->Id) ForwardNotice(l, m, KER_MESS_GROUP_MSGBCTRL, t.To, false);
      return;
  }
}

// Once the channel's client knows its transport, the notices that came before are taken in their
// order if they came from that transport, and dropped otherwise.
void TakeEarly(MsgbBridgeLink* l) {
  if (!l->Early || !l->Chan || !l->Chan->Obj.Identity.Handle) return;
  std::vector<KerMess*>* early = l->Early;
  l->Early = nullptr;
  for (KerMess* m : *early) {
    if (l->Chan && m->SrcHandle == l->Chan->Obj.Identity.Handle) ChanNotice(l, m);
    KerMessRelease(m);
  }
  delete early;
}

// Slot 1 of connections: channel notices up, the requester's answers down.
int LinkMessage(StrmClient* c, KerMess* m) {
  MsgbBridgeLink* l = LinkOf(c);
  MsgbBridgeCtrl* b = l->Bridge;
  if (m->Group == KER_MESS_GROUP_MSGB_MNG) {
    // Only the connection's own channel speaks here.
    if (!l->Chan) return 0;
    if (!l->Chan->Obj.Identity.Handle) {
      if (!l->Early) l->Early = new std::vector<KerMess*>();
      if (l->Early->size() >= kEarlyMax) return 0;
      KerMessAddRef(m);
      l->Early->push_back(m);
      return 0;
    }
    TakeEarly(l);
    if (l->Chan && m->SrcHandle == l->Chan->Obj.Identity.Handle) ChanNotice(l, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_MSGBCTRL && m->SrcHandle == b->Owner) {
    for (const Translation& t : kAnswers) {
      if (t.From != m->Id) continue;
      if (!l->Chan || !l->Chan->Obj.Identity.Handle) return 0;  // no channel: dropped
      KerMess* out = KerMessCopy(m);
      out->Group = KER_MESS_GROUP_MSGB_MNG;
      out->Id = t.To;
      KerMessSendFrom(out, l->Chan->Obj.Identity.Handle, KerGetCurrentHandle());
    }
  }
  return 0;
}

MsgbBridgeLink* NewLink(MsgbBridgeCtrl* b, StrmClientDesc* d, int accepted) {
  auto* l = static_cast<MsgbBridgeLink*>(calloc(1, sizeof(MsgbBridgeLink)));
  l->Accepted = accepted;
  l->Bridge = b;
  ++b->Refs;
  d->Obj.Flags |= STRM_OBJ_F_FREE;
  StrmClientInit(&l->Client, d);
  return l;
}

StrmClient* AcceptChild(StrmClient* listener, bool tls) {
  MsgbBridgeLink* parent = LinkOf(listener);
  MsgbBridgeCtrl* b = parent->Bridge;
  StrmClientDesc d;
  StrmClientDescInit(&d, b, tls ? &g_tables.TlsAccepted.Client : &g_tables.TcpAccepted, b->Ctx->RmHandle);
  d.Obj.TraceDesc = listener->Obj.TraceDesc;
  d.AllocAttempts = listener->AllocAttempts;
  d.OpenAttempts = listener->OpenAttempts;
  d.Delay = listener->Delay;
  MsgbBridgeLink* child = NewLink(b, &d, 1);
  if (tls) {
    child->Client.Template = listener->Template ? KerMessCopy(listener->Template) : nullptr;
  } else {
    KerMess* t = nullptr;
    void* env = nullptr;
    StrmReqBuildTcp(&t, &env);  // the builder's defaults are those of an accepted connection
    if (listener->Template) {
      if (auto* trans = static_cast<CDRI3_S_TRANS_CONFIG*>(
              StrmReqFindConfig(&listener->Template, CDRI3_IE_TRANS_CONFIG)))
        if (auto* mine = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmReqFindConfig(&t, CDRI3_IE_TRANS_CONFIG))) *mine = *trans;
    }
    child->Client.Template = t;
  }
  b->Accepted.push_back(child);
  return &child->Client;
}

StrmClient* AcceptTcp(StrmClient* listener, KerMess*) {
  return AcceptChild(listener, false);
}
StrmClient* AcceptTls(StrmClient* listener, KerMess*) {
  return AcceptChild(listener, true);
}

void FillRequesterSide(StrmClientOps* o, bool listening) {
  o->BuildRequest = LinkBuildRequest;
  o->MayRetry = LinkMayRetry;
  o->Opened = LinkOpened;
  o->Stopped = LinkStopped;
  o->Destroy = LinkDestroy;
  if (listening) {
    o->Enabled = ListenEnabled;
  } else {
    o->Message = LinkMessage;
    o->Error = LinkError;
    o->Enabled = LinkEnabled;
    o->Disabled = LinkDisabled;
  }
}

void FillAccepted(StrmClientOps* o) {
  o->Destroy = LinkDestroy;
  o->Message = LinkMessage;
  o->Error = LinkError;
  o->Stopped = AcceptedStopped;
  o->Enabled = LinkEnabled;
  o->Disabled = LinkDisabled;
}

void FillTables(void*) {
  StrmClientOpsDefaults(&g_defaults);
  ClassTables& t = g_tables;
  for (StrmClientOps* o : {&t.TcpListen, &t.TcpConnect, &t.TcpAccepted, &t.TlsConnect, &t.Chan})
    StrmClientOpsDefaults(o);
  StrmClientTlsFltOpsDefaults(&t.TlsListen);
  StrmClientTlsFltOpsDefaults(&t.TlsAccepted);
  t.TlsListen.Client.Control = g_defaults.Control;
  FillRequesterSide(&t.TcpListen, true);
  FillRequesterSide(&t.TlsListen.Client, true);
  FillRequesterSide(&t.TcpConnect, false);
  FillRequesterSide(&t.TlsConnect, false);
  t.TcpListen.AcceptChild = AcceptTcp;
  t.TlsListen.Client.AcceptChild = AcceptTls;
  FillAccepted(&t.TcpAccepted);
  FillAccepted(&t.TlsAccepted.Client);  // Control stays the TLS filter's: every client is let in
  t.Chan.Destroy = ChanDestroy;
  t.Chan.Error = ChanError;
  t.Chan.Enabled = ChanEnabled;
}

// ---- the control endpoint ----

void CreateLink(MsgbBridgeCtrl* b, void* description) {
  auto* type = static_cast<int32_t*>(StrmIeFindChildSized(description, CDRI3_IE_TYPE, 4));
  void* env = KerIeFindChild(description, CDRI3_IE_CONFIG_ENV);
  if (!type || !env) return;
  const StrmClientOps* ops = nullptr;
  bool tls = *type == CDRI_E_TYPE_NET_TLS_FLT;
  if (tls) {
    auto* cfg = static_cast<CDRI3_S_NET_TLS_FLT_CONFIG*>(
        StrmIeFindChildSized(env, CDRI3_IE_NET_TLS_FLT_CONFIG, sizeof(CDRI3_S_NET_TLS_FLT_CONFIG)));
    if (!cfg) return;
    ops = cfg->Server ? &g_tables.TlsListen.Client : &g_tables.TlsConnect;
  } else {
    auto* cfg = static_cast<CDRI3_S_NET_TCP_CONFIG*>(
        StrmIeFindChildSized(env, CDRI3_IE_NET_TCP_CONFIG, sizeof(CDRI3_S_NET_TCP_CONFIG)));
    if (!cfg) return;
    ops = (cfg->Flags & CDRI3_B_NET_TCP_FLAGS_SERVER) ? &g_tables.TcpListen : &g_tables.TcpConnect;
  }
  StrmClientDesc d;
  StrmClientDescInit(&d, b, ops, b->Ctx->RmHandle);
  DescFromDescription(&d, description);
  MsgbBridgeLink* l = NewLink(b, &d, 0);
  l->Client.Template = TemplateOf(description);
  b->Link = l;
  StrmClientStart(&l->Client);
}

void SetUpBridge(MsgbBridgeCtrl* b, KerMess* m) {
  b->SetUp = true;
  b->Own = KerGetCurrentHandle();
  std::memcpy(&b->Owner, KerMessFindIe(m, MSGBCTRL_IE_OWNER), 4);
  std::memcpy(&b->Ref, KerMessFindIe(m, MSGBCTRL_IE_REF), 4);
  void* link = nullptr;
  for (void* ie = KerMessFindIe(m, CDRI3_IE_CONFIG_DESC_ENV); ie;
       ie = KerMessFindNextIe(m, ie, CDRI3_IE_CONFIG_DESC_ENV)) {
    auto* type = static_cast<int32_t*>(StrmIeFindChildSized(ie, CDRI3_IE_TYPE, 4));
    if (!type) continue;
    if (*type == CDRI_E_TYPE_ZR_MSGB) {
      KerIeCloneReplace(&b->ChanDesc, ie);
    } else if (*type == CDRI_E_TYPE_NET_TCP || *type == CDRI_E_TYPE_NET_TLS_FLT) {
      link = ie;  // the last one wins
    }
  }
  if (link) CreateLink(b, link);
}

// The first destroy request of the user endpoint: the link client stops, or the bridge ends now.
void Destroy(MsgbBridgeCtrl* b) {
  b->DestroyRequested = true;
  if (b->Link)
    StrmClientStop(&b->Link->Client);
  else
    KerHandleClose(b->Own ? b->Own : KerGetCurrentHandle());
}

void CtrlDestroy(void* context) {
  BridgeRelease(static_cast<MsgbBridgeCtrl*>(context));
}

int CtrlMessage(void* context, KerMess* m) {
  auto* b = static_cast<MsgbBridgeCtrl*>(context);
  if (m->Group != KER_MESS_GROUP_MSGBCTRL) return 0;
  if (m->Id == KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ && !b->SetUp && m->SrcHandle == b->Thread) {
    SetUpBridge(b, m);
  } else if (m->Id == KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ && !b->DestroyRequested) {
    if (m->SrcHandle == b->Peer && b->Peer)
      Destroy(b);
    else if (!b->Peer)
      b->DestroyFrom = m->SrcHandle;  // the link to the user endpoint is not up here yet
  }
  return 0;
}

int CtrlLinkUp(void* context, const KerLinkInfo* info, void**) {
  auto* b = static_cast<MsgbBridgeCtrl*>(context);
  b->Peer = info->Peer;
  if (b->DestroyFrom && b->DestroyFrom == b->Peer && !b->DestroyRequested) Destroy(b);
  return 0;
}

void CtrlLinkDown(void* context, KER_T_HANDLE, int32_t, void*) {
  auto* b = static_cast<MsgbBridgeCtrl*>(context);
  // The bridge ends with its user endpoint; the link's stop closes the endpoint.
  if (b->Link && !b->DestroyRequested) {
    b->DestroyRequested = true;
    StrmClientStop(&b->Link->Client);
  } else if (!b->Link) {
    KerHandleClose(KerGetCurrentHandle());
  }
}

// ---- the thread ----

bool RequestComplete(KerMess* m) {
  if (!StrmMessFindSized(m, MSGBCTRL_IE_OWNER, 4) || !StrmMessFindSized(m, MSGBCTRL_IE_REF, 4)) return false;
  for (void* ie = KerMessFindIe(m, CDRI3_IE_CONFIG_DESC_ENV); ie;
       ie = KerMessFindNextIe(m, ie, CDRI3_IE_CONFIG_DESC_ENV)) {
    auto* type = static_cast<int32_t*>(StrmIeFindChildSized(ie, CDRI3_IE_TYPE, 4));
    if (type && *type == CDRI_E_TYPE_ZR_MSGB) return true;
  }
  return false;
}

// A scheduled object of the current thread, or 0.
KER_T_HANDLE NewEndpoint(const char* name, const KerSchedObjectOps& ops, void* context) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name;
  d.Owner = KER_OWNER_CURRENT;
  d.Ops = ops;
  d.Context = context;
  return KerSchedObjectCreate(&d);
}

void CreateBridge(MsgbCtrlCtx* ctx, KerMess* m) {
  if (!RequestComplete(m)) {
    KerLogText(1, "MsgBCtrl: a bridge request without owner, reference or channel description is refused\n");
    return;
  }
  auto* b = new MsgbBridgeCtrl();
  b->Ctx = ctx;
  b->Thread = KerGetCurrentHandle();
  // The user endpoint is known from its request: reports made before the link is up name it too.
  b->Peer = m->SrcHandle;
  KerStrSlice name{};
  if (KerMessFindStr(m, MSGBCTRL_IE_USER_NAME, &name)) b->UserName.assign(name.ptr, name.len);
  char text[64];
  if (b->UserName.empty())
    KerStrCopy(text, "MB-Ctrl", sizeof text);
  else
    std::snprintf(text, sizeof text, "MB-Ctrl[%s]", b->UserName.c_str());
  KER_T_HANDLE endpoint = NewEndpoint(text, {CtrlDestroy, CtrlMessage, CtrlLinkUp, CtrlLinkDown}, b);
  if (!endpoint) {
    delete b;
    return;
  }
  KerLinkEnd a, user;
  KerLinkEndInit(&a, endpoint);
  KerLinkEndInit(&user, m->SrcHandle);
  if (!KerLinkCreate(&a, &user, nullptr)) {
    KerHandleClose(endpoint);
    return;
  }
  KerMessAddRef(m);
  KerMessSendFrom(m, endpoint, KerGetCurrentHandle());
}

void AskForTypes(MsgbCtrlCtx* ctx) {
  ctx->RmHandle = KerPortHandle(0);
  std::memset(ctx->Requested, 0, sizeof ctx->Requested);
  for (uint32_t type = 0; type < kTypeBits; ++type) {
    if (!(ctx->Init.Types[type / 32] & (1u << (type % 32)))) continue;
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, 32);
    int32_t t = int32_t(type);
    KerMessAddIe(&m, &t, CDRI3_IE_TYPE, 4);
    KerMessAddThreadHandleIe(&m, 0);
    m->Flags |= KER_MESS_F_THREAD_HANDLE_IE;
    ctx->Requested[type / 32] |= 1u << (type % 32);
    ++ctx->Pending;
    KerMessSendFrom(m, ctx->RmHandle, KerGetCurrentHandle());
  }
}

void OnResources(MsgbCtrlCtx* ctx, KerMess* m) {
  for (void* env = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV); env; env = KerMessFindNextIe(m, env, CDRI3_IE_RESOURCE_ENV)) {
    auto* type = static_cast<int32_t*>(StrmIeFindChildSized(env, CDRI3_IE_TYPE, 4));
    if (!type || *type < 0 || uint32_t(*type) >= kTypeBits) continue;
    uint32_t bit = 1u << (uint32_t(*type) % 32);
    uint32_t& word = ctx->Requested[uint32_t(*type) / 32];
    if (!(word & bit)) continue;
    word &= ~bit;
    if (--ctx->Pending == 0) KerSetReady(1);
  }
}

uint32_t CtxSize() {
  return sizeof(MsgbCtrlCtx);
}

void CtrlCreate(void* context, void* init) {
  KerOnceInit(&g_tablesOnce, FillTables, nullptr);
  auto* ctx = static_cast<MsgbCtrlCtx*>(context);
  std::memset(ctx, 0, sizeof *ctx);
  if (init) std::memcpy(&ctx->Init, init, sizeof ctx->Init);
  KerServeTypeId(KER_THREAD_TYPE_MSGBCTRL, 0);
  KerPortsCreate(1, 0);
  KerPortBind(0, KER_THREAD_TYPE_RM);
}

int CtrlHandler(void* context, KerMess* m) {
  auto* ctx = static_cast<MsgbCtrlCtx*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) AskForTypes(ctx);
      return KerSystemMessDefault(m);
    case KER_MESS_GROUP_CDRI3_RM:
      if (m->Id == KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND && StrmMessCheck(m)) OnResources(ctx, m);
      return 0;
    case KER_MESS_GROUP_MSGBCTRL:
      if (m->Id == KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATE_REQ) CreateBridge(ctx, m);
      return 0;
    default:
      return 0;
  }
}

void CtrlThreadDestroy(void*) {}

// ---- "MsgBUsersCreator" ----

int CreatorHandler(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  int done = m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY;
  return KerSystemMessDefault(m) | done;
}

void CreatorCreate(void*, void*) {
  KerPortsCreate(1, 1);
  KerPortBind(0, KER_THREAD_TYPE_MSGBCTRL);
}

uint32_t NoContext() {
  return 0;
}

// ---- the user endpoint ----

struct MsgbBridgeUsr {
  bool DestroyRequested = false;
  KER_T_HANDLE Owner = 0, Peer = 0;
  uint32_t Ref = 0;
};

void UsrDestroy(void* context) {
  delete static_cast<MsgbBridgeUsr*>(context);
}

void UsrSend(MsgbBridgeUsr* u, uint16_t id, KER_T_HANDLE to) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBCTRL, id, 16);
  if (id != KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ) KerMessAddIe(&m, &u->Ref, MSGBCTRL_IE_REF, 4);
  KerMessSendFrom(m, to, KerGetCurrentHandle());
}

int UsrMessage(void* context, KerMess* m) {
  auto* u = static_cast<MsgbBridgeUsr*>(context);
  if (m->Group == KER_MESS_GROUP_MSGBCTRL && m->Id == KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ &&
      m->SrcHandle == u->Owner && !u->DestroyRequested) {
    u->DestroyRequested = true;
    if (u->Peer) UsrSend(u, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ, u->Peer);
  }
  return 0;
}

int UsrLinkUp(void* context, const KerLinkInfo* info, void**) {
  auto* u = static_cast<MsgbBridgeUsr*>(context);
  u->Peer = info->Peer;
  UsrSend(u, KER_MESS_ENUM_MSGBCTRL_BRIDGE_CREATED, u->Owner);
  if (u->DestroyRequested) UsrSend(u, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROY_REQ, u->Peer);
  return 0;
}

void UsrLinkDown(void* context, KER_T_HANDLE, int32_t, void*) {
  auto* u = static_cast<MsgbBridgeUsr*>(context);
  UsrSend(u, KER_MESS_ENUM_MSGBCTRL_BRIDGE_DESTROYED, u->Owner);
  // Nothing reaches the endpoint after its bridge: it goes now instead of staying behind.
  KerHandleClose(KerGetCurrentHandle());
}

}  // namespace

MsgbCtrlInit MsgbCtrlDefaultInit() {
  MsgbCtrlInit init{};
  for (int32_t type : {CDRI_E_TYPE_ZR_MSGB, CDRI_E_TYPE_NET_TCP, CDRI_E_TYPE_NET_TLS_FLT})
    init.Types[type / 32] |= 1u << (type % 32);
  return init;
}

void MsgbCtrlThreadDesc(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = CtrlCreate;
  desc->Handler = CtrlHandler;
  desc->Destroy = CtrlThreadDestroy;
  desc->ContextSize = CtxSize;
  desc->Name = "MsgBCtrl";
}

void MsgbUsersCreatorThreadDesc(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = CreatorCreate;
  desc->Handler = CreatorHandler;
  desc->ContextSize = NoContext;
  desc->Name = "MsgBUsersCreator";
}

KER_T_HANDLE MsgbBridgeUserCreate(const char* name, KER_T_HANDLE owner, uint32_t reference) {
  auto* u = new MsgbBridgeUsr();
  u->Owner = owner;
  u->Ref = reference;
  char text[64];
  std::snprintf(text, sizeof text, "MB-Usr[%s]", name);
  KER_T_HANDLE h = NewEndpoint(text, {UsrDestroy, UsrMessage, UsrLinkUp, UsrLinkDown}, u);
  if (!h) delete u;
  return h;
}
