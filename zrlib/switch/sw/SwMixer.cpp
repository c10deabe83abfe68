// Mixers: the matrix element's client, its members and the ports they offer.
#include "zrlib/switch/sw/SwMixer.h"

#include <algorithm>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/media/avmatrix/MediaAvMatrixTypes.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/switch/sw/SwSdpPort.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/sw/SwTrace.h"

namespace {

SwMixer* Of(StrmClient* c) {
  return static_cast<SwMixer*>(c->Obj.Owner);
}
// Accepts null, so a port that has no element is simply treated as having nothing to link.
bool HasTransport(const StrmClient* c) {
  return c && c->Obj.Identity.Handle != 0;
}
bool Enabled(const SwMixer* mx) {
  return (mx->Client.Flags & STRM_CL_PVD_ENABLE) != 0;
}

// Calling this again is harmless: a client that already runs is left alone, and one without users
// is not started.
void StartIfUsed(SwMixer* mx) {
  if (mx->Users > 0 && !(mx->Client.Flags & STRM_CL_RUN)) StrmClientStart(&mx->Client);
}
// The count stops at zero instead of wrapping: losing 5 of 3 users leaves 0. The client is stopped
// only when the members are gone too, so a member of weight 0 still keeps a running matrix alive.
void LoseUsers(SwMixer* mx, uint32_t n) {
  mx->Users = n > mx->Users ? 0 : mx->Users - n;
  if (mx->Users == 0 && mx->MemberCount <= 0) StrmClientStop(&mx->Client);
}

// The links of one port's element to the matrix element.
void LinkPort(SwMixer* mx, SwMixerPort* p) {
  if (!HasTransport(p->Element) || !HasTransport(&mx->Client)) return;
  // The low two bits carry the mode, the port's slot starts at bit 2 and the matrix slot at bit
  // 17. Mode 3 on slot 1 gives 3 | 4 = 7 below the matrix part.
  StrmClientLink((p->Mode & 3) | p->Slot << 2 | SW_MIXER_LINK_SLOT << 17, p->Element, &mx->Client);
}
void UnlinkPort(SwMixer* mx, SwMixerPort* p) {
  if (!HasTransport(p->Element) || !HasTransport(&mx->Client)) return;
  KerLinkBreak(p->Element->Obj.Identity.Handle, mx->Client.Obj.Identity.Handle);
}
// What a member counts among its mixer's users: its weight and its attached ports.
uint32_t UsersOf(const SwChannelMedia* m) {
  // Joining and leaving both use this sum, and ports that come or go in between adjust Users one
  // at a time, which keeps the two in balance: weight 1 with two ports adds 3, a third port makes
  // it 4, and leaving takes 4 away.
  return m->Weight + uint32_t(m->MixerPorts.size());
}
void LinkMember(SwChannelMedia* m) {
  for (SwMixerPort* p : m->MixerPorts) LinkPort(m->Mixer, p);
}
// Elements were linked: the mixer's owner hears of it, then each member's monitoring stream (one
// that attached nothing while the matrix was not ready attaches now).
void TellLinked(SwMixer* mx) {
  if (mx->Ops && mx->Ops->Linked) mx->Ops->Linked(mx);
  // Works on a copy because a callback may change the membership while the loop runs.
  std::vector<SwChannelMedia*> members = mx->Members;
  for (SwChannelMedia* m : members)
    for (SwChannelStream* s : {&m->Up, &m->Dn})
      if ((s->Flags & SW2_CHANNEL_STREAM_FLAG_MONITOR) && s->MonitorOps && s->MonitorOps->Linked)
        s->MonitorOps->Linked(s);
}
void UnlinkMember(SwChannelMedia* m) {
  for (SwMixerPort* p : m->MixerPorts) UnlinkPort(m->Mixer, p);
}

void TraceMedia(const SwChannelMedia* m) {
  if (!KerTraceIsOn(SW_TRACE_ID_SW_CHANNEL_MEDIA)) return;
  const SwChannel* ch = m->Channel;
  SW_CHANNEL_MEDIA_CONTENTS rec{ch->Id,   ch->Cr,           SwTraceTidOf(ch), ch->Type, m->Type,
                                m->Flags, m->FullTransFlags, m->NetTransFlags, m->Result};
  KerTraceWriteData(SW_TRACE_ID_SW_CHANNEL_MEDIA, &rec, sizeof rec);
}

// ---- the client's operations ----

int Accept(StrmClient*) {
  return 1;
}
int Nothing(StrmClient*) {
  return 0;
}
int BuildRequest(StrmClient* c, KerMess** slot) {
  SwMixerBuildRequest(Of(c), slot);
  return 0;
}
int MayRetry(StrmClient* c) {
  SwMixer* mx = Of(c);
  // The owner gets a resource error when the client's result carries an id, otherwise 0. The
  // operation may be null, as it is in the default set.
  if (mx->Ops && mx->Ops->Failed) mx->Ops->Failed(mx, c->Result.Id ? SW_RESULT_RESOURCE_ERROR : 0);
  return 0;
}

void FailMember(SwMixer* mx, SwChannelMedia* m) {
  m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_MXRDY;
  SwChannel* ch = m->Channel;
  // A result from 0 to 6 counts as not failed yet. A medium that already holds another error, such
  // as 20, keeps it and its streams are not failed again, but its ports are still dropped below.
  if (m->Result >= 0 && m->Result <= 6) {
    m->Result = SW_RESULT_MEDIA_MATRIX_ERROR;
    const uint32_t pending = SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_CHECK | SW2_CHANNEL_FLAG_REALLOC;
    // The channel error is raised for audio alone, and only on a valid, idle channel with no
    // allocation, check or reallocation pending.
    if (m->Type == SW_MEDIA_AUDIO && ch->Busy == 0 && (ch->Flags & SW2_CHANNEL_FLAG_VALID) && !(ch->Flags & pending))
      SwChannelMediaError(ch);
    SwStreamFail(&m->Up, SW_RESULT_MEDIA_MATRIX_ERROR);
    SwStreamFail(&m->Dn, SW_RESULT_MEDIA_MATRIX_ERROR);
    TraceMedia(m);
    // Comes after the result and both stream failures are recorded, so that whatever this call
    // sets off already finds them.
    SwMediaSetCapb(m);
  }
  // The failed element's links went with it: the ports are detached from it.
  std::vector<SwMixerPort*> ports = m->MixerPorts;
  // Each port gives back its one user, while the member's weight stays counted until it leaves the
  // mixer. Clearing Element makes a later SwMixerPortDetach return at once, so the port is not
  // subtracted twice.
  for (SwMixerPort* p : ports) {
    UnlinkPort(mx, p);
    LoseUsers(mx, 1);
    m->MixerPorts.erase(std::remove(m->MixerPorts.begin(), m->MixerPorts.end(), p), m->MixerPorts.end());
    p->Element = nullptr;
  }
}

// The completion check of a failed member may end its channel (an allocation that fails drops the
// owner), and the last member's end would free the mixer inside its own client's callback: each
// member's channel is held until a later turn of the switch.
int OnError(StrmClient* c) {
  SwMixer* mx = Of(c);
  // All three loops use this copy, so each channel reference taken is given back even if a failure
  // removes a member from the mixer.
  std::vector<SwChannelMedia*> members = mx->Members;
  for (SwChannelMedia* m : members) ++m->Channel->RefCount;
  for (SwChannelMedia* m : members) FailMember(mx, m);
  for (SwChannelMedia* m : members) SwChannelDetachSelf(m->Channel);
  return 0;
}

int OnEnabled(StrmClient* c) {
  SwMixer* mx = Of(c);
  if (mx->Ops && mx->Ops->Ready) mx->Ops->Ready(mx);
  // Every member is marked ready and linked before the first stream is evaluated below, because a
  // connection that waits for MXRDY may go ahead during that evaluation and needs both ends
  // linked.
  for (SwChannelMedia* m : mx->Members) {
    m->Flags |= SW2_CHANNEL_MEDIA_FLAG_MXRDY;
    LinkMember(m);
  }
  TellLinked(mx);
  std::vector<SwChannelMedia*> members = mx->Members;
  for (SwChannelMedia* m : members) {
    SwStreamEvaluate(&m->Up);
    SwStreamEvaluate(&m->Dn);
  }
  return 0;
}

// Membership, attached ports and user counts stay untouched, so the next OnEnabled can link the
// same members again.
int UnlinkAll(StrmClient* c, KerMess*) {
  SwMixer* mx = Of(c);
  for (SwChannelMedia* m : mx->Members) {
    m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_MXRDY;
    UnlinkMember(m);
  }
  return 0;
}

StrmClientOps MakeClientOps() {
  // The defaults are filled in first; set later, they would overwrite the operations chosen here.
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.Destroy = Accept;
  o.BuildRequest = BuildRequest;
  o.MayRetry = MayRetry;
  o.Error = OnError;
  o.Closed = Nothing;
  o.Opened = Nothing;
  o.Disabled = Nothing;
  o.Enabled = OnEnabled;
  o.Control = UnlinkAll;
  return o;
}
const StrmClientOps kClientOps = MakeClientOps();

const SwMixerOps kDefaultOps = {nullptr, nullptr, SwMixerDestroy, nullptr};

}  // namespace

