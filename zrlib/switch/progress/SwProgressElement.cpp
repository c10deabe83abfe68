#include "zrlib/switch/progress/SwProgressElement.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/switch/progress/SwProgressChannel.h"
#include "zrlib/switch/sw/SwMixer.h"

namespace {

// The element: a relay whose secondary path the matrix feeds and whose primary path goes to the
// graph. Its memory is freed by the stream object (calloc'd, trivially destructible fields).
struct Element {
  StrmRelayPvdObj Base;
  SwContext* Context;
  SwChannel* Channel;  // its progress player channel, null once forgotten
  SwMixerPort Port;    // in the channel's mixer while open
  // The element as the mixer sees a port's element: a stream object naming this transport, so
  // the matrix links and attachments reach it. Never started as a client.
  StrmClient AsPort;
  bool Attached;
};

Element* Of(StrmPvdTrans* t) {
  return static_cast<Element*>(t->Owner);
}

MediaElementDualClassOps g_ops;
std::atomic<uint32_t> g_ready{0};

// ---- what the element hears of its player ----

void Finished(void* e, int32_t result) {
  auto* el = static_cast<Element*>(e);
  StrmLockEnter(&el->Base.Obj.Lock);
  if (result == 0)
    StrmDataPathRxEmptyReq(&el->Base.Primary, 0);
  else
    StrmPvdTransReportError(&el->Base.Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER,
                            result);
  StrmLockLeave(&el->Base.Obj.Lock);
}
SwMixerPort* PortOf(void* e) {
  auto* el = static_cast<Element*>(e);
  return el->Attached ? &el->Port : nullptr;
}
void ChannelGone(void* e) {
  auto* el = static_cast<Element*>(e);
  el->Channel = nullptr;
  // The channel's media took the mixer and the element's links with them.
  el->Attached = false;
  el->Port.Element = nullptr;
}
const SwProgressElementHooks kHooks = {Finished, PortOf, ChannelGone};

void Attach(Element* el) {
  if (el->Attached || !el->Channel) return;
  el->AsPort.Obj.Identity = {CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, el->Base.Obj.Handle};
  el->AsPort.Obj.TraceDesc = el->Base.Obj.TraceDesc;
  el->Port.Media = el->Channel->Media[SW_MEDIA_AUDIO];
  el->Port.Direction = SW_MIXER_PORT_TX;
  el->Port.Slot = STRM_LINK_SLOT_SECONDARY;
  SwMixerPortAttach(&el->Port, CDRI_E_MODE_TX, &el->AsPort);
  el->Attached = true;
  SwProgressElementPortChanged(el->Channel);
}
void Detach(Element* el) {
  if (!el->Attached) return;
  el->Attached = false;
  // The player's streams detach from the port first, while its element is still known.
  if (el->Channel) SwProgressElementPortChanged(el->Channel);
  SwMixerPortDetach(&el->Port);
}

// ---- slots ----

int Open(StrmPvdTrans* t) {
  Element* el = Of(t);
  KerMess* request = t->Request;
  const auto* cfg = static_cast<const CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG*>(
      request ? StrmReqFindConfig(&request, CDRI3_IE_MEDIA_PBX_PG_PLAYER_CONFIG) : nullptr);
  if (!cfg || KerIeHeader(const_cast<CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG*>(cfg))->Len < int32_t(sizeof *cfg)) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SUPPORTED, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, -1);
    StrmPvdTransPostStateReq(t);
    return 0;
  }
  if (!el->Channel && el->Context) el->Channel = SwProgressElementChannelCreate(el->Context, &kHooks, el);
  SwProgressChannel* pc = SwProgressChannelOf(el->Channel);
  if (!pc) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_NO_CHANNEL, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, -1);
    StrmPvdTransPostStateReq(t);
    return 0;
  }
  Attach(el);
  StrmDataPathTxActivate(&el->Base.Secondary);
  pc->Key = {cfg->ProgressId, decltype(pc->Key.LanguageId)(cfg->LanguageId)};
  SwProgressParseRequest(&pc->Player, el->Channel, pc->Key, request);
  return 1;
}

