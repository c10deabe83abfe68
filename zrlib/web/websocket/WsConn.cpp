// The "WebSocket" thread and its NET_WEB_SOCKET transports (see WsConn.h).
//
// A WsConn is a two-path object: the primary path carries the user's data, the secondary path the
// bytes of the network client (NET_TCP or NET_TLS_FLT) linked to it. The handshake request goes out
// when both halves of the network path are active; the user's path is activated when a valid 101
// arrives, and bytes that came behind the 101 go to the frame decoder.
#include "zrlib/web/websocket/WsConn.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/web/websocket/WsFrame.h"

namespace {

enum : int32_t { kPortRm = 0, kPortUnbound = 1, kPortNet = 2 };
enum : uint32_t { kIdle, kLookup, kOpening, kOpened, kEnabling, kEnabled, kFailed };
enum : uint32_t { kNoTunnel, kTunnelAsked, kTunnelUp };
// The TLS filter's MinProtocol for TLS 1.2; the bytes a user's message costs beyond the path's own
// per-packet overhead.
constexpr int32_t kTlsMinProtocol12 = CDRI3_E_NET_TLS_FLT_PROTOCOL_TLS_V1_2;
constexpr uint32_t kUserOverhead = 12;

std::atomic<int32_t> g_trustedCaList{-1};
std::atomic<int32_t> g_liveConnections{0};

struct WsCtx {
  KER_T_HANDLE NetService;  // answers the outbound proxy look-ups
  StrmRegistry Registry;
  StrmProvider Provider;
  int Ready;
  StrmDualClassOps ConnOps;
  StrmClientOps NetOps;
};

// The C++ part of a connection (the object itself is zeroed memory of the stream layer).
struct WsConnData {
  HttpMsgParser Parser{};
  WsFrameState Ws{};
  std::string Host, Target;  // target: path and query
  int32_t Port = 0;
  int32_t Transport = 0;  // CDRI_E_TYPE_NET_TCP or CDRI_E_TYPE_NET_TLS_FLT
  int32_t KeepAliveMs = -1;
  std::string Url;        // as the user gave it, for the proxy look-up
  std::string ProxyHost;  // set when the connection goes through a proxy's CONNECT tunnel
  int32_t ProxyPort = 0;
  uint32_t Tunnel = kNoTunnel;
  // The user's TCP configuration: it replaces ours in the network request. With SERVER the
  // transport listens, and each connection it accepts becomes a child transport of its own.
  CDRI3_S_NET_TCP_CONFIG UserTcp{};
  bool HasUserTcp = false;
  bool Server = false;
  bool Accepted = false;
  KerMess* OpenInd = nullptr;       // an accepted connection's open indication until it is taken
  StrmClient* Listener = nullptr;   // the server's network client that offered it
  // Network input since the handshake: bytes fed to the decoder, payload delivered to the user and
  // not yet consumed by it, bytes acknowledged to the network side.
  uint64_t Fed = 0, Held = 0, Acked = 0;
};

struct WsConn : StrmDualPvdTransObj {
  WsCtx* Ctx;
  WsConnData* D;
  StrmClient Net;
  int NetInited;
  StrmClientLinkEntry Entry;
  uint32_t State;
  int OwnTransport;
  int NetRxActive, NetTxActive, HandshakeSent;
  int OverheadAdded;  // the user-side path's per-packet overhead holds our 12 bytes
};

WsConn* ConnOfObj(StrmObj* o) {
  return reinterpret_cast<WsConn*>(o);
}
WsConn* ConnOfTrans(StrmPvdTrans* t) {
  return ConnOfObj(t->Object);
}
WsConn* ConnOfPath(StrmDataPath* p) {
  return reinterpret_cast<WsConn*>(StrmDualOf(p));
}
WsConn* ConnOfNet(StrmClient* c) {
  return static_cast<WsConn*>(c->Obj.Owner);
}

bool Open(WsConn* k) {
  return (k->D->Ws.Flags & WS_F_OPEN) != 0;
}

void RunError(WsConn* k) {
  StrmPvdTransReportError(&k->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_NET_WEB_SOCKET, -1);
}

// ---- parsing the open request ----

bool ReadRequest(KerMess** request, WsConnData* d, int* own) {
  void* env = StrmReqFindConfigEnv(request);
  KerStrSlice url{};
  if (!env || !KerIeFindChildStr(env, CDRI3_IE_NET_CONNECT_URL_ADDR, &url) || url.len == 0) return false;
  auto* config = static_cast<CDRI3_S_NET_WEB_SOCKET_CONFIG*>(
      StrmIeFindChildSized(env, CDRI3_IE_NET_WEB_SOCKET_CONFIG, sizeof(CDRI3_S_NET_WEB_SOCKET_CONFIG)));
  if (!config) return false;
  std::string text(url.ptr, url.len);
  d->Url = text;
  HttpUri uri;
  HttpUriParse(text.c_str(), int32_t(text.size()), &uri);
  if (uri.Host.len == 0) return false;
  bool tls = StrmReqFindConfig(request, CDRI3_IE_NET_TLS_CONFIG) != nullptr;
  if (!tls) {
    if (uri.Scheme == HTTP_E_MSG_URI_SCHEME_WSS)
      tls = true;
    else if (uri.Scheme != HTTP_E_MSG_URI_SCHEME_WS && !StrmReqFindConfig(request, CDRI3_IE_NET_TCP_CONFIG))
      return false;
  }
  d->Transport = tls ? CDRI_E_TYPE_NET_TLS_FLT : CDRI_E_TYPE_NET_TCP;
  d->Port = uri.Addr.Port ? int32_t(uri.Addr.Port) : (tls ? 443 : 80);
  d->Host.assign(uri.Host.ptr, uri.Host.len);
  d->Target.assign(uri.Path.len ? std::string(uri.Path.ptr, uri.Path.len) : std::string("/"));
  if (uri.Query.ptr) d->Target += "?" + std::string(uri.Query.ptr, uri.Query.len);
  d->KeepAliveMs = config->KeepAliveInterval;
  *own = (config->Flags & CDRI3_B_NET_WEB_SOCKET_CONFIG_FLAGS_ALLOC_TRANSPORT) != 0;
  if (auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(
          StrmIeFindChildSized(env, CDRI3_IE_NET_TCP_CONFIG, sizeof(CDRI3_S_NET_TCP_CONFIG)))) {
    d->Server = (tcp->Flags & CDRI3_B_NET_TCP_FLAGS_SERVER) != 0;
    d->UserTcp = *tcp;
    // A TLS client's filter opens its own TCP client; a TLS server listens with the user's port,
    // bind address and number of clients.
    d->HasUserTcp = !tls || d->Server;
  }
  return true;
}

// ---- the handshake ----

void SendHandshake(WsConn* k) {
  WsConnData* d = k->D;
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
  HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_GET, d->Target.c_str(), int32_t(d->Target.size()));
  int32_t transport = d->Transport == CDRI_E_TYPE_NET_TLS_FLT ? HTTP_CDRI_NET_TLS_FLT : HTTP_CDRI_NET_TCP;
  HttpMsgBuilderHost(&b, HttpPortIfNotDefault(transport, d->Port), d->Host.c_str(), int32_t(d->Host.size()));
  WsAddClientUpgrade(&d->Ws, &b);
  HttpMsgBuilderEndHeaders(&b);
  KerMess* m = HttpMsgBuilderFinish(&b);
  d->Ws.OwnBytes += StrmDataMessLen(m);
  StrmDataPathRxSend(&k->Secondary, m, STRM_TRACE_NONE);
  k->HandshakeSent = 1;
}

