// Progress channels: the channel class, its play streams and group timers, and the switch thread's
// progress requests.
#include "zrlib/switch/progress/SwProgressChannel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/switch/progress/SwProgressElement.h"
#include "zrlib/switch/progress/SwPrompt.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwSsSubscriber.h"

namespace {

// What the extension keeps per switch thread.
struct ExtData {
  SwTonePatterns Tones;
  // The database side sends the tones asynchronously after the switch subscribed, and a parse
  // answer can come first: until the first tone load the answers wait here (one reference each, in
  // the order they came), so that a program's tones are known when its streams are built.
  bool TonesLoaded = false;
  std::vector<KerMess*> ParsesWaitingForTones;
};
ExtData* Ext(SwContext* c) {
  if (!c->ExtensionData) c->ExtensionData = new ExtData{};
  return static_cast<ExtData*>(c->ExtensionData);
}

SwProgressChannel* Pc(SwProgressPlayer* p) {
  return static_cast<SwProgressChannel*>(p->Owner);
}

// ---- play streams ----

// The stream of an action that plays (its HostData).
struct Play {
  SwProgressAction* Action;
  SwProgressChannel* Pc;
  SwMixerPort Port{};
  StrmClient Client{};
  bool Opened = false, Playing = false;
  bool Preparing = false;  // inside HostPrepare: an opening there is its answer
  bool Released = false;   // its action is gone; the client's destroy frees it
  bool ClientGone = false;  // the kernel destroyed the client first (its thread ends)
  bool Failed = false;      // its stream could not be opened or failed
  std::vector<SwMixerPort*> Far;  // the peers' ports it is attached to in the matrix
};
Play* PlayOf(SwProgressAction* a) {
  return static_cast<Play*>(a->HostData);
}

// The silence of a pause: one word of kind 2 (silence for so many ms), then the pattern's end.
constexpr uint32_t kSilenceMs = 2u << 16;

int Build(StrmClient* c, KerMess** slot) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  SwProgressAction* a = s->Action;
  if (a->Action == SW_E_PROGRESS_ACTION_PLAY_SOUND && a->PlaySource == SW_E_PROGRESS_SOURCE_FILE) {
    if (a->Cmd.FileId != -1) {
      StrmReqBuildFsFileReadById(slot, a->Cmd.FileId);
    } else {
      const char* name = a->FileName.empty() ? "" : a->FileName.data();
      StrmReqBuildFsFileReadFromStorage(slot, a->Cmd.StorageId, name, 0);
    }
    return 0;
  }
  std::vector<uint32_t> words;
  if (a->Action == SW_E_PROGRESS_ACTION_PAUSE) {
    words.push_back(kSilenceMs | std::min<uint32_t>(a->PauseMs, 0xffffu));
  } else if (const std::vector<uint32_t>* t = SwTonePatternFind(&Ext(s->Pc->Channel->Context)->Tones, a->Cmd.Tone)) {
    words = *t;
  }
  // A tone key without pattern plays nothing: the empty pattern ends at once.
  // Unclocked: the player makes its samples as the mixer takes them, so its steps and the tone's
  // cadence are counted in what the leg hears. A player of its own clock ran a step by the time
  // that passed on it, while the mixer read at its own pace: a mixer tick that came late read past
  // what the player had made, the mixer filled the gap with silence, and the leg heard a tone cut
  // in two (a 200 ms tone as 100 ms, a 100 ms gap and 110 ms).
  StrmReqBuildToneGen(slot, words.data(), uint32_t(words.size()));
  return 0;
}

// The far end's port of each connection of the player's medium (the peer's element), or null.
std::vector<SwMixerPort*> PeerPorts(SwProgressChannel* pc) {
  std::vector<SwMixerPort*> ports;
  SwChannelMedia* m = pc->Channel->Media[SW_MEDIA_AUDIO];
  if (!m) return ports;
  // Only the connections the switch connected: one beyond the active limit, or whose far medium
  // does not agree, hears nothing.
  for (SwConEnd* e : m->Up.Cons) {
    if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
    SwChannelStream* far = e->Con->Dn.Stream;
    if (!far || !far->Ops || !far->Ops->Element) continue;
    if (SwMixerPort* p = far->Ops->Element(far)) ports.push_back(p);
  }
  return ports;
}

