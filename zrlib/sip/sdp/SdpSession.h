// The SDP session model: one description is an SDP_IE_SESSION container at the top level of a
// KerMess. Its children, in parse order: the origin and session addresses, SDP_IE_SESSION_ATTRIB
// (without which the group is no valid description), the session texts, then each SDP_IE_MEDIA
// followed directly by its SDP_IE_CODEC groups, and last, when a side holds, SDP_IE_HOLD_STATE. The
// one order readers rely on is that a media's codec groups follow it directly (SdpNextCodec).
//
// SdpMediaRef and SdpView point into a message their user owns: they copy nothing and become invalid
// when that message grows, moves or is released. SdpViewInit keeps the LAST media of each type,
// SdpFindMedia the FIRST: callers rely on both.
//
//   SdpView v;
//   if (SdpViewInit(&v, KerMessFindIe(m, SDP_IE_SESSION)))
//     for (void* c = SdpNextCodec(v.Session, v.Media[SDP_E_MEDIA_AUDIO].Media); c; c =
//     SdpNextCodec(v.Session, c)) ...
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/sdp/SdpTypes.h"

struct SdpMediaRef {
  void* Session;
  void* Media;
};

struct SdpView {
  void* Session;
  SdpMediaRef Media[SDP_E_MEDIA_MAX];
};

// The address text of an address record, after the fixed fields (it may be longer than the
// declared array: always reach it through these).
inline char* SdpConnAddrFqdn(SDP_S_CONN_ADDR* a) {
  return reinterpret_cast<char*>(a) + SDP_CONN_ADDR_FIXED_SIZE;
}
inline const char* SdpConnAddrFqdn(const SDP_S_CONN_ADDR* a) {
  return reinterpret_cast<const char*>(a) + SDP_CONN_ADDR_FIXED_SIZE;
}

void SdpConnAddrInit(SDP_S_CONN_ADDR* a, int clearText);
int SdpConnAddrIsSet(const SDP_S_CONN_ADDR* a);
int SdpConnAddrDiffers(const SDP_S_CONN_ADDR* a, const SDP_S_CONN_ADDR* b);
int SdpMediaTypeIsValid(int32_t type);
void* SdpNextCodec(void* session, void* ie);
void SdpMediaAttribInit(SDP_S_MEDIA_ATTRIB* a);
int32_t SdpMediaToMediaType(int32_t media);  // MEDIA_E_TYPE: VIDEO 1, TEXT 2, everything else AUDIO 0
int32_t SdpModeReverse(int32_t mode);
void SdpRtcpFbInit(SDP_S_RTCP_FB* fb);
void SdpCodecAttribInit(SDP_S_CODEC_ATTRIB* a, int32_t codec, int32_t payloadType);
void SdpSessionAttribInit(SDP_S_SESSION_ATTRIB* a);

void SdpViewClear(SdpView* v);
int SdpViewInit(SdpView* v, void* session);
int SdpFindMedia(SdpMediaRef* out, void* session, int32_t type);
int SdpMediaLacksCodec(const SdpMediaRef* ref, void* codec);
int32_t SdpMediaTelephoneEventPt(const SdpMediaRef* ref);

// The media attributes of a media IE, or null when it has none (or a short one).
SDP_S_MEDIA_ATTRIB* SdpMediaAttrib(void* media);
// The codec record of a codec group, or null.
SDP_S_CODEC_ATTRIB* SdpCodecAttrib(void* codec);