// An accepted connection's answer to a valid upgrade request: 101 with the accept value.
void AnswerUpgrade(WsConn* k) {
  WsConnData* d = k->D;
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(512), 0);
  HttpMsgBuilderStatusLine(&b, HttpStatusFromCode(101), nullptr, 0);
  WsAddServerUpgrade(&d->Ws, &b);
  HttpMsgBuilderEndHeaders(&b);
  KerMess* m = HttpMsgBuilderFinish(&b);
  d->Ws.OwnBytes += StrmDataMessLen(m);
  StrmDataPathRxSend(&k->Secondary, m, STRM_TRACE_NONE);
}

// Frames go out on the network-side path; with this sink the decoder leaves acknowledging to us.
void SendFrame(void* user, KerMess* frame) {
  StrmDataPathRxSend(&static_cast<WsConn*>(user)->Secondary, frame, STRM_TRACE_NONE);
}

// Acknowledges to the network side the bytes the decoder took, less the payload the user still
// holds: a message being gathered is paid as it comes (it may be larger than the receive window),
// delivered messages once the user consumed them, so what the network may send beyond that stays
// within the window.
void PayNet(WsConn* k) {
  WsConnData* d = k->D;
  WsTakePendingHeader(&d->Ws);  // counted in the bytes taken
  uint64_t taken = d->Fed - (d->Ws.In.size() - d->Ws.InPos);
  uint64_t due = taken - std::min(taken, d->Held);
  if (due > d->Acked) {
    StrmDataPathTxAckSend(&k->Secondary, int32_t(due - d->Acked));
    d->Acked = due;
  }
}

