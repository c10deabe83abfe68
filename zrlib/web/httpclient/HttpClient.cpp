// The HTTP client connection (see HttpClient.h): target, connection steps, request queue, response
// dispatch, digest answers and the CONNECT tunnel.
#include "zrlib/web/httpclient/HttpClient.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace {

using R = int32_t;
// Results the client reports by itself. They share one number range with the parser's results,
// because both reach the owner through the same argument of RequestDone.
constexpr R kOk = HTTP_E_MSG_PARSER_RESULT_OK;
constexpr R kCanceled = HTTP_E_MSG_PARSER_RESULT_RESPONSE_CANCELED;
constexpr R kTimeout = HTTP_E_MSG_PARSER_RESULT_RESPONSE_TIMEOUT;
constexpr R kInterrupted = HTTP_E_MSG_PARSER_RESULT_RESPONSE_INTERRUPTED;
constexpr R kRefused = HTTP_E_MSG_PARSER_RESULT_RESPONSE_REFUSED;

// The cast is valid only while the endpoint is the first member of HttpClient and its Client the
// first member of the endpoint. Adding a member in front of them would break every transport
// callback.
HttpClient* Of(StrmClient* c) {
  return reinterpret_cast<HttpClient*>(c);
}
HttpClient* Of(StrmEndpoint* e) {
  return reinterpret_cast<HttpClient*>(e);
}
// The TLS client lies further inside HttpClient, so a cast would give a wrong address. The way
// back is the owner that EnsureTls stores.
HttpClient* OfTls(StrmClient* c) {
  return static_cast<HttpClient*>(c->Obj.Owner);
}

// True as soon as one of the given bits is set, so a mask of several bits doesn't test for all of
// them.
bool Has(const HttpClient* c, uint32_t f) {
  return (c->Flags & f) != 0;
}
// Both bits are set from the start. Attaching credentials clears one until they report ready,
// which holds back connecting for that time.
bool CredsReady(const HttpClient* c) {
  return Has(c, HTTP_CLIENT_F_WWW_CREDS_READY) && Has(c, HTTP_CLIENT_F_PROXY_CREDS_READY);
}

// One timer serves three waits: for the connection, for a response, and for the end of an idle
// period. OnTimeout tells them apart by Current and the flags.
void StopTimer(HttpClient* c) {
  if (c->Timer) KerMessTimerStop(c->Timer);
}
void StartTimer(HttpClient* c, uint32_t ms) {
  if (c->Timer) KerMessTimerStartPeriod(c->Timer, ms);
}

// The result points into the message, so it must be fetched again whenever the message is
// replaced. It is null if the field is missing or shorter than the structure.
HTTP_S_MSG_BUILDER_DESC* DescOf(KerMess* m) {
  void* ie = KerMessFindIe(m, HTTP_IE_MSG_BUILDER_DESC);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(HTTP_S_MSG_BUILDER_DESC)) return nullptr;
  return static_cast<HTTP_S_MSG_BUILDER_DESC*>(ie);
}

int32_t DefaultPort(int32_t transport) {
  return transport == HTTP_CDRI_NET_TLS_FLT ? 443 : 80;
}

// The steps call each other in a ring: finishing a request can disconnect, disconnecting can
// close, and closing finishes the current request and pumps the queue. Each step therefore changes
// the state before it calls on.
void Disconnect(HttpClient* c);
void Pump(HttpClient* c);
void StartConnect(HttpClient* c);

// ---- step Done ----

void RequestDone(HttpClient* c, KerMess* response, R result, bool close) {
  // Current is emptied before the callback, so a nested call finds no request and can't report or
  // release the same one twice. The next request isn't started here; that is left to Pump.
  KerMess* request = c->Current;
  c->Current = nullptr;
  c->CurrentDesc = nullptr;
  if (request) {
    // A result other than 0 from the owner asks to close the connection, just as a "Connection:
    // close" from the server does.
    if (c->Ops->RequestDone(c, request, response, result)) close = true;
    if (c->ConnectionOpts & HTTP_B_MSG_CONNECTION_OPT_CLOSE) close = true;
    KerMessRelease(request);
  }
  // The flag goes down only after the callback. If the owner sends a new request from inside it,
  // Pump returns at once and the request just joins the queue.
  if (Has(c, HTTP_CLIENT_F_IN_FLIGHT)) {
    StopTimer(c);
    c->Flags &= ~HTTP_CLIENT_F_IN_FLIGHT;
    c->ConnectionOpts = 0;
    HttpMsgBuilderReset(&c->Builder);
  }
  if (close) Disconnect(c);
}

// ---- sending ----

KerMess* CopyRequest(KerMess* request) {
  KerMess* copy = KerMessCopy(request);
  // UserData is carried over separately from the copy. The original stays in Current, so that it
  // can be sent again after a challenge or a lost connection.
  copy->UserData = request->UserData;
  return copy;
}

// A timeout above 0 is in milliseconds, 0 starts no timer, and a negative one takes the client's
// default. The message is traced first because it isn't touched any more once it is sent.
void SendMess(HttpClient* c, KerMess* m, int32_t timeout) {
  if (c->TraceId >= 0) HttpMsgTraceTx(m, c->TraceId, &c->Addr, c->Ep.Client.Obj.Handle);
  StrmDataPathRxSend(&c->Ep.Path, m, STRM_TRACE_NONE);
  if (timeout != 0) StartTimer(c, timeout > 0 ? uint32_t(timeout) : c->RequestTimeoutMs);
}

// The credentials are computed for the exact target and method of the request, so the value can't
// be reused for another one. If no challenge was answered, or the value comes out empty, no line
// is written.
void AddAuthLine(HttpMsgBuilder* b, SecCredsCtx* ctx, int32_t header, KerMess* request, int32_t method) {
  if (ctx->Status != SECITF_E_STATUS_OK) return;
  char target[HTTP_CLIENT_TARGET_MAX + 1];
  HttpMsgBuilderGetTarget(request, target, sizeof target);
  const char* name = HttpMethodText(method);
  std::string value = SecCredsWrite(ctx, target, name ? name : "GET");
  if (!value.empty()) HttpMsgBuilderHeader(b, header, value.data(), int32_t(value.size()));
}

// The request as it goes on the wire: with Authorization / Proxy-Authorization lines once a
// challenge was answered, else a plain copy.
KerMess* WithAuthorization(HttpClient* c, KerMess* request, int32_t method) {
  if (c->WwwCtx.Status != SECITF_E_STATUS_OK && c->ProxyCtx.Status != SECITF_E_STATUS_OK)
    return CopyRequest(request);
  // The message is rebuilt in wire order: the old head, then the new lines, then the body.
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(HTTP_CLIENT_MESS_SIZE), 0);
  HttpMsgBuilderCopyRequestHead(&b, request);
  AddAuthLine(&b, &c->WwwCtx, HTTP_E_MSG_HF_AUTHORIZATION, request, method);
  AddAuthLine(&b, &c->ProxyCtx, HTTP_E_MSG_HF_PROXY_AUTHORIZATION, request, method);
  HttpMsgBuilderCopyBody(&b, request);
  KerMess* m = HttpMsgBuilderFinish(&b);
  // The new message takes over the request's descriptor, and with it the timeout and flags.
  if (HTTP_S_MSG_BUILDER_DESC* d = DescOf(request))
    if (HTTP_S_MSG_BUILDER_DESC* nd = DescOf(m)) *nd = *d;
  return m;
}

