#include "zrlib/switch/classes/SwMonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwThread.h"

namespace {

SwMonitor* Of(SwChannel* ch) {
  return static_cast<SwMonitor*>(ch->ClassData);
}

// A field of at least n bytes, or null.
void* Field(KerMess* m, int32_t id, uint32_t n) {
  return StrmMessFindSized(m, id, n);
}

// The Info text of a call-address field, and whether it carries one at all.
bool AddressText(KerMess* m, int32_t id, std::string* text, int32_t* presentation) {
  PsCallAddress a;
  if (!PsReadCallAddress(m, id, &a)) return false;
  text->assign(a.Info);
  if (presentation) memcpy(presentation, a.Attr + SW_CALL_ADDRESS_PRESENTATION_OFFSET, 4);
  return true;
}

void ErrorInd(SwContext* c, CP_CR cr) {
  if (cr == -1 || !c->PortPeer[SW_PORT_CP]) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ERROR_IND, 48);
  KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
  IE_S_CAUSE cause{};
  cause.Type = CP_E_CAUSE_TYPE_NONE;
  cause.Value = SW_CAUSE_MONITOR_NOT_READY;
  KerMessAddIe(&m, &cause, CP_IE_CAUSE, sizeof cause);
  KerMessSendFrom(m, c->PortPeer[SW_PORT_CP], c->OwnHandle);
}

SwChannel* Monitored(SwChannel* ch) {
  const int32_t id = Of(ch)->Monitored.Upstream;
  return id == -1 ? nullptr : SwChannelFind(ch->Context, id);
}
// The monitor passes audio the way the monitored medium does: a connection connects only between
// media that agree in their transcoding, and one that never connects tells the monitor nothing of
// the peers that come to the monitored channel later.
void FollowTranscoding(SwChannel* ch, SwChannel* target) {
  SwChannelMedia* own = ch->Media[SW_MEDIA_AUDIO];
  SwChannelMedia* their = target->Media[SW_MEDIA_AUDIO];
  if (!own || !their) return;
  const uint32_t active = SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
  own->FullTransFlags = (own->FullTransFlags & ~active) | (their->FullTransFlags & active);
  own->NetTransFlags = (own->NetTransFlags & ~active) | (their->NetTransFlags & active);
}
int Connect(SwChannel* ch) {
  SwChannel* target = Monitored(ch);
  if (!target) return 0;
  FollowTranscoding(ch, target);
  return SwConnectAudio(SW_CONNECT_PRIORITY, target, ch);
}
void Disconnect(SwChannel* ch) {
  if (SwChannel* target = Monitored(ch)) SwDisconnectAudio(target, ch->Id);
}

void LoseAll(SwMonitor* mon);

// A monitor that was asked for lets go of the monitored channel's audio.
void Unhook(SwChannel* ch) {
  SwMonitor* mon = Of(ch);
  if (mon->Flags & SW_MONITOR_REQUESTED) {
    LoseAll(mon);
    mon->Flags &= ~(SW_MONITOR_REQUESTED | SW_MONITOR_RUNNING);
    Disconnect(ch);
  }
}

void Stop(SwChannel* ch) {
  SwMonitor* mon = Of(ch);
  Unhook(ch);
  // The free is queued first: whoever hears of the failure finds the monitor gone after it.
  if (!mon->FreeAsked) {
    mon->FreeAsked = true;
    SwChannelFreeSelf(ch);
  }
  ErrorInd(ch->Context, ch->Cr);
}

