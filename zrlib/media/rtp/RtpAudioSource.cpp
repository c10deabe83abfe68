/*
 * Runs an RTP audio source as a chain of helper clients (UDP, RTP, decoder, resampler) whose audio
 * comes back into an END object and leaves on the element's own output path. SourceNew creates the
 * parts, SourceOpen starts those the formats call for, PendingDone answers the open when the last
 * has reported, and LinkPipeline joins them. With the sync clock mode, audio waits in a smoothing
 * buffer until a timer draws it out in Produce; otherwise EndData passes it straight on. A server
 * plays nothing itself: its RTP client offers new senders, and a child source is made for those
 * with a configured payload type. Element, END and clients may end in any order, so they meet only
 * through the shared EndBond.
 */
#include "zrlib/media/rtp/RtpAudioSource.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/rtp/RtpSession.h"

namespace {

// UDP flags of the receive filter (the socket provider's numbering).
enum : uint32_t {
  UDP_MULTICAST_MEMBERSHIP = 4,
  UDP_RECVFROM_ADDR = 131072,
  UDP_RECVFROM_CONNECT_IP = 262144,
  UDP_RECVFROM_CONNECT_PORT = 524288
};
// Each bit must equal 1 << the matching CLIENT_ index; ClientInit, ClientStart and SourceOpen
// compute it that way.
enum : uint32_t { PENDING_UDP = 1, PENDING_RTP = 2, PENDING_DEC = 4, PENDING_RES = 8 };
enum : int32_t { STATE_STREAMING = 1, STATE_SILENT = 2 };
enum : int32_t { MODE_SERVER = 0, MODE_CHILD = 1, MODE_SINGLE = 2 };
// A longer step of the clock between two ticks, forwards or backwards, is treated as a jump and
// not made up with audio.
constexpr uint32_t kLargestGapMs = 1000;

struct RtpSource;

struct EndBond;

// A client of the pipeline: its own memory, freed by its own kernel object's end.
struct SourceClient {
  // Must stay the first member: ClientOf casts a StrmClient pointer straight to the SourceClient
  // around it.
  StrmClient Client;
  EndBond* Bond;
  uint32_t Index;  // 0 UDP, 1 RTP, 2 DEC, 3 RES
  uint32_t Bit;
  int32_t ErrorId;  // TypeSpecificId of its OPEN_ERROR
  bool Started;
  bool Opened;  // opened before the element waited for it (a child's RTP client)
};
enum : uint32_t { CLIENT_UDP, CLIENT_RTP, CLIENT_DEC, CLIENT_RES, CLIENTS };

struct SourceEnd;

// The element, its END object and its clients end on turns of their own, in any order (the kernel
// ends every object when it stops): they reach each other only through the bond, under its mutex,
// and the last of them to end frees it. Recursive: a send on one's path may call another's routines.
struct EndBond {
  std::recursive_mutex Mu;
  RtpSource* Source = nullptr;          // guarded by Mu
  SourceEnd* End = nullptr;             // guarded by Mu
  SourceClient* Clients[CLIENTS] = {};  // guarded by Mu
  // The initial 1 belongs to the element; ClientInit and EndCreate add one for each object they
  // succeed in making.
  std::atomic<int> Refs{1};
};

// Call it with Mu released, since the last reference deletes the mutex together with the bond.
void BondUnref(EndBond* bond) {
  if (--bond->Refs == 0) delete bond;
}

// The object that takes the pipeline's audio: one data path.
struct SourceEnd {
  StrmObj Obj;
  StrmDataPath Path;
  EndBond* Bond;
};

struct SourceState {
  int32_t Mode = MODE_SINGLE;
  KerMess* HeldOffer = nullptr;  // a child: the parent's RTP element's channel offer
  MEDIA_S_RTP_AUDIO_PROPS Props{0, -1, 0, -1, -1, {-1, -1, -1}};  // a child: its sender
  CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG Config{};
  int32_t PayloadType = 0;
  int32_t Coding = MEDIA_E_AUDIO_CODING_PCM;
  MEDIA_S_AUDIO_FORMAT Stream{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  MEDIA_S_AUDIO_FORMAT Out{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  // Bytes per frame of Out, the format that the smoothing buffer and Produce work in.
  uint32_t FrameBytes = 4;
  uint64_t DropOutBytes = 0;
  // The bits of the clients the open still waits for. OpenStep is true while that open is
  // unanswered and makes sure it is answered once.
  uint32_t Pending = 0;
  bool OpenStep = false;
  bool Linked = false;
  // Lent to the smoothing buffer at its initialisation, so it must live as long as Buffer.
  std::mutex BufferLock;
  MediaSmoothBuffer Buffer{};
  bool BufferReady = false;
  uint32_t LastTickMs = 0;
  // The part of the elapsed time not yet moved into LastTickMs, in units of 1/(1000 x sample rate)
  // s; see RtpSourceClockSamples.
  uint64_t Remainder = 0;
  int32_t ReportedState = 0;
  // Silence produced since audio last arrived; EndData sets it back to 0.
  uint64_t SilenceBytes = 0;
};

struct RtpSource : StrmPvdTransObj {
  SourceState* St;
  EndBond* Bond;
  KER_T_HANDLE EndHandle;
  KerMessTimer* Clock;
};

RtpSource* SourceNew(StrmResource* resource, KerMess** request, int32_t mode);

// Acknowledges n bytes on the END's input while the END exists.
void EndAck(RtpSource* s, uint32_t n) {
  if (!n) return;
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  if (s->Bond->End) StrmDataPathTxAckSend(&s->Bond->End->Path, int32_t(n));
}

StrmPvdTransClassOps g_sourceOps;
StrmObjClassOps g_endObjOps;
StrmDataPathOps g_endOps;
StrmClientOps g_clientOps;
std::atomic<uint32_t> g_sourceOpsReady{0};
// The framework's own handlers, saved before ours replace them, so that ours can call them first.
int (*g_frameConfigure)(StrmObj*, KerMess**) = nullptr;
int (*g_frameEnable)(StrmObj*) = nullptr;

RtpSource* SourceOf(StrmObj* o) {
  return reinterpret_cast<RtpSource*>(o);
}
RtpSource* SourceOfPath(StrmDataPath* p) {
  return SourceOf(p->Object);
}
SourceClient* ClientOf(StrmClient* c) {
  return reinterpret_cast<SourceClient*>(c);
}

// Decides who sets the pace and who acknowledges: the element's timer and buffer when true, the
// arrival of data and the credit of the output when false.
bool Sync(const SourceState* st) {
  return st->Config.ClockMode == MEDIA_E_CLOCK_MODE_SYNC;
}

bool SameFormat(const MEDIA_S_AUDIO_FORMAT& a, const MEDIA_S_AUDIO_FORMAT& b) {
  return a.SampleFormat == b.SampleFormat && a.ChannelLayout == b.ChannelLayout &&
         a.SampleRate == b.SampleRate;
}

// ---- reports ----
void ReportState(RtpSource* s, int32_t state) {
  // Stored before the message is built, so Produce does not repeat the report on each tick even
  // when no message could be made.
  s->St->ReportedState = state;
  CDRI3_S_TRACE_RESULT* result = nullptr;
  KerMess* m = StrmPvdTransNewResultMess(&s->Trans, state, &result);
  if (!m) return;
  KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  if (result) *result = {CDRI3_E_RESULT_OK, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, state};
  StrmPvdTransSendToUser(&s->Trans, m);
}

// ---- clients ----
void PendingDone(RtpSource* s, uint32_t bit) {
  StrmLockEnter(&s->Obj.Lock);
  SourceState* st = s->St;
  bool finish = false;
  if (st && ((st->Pending & bit) || (bit == 0 && st->Pending == 0))) {
    st->Pending &= ~bit;
    finish = st->Pending == 0 && st->OpenStep;
    if (finish) st->OpenStep = false;
  }
  StrmLockLeave(&s->Obj.Lock);
  if (!finish) return;
  // A server has no audio of its own, so its answer carries no format.
  if (st->Mode == MODE_SERVER) {
    StrmPvdTransPostStateReq(&s->Trans);
    return;
  }
  MEDIA_S_AUDIO_CODEC_FORMAT f{};
  f.Base = st->Stream;
  f.Coding = MEDIA_E_AUDIO_CODING_PCM;
  f.BitRate = -1;
  f.PacketTime = -1;
  void* env;
  KerMess* reply = StrmPvdTransGetReplyProps(&s->Trans, &env);
  KerMessAddChildIe(&reply, &env, &f, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof f);
  StrmPvdTransAddReplyItems(&s->Trans, reply);
  StrmPvdTransPostStateReq(&s->Trans);
}

int ClientOpened(StrmClient* c) {
  SourceClient* sc = ClientOf(c);
  std::lock_guard<std::recursive_mutex> l(sc->Bond->Mu);
  // Recorded even when the open is not waiting yet: a child's RTP client can be up before the
  // user's open arrives, and SourceOpen looks at this flag.
  sc->Opened = true;
  if (RtpSource* s = sc->Bond->Source) PendingDone(s, sc->Bit);
  return 0;
}
int ClientError(StrmClient* c) {
  SourceClient* sc = ClientOf(c);
  std::lock_guard<std::recursive_mutex> l(sc->Bond->Mu);
  RtpSource* s = sc->Bond->Source;
  if (!s) return 0;
  StrmPvdTransReportError(&s->Trans, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE,
                          sc->ErrorId);
  // A failed client is taken off the list too, so the open step does not wait for it for ever.
  PendingDone(s, sc->Bit);
  return 0;
}
// The client's kernel object ends: it leaves the bond, then its memory goes (StrmObjDestroy).
int ClientDestroy(StrmClient* c) {
  SourceClient* sc = ClientOf(c);
  EndBond* bond = sc->Bond;
  {
    std::lock_guard<std::recursive_mutex> l(bond->Mu);
    // SourceDestroyCheck may have emptied the slot already, so only an entry that still names this
    // client is cleared.
    if (bond->Clients[sc->Index] == sc) bond->Clients[sc->Index] = nullptr;
  }
  BondUnref(bond);
  return 1;
}

void UdpRequest(RtpSource* s, KerMess** slot) {
  const CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG& c = s->St->Config;
  void* env;
  CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdp(slot, &env);
  u->BindAddr = c.BindAddr;
  // The receive filter is put together from the parts that are set: address and port of the
  // expected sender are restricted independently. Version 0 stands for no address.
  u->Flags &= ~UDP_RECVFROM_ADDR;
  if (c.McastGroup.Version != 0) {
    u->McastGroup = c.McastGroup;
    u->Flags |= UDP_MULTICAST_MEMBERSHIP;
  }
  if (c.ConnectAddr.Ip.Version != 0) {
    u->ConnectAddr.Ip = c.ConnectAddr.Ip;
    u->Flags |= UDP_RECVFROM_CONNECT_IP;
  }
  if (c.ConnectAddr.Port != 0) {
    u->ConnectAddr.Port = c.ConnectAddr.Port;
    u->Flags |= UDP_RECVFROM_CONNECT_PORT;
  }
}

void RtpRequest(RtpSource* s, KerMess** slot) {
  SourceState* st = s->St;
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 1548);
  void* env;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
  CDRI3_S_MEDIA_RTP_DECODER_CONFIG d{};
  d.PayloadTypes[0] = d.PayloadTypes[1] = -1;
  d.EndianFormat = -1;
  d.BufferSizeMax = 768000;
  d.MonitorInterval = d.StatsInterval = d.LongTermGlitch = d.CryptoSuite = -1;
  // The server names no codec, as the payload type is known only when a sender turns up.
  if (st->Mode == MODE_SERVER) {
    d.Flags = RTP_FLAG_DECODER_SERVER;
  } else {
    StrmRtpDecCodecFromFormat(&d, st->PayloadType, st->Coding, &st->Stream);
  }
  if (st->Mode == MODE_CHILD) {
    // Payload types from 96 up are dynamic and have no clock rate of their own by standard, so the
    // frame rate serves as one.
    if (st->PayloadType >= 96) d.ClockRate = d.FrameRate;
    if (st->Props.PacketSamples > 0) d.PacketSamples = st->Props.PacketSamples;
    if (st->Props.EndianFormat != -1) d.EndianFormat = st->Props.EndianFormat;
    // Without the sync clock Produce does not run and cannot count silence, so the RTP element is
    // given the drop-out time instead.
    if (!Sync(st)) d.LongTermGlitch = st->Config.DropOutTime;
  }
  memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG, sizeof d), &d, sizeof d);
}

