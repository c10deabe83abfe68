// Recorders: the wave element and the file writer of one recording, and their place at the mixer.
#include "zrlib/switch/sw/SwRecorder.h"

#include <cstring>
#include <string>

#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/wave/MediaWaveTypes.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/sw/SwTrace.h"

namespace {

// Both clients have the recorder as their owner, so the shared callbacks tell wave from file by
// comparing the client's address.
SwRecorder* Of(StrmClient* c) {
  return static_cast<SwRecorder*>(c->Obj.Owner);
}
bool HasTransport(const StrmClient* c) {
  return c->Obj.Identity.Handle != 0;
}
bool IsEnabled(const StrmClient* c) {
  return (c->Flags & STRM_CL_PVD_ENABLE) != 0;
}
// Null when the channel has no audio medium; callers check.
SwChannelMedia* Audio(SwRecorder* r) {
  return r->Channel->Media[SW_MEDIA_AUDIO];
}

// A missing or too short field leaves the earlier properties in place, so a late event cannot wipe
// a known size.
void CopyProps(SwRecorder* r) {
  if (auto* p = static_cast<FS_S_FILE_PROPS*>(StrmClientFindProp(&r->File, FS_IE_FILE_PROPS))) {
    if (KerIeHeader(p)->Len >= int32_t(sizeof *p)) memcpy(&r->FileProps, p, sizeof r->FileProps);
  }
}

// Ends a recording, reached from OnDisabled after a normal stop and from OnError. The owner is
// told first, while FileProps still holds the file's figures, then the port and the link are
// undone. Each step is guarded by its own flag, so a repeated call does not report or release
// twice.
void Finish(SwRecorder* r) {
  if (r->Flags & SW_RECORDER_STOPPING) {
    r->Flags &= ~SW_RECORDER_STOPPING;
    if (r->Ops && r->Ops->Finished) r->Ops->Finished(r, r->Result);
    // The owner may start the recorder again from Finished; the start message then belongs to the
    // new recording and must stay.
    if (!(r->Flags & SW_RECORDER_RUNNING) && r->Start) {
      KerMessRelease(r->Start);
      r->Start = nullptr;
    }
  }
  if (r->EndpointStarted) {
    r->EndpointStarted = false;
    if (SwChannelMedia* m = Audio(r)) SwTraceStream(&m->Dn);
  }
  SwMixerPortDetach(&r->Port);
  if (r->WaveLinked) {
    r->WaveLinked = false;
    if (HasTransport(&r->Wave) && HasTransport(&r->File))
      KerLinkBreak(r->Wave.Obj.Identity.Handle, r->File.Obj.Identity.Handle);
  }
  // Back to the starting values, so the next recording is not judged by this file's size.
  r->FileProps = {0, -1};
  // Comes last: giving up the reference may end the channel, so the recorder is not touched
  // afterwards.
  if (r->Flags & SW_RECORDER_CHANNEL_REF) {
    r->Flags &= ~SW_RECORDER_CHANNEL_REF;
    SwChannelDetachSelf(r->Channel);
  }
}

// ---- the clients' operations ----

int Accept(StrmClient*) {
  return 1;
}

int BuildRequest(StrmClient* c, KerMess** slot) {
  SwRecorder* r = Of(c);
  if (c == &r->Wave) {
    void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_MEDIA_WAVE, 1152);
    auto* w = static_cast<CDRI3_S_MEDIA_WAVE_CONFIG*>(
        StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_WAVE_CONFIG, sizeof(CDRI3_S_MEDIA_WAVE_CONFIG)));
    // The format the mixer uses for its streams, S16 mono at 8000 Hz.
    if (w) w->Format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
    return 0;
  }
  // The file's target is taken from the start message, in this order: a database create
  // description, a plain file description, then a storage service with a path. Without a start
  // message, or with only one of service and path, the request is left unbuilt.
  KerMess* s = r->Start;
  if (!s) return 0;
  if (auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
          StrmMessFindSized(s, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC)))) {
    StrmReqBuildFsFileWriteDesc(slot, &d->FileDesc);
  } else if (auto* f = static_cast<FS_S_FILE_DESC*>(StrmMessFindSized(s, FS_IE_FILE_DESC, sizeof(FS_S_FILE_DESC)))) {
    StrmReqBuildFsFileWriteDesc(slot, f);
  } else {
    auto* service = static_cast<int32_t*>(StrmMessFindSized(s, FS_IE_LOG_STORAGE_SERVICE, 4));
    void* ie = KerMessFindIe(s, FS_IE_PATH);
    if (service && ie) {
      // The text within its field, whatever the sender left out of its end.
      std::string path(static_cast<const char*>(ie), strnlen(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len)));
      StrmReqBuildFsFileWrite(slot, *service, path.c_str());
    }
  }
  return 0;
}