// Attaches a playing stream to the peers it does not reach yet and detaches it from those gone.
void SyncPeers(Play* s) {
  std::vector<SwMixerPort*> now = s->Playing && s->Port.Element ? PeerPorts(s->Pc) : std::vector<SwMixerPort*>{};
  for (auto it = s->Far.begin(); it != s->Far.end();) {
    if (std::find(now.begin(), now.end(), *it) == now.end()) {
      SwMixerStreamDetach(&s->Port, *it);
      it = s->Far.erase(it);
    } else {
      ++it;
    }
  }
  // Above the call's own streams (100): a sink hears only its highest, and a leg connected to its
  // partner would otherwise never read the tone (it stays silent and its pause never ends).
  for (SwMixerPort* p : now)
    if (std::find(s->Far.begin(), s->Far.end(), p) == s->Far.end() &&
        SwMixerStreamAttachWith(&s->Port, p, SW_PROGRESS_CONNECT_PRIORITY))
      s->Far.push_back(p);
}

void Unplug(Play* s) {
  // A channel that goes has lost its media (and their mixer) before its class is told.
  if (!s->Pc->Channel->Media[SW_MEDIA_AUDIO]) {
    s->Far.clear();
    s->Port.Element = nullptr;
    return;
  }
  for (SwMixerPort* p : s->Far) SwMixerStreamDetach(&s->Port, p);
  s->Far.clear();
  SwMixerPortDetach(&s->Port);
}

int Opened(StrmClient* c) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  if (s->Released || s->Opened) return 0;
  s->Opened = true;
  if (!s->Preparing) SwProgressActionPrepared(s->Action);
  return 0;
}
int Enabled(StrmClient* c) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  if (s->Released || !s->Playing) return 0;
  SwMixerPortAttach(&s->Port, CDRI_E_MODE_RX, &s->Client);
  SyncPeers(s);
  return 0;
}
int Error(StrmClient* c) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  if (s->Released) return 0;
  s->Failed = true;
  Unplug(s);
  SwProgressActionFailed(s->Action);
  return 0;
}
// The played item ran out: every sink had it (RX_EMPTY comes once the matrix read it to the end).
int Control(StrmClient* c, KerMess* m) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  if (s->Released || !KerMessFindIe(m, CDRI3_IE_PVD_TRANS_RX_EMPTY)) return 0;
  SwProgressAction* a = s->Action;
  if (!s->Playing || a->Group->Current != a) return 0;
  SwProgressActionEnded(a);
  return 0;
}
// The kernel's destroy of a released client, on a later turn: the end of a program often comes
// from inside one of its stream's own callbacks.
int Destroyed(StrmClient* c) {
  auto* s = static_cast<Play*>(c->Obj.Owner);
  if (s->Released)
    delete s;
  else
    s->ClientGone = true;  // the action still holds it and frees it when it goes
  return 0;
}
StrmClientOps MakeOps() {
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.Destroy = Destroyed;
  o.BuildRequest = Build;
  o.Opened = Opened;
  o.Enabled = Enabled;
  o.Error = Error;
  o.Control = Control;
  return o;
}
const StrmClientOps kPlayOps = MakeOps();

bool Plays(const SwProgressAction* a) {
  return a->Action == SW_E_PROGRESS_ACTION_PAUSE ||
         (a->Action == SW_E_PROGRESS_ACTION_PLAY_SOUND &&
          (a->PlaySource == SW_E_PROGRESS_SOURCE_TONE || a->PlaySource == SW_E_PROGRESS_SOURCE_FILE));
}

void HostRelease(SwProgressAction* a);