void Opened(WsConn* k) {
  WsConnData* d = k->D;
  d->Fed = d->Held = d->Acked = 0;
  if (d->KeepAliveMs > 0)
    WsSetKeepAlive(&d->Ws, d->KeepAliveMs, KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_SOCKET_TIMEOUT_IND, 0),
                   k->Trans.Identity.Handle);
  StrmDataPathTxActivate(&k->Primary);
  StrmDataPathRxActivate(&k->Primary);
}

void Deliver(WsConn* k) {
  WsConnData* d = k->D;
  for (;;) {
    KerMess* out = nullptr;
    int32_t r = WsDecode(&d->Ws, &out);
    if (out) {
      d->Held += StrmDataMessLen(out);
      StrmDataPathRxSend(&k->Primary, out, STRM_TRACE_NONE);
      continue;
    }
    PayNet(k);
    if (r == WS_OP_CLOSE) StrmDataPathRxEmptyReq(&k->Primary, 0);
    if (r == WS_DECODE_ERROR) RunError(k);
    return;
  }
}

// Network bytes before the handshake completed: the parser reads the 101; what follows it in the
// same bytes is the first frames.
// The proxy's answer to CONNECT: 2xx opens the tunnel and the handshake goes through it.
bool TunnelBytes(WsConn* k, const std::string& bytes) {
  WsConnData* d = k->D;
  HttpMsgParserInput(&d->Parser, bytes.data(), uint32_t(bytes.size()));
  KerMess* head = nullptr;
  int32_t ev = HttpMsgParserPull(&d->Parser, &head, nullptr);
  if (ev == HTTP_PARSER_EV_NONE) return true;
  HTTP_S_MSG_STATUS status{};
  bool ok = head && HttpMsgGetStatus(head, &status) && status.Code >= 200 && status.Code <= 299;
  if (head) KerMessRelease(head);
  HttpMsgParserFlush(&d->Parser);
  if (!ok) return false;
  d->Tunnel = kTunnelUp;
  SendHandshake(k);
  return true;
}

void HandshakeBytes(WsConn* k, KerMess* m) {
  WsConnData* d = k->D;
  uint32_t n = StrmDataMessLen(m);
  std::string bytes(n, '\0');
  StrmDataPeek(m, bytes.data(), n);
  if (d->Tunnel == kTunnelAsked) {
    StrmDataPathTxAckSend(&k->Secondary, int32_t(n));
    if (!TunnelBytes(k, bytes)) RunError(k);
    return;
  }
  HttpMsgParserInput(&d->Parser, bytes.data(), n);
  for (;;) {
    KerMess* head = nullptr;
    int32_t ev = HttpMsgParserPull(&d->Parser, &head, nullptr);
    if (ev == HTTP_PARSER_EV_NONE) break;
    bool ok = false;
    if (head && (ev == HTTP_PARSER_EV_HEAD || ev == HTTP_PARSER_EV_MESSAGE)) {
      int32_t result = 0;
      if (void* ie = KerMessFindIe(head, HTTP_IE_MSG_PARSER_DESC); ie && KerIeHeader(ie)->Len >= 4)
        memcpy(&result, ie, 4);
      ok = result == 0 && (d->Accepted ? WsCheckUpgradeRequest(&d->Ws, head) : WsCheckUpgradeResponse(&d->Ws, head));
    }
    if (head) KerMessRelease(head);
    if (!ok) {
      StrmDataPathTxAckSend(&k->Secondary, int32_t(n));
      RunError(k);
      return;
    }
    // The parser stops at the end of the head: the rest belongs to the frames.
    uint32_t used = d->Parser.InPos;
    StrmDataPathTxAckSend(&k->Secondary, int32_t(used));
    HttpMsgParserFlush(&d->Parser);
    if (d->Accepted) AnswerUpgrade(k);
    Opened(k);
    if (used < n) {
      d->Fed += n - used;
      WsInputBytes(&d->Ws, bytes.data() + used, n - used);
      Deliver(k);
    }
    return;
  }
  StrmDataPathTxAckSend(&k->Secondary, int32_t(n));
}

// ---- network-side path ----

void SendConnect(WsConn* k) {
  WsConnData* d = k->D;
  std::string authority = (d->Host.find(':') != std::string::npos ? "[" + d->Host + "]" : d->Host) + ":" +
                          std::to_string(d->Port);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(512), 0);
  HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_CONNECT, authority.c_str(), int32_t(authority.size()));
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_HOST, authority.c_str(), int32_t(authority.size()));
  HttpMsgBuilderEndHeaders(&b);
  KerMess* m = HttpMsgBuilderFinish(&b);
  d->Ws.OwnBytes += StrmDataMessLen(m);
  HttpMsgParserExpectNoBody(&d->Parser);
  d->Tunnel = kTunnelAsked;
  StrmDataPathRxSend(&k->Secondary, m, STRM_TRACE_NONE);
  k->HandshakeSent = 1;
}

