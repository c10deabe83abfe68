// The TEST_HUB element of zr-media-graph.
#include "zrlib/media/media/tool/TestHub.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

// Copies what each link brings to the other links and slows each source to the output that lags
// furthest behind. TxData queues a copy on every other port that should be sending, Flush empties
// a queue as far as credit allows, and Run turns the progress into acknowledgements and empty
// confirmations. Switch decides which halves of the ports are active. The callbacks note what
// changed on their port and then call Switch, Run or both, in that order, over the port list
// shared through Hub.
struct HPort;

// Bytes one input left on an output, waiting for the output's credit.
struct Chunk {
  // Identifies the source when Held counts and when PortDestroy drops the chunks of a port that
  // goes.
  const HPort* From;
  std::vector<uint8_t> Bytes;
};

// The framework allocates this by size and runs no constructor, so Ports is a pointer, made in
// TestHubOpen and deleted in Destroy.
struct Hub {
  StrmMultiObj Base;
  std::vector<HPort*>* Ports;
};
// The framework's object pointers are cast to Hub, and child pointers to HPort, which works only
// with Base at offset 0.
static_assert(offsetof(Hub, Base) == 0);

struct HPort {
  StrmMultiChild Base;
  Hub* H;
  std::deque<Chunk>* Out;
  uint64_t Received, Acked;  // bytes from this port's sender
  bool HasFormat;            // its sender announced a stream
  MEDIA_S_AUDIO_FORMAT Format;
  // Switch's last decision, which can be ahead of the real state: between activation and the
  // receiver's answer it is true while the path is not yet active, and TxData already queues.
  bool SendingWanted;
  bool EmptyPending;  // its sender asked for an empty confirmation while outputs still held its bytes
};
static_assert(offsetof(HPort, Base) == 0);

HPort* PortOf(StrmDataPath* p) {
  return static_cast<HPort*>(p->Owner);
}

// Takes the first match in the order the ports were created. Leaving out except keeps a port from
// being switched on by its own sender.
const HPort* FirstSender(const Hub* h, const HPort* except) {
  for (const HPort* p : *h->Ports)
    if (p != except && p->HasFormat) return p;
  return nullptr;
}

void Flush(HPort* q) {
  StrmDataPath* path = &q->Base.Path;
  while (!q->Out->empty() && StrmDataPathRxIsActive(path)) {
    std::vector<uint8_t>& front = q->Out->front().Bytes;
    // A message never spans two chunks. With room for 160 bytes at a time, a chunk of 400 leaves
    // as 160, 160 and 80.
    const uint32_t n = std::min<uint32_t>(StrmDataPathRxSendable(path), uint32_t(front.size()));
    // Out of credit: the rest stays queued until RxReady calls Run again.
    if (n == 0) return;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(path, &data, n, 0);
    std::memcpy(data, front.data(), n);
    StrmDataPathRxSend(path, m, STRM_TRACE_NONE);
    if (n == front.size())
      q->Out->pop_front();
    else
      front.erase(front.begin(), front.begin() + n);
  }
}

// The largest backlog, not the sum, because each output has its own copy of the same bytes. With
// 300 bytes of p waiting on one output and 500 on another, 500 are held.
uint64_t Held(const Hub* h, const HPort* p) {
  uint64_t held = 0;
  for (const HPort* q : *h->Ports) {
    uint64_t n = 0;
    for (const Chunk& c : *q->Out)
      if (c.From == p) n += c.Bytes.size();
    held = std::max(held, n);
  }
  return held;
}

// Each sender is acknowledged up to what every output has sent of it, and its empty request is
// confirmed once all of it has left.
void Run(Hub* h) {
  // All queues are flushed first, so that Held below sees what is really left.
  for (HPort* q : *h->Ports) Flush(q);
  for (HPort* p : *h->Ports) {
    const uint64_t held = Held(h, p);
    if (p->EmptyPending && held == 0) {
      // Cleared before the confirmation, so that one request is confirmed once.
      p->EmptyPending = false;
      StrmDataPathTxEmptyConfirm(&p->Base.Path);
    }
    // With 1000 received, 400 held and 500 acknowledged, 600 are taken and 100 more are
    // acknowledged. Held can exceed Received when chunks of an earlier stream are still queued
    // after TxActive reset the counts; the test keeps the unsigned difference from wrapping.
    const uint64_t taken = p->Received > held ? p->Received - held : 0;
    if (taken > p->Acked) {
      StrmDataPathTxAckSend(&p->Base.Path, int32_t(taken - p->Acked));
      p->Acked = taken;
    }
  }
}