// Through a plain proxy the request target must be absolute. Requests built before the proxy was
// known (the first one of a connection) carry the origin form: the target gets the scheme and the
// authority of the connection's target put in front.
KerMess* AbsoluteForm(HttpClient* c, KerMess* request) {
  // Hands back either the same request or a new one with the old one released. The caller must
  // store the result and fetch the descriptor again.
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(request);
  if (!d) return request;
  uint32_t n = StrmDataMessLen(request);
  std::string text(n, '\0');
  StrmDataPeek(request, text.data(), n);
  // Only a target that starts with a slash is changed; one that is already absolute passes
  // through.
  if (d->UriOffset >= n || text[d->UriOffset] != '/') return request;
  std::string host(c->Host.ptr ? c->Host.ptr : "", c->Host.len);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string prefix = "http://" + host;
  // A default port is left out: port 80 adds nothing here, while 8080 adds ":8080".
  if (int32_t port = HttpPortIfNotDefault(c->Transport, int32_t(c->Addr.Port)); port > 0)
    prefix += ":" + std::to_string(port);
  text.insert(d->UriOffset, prefix);
  HTTP_S_MSG_BUILDER_DESC desc = *d;
  desc.UriSize += uint32_t(prefix.size());
  desc.HeadersSize += uint32_t(prefix.size());
  KerMess* m = StrmDataMessAlloc(uint32_t(text.size()) + 256);
  memcpy(StrmDataAppend(&m, uint32_t(text.size())), text.data(), text.size());
  KerMessAddIe(&m, &desc, HTTP_IE_MSG_BUILDER_DESC, sizeof desc);
  KerMessRelease(request);
  return m;
}

// ---- target ----

void SetTarget(HttpClient* c, const char* text) {
  // Everything derived from the old target is reset first, so no part of it can mix with the new
  // one. A null text means the client's own stored target.
  HttpUriInit(&c->Uri);
  c->ProxyState = HTTP_CLIENT_PROXY_NONE;
  c->Host = KerStrSlice{};
  c->Scheme = 0;
  c->Transport = 0;
  c->Addr = NET_S_TCPUDP_ADDR{};
  // A given text is always parsed as a URL. The stored target is parsed only in URL mode;
  // otherwise scheme, transport and address were already worked out by HttpClientSetIpAddress.
  if (text || Has(c, HTTP_CLIENT_F_URL_MODE)) {
    const char* source = text ? text : c->TargetText;
    size_t n = std::min<size_t>(strlen(source), HTTP_CLIENT_TARGET_MAX);
    // The client keeps its own text because the parsed parts are slices. The move also allows a
    // source that overlaps this buffer. Longer text is cut at HTTP_CLIENT_TARGET_MAX.
    memmove(c->UriText, source, n);
    c->UriText[n] = '\0';
    HttpUriParse(c->UriText, int32_t(n), &c->Uri);
    c->Scheme = c->Uri.Scheme;
    c->Addr = c->Uri.Addr;
    c->Host = c->Uri.Host;
  } else {
    c->Host = KerStrSliceOfStr(c->TargetText);
    c->Scheme = c->StoredScheme;
    c->Transport = c->StoredTransport;
    c->Addr = c->StoredAddr;
  }
  // Transport comes before port, because the default port depends on it: wss gives TLS and so 443,
  // and a scheme without a transport gives TCP and 80.
  if (c->Transport == 0) c->Transport = HttpSchemeTransport(c->Scheme, HTTP_CDRI_NET_TCP);
  if (c->Addr.Port == 0) c->Addr.Port = uint32_t(DefaultPort(c->Transport));
  // An open or wanted connection leads to the old target, so it is closed. Disconnect clears
  // WANTED, which is why the flag is set again; if the close takes time, StartConnect returns and
  // Closed reopens through Pump.
  if (Has(c, HTTP_CLIENT_F_WANTED)) {
    Disconnect(c);
    if (c->Transport) {
      c->Flags |= HTTP_CLIENT_F_WANTED;
      if (CredsReady(c)) StartConnect(c);
    }
  }
}

// Only notes the wish if credentials aren't ready yet; OnCredsReady then starts the connection.
void Want(HttpClient* c) {
  if (!c->Transport) return;
  c->Flags |= HTTP_CLIENT_F_WANTED;
  if (CredsReady(c)) StartConnect(c);
}

// ---- connecting ----

int BuildTlsRequest(StrmClient* client, KerMess** slot);
int OnTlsMessage(StrmClient* client, KerMess* m);
int OnTlsClosed(StrmClient* client);
int OnTlsStopped(StrmClient* client);
int ZeroDestroy(StrmClient*);

// One table for all clients, filled on the first call. The defaults go in first, so callbacks not
// named here are still set.
const StrmClientOps* TlsOps() {
  static const StrmClientOps ops = [] {
    StrmClientOps o;
    StrmClientOpsDefaults(&o);
    o.Destroy = ZeroDestroy;
    o.Message = OnTlsMessage;
    o.BuildRequest = BuildTlsRequest;
    o.Closed = OnTlsClosed;
    o.Stopped = OnTlsStopped;
    return o;
  }();
  return &ops;
}

// The TLS client is needed only for a tunnel, so it is made on first use and kept for later
// connections. TlsInited stays 0 if setting it up fails.
void EnsureTls(HttpClient* c) {
  if (c->TlsInited) return;
  StrmClientDesc d;
  StrmClientDescInit(&d, c, TlsOps(), c->Desc.RmHandle);
  StrmClientDescSetNameFormat(&d, "%s.tls", c->Ep.Client.Name);
  d.Obj.TraceDesc = c->Desc.Obj.TraceDesc;
  if (StrmClientInit(&c->Tls, &d)) c->TlsInited = 1;
}


std::string HostText(const HttpClient* c) {
  return std::string(c->Host.ptr ? c->Host.ptr : "", c->Host.len);
}

// Opens the transport once the proxy question is settled. The timer started here covers the whole
// way up to OnReady, including the exchange with a proxy.
void Connect(HttpClient* c) {
  c->Flags &= ~(HTTP_CLIENT_F_TCP_OPEN | HTTP_CLIENT_F_TLS_OPEN);
  StrmClientLinkDetach(&c->TunnelTcp);
  StrmClientLinkDetach(&c->TunnelData);
  StartTimer(c, c->RequestTimeoutMs);
  // A chosen proxy is used in one of two ways. For plain HTTP it becomes PLAIN and gets absolute
  // targets; for TLS it stays CHOSEN, which makes OnReady ask for a tunnel.
  if (c->Transport == HTTP_CDRI_NET_TCP && c->ProxyState == HTTP_CLIENT_PROXY_CHOSEN)
    c->ProxyState = HTTP_CLIENT_PROXY_PLAIN;
  if (c->Transport == HTTP_CDRI_NET_TLS_FLT && c->ProxyState == HTTP_CLIENT_PROXY_CHOSEN) EnsureTls(c);
  c->Flags |= HTTP_CLIENT_F_TCP_OPEN;
  // With direct TLS both flags are set although the separate TLS client isn't running. OnClosed
  // sees that and clears the two together.
  if (c->Transport == HTTP_CDRI_NET_TLS_FLT && c->ProxyState == HTTP_CLIENT_PROXY_NONE)
    c->Flags |= HTTP_CLIENT_F_TLS_OPEN;
  StrmClientStart(&c->Ep.Client);
}

