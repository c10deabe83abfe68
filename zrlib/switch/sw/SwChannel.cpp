// Channels, call legs and CP transactions of the switch.
#include "zrlib/switch/sw/SwChannel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwConfBridge.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSpChannel.h"
#include "zrlib/switch/sw/SwSsSubscriber.h"
#include "zrlib/switch/sw/SwTrace.h"

namespace {

// Serves the requests that allocate, change, suspend and free channels, and keeps the legs and
// transactions that group them. A request is stored as pending on its channel, the channel's class
// does the work, and SwChannelComplete or one of the Conf functions answers and clears it. Four
// hash tables in the context hold channels by id, suspended channels and legs by CR, and
// transactions by Tid. A channel lives by its reference count, in which the VALID flag stands for
// the owner's share; a call that drops a reference may delete the channel, so its pointer must not
// be used afterwards.
constexpr uint32_t kBuckets = 1021;
std::atomic<const SwChannelClass*> g_endpointClass{nullptr};
std::atomic<const SwChannelClass*> g_sdpClass{nullptr};

uint32_t HashI32(const void* key) {
  uint32_t v;
  memcpy(&v, key, 4);
  // Multiplying by an odd number modulo 2^32 maps different keys to different hashes, so keys
  // collide only when they are reduced to a bucket.
  return v * 2654435761u;
}
const void* ChannelKey(const void* item) {
  return &static_cast<const SwChannel*>(item)->Id;
}
// While a channel is suspended its Cr holds the suspend CR and is the key of this table, so Cr may
// change only before the insert or after the removal.
const void* SuspendedKey(const void* item) {
  return &static_cast<const SwChannel*>(item)->Cr;
}
const void* LegKey(const void* item) {
  return &static_cast<const SwCallLeg*>(item)->Cr;
}
const void* TransKey(const void* item) {
  return &static_cast<const SwCpTrans*>(item)->Tid;
}

// The size of T goes along with the lookup; callers take a null result as the element being
// absent.
template <class T>
const T* Ie(KerMess* m, int32_t id) {
  return static_cast<const T*>(PsMsgIe(m, id, sizeof(T)));
}

void CopyIe(KerMess** slot, KerMess* from, int32_t id) {
  if (from) KerMessAddIeCopy(slot, KerMessFindIe(from, id));
}

void AddCause(KerMess** slot, int32_t value) {
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = value;
  KerMessAddIe(slot, &cause, CP_IE_CAUSE, sizeof(cause));
}

KER_T_HANDLE Self(SwContext* c) {
  return c->OwnHandle;
}

void SendCp(SwContext* c, uint16_t id, CP_CR cr) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, id, 16);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  // Without a connected call-processing peer nobody would take the message over, so it is released
  // here.
  if (c->PortPeer[SW_PORT_CP])
    KerMessSendFrom(m, c->PortPeer[SW_PORT_CP], Self(c));
  else
    KerMessRelease(m);
}

// An answer to the pending request: the group SW id, the request's trace id, Ref and CR copied.
KerMess* AnswerOf(KerMess* request, uint16_t id) {
  // The size is only room reserved for the copied elements and those the Conf functions add.
  KerMess* a = KerMessNew(KER_MESS_GROUP_SW, id, request->Len + 96);
  a->TraceId = request->TraceId;
  CopyIe(&a, request, IE_TYPE_REFERENCE);
  CopyIe(&a, request, CP_IE_CR);
  return a;
}

void SendAnswer(SwChannel* ch, KerMess* a) {
  // The destination is read from the pending request, so the answer must go out before
  // ClearPending.
  KerMessSendFrom(a, ch->Pending->SrcHandle, Self(ch->Context));
}

void ClearPending(SwChannel* ch) {
  if (ch->Pending) KerMessRelease(ch->Pending);
  ch->Pending = nullptr;
}

int32_t NextId(SwContext* c) {
  return SwChannelNewId(c);
}

void OwnerExit(KerWatch* w) {
  auto* ch = reinterpret_cast<SwChannel*>(w->user[0]);
  // The watch has done its work; with Watching cleared, a Destroy that follows from the drop below
  // does not unlink it again.
  ch->Watching = false;
  SwChannelDropOwner(ch);
}
int WatchNothing(KerWatch*) {
  return 0;
}
int WatchNothingType(KerWatch*, uint32_t) {
  return 0;
}
int WatchNothingFound(KerWatch*, KER_T_HANDLE) {
  return 0;
}
// Only the exit of the owner matters; the other callbacks are filled in with functions that do
// nothing.
const KerWatchOps kOwnerWatch = {WatchNothing, WatchNothing, OwnerExit, WatchNothingType, WatchNothingFound};

void Destroy(SwChannel* ch);

// Copies the pointers out first, because destroying a channel removes it from the table and that
// must not happen during the walk.
std::vector<SwChannel*> AllChannels(SwContext* c) {
  std::vector<SwChannel*> out;
  KerHashForEach(
      &c->Channels,
      [](void* item, void* arg) {
        static_cast<std::vector<SwChannel*>*>(arg)->push_back(static_cast<SwChannel*>(item));
      },
      &out);
  return out;
}

// A leg with no channel, in no transaction and not being destroyed is gone.
void LegCheckEmpty(SwCallLeg* leg) {
  if (leg && leg->Channels.empty() && leg->Tid == -1 && !(leg->Flags & SW_CALL_LEG_DESTROYING))
    SwCallLegDestroy(leg);
}

