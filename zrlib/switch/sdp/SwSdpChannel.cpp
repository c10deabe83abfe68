// The SDP channel class.
#include "zrlib/switch/sdp/SwSdpChannel.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpOffer.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/sw/SwTrace.h"

namespace {

// Call processing's call-leg information (its message and container sit above the switch).
constexpr uint16_t kCpCallLegStackInfoInd = 87;
constexpr int32_t kCpIeCallLegStackInfo = 950;
// Tested against FullTrans | NetTrans throughout this code: a non-zero result means the medium's
// transcoding is on, in either of the two masks.
constexpr uint32_t kAll = SW2_CHANNEL_MEDIA_TRANS_ACTIVE;
// Negotiated will not draw another leg into a reallocation while one of these flags is set on it;
// the reallocation then fails with SW_RESULT_RESOURCE_ERROR instead of waiting.
constexpr uint32_t kBusyFlags = SW2_CHANNEL_FLAG_NOTIFY_ERROR | SW2_CHANNEL_FLAG_NOTIFY_DISABLE |
                                SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_CHECK | SW2_CHANNEL_FLAG_REALLOC;
// The class registered for each medium type. Init copies the pointers into the channel, so a later
// change reaches only channels initialised afterwards. A null entry means the medium has no
// elements, and the code then keeps its state and session records without them.
const SwSdpMediumClass* g_classes[SW_SDP_CHANNEL_MEDIA];

extern const SwChannelClass kClass;

// The address of kClass serves as the type tag: ClassData is cast only when the channel's class is
// this one. A null channel or one of another class gives null, so a caller can pass the result of
// a lookup straight in.
SwSdpChannel* Of(SwChannel* ch) {
  return ch && ch->Class == &kClass ? static_cast<SwSdpChannel*>(ch->ClassData) : nullptr;
}

// The channel a medium of the class belongs to (the media sit in the channel's array by type).
SwSdpChannel* ChannelOfMedium(SwSdpMedium* m) {
  // Holds only for a medium that sits inside a channel's Media array and whose Type equals its
  // index there, as Init sets it up. A medium of type 1 steps back one element to reach element 0,
  // and the array's offset then leads back to the channel.
  auto* first = reinterpret_cast<char*>(m - m->Type);
  return reinterpret_cast<SwSdpChannel*>(first - offsetof(SwSdpChannel, Media));
}

// A failure of the active negotiation hides the medium's own Result; only when the negotiation
// succeeded does a failure kept by SetResult or PathUpdate show through.
int32_t Effective(const SwSdpMedium* m) {
  return m->Active.Result > SW_RESULT_SUCCESS_MAX ? m->Active.Result : m->Result;
}

// Leaves out untouched when it returns false; FromRequest relies on that to keep its defaults.
bool SelectOf(void* info, SW_S_CHANNEL_SELECT_SDP* out) {
  void* s = info ? KerIeFindChild(info, SW_IE_CHANNEL_SELECT_INFO) : nullptr;
  // The selection begins four bytes into the element, so the length must cover those four bytes
  // and the whole structure before the copy may read it.
  if (!s || uint32_t(KerIeHeader(s)->Len) < 4 + sizeof *out) return false;
  memcpy(out, static_cast<uint8_t*>(s) + 4, sizeof *out);
  return true;
}

SW_S_CHANNEL_SELECT_SDP SelectOfState(const SwSdpState* s) {
  return {s->Type, s->Flags, s->SrtpMode, s->MptProfileId, s->RecvMonitoring};
}

void* PeerSession(void* info) {
  return info ? KerIeFindChild(info, SDP_IE_SESSION) : nullptr;
}

// The address the local one is chosen toward: the request's peer address, else the description's.
bool PeerAddress(SwChannel* ch, void* info, void* session, NET_S_IP_ADDR* out) {
  // The request's own element goes first, then the one in the channel's pending message. An
  // element that is too short, or whose address has version 0, counts as absent and the search
  // goes on to the description.
  void* a = info ? KerIeFindChild(info, SW_IE_TCPUPD_PEER_ADDR) : nullptr;
  if (!a && ch->Pending) a = KerMessFindIe(ch->Pending, SW_IE_TCPUPD_PEER_ADDR);
  if (a && uint32_t(KerIeHeader(a)->Len) >= sizeof(NET_S_TCPUDP_ADDR) &&
      static_cast<NET_S_TCPUDP_ADDR*>(a)->Ip.Version) {
    *out = static_cast<NET_S_TCPUDP_ADDR*>(a)->Ip;
    return true;
  }
  if (!session) return false;
  // The session-level connection address wins; without a usable one, only the first media line is
  // asked for its own.
  auto* c = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(session, SDP_IE_SESSION_CONN_ADDR));
  if (!c || !c->IpAddr.Version)
    if (void* m = KerIeFindChild(session, SDP_IE_MEDIA))
      c = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(m, SDP_IE_MEDIA_CONN_ADDR));
  if (!c || !c->IpAddr.Version) return false;
  *out = c->IpAddr;
  return true;
}

bool FromRequest(SwSdpChannel* c, SwSdpState* s, void* info, void* peerSession, bool* handover = nullptr) {
  // These defaults stand when the request carries no selection: no offer, and -1 for both the MPT
  // profile and the monitoring value.
  SW_S_CHANNEL_SELECT_SDP sel{SW_SDP_CHANNEL_TYPE_NO_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE, -1, -1};
  SelectOf(info, &sel);
  // Only a caller that passes handover gets the type rewritten to a plain received offer. Allocate
  // passes none, so there a handover offer keeps its own type.
  if (handover && sel.Type == SW_SDP_CHANNEL_TYPE_RECV_HANDOVER_OFFER) {
    *handover = true;
    sel.Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
  }
  NET_S_IP_ADDR peer{};
  bool has = PeerAddress(c->Channel, info, peerSession, &peer);
  return SwSdpStateFromRequest(s, &sel, peerSession, has ? &peer : nullptr) != 0;
}

// Whether the description has a media line of the type, with or without codecs we know.
bool HasMediaType(void* session, int32_t type) {
  for (void* m = KerIeFindChild(session, SDP_IE_MEDIA); m; m = KerIeFindNextChild(session, m, SDP_IE_MEDIA))
    if (SDP_S_MEDIA_ATTRIB* a = SdpMediaAttrib(m); a && a->Type == type) return true;
  return false;
}

void AppendSession(KerMess** slot, void** container, void* session) {
  void* copy = KerIeDup(session);
  KerMessAddChildIe(slot, container, copy, SDP_IE_SESSION, uint32_t(KerIeHeader(copy)->Len));
  KerIeFree(copy);
}

// ---- the channel's media ----

SwChannelMedia* Base(SwSdpChannel* c, int t);
void Decide(SwSdpChannel* c, int t);

// The far channel the medium's connections lead to (the first one), or null.
SwChannel* FarChannel(SwChannelMedia* b) {
  // UP connections are looked through before DN ones. Each connection has two ends, so the far one
  // is whichever is not e; a connection whose far end has no stream yet is passed over.
  for (SwChannelStream* s : {&b->Up, &b->Dn})
    for (SwConEnd* e : s->Cons) {
      SwConEnd* far = e == &e->Con->Up ? &e->Con->Dn : &e->Con->Up;
      if (far->Stream) return far->Stream->Channel;
    }
  return nullptr;
}

// SW_CHANNEL_MEDIA (167): a medium's outcome after a decision or a failure.
void TraceMedia(const SwChannelMedia* m) {
  if (!m || !KerTraceIsOn(SW_TRACE_ID_SW_CHANNEL_MEDIA)) return;
  const SwChannel* ch = m->Channel;
  SW_CHANNEL_MEDIA_CONTENTS rec{ch->Id,   ch->Cr,   SwTraceTidOf(ch),  ch->Type,
                                m->Type,  m->Flags, m->FullTransFlags, m->NetTransFlags,
                                m->Result};
  KerTraceWriteData(SW_TRACE_ID_SW_CHANNEL_MEDIA, &rec, sizeof rec);
}

// The medium's outcome and transcoding flags as the switch core sees them.
void Sync(SwSdpChannel* c, int t) {
  // There is no switch-core record until MakePresent has made one, so an absent medium has nothing
  // to bring up to date.
  SwChannelMedia* b = c->Channel->Media[t];
  if (!b) return;
  SwSdpMedium* m = &c->Media[t];
  b->Result = Effective(m);
  b->FullTransFlags = m->FullTrans;
  b->NetTransFlags = m->NetTrans;
  // Only these four bits are copied from the SDP medium. The other bits of the core's record, such
  // as VALID and PROGRESS, are not this function's to change and must survive the merge.
  constexpr uint32_t kMine = SW2_CHANNEL_MEDIA_FLAG_PBXSEL | SW2_CHANNEL_MEDIA_FLAG_EXCL |
                             SW2_CHANNEL_MEDIA_FLAG_MPTEXCL | SW2_CHANNEL_MEDIA_FLAG_TRANS;
  b->Flags = (b->Flags & ~kMine) | (m->Flags & kMine);
  // Streams are evaluated again only once StreamsOn has set VALID; the first decision of an
  // allocation therefore updates the record without touching them.
  if (b->Flags & SW2_CHANNEL_MEDIA_FLAG_VALID) {
    SwStreamEvaluate(&b->Up);
    SwStreamEvaluate(&b->Dn);
  }
}

