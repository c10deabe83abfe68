// The audio and video medium classes of SDP channels.
#include "zrlib/switch/rtp/SwRtpMediumClass.h"

#include "zrlib/switch/rtp/SwRtpAudioGroup.h"
#include "zrlib/switch/rtp/SwRtpVideoGroup.h"

namespace {

// The class interface passes a group as void*. Video groups go through this cast too, which works
// because SwRtpVideoGroup adds nothing to its single base, the audio record.
SwRtpAudioGroup* G(void* g) {
  return static_cast<SwRtpAudioGroup*>(g);
}

void Init(void* g, SwSdpMedium* m, SwChannel* ch) {
  SwRtpAudioGroupInit(G(g), m, ch->Id);
  G(g)->Channel = ch;
  G(g)->DtmfMode = ch->Media[SW_MEDIA_AUDIO] ? ch->Media[SW_MEDIA_AUDIO]->DtmfMode : 63;
}
// The first open makes the clients, so a group that never opened has nothing to stop. An opened
// one must be stopped first, because the free expects stopped clients.
void Release(void* g) {
  if (G(g)->ClientsMade) SwRtpAudioStopGroup(G(g));
  SwRtpAudioGroupFree(G(g));
}
void Stop(void* g) {
  SwRtpAudioStop(G(g));
}
int On(void* g) {
  return SwRtpAudioTranscodingOn(G(g));
}
void Off(void* g, uint32_t netRemaining) {
  SwRtpAudioTranscodingOff(G(g), netRemaining);
}
int Ready(void* g, KER_T_HANDLE rm, bool farIsEndpoint) {
  // The class signature has no place for the mixer port's direction, so it lands in a local and is
  // dropped.
  uint32_t dir = 0;
  return SwRtpAudioReady(G(g), rm, farIsEndpoint, &dir);
}
SW_S_MEDIA_SESSION_INFO* Session(void* g) {
  return &G(g)->Session;
}
void Bind(void* g, SwChannelMedia* base) {
  SwRtpAudioBind(G(g), base);
}
int StartTranscoding(void* g, KER_T_HANDLE rm) {
  return SwRtpAudioStartTranscoding(G(g), rm);
}
void ConsChanged(void* g, SwChannelMedia* base) {
  SwRtpAudioConnChanged(G(g), base);
}

// The entries are positional. Release and Stop share one signature, so swapping them would still
// compile.
const SwSdpMediumClass kAudio = {sizeof(SwRtpAudioGroup), Init, Release, Stop, On, Off, Ready, Session, Bind,
                                 StartTranscoding, ConsChanged};

SwRtpVideoGroup* V(void* g) {
  return static_cast<SwRtpVideoGroup*>(g);
}
void VideoInit(void* g, SwSdpMedium* m, SwChannel* ch) {
  SwRtpVideoGroupInit(V(g), m, ch->Id);
  V(g)->Channel = ch;
}
int VideoOn(void* g) {
  return SwRtpVideoTranscodingOn(V(g));
}
// The kind of far end is ignored: it only decides a processing-element link, which video lacks.
int VideoReady(void* g, KER_T_HANDLE rm, bool) {
  return SwRtpVideoReady(V(g), rm);
}
// No mixer: the medium's streams only make and break the relay.
void VideoBind(void* g, SwChannelMedia* base) {
  SwRtpRelayBind(V(g), base);
}
// Video is never paired while full transcoding is required, and has no digits to check.
void VideoConsChanged(void*, SwChannelMedia* base) {
  SwMediaPairWithPeer(base, SW_MEDIA_FIND_NOT_EXPL);
}

// Release, Stop, Off, Session and StartTranscoding are the audio functions, working on the shared
// record.
const SwSdpMediumClass kVideo = {sizeof(SwRtpVideoGroup), VideoInit,        Release,         Stop,
                                 VideoOn,                 Off,              VideoReady,      Session,
                                 VideoBind,               StartTranscoding, VideoConsChanged};

}  // namespace

const SwSdpMediumClass* SwRtpAudioMediumClass() {
  return &kAudio;
}

const SwSdpMediumClass* SwRtpVideoMediumClass() {
  return &kVideo;
}

void SwRtpRegisterMediumClasses() {
  // Both tables have static storage, so the registered pointers stay valid while the program runs.
  SwSdpChannelSetMediumClass(SW_MEDIA_AUDIO, &kAudio);
  SwSdpChannelSetMediumClass(SW_MEDIA_VIDEO, &kVideo);
}