// Matches the upstream id of the message against the channel's Id. SwChannelCreate leaves Own at
// -1, which finds nothing because ids are never negative.
SwChannel* ByOwn(SwContext* c, KerMess* m) {
  const auto* own = Ie<SW_S_CHANNEL>(m, SW_IE_OWN_CHANNEL);
  return own ? SwChannelFind(c, own->Upstream) : nullptr;
}

void* ChannelInfo(KerMess* m) {
  void* info = KerMessFindIe(m, SW_IE_CHANNEL_INFO);
  return info;
}

}  // namespace

// ---- tables ----

void SwChannelsInit(SwContext* c) {
  KerHashInit(&c->Channels, kBuckets, ChannelKey, KerCmpIntDiff, HashI32);
  KerHashInit(&c->Suspended, kBuckets, SuspendedKey, KerCmpIntDiff, HashI32);
  KerHashInit(&c->CallLegs, kBuckets, LegKey, KerCmpIntDiff, HashI32);
  KerHashInit(&c->CpTrans, kBuckets, TransKey, KerCmpIntDiff, HashI32);
}

void SwChannelsFree(SwContext* c) {
  // At shutdown every channel goes as if its last reference went; the legs and transactions after.
  for (SwChannel* ch : AllChannels(c)) Destroy(ch);
  std::vector<SwCpTrans*> trans;
  KerHashForEach(
      &c->CpTrans,
      [](void* item, void* arg) {
        static_cast<std::vector<SwCpTrans*>*>(arg)->push_back(static_cast<SwCpTrans*>(item));
      },
      &trans);
  for (SwCpTrans* t : trans) SwCpTransDestroy(t);
  // Collected only now: ending the transactions has already deleted the legs in them, and a list
  // made earlier would still point to those.
  std::vector<SwCallLeg*> legs;
  KerHashForEach(
      &c->CallLegs,
      [](void* item, void* arg) {
        static_cast<std::vector<SwCallLeg*>*>(arg)->push_back(static_cast<SwCallLeg*>(item));
      },
      &legs);
  for (SwCallLeg* l : legs) SwCallLegDestroy(l);
  // The tables go last, since ending a channel, transaction or leg removes its entry from them.
  for (KerHash* h : {&c->Channels, &c->Suspended, &c->CallLegs, &c->CpTrans}) KerHashFree(h);
}

// The class stays null until it is set here, and ChooseClass then refuses allocations on endpoint
// ports.
void SwChannelSetEndpointClass(const SwChannelClass* cls) {
  g_endpointClass = cls;
}
const SwChannelClass* SwChannelEndpointClass() {
  return g_endpointClass.load();
}
void SwChannelSetSdpClass(const SwChannelClass* cls) {
  g_sdpClass = cls;
}
const SwChannelClass* SwChannelSdpClass() {
  return g_sdpClass.load();
}

int32_t SwChannelNewId(SwContext* c) {
  for (;;) {
    int32_t id = c->NextChannelId;
    // Wraps to 0 after the largest id and after a negative start: with 2147483647 the next is 0,
    // and -1 is rejected below while the following round tries 0. Ids still in use are skipped, so
    // a wrap cannot give two channels the same id.
    c->NextChannelId = id >= INT32_MAX || id < 0 ? 0 : id + 1;
    if (id >= 0 && !SwChannelFind(c, id)) return id;
  }
}

void SwChannelSetNextId(SwContext* c, int32_t next) {
  c->NextChannelId = next;
}

// ---- channels ----

SwChannel* SwChannelFind(SwContext* c, int32_t id) {
  return static_cast<SwChannel*>(KerHashFind(&c->Channels, &id));
}

// Creates a channel whose single reference belongs to the owner. The order matters: the channel is
// in the table and has its zeroed class data before the class's Init runs, and it joins its leg
// only after that. A Cr of -1 leaves it without a leg.
SwChannel* SwChannelCreate(const SwChannelSpec* spec) {
  auto* ch = new SwChannel{};
  SwContext* c = spec->Context;
  ch->Class = spec->Class;
  ch->Context = c;
  ch->Port = spec->Port;
  if (spec->Select) ch->Type = spec->Select->Type;
  KerClockNow(&ch->Created);
  ch->Own = {-1, -1};
  ch->Id = NextId(c);
  ch->Flags = SW2_CHANNEL_FLAG_VALID;
  ch->RefCount = 1;
  ch->Cr = -1;
  ch->Owner = spec->Owner;
  KerHashEntryInit(&ch->Link, ch);
  KerHashEntryInit(&ch->SuspendedLink, ch);
  KerHashInsert(&c->Channels, &ch->Link);
  if (ch->Class->Size) ch->ClassData = calloc(1, ch->Class->Size);
  // A channel owned by another thread is dropped when that thread exits; one owned by the switch
  // itself needs no watch.
  if (ch->Owner && ch->Owner != c->OwnHandle) {
    KerWatchDesc wd;
    KerWatchDescInit(&wd, &kOwnerWatch);
    wd.user[0] = reinterpret_cast<uintptr_t>(ch);
    KerWatchInit(&ch->OwnerWatch, &wd);
    KerWatchHandle(&ch->OwnerWatch, ch->Owner);
    ch->Watching = true;
  }
  if (ch->Port) ++ch->Port->ChannelCount;
  if (ch->Class->Init) ch->Class->Init(ch);
  SwCallLegAttachChannel(ch, spec->Cr);
  SwTraceChannel(ch, SW2_E_TRACE_STATE_CREATE);
  return ch;
}

