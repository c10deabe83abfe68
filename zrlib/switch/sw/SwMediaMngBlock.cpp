// The media elements the switch opens for itself (the matrix of its mixers, the wave element of its
// recorders, the RTP session and audio-processing element of its SDP channels, the tone player of
// its progress programs) as a block of the media
// manager thread, so that they can be placed through the resource manager.
#include "zrlib/switch/sw/SwMediaMngBlock.h"

#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/wave/MediaWave.h"

namespace {

const MediaElementType kTypes[] = {
    {CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
    {CDRI_E_TYPE_MEDIA_WAVE, MediaWaveFactory},
    {CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
    {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate},
    {CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, MediaTonePlayerCreate},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

struct SwitchBlock {
  StrmSimpleProvider* Providers[kTypeCount];
  uint32_t Count;
};

void* Start(const MediaMngEnv* env) {
  auto* block = new SwitchBlock{};
  block->Count = MediaElementRegisterAll(env->Registry, kTypes, kTypeCount, block->Providers, kTypeCount);
  return block;
}

void Stop(void* state) {
  auto* block = static_cast<SwitchBlock*>(state);
  for (uint32_t i = 0; i < block->Count; ++i) MediaElementUnregister(block->Providers[i]);
  delete block;
}

const MediaMngBlock kBlock{"switch", Start, nullptr, nullptr, Stop};

}  // namespace

const MediaMngBlock* SwMediaMngBlock() {
  return &kBlock;
}
