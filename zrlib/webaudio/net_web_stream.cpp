// The HTTP audio stream sessions of the web proxy. See net_web_stream.h.
#include "zrlib/webaudio/net_web_stream.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <utility>

#include "strm/StrmReq.h"
#include "zrlib/http/http.h"
#include "zrlib/http/http_builder.h"
#include "kernel/KerTimer.h"
#include "zrlib/media/MediaElement.h"
#include "zrlib/media/MediaFormat.h"
#include "zrlib/webm/webm.h"
#include "zrlib/webproxy/WebProxy.h"
#include "zrlib/webproxy/WebProxyRules.h"

namespace {

// Results reported with type NET_WEB_STREAM.
enum : int32_t {
  RESULT_UNSUPPORTED_CODING = 3,
  RESULT_UNSUPPORTED_SAMPLE_RATE = 5,
  RESULT_LONGTERM_STREAM_GLITCH = 15,
};
enum : int32_t { PLAY_PLAYING = 1 };
// Subtypes from 21 upwards are refused before the format table is searched.
constexpr int32_t kFirstRefusedSubtype = 21;

// Built with new in NetWebStreamCreateChild and deleted in StreamDestroyCheck, which then clears
// the pointer to it. Most callbacks therefore test that pointer before using the session.
struct State {
  int32_t Owner = 0;
  int32_t UserId = -1;
  int32_t Mode = CDRI_E_MODE_NONE;
  int32_t Subtype = -1;
  uint32_t Flags = 0;
  MEDIA_S_AUDIO_CODEC_FORMAT RequestFormat{{-1, -1, -1}, -1, -1, -1};
  MEDIA_S_AUDIO_CODEC_FORMAT StreamFormat{{-1, -1, -1}, -1, -1, -1};
  bool FormatKnown = false;
  bool Announced = false;
  bool Ready = false;  // the user takes audio: body bytes may flow
  bool Released = false;
  bool BodyEnded = false;  // an upload's body is over: the user gets the end of data
  bool EndSent = false;
  int32_t ClockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  int32_t DropOutTime = -1;
  int32_t KeepAlive = 0;
  // Deliver adds to this and OnTick clears it, so a tick that finds zero means nothing reached the
  // user since the previous tick or start.
  uint64_t BytesSinceTick = 0;
  KerMessTimer* Timer = nullptr;
  // Holds a reference taken in OnHead. SendHead swaps it for null and releases it, which is why
  // the head can go out just once.
  KerMess* Head = nullptr;  // the backend's answer head, the browser's answer once edited
  // Zero means no status has been decided. It holds the HTTP library's status value, as
  // HttpStatusFromCode returns it, not the numeric code.
  int32_t AnswerStatus = 0;
  // Zero once the connection has left; ToConnection then releases messages instead of sending
  // them.
  KER_T_HANDLE Connection = 0;
  KER_T_HANDLE Self = 0;  // our handle as the connection knows it (the object's is gone at destroy)
  uint16_t DataType = NetWebConnMsgData;
  WebmWriter Webm{};
  bool WebmHeadSent = false;
  // Body bytes of the browser held until the user takes audio (the browser's flow control bounds
  // them: they are not credited before).
  std::deque<KerMess*> Held;
  // Sending: bytes on the wire per user message, so that the browser's credit acknowledges the
  // user's bytes once their wire bytes are taken.
  struct Sent {
    // Wire can exceed User because of WebM framing, and User is 0 for the WebM header, which
    // stands for no user bytes.
    uint64_t Wire;
    uint32_t User;
  };
  std::deque<Sent> InFlight;
  // Credit received but not yet enough to cover the whole message at the front of InFlight.
  uint64_t WireCredit = 0;
};

// The library allocates this object from a bare size, so no C++ constructor runs for it. Members
// that need one, such as the deques, live in State.
struct WebStream : StrmPvdTransObj {
  State* St;
};

StrmPvdTransClassOps g_ops;
std::atomic<uint32_t> g_opsReady{0};
// The library's own Enable, saved by FillOps so that StreamEnablePaths can run it first.
int (*g_baseEnable)(StrmObj*) = nullptr;

// The cast relies on the StrmObj lying at the very start of WebStream.
WebStream* StreamOf(StrmObj* o) { return reinterpret_cast<WebStream*>(o); }
WebStream* StreamOfPath(StrmDataPath* p) { return StreamOf(p->Object); }
// The mode is tested as a bit mask, so one session can be receiving and sending at once.
bool Receiving(const State* st) { return (st->Mode & CDRI_E_MODE_RX) != 0; }
bool Sending(const State* st) { return (st->Mode & CDRI_E_MODE_TX) != 0; }

// ---- the body format ----

struct SubtypeFormat {
  int32_t Subtype;
  int32_t SampleFormat, Layout, Rate, Coding;
};
// Default format for each subtype: sample format, layout, rate and coding. Parameters given in the
// Content-Type override the first three. A subtype without a row here is refused, even when it is
// below kFirstRefusedSubtype.
constexpr SubtypeFormat kFormats[] = {
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L8, MEDIA_E_SAMPLE_FORMAT_S8, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_L24, MEDIA_E_SAMPLE_FORMAT_S24, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000,
     MEDIA_E_AUDIO_CODING_PCM},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_ULAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ULAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ULAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ULAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_ALAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ALAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_X_ALAW, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000,
     MEDIA_E_AUDIO_CODING_G711_ALAW},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_G722, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000,
     MEDIA_E_AUDIO_CODING_G722},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 44100,
     MEDIA_E_AUDIO_CODING_MP3},
    {HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM, MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000,
     MEDIA_E_AUDIO_CODING_OPUS},
};

