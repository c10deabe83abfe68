// The internet radio source transport: resolution through the web client, then the relay of a child
// network source per entry. See NetSourceTrans.h.
#include "zrlib/web/webaudio/NetSourceTrans.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/web/webaudio/NetSourceWeb.h"

namespace {

enum : int32_t { PLAY_PLAYING = 1, PLAY_BUFFERING = 2 };
constexpr uint32_t kStatsIntervalMs = 20000;
constexpr uint16_t kMessTimeout = 14;  // the transport's own watchdog and pacing tick
constexpr int16_t kTraceId = 100;

// The child network source's request fields (its element's own type definitions).
enum : int32_t { CDRI3_IE_URL = 107, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG = 199 };
struct NetSourcePtConfig {
  uint32_t Flags;
  int32_t Protocol;
  uint32_t HoldUpPlay;
  int32_t OutboundProxyId;
};
static_assert(sizeof(NetSourcePtConfig) == 16);

struct NetSource;

// The child client of one entry: its own memory, freed when its kernel object ends.
struct ChildClient {
  StrmClient Client;
  struct Bond* Bond;
};

// What the transport, its child clients and its web client's events share. Every entry point takes
// Mu first, so the transport's state is touched by one scheduler thread at a time; the last of them
// to end frees the bond.
struct Bond {
  std::recursive_mutex Mu;
  NetSource* Source = nullptr;   // guarded by Mu; null once the transport ends
  ChildClient* Child = nullptr;  // guarded by Mu; the current entry's client
  std::atomic<int> Refs{1};
};

void BondUnref(Bond* b) {
  if (--b->Refs == 0) delete b;
}

struct State {
  NetSourceServices* Services = nullptr;
  CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG Config{0, MEDIA_E_CLOCK_MODE_OFF, 20, -1, 0, -1};
  uint32_t HoldUpPlay = NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  int32_t OutboundProxyId = 0;
  int32_t LastResult = -1;
  int32_t WebState = MEDIA_NET_SOURCE_WEB_IDLE;
  NetSourceWebClient* Web = nullptr;
  NetSourceWebOps WebOps{};
  KerMess* Entries = nullptr;
  MEDIA_S_NET_SOURCE_ENTRY_INFO* Current = nullptr;  // inside Entries
  bool FromCache = false;
  KerMess* PendingFlush = nullptr;
  MEDIA_S_AUDIO_CODEC_FORMAT Stream{{-1, -1, -1}, -1, -1, -1};
  uint32_t FrameBytes = 0;
  std::mutex BufferLock;
  MediaSmoothBuffer Buffer{};
  bool BufferReady = false;
  int32_t PlayState = PLAY_PLAYING;
  int64_t OwedBytes = 0;
  uint32_t PeriodBytes = 0;
  uint32_t StatsInterval = 0;
  uint64_t BytesSinceStats = 0;
  uint32_t LastTickMs = 0;
  uint64_t TickRemainder = 0;
  uint32_t LastDataMs = 0;
  KerMessTimer* Timer = nullptr;
  bool TimerPeriodic = false;
  uint32_t TimerDueMs = 0;
  bool Linked = false;
};

struct NetSource : StrmPvdTransObj {
  State* St;
  struct Bond* Bond;
};

StrmPvdTransClassOps g_ops;
StrmClientOps g_childOps;
std::atomic<uint32_t> g_opsReady{0};
int (*g_baseConfigure)(StrmObj*, KerMess**) = nullptr;
int (*g_baseEnable)(StrmObj*) = nullptr;

NetSource* SourceOf(StrmObj* o) { return reinterpret_cast<NetSource*>(o); }
NetSource* SourceOfPath(StrmDataPath* p) { return SourceOf(p->Object); }

bool Clocked(const State* st) { return st->Config.ClockMode == MEDIA_E_CLOCK_MODE_SYNC; }
bool InOpenStep(NetSource* s) {
  StrmLockEnter(&s->Obj.Lock);
  bool open = s->Trans.State == CDRI3_E_PVD_TRANS_STATE_OPEN;
  StrmLockLeave(&s->Obj.Lock);
  return open;
}

// ---- the timer ----

// Single expiries are checked against their due time: one posted before the timer was set again is
// stale and ignored.
void ArmTimer(NetSource* s, uint32_t ms, bool periodic) {
  State* st = s->St;
  if (!st->Timer) return;
  KerMessTimerStop(st->Timer);
  KerMessTimerSpec spec{};
  KerMessTimerGet(st->Timer, &spec);
  spec.PeriodMs = std::max<uint32_t>(ms, 1);
  spec.Flags = KER_MESS_TIMER_POST | (periodic ? KER_MESS_TIMER_PERIODIC : 0);
  KerMessTimerSet(st->Timer, &spec);
  st->TimerPeriodic = periodic;
  st->TimerDueMs = KerNowMs() + spec.PeriodMs;
  KerMessTimerStart(st->Timer);
}

void StopTimer(State* st) {
  if (st->Timer) KerMessTimerStop(st->Timer);
  st->TimerDueMs = 0;
  st->TimerPeriodic = false;
}

// ---- reports ----

void SendResultInd(NetSource* s, int32_t typeSpecificId) {
  CDRI3_S_TRACE_RESULT* result = nullptr;
  KerMess* m = StrmPvdTransNewResultMess(&s->Trans, typeSpecificId, &result);
  if (!m) return;
  KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  if (result) *result = {CDRI3_E_RESULT_OK, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, typeSpecificId};
  StrmPvdTransSendToUser(&s->Trans, m);
}

void SendStatus(NetSource* s) { SendResultInd(s, s->St->PlayState); }

void SendStats(NetSource* s) {
  CDRI3_S_MEDIA_AUDIO_NET_SOURCE_STATS stats{};
  MediaSmoothBufferGetStats(&s->St->Buffer, &stats.Smoothing);
  KerMess* m = StrmNewControlInd(sizeof stats + 64);
  KerMessAddIe(&m, &stats, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_STATS, sizeof stats);
  StrmPvdTransSendToUser(&s->Trans, m);
}

// ---- the entry list ----

void ReleaseEntries(State* st) {
  if (st->Entries) KerMessRelease(st->Entries);
  st->Entries = nullptr;
  st->Current = nullptr;
}

// Adds a dead cached entry to the flush request, made with its info field first.
void ListForFlush(State* st, const MEDIA_S_NET_SOURCE_ENTRY_INFO* entry) {
  if (!st->PendingFlush) {
    st->PendingFlush = NetSourceEntryListNew(st->Config.DbId, 0, kTraceId, 0, "");
    KerMessSetId(st->PendingFlush, KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_FLUSH_ENTRIES_REQ);
  }
  const char* url = NetSourceEntryUrl(entry);
  size_t n = strlen(url);
  std::vector<uint8_t> field(sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO) + n + 1);
  MEDIA_S_NET_SOURCE_ENTRY_INFO e{{-1, -1, -1}, 0, entry->Protocol};
  memcpy(field.data(), &e, sizeof e);
  memcpy(field.data() + sizeof e, url, n + 1);
  KerMessAddIe(&st->PendingFlush, field.data(), MEDIA_IE_NET_SOURCE_ENTRY_INFO, uint32_t(field.size()));
}