// Called for each client, in either order; the one enabled last does the work. With a wave element
// enabled first, the call returns because the file is not ready, and the file's own call then
// makes the links.
int OnEnabled(StrmClient* c) {
  SwRecorder* r = Of(c);
  if (c == &r->File) CopyProps(r);
  const bool wave = (r->Flags & SW_RECORDER_WAVE) != 0;
  if (!(r->Flags & SW_RECORDER_RUNNING) || !IsEnabled(&r->File) || (wave && !IsEnabled(&r->Wave))) return 0;
  StrmClient* element = &r->File;
  // Chosen before the port is attached, since it describes the side of the element that faces the
  // mixer.
  r->Port.Slot = wave ? uint32_t(STRM_LINK_SLOT_PRIMARY) : 0u;
  if (wave) {
    // The wave element's file side is its secondary one, its audio side (to the mixer) the primary.
    StrmClientLink(CDRI_E_MODE_TX | 0u << 2 | uint32_t(STRM_LINK_SLOT_SECONDARY) << 17, &r->File, &r->Wave);
    r->WaveLinked = true;
    element = &r->Wave;
  }
  // TX as seen from the element: the mix flows out of the matrix into the wave element, or
  // straight into the file.
  SwMixerPortAttach(&r->Port, CDRI_E_MODE_TX, element);
  r->EndpointStarted = true;
  if (SwChannelMedia* m = Audio(r)) SwTraceStream(&m->Dn);
  if (r->Ops && r->Ops->Started) r->Ops->Started(r);
  return 0;
}

// Only the file's end completes a recording, as it brings the final properties; the wave element's
// is ignored.
int OnDisabled(StrmClient* c) {
  SwRecorder* r = Of(c);
  if (c != &r->File || !(r->Flags & SW_RECORDER_STOPPING)) return 0;
  CopyProps(r);
  Finish(r);
  return 0;
}

// Errors while idle are ignored. A file that already has content counts as a result: with size 0
// the result becomes SW_RESULT_RESOURCE_ERROR, with size 1600 it stays as it was.
int OnError(StrmClient* c) {
  SwRecorder* r = Of(c);
  if (!(r->Flags & (SW_RECORDER_RUNNING | SW_RECORDER_STOPPING))) return 0;
  if (c == &r->File) CopyProps(r);
  if (r->FileProps.Size == 0) r->Result = SW_RESULT_RESOURCE_ERROR;
  // Sets the stopping flag, without which Finish would not report to the owner. If a stop was
  // already under way, this returns at once.
  SwRecorderStop(r);
  Finish(r);
  return 0;
}

// Second half of a stop with a wave element: once that reports its input from the file's handle as
// empty, both clients are stopped, and the file's Disabled event leads to Finish. Reports about
// another handle are ignored.
int OnControl(StrmClient* c, KerMess* m) {
  SwRecorder* r = Of(c);
  if (!KerMessFindIe(m, CDRI3_IE_PVD_TRANS_RX_EMPTY)) return 0;
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, sizeof(KER_T_HANDLE)));
  if (!h || *h != r->File.Obj.Identity.Handle) return 0;
  StrmClientStop(&r->Wave);
  StrmClientStop(&r->File);
  return 0;
}

StrmClientOps MakeOps() {
  StrmClientOps o;
  // The defaults go in first, as they would overwrite the handlers set below.
  StrmClientOpsDefaults(&o);
  o.Destroy = Accept;
  o.BuildRequest = BuildRequest;
  o.Error = OnError;
  o.Disabled = OnDisabled;
  o.Enabled = OnEnabled;
  o.Control = OnControl;
  return o;
}
const StrmClientOps kOps = MakeOps();

// The recorded medium's DN stream: connects and disconnects at once; its endpoint's element is the
// recorder's port while that has a transport.
const SwStreamOps kStreamOps = {SwStreamConnected, SwStreamDisconnected, nullptr, nullptr, SwRecorderElement, nullptr};

