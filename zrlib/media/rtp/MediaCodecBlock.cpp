// The G.711 and Opus codec elements as a block of the media manager thread, so that the server's
// own decoders and encoders (web audio sessions among them) can be placed through the resource
// manager.
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/media/rtp/MediaCodecElement.h"

namespace {

const MediaElementType kTypes[] = {
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
    {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

struct CodecBlock {
  StrmSimpleProvider* Providers[kTypeCount];
  uint32_t Count;
};

void* Start(const MediaMngEnv* env) {
  auto* block = new CodecBlock{};
  block->Count = MediaElementRegisterAll(env->Registry, kTypes, kTypeCount, block->Providers, kTypeCount);
  return block;
}

void Stop(void* state) {
  auto* block = static_cast<CodecBlock*>(state);
  for (uint32_t i = 0; i < block->Count; ++i) MediaElementUnregister(block->Providers[i]);
  delete block;
}

const MediaMngBlock kBlock{"codecs", Start, nullptr, nullptr, Stop};

}  // namespace

const MediaMngBlock* MediaCodecMngBlock() {
  return &kBlock;
}