// The group record of a medium with a class, made the first time the class is asked to act on it.
// A channel holds tens of thousands at a time and most calls never negotiate video: a group
// (2.5 KB with its five stream clients) is not made for a medium that never takes part.
void* GroupOf(SwSdpChannel* c, int t) {
  const SwSdpMediumClass* cls = c->Classes[t];
  if (!cls) return nullptr;
  if (!c->Groups[t]) {
    // A class may give a group size of 0; one byte is then asked for, so that the pointer can
    // still tell a group already made from one not yet made. The memory is zeroed before the
    // class's Init sees it.
    c->Groups[t] = calloc(1, cls->GroupSize ? cls->GroupSize : 1);
    if (cls->Init) cls->Init(c->Groups[t], &c->Media[t], c->Channel);
  }
  return c->Groups[t];
}

// Reaches the group through GroupOf, so a stop can be the very call that first makes it.
void ClassStop(SwSdpChannel* c, int t) {
  if (c->Classes[t] && c->Classes[t]->Stop) c->Classes[t]->Stop(GroupOf(c, t));
}

// The class is told to stop in every case, but TranscodingOff follows only if an active bit was
// set. The bits and the TRANS flag are cleared before that call, so a second StopTranscoding ends
// after the stop.
void StopTranscoding(SwSdpChannel* c, int t) {
  SwSdpMedium* m = &c->Media[t];
  ClassStop(c, t);
  if (!((m->FullTrans | m->NetTrans) & kAll)) return;
  m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_TRANS;
  m->FullTrans &= ~kAll;
  m->NetTrans &= ~kAll;
  if (c->Classes[t] && c->Classes[t]->TranscodingOff) c->Classes[t]->TranscodingOff(GroupOf(c, t), 0);
}

void SessionRecordEnd(SwSdpChannel* c, int t) {
  // The channel's own record is the fallback for a medium without a class or group; PathUpdate
  // starts that one itself when the class has no Ready operation.
  SW_S_MEDIA_SESSION_INFO* rec = &c->Sessions[t];
  // A group never made ran nothing: its record would be as empty as the channel's own.
  if (c->Groups[t] && c->Classes[t]->Session) rec = c->Classes[t]->Session(c->Groups[t]);
  SW_S_MEDIA_SESSION_INFO ended;
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  // The record is reported only when SwMediaSessionEnd says that a session really ended, so
  // closing an idle medium sends nothing.
  if (rec && SwMediaSessionEnd(rec, t, now, &ended)) SwSdpChannelSessionEnded(c, &ended);
}

// SwMediaSetResult: a failure is kept once; an idle channel tells its owner of a failed audio medium.
void SetResult(SwSdpChannel* c, int t, int32_t result) {
  SwSdpMedium* m = &c->Media[t];
  // The first failure sticks: a later result, good or bad, does not replace it here. Commit puts
  // Result back to 0 when a renegotiation succeeds.
  if (m->Result > SW_RESULT_SUCCESS_MAX) return;
  m->Result = result;
  Sync(c, t);
  TraceMedia(c->Channel->Media[t]);
  SwChannel* ch = c->Channel;
  if (result <= SW_RESULT_SUCCESS_MAX) return;
  // The owner is told of the error only if, of these four flags, VALID alone is set and Busy is 0.
  // While an allocation, check or reallocation is under way, SwChannelMediaError is not called
  // from here.
  uint32_t f = ch->Flags & (SW2_CHANNEL_FLAG_VALID | SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_CHECK |
                            SW2_CHANNEL_FLAG_REALLOC);
  if (t == SW_MEDIA_AUDIO && ch->Busy == 0 && f == SW2_CHANNEL_FLAG_VALID) SwChannelMediaError(ch);
  if (SwChannelMedia* b = Base(c, t)) {
    // Both directions fail with the same result, after the medium's record has already been
    // brought up to date by Sync.
    SwStreamFail(&b->Up, result);
    SwStreamFail(&b->Dn, result);
  }
}

void SetCapb(SwSdpChannel* c, int t) {
  if (SwChannelMedia* b = Base(c, t)) SwMediaSetCapb(b);
}

// What the elements must do after a decision: started, stopped or made ready again.
void PathUpdate(SwSdpChannel* c, int t, uint32_t before) {
  // The before argument holds the active bits from ahead of the decision. Comparing them with
  // after gives the edges: on to off calls TranscodingOff, off to on calls TranscodingOn, and no
  // edge leaves the transcoding as it is.
  SwSdpMedium* m = &c->Media[t];
  const SwSdpMediumClass* cls = c->Classes[t];
  void* g = GroupOf(c, t);
  uint32_t after = (m->FullTrans | m->NetTrans) & kAll;
  SwChannel* ch = c->Channel;
  // A failed medium stops its elements whatever was decided. TranscodingOff is called only if
  // transcoding was on before, so it stays paired with an earlier start.
  if (Effective(m) > SW_RESULT_SUCCESS_MAX) {
    ClassStop(c, t);
    if (before && cls && cls->TranscodingOff) cls->TranscodingOff(g, 0);
    m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_TRANS;
    return;
  }
  if (before && !after && cls && cls->TranscodingOff) cls->TranscodingOff(g, m->NetTrans);
  // If the class cannot turn transcoding on, the decision is taken back: the active bits go, and
  // the medium fails as exhausted unless it already carries a failure. Decide's later Sync passes
  // this on to the core.
  if (after && !before && cls && cls->TranscodingOn && !cls->TranscodingOn(g)) {
    m->FullTrans &= ~kAll;
    m->NetTrans &= ~kAll;
    if (m->Result <= SW_RESULT_SUCCESS_MAX) m->Result = SW_RESULT_RESOURCE_EXHAUSTED;
    return;
  }
  // Until the channel is valid nothing is made ready; a decision made during allocation ends here.
  if (!(ch->Flags & SW2_CHANNEL_FLAG_VALID)) return;
  SwChannel* far = ch->Media[t] ? FarChannel(ch->Media[t]) : nullptr;
  bool farIsEndpoint = far && far->Port && far->Port->Type == SW_E_PORT_TYPE_ENDPOINT;
  if (cls && cls->Ready) {
    // TRANS is set only when the class reports itself ready and transcoding is wanted. A class
    // that is not ready yet leaves the flag as it was.
    if (cls->Ready(g, ch->Context->PortPeer[SW_PORT_RM], farIsEndpoint) && after)
      m->Flags |= SW2_CHANNEL_MEDIA_FLAG_TRANS;
  } else {
    // Nothing to open: the path is what was decided, and the session runs from now.
    if (after) m->Flags |= SW2_CHANNEL_MEDIA_FLAG_TRANS;
    if (m->Commit.Codec) {
      SW_S_MEDIA_SESSION_INFO ended;
      KER_T_TIME_STAMP now;
      KerClockNow(&now);
      SW_S_MEDIA_SESSION_INFO& rec = c->Sessions[t];
      // A session runs on through repeated decisions. A new one starts only if none was launched
      // or the codec id, protocol or crypto suite changed, and the one it replaces is reported as
      // ended.
      if (!rec.Launch || rec.Codec != SdpCodecAttrib(m->Commit.Codec)->Id ||
          rec.Protocol != m->Commit.Protocol || rec.CryptoSuite != m->Commit.Suite) {
        if (SwMediaSessionStart(m, &c->Sessions[t], now, &ended)) SwSdpChannelSessionEnded(c, &ended);
      }
    }
  }
}

// The own media's connection address, to see whether a decision changed what the peer is told.
NET_S_TCPUDP_ADDR OwnAddress(SwSdpMedium* m) {
  // Starts as all zeros and stays so when there is no own media line or connection address, so
  // Decide also sees a change when an address appears for the first time.
  NET_S_TCPUDP_ADDR a{};
  if (void* media = SwSdpStreamOwnMedia(&m->Active))
    if (auto* ca = static_cast<SDP_S_CONN_ADDR*>(KerIeFindChild(media, SDP_IE_MEDIA_CONN_ADDR))) {
      a.Ip = ca->IpAddr;
      a.Port = ca->Port;
    }
  return a;
}

// Brings the inputs up to date, lets SwMediaDecide choose, has PathUpdate act on the elements, and
// then works out whether the peer must be told. Sync comes last because PathUpdate may still turn
// the decision into a failure.
void Decide(SwSdpChannel* c, int t) {
  SwSdpMedium* m = &c->Media[t];
  SwChannel* ch = c->Channel;
  if (!c->Present[t]) return;
  SwChannelMedia* b = Base(c, t);
  // SwMediaDecide works on the SDP medium alone, so the channel's validity and the connection
  // count are copied into it before each decision.
  m->ChannelValid = (ch->Flags & SW2_CHANNEL_FLAG_VALID) != 0;
  m->ConCount = b ? b->ConCount : 0;
  // These values must be taken before SwMediaDecide, which can change the committed codec, the
  // count and the own address; afterwards there would be nothing left to compare with.
  uint32_t before = (m->FullTrans | m->NetTrans) & kAll;
  uint32_t count = m->Commit.Count;
  void* codecBefore = m->Commit.Codec;
  NET_S_TCPUDP_ADDR addrBefore = OwnAddress(m);
  SwMediaDecide(m);
  PathUpdate(c, t, before);
  NET_S_TCPUDP_ADDR addrAfter = OwnAddress(m);
  // The peer is told anew when the count, the codec or the own address differs: a count going from
  // 2 to 3 is enough even with the same codec. Without a committed codec there is nothing to
  // announce.
  if (m->Commit.Codec && (m->Commit.Count != count || m->Commit.Codec != codecBefore ||
                          memcmp(&addrBefore, &addrAfter, sizeof addrAfter) != 0)) {
    m->Flags |= SW2_CHANNEL_MEDIA_FLAG_NOTIFY;
    ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
  }
  Sync(c, t);
  TraceMedia(ch->Media[t]);
}