int BuildRequest(StrmClient* c, KerMess** slot) {
  SourceClient* sc = ClientOf(c);
  std::lock_guard<std::recursive_mutex> l(sc->Bond->Mu);
  RtpSource* s = sc->Bond->Source;
  // The element may have gone since the client was started. While it exists, its formats are read
  // here and not when the client was created, so they must be set before the client is started.
  if (!s) return -1;
  SourceState* st = s->St;
  switch (sc->Bit) {
    case PENDING_UDP:
      UdpRequest(s, slot);
      break;
    case PENDING_RTP:
      RtpRequest(s, slot);
      break;
    case PENDING_DEC:
      StrmReqBuildAudioDecoder(slot, st->Coding, &st->Stream);
      break;
    default:
      StrmReqBuildResampler(slot, &st->Stream, &st->Out);
      break;
  }
  return 0;
}

std::string NameOf(RtpSource* s) {
  char name[KER_HANDLE_NAME_MAX + 1] = "Rtp";
  KerHandleGetName(s->Obj.Handle, name);
  return name;
}

void ClientInit(RtpSource* s, uint32_t index, int32_t errorId, const char* suffix, KER_T_HANDLE rm) {
  auto* sc = static_cast<SourceClient*>(calloc(1, sizeof(SourceClient)));
  if (!sc) return;
  sc->Bond = s->Bond;
  sc->Index = index;
  sc->Bit = 1u << index;
  sc->ErrorId = errorId;
  StrmClientDesc d;
  StrmClientDescInit(&d, sc, &g_clientOps, rm);
  // The client can outlive the element, so its memory is separate and goes with its own kernel
  // object.
  d.Obj.Flags |= STRM_OBJ_F_FREE;
  d.AllocAttempts = d.OpenAttempts = 1;
  StrmClientDescSetNameFormat(&d, "%s.%s", NameOf(s).c_str(), suffix);
  if (!StrmClientInit(&sc->Client, &d)) {
    free(sc);
    return;
  }
  // Counted only after StrmClientInit has succeeded; on the failure path above no end routine
  // would give the reference back.
  ++s->Bond->Refs;
  s->Bond->Clients[index] = sc;
}