// CONNECT_STARTED allows only one attempt at a time, so callers may ask again freely. It stays set
// until the connection has closed.
void StartConnect(HttpClient* c) {
  if (Has(c, HTTP_CLIENT_F_CONNECT_STARTED)) return;
  if (Has(c, HTTP_CLIENT_F_CLOSING)) return;  // step Closed reopens through the pump
  c->Flags |= HTTP_CLIENT_F_CONNECT_STARTED;
  // Asking for a proxy ends this call. The attempt goes on in OnProxyAnswer when the service
  // replies, and without a proxy service it connects directly below.
  if (c->OutboundProxyId != 0 && c->ProxyService) {
    // The service gets the whole URL if there is one, or else just the host.
    std::string host = c->Uri.Raw.ptr ? std::string(c->Uri.Raw.ptr, c->Uri.Raw.len) : HostText(c);
    KerMess* m = NetMessProxyGetOutboundUrlReq(0, host.c_str(), int32_t(host.size()));
    if (auto* info = static_cast<NET_S_PROXY_INFO*>(KerMessFindIe(m, NET_IE_PROXY_INFO)))
      info->Type = c->Transport == HTTP_CDRI_NET_TLS_FLT ? NET_E_PROXY_TYPE_HTTPS : NET_E_PROXY_TYPE_HTTP;
    m->TraceId = c->TraceId;
    KerMessSendFrom(m, c->ProxyService, c->Ep.Client.Obj.Handle);
    return;
  }
  c->ProxyState = HTTP_CLIENT_PROXY_NONE;
  Connect(c);
}

// The callers pass the target's host, never the proxy's, so the server at the far end of a tunnel
// sees its own name. An empty host adds nothing.
void AddSni(HttpClient* c, KerMess** slot, const std::string& host) {
  if (host.empty()) return;
  void* env = StrmReqFindConfigEnv(slot);
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_FLT_CFG_SNI, KerStrSliceOfStr(host.c_str()));
  (void)c;
}

// The peer is verified only with StrictTls. In that case the system's own list of authorities is
// used only if the client has no list, which a negative id says.
void TlsSettings(HttpClient* c, CDRI3_S_NET_TLS_FLT_CONFIG* config) {
  config->TrustedCAListId = c->TrustedCaListId;
  if (c->StrictTls) {
    config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT;
    config->HostTrustedCAEnable = c->TrustedCaListId < 0 ? 1 : 0;
  } else {
    config->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
  }
}

// Transport request: a proxy in use is always what the TCP layer connects to.
int BuildRequest(StrmClient* client, KerMess** slot) {
  HttpClient* c = Of(client);
  bool proxy = c->ProxyState != HTTP_CLIENT_PROXY_NONE;
  std::string host = proxy ? std::string(c->ProxyHost) : HostText(c);
  int32_t port = proxy ? c->ProxyPort : int32_t(c->Addr.Port);
  NET_S_TCPUDP_ADDR address = c->Addr;
  address.Port = uint32_t(port);
  // A target address that is already known is used directly, without a name look-up.
  bool byAddress = !proxy && c->Addr.Ip.Version != 0;
  // A proxy named by an address literal needs no look-up either.
  if (proxy && StrmHostTextIsLiteral(host.c_str(), &address.Ip)) byAddress = true;
  // Remembers that the address will come from a look-up: OnEnabled stores it and Closed forgets it
  // again.
  if (!byAddress) c->Flags |= HTTP_CLIENT_F_BY_NAME;
  // TLS is part of this request only without a proxy. Towards a proxy even a TLS target starts
  // with bare TCP, and TLS is added later over the tunnel.
  if (c->Transport == HTTP_CDRI_NET_TLS_FLT && !proxy) {
    void* env;
    CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, &env);
    TlsSettings(c, config);
    if (byAddress)
      StrmReqAddTlsFltTcpConnect(slot, &address);
    else
      StrmReqAddTlsFltTcpClient(slot, host.c_str(), port);
    AddSni(c, slot, HostText(c));
    return 0;
  }
  void* env;
  CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqBuildTcp(slot, &env);
  tcp->Flags |= CDRI3_B_NET_TCP_FLAGS_FIN_AS_EMPTY;
  tcp->ConnectAddr = address;
  if (!byAddress) {
    // The address is emptied so that the name decides, while the port set above stays.
    tcp->ConnectAddr.Ip = NET_S_IP_ADDR{};
    StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(host.c_str()));
  }
  return 0;
}

// Names no TCP layer, since this TLS client runs over the proxy connection that CheckHead links to
// it.
int BuildTlsRequest(StrmClient* client, KerMess** slot) {
  HttpClient* c = OfTls(client);
  CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqBuildTlsFlt(slot, nullptr);
  TlsSettings(c, config);
  AddSni(c, slot, HostText(c));
  return 0;
}

// ---- step Closed ----

void Closed(HttpClient* c) {
  // Called for each layer that goes down, but acts only once TCP and TLS are both gone.
  if (Has(c, HTTP_CLIENT_F_TCP_OPEN) || Has(c, HTTP_CLIENT_F_TLS_OPEN)) return;
  // The address came from a look-up, so it is dropped and the next connection resolves the name
  // again.
  if (Has(c, HTTP_CLIENT_F_BY_NAME) && c->ProxyState == HTTP_CLIENT_PROXY_NONE) c->Addr.Ip = NET_S_IP_ADDR{};
  bool started = Has(c, HTTP_CLIENT_F_CONNECT_STARTED);
  // The flags are cleared before the callbacks run. The Disconnect inside RequestDone then finds
  // no attempt to close and doesn't lead back here.
  c->Flags &= ~(HTTP_CLIENT_F_BY_NAME | HTTP_CLIENT_F_CLOSING | HTTP_CLIENT_F_CONNECT_STARTED |
                HTTP_CLIENT_F_CONNECTED);
  c->ProxyState = HTTP_CLIENT_PROXY_NONE;
  if (c->Current) RequestDone(c, nullptr, kInterrupted, true);
  // The owner hears of a close only if an attempt had really begun.
  if (started) c->Ops->Disconnected(c);
  // Opens the connection again if it is still wanted or if requests are waiting.
  Pump(c);
}

