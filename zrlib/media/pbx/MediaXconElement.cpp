// The PBX cross-connect element: see MediaXconElement.h.
#include "zrlib/media/pbx/MediaXconElement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/gen/MediaToneGen.h"

namespace {

constexpr uint16_t kDisconnectId = 2;  // PRIVATE message to itself: an operation of its own (DISCONNECT, DELETE_CONFERENCE)

struct Xcon;

// A produced piece of output: audio, or (without samples) a PBX event or other in-band items.
struct PendingOut {
  std::vector<int16_t> Samples;
  bool HasEvent = false;
  MEDIA_S_PBX_EVENT Event{};
  MediaXconItems Items{};
};

// The in-band items passed on as they are (besides PBX events and the speech flag).
constexpr int32_t kPassedItems[] = {MEDIA_IE_STREAM_REPORT, MEDIA_IE_TIME_OFFSET};

struct XPort {
  StrmMultiChild Base;
  Xcon* X;
  MediaXconChannel* Ch;
  std::deque<PendingOut>* Pending;  // produced output waiting for the peer's credit
  uint64_t Delivered;  // samples received since the sender activated
  uint64_t Acked;      // of them, acknowledged upstream
  bool StartAnnounced; // the sender announced its stream's start time
  uint32_t DefaultPacket, DefaultWindow;  // the receiving half's own limits
  bool SendingWanted;                     // the sending half was asked to activate
};
static_assert(offsetof(XPort, Base) == 0);

struct Xcon {
  StrmMultiObj Base;
  MediaPbxXcon* Core;
  std::vector<XPort*>* Ports;
  bool Running;  // inside a pass: work that arrives meanwhile waits for its end
  bool Again;
};
static_assert(offsetof(Xcon, Base) == 0);

XPort* PortOf(StrmDataPath* p) { return static_cast<XPort*>(p->Owner); }
Xcon* XconOf(StrmObj* o) { return reinterpret_cast<Xcon*>(o); }

XPort* PortOfChannel(Xcon* x, const MediaXconChannel* ch) {
  for (XPort* p : *x->Ports)
    if (p->Ch == ch) return p;
  return nullptr;
}

uint32_t PendingBytes(const XPort* p) {
  uint32_t n = 0;
  for (const PendingOut& m : *p->Pending) n += uint32_t(m.Samples.size() * 2);
  return n;
}

// Sends queued output as the peer's credit allows, in pieces of at most its packet.
void Flush(XPort* p) {
  StrmDataPath* path = &p->Base.Path;
  while (!p->Pending->empty() && StrmDataPathRxIsActive(path)) {
    const PendingOut& head = p->Pending->front();
    if (head.HasEvent || !head.Items.empty()) {
      KerMess* m = StrmDataPathAllocMess(path, 64);
      if (head.HasEvent) KerMessAddIe(&m, &head.Event, MEDIA_IE_PBX_EVENT, sizeof(MEDIA_S_PBX_EVENT));
      for (const auto& [id, bytes] : head.Items) KerMessAddIe(&m, bytes.data(), id, uint32_t(bytes.size()));
      StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
      p->Pending->pop_front();
      continue;
    }
    std::vector<int16_t>& front = p->Pending->front().Samples;
    const uint32_t room = StrmDataPathRxSendable(path) / 2 * 2;
    if (room == 0) return;
    const uint32_t n = std::min<uint32_t>(room, uint32_t(front.size() * 2));
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(path, &data, n, 0);
    std::memcpy(data, front.data(), n);
    StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
    if (n == front.size() * 2) p->Pending->pop_front();
    else front.erase(front.begin(), front.begin() + n / 2);
  }
}

// A source's audio counts as taken once every started link it feeds has read it.
void AckSources(Xcon* x) {
  for (XPort* p : *x->Ports) {
    uint64_t held = 0;
    for (MediaXconLink* link : p->Ch->Outgoing)
      if (link->Started) held = std::max<uint64_t>(held, link->Queued);
    const uint64_t taken = p->Delivered > held ? p->Delivered - held : 0;
    if (taken > p->Acked) {
      StrmDataPathTxAckSend(&p->Base.Path, int32_t((taken - p->Acked) * 2));
      p->Acked = taken;
    }
  }
}

// The limits of a branch's running peer.
void PeerLimits(void* context, const MediaXconChannel* dst, uint32_t* packet, uint32_t* window) {
  XPort* d = PortOfChannel(static_cast<Xcon*>(context), dst);
  if (!d || !StrmDataPathRxIsActive(&d->Base.Path)) return;
  *packet = StrmDataPathRxPeerPacketSizeGet(&d->Base.Path);
  *window = StrmDataPathRxPeerWindowGet(&d->Base.Path);
}

// A source's receiving half takes the smallest limits of the destinations it feeds (a branch's
// running peer, a conference's own) and a progress source's window; a change is told to its sender.
void UpdateWindow(XPort* p) {
  uint32_t packet = 0, window = 0;
  for (MediaXconLink* link : p->Ch->Outgoing)
    MediaXconDestinationLimits(link->Destination, PeerLimits, p->X, &packet, &window);
  MediaXconSourceLimits(p->Ch, &packet, &window);
  window = window ? window : p->DefaultWindow;
  packet = std::min(packet ? packet : p->DefaultPacket, window);
  StrmDataPath* path = &p->Base.Path;
  uint32_t oldPacket, oldWindow;
  StrmDataPathTxLimitsGet(path, &oldPacket, &oldWindow);
  if (oldPacket == packet && oldWindow == window) return;
  StrmDataPathTxWindowSet(path, packet, window);
  StrmDataPathTxConfigAnnounce(path);
}

// A destination's sending half runs while a source of its mix, its head progress link or its
// immediate link has the configured format (a conference has it once it is a destination).
void SwitchDestinations(Xcon* x) {
  auto valid = [](const MediaXconLink* link) { return link && link->Source->FormatValid; };
  for (XPort* p : *x->Ports) {
    const MediaXconChannel* ch = p->Ch;
    bool wanted = valid(ch->Immediate) || (!ch->Progress.empty() && valid(ch->Progress.front()));
    for (const MediaXconLink* link : ch->Standard) wanted = wanted || valid(link);
    if (!p->Base.Path.RxPeer || wanted == p->SendingWanted) continue;
    p->SendingWanted = wanted;
    if (wanted) StrmDataPathRxActivate(&p->Base.Path);
    else StrmDataPathRxDeactivate(&p->Base.Path);
  }
}

// A source's receiving half runs while one of its links leads to an active destination (a
// conference counts as active).
void SwitchSources(Xcon* x) {
  SwitchDestinations(x);
  MediaXconConfLimitsUpdate(x->Core, PeerLimits, x);  // before the members, whose senders follow it
  for (XPort* p : *x->Ports) {
    StrmDataPath* path = &p->Base.Path;
    if (!path->TxPeer) continue;
    UpdateWindow(p);
    bool wanted = false;
    for (MediaXconLink* link : p->Ch->Outgoing)
      if (link->Destination->Conference || link->Destination->DestActive) wanted = true;
    if (wanted && !StrmDataPathTxIsActive(path)) StrmDataPathTxActivate(path);
    if (!wanted && StrmDataPathTxIsActive(path)) StrmDataPathTxDeactivate(path);
  }
}

// Produces while destinations have room for it, then acknowledges what the sources gave.
void Run(Xcon* x) {
  if (x->Running) {
    x->Again = true;
    return;
  }
  x->Running = true;
  do {
    x->Again = false;
    for (bool progress = true; progress;) {
      progress = false;
      for (auto& [id, conf] : x->Core->Conferences)
        while (MediaXconProduce(conf.get())) progress = true;
      for (XPort* p : *x->Ports) {
        const uint32_t packet = std::max<uint32_t>(StrmDataPathRxPeerPacketSizeGet(&p->Base.Path), 320);
        while (PendingBytes(p) < 2 * packet && MediaXconProduce(p->Ch)) progress = true;
        Flush(p);
      }
    }
    AckSources(x);
  } while (x->Again);
  x->Running = false;
}

// ---- what leaves the core ----

void Output(void* context, MediaXconChannel* branch, const int16_t* samples, uint32_t count) {
  XPort* p = PortOfChannel(static_cast<Xcon*>(context), branch);
  if (p && count) p->Pending->push_back(PendingOut{std::vector<int16_t>(samples, samples + count)});
}

void OutputEvent(void* context, MediaXconChannel* branch, const MEDIA_S_PBX_EVENT* event) {
  XPort* p = PortOfChannel(static_cast<Xcon*>(context), branch);
  if (p) p->Pending->push_back(PendingOut{{}, true, *event, {}});
}

void OutputItems(void* context, MediaXconChannel* branch, const MediaXconItems* items) {
  XPort* p = PortOfChannel(static_cast<Xcon*>(context), branch);
  if (p) p->Pending->push_back(PendingOut{{}, false, {}, *items});
}

void PostDisconnect(void* context, MediaXconChannel* source, MediaXconChannel* destination) {
  auto* x = static_cast<Xcon*>(context);
  MediaXconOp op{CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT, 0, source->Conference ? 0 : source->Id,
                 destination->Conference ? 0 : destination->Id,
                 source->Conference ? source->Id : destination->Conference ? destination->Id : -1, 0};
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kDisconnectId, sizeof op);
  std::memcpy(KerMessPayload(m), &op, sizeof op);
  m->Len = sizeof op;
  const KER_T_HANDLE self = x->Base.Obj.Identity.Handle;
  KerMessSendFrom(m, self, self);
}