// The client of that index while it exists (the caller holds the bond).
SourceClient* Client(RtpSource* s, uint32_t index) {
  return s->Bond->Clients[index];
}

void ClientStart(RtpSource* s, uint32_t index) {
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  if (SourceClient* sc = Client(s, index)) {
    sc->Started = true;
    StrmClientStart(&sc->Client);
  } else {
    // A client that could not be created counts as done, so the open does not wait for it.
    PendingDone(s, 1u << index);
  }
}

// ---- server mode ----

// The source's IE 197 for a payload type, or null.
const CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG* PayloadConfigOf(KerMess** request, int32_t payloadType) {
  void* env = StrmReqFindConfigEnv(request);
  for (void* ie = env ? KerIeFindChild(env, CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG) : nullptr; ie;
       ie = KerIeFindNextChild(env, ie, CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG)) {
    auto* p = static_cast<const CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG*>(ie);
    // The length is tested first, so that an element too short for the struct is skipped without
    // reading its payload type.
    if (size_t(KerIeHeader(ie)->Len) >= sizeof *p && p->PayloadType == payloadType) return p;
  }
  return nullptr;
}

// A new sender offered by the server's RTP element: a child source for it when its payload type is
// configured and a child can be reserved, offered to the user; the offer is answered once the user
// has opened the child (SourceChildResult). Otherwise it is declined.
StrmClient* ChannelOffer(StrmClient* c, KerMess* m) {
  SourceClient* sc = ClientOf(c);
  std::lock_guard<std::recursive_mutex> l(sc->Bond->Mu);
  RtpSource* s = sc->Bond->Source;
  // Only the RTP client of a server can bring new senders; offers on any other client are
  // declined.
  if (!s || !s->St || s->St->Mode != MODE_SERVER || sc->Index != CLIENT_RTP) return nullptr;
  void* env = KerMessFindIe(m, CDRI3_IE_PROPS_ENV);
  auto* props = static_cast<MEDIA_S_RTP_AUDIO_PROPS*>(
      env ? StrmIeFindChildSized(env, MEDIA_IE_RTP_AUDIO_PROPS, sizeof(MEDIA_S_RTP_AUDIO_PROPS)) : nullptr);
  const CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG* payload =
      props ? PayloadConfigOf(&s->Trans.Request, props->PayloadType) : nullptr;
  // Reserving comes last in the test because a reservation has to be closed again by
  // StrmPvdTransAttachChild, with the child or, if none could be made, with null.
  if (!payload || !StrmPvdTransReserveChild(&s->Trans)) return nullptr;
  RtpSource* child = SourceNew(s->Trans.Resource, nullptr, MODE_CHILD);
  if (!child) {
    StrmPvdTransAttachChild(&s->Trans, nullptr, 0);
    return nullptr;
  }
  SourceState* cs = child->St;
  // The child begins with the server's configuration; SourceOpen replaces it if the user's request
  // brings one.
  cs->Config = s->St->Config;
  cs->Props = *props;
  cs->PayloadType = props->PayloadType;
  cs->Coding = payload->Format.Coding;
  cs->Stream = payload->Format.Base;
  // The offer is kept beyond this call. SourceChildResult gives the reference back, or
  // SourceDestroyCheck if the child ends before it was answered.
  KerMessAddRef(m);
  cs->HeldOffer = m;
  MEDIA_S_AUDIO_CODEC_FORMAT f{};
  f.Base = cs->Stream;
  f.Coding = MEDIA_E_AUDIO_CODING_PCM;
  f.BitRate = f.PacketTime = -1;
  void* reply;
  KerMess* r = StrmPvdTransGetReplyProps(&s->Trans, &reply);
  KerMessAddChildIe(&r, &reply, &f, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof f);
  StrmPvdTransAddReplyItems(&s->Trans, r);
  StrmPvdTransAttachChild(&s->Trans, &child->Trans, 1);
  return STRM_CLIENT_ANSWER_LATER;
}