// SwMediaStop: the elements stop, transcoding ends and the committed state retires.
void MediumStop(SwSdpChannel* c, int t) {
  // Transcoding ends while the commitment is still in place; only then is it retired, and the
  // core's record follows last.
  StopTranscoding(c, t);
  SwMediaCommitRetire(&c->Media[t]);
  Sync(c, t);
}

void StreamsOn(SwSdpChannel* c, int t) {
  SwChannelMedia* b = Base(c, t);
  if (!b) return;
  // VALID goes on before the streams are activated; from here on each Sync evaluates them too.
  b->Flags |= SW2_CHANNEL_MEDIA_FLAG_VALID;
  SwMediaActivateStreams(b);
}

// SwMediaTakePending, with the decision of a successful medium.
void TakePending(SwSdpChannel* c, int t) {
  SwSdpMedium* m = &c->Media[t];
  if (m->Active.Result == 0) {
    // Only the IMPL bits come from the new negotiation. The other bits, among them the EXPL ones
    // tested below, keep the values the medium already had.
    m->FullTrans =
        (m->FullTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->Active.FullTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
    m->NetTrans =
        (m->NetTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->Active.NetTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
    Decide(c, t);
    StreamsOn(c, t);
    // The description is ready once negotiated, unless the transcoding it requires must first open
    // elements (sockets behind STUN, whose public addresses the description names).
    const SwSdpMediumClass* cls = c->Classes[t];
    bool required = (m->FullTrans | m->NetTrans) & SW2_CHANNEL_MEDIA_TRANS_EXPL;
    // A false return means the elements are still opening, so SetCapb is left out here.
    // SwSdpChannelPublicAddress or SwSdpChannelMediumFailed calls it later. Groups can be read
    // directly because MakePresent made the group before.
    if (required && cls && cls->StartTranscoding &&
        !cls->StartTranscoding(c->Groups[t], c->Channel->Context->PortPeer[SW_PORT_RM]))
      return;
    SetCapb(c, t);
    return;
  }
  // A failed medium goes through SetCapb as well, since no later event would do it for a medium
  // that has no elements to wait for.
  ClassStop(c, t);
  if ((m->FullTrans | m->NetTrans) & kAll) StopTranscoding(c, t);
  SwMediaCommitRetire(m);
  SetResult(c, t, m->Active.Result);
  SetCapb(c, t);
}

SwChannelMedia* Base(SwSdpChannel* c, int t) {
  return c->Channel->Media[t];
}

void ConsChanged(SwChannelMedia* b);
const SwMediaOps kMediaOps = {ConsChanged, nullptr};

// The medium takes part: its switch-core record is made the first time.
void MakePresent(SwSdpChannel* c, int t) {
  c->Present[t] = true;
  // Must be read before SwSdpMediaInit, which makes the record. Bind then runs once, for the call
  // that made it, although MakePresent is repeated with every reallocation.
  bool made = !c->Channel->Media[t];
  SwChannelMedia* b = SwSdpMediaInit(&c->Media[t], &kMediaOps, c->Channel);
  void* g = GroupOf(c, t);
  if (made && b && g && c->Classes[t]->Bind) c->Classes[t]->Bind(g, b);
}

// ---- links between the media of two legs ----

// A medium that leaves an MPT group gives up a codec it had taken for the group.
void LeaveGroup(SwSdpMedium* m) {
  // The owner is remembered because joining null clears the link. MemberCount is looked at only
  // after the medium has left: an owner going from 1 member to 0 gives up its MPT codec, while one
  // going from 2 to 1 keeps it.
  SwSdpMedium* owner = m->Joined;
  if (!owner) return;
  SwMediaGroupJoin(m, nullptr);
  if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MPTEXCL) MediumStop(ChannelOfMedium(m), m->Type);
  if (!owner->MemberCount && (owner->Flags & SW2_CHANNEL_MEDIA_FLAG_MPTEXCL))
    MediumStop(ChannelOfMedium(owner), owner->Type);
}

// SwMediaRelink without the decision: the medium works directly with link, and is a member of
// group's MPT group (each may be null).
void Relink(SwSdpMedium* m, SwSdpMedium* link, SwSdpMedium* group) {
  SwSdpChannel* c = ChannelOfMedium(m);
  int t = m->Type;
  // Keeps direct links mutual. If A is linked to B, C to D, and A is now linked to C, then B and D
  // lose their link pointers and A and C point at each other.
  if (m->Linked != link) {
    if (SwSdpMedium* old = m->Linked) {
      if (old->Linked == m) old->Linked = nullptr;
      SwSdpChannel* oc = ChannelOfMedium(old);
      // The old partner may have been waiting on this link, so its channel is completed again,
      // unless it is being destroyed.
      if (!(oc->Channel->Flags & SW2_CHANNEL_FLAG_DESTROY)) {
        oc->Channel->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
        SwChannelComplete(oc->Channel);
      }
    }
    // A codec taken exclusively for the old partner has no hold on the new one, so the commitment
    // is given up before the link changes.
    if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_EXCL) MediumStop(c, t);
    m->Linked = link;
    if (link) {
      if (link->Linked && link->Linked != m) link->Linked->Linked = nullptr;
      link->Linked = m;
    }
  }
  if (m->Joined != group) {
    LeaveGroup(m);
    SwMediaGroupJoin(m, group);
  }
  // Each LeaveGroup takes the first member off the list, which is what brings the loop to its end.
  if (link) {
    // Working with one other leg directly: no MPT group of its own.
    c->Active.MptProfileId = -1;
    while (m->FirstMember) LeaveGroup(m->FirstMember);
    if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_MPTEXCL) MediumStop(c, t);
  }
}

// The medium reached through the DN stream alone (the UP stream has no connection), whose own DN
// stream reaches nothing: the source of a multipoint that this medium only hears.
SwChannelMedia* FindDownPeer(SwChannelMedia* b) {
  if (!b->Up.Cons.empty()) return nullptr;
  bool error = false;
  SwChannelStream* dn = SwStreamSinglePeer(&b->Dn, 0, &error);
  // A partner must be on the same type of channel; an error from the stream search counts as no
  // partner.
  if (error || !dn || dn->Media->Channel->Type != b->Channel->Type) return nullptr;
  SwChannelStream* further = SwStreamSinglePeer(&dn->Media->Dn, 0, &error);
  return further || error ? nullptr : dn->Media;
}

SwSdpMedium* SdpMediumOf(SwChannelMedia* b) {
  // Filters out a null medium, a channel of another class and a type beyond the SDP media, so the
  // callers can hand the result on as a possible null.
  SwSdpChannel* c = b ? Of(b->Channel) : nullptr;
  return c && b->Type < SW_SDP_CHANNEL_MEDIA ? &c->Media[b->Type] : nullptr;
}

SwChannelMedia* BaseOf(SwSdpMedium* m) {
  return Base(ChannelOfMedium(m), m->Type);
}

// SwMediaPairWithPeer: two media that find each other work directly with each other, unless one
// channel is MPT and the other not (the MPT one joins the other's group); a medium that finds no
// such partner (nor its former link) becomes a member of its down-stream peer's group.
void PairWithPeer(SwSdpMedium* m, bool going, uint32_t flags) {
  SwChannelMedia* b = BaseOf(m);
  SwChannelMedia* peer = going || !b ? nullptr : SwMediaFindPeer(b, flags);
  SwSdpMedium* pm = SdpMediumOf(peer);
  // The search must succeed from both sides. If this medium finds a peer but the peer, because of
  // its other connections, does not find this medium, they are not linked directly and the code
  // below looks for a group instead.
  if (pm && SwMediaFindPeer(peer, flags) == b) {
    SwSdpState* own = &ChannelOfMedium(m)->Active;
    SwSdpState* theirs = &ChannelOfMedium(pm)->Active;
    bool ownMpt = own->Flags & SW_SDP_CHANNEL_FLAG_MPT, theirMpt = theirs->Flags & SW_SDP_CHANNEL_FLAG_MPT;
    if (ownMpt && !theirMpt) {
      // An MptProfileId of -1 means no profile, so the MPT side hands its own over only when it
      // has one and never wipes the other side's.
      if (own->MptProfileId != -1) theirs->MptProfileId = own->MptProfileId;
      // The non-MPT side first drops its direct link but keeps the group it is in; then the MPT
      // side becomes a member of the non-MPT side's group. The branch below is the same with the
      // roles exchanged.
      Relink(pm, nullptr, pm->Joined);
      Relink(m, nullptr, pm);
    } else if (theirMpt && !ownMpt) {
      if (theirs->MptProfileId != -1) own->MptProfileId = theirs->MptProfileId;
      Relink(m, nullptr, m->Joined);
      Relink(pm, nullptr, m);
    } else {
      // The first call already sets both link pointers. The second still matters: it takes the
      // peer out of its group, sends off its members and clears its MPT profile.
      Relink(m, pm, nullptr);
      Relink(pm, m, nullptr);
    }
    return;
  }
  // The former partner is placed first, by its own down-stream peer, because relinking it also
  // clears this medium's pointer to it. When the channel is going, neither of them gets a new
  // group.
  if (SwSdpMedium* old = m->Linked)
    Relink(old, nullptr, going ? nullptr : SdpMediumOf(FindDownPeer(BaseOf(old))));
  Relink(m, nullptr, going ? nullptr : SdpMediumOf(FindDownPeer(b)));
}

