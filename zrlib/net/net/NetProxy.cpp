// The system's outbound web proxy from the environment.
#include "zrlib/net/net/NetProxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/net/net/NetMess.h"

namespace {
constexpr int32_t kDefaultPort = 80;
const char* const kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};
}  // namespace

int NetSystemProxyTake(NetSystemProxy* p, const char* text) {
  if (!text || !text[0] || strnlen(text, NET_SYSTEM_PROXY_HOST_MAX + 1) > NET_SYSTEM_PROXY_HOST_MAX) return 0;
  UrlHandle h;
  // A proxy text often has no scheme ("proxy:3128"); the host then reads as http's.
  if (!h.url ||
      curl_url_set(h.url, CURLUPART_URL, text, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return 0;
  char* hostText = nullptr;
  if (curl_url_get(h.url, CURLUPART_HOST, &hostText, 0) != CURLUE_OK || !hostText) return 0;
  KerStrSlice host{uint32_t(strlen(hostText)), hostText};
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

void NetSystemProxyRead(NetSystemProxy* p, const char* (*lookup)(const char*)) {
  *p = NetSystemProxy{};
  // Per scheme the lower-case name is taken when set, else the upper-case one; https_proxy wins.
  for (int i = 0; i < 4; i += 2) {
    const char* text = lookup(kNames[i]);
    if (!text || !text[0]) text = lookup(kNames[i + 1]);
    NetSystemProxyTake(p, text);
  }
  if (p->Known) KerLogText(0, "System web proxy %s:%d\n", p->Host, p->Port);
}

int NetSystemProxyAnswer(const NetSystemProxy* p, KerMess* request) {
  if (!p->Known) return 0;
  auto* r = static_cast<NET_S_PROXY_INFO*>(KerMessFindIe(request, NET_IE_PROXY_INFO));
  KerMess* answer =
      KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 64 + uint32_t(strlen(p->Host)));
  NET_S_PROXY_INFO* out = NetMessAddProxyInfo(&answer, -1, p->Host, -1);
  out->Type = r ? r->Type : NET_E_PROXY_TYPE_HTTP;
  out->Port = p->Port;
  answer->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSend(answer, request->SrcHandle);
  return 1;
}