int HostPrepare(SwProgressAction* a) {
  if (!Plays(a)) return 0;
  // An action asked again while its stream is still opening (it stands in for a failed step)
  // keeps that stream; one whose stream failed gets a new one.
  if (Play* held = PlayOf(a)) {
    if (!held->Failed && !held->ClientGone) return held->Opened ? 1 : 2;
    HostRelease(a);
  }
  SwProgressChannel* pc = Pc(a->Group->Player);
  SwChannel* ch = pc->Channel;
  auto* s = new Play{};
  s->Action = a;
  s->Pc = pc;
  s->Port.Media = ch->Media[SW_MEDIA_AUDIO];
  s->Port.Direction = SW_MIXER_PORT_RX;
  a->HostData = s;
  StrmClientDesc d;
  StrmClientDescInit(&d, s, &kPlayOps, ch->Context->PortPeer[SW_PORT_RM]);
  StrmClientDescSetNameFormat(&d, "PLAY%d", ch->Id);
  d.SetupFlags |= STRM_CL_SETUP_EXPLICIT_ENABLE;
  StrmClientInit(&s->Client, &d);
  s->Preparing = true;
  StrmClientStart(&s->Client);
  s->Preparing = false;
  return s->Opened ? 1 : 2;
}
void HostPlay(SwProgressAction* a) {
  Play* s = PlayOf(a);
  if (!s) return;
  s->Playing = true;
  if (!s->ClientGone) StrmClientEnable(&s->Client);
}
void HostStop(SwProgressAction* a) {
  Play* s = PlayOf(a);
  if (!s) return;
  s->Playing = false;
  Unplug(s);
  if (!s->ClientGone) StrmClientDisable(&s->Client);
}
void HostRelease(SwProgressAction* a) {
  Play* s = PlayOf(a);
  if (!s) return;
  a->HostData = nullptr;
  Unplug(s);
  s->Released = true;
  s->Playing = false;
  if (s->ClientGone)
    delete s;
  else
    StrmClientDetach(&s->Client);
}

KerMessTimer*& TimerOf(SwProgressGroup* g) {
  return reinterpret_cast<KerMessTimer*&>(g->HostTimer);
}
void HostTimerStart(SwProgressGroup* g, uint32_t ms) {
  KerMessTimer*& t = TimerOf(g);
  if (!t) {
    SwProgressChannel* pc = Pc(g->Player);
    SwContext* c = pc->Channel->Context;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_PROGRESS_PLAYER_TIMEOUT_IND, 32);
    SW_S_PROGRESS_KEY key{g->ProgressId, pc->Key.LanguageId};
    KerMessAddIe(&m, &key, SW_IE_PROGRESS_KEY, sizeof key);
    KerMessAddIe(&m, &pc->Channel->Id, SW_IE_CHANNEL_ID, 4);
    m->SrcHandle = c->OwnHandle;
    m->DestHandle = c->OwnHandle;
    KerMessTimerSpec spec{ms, KER_MESS_TIMER_POST, c->OwnHandle, m};
    t = KerMessTimerCreate(&spec);
    if (t) KerMessTimerStart(t);
    return;
  }
  KerMessTimerStartPeriod(t, ms);
}
void HostTimerStop(SwProgressGroup* g) {
  if (KerMessTimer* t = TimerOf(g)) KerMessTimerStop(t);
}
void HostTimerRelease(SwProgressGroup* g) {
  KerMessTimerDestroy(TimerOf(g));
  TimerOf(g) = nullptr;
}
const SwProgressHostOps kHost = {HostPrepare,    HostPlay,      HostStop,        HostRelease,
                                 HostTimerStart, HostTimerStop, HostTimerRelease};

// ---- the player's class ----

void StartUp(SwChannel* ch) {
  if (!ch->Media[SW_MEDIA_AUDIO]) return;
  SwChannelStream* up = &ch->Media[SW_MEDIA_AUDIO]->Up;
  if (up->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) return;
  up->Flags |= SW2_CHANNEL_STREAM_FLAG_ACTIVE;
  SwStreamEvaluate(up);
}

