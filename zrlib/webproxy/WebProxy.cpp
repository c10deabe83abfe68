// The "WebProxy" thread, its listeners and its inbound and outbound connections (see WebProxy.h).
//
// Listeners, inbound and outbound connections are stream clients of this thread. Inbound and
// outbound connections are stream endpoints in memory the stream layer frees (STRM_OBJ_F_FREE);
// their C++ parts live in objects of their own, freed by the endpoints' destroy slots.
#include "zrlib/webproxy/WebProxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "strm/Strm.h"
#include "zrlib/db/DbTypes.h"
#include "strm/StrmEndpoint.h"
#include "strm/StrmReq.h"
#include "strm/StrmReqChan.h"
#include "zrlib/http/http_builder.h"
#include "zrlib/http/http_parser.h"
#include "kernel/KerTimer.h"
#include "zrlib/webproxy/WebProxyRules.h"

namespace {

// Accepts browser connections, reads each request head, picks a backend by rule and relays the
// bytes both ways. ThreadHandler waits for the RM and DB ports, subscribes, and turns updates into
// Listeners kept in Ctx. An accepted connection becomes an Inbound: InData parses, Route picks or
// opens an Outbound, and OutData carries the answer back. Flow control runs end to end: credit
// from one side is passed to the other, and the OwnBytes counters keep out bytes the proxy wrote
// itself. An Inbound and its Outbounds point at each other, so each destroy slot must unlink the
// other side first.
enum : int32_t { kPortRm = 0, kPortDb = 1 };
// Bits of the configuration's Flags. InboundCreate turns the first two into one of the connection
// states below.
enum : uint32_t { kForwarded = 1, kMutualRedirect = 2, kTcpEnable = 4, kTlsEnable = 8 };
enum : uint32_t { kRedirect = 1, kRouting = 2, kForwarding = 3 };
// Listener states. kNew is 0, so a value-initialised Listener starts in it; ListenerStart moves it
// to kRunning just before the client starts.
enum : uint32_t { kNew = 0, kRunning = 1, kReconfiguring = 2, kDeleting = 3 };
constexpr int32_t kRetryMs = 10000;
// How long the connections of a reconfigured or deleted listener may go on before they are ended.
constexpr uint32_t kRestartGraceMs = 3000;

struct Ctx;
struct Listener;
struct Inbound;

// ---- connections ----

struct OutboundData {
  // Null once the browser's side is destroyed, so every use checks it first.
  Inbound* In = nullptr;
  int32_t ClientId = 0;
  NET_S_TCPUDP_ADDR Addr{};
  std::string Host;
  // Messages sent before the backend was connected, in order. Each holds a reference that OutReady
  // hands on or OutDestroy releases.
  std::deque<KerMess*> Waiting;
  bool Connected = false;
  bool Failed = false;
  uint32_t OwnBytes = 0;  // rewritten head bytes: their credit is ours, not the browser's
};

// Allocated with calloc, so no constructor runs; that is why the C++ members sit behind D. Ep must
// stay the first member, because OutOf casts its address back to the Outbound.
struct Outbound {
  StrmEndpoint Ep;
  OutboundData* D;
};

struct InboundData {
  Listener* L = nullptr;
  HttpMsgParser Parser{};
  uint32_t State = kForwarding;
  // Keyed by the rule's ClientId: requests of one browser connection that match the same client
  // share one backend connection.
  std::map<int32_t, Outbound*> Outbounds;
  // The backend of the latest routed request. It receives the request's bytes, and only its answer
  // reaches the browser.
  Outbound* Current = nullptr;
  NET_S_TCPUDP_ADDR Local{}, Peer{};
  // Set once the connection is ready or has delivered data; AnswerError sends nothing before that.
  bool CanSend = false;
  bool Ended = false;
  uint32_t OwnBytes = 0;  // answers of our own to the browser
};

// As with Outbound, Ep must come first and the memory comes from calloc.
struct Inbound {
  StrmEndpoint Ep;
  InboundData* D;
};

// Client must stay the first member, because ListenerOf casts a client pointer back to its
// Listener.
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
  KerMessTimer* RestartTimer = nullptr;
};