// ---- reports and messages ----

void ReportError(WebStream* s, int32_t id, int32_t result) {
  StrmPvdTransReportError(&s->Trans, id, CDRI_E_TYPE_NET_WEB_STREAM, result);
}

void ToConnection(WebStream* s, uint16_t id, KerMess* m) {
  // The message is consumed either way, so callers must not touch m after this call.
  if (!s->St->Connection) {
    KerMessRelease(m);
    return;
  }
  m->Group = KER_MESS_GROUP_PRIVATE;
  m->Id = id;
  KerMessSendFrom(m, s->St->Connection, s->St->Self);
}

void SendCredit(WebStream* s, uint32_t n) {
  if (!n) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgCredit, 0);
  // The byte count travels in the pointer value itself, with no payload. StreamMessage reads
  // credit from the connection the same way.
  m->UserData = reinterpret_cast<void*>(uintptr_t(n));
  ToConnection(s, NetWebConnMsgCredit, m);
}

// The bytes of a message in a data message of our own (the connection's messages carry its ids).
KerMess* DataCopy(KerMess* m) {
  // The caller keeps m. An empty message gives an empty copy, since there is nothing to reserve or
  // peek.
  uint32_t n = StrmDataMessLen(m);
  KerMess* copy = StrmDataMessAlloc(n + 16);
  if (n) StrmDataPeek(m, StrmDataAppend(&copy, n), n);
  return copy;
}

// The transport ends (once): its object goes, and with it the session.
void End(WebStream* s) {
  // Both OnHead and OnGone can lead here for the same session; the flag keeps the release from
  // being scheduled twice.
  if (std::exchange(s->St->Released, true)) return;
  StrmObjSchedRelease(&s->Obj);
}

// ---- the answer head ----

bool Skipped(int32_t id, bool content) {
  // The user id is meant for this proxy, not for the browser. The end mark is left out because
  // SendHead adds its own after the new fields.
  if (id == HTTP_IE_MSG_END_HEADERS || id == HTTP_IE_MSG_HF_QOV_USER_ID) return true;
  // With content these three describe a body that the backend did not produce, so SendHead writes
  // its own. Without content the backend's values stay.
  return content && (id == HTTP_IE_MSG_HF_CONTENT_LENGTH || id == HTTP_IE_MSG_HF_CONTENT_TYPE ||
                     id == HTTP_IE_MSG_HF_TRANSFER_ENCODING);
}