int NetPathActive(StrmDataPath* p, bool rx) {
  WsConn* k = ConnOfPath(p);
  (rx ? k->NetRxActive : k->NetTxActive) = 1;
  if (!k->OwnTransport || k->D->Server || k->D->Accepted || !k->NetRxActive || !k->NetTxActive || k->HandshakeSent)
    return 0;
  if (!k->D->ProxyHost.empty())
    SendConnect(k);
  else
    SendHandshake(k);
  return 0;
}
int NetRxActive(StrmDataPath* p) {
  return NetPathActive(p, true);
}
int NetTxActive(StrmDataPath* p) {
  return NetPathActive(p, false);
}
int NetRxInactive(StrmDataPath* p) {
  ConnOfPath(p)->NetRxActive = 0;
  return 0;
}
int NetTxInactive(StrmDataPath* p) {
  ConnOfPath(p)->NetTxActive = 0;
  return 0;
}

int NetData(StrmDataPath* p, KerMess* m) {
  WsConn* k = ConnOfPath(p);
  if (!Open(k)) {
    HandshakeBytes(k, m);
    return 0;
  }
  k->D->Fed += StrmDataMessLen(m);
  KerMessAddRef(m);
  WsInput(&k->D->Ws, m);
  Deliver(k);
  return 0;
}

// Credit from the network pays the own bytes first; the rest was the user's payload.
int NetCredit(StrmDataPath* p, uint32_t credited) {
  WsConn* k = ConnOfPath(p);
  uint32_t rest = WsPayOwnBytes(&k->D->Ws, credited);
  if (Open(k) && rest) StrmDataPathTxAckSend(&k->Primary, int32_t(rest));
  return 0;
}

// ---- user-side path ----

int UserCredit(StrmDataPath* p, uint32_t credited) {
  WsConn* k = ConnOfPath(p);
  if (!Open(k)) return 0;
  k->D->Held -= std::min<uint64_t>(k->D->Held, credited);
  PayNet(k);
  return 0;
}

int UserData(StrmDataPath* p, KerMess* m) {
  WsConn* k = ConnOfPath(p);
  KerMessAddRef(m);
  WsEncode(&k->D->Ws, m);
  return 0;
}

// The user ended its data: the closing handshake.
int UserEmpty(StrmDataPath* p, int) {
  WsConn* k = ConnOfPath(p);
  WsFrameState* ws = &k->D->Ws;
  if ((ws->Flags & WS_F_OPEN) && !(ws->Flags & WS_F_CLOSE_SENT)) WsSendControl(ws, WS_OP_CLOSE);
  if (ws->Flags & WS_F_CLOSE_RECEIVED) ws->Flags &= ~WS_F_OPEN;
  return 1;
}

// The user-side receiving half announces its settings: every message the user sends costs a
// frame header on the network side, beyond the path's own overhead. Added once, however often the
// half is activated again.
int UserTxBuildActivate(StrmDataPath* p, KerMess**) {
  WsConn* k = ConnOfPath(p);
  if (k->OverheadAdded) return 0;
  CDRI3_S_TX_DATA_PATH_CONFIG c;
  StrmDataPathTxPathConfigGet(p, &c);
  c.Overhead += kUserOverhead;
  StrmDataPathTxPathConfigSet(p, &c);
  k->OverheadAdded = 1;
  return 0;
}

// ---- object slots ----

