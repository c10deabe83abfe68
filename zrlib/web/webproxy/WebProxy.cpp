// The "WebProxy" thread, its listeners and its inbound and outbound connections (see WebProxy.h).
//
// Listeners, inbound and outbound connections are stream clients of this thread. Inbound and
// outbound connections are stream endpoints in memory the stream layer frees (STRM_OBJ_F_FREE);
// their C++ parts live in objects of their own, freed by the endpoints' destroy slots.
#include "zrlib/web/webproxy/WebProxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/web/webproxy/WebProxyRules.h"
#include "zrlib/web/websocket/WsFrame.h"

namespace {

enum : int32_t { kPortRm = 0, kPortDb = 1 };
enum : uint32_t { kForwarded = 1, kMutualRedirect = 2, kTcpEnable = 4, kTlsEnable = 8 };
// Inbound states: redirecting, routing without forwarding, forwarding; with an owner session an
// upload (request arriving, request ended, backend answer passed on while the request arrives), a
// download (before and after the backend's answer), a WebSocket upgrade waiting for the session's
// answer, then the open WebSocket.
enum : uint32_t {
  kRedirect = 1,
  kRouting = 2,
  kForwarding = 3,
  kUpArriving = 4,
  kUpEnded = 5,
  kUpAnswered = 6,
  kDown = 7,
  kDownAnswered = 8,
  kWsUpgrade = 9,
  kWsOpen = 10,
};
constexpr int32_t kOwners = 5;  // NET_E_WEB_PROXY_RULE_OWNER values, DEFAULT included
enum : uint32_t { kNew = 0, kRunning = 1, kReconfiguring = 2, kDeleting = 3 };
constexpr int32_t kRetryMs = 10000;
// How long the connections of a reconfigured or deleted listener may go on before they are ended.
constexpr uint32_t kRestartGraceMs = 3000;

struct Ctx;
struct Listener;
struct Inbound;

// Connection objects (inbound and outbound) made and not yet freed, over every proxy thread.
std::atomic<int32_t> gLiveConnections{0};
// Listener open attempts of every "WebProxy" thread (first tries and retries).
std::atomic<int32_t> gListenerTries{0};

// ---- connections ----

struct OutboundData {
  Inbound* In = nullptr;
  int32_t ClientId = 0;
  NET_S_TCPUDP_ADDR Addr{};
  std::string Host;
  std::deque<KerMess*> Waiting;
  bool Connected = false;
  bool Failed = false;
  uint32_t OwnBytes = 0;   // rewritten head bytes: their credit is ours, not the browser's
  HttpMsgParser Parser{};  // the backend's answers while a session owns the exchange
};

struct Outbound {
  StrmEndpoint Ep;
  OutboundData* D;
};

struct InboundData {
  Listener* L = nullptr;
  HttpMsgParser Parser{};
  uint32_t State = kForwarding;
  std::map<int32_t, Outbound*> Outbounds;
  Outbound* Current = nullptr;
  NET_S_TCPUDP_ADDR Local{}, Peer{};
  bool CanSend = false;
  bool Ended = false;
  uint32_t OwnBytes = 0;  // answers of our own to the browser
  KER_T_HANDLE Session = 0;
  bool ChunkedOut = false;  // the session's answer announced a chunked body: it ends with the last chunk
  WsFrameState Ws{};
  bool WsMode = false;
  // While a session takes the request body: input messages the parser used up, the input position
  // acknowledged to the browser, and body bytes handed to the session not reported consumed yet.
  uint64_t Consumed = 0, Acked = 0, SessionHeld = 0;
  // In WebSocket mode: bytes given to the frame decoder, and those acknowledged to the browser.
  uint64_t WsFed = 0, WsAcked = 0;
};

struct Inbound {
  StrmEndpoint Ep;
  InboundData* D;
};

struct Listener {
  StrmClient Client;
  Ctx* C;
  int32_t Id;
  int32_t Transport;
  uint32_t State;
  KerMess* Config;  // the last update (one reference)
  std::vector<WebProxyRule> Rules;
  int32_t RedirectScheme;
  int32_t RedirectPort;
  std::vector<Inbound*> Connections;
  bool Reported = false;  // the last status sent, so that the same one goes only once
  int32_t LastType = 0, LastId = 0;
  // The last state logged (0 none yet, 1 listening, 2 failing with LoggedResult), so that a listener
  // retrying on a taken port says so once, and again only when the reason changes or it recovers.
  int32_t Logged = 0, LoggedResult = 0;
  KerMessTimer* RestartTimer = nullptr;
};

struct Ctx {
  WebProxyInit Init{};
  KER_T_HANDLE Rm = 0, Db = 0;
  int Ready = 0;
  std::map<std::pair<int32_t, int32_t>, Listener*> Listeners;
  // The NET_WEB_STREAM provider; the owner handle per rule owner (DEFAULT's stays 0).
  StrmRegistry Registry{};
  StrmProvider Provider{};
  StrmPvdTransClassOps OwnerOps{};
  KER_T_HANDLE Owners[kOwners] = {};
};

NET_S_PVD_WEB_PROXY_CONFIG* ConfigOf(Listener* l) {
  void* ie = l->Config ? KerMessFindIe(l->Config, NET_IE_PVD_WEB_PROXY_CONFIG) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return nullptr;
  return static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie);
}

Inbound* InOf(StrmClient* c) {
  return reinterpret_cast<Inbound*>(c);
}
Inbound* InOf(StrmEndpoint* e) {
  return reinterpret_cast<Inbound*>(e);
}
Outbound* OutOf(StrmClient* c) {
  return reinterpret_cast<Outbound*>(c);
}
Outbound* OutOf(StrmEndpoint* e) {
  return reinterpret_cast<Outbound*>(e);
}

void Abort(Inbound* in) {
  if (in->D->Ended) return;
  in->D->Ended = true;
  StrmClientStopHard(&in->Ep.Client);
  StrmObjSchedRelease(&in->Ep.Client.Obj);
}

void CloseOutbound(Outbound* out) {
  StrmClientStopHard(&out->Ep.Client);
  StrmObjSchedRelease(&out->Ep.Client.Obj);
}

// Our own answer to the browser, then the end of the connection's data.
void SendOwn(Inbound* in, KerMess* m) {
  in->D->OwnBytes += StrmDataMessLen(m);
  StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
  StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
}

void AnswerError(Inbound* in, int32_t code) {
  if (!in->D->CanSend) return;
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(256), 0);
  HttpMsgBuilderStatusLine(&b, HttpStatusFromCode(uint32_t(code)), nullptr, 0);
  HttpMsgBuilderContentLength(&b, 0);
  HttpMsgBuilderEndHeaders(&b);
  SendOwn(in, HttpMsgBuilderFinish(&b));
}

