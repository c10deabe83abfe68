/*
 * Gives a transport a switch channel of its own and ties the channel's audio streams to the
 * transport's detector and generator. The channel's class data holds one pointer back to the
 * transport, and the transport points to the channel, so whichever goes first clears both links.
 * When a stream connects, its hook finds the processing element at the far end and hands it to the
 * transport, which starts its work there; when the connection goes, the hook stops it. The wanted
 * flags must be set before the channel is created, since they choose which streams get these
 * hooks.
 */
#include "zrlib/switch/mft/SwMftChannel.h"

#include "zrlib/switch/mft/SwMftProvider.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"

namespace {

SwMftTrans** Slot(SwChannel* ch) {
  return ch->Class == &SwMftChannelClass ? static_cast<SwMftTrans**>(ch->ClassData) : nullptr;
}

void Init(SwChannel* ch) {
  ch->Type = SW_E_CHANNEL_TYPE_MFT;
}
// A channel that goes while its transport still holds it (the switch frees its channels at its
// end) leaves the transport without a switch to reach: it acts on nothing after.
void Destroy(SwChannel* ch) {
  SwMftTrans** slot = Slot(ch);
  if (slot && *slot) {
    (*slot)->Channel = nullptr;
    (*slot)->Context = nullptr;
    *slot = nullptr;
  }
}

SwChannelClass MakeClass() {
  SwChannelClass c{};
  c.Size = sizeof(SwMftTrans*);
  c.Init = Init;
  c.Destroy = Destroy;
  return c;
}

// The handle of the processing element behind the far endpoint's mixer port, 0 when none.
KER_T_HANDLE FarElement(SwChannelStream* far) {
  // An endpoint without the hook, a port or an element gives 0, on which SwMftDetConnected and
  // SwMftGenConnected stop the old peer and start none.
  SwMixerPort* port = far && far->Ops && far->Ops->Element ? far->Ops->Element(far) : nullptr;
  return port && port->Element ? port->Element->Obj.Identity.Handle : 0;
}
SwMftTrans* TransOfStream(SwChannelStream* s) {
  return SwMftTransOf(s->Channel);
}
void DetConnected(SwChannelStream* s, SwChannelStream* far) {
  if (SwMftTrans* t = TransOfStream(s)) SwMftDetConnected(t, FarElement(far));
}
void DetGone(SwChannelStream* s, SwChannelStream*) {
  if (SwMftTrans* t = TransOfStream(s)) SwMftDetStop(t);
}
void GenConnected(SwChannelStream* s, SwChannelStream* far) {
  if (SwMftTrans* t = TransOfStream(s)) SwMftGenConnected(t, FarElement(far));
}
void GenGone(SwChannelStream* s, SwChannelStream*) {
  if (SwMftTrans* t = TransOfStream(s)) SwMftGenStop(t);
}
// A connected leg's processing element joined the mixer: a leg's element often runs only after
// the detector's or generator's connection was made, when there was no element to start it in.
void DetElementReady(SwChannelStream* s, SwChannelStream* far) {
  SwMftTrans* t = TransOfStream(s);
  const KER_T_HANDLE h = FarElement(far);
  // A repeated notice for the element already served must not get through, since SwMftDetConnected
  // would send it STOP and then START again.
  if (t && h && t->DetPeer != h) SwMftDetConnected(t, h);
}
void GenElementReady(SwChannelStream* s, SwChannelStream* far) {
  SwMftTrans* t = TransOfStream(s);
  const KER_T_HANDLE h = FarElement(far);
  if (t && h && t->GenPeer != h) SwMftGenConnected(t, h);
}
const SwStreamOps kDetectorStream = {SwStreamConnected, SwStreamDisconnected, DetConnected, DetGone,
                                     nullptr,           DetElementReady};
const SwStreamOps kGeneratorStream = {SwStreamConnected, SwStreamDisconnected, GenConnected, GenGone,
                                      nullptr,           GenElementReady};
const SwMediaOps kMixingMedium = {nullptr, SwMixerCreate};

// Only a transport that wants a detector asks for digits; a channel of another class has no
// transport here and answers false.
const SwMftDtmfSink kSink = {[](SwChannel* ch) {
                               SwMftTrans* t = SwMftTransOf(ch);
                               return t && t->DetWanted;
                             },
                             [](SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* s) {
                               if (SwMftTrans* t = SwMftTransOf(ch)) SwMftStackSymbol(t, s);
                             }};

}  // namespace

const SwChannelClass SwMftChannelClass = MakeClass();

SwMftTrans* SwMftTransOf(SwChannel* ch) {
  SwMftTrans** slot = ch ? Slot(ch) : nullptr;
  return slot ? *slot : nullptr;
}

SwChannel* SwMftChannelCreate(SwMftTrans* t) {
  if (!t->Context) return nullptr;
  SwChannelSpec spec{0, -1, nullptr, &SwMftChannelClass, t->Context, nullptr, nullptr};
  SwChannel* ch = SwChannelCreate(&spec);
  if (!ch) return nullptr;
  *Slot(ch) = t;
  t->Channel = ch;
  if (t->DetWanted) ch->Own.Downstream = ch->Id;
  if (t->GenWanted) ch->Own.Upstream = ch->Id;
  SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, &kMixingMedium);
  if (!m) {
    // Both links are cut before the release, because Destroy would otherwise find the transport
    // and clear its Context too.
    t->Channel = nullptr;
    *Slot(ch) = nullptr;
    SwChannelRelease(ch);
    return nullptr;
  }
  // The hooks go in before the streams are activated; a direction that isn't wanted keeps the ops
  // the setup gave it.
  m->Dn.Ops = t->DetWanted ? &kDetectorStream : m->Dn.Ops;
  m->Up.Ops = t->GenWanted ? &kGeneratorStream : m->Up.Ops;
  SwMediaActivateStreams(m);
  return ch;
}

int SwMftConnect(SwMftTrans* t) {
  SwChannel* target = t->Context ? SwChannelFind(t->Context, t->Target) : nullptr;
  if (!target || !t->Channel) return 0;
  int ok = 1;
  if (t->DetWanted) ok = SwConnectAudio(SW_CONNECT_PRIORITY, target, t->Channel);
  if (ok && t->GenWanted) ok = SwConnectAudio(SW_CONNECT_PRIORITY, t->Channel, target);
  return ok;
}

void SwMftDisconnect(SwMftTrans* t) {
  // Stopping comes first, while DetPeer and GenPeer still name the elements that get the STOP; a
  // stream hook that runs during the disconnects then finds them 0 and does nothing.
  SwMftDisable(t);
  SwChannel* target = t->Context ? SwChannelFind(t->Context, t->Target) : nullptr;
  if (!target || !t->Channel) return;
  if (t->DetWanted) SwDisconnectAudio(target, t->Channel->Id);
  if (t->GenWanted) SwDisconnectAudio(t->Channel, target->Id);
}

void SwMftChannelForget(SwMftTrans* t) {
  SwChannel* ch = t->Channel;
  if (!ch) return;
  // With the slot empty, a later Destroy of the channel no longer reaches the transport, which may
  // be deleted straight after this call.
  t->Channel = nullptr;
  *Slot(ch) = nullptr;
  SwChannelDropOwner(ch);
}

void SwMftRegister() {
  SwChannelSetMftDtmfSink(&kSink);
  SwThreadAddProviders(SwMftProvidersStart);
}