void Orphaned(void* context, int64_t conferenceId) {
  auto* x = static_cast<Xcon*>(context);
  MediaXconOp op{CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE, 0, 0, 0, conferenceId, 0};
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, kDisconnectId, sizeof op);
  std::memcpy(KerMessPayload(m), &op, sizeof op);
  m->Len = sizeof op;
  const KER_T_HANDLE self = x->Base.Obj.Identity.Handle;
  KerMessSendFrom(m, self, self);
}

void Trace(void* context, MEDIA_S_PBX_TRACE_XCON_OP_DATA* record) {
  if (!KerTraceIsOn(kMediaPbxTraceXconOp)) return;
  record->XCon = uint32_t(static_cast<Xcon*>(context)->Base.Obj.Identity.Handle);
  KerTraceWriteData(kMediaPbxTraceXconOp, record, sizeof *record);
}

void Error(void* context, int32_t typeSpecificId) {
  auto* x = static_cast<Xcon*>(context);
  StrmPvdTransReportError(&x->Base.Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_PBX_XCON, typeSpecificId);
}

// ---- port hooks ----

int PortRxActivateOut(StrmDataPath* path, KerMess** msg) {
  XPort* p = PortOf(path);
  MediaStreamPropsAdd(msg, p->X->Core->Format, MEDIA_E_CLOCK_MODE_OFF, -1);
  void* props = KerMessFindIe(*msg, CDRI3_IE_MEDIA_STREAM_PROPS);
  const int32_t start = int32_t(MediaXconAnnouncedStart(p->Ch, int64_t(KerNowMs())));
  if (props) KerMessAddChildIe(msg, &props, &start, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof start);
  return 0;
}