int ConnConfigure(StrmObj* o, KerMess** request) {
  WsConn* k = ConnOfObj(o);
  StrmPvdTransObjConfigureDual(o, request);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(
      *request ? StrmReqFindConfigEnv(request) : nullptr, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  if (c) StrmDataPathTxWindowSet(&k->Primary, c->TxMaxPacketSize, c->TxWindow);
  if (k->NetInited && !k->D->Server) StrmClientLinkAttach(&k->Entry);
  return 0;
}

// The user's path opens only with the handshake; the network path at once.
int ConnObjEnable(StrmObj* o) {
  WsConn* k = ConnOfObj(o);
  StrmDataPathTxEnable(&k->Primary);
  StrmDataPathRxEnable(&k->Primary);
  StrmDataPathRxEnable(&k->Secondary);
  StrmDataPathTxEnable(&k->Secondary);
  StrmDataPathRxPendingActivate(&k->Secondary);
  StrmDataPathTxPendingActivate(&k->Secondary);
  if (k->D->Server) {
    // A listening transport carries no data of its own.
  } else if (k->OwnTransport) {
    // Called again when the network client announces its enable: the link is there by then.
    StrmDataPathRxActivate(&k->Secondary);
    StrmDataPathTxActivate(&k->Secondary);
  } else {
    StrmDataPathRxPendingActivate(&k->Primary);
    StrmDataPathTxPendingActivate(&k->Primary);
  }
  return 0;
}

int StartNet(WsConn* k);

void OnProxyAnswer(WsConn* k, KerMess* m) {
  if (k->State != kLookup) return;
  void* ie = KerMessFindIe(m, NET_IE_PROXY_INFO);
  uint32_t len = 0;
  const char* host = ie ? NetProxyInfoHost(ie, &len) : nullptr;
  auto* info = host ? static_cast<NET_S_PROXY_INFO*>(ie) : nullptr;
  if (info && info->Id != 0 && len) {
    k->D->ProxyHost.assign(host, len);
    k->D->ProxyPort = info->Port ? info->Port : 80;
  }
  k->State = kIdle;
  StartNet(k);
}

int ConnMessage(StrmObj* o, KerMess* m) {
  WsConn* k = ConnOfObj(o);
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_CONF &&
      m->SrcHandle == k->Ctx->NetService) {
    OnProxyAnswer(k, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_WEB_SOCKET_TIMEOUT_IND && Open(k) &&
      !WsKeepAliveTick(&k->D->Ws))
    RunError(k);
  return 0;
}

void StopNet(WsConn* k) {
  if (!k->NetInited) return;
  StrmClientLinkDetach(&k->Entry);
  StrmClientStopHard(&k->Net);
}

int ConnDestroyCheck(StrmObj* o) {
  WsConn* k = ConnOfObj(o);
  if (k->NetInited) {
    StrmClientLinkDetach(&k->Entry);
    StrmClientReset(&k->Net);
    k->NetInited = 0;
  }
  if (k->D) {
    // An offered connection the user never took goes back to the listening transport.
    if (k->D->OpenInd) {
      if (k->D->Listener && k->Trans.Parent) StrmClientRejectChild(k->D->Listener, k->D->OpenInd);
      KerMessRelease(k->D->OpenInd);
      k->D->OpenInd = nullptr;
    }
    WsReset(&k->D->Ws);
    HttpMsgParserClear(&k->D->Parser);
    delete k->D;
    k->D = nullptr;
    --g_liveConnections;
  }
  return 1;
}

// ---- transport steps ----

int TransOpen(StrmPvdTrans* t) {
  WsConn* k = ConnOfTrans(t);
  switch (k->State) {
    case kLookup:
    case kOpening:
      return 0;
    case kIdle:
      break;
    default:
      return 1;
  }
  if (!k->OwnTransport) return 1;
  if (k->D->Accepted) return StartNet(k);
  // Plain connections ask the network service for an outbound proxy first.
  if (k->Ctx->NetService && k->D->Transport == CDRI_E_TYPE_NET_TCP && !k->D->Server) {
    KerMess* m = NetMessProxyGetOutboundUrlReq(0, k->D->Url.c_str(), int32_t(k->D->Url.size()));
    KerMessSendFrom(m, k->Ctx->NetService, t->Identity.Handle);
    k->State = kLookup;
    return 0;
  }
  return StartNet(k);
}

int StartNet(WsConn* k) {
  StrmPvdTrans* t = &k->Trans;
  StrmClientDesc d;
  StrmClientDescInit(&d, k, &k->Ctx->NetOps, k->Ctx->Registry.RmHandle);
  d.SetupFlags |= STRM_CL_SETUP_EXPLICIT_ENABLE;
  char name[KER_HANDLE_NAME_MAX + 1];
  if (!KerHandleGetName(t->Identity.Handle, name)) snprintf(name, sizeof name, "WebSocket");
  StrmClientDescSetNameFormat(&d, "%.40s.%s", name,
                              k->D->Transport == CDRI_E_TYPE_NET_TLS_FLT ? "NET_TLS_FLT" : "NET_TCP");
  if (!StrmClientInit(&k->Net, &d)) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_NET_WEB_SOCKET, -1);
    k->State = kFailed;
    return 1;
  }
  k->NetInited = 1;
  StrmClientLinkEntryInit(&k->Entry, CDRI_E_MODE_RXTX, &k->Net.Obj, 1, &k->Obj, STRM_LINK_SLOT_SECONDARY);
  if ((k->Obj.ObjFlags & STRM_OBJ_OPEN) && !k->D->Server) StrmClientLinkAttach(&k->Entry);
  k->State = kOpening;
  if (!k->D->Accepted) {
    StrmClientStart(&k->Net);
    return 0;
  }
  // An accepted connection's network client takes the connection the listening transport offered.
  KerMess* ind = k->D->OpenInd;
  k->D->OpenInd = nullptr;
  int accepted = StrmClientAcceptChild(k->D->Listener, &k->Net, ind);
  KerMessRelease(ind);
  if (!accepted) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_NET_WEB_SOCKET, -1);
    k->State = kFailed;
    return 1;
  }
  return 0;
}

