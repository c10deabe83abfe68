// The revocation manager's downloads on the framework's HTTP client (see X509HttpWeb.h).
#include "zrlib/web/x509http/X509HttpWeb.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sec/x509/X509Types.h"
#include "zrlib/web/httpclient/HttpClient.h"

namespace {

// Keeps one heap record per download and fills it from HTTP client callbacks: head and body are
// gathered, and the completion callback turns them into an answer message or another hop. A
// redirect continues through a message posted to the client itself, so one record and one client
// serve the whole chain. Answered marks a load whose outcome is sent, and later callbacks then
// leave it alone. The record outlives its answer until Close frees it. The counters are the only
// changing state that loads share.
constexpr uint32_t kRequestTimeoutMs = 6000;
constexpr uint32_t kIdleMs = 20000;
constexpr int kMaxRedirects = 9;
constexpr size_t kMaxBody = 64u << 20;
constexpr int16_t kCrlTraceId = 273;   // X509_MNG_CRL_LOADER_CTRL
constexpr int16_t kOcspTraceId = 275;  // X509_MNG_OCSP_CLIENT_CTRL
// Posted to a load's own client: the next hop of a redirect starts once the last response is done.
constexpr uint16_t kMessNextHop = 0x5831;

// Atomic, so they can be read from another thread than the one downloading. Each is loaded on its
// own, so a reading taken during a download may mix moments.
std::atomic<uint64_t> g_requests{0}, g_responses{0}, g_redirectsRefused{0};

// Loopback, link-local or unspecified.
bool Forbidden(const NET_S_IP_ADDR& ip) {
  if (ip.Version == NET_E_IP_VERSION_VERSION_4) {
    uint8_t b[4];
    NetAddrToIn4(&ip, b);
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] | b[1] | b[2] | b[3]) == 0;
  }
  // Whatever is not version 4 is read as IPv6, so a caller must sort out an unset address first,
  // as OnConnected does with version 0.
  in6_addr a;
  NetAddrToIn6(&ip, &a);
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  NET_S_IP_ADDR v4{};
  NetAddrFromIn4(&v4, a.s6_addr + 12);
  return Forbidden(v4);
}