void Disconnect(HttpClient* c) {
  // CLOSING holds back Pump and StartConnect until Closed has run. Without a started attempt
  // nothing would clear the flag, so it isn't set.
  if (Has(c, HTTP_CLIENT_F_CONNECT_STARTED)) c->Flags |= HTTP_CLIENT_F_CLOSING;
  c->Flags &= ~(HTTP_CLIENT_F_WANTED | HTTP_CLIENT_F_CONNECTED);
  StopTimer(c);
  StrmClientLinkDetach(&c->TunnelTcp);
  StrmClientLinkDetach(&c->TunnelData);
  if (c->TlsInited) StrmClientStop(&c->Tls);
  // Read before the stop, because a close reported during StrmClientStop clears the flag and has
  // then already run Closed.
  bool open = Has(c, HTTP_CLIENT_F_TCP_OPEN);
  StrmClientStop(&c->Ep.Client);
  // A transport never opened reports no close: the attempt ends here.
  if (!open && !Has(c, HTTP_CLIENT_F_TLS_OPEN) && Has(c, HTTP_CLIENT_F_CLOSING)) Closed(c);
}

// ---- step Head ----

// -1 refuse, 0 consumed, 1 deliver.
int CheckHead(HttpClient* c, KerMess* m) {
  HTTP_S_MSG_STATUS status{};
  if (!HttpMsgGetStatus(m, &status)) return -1;
  // Kept for RequestDone, which closes the connection if the server asked for it. A field shorter
  // than four bytes is ignored.
  if (void* ie = KerMessFindIe(m, HTTP_IE_MSG_HF_CONNECTION); ie && KerIeHeader(ie)->Len >= 4)
    memcpy(&c->ConnectionOpts, ie, 4);
  struct Challenge {
    int32_t Status, Field;
    uint32_t Ready;
    SecCredsCtx* Ctx;
  };
  const Challenge rows[] = {
      {401, HTTP_IE_MSG_HF_WWW_AUTHENTICATE, HTTP_CLIENT_F_WWW_CREDS_READY, &c->WwwCtx},
      {407, HTTP_IE_MSG_HF_PROXY_AUTHENTICATE, HTTP_CLIENT_F_PROXY_CREDS_READY, &c->ProxyCtx},
  };
  // Answers a 401 or 407 by sending the same request again with credentials. If a condition fails,
  // the response goes on to the owner like any other.
  for (const Challenge& row : rows) {
    if (status.Code != row.Status || !Has(c, row.Ready) || !row.Ctx->OutCreds || !c->Current || !c->CurrentDesc)
      continue;
    // The flag lets a request answer one challenge at most. If the server refuses the credentials
    // too, its second 401 is delivered instead of starting an endless exchange.
    if (c->CurrentDesc->Flags & HTTP_B_MSG_BUILDER_DESC_FLAGS_AUTHORIZATION) continue;
    KerStrSlice challenge{};
    if (!KerMessFindStr(m, row.Field, &challenge)) continue;
    if (SecCredsAnswerChallenge(row.Ctx, challenge.ptr, int32_t(challenge.len), nullptr) != SECITF_E_STATUS_OK)
      continue;
    c->CurrentDesc->Flags |= HTTP_B_MSG_BUILDER_DESC_FLAGS_AUTHORIZATION;
    // A "Connection: close" in the challenge must not count for the response that is still to
    // come.
    c->ConnectionOpts = 0;
    // The parser is told again for the repeated request, since the response to HEAD gives a length
    // but has no body.
    if (c->CurrentDesc->Msg.Spec.Code == HTTP_E_MSG_METHOD_HEAD) HttpMsgParserExpectNoBody(&c->Parser);
    SendMess(c, WithAuthorization(c, c->Current, c->CurrentDesc->Msg.Spec.Code), c->CurrentDesc->Timeout);
    return 0;
  }
  if (c->ProxyState != HTTP_CLIENT_PROXY_CONNECT) return 1;
  // Anything but a 2xx answer from the proxy means there is no tunnel, and the attempt is refused.
  if (status.Code < 200 || status.Code > 299) return -1;
  // The tunnel stands: TLS goes over the proxy's TCP connection.
  c->Host = c->Uri.Host;
  c->ProxyState = HTTP_CLIENT_PROXY_TUNNEL;
  // Rewires the layers: the data endpoint is unhooked from TCP, then TCP is linked to the TLS
  // client and the TLS client to the data endpoint. From then on requests and responses pass
  // through TLS.
  StrmClientLinkDetach(&c->Ep.Entry);
  StrmClientLinkEntryInit(&c->TunnelTcp, CDRI_E_MODE_RXTX, &c->Ep.Client.Obj, 1, &c->Tls.Obj,
                          STRM_LINK_SLOT_SECONDARY);
  StrmClientLinkEntryInit(&c->TunnelData, CDRI_E_MODE_RXTX, &c->Tls.Obj, 1, &c->Ep.DataObj, 2);
  StrmClientLinkAttach(&c->TunnelTcp);
  StrmClientLinkAttach(&c->TunnelData);
  // Set before the start, so that a TLS client that fails to open is noticed by OnTlsStopped. When
  // TLS is up, OnReady runs a second time and marks the connection as usable.
  c->Flags |= HTTP_CLIENT_F_TLS_OPEN;
  StrmClientStart(&c->Tls);
  return 0;
}

// ---- step Dispatch ----

void Abort(HttpClient* c, KerMess* m, R r) {
  // Ends the request and closes. The message stays with the caller, since Dispatch releases it.
  RequestDone(c, m, r, true);
  Pump(c);
}

// Returns false when feeding should stop.
bool Dispatch(HttpClient* c, int32_t event, KerMess* m) {
  R result = kOk;
  if (m)
    if (void* ie = KerMessFindIe(m, HTTP_IE_MSG_PARSER_DESC); ie && KerIeHeader(ie)->Len >= 4) memcpy(&result, ie, 4);
  bool more = true;
  switch (event) {
    case HTTP_PARSER_EV_NONE:
      more = false;
      break;
    case HTTP_PARSER_EV_HEAD: {
      int h = CheckHead(c, m);
      if (h < 0)
        Abort(c, nullptr, kRefused);
      else if (h > 0 && (!c->Current || c->Ops->ResponseHead(c, c->Current, m)))
        Abort(c, nullptr, kRefused);
      break;
    }
    case HTTP_PARSER_EV_PART_HEAD:
      if (!c->Current || c->Ops->ResponsePartHead(c, c->Current, m)) Abort(c, nullptr, kRefused);
      break;
    case HTTP_PARSER_EV_BODY_DATA:
      if (m && (!c->Current || c->Ops->ResponseData(c, c->Current, m))) Abort(c, nullptr, kRefused);
      break;
    case HTTP_PARSER_EV_STREAM_END: {
      // The last piece of data goes to the owner before the request ends. If the owner refuses it,
      // the parser's own error, if there is one, is reported rather than kRefused.
      bool refused = !c->Current || (m && c->Ops->ResponseData(c, c->Current, m));
      if (refused)
        RequestDone(c, nullptr, result ? result : kRefused, true);
      else
        RequestDone(c, nullptr, result, false);
      Pump(c);
      break;
    }
    case HTTP_PARSER_EV_MESSAGE: {
      if (!c->Current || !m) {
        Abort(c, m, result ? result : kRefused);
        break;
      }
      int h = CheckHead(c, m);
      // With either of these options a message whose head was refused is still handed over as the
      // result, and the connection isn't closed for it. A consumed message, with 0, leaves the
      // request current.
      bool lenient = c->Parser.Options & (HTTP_PARSER_OPT_KEEP_RAW | HTTP_PARSER_OPT_HEAD_EVENT);
      if (h > 0 || (h < 0 && lenient)) {
        RequestDone(c, m, result, false);
        Pump(c);
      } else if (h < 0) {
        Abort(c, m, kRefused);
      }
      break;
    }
    default:
      break;
  }
  // The one place where the message is released, for all events alike.
  if (m) KerMessRelease(m);
  return more;
}