// Ends the open step: the last result is reported (when there is one); within the open step the
// list goes, the flush request goes to the DB service and the step finishes.
void FinishOpen(NetSource* s) {
  State* st = s->St;
  st->WebState = MEDIA_NET_SOURCE_WEB_IDLE;
  if (st->LastResult != -1)
    StrmPvdTransReportError(&s->Trans, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE,
                            st->LastResult);
  if (!InOpenStep(s)) return;
  ReleaseEntries(st);
  if (KerMess* flush = std::exchange(st->PendingFlush, nullptr)) {
    KER_T_HANDLE db = st->Services ? st->Services->Db.load() : 0;
    if (db && st->Config.DbId != -1) {
      flush->TraceId = kTraceId;
      KerMessSendFrom(flush, db, s->Trans.Identity.Handle);
    } else {
      KerMessRelease(flush);
    }
  }
  StrmPvdTransPostStateReq(&s->Trans);
}

// A failure once the transport plays: the user hears it as an error of the open transport.
void FailStreaming(NetSource* s, int32_t result) {
  State* st = s->St;
  StopTimer(st);
  st->LastResult = result;
  FinishOpen(s);
}

// ---- the child ----

void DropChild(NetSource* s) {
  s->St->Linked = false;
  if (ChildClient* c = std::exchange(s->Bond->Child, nullptr)) {
    StrmClientStop(&c->Client);
    StrmClientDetach(&c->Client);
  }
}