int PortRxActive(StrmDataPath* path) {
  XPort* p = PortOf(path);
  MediaXconDestActivate(p->Ch, int64_t(KerNowMs()));
  SwitchSources(p->X);
  Run(p->X);
  return 0;
}

int PortRxInactive(StrmDataPath* path) {
  XPort* p = PortOf(path);
  MediaXconDestDeactivate(p->Ch);
  p->Pending->clear();
  SwitchSources(p->X);
  Run(p->X);
  return 0;
}

// A destination's peer changed its limits: so may the sources feeding it.
int PortRxPeerConfigUpdate(StrmDataPath* path, KerMess*) {
  SwitchSources(PortOf(path)->X);
  return 0;
}

int PortRxReady(StrmDataPath* path, uint32_t) {
  Run(PortOf(path)->X);
  return 0;
}

int PortTxPeerActivate(StrmDataPath* path, KerMess* msg) {
  XPort* p = PortOf(path);
  const MEDIA_S_AUDIO_FORMAT& want = p->X->Core->Format;
  void* props = KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_PROPS);
  const auto* f = static_cast<const MEDIA_S_FORMAT*>(KerMessFindIe(msg, CDRI3_IE_MEDIA_STREAM_FORMAT));
  if (props && !f)
    f = static_cast<const MEDIA_S_FORMAT*>(StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
  const bool valid = !f || (f->Type == MEDIA_E_TYPE_AUDIO && MediaAudioFormatCompare(&f->Spec, &want) == 0);
  const auto* start = props ? static_cast<const int32_t*>(StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_START_TIME, 4))
                            : nullptr;
  p->Ch->FormatValid = valid;
  p->StartAnnounced = start != nullptr;
  p->Ch->StartMs = start ? *start : int64_t(KerNowMs());
  SwitchSources(p->X);
  return 0;
}

