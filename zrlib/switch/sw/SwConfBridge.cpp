// Conference bridges: the bridge channel class, its mixer and the three bridge requests.
#include "zrlib/switch/sw/SwConfBridge.h"

#include <algorithm>

#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSsSubscriber.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

constexpr uint32_t kBridgeRank = 1;

extern const SwChannelClass kClass;

SwConfBridge* Of(SwChannel* ch) {
  return ch && ch->Class == &kClass ? static_cast<SwConfBridge*>(ch->ClassData) : nullptr;
}

template <typename T>
const T* Field(KerMess* m, int32_t id) {
  void* f = KerMessFindIe(m, id);
  return f && uint32_t(KerIeHeader(f)->Len) >= sizeof(T) ? static_cast<const T*>(f) : nullptr;
}

// A bridge answer: the request's IE_REFERENCE copied, then the bridge id or a cause.
KerMess* Answer(KerMess* request, uint16_t id, int32_t bridgeId, int32_t cause, bool idWithCause) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_SW, id, 64);
  a->TraceId = request->TraceId;
  if (idWithCause || cause == 0) KerMessAddIe(&a, &bridgeId, SW_IE_CHANNEL_ID, sizeof bridgeId);
  if (void* ref = KerMessFindIe(request, IE_REFERENCE)) KerMessAddIeCopy(&a, ref);
  if (cause != 0) {
    IE_S_CAUSE c{};
    c.Type = CP_E_CAUSE_TYPE_NONE;
    c.Value = cause;
    KerMessAddIe(&a, &c, CP_IE_CAUSE, sizeof c);
  }
  return a;
}

void Reply(SwContext* c, KerMess* request, KerMess* answer) {
  KerMessSendFrom(answer, request->SrcHandle, c->OwnHandle);
}

// The pending allocation is answered: the bridge id when the matrix runs, else cause 12.
void AnswerAlloc(SwConfBridge* b, int32_t cause) {
  SwChannel* ch = b->Channel;
  if (!(ch->Flags & SW2_CHANNEL_FLAG_ALLOC) || !ch->Pending) return;
  ch->Flags &= ~SW2_CHANNEL_FLAG_ALLOC;
  KerMess* r = ch->Pending;
  ch->Pending = nullptr;
  Reply(ch->Context, r, Answer(r, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF, ch->Id, cause, false));
  KerMessRelease(r);
}

void SyncAll(SwConfBridge* b) {
  std::vector<SwChannel*> subs = b->Subscribers;
  for (SwChannel* s : subs) SwSsSubscriberSyncConference(s);
}

// ---- the mixer's operations ----
SwConfBridge* OfMixer(SwMixer* mx) {
  return static_cast<SwConfBridge*>(mx->Owner);
}
void MixerReady(SwMixer* mx) {
  SwConfBridge* b = OfMixer(mx);
  ++b->Epoch;  // a new element: what was on the bus of an earlier one is not on this one
  AnswerAlloc(b, 0);
}
void MixerFailed(SwMixer* mx, int32_t) {
  SwConfBridge* b = OfMixer(mx);
  ++b->Epoch;
  if (!(b->Channel->Flags & SW2_CHANNEL_FLAG_ALLOC)) return;
  AnswerAlloc(b, SW_CAUSE_REFUSED);
  // Inside the client's own callback: the bridge goes on a later turn.
  SwChannelFreeSelf(b->Channel);
}
void MixerLinked(SwMixer* mx) {
  SyncAll(OfMixer(mx));
}
// The mixer lives as long as the bridge, however many members it has.
const SwMixerOps kMixerOps = {MixerReady, MixerFailed, nullptr, MixerLinked};

// ---- the class ----
void Init(SwChannel* ch) {
  auto* b = new SwConfBridge{};
  ch->ClassData = b;
  ch->Type = SW_E_CHANNEL_TYPE_SS_CNF_BRIDGE;
  ch->Own = {ch->Id, ch->Id};
  b->Channel = ch;
  b->Mixer = SwMixerNew(ch->Context, ch->Id);
  b->Mixer->Owner = b;
  b->Mixer->Ops = &kMixerOps;
  b->Mixer->Rank = kBridgeRank;
}

void Destroy(SwChannel* ch) {
  SwConfBridge* b = Of(ch);
  if (!b) return;
  SwContext* c = ch->Context;
  if ((ch->Flags & SW2_CHANNEL_FLAG_FREE) && ch->Pending) {
    KerMess* r = ch->Pending;
    ch->Pending = nullptr;
    KerMess* a = SwConfBridgeFreeConfCreate(ch->Id, KerMessFindIe(r, IE_REFERENCE));
    a->TraceId = r->TraceId;
    Reply(c, r, a);
    KerMessRelease(r);
  }
  ch->Flags &= ~SW2_CHANNEL_FLAG_FREE;
  AnswerAlloc(b, SW_CAUSE_REFUSED);
  // Only the switch's own end can leave subscribers here (they hold references otherwise).
  for (SwChannel* s : b->Subscribers)
    if (SwSsSubscriber* ss = SwSsSubscriberOf(s)) ss->Bridge = nullptr;
  b->Subscribers.clear();
  SwMixerDestroy(b->Mixer);
  ch->ClassData = nullptr;
  delete b;
}

SwChannelClass Make() {
  SwChannelClass c{};
  c.Init = Init;
  c.Destroy = Destroy;
  c.Free = SwChannelMediaFree;
  return c;
}
const SwChannelClass kClass = Make();