void OpenStream(NetSource* s);
void LinkChild(NetSource* s);

bool NewChild(NetSource* s) {
  auto* c = static_cast<ChildClient*>(calloc(1, sizeof(ChildClient)));
  if (!c) return false;
  c->Bond = s->Bond;
  char name[KER_HANDLE_NAME_MAX + 1] = "NetSource";
  KerHandleGetName(s->Obj.Handle, name);
  StrmClientDesc d;
  KER_T_HANDLE rm = s->St->Services ? s->St->Services->Rm.load() : 0;
  StrmClientDescInit(&d, c, &g_childOps, rm ? rm : s->Trans.Resource->Provider->Registry->RmHandle);
  // Served in this transport's turns, whichever object's turn makes it (the web client's, the
  // previous child's): the transport stops and detaches it, which must not run beside the child's
  // own handling of its transport's messages and link-down.
  d.Obj.OwnerHandle = s->Obj.Handle;
  d.Obj.Flags |= STRM_OBJ_F_FREE;
  d.AllocAttempts = d.OpenAttempts = 1;
  StrmClientDescSetNameFormat(&d, "%s.PT", name);
  StrmClientDescTraceCtrlSet(&d, 99);
  StrmClientDescTraceDataSet(&d, 99);
  if (!StrmClientInit(&c->Client, &d)) {
    free(c);
    return false;
  }
  ++s->Bond->Refs;
  s->Bond->Child = c;
  return true;
}

void NextEntry(NetSource* s) {
  State* st = s->St;
  st->Current = st->Current ? NetSourceEntryNext(st->Entries, st->Current) : nullptr;
  OpenStream(s);
}

// Opens the current entry's child, or ends the open when none is left.
void OpenStream(NetSource* s) {
  State* st = s->St;
  DropChild(s);
  if (!st->Current) {
    FinishOpen(s);
    return;
  }
  st->WebState = MEDIA_NET_SOURCE_WEB_OPENING_STREAM;
  st->Stream = MEDIA_S_AUDIO_CODEC_FORMAT{{-1, -1, -1}, -1, -1, -1};  // this entry's child tells it
  ArmTimer(s, 3 * st->HoldUpPlay, false);
  if (!NewChild(s)) {
    st->LastResult = MEDIA_E_RESULT_TRANSPORT_FAILED;
    NextEntry(s);
    return;
  }
  StrmClientStart(&s->Bond->Child->Client);
}

int ChildBuildRequest(StrmClient* client, KerMess** slot) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  std::lock_guard<std::recursive_mutex> l(c->Bond->Mu);
  NetSource* s = c->Bond->Source;
  if (!s || c->Bond->Child != c || !s->St->Current) return -1;
  State* st = s->St;
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT, 1024);
  void* env = nullptr;
  // The child sends to this transport.
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
  const char* url = NetSourceEntryUrl(st->Current);
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_URL, KerStrSliceOf(url, uint32_t(strlen(url))));
  auto* pt = static_cast<NetSourcePtConfig*>(
      StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_PT_CONFIG, sizeof(NetSourcePtConfig)));
  *pt = {st->Config.Flags, st->Current->Protocol, st->HoldUpPlay, st->OutboundProxyId};
  if (void* proxy = StrmReqFindConfig(&s->Trans.Request, NET_IE_PROXY_INFO))
    StrmReqCopyConfigItem(slot, &env, proxy);
  // The resource manager tries this thread's own address first.
  if (const CDRI_S_ADDR* own = StrmReqFindAddr(&s->Trans.Request)) {
    CDRI_S_ADDR* a = StrmReqAddAddr(slot, StrmAddrBytes(own));
    if (a) memcpy(a, own, StrmAddrBytes(own));
    uint32_t flags = CDRI3_B_RM_ITERATION_FLAGS_PRIORITY_ADDR;
    KerMessAddIe(slot, &flags, CDRI3_IE_RM_ITERATION_FLAGS, sizeof flags);
  }
  return 0;
}

// The smoothing buffer of a clocked transport, configured for the stream.
void ConfigureBuffer(State* st) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG b = NetSourceSmoothConfig(&st->Stream.Base, st->HoldUpPlay);
  MediaSmoothBufferConfigure(&st->Buffer, &b);
  st->BufferReady = true;
}

