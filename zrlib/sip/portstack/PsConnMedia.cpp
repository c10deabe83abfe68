// The stack's media stream objects in a connection's eight slots: their uses, the tone-hold and
// voice-monitor uses of slot 1, the channel each one's stream attaches to (the connection's own
// channel or one of the peer's) and the messages that wait for a mute of the own channel.
#include <cstring>

#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/sip/portstack/PsConnMedia.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

void DropQueue(KerList* q) {
  while (auto* m = static_cast<KerMess*>(KerListPopFront(q))) KerMessRelease(m);
}

void StopTimerSlot(PsConn* c, uint32_t slot) {
  // A connection without a timer array, or a slot the stack did not provide for, is passed over.
  // That lets the tone-hold and voice-monitor stops name slots 0 and 2 without first asking how
  // many timers the stack has.
  if (!c->Timers || slot >= uint32_t(c->Stack->ConnTimerCount)) return;
  PsConnTimer* t = &c->Timers[slot];
  // The pending flag is cleared even when the slot has no Timer object yet.
  t->StartPending = 0;
  if (t->Timer) KerMessTimerStop(t->Timer);
}

bool Unbound(const PsMedia* o) {
  return !o->PeerUpstreamBound && !o->PeerDownstreamBound;
}

// The id of the connect info inside the direction's container; -1 when absent, short or Invalid.
int32_t PeerId(KerMess* m, int32_t dirId) {
  void* dir = KerMessFindIe(m, dirId);
  if (!dir) return -1;
  uint32_t len = uint32_t(KerIeHeader(dir)->Len);
  // The child is read only when it lies wholly inside the container.
  for (uint32_t off = 0; off + sizeof(TIEHeader) <= len;) {
    auto* h = reinterpret_cast<TIEHeader*>(static_cast<uint8_t*>(dir) + off);
    // A negative length is refused before the conversion to unsigned, where it would turn into a
    // huge value and could wrap the sum.
    if (h->Len < 0 || off + sizeof(TIEHeader) + uint32_t(h->Len) > len) return -1;
    if (h->Type == SW_IE_CHANNEL_CONNECT_INFO) {
      if (uint32_t(h->Len) < sizeof(SW_S_CHANNEL_CONNECT_INFO)) return -1;
      SW_S_CHANNEL_CONNECT_INFO info;
      memcpy(&info, h + 1, sizeof(info));
      return info.Invalid ? -1 : info.Id;
    }
    // Children are padded to multiples of 8: a Len of 12 advances the offset by the header plus
    // 16, a Len of 16 also by the header plus 16.
    off += uint32_t(sizeof(TIEHeader)) + ((uint32_t(h->Len) + 7u) & ~7u);
  }
  return -1;
}

void FollowPeer(PsConn* c, bool upstream, int32_t id) {
  int32_t* stored = upstream ? &c->PeerUpstream : &c->PeerDownstream;
  // An unchanged id must leave the streams alone, because addressing them again would drop their
  // waiting messages and set their mute state back to idle.
  if (id == *stored) return;
  *stored = id;
  for (PsMedia* o : c->MediaSlots) {
    if (!o || !(upstream ? o->PeerUpstreamBound : o->PeerDownstreamBound)) continue;
    // With -1 the direction has no channel left, so its bound streams stop. Otherwise both stored
    // ids are passed on and the object picks its own by its Upstream flag.
    if (id == -1)
      o->Ops->Stop(o);
    else
      PsMediaAddress(o, c->PeerUpstream, c->PeerDownstream);
  }
}

}  // namespace

void PsConnMediaSet(PsConn* c, uint32_t slot, PsMedia* media) {
  if (slot >= 8) return;
  // Setting the object that is already in the slot must not destroy it. A different one loses its
  // connection pointer and its queue before Destroy runs.
  if (PsMedia* old = c->MediaSlots[slot]; old && old != media) {
    old->Conn = nullptr;
    DropQueue(&old->MuteQueue);
    old->Ops->Destroy(old);
  }
  c->MediaSlots[slot] = media;
  if (media) media->Conn = c;
}

void PsMediaReleaseUse(PsMedia* o) {
  if (!o) return;
  // Only the last use goes further; earlier releases just count down.
  if (--o->UseCount > 0) return;
  if (o->HoldsUrHold) {
    // The flag is cleared before the release, so the hold is given back once. An object already
    // detached from its connection has nothing to give it back to.
    o->HoldsUrHold = 0;
    if (o->Conn) PsConnUrRelease(o->Conn);
  }
  o->Ops->Reset(o);
}