void Redirect(Inbound* in, KerMess* request) {
  Listener* l = in->D->L;
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(512), 0);
  HttpMsgBuilderStatusLine(&b, HttpStatusFromCode(301), nullptr, 0);
  void* hostGroup = KerMessFindIe(request, HTTP_IE_MSG_HF_HOST);
  KerStrSlice host{};
  void* hostUri = hostGroup ? KerIeFindChild(hostGroup, HTTP_IE_MSG_URI) : nullptr;
  if (hostGroup && !hostUri) hostUri = hostGroup;
  if (hostUri && KerIeFindChildStr(hostUri, HTTP_IE_MSG_URI_HOST, &host) && host.len) {
    HttpUri uri;
    HttpUriInit(&uri);
    uri.Scheme = l->RedirectScheme;
    uri.Host = host;
    uri.Addr.Port = uint32_t(l->RedirectPort);
    uri.Path = KerStrSliceOfStr("/");
    HttpMsgBuilderUriHeader(&b, HTTP_E_MSG_HF_LOCATION, HTTP_URI_ABSOLUTE, &uri);
  }
  HttpMsgBuilderContentLength(&b, 0);
  HttpMsgBuilderEndHeaders(&b);
  SendOwn(in, HttpMsgBuilderFinish(&b));
}

// ---- the owner session of an exchange ----

void SendToSession(Inbound* in, int32_t id, KerMess* m) {
  if (!in->D->Session) {
    KerMessRelease(m);
    return;
  }
  m->Group = KER_MESS_GROUP_PRIVATE;
  m->Id = uint16_t(id);
  KerMessSendFrom(m, in->D->Session, in->Ep.Client.Obj.Handle);
}

void SessionGone(Inbound* in) {
  SendToSession(in, NetWebConnMsgGone, KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgGone, 0));
}

// The bytes of a data message in a new one (the session reads it with StrmDataPeek).
KerMess* DataCopy(KerMess* m) {
  uint32_t n = StrmDataMessLen(m);
  KerMess* copy = StrmDataMessAlloc(n + 16);
  if (n) StrmDataPeek(m, StrmDataAppend(&copy, n), n);
  return copy;
}

// The body bytes of a parser event (a data message, or body fields) as a new data message; null
// when there are none.
KerMess* BodyData(KerMess* m) {
  if (m->Group == KER_MESS_GROUP_CDRI3_XFER) return StrmDataMessLen(m) ? DataCopy(m) : nullptr;
  uint32_t n = 0;
  for (void* ie = KerMessFindIe(m, HTTP_IE_MSG_BODY); ie; ie = KerMessFindNextIe(m, ie, HTTP_IE_MSG_BODY))
    n += uint32_t(KerIeHeader(ie)->Len);
  if (n == 0) return nullptr;
  KerMess* data = StrmDataMessAlloc(n + 16);
  for (void* ie = KerMessFindIe(m, HTTP_IE_MSG_BODY); ie; ie = KerMessFindNextIe(m, ie, HTTP_IE_MSG_BODY)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    memcpy(StrmDataAppend(&data, len), ie, len);
  }
  return data;
}

// How far the parser has read the browser's input, in bytes since the count was last reset.
uint64_t InputPosition(InboundData* d) {
  HttpMsgParser* p = &d->Parser;
  d->Consumed += HttpMsgParserTakeConsumed(p);
  return d->Consumed + (p->Reader.Message ? p->SegDone + p->InPos : 0);
}

// A session takes the request body from here: what the parser read so far was acknowledged with
// the raw head.
void StartBodyCount(InboundData* d) {
  d->Consumed = d->SessionHeld = 0;
  d->Acked = InputPosition(d);
}

// Acknowledges to the browser what the parser read, less the body bytes the session still holds.
void PayBrowser(Inbound* in) {
  InboundData* d = in->D;
  uint64_t read = InputPosition(d);
  uint64_t due = read > d->SessionHeld ? read - d->SessionHeld : 0;
  if (due > d->Acked) {
    StrmDataPathTxAckSend(&in->Ep.Path, int32_t(due - d->Acked));
    d->Acked = due;
  }
}

// A consumed report from the session (Credit) for body bytes it held. WebSocket input is paid as
// the frame decoder takes it (a message may be larger than the connection's receive window).
void SessionCredit(Inbound* in, uint32_t n) {
  InboundData* d = in->D;
  if (d->WsMode) return;
  d->SessionHeld -= std::min<uint64_t>(d->SessionHeld, n);
  PayBrowser(in);
}

// Acknowledges the WebSocket input the decoder took (all of it: also what it still holds).
void PayWebSocketInput(Inbound* in, bool all) {
  InboundData* d = in->D;
  WsTakePendingHeader(&d->Ws);  // counted below with the rest
  uint64_t unread = all ? 0 : d->Ws.In.size() - d->Ws.InPos;
  uint64_t due = d->WsFed - std::min(d->WsFed, unread);
  if (due > d->WsAcked) {
    StrmDataPathTxAckSend(&in->Ep.Path, int32_t(due - d->WsAcked));
    d->WsAcked = due;
  }
}

// Frames of the connection's WebSocket go out on its path; the decoder leaves acknowledging to us.
void WebSocketSend(void* user, KerMess* frame) {
  auto* in = static_cast<Inbound*>(user);
  StrmDataPathRxSend(&in->Ep.Path, frame, STRM_TRACE_NONE);
}

void LeaveWebSocket(Inbound* in) {
  WsReset(&in->D->Ws);
  in->D->WsMode = false;
  HttpMsgParserAbortMessage(&in->D->Parser);
}

// The session's exchange is over: everything the browser sent counts as taken, the connection
// forwards again, and an open WebSocket ends.
void SessionEnd(Inbound* in) {
  InboundData* d = in->D;
  bool open = d->State == kWsOpen;
  if (d->WsMode) {
    PayWebSocketInput(in, true);
    LeaveWebSocket(in);
  } else {
    d->SessionHeld = 0;
    PayBrowser(in);
  }
  // A chunked download ends with the last chunk: without it the browser waits for more body on a
  // connection that goes back to forwarding, and takes its next answer for a chunk.
  if (std::exchange(d->ChunkedOut, false) && d->CanSend) {
    static const char kLast[] = "0\r\n\r\n";
    KerMess* last = StrmDataMessAlloc(sizeof kLast + 16);
    memcpy(StrmDataAppend(&last, sizeof kLast - 1), kLast, sizeof kLast - 1);
    d->OwnBytes += sizeof kLast - 1;
    StrmDataPathRxSend(&in->Ep.Path, last, STRM_TRACE_NONE);
  }
  // Raw input is kept again from the parser's position on.
  HttpMsgParserSetForwarding(&d->Parser);
  HttpMsgParserDropRaw(&d->Parser);
  d->Consumed = d->Acked = d->SessionHeld = 0;
  d->State = kForwarding;
  d->Session = 0;
  if (open) StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
}