// The sender went: its stream no longer feeds anything, and destinations fed by it alone stop.
int PortTxPeerDeactivated(StrmDataPath* path) {
  XPort* p = PortOf(path);
  p->Ch->FormatValid = false;
  SwitchSources(p->X);
  Run(p->X);
  return 0;
}

int PortTxActive(StrmDataPath* path) {
  XPort* p = PortOf(path);
  p->Delivered = p->Acked = 0;
  // A stream without an announced start begins when it may flow, not when its sender announced it.
  const int64_t start = p->StartAnnounced ? p->Ch->StartMs : int64_t(KerNowMs());
  MediaXconSourceActivate(p->Ch, start, p->Ch->FormatValid);
  Run(p->X);
  return 0;
}

int PortTxInactive(StrmDataPath* path) {
  XPort* p = PortOf(path);
  MediaXconSourceDeactivate(p->Ch);
  Run(p->X);
  return 0;
}

int PortTxEmptyRequest(StrmDataPath* path, int) {
  XPort* p = PortOf(path);
  MediaXconSourceEnding(p->Ch);
  Run(p->X);
  return 1;
}

struct DeliverCtx {
  XPort* P;
};

int PortTxData(StrmDataPath* path, KerMess* msg) {
  XPort* p = PortOf(path);
  DeliverCtx ctx{p};
  StrmDataForEach(
      msg,
      [](void* user, uint8_t* data, uint32_t n) {
        XPort* port = static_cast<DeliverCtx*>(user)->P;
        std::vector<int16_t> samples(n / 2);
        std::memcpy(samples.data(), data, samples.size() * 2);
        port->Delivered += samples.size();
        if (port->Ch->FormatValid) MediaXconDeliver(port->Ch, samples.data(), uint32_t(samples.size()));
      },
      &ctx);
  // Control items travel in order with the audio: PBX events, and the stream's speech flag.
  if (p->Ch->FormatValid) {
    for (void* ie = KerMessFindIe(msg, MEDIA_IE_PBX_EVENT); ie; ie = KerMessFindNextIe(msg, ie, MEDIA_IE_PBX_EVENT))
      if (KerIeHeader(ie)->Len >= int32_t(sizeof(MEDIA_S_PBX_EVENT))) {
        MEDIA_S_PBX_EVENT event;
        std::memcpy(&event, ie, sizeof event);
        MediaXconDeliverEvent(p->Ch, &event);
      }
    if (void* ie = KerMessFindIe(msg, CDRI3_IE_MEDIA_PBX_SPEECH_PRESENT); ie && KerIeHeader(ie)->Len >= 4) {
      int32_t speech;
      std::memcpy(&speech, ie, 4);
      MediaXconDeliverSpeech(p->Ch, speech != 0);
    }
    MediaXconItems items;
    for (void* ie = StrmDataMessLen(msg) ? nullptr : KerMessFirstIe(msg); ie; ie = KerMessNextIe(msg, ie)) {
      const int32_t id = KerIeHeader(ie)->Type;
      if (std::find(std::begin(kPassedItems), std::end(kPassedItems), id) == std::end(kPassedItems)) continue;
      const auto* bytes = static_cast<const uint8_t*>(ie);
      items.emplace_back(id, std::vector<uint8_t>(bytes, bytes + KerIeHeader(ie)->Len));
    }
    if (!items.empty()) MediaXconDeliverItems(p->Ch, std::move(items));
  }
  Run(p->X);
  return 0;
}