// The user opened (or failed to open) a child: the held channel offer is accepted with the child's
// RTP client, which then feeds the child's pipeline, or rejected.
int SourceChildResult(StrmPvdTrans* t, StrmPvdTrans* childTrans, const uint32_t* resultId) {
  RtpSource* s = SourceOf(t->Object);
  RtpSource* child = SourceOf(childTrans->Object);
  if (!child->St || !child->St->HeldOffer) return 0;
  // Taking the offer out of the child first means it is answered and released once.
  KerMess* offer = std::exchange(child->St->HeldOffer, nullptr);
  {
    // Both bonds are held together, the parent's first; code that needs the two must keep this
    // order to avoid a deadlock.
    std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
    std::lock_guard<std::recursive_mutex> lc(child->Bond->Mu);
    SourceClient* parentRtp = Client(s, CLIENT_RTP);
    SourceClient* childRtp = Client(child, CLIENT_RTP);
    if (parentRtp && childRtp && *resultId == 0) {
      // This client does not pass through ClientStart, so it is marked here; SourceClose stops
      // only clients that are marked.
      childRtp->Started = true;
      StrmClientAcceptChild(&parentRtp->Client, &childRtp->Client, offer);
    } else if (parentRtp) {
      StrmClientRejectChild(&parentRtp->Client, offer);
    }
  }
  KerMessRelease(offer);
  return 0;
}

// ---- the END object ----
// The END's handlers hold the bond throughout, so that the element cannot go meanwhile.
struct EndGuard {
  // Must be declared before lock, because members are initialised in order of declaration and lock
  // uses bond.
  EndBond* bond;
  std::lock_guard<std::recursive_mutex> lock;
  explicit EndGuard(StrmDataPath* p) : bond(static_cast<SourceEnd*>(p->Owner)->Bond), lock(bond->Mu) {}
};

int EndData(StrmDataPath* p, KerMess* m) {
  EndGuard guard(p);
  RtpSource* s = guard.bond->Source;
  SourceState* st = s ? s->St : nullptr;
  if (!st) {
    // Data without an element is thrown away but still acknowledged, so that the sending side gets
    // its credit back.
    StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
    return 0;
  }
  if (!Sync(st)) {
    if (StrmDataPathRxIsActive(&s->Path)) {
      // The extra reference goes with the message to the output. No acknowledgement is sent here:
      // OutReady passes it back once the output has been credited, so the receiver's pace reaches
      // the pipeline.
      KerMessAddRef(m);
      StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
    } else {
      // An inactive output takes nothing, so the data is dropped and acknowledged at once.
      StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
    }
    return 0;
  }
  KerMessAddRef(m);
  // The buffer says how many bytes may be acknowledged now; the rest follows from Produce or from
  // a flush.
  uint32_t ack = MediaSmoothBufferPut(&st->Buffer, m);
  if (ack) StrmDataPathTxAckSend(p, int32_t(ack));
  st->SilenceBytes = 0;
  return 0;
}

