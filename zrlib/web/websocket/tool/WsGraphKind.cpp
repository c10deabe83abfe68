// zr-media-graph's NET_WEB_SOCKET kind: a WebSocket client on the "WebSocket" thread, so a graph can
// send a file's audio to a WebSocket server and record what the server sends back.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/tool/GraphKinds.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/web/websocket/WsConn.h"

namespace {

// Adds a WebSocket client element to the graph tool through a descriptor registered during static
// initialisation. Build turns the element's parameters into a stream request with its transport
// configuration, and Start creates the thread and returns true only once it reports ready, giving
// up after ten seconds.
const char* const kUsage =
    "url=ws://HOST:PORT/PATH [keepalive=MS]\n"
    "      a WebSocket client: connects to url=, sends what its link brings as one binary message per\n"
    "      data message and passes on every message the server sends (text or binary); keepalive=\n"
    "      pings the server every MS";

bool Build(KerMess** slot, const mediagraph::GraphElement& e) {
  const std::string* url = e.Find("url");
  if (!url || url->rfind("ws://", 0) != 0) {
    fprintf(stderr, "zr-media-graph: %s: url= takes a ws:// URL\n", e.name.c_str());
    return false;
  }
  // The size leaves 512 bytes beside the URL. slot and env go by address into the add calls below,
  // so read them afresh afterwards instead of keeping copies.
  void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_WEB_SOCKET, 512 + uint32_t(url->size()));
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(url->c_str()));
  auto* c = static_cast<CDRI3_S_NET_WEB_SOCKET_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_NET_WEB_SOCKET_CONFIG, sizeof(CDRI3_S_NET_WEB_SOCKET_CONFIG)));
  c->Flags = CDRI3_B_NET_WEB_SOCKET_CONFIG_FLAGS_ALLOC_TRANSPORT;
  // -1 stands in when the element has no keepalive=.
  c->KeepAliveInterval = int32_t(mediagraph::Number(e, "keepalive", -1));
  return true;
}

bool Start() {
  KerThreadDesc d;
  WsThreadDesc(&d);
  KER_T_HANDLE ws = KerThreadCreate(&d);
  if (ws <= 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!KerThreadIsReady(ws)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const mediagraph::GraphKind kKind = {
    "NET_WEB_SOCKET", CDRI_E_TYPE_NET_WEB_SOCKET, false, kUsage, true, Build, Start};
// The constant exists for its initialiser's side effect, so no other code has to call into this
// file.
const bool kRegistered = mediagraph::GraphKindRegister(&kKind);

}  // namespace