int ChildOpened(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  std::lock_guard<std::recursive_mutex> l(c->Bond->Mu);
  NetSource* s = c->Bond->Source;
  if (!s || c->Bond->Child != c) return 0;
  State* st = s->St;
  if (st->WebState != MEDIA_NET_SOURCE_WEB_OPENING_STREAM) return 0;
  if (auto* f = static_cast<MEDIA_S_AUDIO_CODEC_FORMAT*>(
          StrmIeFindChildSized(StrmClientFindPropsEnv(client), MEDIA_IE_AUDIO_CODEC_FORMAT,
                               sizeof(MEDIA_S_AUDIO_CODEC_FORMAT))))
    st->Stream = *f;
  const MEDIA_S_AUDIO_FORMAT& f = st->Stream.Base;
  if (f.SampleFormat == -1 || f.ChannelLayout == -1 || f.SampleRate <= 0) {
    st->LastResult = MEDIA_E_RESULT_UNSUPPORTED_PROTOCOL;
    NextEntry(s);
    return 0;
  }
  st->FrameBytes = std::max<uint32_t>(MediaAudioFormatFrameBytes(&f), 1);
  st->PeriodBytes = NetSourcePeriodBytes(&f, st->Config.Periodicity);
  st->StatsInterval = MediaAudioFormatBytesForMs(&f, kStatsIntervalMs);
  st->BytesSinceStats = 0;
  void* props = nullptr;
  KerMess* reply = StrmPvdTransGetReplyProps(&s->Trans, &props);
  KerMessAddChildIe(&reply, &props, &st->Stream, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof st->Stream);
  StrmPvdTransAddReplyItems(&s->Trans, reply);
  if (Clocked(st)) ConfigureBuffer(st);
  st->LastResult = -1;
  FinishOpen(s);
  st->LastDataMs = KerNowMs();
  ArmTimer(s, 2 * st->HoldUpPlay, false);
  st->WebState = MEDIA_NET_SOURCE_WEB_STREAMING;
  LinkChild(s);  // an open after a close: this transport is configured already
  return 0;
}

int ChildError(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  std::lock_guard<std::recursive_mutex> l(c->Bond->Mu);
  NetSource* s = c->Bond->Source;
  if (!s || c->Bond->Child != c) return 0;
  State* st = s->St;
  st->LastResult = MEDIA_E_RESULT_TRANSPORT_FAILED;
  if (st->WebState != MEDIA_NET_SOURCE_WEB_OPENING_STREAM) {
    if (st->WebState == MEDIA_NET_SOURCE_WEB_STREAMING) FailStreaming(s, MEDIA_E_RESULT_TRANSPORT_FAILED);
    return 0;
  }
  // A cached entry that the server no longer serves is forgotten at the end of the open step.
  int32_t why = client->Result.TypeSpecificId;
  if (st->FromCache && st->Current && why >= MEDIA_E_RESULT_HTTP_MISSING_HEADER_FIELD &&
      why <= MEDIA_E_RESULT_HTTP_INVALID_URL)
    ListForFlush(st, st->Current);
  NextEntry(s);
  return 0;
}

int ChildDestroy(StrmClient* client) {
  auto* c = reinterpret_cast<ChildClient*>(client);
  Bond* b = c->Bond;
  {
    std::lock_guard<std::recursive_mutex> l(b->Mu);
    if (b->Child == c) b->Child = nullptr;
  }
  BondUnref(b);
  return 1;
}

// ---- resolution ----

void Resolved(NetSourceWebClient* web, KerMess* entries, int32_t lastResult) {
  auto* b = static_cast<Bond*>(web->Owner);
  std::lock_guard<std::recursive_mutex> l(b->Mu);
  NetSource* s = b->Source;
  if (!s) {
    if (entries) KerMessRelease(entries);
    return;
  }
  State* st = s->St;
  if (!InOpenStep(s)) {  // a walk that ended as the open was given up
    if (entries) KerMessRelease(entries);
    return;
  }
  ReleaseEntries(st);
  st->Entries = entries;
  st->LastResult = lastResult;
  st->FromCache = web->FromCache;
  if (MEDIA_S_NET_SOURCE_INFO* info = NetSourceEntryListInfo(entries)) {
    if (info->HoldUpPlay) st->HoldUpPlay = info->HoldUpPlay;
    st->OutboundProxyId = info->OutboundProxyId;
  }
  st->Current = NetSourceEntryFirst(entries);
  if (!st->Current && st->LastResult == -1) st->LastResult = MEDIA_E_RESULT_HTTP_INVALID_URL;
  OpenStream(s);
}

