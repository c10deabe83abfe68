// zr-media-graph's NET_WEB_STREAM kind: the web audio chain. The run starts a "WebProxy" thread
// that makes a session per request routed to a web stream owner; the element opens that owner,
// gives the proxy a listener, one rule and the rule's backend, and takes the first session the
// proxy offers as itself: the element's links are made with the session once it is open.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/tool/GraphKinds.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/web/webaudio/NetWebStream.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/webproxy/WebProxyRules.h"

namespace {

const char* const kUsage =
    "listen=PORT path=/PATH backend=HOST:PORT [direction=upload|download] [rate=8000] [channels=1]\n"
    "      [sample=S16] [clock=sync|off] [holdup=MS] [dropout=MS] [content=l16|webm] [chunked=1]\n"
    "      the web audio chain: the web proxy listens on 127.0.0.1:PORT and routes requests for PATH\n"
    "      (their heads to the backend) to a session of its own; the element is the first session,\n"
    "      which gives the audio of an upload's body (decoded and resampled to rate=, channels=,\n"
    "      sample=) or sends its link's audio as a download's body (content=: its audio type, webm\n"
    "      carrying Opus frames; chunked=1: chunked transfer coding)";

KER_T_HANDLE g_proxy = 0;

bool Start() {
  KerThreadDesc d;
  WebProxyThreadDesc(&d);
  static WebProxyInit init{nullptr, NetWebStreamCreateChild};
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  g_proxy = KerThreadCreate(&d);
  if (g_proxy <= 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!KerThreadIsReady(g_proxy)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Upload(const mediagraph::GraphElement& e) {
  const std::string* direction = e.Find("direction");
  return !direction || *direction == "upload";
}

// The listener, its rule and the rule's backend, as the NET DB module gives them from its rows.
bool Configure(const mediagraph::GraphElement& e) {
  long port = mediagraph::Number(e, "listen", -1);
  const std::string* path = e.Find("path");
  const std::string* backend = e.Find("backend");
  size_t colon = backend ? backend->rfind(':') : std::string::npos;
  long backendPort = colon == std::string::npos ? -1 : strtol(backend->c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535 || !path || path->empty() || (*path)[0] != '/' || backendPort <= 0 ||
      backendPort > 65535) {
    fprintf(stderr, "zr-media-graph: %s: give listen=PORT, path=/PATH and backend=HOST:PORT\n",
            e.name.c_str());
    return false;
  }
  const std::string host = backend->substr(0, colon);
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND,
                          uint32_t(1024 + path->size() + host.size()));
  NET_S_PVD_WEB_PROXY_CONFIG config{1, 64, int32_t(port), 0, 0, 3, 1 | 4};
  KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  NET_S_PVD_ADDR_BIND bind{1, {}};
  NetAddrFromText(&bind.IpAddr, "127.0.0.1", -1);
  KerMessAddIe(&m, &bind, NET_IE_PVD_WEB_PROXY_BIND, sizeof bind);
  auto add = [&](int32_t id, const void* record, uint32_t size, const std::string& text) {
    std::string bytes(static_cast<const char*>(record), size);
    bytes += text;
    bytes += '\0';
    KerMessAddIe(&m, bytes.data(), id, uint32_t(bytes.size()));
  };
  int32_t owner =
      Upload(e) ? NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION : NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION;
  NET_S_PVD_WEB_PROXY_RULE rule{1, owner, WEB_PROXY_RULE_PATH_EXACT, 0xFFFF, -1, -1, -1};
  add(NET_IE_PVD_WEB_PROXY_RULE, &rule, sizeof rule, *path);
  NET_S_PVD_WEB_PROXY_CLIENT client{1, int32_t(backendPort)};
  add(NET_IE_PVD_WEB_PROXY_CLIENT, &client, sizeof client, host);
  KerMessSend(m, g_proxy);
  return true;
}

// The owner: sessions of the proxy's requests are offered to its user.
bool Build(KerMess** slot, const mediagraph::GraphElement& e) {
  if (!Configure(e)) return false;
  StrmReqBuildWebStream(slot);
  return true;
}

int32_t ContentOf(const mediagraph::GraphElement& e) {
  const std::string* content = e.Find("content");
  if (!content) return -1;
  if (*content == "webm") return HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM;
  if (*content == "l16") return HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16;
  return -1;
}

// The session the element takes, in the stream format of rate=, channels= and sample=.
bool BuildSession(KerMess** slot, const mediagraph::GraphElement& e) {
  CDRI3_S_NET_WEB_STREAM_CONFIG* c = StrmReqBuildWebStream(slot);
  const std::string* chunked = e.Find("chunked");
  *c = {0,
        NET_E_WEB_PROXY_RULE_OWNER_DEFAULT,
        mediagraph::ClockOf(e) == MEDIA_E_CLOCK_MODE_SYNC ? int32_t(MEDIA_E_CLOCK_MODE_SYNC)
                                                          : int32_t(MEDIA_E_CLOCK_MODE_UNSYNC),
        int32_t(mediagraph::Number(e, "holdup", 80)),
        int32_t(mediagraph::Number(e, "dropout", -1)),
        {{-1, -1, -1}, -1, -1, -1},
        ContentOf(e)};
  c->Flags = chunked && *chunked == "1" ? uint32_t(CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED) : 0u;
  c->AudioFormat.Base = mediagraph::FormatOf(e);
  c->AudioFormat.Coding = MEDIA_E_AUDIO_CODING_PCM;
  c->AudioFormat.PacketTime = 200000;
  return true;
}

const mediagraph::GraphKind kKind = {
    "NET_WEB_STREAM", CDRI_E_TYPE_NET_WEB_STREAM, false, kUsage, true, Build, Start};
const bool kRegistered = mediagraph::GraphKindRegister(&kKind);
const mediagraph::GraphSessionKind kSession = {CDRI_E_TYPE_NET_WEB_STREAM, BuildSession};
const bool kSessionRegistered = mediagraph::GraphSessionKindRegister(&kSession);

}  // namespace