// One piece of input can hold several events, so the parser is asked until it has none left.
void Feed(HttpClient* c) {
  for (;;) {
    KerMess* m = nullptr;
    int32_t ev = HttpMsgParserPullData(&c->Parser, &m, &c->Addr);
    if (!Dispatch(c, ev, m)) break;
  }
  // Without streaming, the bytes are acknowledged as soon as they are parsed. With streaming the
  // owner does it through HttpClientAcknowledge, so a slow owner slows down the sender.
  if (!(c->Parser.Options & HTTP_PARSER_OPT_STREAMING)) {
    uint32_t n = HttpMsgParserTakeConsumed(&c->Parser);
    if (n) StrmDataPathTxAckSend(&c->Ep.Path, int32_t(n));
  }
}

// A body without a length ends with the connection, so the parser may still complete a response
// here.
void EndOfInput(HttpClient* c) {
  KerMess* m = nullptr;
  int32_t ev = HttpMsgParserEndOfInput(&c->Parser, &m, &c->Addr);
  Dispatch(c, ev, m);
}

// ---- step Pump ----

void Pump(HttpClient* c) {
  // One request is on the wire at a time, and none is sent while a connection closes. Callers may
  // therefore pump after any change without checking first.
  if (Has(c, HTTP_CLIENT_F_IN_FLIGHT) || Has(c, HTTP_CLIENT_F_CLOSING)) return;
  // Current can be set without being in flight: the request was picked earlier and has waited for
  // the connection.
  if (!c->Current) {
    if (c->Queue.empty()) {
      // With nothing to send, a wanted connection is opened ahead of need, or else the idle timer
      // starts. An IdleMs of UINT32_MAX keeps an idle connection open.
      if (!Has(c, HTTP_CLIENT_F_CONNECTED) && Has(c, HTTP_CLIENT_F_WANTED) && CredsReady(c))
        StartConnect(c);
      else if (c->IdleMs != UINT32_MAX && Has(c, HTTP_CLIENT_F_WANTED))
        StartTimer(c, c->IdleMs);
      return;
    }
    KerMess* next = c->Queue.front();
    KerStrSlice host{};
    if (KerMessFindIe(next, HTTP_IE_MSG_BUILDER_HOST)) {
      void* ie = KerMessFindIe(next, HTTP_IE_MSG_BUILDER_HOST);
      auto* h = static_cast<HTTP_S_MSG_BUILDER_HOST*>(ie);
      uint32_t len = uint32_t(KerIeHeader(ie)->Len);
      // The name begins 8 bytes into the field and may lack a NUL, so the search is limited to the
      // rest: a field of 12 bytes gives at most 4 characters.
      if (len > 8) host = KerStrSlice{uint32_t(strnlen(h->Name, len - 8)), h->Name};
      std::string text(host.ptr ? host.ptr : "", host.len);
      c->Flags |= HTTP_CLIENT_F_RETARGETED;
      SetTarget(c, text.c_str());
    } else if (Has(c, HTTP_CLIENT_F_RETARGETED)) {
      c->Flags &= ~HTTP_CLIENT_F_RETARGETED;
      SetTarget(c, nullptr);
    }
    // The new target may have started a close. The request is still in the queue then, and Closed
    // pumps again.
    if (Has(c, HTTP_CLIENT_F_CLOSING)) return;
    c->Queue.pop_front();
    c->Current = next;
    c->CurrentDesc = DescOf(next);
    if (c->CurrentDesc && c->CurrentDesc->Timeout == -1) c->CurrentDesc->Timeout = int32_t(c->RequestTimeoutMs);
  }
  if (!Has(c, HTTP_CLIENT_F_CONNECTED)) {
    if (c->Transport) {
      // The request stays in Current while the connection is made, and OnReady pumps again to send
      // it.
      Want(c);
    } else {
      RequestDone(c, nullptr, kCanceled, true);
    }
    return;
  }
  // Set before sending, so that a nested Pump can't send the request twice.
  c->Flags |= HTTP_CLIENT_F_IN_FLIGHT;
  if (c->ProxyState == HTTP_CLIENT_PROXY_PLAIN) {
    c->Current = AbsoluteForm(c, c->Current);
    // The request may have been replaced, and the old descriptor would point into released memory.
    c->CurrentDesc = DescOf(c->Current);
  }
  int32_t timeout = c->CurrentDesc ? c->CurrentDesc->Timeout : int32_t(c->RequestTimeoutMs);
  int32_t method = c->CurrentDesc ? c->CurrentDesc->Msg.Spec.Code : HTTP_E_MSG_METHOD_GET;
  if (method == HTTP_E_MSG_METHOD_HEAD) HttpMsgParserExpectNoBody(&c->Parser);
  SendMess(c, WithAuthorization(c, c->Current, method), timeout);
}

// ---- transport events ----

void SendConnect(HttpClient* c) {
  // From here on CheckHead takes the next response head as the proxy's answer.
  c->ProxyState = HTTP_CLIENT_PROXY_CONNECT;
  HttpMsgBuilder b;
  HttpMsgBuilderInit(&b, 0);
  HttpMsgBuilderBegin(&b, StrmDataMessAlloc(HTTP_CLIENT_MESS_SIZE), 0);
  std::string host(c->Uri.Host.ptr ? c->Uri.Host.ptr : "", c->Uri.Host.len);
  // The port is written even if it is the default, so a TLS target without a port asks for 443.
  int32_t port = c->Uri.Addr.Port ? int32_t(c->Uri.Addr.Port) : DefaultPort(c->Transport);
  // The request target and Host both name the authority the tunnel goes to.
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_CONNECT, authority.c_str(), int32_t(authority.size()));
  HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_HOST, authority.c_str(), int32_t(authority.size()));
  HttpMsgBuilderEndHeaders(&b);
  KerMess* m = HttpMsgBuilderFinish(&b);
  // After a 2xx the bytes belong to the tunnel, so the parser mustn't wait for a body.
  HttpMsgParserExpectNoBody(&c->Parser);
  if (c->TraceId >= 0) HttpMsgTraceTx(m, c->TraceId, &c->Addr, c->Ep.Client.Obj.Handle);
  // Sent without SendMess, so the timer started in Connect keeps running and limits the whole
  // set-up.
  StrmDataPathRxSend(&c->Ep.Path, m, STRM_TRACE_NONE);
}

int OnReady(StrmEndpoint* e) {
  HttpClient* c = Of(e);
  if (Has(c, HTTP_CLIENT_F_CONNECTED)) return 0;
  // With a tunnel this runs twice. The first time only the TCP connection to the proxy is up, so
  // CONNECT is sent and the owner hears nothing yet.
  if (c->ProxyState == HTTP_CLIENT_PROXY_CHOSEN) {
    SendConnect(c);
    return 0;
  }
  c->Flags |= HTTP_CLIENT_F_CONNECTED;
  StopTimer(c);
  // The owner is told before the first request goes out.
  c->Ops->Connected(c);
  Pump(c);
  return 0;
}