// Rm and Db stay 0 until their ports are ready. Listeners are keyed by proxy id and transport, so
// one configuration can have a TCP and a TLS listener.
struct Ctx {
  WebProxyInit Init{};
  KER_T_HANDLE Rm = 0, Db = 0;
  int Ready = 0;
  std::map<std::pair<int32_t, int32_t>, Listener*> Listeners;
};

// Returns a pointer into the stored message, not a copy: it is valid until Config is replaced, and
// writes through it change the stored configuration. A missing or too short element gives null.
NET_S_PVD_WEB_PROXY_CONFIG* ConfigOf(Listener* l) {
  void* ie = l->Config ? KerMessFindIe(l->Config, NET_IE_PVD_WEB_PROXY_CONFIG) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return nullptr;
  return static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie);
}

// The cast holds only while Ep is the first member of Inbound and Client the first of
// StrmEndpoint.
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

// Ended lets this run once per connection, however many paths report its end. Callers such as
// InData still read the connection's data afterwards, so they rely on the release being deferred.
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
  // Counted before the message is handed over, so InCredit can tell the credit for these bytes
  // from credit for the backend's.
  in->D->OwnBytes += StrmDataMessLen(m);
  StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
  StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
}

// The answer has no body. Nothing is sent while the connection cannot send yet.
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
  // The host is taken from the URI inside the Host header when there is one, otherwise from the
  // header element itself. Without a host the 301 goes out with no Location.
  void* hostUri = hostGroup ? KerIeFindChild(hostGroup, HTTP_IE_MSG_URI) : nullptr;
  if (hostGroup && !hostUri) hostUri = hostGroup;
  if (hostUri && KerIeFindChildStr(hostUri, HTTP_IE_MSG_URI_HOST, &host) && host.len) {
    HttpUri uri;
    HttpUriInit(&uri);
    uri.Scheme = l->RedirectScheme;
    uri.Host = host;
    uri.Addr.Port = uint32_t(l->RedirectPort);
    // The redirect leads to the root of the other scheme, whatever path was asked for.
    uri.Path = KerStrSliceOfStr("/");
    HttpMsgBuilderUriHeader(&b, HTTP_E_MSG_HF_LOCATION, HTTP_URI_ABSOLUTE, &uri);
  }
  HttpMsgBuilderContentLength(&b, 0);
  HttpMsgBuilderEndHeaders(&b);
  SendOwn(in, HttpMsgBuilderFinish(&b));
}

// ---- outbound connections ----

void OutSend(Outbound* out, KerMess* m) {
  // Takes over the caller's reference either way. Until the connection is up, messages queue here,
  // so the head stays in front of the body.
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
  // Without an IP version there is no address to connect to, so the host name is sent along
  // instead.
  if (d->Addr.Ip.Version == 0)
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(d->Host.c_str()));
  return 0;
}

// Sends what queued up while connecting, oldest first, before later data can be sent directly.
int OutReady(StrmEndpoint* e) {
  OutboundData* d = OutOf(e)->D;
  d->Connected = true;
  while (!d->Waiting.empty()) {
    StrmDataPathRxSend(&e->Path, d->Waiting.front(), STRM_TRACE_NONE);
    d->Waiting.pop_front();
  }
  return 0;
}

// The backend's bytes go to the browser unchanged; the browser's acknowledgements come back.
uint32_t OutData(StrmEndpoint* e, KerMess* m) {
  Outbound* out = OutOf(e);
  Inbound* in = out->D->In;
  // Bytes from a backend that is no longer current, or whose browser is gone, must not mix into
  // another answer. They are dropped and reported as consumed, and the connection is closed.
  if (!in || in->D->Current != out || in->D->Ended) {
    CloseOutbound(out);
    return StrmDataMessLen(m);
  }
  // The send takes over a reference, so one is added for it. Returning 0 leaves the bytes
  // unacknowledged until InCredit passes on the browser's credit.
  KerMessAddRef(m);
  StrmDataPathRxSend(&in->Ep.Path, m, STRM_TRACE_NONE);
  return 0;
}