const char* RequestUrl(KerMess** request) {
  void* env = StrmReqFindConfigEnv(request);
  void* ie = env ? StrmIeFindChildSized(env, CDRI3_IE_URL, 1) : nullptr;
  if (!ie || !memchr(ie, 0, size_t(KerIeHeader(ie)->Len))) return nullptr;
  return static_cast<const char*>(ie);
}

int SourceOpen(StrmPvdTrans* t) {
  NetSource* s = SourceOf(t->Object);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  if (auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG*>(
          StrmIeFindChildSized(StrmReqFindConfigEnv(&t->Request), CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG,
                               sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG))))
    st->Config = *c;
  st->WebState = MEDIA_NET_SOURCE_WEB_IDLE;
  st->LastResult = -1;
  if (Clocked(st) && st->Config.Periodicity <= 0) {
    st->LastResult = MEDIA_E_RESULT_HTTP_INVALID_URL;
    FinishOpen(s);
    return 1;
  }
  if (!st->Web) {
    st->LastResult = MEDIA_E_RESULT_TRANSPORT_FAILED;
    FinishOpen(s);
    return 1;
  }
  KER_T_HANDLE db = st->Services ? st->Services->Db.load() : 0;
  if (st->Config.DbId != -1 && db) {
    NetSourceWebResolveRow(st->Web, db, st->Config.DbId);
    return 0;
  }
  st->HoldUpPlay = st->Config.HoldUpPlay ? st->Config.HoldUpPlay : NET_SOURCE_HOLD_UP_PLAY_DEFAULT;
  const char* url = RequestUrl(&t->Request);
  if (!url || !*url) {
    st->LastResult = MEDIA_E_RESULT_HTTP_INVALID_URL;
    FinishOpen(s);
    return 1;
  }
  NetSourceWebResolve(st->Web, url, st->HoldUpPlay, 0);
  return 0;
}

void ResetPlay(State* st) {
  st->BytesSinceStats = 0;
  st->PlayState = PLAY_PLAYING;
  if (st->BufferReady) MediaSmoothBufferFlush(&st->Buffer);
}

int SourceClose(StrmPvdTrans* t) {
  NetSource* s = SourceOf(t->Object);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  st->WebState = MEDIA_NET_SOURCE_WEB_IDLE;
  StopTimer(st);
  DropChild(s);
  if (st->Web) NetSourceWebCancel(st->Web);
  ReleaseEntries(st);
  ResetPlay(st);
  return 1;
}

int SourceEnableDisable(StrmPvdTrans* t) {
  NetSource* s = SourceOf(t->Object);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  ResetPlay(s->St);
  return 1;
}

// The user went during a step: the resolution and the child stop, and an open step ends at once
// (nobody is left to hear its outcome) so that the close can follow.
int SourceAbort(StrmPvdTrans* t) {
  NetSource* s = SourceOf(t->Object);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  DropChild(s);
  if (st->Web) NetSourceWebCancel(st->Web);
  if (InOpenStep(s)) {
    StopTimer(st);
    ReleaseEntries(st);
    if (st->PendingFlush) KerMessRelease(std::exchange(st->PendingFlush, nullptr));
    st->WebState = MEDIA_NET_SOURCE_WEB_IDLE;
    StrmPvdTransPostStateReq(&s->Trans);
  }
  return 0;
}

// ---- pacing ----

void AckChild(NetSource* s, uint32_t n) {
  if (n) StrmDataPathTxAckSend(&s->Path, int32_t(n));
}

bool BufferRunning(State* st) {
  std::lock_guard<std::mutex> l(st->BufferLock);
  return (st->Buffer.State & MEDIA_SMOOTH_RUNNING) != 0;
}

void Pump(NetSource* s);

void CheckPlaying(NetSource* s) {
  State* st = s->St;
  if (st->PlayState == PLAY_PLAYING || !BufferRunning(st)) return;
  st->PlayState = PLAY_PLAYING;
  st->OwedBytes = st->PeriodBytes;
  st->LastTickMs = KerNowMs();
  st->TickRemainder = 0;
  SendStatus(s);
  ArmTimer(s, uint32_t(std::max(st->Config.Periodicity, 1)), true);
}