// A port sends while another port has a sender; a port's sender is taken while another port
// has a running receiver.
void Switch(Hub* h) {
  for (HPort* q : *h->Ports) {
    StrmDataPath* path = &q->Base.Path;
    const bool wanted = path->RxPeer && FirstSender(h, q);
    // Acts only on a change, so repeated calls of Switch do not activate or deactivate a path
    // twice.
    if (wanted != q->SendingWanted) {
      q->SendingWanted = wanted;
      if (wanted)
        StrmDataPathRxActivate(path);
      else {
        // Chunks left here would still count in Held and keep their senders from being
        // acknowledged.
        q->Out->clear();
        StrmDataPathRxDeactivate(path);
      }
    }
  }
  for (HPort* p : *h->Ports) {
    StrmDataPath* path = &p->Base.Path;
    if (!path->TxPeer) continue;
    bool wanted = false;
    // Asks for an active receiver, not a wanted one. A sender is therefore taken only after some
    // other port's activation has completed, when RxActive calls Switch again.
    for (HPort* q : *h->Ports)
      if (q != p && StrmDataPathRxIsActive(&q->Base.Path)) wanted = true;
    if (wanted && !StrmDataPathTxIsActive(path)) StrmDataPathTxActivate(path);
    if (!wanted && StrmDataPathTxIsActive(path)) StrmDataPathTxDeactivate(path);
  }
}

int RxActivateOut(StrmDataPath* path, KerMess** m) {
  HPort* q = PortOf(path);
  const HPort* from = FirstSender(q->H, q);
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  if (from) StrmReqAddStreamFormat(m, &props, &from->Format);
  StrmReqAddStreamTiming(m, &props, MEDIA_E_CLOCK_MODE_OFF, -1);
  return 0;
}

// Switch can now take the other ports' senders, and Run sends what was queued while the activation
// was pending.
int RxActive(StrmDataPath* path) {
  Switch(PortOf(path)->H);
  Run(PortOf(path)->H);
  return 0;
}

// A receiver that went loses what was waiting for it; its sources are no longer held by it.
int RxInactive(StrmDataPath* path) {
  HPort* q = PortOf(path);
  q->Out->clear();
  Switch(q->H);
  Run(q->H);
  return 0;
}

// Runs the whole hub and not just this queue, since bytes leaving here may release
// acknowledgements to the senders.
int RxReady(StrmDataPath* path, uint32_t) {
  Run(PortOf(path)->H);
  return 0;
}