// ---- the recorder's operations ----
SwMixerPort* ElementOf(SwChannelStream* s) {
  return s && s->Ops && s->Ops->Element ? s->Ops->Element(s) : nullptr;
}
SwRecorder* RunningRecorder(SwChannelStream* monitor) {
  SwMonitor* mon = Of(monitor->Channel);
  return mon && (mon->Flags & SW_MONITOR_RUNNING) && mon->Recorder.Port.Element ? &mon->Recorder : nullptr;
}
// The matrix drops an attach naming an element it has no link of yet: a source is heard once both
// it and the recorder are linked to the same enabled matrix.
bool InMatrix(const SwMixerPort* p, const SwMixer* mx) {
  return p->Media && p->Media->Mixer == mx && (p->Media->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) && p->Element &&
         p->Element->Obj.Identity.Handle != 0;
}
// The matrix feeds the recorder from a source once, however many ways the monitor learns of it (the
// recorder's start, a change of the pair, the core's report of a peer that came).
void Hear(SwMonitor* mon, SwMixerPort* port) {
  if (!port || std::find(mon->Heard.begin(), mon->Heard.end(), port) != mon->Heard.end()) return;
  SwMixer* mx = mon->Recorder.Port.Media ? mon->Recorder.Port.Media->Mixer : nullptr;
  if (!mx || !InMatrix(port, mx) || !InMatrix(&mon->Recorder.Port, mx)) return;
  if (SwMixerStreamAttach(port, &mon->Recorder.Port)) mon->Heard.push_back(port);
}
void Lose(SwMonitor* mon, SwMixerPort* port) {
  auto it = std::find(mon->Heard.begin(), mon->Heard.end(), port);
  if (it == mon->Heard.end()) return;
  mon->Heard.erase(it);
  SwMixerStreamDetach(port, &mon->Recorder.Port);
}
void LoseAll(SwMonitor* mon) {
  while (!mon->Heard.empty()) Lose(mon, mon->Heard.back());
}
// What the monitored channel's other side sends (a peer of its other stream, as the core reports
// it to the MONITOR stream) is mixed into the recording too.
void HearOtherSide(SwChannelStream* monitor, SwChannelStream* heard) {
  if (RunningRecorder(monitor)) Hear(Of(monitor->Channel), ElementOf(heard));
}
// A source that goes is forgotten whether or not the recorder runs: the monitor keeps no port of
// a channel that may be gone.
void LoseOtherSide(SwChannelStream* monitor, SwChannelStream* heard) {
  if (SwMonitor* mon = Of(monitor->Channel)) Lose(mon, ElementOf(heard));
}
void HeardLinked(SwChannelStream* monitor);
const SwStreamMonitorOps kMonitorOps = {HearOtherSide, LoseOtherSide, HeardLinked};
// The monitored stream itself goes (its channel, a change): its element is no longer heard.
void MonitoredGone(SwChannelStream* monitor, SwChannelStream* far) {
  if (SwMonitor* mon = Of(monitor->Channel)) Lose(mon, ElementOf(far));
}

// The recorder's element exists only once its file is open, after the monitored channel was
// connected, and a far side attaches its element only at its own connect: the matrix is told
// here to feed the recorder from the element of each active far stream and from the connected
// peers of that medium's other stream (the call's other side), else the recording stays empty.
void HearMonitored(SwChannel* ch) {
  SwMonitor* mon = Of(ch);
  SwRecorder* r = &mon->Recorder;
  SwChannelMedia* audio = ch->Media[SW_MEDIA_AUDIO];
  if (!audio || !r->Port.Element) return;
  for (SwConEnd* e : audio->Dn.Cons) {
    if (!(e->Con->Flags & SW2_CHANNEL_CON_FLAG_ACTIVE) || (e->Con->Flags & SW2_CHANNEL_CON_FLAG_DESTROY))
      continue;
    SwChannelStream* far = e->Con->Up.Stream;
    Hear(mon, ElementOf(far));
    if (!far || !far->Media) continue;
    for (SwConEnd* o : far->Media->Dn.Cons) {
      if (!(o->Con->Flags & SW2_CHANNEL_CON_FLAG_CONNECT)) continue;
      SwChannelStream* heard = o->Con->Up.Stream;
      if (heard->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR) continue;
      Hear(mon, ElementOf(heard));
    }
  }
}
void RecorderStarted(SwRecorder* r) {
  SwMonitor* mon = Of(r->Channel);
  if (!mon) return;
  // A new recorder element: nothing feeds it yet.
  mon->Heard.clear();
  HearMonitored(r->Channel);
}
void RecorderFinished(SwRecorder* r, int32_t result) {
  if (result != 0 && Of(r->Channel)) Stop(r->Channel);
}
const SwRecorderOps kRecorderOps = {RecorderStarted, RecorderFinished};
// The matrix linked elements (its own enable, the recorder's, a leg's that opened late), or a
// connected peer's element is ready: what the recorder's start could not attach yet is attached now.
void MonitoredElementReady(SwChannelStream* monitor, SwChannelStream*) {
  SwMonitor* mon = Of(monitor->Channel);
  if (mon && mon->Recorder.EndpointStarted && RunningRecorder(monitor)) HearMonitored(monitor->Channel);
}
void HeardLinked(SwChannelStream* monitor) {
  MonitoredElementReady(monitor, nullptr);
}
// The recorder's stream with the monitor's operations: its element is the recorder's.
const SwStreamOps kMonitorStream = {SwStreamConnected, SwStreamDisconnected, nullptr,
                                    MonitoredGone,     SwRecorderElement,    MonitoredElementReady};