// Gives up the owner's reference at most once: the VALID flag is cleared on the first call, so a
// free, an owner's exit and a detached port may all come here without the count falling twice.
// Other references keep the channel alive past this.
void SwChannelDropOwner(SwChannel* ch) {
  if (!(ch->Flags & SW2_CHANNEL_FLAG_VALID)) return;
  ch->Flags &= ~SW2_CHANNEL_FLAG_VALID;
  if (--ch->RefCount <= 0) Destroy(ch);
}

void SwChannelRelease(SwChannel* ch) {
  if (--ch->RefCount <= 0) Destroy(ch);
}

void SwChannelSetPending(SwChannel* ch, KerMess* request) {
  // The new reference is taken before the old one is dropped, so that passing the message that is
  // already pending does not free it.
  KerMessAddRef(request);
  ClearPending(ch);
  ch->Pending = request;
}

// Answers the waiting request once the result of each medium is settled. An early return leaves
// COMPLETE set, so the class can call again when a medium has its capabilities or its transcoder;
// without COMPLETE the call does nothing.
void SwChannelComplete(SwChannel* ch) {
  if (!(ch->Flags & SW2_CHANNEL_FLAG_COMPLETE)) return;
  int32_t cause = 0;
  // A channel without an audio medium must not fail for lack of audio, so audioOk starts true
  // there.
  bool anyOk = false, audioOk = !ch->Media[SW_MEDIA_AUDIO];
  for (int type = 0; type < 3; ++type) {
    SwChannelMedia* m = ch->Media[type];
    if (!m) continue;
    // Results 0 to 6 count as success; anything else is a failure, and the first failed medium
    // decides the cause.
    if (m->Result >= 0 && m->Result <= 6) {
      // A successful medium without its capabilities, or whose transcoding is active before its
      // transcoder is, is not ready yet.
      if (!(m->Flags & SW2_CHANNEL_MEDIA_FLAG_CAPB)) return;
      if (((m->FullTransFlags | m->NetTransFlags) & SW2_CHANNEL_MEDIA_TRANS_ACTIVE) &&
          !(m->Flags & SW2_CHANNEL_MEDIA_FLAG_TRANS))
        return;
      anyOk = true;
      if (type == SW_MEDIA_AUDIO) audioOk = true;
    } else if (!cause) {
      cause = m->Result == SW_RESULT_MEDIA_NO_INTERSECTION ? SW_CAUSE_DESTINATION_DISABLED
                                                           : SW_CAUSE_DESTINATION_INCOMPATIBLE;
    }
  }
  // A failed video or text medium alone does not fail the channel.
  if (anyOk && audioOk) cause = 0;
  ch->Flags &= ~SW2_CHANNEL_FLAG_COMPLETE;
  if (ch->Flags & SW2_CHANNEL_FLAG_ALLOC) {
    SwChannelAllocConf(ch, cause);
    // The answer goes first: it clears the pending request, so the Destroy that may follow does
    // not answer it again.
    if (cause) SwChannelDropOwner(ch);
  } else if (ch->Flags & SW2_CHANNEL_FLAG_REALLOC) {
    SwChannelReallocConf(ch, cause);
  } else if (ch->Flags & SW2_CHANNEL_FLAG_CHECK) {
    SwChannelCheckConf(ch, cause);
  } else if (cause) {
    // No request is waiting for this result, so the owner learns of the failure through an
    // indication.
    SwChannelMediaError(ch);
  }
}

KerMess* SwChannelIndCreate(SwChannel* ch, uint16_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 64);
  KerMessAddIe(&m, &ch->Cr, CP_IE_CR, 4);
  if (ch->Port) KerMessAddIe(&m, &ch->Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  return m;
}

// The CR is a parameter because it may differ from the one the channel carries now; unlike
// SwChannelIndCreate, no port address is added.
KerMess* SwChannelCrMsgCreate(SwChannel* ch, uint16_t id, CP_CR cr, uint32_t extra) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 32 + extra);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  return m;
}

// Reports collected state changes to the owner in one message. While the channel is busy, being
// allocated or reallocated, or has reported a media error, the bits stay set, so a later call
// still delivers them.
void SwChannelNotify(SwChannel* ch) {
  uint32_t f = ch->Flags;
  if (ch->Busy || !(f & SW2_CHANNEL_FLAG_VALID)) return;
  uint32_t bits = f & (SW2_CHANNEL_FLAG_NOTIFY_VALID | SW2_CHANNEL_FLAG_NOTIFY_MEDIA);
  if (!bits || (f & (SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_REALLOC | SW2_CHANNEL_FLAG_NOTIFY_ERROR)))
    return;
  // Cleared before the class builds its message, so a change it marks meanwhile is kept for the
  // next call. A class that returns null sends nothing, and these bits are used up.
  ch->Flags &= ~bits;
  KerMess* m = ch->Class->StateInd ? ch->Class->StateInd(ch, bits) : nullptr;
  if (m) KerMessSendFrom(m, ch->Owner, Self(ch->Context));
}

void SwChannelMediaError(SwChannel* ch) {
  // The owner hears of a media error once; the flag then also holds back SwChannelNotify.
  if (ch->Flags & SW2_CHANNEL_FLAG_NOTIFY_ERROR) return;
  ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_ERROR;
  KerMessSendFrom(SwChannelIndCreate(ch, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND), ch->Owner,
                  Self(ch->Context));
}

void SwChannelMediaFree(SwChannel* ch) {
  // The confirmation needs the channel and its pending request, and the drop below may delete
  // both.
  SwChannelFreeConf(ch);
  SwChannelDropOwner(ch);
}