// The kept head goes to the connection once, edited: the answer status, and with content the audio
// Content-Type, no length, chunked coding for chunked downloads; always the keep-alive.
void SendHead(WebStream* s, bool content) {
  State* st = s->St;
  // Taking the head out makes a second call do nothing, so StreamDestroyCheck can call this even
  // after StreamEnable has answered.
  KerMess* head = std::exchange(st->Head, nullptr);
  if (!head) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgHead, HttpMsgSizeHint(head) + 256);
  for (void* f = KerMessFirstIe(head); f; f = KerMessNextIe(head, f)) {
    int32_t id = KerIeHeader(f)->Type;
    if (id == HTTP_IE_MSG_END_HEADERS) break;
    if (Skipped(id, content)) continue;
    void* copy = KerMessAddIeCopy(&m, f);
    if (id != HTTP_IE_MSG_HEAD) continue;
    void* base = KerIeFindChild(copy, HTTP_IE_MSG_HEAD_BASE);
    // The builder writes the numeric code: it is set with the value.
    const HttpStatusDesc* row = HttpStatusRow(st->AnswerStatus);
    // With an unknown status or a base that is too short, the backend's own status stays in the
    // copy.
    if (base && row && uint32_t(KerIeHeader(base)->Len) >= sizeof(HTTP_S_MSG_HEAD_BASE))
      static_cast<HTTP_S_MSG_HEAD_BASE*>(base)->Msg.Spec = {row->Code, st->AnswerStatus};
    // The phrase belongs to the backend's status and may not fit the one just written, so it is
    // marked to be ignored.
    if (void* reason = KerIeFindChild(copy, HTTP_IE_MSG_REASON_FRASE)) KerIeHeader(reason)->Type = IE_IGNORED;
  }
  if (content) {
    void* group = KerMessAddIe(&m, nullptr, HTTP_IE_MSG_HF_CONTENT_TYPE, 0);
    HTTP_S_MSG_CONTENT_TYPE_BASE ct{HTTP_E_MSG_CONTENT_TYPE_AUDIO, st->Subtype};
    KerMessAddChildIe(&m, &group, &ct, HTTP_IE_MSG_CONTENT_TYPE_BASE, sizeof ct);
    // Only downloads get this field; WebSocket sessions are framed through their own data message
    // id, chosen in StreamOpen.
    if ((st->Flags & CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED) && st->Owner == NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION) {
      int32_t chunked = HTTP_E_MSG_TRANSFER_ENCODING_CHUNKED;
      KerMessAddIe(&m, &chunked, HTTP_IE_MSG_HF_TRANSFER_ENCODING, sizeof chunked);
    }
  }
  // The end mark must follow the last header field. The keep-alive element after it is for the
  // connection and is not a header.
  KerMessAddIe(&m, nullptr, HTTP_IE_MSG_END_HEADERS, 0);
  NET_S_PVD_WEB_STREAM_PROPS props{st->KeepAlive};
  KerMessAddIe(&m, &props, NET_IE_PVD_WEB_STREAM_PROPS, sizeof props);
  KerMessRelease(head);
  ToConnection(s, NetWebConnMsgHead, m);
}

// The child is offered to the owner's user once the body's format is known and the head is held.
void Announce(WebStream* s) {
  State* st = s->St;
  // Both conditions must hold and the offer is made once. An upload whose format is not known
  // stays unannounced even with its head held.
  if (!st->FormatKnown || !st->Head || st->Announced) return;
  st->Announced = true;
  void* props;
  KerMess* r = StrmPvdTransGetReplyProps(&s->Trans, &props);
  CDRI3_S_NET_WEB_STREAM_PROPS p{st->Owner, st->UserId, st->Mode};
  KerMessAddChildIe(&r, &props, &p, CDRI3_IE_NET_WEB_STREAM_PROPS, sizeof p);
  KerMessAddChildIe(&r, &props, &st->RequestFormat, MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof st->RequestFormat);
  StrmPvdTransAddReplyItems(&s->Trans, r);
  StrmPvdTransSendChildOpenInd(&s->Trans);
}

void OnHead(WebStream* s, KerMess* m) {
  State* st = s->St;
  if (st->Head) return;  // one answer per exchange
  // The message belongs to the caller, so a reference is needed to keep it until SendHead.
  KerMessAddRef(m);
  st->Head = m;
  // The backend tells which user it recognised in this field. A value shorter than four bytes is
  // not read, and Skipped still keeps it from the browser.
  if (auto* uid = static_cast<uint32_t*>(KerMessFindIe(m, HTTP_IE_MSG_HF_QOV_USER_ID));
      uid && uint32_t(KerIeHeader(uid)->Len) >= 4) {
    st->UserId = int32_t(*uid);
    KerIeHeader(uid)->Type = IE_IGNORED;
  }
  HTTP_S_MSG_STATUS status{};
  HttpMsgGetStatus(m, &status);
  // 101 and 200 mean the backend agrees to the exchange. For owners other than uploads the
  // configuration settles the format, so nothing more has to be learned; an upload depends on what
  // NetWebStreamCreateChild found in its Content-Type.
  if (status.Value == HttpStatusFromCode(101) || status.Value == HttpStatusFromCode(200)) {
    if (st->Owner != NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION) st->FormatKnown = true;
    Announce(s);
    return;
  }
  // A refusal such as 403 is remembered, and StreamDestroyCheck sends the held head with that
  // status and without audio content.
  st->AnswerStatus = status.Value;
  End(s);
}