// ---- the class ----
void Init(SwChannel* ch) {
  auto* mon = new SwMonitor{};
  ch->ClassData = mon;
  ch->Type = SW_E_CHANNEL_TYPE_MONITOR;
  if (SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr)) {
    m->Dn.Flags |= SW2_CHANNEL_STREAM_FLAG_MONITOR;
    m->Dn.MonitorOps = &kMonitorOps;
  }
  SwRecorderInit(&mon->Recorder, &kRecorderOps, ch);
  // After the recorder, which sets the stream's operations of its own.
  if (SwChannelMedia* m = ch->Media[SW_MEDIA_AUDIO]) {
    m->Dn.Ops = &kMonitorStream;
    SwMediaActivateStreams(m);
  }
}
void Destroy(SwChannel* ch) {
  SwMonitor* mon = Of(ch);
  if (!mon) return;
  ch->ClassData = nullptr;
  SwRecorderRelease(&mon->Recorder);
  delete mon;
}
void Free(SwChannel* ch) {
  SwChannelFreeConf(ch);
  SwChannelDropOwner(ch);
}
void Allocate(SwChannel* ch, void*) {
  SwChannelAllocConf(ch, 0);
}
SwChannelClass Make() {
  SwChannelClass c{};
  c.Init = Init;
  c.Destroy = Destroy;
  c.Free = Free;
  c.Allocate = Allocate;
  return c;
}
const SwChannelClass kClass = Make();

SwChannel* LegMonitor(SwCallLeg* leg) {
  for (SwChannel* ch : leg->Channels)
    if (ch->Class == &kClass) return ch;
  return nullptr;
}
const CP_CR* CrOf(KerMess* m) {
  return static_cast<const CP_CR*>(Field(m, CP_IE_CR, sizeof(CP_CR)));
}

void CopyField(KerMess** to, KerMess* from, int32_t id) {
  if (void* ie = KerMessFindIe(from, id)) KerMessAddIeCopy(to, ie);
}

void On(SwContext* c, KerMess* m) {
  const CP_CR* cr = CrOf(m);
  if (!cr) return;
  SwCallLeg* leg = SwCallLegFind(c, *cr);
  const auto* src = static_cast<SW_S_REF_CHANNEL*>(Field(m, SW_IE_SRC_REF_CHANNEL, sizeof(SW_S_REF_CHANNEL)));
  const auto* info = static_cast<SwMonitorInfo*>(Field(m, SW_CP_IE_SW_MONITOR_INFO, sizeof(SwMonitorInfo)));
  if (!leg || !src || !info) {
    ErrorInd(c, *cr);
    return;
  }
  SwChannel* ch = LegMonitor(leg);
  if (!ch) {
    SwChannelSpec spec{0, leg->Cr, nullptr, &kClass, c, nullptr, nullptr};
    ch = SwChannelCreate(&spec);
  }
  SwMonitor* mon = Of(ch);
  mon->LanguageId = int16_t(info->LanguageId);
  mon->Monitored = src->ChannelId;

  std::string calling, called;
  int32_t presentation = 0;
  const bool hasCalling = AddressText(m, PS_CP_IE_CALLING_ADDRESS, &calling, &presentation);
  const bool withheld = hasCalling && (presentation == SW_PRESENTATION_RESTRICTED ||
                                       presentation == SW_PRESENTATION_NUMBER_NOT_AVAILABLE);
  AddressText(m, PS_CP_IE_CALLED_ADDRESS, &called, nullptr);
  const auto* ref = static_cast<int32_t*>(Field(m, SW_AOC_IE_CALL_REF, 4));

  KerMess* req =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ,
                 uint32_t(sizeof(FS_S_DB_CREATE_FILE_DESC)) + 512);
  KerMessAddIe(&req, &ch->Id, SW_IE_CHANNEL_ID, 4);
  CopyField(&req, m, SW_CP_IE_SW_MONITOR_INFO);
  if (hasCalling && !withheld) CopyField(&req, m, PS_CP_IE_CALLING_ADDRESS);
  CopyField(&req, m, PS_CP_IE_CALLED_ADDRESS);
  if (ref) CopyField(&req, m, SW_AOC_IE_CALL_REF);
  auto* desc = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
      KerMessAddIe(&req, nullptr, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC)));
  memset(desc, 0, sizeof *desc);
  desc->FileDesc.Id = -1;
  desc->FileDesc.MaxSize = INT64_MAX;
  desc->FileDesc.TimeAlive = -1;
  desc->FileDesc.Flags = FS_B_FILE_DESC_FLAGS_FORMAT_PATH | FS_B_FILE_DESC_FLAGS_CREATE;
  desc->FileDesc.Service = SW_FS_SERVICE_VOICEREC;
  const std::string name = SwMonitorTemplate(c->GlobalFlags, ref ? *ref : 0, calling, withheld, called);
  KerStrCopy(desc->FileDesc.Name, name.c_str(), sizeof desc->FileDesc.Name);
  if (c->PortPeer[SW_PORT_DB])
    KerMessSendFrom(req, c->PortPeer[SW_PORT_DB], c->OwnHandle);
  else
    KerMessRelease(req);
  mon->Flags |= SW_MONITOR_REQUESTED;
}