// Every address the name stands for is allowed (a name that does not resolve is refused).
bool HostAllowed(std::string name) {
  // An IPv6 literal stands in brackets in a URL, but getaddrinfo wants it bare: "[::1]" becomes
  // "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The lookup blocks the calling thread until the resolver answers.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool ok = true;
  for (addrinfo* a = found; a && ok; a = a->ai_next) {
    NET_S_IP_ADDR ip{};
    if (a->ai_family == AF_INET)
      NetAddrFromIn4(&ip, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    else if (a->ai_family == AF_INET6)
      NetAddrFromIn6(&ip, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    else
      continue;
    ok = !Forbidden(ip);
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

// One download from Start to Close. Peer, the job and the redirect count last for the whole load,
// while the response fields are emptied by SendHop for each hop. Ocsp tells which of Crl and Query
// is filled.
struct X509HttpLoad {
  X509HttpPeer Peer{};
  bool Ocsp = false;
  X509HttpCrlJob Crl{};
  X509HttpOcspJob Query{};
  HttpClientOps Ops{};
  HttpClient* Client = nullptr;
  std::string Url;  // the current hop
  // Above zero it also tells OnConnected that the current host came from a Location and not from
  // the job.
  int Redirects = 0;
  bool Answered = false;
  // The response of the current hop.
  int32_t Status = 0;
  bool TooLarge = false;
  std::string Etag, LastModified, Location, Body;
};

namespace {

X509HttpLoad* Of(HttpClient* c) {
  return static_cast<X509HttpLoad*>(c->Owner);
}

void AnswerCrl(X509HttpLoad* l, int32_t result) {
  l->Answered = true;
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_CRL_DP_LOAD_ANSW, uint32_t(l->Body.size() + 1024));
  KerMessAddIe(&m, &result, X509_IE_CRL_DP_LOAD_RESULT, 4);
  KerMessAddIe(&m, &l->Crl.CaId, X509_IE_CERT_ID, 4);
  // The job's own URL, not l->Url, which names another address after a redirect; the manager knows
  // the point by this one.
  KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, l->Crl.Url.c_str());
  if (result == X509_E_CRL_DP_LOAD_RESULT_OK) {
    if (!l->Etag.empty()) KerMessAddIe(&m, l->Etag.data(), X509_IE_CRL_ETAG, uint32_t(l->Etag.size()));
    if (!l->LastModified.empty()) KerMessAddStr(&m, X509_IE_CRL_LAST_MODIFIED, l->LastModified.c_str());
    KerMessAddIe(&m, l->Body.data(), X509_IE_CRL_DATA, uint32_t(l->Body.size()));
  }
  KerMessSend(m, l->Peer.AnswerTo);
}

// The result codes are those of the CRL loads. RunId goes back unchanged so that the answer can be
// matched to its query.
void AnswerOcsp(X509HttpLoad* l, int32_t result) {
  l->Answered = true;
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_OCSP_RESPONSE, uint32_t(l->Body.size() + 256));
  KerMessAddIe(&m, &result, X509_IE_OCSP_CLIENT_RESULT, 4);
  KerMessAddIe(&m, &l->Query.CaId, X509_IE_CERT_ID, 4);
  KerMessAddIe(&m, &l->Query.RunId, X509_IE_OCSP_QUERY_ID, 4);
  if (result == X509_E_CRL_DP_LOAD_RESULT_OK)
    KerMessAddIe(&m, l->Body.data(), X509_IE_OSCP_DATA, uint32_t(l->Body.size()));
  KerMessSend(m, l->Peer.AnswerTo);
}

void Answer(X509HttpLoad* l, int32_t result) {
  if (l->Ocsp)
    AnswerOcsp(l, result);
  else
    AnswerCrl(l, result);
}

// The request of the current hop on the load's client.
void SendHop(X509HttpLoad* l) {
  HttpClient* c = l->Client;
  // Without this a hop would inherit from the one before it: the page sent along with a 302 would
  // stand in front of the CRL bytes, and an old Location or ETag would pass for a new one.
  l->Status = 0;
  l->TooLarge = false;
  l->Etag.clear();
  l->LastModified.clear();
  l->Location.clear();
  l->Body.clear();
  HttpClientSetUrl(c, l->Url.c_str(), int32_t(l->Url.size()));
  HttpMsgBuilder b;
  const std::string target = l->Url.substr(0, l->Url.find('#'));  // a fragment is not sent
  HttpClientBeginRequestUrl(c, &b, l->Ocsp ? HTTP_E_MSG_METHOD_POST : HTTP_E_MSG_METHOD_GET, target.c_str(),
                            int32_t(target.size()));
  if (l->Ocsp) {
    HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_CONTENT_TYPE, "application/ocsp-request", -1);
    HttpMsgBuilderContentLength(&b, l->Query.Body.size());
    HttpMsgBuilderEndHeaders(&b);
    HttpMsgBuilderAppendBytes(&b, l->Query.Body.data(), uint32_t(l->Query.Body.size()));
  } else {
    // The stored ETag is a binary structure whose text starts at HTTP_HF_VALUE_OFFSET, so one that
    // is no longer than that has no text to send. Both validators go out on every hop, since the
    // job does not change.
    if (l->Crl.Etag.size() > HTTP_HF_VALUE_OFFSET)
      HttpMsgBuilderEtagHeader(&b, HTTP_E_MSG_HF_IF_NONE_MATCH,
                               reinterpret_cast<const HTTP_S_MSG_ETAG*>(l->Crl.Etag.data()),
                               int32_t(l->Crl.Etag.size()));
    if (!l->Crl.LastModified.empty())
      HttpMsgBuilderHeader(&b, HTTP_E_MSG_HF_IF_MODIFIED_SINCE, l->Crl.LastModified.c_str(),
                           int32_t(l->Crl.LastModified.size()));
    HttpMsgBuilderEndHeaders(&b);
  }
  // Counted before the send, so a request whose connection fails is counted too.
  ++g_requests;
  HttpClientSendRequest(c, HttpMsgBuilderFinish(&b), -1);
}

// ---- the client's callbacks ----

// A redirect's connection that reached a forbidden address (a name that resolved otherwise when
// the hop was vetted) ends the load before anything is sent.
int OnConnected(HttpClient* c) {
  X509HttpLoad* l = Of(c);
  // The job's own URL may lead to loopback, so only hops after a redirect are checked, and only
  // when the connection's address is known.
  if (l->Answered || l->Redirects == 0 || c->Addr.Ip.Version == 0 || !Forbidden(c->Addr.Ip)) return 0;
  ++g_redirectsRefused;
  // Answering first sets Answered, so a completion raised by the cancel below finds the load
  // settled and sends no second answer.
  Answer(l, X509_E_CRL_DP_LOAD_RESULT_INVALID_DP);
  HttpClientCancelRequests(c, nullptr);
  HttpClientDisconnect(c);
  return 0;
}

// The status line and fields of a response head.
void ReadHead(X509HttpLoad* l, KerMess* head) {
  HTTP_S_MSG_STATUS status{};
  if (HttpMsgGetStatus(head, &status)) l->Status = status.Code;
  if (void* etag = KerMessFindIe(head, HTTP_IE_MSG_HF_ETAG))
    l->Etag.assign(static_cast<const char*>(etag), size_t(KerIeHeader(etag)->Len));
  KerStrSlice text{};
  if (KerMessFindStr(head, HTTP_IE_MSG_HF_LAST_MODIFIED, &text)) l->LastModified.assign(text.ptr, text.len);
  KerStrSlice location{};
  l->Location = HttpMsgGetLocation(head, &location) ? std::string(location.ptr, location.len) : std::string();
  uint64_t length = 0;
  // A missing or shorter field leaves length at 0, and then OnData's running total is the only
  // bound.
  if (void* ie = KerMessFindIe(head, HTTP_IE_MSG_HF_CONTENT_LENGTH); ie && KerIeHeader(ie)->Len >= 8)
    memcpy(&length, ie, 8);
  l->TooLarge = length > kMaxBody;
}

int OnHead(HttpClient* c, KerMess*, KerMess* head) {
  X509HttpLoad* l = Of(c);
  ReadHead(l, head);
  // 67108864 bytes announced still pass, 67108865 do not. TooLarge stays set for OnDone, which
  // then reports NOT_REACHABLE without looking at the status.
  return l->TooLarge ? 1 : 0;
}

int OnData(HttpClient* c, KerMess*, KerMess* data) {
  X509HttpLoad* l = Of(c);
  uint32_t n = StrmDataMessLen(data);
  // Tested before the buffer grows, so Body stays within kMaxBody even when no length was
  // announced.
  if (l->Body.size() + n > kMaxBody) {
    l->TooLarge = true;
    return 1;
  }
  size_t at = l->Body.size();
  l->Body.resize(at + n);
  StrmDataPeek(data, l->Body.data() + at, n);
  // Gives the transport its window back once the bytes are copied; a body larger than the window
  // would otherwise stall.
  HttpClientAcknowledge(c);
  return 0;
}

// The result of a CRL hop: an answer, or the next hop.
void CrlDone(X509HttpLoad* l, HttpClient* c) {
  // Only 302 with a Location is followed. Other redirect codes, such as 301 or 307, fall through
  // to INVALID_DP below.
  if (l->Status == 302 && !l->Location.empty()) {
    std::string next = X509HttpWebResolve(l->Url, l->Location);
    // Incremented before the comparison: the ninth redirect gives 9 and is followed, the tenth
    // gives 10 and ends the load. Running out of hops does not count as a refused target.
    if (++l->Redirects > kMaxRedirects) {
      Answer(l, X509_E_CRL_DP_LOAD_RESULT_INVALID_DP);
    } else if (!X509HttpWebUrlAllowed(next, true)) {
      ++g_redirectsRefused;
      Answer(l, X509_E_CRL_DP_LOAD_RESULT_INVALID_DP);
    } else {
      l->Url = next;
      KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kMessNextHop, 0), HttpClientHandle(c));
    }
    return;
  }
  if (l->Status == 304)
    Answer(l, X509_E_CRL_DP_LOAD_RESULT_NOT_CHANGED);
  else if (l->Status == 200 && !l->Body.empty())
    Answer(l, X509_E_CRL_DP_LOAD_RESULT_OK);
  else
    Answer(l, X509_E_CRL_DP_LOAD_RESULT_INVALID_DP);
}