int TransEnable(StrmPvdTrans* t) {
  WsConn* k = ConnOfTrans(t);
  if (!k->OwnTransport) return 1;
  switch (k->State) {
    case kOpened:
      k->State = kEnabling;
      StrmClientEnable(&k->Net);
      return 0;
    case kEnabling:
      return 0;
    default:
      return 1;
  }
}

int TransDisable(StrmPvdTrans* t) {
  WsConn* k = ConnOfTrans(t);
  WsReset(&k->D->Ws);
  HttpMsgParserFlush(&k->D->Parser);
  return 1;
}

int TransClose(StrmPvdTrans* t) {
  StopNet(ConnOfTrans(t));
  return 1;
}

int TransAbort(StrmPvdTrans* t) {
  StopNet(ConnOfTrans(t));
  return 1;
}

// The user's answer to an offered connection: a refused one is refused to the listening network
// transport at once, which ends it for the browser.
int ChildOpenResult(StrmPvdTrans*, StrmPvdTrans* child, const uint32_t* resultId) {
  WsConnData* d = ConnOfTrans(child)->D;
  if (*resultId == 0 || !d || !d->OpenInd) return 0;
  if (d->Listener) StrmClientRejectChild(d->Listener, d->OpenInd);
  KerMessRelease(d->OpenInd);
  d->OpenInd = nullptr;
  return 0;
}

// ---- the network client ----

// A server's TCP configuration replaces ours: it listens on its BindAddr port, the URL's port when
// that is 0 (written back).
void BuildServerTcp(WsConnData* d, KerMess** slot) {
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(slot, &env);
  *tcp = d->UserTcp;
  if (tcp->BindAddr.Port == 0)
    tcp->BindAddr.Port = uint32_t(d->Port);
  else
    d->Port = int32_t(tcp->BindAddr.Port);
}

// A plain connection to the proxy or the server. A user's TCP configuration replaces ours: its
// ConnectAddr port, when set, is the server's port (written back, the Host line names it), its
// ConnectAddr IP, when set, the server's address; else the host text is resolved.
void BuildClientTcp(WsConnData* d, KerMess** slot) {
  const bool proxy = !d->ProxyHost.empty();
  if (d->HasUserTcp && !proxy && d->UserTcp.ConnectAddr.Port) d->Port = int32_t(d->UserTcp.ConnectAddr.Port);
  const std::string& host = proxy ? d->ProxyHost : d->Host;
  NET_S_TCPUDP_ADDR address{};
  address.Port = uint32_t(proxy ? d->ProxyPort : d->Port);
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp;
  if (d->HasUserTcp && !proxy && d->UserTcp.ConnectAddr.Ip.Version) {
    address.Ip = d->UserTcp.ConnectAddr.Ip;
    tcp = StrmReqBuildTcp(slot, &env);
  } else if (StrmHostTextIsLiteral(host.c_str(), &address.Ip)) {
    tcp = StrmReqBuildTcp(slot, &env);
  } else {
    // The socket provider resolves the host text; the connect address carries the port only.
    StrmReqBuildTcpConnect(slot, host.c_str(), int32_t(address.Port));
    tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(
        StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_NET_TCP_CONFIG, sizeof(CDRI3_S_NET_TCP_CONFIG)));
    address = tcp->ConnectAddr;
    if (!d->HasUserTcp) return;
  }
  if (!d->HasUserTcp) {
    StrmTcpConfigSetConnect(tcp, &address);
    return;
  }
  // The user's options and local address, our connect address.
  *tcp = d->UserTcp;
  tcp->ConnectAddr = address;
}

// A listening TLS transport and the connections it accepts: the TLS filter as server, with the
// default certificate and at least TLS 1.2 (an older client is refused in the handshake); the
// client's certificate is not asked for, as on the web proxy's HTTPS listener.
CDRI3_S_NET_TLS_FLT_CONFIG* BuildTlsServer(KerMess** slot, void** env) {
  CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, env);
  config->Server = 1;
  config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
  config->MinProtocol = kTlsMinProtocol12;
  config->ServerCertId = -1;
  return config;
}