// The session's answer head: 101 or 200 opens the exchange (an upgrade gets the WebSocket fields
// and the keep-alive pings); any other status is the whole answer and ends the exchange.
void SessionHead(Inbound* in, KerMess* head) {
  InboundData* d = in->D;
  if (!d->CanSend) return;
  HTTP_S_MSG_STATUS status{};
  HttpMsgGetStatus(head, &status);
  bool opens = status.Value == HttpStatusFromCode(101) || status.Value == HttpStatusFromCode(200);
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, opens ? uint32_t(HTTP_BUILDER_MODE_RAW) : 0u);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(HttpMsgSizeHint(head) + 256), 0);
  if (!opens) {
    HttpMsgBuilderCopyMessage(&b, head);
    KerMess* m = HttpMsgBuilderFinish(&b);
    d->OwnBytes += StrmDataMessLen(m);
    StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
    SessionEnd(in);
    return;
  }
  HttpMsgBuilderCopyHead(&b, head);
  auto* coding = static_cast<int32_t*>(KerMessFindIe(head, HTTP_IE_MSG_HF_TRANSFER_ENCODING));
  d->ChunkedOut = coding && uint32_t(KerIeHeader(coding)->Len) >= sizeof(int32_t) &&
                  *coding == HTTP_E_MSG_TRANSFER_ENCODING_CHUNKED;
  if (d->State == kWsUpgrade) {
    void* ie = KerMessFindIe(head, NET_IE_PVD_WEB_STREAM_PROPS);
    if (ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(NET_S_PVD_WEB_STREAM_PROPS)) {
      int32_t keepAlive = static_cast<NET_S_PVD_WEB_STREAM_PROPS*>(ie)->KeepAlive;
      if (keepAlive > 0)
        WsSetKeepAlive(&d->Ws, keepAlive, KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_SOCKET_TIMEOUT_IND, 0),
                       in->Ep.Client.Obj.Handle);
    }
    WsAddServerUpgrade(&d->Ws, &b);
    d->State = kWsOpen;
  }
  HttpMsgBuilderEndHeaders(&b);
  KerMess* m = HttpMsgBuilderFinish(&b);
  d->OwnBytes += StrmDataMessLen(m);
  StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
}

// The backend's answer while a session owns the exchange: its head goes to the session.
void BackendHead(Inbound* in, KerMess* answer) {
  InboundData* d = in->D;
  if (!d->Session) {
    KerMessRelease(answer);
    return;
  }
  uint32_t state = d->State;
  SendToSession(in, NetWebConnMsgHead, answer);
  if (state == kUpArriving)
    d->State = kUpAnswered;
  else if (state == kDown)
    d->State = kDownAnswered;
  else if (state != kWsUpgrade)
    SessionGone(in);
}

// ---- outbound connections ----

void OutSend(Outbound* out, KerMess* m) {
  if (out->D->Connected)
    StrmDataPathRxSend(&out->Ep.Path, m, STRM_TRACE_NONE);
  else
    out->D->Waiting.push_back(m);
}

int OutBuild(StrmClient* c, KerMess** slot) {
  OutboundData* d = OutOf(c)->D;
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(slot, &env);
  tcp->Flags |= CDRI3_B_NET_TCP_FLAGS_FIN_AS_EMPTY;
  StrmTcpConfigSetConnect(tcp, &d->Addr);
  if (d->Addr.Ip.Version == 0)
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(d->Host.c_str()));
  return 0;
}

int OutReady(StrmEndpoint* e) {
  OutboundData* d = OutOf(e)->D;
  d->Connected = true;
  while (!d->Waiting.empty()) {
    StrmDataPathRxSend(&e->Path, d->Waiting.front(), STRM_TRACE_NONE);
    d->Waiting.pop_front();
  }
  return 0;
}

// The backend's answer for a session is parsed: its head (or whole answer) goes to the session; a
// whole answer ends the backend connection.
uint32_t OutDataForSession(Inbound* in, Outbound* out, KerMess* m) {
  HttpMsgParser* p = &out->D->Parser;
  KerMessAddRef(m);
  HttpMsgParserAppend(p, m);
  bool whole = false;
  for (;;) {
    KerMess* msg = nullptr;
    int32_t ev = HttpMsgParserPullData(p, &msg, nullptr);
    if (ev == HTTP_PARSER_EV_NONE) break;
    if (msg && (ev == HTTP_PARSER_EV_HEAD || ev == HTTP_PARSER_EV_MESSAGE)) {
      BackendHead(in, msg);
      msg = nullptr;
      whole = whole || ev == HTTP_PARSER_EV_MESSAGE;
    }
    if (msg) KerMessRelease(msg);
    if (whole || in->D->Ended) break;
  }
  uint32_t consumed = HttpMsgParserTakeConsumed(p);
  if (consumed) StrmDataPathTxAckSend(&out->Ep.Path, int32_t(consumed));
  if (whole) CloseOutbound(out);
  return 0;
}

// Forwarding: the backend's bytes go to the browser unchanged, the browser's acknowledgements come
// back. With a session: see OutDataForSession. Otherwise the backend connection is not wanted.
uint32_t OutData(StrmEndpoint* e, KerMess* m) {
  Outbound* out = OutOf(e);
  Inbound* in = out->D->In;
  uint32_t state = in && !in->D->Ended ? in->D->State : 0;
  switch (state) {
    case kRouting:
    case kForwarding:
      if (in->D->Current != out) break;
      KerMessAddRef(m);
      StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
      return 0;
    case kUpArriving:
    case kUpEnded:
    case kDown:
    case kWsUpgrade:
      return OutDataForSession(in, out, m);
    default:
      break;
  }
  CloseOutbound(out);
  return StrmDataMessLen(m);
}

int OutEnd(StrmEndpoint* e) {
  Outbound* out = OutOf(e);
  Inbound* in = out->D->In;
  if (!in || (in->D->State != kRouting && in->D->State != kForwarding)) return 0;
  if (in->D->Current == out)
    StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
  else
    CloseOutbound(out);
  return 0;
}

// Credit from the backend: our rewritten heads first, the rest was the browser's bytes.
int OutCredit(StrmEndpoint* e, uint32_t n) {
  Outbound* out = OutOf(e);
  uint32_t own = std::min(out->D->OwnBytes, n);
  out->D->OwnBytes -= own;
  n -= own;
  Inbound* in = out->D->In;
  if (in && n && !in->D->Ended && (in->D->State == kRouting || in->D->State == kForwarding))
    StrmDataPathTxAckSend(&in->Ep.Path, int32_t(n));
  return 0;
}

// The backend could not be reached (or went): 503 when nothing of an answer went out yet.
int OutError(StrmClient* c) {
  Outbound* out = OutOf(c);
  Inbound* in = out->D->In;
  if (!out->D->Connected && in && in->D->Current == out && !in->D->Session) {
    AnswerError(in, 503);
    out->D->Failed = true;
  }
  return 0;
}

int OutDestroy(StrmClient* c) {
  Outbound* out = OutOf(c);
  OutboundData* d = out->D;
  if (d->In) {
    d->In->D->Outbounds.erase(d->ClientId);
    if (d->In->D->Current == out) d->In->D->Current = nullptr;
  }
  for (KerMess* m : d->Waiting) KerMessRelease(m);
  HttpMsgParserClear(&d->Parser);
  delete d;
  out->D = nullptr;
  --gLiveConnections;
  return 1;
}

int NoRetry(StrmClient*) {
  return 0;
}

