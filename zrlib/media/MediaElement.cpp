// The media element frame: see MediaElement.h.
#include "zrlib/media/MediaElement.h"

#include "strm/KerText.h"

const int32_t kMediaElementRegistrationOrder[] = {
    CDRI_E_TYPE_NULL_ENDPOINT,        CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER,
    CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE,
    CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE,  CDRI_E_TYPE_MEDIA_AV_MATRIX,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC,    CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW,
    CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS,
    CDRI_E_TYPE_MEDIA_RTP,            CDRI_E_TYPE_MEDIA_WAVE,
    CDRI_E_TYPE_MEDIA_PBX_AP,         CDRI_E_TYPE_MEDIA_PBX_XCON,
};
const uint32_t kMediaElementRegistrationCount = sizeof kMediaElementRegistrationOrder / sizeof(int32_t);

StrmSimpleProvider* MediaElementRegister(StrmRegistry* registry, int32_t type, MediaElementFactory factory) {
  // The callbacks live as long as the provider: one table per registration.
  auto* callbacks = new StrmSimpleProviderCallbacks;
  StrmResourceCallbacksInit(callbacks);
  callbacks->Open = factory;
  auto* provider = new StrmSimpleProvider();
  StrmSimpleProviderDesc d;
  StrmSimpleProviderDescInit(&d, callbacks, registry, type);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderInit(provider, &d);
  return provider;
}

void MediaElementUnregister(StrmSimpleProvider* provider) {
  if (!provider) return;
  const StrmSimpleProviderCallbacks* callbacks = provider->UserCallbacks;
  StrmProviderDestroy(&provider->Provider);
  delete provider;
  delete callbacks;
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