const SwMixerOps* SwMixerDefaultOps() {
  return &kDefaultOps;
}

// Leaves Owner and Ops for the caller to set and does not start the client; that happens when the
// first user is counted. A latency of -1 means not set, and SwMixerBuildRequest then puts in its
// own value.
SwMixer* SwMixerNew(SwContext* c, int32_t n) {
  auto* mx = new SwMixer{};
  mx->Context = c;
  mx->Number = n;
  mx->SampleRate = 8000;
  mx->Latency = -1;
  mx->MaxLatency = -1;
  StrmClientDesc d;
  StrmClientDescInit(&d, mx, &kClientOps, c->PortPeer[SW_PORT_RM]);
  // The client's kernel object belongs to the switch, not to whatever object runs now (a member's
  // element client that made the mixer): owned by that one, it would go with that member and take
  // the other members' media with it.
  if (c->OwnHandle) d.Obj.OwnerHandle = c->OwnHandle;
  StrmClientDescSetNameFormat(&d, "MX%d", n);
  StrmClientDescTraceCtrlSet(&d, SW_TRACE_ID_SW_TRANS_MATRIX);
  StrmClientDescTraceDataSet(&d, 0);
  StrmClientInit(&mx->Client, &d);
  return mx;
}

// Returns null for a channel without a port. The mixer is its own owner and, through the default
// operations, is destroyed when its last member leaves.
SwMixer* SwMixerCreate(SwChannelMedia* m) {
  SwChannel* ch = m->Channel;
  if (!ch->Port) return nullptr;
  SwMixer* mx = SwMixerNew(ch->Context, SwChannelNewId(ch->Context));
  mx->Owner = mx;
  mx->Ops = &kDefaultOps;
  if (SwSdpPortData* sdp = SwSdpPortOf(ch->Port)) {
    const SW2_S_SDP_PORT_INFO* s = SwSdpPortSettings(sdp);
    // A port setting of -1 leaves the mixer's value unset: a delay of 40 with a depth of -1 ends
    // up as latency 40 and maximum 200 in the request.
    if (s->JbDelay != -1) mx->Latency = s->JbDelay;
    if (s->JbDepth != -1) mx->MaxLatency = s->JbDepth;
  }
  return mx;
}

