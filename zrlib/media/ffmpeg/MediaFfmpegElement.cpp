// The FFmpeg element frame: the stream object's class positions on the hosting thread, which only
// set flags, queue control messages and kick the worker, and the worker thread that runs the
// element's positions (every FFmpeg call) and answers the control steps.
#include <cstring>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"

namespace {

// The object's pointer to its element: the two object shapes differ in where their control part sits.
MediaFfmpegElement*& ElementSlot(StrmObj* o) {
  // The first cast is tested by address: an object whose Control is the Trans of the one-path
  // shape has that shape, anything else is taken as the two-path one. Returning a reference lets
  // DestroyCheck clear the slot.
  auto* one = reinterpret_cast<MediaFfmpegOneObj*>(o);
  if (o->Control == &one->Trans) return one->Element;
  return reinterpret_cast<MediaFfmpegTwoObj*>(o)->Element;
}

MediaFfmpegElement* ElementOfObj(StrmObj* o) {
  return ElementSlot(o);
}

MediaFfmpegElement* ElementOfTrans(StrmPvdTrans* t) {
  return ElementOfObj(t->Object);
}

// ---- worker side ----

void NothingE(MediaFfmpegElement*) {}
void NothingM(MediaFfmpegElement*, KerMess*) {}
// A position that returns 1 has finished its step. One that returns 0 leaves the step open, to be
// ended later through MediaFfmpegStepDone or MediaFfmpegReportError.
int DoneE(MediaFfmpegElement*) {
  return 1;
}

void ReleaseControlQueue(MediaFfmpegElement* e) {
  std::deque<KerMess*> queued;
  {
    std::lock_guard<std::mutex> g(e->Lock);
    queued.swap(e->ControlQueue);
  }
  for (KerMess* m : queued) KerMessRelease(m);
}

// The clear returns the flags as they were, so test and clear are one locked step and a flag
// raised again afterwards is not lost.
bool TakeFlag(MediaFfmpegElement* e, uint32_t bit) {
  return MediaFfmpegFlagsClear(e, bit) & bit;
}

// The kick carries no state; the current one is read here under the object lock. Several state
// changes merged into one kick therefore run only the latest.
void HandleState(MediaFfmpegElement* e) {
  uint32_t state;
  {
    MediaFfmpegObjLock lock(e->Object);
    state = e->Trans->State;
  }
  switch (state) {
    case CDRI3_E_PVD_TRANS_STATE_IDLE:
      if (TakeFlag(e, MEDIA_FFMPEG_F_PRIMARY_DRAINED)) e->Ops->PrimaryDrained(e);
      if (TakeFlag(e, MEDIA_FFMPEG_F_SECONDARY_DRAINED)) e->Ops->SecondaryDrained(e);
      break;
    case CDRI3_E_PVD_TRANS_STATE_OPEN:
      MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_PRIMARY_DRAINED | MEDIA_FFMPEG_F_SECONDARY_DRAINED);
      // Set before the Open position runs, because MediaFfmpegStepDone closes the input when this
      // flag is missing. An Open that fails through MediaFfmpegReportError clears it again.
      MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_OPENED);
      if (e->Ops->Open(e)) MediaFfmpegStepDone(e);
      break;
    case CDRI3_E_PVD_TRANS_STATE_CLOSE:
      MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_PRIMARY_DRAINED | MEDIA_FFMPEG_F_SECONDARY_DRAINED);
      if (e->Ops->Close(e)) {
        MediaFfmpegCloseInput(e);
        MediaFfmpegStepDone(e);
      }
      break;
    case CDRI3_E_PVD_TRANS_STATE_ENABLE:
      if (e->Ops->Enable(e)) {
        MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_RUNNING | MEDIA_FFMPEG_F_ENABLED);
        MediaFfmpegStepDone(e);
        // Input that arrived before the element ran waits for a kick.
        e->Ops->Rx1(e);
        e->Ops->Rx2(e);
      }
      break;
    case CDRI3_E_PVD_TRANS_STATE_DISABLE:
      // Cleared before the position runs, so control messages are dropped from now on and
      // MediaFfmpegStepDone will close the input.
      MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_OPENED | MEDIA_FFMPEG_F_RUNNING | MEDIA_FFMPEG_F_ENABLED);
      if (e->Ops->Disable(e)) {
        ReleaseControlQueue(e);
        MediaFfmpegStepDone(e);
      }
      break;
    default:
      break;
  }
}

