// The media element frame: see MediaElement.h.
#include "zrlib/media/MediaElement.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "strm/KerText.h"

const int32_t kMediaElementRegistrationOrder[] = {
    CDRI_E_TYPE_NULL_ENDPOINT,
    CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER,
    CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR,
    CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE,
    CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE,
    CDRI_E_TYPE_MEDIA_AV_MATRIX,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS,
    CDRI_E_TYPE_MEDIA_RTP,
    CDRI_E_TYPE_MEDIA_WAVE,
    CDRI_E_TYPE_MEDIA_PBX_AP,
    CDRI_E_TYPE_MEDIA_PBX_XCON,
};
const uint32_t kMediaElementRegistrationCount = sizeof kMediaElementRegistrationOrder / sizeof(int32_t);

namespace {

// A simple provider with its callback table; freed whole by the provider's own destroy (it is the
// first member, and the provider frees itself when its free-on-destroy bit is set).
struct MediaElementProvider {
  StrmSimpleProvider Provider;
  StrmSimpleProviderCallbacks Callbacks;
};
static_assert(offsetof(MediaElementProvider, Provider) == 0);

}  // namespace

StrmSimpleProvider* MediaElementRegister(StrmRegistry* registry, int32_t type, MediaElementFactory factory) {
  auto* p = static_cast<MediaElementProvider*>(calloc(1, sizeof(MediaElementProvider)));
  if (!p) abort();
  new (&p->Provider) StrmSimpleProvider();
  StrmResourceCallbacksInit(&p->Callbacks);
  p->Callbacks.Open = factory;
  StrmSimpleProviderDesc d;
  StrmSimpleProviderDescInit(&d, &p->Callbacks, registry, type);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderInit(&p->Provider, &d);
  p->Provider.Flags |= 1;  // free on destroy
  return &p->Provider;
}

void MediaElementUnregister(StrmSimpleProvider* provider) {
  // Its transports go first, then the provider leaves the registry and frees itself.
  if (provider) provider->Provider.Ops->Destroy(&provider->Provider);
}

StrmPvdTrans* MediaElementRefuse(uint32_t* resultId, int32_t type, int32_t reason) {
  CDRI3_S_TRACE_RESULT* r = StrmOpenResult(resultId);
  r->Id = CDRI3_E_RESULT_OPEN_ERROR;
  r->Type = uint32_t(type);
  r->TypeSpecificId = reason;
  return nullptr;
}

void MediaElementClassOnce(std::atomic<uint32_t>* flag, void (*init)(void* table), void* table) {
  KerOnceInit(flag, init, table);
}

uint32_t MediaElementRegisterAll(StrmRegistry* registry, const MediaElementType* types, uint32_t count,
                                 StrmSimpleProvider** out, uint32_t max) {
  uint32_t n = 0;
  auto listed = [](int32_t type) {
    for (uint32_t k = 0; k < kMediaElementRegistrationCount; ++k)
      if (kMediaElementRegistrationOrder[k] == type) return true;
    return false;
  };
  for (uint32_t k = 0; k < kMediaElementRegistrationCount; ++k)
    for (uint32_t i = 0; i < count && n < max; ++i)
      if (types[i].Type == kMediaElementRegistrationOrder[k])
        out[n++] = MediaElementRegister(registry, types[i].Type, types[i].Factory);
  for (uint32_t i = 0; i < count && n < max; ++i)
    if (!listed(types[i].Type)) out[n++] = MediaElementRegister(registry, types[i].Type, types[i].Factory);
  return n;
}