// ---- receiving: the browser's body to the user ----

void StopTimer(State* st);

void Deliver(WebStream* s, KerMess* m) {
  State* st = s->St;
  // The length is counted first because the send hands the message over.
  st->BytesSinceTick += StrmDataMessLen(m);
  StrmDataPathRxSend(&s->Path, m, STRM_TRACE_NONE);
}

void DeliverHeld(WebStream* s) {
  State* st = s->St;
  // Ready is read again on each pass, as a delivery may make the user inactive; the rest then
  // stays queued in order. Each message leaves the queue before it is delivered, so a nested call
  // cannot deliver it twice.
  while (st->Ready && !st->Held.empty()) {
    KerMess* m = st->Held.front();
    st->Held.pop_front();
    Deliver(s, m);
  }
  // The end of data waits until the queue is empty and the user is ready, and goes once. The
  // watchdog stops first, since silence after the end is no drop-out.
  if (st->Ready && st->BodyEnded && st->Held.empty() && !std::exchange(st->EndSent, true)) {
    StopTimer(st);
    StrmDataPathRxEmptyReq(&s->Path, 0);
  }
}

void OnData(WebStream* s, KerMess* m) {
  State* st = s->St;
  // Bytes nobody will take are credited back at once, otherwise the browser's window would fill
  // and stall the connection.
  if (!Receiving(st) || !StrmDataMessLen(m)) {
    SendCredit(s, StrmDataMessLen(m));
    return;
  }
  // Data passes through the queue even when the user is ready, so it cannot overtake bytes already
  // held.
  st->Held.push_back(DataCopy(m));
  DeliverHeld(s);
}

// ---- sending: the user's audio to the browser ----

void ToBrowser(WebStream* s, KerMess* m, uint32_t userBytes) {
  State* st = s->St;
  uint32_t wire = StrmDataMessLen(m);
  // No credit will ever come back for an empty message, so the user's bytes are acknowledged here
  // instead of waiting in InFlight.
  if (!wire) {
    KerMessRelease(m);
    if (userBytes) StrmDataPathTxAckSend(&s->Path, int32_t(userBytes));
    return;
  }
  // Every message sent needs its entry, in sending order, because OnCredit matches credit to
  // entries by position alone.
  st->InFlight.push_back({wire, userBytes});
  ToConnection(s, st->DataType, m);
}

void SendWebmHead(WebStream* s) {
  State* st = s->St;
  if (st->Subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM || st->WebmHeadSent) return;
  st->WebmHeadSent = true;
  WebmWriterStart(&st->Webm, st->StreamFormat.Coding, &st->StreamFormat.Base);
  KerMess* head = nullptr;
  WebmWriterFinish(&st->Webm, &head);
  // Zero user bytes: the header uses up wire credit but acknowledges nothing to the user.
  if (head) ToBrowser(s, head, 0);
}

