// The supplementary-services subscriber channel class.
#include "zrlib/switch/sw/SwSsSubscriber.h"

#include <algorithm>
#include <cstddef>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/media/avmatrix/MediaAvMatrixTypes.h"
#include "zrlib/switch/sw/SwConfBridge.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

constexpr int32_t kAttachUp = 1, kAttachDn = 2;  // MEDIA_B_STREAM_MASK

SwSsSubscriber* Of(SwChannel* ch) {
  return static_cast<SwSsSubscriber*>(ch->ClassData);
}

void Send(SwChannel* ch, KerMess* m) {
  KerMessSendFrom(m, ch->Owner, ch->Context->OwnHandle);
}

void AddProps(KerMess** m, const SwRecorder* r) {
  KerMessAddIe(m, &r->FileProps, FS_IE_FILE_PROPS, sizeof r->FileProps);
}

void Started(SwRecorder* r) {
  KerMess* m =
      SwChannelCrMsgCreate(r->Channel, KER_MESS_ENUM_SW_CHANNEL_START_RECORD_CONF, r->Channel->Cr, 32);
  AddProps(&m, r);
  Send(r->Channel, m);
}
void Finished(SwRecorder* r, int32_t result) {
  KerMess* m = SwChannelCrMsgCreate(r->Channel, KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_IND, r->Channel->Cr, 48);
  KerMessAddIe(&m, &result, SW_IE_RESULT, 4);
  if (result == 0) AddProps(&m, r);
  Send(r->Channel, m);
}
const SwRecorderOps kRecorderOps = {Started, Finished};

// A connection of a stream in a bridge came or went: the bus follows.
void ConnectionChanged(SwChannelStream* s, SwChannelStream*) {
  SwSsSubscriberSyncConference(s->Channel);
}
const SwStreamOps kBridgeStream = {
    SwStreamConnected, SwStreamDisconnected, ConnectionChanged, ConnectionChanged, nullptr, nullptr};

void Init(SwChannel* ch) {
  // The channel frees ClassData with free(); the recorder owns stream clients, so the subscriber
  // is a heap object of its own, deleted by Destroy.
  auto* s = new SwSsSubscriber{};
  ch->ClassData = s;
  s->AttachMode = 0;
  ch->Own = {ch->Id, ch->Id};
  SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr);
  SwRecorderInit(&s->Recorder, &kRecorderOps, ch);
}

void Destroy(SwChannel* ch) {
  SwSsSubscriber* s = Of(ch);
  if (!s) return;
  const SwExtension* ext = SwThreadExtension();
  if (s->Player && ext && ext->ChannelDestroy) ext->ChannelDestroy(ch);
  ch->ClassData = nullptr;
  SwRecorderRelease(&s->Recorder);
  if (SwConfBridge* b = s->Bridge) {
    s->Bridge = nullptr;
    b->Subscribers.erase(std::remove(b->Subscribers.begin(), b->Subscribers.end(), ch), b->Subscribers.end());
    SwChannelRelease(b->Channel);
  }
  delete s;
}

int32_t SelectedAttachMode(void* info, int32_t current) {
  void* select = info ? KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO) : nullptr;
  if (select && uint32_t(KerIeHeader(select)->Len) >= 4 + sizeof(int32_t))
    return static_cast<SW_S_CHANNEL_SELECT_INFO*>(select)->Spec[0];
  return current;
}

// The bridge a select info names (chosen by SwSsChooseClass), or null for CnfBridgeId -1.
SwConfBridge* NamedBridge(SwContext* c, void* info) {
  void* select = info ? KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO) : nullptr;
  const uint32_t need = 4 + offsetof(SW_S_CHANNEL_SELECT_SS, CnfBridgeId) + sizeof(int32_t);
  if (!select || uint32_t(KerIeHeader(select)->Len) < need) return nullptr;
  const auto* ss = reinterpret_cast<const SW_S_CHANNEL_SELECT_SS*>(static_cast<SW_S_CHANNEL_SELECT_INFO*>(select)->Spec);
  return ss->CnfBridgeId == -1 ? nullptr : SwConfBridgeFind(c, ss->CnfBridgeId);
}

