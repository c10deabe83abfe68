#include "zrlib/switch/classes/SwEndpointChannel.h"

#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwProtocol.h"

namespace {

SwEndpointChannel* Of(SwChannel* ch) {
  return static_cast<SwEndpointChannel*>(ch->ClassData);
}

void Init(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  SwEndpointChannel* e = Of(ch);
  e->AudioMode = 0;
  e->Audio = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr);
  if (e->Audio) SwMediaActivateStreams(e->Audio);
}

// The active SDP direction of the audio of the call's other side, when that is an SDP channel.
int32_t PeerAudioMode(SwChannel* ch) {
  SwChannel* peer = SwChannelFindPeer(ch, 0);
  if (!peer || peer->Type != SW_E_CHANNEL_TYPE_SDP || !peer->Media[SW_MEDIA_AUDIO]) return 0;
  SwSdpChannel* sdp = SwSdpChannelOf(peer);
  const SwSdpStream* s = sdp ? sdp->Active.Streams[SDP_E_MEDIA_AUDIO] : nullptr;
  if (!s) return 0;
  return s->Mode >= SDP_E_MODE_RECVONLY && s->Mode <= SDP_E_MODE_SENDRECV ? s->Mode : 0;
}

void Allocate(SwChannel* ch, void*) {
  Of(ch)->AudioMode = PeerAudioMode(ch);
  SwChannelAllocConf(ch, 0);
}

void AppendFields(SwChannel* ch, KerMess** answer) {
  SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(answer, nullptr, ch->Type, 16);
  si->Spec[0] = Of(ch)->AudioMode;
}

// The direction's indication: the media whose stream of the direction is connected (through a
// connection that connects), the failed ones and those present decide it.
KerMess* StreamInd(SwChannel* ch, int32_t direction) {
  uint32_t present = 0, failed = 0, connected = 0;
  for (SwChannelMedia* m : ch->Media) {
    if (!m) continue;
    ++present;
    if (m->Result >= 7) ++failed;
    SwChannelStream* s = direction == SW_STREAM_UP ? &m->Up : &m->Dn;
    if (!(s->Flags & SW2_CHANNEL_STREAM_FLAG_CONNECTED)) continue;
    for (SwConEnd* e : s->Cons)
      if (e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT) {
        ++connected;
        break;
      }
  }
  if (!present) return nullptr;
  if (failed && failed >= present) return SwChannelIndCreate(ch, KER_MESS_ENUM_SW_PEER_CHANNEL_ERROR_IND);
  KerMess* ind = SwChannelIndCreate(ch, KER_MESS_ENUM_SW_PEER_CHANNEL_CHANGED_IND);
  // No far endpoint of a connected medium adds stream information of its own yet: a connected
  // direction is reported without it, one with nothing connected by its empty field.
  if (!connected)
    KerMessAddIe(&ind, nullptr,
                 direction == SW_STREAM_UP ? SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO
                                           : SW_IE_CHANNEL_CONNECT_DOWNSTREAM_INFO,
                 0);
  return ind;
}

SwChannelClass Make() {
  SwChannelClass c{};
  c.Size = sizeof(SwEndpointChannel);
  c.Init = Init;
  c.Free = SwChannelMediaFree;
  c.Allocate = Allocate;
  c.AppendFields = AppendFields;
  c.StreamInd = StreamInd;
  return c;
}
const SwChannelClass kClass = Make();

}  // namespace

const SwChannelClass* SwEndpointClass() {
  return &kClass;
}

SwEndpointChannel* SwEndpointChannelOf(SwChannel* ch) {
  return ch && ch->Class == &kClass ? Of(ch) : nullptr;
}

void SwEndpointRegister() {
  SwChannelSetEndpointClass(&kClass);
}