int UserData(StrmDataPath* p, KerMess* m) {
  WebStream* s = StreamOfPath(p);
  State* st = s->St;
  uint32_t n = StrmDataMessLen(m);
  // Audio that cannot be sent is dropped but still acknowledged, so the user's sending does not
  // stall.
  if (!st || !Sending(st) || !st->Connection) {
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  KerMess* out = DataCopy(m);
  if (st->Subtype == HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM) {
    // The WebM header must precede the first block. It is written on the first user data and
    // skipped on later calls.
    SendWebmHead(s);
    WebmWriterBlock(&st->Webm, &out);
  }
  // n is the user's length, measured before the WebM block was wrapped around the copy, so the
  // acknowledgement matches what the user sent.
  ToBrowser(s, out, n);
  return 0;
}

// The browser took wire bytes: the user's messages whose bytes are all taken are acknowledged.
void OnCredit(WebStream* s, uint32_t n) {
  State* st = s->St;
  st->WireCredit += n;
  uint32_t ack = 0;
  // With {Wire 120, User 100} and {60, 50} in flight, a credit of 130 pops the first entry,
  // acknowledges 100 and leaves 10. A further 50 makes 60, which pops the second and acknowledges
  // 50.
  while (!st->InFlight.empty() && st->InFlight.front().Wire <= st->WireCredit) {
    st->WireCredit -= st->InFlight.front().Wire;
    ack += st->InFlight.front().User;
    st->InFlight.pop_front();
  }
  // Left-over credit is dropped when nothing is in flight, or it would acknowledge later messages
  // too early.
  if (st->InFlight.empty()) st->WireCredit = 0;
  if (ack) StrmDataPathTxAckSend(&s->Path, int32_t(ack));
}

// ---- the drop-out watchdog ----

void StopTimer(State* st) {
  if (st->Timer) KerMessTimerStop(st->Timer);
}

void StartTimer(WebStream* s) {
  State* st = s->St;
  if (!st->Timer) return;
  st->BytesSinceTick = 0;
  // Stopping before starting makes a full period run from now, even if the timer was already
  // running.
  KerMessTimerStop(st->Timer);
  KerMessTimerStart(st->Timer);
}

void OnTick(WebStream* s) {
  State* st = s->St;
  // Ticks are posted as messages, so one may still arrive after the user went inactive.
  if (!st->Timer || !st->Ready) return;
  // The gap found lies between one and almost two periods. With a period of 1000, bytes at 10
  // satisfy the tick at 1000, and the one at 2000 reports. The timer then stops, so a lasting gap
  // is reported once until the user becomes active again.
  if (st->BytesSinceTick == 0) {
    StopTimer(st);
    ReportError(s, CDRI3_E_RESULT_RUN_ERROR, RESULT_LONGTERM_STREAM_GLITCH);
  }
  st->BytesSinceTick = 0;
}

// The connection is done with the exchange. For an announced upload that is the end of its body:
// what is held still reaches the user, then the end of data; the user's close ends the transport
// and answers the browser. Otherwise the transport ends now.
void OnGone(WebStream* s) {
  State* st = s->St;
  // Connection is kept on this path because the upload's answer still has to go there. A second
  // Gone finds BodyEnded set and ends the transport below.
  if (st->Owner == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION && st->Announced && !st->BodyEnded) {
    st->BodyEnded = true;
    DeliverHeld(s);
    return;
  }
  // Clearing the handle first means the answer and credit produced during destruction are
  // released, not sent to a connection that has finished.
  st->Connection = 0;
  End(s);
}

int StreamMessage(StrmObj* o, KerMess* m) {
  WebStream* s = StreamOf(o);
  State* st = s->St;
  if (!st || m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  // The tick carries our own handle as its source, so it has to be handled before the source check
  // below.
  if (m->Id == NetWebConnMsgTick) {
    OnTick(s);
    return 0;
  }
  // Only the session's own connection may drive it; messages from other sources are ignored.
  if (m->SrcHandle != st->Connection) return 0;
  switch (m->Id) {
    case NetWebConnMsgGone:
      OnGone(s);
      break;
    case NetWebConnMsgHead:
      OnHead(s, m);
      break;
    case NetWebConnMsgData:
      OnData(s, m);
      break;
    case NetWebConnMsgCredit:
      OnCredit(s, uint32_t(reinterpret_cast<uintptr_t>(m->UserData)));
      break;
    default:
      break;
  }
  return 0;
}

// ---- the user's side of the data path ----

// The user takes audio: body bytes flow, the watchdog runs.
int UserActive(StrmDataPath* p) {
  WebStream* s = StreamOfPath(p);
  State* st = s->St;
  if (!st || !Receiving(st)) return 0;
  st->Ready = true;
  // The timer starts before delivery. The other way round, its reset would forget the bytes just
  // delivered, and it would restart a watchdog that DeliverHeld had stopped at the end of data.
  StartTimer(s);
  DeliverHeld(s);
  return 0;
}

int UserInactive(StrmDataPath* p) {
  State* st = StreamOfPath(p)->St;
  if (!st) return 0;
  // Held bytes are kept. Later ones join them without credit until the user is active again.
  st->Ready = false;
  StopTimer(st);
  return 0;
}

int UserCredit(StrmDataPath* p, uint32_t credited) {
  WebStream* s = StreamOfPath(p);
  // What the user has consumed becomes credit for the browser, which may then send that much more.
  if (s->St && Receiving(s->St)) SendCredit(s, credited);
  return 0;
}

int UserActivation(StrmDataPath* p, KerMess** m) {
  State* st = StreamOfPath(p)->St;
  if (!st) return 0;
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  // A rate that is unset or zero means no usable format, so none is offered. A packet time of
  // 200000 is passed on as 20, an unset one as 0.
  if (st->StreamFormat.Base.SampleRate > 0) StrmReqAddStreamFormat(m, &props, &st->StreamFormat.Base);
  StrmReqAddStreamTiming(m, &props, st->ClockMode, st->StreamFormat.PacketTime > 0 ? st->StreamFormat.PacketTime / 10000 : 0);
  return 0;
}

// ---- the transport ----

int StreamOpen(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  State* st = s->St;
  auto* c = static_cast<CDRI3_S_NET_WEB_STREAM_CONFIG*>(StrmIeFindChildSized(
      StrmReqFindConfigEnv(&t->Request), CDRI3_IE_NET_WEB_STREAM_CONFIG, sizeof(CDRI3_S_NET_WEB_STREAM_CONFIG)));
  CDRI3_S_NET_WEB_STREAM_CONFIG config{};
  if (c) config = *c;
  st->Flags = config.Flags;
  // The subtype found in the request wins; the configured one only fills the gap, as for a
  // download without an audio Content-Type.
  if (st->Subtype == -1) st->Subtype = c ? config.AudioContentType : -1;
  if (st->Subtype < 0) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_CODING);
    // Failures also return 1; the error reaches the owner through ReportError, not through the
    // return value.
    return 1;
  }
  st->KeepAlive = NetWebStreamKeepAlive(config.DropOutTime);
  st->StreamFormat = config.AudioFormat;
  MEDIA_S_AUDIO_CODEC_FORMAT& req = st->RequestFormat;
  if (req.Coding == -1) req.Coding = config.AudioFormat.Coding;
  // One missing part replaces all three, so the request's format is never a mix: a known rate with
  // an unknown layout takes the whole configured base.
  if (req.Base.SampleFormat == -1 || req.Base.ChannelLayout == -1 || req.Base.SampleRate == -1)
    req.Base = config.AudioFormat.Base;
  const MEDIA_S_AUDIO_FORMAT& f = config.AudioFormat.Base;
  // The configured format must be complete, because it is what the user is given and what the
  // request is compared with.
  if (f.SampleFormat == -1 || f.ChannelLayout == -1 || f.SampleRate == -1) {
    ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_SAMPLE_RATE);
    return 1;
  }
  if (Receiving(st)) {
    st->ClockMode = config.ClockMode;
    st->DropOutTime = config.DropOutTime;
    // The decoder and resampler children are not built: a body that needs either fails as that
    // child's failure would.
    if (req.Coding != MEDIA_E_AUDIO_CODING_PCM) {
      ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_CODING);
      return 1;
    }
    // An L16 body with its default of 48000 mono fails against a configured rate of 8000, since
    // nothing here converts it.
    if (req.Base.SampleFormat != f.SampleFormat || req.Base.ChannelLayout != f.ChannelLayout ||
        req.Base.SampleRate != f.SampleRate) {
      ReportError(s, CDRI3_E_RESULT_OPEN_ERROR, RESULT_UNSUPPORTED_SAMPLE_RATE);
      return 1;
    }
    // Without a positive drop-out time there is no watchdog. A timer left from an earlier open is
    // reused.
    if (st->DropOutTime > 0 && !st->Timer) {
      KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgTick, 0);
      tick->SrcHandle = tick->DestHandle = s->Obj.Handle;
      KerMessTimerSpec spec{uint32_t(st->DropOutTime), uint8_t(KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC),
                            s->Obj.Handle, tick};
      st->Timer = KerMessTimerCreate(&spec);
    }
  }
  st->Webm.Timecode = 0;
  // Uses the same division as UserActivation: 200000 gives 20, which is also the value taken when
  // the packet time is unset.
  st->Webm.FrameDuration = config.AudioFormat.PacketTime > 0 ? uint64_t(config.AudioFormat.PacketTime) / 10000 : 20;
  // The message id tells the connection how to frame outgoing data: as WebSocket data, as chunks
  // or as plain body bytes.
  if (st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION || st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE)
    st->DataType = NetWebConnMsgDataStream;
  else if (st->Flags & CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED)
    st->DataType = NetWebConnMsgDataChunked;
  else
    st->DataType = NetWebConnMsgData;
  return 1;
}