void Allocate(SwChannel* ch, void* info) {
  SwSsSubscriber* s = Of(ch);
  s->AttachMode = SelectedAttachMode(info, s->AttachMode);
  if (SwConfBridge* b = NamedBridge(ch->Context, info)) {
    SwChannelMedia* m = ch->Media[SW_MEDIA_AUDIO];
    m->Up.Ops = m->Dn.Ops = &kBridgeStream;
    // MoveSubscriber takes a reference and joins the mixer; from no bridge there is none to give back.
    SwConfBridgeMoveSubscriber(b, ch);
    // A member's streams run while it is in the bridge: its connections connect as they come.
    SwMediaActivateStreams(m);
  }
  SwChannelAllocConf(ch, 0);
}

// In a bridge a new attach mode changes which directions of the connected legs are on the bus.
void Check(SwChannel* ch, void* info) {
  SwSsSubscriber* s = Of(ch);
  int32_t mode = SelectedAttachMode(info, s->AttachMode);
  if (s->Bridge && mode != s->AttachMode) {
    s->AttachMode = mode;
    SwSsSubscriberSyncConference(ch);
  }
  s->AttachMode = mode;
  SwChannelCheckConf(ch, 0);
}

void Message(SwChannel* ch, KerMess* m) {
  SwSsSubscriber* s = Of(ch);
  SwRecorder* r = &s->Recorder;
  if (m->Id == KER_MESS_ENUM_SW_CHANNEL_START_RECORD_REQ) {
    // A bridge records nothing of one subscriber. A second start while one runs is not answered
    // twice: the running recording goes on.
    if (!s->Bridge) SwRecorderStart(r, m, false);
  } else if (m->Id == KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_REQ) {
    if (!s->Bridge) SwRecorderStop(r);
  } else if (m->Id == KER_MESS_ENUM_SW_CHANNEL_START_PLAY_REQ || m->Id == KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_REQ) {
    const SwExtension* ext = SwThreadExtension();
    if (ext && ext->ChannelMessage) ext->ChannelMessage(ch, m);
  }
}

SwChannelClass Make() {
  SwChannelClass c{};
  c.Init = Init;
  c.Destroy = Destroy;
  c.Free = SwChannelMediaFree;
  c.Suspend = SwChannelSuspendConf;
  c.Resume = [](SwChannel* ch) { SwChannelResumeConf(ch, 0); };
  c.Allocate = Allocate;
  c.Check = Check;
  c.Message = Message;
  return c;
}
const SwChannelClass kClass = Make();

bool SameAttachment(const SwConfAttachment& a, const SwConfAttachment& b) {
  return a.Element == b.Element && a.Direction == b.Direction && a.Epoch == b.Epoch;
}

// The leg sides the subscriber's connections ask for on the bus now.
std::vector<SwConfAttachment> Wanted(SwSsSubscriber* s, SwChannel* ch) {
  std::vector<SwConfAttachment> want;
  SwChannelMedia* m = ch->Media[SW_MEDIA_AUDIO];
  SwMixer* mx = s->Bridge ? s->Bridge->Mixer : nullptr;
  if (!m || !mx || !(ch->Flags & SW2_CHANNEL_FLAG_VALID)) return want;
  for (SwChannelStream* own : {&m->Up, &m->Dn}) {
    for (SwConEnd* e : own->Cons) {
      if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
      SwChannelStream* far = e == &e->Con->Up ? e->Con->Dn.Stream : e->Con->Up.Stream;
      if (!far || far->Channel->Type != SW_E_CHANNEL_TYPE_SDP) continue;
      // A far DN stream (the leg listens) needs attach mode DN, a far UP stream (it talks) UP.
      if (!(s->AttachMode & (far->Direction == SW_STREAM_DN ? kAttachDn : kAttachUp))) continue;
      SwMixerPort* p = far->Ops && far->Ops->Element ? far->Ops->Element(far) : nullptr;
      if (!p || !p->Element || !p->Element->Obj.Identity.Handle) continue;
      if (p->Media->Mixer != mx || !(p->Media->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY)) continue;
      SwConfAttachment a{p->Element->Obj.Identity.Handle, own->Direction, s->Bridge->Epoch};
      if (std::none_of(want.begin(), want.end(), [&](const SwConfAttachment& w) { return SameAttachment(w, a); }))
        want.push_back(a);
    }
  }
  return want;
}