// A medium of another channel whose partners changed decides again and tells its owner.
void DecideOther(SwSdpMedium* o, int t) {
  // A medium that has failed, or whose negotiation did not succeed, has nothing to decide. This
  // calls Decide and not ConsChanged, so it does not itself walk on to the other medium's
  // partners.
  if (!o || o->Active.Result != 0 || o->Result > SW_RESULT_SUCCESS_MAX) return;
  SwSdpChannel* oc = ChannelOfMedium(o);
  if (oc->Channel->Flags & SW2_CHANNEL_FLAG_DESTROY) return;
  Decide(oc, t);
  SwChannelNotify(oc->Channel);
}

void ConsChanged(SwChannelMedia* b) {
  // The core calls this through kMediaOps when a medium's connections change. Links and groups are
  // settled first, then the media they touch decide again: the former owner, this medium, its
  // partner, its owner and its members.
  SwSdpChannel* c = Of(b->Channel);
  int t = b->Type;
  if (!c || t >= SW_SDP_CHANNEL_MEDIA) return;
  bool going = b->Channel->Flags & SW2_CHANNEL_FLAG_DESTROY;
  SwSdpMedium* m = &c->Media[t];
  SwSdpMedium* ownerBefore = m->Joined;
  const SwSdpMediumClass* cls = c->Classes[t];
  // A class with its own ConsChanged takes over the pairing and can come back through
  // SwMediaPairWithPeer. While the channel is being destroyed the class is not asked, and the
  // links are undone here.
  if (!going && cls && cls->ConsChanged)
    cls->ConsChanged(c->Groups[t], b);
  else
    PairWithPeer(m, going, 0);
  // An owner that lost this medium must choose again without it, even when this medium itself goes
  // on to fail or vanish.
  if (ownerBefore && ownerBefore != m->Joined) DecideOther(ownerBefore, t);
  if (going) {
    // Members must not keep pointing at a medium that is about to go. Each one leaves, which moves
    // FirstMember on, and then decides for itself.
    while (m->FirstMember) {
      SwSdpMedium* member = m->FirstMember;
      LeaveGroup(member);
      DecideOther(member, t);
    }
    return;
  }
  // Links are kept up to date even for a medium that is not negotiated, but it has no state on
  // which a decision could rest.
  if (!c->Present[t] || m->Active.Result != 0) return;
  Decide(c, t);
  if (m->Linked) DecideOther(m->Linked, t);
  // The group's codec is the owner's: the owner decides first once a member came or went, and
  // its members follow.
  if (m->Joined) DecideOther(m->Joined, t);
  for (SwSdpMedium* member = m->FirstMember; member; member = member->NextMember) DecideOther(member, t);
}

// ---- class operations ----

void Init(SwChannel* ch) {
  SwSdpChannel* c = static_cast<SwSdpChannel*>(ch->ClassData);
  c->Channel = ch;
  SwSdpStateInit(&c->Active, ch->Context, ch->Port);
  SwSdpStateInit(&c->Pending, ch->Context, ch->Port);
  const SW2_S_SDP_PORT_INFO* info = ch->Port ? SwSdpPortSettings(SwSdpPortOf(ch->Port)) : nullptr;
  // One scratch message serves all the media of the channel, so no medium owns it; Destroy
  // releases it once.
  c->Scratch = KerMessAlloc(512);
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    SwSdpMediumInit(&c->Media[t], t, &c->Active, &c->Pending, info ? info->Flags : 0);
    c->Media[t].Scratch = c->Scratch;
    c->Classes[t] = g_classes[t];
    c->Sessions[t].Type = t;
    // With -1 in all three fields the first committed session differs from the record, whatever
    // its codec, protocol and suite are.
    c->Sessions[t].Codec = c->Sessions[t].Protocol = c->Sessions[t].CryptoSuite = -1;
  }
  // Audio takes part in every call: its group is made at once (its Init reads the channel's state
  // as it is now); the others when first used.
  GroupOf(c, SW_MEDIA_AUDIO);
  c->Version = 1;
  c->Desc = KerMessAlloc(SW_SDP_DESCRIPTION_SIZE);
  ch->Own = {ch->Id, ch->Id};
  c->RelatedId = -1;
}

void Destroy(SwChannel* ch) {
  SwSdpChannel* c = Of(ch);
  if (!c) return;
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    // Must come before the group is released and freed, since the session record may live inside
    // the group.
    SessionRecordEnd(c, t);
    if (c->Groups[t]) {
      if (c->Classes[t]->Release) c->Classes[t]->Release(c->Groups[t]);
      free(c->Groups[t]);
      c->Groups[t] = nullptr;
    }
    SwMediaCommitClear(&c->Media[t].Commit);
    SwMediaCommitClear(&c->Media[t].Previous);
    // The pointer is taken from the medium before its release, because the buffer belongs to the
    // channel and goes in the loop below.
    c->Media[t].Scratch = nullptr;
    SwSdpMediumRelease(&c->Media[t]);
  }
  SwSdpStateReset(&c->Active);
  SwSdpStateReset(&c->Pending);
  for (KerMess** m : {&c->Desc, &c->CallLegInfo, &c->Scratch}) {
    if (*m) KerMessRelease(*m);
    *m = nullptr;
  }
}

// Both states forget the port, so that neither can lead back to it once the channel has been
// detached.
void Detach(SwChannel* ch) {
  if (SwSdpChannel* c = Of(ch)) c->Active.Port = c->Pending.Port = nullptr;
}

void Resume(SwChannel* ch) {
  SwChannelResumeConf(ch, 0);
}

void Negotiated(SwSdpChannel* c);
void ReallocFail(SwSdpChannel* c, int32_t cause);

// Builds the active state straight from the request, negotiates each medium that takes part, and
// leaves the rest to Negotiated. The media come from the peer's description, from another leg of
// the call or from the port's profile.
void Allocate(SwChannel* ch, void* info) {
  SwSdpChannel* c = Of(ch);
  void* ps = PeerSession(info);
  SdpView view;
  bool hasPeer = ps && SdpViewInit(&view, ps);
  SwSdpStateNew(&c->Active);
  bool local = ch->Port && FromRequest(c, &c->Active, info, hasPeer ? view.Session : nullptr);
  int32_t type = c->Active.Type;
  // The request goes on only if the local state could be set up and a received offer really
  // brought a readable description. A missing offer is answered as incompatible, any other failure
  // as refused.
  if (!(hasPeer || type != SW_SDP_CHANNEL_TYPE_RECV_OFFER) || !local) {
    bool noOffer = !hasPeer && type == SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    SwChannelAllocConf(ch,
                       noOffer ? int32_t(SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE) : int32_t(SW_CAUSE_REFUSED));
    SwChannelDropOwner(ch);
    return;
  }
  SwSdpChannel* other = nullptr;
  SdpView ov;
  if (type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
    // An offer of our own is modelled on the connected SDP leg, if it has one of the two offer
    // types and a readable session; otherwise the port's profile alone decides.
    SwSdpChannel* o = Of(SwChannelFindPeer(ch, SW_E_CHANNEL_TYPE_SDP));
    if (o &&
        (o->Active.Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER ||
         o->Active.Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) &&
        SdpViewInit(&ov, SwSdpStateSession(&o->Active)))
      other = o;
  }
  SwRtpProfile* profile = SwSdpStatePortProfile(&c->Active);
  bool any = false;
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    // In order: with a peer description, its media lines count; with another leg, the media that
    // leg negotiated successfully; with neither, the media of the profile. Another leg with audio
    // only thus yields an offer without video, even if the profile has it.
    bool present = hasPeer ? HasMediaType(view.Session, t)
                   : other ? other->Present[t] && other->Media[t].Active.Result == 0
                           : profile && profile->View.Media[t].Media;
    if (!present) continue;
    any = true;
    MakePresent(c, t);
    SwSdpStreamNegotiate(&c->Media[t].Active, hasPeer ? &view : nullptr,
                         other ? &other->Media[t].Active : nullptr, other ? &ov : nullptr);
  }
  if (!any) {
    SwChannelAllocConf(ch, SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
    SwChannelDropOwner(ch);
    return;
  }
  // Audio and video are reported together only if both are present and neither has failed;
  // otherwise StateInd would hold back the audio for a video that cannot come.
  if ((c->Active.Flags & SW_SDP_CHANNEL_FLAG_PROGRESS_AV_FULL_ONLY) &&
      type == SW_SDP_CHANNEL_TYPE_RECV_OFFER && c->Present[SW_MEDIA_AUDIO] && c->Present[SW_MEDIA_VIDEO] &&
      c->Media[SW_MEDIA_AUDIO].Active.Result <= SW_RESULT_SUCCESS_MAX &&
      c->Media[SW_MEDIA_VIDEO].Active.Result <= SW_RESULT_SUCCESS_MAX)
    ch->Flags |= SW2_CHANNEL_FLAG_AV_FULL_ONLY;
  Negotiated(c);
}

// ---- commitment of the pending state ----