int NetBuildRequest(StrmClient* c, KerMess** slot) {
  WsConn* k = ConnOfNet(c);
  WsConnData* d = k->D;
  if (d->Transport == CDRI_E_TYPE_NET_TLS_FLT && d->Accepted) {
    BuildTlsServer(slot, nullptr);
    return 0;
  }
  if (d->Transport == CDRI_E_TYPE_NET_TLS_FLT && d->Server) {
    void* env;
    BuildTlsServer(slot, &env);
    int32_t port = d->UserTcp.BindAddr.Port ? int32_t(d->UserTcp.BindAddr.Port) : d->Port;
    d->Port = port;
    CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqAddTlsFltTcpServer(slot, port, d->UserTcp.MaxClients);
    tcp->BindAddr.Ip = d->UserTcp.BindAddr.Ip;
    return 0;
  }
  if (d->Transport == CDRI_E_TYPE_NET_TLS_FLT) {
    void* env;
    CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, &env);
    config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
    config->TrustedCAListId = g_trustedCaList.load();
    config->HostTrustedCAEnable = config->TrustedCAListId < 0 ? 1 : 0;
    StrmReqAddTlsFltTcpClient(slot, d->Host.c_str(), d->Port);
    env = StrmReqFindConfigEnv(slot);
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr(d->Host.c_str()));
    return 0;
  }
  if (d->Server)
    BuildServerTcp(d, slot);
  else
    BuildClientTcp(d, slot);
  return 0;
}

int NetOpened(StrmClient* c) {
  WsConn* k = ConnOfNet(c);
  if (k->State != kOpening) return 0;
  k->State = kOpened;
  StrmPvdTransPostStateReq(&k->Trans);
  return 0;
}

int NetEnabled(StrmClient* c) {
  WsConn* k = ConnOfNet(c);
  if (k->State != kEnabling) return 0;
  if (void* props = StrmClientFindPropsEnv(c)) {
    void* env;
    KerMess* m = StrmPvdTransGetReplyProps(&k->Trans, &env);
    if (void* tcp = StrmIeFindChildSized(props, CDRI3_IE_NET_TCP_PROPS, sizeof(CDRI3_S_NET_TCP_PROPS)))
      KerMessAddChildIe(&m, &env, tcp, CDRI3_IE_NET_TCP_PROPS, sizeof(CDRI3_S_NET_TCP_PROPS));
    StrmPvdTransAddReplyItems(&k->Trans, m);
  }
  k->State = kEnabled;
  StrmPvdTransPostStateReq(&k->Trans);
  return 0;
}

int NetError(StrmClient* c) {
  WsConn* k = ConnOfNet(c);
  // Once we sent our close the server ends the connection after answering it: the regular end of
  // the closing handshake, not a fault (its close frame may still be on its way to the decoder).
  if (k->D->Ws.Flags & WS_F_CLOSE_SENT) {
    k->State = kFailed;
    return 0;
  }
  CDRI3_S_TRACE_RESULT* r = nullptr;
  StrmClientGetResult(c, &r);
  StrmPvdTransReportError(&k->Trans, CDRI3_E_RESULT_ENABLE_ERROR, r ? int32_t(r->Type) : CDRI_E_TYPE_NET_TCP,
                          r ? r->TypeSpecificId : -1);
  bool pending = k->State == kOpening || k->State == kEnabling;
  k->State = kFailed;
  if (pending) StrmPvdTransPostStateReq(&k->Trans);
  return 0;
}

int NetNoRetry(StrmClient*) {
  return 0;
}

WsConn* ConnCreate(WsCtx* ctx, StrmResource* resource, KerMess** request, WsConnData* d, int own);

// A connection offered to a listening transport: a child transport of its own, offered to the user,
// which takes the connection once the user accepts it (the transport's open step).
StrmClient* NetAcceptChild(StrmClient* c, KerMess* ind) {
  WsConn* k = ConnOfNet(c);
  WsConnData* pd = k->D;
  if (!pd->Server || k->State < kOpened || k->State > kEnabled || !StrmPvdTransReserveChild(&k->Trans))
    return nullptr;
  auto* d = new WsConnData();
  d->Url = pd->Url;
  d->Host = pd->Host;
  d->Target = pd->Target;
  d->Port = pd->Port;
  d->Transport = pd->Transport;
  d->KeepAliveMs = pd->KeepAliveMs;
  d->Accepted = true;
  d->Listener = &k->Net;
  KerMessAddRef(ind);
  d->OpenInd = ind;
  WsConn* child = ConnCreate(k->Ctx, k->Trans.Resource, &k->Trans.Request, d, 1);
  if (!child) {
    StrmPvdTransAttachChild(&k->Trans, nullptr, 0);
    return nullptr;
  }
  StrmPvdTransAttachChild(&k->Trans, &child->Trans, 1);
  return STRM_CLIENT_ANSWER_LATER;
}

// ---- the provider ----

StrmPvdTrans* ResourceOpen(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  auto* ctx = static_cast<WsCtx*>(resource->Provider->Owner);
  auto* d = new WsConnData();
  int own = 0;
  if (!ReadRequest(request, d, &own)) {
    delete d;
    if (resultId) *resultId = CDRI3_E_RESULT_CONFIG_INVALID;
    return nullptr;
  }
  WsConn* k = ConnCreate(ctx, resource, request, d, own);
  return k ? &k->Trans : nullptr;
}