int OnNotReady(StrmEndpoint* e) {
  HttpClient* c = Of(e);
  // The data endpoint goes down between the proxy's TCP link and the tunnel's TLS link.
  if (c->ProxyState == HTTP_CLIENT_PROXY_TUNNEL && !Has(c, HTTP_CLIENT_F_CONNECTED) && Has(c, HTTP_CLIENT_F_TLS_OPEN))
    return 0;
  if (Has(c, HTTP_CLIENT_F_IN_FLIGHT)) {
    // The close may be what completes the response. Only if the request is still current
    // afterwards was it cut off.
    EndOfInput(c);
    if (c->Current && (c->Options & HTTP_CLIENT_OPT_RETRANSMIT_ONCE) && c->CurrentDesc &&
        !(c->CurrentDesc->Flags & HTTP_B_MSG_BUILDER_DESC_FLAGS_RETRANSMIT)) {
      // The flag marks the one repeat: the request goes back to the front of the queue, and a
      // second loss ends it with kInterrupted.
      c->CurrentDesc->Flags |= HTTP_B_MSG_BUILDER_DESC_FLAGS_RETRANSMIT;
      c->Queue.push_front(c->Current);
      c->Current = nullptr;
      c->CurrentDesc = nullptr;
      c->Flags &= ~HTTP_CLIENT_F_IN_FLIGHT;
      c->ConnectionOpts = 0;
      HttpMsgBuilderReset(&c->Builder);
    }
    if (c->Current) RequestDone(c, nullptr, kInterrupted, false);
  }
  StopTimer(c);
  HttpMsgParserFlush(&c->Parser);
  c->Flags &= ~HTTP_CLIENT_F_CONNECTED;
  return 0;
}

uint32_t OnData(StrmEndpoint* e, KerMess* m) {
  HttpClient* c = Of(e);
  // The parser keeps the message for later, so it needs a reference of its own.
  KerMessAddRef(m);
  HttpMsgParserAppend(&c->Parser, m);
  Feed(c);
  return 0;
}

int OnEmptyRequest(StrmEndpoint* e) {
  HttpClient* c = Of(e);
  EndOfInput(c);
  Disconnect(c);
  return 0;
}

int OnMayProduce(StrmEndpoint* e, uint32_t credit) {
  HttpClient* c = Of(e);
  c->Ops->SendCredit(c, credit);
  return 0;
}

int OnEnabled(StrmClient* client) {
  HttpClient* c = Of(client);
  // Behind a proxy the connected address is the proxy's, so it must not be stored as the target's.
  if (!Has(c, HTTP_CLIENT_F_BY_NAME) || c->ProxyState != HTTP_CLIENT_PROXY_NONE) return 0;
  if (auto* props = static_cast<CDRI3_S_NET_TCP_PROPS*>(StrmClientFindProp(client, CDRI3_IE_NET_TCP_PROPS)))
    c->Addr.Ip = props->DstAddr.Ip;
  return 0;
}

int OnClosed(StrmClient* client) {
  HttpClient* c = Of(client);
  c->Flags &= ~HTTP_CLIENT_F_TCP_OPEN;
  if (c->TlsInited) StrmClientStop(&c->Tls);
  // While the tunnel's TLS client is still open its flag stays, and Closed waits for OnTlsClosed.
  if (!(c->Tls.Flags & STRM_CL_PVD_OPEN)) c->Flags &= ~HTTP_CLIENT_F_TLS_OPEN;
  Closed(c);
  return 0;
}

// A transport that failed to open reports an error and stops: that ends the attempt as a close.
int OnStopped(StrmClient* client) {
  HttpClient* c = Of(client);
  if (!Has(c, HTTP_CLIENT_F_TCP_OPEN)) return 0;
  return OnClosed(client);
}

int OnTlsClosed(StrmClient* client) {
  HttpClient* c = OfTls(client);
  // Without its TLS layer the tunnel is of no use, so the TCP connection below is stopped as well.
  StrmClientStop(&c->Ep.Client);
  c->Flags &= ~HTTP_CLIENT_F_TLS_OPEN;
  Closed(c);
  return 0;
}

int OnTlsStopped(StrmClient* client) {
  HttpClient* c = OfTls(client);
  if (!Has(c, HTTP_CLIENT_F_TLS_OPEN)) return 0;
  return OnTlsClosed(client);
}

// ---- messages ----

void OnProxyAnswer(HttpClient* c, KerMess* m) {
  // The connection was given up while the question was out. No transport is open, so the close is
  // completed here.
  if (Has(c, HTTP_CLIENT_F_CLOSING)) {
    c->Flags &= ~HTTP_CLIENT_F_CONNECT_STARTED;
    Closed(c);
    return;
  }
  if (!Has(c, HTTP_CLIENT_F_CONNECT_STARTED)) return;
  void* ie = KerMessFindIe(m, NET_IE_PROXY_INFO);
  auto* info = ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof(NET_S_PROXY_INFO) ? static_cast<NET_S_PROXY_INFO*>(ie)
                                                                                 : nullptr;
  uint32_t len = 0;
  const char* host = ie ? NetProxyInfoHost(ie, &len) : nullptr;
  // Without an id or a host in the answer the client connects directly. A proxy given with port 0
  // is reached on port 80.
  if (info && info->Id != 0 && host && len) {
    len = std::min<uint32_t>(len, HTTP_CLIENT_PROXY_HOST_MAX);
    memcpy(c->ProxyHost, host, len);
    c->ProxyHost[len] = '\0';
    c->ProxyPort = info->Port ? info->Port : 80;
    c->ProxyState = HTTP_CLIENT_PROXY_CHOSEN;
  } else {
    c->ProxyState = HTTP_CLIENT_PROXY_NONE;
  }
  Connect(c);
}

void OnTimeout(HttpClient* c) {
  // Covers both a late response and an idle connection: a waiting request ends with kTimeout, and
  // the connection is closed either way. Pump then goes on with the queue.
  if (Has(c, HTTP_CLIENT_F_WANTED)) {
    if (c->Current) RequestDone(c, nullptr, kTimeout, false);
    Disconnect(c);
    Pump(c);
  } else {
    Want(c);
  }
}

void OnCredsReady(HttpClient* c, KerMess* m) {
  // A credential handle that isn't set is also 0, so a message without a sender would otherwise
  // match it.
  if (m->SrcHandle == 0) return;
  if (m->SrcHandle == c->WwwCreds)
    c->Flags |= HTTP_CLIENT_F_WWW_CREDS_READY;
  else if (m->SrcHandle == c->ProxyCreds)
    c->Flags |= HTTP_CLIENT_F_PROXY_CREDS_READY;
  else
    return;
  if (Has(c, HTTP_CLIENT_F_WANTED) && CredsReady(c)) StartConnect(c);
}