void Finished(SwProgressPlayer* p, int32_t result) {
  SwProgressChannel* pc = Pc(p);
  SwChannel* ch = pc->Channel;
  if (ch->Owner) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_IND, 96);
    KerMessAddIe(&m, &pc->Ref, SW_IE_SRC_REF_CHANNEL, sizeof pc->Ref);
    KerMessAddIe(&m, &result, SW_IE_RESULT, sizeof result);
    KerMessSendFrom(m, ch->Owner, ch->Context->OwnHandle);
  }
  if (!pc->Destroying) SwChannelFreeSelf(ch);
}
void Ready(SwProgressPlayer* p) {
  SwChannel* ch = Pc(p)->Channel;
  StartUp(ch);
  SwProgressBegin(p);
}
void Stopped(SwProgressPlayer* p) {
  SwChannelMedia* m = Pc(p)->Channel->Media[SW_MEDIA_AUDIO];
  if (!m) return;
  SwChannelStream* up = &m->Up;
  if (!(up->Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE)) return;
  up->Flags &= ~SW2_CHANNEL_STREAM_FLAG_ACTIVE;
  SwStreamDropConnected(up);
}
const SwProgressPlayerClass kPlayerClass = {Finished, Ready, Stopped};

// A subscriber's player tells its owner CHANNEL_STOP_PLAY_IND with the result.
void SubscriberFinished(SwProgressPlayer* p, int32_t result) {
  SwChannel* ch = Pc(p)->Channel;
  if (!ch->Owner) return;
  KerMess* m = SwChannelCrMsgCreate(ch, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_IND, ch->Cr, 16);
  KerMessAddIe(&m, &result, SW_IE_RESULT, sizeof result);
  KerMessSendFrom(m, ch->Owner, ch->Context->OwnHandle);
}
const SwProgressPlayerClass kSubscriberClass = {SubscriberFinished, Ready, Stopped};
// In a conference bridge the subscriber's streams run while it is a member: the player only plays
// (to the legs the UP stream reaches) and leaves them running when it stops.
void BridgeReady(SwProgressPlayer* p) {
  SwProgressBegin(p);
}
void BridgeStopped(SwProgressPlayer*) {}
const SwProgressPlayerClass kBridgeSubscriberClass = {SubscriberFinished, BridgeReady, BridgeStopped};

// ---- the channel class ----

// A connection added or removed: the playing streams follow it.
void ConsChanged(SwChannelMedia* m) {
  SwProgressChannel* pc = SwProgressChannelOf(m->Channel);
  if (!pc) return;
  for (SwProgressGroup* g : pc->Player.Groups)
    for (auto& a : g->Actions)
      if (Play* s = PlayOf(a.get())) SyncPeers(s);
}
const SwMediaOps kMixingMedium = {ConsChanged, SwMixerCreate};

// The player's UP stream: a connection that connects later (its mixer became ready) or goes is
// followed by the playing streams.
void PeerChanged(SwChannelStream* s, SwChannelStream*) {
  SwProgressChannel* pc = SwProgressPlayerOf(s->Channel);
  if (!pc || pc->Destroying) return;
  for (SwProgressGroup* g : pc->Player.Groups)
    for (auto& a : g->Actions)
      if (Play* p = PlayOf(a.get())) SyncPeers(p);
}
const SwStreamOps kPlayerStream = {SwStreamConnected, SwStreamDisconnected, PeerChanged, PeerChanged,
                                   nullptr,           PeerChanged};
// A bridge member's UP stream with a player: the playing streams and the conference bus both follow
// its connections.
void BridgePeerChanged(SwChannelStream* s, SwChannelStream* far) {
  PeerChanged(s, far);
  SwSsSubscriberSyncConference(s->Channel);
}
const SwStreamOps kBridgePlayerStream = {
    SwStreamConnected, SwStreamDisconnected, BridgePeerChanged, BridgePeerChanged, nullptr, PeerChanged};

void Init(SwChannel* ch) {
  ch->Type = SW_E_CHANNEL_TYPE_PROGRESS;
  ch->ClassData = new SwProgressChannel(ch, &kPlayerClass);
  if (SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, &kMixingMedium)) m->Up.Ops = &kPlayerStream;
  ch->Own = {ch->Id, -1};
}