// The transport object for the connection data d (taken over; freed when the object fails).
WsConn* ConnCreate(WsCtx* ctx, StrmResource* resource, KerMess** request, WsConnData* d, int own) {
  auto* k = reinterpret_cast<WsConn*>(StrmDualPvdTransObjCreate(sizeof(WsConn), resource, request, &ctx->ConnOps));
  if (!k) {
    if (d->OpenInd) KerMessRelease(d->OpenInd);
    delete d;
    return nullptr;
  }
  ++g_liveConnections;
  k->Ctx = ctx;
  k->D = d;
  k->OwnTransport = own;
  HttpMsgParserInit(&d->Parser, 0, KER_TRACE_ID_NONE);
  HttpMsgParserSetHeadEvent(&d->Parser);
  WsFrameInit(&d->Ws, &k->Secondary);
  d->Ws.Sink = SendFrame;
  d->Ws.SinkUser = k;
  return k;
}

void FillTables(WsCtx* ctx) {
  StrmDualClassOps* co = &ctx->ConnOps;
  StrmDualPvdClassOpsInit(co);
  co->Obj.Message = ConnMessage;
  co->Obj.Configure = ConnConfigure;
  co->Obj.Enable = ConnObjEnable;
  co->Obj.DestroyCheck = ConnDestroyCheck;
  co->Primary.RxReady = UserCredit;
  co->Primary.TxData = UserData;
  co->Primary.TxEmptyRequest = UserEmpty;
  co->Primary.TxBuildActivate = UserTxBuildActivate;
  co->Secondary.RxActive = NetRxActive;
  co->Secondary.TxActive = NetTxActive;
  co->Secondary.RxInactive = NetRxInactive;
  co->Secondary.TxInactive = NetTxInactive;
  co->Secondary.RxReady = NetCredit;
  co->Secondary.TxData = NetData;
  co->Trans.Open = TransOpen;
  co->Trans.Enable = TransEnable;
  co->Trans.Disable = TransDisable;
  co->Trans.Close = TransClose;
  co->Trans.Abort = TransAbort;
  co->Trans.ChildOpenResult = ChildOpenResult;
  StrmClientOps* n = &ctx->NetOps;
  StrmClientOpsDefaults(n);
  n->BuildRequest = NetBuildRequest;
  n->MayRetry = NetNoRetry;
  n->Opened = NetOpened;
  n->Enabled = NetEnabled;
  n->Error = NetError;
  n->AcceptChild = NetAcceptChild;
}

// ---- the thread ----

uint32_t ThreadSize() {
  return sizeof(WsCtx*);
}

void ThreadCreate(void* context, void*) {
  auto* ctx = static_cast<WsCtx*>(calloc(1, sizeof(WsCtx)));
  *static_cast<WsCtx**>(context) = ctx;
  KerPortsCreate(3, 0);
  KerPortBind(kPortRm, KER_THREAD_TYPE_RM);
  KerPortBind(kPortNet, KER_THREAD_TYPE_NET);
  StrmRegistryInit(&ctx->Registry, ctx, nullptr);
  StrmProviderDesc d;
  StrmProviderDescInit(&d, ctx, &ctx->Registry, CDRI_E_TYPE_NET_WEB_SOCKET);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&ctx->Provider, &d);
  StrmProviderAddDefaultResource(&ctx->Provider, ResourceOpen);
  FillTables(ctx);
}

int ThreadHandler(void* context, KerMess* m) {
  WsCtx* ctx = *static_cast<WsCtx**>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&ctx->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&ctx->Registry, m);
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
        uint32_t index;
        memcpy(&index, KerMessPayload(m), 4);
        if (index == kPortRm && !ctx->Ready) {
          ctx->Ready = 1;
          StrmRegistrySetRm(&ctx->Registry, KerPortHandle(kPortRm));
          KerSetReady(1);
        } else if (index == kPortNet) {
          ctx->NetService = KerPortHandle(kPortNet);
        }
      }
      return KerSystemMessDefault(m);
    default:
      return 0;
  }
}

void ThreadDestroy(void* context) {
  WsCtx* ctx = *static_cast<WsCtx**>(context);
  StrmProviderDestroy(&ctx->Provider);
  StrmRegistryDestroy(&ctx->Registry);
  free(ctx);
}

}  // namespace

void WsConnSetTrustedCaList(int32_t id) {
  g_trustedCaList = id;
}

int32_t WsLiveConnections() {
  return g_liveConnections.load();
}

void WsThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = 0;
  d->Name = "WebSocket";
}