int OnMessage(StrmClient* client, KerMess* m) {
  HttpClient* c = Of(client);
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_CONF) {
    // The answer counts only if it comes from the service that was asked.
    if (m->SrcHandle == c->ProxyService) OnProxyAnswer(c, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_WEB_CLIENT_TIMEOUT_IND) {
    OnTimeout(c);
    return 0;
  }
  // Credential news is noted here and still passed on to the owner.
  if (m->Group == KER_MESS_GROUP_SECITF && m->Id == SECITF_MESS_OUTBOUND_CREDS_READY) OnCredsReady(c, m);
  return c->Ops->Message(c, m);
}

int OnTlsMessage(StrmClient* client, KerMess* m) {
  // Other messages are treated as if they had reached the main client, so there is one place that
  // handles them.
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : OnMessage(&OfTls(client)->Ep.Client, m);
}

// ---- the default callbacks ----

int Zero(HttpClient*) {
  return 0;
}
int ZeroMess(HttpClient*, KerMess*) {
  return 0;
}
int ZeroHead(HttpClient*, KerMess*, KerMess*) {
  return 0;
}
// An owner that keeps this default has the connection closed after each request, because
// RequestDone takes 1 as the wish to close.
int DoneCloses(HttpClient*, KerMess*, KerMess*, int32_t) {
  return 1;
}
int ReleaseMess(HttpClient*, KerMess* m) {
  KerMessRelease(m);
  return 0;
}
int ZeroCredit(HttpClient*, uint32_t) {
  return 0;
}

int ZeroDestroy(StrmClient*) {
  return 1;
}

void ReleaseCreds(KER_T_HANDLE* creds, SecCredsCtx* ctx) {
  SecCredsCtxClear(ctx);
  SecOutCredsRelease(*creds);
  *creds = 0;
}

void AttachCreds(HttpClient* c, KER_T_HANDLE* creds, SecCredsCtx* ctx, uint32_t readyFlag, const char* login,
                 const char* password) {
  ReleaseCreds(creds, ctx);
  // Holds back connecting until the credentials report ready. Their owner is the client's handle,
  // so that message arrives in OnMessage.
  c->Flags &= ~readyFlag;
  SecOutCredsDesc d;
  SecOutCredsDescInit(&d);
  d.Owner = c->Ep.Client.Obj.Handle;
  d.Login = login;
  d.Password = password;
  *creds = SecOutCredsCreate(&d);
  SecCredsCtxInit(ctx, *creds);
  if (!*creds) c->Flags |= readyFlag;  // nothing will answer: connect without
}

}  // namespace

void HttpClientOpsInitDefault(HttpClientOps* ops) {
  *ops = HttpClientOps{Zero, ZeroMess, Zero, Zero, ZeroHead, ZeroHead, ZeroHead, DoneCloses, ReleaseMess, ZeroCredit};
}

void HttpClientParamsInit(HttpClientParams* p, void* owner, const HttpClientOps* ops) {
  *p = HttpClientParams{};
  StrmClientDescInit(&p->Desc, owner, nullptr, 0);
  p->Ops = ops;
  // -2 means not set, and HttpClientCreate turns it into KER_TRACE_ID_NONE. -1 as list id means
  // that the client has no list of its own.
  p->TraceId = -2;
  p->IdleMs = 20000;
  p->RequestTimeoutMs = 5000;
  p->TrustedCaListId = -1;
}

HttpClient* HttpClientCreate(const HttpClientParams* params) {
  auto* c = new HttpClient();
  StrmEndpointOpsDefaults(&c->EpOps);
  c->EpOps.Client.BuildRequest = BuildRequest;
  c->EpOps.Client.Message = OnMessage;
  c->EpOps.Client.Enabled = OnEnabled;
  c->EpOps.Client.Closed = OnClosed;
  c->EpOps.Client.Stopped = OnStopped;
  c->EpOps.Client.Destroy = ZeroDestroy;
  c->EpOps.Ready = OnReady;
  c->EpOps.NotReady = OnNotReady;
  c->EpOps.DataReceived = OnData;
  c->EpOps.EmptyRequest = OnEmptyRequest;
  c->EpOps.MayProduce = OnMayProduce;
  // Only the pointer is kept, so the owner's table must outlive the client.
  c->Ops = params->Ops;
  c->Owner = params->Desc.Obj.Owner;
  c->Options = params->Options;
  c->ProxyService = params->ProxyService;
  c->Security = params->Security;
  c->IdleMs = params->IdleMs;
  c->RequestTimeoutMs = params->RequestTimeoutMs;
  c->StrictTls = params->StrictTls;
  c->TrustedCaListId = params->TrustedCaListId;
  c->TraceId = params->TraceId == -2 ? int16_t(KER_TRACE_ID_NONE) : params->TraceId;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, c, &c->EpOps, params->Desc.RmHandle);
  d.Client.Obj = params->Desc.Obj;
  // The transport's owner must be the client itself; the real owner was saved in c->Owner above.
  d.Client.Obj.Owner = c;
  d.Client.AllocAttempts = params->Desc.AllocAttempts;
  d.Client.OpenAttempts = params->Desc.OpenAttempts;
  d.Client.Delay = params->Desc.Delay;
  if (params->Options & HTTP_CLIENT_OPT_RETRY_FOREVER) {
    // Overrides the attempts and delay copied just before, with one second between attempts.
    d.Client.AllocAttempts = d.Client.OpenAttempts = UINT32_MAX;
    d.Client.Delay = 1000;
  }
  if (!StrmEndpointInit(&c->Ep, &d)) {
    delete c;
    return nullptr;
  }
  // Kept for EnsureTls, which builds the TLS client from the same settings.
  c->Desc = d.Client;
  HttpMsgParserInit(&c->Parser, params->ParserOptions, c->TraceId);
  HttpMsgBuilderInit(&c->Builder, 0);
  KerMessTimerSpec spec{};
  spec.PeriodMs = c->RequestTimeoutMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = c->Ep.Client.Obj.Handle;
  // The timer posts this message to the client's own handle, so a timeout arrives through
  // OnMessage like any other message.
  spec.Message = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_CLIENT_TIMEOUT_IND, 0);
  spec.Message->TraceId = c->TraceId;
  c->Timer = KerMessTimerCreate(&spec);
  // No credentials are attached yet, so nothing needs waiting for.
  c->Flags = HTTP_CLIENT_F_WWW_CREDS_READY | HTTP_CLIENT_F_PROXY_CREDS_READY;
  return c;
}


void HttpClientDestroy(HttpClient* c) {
  if (!c) return;
  // Called first, while the client is still whole.
  c->Ops->Destroyed(c);
  ReleaseCreds(&c->WwwCreds, &c->WwwCtx);
  ReleaseCreds(&c->ProxyCreds, &c->ProxyCtx);
  StrmClientLinkDetach(&c->TunnelTcp);
  StrmClientLinkDetach(&c->TunnelData);
  HttpMsgParserClear(&c->Parser);
  HttpMsgBuilderReset(&c->Builder);
  // Requests still waiting are released without a RequestDone call. With queue and Current empty,
  // a close reported during the stops below finds no request to end.
  for (KerMess* m : c->Queue) KerMessRelease(m);
  c->Queue.clear();
  if (c->Current) KerMessRelease(c->Current);
  c->Current = nullptr;
  KerMessTimerDestroy(c->Timer);
  // StartTimer and StopTimer do nothing with a null timer, which the stops below may rely on.
  c->Timer = nullptr;
  if (c->TlsInited) {
    StrmClientStop(&c->Tls);
    StrmClientReset(&c->Tls);
  }
  StrmClientStop(&c->Ep.Client);
  StrmClientReset(&c->Ep.Client);
  StrmEndpointTearDownData(&c->Ep);
  delete c;
}