void Destroy(SwChannel* ch) {
  auto* pc = static_cast<SwProgressChannel*>(ch->ClassData);
  if (!pc) return;
  pc->Destroying = true;
  // A program still running ends with its result told to the owner.
  if (pc->Player.Flags & SW_PROGRESS_PLAYER_RUNNING) Finished(&pc->Player, pc->Player.Result);
  SwProgressStop(&pc->Player);
  ch->ClassData = nullptr;
  delete pc;
}

SwChannelClass MakeClass() {
  SwChannelClass c{};
  c.Init = Init;
  c.Destroy = Destroy;
  return c;
}
const SwChannelClass kClass = MakeClass();

// ---- the channel of a progress player element ----

// The element hears the end; its channel stays until the element closes.
void ElementFinished(SwProgressPlayer* p, int32_t result) {
  SwProgressChannel* pc = Pc(p);
  if (pc->Hooks && pc->Element) pc->Hooks->Finished(pc->Element, result);
}
const SwProgressPlayerClass kElementPlayerClass = {ElementFinished, Ready, Stopped};

// The element channel has no port, so the default mixer factory would give it none: its own
// mixer carries the player's streams to the element.
SwMixer* ElementMixer(SwChannelMedia* m) {
  SwContext* c = m->Channel->Context;
  SwMixer* mx = SwMixerNew(c, SwChannelNewId(c));
  mx->Owner = mx;
  mx->Ops = SwMixerDefaultOps();
  return mx;
}
const SwMediaOps kElementMedium = {ConsChanged, ElementMixer};

// The DN stream's endpoint is the element: its port, once attached.
SwMixerPort* ElementPort(SwChannelStream* s) {
  SwProgressChannel* pc = SwProgressChannelOf(s->Channel);
  return pc && pc->Hooks && pc->Element ? pc->Hooks->Port(pc->Element) : nullptr;
}
const SwStreamOps kElementStream = {SwStreamConnected, SwStreamDisconnected, nullptr,
                                    nullptr,           ElementPort,          nullptr};

void ElementInit(SwChannel* ch) {
  ch->Type = SW_E_CHANNEL_TYPE_PROGRESS;
  ch->ClassData = new SwProgressChannel(ch, &kElementPlayerClass);
  ch->Own = {ch->Id, ch->Id};
  SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, &kElementMedium);
  if (!m) return;
  m->Up.Ops = &kPlayerStream;
  m->Dn.Ops = &kElementStream;
  // The DN stream (the element's side) runs from the start; the UP stream runs while the player is
  // ready.
  m->Dn.Flags |= SW2_CHANNEL_STREAM_FLAG_ACTIVE;
  SwStreamEvaluate(&m->Dn);
}
void ElementDestroy(SwChannel* ch) {
  auto* pc = static_cast<SwProgressChannel*>(ch->ClassData);
  if (!pc) return;
  pc->Destroying = true;
  // A program still running is reported to the element as ended with its result.
  if (pc->Player.Flags & SW_PROGRESS_PLAYER_RUNNING) ElementFinished(&pc->Player, pc->Player.Result);
  SwProgressStop(&pc->Player);
  if (pc->Hooks && pc->Element) pc->Hooks->ChannelGone(pc->Element);
  pc->Element = nullptr;
  ch->ClassData = nullptr;
  delete pc;
}
SwChannelClass MakeElementClass() {
  SwChannelClass c{};
  c.Init = ElementInit;
  c.Destroy = ElementDestroy;
  return c;
}
const SwChannelClass kElementClass = MakeElementClass();

// ---- the progress requests ----

template <typename T>
const T* Field(KerMess* m, uint16_t id) {
  void* f = KerMessFindIe(m, id);
  return f && KerIeHeader(f)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(f) : nullptr;
}