int OutEnd(StrmEndpoint* e) {
  Outbound* out = OutOf(e);
  Inbound* in = out->D->In;
  // Only the current backend may end the browser's data; an older one finishing must not cut off a
  // newer answer.
  if (in && in->D->Current == out) StrmDataPathRxEmptyReq(&in->Ep.Path, 0);
  return 0;
}

// Credit from the backend: our rewritten heads first, the rest was the browser's bytes.
int OutCredit(StrmEndpoint* e, uint32_t n) {
  Outbound* out = OutOf(e);
  // With 300 own bytes open and a credit of 1000, 300 are kept back and 700 go to the browser.
  // Route has already acknowledged the original head, so passing on the 300 would acknowledge it
  // twice.
  uint32_t own = std::min(out->D->OwnBytes, n);
  out->D->OwnBytes -= own;
  n -= own;
  Inbound* in = out->D->In;
  if (in && n && !in->D->Ended) StrmDataPathTxAckSend(&in->Ep.Path, int32_t(n));
  return 0;
}

// The backend could not be reached (or went): 503 when nothing of an answer went out yet.
int OutError(StrmClient* c) {
  Outbound* out = OutOf(c);
  Inbound* in = out->D->In;
  if (!out->D->Connected && in && in->D->Current == out) {
    AnswerError(in, 503);
    out->D->Failed = true;
  }
  return 0;
}

// Unlinks itself from the browser's side, so later input or credit cannot reach a freed backend.
// In is already null when InDestroy came first.
int OutDestroy(StrmClient* c) {
  Outbound* out = OutOf(c);
  OutboundData* d = out->D;
  if (d->In) {
    d->In->D->Outbounds.erase(d->ClientId);
    if (d->In->D->Current == out) d->In->D->Current = nullptr;
  }
  for (KerMess* m : d->Waiting) KerMessRelease(m);
  delete d;
  out->D = nullptr;
  return 1;
}

// Neither side of a connection is reopened after a failure; a later request can open a new backend
// connection once the old one has left the map.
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

// Reuses the browser connection's link to the same client, or opens a new one. A reused link keeps
// the address it was opened with, even if the rules have changed since.
Outbound* OutboundGet(Inbound* in, const WebProxyRule& rule) {
  auto found = in->D->Outbounds.find(rule.ClientId);
  if (found != in->D->Outbounds.end()) return found->second;
  auto* out = static_cast<Outbound*>(calloc(1, sizeof(Outbound)));
  out->D = new OutboundData();
  out->D->In = in;
  out->D->ClientId = rule.ClientId;
  out->D->Host = rule.ClientHost;
  out->D->Addr.Ip = rule.ClientAddr;
  out->D->Addr.Port = uint32_t(rule.ClientPort);
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, out, OutOps(), in->D->L->C->Rm);
  StrmClientDescSetNameFormat(&d.Client, "OUTBOUND.%d.%d", in->D->L->Id, rule.ClientId);
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  // The endpoint was not set up, so its destroy slot will not clean up and both parts are freed
  // here.
  if (!StrmEndpointInit(&out->Ep, &d)) {
    delete out->D;
    free(out);
    return nullptr;
  }
  // Entered before the start, so the callbacks find the connection in the map.
  in->D->Outbounds[rule.ClientId] = out;
  StrmClientStart(&out->Ep.Client);
  return out;
}

// ---- inbound connections ----

