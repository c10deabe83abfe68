// The system's outbound web proxy from the environment.
#include "zrlib/net/net/NetProxy.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "zrlib/net/net/NetMess.h"

namespace {
// Works out the outbound web proxy from a settings file and environment variables, and answers
// other threads' proxy requests with it. NetSystemProxyRead copies the file path under the lock
// and hands it to NetSystemProxyReadFrom, which lets NetSystemProxyTake parse each candidate. The
// "WinProxy" thread does this once in ProxyCreate and keeps the record in its context, so later
// changes to the path, file or environment do not reach a running thread. Its handler passes each
// request to NetSystemProxyReply, which tries the system proxy first and otherwise echoes the
// request's record.
constexpr int32_t kDefaultPort = 80;
// The order matters: NetSystemProxyReadFrom walks the first four entries as lower-case and
// upper-case pairs, http before https.
const char* const kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

// Guards g_file only. Readers copy the path out, so no file is read while the lock is held.
std::mutex g_fileLock;
std::string g_file;

std::string Trim(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// NAME=VALUE lines of the proxy names; anything else is skipped.
std::map<std::string, std::string> ReadFile(const char* path) {
  std::map<std::string, std::string> values;
  if (!path || !path[0]) return values;
  FILE* f = fopen(path, "r");
  if (!f) {
    KerLogText(1, "Proxy configuration %s not read: %s\n", path, strerror(errno));
    return values;
  }
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    // rfind with position 0 matches at the start of the line only; 7 is the length of "export ".
    if (l.rfind("export ", 0) == 0) l = Trim(l.substr(7));
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(l.substr(0, eq)), value = Trim(l.substr(eq + 1));
    // Only a matching pair of quotes is removed, and the size check keeps a single quote character
    // from counting as both ends. Trimming came first, so blanks inside the quotes survive.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    for (const char* known : kNames)
      if (name == known) values[name] = value;
  }
  fclose(f);
  return values;
}

std::string LowerHost(std::string s) {
  for (char& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Frees the handle on every return path. curl_url gives null when out of memory, so users check
// url before parsing.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};
}  // namespace

int NetSystemProxyTake(NetSystemProxy* p, const char* text) {
  // strnlen looks at no more than one character past the limit; a longer text is refused, not cut.
  if (!text || !text[0] || strnlen(text, NET_SYSTEM_PROXY_HOST_MAX + 1) > NET_SYSTEM_PROXY_HOST_MAX) return 0;
  UrlHandle h;
  // A proxy text often has no scheme ("proxy:3128"); the host then reads as http's.
  if (!h.url ||
      curl_url_set(h.url, CURLUPART_URL, text, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return 0;
  char* hostText = nullptr;
  if (curl_url_get(h.url, CURLUPART_HOST, &hostText, 0) != CURLUE_OK || !hostText) return 0;
  KerStrSlice host{uint32_t(strlen(hostText)), hostText};
  // libcurl returns an IPv6 host in brackets. The slice only points into hostText, which must
  // therefore stay allocated until the copy is done.
  if (host.len >= 2 && host.ptr[0] == '[' && host.ptr[host.len - 1] == ']')
    host = KerStrSlice{host.len - 2, host.ptr + 1};
  int taken = 0;
  if (host.len > 0) {
    uint32_t n = host.len > NET_SYSTEM_PROXY_HOST_MAX ? NET_SYSTEM_PROXY_HOST_MAX : host.len;
    memcpy(p->Host, host.ptr, n);
    p->Host[n] = 0;
    char* portText = nullptr;
    p->Port = curl_url_get(h.url, CURLUPART_PORT, &portText, 0) == CURLUE_OK && portText ? atoi(portText)
                                                                                         : kDefaultPort;
    curl_free(portText);
    p->Known = 1;
    taken = 1;
  }
  curl_free(hostText);
  return taken;
}

void NetSystemProxySetConfigFile(const char* path) {
  std::lock_guard<std::mutex> g(g_fileLock);
  g_file = path ? path : "";
}

void NetSystemProxyRead(NetSystemProxy* p, const char* (*lookup)(const char*)) {
  std::string file;
  {
    std::lock_guard<std::mutex> g(g_fileLock);
    file = g_file;
  }
  NetSystemProxyReadFrom(p, file.c_str(), lookup);
}

void NetSystemProxyReadFrom(NetSystemProxy* p, const char* file, const char* (*lookup)(const char*)) {
  *p = NetSystemProxy{};
  const std::map<std::string, std::string> fromFile = ReadFile(file);
  // A variable the environment sets wins over the file's.
  auto value = [&](const char* name) -> const char* {
    // An empty variable counts as unset, so it cannot blank out a value from the file.
    const char* text = lookup(name);
    if (text && text[0]) return text;
    auto it = fromFile.find(name);
    // Points into fromFile, so the text is valid only until this function returns.
    return it == fromFile.end() ? nullptr : it->second.c_str();
  };
  // Per scheme the lower-case name is taken when set, else the upper-case one; https_proxy wins.
  for (int i = 0; i < 4; i += 2) {
    const char* text = value(kNames[i]);
    if (!text || !text[0]) text = value(kNames[i + 1]);
    // The https pair comes second and overwrites the http result, but only when it parses; a
    // missing or unusable https text leaves the http proxy in place.
    NetSystemProxyTake(p, text);
  }
  const char* noProxy = value("no_proxy");
  if (!noProxy || !noProxy[0]) noProxy = value("NO_PROXY");
  if (noProxy) snprintf(p->NoProxy, sizeof p->NoProxy, "%s", noProxy);
  if (p->Known) KerLogText(0, "System web proxy %s:%d\n", p->Host, p->Port);
}

int NetSystemProxyConfigured(const char* (*lookup)(const char*)) {
  {
    std::lock_guard<std::mutex> g(g_fileLock);
    // A set path is enough; whether the file exists or names a proxy is not looked at.
    if (!g_file.empty()) return 1;
  }
  for (const char* name : kNames) {
    const char* text = lookup(name);
    if (text && text[0]) return 1;
  }
  return 0;
}

int NetSystemProxyBypass(const NetSystemProxy* p, const char* url) {
  if (!p->NoProxy[0] || !url || !url[0]) return 0;
  UrlHandle h;
  char* hostText = nullptr;
  if (!h.url || curl_url_set(h.url, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(h.url, CURLUPART_HOST, &hostText, 0) != CURLUE_OK || !hostText)
    return 0;
  const std::string host = LowerHost(hostText);
  curl_free(hostText);
  const std::string list = p->NoProxy;
  // The last entry ends at list.size(), which moves at one past it and ends the loop. Empty
  // entries, as after a trailing comma, are skipped.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = LowerHost(Trim(list.substr(at, end - at)));
    at = end + 1;
    if (entry == "*") return 1;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return 1;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return 1;
  }
  return 0;
}

namespace {

// Requesters take the proxy answer only from the network service they asked, so an answer given on
// the service's behalf carries the service as its source.
void SendAnswer(KerMess* answer, KerMess* request, KER_T_HANDLE service) {
  answer->TraceId = int16_t(KerThreadCurrentTraceId());
  if (service)
    KerMessSendFrom(answer, request->SrcHandle, service);
  else
    KerMessSend(answer, request->SrcHandle);
}

}  // namespace

int NetSystemProxyAnswer(const NetSystemProxy* p, KerMess* request, KER_T_HANDLE service) {
  if (!p->Known) return 0;
  auto* r = static_cast<NET_S_PROXY_INFO*>(KerMessFindIe(request, NET_IE_PROXY_INFO));
  if (r && KerIeHeader(r)->Len >= int32_t(sizeof *r)) {
    uint32_t n = 0;
    const char* url = NetProxyInfoHost(r, &n);
    // The slice carries its own length, so it is copied into a string to give the parser a
    // terminated text.
    if (url && NetSystemProxyBypass(p, std::string(url, n).c_str())) return 0;
  }
  KerMess* answer =
      KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 64 + uint32_t(strlen(p->Host)));
  NET_S_PROXY_INFO* out = NetMessAddProxyInfo(&answer, -1, p->Host, -1);
  out->Type = r ? r->Type : NET_E_PROXY_TYPE_HTTP;
  out->Port = p->Port;
  SendAnswer(answer, request, service);
  return 1;
}

void NetSystemProxyReply(const NetSystemProxy* p, KerMess* request, KER_T_HANDLE service) {
  // An unknown proxy and a bypassed host both return 0 here and lead to the echo below.
  if (NetSystemProxyAnswer(p, request, service)) return;
  void* ie = KerMessFindIe(request, NET_IE_PROXY_INFO);
  // Without a full-sized record there is nothing to echo, and the requester gets no answer.
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(NET_S_PROXY_INFO))) return;
  KerMess* answer = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
  auto* copy = static_cast<NET_S_PROXY_INFO*>(KerMessAddIeCopy(&answer, ie));
  // Id 0 sets the echo apart from a system proxy answer, which carries -1.
  copy->Id = 0;
  SendAnswer(answer, request, service);
}

// ---- the "WinProxy" thread ----

namespace {

// Filled in by ProxyCreate and only read by the handler afterwards.
struct ProxyThreadCtx {
  NetSystemProxy Proxy;
  KER_T_HANDLE Service;  // the "Sock" thread this one answers for
};

uint32_t ProxyContextSize() { return sizeof(ProxyThreadCtx); }

void ProxyCreate(void* context, void* init) {
  auto* c = static_cast<ProxyThreadCtx*>(context);
  if (init) memcpy(&c->Service, init, sizeof c->Service);
  NetSystemProxyRead(&c->Proxy, [](const char* name) -> const char* { return getenv(name); });
}

int ProxyHandler(void* context, KerMess* m) {
  // System messages get the kernel's default handling, and its result is passed on; other messages
  // return 0 whether answered or ignored.
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  auto* c = static_cast<ProxyThreadCtx*>(context);
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ)
    NetSystemProxyReply(&c->Proxy, m, c->Service);
  return 0;
}

}  // namespace

KER_T_HANDLE NetSystemProxyThreadStart(KER_T_HANDLE service) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  // The block is the raw bytes of the handle, which ProxyCreate copies back into Service; the type
  // must stay the same on both sides.
  d.InitBlock = &service;
  d.InitLen = sizeof service;
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Create = ProxyCreate;
  d.Handler = ProxyHandler;
  d.ContextSize = ProxyContextSize;
  d.Name = "WinProxy";
  return KerThreadCreate(&d);
}
