// The fixture channel class of the switch's mixer and recorder tests, standing in for the endpoint
// channels of later work on an ENDPOINT port: its audio medium mixes (SwMixerCreate) and offers a
// real MEDIA_AUDIO_GENERATOR (1000 Hz, paced) as its mixer port; SW messages naming a channel ask it
// for a probe of its medium (42), a recording (43, with the file description of the message) and the
// recording's stop (45); the recorder's reports go to the channel's owner as SW 44. Everything here
// runs on the switch thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwRecorder.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swtest {

// Each channel's generator and, once asked for, its recorder (touched on the switch thread only).
struct Generator {
  SwMixerPort Port{};
  StrmClient Client{};
  SwRecorder* Recorder = nullptr;
};
std::map<SwChannel*, Generator*> g_generators;

int GenBuild(StrmClient*, KerMess** slot) {
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  CDRI3_S_MEDIA_AUDIO_GEN_CONFIG* c = StrmReqBuildAudioGenerator(slot, &f);
  c->ClockMode = MEDIA_E_CLOCK_MODE_SYNC;
  c->Periodicity = 20;
  return 0;
}
int GenEnabled(StrmClient* c) {
  auto* g = static_cast<Generator*>(c->Obj.Owner);
  SwMixerPortAttach(&g->Port, CDRI_E_MODE_RX, &g->Client);
  return 0;
}
StrmClientOps GenOps() {
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.BuildRequest = GenBuild;
  o.Enabled = GenEnabled;
  return o;
}
const StrmClientOps kGenOps = GenOps();
const SwMediaOps kMixingMedium = {nullptr, SwMixerCreate};

void FixtureInit(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  SwChannelMedia* m = SwMediaCreate(ch, SW_MEDIA_AUDIO, &kMixingMedium);
  auto* g = new Generator{};
  g->Port.Media = m;
  g->Port.Direction = SW_MIXER_PORT_RX;
  StrmClientDesc d;
  StrmClientDescInit(&d, g, &kGenOps, ch->Context->PortPeer[SW_PORT_RM]);
  StrmClientDescSetNameFormat(&d, "GEN%d", ch->Id);
  StrmClientInit(&g->Client, &d);
  StrmClientStart(&g->Client);
  g_generators[ch] = g;
}
void FixtureDestroy(SwChannel* ch) {
  Generator* g = g_generators[ch];
  g_generators.erase(ch);
  if (g->Recorder) {
    SwRecorderRelease(g->Recorder);
    delete g->Recorder;
  }
  StrmClientReset(&g->Client);
  delete g;
}
void FixtureAllocate(SwChannel* ch, void*) {
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  audio->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  SwMediaActivateStreams(audio);
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  SwMediaSetCapb(audio);
}

// What the probe message (SW 42 naming the channel) saw of the channel's audio medium.
struct Seen {
  int32_t mixer = -1;  // the mixer's number, -1: none
  std::string name;
  uint32_t flags = 0;
  int32_t result = 0;
  uint32_t users = 0;
  int32_t members = 0;
  bool enabled = false;
  bool portLinked = false;  // its generator is one of the medium's mixer ports
};
std::mutex g_seenLock;
std::map<int32_t, Seen> g_seen;
std::atomic<int> g_probes{0};
constexpr uint16_t kProbe = 42;

// The recorder's reports: SW 44 with SW_IE_RESULT {0 started, 1 finished} and the result, to the
// channel's owner.
constexpr uint16_t kRecord = 43, kStopRecord = 45, kRecorderReport = 44;
void Report(SwRecorder* r, int32_t what, int32_t result) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kRecorderReport, 32);
  int32_t v[2] = {what, result};
  KerMessAddIe(&m, v, SW_IE_RESULT, sizeof v);
  KerMessSendFrom(m, r->Channel->Owner, r->Context->OwnHandle);
}
// A started recording hears the generators of the other members of its medium's mixer.
void RecorderStarted(SwRecorder* r) {
  for (auto& [ch, g] : g_generators) {
    SwMixer* mx = g->Port.Media->Mixer;
    if (ch != r->Channel && mx && mx == r->Port.Media->Mixer) SwMixerStreamAttach(&g->Port, &r->Port);
  }
  Report(r, 0, 0);
}
const SwRecorderOps kRecorderOps = {RecorderStarted,
                                    [](SwRecorder* r, int32_t result) { Report(r, 1, result); }};
std::atomic<int> g_startAnswers{0}, g_startRefused{0};

void FixtureMessage(SwChannel* ch, KerMess* m) {
  Generator* rg = g_generators[ch];
  if (m->Id == kRecord) {
    if (!rg->Recorder) {
      rg->Recorder = new SwRecorder{};
      SwRecorderInit(rg->Recorder, &kRecorderOps, ch);
    }
    if (!SwRecorderStart(rg->Recorder, m, true)) ++g_startRefused;
    ++g_startAnswers;
    return;
  }
  if (m->Id == kStopRecord && rg->Recorder) SwRecorderStop(rg->Recorder);
  if (m->Id != kProbe) return;
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  Seen s;
  if (SwMixer* mx = audio->Mixer) {
    s.mixer = mx->Number;
    s.name = mx->Client.Name;
    s.users = mx->Users;
    s.members = mx->MemberCount;
    s.enabled = (mx->Client.Flags & STRM_CL_PVD_ENABLE) != 0;
  }
  s.flags = audio->Flags;
  s.result = audio->Result;
  Generator* g = g_generators[ch];
  for (SwMixerPort* p : audio->MixerPorts) s.portLinked = s.portLinked || p == &g->Port;
  {
    std::lock_guard<std::mutex> l(g_seenLock);
    g_seen[ch->Id] = s;
  }
  ++g_probes;
}

SwChannelClass FixtureClass() {
  SwChannelClass c{};
  c.Init = FixtureInit;
  c.Destroy = FixtureDestroy;
  c.Allocate = FixtureAllocate;
  c.Message = FixtureMessage;
  return c;
}
const SwChannelClass kFixture = FixtureClass();

}  // namespace swtest