void Commit(SwSdpChannel* c, bool realloc) {
  SwChannel* ch = c->Channel;
  // The first loop records which media were renegotiated while Active still holds the old streams;
  // the second loop needs the answer after Active has been reset and overwritten.
  bool marked[SW_SDP_CHANNEL_MEDIA];
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    SwSdpMedium* m = &c->Media[t];
    marked[t] = c->Present[t] && (m->Pending.Update & SW_SDP_STREAM_UPDATE_RENEGOTIATE);
    // Elements stop and the session record closes only if the new stream differs from the
    // committed one. A renegotiation that changes nothing leaves the media running.
    if (marked[t] && SwSdpStreamDiffers(&m->Active, &m->Pending, m->Commit.Codec)) {
      ClassStop(c, t);
      StopTranscoding(c, t);
      SessionRecordEnd(c, t);
      // The directly linked leg works with the same codec, so its commitment has to go as well.
      if (m->Linked) MediumStop(ChannelOfMedium(m->Linked), t);
    }
  }
  // The selection and the held state are copied out first; the active state is then reset, begun
  // anew and given the pending session, and the local address moves over last.
  SW_S_CHANNEL_SELECT_SDP sel = SelectOfState(&c->Pending);
  bool held = c->Pending.PeerHeld;
  SwSdpStateReset(&c->Active);
  SwSdpStateNew(&c->Active);
  SwSdpStateSelect(&c->Active, &sel, SwSdpStateSession(&c->Pending));
  SwSdpStateTakeAddress(&c->Active, &c->Pending);
  c->Active.PeerHeld = held;
  // Holds Busy on the partner channel while its media are decided. If audio and video both lead to
  // the same leg with Busy 0, it goes to 1 once and back to 0 after the loop, giving one
  // notification instead of two.
  SwChannel* busyPeer = nullptr;
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    if (!c->Present[t]) continue;
    SwSdpMedium* m = &c->Media[t];
    SwSdpStreamCopy(&m->Active, &m->Pending);
    if (m->Active.Result == 0) {
      m->FailedAnswers = 0;
      m->Result = 0;
      m->FullTrans = (m->FullTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) |
                     (m->Active.FullTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
      m->NetTrans =
          (m->NetTrans & ~SW2_CHANNEL_MEDIA_TRANS_IMPL) | (m->Active.NetTrans & SW2_CHANNEL_MEDIA_TRANS_IMPL);
      SetCapb(c, t);
    }
    // A medium that was not renegotiated has had its stream copied and needs no new decision.
    if (!marked[t]) continue;
    if (m->Active.Result == 0) {
      Decide(c, t);
      // Only a reallocation that does not put the call on hold makes the partner decide again, and
      // only if the partner has not failed.
      if (realloc && !held && m->Linked && Effective(m->Linked) <= SW_RESULT_SUCCESS_MAX) {
        SwSdpChannel* lc = ChannelOfMedium(m->Linked);
        if (lc->Channel != busyPeer) {
          if (busyPeer && --busyPeer->Busy == 0) SwChannelNotify(busyPeer);
          busyPeer = lc->Channel;
          ++busyPeer->Busy;
        }
        Decide(lc, t);
      }
    } else {
      ClassStop(c, t);
      StopTranscoding(c, t);
      SetResult(c, t, m->Active.Result);
    }
  }
  if (busyPeer && --busyPeer->Busy == 0) SwChannelNotify(busyPeer);
  SwSdpStateReset(&c->Pending);
  (void)ch;
}

void CommitRealloc(SwSdpChannel* c) {
  SwChannel* ch = c->Channel;
  // Busy keeps the channel quiet while the media change one by one. It must be back down before
  // SwChannelComplete, because AppendFields puts the answer into a confirmation only when Busy is
  // 0.
  ++ch->Busy;
  ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
  Commit(c, true);
  --ch->Busy;
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  SwChannelComplete(ch);
  SwChannelNotify(ch);
}

void ReallocFail(SwSdpChannel* c, int32_t cause) {
  // Reallocate moved the local address into the pending state. It has to come back before the
  // reset, or the call that goes on would lose it.
  SwSdpStateTakeAddress(&c->Active, &c->Pending);
  SwSdpStateReset(&c->Pending);
  SwChannelReallocConf(c->Channel, cause);
}

// Applies the peer's answer to each medium still in good state, lets the medium and its linked
// partner decide again, and then notifies and completes the channel. Busy on both channels holds
// notifications back until the loop is done.
void ApplyAnswer(SwSdpChannel* c, const SdpView* peer) {
  SwChannel* ch = c->Channel;
  ++ch->Busy;
  SdpView own;
  bool hasOwn = SdpViewInit(&own, SwSdpStateSession(&c->Active));
  SwChannel* busyPeer = nullptr;
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA && hasOwn; ++t) {
    SwSdpMedium* m = &c->Media[t];
    if (!c->Present[t] || m->Active.Result != 0) continue;
    // Any non-zero return stops the elements, as the stream they were set up for has changed; a
    // negative one means the answer could not be applied.
    int32_t n = SwMediaApplyPeer(m, &own, peer);
    if (n != 0) ClassStop(c, t);
    if (n < 0) {
      if (c->Active.Type != SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
        // An answer we did not ask for leaves the medium as it was, until there are too many.
        m->Active.Result = 0;
        // Three bad answers are tolerated and the fourth fails the medium: the counter reaches 4,
        // which is greater than 3. Commit sets it back to 0 on success.
        if (++m->FailedAnswers > 3) SetResult(c, t, SW_RESULT_MEDIA_INVALID_ANSWER);
        continue;
      }
      // Here we made the offer, so a bad answer is final: the commitment is retired and the result
      // is handled below.
      SwMediaCommitRetire(m);
    }
    if (m->Active.Result != 0) {
      SetResult(c, t, m->Active.Result);
      continue;
    }
    // An answer can be applied and still select no codec; that counts as a failed negotiation.
    if (!m->Active.SelectedCodec) {
      m->Active.Result = SW_RESULT_MEDIA_NO_INTERSECTION;
      SetResult(c, t, m->Active.Result);
      continue;
    }
    // The codec the peer answered wins over one the other leg took from our offer before.
    if (SwSdpMedium* l = m->Linked; l && (l->Flags & SW2_CHANNEL_MEDIA_FLAG_EXCL) && l->Commit.Codec) {
      SDP_S_CODEC_ATTRIB* theirs = SdpCodecAttrib(l->Commit.Codec);
      SDP_S_CODEC_ATTRIB* answered = SdpCodecAttrib(m->Active.SelectedCodec);
      // Stopping the partner makes it give up its exclusive codec before Decide runs, so the
      // answered codec is free to be chosen for both legs. With equal ids nothing is interrupted.
      if (theirs && answered && theirs->Id != answered->Id) MediumStop(ChannelOfMedium(l), t);
    }
    Decide(c, t);
    if (m->Linked && m->Linked->Active.Result == 0) {
      SwSdpChannel* lc = ChannelOfMedium(m->Linked);
      if (lc->Channel != busyPeer) {
        if (busyPeer && --busyPeer->Busy == 0) SwChannelNotify(busyPeer);
        busyPeer = lc->Channel;
        ++busyPeer->Busy;
      }
      Decide(lc, t);
    }
  }
  if (busyPeer && --busyPeer->Busy == 0) SwChannelNotify(busyPeer);
  --ch->Busy;
  SwChannelNotify(ch);
  ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
  SwChannelComplete(ch);
}

// Sends the pending state to the channel's owner as a new offer. Nothing is committed yet: the
// owner's reply arrives in MediaChanged, which commits the pending state or drops it.
void MediaChangedReq(SwSdpChannel* c) {
  SwChannel* ch = c->Channel;
  KerMess* m = SwChannelIndCreate(ch, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_REQ);
  void* container = nullptr;
  SW_S_CHANNEL_SELECT_INFO* s = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
  SW_S_CHANNEL_SELECT_SDP sel = SelectOfState(&c->Pending);
  // The selection is written four bytes into the element, where SelectOf looks for it.
  memcpy(reinterpret_cast<uint8_t*>(s) + 4, &sel, sizeof sel);
  AppendSession(&m, &container, SwSdpChannelDescription(c, &c->Pending));
  KerMessSendFrom(m, ch->Owner, ch->Context->OwnHandle);
}

// Prepares a new offer on c from another leg's active or pending state. The caller sets the OWN or
// PEER change flag first, since that flag is what makes Negotiated send the request.
void Renegotiate(SwSdpChannel* c, SwSdpChannel* other, bool useOtherPending) {
  SwSdpState* os = useOtherPending ? &other->Pending : &other->Active;
  SdpView own, second;
  bool hasOwn = SdpViewInit(&own, SwSdpStateSession(&c->Active));
  bool hasSecond = SdpViewInit(&second, SwSdpStateSession(os));
  SwSdpStateNew(&c->Pending);
  SW_S_CHANNEL_SELECT_SDP sel = SelectOfState(&c->Active);
  sel.Type = SW_SDP_CHANNEL_TYPE_SEND_OFFER;
  SwSdpStateSelect(&c->Pending, &sel, SwSdpStateSession(os));
  SwSdpStateTakeAddress(&c->Pending, &c->Active);
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    if (!c->Present[t] || !other->Present[t]) continue;
    SwSdpMedium* m = &c->Media[t];
    if (!useOtherPending) {
      // Against the other leg's active state the protocol is carried over and marked to be kept,
      // so only the rest is negotiated anew.
      m->Pending.Update |= SW_SDP_STREAM_UPDATE_RENEGOTIATE | SW_SDP_STREAM_UPDATE_KEEP_PROTOCOL;
      m->Pending.Protocol = m->Active.Protocol;
      SwSdpStreamNegotiate(&m->Pending, hasOwn ? &own : nullptr, &other->Media[t].Active,
                           hasSecond ? &second : nullptr);
    } else if (c->Pending.Type == c->Active.Type) {
      // This leg was already the offering side, so its streams are carried over as they are;
      // otherwise they are negotiated against the other leg's pending ones.
      SwSdpStreamCopy(&m->Pending, &m->Active);
    } else {
      m->Pending.Update |= SW_SDP_STREAM_UPDATE_RENEGOTIATE;
      SwSdpStreamNegotiate(&m->Pending, hasOwn ? &own : nullptr, &other->Media[t].Pending,
                           hasSecond ? &second : nullptr);
    }
  }
  Negotiated(c);
}