// Empties the queue in one go, since several messages can share one kick. The lock is not held
// during the Control position, so the hosting thread can go on queueing. While the element is not
// opened, messages are released unread.
void HandleControl(MediaFfmpegElement* e) {
  for (;;) {
    KerMess* m;
    {
      std::lock_guard<std::mutex> g(e->Lock);
      if (e->ControlQueue.empty()) return;
      m = e->ControlQueue.front();
      e->ControlQueue.pop_front();
    }
    if (MediaFfmpegFlagsGet(e) & MEDIA_FFMPEG_F_OPENED) e->Ops->Control(e, m);
    KerMessRelease(m);
  }
}

// The worker has ended: the element's FFmpeg state goes with it, on its own thread.
int WorkerEnd(MediaFfmpegElement* e) {
  // Also reached when a system message ends the thread without a destroy. Cleanup is then left to
  // DestroyCheck, which finds the ended flag and does it on its own thread.
  MediaFfmpegTimerStop(e);
  bool destroy;
  {
    std::lock_guard<std::mutex> g(e->Lock);
    destroy = e->Flags & MEDIA_FFMPEG_F_DESTROY;
  }
  if (destroy) {
    e->Ops->Cleanup(e);
    MediaFfmpegCloseInput(e);
  }
  // Notified under the lock: the destroying thread frees the element once it sees the flag, so
  // nothing may touch it after the lock is let go.
  std::lock_guard<std::mutex> g(e->Lock);
  e->Flags |= MEDIA_FFMPEG_F_ENDED;
  e->Ended.notify_all();
  return 1;
}

uint32_t WorkerContextSize() {
  return sizeof(MediaFfmpegElement*);
}

void WorkerCreate(void* context, void* init) {
  memcpy(context, init, sizeof(MediaFfmpegElement*));
  MediaFfmpegElement* e = *static_cast<MediaFfmpegElement**>(context);
  if (!e->WatchdogWatched) KerWatchdogExempt(KerGetThreadHandle());
}

int WorkerHandle(void* context, KerMess* m) {
  MediaFfmpegElement* e = *static_cast<MediaFfmpegElement**>(context);
  if (m->Group != KER_MESS_GROUP_MEDIA_FFMPEG_PVD || m->Id >= MEDIA_FFMPEG_KICKS) {
    if (m->Group == KER_MESS_GROUP_SYSTEM && KerSystemMessDefault(m)) return WorkerEnd(e);
    return 0;
  }
  if (m->Id != MEDIA_FFMPEG_KICK_TIMER) {
    // Back into its slot first: a kick from now on sends it again.
    KerMessAddRef(m);
    e->Kicks[m->Id].store(m);
  }
  // Read after the slot is filled again. A kicker that set a flag and found the slot empty has
  // sent nothing, and relies on this read to see its flag.
  uint32_t flags = MediaFfmpegFlagsGet(e);
  if (flags & MEDIA_FFMPEG_F_DESTROY) return WorkerEnd(e);
  switch (m->Id) {
    case MEDIA_FFMPEG_KICK_RX1:
      if (flags & MEDIA_FFMPEG_F_RUNNING) e->Ops->Rx1(e);
      break;
    case MEDIA_FFMPEG_KICK_RX2:
      if (flags & MEDIA_FFMPEG_F_RUNNING) e->Ops->Rx2(e);
      break;
    case MEDIA_FFMPEG_KICK_CTRL:
      HandleControl(e);
      break;
    case MEDIA_FFMPEG_KICK_STATE:
      HandleState(e);
      break;
    case MEDIA_FFMPEG_KICK_TIMER:
      // A tick still queued when the timer was stopped finds no timer and is ignored.
      if (e->Timer) e->Ops->Timer(e);
      break;
  }
  return MediaFfmpegFlagsGet(e) & MEDIA_FFMPEG_F_DESTROY ? WorkerEnd(e) : 0;
}