// Posts the release to the switch's own queue instead of dropping the reference here, so code
// further up the stack can go on using the channel. The message carries the id, not a pointer: if
// the channel is gone by then, SwChannelPrivate finds nothing.
void SwChannelFreeSelf(SwChannel* ch) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_FREE_REQ, 16);
  m->TraceId = -1;
  KerMessAddIe(&m, &ch->Id, SW_IE_CHANNEL_ID, 4);
  KerMessSendFrom(m, Self(ch->Context), Self(ch->Context));
}

// Takes the same deferred way as SwChannelFreeSelf, but gives back a plain reference and leaves
// the owner's alone.
void SwChannelDetachSelf(SwChannel* ch) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_DETACH_REQ, 16);
  m->TraceId = -1;
  KerMessAddIe(&m, &ch->Id, SW_IE_CHANNEL_ID, 4);
  KerMessSendFrom(m, Self(ch->Context), Self(ch->Context));
}

// Success carries the channel's identity, the port address and the fields of its class; failure
// carries only the address and the cause, as there is no channel for the owner to use. The address
// is -1 once the port is detached.
void SwChannelAllocConf(SwChannel* ch, int32_t cause) {
  if (!ch->Pending) return;
  KerMess* a = AnswerOf(ch->Pending, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
  int32_t addr = ch->Port ? ch->Port->VirtAddr : -1;
  if (!cause) {
    KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
    KerMessAddIe(&a, &addr, IE_PS_VIRT_ADDR, 4);
    if (ch->Class->AppendFields) ch->Class->AppendFields(ch, &a);
  } else {
    KerMessAddIe(&a, &addr, IE_PS_VIRT_ADDR, 4);
    AddCause(&a, cause);
  }
  SendAnswer(ch, a);
  ch->Flags &= ~(SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_COMPLETE);
  ClearPending(ch);
}

namespace {

// Common answer for reallocate and check. Both name the channel on failure too, because it goes on
// existing; clear lists the request flags that end with the answer.
void RecheckConf(SwChannel* ch, uint16_t id, int32_t cause, uint32_t clear) {
  if (!ch->Pending) return;
  KerMess* a = AnswerOf(ch->Pending, id);
  KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  if (!cause) {
    if (ch->Class->AppendFields) ch->Class->AppendFields(ch, &a);
  } else {
    AddCause(&a, cause);
  }
  SendAnswer(ch, a);
  ch->Flags &= ~clear;
  ClearPending(ch);
}

}  // namespace

void SwChannelReallocConf(SwChannel* ch, int32_t cause) {
  RecheckConf(ch, KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, cause,
              SW2_CHANNEL_FLAG_REALLOC | SW2_CHANNEL_FLAG_HANDOVER | SW2_CHANNEL_FLAG_COMPLETE);
}

void SwChannelCheckConf(SwChannel* ch, int32_t cause) {
  RecheckConf(ch, KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, cause,
              SW2_CHANNEL_FLAG_CHECK | SW2_CHANNEL_FLAG_COMPLETE);
}

void SwChannelFreeConf(SwChannel* ch) {
  if (!ch->Pending) return;
  KerMess* a = AnswerOf(ch->Pending, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF);
  KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  SendAnswer(ch, a);
  ch->Flags &= ~(SW2_CHANNEL_FLAG_FREE | SW2_CHANNEL_FLAG_COMPLETE);
  ClearPending(ch);
}

void SwChannelSuspendConf(SwChannel* ch) {
  if (!ch->Pending) return;
  KerMess* a = AnswerOf(ch->Pending, KER_MESS_ENUM_SW_SUSPEND_CHANNEL_CONF);
  KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  // The suspend CR is copied from the request, so this must come before the pending request is
  // cleared.
  CopyIe(&a, ch->Pending, SW_IE_SUSPEND_CR);
  SendAnswer(ch, a);
  ClearPending(ch);
}

void SwChannelResumeConf(SwChannel* ch, int32_t cause) {
  if (!ch->Pending) return;
  KerMess* a = AnswerOf(ch->Pending, KER_MESS_ENUM_SW_RESUME_CHANNEL_CONF);
  KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
  if (!cause) {
    if (ch->Class->AppendFields) ch->Class->AppendFields(ch, &a);
  } else {
    AddCause(&a, cause);
  }
  CopyIe(&a, ch->Pending, SW_IE_SUSPEND_CR);
  SendAnswer(ch, a);
  ClearPending(ch);
}

void SwChannelsDetachPort(SwPort* port) {
  for (SwChannel* ch : AllChannels(port->Context)) {
    if (ch->Port != port) continue;
    // The class still sees the port here. It is taken away before the drop, so that Destroy does
    // not touch the port's count, which is set to 0 as a whole at the end. A channel with further
    // references lives on without a port, which Recheck and Free handle.
    if (ch->Class->Detach) ch->Class->Detach(ch);
    ch->Port = nullptr;
    SwChannelDropOwner(ch);
  }
  port->ChannelCount = 0;
}

namespace {

void Destroy(SwChannel* ch) {
  // Releasing the media or the class data can lead back here, and the flag lets only the first
  // call through.
  if (ch->Flags & SW2_CHANNEL_FLAG_DESTROY) return;
  ch->Flags |= SW2_CHANNEL_FLAG_DESTROY;
  SwContext* c = ch->Context;
  // Its connections go first (the far media are told), then the media themselves.
  SwMediaReleaseChannel(ch);
  SwTraceChannel(ch, SW2_E_TRACE_STATE_DESTROY);
  if (ch->Class->Destroy) ch->Class->Destroy(ch);
  if (ch->Watching) KerWatchUnlink(&ch->OwnerWatch);
  ch->Watching = false;
  // Kept in a local variable, because the channel forgets its leg now while the check for an empty
  // leg comes near the end.
  SwCallLeg* leg = ch->Leg;
  if (leg) {
    auto& v = leg->Channels;
    v.erase(std::remove(v.begin(), v.end(), ch), v.end());
    ch->Leg = nullptr;
  }
  if (ch->Port && ch->Port->ChannelCount) --ch->Port->ChannelCount;
  // The table pointer is set only while the entry is linked, which tells a suspended channel from
  // the others.
  if (ch->SuspendedLink.table) KerHashRemove(&ch->SuspendedLink);
  KerHashRemove(&ch->Link);
  // What is still pending is answered: an owner never waits for a channel that is gone.
  if (ch->Pending) {
    // The request flag tells which confirmation fits; each one still reads the channel, so the
    // answer comes before the delete.
    if (ch->Flags & SW2_CHANNEL_FLAG_ALLOC)
      SwChannelAllocConf(ch, SW_CAUSE_REFUSED);
    else if (ch->Flags & SW2_CHANNEL_FLAG_FREE)
      SwChannelFreeConf(ch);
    else if (ch->Flags & SW2_CHANNEL_FLAG_REALLOC)
      SwChannelReallocConf(ch, SW_CAUSE_REFUSED);
    else if (ch->Flags & SW2_CHANNEL_FLAG_CHECK)
      SwChannelCheckConf(ch, SW_CAUSE_REFUSED);
  }
  LegCheckEmpty(leg);
  ClearPending(ch);
  // ClassData came from calloc and is freed after the class's Destroy has had its last use of it;
  // the channel itself came from new.
  free(ch->ClassData);
  delete ch;
  (void)c;
}

// The class a port chooses for a select info; null refuses the allocation.
const SwChannelClass* ChooseClass(SwPort* port, const SW_S_CHANNEL_SELECT_INFO* select) {
  if (port->Type == SW_E_PORT_TYPE_ENDPOINT) return SwChannelEndpointClass();
  if (port->Type == SW_E_PORT_TYPE_SP) return SwSpChannelClass();
  if (port->Type == SW_E_PORT_TYPE_SS) return SwSsChooseClass(port->Context, select);
  if (port->Type == SW_E_PORT_TYPE_SDP) return SwChannelSdpClass();
  return nullptr;
}

void Alloc(SwContext* c, KerMess* m) {
  const auto* cr = Ie<int32_t>(m, CP_IE_CR);
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  void* info = ChannelInfo(m);
  const SW_S_CHANNEL_SELECT_INFO* select = nullptr;
  if (info) {
    void* s = KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO);
    if (s && uint32_t(KerIeHeader(s)->Len) >= sizeof(int32_t))
      select = static_cast<SW_S_CHANNEL_SELECT_INFO*>(s);
  }
  SwPort* port = addr ? SwPortFind(c, *addr) : nullptr;
  const SwChannelClass* cls = port ? ChooseClass(port, select) : nullptr;
  // One refusal covers a missing address, an unknown port and a port type whose class is not set.
  if (!cls) {
    if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
    return;
  }
  // The sender becomes the owner, and a request without a CR gives -1, a channel without a leg.
  SwChannelSpec spec{m->SrcHandle, cr ? *cr : -1, nullptr, cls, c, port, select};
  SwChannel* ch = SwChannelCreate(&spec);
  // Request and flag are in place before Allocate runs, since the class may finish and answer from
  // within it.
  SwChannelSetPending(ch, m);
  if (info && ch->Media[SW_MEDIA_AUDIO])
    if (void* a = KerIeFindChild(info, SW_IE_CHANNEL_AUDIO_INFO);
        a && uint32_t(KerIeHeader(a)->Len) >= sizeof(SW_S_CHANNEL_AUDIO_INFO))
      ch->Media[SW_MEDIA_AUDIO]->DtmfMode = static_cast<SW_S_CHANNEL_AUDIO_INFO*>(a)->DtmfMode;
  ch->Flags |= SW2_CHANNEL_FLAG_ALLOC;
  // If Allocate fails at once, the count goes from 1 to 2 here, to 1 when SwChannelComplete drops
  // the owner and to 0 in the release below, so the channel is not deleted under the class.
  ch->RefCount++;  // the allocation may end the channel; it is released below
  if (cls->Allocate) cls->Allocate(ch, info);
  SwChannelRelease(ch);
}

// Serves both reallocate and check. A reallocation is also refused while a change from either side
// is in progress, which a check tolerates.
void Recheck(SwContext* c, KerMess* m, bool realloc) {
  SwChannel* ch = ByOwn(c, m);
  uint32_t busy = SW2_CHANNEL_FLAG_FREE | SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_REALLOC;
  if (realloc) busy |= SW2_CHANNEL_FLAG_OWN_CHANGE_REQ | SW2_CHANNEL_FLAG_PEER_CHANGE_REQ;
  // A channel whose port was detached has nothing left to change; it is confirmed with its
  // identity alone.
  if (ch && !ch->Port) {
    KerMess* a =
        AnswerOf(m, realloc ? KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF : KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF);
    KerMessAddIe(&a, &ch->Own, SW_IE_OWN_CHANNEL, sizeof ch->Own);
    KerMessSendFrom(a, m->SrcHandle, Self(c));
    return;
  }
  if (!ch || (ch->Flags & busy)) {
    if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
    return;
  }
  SwChannelSetPending(ch, m);
  ch->Flags |= realloc ? SW2_CHANNEL_FLAG_REALLOC : SW2_CHANNEL_FLAG_CHECK;
  auto op = realloc ? ch->Class->Reallocate : ch->Class->Check;
  if (op) {
    op(ch, ChannelInfo(m));
  } else {
    // A class without the operation has nothing to change: the request succeeds at once.
    ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
    SwChannelComplete(ch);
  }
}

void Free(SwContext* c, KerMess* m) {
  SwChannel* ch = ByOwn(c, m);
  // A second free while the first is still running is refused, so the pending request is not
  // replaced.
  if (ch && ch->Port && !(ch->Flags & SW2_CHANNEL_FLAG_FREE)) {
    SwChannelSetPending(ch, m);
    ch->Flags |= SW2_CHANNEL_FLAG_FREE;
    if (ch->Class->Free)
      ch->Class->Free(ch);
    else
      SwChannelMediaFree(ch);
    return;
  }
  // If the port's detachment already took the owner's reference, VALID is clear and this does
  // nothing.
  if (ch && !ch->Port) SwChannelDropOwner(ch);
  if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
}

void Suspend(SwContext* c, KerMess* m) {
  SwChannel* ch = ByOwn(c, m);
  const auto* scr = Ie<int32_t>(m, SW_IE_SUSPEND_CR);
  // Refuses an unknown channel, a missing suspend CR, a suspend CR already in use and a channel
  // that is suspended already, so each key stays unique in the table.
  if (!ch || !scr || KerHashFind(&c->Suspended, scr) || ch->SuspendedLink.table) {
    if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
    return;
  }
  // Detaching sets Cr to -1 and may delete the emptied leg; only then does Cr take the suspend CR,
  // which has to be there before the insert as the table's key.
  SwCallLegDetachChannel(ch);
  ch->Cr = *scr;
  KerHashInsert(&c->Suspended, &ch->SuspendedLink);
  SwChannelSetPending(ch, m);
  if (ch->Class->Suspend)
    ch->Class->Suspend(ch);
  else
    SwChannelSuspendConf(ch);
}

void Resume(SwContext* c, KerMess* m) {
  const auto* scr = Ie<int32_t>(m, SW_IE_SUSPEND_CR);
  const auto* cr = Ie<int32_t>(m, CP_IE_CR);
  auto* ch = scr ? static_cast<SwChannel*>(KerHashFind(&c->Suspended, scr)) : nullptr;
  if (!ch) {
    if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
    return;
  }
  // Removed while Cr still holds the key it was inserted under; the new CR is set after that.
  KerHashRemove(&ch->SuspendedLink);
  ch->Cr = -1;
  SwCallLegAttachChannel(ch, cr ? *cr : -1);
  SwChannelSetPending(ch, m);
  if (ch->Class->Resume)
    ch->Class->Resume(ch);
  else
    SwChannelResumeConf(ch, 0);
}

void FreeSuspended(SwContext* c, KerMess* m) {
  const auto* scr = Ie<int32_t>(m, SW_IE_SUSPEND_CR);
  if (auto* ch = scr ? static_cast<SwChannel*>(KerHashFind(&c->Suspended, scr)) : nullptr) {
    // Unlinked before Cr is overwritten, for the same reason as in Resume.
    KerHashRemove(&ch->SuspendedLink);
    ch->Cr = -1;
    SwChannelDropOwner(ch);
  }
  if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, Self(c));
}

}  // namespace