SwChannel* FindProgress(SwContext* c, CP_CR cr, const SW_S_PROGRESS_KEY& key) {
  SwCallLeg* leg = SwCallLegFind(c, cr);
  if (!leg) return nullptr;
  for (SwChannel* ch : leg->Channels)
    if (SwProgressChannel* pc = SwProgressChannelOf(ch);
        pc && !pc->Destroying && (ch->Flags & SW2_CHANNEL_FLAG_VALID) && pc->Key.ProgressId == key.ProgressId &&
        pc->Key.LanguageId == key.LanguageId)
      return ch;
  return nullptr;
}

void ConnectProgress(SwContext* c, KerMess* m) {
  const auto* s = Field<SW_S_REF_CHANNEL>(m, SW_IE_SRC_REF_CHANNEL);
  const auto* k = Field<SW_S_PROGRESS_KEY>(m, SW_IE_PROGRESS_KEY);
  if (!s || !k || s->ChannelId.Upstream == -1) return;
  SwChannel* up = SwChannelFind(c, s->ChannelId.Upstream);
  if (!up || FindProgress(c, CP_CR(s->Cr), *k)) return;
  SwChannelSpec spec{};
  spec.Owner = m->SrcHandle;
  spec.Cr = CP_CR(s->Cr);
  spec.Class = &kClass;
  spec.Context = c;
  SwChannel* ch = SwChannelCreate(&spec);
  SwProgressChannel* pc = SwProgressChannelOf(ch);
  pc->Key = *k;
  pc->Ref = *s;
  SwConnectAudio(SW_PROGRESS_CONNECT_PRIORITY, ch, up);
  SwProgressParseRequest(&pc->Player, ch, *k, m);
}

void DisconnectProgress(SwContext* c, KerMess* m) {
  const auto* s = Field<SW_S_REF_CHANNEL>(m, SW_IE_SRC_REF_CHANNEL);
  const auto* k = Field<SW_S_PROGRESS_KEY>(m, SW_IE_PROGRESS_KEY);
  if (!s || !k) return;
  SwChannel* ch = FindProgress(c, CP_CR(s->Cr), *k);
  if (!ch) return;
  SwDisconnectAudio(ch, s->ChannelId.Downstream);
  SwChannelDropOwner(ch);
}

SwProgressPlayer* PlayerOfChannelField(SwContext* c, KerMess* m) {
  const auto* id = Field<int32_t>(m, SW_IE_CHANNEL_ID);
  SwProgressChannel* pc = id ? SwProgressPlayerOf(SwChannelFind(c, *id)) : nullptr;
  return pc && !pc->Destroying ? &pc->Player : nullptr;
}

// A parse answer: the player of the channel it names, when that is still there, takes it.
void ParseAnswered(SwContext* c, KerMess* m) {
  if (SwProgressPlayer* p = PlayerOfChannelField(c, m)) SwProgressParseConf(p, m);
}

// A tone load: the patterns it names, and after the first the parse answers that waited for it.
void TakeToneLoad(SwContext* c, KerMess* m) {
  ExtData* e = Ext(c);
  SwTonePatternsLoad(&e->Tones, m);
  if (e->TonesLoaded) return;
  e->TonesLoaded = true;
  std::vector<KerMess*> waiting;
  waiting.swap(e->ParsesWaitingForTones);
  for (KerMess* w : waiting) {
    ParseAnswered(c, w);
    KerMessRelease(w);
  }
}

int Message(SwContext* c, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SW_CONTROL) {
    if (m->Id == KER_MESS_ENUM_SW_CONTROL_CONNECT_PROGRESS_INFO_REQ) {
      ConnectProgress(c, m);
      return 1;
    }
    if (m->Id == KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_REQ) {
      DisconnectProgress(c, m);
      return 1;
    }
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SW2_PRIVATE) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND:
      TakeToneLoad(c, m);
      return 1;
    case KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF:
      if (!Ext(c)->TonesLoaded) {
        KerMessAddRef(m);
        Ext(c)->ParsesWaitingForTones.push_back(m);
        return 1;
      }
      ParseAnswered(c, m);
      return 1;
    case KER_MESS_ENUM_SW2_PRIVATE_PROGRESS_PLAYER_TIMEOUT_IND: {
      // Only the switch's own timers move a program on (the kernel posts their copies without a
      // sender).
      if (m->SrcHandle != c->OwnHandle && m->SrcHandle != KER_T_HANDLE(-1)) return 1;
      const auto* k = Field<SW_S_PROGRESS_KEY>(m, SW_IE_PROGRESS_KEY);
      SwProgressPlayer* p = PlayerOfChannelField(c, m);
      if (p && k && (p->Flags & SW_PROGRESS_PLAYER_READY)) SwProgressTimeout(p, k->ProgressId);
      return 1;
    }
    default:
      return 0;
  }
}