bool WorkerStart(MediaFfmpegElement* e) {
  for (uint16_t k = 0; k < MEDIA_FFMPEG_KICKS; ++k)
    e->Kicks[k].store(KerMessNew(KER_MESS_GROUP_MEDIA_FFMPEG_PVD, k, 0));
  char name[KER_HANDLE_NAME_MAX + 1] = "";
  KerHandleGetName(e->Object->Handle, name);
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.Create = WorkerCreate;
  d.Handler = WorkerHandle;
  d.ContextSize = WorkerContextSize;
  d.InitBlock = &e;
  d.InitLen = sizeof e;
  d.Name = name[0] ? name : "MediaFfmpeg";
  e->Worker = KerThreadCreate(&d);
  return e->Worker != 0;
}

// Ties a newly created object (either shape) and its element together; the element goes when the
// object could not be made.
template <class Obj, class Created>
Obj* Attach(MediaFfmpegElement* e, StrmResource* resource, Created* created) {
  // Takes over e: when null comes back, the element has been deleted and the caller must not use
  // it. Obj has to begin with the created type, because the pointer is converted through void.
  auto* o = static_cast<Obj*>(static_cast<void*>(created));
  if (!o) {
    delete e;
    return nullptr;
  }
  o->Element = e;
  e->Block = MediaFfmpegBlockOf(resource);
  e->Object = &o->Obj;
  e->Trans = &o->Trans;
  return o;
}

// ---- hosting-thread side: the class positions ----

void QueueControl(MediaFfmpegElement* e, KerMess* m) {
  // The queue holds its own reference, given up in HandleControl or ReleaseControlQueue. The
  // message is queued before the kick, so the worker woken by it finds it.
  KerMessAddRef(m);
  {
    std::lock_guard<std::mutex> g(e->Lock);
    e->ControlQueue.push_back(m);
  }
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_CTRL);
}

int DestroyCheck(StrmObj* o) {
  // Waits on the calling thread until a live worker is done, because the element is deleted at the
  // end. An empty slot means that nothing is left to take down.
  MediaFfmpegElement*& slot = ElementSlot(o);
  MediaFfmpegElement* e = slot;
  if (!e) return 1;
  bool worker;
  {
    std::lock_guard<std::mutex> g(e->Lock);
    e->Flags |= MEDIA_FFMPEG_F_DESTROY | MEDIA_FFMPEG_F_STOP;
    worker = e->Worker && !(e->Flags & MEDIA_FFMPEG_F_ENDED);
  }
  if (worker) {
    // The stop flag aborts a blocking read or open, so the worker ends within its time limit.
    MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_STATE);
    std::unique_lock<std::mutex> lk(e->Lock);
    e->Ended.wait(lk, [e] { return (e->Flags & MEDIA_FFMPEG_F_ENDED) != 0; });
  } else {
    e->Ops->Cleanup(e);
    MediaFfmpegCloseInput(e);
  }
  // Only now is no worker left to take messages or refill the kick slots.
  ReleaseControlQueue(e);
  for (auto& slot : e->Kicks)
    if (KerMess* m = slot.exchange(nullptr)) KerMessRelease(m);
  slot = nullptr;
  delete e;
  return 1;
}

int ObjMessage(StrmObj* o, KerMess* m) {
  QueueControl(ElementOfObj(o), m);
  return 0;
}

int TransControl(StrmPvdTrans* t, KerMess* m) {
  QueueControl(ElementOfTrans(t), m);
  return 0;
}

int TransOpen(StrmPvdTrans* t) {
  MediaFfmpegElement* e = ElementOfTrans(t);
  // A stop left from the last close or disable would make Interrupt abort the new open, so it is
  // cleared before the kick. The step itself ends later, through MediaFfmpegStepDone.
  MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_STOP);
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_STATE);
  return 0;
}

int TransClose(StrmPvdTrans* t) {
  MediaFfmpegElement* e = ElementOfTrans(t);
  if (!e->Worker) return 1;
  // Raised before the kick: a worker stuck in a blocking input call gets to the kick only after
  // Interrupt has made that call fail.
  MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_STOP);
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_STATE);
  return 0;
}