void Created(SwContext* c, KerMess* m) {
  // Only the database side names the file a recording goes to.
  if (m->SrcHandle != c->PortPeer[SW_PORT_DB]) return;
  const auto* id = static_cast<int32_t*>(Field(m, SW_IE_CHANNEL_ID, 4));
  SwChannel* ch = id ? SwChannelFind(c, *id) : nullptr;
  if (!ch || ch->Class != &kClass) return;
  SwMonitor* mon = Of(ch);
  const auto* desc = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
      Field(m, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC)));
  const bool wave = (c->GlobalFlags & SW2_GLOBAL_MONITOR_RECORD_WAVE) != 0;
  if (desc && desc->Result == 0 && (mon->Flags & SW_MONITOR_REQUESTED) && Monitored(ch) && Connect(ch) &&
      SwRecorderStart(&mon->Recorder, m, wave)) {
    mon->Flags |= SW_MONITOR_RUNNING;
    return;
  }
  Stop(ch);
}

void Off(SwContext* c, KerMess* m) {
  const CP_CR* cr = CrOf(m);
  SwCallLeg* leg = cr ? SwCallLegFind(c, *cr) : nullptr;
  SwChannel* ch = leg ? LegMonitor(leg) : nullptr;
  if (!ch) return;
  Unhook(ch);
  SwRecorderStop(&Of(ch)->Recorder);
  SwChannelDropOwner(ch);
}

void Change(SwContext* c, KerMess* m) {
  const CP_CR* cr = CrOf(m);
  if (!cr) return;
  const auto* ref =
      static_cast<SW_S_REF_CHANNEL*>(Field(m, SW_IE_RECONNECT_REF_CHANNEL, sizeof(SW_S_REF_CHANNEL)));
  const SW_S_CHANNEL pair = ref ? ref->ChannelId : SW_S_CHANNEL{-1, -1};
  SwCallLeg* leg = SwCallLegFind(c, *cr);
  SwChannel* ch = leg ? LegMonitor(leg) : nullptr;
  if (!ch) {
    ErrorInd(c, *cr);
    return;
  }
  SwMonitor* mon = Of(ch);
  if (pair.Upstream == mon->Monitored.Upstream) return;
  if (mon->Monitored.Upstream != -1) {
    // What came from the old pair is no longer heard.
    LoseAll(mon);
    Disconnect(ch);
  }
  mon->Monitored = pair;
  if (pair.Upstream == -1) return;  // paused
  if (!Connect(ch)) {
    Stop(ch);
    return;
  }
  if (mon->Flags & SW_MONITOR_RUNNING) HearMonitored(ch);
}

// The inserted text with every "%" doubled, so it reads literally after the storage's expansion,
// and the characters a file name cannot hold (a path separator among them) as "!", as the storage
// writes them: a caller's text never adds a folder to the name.
std::string Literal(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch && strchr("\"*/:<>?\\|", ch)) {
      out += '!';
      continue;
    }
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

}  // namespace

const SwChannelClass* SwMonitorClass() {
  return &kClass;
}

SwMonitor* SwMonitorOf(SwChannel* ch) {
  return ch && ch->Class == &kClass ? Of(ch) : nullptr;
}

std::string SwMonitorTemplate(uint32_t flags, int32_t callRef, const std::string& calling, bool withheld,
                              const std::string& called) {
  const char* ext = (flags & SW2_GLOBAL_MONITOR_RECORD_WAVE) ? "wav" : "pcm";
  char name[1024];
  if (flags & SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES) {
    snprintf(name, sizeof name, "%%D%%Svr_%%T.%s", ext);
  } else {
    const std::string from = withheld ? std::string("anonymous") : Literal(calling);
    snprintf(name, sizeof name, "%%D%%Svr_%%L_%d_%%N_%s_%s.%s", callRef, from.c_str(),
             Literal(called).c_str(), ext);
  }
  return name;
}

int SwMonitorHandle(SwContext* c, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SW_CONTROL) {
    switch (m->Id) {
      case KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ON_REQ:
        On(c, m);
        return 1;
      case KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_OFF_REQ:
        Off(c, m);
        return 1;
      case KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_CHANGE_REQ:
        Change(c, m);
        return 1;
      default:
        return 0;
    }
  }
  if (m->Group == KER_MESS_GROUP_SW2_PRIVATE &&
      m->Id == KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF) {
    Created(c, m);
    return 1;
  }
  return 0;
}

void SwMonitorRegister() {
  SwThreadAddHandler(SwMonitorHandle);
}