void Negotiated(SwSdpChannel* c) {
  SwChannel* ch = c->Channel;
  // The channel's flags tell which request the negotiation belongs to. An allocation takes the
  // state at once, a reallocation may first have to ask the linked leg, and a change request goes
  // out to the owner.
  if (ch->Flags & SW2_CHANNEL_FLAG_ALLOC) {
    for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t)
      if (c->Present[t]) TakePending(c, t);
    ch->Flags |= SW2_CHANNEL_FLAG_COMPLETE;
    SwChannelComplete(ch);
    return;
  }
  if (ch->Flags & SW2_CHANNEL_FLAG_REALLOC) {
    // The partner is kept by id and looked up again here, so a leg that has gone in the meantime
    // is simply not found and the reallocation commits without it.
    SwChannel* rch = c->RelatedId != -1 ? SwChannelFind(ch->Context, c->RelatedId) : nullptr;
    c->RelatedId = -1;
    if (SwSdpChannel* r = Of(rch)) {
      if (rch->Flags & (kBusyFlags | SW2_CHANNEL_FLAG_OWN_CHANGE_REQ | SW2_CHANNEL_FLAG_PEER_CHANGE_REQ)) {
        ReallocFail(c, SW_RESULT_RESOURCE_ERROR);
        return;
      }
      // The link is turned round: the partner now remembers this channel, so that MediaChanged on
      // the partner can finish or fail the reallocation waiting here.
      r->RelatedId = ch->Id;
      rch->Flags |= SW2_CHANNEL_FLAG_PEER_CHANGE_REQ;
      Renegotiate(r, c, true);
      return;
    }
    CommitRealloc(c);
    return;
  }
  if (ch->Flags & (SW2_CHANNEL_FLAG_OWN_CHANGE_REQ | SW2_CHANNEL_FLAG_PEER_CHANGE_REQ)) MediaChangedReq(c);
}

