// The provider block: registration of every FFmpeg element type on the hosting registry.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

namespace {

// Registers the FFmpeg elements on a hosting registry and keeps a process-wide list that leads
// from a resource back to the block serving its registry. The media manager drives this through
// the table at the end: start allocates a block and runs init, a found peer may fill in the net
// handle, and stop runs exit before deleting the block. Init lists the block before it registers
// elements and exit delists it after unregistering them, so a lookup succeeds for as long as an
// element is registered.
std::mutex g_blocksLock;
std::vector<MediaFfmpegBlock*> g_blocks;  // guarded by g_blocksLock

}  // namespace

void MediaFfmpegClearProxyEnv() {
  // FFmpeg's HTTP protocol takes a proxy from this variable, so an inherited setting would reroute
  // its connections.
  unsetenv("http_proxy");
}

MediaFfmpegBlock* MediaFfmpegBlockOf(StrmResource* resource) {
  StrmRegistry* registry = resource && resource->Provider ? resource->Provider->Registry : nullptr;
  std::lock_guard<std::mutex> g(g_blocksLock);
  for (MediaFfmpegBlock* b : g_blocks)
    if (b->Registry == registry) return b;
  return nullptr;
}

void MediaFfmpegInit(MediaFfmpegBlock* block, StrmRegistry* registry) {
  MediaFfmpegClearProxyEnv();
  av_log_set_level(AV_LOG_ERROR);  // FFmpeg's notes about odd input are not the server's log
  avformat_network_init();
  block->Registry = registry;
  {
    std::lock_guard<std::mutex> g(g_blocksLock);
    g_blocks.push_back(block);
  }
  block->Resampler = MediaElementRegister(registry, CDRI_E_TYPE_MEDIA_AUDIO_RESAMPLER, MediaFfmpegResamplerCreate);
  block->FileSource = MediaElementRegister(registry, CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE, MediaFfmpegFileSourceCreate);
  block->NetSourcePt =
      MediaElementRegister(registry, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT, MediaFfmpegNetSourcePtCreate);
  block->CodecDispatch = MediaElementRegister(registry, CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaFfmpegCodecDispatch);
  for (int32_t coding = 0; coding < MEDIA_E_AUDIO_CODING_MAX; ++coding) {
    int32_t type = StrmCodingToCdriType(coding);
    // A coding is passed over when it has no CDRI type or no FFmpeg codec id; zero is
    // AV_CODEC_ID_NONE.
    if (type <= 0 || !MediaFfmpegCodecId(coding)) continue;
    enum AVCodecID id = AVCodecID(MediaFfmpegCodecId(coding));
    // One direction is enough to register; MediaFfmpegCodecCreate refuses a request for the
    // direction this FFmpeg build lacks.
    if (!avcodec_find_encoder(id) && !avcodec_find_decoder(id)) continue;
    block->Codecs[coding] = MediaElementRegister(registry, type, MediaFfmpegCodecCreate);
  }
}

void MediaFfmpegExit(MediaFfmpegBlock* block) {
  for (StrmSimpleProvider*& p : block->Codecs) {
    MediaElementUnregister(p);
    p = nullptr;
  }
  for (StrmSimpleProvider** p : {&block->CodecDispatch, &block->NetSourcePt, &block->FileSource, &block->Resampler}) {
    MediaElementUnregister(*p);
    *p = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_blocksLock);
    std::erase(g_blocks, block);
  }
  avformat_network_deinit();
}

// ---- the block on the media manager thread ----

namespace {

void* MngStart(const MediaMngEnv* env) {
  auto* block = new MediaFfmpegBlock{};
  MediaFfmpegInit(block, env->Registry);
  return block;
}

void MngPeerFound(void* state, int32_t port, KER_T_HANDLE peer) {
  if (port == MEDIA_MNG_PORT_NET) static_cast<MediaFfmpegBlock*>(state)->NetHandle = peer;
}

void MngStop(void* state) {
  auto* block = static_cast<MediaFfmpegBlock*>(state);
  MediaFfmpegExit(block);
  delete block;
}

const MediaMngBlock kMngBlock{"FFmpeg", MngStart, MngPeerFound, nullptr, MngStop};

}  // namespace

const MediaMngBlock* MediaFfmpegMngBlock() {
  return &kMngBlock;
}
