// zr-media-graph's MEDIA_AUDIO_NET_SOURCE kind: the internet radio source on a "MediaAudioNetSource"
// thread, so a graph can play a radio URL (a stream, a playlist, a redirect) resolved by the web
// client and decoded by its MEDIA_AUDIO_NET_SOURCE_PT child.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"  // CDRI3_IE_URL
#include "zrlib/media/media/tool/GraphKinds.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/web/webaudio/NetSourceThread.h"
#include "zrlib/web/webaudio/NetSourceTypes.h"

namespace {

const char* const kUsage =
    "url=http(s)://... [clock=sync|off] [holdup=MS] [period=MS]\n"
    "      an internet radio source: resolves url= (playlists, redirects) with the web client and plays\n"
    "      its entries in order, the first that plays; clock=sync paces it through a smoothing buffer\n"
    "      of holdup= (default 10000 ms), period= ms a tick";

// Fills the slot with the open request for the source. A bad url= is refused before the slot is
// touched.
bool Build(KerMess** slot, const mediagraph::GraphElement& e) {
  const std::string* url = e.Find("url");
  if (!url || (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0)) {
    fprintf(stderr, "zr-media-graph: %s: url= takes an http:// or https:// URL\n", e.name.c_str());
    return false;
  }
  // The URL's length is added to the fixed room because the URL itself travels in the request.
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, 1024 + uint32_t(url->size()));
  void* env = nullptr;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG)));
  const std::string* clock = e.Find("clock");
  // Only the exact word "sync" turns pacing on; a missing or different value counts as off,
  // without an error.
  int32_t mode = clock && *clock == "sync" ? MEDIA_E_CLOCK_MODE_SYNC : MEDIA_E_CLOCK_MODE_OFF;
  *c = {
      0, mode, int32_t(mediagraph::Number(e, "period", 20)), -1, uint32_t(mediagraph::Number(e, "holdup", 0)),
      -1};
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_URL, KerStrSliceOf(url->c_str(), uint32_t(url->size())));
  return true;
}

// Returns true only once the thread reports ready, asking every 5 ms for up to 10 seconds, so a
// graph's requests do not reach a thread that is still starting.
bool Start() {
  KerThreadDesc d;
  NetSourceThreadDesc(&d);
  KER_T_HANDLE t = KerThreadCreate(&d);
  if (t <= 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!KerThreadIsReady(t)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const mediagraph::GraphKind kKind = {
    "MEDIA_AUDIO_NET_SOURCE", CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, false, kUsage, true, Build, Start};
// Registration runs as this constant is initialized. The registry is handed a pointer, so kKind
// has static lifetime and is defined first.
const bool kRegistered = mediagraph::GraphKindRegister(&kKind);

}  // namespace