// Handles a new offer on a standing call. It works in the pending state, so the active one stays
// in use until Commit; only the local address is moved over, and ReallocFail or Commit brings it
// back.
void Reallocate(SwChannel* ch, void* info) {
  SwSdpChannel* c = Of(ch);
  void* ps = PeerSession(info);
  SdpView view;
  if (!ps || !SdpViewInit(&view, ps)) {
    SwChannelReallocConf(ch, SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
    return;
  }
  SwSdpStateNew(&c->Pending);
  bool handover = false;
  bool local = ch->Port && FromRequest(c, &c->Pending, info, view.Session, &handover);
  if (handover) ch->Flags |= SW2_CHANNEL_FLAG_HANDOVER;
  if (c->Pending.Type != SW_SDP_CHANNEL_TYPE_RECV_OFFER || !local) {
    SwSdpStateReset(&c->Pending);
    SwChannelReallocConf(ch, SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
    return;
  }
  SwSdpStateTakeAddress(&c->Pending, &c->Active);
  c->RelatedId = -1;
  bool first = true;
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    SwSdpMedium* m = &c->Media[t];
    SdpMediaRef ref{view.Session, view.Media[t].Media};
    // A medium neither offered now nor present before is left alone; one that was present but is
    // missing from the offer goes on and is refused below.
    if (!ref.Media && !c->Present[t]) continue;
    bool wasPresent = c->Present[t];
    MakePresent(c, t);
    // A medium is negotiated again if it is new, gone from the offer or changed by the peer, if
    // either stream is not active, or if the peer holds the call. Otherwise its active stream is
    // copied and it runs on.
    SwChannelMedia* b = Base(c, t);
    bool marked = !wasPresent || !ref.Media || SwSdpStreamPeerChanged(&m->Active, &ref, m->Commit.Codec) ||
                  !(b->Up.Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) ||
                  !(b->Dn.Flags & SW2_CHANNEL_STREAM_FLAG_ACTIVE) || c->Pending.PeerHeld;
    if (!marked) {
      SwSdpStreamCopy(&m->Pending, &m->Active);
      continue;
    }
    m->Pending.Update |= SW_SDP_STREAM_UPDATE_RENEGOTIATE;
    if (!ref.Media) {
      m->Pending.Result = SW_RESULT_MEDIA_NO_INTERSECTION;
      continue;
    }
    // Without a partner, in a handover or on hold, the offer is answered from this leg alone. In
    // other cases the partner's active stream takes part in the negotiation.
    if (!m->Linked || (ch->Flags & SW2_CHANNEL_FLAG_HANDOVER) || c->Pending.PeerHeld) {
      m->Pending.FullTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
      m->Pending.NetTrans &= ~SW2_CHANNEL_MEDIA_TRANS_IMPL;
      m->Pending.Result = 0;
      SwSdpStreamAnswer(&m->Pending, &view);
      SwSdpStreamCodecs(&m->Pending, &view);
      continue;
    }
    SwSdpChannel* lc = ChannelOfMedium(m->Linked);
    // Only the first partner found is remembered; Negotiated asks that one leg before the
    // reallocation is committed.
    if (first) c->RelatedId = lc->Channel->Id;
    first = false;
    SdpView second;
    bool hasSecond = SdpViewInit(&second, SwSdpStateSession(&lc->Active));
    SwSdpStreamNegotiate(&m->Pending, &view, &m->Linked->Active, hasSecond ? &second : nullptr);
  }
  Negotiated(c);
}

// Accepts the peer's description only on a channel that sent an offer. After an actual answer the
// MPT mode is dropped and the other leg is looked after, then ApplyAnswer runs in every accepted
// case.
void Check(SwChannel* ch, void* info) {
  SwSdpChannel* c = Of(ch);
  void* ps = PeerSession(info);
  SdpView view;
  if (c->Active.Type != SW_SDP_CHANNEL_TYPE_SEND_OFFER || !ps || !SdpViewInit(&view, ps)) {
    SwChannelCheckConf(ch, SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE);
    return;
  }
  SW_S_CHANNEL_SELECT_SDP sel{};
  if (SelectOf(info, &sel) && sel.Type == SW_SDP_CHANNEL_TYPE_RECV_ANSWER) {
    bool dropMpt = false;
    if (c->Active.Flags & SW_SDP_CHANNEL_FLAG_MPT) {
      c->Active.Flags &= ~SW_SDP_CHANNEL_FLAG_MPT;
      if (c->Active.MptProfileId != -1) {
        c->Active.MptProfileId = -1;
        dropMpt = true;
      }
    }
    SwChannel* och = SwChannelFindPeer(ch, SW_E_CHANNEL_TYPE_SDP);
    if (SwSdpChannel* o = Of(och); o && (o->Active.Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER ||
                                         o->Active.Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER)) {
      // A dropped profile concerns both legs, so the other one loses it too and a new offer is
      // prepared here. The flag must be set before Renegotiate, because Negotiated sends the
      // request only when it sees it.
      if (dropMpt) {
        o->Active.MptProfileId = -1;
        ch->Flags |= SW2_CHANNEL_FLAG_OWN_CHANGE_REQ;
        Renegotiate(c, o, false);
      }
      if ((och->Flags & SW2_CHANNEL_FLAG_AV_FULL_ONLY) && !(och->Flags & SW2_CHANNEL_FLAG_NOTIFY_AV))
        och->Flags |= SW2_CHANNEL_FLAG_NOTIFY_AV | SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
    }
  }
  ApplyAnswer(c, &view);
}

// Returns non-null only for a received answer with a readable description, and view is filled only
// then; callers must test the result before they use the view.
void* ChangedInfo(KerMess* m, SdpView* view) {
  void* info = KerMessFindIe(m, SW_IE_CHANNEL_INFO);
  SW_S_CHANNEL_SELECT_SDP sel{};
  if (!info || !SelectOf(info, &sel) || sel.Type != SW_SDP_CHANNEL_TYPE_RECV_ANSWER) return nullptr;
  void* ps = PeerSession(info);
  return ps && SdpViewInit(view, ps) ? info : nullptr;
}

void DropPending(SwSdpChannel* c) {
  SwSdpStateTakeAddress(&c->Active, &c->Pending);
  SwSdpStateReset(&c->Pending);
}

void MediaChanged(SwChannel* ch, KerMess* msg) {
  SwSdpChannel* c = Of(ch);
  auto* cause = static_cast<IE_S_CAUSE*>(PsMsgIe(msg, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
  SdpView view;
  void* answer = ChangedInfo(msg, &view);
  if (ch->Flags & SW2_CHANNEL_FLAG_OWN_CHANGE_REQ) {
    // The owner refused the change: the pending state goes, and the call carries on with the
    // active one.
    if (cause) {
      ch->Flags &= ~SW2_CHANNEL_FLAG_OWN_CHANGE_REQ;
      DropPending(c);
      return;
    }
    // A message with neither a cause nor channel information settles nothing, so the request stays
    // open.
    if (!KerMessFindIe(msg, SW_IE_CHANNEL_INFO)) return;
    ch->Flags &= ~SW2_CHANNEL_FLAG_OWN_CHANGE_REQ;
    // The commitment comes first, since ApplyAnswer compares the answer with the active session,
    // which must by then be the offer just made.
    Commit(c, false);
    if (answer) ApplyAnswer(c, &view);
    return;
  }
  if (ch->Flags & SW2_CHANNEL_FLAG_PEER_CHANGE_REQ) {
    ch->Flags &= ~SW2_CHANNEL_FLAG_PEER_CHANGE_REQ;
    SwSdpChannel* r = Of(c->RelatedId != -1 ? SwChannelFind(ch->Context, c->RelatedId) : nullptr);
    c->RelatedId = -1;
    if (!r || cause) {
      DropPending(c);
      // With r set, this branch was entered because of cause, so cause is not null here.
      if (r) ReallocFail(r, cause->Value);
      return;
    }
    // This leg commits and takes its answer before the reallocating leg commits, so the latter
    // decides against a partner that is already up to date.
    Commit(c, false);
    if (answer) ApplyAnswer(c, &view);
    CommitRealloc(r);
    return;
  }
  if (answer) ApplyAnswer(c, &view);
}

void AppendSelect(KerMess** slot, void** container, const SwSdpState* s, int32_t type) {
  SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(slot, container, SW_E_CHANNEL_TYPE_SDP, 20);
  SW_S_CHANNEL_SELECT_SDP sel = SelectOfState(s);
  // The type reported can differ from the state's own: a state that received an offer is reported
  // as sending an answer.
  sel.Type = type;
  memcpy(reinterpret_cast<uint8_t*>(si) + 4, &sel, sizeof sel);
}

void AppendStackInfo(SwSdpChannel* c, KerMess** slot) {
  void* container = KerMessAddIe(slot, nullptr, kCpIeCallLegStackInfo, 0);
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    SwSdpCommit* k = &c->Media[t].Commit;
    // Only a medium with a committed codec is listed, and its second field is true for the two
    // SAVP protocols.
    if (!c->Present[t] || !k->Codec) continue;
    SW_S_MEDIA_SELECT_INFO i{
        t, k->Protocol == SDP_E_PROTOCOL_RTP_SAVP || k->Protocol == SDP_E_PROTOCOL_RTP_SAVPF};
    KerMessAddChildIe(slot, &container, &i, SW_IE_MEDIA_SELECT_INFO, sizeof i);
  }
}

KerMess* StateInd(SwChannel* ch, uint32_t bits) {
  SwSdpChannel* c = Of(ch);
  if (!(bits & SW2_CHANNEL_FLAG_NOTIFY_MEDIA)) return nullptr;
  // All bits set: every medium is reported unless progress narrows the mask below.
  int32_t mask = -1;
  if (ch->Flags & SW2_CHANNEL_FLAG_AV_FULL_ONLY) {
    bool audio = c->Media[SW_MEDIA_AUDIO].Commit.Codec;
    bool video =
        c->Media[SW_MEDIA_VIDEO].Commit.Codec || Effective(&c->Media[SW_MEDIA_VIDEO]) > SW_RESULT_SUCCESS_MAX;
    // A failed video counts as settled, so audio does not wait for ever. Until both are settled
    // the media flag is set again, which keeps the report due for the next notification.
    if (!audio || !video) {
      ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
      return nullptr;
    }
    ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_AV;
  }
  // While the audio medium plays progress, only a medium told anew (and never video) is reported;
  // a channel whose SDP flags allow progress with media reports as usual.
  if (!(c->Active.Flags & SW_SDP_CHANNEL_FLAG_PROGRESS_AV) && ch->Media[SW_MEDIA_AUDIO] &&
      (ch->Media[SW_MEDIA_AUDIO]->Flags & SW2_CHANNEL_MEDIA_FLAG_PROGRESS)) {
    ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_DISABLE;
    if (!(c->Media[SW_MEDIA_AUDIO].Flags & SW2_CHANNEL_MEDIA_FLAG_NOTIFY)) {
      ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA | SW2_CHANNEL_FLAG_NOTIFY_DISABLE;
      return nullptr;
    }
    // In binary 253 is 11111101: bit 1 is clear, so the medium of type 1 is left out of the
    // description.
    mask = 253;
  }
  // An answer from sockets that inquire their public address waits for it: the peer must be told
  // where to send, not our private address.
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    SwSdpMedium* md = &c->Media[t];
    if (c->Present[t] && md->Commit.Codec && Effective(md) <= SW_RESULT_SUCCESS_MAX && c->Classes[t] &&
        (c->Active.UdpFlags & SW_SDP_UDP_STUN_INQUIRY) && ((md->FullTrans | md->NetTrans) & kAll) &&
        md->Active.StunRtpPort == 0) {
      // The report stays due; SwSdpChannelPublicAddress notifies the channel again when the
      // address is known.
      ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
      return nullptr;
    }
  }
  KerMess* m = nullptr;
  if (c->Active.Type == SW_SDP_CHANNEL_TYPE_RECV_OFFER) {
    m = SwChannelIndCreate(ch, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND);
    void* container = nullptr;
    AppendSelect(&m, &container, &c->Active, SW_SDP_CHANNEL_TYPE_SEND_ANSWER);
    AppendSession(&m, &container, SwSdpChannelDescriptionMasked(c, &c->Active, mask));
  } else if (c->Active.Type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
    m = SwChannelIndCreate(ch, KER_MESS_ENUM_SW_CHANNEL_MEDIA_INFO_IND);
    AppendSelect(&m, nullptr, &c->Active, c->Active.Type);
  } else {
    return nullptr;
  }
  AppendStackInfo(c, &m);
  return m;
}

void AppendFields(SwChannel* ch, KerMess** answer) {
  SwSdpChannel* c = Of(ch);
  int32_t type = c->Active.Type;
  if (type == SW_SDP_CHANNEL_TYPE_NO_OFFER) return;
  if (type == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
    // An offer belongs only in the confirmation of an allocation or reallocation; other answers
    // carry nothing for this type.
    if (!(ch->Flags & (SW2_CHANNEL_FLAG_ALLOC | SW2_CHANNEL_FLAG_REALLOC))) return;
    void* container = nullptr;
    AppendSelect(answer, &container, &c->Active, type);
    AppendSession(answer, &container, SwSdpChannelDescription(c, &c->Active));
    return;
  }
  if (type == SW_SDP_CHANNEL_TYPE_RECV_OFFER && !ch->Busy && (ch->Flags & SW2_CHANNEL_FLAG_VALID) &&
      (ch->Flags & SW2_CHANNEL_FLAG_NOTIFY_MEDIA)) {
    // The answer travels in this confirmation, so the flags are cleared to keep StateInd from
    // sending it a second time.
    ch->Flags &= ~(SW2_CHANNEL_FLAG_NOTIFY_VALID | SW2_CHANNEL_FLAG_NOTIFY_MEDIA);
    void* container = nullptr;
    AppendSelect(answer, &container, &c->Active, SW_SDP_CHANNEL_TYPE_SEND_ANSWER);
    AppendSession(answer, &container, SwSdpChannelDescriptionMasked(c, &c->Active, -1));
    c->ReuseVersion = true;
  }
  void* info = KerMessAddIe(answer, nullptr, SW_IE_CHANNEL_SESSION_INFO, 0);
  AppendSession(answer, &info, SwSdpChannelDescription(c, &c->Active));
}

// Value-initialised first, so any operation not named here is null.
SwChannelClass Make() {
  SwChannelClass k{};
  k.Size = sizeof(SwSdpChannel);
  k.Init = Init;
  k.Destroy = Destroy;
  k.Free = SwChannelMediaFree;
  k.Detach = Detach;
  k.Resume = Resume;
  k.Allocate = Allocate;
  k.Reallocate = Reallocate;
  k.Check = Check;
  k.MediaChanged = MediaChanged;
  k.StateInd = StateInd;
  k.AppendFields = AppendFields;
  return k;
}
const SwChannelClass kClass = Make();

// The description header: the profile's session name, the version, the origin.
void* BeginDescription(SwSdpChannel* c, SwSdpState* s) {
  // The reference keeps c->Desc current if adding elements replaces the message. Setting Len to 0
  // reuses the one buffer for every description, so a returned session is good only until the next
  // one is begun.
  KerMess*& out = c->Desc;
  out->Len = 0;
  void* session = KerMessAddIe(&out, nullptr, SDP_IE_SESSION, 0);
  SwRtpProfile* p = SwSdpStatePortProfile(s);
  KerStrSlice name;
  if (p && KerIeFindChildStr(p->View.Session, SDP_IE_SESSION_NAME, &name))
    KerMessAddChildStrSlice(&out, &session, SDP_IE_SESSION_NAME, name);
  SDP_S_SESSION_ATTRIB a;
  SdpSessionAttribInit(&a);
  if (auto* own =
          static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(SwSdpStateSession(s), SDP_IE_SESSION_ATTRIB));
      own && uint32_t(KerIeHeader(own)->Len) >= sizeof a)
    a = *own;
  // The own description that follows the masked one in a confirmation is the same answer.
  a.Version = c->ReuseVersion ? c->Version - 1 : c->Version++;
  // The reuse lasts for one description. From Version 1, the first answer carries 1 and leaves 2;
  // the one that reuses it carries 2 - 1 = 1 and leaves 2; the next carries 2.
  c->ReuseVersion = false;
  KerMessAddChildIe(&out, &session, &a, SDP_IE_SESSION_ATTRIB, sizeof a);
  SwSdpStateAddOrigin(s, &out, &session);
  return session;
}