std::string RawText(KerList* raw) {
  // Copies the text and leaves the list as it is; the callers decide whether the raw input is
  // dropped or forwarded.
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

// Moves the raw input the parser kept to the current backend.
void ForwardRaw(Inbound* in) {
  InboundData* d = in->D;
  // Raw input with nowhere to go is dropped but still acknowledged, otherwise the browser would
  // never get that credit back. Forwarded input is acknowledged later, by OutCredit.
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

// A request head: refused, redirected, answered, or sent to its backend. False ends the input.
bool Route(Inbound* in, KerMess* head) {
  InboundData* d = in->D;
  // The listener detaches its connections when it restarts or goes, and without it there are no
  // rules to route by.
  if (!d->L) {
    Abort(in);
    return false;
  }
  // Copied before anything is dropped, because both the refusal check and the rewriting need the
  // bytes as received.
  std::string raw = RawText(&d->Parser.Raw);
  if (WebProxyRequestRefusal(head, raw)) {
    Abort(in);
    return false;
  }
  if (d->State == kRedirect) {
    HttpMsgParserDropRaw(&d->Parser);
    // The head ends here and no backend will give credit for it, so it is acknowledged on the
    // spot.
    StrmDataPathTxAckSend(&in->Ep.Path, int32_t(raw.size()));
    Redirect(in, head);
    return false;
  }
  // The listener's current rules are read for each request, so an update also applies to
  // connections that are already open.
  const WebProxyRule* rule = WebProxyMatchRule(d->L->Rules, head);
  if (!rule) {
    HttpMsgParserDropRaw(&d->Parser);
    StrmDataPathTxAckSend(&in->Ep.Path, int32_t(raw.size()));
    AnswerError(in, 404);
    return false;
  }
  if (rule->Owner != 0) {  // media sessions are not served here
    AnswerError(in, 400);
    Abort(in);
    return false;
  }
  Outbound* out = OutboundGet(in, *rule);
  if (!out) {
    AnswerError(in, 503);
    return false;
  }
  d->Current = out;
  if (d->State != kForwarding) return true;
  // The original head must leave the raw list before InData calls ForwardRaw, or the backend would
  // get it again after the rewritten one.
  HttpMsgParserDropRaw(&d->Parser);
  StrmDataPathTxAckSend(&in->Ep.Path, int32_t(raw.size()));
  WebProxyForwardedInfo info;
  info.For = d->Peer;
  info.Host = HostOf(head);
  info.Tls = d->L->Transport == CDRI_E_TYPE_NET_TLS_FLT;
  info.BackendHost = rule->ClientHost;
  // A host containing a colon is an IPv6 address and needs brackets: ::1 with port 8080 becomes
  // [::1]:8080, and with port 80 just [::1].
  if (rule->ClientHost.find(':') != std::string::npos) info.BackendHost = "[" + rule->ClientHost + "]";
  if (rule->ClientPort != 80) info.BackendHost += ":" + std::to_string(rule->ClientPort);
  std::string rewritten = WebProxyRewriteHead(raw, info);
  KerMess* m = StrmDataMessAlloc(uint32_t(rewritten.size()) + 64);
  memcpy(StrmDataAppend(&m, uint32_t(rewritten.size())), rewritten.data(), rewritten.size());
  // The rewritten head differs in length from the one received, so its credit is settled against
  // this counter and not passed to the browser.
  out->D->OwnBytes += uint32_t(rewritten.size());
  OutSend(out, m);
  return true;
}

// Feeds the parser and handles what it yields. Returns 0 because the bytes are acknowledged piece
// by piece elsewhere; only after the end is the whole message reported as consumed.
uint32_t InData(StrmEndpoint* e, KerMess* m) {
  Inbound* in = InOf(e);
  InboundData* d = in->D;
  d->CanSend = true;
  if (d->Ended) return StrmDataMessLen(m);
  KerMessAddRef(m);
  HttpMsgParserAppend(&d->Parser, m);
  // One message may hold a head, body bytes and the start of another request, so events are pulled
  // one by one. Route sets the backend before the raw input that follows is moved.
  for (;;) {
    KerMess* msg = nullptr;
    int32_t ev = HttpMsgParserPullData(&d->Parser, &msg, &d->Peer);
    bool go = ev != HTTP_PARSER_EV_NONE;
    if (ev == HTTP_PARSER_EV_HEAD || (ev == HTTP_PARSER_EV_MESSAGE && msg)) {
      const HTTP_S_MSG_PARSER_DESC* pd = nullptr;
      if (void* ie = KerMessFindIe(msg, HTTP_IE_MSG_PARSER_DESC);
          ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(HTTP_S_MSG_PARSER_DESC))
        pd = static_cast<HTTP_S_MSG_PARSER_DESC*>(ie);
      HTTP_S_MSG_STATUS status{};
      // A head counts as a request only if the parser's descriptor reports no error and there is
      // no status, which would make it a response.
      bool request = pd && pd->Result == 0 && !HttpMsgGetStatus(msg, &status);
      if (!request) {
        Abort(in);  // a malformed request closes without an answer
        go = false;
      } else {
        go = Route(in, msg);
      }
    } else if (msg) {
      // Other events may carry a result too; a nonzero one ends the connection as a malformed head
      // does.
      if (void* ie = KerMessFindIe(msg, HTTP_IE_MSG_PARSER_DESC); ie && KerIeHeader(ie)->Len >= 4) {
        int32_t result;
        memcpy(&result, ie, 4);
        if (result != 0) {
          Abort(in);
          go = false;
        }
      }
    }
    if (msg) KerMessRelease(msg);
    // Checked before ForwardRaw, so nothing more is sent to a backend for a connection that has
    // just ended.
    if (d->Ended) return 0;
    // Runs before the loop can end, so raw input left by the last pull is moved as well.
    ForwardRaw(in);
    if (!go) break;
  }
  // Bytes the parser used without keeping them (skipped, or a head we answered) are the browser's.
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
  // Lets the parser finish its input; a message it yields here is only released, because the
  // connection ends anyway.
  HttpMsgParserEndOfInput(&in->D->Parser, &m, &in->D->Peer);
  if (m) KerMessRelease(m);
  Abort(in);
  return 0;
}

// Credit from the browser: our own answers first, the rest acknowledges the backend's bytes.
int InCredit(StrmEndpoint* e, uint32_t n) {
  Inbound* in = InOf(e);
  // With a 120-byte answer of our own open and a credit of 500, 120 are kept back and 380 go to
  // the backend.
  uint32_t own = std::min(in->D->OwnBytes, n);
  in->D->OwnBytes -= own;
  n -= own;
  if (n && in->D->Current && in->D->Current->D->Connected)
    StrmDataPathTxAckSend(&in->D->Current->Ep.Path, int32_t(n));
  return 0;
}

// Keeps both addresses of the accepted connection. The far end is DstAddr, which Route reports to
// the backend as the requesting client.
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

// Reads the listener without a check, so the request must be built while the connection is still
// attached to it.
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

int InDestroy(StrmClient* c) {
  Inbound* in = InOf(c);
  InboundData* d = in->D;
  for (auto& [id, out] : d->Outbounds) {
    // Cleared before closing, so OutDestroy does not erase entries from the map this loop is
    // walking.
    out->D->In = nullptr;
    CloseOutbound(out);
  }
  d->Outbounds.clear();
  // Null when the listener detached this connection itself; its list is then no longer this
  // connection's to change.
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
  in->D->L = l;
  NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l);
  uint32_t flags = pc ? pc->Flags : 0;
  // Redirecting wins over forwarding. This relies on ListenerBuild having already cleared the
  // redirect bit for the listener that serves the requests itself.
  in->D->State = (flags & kMutualRedirect) ? kRedirect : (flags & kForwarded) ? kForwarding : kRouting;
  // Raw input must be kept, because the head is rewritten from it and the body is forwarded as
  // received.
  HttpMsgParserInit(&in->D->Parser, HTTP_PARSER_OPT_KEEP_RAW, KER_TRACE_ID_NONE);
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, in, InOps(), 0);
  StrmClientDescSetNameFormat(&d.Client, "INBOUND.%d", l->Id);
  d.Client.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmEndpointInit(&in->Ep, &d)) {
    delete in->D;
    free(in);
    return nullptr;
  }
  // ListenerStop waits for this list to become empty; InDestroy takes the connection out again.
  l->Connections.push_back(in);
  return &in->Ep.Client;
}