// A destination's sending half runs once a source with the format feeds it; its peer's credit
// paces the output.
int PortRxAttached(StrmDataPath* path) {
  XPort* p = PortOf(path);
  p->SendingWanted = false;
  SwitchSources(p->X);
  return 0;
}

void PortEnabled(StrmMultiChild* child) {
  auto* p = reinterpret_cast<XPort*>(child);
  p->SendingWanted = false;
  SwitchSources(p->X);
}

// A source got its link: operations waiting for it may run now.
int PortTxAttached(StrmDataPath* path) {
  XPort* p = PortOf(path);
  MediaXconBranchLinked(p->X->Core, p->Ch);
  SwitchSources(p->X);
  return 0;
}

void PortDestroy(StrmMultiChild* child) {
  auto* p = reinterpret_cast<XPort*>(child);
  Xcon* x = p->X;
  if (x->Ports) x->Ports->erase(std::remove(x->Ports->begin(), x->Ports->end(), p), x->Ports->end());
  if (x->Core && p->Ch) MediaXconBranchDestroy(x->Core, p->Ch);
  delete p->Pending;
  p->Pending = nullptr;
  p->Ch = nullptr;
}

MediaElementHubClassOps g_ops;
MediaElementPortOps g_portOps;
std::atomic<uint32_t> g_ready{0};

StrmMultiChild* CreatePort(StrmMultiObj* hub, const KerLinkInfo* info) {
  Xcon* x = XconOf(&hub->Obj);
  auto* p = static_cast<XPort*>(calloc(1, sizeof(XPort)));
  if (!p) abort();
  StrmMultiChildInit(&p->Base, hub, &g_portOps);
  p->Base.Flags |= STRM_MULTI_CHILD_NO_ACTIVATE;
  p->X = x;
  p->Pending = new std::deque<PendingOut>();
  StrmDataPathTxLimitsGet(&p->Base.Path, &p->DefaultPacket, &p->DefaultWindow);
  // A branch is addressed by the handle of the element at the other end of its link.
  p->Ch = MediaXconBranchCreate(x->Core, int64_t(info->Peer));
  x->Ports->push_back(p);
  MediaXconBranchLinked(x->Core, p->Ch);
  return &p->Base;
}

// ---- control ----

int Control(StrmPvdTrans* t, KerMess* m) {
  Xcon* x = XconOf(t->Object);
  MediaXconOp ops[16];
  const uint32_t n = MediaXconParseOps(m, ops, 16);
  for (uint32_t i = 0; i < n; ++i) MediaXconOperation(x->Core, &ops[i]);
  SwitchSources(x);
  Run(x);
  return 0;
}

// Enabled or disabled: every link with its output, every kept operation and every conference go.
int Reset(StrmPvdTrans* t) {
  Xcon* x = XconOf(t->Object);
  if (!x->Core) return 1;
  MediaXconReset(x->Core);
  for (XPort* p : *x->Ports) p->Pending->clear();
  SwitchSources(x);
  return 1;
}

int Message(StrmObj* o, KerMess* m) {
  Xcon* x = XconOf(o);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kDisconnectId && m->Len == sizeof(MediaXconOp)) {
    MediaXconOp op;
    std::memcpy(&op, KerMessPayload(m), sizeof op);
    MediaXconOperation(x->Core, &op);
    SwitchSources(x);
    Run(x);
  }
  return 0;
}

int Destroy(StrmObj* o) {
  Xcon* x = XconOf(o);
  delete x->Core;
  x->Core = nullptr;
  delete x->Ports;
  x->Ports = nullptr;
  return 1;
}