const StrmEndpointOps* OutOps() {
  static const StrmEndpointOps ops = [] {
    StrmEndpointOps o;
    StrmEndpointOpsDefaults(&o);
    o.Client.BuildRequest = OutBuild;
    o.Client.Destroy = OutDestroy;
    o.Client.Error = OutError;
    o.Client.MayRetry = NoRetry;
    o.Ready = OutReady;
    o.DataReceived = OutData;
    o.EmptyRequest = OutEnd;
    o.MayProduce = OutCredit;
    return o;
  }();
  return &ops;
}

Outbound* OutboundGet(Inbound* in, const WebProxyRule& rule) {
  auto found = in->D->Outbounds.find(rule.ClientId);
  if (found != in->D->Outbounds.end()) return found->second;
  auto* out = static_cast<Outbound*>(calloc(1, sizeof(Outbound)));
  out->D = new OutboundData();
  ++gLiveConnections;
  out->D->In = in;
  out->D->ClientId = rule.ClientId;
  out->D->Host = rule.ClientHost;
  out->D->Addr.Ip = rule.ClientAddr;
  out->D->Addr.Port = uint32_t(rule.ClientPort);
  HttpMsgParserInit(&out->D->Parser, 0, int16_t(KER_TRACE_ID_NET_WEB_PROXY_MSG));
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, out, OutOps(), in->D->L->C->Rm);
  StrmClientDescSetNameFormat(&d.Client, "OUTBOUND.%d.%d", in->D->L->Id, rule.ClientId);
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmEndpointInit(&out->Ep, &d)) {
    HttpMsgParserClear(&out->D->Parser);
    delete out->D;
    free(out);
    --gLiveConnections;
    return nullptr;
  }
  in->D->Outbounds[rule.ClientId] = out;
  StrmClientStart(&out->Ep.Client);
  return out;
}

// ---- inbound connections ----

std::string RawText(KerList* raw) {
  std::string text;
  for (KerListNode* n = raw->first; n; n = n->next) {
    auto* m = static_cast<KerMess*>(n->item);
    uint32_t len = StrmDataMessLen(m);
    size_t at = text.size();
    text.resize(at + len);
    StrmDataPeek(m, text.data() + at, len);
  }
  return text;
}

std::string HostOf(KerMess* request) {
  void* group = KerMessFindIe(request, HTTP_IE_MSG_HF_HOST);
  KerStrSlice raw{};
  if (group && KerIeFindChildStr(group, HTTP_IE_MSG_URI_RAW, &raw)) return std::string(raw.ptr, raw.len);
  return {};
}

// The raw head bytes the parser kept are the browser's to be acknowledged: dropped here.
void DropRaw(Inbound* in, const std::string& raw) {
  HttpMsgParserDropRaw(&in->D->Parser);
  if (!raw.empty()) StrmDataPathTxAckSend(&in->Ep.Path, int32_t(raw.size()));
}

// Moves the raw input the parser kept to the current backend.
void ForwardRaw(Inbound* in) {
  InboundData* d = in->D;
  if (d->State != kForwarding || !d->Current) {
    uint32_t n = 0;
    while (auto* m = static_cast<KerMess*>(KerListPopFront(&d->Parser.Raw))) {
      n += StrmDataMessLen(m);
      KerMessRelease(m);
    }
    if (n) StrmDataPathTxAckSend(&in->Ep.Path, int32_t(n));
    return;
  }
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&d->Parser.Raw))) OutSend(d->Current, m);
}

WebProxyForwardedInfo ForwardedInfo(Inbound* in, KerMess* head, const WebProxyRule& rule) {
  WebProxyForwardedInfo info;
  info.For = in->D->Peer;
  info.Host = HostOf(head);
  info.Tls = in->D->L->Transport == CDRI_E_TYPE_NET_TLS_FLT;
  info.BackendHost = rule.ClientHost;
  if (rule.ClientHost.find(':') != std::string::npos) info.BackendHost = "[" + rule.ClientHost + "]";
  if (rule.ClientPort != 80) info.BackendHost += ":" + std::to_string(rule.ClientPort);
  return info;
}