// ---- listeners ----

Listener* ListenerOf(StrmClient* c) {
  return reinterpret_cast<Listener*>(c);
}

// Sends a status only when it differs from the last one, so a listener that keeps failing for the
// same reason reports it once. Without a database handle nothing is recorded, so the status can
// still go out later.
void ReportStatus(Listener* l, int32_t type, int32_t id) {
  if (!l->C->Db) return;
  if (l->Reported && l->LastType == type && l->LastId == id) return;
  l->Reported = true;
  l->LastType = type;
  l->LastId = id;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_SET_STATUS_REQ, 64);
  static std::atomic<int32_t> counter{0};
  // The number is shared by all listeners, and the mask keeps it between 0 and 0x1FFFFFFF even
  // after the counter wraps.
  NET_S_PVD_WEB_PROXY_STATUS s{l->Id, l->Transport == CDRI_E_TYPE_NET_TLS_FLT ? NET_E_PROXY_TYPE_HTTPS : NET_E_PROXY_TYPE_HTTP,
                               type, id, (++counter) & 0x1FFFFFFF};
  KerMessAddIe(&m, &s, NET_IE_PVD_WEB_PROXY_STATUS, sizeof s);
  KerMessSend(m, l->C->Db);
}

int ListenerBuild(StrmClient* c, KerMess** slot) {
  Listener* l = ListenerOf(c);
  NET_S_PVD_WEB_PROXY_CONFIG* pc = ConfigOf(l);
  if (!pc) return 0;
  bool tls = l->Transport == CDRI_E_TYPE_NET_TLS_FLT;
  int32_t port = tls ? pc->TlsPort : pc->TcpPort;
  if (pc->Flags & kMutualRedirect) {
    l->RedirectScheme = tls ? HTTP_E_MSG_URI_SCHEME_HTTP : HTTP_E_MSG_URI_SCHEME_HTTPS;
    l->RedirectPort = tls ? pc->TcpPort : pc->TlsPort;
    // With kMutualRedirect and kTlsEnable set, the TLS listener clears the redirect bit and
    // serves, while the TCP listener keeps it and redirects to TlsPort. Each listener has its own
    // copy of the configuration, so clearing the bit in one leaves the other alone.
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
  // The first bind address belongs in the TCP configuration and the others are added as items. The
  // configuration is written first, because adding an item may move the message.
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
  // A failure is reported as type 1 with the transport's own code, or -1 when no result is at
  // hand.
  ReportStatus(ListenerOf(c), 1, r ? r->TypeSpecificId : -1);
  return 0;
}

StrmClient* ListenerAccept(StrmClient* c, KerMess*) {
  Listener* l = ListenerOf(c);
  // A listener waiting to restart or go takes no new connections, so its list can only shrink.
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
  // The grace timer and the last closing connection can both send this message. The one arriving
  // after a restart finds the state kRunning and is ignored.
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
  // Walks a copy of the list. Each connection is detached before it is aborted, so InDestroy
  // neither edits the list nor asks this listener to restart.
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
  // Opening is retried every 10 seconds with no practical limit, so a port that is taken now is
  // picked up once it is free.
  d.AllocAttempts = d.OpenAttempts = UINT32_MAX;
  d.Delay = kRetryMs;
  if (!StrmClientInit(&l->Client, &d)) {
    // The reference was handed over by the caller, so it is released here on failure.
    KerMessRelease(l->Config);
    delete l;
    return;
  }
  ctx->Listeners[{id, transport}] = l;
  if (ctx->Init.ListenerConfigured) ctx->Init.ListenerConfigured(reinterpret_cast<WebProxyListener*>(l));
  // Set before the start, because ListenerAccept turns connections away in any other state.
  l->State = kRunning;
  StrmClientStart(&l->Client);
}

// Ends the listener's connections; a deleted listener goes, a reconfigured one listens again with
// its stored configuration.
void ListenerRestart(Listener* l) {
  Ctx* ctx = l->C;
  if (l->State == kDeleting) {
    // This deletes the listener, so nothing below may touch it.
    ListenerFree(ctx, l);
    return;
  }
  if (l->RestartTimer) KerTimerDestroy(l->RestartTimer);
  // Cleared so that the next ListenerStop can create a new timer.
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
  // A second update within the grace time keeps the running timer, so repeated updates cannot put
  // off the restart.
  if (l->RestartTimer) return;
  KerMessTimerSpec spec{};
  spec.PeriodMs = kRestartGraceMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = l->Client.Obj.Handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_CLIENT_TIMEOUT_IND, 0);
  l->RestartTimer = KerMessTimerCreate(&spec);
  if (l->RestartTimer) KerTimerStart(l->RestartTimer);
}