void FillOps(void*) {
  StrmMultiClassOpsInit(&g_ops);
  g_ops.Obj.DestroyCheck = Destroy;
  g_ops.Obj.Message = Message;
  g_ops.ChildCreate = CreatePort;
  g_ops.Trans.Open = [](StrmPvdTrans*) { return 1; };
  g_ops.Trans.Close = [](StrmPvdTrans*) { return 1; };
  g_ops.Trans.Enable = Reset;
  g_ops.Trans.Disable = Reset;
  g_ops.Trans.Control = Control;
  g_ops.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
  StrmMultiChildOpsInit(&g_portOps);
  g_portOps.Path.RxAttached = PortRxAttached;
  g_portOps.Path.TxAttached = PortTxAttached;
  g_portOps.Path.RxBuildActivate = PortRxActivateOut;
  g_portOps.Path.RxActive = PortRxActive;
  g_portOps.Path.RxInactive = PortRxInactive;
  g_portOps.Path.RxReady = PortRxReady;
  g_portOps.Path.RxPeerConfigUpdate = PortRxPeerConfigUpdate;
  g_portOps.Path.TxPeerActivate = PortTxPeerActivate;
  g_portOps.Path.TxPeerDeactivated = PortTxPeerDeactivated;
  g_portOps.Path.TxActive = PortTxActive;
  g_portOps.Path.TxInactive = PortTxInactive;
  g_portOps.Path.TxEmptyRequest = PortTxEmptyRequest;
  g_portOps.Path.TxData = PortTxData;
  g_portOps.ChildDestroy = PortDestroy;
  g_portOps.ChildEnabled = PortEnabled;
}

// The address in the field: a branch's handle, or a conference id (link id 0).
bool Address(void* ie, int64_t* linkId, int64_t* conferenceId) {
  if (!ie) return false;
  const int32_t type = KerIeHeader(ie)->Type, len = KerIeHeader(ie)->Len;
  if (type == IE_THREAD_HANDLE && len >= int32_t(sizeof(KER_T_HANDLE))) {
    KER_T_HANDLE h;
    std::memcpy(&h, ie, sizeof h);
    *linkId = int64_t(h);
    return true;
  }
  if (type == CDRI3_IE_MEDIA_PBX_XCON_CONFERENCE_ID && len >= 4) {
    int32_t id;
    std::memcpy(&id, ie, 4);
    *linkId = 0;
    *conferenceId = id;
    return true;
  }
  return false;
}

}  // namespace

uint32_t MediaXconParseOps(KerMess* m, MediaXconOp* out, uint32_t max) {
  uint32_t n = 0;
  for (void* ie = KerMessFirstIe(m); ie && n < max; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type != CDRI3_IE_MEDIA_PBX_XCON_OP ||
        KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_PBX_XCON_OP)))
      continue;
    CDRI3_S_MEDIA_PBX_XCON_OP head;
    std::memcpy(&head, ie, sizeof head);
    // Without an address a conference id of -1 stands there.
    MediaXconOp op{head.Operation, head.ConnectMode, 0, 0, -1, 80};
    void* a = KerMessNextIe(m, ie);
    if (Address(a, &op.SourceId, &op.ConferenceId)) {
      ie = a;
      const bool twoAddresses = op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT ||
                                op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT;
      if (twoAddresses) {
        void* b = KerMessNextIe(m, ie);
        if (Address(b, &op.DestinationId, &op.ConferenceId)) ie = b;
      } else if (op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW) {
        void* w = KerMessNextIe(m, ie);
        if (w && KerIeHeader(w)->Type == CDRI3_IE_MEDIA_PBX_XCON_PROGRESS_WINDOW && KerIeHeader(w)->Len >= 4) {
          std::memcpy(&op.ProgressWindowMs, w, 4);
          ie = w;
        }
      }
    }
    if (op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE) op.SourceId = 0;
    out[n++] = op;
  }
  return n;
}

StrmPvdTrans* MediaXconCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_PBX_XCON;
  void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_PBX_XCON_CONFIG);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_PBX_XCON_CONFIG)))
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  CDRI3_S_MEDIA_PBX_XCON_CONFIG config;
  std::memcpy(&config, ie, sizeof config);
  auto* core = new MediaPbxXcon;
  const MediaXconHost none{};
  if (!MediaXconOpen(core, &none, &config.AudioFormat)) {
    delete core;
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  }
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmMultiObj* o = StrmMultiObjCreate(sizeof(Xcon), r, request, &g_ops);
  if (!o) {
    delete core;
    return nullptr;
  }
  Xcon* x = XconOf(&o->Obj);
  x->Core = core;
  x->Ports = new std::vector<XPort*>();
  core->Host = MediaXconHost{x, Output, PostDisconnect, Error, Orphaned, OutputEvent, Trace, OutputItems};
  return &o->Trans;
}