void Control(SwMixer* mx, int32_t op, const SwConfAttachment& a) {
  if (op == CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH_CNF) {
    // The bus format for the leg's endpoint: an element that announces none (an SDP leg's processing
    // element) would otherwise have no format on the bus and hear nothing.
    MEDIA_S_FORMAT f{MEDIA_E_TYPE_AUDIO,
                     {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, int32_t(mx->SampleRate)}};
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 64);
    m->TraceId = StrmObjCtrlTraceId(&mx->Client.Obj);
    KerMessAddIe(&m, &f, CDRI3_IE_MEDIA_AV_MATRIX_EP_CTRL, sizeof f);
    KerMessAddThreadHandleIe(&m, a.Element);
    StrmClientSendToProvider(&mx->Client, m);
  }
  CDRI3_S_MEDIA_AV_MATRIX_CTRL ctrl{op, 0};
  // Seen from the bus: the leg's talking side is the first handle, its listening side the second.
  KER_T_HANDLE talker = a.Direction == SW_STREAM_DN ? a.Element : 0;
  KER_T_HANDLE listener = a.Direction == SW_STREAM_UP ? a.Element : 0;
  StrmClientSendAvMatrixCtrl(&mx->Client, &ctrl, talker, listener);
}

}  // namespace

const SwChannelClass* SwSsSubscriberClass() {
  return &kClass;
}

SwSsSubscriber* SwSsSubscriberOf(SwChannel* ch) {
  return ch && ch->Class == &kClass ? Of(ch) : nullptr;
}

const SwChannelClass* SwSsChooseClass(SwContext* c, const SW_S_CHANNEL_SELECT_INFO* select) {
  // The bridge id follows the attach mode in the SS part of the select info.
  const uint32_t need = 4 + offsetof(SW_S_CHANNEL_SELECT_SS, CnfBridgeId) + sizeof(int32_t);
  if (!select || uint32_t(KerIeHeader(const_cast<SW_S_CHANNEL_SELECT_INFO*>(select))->Len) < need)
    return nullptr;
  const auto* ss = reinterpret_cast<const SW_S_CHANNEL_SELECT_SS*>(select->Spec);
  if (ss->CnfBridgeId == -1) return &kClass;
  return SwConfBridgeFind(c, ss->CnfBridgeId) ? &kClass : nullptr;
}

void SwSsSubscriberSyncConference(SwChannel* sub) {
  SwSsSubscriber* s = SwSsSubscriberOf(sub);
  if (!s) return;
  std::vector<SwConfAttachment> want = Wanted(s, sub);
  SwMixer* mx = s->Bridge ? s->Bridge->Mixer : nullptr;
  auto in = [](const std::vector<SwConfAttachment>& v, const SwConfAttachment& a) {
    return std::any_of(v.begin(), v.end(), [&](const SwConfAttachment& x) { return SameAttachment(x, a); });
  };
  // Sides of an earlier matrix went with its links; only the current one's are taken off.
  for (const SwConfAttachment& a : s->Attached)
    if (mx && a.Epoch == s->Bridge->Epoch && !in(want, a))
      Control(mx, CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH_CNF, a);
  for (const SwConfAttachment& a : want)
    if (!in(s->Attached, a)) Control(mx, CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH_CNF, a);
  s->Attached = std::move(want);
}