// Brings one transport of a proxy in line with an update. Port 0 means this transport is not
// wanted: an existing listener is deleted and a missing one is no concern.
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
  // Each listener gets its own copy, because ListenerBuild changes the flags in it.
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
  // This also replaces kDeleting, so a listener that gets a new configuration during its grace
  // time is kept.
  l->State = kReconfiguring;
  ListenerStop(l);
}

void OnUpdate(Ctx* ctx, KerMess* m) {
  void* ie = KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_CONFIG);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return;
  // Copied out, so both calls work with the same values. A port of 0 for one transport removes
  // only that listener.
  NET_S_PVD_WEB_PROXY_CONFIG pc = *static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie);
  ListenerConfigure(ctx, pc.Id, CDRI_E_TYPE_NET_TCP, m, pc.TcpPort);
  ListenerConfigure(ctx, pc.Id, CDRI_E_TYPE_NET_TLS_FLT, m, pc.TlsPort);
}

void OnDelete(Ctx* ctx, KerMess* m) {
  void* ie = KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_CONFIG);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_CONFIG)) return;
  int32_t id = static_cast<NET_S_PVD_WEB_PROXY_CONFIG*>(ie)->Id;
  // Only the id is read from the message; port 0 is what makes these calls delete.
  ListenerConfigure(ctx, id, CDRI_E_TYPE_NET_TCP, m, 0);
  ListenerConfigure(ctx, id, CDRI_E_TYPE_NET_TLS_FLT, m, 0);
}