void PsMediaAddress(PsMedia* o, int32_t upstream, int32_t downstream) {
  int32_t id = o->Upstream ? upstream : downstream;
  KerMsgCursor cur;
  KerMsgCursorInit(&cur, &o->OpenRequest);
  if (o->OpenRequest) {
    constexpr uint32_t kLen = sizeof(CDRI_S_ADDR) + sizeof(int32_t);
    void* ie = KerMsgCursorFind(&cur, CDRI3_IE_ADDR);
    // An address element of another length is brought to exactly the head plus one 32-bit channel
    // id, the size the two copies below write.
    if (ie && uint32_t(KerIeHeader(ie)->Len) != kLen) KerMsgCursorResize(&cur, ie, kLen);
    if (!ie) ie = KerMsgCursorAdd(&cur, nullptr, CDRI3_IE_ADDR, kLen);
    CDRI_S_ADDR head{uint16_t(sizeof(int32_t)), uint16_t(CDRI_E_ADDR_TYPE_SW_CHANNEL)};
    memcpy(ie, &head, sizeof(head));
    memcpy(static_cast<uint8_t*>(ie) + sizeof(head), &id, sizeof(id));
  }
  if (!o->Ops->IsOpen(o)) o->Ops->Open(o);
  // Messages that waited for a mute belong to the former channel, so they are released and the
  // mute handling starts afresh.
  o->UrMuteState = APIPSCOMMON_E_UR_MUTE_STATE_IDLE;
  DropQueue(&o->MuteQueue);
}

void PsConnStopToneHold(PsConn* c) {
  if (!c->ToneHoldActive) return;
  // With SlotUseShared set, the use of slot 1 is not given back here; only the timer and the flags
  // are cleared.
  if (!c->SlotUseShared) PsMediaReleaseUse(c->MediaSlots[1]);
  StopTimerSlot(c, 0);
  c->ToneHoldRunning = 0;
  c->ToneHoldActive = 0;
}

void PsConnStopVoiceMonitor(PsConn* c) {
  if (!c->VoiceMonitorActive) return;
  if (!c->SlotUseShared) PsMediaReleaseUse(c->MediaSlots[1]);
  StopTimerSlot(c, 2);
  c->VoiceMonitorRunning = 0;
  c->VoiceMonitorActive = 0;
}

void PsConnStopMedia(PsConn* c) {
  if (c->MediaInUse7) PsMediaReleaseUse(c->MediaSlots[7]);
  if (c->MediaInUse0) PsMediaReleaseUse(c->MediaSlots[0]);
  // Clearing both flags makes a second call release nothing, which keeps the use counts right.
  c->MediaInUse7 = c->MediaInUse0 = 0;
}

// ---- framework hooks (PsConnMedia.h) ----

void PsConnMediaOnOwnChannel(PsConn* c) {
  for (PsMedia* o : c->MediaSlots)
    if (o && Unbound(o)) PsMediaAddress(o, c->OwnChannel.Upstream, c->OwnChannel.Downstream);
}

void PsConnMediaOnFree(PsConn* c) {
  for (PsMedia* o : c->MediaSlots)
    if (o && Unbound(o)) o->Ops->Stop(o);
}

void PsConnMediaOnPeerChanged(PsConn* c, KerMess* m) {
  // A message without valid connect info for a direction yields -1, so the streams bound to that
  // direction stop.
  FollowPeer(c, true, PeerId(m, SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO));
  FollowPeer(c, false, PeerId(m, SW_IE_CHANNEL_CONNECT_DOWNSTREAM_INFO));
}

void PsConnMediaOnMuted(PsConn* c) {
  for (PsMedia* o : c->MediaSlots) {
    if (!o || o->UrMuteState != APIPSCOMMON_E_UR_MUTE_STATE_IN_MUTE) continue;
    // The state changes before the queue is emptied, so Send already finds the object muted.
    o->UrMuteState = APIPSCOMMON_E_UR_MUTE_STATE_MUTED;
    while (auto* q = static_cast<KerMess*>(KerListPopFront(&o->MuteQueue))) o->Ops->Send(o, q);
  }
}

void PsConnMediaDestroyAll(PsConn* c) {
  for (PsMedia*& o : c->MediaSlots) {
    if (!o) continue;
    PsMedia* x = o;
    // The slot is emptied through the reference before Destroy, so the connection no longer leads
    // to an object that is being destroyed.
    o = nullptr;
    x->Conn = nullptr;
    DropQueue(&x->MuteQueue);
    x->Ops->Destroy(x);
  }
}