void HttpClientSetUrl(HttpClient* c, const char* text, int32_t length) {
  // A negative length means that the text ends at its NUL. Text beyond HTTP_CLIENT_TARGET_MAX is
  // cut.
  size_t n = length < 0 ? strlen(text) : size_t(length);
  n = std::min<size_t>(n, HTTP_CLIENT_TARGET_MAX);
  memcpy(c->TargetText, text, n);
  c->TargetText[n] = '\0';
  c->Flags = (c->Flags | HTTP_CLIENT_F_URL_MODE) & ~HTTP_CLIENT_F_RETARGETED;
  SetTarget(c, nullptr);
}

void HttpClientSetIpAddress(HttpClient* c, int32_t scheme, const NET_S_IP_ADDR* address) {
  c->StoredScheme = scheme;
  c->StoredTransport = HttpSchemeTransport(scheme, HTTP_CDRI_NET_TCP);
  c->StoredAddr = NET_S_TCPUDP_ADDR{};
  c->StoredAddr.Ip = *address;
  // The port follows from the scheme alone: 443 for TLS and 80 otherwise. The address is also
  // stored as text, which SetTarget uses as the host.
  c->StoredAddr.Port = uint32_t(DefaultPort(c->StoredTransport));
  NetAddrToText(address, c->TargetText, sizeof c->TargetText);
  c->Flags &= ~(HTTP_CLIENT_F_URL_MODE | HTTP_CLIENT_F_RETARGETED);
  SetTarget(c, nullptr);
}

void HttpClientSetTarget(HttpClient* c, const char* text) {
  // The stored target isn't changed, so a null text later leads back to it.
  SetTarget(c, text);
}

void HttpClientAttachWwwCredentials(HttpClient* c, const char* login, const char* password) {
  AttachCreds(c, &c->WwwCreds, &c->WwwCtx, HTTP_CLIENT_F_WWW_CREDS_READY, login, password);
}

void HttpClientAttachProxyCredentials(HttpClient* c, const char* login, const char* password) {
  AttachCreds(c, &c->ProxyCreds, &c->ProxyCtx, HTTP_CLIENT_F_PROXY_CREDS_READY, login, password);
}

// Leaves the builder open after the Host line, so the caller can add headers and a body before
// finishing the message.
void HttpClientBeginRequestText(HttpClient* c, HttpMsgBuilder* b, int32_t method, const char* text, int32_t length) {
  HttpMsgBuilderInit(b, 0);
  HttpMsgBuilderBegin(b, StrmDataMessAlloc(HTTP_CLIENT_MESS_SIZE), 0);
  HttpMsgBuilderRequestText(b, method, text, length);
  HttpClientWriteHost(c, b);
}

void HttpClientBeginRequestUrl(HttpClient* c, HttpMsgBuilder* b, int32_t method, const char* url, int32_t length) {
  HttpUri uri;
  HttpUriParse(url, length, &uri);
  HttpMsgBuilderInit(b, 0);
  HttpMsgBuilderBegin(b, StrmDataMessAlloc(HTTP_CLIENT_MESS_SIZE), 0);
  // The absolute form is used only if a plain proxy is already known, and then without user and
  // password. Otherwise the origin form is written, and Pump converts it if a proxy turns up.
  uint32_t parts = c->ProxyState == HTTP_CLIENT_PROXY_PLAIN ? (HTTP_URI_ABSOLUTE & ~(HTTP_URI_PART_USER | HTTP_URI_PART_PASSWORD))
                                                            : HTTP_URI_ORIGIN;
  HttpMsgBuilderRequestUri(b, method, parts | HTTP_URI_KEEP_ESCAPES, &uri);
  // A URL without a scheme is judged by the client's transport, which decides whether its port is
  // a default one.
  int32_t transport = HttpSchemeTransport(uri.Scheme, c->Transport ? c->Transport : HTTP_CDRI_NET_TCP);
  HttpMsgBuilderHost(b, HttpPortIfNotDefault(transport, int32_t(uri.Addr.Port)), uri.Host.ptr, int32_t(uri.Host.len));
}

void HttpClientWriteHost(HttpClient* c, HttpMsgBuilder* b) {
  // The port is written only if it isn't the default: with TLS 443 is left out and 8443 is kept.
  HttpMsgBuilderHost(b, HttpPortIfNotDefault(c->Transport, int32_t(c->Addr.Port)), c->Host.ptr ? c->Host.ptr : "",
                     int32_t(c->Host.len));
}

void HttpClientSendRequest(HttpClient* c, KerMess* request, int32_t timeout) {
  if (!request) return;
  if (HTTP_S_MSG_BUILDER_DESC* d = DescOf(request); d && timeout != -1) {
    // -1 leaves the descriptor as it is, and Pump puts in the client's default later.
    d->Timeout = timeout;
    // A timeout of 0 also marks the request as already repeated, so OnNotReady won't send it a
    // second time.
    if (timeout == 0) d->Flags |= HTTP_B_MSG_BUILDER_DESC_FLAGS_RETRANSMIT;
  }
  // The queue takes over the caller's reference, and the client releases the request when it is
  // done.
  c->Queue.push_back(request);
  Pump(c);
}

void HttpClientPump(HttpClient* c) {
  Pump(c);
}

void HttpClientAcknowledge(HttpClient* c) {
  // Acknowledges only what was parsed since the last call, so calling it too often does no harm.
  if (uint32_t n = HttpMsgParserTakeConsumed(&c->Parser)) StrmDataPathTxAckSend(&c->Ep.Path, int32_t(n));
}

void HttpClientCancelRequests(HttpClient* c, const void* owner) {
  auto matches = [owner](KerMess* m) {
    // Without an owner every request matches.
    if (!owner) return true;
    HTTP_S_MSG_BUILDER_DESC* d = DescOf(m);
    return d && d->Owner == uint64_t(reinterpret_cast<uintptr_t>(owner));
  };
  bool current = c->Current && matches(c->Current);
  // The current request is ended first, then the waiting ones in their order.
  if (current) RequestDone(c, nullptr, kCanceled, false);
  for (auto it = c->Queue.begin(); it != c->Queue.end();) {
    if (!matches(*it)) {
      ++it;
      continue;
    }
    KerMess* m = *it;
    it = c->Queue.erase(it);
    // The return value is ignored here, since a request that was never sent gives no reason to
    // close.
    c->Ops->RequestDone(c, m, nullptr, kCanceled);
    KerMessRelease(m);
  }
  if (current) Pump(c);
}

void HttpClientDisconnect(HttpClient* c) {
  Disconnect(c);
}

KER_T_HANDLE HttpClientHandle(const HttpClient* c) {
  return c->Ep.Client.Obj.Handle;
}
