// HttpClient: one outgoing HTTP/1.1 connection owned by a kernel thread. It keeps a target (a URL,
// or an IP address with a scheme), opens a NET_TCP transport to it (a NET_TLS_FLT transport over
// its own TCP layer for https), optionally through an HTTP proxy (request lines in absolute form,
// or a CONNECT tunnel), sends queued requests one at a time, parses the responses with
// HttpMsgParser, answers a 401 or 407 challenge once with attached digest credentials, and reports
// every event through HttpClientOps. It has no thread of its own: everything runs on the owning
// thread, driven by the transport's events, its one timer (connect, request and idle timer) and the
// kernel messages that reach the connection's handle.
//
// May call: the kernel, the stream framework (endpoints, clients, data paths), the HTTP message
// library, the NET message builders and the outgoing digest credentials.
//
//   HttpClientParams p;
//   HttpClientParamsInit(&p, owner, &ops);            // ops from HttpClientOpsInitDefault + own slots
//   p.Desc.RmHandle = rm;
//   HttpClient* c = HttpClientCreate(&p);              // opens nothing yet
//   HttpClientSetUrl(c, "http://host:8080/", -1);
//   HttpMsgBuilder b;
//   HttpClientBeginRequestText(c, &b, HTTP_E_MSG_METHOD_GET, "/index.html", -1);
//   HttpMsgBuilderEndHeaders(&b);
//   HttpClientSendRequest(c, HttpMsgBuilderFinish(&b), -1);  // RequestDone reports the response
//   ...
//   HttpClientDestroy(c);                              // on the owning thread
#pragma once

#include <cstdint>
#include <deque>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/web/http/Http.h"
#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"
#include "zrlib/sec/secitf/SecCreds.h"

struct HttpClient;

// The owner's callbacks. Messages handed to ResponseHead, ResponsePartHead, ResponseData and
// RequestDone (the request included) are released after the call; keep one with KerMessAddRef.
struct HttpClientOps {
  int (*Destroyed)(HttpClient*);
  int (*Message)(HttpClient*, KerMess*);  // every other message reaching the connection's handle
  int (*Connected)(HttpClient*);
  int (*Disconnected)(HttpClient*);
  int (*ResponseHead)(HttpClient*, KerMess* request, KerMess* head);          // nonzero refuses
  int (*ResponsePartHead)(HttpClient*, KerMess* request, KerMess* partHead);  // nonzero aborts
  int (*ResponseData)(HttpClient*, KerMess* request, KerMess* data);          // nonzero aborts
  // response may be null; result HTTP_E_MSG_PARSER_RESULT. Nonzero closes the connection after it.
  int (*RequestDone)(HttpClient*, KerMess* request, KerMess* response, int32_t result);
  int (*Reserved)(HttpClient*, KerMess*);  // given a received message to release
  int (*SendCredit)(HttpClient*, uint32_t bytes);
};
void HttpClientOpsInitDefault(HttpClientOps* ops);

enum : uint32_t {
  HTTP_CLIENT_OPT_RETRANSMIT_ONCE = 1,  // an interrupted request is sent once more
  HTTP_CLIENT_OPT_RETRY_FOREVER = 2,    // the transport retries opening without limit, every 1000 ms
};

struct HttpClientParams {
  StrmClientDesc Desc;  // owner, name, RM handle, trace settings, attempt limits
  const HttpClientOps* Ops;
  uint32_t Options;
  uint32_t ParserOptions;
  KER_T_HANDLE ProxyService;  // the proxy look-up service (thread type 10); 0 none
  KER_T_HANDLE Security;
  int16_t TraceId;            // -2: the trace id of the transport descriptor
  uint32_t IdleMs;            // UINT32_MAX: never
  uint32_t RequestTimeoutMs;
  int32_t StrictTls;
  // Test seam: the TLS filter's trusted CA list (-1 none). The system leaves it at -1 and trusts
  // the host's store under StrictTls.
  int32_t TrustedCaListId;
};
void HttpClientParamsInit(HttpClientParams* params, void* owner, const HttpClientOps* ops);

enum : uint32_t {
  HTTP_CLIENT_F_URL_MODE = 1,
  HTTP_CLIENT_F_WWW_CREDS_READY = 2,
  HTTP_CLIENT_F_PROXY_CREDS_READY = 4,
  HTTP_CLIENT_F_RETARGETED = 8,
  HTTP_CLIENT_F_BY_NAME = 16,
  HTTP_CLIENT_F_WANTED = 32,
  HTTP_CLIENT_F_CLOSING = 64,
  HTTP_CLIENT_F_CONNECT_STARTED = 128,
  HTTP_CLIENT_F_CONNECTED = 256,
  HTTP_CLIENT_F_TCP_OPEN = 512,
  HTTP_CLIENT_F_TLS_OPEN = 1024,
  HTTP_CLIENT_F_IN_FLIGHT = 2048,
};