// Every response closes its connection: the next hop, if any, opens a new one.
int OnDone(HttpClient* c, KerMess*, KerMess* response, int32_t result) {
  X509HttpLoad* l = Of(c);
  if (l->Answered) return 1;
  // A response without body comes whole, its head not handed out on its own.
  if (response) ReadHead(l, response);
  // Transport failures and oversized bodies end here, before the response is counted. For a CRL
  // they differ from a complete but unusable answer, which CrlDone reports as INVALID_DP.
  if (result != HTTP_E_MSG_PARSER_RESULT_OK || l->TooLarge) {
    Answer(l, X509_E_CRL_DP_LOAD_RESULT_NOT_REACHABLE);
    return 1;
  }
  ++g_responses;
  // An OCSP query follows no redirects: a 302 is NOT_REACHABLE like any status other than 200.
  if (l->Ocsp)
    Answer(l, l->Status == 200 ? X509_E_CRL_DP_LOAD_RESULT_OK : X509_E_CRL_DP_LOAD_RESULT_NOT_REACHABLE);
  else
    CrlDone(l, c);
  return 1;
}

int OnMessage(HttpClient* c, KerMess* m) {
  X509HttpLoad* l = Of(c);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kMessNextHop && !l->Answered) SendHop(l);
  return 0;
}