void ClientInit(SwRecorder* r, StrmClient* c) {
  StrmClientDesc d;
  StrmClientDescInit(&d, r, &kOps, r->Context->PortPeer[SW_PORT_RM]);
  // Wave and file get the same name, so channel 12 has two clients called REC12.
  StrmClientDescSetNameFormat(&d, "REC%d", r->Channel->Id);
  StrmClientDescTraceCtrlSet(&d, SW_TRACE_ID_SW_TRANS_RECORDER);
  StrmClientDescTraceDataSet(&d, SW_TRACE_ID_SW_TRANS_RECORDER);
  StrmClientInit(c, &d);
}

}  // namespace

// Null until OnEnabled has attached an element, and again once that element has lost its
// transport.
SwMixerPort* SwRecorderElement(SwChannelStream* s) {
  auto* r = static_cast<SwRecorder*>(s->OpsUser);
  return r && r->Port.Element && HasTransport(r->Port.Element) ? &r->Port : nullptr;
}

// The channel's id and media must be set before this runs: the client names, the port and the
// stream operations are taken from them.
void SwRecorderInit(SwRecorder* r, const SwRecorderOps* ops, SwChannel* ch) {
  r->Flags = 0;
  r->Result = 0;
  r->Ops = ops;
  r->Channel = ch;
  r->Context = ch->Context;
  r->Port = SwMixerPort{ch->Media[SW_MEDIA_AUDIO], nullptr, 0, 0, SW_MIXER_PORT_RX | SW_MIXER_PORT_TX};
  r->FileProps = {0, -1};
  r->Start = nullptr;
  r->WaveLinked = false;
  r->EndpointStarted = false;
  ClientInit(r, &r->Wave);
  ClientInit(r, &r->File);
  if (SwChannelMedia* m = ch->Media[SW_MEDIA_AUDIO]) {
    m->Dn.Ops = &kStreamOps;
    m->Dn.OpsUser = r;
  }
  ch->Own.Downstream = ch->Id;
}

// Does not call Finished. The port is detached first because its element is one of the two clients
// reset next.
void SwRecorderRelease(SwRecorder* r) {
  if (r->Port.Element && r->Port.Media) SwMixerPortDetach(&r->Port);
  StrmClientReset(&r->Wave);
  StrmClientReset(&r->File);
  if (r->Start) KerMessRelease(r->Start);
  r->Start = nullptr;
}

int SwRecorderStart(SwRecorder* r, KerMess* start, bool useWave) {
  if (r->Flags & SW_RECORDER_RUNNING) return 0;
  // The new reference is taken before the old one is dropped, so passing the same message again is
  // fine.
  KerMessAddRef(start);
  if (r->Start) KerMessRelease(r->Start);
  r->Start = start;
  // Flags and start message are in place before the clients start, because BuildRequest and
  // OnEnabled depend on them.
  r->Flags |= SW_RECORDER_RUNNING;
  if (useWave) r->Flags |= SW_RECORDER_WAVE;
  r->Result = 0;
  StrmClientStart(&r->File);
  if (useWave) StrmClientStart(&r->Wave);
  // One reference keeps the channel through running and stopping; Finish gives it back.
  if (!(r->Flags & SW_RECORDER_CHANNEL_REF)) {
    r->Flags |= SW_RECORDER_CHANNEL_REF;
    ++r->Channel->RefCount;
  }
  return 1;
}

// Only begins the stop; Finished comes later, from Finish. With an enabled wave element the
// clients are left running and asked to report when the data is through, so the end of the
// recording is not cut off; otherwise both are stopped directly.
void SwRecorderStop(SwRecorder* r) {
  if (!(r->Flags & SW_RECORDER_RUNNING)) return;
  if ((r->Flags & SW_RECORDER_WAVE) && IsEnabled(&r->Wave) && HasTransport(&r->Wave) && HasTransport(&r->File)) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_RX_EMPTY_REQ, 32);
    m->TraceId = StrmObjCtrlTraceId(&r->Wave.Obj);
    KerMessAddThreadHandleIe(&m, r->File.Obj.Identity.Handle);
    KerMessSendFrom(m, r->Wave.Obj.Identity.Handle, r->Wave.Obj.Handle);
  } else {
    StrmClientStop(&r->Wave);
    StrmClientStop(&r->File);
  }
  r->Flags &= ~(SW_RECORDER_RUNNING | SW_RECORDER_WAVE);
  r->Flags |= SW_RECORDER_STOPPING;
}