// Audio due since the last tick, by the clock rather than by the count of ticks: late or extra
// ticks neither lose nor add audio.
void AddDue(State* st) {
  uint32_t now = KerNowMs();
  uint32_t gap = now - st->LastTickMs;
  int32_t rate = st->Stream.Base.SampleRate;
  if (int32_t(gap) <= 0 || rate <= 0) return;
  uint64_t scaled = uint64_t(gap) * uint64_t(rate) + st->TickRemainder;
  uint64_t frames = scaled / 1000;
  st->TickRemainder = scaled % 1000;
  st->LastTickMs = now;
  st->OwedBytes += int64_t(frames * st->FrameBytes);
  // A stalled thread does not owe the user a burst: at most one buffer's worth is due.
  st->OwedBytes = std::min<int64_t>(st->OwedBytes, int64_t(st->Buffer.Mean) + st->PeriodBytes);
}

void Pump(NetSource* s) {
  State* st = s->St;
  int running = 0;
  AckChild(s, MediaSmoothBufferTakeConsumed(&st->Buffer, 0, &running));
  while (st->OwedBytes >= int64_t(st->PeriodBytes) && st->PeriodBytes) {
    if (!StrmDataPathRxIsActive(&s->Path) || StrmDataPathRxSendable(&s->Path) < st->PeriodBytes) break;
    uint8_t* data = nullptr;
    KerMess* m = StrmDataPathNewData(&s->Path, &data, st->PeriodBytes, 0);
    if (!m) break;
    uint32_t got = MediaSmoothBufferGet(&st->Buffer, data, st->PeriodBytes);
    got -= got % st->FrameBytes;
    if (got == 0) {
      KerMessRelease(m);
      break;
    }
    if (got < st->PeriodBytes) {  // the last audio before the buffer stops: a shorter message
      std::vector<uint8_t> part(data, data + got);
      KerMessRelease(m);
      m = StrmDataPathNewData(&s->Path, &data, got, 0);
      if (!m) break;
      memcpy(data, part.data(), got);
    }
    st->OwedBytes -= got;
    StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
    st->BytesSinceStats += got;
    if (st->StatsInterval && st->BytesSinceStats >= st->StatsInterval) {
      st->BytesSinceStats -= st->StatsInterval;
      SendStats(s);
    }
  }
  if (st->PlayState == PLAY_BUFFERING || BufferRunning(st)) return;
  st->PlayState = PLAY_BUFFERING;
  st->OwedBytes = 0;
  SendStatus(s);
  ArmTimer(s, 2 * st->HoldUpPlay, false);
}

int SourceMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_PRIVATE || m->Id != kMessTimeout) return 0;
  NetSource* s = SourceOf(o);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  if (!st || !st->TimerDueMs) return 0;
  uint32_t now = KerNowMs();
  if (!st->TimerPeriodic && int32_t(st->TimerDueMs - now) > 5) return 0;  // set again since it was posted
  if (st->WebState == MEDIA_NET_SOURCE_WEB_STREAMING) {
    if (Clocked(st) && st->PlayState == PLAY_PLAYING) {
      AddDue(st);
      Pump(s);
      return 0;
    }
    // Unclocked: the watchdog runs while the user takes audio, from the last data on.
    if (!Clocked(st)) {
      uint32_t quiet = now - st->LastDataMs;
      if (!StrmDataPathRxIsActive(&s->Path)) st->LastDataMs = now, quiet = 0;
      if (quiet < 2 * st->HoldUpPlay) {
        ArmTimer(s, 2 * st->HoldUpPlay - quiet, false);
        return 0;
      }
    }
  }
  StopTimer(st);
  if (st->WebState == MEDIA_NET_SOURCE_WEB_IDLE && !InOpenStep(s)) return 0;
  DropChild(s);
  st->LastResult = MEDIA_E_RESULT_KEEP_ALIVE_ERROR;
  FinishOpen(s);
  return 0;
}

// ---- the data path ----