// Returns 1 when the message was taken and 0 when it names no known request or channel. The
// requests in the switch do their own lookups; everything after it is passed to the channel the
// message names.
int SwChannelHandle(SwContext* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ:
      Alloc(c, m);
      return 1;
    case KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ:
      Recheck(c, m, true);
      return 1;
    case KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ:
      Recheck(c, m, false);
      return 1;
    case KER_MESS_ENUM_SW_FREE_CHANNEL_REQ:
      Free(c, m);
      return 1;
    case KER_MESS_ENUM_SW_SUSPEND_CHANNEL_REQ:
      Suspend(c, m);
      return 1;
    case KER_MESS_ENUM_SW_RESUME_CHANNEL_REQ:
      Resume(c, m);
      return 1;
    case KER_MESS_ENUM_SW_FREE_SUSPENDED_CHANNEL_REQ:
      FreeSuspended(c, m);
      return 1;
    case KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ:
    case KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ:
    case KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ:
      return SwConfBridgeRequest(c, m);
    default:
      break;
  }
  if (SwChannel* ch = ByOwn(c, m)) {
    if (m->Id == KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_CONF) {
      if (ch->Class->MediaChanged) ch->Class->MediaChanged(ch, m);
    } else if (m->Id == KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND) {
      // Every class logs and relays its stack's digits alike.
      SwChannelOnDtmfSymbol(ch, m);
    } else if (ch->Class->Message) {
      ch->Class->Message(ch, m);
    }
    // The message counts as taken even if the class has no handler for it, as it was meant for
    // this channel.
    return 1;
  }
  return 0;
}