int EndEmpty(StrmDataPath* p, int flush) {
  EndGuard guard(p);
  RtpSource* s = guard.bond->Source;
  SourceState* st = s ? s->St : nullptr;
  if (!st) return 1;
  if (!Sync(st)) {
    // Nothing is stored here in this mode, so the request is handed on to the output path.
    StrmDataPathRxEmptyReqFlush(&s->Path, 0);
    return 0;
  }
  if (flush) {
    // A flush discards what is buffered, and the bytes still owed are acknowledged so that they do
    // not stay outstanding.
    if (uint32_t n = MediaSmoothBufferFlush(&st->Buffer)) StrmDataPathTxAckSend(p, int32_t(n));
    return 1;
  }
  if (uint32_t n = MediaSmoothBufferDrain(&st->Buffer)) StrmDataPathTxAckWithdraw(p, int32_t(n));
  return 0;
}

StrmDataPath* EndPathForLink(StrmObj* o, const KerLinkInfo*) {
  return &static_cast<SourceEnd*>(o->Owner)->Path;
}

int EndDestroyCheck(StrmObj* o) {
  auto* e = static_cast<SourceEnd*>(o->Owner);
  {
    std::lock_guard<std::recursive_mutex> l(e->Bond->Mu);
    // Cleared before the path is released, so that EndAck and SourceEnablePaths no longer find it.
    e->Bond->End = nullptr;
  }
  BondUnref(e->Bond);
  StrmDataPathRelease(&e->Path);
  return 1;
}

bool EndCreate(RtpSource* s) {
  auto* e = static_cast<SourceEnd*>(calloc(1, sizeof(SourceEnd)));
  if (!e) return false;
  StrmObjDesc d;
  StrmObjDescInit(&d, e, &g_endObjOps);
  StrmObjDescNameSet(&d, "%s.END", NameOf(s).c_str());
  d.Flags |= STRM_OBJ_F_LOCKED | STRM_OBJ_F_FREE;
  d.Type = CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE;
  if (!StrmObjCreate(&e->Obj, &d)) {
    free(e);
    return false;
  }
  e->Bond = s->Bond;
  ++s->Bond->Refs;
  s->Bond->End = e;
  // A copy of the handle, with which LinkPipeline names the END as a link peer without touching
  // the object.
  s->EndHandle = e->Obj.Handle;
  e->Obj.ObjFlags |= STRM_OBJ_OPEN;
  StrmDataPathInit(&e->Path, e, &g_endOps, &e->Obj);
  StrmDataPathTxInit(&e->Path, 0);
  return true;
}

// ---- the clock ----
void Produce(RtpSource* s, uint32_t bytes) {
  SourceState* st = s->St;
  int running = 0;
  // With CORRECT this only feeds the buffer's level meter: Put acknowledged everything already.
  if (uint32_t n = MediaSmoothBufferTakeConsumed(&st->Buffer, 0, &running)) EndAck(s, n);
  // Reports the return from silence, and only on the change.
  if (running && st->ReportedState != STATE_STREAMING) ReportState(s, STATE_STREAMING);
  bool silence = false;
  while (bytes > 0 && StrmDataPathRxIsActive(&s->Path)) {
    // Limited by the output's credit and cut to whole frames: 1001 bytes with 4-byte frames become
    // 1000. If the credit runs out, the rest of this tick is dropped and not carried over.
    uint32_t room = std::min(StrmDataPathRxSendable(&s->Path), bytes);
    room -= room % st->FrameBytes;
    if (room == 0) break;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&s->Path, &data, room, 0);
    // After the first shortfall the buffer is not asked again in this tick, so audio arriving in
    // between does not follow a piece of silence in the middle of it.
    uint32_t got = silence ? 0 : MediaSmoothBufferGet(&st->Buffer, data, room);
    if (got < room) {
      memset(data + got, 0, room - got);
      st->SilenceBytes += room - got;
      silence = true;
    }
    StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
    bytes -= room;
  }
  if (!silence) return;
  if (st->ReportedState != STATE_SILENT) ReportState(s, STATE_SILENT);
  // Only a child ends by silence: its sender is one of several the server may have, while a single
  // source keeps waiting. The comparison is in bytes of the output format.
  if (st->Mode == MODE_CHILD && st->SilenceBytes >= st->DropOutBytes) {
    MediaElementTickStop(&s->Clock);  // the sender is gone
    StrmPvdTransReportError(&s->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE,
                            RTP_SOURCE_DROP_OUT);
  }
}

int SourceMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  RtpSource* s = SourceOf(o);
  SourceState* st = s->St;
  // Ticks arrive as private messages. One that comes before SourceOpen has configured the buffer
  // is ignored.
  if (st && Sync(st) && st->BufferReady) {
    // The amount follows from the time that has really passed, so a late tick produces
    // correspondingly more.
    int64_t n = RtpSourceClockSamples(KerNowMs(), &st->LastTickMs, &st->Remainder, st->Out.SampleRate);
    if (n < 0)
      StrmPvdTransReportError(&s->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE,
                              RTP_SOURCE_CLOCK_JUMP);
    else if (n > 0)
      Produce(s, uint32_t(n) * st->FrameBytes);
  }
  return 0;
}