int TransEnable(StrmPvdTrans* t) {
  MediaFfmpegKick(ElementOfTrans(t), MEDIA_FFMPEG_KICK_STATE);
  return 0;
}

int TransDisable(StrmPvdTrans* t) {
  MediaFfmpegElement* e = ElementOfTrans(t);
  MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_STOP);
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_STATE);
  return 0;
}

int TransAbort(StrmPvdTrans* t) {
  MediaFfmpegFlagsSet(ElementOfTrans(t), MEDIA_FFMPEG_F_STOP);
  return 0;
}

void FillTrans(StrmPvdTransOps* ops) {
  ops->Open = TransOpen;
  ops->Close = TransClose;
  ops->Enable = TransEnable;
  ops->Disable = TransDisable;
  ops->Abort = TransAbort;
  ops->Control = TransControl;
}

int OneRxReady(StrmDataPath* p, uint32_t) {
  MediaFfmpegElement* e = MediaFfmpegElementOfPath(p);
  // Kicks before the element runs are left out, as HandleState calls Rx1 itself once enabled. The
  // two-path variants below kick regardless and leave the check to WorkerHandle.
  if (MediaFfmpegFlagsGet(e) & MEDIA_FFMPEG_F_RUNNING) MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_RX1);
  return 0;
}

int PrimaryRxReady(StrmDataPath* p, uint32_t) {
  MediaFfmpegKick(MediaFfmpegElementOfPath(p), MEDIA_FFMPEG_KICK_RX1);
  return 0;
}
int SecondaryRxReady(StrmDataPath* p, uint32_t) {
  MediaFfmpegKick(MediaFfmpegElementOfPath(p), MEDIA_FFMPEG_KICK_RX2);
  return 0;
}
int PrimaryRxActive(StrmDataPath* p) {
  return PrimaryRxReady(p, 0);
}
int SecondaryRxActive(StrmDataPath* p) {
  return SecondaryRxReady(p, 0);
}

// An empty request on a receiving half: a flush drops the queued input at once; a drain is passed
// to the worker, which confirms it once the input is used up.
int PrimaryTxEmpty(StrmDataPath* p, int flush) {
  MediaFfmpegElement* e = MediaFfmpegElementOfPath(p);
  if (flush) {
    StrmDataQueueFlush(&e->Relay->PrimaryInput);
    return 1;
  }
  // The flag goes first, so the worker finds the request. The kick is that of the other path: a
  // primary drain goes by way of Rx2, which SecondaryRxReady also triggers, and a secondary drain
  // by way of Rx1.
  MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_PRIMARY_DRAIN);
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_RX2);
  return 0;
}
int SecondaryTxEmpty(StrmDataPath* p, int flush) {
  MediaFfmpegElement* e = MediaFfmpegElementOfPath(p);
  if (flush) {
    StrmDataQueueFlush(&e->Relay->SecondaryInput);
    return 1;
  }
  MediaFfmpegFlagsSet(e, MEDIA_FFMPEG_F_SECONDARY_DRAIN);
  MediaFfmpegKick(e, MEDIA_FFMPEG_KICK_RX1);
  return 0;
}

// The interrupt check of the element's input: a stop aborts any blocking FFmpeg input call. FFmpeg
// asks it before every read of the protocol, which is where the element's read hook runs.
int Interrupt(void* opaque) {
  // Runs on the thread that is inside the FFmpeg call. The hook comes first, so that a stop raised
  // while it runs is still seen by this check.
  auto* e = static_cast<MediaFfmpegElement*>(opaque);
  if (e->BeforeInputRead) e->BeforeInputRead(e);
  return (MediaFfmpegFlagsGet(e) & MEDIA_FFMPEG_F_STOP) != 0;
}

}  // namespace