void SwChannelPrivate(SwContext* c, KerMess* m) {
  // Only the switch itself posts these (its deferred releases).
  if (m->SrcHandle != c->OwnHandle) return;
  const auto* id = Ie<int32_t>(m, SW_IE_CHANNEL_ID);
  SwChannel* ch = id ? SwChannelFind(c, *id) : nullptr;
  if (!ch) return;
  // FREE drops the owner's share, which works only once; DETACH gives back one ordinary reference
  // for each message.
  if (m->Id == KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_FREE_REQ)
    SwChannelDropOwner(ch);
  else if (m->Id == KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_DETACH_REQ)
    SwChannelRelease(ch);
}

// ---- call legs and transactions ----

void SwCallInfo(SwContext* c, KerMess* m) {
  auto* cr = static_cast<CP_CR*>(StrmMessFindSized(m, CP_IE_CR, sizeof(CP_CR)));
  // The element must reach to the end of the station number, because the copy below takes the full
  // field whatever its text length.
  auto* dest = static_cast<const char*>(
      StrmMessFindSized(m, SW_CC_IE_DEST_INFO, SW_CC_DEST_INFO_STATION_NUMBER + SW_CC_DEST_INFO_STATION_NUMBER_SIZE));
  SwCallLeg* leg = cr ? SwCallLegFind(c, *cr) : nullptr;
  if (!leg || !dest) return;
  memcpy(leg->DestStation, dest + SW_CC_DEST_INFO_STATION_NUMBER, SW_CC_DEST_INFO_STATION_NUMBER_SIZE);
  // The field may be filled to its last byte, so the terminator goes one past it and DestStation
  // needs that extra byte.
  leg->DestStation[SW_CC_DEST_INFO_STATION_NUMBER_SIZE] = 0;
}

