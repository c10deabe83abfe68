// The PBX access point element: see MediaPbxApElement.h.
#include "zrlib/media/pbx/MediaPbxApElement.h"

#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/gen/MediaGenTypes.h"

namespace {

const MEDIA_S_FORMAT* AnnouncedFormat(KerMess* activation) {
  void* props = KerMessFindIe(activation, CDRI3_IE_MEDIA_STREAM_PROPS);
  return props ? static_cast<const MEDIA_S_FORMAT*>(
                     StrmIeFindChildSized(props, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)))
               : nullptr;
}

struct ApElement : StrmRelayPvdObj {
  MediaPbxAp* Ap;
};

ApElement* ElementOf(StrmObj* o) { return static_cast<ApElement*>(static_cast<StrmRelayObj*>(StrmDualOfObj(o))); }
ApElement* ElementOf(StrmDataPath* p) { return static_cast<ApElement*>(StrmRelayOf(p)); }

MediaElementDualClassOps g_ops;
MediaElementDualClassOps g_relay;  // the relay's own slots, called by the overrides
std::atomic<uint32_t> g_ready{0};

// ---- what leaves the core ----

void Report(void* context, uint64_t user, const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char* data, uint32_t len) {
  auto* e = static_cast<ApElement*>(context);
  if (user == 0) return;
  KerMessSendFrom(MediaApReportMess(cmd, data, len), KER_T_HANDLE(user), e->Trans.Identity.Handle);
}

// A telephone event towards the line, in order with the audio queued for it.
void LineEvent(void* context, const MEDIA_S_PBX_EVENT* event) {
  auto* e = static_cast<ApElement*>(context);
  KerMess* m = StrmDataMessAlloc(64);
  KerMessAddIe(&m, event, MEDIA_IE_PBX_EVENT, sizeof *event);
  StrmDataQueuePush(&e->PrimaryInput, m);
  StrmDataPathRxCredit(&e->Secondary, 0);
}

// ---- data ----

// Line-side input: the detectors see it, then it goes on towards the switching side.
int SecondaryTxData(StrmDataPath* p, KerMess* m) {
  MediaApLineMess(ElementOf(p)->Ap, m);
  return g_relay.Secondary.TxData(p, m);
}

// Switching-side input: the running generator writes over its audio (on a copy of its own when
// someone else holds the message too); an event held back while digits are generated stays here.
int PrimaryTxData(StrmDataPath* p, KerMess* m) {
  MediaPbxAp* ap = ElementOf(p)->Ap;
  const bool writes = ap->RunningGenerator && StrmDataCount(m) > 0;
  KerMess* own = writes && m->RefCount.load() > 1 ? KerMessCopy(m) : nullptr;
  KerMess* msg = own ? own : m;
  if (own) StrmDataCountSet(own, StrmDataCount(m));
  int rc = 0;
  if (!MediaApPbxMess(ap, msg)) rc = g_relay.Primary.TxData(p, msg);
  if (own) KerMessRelease(own);
  return rc;
}

// ---- activations ----

// A sender of another format than the access point's is not taken (the other side stays inactive,
// so no audio is read in the wrong format); the user and the log learn why, for without a word the
// call would only fall silent.
bool Refused(StrmDataPath* p, KerMess* m, const char* side) {
  ApElement* e = ElementOf(p);
  const MEDIA_S_AUDIO_FORMAT& own = e->Ap->Format;
  int32_t code = MediaApFormatMismatch(own, m);
  if (!code) return false;
  const MEDIA_S_FORMAT* f = AnnouncedFormat(m);
  KerLogText(1,
             "PBX access point %llx: the %s side's sender announces sample format %d, layout %d, "
             "%d Hz; it was set for %d, %d, %d Hz: not taken (result %d)\n",
             static_cast<unsigned long long>(e->Trans.Identity.Handle), side, int(f->Spec.SampleFormat),
             int(f->Spec.ChannelLayout), int(f->Spec.SampleRate), int(own.SampleFormat),
             int(own.ChannelLayout), int(own.SampleRate), int(code));
  StrmPvdTransReportError(&e->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_PBX_AP, code);
  return true;
}