// A refused medium: its media line with port 0 and its first codec (an m= line needs a format).
void AddRefused(SwSdpChannel* c, int t, const SdpView* own, void** session) {
  const SdpMediaRef& ref = own->Media[t];
  if (!ref.Media) return;
  SDP_S_MEDIA_ATTRIB a = *SdpMediaAttrib(ref.Media);
  void* group = KerMessAddChildIe(&c->Desc, session, nullptr, SDP_IE_MEDIA, 0);
  void* d = KerMessAddGrandchildIe(&c->Desc, session, &group, SDP_IE_MEDIA_ATTRIB, sizeof a);
  memcpy(d, &a, sizeof a);
  SDP_S_CONN_ADDR ca;
  SdpConnAddrInit(&ca, 1);
  ca.IpAddr = c->Active.LocalAddr;  // port 0: refused
  d = KerMessAddGrandchildIe(&c->Desc, session, &group, SDP_IE_MEDIA_CONN_ADDR, SDP_CONN_ADDR_FIXED_SIZE + 1);
  memcpy(d, &ca, SDP_CONN_ADDR_FIXED_SIZE + 1);
  if (void* first = SdpNextCodec(own->Session, ref.Media))
    SwSdpStreamAddCodec(&c->Media[t].Active, first, &c->Desc, session);
}

}  // namespace

const SwChannelClass* SwSdpChannelClass() {
  return &kClass;
}

void SwSdpChannelRegister() {
  SwChannelSetSdpClass(&kClass);
}

// A type out of range is ignored, and null takes the class away.
void SwSdpChannelSetMediumClass(int32_t type, const SwSdpMediumClass* cls) {
  if (type >= 0 && type < SW_SDP_CHANNEL_MEDIA) g_classes[type] = cls;
}

SwSdpChannel* SwSdpChannelOf(SwChannel* ch) {
  return Of(ch);
}

// Writes all that the state's own session holds for each present medium, with every codec, whether
// or not one was committed. The result lies in c->Desc, so it must be used before another
// description is built.
void* SwSdpChannelDescription(SwSdpChannel* c, SwSdpState* s) {
  void* session = BeginDescription(c, s);
  SdpView own;
  bool hasOwn = SdpViewInit(&own, SwSdpStateSession(s));
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    if (!c->Present[t]) continue;
    SwSdpMedium* m = &c->Media[t];
    // Any state other than Active is taken to be Pending, so s must be one of this channel's two.
    SwSdpStream* r = s == &c->Active ? &m->Active : &m->Pending;
    if (r->PeerMediaAttrib) SwSdpStreamExportPeer(r, &c->Desc, &session);
    m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_NOTIFY;
    void* media = hasOwn ? own.Media[t].Media : nullptr;
    if (!media) continue;
    void* copy = KerIeDup(media);
    KerMessAddChildIe(&c->Desc, &session, copy, SDP_IE_MEDIA, uint32_t(KerIeHeader(copy)->Len));
    KerIeFree(copy);
    for (void* k = SdpNextCodec(own.Session, media); k; k = SdpNextCodec(own.Session, k))
      SwSdpStreamAddCodec(r, k, &c->Desc, &session);
  }
  return session;
}

// Tells the outcome instead of the offer: a committed medium with its chosen codec, any other as
// refused. Only media whose bit is set in mask appear.
void* SwSdpChannelDescriptionMasked(SwSdpChannel* c, SwSdpState* s, int32_t mask) {
  void* session = BeginDescription(c, s);
  SdpView own;
  bool hasOwn = SdpViewInit(&own, SwSdpStateSession(s));
  for (int t = 0; t < SW_SDP_CHANNEL_MEDIA; ++t) {
    if (!c->Present[t]) continue;
    SwSdpMedium* m = &c->Media[t];
    if (!(mask & (1 << t))) {
      // A medium left out keeps its own NOTIFY flag, and the channel's flag is raised again so
      // that it is reported later.
      if (m->Flags & SW2_CHANNEL_MEDIA_FLAG_NOTIFY) c->Channel->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
      continue;
    }
    m->Flags &= ~SW2_CHANNEL_MEDIA_FLAG_NOTIFY;
    if (!hasOwn) continue;
    if (m->Commit.Codec && Effective(m) <= SW_RESULT_SUCCESS_MAX &&
        SwSdpStreamExportCommitted(m, &own, &c->Desc, &session))
      continue;
    AddRefused(c, t, &own, &session);
  }
  return session;
}

SwChannelMedia* SwMediaFindPeer(SwChannelMedia* m, uint32_t flags) {
  if ((flags & SW_MEDIA_FIND_NOT_EXPL) && (m->FullTransFlags & SW2_CHANNEL_MEDIA_TRANS_EXPL)) return nullptr;
  bool error = false;
  SwChannelStream* up = SwStreamSinglePeer(&m->Up, flags, &error);
  SwChannelStream* dn = error ? nullptr : SwStreamSinglePeer(&m->Dn, flags, &error);
  if (error) return nullptr;
  SwChannelMedia* a = up ? up->Media : nullptr;
  SwChannelMedia* b = dn ? dn->Media : nullptr;
  // The two directions must lead to the same medium. One direction without a peer is fine: the
  // other then decides alone.
  if (a && b && a != b) return nullptr;
  SwChannelMedia* r = a ? a : b;
  if (!r || r->Channel->Type != m->Channel->Type) return nullptr;
  if ((flags & SW_MEDIA_FIND_DTMF) && m->DtmfMode && r->DtmfMode && (m->DtmfMode & 4) && !(r->DtmfMode & 32))
    return nullptr;
  return r;
}

void SwMediaPairWithPeer(SwChannelMedia* b, uint32_t flags) {
  if (SwSdpMedium* m = SdpMediumOf(b)) PairWithPeer(m, false, flags);
}

// Ends the wait that TakePending and StateInd leave open: the medium is marked to be told, SetCapb
// makes up for the call skipped earlier, and the notification sends what was held back.
void SwSdpChannelPublicAddress(SwChannel* ch, int32_t type) {
  SwSdpChannel* c = Of(ch);
  if (!c || type < 0 || type >= SW_SDP_CHANNEL_MEDIA) return;
  c->Media[type].Flags |= SW2_CHANNEL_MEDIA_FLAG_NOTIFY;
  ch->Flags |= SW2_CHANNEL_FLAG_NOTIFY_MEDIA;
  SetCapb(c, type);
  SwChannelNotify(ch);
}

// For a failure reported from outside the negotiation. It is ignored during destruction, when
// links and groups are already being taken down.
void SwSdpChannelMediumFailed(SwChannel* ch, int32_t type, int32_t result) {
  SwSdpChannel* c = Of(ch);
  if (!c || type < 0 || type >= SW_SDP_CHANNEL_MEDIA || (ch->Flags & SW2_CHANNEL_FLAG_DESTROY)) return;
  SetResult(c, type, result);
  SetCapb(c, type);
}

void SwSdpChannelStreaming(SwChannel* ch, int32_t type, bool streaming) {
  SwSdpChannel* c = Of(ch);
  if (!c || type < 0 || type >= SW_SDP_CHANNEL_MEDIA) return;
  c->Streaming[type] = streaming;
  bool now = c->Streaming[SW_MEDIA_AUDIO] || c->Streaming[SW_MEDIA_VIDEO];
  // The owner hears only of changes of the whole channel. Audio on reports 1, video on then
  // reports nothing, audio off still nothing, video off reports 0. Before the channel is valid the
  // reported value is left alone, so a later call can still report it.
  if (now == c->ReportedStreaming || !(ch->Flags & SW2_CHANNEL_FLAG_VALID)) return;
  c->ReportedStreaming = now;
  KerMess* m = SwChannelIndCreate(ch, KER_MESS_ENUM_SW_CHANNEL_MEDIA_STATE_IND);
  AppendSelect(&m, nullptr, &c->Active, c->Active.Type);
  SW_S_MEDIA_STATE_INFO info{now ? 1 : 0};
  KerMessAddIe(&m, &info, SW_IE_MEDIA_STATE_INFO, sizeof info);
  KerMessSendFrom(m, ch->Owner, ch->Context->OwnHandle);
}

void SwSdpChannelSessionEnded(SwSdpChannel* c, const SW_S_MEDIA_SESSION_INFO* ended) {
  SwChannel* ch = c->Channel;
  KerMess*& m = c->CallLegInfo;
  if (!m) {
    m = KerMessNew(KER_MESS_GROUP_CP, kCpCallLegStackInfoInd, 256);
    KerMessAddIe(&m, &ch->Cr, CP_IE_CR, 4);
    KerMessAddIe(&m, nullptr, kCpIeCallLegStackInfo, 0);
  }
  void* container = KerMessFindIe(m, kCpIeCallLegStackInfo);
  KerMessAddChildIe(&m, &container, ended, SW_IE_MEDIA_SESSION_INFO, sizeof *ended);
  KER_T_HANDLE cp = ch->Context->PortPeer[SW_PORT_CP];
  // The message is taken out of the channel before it is handed over, so Destroy cannot release it
  // again. Without a call-processing peer it is released here.
  KerMess* out = m;
  m = nullptr;
  if (cp)
    KerMessSendFrom(out, cp, ch->Context->OwnHandle);
  else
    KerMessRelease(out);
}