enum : uint32_t {
  HTTP_CLIENT_PROXY_NONE = 0,
  HTTP_CLIENT_PROXY_PLAIN = 1,      // request lines in absolute form
  HTTP_CLIENT_PROXY_CHOSEN = 2,     // not yet used
  HTTP_CLIENT_PROXY_CONNECT = 3,    // CONNECT sent
  HTTP_CLIENT_PROXY_TUNNEL = 4,     // tunnel established
};

enum : uint32_t { HTTP_CLIENT_TARGET_MAX = 1023, HTTP_CLIENT_PROXY_HOST_MAX = 255, HTTP_CLIENT_MESS_SIZE = 1280 };

struct HttpClient {
  // The transport client (NET_TCP, or NET_TLS_FLT with its own TCP layer), the data endpoint and
  // the standing link between them. First member: the stream layer finds the client from it.
  StrmEndpoint Ep;
  StrmEndpointOps EpOps;
  StrmClientDesc Desc;
  void* Owner;  // the owner given in the parameters' descriptor
  // The TLS filter over the tunnel's TCP transport (https through a CONNECT proxy).
  StrmClient Tls;
  int TlsInited;
  StrmClientLinkEntry TunnelTcp;   // TCP transport <-> TLS filter
  StrmClientLinkEntry TunnelData;  // TLS filter <-> data endpoint
  // Copied from the parameters.
  const HttpClientOps* Ops;
  uint32_t Options;
  int16_t TraceId;
  KER_T_HANDLE ProxyService;
  KER_T_HANDLE Security;
  uint32_t IdleMs;
  uint32_t RequestTimeoutMs;
  int32_t StrictTls;
  int32_t TrustedCaListId;
  // Stored target.
  char TargetText[HTTP_CLIENT_TARGET_MAX + 1];
  int32_t StoredScheme;
  int32_t StoredTransport;
  NET_S_TCPUDP_ADDR StoredAddr;
  int32_t OutboundProxyId;  // nonzero: ask the proxy look-up service before each connection
  // Credentials: outgoing-credentials object and context, WWW and proxy.
  KER_T_HANDLE WwwCreds;
  SecCredsCtx WwwCtx;
  KER_T_HANDLE ProxyCreds;
  SecCredsCtx ProxyCtx;
  HttpMsgParser Parser;
  HttpMsgBuilder Builder;
  KerMessTimer* Timer;
  uint32_t Flags;
  // Current target.
  HttpUri Uri;
  char UriText[HTTP_CLIENT_TARGET_MAX + 1];  // the text Uri points into
  int32_t Scheme;
  int32_t Transport;  // HTTP_CDRI_NET_TCP or HTTP_CDRI_NET_TLS_FLT; 0 none
  NET_S_TCPUDP_ADDR Addr;
  KerStrSlice Host;
  uint32_t ProxyState;
  char ProxyHost[HTTP_CLIENT_PROXY_HOST_MAX + 1];
  int32_t ProxyPort;
  std::deque<KerMess*> Queue;
  KerMess* Current;
  HTTP_S_MSG_BUILDER_DESC* CurrentDesc;
  uint32_t ConnectionOpts;  // HTTP_B_MSG_CONNECTION_OPT of the last response
};

// Creation and set-up (on the owning thread). Create opens nothing; null when the kernel refused.
HttpClient* HttpClientCreate(const HttpClientParams* params);
// Runs Destroyed, releases every request, closes the transports and frees the connection.
void HttpClientDestroy(HttpClient* client);
void HttpClientSetUrl(HttpClient* client, const char* text, int32_t length);
void HttpClientSetIpAddress(HttpClient* client, int32_t scheme, const NET_S_IP_ADDR* address);
void HttpClientSetTarget(HttpClient* client, const char* text);
// Attaches WWW digest credentials (login and password of an outbound account); the connection
// waits for the credentials object to be ready before it connects.
void HttpClientAttachWwwCredentials(HttpClient* client, const char* login, const char* password);
void HttpClientAttachProxyCredentials(HttpClient* client, const char* login, const char* password);

// Requests.
void HttpClientBeginRequestText(HttpClient* client, HttpMsgBuilder* builder, int32_t method, const char* text,
                                int32_t length);
void HttpClientBeginRequestUrl(HttpClient* client, HttpMsgBuilder* builder, int32_t method, const char* url,
                               int32_t length);
void HttpClientWriteHost(HttpClient* client, HttpMsgBuilder* builder);
// The connection owns the request from now on. timeout -1 keeps the request's Timeout (-1 there:
// the connection's request timeout); 0 means no timer and no retransmission.
void HttpClientSendRequest(HttpClient* client, KerMess* request, int32_t timeout);
void HttpClientPump(HttpClient* client);
// With parser option 16 (streaming) the connection leaves the flow-control credit to its owner:
// once the owner has taken the body data handed to it, this gives the transport back the bytes the
// parser consumed.
void HttpClientAcknowledge(HttpClient* client);
void HttpClientCancelRequests(HttpClient* client, const void* owner);
void HttpClientDisconnect(HttpClient* client);

KER_T_HANDLE HttpClientHandle(const HttpClient* client);