// Takes ownership of l and deletes it if no client can be made. The client is given the address of
// l->Ops, so the load must stay in place for as long as the client exists.
X509HttpLoad* Start(X509HttpLoad* l) {
  HttpClientOpsInitDefault(&l->Ops);
  l->Ops.Connected = OnConnected;
  l->Ops.ResponseHead = OnHead;
  l->Ops.ResponseData = OnData;
  l->Ops.RequestDone = OnDone;
  l->Ops.Message = OnMessage;
  HttpClientParams p;
  HttpClientParamsInit(&p, l, &l->Ops);
  p.Desc.RmHandle = l->Peer.Rm;
  StrmClientDescSetName(&p.Desc, l->Ocsp ? "X509_OCSP_CLIENT" : "X509_CRL_LOADER");
  p.Options = HTTP_CLIENT_OPT_RETRANSMIT_ONCE;
  p.ParserOptions = HTTP_PARSER_OPT_STREAMING;
  p.TraceId = l->Ocsp ? kOcspTraceId : kCrlTraceId;
  p.IdleMs = kIdleMs;
  p.RequestTimeoutMs = kRequestTimeoutMs;
  l->Client = HttpClientCreate(&p);
  if (!l->Client) {
    delete l;
    return nullptr;
  }
  SendHop(l);
  return l;
}

X509HttpLoad* StartCrl(const X509HttpPeer& peer, const X509HttpCrlJob& job) {
  // A refused URL gives null and no answer message, so the caller has to treat null as the
  // outcome. The false lets the job's own URL name a loopback host.
  if (!X509HttpWebUrlAllowed(job.Url, false)) return nullptr;
  auto* l = new X509HttpLoad();
  l->Peer = peer;
  l->Crl = job;
  l->Url = job.Url;
  return Start(l);
}

X509HttpLoad* StartOcsp(const X509HttpPeer& peer, const X509HttpOcspJob& job) {
  if (!X509HttpWebUrlAllowed(job.Url, false)) return nullptr;
  auto* l = new X509HttpLoad();
  l->Peer = peer;
  l->Ocsp = true;
  l->Query = job;
  l->Url = job.Url;
  return Start(l);
}

void Close(X509HttpLoad* l) {
  if (!l) return;
  // The client goes first, because its callbacks reach the load through Owner.
  HttpClientDestroy(l->Client);
  delete l;
}

const X509HttpOps kOps = {StartCrl, StartOcsp, Close};

}  // namespace

void X509HttpWebRegister() {
  X509HttpRegister(&kOps);
}

const X509HttpOps* X509HttpWebOps() {
  return &kOps;
}

bool X509HttpWebUrlAllowed(const std::string& url, bool redirect) {
  if (url.empty() || url.size() > HTTP_CLIENT_TARGET_MAX) return false;
  for (unsigned char ch : url)
    if (ch <= ' ' || ch >= 0x7F) return false;  // a URL that would not stand in a request line
  HttpUri uri;
  HttpUriParse(url.c_str(), int32_t(url.size()), &uri);
  if (uri.Scheme != HTTP_E_MSG_URI_SCHEME_HTTP || uri.Host.len == 0) return false;
  // Only redirect targets cost a name lookup; the job's own URL is judged by its form alone.
  return !redirect || HostAllowed(std::string(uri.Host.ptr, uri.Host.len));
}

std::string X509HttpWebResolve(const std::string& base, const std::string& location) {
  // A colon counts as the end of a scheme only if it comes before any slash, question mark or
  // hash, so "/a:b" stays relative.
  size_t mark = location.find_first_of(":/?#");
  if (mark != std::string::npos && location[mark] == ':') return location;  // has a scheme
  size_t authority = base.find("://");
  if (authority == std::string::npos) return location;
  if (location.compare(0, 2, "//") == 0) return base.substr(0, authority + 1) + location;
  size_t path = base.find_first_of("/?#", authority + 3);
  std::string origin = base.substr(0, path);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string dir =
      path == std::string::npos ? "/" : base.substr(path, base.find_first_of("?#", path) - path);
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + location;
}

X509HttpWebCounters X509HttpWebCountersRead() {
  return X509HttpWebCounters{g_requests.load(), g_responses.load(), g_redirectsRefused.load()};
}