int ChildData(StrmDataPath* p, KerMess* m) {
  NetSource* s = SourceOfPath(p);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  uint32_t n = StrmDataCount(m);
  if (!st || st->WebState != MEDIA_NET_SOURCE_WEB_STREAMING) {
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  st->LastDataMs = KerNowMs();
  if (!Clocked(st)) {
    // Passed on by reference; credited upstream as the user takes it.
    if (StrmDataPathRxIsActive(p)) {
      KerMessAddRef(m);
      StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
    } else {
      StrmDataPathTxAckSend(p, int32_t(n));
    }
    return 0;
  }
  KerMessAddRef(m);
  AckChild(s, MediaSmoothBufferPut(&st->Buffer, m));
  CheckPlaying(s);
  Pump(s);
  return 0;
}

int ChildEmpty(StrmDataPath* p, int flush) {
  NetSource* s = SourceOfPath(p);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  if (!st || !Clocked(st) || !st->BufferReady) return 1;
  if (flush) {
    AckChild(s, MediaSmoothBufferFlush(&st->Buffer));
    return 1;
  }
  uint32_t n = MediaSmoothBufferDrain(&st->Buffer);
  if (n) StrmDataPathTxAckWithdraw(p, int32_t(n));
  CheckPlaying(s);
  Pump(s);
  return 0;
}

int UserCredit(StrmDataPath* p, uint32_t credited) {
  NetSource* s = SourceOfPath(p);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  if (!st || st->WebState != MEDIA_NET_SOURCE_WEB_STREAMING) return 0;
  if (Clocked(st))
    Pump(s);
  else
    AckChild(s, credited);
  return 0;
}

// The activation chain: the child is asked for audio only while the user takes it, so nothing the
// child sends is dropped for want of a user.
int UserActive(StrmDataPath* p) {
  StrmDataPathTxActivate(p);
  return 0;
}
int UserInactive(StrmDataPath* p) {
  StrmDataPathTxDeactivate(p);
  return 0;
}

int UserActivation(StrmDataPath* p, KerMess** m) {
  NetSource* s = SourceOfPath(p);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  if (st->Stream.Base.SampleRate > 0) StrmReqAddStreamFormat(m, &props, &st->Stream.Base);
  StrmReqAddStreamTiming(m, &props, Clocked(st) ? MEDIA_E_CLOCK_MODE_SYNC : MEDIA_E_CLOCK_MODE_UNSYNC,
                         st->Config.Periodicity);
  return 0;
}

// ---- the object ----

// Links the child to this transport's receiving half, once this transport is open (configured).
void LinkChild(NetSource* s) {
  State* st = s->St;
  if (st->Linked || !s->Bond->Child || !(s->Obj.ObjFlags & STRM_OBJ_OPEN)) return;
  st->Linked = true;
  StrmLinkPeer peer{0, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, s->Obj.Handle};
  StrmClientLinkToPeer(CDRI_E_MODE_RX | (STRM_LINK_SLOT_PRIMARY << 2), &s->Bond->Child->Client, &peer);
}

// After the open: the receiving window holds the smoothing buffer, and the child is linked to this
// transport's receiving half.
int SourceConfigure(StrmObj* o, KerMess** request) {
  int r = g_baseConfigure(o, request);
  NetSource* s = SourceOf(o);
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  State* st = s->St;
  if (st->BufferReady) StrmDataPathTxWindowSet(&s->Path, st->Buffer.Mean, st->Buffer.RingSize);
  LinkChild(s);
  return r;
}

// Enabled: the sending half offers itself to the user; the receiving half waits for the user.
int SourceEnablePaths(StrmObj* o) {
  int r = g_baseEnable(o);
  StrmDataPathRxActivate(&SourceOf(o)->Path);
  return r;
}

int SourceDestroyCheck(StrmObj* o) {
  NetSource* s = SourceOf(o);
  Bond* b = s->Bond;
  State* st = s->St;
  {
    std::lock_guard<std::recursive_mutex> l(b->Mu);
    b->Source = nullptr;
    if (ChildClient* c = std::exchange(b->Child, nullptr)) StrmClientDetach(&c->Client);
    if (st) {
      if (st->Timer) KerMessTimerDestroy(st->Timer);
      st->Timer = nullptr;
      NetSourceWebDestroy(std::exchange(st->Web, nullptr));
    }
  }
  if (st) {
    ReleaseEntries(st);
    if (st->PendingFlush) KerMessRelease(st->PendingFlush);
    if (st->BufferReady) {
      MediaSmoothBufferFlush(&st->Buffer);
      MediaSmoothBufferFree(&st->Buffer);
    }
    delete st;
  }
  s->St = nullptr;
  s->Bond = nullptr;
  BondUnref(b);
  return 1;
}

void FillOps(void*) {
  StrmPvdTransClassOpsInit(&g_ops);
  g_baseConfigure = g_ops.Obj.Configure;
  g_ops.Obj.Configure = SourceConfigure;
  g_baseEnable = g_ops.Obj.Enable;
  g_ops.Obj.Enable = SourceEnablePaths;
  g_ops.Path.RxActive = UserActive;
  g_ops.Path.RxInactive = UserInactive;
  g_ops.Obj.Message = SourceMessage;
  g_ops.Obj.DestroyCheck = SourceDestroyCheck;
  g_ops.Path.TxData = ChildData;
  g_ops.Path.TxEmptyRequest = ChildEmpty;
  g_ops.Path.RxReady = UserCredit;
  g_ops.Path.RxBuildActivate = UserActivation;
  g_ops.Trans.Open = SourceOpen;
  g_ops.Trans.Close = SourceClose;
  g_ops.Trans.Enable = g_ops.Trans.Disable = SourceEnableDisable;
  g_ops.Trans.Abort = SourceAbort;

  StrmClientOpsDefaults(&g_childOps);
  g_childOps.BuildRequest = ChildBuildRequest;
  g_childOps.Opened = ChildOpened;
  g_childOps.Error = ChildError;
  g_childOps.Destroy = ChildDestroy;
}

bool CreateParts(NetSource* s, StrmResource* resource) {
  State* st = s->St;
  st->Services = static_cast<NetSourceServices*>(resource->Provider->Registry->Owner);
  MediaSmoothBufferInit(&st->Buffer, &st->BufferLock);
  st->WebOps.Resolved = Resolved;
  NetSourceWebParams p{};
  p.Owner = s->Bond;
  p.Ops = &st->WebOps;
  p.Rm = st->Services ? st->Services->Rm.load() : resource->Provider->Registry->RmHandle;
  if (!p.Rm) p.Rm = resource->Provider->Registry->RmHandle;
  p.ProxyService = st->Services ? st->Services->Net.load() : 0;
  p.TraceId = kTraceId;
  p.TrustedCaListId = st->Services ? st->Services->TrustedCaListId : -1;
  p.Lock = &s->Bond->Mu;
  st->Web = NetSourceWebCreate(&p);
  KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessTimeout, 0);
  tick->SrcHandle = tick->DestHandle = s->Obj.Handle;
  tick->TraceId = kTraceId;
  KerMessTimerSpec spec{3 * NET_SOURCE_HOLD_UP_PLAY_DEFAULT, KER_MESS_TIMER_POST, s->Obj.Handle, tick};
  st->Timer = KerMessTimerCreate(&spec);
  return st->Web && st->Timer;
}

}  // namespace

