// The generator channel class: a mixing audio medium with a MEDIA_AUDIO_GENERATOR as its port.
#include "zrlib/switch/sw/SwGeneratorClass.h"

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

// Asks for signed 16-bit mono at 8000 Hz with a period of 20 ms, so one period is 160 samples or
// 320 bytes. Returns 0 in each case.
int Build(StrmClient*, KerMess** slot) {
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  CDRI3_S_MEDIA_AUDIO_GEN_CONFIG* c = StrmReqBuildAudioGenerator(slot, &f);
  c->ClockMode = MEDIA_E_CLOCK_MODE_SYNC;
  c->Periodicity = 20;
  return 0;
}
// The owner is the generator that SwGeneratorInit handed to StrmClientDescInit. The port is
// attached here, not at start, because the mixer needs a client whose element is enabled.
int Enabled(StrmClient* c) {
  auto* g = static_cast<SwGenerator*>(c->Obj.Owner);
  SwMixerPortAttach(&g->Port, CDRI_E_MODE_RX, &g->Client);
  return 0;
}
StrmClientOps Ops() {
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.BuildRequest = Build;
  o.Enabled = Enabled;
  return o;
}
const StrmClientOps kOps = Ops();
const SwMediaOps kMixingMedium = {nullptr, SwMixerCreate};

SwChannelClass Make() {
  SwChannelClass c{};
  c.Init = SwGeneratorInit;
  c.Destroy = SwGeneratorDestroy;
  c.Allocate = SwGeneratorAllocate;
  return c;
}
const SwChannelClass kClass = Make();

}  // namespace

const SwChannelClass* SwGeneratorClass() {
  return &kClass;
}

// Compares the Init function, not the class pointer, so a class that copies these operations is
// recognised too. One that puts its own Init in front gets null.
SwGenerator* SwGeneratorOf(SwChannel* ch) {
  return ch && ch->Class && ch->Class->Init == SwGeneratorInit ? static_cast<SwGenerator*>(ch->ClassData)
                                                               : nullptr;
}

void SwGeneratorInit(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  SwChannelMedia* m = SwMediaCreate(ch, SW_MEDIA_AUDIO, &kMixingMedium);
  // The channel frees ClassData with free(); the generator owns a stream client, so it is a heap
  // object of its own, deleted by SwGeneratorDestroy.
  auto* g = new SwGenerator{};
  ch->ClassData = g;
  // The port is filled in before the client starts, because Enabled hands it to the mixer.
  g->Port.Media = m;
  g->Port.Direction = SW_MIXER_PORT_RX;
  StrmClientDesc d;
  StrmClientDescInit(&d, g, &kOps, ch->Context->PortPeer[SW_PORT_RM]);
  StrmClientDescSetNameFormat(&d, "GEN%d", ch->Id);
  StrmClientInit(&g->Client, &d);
  StrmClientStart(&g->Client);
}

void SwGeneratorDestroy(SwChannel* ch) {
  auto* g = static_cast<SwGenerator*>(ch->ClassData);
  // Cleared first, so the channel does not pass an object made with new to free(). The reset comes
  // before the delete because the client lives inside the generator.
  ch->ClassData = nullptr;
  if (!g) return;
  StrmClientReset(&g->Client);
  delete g;
}

// Needs the audio medium made by SwGeneratorInit. COMPLETE is set before SwMediaSetCapb, which
// goes on to SwChannelComplete.
void SwGeneratorAllocate(SwChannel* ch, void*) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  audio->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  SwMediaActivateStreams(audio);
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  SwMediaSetCapb(audio);
}