int TxPeerActivate(StrmDataPath* path, KerMess* m) {
  HPort* p = PortOf(path);
  auto* f = static_cast<const MEDIA_S_FORMAT*>(KerMessFindIe(m, CDRI3_IE_MEDIA_STREAM_FORMAT));
  if (void* props = f ? nullptr : KerMessFindIe(m, CDRI3_IE_MEDIA_STREAM_PROPS))
    f = static_cast<const MEDIA_S_FORMAT*>(
        StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
  // Without an audio format the fields become -1, yet the port still counts as a sender.
  p->Format = f && f->Type == MEDIA_E_TYPE_AUDIO ? f->Spec : MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  p->HasFormat = true;
  Switch(p->H);
  return 0;
}

// Bytes it already delivered stay queued on outputs that still have another sender; Switch clears
// the queues of the rest.
int TxPeerDeactivated(StrmDataPath* path) {
  HPort* p = PortOf(path);
  p->HasFormat = false;
  p->EmptyPending = false;
  Switch(p->H);
  Run(p->H);
  return 0;
}

int TxActive(StrmDataPath* path) {
  HPort* p = PortOf(path);
  p->Received = p->Acked = 0;
  return 0;
}

// With nothing held the request is answered at once; otherwise Run confirms it when the last byte
// has left.
int TxEmptyRequest(StrmDataPath* path, int) {
  HPort* p = PortOf(path);
  if (Held(p->H, p) == 0) return 1;
  p->EmptyPending = true;
  return 0;
}

struct Copy {
  HPort* From;
};

int TxData(StrmDataPath* path, KerMess* m) {
  HPort* p = PortOf(path);
  Copy ctx{p};
  StrmDataForEach(
      m,
      [](void* user, uint8_t* data, uint32_t n) {
        HPort* from = static_cast<Copy*>(user)->From;
        // Counted once however many outputs take a copy. If none does, nothing is held and Run
        // acknowledges the bytes at once, so the source keeps running.
        from->Received += n;
        for (HPort* q : *from->H->Ports)
          if (q != from && q->SendingWanted) q->Out->push_back({from, {data, data + n}});
      },
      &ctx);
  Run(p->H);
  return 0;
}

int Attached(StrmDataPath* path) {
  Switch(PortOf(path)->H);
  return 0;
}

void Enabled(StrmMultiChild* child) {
  Switch(reinterpret_cast<HPort*>(child)->H);
}

void PortDestroy(StrmMultiChild* child) {
  auto* p = reinterpret_cast<HPort*>(child);
  Hub* h = p->H;
  // Destroy sets Ports to null, so a port that outlives the list only frees its own queue.
  if (h->Ports) {
    h->Ports->erase(std::remove(h->Ports->begin(), h->Ports->end(), p), h->Ports->end());
    for (HPort* q : *h->Ports)  // what it gave is no longer owed to anyone
      std::erase_if(*q->Out, [p](const Chunk& c) { return c.From == p; });
  }
  delete p->Out;
  p->Out = nullptr;
}

MediaElementHubClassOps g_ops;
MediaElementPortOps g_portOps;
std::atomic<uint32_t> g_ready{0};

StrmMultiChild* CreatePort(StrmMultiObj* hub, const KerLinkInfo*) {
  Hub* h = reinterpret_cast<Hub*>(&hub->Obj);
  // Zeroed memory gives the counters and flags their start values; Out needs its own new because
  // calloc runs no constructor.
  auto* p = static_cast<HPort*>(calloc(1, sizeof(HPort)));
  if (!p) abort();
  StrmMultiChildInit(&p->Base, hub, &g_portOps);
  p->Base.Flags |= STRM_MULTI_CHILD_NO_ACTIVATE;
  p->H = h;
  p->Out = new std::deque<Chunk>();
  h->Ports->push_back(p);
  return &p->Base;
}

int Destroy(StrmObj* o) {
  Hub* h = reinterpret_cast<Hub*>(o);
  delete h->Ports;
  h->Ports = nullptr;
  return 1;
}

void FillOps(void*) {
  StrmMultiClassOpsInit(&g_ops);
  g_ops.Obj.DestroyCheck = Destroy;
  g_ops.ChildCreate = CreatePort;
  g_ops.Trans.Open = [](StrmPvdTrans*) { return 1; };
  g_ops.Trans.Close = [](StrmPvdTrans*) { return 1; };
  StrmMultiChildOpsInit(&g_portOps);
  g_portOps.Path.RxAttached = Attached;
  g_portOps.Path.TxAttached = Attached;
  g_portOps.Path.RxBuildActivate = RxActivateOut;
  g_portOps.Path.RxActive = RxActive;
  g_portOps.Path.RxInactive = RxInactive;
  g_portOps.Path.RxReady = RxReady;
  g_portOps.Path.TxPeerActivate = TxPeerActivate;
  g_portOps.Path.TxPeerDeactivated = TxPeerDeactivated;
  g_portOps.Path.TxActive = TxActive;
  g_portOps.Path.TxData = TxData;
  g_portOps.Path.TxEmptyRequest = TxEmptyRequest;
  g_portOps.ChildDestroy = PortDestroy;
  g_portOps.ChildEnabled = Enabled;
}

}  // namespace

StrmPvdTrans* TestHubOpen(StrmResource* r, KerMess** request, uint32_t*) {
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmMultiObj* o = StrmMultiObjCreate(sizeof(Hub), r, request, &g_ops);
  if (!o) return nullptr;
  // CreatePort adds to this list, so it has to exist before the first link is made.
  reinterpret_cast<Hub*>(&o->Obj)->Ports = new std::vector<HPort*>();
  return &o->Trans;
}