bool StartsWithNoCase(const std::string& line, const char* name) {
  size_t n = strlen(name);
  return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

// The head a session's backend sees (the body goes to the session): no Connection or Upgrade, no
// Transfer-Encoding, and Content-Length 0.
std::string HeadWithoutBody(const std::string& rewritten) {
  std::string out;
  size_t at = 0;
  while (at < rewritten.size()) {
    size_t end = rewritten.find("\r\n", at);
    if (end == std::string::npos) end = rewritten.size();
    std::string line = rewritten.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (StartsWithNoCase(line, "connection:") || StartsWithNoCase(line, "upgrade:") ||
        StartsWithNoCase(line, "transfer-encoding:") || StartsWithNoCase(line, "content-length:"))
      continue;
    out += line + "\r\n";
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// The request to the backend: raw (forwarding: the body follows unparsed) or, for a session,
// without its body.
void SendRequest(Inbound* in, Outbound* out, KerMess* head, const WebProxyRule& rule, const std::string& raw,
                 bool forwarding) {
  std::string text = WebProxyRewriteHead(raw, ForwardedInfo(in, head, rule));
  if (!forwarding) text = HeadWithoutBody(text);
  KerMess* m = StrmDataMessAlloc(uint32_t(text.size()) + 64);
  memcpy(StrmDataAppend(&m, uint32_t(text.size())), text.data(), text.size());
  out->D->OwnBytes += uint32_t(text.size());
  OutSend(out, m);
}

// A session for the request from the owner of the rule's Owner (the last enabled NET_WEB_STREAM
// transport); false when there is none or it refuses.
bool StartSession(Inbound* in, const WebProxyRule& rule, KerMess* head) {
  InboundData* d = in->D;
  Ctx* ctx = d->L->C;
  if (d->Session || rule.Owner <= 0 || rule.Owner >= kOwners || !ctx->Init.CreateSession) return false;
  KER_T_HANDLE owner = ctx->Owners[rule.Owner];
  if (!owner) return false;
  auto* object = static_cast<StrmObj*>(KerSchedObjectGetContext(owner));
  if (!object) return false;
  KER_T_HANDLE session = 0;
  if (object->Type == CDRI_E_TYPE_NET_WEB_STREAM && object->Owner == object)
    session = ctx->Init.CreateSession(&reinterpret_cast<StrmPvdTransObj*>(object)->Trans, &rule, head,
                                      in->Ep.Client.Obj.Handle);
  KerHandleUnrefById(owner);
  d->Session = session;
  return session != 0;
}

void Refuse(Inbound* in) {
  AnswerError(in, 400);
  Abort(in);
}

// A request head: refused, redirected, answered, handed to a session or sent to its backend. False
// ends the parsing of this input.
bool Route(Inbound* in, KerMess* head) {
  InboundData* d = in->D;
  if (!d->L) {
    Abort(in);
    return false;
  }
  std::string raw = RawText(&d->Parser.Raw);
  int32_t status = 0;
  if (WebProxyRequestRefusal(head, raw, &status)) {
    if (status) AnswerError(in, status);
    Abort(in);
    return false;
  }
  if (d->State == kRedirect) {
    DropRaw(in, raw);
    Redirect(in, head);
    return false;
  }
  if (d->State != kRouting && d->State != kForwarding) {  // a new request while a session is active
    Abort(in);
    return false;
  }
  const WebProxyRule* rule = WebProxyMatchRule(d->L->Rules, head);
  if (!rule) {
    DropRaw(in, raw);
    AnswerError(in, 404);
    return false;
  }
  Outbound* out = OutboundGet(in, *rule);
  if (!out) {
    DropRaw(in, raw);
    AnswerError(in, 503);
    return false;
  }
  d->Current = out;
  switch (rule->Owner) {
    case NET_E_WEB_PROXY_RULE_OWNER_DEFAULT:
      if (d->State != kForwarding) return true;
      DropRaw(in, raw);
      SendRequest(in, out, head, *rule, raw, true);
      return true;
    case NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION:
    case NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION:
      DropRaw(in, raw);
      if (!StartSession(in, *rule, head)) break;
      HttpMsgParserSetStreaming(&d->Parser);
      StartBodyCount(d);
      d->State = rule->Owner == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION ? kUpArriving : kDown;
      SendRequest(in, out, head, *rule, raw, false);
      return true;
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION:
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE:
      DropRaw(in, raw);
      if (!StartSession(in, *rule, head) || !d->CanSend || !WsCheckUpgradeRequest(&d->Ws, head)) break;
      d->WsMode = true;
      d->WsFed = d->WsAcked = 0;
      d->State = kWsUpgrade;
      SendRequest(in, out, head, *rule, raw, false);
      return false;  // what follows the head is WebSocket framing
    default:
      break;
  }
  Refuse(in);
  return false;
}

// The request (or its body) ended: an upload's session learns of it when the backend answered.
void RequestEnd(Inbound* in) {
  InboundData* d = in->D;
  if (!d->Session) return;
  if (d->State == kUpArriving) {
    d->State = kUpEnded;
  } else if (d->State == kUpAnswered) {
    d->State = kUpEnded;
    SessionGone(in);
  }
}

void BodyToSession(Inbound* in, KerMess* parsed) {
  if (!in->D->Session) return;
  if (KerMess* data = BodyData(parsed)) {
    in->D->SessionHeld += StrmDataMessLen(data);
    SendToSession(in, NetWebConnMsgData, data);
  }
}

// WebSocket frames from the browser: each message goes to the session; a close or a protocol
// error ends the WebSocket and the browser's connection.
void WebSocketInput(Inbound* in, KerMess* m) {
  InboundData* d = in->D;
  d->WsFed += StrmDataMessLen(m);
  WsInput(&d->Ws, m);
  for (;;) {
    KerMess* msg = nullptr;
    int32_t result = WsDecode(&d->Ws, &msg);
    if (result == WS_OP_CONTINUATION && !msg) break;
    if (msg && (result == WS_OP_CONTINUATION || result == WS_OP_TEXT || result == WS_OP_BINARY)) {
      if (d->Session)
        SendToSession(in, NetWebConnMsgData, msg);
      else
        KerMessRelease(msg);
      continue;
    }
    if (msg) KerMessRelease(msg);
    if (result == WS_OP_CLOSE && (d->Ws.Flags & WS_F_OPEN) && !(d->Ws.Flags & WS_F_CLOSE_SENT))
      WsSendControl(&d->Ws, WS_OP_CLOSE);
    PayWebSocketInput(in, true);
    LeaveWebSocket(in);
    StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
    return;
  }
  PayWebSocketInput(in, false);
}

// The parser's result of a message (0 when it has none).
int32_t ParseResult(KerMess* msg) {
  void* ie = msg ? KerMessFindIe(msg, HTTP_IE_MSG_PARSER_DESC) : nullptr;
  if (!ie || KerIeHeader(ie)->Len < 4) return 0;
  int32_t result;
  memcpy(&result, ie, 4);
  return result;
}

bool IsRequest(KerMess* msg) {
  HTTP_S_MSG_STATUS status{};
  return msg && ParseResult(msg) == 0 && !HttpMsgGetStatus(msg, &status);
}

// One parser event; false stops the parsing of this input.
bool Dispatch(Inbound* in, int32_t ev, KerMess* msg) {
  switch (ev) {
    case HTTP_PARSER_EV_HEAD:
      if (IsRequest(msg)) return Route(in, msg);
      break;
    case HTTP_PARSER_EV_BODY_DATA:
      if (ParseResult(msg) != 0) break;
      if (msg) BodyToSession(in, msg);
      return true;
    case HTTP_PARSER_EV_STREAM_END:
    case HTTP_PARSER_EV_MESSAGE:
      if (ParseResult(msg) != 0) break;
      if (msg && ev == HTTP_PARSER_EV_MESSAGE) {
        if (!IsRequest(msg)) break;
        if (!Route(in, msg)) return false;
      } else if (msg) {
        BodyToSession(in, msg);
      }
      RequestEnd(in);
      return true;
    case HTTP_PARSER_EV_PART_HEAD:
      return ParseResult(msg) == 0;
    default:
      return false;
  }
  Abort(in);  // a malformed request, or a response where a request belongs: closed without answer
  return false;
}

uint32_t InData(StrmEndpoint* e, KerMess* m) {
  Inbound* in = InOf(e);
  InboundData* d = in->D;
  d->CanSend = true;
  if (d->Ended) return StrmDataMessLen(m);
  KerMessAddRef(m);
  if (d->WsMode) {
    WebSocketInput(in, m);
    return 0;
  }
  HttpMsgParserAppend(&d->Parser, m);
  for (;;) {
    KerMess* msg = nullptr;
    int32_t ev = HttpMsgParserPullData(&d->Parser, &msg, &d->Peer);
    bool go = ev != HTTP_PARSER_EV_NONE && Dispatch(in, ev, msg);
    if (msg) KerMessRelease(msg);
    if (d->Ended) return 0;
    // Body bytes go on (or are dropped) as they come; those of a head not complete yet stay until
    // the head is routed, to the backend its rule chooses.
    if (ev != HTTP_PARSER_EV_NONE || HttpMsgParserInBody(&d->Parser)) ForwardRaw(in);
    if (!go) break;
  }
  if (d->Session && !d->WsMode)
    PayBrowser(in);
  else
    // Forwarding keeps every consumed byte in the raw input, acknowledged as it is forwarded or
    // dropped.
    HttpMsgParserTakeConsumed(&d->Parser);
  return 0;
}

int InReady(StrmEndpoint* e) {
  InOf(e)->D->CanSend = true;
  return 0;
}

// The browser ended its data: the connection ends (with its backend connections).
int InEnd(StrmEndpoint* e) {
  Inbound* in = InOf(e);
  KerMess* m = nullptr;
  HttpMsgParserEndOfInput(&in->D->Parser, &m, &in->D->Peer);
  if (m) KerMessRelease(m);
  Abort(in);
  return 0;
}

// Credit from the browser: our own answers and frame headers first; the rest acknowledges the
// session's or the backend's bytes.
int InCredit(StrmEndpoint* e, uint32_t n) {
  Inbound* in = InOf(e);
  InboundData* d = in->D;
  uint32_t own = std::min(d->OwnBytes, n);
  d->OwnBytes -= own;
  n -= own;
  if (d->WsMode) n = WsPayOwnBytes(&d->Ws, n);
  if (!n) return 0;
  if (d->Session) {
    KerMess* credit = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgCredit, 0);
    credit->UserData = reinterpret_cast<void*>(uintptr_t(n));
    SendToSession(in, NetWebConnMsgCredit, credit);
  } else if (d->Current && d->Current->D->Connected) {
    StrmDataPathTxAckSend(&d->Current->Ep.Path, int32_t(n));
  }
  return 0;
}

int InEnabled(StrmClient* c) {
  Inbound* in = InOf(c);
  if (auto* props = static_cast<CDRI3_S_NET_TCP_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_TCP_PROPS))) {
    in->D->Local = props->SrcAddr;
    in->D->Peer = props->DstAddr;
  }
  return 0;
}

