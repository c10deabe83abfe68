// Operations shared by every user of an SDP_IE_SESSION tree: record initialisers, address tests,
// mode reversal and the media index (SdpView).
#include "zrlib/sip/sdp/SdpSession.h"

#include <cstring>

#include "zrlib/core/host/KerProcess.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Checks the payload length before the cast in the callers, so a record that is too short counts
// as missing and its fields are never read past the end.
void* SizedChild(void* container, int32_t id, uint32_t size) {
  void* ie = container ? KerIeFindChild(container, id) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= size ? ie : nullptr;
}

}  // namespace

// With clearText 0 the bytes after the fixed fields stay as they were, so the caller must write a
// terminated text before anything reads them as a string.
void SdpConnAddrInit(SDP_S_CONN_ADDR* a, int clearText) {
  NetAddrClear(&a->IpAddr);
  a->IpAddrRange = 1;
  a->Ttl = -1;
  a->Port = 0;
  a->PortRange = 1;
  if (clearText) SdpConnAddrFqdn(a)[0] = 0;
}

// A port of 0 makes the address unset even when it has an IP; otherwise an IP version or a
// non-empty text is enough.
int SdpConnAddrIsSet(const SDP_S_CONN_ADDR* a) {
  return a && a->Port != 0 && (a->IpAddr.Version != 0 || SdpConnAddrFqdn(a)[0] != 0);
}

// Two unset addresses count as equal whatever else they hold. Ttl is not compared, and the text is
// compared with regard to case.
int SdpConnAddrDiffers(const SDP_S_CONN_ADDR* a, const SDP_S_CONN_ADDR* b) {
  int sa = SdpConnAddrIsSet(a), sb = SdpConnAddrIsSet(b);
  if (!sa && !sb) return 0;
  if (sa != sb) return 1;
  return NetAddrCompare(&a->IpAddr, &b->IpAddr) != 0 || a->IpAddrRange != b->IpAddrRange ||
                 a->Port != b->Port || a->PortRange != b->PortRange ||
                 strcmp(SdpConnAddrFqdn(a), SdpConnAddrFqdn(b)) != 0
             ? 1
             : 0;
}

int SdpMediaTypeIsValid(int32_t type) {
  return type >= 0 && type < SDP_E_MEDIA_MAX;
}

// Looks only at the direct next sibling: pass the media to get its first codec, then each codec in
// turn. A child of another type ends the run.
void* SdpNextCodec(void* session, void* ie) {
  if (!session || !ie) return nullptr;
  void* next = KerIeNextChild(session, ie);
  return next && KerIeHeader(next)->Type == SDP_IE_CODEC ? next : nullptr;
}

void SdpMediaAttribInit(SDP_S_MEDIA_ATTRIB* a) {
  a->Type = a->Protocol = a->Mode = a->PacketTime = a->Bandwith = -1;
}

int32_t SdpMediaToMediaType(int32_t media) {
  if (media == SDP_E_MEDIA_VIDEO) return 1;
  if (media == SDP_E_MEDIA_TEXT) return 2;
  return 0;
}

// Swaps the two low bits, turning the peer's direction into ours: 1 (recvonly) becomes 2
// (sendonly) and back, while 0 and 3 stay the same. An unset mode of -1 comes out as 3.
int32_t SdpModeReverse(int32_t m) {
  return ((m << 1) & 2) | ((m >> 1) & 1);
}

// The types need -1 because 0 is a real value, such as rpsi for ack.
void SdpRtcpFbInit(SDP_S_RTCP_FB* fb) {
  memset(fb, 0, sizeof *fb);
  fb->Ack.Type = -1;
  fb->Nack.Type = -1;
  fb->Ccm.MaxPr = -1;
}

// A codec of -1 means the id is derived from the static payload type.
void SdpCodecAttribInit(SDP_S_CODEC_ATTRIB* a, int32_t codec, int32_t payloadType) {
  a->Id = codec == -1 ? SdpStaticPayloadCodec(payloadType) : codec;
  a->MediaType = -1;
  a->PayloadType = payloadType;
  a->PacketTime = a->ClockRate = a->Channels = -1;
}

void SdpSessionAttribInit(SDP_S_SESSION_ATTRIB* a) {
  memset(a, 0, sizeof *a);
  uint64_t now = uint64_t(KerTimeUs()) & 0xffffffffu;
  a->Id = a->Version = now;
  a->Mode = a->Bandwith = -1;
}

SDP_S_MEDIA_ATTRIB* SdpMediaAttrib(void* media) {
  return static_cast<SDP_S_MEDIA_ATTRIB*>(SizedChild(media, SDP_IE_MEDIA_ATTRIB, sizeof(SDP_S_MEDIA_ATTRIB)));
}

SDP_S_CODEC_ATTRIB* SdpCodecAttrib(void* codec) {
  return static_cast<SDP_S_CODEC_ATTRIB*>(
      SizedChild(codec, SDP_IE_RTP_CODEC_ATTRIB, sizeof(SDP_S_CODEC_ATTRIB)));
}

void SdpViewClear(SdpView* v) {
  memset(v, 0, sizeof *v);
}

// The view is cleared first, so a failed call leaves no old pointers in it.
int SdpViewInit(SdpView* v, void* session) {
  SdpViewClear(v);
  if (!session || !KerIeFindChild(session, SDP_IE_SESSION_ATTRIB)) return 0;
  v->Session = session;
  for (void* m = KerIeFindChild(session, SDP_IE_MEDIA); m; m = KerIeFindNextChild(session, m, SDP_IE_MEDIA)) {
    SDP_S_MEDIA_ATTRIB* a = SdpMediaAttrib(m);
    // The type check also keeps the index into Media in range. A media without codecs is passed
    // over, so it can't replace an earlier usable one.
    if (!a || !SdpMediaTypeIsValid(a->Type) || !SdpNextCodec(session, m)) continue;
    v->Media[a->Type] = SdpMediaRef{session, m};
  }
  return 1;
}

int SdpFindMedia(SdpMediaRef* out, void* session, int32_t type) {
  out->Session = out->Media = nullptr;
  if (!session) return 0;
  for (void* m = KerIeFindChild(session, SDP_IE_MEDIA); m; m = KerIeFindNextChild(session, m, SDP_IE_MEDIA)) {
    SDP_S_MEDIA_ATTRIB* a = SdpMediaAttrib(m);
    if (a && a->Type == type && SdpNextCodec(session, m)) {
      *out = SdpMediaRef{session, m};
      return 1;
    }
  }
  return 0;
}

// A null codec is never lacking, while an absent media lacks every real one.
int SdpMediaLacksCodec(const SdpMediaRef* ref, void* codec) {
  if (!codec) return 0;
  if (!ref || !ref->Media) return 1;
  for (void* c = SdpNextCodec(ref->Session, ref->Media); c; c = SdpNextCodec(ref->Session, c))
    if (SdpIeCompare(c, codec) == 0) return 0;
  return 1;
}

// Gives the payload type of the first matching group, or -1 when there is none.
int32_t SdpMediaTelephoneEventPt(const SdpMediaRef* ref) {
  if (!ref || !ref->Media) return -1;
  for (void* c = SdpNextCodec(ref->Session, ref->Media); c; c = SdpNextCodec(ref->Session, c)) {
    SDP_S_CODEC_ATTRIB* a = SdpCodecAttrib(c);
    if (a && a->Id == SDP_E_RTP_CODEC_TELEPHONE_EVENT) return a->PayloadType;
  }
  return -1;
}
