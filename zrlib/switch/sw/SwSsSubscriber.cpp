// The supplementary-services subscriber channel class.
#include "zrlib/switch/sw/SwSsSubscriber.h"

#include <cstddef>

#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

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
  delete s;
}

void Allocate(SwChannel* ch, void* info) {
  void* select = info ? KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO) : nullptr;
  if (select && uint32_t(KerIeHeader(select)->Len) >= 4 + sizeof(int32_t))
    Of(ch)->AttachMode = static_cast<SW_S_CHANNEL_SELECT_INFO*>(select)->Spec[0];
  SwChannelAllocConf(ch, 0);
}

// Without a bridge a new attach mode changes nothing.
void Check(SwChannel* ch, void*) {
  SwChannelCheckConf(ch, 0);
}

void Message(SwChannel* ch, KerMess* m) {
  SwRecorder* r = &Of(ch)->Recorder;
  if (m->Id == KER_MESS_ENUM_SW_CHANNEL_START_RECORD_REQ) {
    // A second start while one runs is not answered twice: the running recording goes on.
    SwRecorderStart(r, m, false);
  } else if (m->Id == KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_REQ) {
    SwRecorderStop(r);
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

}  // namespace

const SwChannelClass* SwSsSubscriberClass() {
  return &kClass;
}

SwSsSubscriber* SwSsSubscriberOf(SwChannel* ch) {
  return ch && ch->Class == &kClass ? Of(ch) : nullptr;
}

const SwChannelClass* SwSsChooseClass(const SW_S_CHANNEL_SELECT_INFO* select) {
  // The bridge id follows the attach mode in the SS part of the select info.
  const uint32_t need = 4 + offsetof(SW_S_CHANNEL_SELECT_SS, CnfBridgeId) + sizeof(int32_t);
  if (!select || uint32_t(KerIeHeader(const_cast<SW_S_CHANNEL_SELECT_INFO*>(select))->Len) < need)
    return nullptr;
  const auto* ss = reinterpret_cast<const SW_S_CHANNEL_SELECT_SS*>(select->Spec);
  return ss->CnfBridgeId == -1 ? &kClass : nullptr;
}