void SwMixerBuildRequest(SwMixer* mx, KerMess** slot) {
  void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_MEDIA_AV_MATRIX, 1152);
  auto* c = static_cast<CDRI3_S_MEDIA_AV_MATRIX_CONFIG*>(
      StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AV_MATRIX_CONFIG, sizeof(CDRI3_S_MEDIA_AV_MATRIX_CONFIG)));
  // Without the config item the request stays as it was initialised above.
  if (!c) return;
  c->Flags = CDRI3_E_MEDIA_AV_MATRIX_FLAGS_UP_FORMAT_DETECTION | CDRI3_E_MEDIA_AV_MATRIX_FLAGS_DN_FORMAT_DETECTION;
  c->Latency = uint32_t(mx->Latency == -1 ? 60 : mx->Latency);
  c->MaxLatency = uint32_t(mx->MaxLatency == -1 ? 200 : mx->MaxLatency);
}

// Moving from another mixer detaches first, which may destroy that mixer if this was its last
// member. Streams are not evaluated here; that is left to the caller.
void SwMixerAttach(SwChannelMedia* m, SwMixer* mx) {
  if (m->Mixer == mx) return;
  if (m->Mixer) SwMixerDetach(m);
  mx->Members.push_back(m);
  ++mx->MemberCount;
  m->Mixer = mx;
  // A matrix that is already enabled will not report it again for a late joiner, so the flag is
  // set here. Otherwise OnEnabled sets it and makes the links.
  if (Enabled(mx)) m->Flags |= SW2_CHANNEL_MEDIA_FLAG_MXRDY;
  mx->Users += UsersOf(m);
  StartIfUsed(mx);
  if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) {
    LinkMember(m);
    TellLinked(mx);
  }
}

// The old mixer may be deleted before this returns, so a caller must not use a pointer to it
// afterwards.
void SwMixerDetach(SwChannelMedia* m) {
  SwMixer* mx = m->Mixer;
  if (!mx) return;
  if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) {
    // Must run while the medium still points to its mixer, since unlinking finds the matrix
    // through it.
    UnlinkMember(m);
    m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_MXRDY;
  }
  mx->Members.erase(std::remove(mx->Members.begin(), mx->Members.end(), m), mx->Members.end());
  // Lowered before the users are taken off, because LoseUsers stops the client only once no member
  // is left.
  --mx->MemberCount;
  LoseUsers(mx, UsersOf(m));
  m->Mixer = nullptr;
  if (mx->MemberCount <= 0 && mx->Ops && mx->Ops->Destroy) mx->Ops->Destroy(mx);
}