SwCallLeg* SwCallLegFind(SwContext* c, CP_CR cr) {
  return static_cast<SwCallLeg*>(KerHashFind(&c->CallLegs, &cr));
}

SwCpTrans* SwCpTransFind(SwContext* c, int32_t tid) {
  return static_cast<SwCpTrans*>(KerHashFind(&c->CpTrans, &tid));
}

namespace {

// Finds the leg or makes an empty one, and tells the caller which. A new leg has neither channel
// nor transaction, so the caller has to add one: the check that removes empty legs runs only when
// a channel leaves.
SwCallLeg* LegObtain(SwContext* c, CP_CR cr, bool* created) {
  *created = false;
  if (SwCallLeg* leg = SwCallLegFind(c, cr)) return leg;
  auto* leg = new SwCallLeg{};
  leg->Context = c;
  leg->Tid = -1;
  leg->Cr = cr;
  KerHashEntryInit(&leg->Link, leg);
  KerHashInsert(&c->CallLegs, &leg->Link);
  *created = true;
  return leg;
}

void LegLeaveTrans(SwCallLeg* leg) {
  if (!leg->Trans) return;
  auto& v = leg->Trans->Legs;
  v.erase(std::remove(v.begin(), v.end(), leg), v.end());
  // Tid is left as it was: the callers either set a new one or delete the leg.
  leg->Trans = nullptr;
}

}  // namespace

void SwCallLegDetachChannel(SwChannel* ch) {
  SwCallLeg* leg = ch->Leg;
  // Cleared even for a channel without a leg, so that Cr and Leg always agree afterwards.
  ch->Cr = -1;
  if (!leg) return;
  auto& v = leg->Channels;
  v.erase(std::remove(v.begin(), v.end(), ch), v.end());
  ch->Leg = nullptr;
  LegCheckEmpty(leg);
}

// Puts the channel on the leg with this CR, creating the leg if needed; -1 means off its leg. A
// leg the channel is on already does not list it twice.
void SwCallLegAttachChannel(SwChannel* ch, CP_CR cr) {
  SwContext* c = ch->Context;
  if (cr == -1) {
    SwCallLegDetachChannel(ch);
    return;
  }
  bool created;
  SwCallLeg* leg = LegObtain(c, cr, &created);
  int32_t tidBefore = leg->Tid;
  if (ch->Leg != leg) {
    if (SwCallLeg* old = ch->Leg) {
      auto& v = old->Channels;
      v.erase(std::remove(v.begin(), v.end(), ch), v.end());
    }
    leg->Channels.push_back(ch);
    ch->Leg = leg;
  }
  ch->Cr = cr;
  bool moved = false;
  if (leg->Tid != -1)
    if (SwCpTrans* t = SwCpTransFind(c, leg->Tid))
      moved = SwCallLegAttachToTrans(leg, t) && tidBefore != leg->Tid;
  if (created || moved) SwTraceCpTransLeg(leg, created ? SW2_E_TRACE_STATE_CREATE : SW2_E_TRACE_STATE_CHANGE);
}

// Moves the leg into the transaction and returns whether anything changed; a leg without a CR or
// already in place gives false.
bool SwCallLegAttachToTrans(SwCallLeg* leg, SwCpTrans* trans) {
  if (leg->Cr == -1) return false;
  if (leg->Tid == trans->Tid && leg->Trans == trans) return false;
  LegLeaveTrans(leg);
  leg->Tid = trans->Tid;
  leg->Trans = trans;
  trans->Legs.push_back(leg);
  // Call processing is told once in a leg's life: moving from one transaction to another sends no
  // second attach, and the flag later decides whether the detach is sent.
  if (!(leg->Flags & SW_CALL_LEG_ATTACHED)) {
    leg->Flags |= SW_CALL_LEG_ATTACHED;
    SendCp(trans->Context, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, leg->Cr);
  }
  return true;
}