// Gives the positions do-nothing bodies, so the frame can call them without null tests. Elements
// must set their own afterwards; the default control steps finish at once.
void MediaFfmpegOpsDefaults(MediaFfmpegOps* ops) {
  ops->Cleanup = NothingE;
  ops->Control = NothingM;
  ops->Timer = NothingE;
  ops->Open = DoneE;
  ops->Close = DoneE;
  ops->Enable = DoneE;
  ops->Disable = DoneE;
  ops->PrimaryDrained = NothingE;
  ops->SecondaryDrained = NothingE;
  ops->Rx1 = NothingE;
  ops->Rx2 = NothingE;
}

MediaFfmpegElement* MediaFfmpegElementOf(StrmObj* object) {
  return ElementOfObj(object);
}

MediaFfmpegElement* MediaFfmpegElementOfPath(StrmDataPath* path) {
  return ElementOfObj(path->Object);
}

void MediaFfmpegOneOpsInit(StrmPvdTransClassOps* ops) {
  StrmPvdTransClassOpsInit(ops);
  ops->Obj.DestroyCheck = DestroyCheck;
  ops->Obj.Message = ObjMessage;
  ops->Path.RxReady = OneRxReady;
  FillTrans(&ops->Trans);
}

void MediaFfmpegTwoOpsInit(StrmRelayClassOps* ops) {
  MediaElementRelayClassOpsInit(ops);
  ops->Obj.DestroyCheck = DestroyCheck;
  ops->Obj.Message = ObjMessage;
  ops->Primary.RxReady = PrimaryRxReady;
  ops->Primary.RxActive = PrimaryRxActive;
  ops->Secondary.RxReady = SecondaryRxReady;
  ops->Secondary.RxActive = SecondaryRxActive;
  ops->Primary.TxEmptyRequest = PrimaryTxEmpty;
  ops->Secondary.TxEmptyRequest = SecondaryTxEmpty;
  FillTrans(&ops->Trans);
}

MediaFfmpegOneObj* MediaFfmpegOneCreate(MediaFfmpegElement* e, StrmResource* resource, KerMess** request,
                                        const StrmPvdTransClassOps* classOps) {
  auto* o = Attach<MediaFfmpegOneObj>(
      e, resource, StrmPvdTransObjCreate(sizeof(MediaFfmpegOneObj), resource, request, classOps));
  if (!o) return nullptr;
  e->Primary = &o->Path;
  // Started last, because the worker may use the object, Trans and Primary as soon as it gets a
  // message.
  WorkerStart(e);
  return o;
}

MediaFfmpegTwoObj* MediaFfmpegTwoCreate(MediaFfmpegElement* e, StrmResource* resource, KerMess** request,
                                        const StrmRelayClassOps* classOps) {
  auto* o = Attach<MediaFfmpegTwoObj>(
      e, resource, StrmRelayPvdObjCreate(sizeof(MediaFfmpegTwoObj), resource, request, classOps));
  if (!o) return nullptr;
  e->Primary = &o->Primary;
  e->Secondary = &o->Secondary;
  e->Relay = o;
  WorkerStart(e);
  return o;
}

uint32_t MediaFfmpegFlagsSet(MediaFfmpegElement* e, uint32_t bits) {
  std::lock_guard<std::mutex> g(e->Lock);
  uint32_t before = e->Flags;
  e->Flags |= bits;
  return before;
}

uint32_t MediaFfmpegFlagsClear(MediaFfmpegElement* e, uint32_t bits) {
  std::lock_guard<std::mutex> g(e->Lock);
  uint32_t before = e->Flags;
  e->Flags &= ~bits;
  return before;
}

uint32_t MediaFfmpegFlagsGet(MediaFfmpegElement* e) {
  std::lock_guard<std::mutex> g(e->Lock);
  return e->Flags;
}

void MediaFfmpegKick(MediaFfmpegElement* e, uint16_t kick) {
  // Taking the message out of its slot is atomic, so at most one kick of a kind is on its way. An
  // empty slot means one is already queued and will cover this request; whatever the worker is to
  // see must therefore be set before the call.
  if (KerMess* m = e->Kicks[kick].exchange(nullptr)) KerMessSendFrom(m, e->Worker, e->Object->Handle);
}