int InError(StrmClient* c) {
  Abort(InOf(c));
  return 0;
}

int InBuild(StrmClient* c, KerMess** slot) {
  Inbound* in = InOf(c);
  Listener* l = in->D->L;
  if (l->Transport == CDRI_E_TYPE_NET_TLS_FLT) {
    CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, nullptr);
    config->Server = 1;
    config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
    if (NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l)) {
      config->MinProtocol = pc->TlsMinProtocol;
      config->ServerCertId = pc->TlsCertId;
    }
    return 0;
  }
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(slot, &env);
  tcp->Flags |= CDRI3_B_NET_TCP_FLAGS_FIN_AS_EMPTY;
  return 0;
}

// The session's messages (only the current session is heard), the idle abort and the WebSocket
// keep-alive tick.
int InMessage(StrmClient* c, KerMess* m) {
  Inbound* in = InOf(c);
  InboundData* d = in->D;
  if (!d || d->Ended) return 0;
  if (m->Group == KER_MESS_GROUP_NET) {
    if (m->Id == NET_MESS_WEB_CLIENT_TIMEOUT_IND) Abort(in);
    if (m->Id == NET_MESS_WEB_SOCKET_TIMEOUT_IND && d->State == kWsOpen) WsKeepAliveTick(&d->Ws);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_PRIVATE || !d->Session || m->SrcHandle != d->Session) return 0;
  switch (m->Id) {
    case NetWebConnMsgGone:
      SessionEnd(in);
      break;
    case NetWebConnMsgHead:
      SessionHead(in, m);
      break;
    case NetWebConnMsgData:
      if (d->CanSend && StrmDataMessLen(m)) StrmDataPathRxSend(&in->Ep.Path, DataCopy(m), STRM_TRACE_NONE);
      break;
    case NetWebConnMsgDataChunked:
      if (uint32_t n = StrmDataMessLen(m); d->CanSend && n) {
        KerMess* chunk = HttpChunkWrap(DataCopy(m));
        d->OwnBytes += StrmDataMessLen(chunk) - n;
        StrmDataPathRxSend(&in->Ep.Path, chunk, STRM_TRACE_NONE);
      }
      break;
    case NetWebConnMsgDataStream:
      if (d->CanSend && d->State == kWsOpen && StrmDataMessLen(m)) WsEncode(&d->Ws, DataCopy(m));
      break;
    case NetWebConnMsgCredit:
      SessionCredit(in, uint32_t(reinterpret_cast<uintptr_t>(m->UserData)));
      break;
    default:
      break;
  }
  return 0;
}

int InDestroy(StrmClient* c) {
  Inbound* in = InOf(c);
  InboundData* d = in->D;
  SessionGone(in);
  d->Session = 0;
  WsReset(&d->Ws);
  for (auto& [id, out] : d->Outbounds) {
    out->D->In = nullptr;
    CloseOutbound(out);
  }
  d->Outbounds.clear();
  if (Listener* l = d->L) {
    auto& list = l->Connections;
    list.erase(std::remove(list.begin(), list.end(), in), list.end());
    // The last connection of a listener waiting to restart: the restart runs on the listener.
    if (list.empty() && (l->State == kReconfiguring || l->State == kDeleting))
      KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_CLIENT_TIMEOUT_IND, 0), l->Client.Obj.Handle);
  }
  HttpMsgParserClear(&d->Parser);
  delete d;
  in->D = nullptr;
  --gLiveConnections;
  return 1;
}

const StrmEndpointOps* InOps() {
  static const StrmEndpointOps ops = [] {
    StrmEndpointOps o;
    StrmEndpointOpsDefaults(&o);
    o.Client.BuildRequest = InBuild;
    o.Client.Destroy = InDestroy;
    o.Client.Error = InError;
    o.Client.Enabled = InEnabled;
    o.Client.Message = InMessage;
    o.Client.MayRetry = NoRetry;
    o.Ready = InReady;
    o.DataReceived = InData;
    o.EmptyRequest = InEnd;
    o.MayProduce = InCredit;
    return o;
  }();
  return &ops;
}

StrmClient* InboundCreate(Listener* l) {
  auto* in = static_cast<Inbound*>(calloc(1, sizeof(Inbound)));
  in->D = new InboundData();
  ++gLiveConnections;
  in->D->L = l;
  NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l);
  uint32_t flags = pc ? pc->Flags : 0;
  in->D->State = (flags & kMutualRedirect) ? kRedirect : (flags & kForwarded) ? kForwarding : kRouting;
  HttpMsgParserInit(&in->D->Parser, HTTP_PARSER_OPT_KEEP_RAW, int16_t(KER_TRACE_ID_NET_WEB_PROXY_MSG));
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, in, InOps(), 0);
  StrmClientDescSetNameFormat(&d.Client, "INBOUND.%d", l->Id);
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmEndpointInit(&in->Ep, &d)) {
    HttpMsgParserClear(&in->D->Parser);
    delete in->D;
    free(in);
    --gLiveConnections;
    return nullptr;
  }
  WsFrameInit(&in->D->Ws, &in->Ep.Path);
  in->D->Ws.Sink = WebSocketSend;
  in->D->Ws.SinkUser = in;
  l->Connections.push_back(in);
  return &in->Ep.Client;
}

// ---- listeners ----

Listener* ListenerOf(StrmClient* c) {
  return reinterpret_cast<Listener*>(c);
}

void LogStatus(Listener* l, int32_t type, int32_t id) {
  int32_t state = type == 0 ? 1 : 2;
  if (state == l->Logged && (state == 1 || id == l->LoggedResult)) return;
  bool recovered = state == 1 && l->Logged == 2;
  l->Logged = state;
  l->LoggedResult = id;
  if (state == 1 && !recovered) return;  // listening from the start: nothing to say
  NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l);
  bool tls = l->Transport == CDRI_E_TYPE_NET_TLS_FLT;
  int32_t port = pc ? (tls ? pc->TlsPort : pc->TcpPort) : -1;
  const char* kind = tls ? "HTTPS" : "HTTP";
  if (recovered) {
    KerLogText(0, "Web proxy %d: the %s listener listens on port %d again\n", l->Id, kind, port);
  } else if (id == NET_E_RESULT_LOCAL_ADDR_ALREADY_USED) {
    KerLogText(1,
               "Web proxy %d: the %s listener cannot listen on port %d: the port is taken by another program "
               "(tried again until it is free)\n",
               l->Id, kind, port);
  } else {
    KerLogText(1, "Web proxy %d: the %s listener cannot listen on port %d: result %d (tried again)\n", l->Id,
               kind, port, id);
  }
}