int StreamClose(StrmPvdTrans* t) {
  State* st = StreamOf(t->Object)->St;
  StopTimer(st);
  st->Ready = false;
  return 1;
}

// Enabled: the answer for downloads and WebSockets goes now (uploads get theirs at the end).
int StreamEnable(StrmPvdTrans* t) {
  WebStream* s = StreamOf(t->Object);
  State* st = s->St;
  bool stream =
      st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION || st->Owner == NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE;
  // An upload records 200 here too, although its head stays held. That is how StreamDestroyCheck
  // tells an enabled upload from one that never got this far.
  st->AnswerStatus = HttpStatusFromCode(stream ? 101 : 200);
  if (st->Owner != NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION) SendHead(s, true);
  return 1;
}

int StreamDisable(StrmPvdTrans* t) {
  State* st = StreamOf(t->Object)->St;
  st->Ready = false;
  StopTimer(st);
  return 1;
}

int StreamEnablePaths(StrmObj* o) {
  int r = g_baseEnable(o);
  WebStream* s = StreamOf(o);
  // Both halves: a user's endpoint that links both ways is ready only with both (what it sends an
  // upload's session is taken and dropped).
  StrmDataPathRxActivate(&s->Path);
  StrmDataPathTxActivate(&s->Path);
  return r;
}