void MediaFfmpegReportError(MediaFfmpegElement* e, int32_t id, int32_t reason) {
  // With the flags down the worker ignores receive kicks and drops control messages. The input
  // stays open until a later step closes it.
  MediaFfmpegFlagsClear(e, MEDIA_FFMPEG_F_OPENED | MEDIA_FFMPEG_F_RUNNING | MEDIA_FFMPEG_F_ENABLED);
  StrmPvdTransReportError(e->Trans, id, e->Trans->Type, reason);
}

int32_t MediaFfmpegRunError(int error, bool read) {
  return read ? MediaFfmpegOpenError(error) : MEDIA_FFMPEG_CONFIG_INVALID;
}

void MediaFfmpegStepDone(MediaFfmpegElement* e) {
  // After a disable, or an open that reported an error, the opened flag is clear and the input is
  // closed before the state request is posted.
  if (!(MediaFfmpegFlagsGet(e) & MEDIA_FFMPEG_F_OPENED)) MediaFfmpegCloseInput(e);
  StrmPvdTransPostStateReq(e->Trans);
}

void MediaFfmpegCloseInput(MediaFfmpegElement* e) {
  if (e->Input) avformat_close_input(&e->Input);
}

void MediaFfmpegTimerStart(MediaFfmpegElement* e, int32_t ms, bool periodic) {
  MediaFfmpegTimerStop(e);
  // The tick uses the kick group and id, so WorkerHandle dispatches it to the Timer position. A
  // delay of 0 or less becomes 1.
  KerMess* tick = KerMessNew(KER_MESS_GROUP_MEDIA_FFMPEG_PVD, MEDIA_FFMPEG_KICK_TIMER, 0);
  tick->SrcHandle = e->Worker;
  tick->DestHandle = e->Worker;
  uint8_t flags = KER_MESS_TIMER_POST | (periodic ? KER_MESS_TIMER_PERIODIC : 0);
  KerMessTimerSpec spec{uint32_t(ms > 0 ? ms : 1), flags, e->Worker, tick};
  e->Timer = KerMessTimerCreate(&spec);
  if (e->Timer) KerMessTimerStart(e->Timer);
}

// e->Timer stays set after the single tick, until the timer is stopped or replaced.
void MediaFfmpegTimerOnce(MediaFfmpegElement* e, int32_t ms) {
  MediaFfmpegTimerStart(e, ms, false);
}

void MediaFfmpegTimerStop(MediaFfmpegElement* e) {
  if (e->Timer) {
    KerMessTimerStop(e->Timer);
    KerMessTimerDestroy(e->Timer);
    e->Timer = nullptr;
  }
}

// Consumes options: the dictionary is freed on each way out, including entries FFmpeg did not
// recognise.
int MediaFfmpegOpenInput(MediaFfmpegElement* e, const char* url, AVDictionary** options) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) {
    av_dict_free(options);
    return AVERROR(ENOMEM);
  }
  // Must be in place before the open, which can already block.
  ctx->interrupt_callback.callback = Interrupt;
  ctx->interrupt_callback.opaque = e;
  if (e->OpenTimeoutUs > 0) av_dict_set_int(options, "rw_timeout", e->OpenTimeoutUs, 0);
  int r = avformat_open_input(&ctx, url, nullptr, options);  // frees ctx on failure
  av_dict_free(options);
  if (r < 0) return r;
  e->Input = ctx;
  return 0;
}

int MediaFfmpegFindAudioStream(MediaFfmpegElement* e, const AVCodec** decoder) {
  int r = avformat_find_stream_info(e->Input, nullptr);
  if (r < 0) return r;
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(e->Input, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  // av_find_best_stream also fails when it finds no decoder for the audio streams; then the first
  // audio stream is taken and its decoder looked up separately.
  if (index < 0) {
    for (unsigned i = 0; i < e->Input->nb_streams; ++i)
      if (e->Input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        index = int(i);
        codec = avcodec_find_decoder(e->Input->streams[i]->codecpar->codec_id);
        break;
      }
  }
  if (index < 0) return index;
  if (!codec) return AVERROR(ENOMEM);
  if (unsigned(index) >= e->Input->nb_streams) return AVERROR(EEXIST);
  *decoder = codec;
  return index;
}