void ClockStart(RtpSource* s) {
  SourceState* st = s->St;
  st->SilenceBytes = 0;
  // Set without a report, so a start with audio stays quiet and the first message tells of
  // silence.
  st->ReportedState = STATE_STREAMING;
  // Starts counting now; otherwise the time before activation would be owed as audio or taken for
  // a clock jump.
  st->LastTickMs = KerNowMs();
  st->Remainder = 0;
  // Stops a timer left from an earlier activation before starting the new one.
  MediaElementTickStop(&s->Clock);
  MediaElementTickStart(&s->Clock, s->Trans.Identity.Handle, std::max(st->Config.Periodicity, 1));
}

// ---- the output path ----
int OutActive(StrmDataPath* p) {
  RtpSource* s = SourceOfPath(p);
  if (s->St && Sync(s->St)) ClockStart(s);
  return 0;
}
int OutInactive(StrmDataPath* p) {
  RtpSource* s = SourceOfPath(p);
  if (!s->St || !Sync(s->St)) return 0;
  MediaElementTickStop(&s->Clock);
  // With the timer stopped nobody draws from the buffer, so it is emptied and the sending side
  // credited.
  EndAck(s, MediaSmoothBufferFlush(&s->St->Buffer));
  return 0;
}
int OutReady(StrmDataPath* p, uint32_t credited) {
  RtpSource* s = SourceOfPath(p);
  // Credit from the output becomes an acknowledgement on the END's input. In sync mode the buffer
  // decides about that, and acknowledging here too would count bytes twice.
  if (s->St && !Sync(s->St)) EndAck(s, credited);
  return 0;
}
int OutProps(StrmDataPath* p, KerMess** m) {
  RtpSource* s = SourceOfPath(p);
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  StrmReqAddStreamFormat(m, &props, &s->St->Out);
  StrmReqAddStreamTiming(m, &props, s->St->Config.ClockMode, s->St->Config.Periodicity);
  return 0;
}

// ---- steps ----
int SourceOpen(StrmPvdTrans* t) {
  RtpSource* s = SourceOf(t->Object);
  SourceState* st = s->St;
  auto* own = static_cast<CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG*>(
      StrmReqFindConfig(&t->Request, CDRI3_IE_MEDIA_AUDIO_RTP_SOURCE_CONFIG));
  auto* payload = static_cast<CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG*>(
      StrmReqFindConfig(&t->Request, CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG));
  // A child takes its clock and output from its user's request when it has one, else its parent's.
  if (own) st->Config = *own;
  // A child can do without a request of its own because ChannelOffer gave it configuration,
  // payload type and formats. A single source needs both items; a server needs no payload item to
  // open.
  if ((!own && st->Mode != MODE_CHILD) || (st->Mode == MODE_SINGLE && !payload)) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SET, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE, -1);
    return 1;
  }
  const CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG* c = &st->Config;
  if (st->Mode == MODE_SERVER) {
    StrmLockEnter(&s->Obj.Lock);
    // Set before the clients are started: one that finishes at once would otherwise find its bit
    // missing in PendingDone and be overlooked.
    st->Pending = PENDING_UDP | PENDING_RTP;
    st->OpenStep = true;
    StrmLockLeave(&s->Obj.Lock);
    ClientStart(s, CLIENT_UDP);
    ClientStart(s, CLIENT_RTP);
    return 0;
  }
  if (st->Mode == MODE_SINGLE) {
    st->PayloadType = payload->PayloadType;
    st->Coding = payload->Format.Coding;
    st->Stream = payload->Format.Base;
  }
  st->Out = c->Format;
  // One unset field is enough to take over the whole stream format, in which case no resampler is
  // needed.
  if (st->Out.SampleFormat == -1 || st->Out.ChannelLayout == -1 || st->Out.SampleRate == -1)
    st->Out = st->Stream;
  // At least 1, because Produce takes a remainder by it.
  st->FrameBytes = std::max<uint32_t>(MediaAudioFormatFrameBytes(&st->Out), 1);
  // A negative time means the silence limit is out of reach. 5000 ms at 48000 Hz with 4-byte
  // frames give 960000 bytes.
  st->DropOutBytes = c->DropOutTime < 0
                         ? UINT64_MAX
                         : uint64_t(c->DropOutTime) * uint64_t(st->Out.SampleRate) / 1000 * st->FrameBytes;
  if (Sync(st)) {
    // The hold-up time in bytes, which is the level the buffer aims at: 100 ms at 48000 Hz with
    // 4-byte frames give 19200, a size of 38400 and a deviation threshold of 384.
    uint32_t h =
        uint32_t(uint64_t(std::max(c->HoldUpTime, 0)) * uint64_t(st->Out.SampleRate) / 1000 * st->FrameBytes);
    MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG b{};
    b.Format = st->Out;
    b.Size = 2 * h;
    b.Mean = b.StartThreshold = b.Deviation = h;
    b.DeviationThreshold = h / 50;
    b.Correction = 131;
    b.LevelMeanTime = 10;
    b.CorrectionMeanTime = 180000;
    b.Gain = MEDIA_NOT_SET;
    b.Flags = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
    MediaSmoothBufferConfigure(&st->Buffer, &b);
    st->BufferReady = true;
  }
  uint32_t pending = st->Mode == MODE_CHILD ? PENDING_RTP : PENDING_UDP | PENDING_RTP;
  if (st->Coding != MEDIA_E_AUDIO_CODING_PCM) pending |= PENDING_DEC;
  if (!SameFormat(st->Out, st->Stream)) pending |= PENDING_RES;
  {
    // ClientOpened takes the same mutex, so the RTP client cannot report between the look at
    // Opened and the storing of Pending, which would leave its bit set with no one to clear it.
    std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
    // A child's RTP client was accepted by the parent's when the user's open arrived.
    if (SourceClient* rtp = Client(s, CLIENT_RTP); st->Mode == MODE_CHILD && rtp && rtp->Opened)
      pending &= ~PENDING_RTP;
    st->Pending = pending;
    st->OpenStep = true;
  }
  // A child's RTP client is left out even when its bit is pending: it is brought up by the
  // parent's accept in SourceChildResult.
  for (uint32_t i = 0; i < CLIENTS; ++i)
    if ((pending & (1u << i)) && !(st->Mode == MODE_CHILD && i == CLIENT_RTP)) ClientStart(s, i);
  StrmLockEnter(&s->Obj.Lock);
  // True when there was nothing to wait for, such as a child with PCM in the output format and an
  // RTP client already open; no callback would come to finish the open. If the clients finished
  // meanwhile, OpenStep is already false and nothing is answered twice.
  bool done = st->OpenStep && st->Pending == 0;
  StrmLockLeave(&s->Obj.Lock);
  if (done) {
    st->Pending = 0;
    PendingDone(s, 0);
  }
  return 0;
}