int PrimaryTxPeerActivate(StrmDataPath* p, KerMess* m) {
  if (Refused(p, m, "switching")) return 0;
  return g_relay.Primary.TxPeerActivate(p, m);
}

int SecondaryTxPeerActivate(StrmDataPath* p, KerMess* m) {
  if (Refused(p, m, "line")) return 0;
  return g_relay.Secondary.TxPeerActivate(p, m);
}

// The line side went: the detectors forget what they were hearing.
int SecondaryTxInactive(StrmDataPath* p) {
  MediaApLineInactive(ElementOf(p)->Ap);
  return g_relay.Secondary.TxInactive ? g_relay.Secondary.TxInactive(p) : 0;
}

// ---- control ----

int Control(StrmPvdTrans* t, KerMess* m) {
  MediaApControl(ElementOf(t->Object)->Ap, m);
  return 0;
}

int Destroy(StrmObj* o) {
  ApElement* e = ElementOf(o);
  if (e->Ap) {
    MediaApDestroy(e->Ap);
    delete e->Ap;
    e->Ap = nullptr;
  }
  return g_relay.Obj.DestroyCheck(o);
}

void FillOps(void*) {
  MediaElementRelayClassOpsInit(&g_relay);
  g_ops = g_relay;
  g_ops.Obj.DestroyCheck = Destroy;
  g_ops.Trans.Control = Control;
  g_ops.Primary.TxData = PrimaryTxData;
  g_ops.Secondary.TxData = SecondaryTxData;
  g_ops.Primary.TxPeerActivate = PrimaryTxPeerActivate;
  g_ops.Secondary.TxPeerActivate = SecondaryTxPeerActivate;
  g_ops.Secondary.TxInactive = SecondaryTxInactive;
}

}  // namespace

bool MediaApFormatMatches(const MEDIA_S_AUDIO_FORMAT& format, KerMess* activation) {
  return MediaApFormatMismatch(format, activation) == 0;
}

int32_t MediaApFormatMismatch(const MEDIA_S_AUDIO_FORMAT& format, KerMess* activation) {
  enum : int32_t { kUnsupportedChannelLayout = 4, kUnsupportedSampleRate = 5, kUnsupportedSampleFormat = 6 };
  const MEDIA_S_FORMAT* f = AnnouncedFormat(activation);
  if (!f) return 0;
  if (f->Type != MEDIA_E_TYPE_AUDIO || f->Spec.SampleFormat != format.SampleFormat)
    return kUnsupportedSampleFormat;
  if (f->Spec.ChannelLayout != format.ChannelLayout) return kUnsupportedChannelLayout;
  if (f->Spec.SampleRate != format.SampleRate) return kUnsupportedSampleRate;
  return 0;
}

StrmPvdTrans* MediaApCreate(StrmResource* r, KerMess** request, uint32_t* resultId) {
  const int32_t type = CDRI_E_TYPE_MEDIA_PBX_AP;
  void* ie = StrmReqFindConfig(request, CDRI3_IE_MEDIA_PBX_AP_CONFIG);
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_PBX_AP_CONFIG)))
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  const auto* config = static_cast<const CDRI3_S_MEDIA_PBX_AP_CONFIG*>(ie);
  // The core refuses a rate the analysis cannot run at.
  auto* ap = new MediaPbxAp;
  const MediaApHost none{};
  MediaApInit(ap, &none);
  if (!MediaApOpen(ap, config)) {
    MediaApDestroy(ap);
    delete ap;
    return MediaElementRefuse(resultId, type, CDRI3_E_RESULT_CONFIG_INVALID);
  }
  MediaElementClassOnce(&g_ready, FillOps, nullptr);
  StrmRelayPvdObj* o = StrmRelayPvdObjCreate(sizeof(ApElement), r, request, &g_ops);
  if (!o) {
    MediaApDestroy(ap);
    delete ap;
    return nullptr;
  }
  auto* e = static_cast<ApElement*>(o);
  const MediaApHost host{e, Report, LineEvent};
  ap->Host = host;
  e->Ap = ap;
  return &o->Trans;
}