// An element enabled again after a stop takes its place in the mixer again.
int (*g_baseEnable)(StrmPvdTrans*) = nullptr;
int Enable(StrmPvdTrans* t) {
  Element* el = Of(t);
  if (!el->Attached && el->Channel) {
    Attach(el);
    StrmDataPathTxActivate(&el->Base.Secondary);
  }
  return g_baseEnable ? g_baseEnable(t) : 1;
}

int (*g_baseDisable)(StrmPvdTrans*) = nullptr;
int Stop(StrmPvdTrans* t) {
  Element* el = Of(t);
  StrmDataPathTxDeactivate(&el->Base.Secondary);
  Detach(el);
  return g_baseDisable ? g_baseDisable(t) : 1;
}

int (*g_baseClose)(StrmPvdTrans*) = nullptr;
int Close(StrmPvdTrans* t) {
  Element* el = Of(t);
  Detach(el);
  if (SwChannel* ch = el->Channel) {
    el->Channel = nullptr;
    SwProgressElementChannelForget(ch);
  }
  return g_baseClose ? g_baseClose(t) : 1;
}

// The stream object goes (the switch's end included): the channel must not name it any more.
int (*g_baseDestroyCheck)(StrmObj*) = nullptr;
int DestroyCheck(StrmObj* o) {
  auto* el = static_cast<Element*>(o->Owner);
  Detach(el);
  if (SwChannel* ch = el->Channel) {
    el->Channel = nullptr;
    SwProgressElementChannelForget(ch);
  }
  return g_baseDestroyCheck(o);
}

void Fill(void*) {
  MediaElementRelayClassOpsInit(&g_ops);
  g_baseDestroyCheck = g_ops.Obj.DestroyCheck;
  g_ops.Obj.DestroyCheck = DestroyCheck;
  g_ops.Trans.Open = Open;
  g_baseClose = g_ops.Trans.Close;
  g_ops.Trans.Close = Close;
  g_baseEnable = g_ops.Trans.Enable;
  g_ops.Trans.Enable = Enable;
  g_baseDisable = g_ops.Trans.Disable;
  g_ops.Trans.Disable = Stop;
}

const StrmSimpleProviderCallbacks kCallbacks = {nullptr, nullptr, SwProgressElementOpen};

}  // namespace

StrmPvdTrans* SwProgressElementOpen(StrmResource* r, KerMess** request, uint32_t*) {
  if (r->Type != CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER) return nullptr;
  MediaElementClassOnce(&g_ready, Fill, nullptr);
  // What the element sends and receives is traced as the player's.
  if (CDRI_S_TRACE_DESC* d = request ? StrmReqFindTraceDesc(request) : nullptr) {
    d->AttachMode = CDRI_E_MODE_RXTX;
    d->Ids[CDRI_E_TRACE_OBJECT_RX_MSG] = SW_TRANS_PLAYER;
    d->Ids[CDRI_E_TRACE_OBJECT_TX_MSG] = SW_TRANS_PLAYER;
  }
  auto* el = static_cast<Element*>(calloc(1, sizeof(Element)));
  if (!el) return nullptr;
  StrmPvdTransObjDesc desc;
  StrmObjDescInitForResource(&desc, el, &g_ops, r);
  if (request && *request) StrmObjDescNameFromRequest(&desc.Obj, request);
  // Served by the switch thread itself: the element works on the thread's channels.
  desc.Obj.Flags |= STRM_OBJ_F_FREE | STRM_OBJ_F_OWN_QUEUE;
  if (!StrmRelayPvdCreate(&el->Base, &desc)) {
    free(el);
    return nullptr;
  }
  el->Context = static_cast<SwContext*>(r->Provider->Registry->Owner);
  return &el->Base.Trans;
}

void SwProgressElementProviderStart(SwContext* c) {
  auto* sp = new (calloc(1, sizeof(StrmSimpleProvider))) StrmSimpleProvider();
  StrmSimpleProviderDesc d;
  StrmSimpleProviderDescInit(&d, &kCallbacks, &c->Registry, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER);
  d.Owner = c;
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmSimpleProviderInit(sp, &d);
  sp->Flags |= 1;  // the registry frees it at the thread's end
}