void SwCallLegDestroy(SwCallLeg* leg) {
  // Dropping the channels below can come back through LegCheckEmpty, which leaves a leg with this
  // flag alone.
  if (leg->Flags & SW_CALL_LEG_DESTROYING) return;
  SwTraceCpTransLeg(leg, SW2_E_TRACE_STATE_DESTROY);
  leg->Flags |= SW_CALL_LEG_DESTROYING;
  // The end of a call leg frees its channels.
  std::vector<SwChannel*> channels = leg->Channels;
  for (SwChannel* ch : channels) {
    auto& v = leg->Channels;
    v.erase(std::remove(v.begin(), v.end(), ch), v.end());
    // The channel is unhooked before its reference is dropped, so that its Destroy no longer
    // reaches for this leg.
    ch->Leg = nullptr;
    ch->Cr = -1;
    SwChannelDropOwner(ch);
  }
  LegLeaveTrans(leg);
  if (leg->Link.table) KerHashRemove(&leg->Link);
  // A leg whose channels went before its transaction ended still tells call processing, which
  // keeps the leg's record until it hears of it: the leg keeps its context itself.
  if (leg->Flags & SW_CALL_LEG_ATTACHED) SendCp(leg->Context, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, leg->Cr);
  delete leg;
}

void SwCpTransDestroy(SwCpTrans* trans) {
  // SwCallLegDestroy deletes each leg, so the pointers left in the transaction are cleared after
  // the loop without being followed.
  std::vector<SwCallLeg*> legs = trans->Legs;
  for (SwCallLeg* leg : legs) {
    // Out of the transaction first, so that the leg's end does not come back to it.
    leg->Trans = nullptr;
    leg->Tid = -1;
    SwCallLegDestroy(leg);
  }
  trans->Legs.clear();
  SwTraceCpTrans(trans->Tid, SW2_E_TRACE_STATE_DESTROY);
  if (trans->Link.table) KerHashRemove(&trans->Link);
  delete trans;
}

SwChannel* SwChannelFindPeer(SwChannel* ch, int32_t type) {
  SwCallLeg* leg = ch->Leg;
  if (!leg || leg->Tid == -1) return nullptr;
  SwCpTrans* t = SwCpTransFind(ch->Context, leg->Tid);
  if (!t) return nullptr;
  for (SwCallLeg* other : t->Legs) {
    // The peer is sought only on the leg whose CR equals the transaction's Tid. With Tid 5 and
    // legs 5 and 9, a channel on 9 finds one on 5, while a channel on 5 finds none. A type of 0
    // accepts any channel there.
    if (other->Cr != t->Tid || other->Cr == ch->Cr) continue;
    for (SwChannel* peer : other->Channels)
      if (!type || peer->Type == type) return peer;
  }
  return nullptr;
}

void SwCpMessage(SwContext* c, KerMess* m) {
  const auto* tid = Ie<int32_t>(m, CP_IE_TID);
  if (!tid) return;  // written to the trace by later work; never answered
  SwCpTrans* t = SwCpTransFind(c, *tid);
  if (!t) {
    // Only a create request makes a transaction; other messages for an unknown Tid are dropped. A
    // repeated create is confirmed again and leaves the count as it is.
    if (m->Id != KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ) return;
    t = new SwCpTrans{};
    t->Context = c;
    t->Tid = *tid;
    t->RefCount = 1;
    KerHashEntryInit(&t->Link, t);
    KerHashInsert(&c->CpTrans, &t->Link);
    SwTraceCpTrans(t->Tid, SW2_E_TRACE_STATE_CREATE);
  }
  switch (m->Id) {
    case KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ: {
      KerMess* a = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_CONF, 16);
      KerMessAddIe(&a, tid, CP_IE_TID, 4);
      KerMessSendFrom(a, m->SrcHandle, Self(c));
      break;
    }
    case KER_MESS_ENUM_CP_CPM_TRANSACTION_ATTACH_REQ:
      ++t->RefCount;
      break;
    case KER_MESS_ENUM_CP_CPM_TRANSACTION_DETACH_REQ:
      --t->RefCount;
      break;
    case KER_MESS_ENUM_CP_CPM_TRANSACTION_JOIN_REQ: {
      const auto* join = Ie<int32_t>(m, CP_IE_JOIN_TRANS_ID);
      // The other transaction only has to exist. The legs are found by the CRs listed in the
      // message and move into the transaction that the request names.
      if (!join || !SwCpTransFind(c, *join)) break;
      for (void* ie = KerMessFindIe(m, CP_IE_JOIN_LEG_INFO); ie;
           ie = KerMessFindNextIe(m, ie, CP_IE_JOIN_LEG_INFO)) {
        // A short element is skipped and the walk goes on, so the rest of the list still counts.
        if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_JOIN_LEG_INFO)) continue;
        const auto* info = static_cast<const IE_S_JOIN_LEG_INFO*>(ie);
        if (!(info->Flags & CP_E_JOIN_LEG_FLAGS_REMAIN)) continue;
        if (SwCallLeg* leg = SwCallLegFind(c, info->CR)) SwCallLegAttachToTrans(leg, t);
      }
      break;
    }
    case KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ: {
      const auto* cr = Ie<int32_t>(m, CP_IE_CR);
      if (!cr || *cr == -1) break;
      bool created;
      SwCallLeg* leg = LegObtain(c, *cr, &created);
      bool moved = SwCallLegAttachToTrans(leg, t);
      SwTraceCpTransLeg(leg, created ? SW2_E_TRACE_STATE_CREATE : moved ? SW2_E_TRACE_STATE_CHANGE : -1);
      break;
    }
    default:
      break;
  }
  // Checked after every message: create, attach, detach, detach takes the count through 1, 2, 1
  // and 0, and the last step ends the transaction together with its legs, whose channels lose
  // their owners.
  if (t->RefCount < 1) SwCpTransDestroy(t);
}