void DestroyExt(SwContext* c) {
  auto* e = static_cast<ExtData*>(c->ExtensionData);
  if (e)
    for (KerMess* w : e->ParsesWaitingForTones) KerMessRelease(w);
  delete e;
  c->ExtensionData = nullptr;
}
// A subscriber's plays.
void ChannelMessage(SwChannel* ch, KerMess* m) {
  SwSsSubscriber* s = SwSsSubscriberOf(ch);
  if (!s) return;
  auto* pc = static_cast<SwProgressChannel*>(s->Player);
  if (m->Id == KER_MESS_ENUM_SW_CHANNEL_START_PLAY_REQ) {
    if (!pc) {
      bool bridged = s->Bridge != nullptr;
      s->Player = pc = new SwProgressChannel(ch, bridged ? &kBridgeSubscriberClass : &kSubscriberClass);
      if (SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO])
        audio->Up.Ops = bridged ? &kBridgePlayerStream : &kPlayerStream;
    }
    SwProgressStartPlay(pc, m);
  } else if (m->Id == KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_REQ && pc &&
             (pc->Player.Flags & SW_PROGRESS_PLAYER_RUNNING)) {
    // The owner hears of the end it asked for, as of any other.
    SubscriberFinished(&pc->Player, pc->Player.Result);
    SwProgressStop(&pc->Player);
  }
}
void ChannelDestroy(SwChannel* ch) {
  SwSsSubscriber* s = SwSsSubscriberOf(ch);
  auto* pc = s ? static_cast<SwProgressChannel*>(s->Player) : nullptr;
  if (!pc) return;
  pc->Destroying = true;
  if (pc->Player.Flags & SW_PROGRESS_PLAYER_RUNNING) SubscriberFinished(&pc->Player, pc->Player.Result);
  SwProgressStop(&pc->Player);
  s->Player = nullptr;
  delete pc;
}

const SwExtension kExtension = {Message, DestroyExt, ChannelMessage, ChannelDestroy};

}  // namespace

SwProgressChannel::SwProgressChannel(SwChannel* ch, const SwProgressPlayerClass* cls)
    : Channel(ch), Player(cls, &kHost, this), Key{-1, 0}, Ref{}, Destroying(false) {}

const SwChannelClass* SwProgressChannelClass() {
  return &kClass;
}

SwProgressChannel* SwProgressChannelOf(SwChannel* ch) {
  return ch && (ch->Class == &kClass || ch->Class == &kElementClass)
             ? static_cast<SwProgressChannel*>(ch->ClassData)
             : nullptr;
}

SwChannel* SwProgressElementChannelCreate(SwContext* c, const SwProgressElementHooks* hooks, void* element) {
  SwChannelSpec spec{};
  spec.Cr = CP_CR(-1);
  spec.Class = &kElementClass;
  spec.Context = c;
  SwChannel* ch = SwChannelCreate(&spec);
  SwProgressChannel* pc = SwProgressChannelOf(ch);
  if (!pc || !ch->Media[SW_MEDIA_AUDIO]) {
    if (ch) SwChannelDropOwner(ch);
    return nullptr;
  }
  pc->Hooks = hooks;
  pc->Element = element;
  SwConnectAudio(SW_PROGRESS_CONNECT_PRIORITY, ch, ch);
  return ch;
}