// The end: outstanding credit, the answer when none went yet (an upload's answer comes here),
// Gone to the connection.
int StreamDestroyCheck(StrmObj* o) {
  WebStream* s = StreamOf(o);
  State* st = s->St;
  // The state is already gone if this runs again.
  if (!st) return 1;
  uint64_t held = 0;
  for (KerMess* m : st->Held) {
    held += StrmDataMessLen(m);
    KerMessRelease(m);
  }
  st->Held.clear();
  // The user will not take these bytes any more, so their credit is returned here to keep the
  // connection's flow control balanced.
  SendCredit(s, uint32_t(held));
  // No status by now means the session was neither enabled nor refused by the backend, so the
  // browser gets 400.
  if (!st->AnswerStatus) st->AnswerStatus = HttpStatusFromCode(400);
  SendHead(s, false);
  // Gone comes last, after the credit and the answer, as it tells the connection that this session
  // is finished.
  if (st->Connection) ToConnection(s, NetWebConnMsgGone, KerMessNew(KER_MESS_GROUP_PRIVATE, NetWebConnMsgGone, 0));
  KerMessTimerDestroy(st->Timer);
  WebmWriterReset(&st->Webm);
  delete st;
  s->St = nullptr;
  return 1;
}

void FillOps(void*) {
  StrmPvdTransClassOpsInit(&g_ops);
  // The base function must be saved before the next line replaces it, or StreamEnablePaths would
  // call itself.
  g_baseEnable = g_ops.Obj.Enable;
  g_ops.Obj.Enable = StreamEnablePaths;
  g_ops.Obj.Message = StreamMessage;
  g_ops.Obj.DestroyCheck = StreamDestroyCheck;
  g_ops.Path.RxActive = UserActive;
  g_ops.Path.RxInactive = UserInactive;
  g_ops.Path.RxReady = UserCredit;
  g_ops.Path.RxBuildActivate = UserActivation;
  g_ops.Path.TxData = UserData;
  g_ops.Trans.Open = StreamOpen;
  g_ops.Trans.Close = StreamClose;
  g_ops.Trans.Enable = StreamEnable;
  g_ops.Trans.Disable = StreamDisable;
}

// For stream owners the rule's Path is the text in which NetWebStreamMode looks for the direction.
const char* DirectionWords(const WebProxyRule* rule) { return rule->Path.c_str(); }

KerStrSlice UriPath(KerMess* request) {
  void* uri = KerMessFindIe(request, HTTP_IE_MSG_URI);
  KerStrSlice path{};
  if (uri && KerIeFindChildStr(uri, HTTP_IE_MSG_URI_PATH, &path)) return path;
  return KerStrSliceOfStr("");
}

}  // namespace