// ---- the requests ----
void Alloc(SwContext* c, KerMess* m) {
  SwChannelSpec spec{0, -1, nullptr, &kClass, c, nullptr, nullptr};
  SwChannel* ch = SwChannelCreate(&spec);
  SwChannelSetPending(ch, m);
  ch->Flags |= SW2_CHANNEL_FLAG_ALLOC;
  // The bridge's own use keeps the matrix running while the bridge lives, members or not.
  SwMixerUse(Of(ch)->Mixer);
}

void Rearrange(SwContext* c, KerMess* m) {
  const auto* id = Field<int32_t>(m, SW_IE_CHANNEL_ID);
  int32_t bridgeId = id ? *id : -1;
  SwChannel* ch = id ? SwChannelFind(c, *id) : nullptr;
  SwConfBridge* b = Of(ch);
  if (!b || (ch->Flags & SW2_CHANNEL_FLAG_ALLOC)) {
    Reply(c, m, Answer(m, KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_CONF, bridgeId, SW_CAUSE_REFUSED, true));
    return;
  }
  ++ch->RefCount;  // a moved subscriber may give back the last reference of its old bridge
  if (void* f = KerMessFindIe(m, SW_IE_CNF_BRIDGE_SUSPEND_SUBSCRIBER_IDS)) {
    uint32_t n = uint32_t(KerIeHeader(f)->Len) / sizeof(SW_S_CHANNEL);
    const auto* ids = static_cast<const SW_S_CHANNEL*>(f);
    for (uint32_t i = 0; i < n; ++i) {
      SwSsSubscriber* s = SwSsSubscriberOf(SwChannelFind(c, ids[i].Upstream));
      if (s && s->Bridge) SwConfBridgeMoveSubscriber(b, SwChannelFind(c, ids[i].Upstream));
    }
  }
  if (void* f = KerMessFindIe(m, SW_IE_CNF_BRIDGE_JOIN_IDS)) {
    uint32_t n = uint32_t(KerIeHeader(f)->Len) / sizeof(int32_t);
    const auto* ids = static_cast<const int32_t*>(f);
    for (uint32_t i = 0; i < n; ++i) {
      SwConfBridge* other = Of(SwChannelFind(c, ids[i]));
      if (other && other != b) SwConfBridgeTakeSubscribers(b, other);
    }
  }
  Reply(c, m, Answer(m, KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_CONF, bridgeId, 0, true));
  SwChannelRelease(ch);
}

void Free(SwContext* c, KerMess* m) {
  const auto* id = Field<int32_t>(m, SW_IE_CHANNEL_ID);
  int32_t bridgeId = id ? *id : -1;
  SwChannel* ch = id ? SwChannelFind(c, *id) : nullptr;
  SwConfBridge* b = Of(ch);
  // A second free while the first waits for the bridge to go is answered at once: the first keeps
  // its place as the one answered at the end.
  if (!b || (ch->Flags & SW2_CHANNEL_FLAG_FREE)) {
    KerMess* a = SwConfBridgeFreeConfCreate(bridgeId, KerMessFindIe(m, IE_REFERENCE));
    a->TraceId = m->TraceId;
    Reply(c, m, a);
    return;
  }
  if (ch->Flags & SW2_CHANNEL_FLAG_ALLOC) AnswerAlloc(b, SW_CAUSE_REFUSED);
  SwChannelSetPending(ch, m);
  ch->Flags |= SW2_CHANNEL_FLAG_FREE;
  SwMixerUnuse(b->Mixer);
  SwChannelDropOwner(ch);
}

}  // namespace

const SwChannelClass* SwConfBridgeClass() {
  return &kClass;
}

SwConfBridge* SwConfBridgeOf(SwChannel* ch) {
  return Of(ch);
}

SwConfBridge* SwConfBridgeFind(SwContext* c, int32_t id) {
  SwChannel* ch = SwChannelFind(c, id);
  SwConfBridge* b = Of(ch);
  return b && !(ch->Flags & (SW2_CHANNEL_FLAG_FREE | SW2_CHANNEL_FLAG_DESTROY)) ? b : nullptr;
}

int SwConfBridgeRequest(SwContext* c, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SW) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ:
      Alloc(c, m);
      return 1;
    case KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ:
      Rearrange(c, m);
      return 1;
    case KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ:
      Free(c, m);
      return 1;
    default:
      return 0;
  }
}

void SwConfBridgeMoveSubscriber(SwConfBridge* b, SwChannel* sub) {
  SwSsSubscriber* s = SwSsSubscriberOf(sub);
  if (!s || s->Bridge == b) return;
  SwChannelMedia* m = sub->Media[SW_MEDIA_AUDIO];
  // The medium and the legs connected to it leave together, and join together.
  if (m) SwMediaLeaveGroup(m);
  s->Attached.clear();
  ++b->Channel->RefCount;
  SwConfBridge* old = s->Bridge;
  if (old) old->Subscribers.erase(std::remove(old->Subscribers.begin(), old->Subscribers.end(), sub), old->Subscribers.end());
  b->Subscribers.push_back(sub);
  s->Bridge = b;
  if (m && (sub->Flags & SW2_CHANNEL_FLAG_VALID)) SwMediaJoinGroup(m, b->Mixer);
  SwSsSubscriberSyncConference(sub);
  if (old) SwChannelRelease(old->Channel);
}

void SwConfBridgeTakeSubscribers(SwConfBridge* b, SwConfBridge* other) {
  ++other->Channel->RefCount;  // its last subscriber's move must not end it under the loop
  std::vector<SwChannel*> subs = other->Subscribers;
  for (SwChannel* s : subs) SwConfBridgeMoveSubscriber(b, s);
  SwChannelRelease(other->Channel);
}