void Subscribe(Ctx* ctx) {
  // Called as each port becomes ready. Each handle is set once, so the request goes out once, when
  // the second one arrives.
  if (!ctx->Rm || !ctx->Db) return;
  KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_SUBSCRIBE_REQ, 0), ctx->Db);
}

// ---- the thread ----

uint32_t ThreadSize() {
  // The thread's context holds only a pointer, because Ctx has members that need their
  // constructors run.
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
}

int ThreadHandler(void* context, KerMess* m) {
  Ctx* ctx = *static_cast<Ctx**>(context);
  if (m->Group == KER_MESS_GROUP_NET) {
    // Listeners are opened through the resource manager, so updates are ignored until its handle
    // is known. Deleting does not need it.
    if (m->Id == NET_MESS_WEB_PROXY_UPDATE_IND && ctx->Rm) OnUpdate(ctx, m);
    if (m->Id == NET_MESS_WEB_PROXY_DELETE_IND) OnDelete(ctx, m);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  // The length is checked because four bytes of the payload are read as the port index.
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
    uint32_t index;
    memcpy(&index, KerMessPayload(m), 4);
    if (index == kPortRm && !ctx->Rm) {
      ctx->Rm = KerPortHandle(kPortRm);
      Subscribe(ctx);
      // The thread counts as ready with the resource manager alone and does not wait for the
      // database.
      if (!ctx->Ready) {
        ctx->Ready = 1;
        KerSetReady(1);
      }
    } else if (index == kPortDb && !ctx->Db) {
      ctx->Db = KerPortHandle(kPortDb);
      Subscribe(ctx);
    }
  }
  return KerSystemMessDefault(m);
}

// Each ListenerFree erases its own entry, so the loop ends; Ctx must outlive all the listeners,
// which point to it.
void ThreadDestroy(void* context) {
  Ctx* ctx = *static_cast<Ctx**>(context);
  while (!ctx->Listeners.empty()) ListenerFree(ctx, ctx->Listeners.begin()->second);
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

// WebProxyListener is only an outside name for Listener. The pointer handed to ListenerConfigured
// may be used here until ListenerFree deletes the listener.
int32_t WebProxyListenerProxyId(const WebProxyListener* l) {
  return reinterpret_cast<const Listener*>(l)->Id;
}

int32_t WebProxyListenerTransport(const WebProxyListener* l) {
  return reinterpret_cast<const Listener*>(l)->Transport;
}