// Returns 1 with a format and subtype, 0 when there is no usable audio Content-Type, and -1 for an
// audio subtype that is refused. The outputs are reset first, so they read as unset unless 1 is
// returned.
int NetWebStreamBodyFormat(void* contentType, MEDIA_S_AUDIO_CODEC_FORMAT* format, int32_t* subtype) {
  *format = {{-1, -1, -1}, -1, -1, -1};
  *subtype = -1;
  auto* base = contentType ? static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(
                                 KerIeFindChild(contentType, HTTP_IE_MSG_CONTENT_TYPE_BASE))
                           : nullptr;
  if (!base || uint32_t(KerIeHeader(base)->Len) < sizeof *base || base->Type != HTTP_E_MSG_CONTENT_TYPE_AUDIO)
    return 0;
  if (base->Subtype < 0 || base->Subtype >= kFirstRefusedSubtype) return -1;
  const SubtypeFormat* row = nullptr;
  for (const SubtypeFormat& r : kFormats)
    if (r.Subtype == base->Subtype) row = &r;
  if (!row) return -1;
  format->Base = {row->SampleFormat, row->Layout, row->Rate};
  format->Coding = row->Coding;
  // Each given parameter replaces its default on its own: L16 with only a rate of 44100 becomes
  // S16, mono, 44100.
  if (auto* given = static_cast<MEDIA_S_AUDIO_FORMAT*>(KerIeFindChild(contentType, MEDIA_IE_AUDIO_FORMAT));
      given && uint32_t(KerIeHeader(given)->Len) >= sizeof *given) {
    if (given->SampleFormat != -1) format->Base.SampleFormat = given->SampleFormat;
    if (given->ChannelLayout != -1) format->Base.ChannelLayout = given->ChannelLayout;
    if (given->SampleRate != -1) format->Base.SampleRate = given->SampleRate;
  }
  *subtype = base->Subtype;
  return 1;
}

// The mode is seen from the user's side while the words are the browser's, so they cross over: a
// browser that sends gives a receiving user. Uploads and downloads have a fixed mode and ignore
// the text.
int32_t NetWebStreamMode(int32_t owner, const char* direction) {
  switch (owner) {
    case NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION:
      return CDRI_E_MODE_RX;
    case NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION:
      return CDRI_E_MODE_TX;
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION:
    case NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE:
      if (!direction) return CDRI_E_MODE_NONE;
      // This has to be tested first, since "sendrecv" also contains both shorter words.
      if (strstr(direction, "sendrecv")) return CDRI_E_MODE_RXTX;
      if (strstr(direction, "send")) return CDRI_E_MODE_RX;
      if (strstr(direction, "recv")) return CDRI_E_MODE_TX;
      return CDRI_E_MODE_NONE;
    default:
      return CDRI_E_MODE_NONE;
  }
}

KER_T_HANDLE NetWebStreamCreateChild(StrmPvdTrans* owner, const WebProxyRule* rule, KerMess* request,
                                     KER_T_HANDLE connection) {
  MEDIA_S_AUDIO_CODEC_FORMAT format;
  int32_t subtype;
  int found = NetWebStreamBodyFormat(KerMessFindIe(request, HTTP_IE_MSG_HF_CONTENT_TYPE), &format, &subtype);
  if (found < 0) return 0;
  int32_t mode = NetWebStreamMode(rule->Owner, DirectionWords(rule));
  if (mode == CDRI_E_MODE_NONE) return 0;
  // An upload must name its audio format. Other owners may go on without one and take the subtype
  // from the configuration in StreamOpen.
  if (rule->Owner == NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION && found == 0) return 0;
  // The checks above come before the reservation, so a refused request has nothing to give back.
  if (!StrmPvdTransReserveChild(owner)) return 0;
  MediaElementClassOnce(&g_opsReady, FillOps, nullptr);
  auto* s = reinterpret_cast<WebStream*>(
      StrmPvdTransObjCreate(sizeof(WebStream), owner->Resource, nullptr, &g_ops));
  if (!s) {
    // The reservation is settled with no child, since the object could not be created.
    StrmPvdTransAttachChild(owner, nullptr, 0);
    return 0;
  }
  // StreamEnablePaths activates both data paths itself once the transport is enabled.
  StrmPvdTransObjNoAutoActivate(s);
  s->St = new State();
  State* st = s->St;
  st->Owner = rule->Owner;
  st->Mode = mode;
  st->Subtype = subtype;
  st->RequestFormat = format;
  st->Connection = connection;
  st->Self = s->Obj.Handle;
  // A body whose format its Content-Type tells is known now; MPEG and WebM bodies tell theirs in
  // their bytes.
  if (found > 0 && subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_MPEG && subtype != HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM)
    st->FormatKnown = true;
  void* props;
  KerMess* r = StrmPvdTransGetReplyProps(&s->Trans, &props);
  KerStrSlice path = UriPath(request);
  KerMessAddChildStrSlice(&r, &props, NET_IE_PATH, path);
  StrmPvdTransAddReplyItems(&s->Trans, r);
  // Attached last, when the state and the reply items are complete, because the transport
  // callbacks rely on them.
  StrmPvdTransAttachChild(owner, &s->Trans, 0);
  return s->Obj.Handle;
}
