// The media element frame: see MediaElement.h.
#include "zrlib/media/media/MediaElement.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmDataQueue.h"

namespace {
constexpr uint16_t kTickId = 0;
}  // namespace

void MediaElementTickStart(KerMessTimer** timer, KER_T_HANDLE self, int32_t periodMs) {
  if (!*timer) {
    KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, kTickId, 0);
    tick->SrcHandle = self;
    tick->DestHandle = self;
    KerMessTimerSpec spec{uint32_t(std::max(periodMs, 1)), KER_MESS_TIMER_PERIODIC | KER_MESS_TIMER_POST, self,
                          tick};
    *timer = KerMessTimerCreate(&spec);
  }
  if (*timer) KerMessTimerStart(*timer);
}

void MediaElementTickStop(KerMessTimer** timer) {
  if (*timer) {
    KerMessTimerStop(*timer);
    KerMessTimerDestroy(*timer);
    *timer = nullptr;
  }
}

bool MediaElementIsTick(const KerMess* m) {
  return m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kTickId;
}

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

StrmSimpleProvider* MediaElementRegister(StrmRegistry* registry, int32_t type, MediaElementFactory factory,
                                         uint32_t extraFlags) {
  auto* p = static_cast<MediaElementProvider*>(calloc(1, sizeof(MediaElementProvider)));
  if (!p) abort();
  new (&p->Provider) StrmSimpleProvider();
  StrmResourceCallbacksInit(&p->Callbacks);
  p->Callbacks.Open = factory;
  StrmSimpleProviderDesc d;
  StrmSimpleProviderDescInit(&d, &p->Callbacks, registry, type);
  // Relays and hubs touch their peers' paths from acknowledgement routines: every element uses its
  // lock, since scheduled objects of one thread may run on different scheduler threads at once.
  d.Flags = STRM_PVD_F_MULTI_TRANS | STRM_PVD_F_LOCKED | extraFlags;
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

// ---- relays ----

namespace {

// DualState bits: an empty request arrived on that side while input was still queued there.
enum : uint32_t { kEmptyWaitsPrimary = 1, kEmptyWaitsSecondary = 2 };

struct RelaySide {
  StrmDataQueue* input;  // what arrived on `in`, to leave on the other path
  StrmDataPath* in;
  uint32_t emptyWaits;
};
RelaySide InputSideOf(StrmRelayObj* r, StrmDataPath* in) {
  if (in == &r->Primary) return {&r->PrimaryInput, &r->Primary, kEmptyWaitsPrimary};
  return {&r->SecondaryInput, &r->Secondary, kEmptyWaitsSecondary};
}

struct QueueHead {
  KerMess* message;  // borrowed; null when the queue is empty
  uint32_t bytes;
  bool unread;  // nothing of the queue was read yet
};
QueueHead PeekHead(StrmDataQueue* q) {
  StrmLockEnter(q->Lock);
  KerMess* m = q->Messages.first ? static_cast<KerMess*>(q->Messages.first->item) : nullptr;
  QueueHead h{m, m ? StrmDataCount(m) : 0, q->Unread == q->Queued};
  StrmLockLeave(q->Lock);
  return h;
}

// Takes the oldest message out without acknowledging it: the caller does once it has gone on.
KerMess* TakeHead(StrmDataQueue* q) {
  StrmLockEnter(q->Lock);
  const StrmDataQueueAckOps* ops = q->AckOps;
  q->AckOps = StrmDataQueueAckOpsDefault();
  KerMess* m = StrmDataQueuePop(q);
  q->AckOps = ops;
  StrmLockLeave(q->Lock);
  return m;
}

bool TakeEmptyWait(StrmRelayObj* r, const RelaySide& s) {
  StrmLockEnter(&r->Obj.Lock);
  bool waited = r->DualState & s.emptyWaits;
  r->DualState &= ~s.emptyWaits;
  StrmLockLeave(&r->Obj.Lock);
  return waited;
}

// The input of a side ran dry: an empty request that waited for it may go on downstream now.
void ReleaseWaitingEmpty(StrmRelayObj* r, const RelaySide& s) {
  if (TakeEmptyWait(r, s)) StrmDataPathTxEmptyPoll(s.in);
}

// Sends one piece of at most n bytes from the front of the head message (copied); the last piece
// of a message is the message itself, trimmed, so the caller never gets here for it.
bool SendPiece(StrmDataPath* out, StrmDataQueue* q, uint32_t n) {
  uint8_t* data;
  KerMess* m = StrmDataQueueReadChunk(q, &data, &n);
  if (!m || !n) return false;
  uint8_t* w;
  KerMess* piece = StrmDataPathNewData(out, &w, n, 0);
  memcpy(w, data, n);
  StrmDataPathRxSend(out, piece, STRM_TRACE_NONE);
  // Releasing the read front trims the queued message, which keeps its other fields.
  StrmDataQueueReleaseRead(q);
  return true;
}

int ForwardOnActive(StrmDataPath* out) {
  MediaElementRelayForward(out);
  return 0;
}
int ForwardOnReady(StrmDataPath* out, uint32_t) {
  MediaElementRelayForward(out);
  return 0;
}

}  // namespace

// An empty request waits while input of its side is queued: passed on at once it would overtake
// that audio downstream, and the sending half behind it drops whatever is sent after it.
int MediaElementRelayEmptyAfterQueued(StrmDataPath* in, int) {
  StrmRelayObj* r = StrmRelayOf(in);
  RelaySide s = InputSideOf(r, in);
  StrmLockEnter(&r->Obj.Lock);
  bool queued = s.input->Messages.count != 0;
  if (queued) r->DualState |= s.emptyWaits;
  StrmLockLeave(&r->Obj.Lock);
  return queued ? 0 : 1;
}

bool MediaElementRelayEmptyWaited(StrmDataPath* in) {
  StrmRelayObj* r = StrmRelayOf(in);
  return TakeEmptyWait(r, InputSideOf(r, in));
}

void MediaElementRelayClassOpsInit(MediaElementDualClassOps* ops) {
  StrmRelayPvdClassOpsInit(ops);
  for (StrmDataPathOps* p : {&ops->Primary, &ops->Secondary}) {
    p->RxActive = ForwardOnActive;
    p->RxReady = ForwardOnReady;
    p->TxEmptyRequest = MediaElementRelayEmptyAfterQueued;
  }
}

void MediaElementRelayForward(StrmDataPath* out) {
  StrmRelayObj* r = StrmRelayOf(out);
  RelaySide s = InputSideOf(r, StrmDualOtherPath(out));
  while (StrmDataPathRxIsActive(out)) {
    QueueHead head = PeekHead(s.input);
    if (!head.message) return ReleaseWaitingEmpty(r, s);
    uint32_t packet = StrmDataPathRxPeerPacketSizeGet(out);
    uint32_t room = StrmDataPathRxSendable(out);
    if (head.unread && head.bytes <= packet) {
      // Whole, by reference: a message without audio (only in-band items) needs no credit.
      if (head.bytes > room) return;
      KerMess* m = TakeHead(s.input);
      StrmDataPathRxSend(out, m, STRM_TRACE_NONE);
      if (head.bytes) s.input->AckOps->Acknowledge(s.input->Owner, head.bytes);
      continue;
    }
    if (!SendPiece(out, s.input, std::min(room, packet))) return;
  }
}