void SwMixerDestroy(SwMixer* mx) {
  // Takes members out by hand rather than through SwMixerDetach, which would call the destroy
  // operation again for the last one. Coming from SwMixerDetach, the list is already empty.
  while (!mx->Members.empty()) {
    SwChannelMedia* m = mx->Members.front();
    mx->Members.erase(mx->Members.begin());
    --mx->MemberCount;
    if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) {
      UnlinkMember(m);
      m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_MXRDY;
    }
    LoseUsers(mx, UsersOf(m));
    m->Mixer = nullptr;
  }
  StrmClientReset(&mx->Client);
  delete mx;
}

// Counts a user that is not a member. It keeps the matrix running but does not hold the mixer
// itself: the last member's leaving still calls the destroy operation, whatever Users says.
void SwMixerUse(SwMixer* mx) {
  ++mx->Users;
  StartIfUsed(mx);
}

void SwMixerUnuse(SwMixer* mx) {
  LoseUsers(mx, 1);
}

void SwMixerPortAttach(SwMixerPort* p, uint32_t mode, StrmClient* element) {
  // Detaching first keeps a port that changes its element from being listed and counted twice.
  SwMixerPortDetach(p);
  p->Mode = mode;
  p->Element = element;
  SwChannelMedia* m = p->Media;
  m->MixerPorts.push_back(p);
  SwMixer* mx = m->Mixer;
  // Without a group the port just waits in the medium's list; SwMixerAttach counts and links it
  // when the medium joins one.
  if (!mx) return;
  ++mx->Users;
  StartIfUsed(mx);
  if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) {
    LinkPort(mx, p);
    TellLinked(mx);
  }
}

// A null Element marks a port that is not attached, so a second call does nothing. The element
// must still exist here, as its handle is needed to break the link.
void SwMixerPortDetach(SwMixerPort* p) {
  if (!p->Element) return;
  SwChannelMedia* m = p->Media;
  if (SwMixer* mx = m->Mixer) {
    UnlinkPort(mx, p);
    LoseUsers(mx, 1);
  }
  m->MixerPorts.erase(std::remove(m->MixerPorts.begin(), m->MixerPorts.end(), p), m->MixerPorts.end());
  p->Element = nullptr;
}

int SwMixerStreamAttach(SwMixerPort* p, SwMixerPort* peer) {
  return SwMixerStreamAttachWith(p, peer, SW_CONNECT_PRIORITY);
}

// Asks the matrix to let p hear peer: p must be able to receive and peer to transmit. Only p's
// mixer is looked at, so having both ports in one group is up to the caller. A return of 1 means
// the request was sent, not that the matrix has carried it out.
int SwMixerStreamAttachWith(SwMixerPort* p, SwMixerPort* peer, uint32_t priority) {
  if (!p->Element || !peer->Element || !(peer->Direction & SW_MIXER_PORT_TX) || !(p->Direction & SW_MIXER_PORT_RX))
    return 0;
  SwMixer* mx = p->Media->Mixer;
  if (!mx || !HasTransport(&mx->Client)) return 0;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 128);
  m->TraceId = StrmObjCtrlTraceId(&mx->Client.Obj);
  CDRI3_S_MEDIA_AV_MATRIX_CTRL ctrl{CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH, priority};
  KerMessAddIe(&m, &ctrl, CDRI3_IE_MEDIA_AV_MATRIX_CTRL, sizeof ctrl);
  // The receiving element goes first and the transmitting one second, the same order
  // SwMixerStreamDetach uses.
  KerMessAddThreadHandleIe(&m, p->Element->Obj.Identity.Handle);
  KerMessAddThreadHandleIe(&m, peer->Element->Obj.Identity.Handle);
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, int32_t(mx->SampleRate)};
  MediaStreamPropsAdd(&m, f, MEDIA_E_CLOCK_MODE_OFF, -1);
  StrmClientSendToProvider(&mx->Client, m);
  return 1;
}

int SwMixerStreamDetach(SwMixerPort* p, SwMixerPort* peer) {
  // Before the matrix is ready, or once a port has lost its element, nothing is sent and the
  // result is 0.
  if (!(p->Media->Flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) || !p->Element || !peer->Element) return 0;
  SwMixer* mx = p->Media->Mixer;
  if (!mx) return 0;
  CDRI3_S_MEDIA_AV_MATRIX_CTRL ctrl{CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH, 0};
  StrmClientSendAvMatrixCtrl(&mx->Client, &ctrl, p->Element->Obj.Identity.Handle, peer->Element->Obj.Identity.Handle);
  return 1;
}