void SwProgressElementPortChanged(SwChannel* ch) {
  if (SwChannelMedia* m = ch ? ch->Media[SW_MEDIA_AUDIO] : nullptr) ConsChanged(m);
}

void SwProgressElementChannelForget(SwChannel* ch) {
  SwProgressChannel* pc = SwProgressChannelOf(ch);
  if (!pc) return;
  pc->Element = nullptr;
  SwDisconnectAudio(ch, ch->Id);
  SwChannelDropOwner(ch);
}

SwProgressChannel* SwProgressPlayerOf(SwChannel* ch) {
  if (SwProgressChannel* pc = SwProgressChannelOf(ch)) return pc;
  SwSsSubscriber* s = SwSsSubscriberOf(ch);
  return s ? static_cast<SwProgressChannel*>(s->Player) : nullptr;
}

void SwProgressStartPlay(SwProgressChannel* pc, KerMess* request) {
  SwProgressPlayer* p = &pc->Player;
  if (const auto* k = Field<SW_S_PROGRESS_KEY>(request, SW_IE_PROGRESS_KEY)) {
    pc->Key = *k;
    SwProgressParseRequest(p, pc->Channel, *k, request);
    return;
  }
  // One file: by its id, else by storage and path (the path read within its field).
  const auto* fileId = Field<int32_t>(request, FS_IE_DB_FILE_ID);
  const auto* service = Field<int32_t>(request, FS_IE_LOG_STORAGE_SERVICE);
  void* pathField = KerMessFindIe(request, FS_IE_PATH);
  std::string path;
  if (pathField) {
    const char* text = static_cast<const char*>(pathField);
    path.assign(text, strnlen(text, size_t(std::max(0, KerIeHeader(pathField)->Len))));
  }
  if (!fileId && !(service && pathField)) {
    if (pc->Player.Class->Finished) pc->Player.Class->Finished(p, SW_PROGRESS_RESULT_INVALID_ACTION);
    return;
  }
  // The program is built into a copy of the request: its last field is the environment.
  SwPromptBuilder b{};
  b.Reply = KerMessCopy(request);
  b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
  b.Sequence = 1;
  SwPromptRow row{1, SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, -1, 0, 0};
  const uint32_t nameBytes = fileId ? 0 : uint32_t(path.size());
  SW_S_PROGRESS_CMD* c = SwPromptAddCmd(&b, &row, nameBytes);
  c->PlaySource = SW_E_PROGRESS_SOURCE_FILE;
  if (fileId) {
    c->FileId = *fileId;
  } else {
    c->StorageId = *service;
    memcpy(c->FileName, path.data(), path.size());
    c->FileName[path.size()] = 0;
  }
  pc->Key = {1, 0};
  SwProgressLoad(p, b.Reply, 1);
  KerMessRelease(b.Reply);
  if (!(p->Flags & SW_PROGRESS_PLAYER_RUNNING)) {
    p->Result = 0;
    p->Flags |= SW_PROGRESS_PLAYER_RUNNING;
    SwProgressStart(p, 1);
  }
}

void SwProgressRegister() {
  SwThreadSetExtension(&kExtension);
  SwThreadAddProviders(SwProgressElementProviderStart);
}

void SwProgressParseRequest(SwProgressPlayer* p, SwChannel* ch, const SW_S_PROGRESS_KEY& key, KerMess* request) {
  SwContext* c = ch->Context;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, 64);
  KerMessAddIe(&m, &ch->Id, SW_IE_CHANNEL_ID, 4);
  KerMessAddIe(&m, &key, SW_IE_PROGRESS_KEY, sizeof key);
  if (request)
    for (void* f = KerMessFindIe(request, SW_IE_PROGRESS_PAR_DATA); f;
         f = KerMessFindNextIe(request, f, SW_IE_PROGRESS_PAR_DATA))
      KerMessAddIe(&m, f, SW_IE_PROGRESS_PAR_DATA, uint32_t(std::max(0, KerIeHeader(f)->Len)));
  KerMessSendFrom(m, c->PortPeer[SW_PORT_DB], c->OwnHandle);
  SwProgressParseSent(p);
}
