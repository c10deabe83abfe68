// The fixture channel class of the switch's mixer and recorder tests, standing in for the endpoint
// channels of later work on an ENDPOINT port: the generator class (SwGeneratorClass.h: a mixing
// audio medium with a real MEDIA_AUDIO_GENERATOR as its mixer port) with SW messages naming a channel ask it
// for a probe of its medium (242), a recording (243, with the file description of the message) and the
// recording's stop (245); the recorder's reports go to the channel's owner as SW 244. Everything here
// runs on the switch thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwGeneratorClass.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwRecorder.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swtest {

// Each channel's recorder, once asked for (touched on the switch thread only); the generator is the
// generator class's.
std::map<SwChannel*, SwRecorder*> g_recorders;

void FixtureDestroy(SwChannel* ch) {
  auto it = g_recorders.find(ch);
  if (it != g_recorders.end()) {
    SwRecorderRelease(it->second);
    delete it->second;
    g_recorders.erase(it);
  }
  SwGeneratorDestroy(ch);
}

// What the probe message (SW 242 naming the channel) saw of the channel's audio medium.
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
// Ids the switch does not use (its SW ids end at 43).
constexpr uint16_t kProbe = 242;

// The recorder's reports: SW kRecorderReport with SW_IE_RESULT {0 started, 1 finished} and the result, to the
// channel's owner.
constexpr uint16_t kRecord = 243, kStopRecord = 245, kRecorderReport = 244;
void Report(SwRecorder* r, int32_t what, int32_t result) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kRecorderReport, 32);
  int32_t v[2] = {what, result};
  KerMessAddIe(&m, v, SW_IE_RESULT, sizeof v);
  KerMessSendFrom(m, r->Channel->Owner, r->Context->OwnHandle);
}
// A started recording hears the generators of the other members of its medium's mixer.
void RecorderStarted(SwRecorder* r) {
  SwMixer* mx = r->Port.Media->Mixer;
  for (SwChannelMedia* m : mx ? mx->Members : std::vector<SwChannelMedia*>{})
    if (SwGenerator* g = SwGeneratorOf(m->Channel); g && m->Channel != r->Channel)
      SwMixerStreamAttach(&g->Port, &r->Port);
  Report(r, 0, 0);
}
const SwRecorderOps kRecorderOps = {RecorderStarted,
                                    [](SwRecorder* r, int32_t result) { Report(r, 1, result); }};
std::atomic<int> g_startAnswers{0}, g_startRefused{0};

void FixtureMessage(SwChannel* ch, KerMess* m) {
  if (m->Id == kRecord) {
    SwRecorder*& rec = g_recorders[ch];
    if (!rec) {
      rec = new SwRecorder{};
      SwRecorderInit(rec, &kRecorderOps, ch);
    }
    if (!SwRecorderStart(rec, m, true)) ++g_startRefused;
    ++g_startAnswers;
    return;
  }
  if (m->Id == kStopRecord) {
    auto it = g_recorders.find(ch);
    if (it != g_recorders.end()) SwRecorderStop(it->second);
    return;
  }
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
  SwGenerator* g = SwGeneratorOf(ch);
  for (SwMixerPort* p : audio->MixerPorts) s.portLinked = s.portLinked || (g && p == &g->Port);
  {
    std::lock_guard<std::mutex> l(g_seenLock);
    g_seen[ch->Id] = s;
  }
  ++g_probes;
}

SwChannelClass FixtureClass() {
  SwChannelClass c{};
  c.Init = SwGeneratorInit;
  c.Destroy = FixtureDestroy;
  c.Allocate = SwGeneratorAllocate;
  c.Message = FixtureMessage;
  return c;
}
const SwChannelClass kFixture = FixtureClass();

}  // namespace swtest