void ReportStatus(Listener* l, int32_t type, int32_t id) {
  LogStatus(l, type, id);
  if (!l->C->Db) return;
  if (l->Reported && l->LastType == type && l->LastId == id) return;
  l->Reported = true;
  l->LastType = type;
  l->LastId = id;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_SET_STATUS_REQ, 64);
  static std::atomic<int32_t> counter{0};
  NET_S_PVD_WEB_PROXY_STATUS s{l->Id, l->Transport == CDRI_E_TYPE_NET_TLS_FLT ? NET_E_PROXY_TYPE_HTTPS : NET_E_PROXY_TYPE_HTTP,
                               type, id, (++counter) & 0x1FFFFFFF};
  KerMessAddIe(&m, &s, NET_IE_PVD_WEB_PROXY_STATUS, sizeof s);
  KerMessSend(m, l->C->Db);
}

int ListenerBuild(StrmClient* c, KerMess** slot) {
  Listener* l = ListenerOf(c);
  NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l);
  if (!pc) return 0;
  gListenerTries.fetch_add(1);
  bool tls = l->Transport == CDRI_E_TYPE_NET_TLS_FLT;
  int32_t port = tls ? pc->TlsPort : pc->TcpPort;
  if (pc->Flags & kMutualRedirect) {
    l->RedirectScheme = tls ? HTTP_E_MSG_URI_SCHEME_HTTP : HTTP_E_MSG_URI_SCHEME_HTTPS;
    l->RedirectPort = tls ? pc->TcpPort : pc->TlsPort;
    if (pc->Flags & (tls ? kTlsEnable : kTcpEnable)) pc->Flags &= ~kMutualRedirect;
  }
  std::vector<NET_S_PVD_ADDR_BIND> binds;
  for (void* ie = KerMessFindIe(l->Config, NET_IE_PVD_WEB_PROXY_BIND); ie;
       ie = KerMessFindNextIe(l->Config, ie, NET_IE_PVD_WEB_PROXY_BIND))
    if (uint32_t(KerIeHeader(ie)->Len) >= sizeof(NET_S_PVD_ADDR_BIND))
      binds.push_back(*static_cast<NET_S_PVD_ADDR_BIND*>(ie));
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp;
  if (tls) {
    CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, &env);
    config->Server = 1;
    config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
    config->MinProtocol = pc->TlsMinProtocol;
    config->ServerCertId = pc->TlsCertId;
    tcp = StrmReqAddTlsFltTcpServer(slot, port, pc->MaxClients);
  } else {
    tcp = StrmReqBuildTcp(slot, &env);
    StrmTcpConfigSetServer(tcp, port, pc->MaxClients);
  }
  tcp->Flags |= CDRI3_B_NET_TCP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_TCP_FLAGS_RCVBUF_ADJUST;
  if (!binds.empty()) tcp->BindAddr.Ip = binds[0].IpAddr;
  for (size_t i = 1; i < binds.size(); ++i) StrmReqAddBindAddr(slot, &binds[i].IpAddr);
  return 0;
}

int ListenerEnabled(StrmClient* c) {
  ReportStatus(ListenerOf(c), 0, 0);
  return 0;
}

int ListenerError(StrmClient* c) {
  CDRI3_S_TRACE_RESULT* r = nullptr;
  StrmClientGetResult(c, &r);
  ReportStatus(ListenerOf(c), 1, r ? r->TypeSpecificId : -1);
  return 0;
}

StrmClient* ListenerAccept(StrmClient* c, KerMess*) {
  Listener* l = ListenerOf(c);
  if (l->State != kRunning) return nullptr;
  return InboundCreate(l);
}

int ListenerDestroy(StrmClient*) {
  return 1;
}

void ListenerRestart(Listener* l);

// The restart timer, or the last connection of a listener waiting to restart.
int ListenerMessage(StrmClient* c, KerMess* m) {
  Listener* l = ListenerOf(c);
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_WEB_CLIENT_TIMEOUT_IND &&
      (l->State == kReconfiguring || l->State == kDeleting))
    ListenerRestart(l);
  return 0;
}

const StrmClientOps* ListenerOps() {
  static const StrmClientOps ops = [] {
    StrmClientOps o;
    StrmClientOpsDefaults(&o);
    o.Destroy = ListenerDestroy;
    o.Message = ListenerMessage;
    o.BuildRequest = ListenerBuild;
    o.Enabled = ListenerEnabled;
    o.Error = ListenerError;
    o.AcceptChild = ListenerAccept;
    return o;
  }();
  return &ops;
}

void ListenerFree(Ctx* ctx, Listener* l) {
  for (Inbound* in : std::vector<Inbound*>(l->Connections)) {
    in->D->L = nullptr;
    Abort(in);
  }
  l->Connections.clear();
  if (l->RestartTimer) KerTimerDestroy(l->RestartTimer);
  ctx->Listeners.erase({l->Id, l->Transport});
  StrmClientStopHard(&l->Client);
  StrmClientReset(&l->Client);
  if (l->Config) KerMessRelease(l->Config);
  delete l;
}

// A listener for the configuration (one reference taken over), listening at once.
void ListenerStart(Ctx* ctx, int32_t id, int32_t transport, KerMess* config) {
  auto* l = new Listener();
  l->C = ctx;
  l->Id = id;
  l->Transport = transport;
  l->Config = config;
  l->Rules = WebProxyRulesFromUpdate(config);
  StrmClientDesc d;
  StrmClientDescInit(&d, l, ListenerOps(), ctx->Rm);
  StrmClientDescSetNameFormat(&d, "WebProxy.%d.%s", id, transport == CDRI_E_TYPE_NET_TLS_FLT ? "TLS" : "TCP");
  d.AllocAttempts = d.OpenAttempts = UINT32_MAX;
  d.Delay = kRetryMs;
  if (!StrmClientInit(&l->Client, &d)) {
    KerMessRelease(l->Config);
    delete l;
    return;
  }
  ctx->Listeners[{id, transport}] = l;
  if (ctx->Init.ListenerConfigured) ctx->Init.ListenerConfigured(reinterpret_cast<WebProxyListener*>(l));
  l->State = kRunning;
  StrmClientStart(&l->Client);
}

// Ends the listener's connections; a deleted listener goes, a reconfigured one listens again with
// its stored configuration.
void ListenerRestart(Listener* l) {
  Ctx* ctx = l->C;
  if (l->State == kDeleting) {
    ListenerFree(ctx, l);
    return;
  }
  if (l->RestartTimer) KerTimerDestroy(l->RestartTimer);
  l->RestartTimer = nullptr;
  for (Inbound* in : std::vector<Inbound*>(l->Connections)) {
    in->D->L = nullptr;
    Abort(in);
  }
  l->Connections.clear();
  // The listening transport closes; the client then opens it again with the stored configuration.
  StrmClientStop(&l->Client);
  StrmClientStart(&l->Client);
  l->State = kRunning;
}