int SourceClose(StrmPvdTrans* t) {
  RtpSource* s = SourceOf(t->Object);
  {
    std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
    for (uint32_t i = 0; i < CLIENTS; ++i)
      if (SourceClient* c = Client(s, i); c && c->Started) StrmClientStop(&c->Client);
  }
  if (s->St && s->St->BufferReady) MediaSmoothBufferFlush(&s->St->Buffer);
  return 1;
}

// Links the pipeline once: UDP -> RTP -> DEC -> RES -> END, leaving out what is not used.
void LinkPipeline(RtpSource* s) {
  SourceState* st = s->St;
  if (st->Linked) return;
  st->Linked = true;
  // Packs a link argument: the mode at the bottom, the first slot from bit 2, the second from bit
  // 17.
  auto arg = [](uint32_t slotA, uint32_t slotB) { return CDRI_E_MODE_RX | (slotA << 2) | (slotB << 17); };
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  SourceClient* udp = Client(s, CLIENT_UDP);
  SourceClient* rtp = Client(s, CLIENT_RTP);
  if (!rtp) return;
  if (st->Mode != MODE_CHILD && udp)
    StrmClientLink(arg(0, STRM_LINK_SLOT_SECONDARY), &udp->Client, &rtp->Client);
  // The server's chain ends at its RTP client; the children get their audio through the channels
  // accepted from it.
  if (st->Mode == MODE_SERVER) return;
  StrmClient* last = &rtp->Client;
  for (uint32_t i : {CLIENT_DEC, CLIENT_RES}) {
    SourceClient* c = Client(s, i);
    // Whether a stage is used shows only in Started, so linking must come after SourceOpen. PCM
    // already in the output format gives UDP, RTP, END; a coded stream at another rate passes
    // through both stages.
    if (!c || !c->Started) continue;
    StrmClientLink(arg(STRM_LINK_SLOT_PRIMARY, STRM_LINK_SLOT_SECONDARY), last, &c->Client);
    last = &c->Client;
  }
  StrmLinkPeer peer{0, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE, s->EndHandle};
  StrmClientLinkToPeer(arg(STRM_LINK_SLOT_PRIMARY, 0), last, &peer);
}

int SourceConfigure(StrmObj* o, KerMess** request) {
  int r = g_frameConfigure(o, request);
  LinkPipeline(SourceOf(o));
  return r;
}

int SourceEnablePaths(StrmObj* o) {
  int r = g_frameEnable(o);
  RtpSource* s = SourceOf(o);
  // A server's END is not linked to anything, so its path stays disabled.
  if (s->St && s->St->Mode == MODE_SERVER) return r;
  std::lock_guard<std::recursive_mutex> l(s->Bond->Mu);
  if (SourceEnd* e = s->Bond->End) {
    StrmDataPathTxEnable(&e->Path);
    StrmDataPathTxPendingActivate(&e->Path);
    StrmDataPathTxActivate(&e->Path);
  }
  return r;
}

int SourceDestroyCheck(StrmObj* o) {
  RtpSource* s = SourceOf(o);
  MediaElementTickStop(&s->Clock);
  if (EndBond* bond = s->Bond) {
    {
      std::lock_guard<std::recursive_mutex> l(bond->Mu);
      // From here on, callbacks of the clients and the END find no element and return early. The
      // loop below empties each slot before detaching its client, so the bond no longer points to
      // it whatever the detach sets off.
      bond->Source = nullptr;
      // The clients and the END end on later turns of their own and free themselves.
      for (SourceClient*& c : bond->Clients)
        if (c) StrmClientDetach(&std::exchange(c, nullptr)->Client);
      if (bond->End) StrmObjSchedRelease(&bond->End->Obj);
    }
    s->Bond = nullptr;
    // Outside the block above, since this may delete the mutex the block had locked.
    BondUnref(bond);
  }
  // Freed only after the bond is cut: the END's handlers use St while holding the mutex, so none
  // can still be working with it.
  if (SourceState* st = s->St) {
    if (st->HeldOffer) KerMessRelease(std::exchange(st->HeldOffer, nullptr));
    if (st->BufferReady) MediaSmoothBufferFree(&st->Buffer);
    delete st;
    s->St = nullptr;
  }
  return 1;
}