uint32_t NetSourcePeriodBytes(const MEDIA_S_AUDIO_FORMAT* format, int32_t periodicityMs) {
  return MediaAudioFormatBytesForMs(format, std::max(periodicityMs, 1));
}

MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG NetSourceSmoothConfig(const MEDIA_S_AUDIO_FORMAT* format, uint32_t holdUpPlayMs) {
  uint32_t h = MediaAudioFormatBytesForMs(format, holdUpPlayMs);
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG b{};
  b.Format = *format;
  b.Size = 2 * h;
  b.Mean = b.StartThreshold = b.Deviation = h;
  b.StopThreshold = 0;
  b.DeviationThreshold = h / 300;
  b.Correction = 131;
  b.CorrectionPreset = 0;
  b.LevelMeanTime = 1000;
  b.CorrectionMeanTime = 180000;
  b.Gain = MEDIA_GAIN_NONE;
  b.Flags = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
  b.Owner = 0;
  return b;
}

StrmPvdTrans* MediaNetSourceTransCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  MediaElementClassOnce(&g_opsReady, FillOps, nullptr);
  auto* s = reinterpret_cast<NetSource*>(StrmPvdTransObjCreate(sizeof(NetSource), resource, request, &g_ops));
  if (!s) return nullptr;
  StrmPvdTransObjNoAutoActivate(s);
  s->St = new State();
  s->Bond = new Bond();
  s->Bond->Source = s;
  if (!CreateParts(s, resource)) {
    StrmObjSchedRelease(&s->Obj);  // its destroy frees the parts made
    return nullptr;
  }
  return &s->Trans;
}