// Restarts at once without connections; else the connections may finish within the grace time.
void ListenerStop(Listener* l) {
  if (l->Connections.empty()) {
    ListenerRestart(l);
    return;
  }
  if (l->RestartTimer) return;
  KerMessTimerSpec spec{};
  spec.PeriodMs = kRestartGraceMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = l->Client.Obj.Handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_CLIENT_TIMEOUT_IND, 0);
  l->RestartTimer = KerMessTimerCreate(&spec);
  if (l->RestartTimer) KerTimerStart(l->RestartTimer);
}

void ListenerConfigure(Ctx* ctx, int32_t id, int32_t transport, KerMess* update, int32_t port) {
  auto found = ctx->Listeners.find({id, transport});
  Listener* l = found == ctx->Listeners.end() ? nullptr : found->second;
  if (port == 0) {
    if (!l) return;
    if (l->State == kNew) {
      ListenerFree(ctx, l);
      return;
    }
    l->State = kDeleting;
    ListenerStop(l);
    return;
  }
  KerMessAddRef(update);
  KerMess* config = KerMessCopy(update);
  KerMessRelease(update);
  if (!l) {
    ListenerStart(ctx, id, transport, config);
    return;
  }
  // The new rules serve the open connections at once; the listener restarts when they are gone.
  if (l->Config) KerMessRelease(l->Config);
  l->Config = config;
  l->Rules = WebProxyRulesFromUpdate(config);
  if (ctx->Init.ListenerConfigured) ctx->Init.ListenerConfigured(reinterpret_cast<WebProxyListener*>(l));
  l->State = kReconfiguring;
  ListenerStop(l);
}

void OnUpdate(Ctx* ctx, KerMess* m) {
  void* ie = KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_CONFIG);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return;
  NET_S_PVD_WEB_PROXY_CONFIG pc = *static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie);
  ListenerConfigure(ctx, pc.Id, CDRI_E_TYPE_NET_TCP, m, pc.TcpPort);
  ListenerConfigure(ctx, pc.Id, CDRI_E_TYPE_NET_TLS_FLT, m, pc.TlsPort);
}

void OnDelete(Ctx* ctx, KerMess* m) {
  void* ie = KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_CONFIG);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return;
  int32_t id = static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie)->Id;
  ListenerConfigure(ctx, id, CDRI_E_TYPE_NET_TCP, m, 0);
  ListenerConfigure(ctx, id, CDRI_E_TYPE_NET_TLS_FLT, m, 0);
}

void Subscribe(Ctx* ctx) {
  if (!ctx->Rm || !ctx->Db) return;
  KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_SUBSCRIBE_REQ, 0), ctx->Db);
}

// ---- the web stream owners (NET_WEB_STREAM transports opened at this thread) ----

// An enabled owner transport owns the sessions of every owner kind; the last enabled one wins and a
// closed one leaves its handles in place.
int OwnerEnable(StrmPvdTrans* t) {
  Ctx* ctx = static_cast<Ctx*>(t->Provider->Owner);
  for (int32_t owner = NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION; owner < kOwners; ++owner)
    ctx->Owners[owner] = t->Identity.Handle;
  return 1;
}

StrmPvdTrans* WebProxyStreamOpen(StrmResource* resource, KerMess** request, uint32_t*) {
  Ctx* ctx = static_cast<Ctx*>(resource->Provider->Owner);
  StrmPvdTransObj* o = StrmPvdTransObjCreate(0, resource, request, &ctx->OwnerOps);
  return o ? &o->Trans : nullptr;
}

void StreamProviderCreate(Ctx* ctx) {
  StrmPvdTransClassOpsInit(&ctx->OwnerOps);
  ctx->OwnerOps.Trans.Enable = OwnerEnable;
  StrmRegistryInit(&ctx->Registry, ctx, nullptr);
  StrmProviderDesc d;
  StrmProviderDescInit(&d, ctx, &ctx->Registry, CDRI_E_TYPE_NET_WEB_STREAM);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&ctx->Provider, &d);
  StrmProviderAddDefaultResource(&ctx->Provider, WebProxyStreamOpen);
}

// ---- the thread ----

uint32_t ThreadSize() {
  return sizeof(Ctx*);
}

void ThreadCreate(void* context, void* init) {
  auto* ctx = new Ctx();
  if (init) ctx->Init = *static_cast<WebProxyInit*>(init);
  *static_cast<Ctx**>(context) = ctx;
  KerServeTypeId(KER_THREAD_TYPE_WEB, 1);
  KerPortsCreate(2, 0);
  KerPortBind(kPortRm, KER_THREAD_TYPE_RM);
  KerPortBind(kPortDb, KER_THREAD_TYPE_DB);
  StreamProviderCreate(ctx);
}

int ThreadHandler(void* context, KerMess* m) {
  Ctx* ctx = *static_cast<Ctx**>(context);
  if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&ctx->Registry, m);
  if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&ctx->Registry, m);
  if (m->Group == KER_MESS_GROUP_NET) {
    if (m->Id == NET_MESS_WEB_PROXY_UPDATE_IND && ctx->Rm) OnUpdate(ctx, m);
    if (m->Id == NET_MESS_WEB_PROXY_DELETE_IND) OnDelete(ctx, m);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
    uint32_t index;
    memcpy(&index, KerMessPayload(m), 4);
    if (index == kPortRm && !ctx->Rm) {
      ctx->Rm = KerPortHandle(kPortRm);
      Subscribe(ctx);
      StrmRegistrySetRm(&ctx->Registry, ctx->Rm);
      if (!ctx->Ready) {
        ctx->Ready = 1;
        KerSetReady(1);
      }
    } else if (index == kPortDb && !ctx->Db) {
      ctx->Db = KerPortHandle(kPortDb);
      Subscribe(ctx);
    }
  }
  int exit = KerSystemMessDefault(m);
  // Asked to exit: every listener goes with its connections, so that no object of ours keeps the
  // thread.
  if (exit)
    while (!ctx->Listeners.empty()) ListenerFree(ctx, ctx->Listeners.begin()->second);
  return exit;
}

void ThreadDestroy(void* context) {
  Ctx* ctx = *static_cast<Ctx**>(context);
  while (!ctx->Listeners.empty()) ListenerFree(ctx, ctx->Listeners.begin()->second);
  StrmProviderDestroy(&ctx->Provider);
  StrmRegistryDestroy(&ctx->Registry);
  delete ctx;
}

}  // namespace

void WebProxyThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = 0;
  d->Name = "WebProxy";
}

int32_t WebProxyListenerProxyId(const WebProxyListener* l) {
  return reinterpret_cast<const Listener*>(l)->Id;
}

int32_t WebProxyLiveConnections() {
  return gLiveConnections.load();
}

int32_t WebProxyListenerTries() {
  return gListenerTries.load();
}

int32_t WebProxyListenerTransport(const WebProxyListener* l) {
  return reinterpret_cast<const Listener*>(l)->Transport;
}