void SourceClassInit(void*) {
  StrmPvdTransClassOpsInit(&g_sourceOps);
  // Saved between the default initialisation and the overrides below; taken later, SourceConfigure
  // and SourceEnablePaths would call themselves.
  g_frameConfigure = g_sourceOps.Obj.Configure;
  g_frameEnable = g_sourceOps.Obj.Enable;
  g_sourceOps.Obj.DestroyCheck = SourceDestroyCheck;
  g_sourceOps.Obj.Message = SourceMessage;
  g_sourceOps.Obj.Configure = SourceConfigure;
  g_sourceOps.Obj.Enable = SourceEnablePaths;
  g_sourceOps.Path.RxActive = OutActive;
  g_sourceOps.Path.RxInactive = OutInactive;
  g_sourceOps.Path.RxReady = OutReady;
  g_sourceOps.Path.RxBuildActivate = OutProps;
  g_sourceOps.Trans.Open = SourceOpen;
  g_sourceOps.Trans.Close = SourceClose;
  g_sourceOps.Trans.Enable = g_sourceOps.Trans.Disable = [](StrmPvdTrans*) { return 1; };
  g_sourceOps.Trans.ChildOpenResult = SourceChildResult;

  g_endObjOps = *StrmObjBaseOpsDefaults();
  g_endObjOps.PathForLink = EndPathForLink;
  g_endObjOps.DestroyCheck = EndDestroyCheck;
  StrmDataPathOpsDefaults(&g_endOps);
  g_endOps.TxData = EndData;
  g_endOps.TxEmptyRequest = EndEmpty;

  StrmClientOpsDefaults(&g_clientOps);
  g_clientOps.BuildRequest = BuildRequest;
  g_clientOps.Opened = ClientOpened;
  g_clientOps.Error = ClientError;
  g_clientOps.Destroy = ClientDestroy;
  g_clientOps.AcceptChild = ChannelOffer;
}

// Creates a source of a mode; its clients and END object come with it.
RtpSource* SourceNew(StrmResource* resource, KerMess** request, int32_t mode) {
  auto* s =
      reinterpret_cast<RtpSource*>(StrmPvdTransObjCreate(sizeof(RtpSource), resource, request, &g_sourceOps));
  if (!s) return nullptr;
  // Held until state, bond, clients and END are in place, so code taking the lock does not see a
  // half-built element.
  StrmLockEnter(&s->Obj.Lock);
  s->St = new SourceState();
  s->St->Mode = mode;
  s->Bond = new EndBond();
  s->Bond->Source = s;
  MediaSmoothBufferInit(&s->St->Buffer, &s->St->BufferLock);
  KER_T_HANDLE rm = resource->Provider->Registry->RmHandle;
  ClientInit(s, CLIENT_UDP, 17, "UDP", rm);
  ClientInit(s, CLIENT_RTP, 17, "RTP", rm);
  ClientInit(s, CLIENT_DEC, 3, "DEC", rm);
  ClientInit(s, CLIENT_RES, 5, "RES", rm);
  bool ended = EndCreate(s);
  StrmLockLeave(&s->Obj.Lock);
  // A missing client is tolerated, but without the END there is nowhere for the audio to go, so
  // the creation counts as failed.
  return ended ? s : nullptr;
}

}  // namespace

int64_t RtpSourceClockSamples(uint32_t nowMs, uint32_t* lastMs, uint64_t* remainder, int32_t sampleRate) {
  // Unsigned subtraction read as signed stays right when the millisecond counter wraps.
  int32_t gap = int32_t(nowMs - *lastMs);
  if (gap > int32_t(kLargestGapMs) || gap < -int32_t(kLargestGapMs)) return -1;
  // After a small step back nothing is produced until the clock has passed lastMs again.
  if (gap <= 0 || sampleRate <= 0) return 0;
  int64_t n = int64_t(gap) * sampleRate / 1000;
  // lastMs stays where it is, so gaps too short for one sample add up over the ticks.
  if (n <= 0) return 0;
  // lastMs advances by the duration of the samples returned, not by the gap, and the rest is
  // carried so that rounding does not build up into drift. At 22050 Hz a gap of 10 ms gives 220
  // samples; 220000 / 22050 moves lastMs by 9 and carries 21550.
  uint64_t h = uint64_t(n) * 1000 + *remainder;
  *remainder = h % uint64_t(sampleRate);
  *lastMs += uint32_t(h / uint64_t(sampleRate));
  return n;
}

StrmPvdTrans* RtpSourceCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  // The handler tables must be filled before the first object is created with them; the flag makes
  // that happen once.
  MediaElementClassOnce(&g_sourceOpsReady, SourceClassInit, nullptr);
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_RTP_SOURCE_CONFIG));
  // The configuration is only looked at for the server flag. If it is missing, a single source is
  // made and SourceOpen reports the error. Children do not come this way; ChannelOffer creates
  // them.
  RtpSource* s =
      SourceNew(resource, request,
                c && (c->Flags & CDRI3_B_MEDIA_AUDIO_RTP_SOURCE_FLAGS_SERVER) ? MODE_SERVER : MODE_SINGLE);
  return s ? &s->Trans : nullptr;
}
