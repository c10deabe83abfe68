/*
 * Runs RTP sessions as elements of the stream framework, in a full form and a server form, chosen
 * by a flag in the decoder configuration. In the full form, audio from the primary path becomes
 * packets on the secondary path, while received datagrams are parsed, queued and drained to the
 * audio output. The server takes datagrams of several senders on one path, offers its user a
 * channel for a new SSRC and forwards packets to it as private messages. Sessions give their
 * results to a PathOutput, are configured at open, started at enable and emptied at disable;
 * timers post messages back to their own object.
 */
#include "zrlib/media/rtp/RtpElement.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/media/gen/MediaGenTypes.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/media/rtp/MpegAudio.h"
#include "zrlib/media/rtp/RtpSession.h"
#include "zrlib/media/zrf/MediaZrfTypes.h"

namespace {

// 100-ns units since 1601, the clock of RTCP's sender reports.
int64_t ClockNow() {
  return int64_t(KerSystemTimeNow());
}

// The vector is sized by the data count and then cut to what the peek returned, so size() is the
// number of bytes copied. A message without data gives an empty vector, which callers use to skip
// the acknowledgement.
std::vector<uint8_t> BytesOf(KerMess* m) {
  std::vector<uint8_t> bytes(StrmDataCount(m));
  if (!bytes.empty()) bytes.resize(StrmDataPeek(m, bytes.data(), uint32_t(bytes.size())));
  return bytes;
}

// The initialiser is positional: its values must stay in the member order of RtpEncoderConfig, or
// fields of the same type swap without an error from the compiler. The same goes for
// DecoderConfigOf.
RtpEncoderConfig EncoderConfigOf(const CDRI3_S_MEDIA_RTP_ENCODER_CONFIG& c) {
  return {int32_t(c.Flags), {c.PayloadTypes[0], c.PayloadTypes[1]},
          c.CodecType,      c.EndianFormat,
          c.ChannelLayout,  c.ClockRate,
          c.FrameRate,      c.FrameSize,
          c.PacketSamples,  c.PacketAlign,
          c.StatsInterval,  c.RtcpInterval,
          c.RtcpSendTypes,  c.CryptoSuite};
}

RtpDecoderConfig DecoderConfigOf(const CDRI3_S_MEDIA_RTP_DECODER_CONFIG& c) {
  return {int32_t(c.Flags),
          {c.PayloadTypes[0], c.PayloadTypes[1]},
          c.CodecType,
          c.EndianFormat,
          c.ChannelLayout,
          c.ClockRate,
          c.FrameRate,
          c.FrameSize,
          c.PacketSamples,
          c.BufferSizeMax,
          c.MonitorInterval,
          c.StatsInterval,
          c.LongTermGlitch,
          c.RtcpReportTypes,
          c.CryptoSuite,
          c.Ssrc,
          c.Roc};
}

// The session's configuration from an open request: 0 or the session's error number.
int32_t ConfigureFromRequest(RtpSession* s, KerMess** request) {
  auto* enc = static_cast<CDRI3_S_MEDIA_RTP_ENCODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG));
  auto* dec = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
  // Both directions are optional. The local copies are filled from what the request carries, and a
  // missing one is passed to the session as null, not as a zeroed configuration, so the session
  // can tell "absent" from "all zero".
  RtpEncoderConfig e{};
  RtpDecoderConfig d{};
  if (enc) e = EncoderConfigOf(*enc);
  if (dec) d = DecoderConfigOf(*dec);
  void* sendKey = StrmReqFindConfig(request, SDP_IE_RTP_SECURITY_SEND_KEY);
  void* recvKey = StrmReqFindConfig(request, SDP_IE_RTP_SECURITY_RECV_KEY);
  // A key is passed as a bare pointer, so its length has to come from the header of its
  // information element; a missing key gives null and 0.
  auto lengthOf = [](void* ie) { return ie ? int32_t(KerIeHeader(ie)->Len) : 0; };
  return RtpSessionConfigure(s, enc ? &e : nullptr, dec ? &d : nullptr, sendKey, lengthOf(sendKey), recvKey,
                             lengthOf(recvKey));
}

// The stream props of an audio output: format (PCM only), start time and unsynchronised timing.
void AddStreamProps(KerMess** m, const CDRI3_S_MEDIA_RTP_DECODER_CONFIG* d) {
  // The container is added with length 0 and grows with each child. The message and the container
  // are both passed by address to the calls that add children, which may replace them, so use the
  // updated m and props rather than older copies.
  void* props = KerMessAddIe(m, nullptr, CDRI3_IE_MEDIA_STREAM_PROPS, 0);
  // Without a decoder configuration, or with a codec other than PCM, the format is left out and
  // the props carry just start time and timing.
  if (d && d->CodecType == CDRI_E_TYPE_MEDIA_AUDIO_CODEC_PCM) {
    MEDIA_S_AUDIO_FORMAT f{d->EndianFormat, d->ChannelLayout, d->FrameRate};
    StrmReqAddStreamFormat(m, &props, &f);
  }
  int32_t start = int32_t(KerNowMs());
  KerMessAddChildIe(m, &props, &start, CDRI3_IE_MEDIA_STREAM_START_TIME, sizeof start);
  StrmReqAddStreamTiming(m, &props, MEDIA_E_CLOCK_MODE_UNSYNC, -1);
}

// Creates the timer on first use and restarts it on later calls. The message code is fixed at
// creation: calling this with another code on a live timer still posts the old one, so a change of
// purpose needs DestroyTimer first. Periods below 1 ms are raised to 1.
void StartTimer(KerMessTimer** timer, KER_T_HANDLE self, uint16_t code, int32_t periodMs) {
  if (!*timer) {
    KerMess* tick = KerMessNew(KER_MESS_GROUP_PRIVATE, code, 0);
    // The tick is a private message from the object to itself, so the work is done in its message
    // handler and not in the timer's own context.
    tick->SrcHandle = self;
    tick->DestHandle = self;
    KerMessTimerSpec spec{uint32_t(std::max(periodMs, 1)), KER_MESS_TIMER_POST, self, tick};
    *timer = KerMessTimerCreate(&spec);
  }
  if (*timer) KerMessTimerStartPeriod(*timer, uint32_t(std::max(periodMs, 1)));
}

void DestroyTimer(KerMessTimer** timer) {
  MediaElementTickStop(timer);
}

// Trace puts the session's trace kind into the trace record unconverted, so the two enumerations
// have to keep equal values.
static_assert(int(RTP_TRACE_RESYNC) == int(MEDIA_E_RTP_TRACE_TYPE_RESYNC) &&
              int(RTP_TRACE_OUT_SEQUENCE) == int(MEDIA_E_RTP_TRACE_TYPE_OUT_SEQUENCE) &&
              int(RTP_TRACE_OVERFLOW) == int(MEDIA_E_RTP_TRACE_TYPE_OVERFLOW));

// What a session hands out, sent on the element's paths. rtcp null: RTCP is not sent.
struct PathOutput : RtpSessionOutput {
  // These point into the element or channel that owns this output, and nothing here frees them. A
  // server channel sets just Trans and Audio; its Rtp and RtcpPath stay null, so packets for them
  // are dropped in SendBytes and Trace writes nothing.
  StrmPvdTrans* Trans = nullptr;
  StrmDataPath* Audio = nullptr;
  StrmDataPath* Rtp = nullptr;
  StrmDataPath* RtcpPath = nullptr;
  RtpSession* Session = nullptr;

  // Output for a missing or inactive path is dropped without a sign to the session. A length of 0
  // still sends a message, just without data, and the copy is skipped because the source pointer
  // may then be null.
  static void SendBytes(StrmDataPath* p, const uint8_t* bytes, int32_t n) {
    if (!p || !StrmDataPathRxIsActive(p)) return;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, uint32_t(n), 0);
    if (n) memcpy(data, bytes, size_t(n));
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
  }
  // Sends an item in a message with no audio bytes on the audio path, so the receiver gets it in
  // its place between the audio messages around it.
  void SendItem(int32_t id, const void* item, uint32_t n) {
    if (!StrmDataPathRxIsActive(Audio)) return;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(Audio, &data, 0, n + 16);
    KerMessAddIe(&m, item, id, n);
    StrmDataPathRxSend(Audio, m, STRM_TRACE_NONE);
  }
  void RtpSend(const uint8_t* packet, int32_t length) override { SendBytes(Rtp, packet, length); }
  void RtcpSend(const uint8_t* packet, int32_t length) override { SendBytes(RtcpPath, packet, length); }
  // False for an inactive path as well as for one whose receiver has no room; the session sees no
  // difference between the two.
  bool AudioHasCredit() override {
    return StrmDataPathRxIsActive(Audio) && StrmDataPathRxSendable(Audio) > 0;
  }
  // The payload travels with the descriptor of the packet it came from. EncodePump looks for this
  // same element when its session bypasses, so a relayed packet can keep its marker and time
  // stamp.
  void AudioData(const RtpRxPacket& packet) override {
    if (!StrmDataPathRxIsActive(Audio)) return;
    uint8_t* data;
    auto n = uint32_t(packet.Payload.size());
    KerMess* m = StrmDataPathNewData(Audio, &data, n, sizeof(RtpPacketDesc) + 16);
    if (n) memcpy(data, packet.Payload.data(), n);
    KerMessAddIe(&m, &packet.Desc, MEDIA_IE_RTP_PACKET_DESC, sizeof packet.Desc);
    StrmDataPathRxSend(Audio, m, STRM_TRACE_NONE);
  }
  // Silence is zero bytes. A negative count is raised to 0 and then sends an empty message.
  void AudioSilence(int32_t bytes) override {
    std::vector<uint8_t> zeros(size_t(std::max(bytes, 0)), 0);
    SendBytes(Audio, zeros.data(), int32_t(zeros.size()));
  }
  void StreamReport(int32_t event, int64_t wallClock, int32_t samples) override {
    MEDIA_S_STREAM_REPORT r{};
    r.Event = event;
    r.WallClock = wallClock;
    r.Samples = samples;
    SendItem(MEDIA_IE_STREAM_REPORT, &r, sizeof r);
  }
  void PbxEvent(int32_t appearance, int32_t code, int32_t volume) override {
    MEDIA_S_PBX_EVENT e{};
    e.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
    e.Appearance = appearance;
    // The telephony part is copied over the start of the general Spec area; what it doesn't cover
    // stays zero from the initialiser.
    MEDIA_S_TELEPHONY_PBX_EVENT telephone{code, volume, 0};
    memcpy(&e.Spec, &telephone, sizeof telephone);
    SendItem(MEDIA_IE_PBX_EVENT, &e, sizeof e);
  }
  // One data message with a MEDIA_IE_RTCP container: report blocks, SDES chunks, BYE lists,
  // feedback packets, then the Z4OS summary.
  void Rtcp(const RtcpParsed& parsed) override {
    if (!StrmDataPathRxIsActive(Audio)) return;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(Audio, &data, 0, 512);
    void* box = KerMessAddIe(&m, nullptr, MEDIA_IE_RTCP, 0);
    for (const RtcpReportBlock& b : parsed.Blocks) {
      MEDIA_S_RTCP_RB rb{b.Ssrc, b.LostFraction, b.Lost, b.ExSequence, b.Jitter, b.Lsr, b.Dlsr};
      KerMessAddChildIe(&m, &box, &rb, MEDIA_IE_RTCP_RB, sizeof rb);
    }
    for (const RtcpSdesChunk& c : parsed.Sdes) {
      // Each SSRC is written through the pointer the add call returns, in the same statement. Such
      // a pointer should not be kept across a further add, since that call takes the message by
      // address and may replace it.
      void* chunk = KerMessAddChildIe(&m, &box, nullptr, MEDIA_IE_RTCP_SDES, 0);
      *static_cast<uint32_t*>(KerMessAddGrandchildIe(&m, &box, &chunk, MEDIA_IE_RTCP_SSRC, 4)) = c.Ssrc;
      for (const RtcpSdesItem& item : c.Items) {
        // Type as 32 bits, the text and its terminating zero, padded: text length + 7 bytes.
        auto* at = static_cast<uint8_t*>(
            KerMessAddGrandchildIe(&m, &box, &chunk, MEDIA_IE_RTCP_SDES_ITEM, uint32_t(item.Text.size() + 7)));
        memset(at, 0, item.Text.size() + 7);
        memcpy(at, &item.Type, 4);
        memcpy(at + 4, item.Text.data(), item.Text.size());
      }
    }
    for (const std::vector<uint32_t>& bye : parsed.Byes) {
      void* list = KerMessAddChildIe(&m, &box, nullptr, MEDIA_IE_RTCP_BYE, 0);
      for (uint32_t ssrc : bye)
        *static_cast<uint32_t*>(KerMessAddGrandchildIe(&m, &box, &list, MEDIA_IE_RTCP_SSRC, 4)) = ssrc;
    }
    for (const RtcpFeedback& f : parsed.Feedback) {
      // The element is a row of 32-bit words: sender SSRC, media SSRC, format, then the control
      // information. Two control words give 5 words, 20 bytes. TakeRtcpRequests reads the same
      // layout from the user. Type 206 is payload-specific feedback; other types go out as
      // transport feedback.
      std::vector<uint32_t> words{f.Ssrc, f.Msrc, uint32_t(f.Fmt)};
      words.insert(words.end(), f.Fci.begin(), f.Fci.end());
      KerMessAddChildIe(&m, &box, words.data(), f.Type == 206 ? MEDIA_IE_RTCP_PSFB : MEDIA_IE_RTCP_RTPFB,
                        uint32_t(words.size() * 4));
    }
    if (parsed.HasZ4os) {
      MEDIA_S_RTCP_Z4OS z{parsed.Z4os.Ssrc, parsed.Z4os.LostFraction, parsed.Z4os.Lost, parsed.Z4os.Jitter,
                          parsed.Z4os.Rtt};
      KerMessAddChildIe(&m, &box, &z, MEDIA_IE_RTCP_Z4OS, sizeof z);
    }
    StrmDataPathRxSend(Audio, m, STRM_TRACE_NONE);
  }
  // Goes to the user as a control message of the transport and not along the audio path, so it
  // doesn't depend on that path being active. AudioOutInactive relies on this for its last report.
  void Statistics(uint32_t txPackets, const RtpRxStats& rx) override {
    MEDIA_S_STREAM_TX_STATS t{txPackets, 0};
    MEDIA_S_STREAM_RX_STATS r{rx.Process, rx.Resync, rx.Lost, rx.Error, rx.Overrun, rx.Underrun, rx.Delay};
    KerMess* m = StrmPvdTransNewUserMess(Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
    KerMessAddIe(&m, &t, MEDIA_IE_STREAM_TX_STATS, sizeof t);
    KerMessAddIe(&m, &r, MEDIA_IE_STREAM_RX_STATS, sizeof r);
    StrmPvdTransSendToUser(Trans, m);
  }
  void RxState(int32_t streaming) override {
    MEDIA_S_STREAM_RX_STATE st{streaming};
    KerMess* m = StrmPvdTransNewUserMess(Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
    KerMessAddIe(&m, &st, MEDIA_IE_STREAM_RX_STATE, sizeof st);
    StrmPvdTransSendToUser(Trans, m);
  }
  // With the RTP path's receive trace id on: a 60-byte record, a message head (CDRI3_XFER CTRL from
  // the element to its user) and MEDIA_IE_RTP_TRACE_DESC.
  void Trace(int32_t kind, const RtpPacketDesc& desc, int32_t buffered, int32_t deltaTime, int32_t deltaSeq) override {
    // The trace id is tested before the record is built, so a packet costs next to nothing here
    // while tracing is off.
    uint16_t traceId = Rtp ? Rtp->TxDataTraceId : uint16_t(STRM_TRACE_NONE);
    if (traceId == STRM_TRACE_NONE || !KerTraceIsOn(traceId)) return;
    struct {
      KER_S_TRACE_MESS_HEAD head;
      TIEHeader ie;
      MEDIA_S_RTP_TRACE_DESC desc;
      uint32_t pad;
    } rec{};
    // The record is written out as raw bytes, so its layout is fixed; the assertion catches a
    // changed member or padding.
    static_assert(sizeof rec == 60);
    rec.head.Group = KER_MESS_GROUP_CDRI3_XFER;
    rec.head.Id = KER_MESS_ENUM_CDRI3_XFER_CTRL;
    rec.head.Len = 40;
    rec.head.SrcHandle = int32_t(Trans->Identity.Handle);
    rec.head.DestHandle = int32_t(Trans->UserHandle);
    rec.ie.Type = MEDIA_IE_RTP_TRACE_DESC;
    rec.ie.Len = sizeof rec.desc;
    rec.desc = {kind, desc.Header.Ssrc, desc.Header.Sequence, desc.Header.TimeStamp, buffered, deltaTime, deltaSeq};
    KerTraceWriteData(traceId, &rec, sizeof rec);
  }
  void RunError(int32_t typeSpecificId) override {
    StrmPvdTransReportError(Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_RTP, typeSpecificId);
  }
};

// ================= the full element =================

struct RtpElementState {
  RtpSession Session;
  PathOutput Output;
  int32_t PacketAlign = 0;
  int32_t RtcpPeriod = 0;  // ms of the next RTCP report, 0 = no RTCP
  int32_t MonitorPeriod = 0;
};

// The framework allocates this object by its size, so members that need C++ construction live in
// State, created in RtpElementCreate and deleted in ElementDestroyCheck. The inherited primary
// path carries audio and the secondary RTP. RtcpPath is a third path outside that pair, so this
// code must itself configure, enable, disable and release it.
struct RtpElement : StrmRelayPvdObj {
  StrmDataPath RtcpPath;
  RtpElementState* State;
  KerMessTimer* MonitorTimer;
  KerMessTimer* RtcpTimer;
};

struct RtpElementClassOps {
  MediaElementDualClassOps Dual;
  StrmDataPathOps Rtcp;
};
RtpElementClassOps g_elementOps;
// Guards the one-time filling of g_elementOps, which is shared by all elements of this class.
std::atomic<uint32_t> g_elementOpsReady{0};

RtpElement* ElementOf(StrmDataPath* p) {
  return static_cast<RtpElement*>(StrmDualOf(p));
}
RtpElement* ElementOfObj(StrmObj* o) {
  return static_cast<RtpElement*>(StrmDualOfObj(o));
}
// The RTCP path is not one of the dual object's two paths, so the lookups above don't fit it. Its
// Owner is the element pointer given to StrmDataPathInit.
RtpElement* ElementOfRtcp(StrmDataPath* p) {
  return static_cast<RtpElement*>(p->Owner);
}

// The user's RTCP requests in a MEDIA_IE_RTCP container: its Z4OS summaries and feedback packets
// go out together in the next report (at once when the session reports RTCP); other children are
// ignored.
void TakeRtcpRequests(RtpSession* s, void* box, int64_t now) {
  std::vector<RtcpZ4os> z4os;
  std::vector<RtcpFeedback> feedback;
  for (void* c = KerIeFirstChild(box); c; c = KerIeNextChild(box, c)) {
    uint32_t len = uint32_t(KerIeHeader(c)->Len);
    int32_t id = KerIeHeader(c)->Type;
    // The length is tested before the content is read, because these elements come from the user;
    // one that is too short is skipped.
    if (id == MEDIA_IE_RTCP_Z4OS && len >= sizeof(MEDIA_S_RTCP_Z4OS)) {
      auto* z = static_cast<MEDIA_S_RTCP_Z4OS*>(c);
      z4os.push_back({z->Ssrc, z->LostFraction, z->Lost, z->Jitter, z->Rtt});
    } else if ((id == MEDIA_IE_RTCP_RTPFB || id == MEDIA_IE_RTCP_PSFB) && len >= 12) {
      // 12 bytes are the three fixed words SSRC, media SSRC and format, and the rest is control
      // information. Bytes beyond a whole word are dropped: a length of 22 gives 5 words, of which
      // 2 are control information.
      std::vector<uint32_t> words(len / 4);
      memcpy(words.data(), c, words.size() * 4);
      feedback.push_back({id == MEDIA_IE_RTCP_PSFB ? 206 : 205, words[0], words[1], int32_t(words[2]),
                          std::vector<uint32_t>(words.begin() + 3, words.end())});
    }
  }
  if (!z4os.empty() || !feedback.empty()) RtcpRequest(s, z4os, feedback, now);
}

// Encoder pump: whole input messages while the RTP path can send. Audio goes to the session (which
// makes packets of PacketAlign bytes, or one per message), a packet of a bypassing session goes out
// as it is, in-band items act on the sender.
void EncodePump(RtpElement* e) {
  RtpSession* s = &e->State->Session;
  StrmDataQueue* q = &e->PrimaryInput;
  // Room on the RTP path is tested once per input message and not per packet, so a large message
  // that the session cuts into several packets is still processed whole. What stays in the queue
  // waits for the next ready or active call.
  while (StrmDataPathRxIsActive(&e->Secondary) && StrmDataPathRxSendable(&e->Secondary) > 0) {
    KerMess* m = StrmDataQueueReadMess(q);
    if (!m) return;
    std::vector<uint8_t> bytes = BytesOf(m);
    int64_t now = ClockNow();
    // Events, RTCP requests and resync reports are handled before the message's audio, so they
    // already apply to the packets made from that audio.
    for (void* ie = KerMessFindIe(m, MEDIA_IE_PBX_EVENT); ie;
         ie = KerMessFindNextIe(m, ie, MEDIA_IE_PBX_EVENT)) {
      auto* ev = static_cast<MEDIA_S_PBX_EVENT*>(ie);
      // Elements that are too short or of another event type are skipped; the length must be
      // tested first, as the type lies inside the structure.
      if (size_t(KerIeHeader(ie)->Len) < sizeof *ev || ev->Type != MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT)
        continue;
      MEDIA_S_TELEPHONY_PBX_EVENT telephone;
      memcpy(&telephone, &ev->Spec, sizeof telephone);
      if (ev->Appearance == MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN) {
        // The time offset is optional and counts as 0 when missing.
        auto* offset = static_cast<int32_t*>(KerMessFindIe(m, MEDIA_IE_TIME_OFFSET));
        RtpTxEventBegin(s, telephone.Event, telephone.Volume, offset ? *offset : 0);
      } else if (ev->Appearance == MEDIA_E_PBX_EVENT_APPEARANCE_END) {
        RtpTxEventEnd(s);
      }
    }
    for (void* box = KerMessFindIe(m, MEDIA_IE_RTCP); box; box = KerMessFindNextIe(m, box, MEDIA_IE_RTCP))
      TakeRtcpRequests(s, box, now);
    if (auto* r = static_cast<MEDIA_S_STREAM_REPORT*>(KerMessFindIe(m, MEDIA_IE_STREAM_REPORT)))
      if (r->Event == MEDIA_E_STREAM_REPORT_EVENT_RESYNC && (s->Flags & RTP_FLAG_ENCODER_REPORT_RESYNC)) {
        // Started is cleared before the new source is begun, so that the session starts afresh
        // instead of running on. This happens just when the configuration asks for it; otherwise
        // the report is ignored.
        s->Started = false;
        RtpTxNewSource(s);
      }
    // A bypassing session sends each packet it is given as it came (its marker and time stamp),
    // as a relayed session's RTP side hands it on.
    auto* desc = static_cast<RtpPacketDesc*>(KerMessFindIe(m, MEDIA_IE_RTP_PACKET_DESC));
    // Without a complete descriptor a bypassing session falls through to the audio branch below.
    if ((s->Flags & RTP_FLAG_BYPASS) && desc && size_t(KerIeHeader(desc)->Len) >= sizeof *desc) {
      RtpPacketDesc d;
      memcpy(&d, desc, sizeof d);
      RtpTxBypass(s, d, bytes.data(), int32_t(bytes.size()), now);
    } else if (!bytes.empty()) {
      RtpTxAudio(s, bytes.data(), int32_t(bytes.size()), now);
    }
    // The message is released last, because the elements used above point into it.
    StrmDataQueueReleaseRead(q);
  }
}

void Drain(RtpElement* e) {
  RtpRxDrain(&e->State->Session, KerNowMs());
}

// ---- audio path (primary) ----
int AudioOutActive(StrmDataPath* p) {
  Drain(ElementOf(p));
  return 0;
}
int AudioOutReady(StrmDataPath* p, uint32_t) {
  Drain(ElementOf(p));
  return 0;
}
// Sends the final statistics when the user stops the audio output, unless statistics are switched
// off.
int AudioOutInactive(StrmDataPath* p) {
  RtpSession* s = &ElementOf(p)->State->Session;
  if (s->StatsInterval != RTP_INTERVAL_OFF) RtpSessionSendStats(s, KerNowMs());
  return 0;
}
// The format comes from the request the transport still holds, not from the session.
int AudioOutProps(StrmDataPath* p, KerMess** m) {
  RtpElement* e = ElementOf(p);
  KerMess** request = &e->Trans.Request;
  AddStreamProps(m, static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
                        StrmReqFindConfig(request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG)));
  return 0;
}
int AudioInProps(StrmDataPath* p, KerMess**) {
  RtpElement* e = ElementOf(p);
  // Sizes the input window by whole packets: an alignment of 160 bytes gives 160 and 640. With no
  // alignment the path keeps the window it has.
  if (int32_t align = e->State->PacketAlign; align > 0)
    StrmDataPathTxWindowSet(p, uint32_t(align), 4 * uint32_t(align));
  return 0;
}
// With the activate-resync flag the session starts afresh on each activation. Without it Started
// is kept, and only a new source is begun.
int AudioInActive(StrmDataPath* p) {
  RtpSession* s = &ElementOf(p)->State->Session;
  if (s->Flags & RTP_FLAG_ENCODER_ACTIVATE_RESYNC) s->Started = false;
  RtpTxNewSource(s);
  return 0;
}
int AudioInInactive(StrmDataPath* p) {
  RtpSession* s = &ElementOf(p)->State->Session;
  // Drops the incomplete packet left from the last audio; otherwise its bytes would be put in
  // front of the audio of the next activation.
  s->AlignBuffer.clear();
  s->EventCode = 255;
  s->Rtcp.Flags &= ~2;
  return 0;
}

// ---- RTP path (secondary) ----
int RtpOutActive(StrmDataPath* p) {
  EncodePump(ElementOf(p));
  return 0;
}
int RtpOutReady(StrmDataPath* p, uint32_t) {
  EncodePump(ElementOf(p));
  return 0;
}
// A received datagram: parsed and queued in the session, acknowledged to the RTP source at once.
int RtpInData(StrmDataPath* p, KerMess* m) {
  RtpElement* e = ElementOf(p);
  std::vector<uint8_t> bytes = BytesOf(m);
  RtpRxPacket packet;
  // Only a result of 1 means that packet holds something to queue; with other results the datagram
  // goes no further.
  if (RtpRxParsePacket(&e->State->Session, bytes.data(), int32_t(bytes.size()), KerNowMs(), ClockNow(),
                       &packet) == 1)
    RtpRxInsert(&e->State->Session, std::move(packet));
  // Acknowledged whatever the parser said. If rejected datagrams were left out, each would take a
  // piece of the window for good and the source would stall in the end.
  if (!bytes.empty()) StrmDataPathTxAckSend(p, int32_t(bytes.size()));
  Drain(e);
  return 0;
}

// ---- RTCP path ----
int RtcpInData(StrmDataPath* p, KerMess* m) {
  RtpElement* e = ElementOfRtcp(p);
  std::vector<uint8_t> bytes = BytesOf(m);
  RtcpReceive(&e->State->Session, bytes.data(), int32_t(bytes.size()), ClockNow());
  // As on the RTP path, the bytes are acknowledged whether or not the session could use them.
  if (!bytes.empty()) StrmDataPathTxAckSend(p, int32_t(bytes.size()));
  return 0;
}
int RtcpEmpty(StrmDataPath*, int) {
  return 1;
}

StrmDataPath* ElementPathForLink(StrmObj* o, const KerLinkInfo* info) {
  // The slot in the link's user data selects the RTCP path, but only on an open object and with
  // user data long enough to hold a StrmLinkInfo. It is copied out, as the raw bytes need not be
  // aligned. All other links go to the dual object's own choice.
  if ((o->ObjFlags & STRM_OBJ_OPEN) && info->UserData && info->UserLen >= sizeof(StrmLinkInfo)) {
    StrmLinkInfo li;
    memcpy(&li, info->UserData, sizeof li);
    if (li.Slot == RTP_LINK_SLOT_RTCP) return &ElementOfObj(o)->RtcpPath;
  }
  return StrmDualPathForLink(o, info);
}

int ElementConfigure(StrmObj* o, KerMess** request) {
  // The relay's configuration has to run first: the statistics size and trace ids copied below are
  // those it gave the secondary path, so RTCP is traced together with RTP.
  int r = StrmRelayConfigure(o, request);
  RtpElement* e = ElementOfObj(o);
  e->RtcpPath.StatsSize = e->Secondary.StatsSize;
  e->RtcpPath.RxCtrlTraceId = e->Secondary.RxCtrlTraceId;
  e->RtcpPath.RxDataTraceId = e->Secondary.RxDataTraceId;
  e->RtcpPath.TxCtrlTraceId = e->Secondary.TxCtrlTraceId;
  e->RtcpPath.TxDataTraceId = e->Secondary.TxDataTraceId;
  return r;
}
int ElementEnablePaths(StrmObj* o) {
  StrmPvdTransObjEnableDual(o);
  RtpElement* e = ElementOfObj(o);
  // Repeats for the third path what the call above does for the pair. Activations that were
  // waiting for the path to be enabled are taken up before it is activated itself.
  StrmDataPathRxEnable(&e->RtcpPath);
  StrmDataPathTxEnable(&e->RtcpPath);
  StrmDataPathRxPendingActivate(&e->RtcpPath);
  StrmDataPathTxPendingActivate(&e->RtcpPath);
  StrmDataPathActivate(&e->RtcpPath);
  return 0;
}
int ElementDisablePaths(StrmObj* o) {
  StrmPvdTransObjDisableDual(o);
  RtpElement* e = ElementOfObj(o);
  StrmDataPathRxDisable(&e->RtcpPath);
  StrmDataPathTxDisable(&e->RtcpPath);
  return 0;
}

int ElementMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  RtpElement* e = ElementOfObj(o);
  RtpElementState* st = e->State;
  StrmLockEnter(&e->Obj.Lock);
  // The period is tested as well as the id, since a tick posted before its timer was destroyed can
  // still arrive; a period of 0 makes it a no-op. Each handled tick starts the timer again for the
  // next one.
  if (m->Id == RTP_MESS_MONITOR && st->MonitorPeriod > 0) {
    RtpSessionMonitorTick(&st->Session, KerNowMs());
    StartTimer(&e->MonitorTimer, e->Trans.Identity.Handle, RTP_MESS_MONITOR, st->MonitorPeriod);
  } else if (m->Id == RTP_MESS_RTCP && st->RtcpPeriod > 0) {
    // The microsecond time randomises the next period (0.5 to 1.5 intervals); a constant would
    // send every report after half an interval.
    st->RtcpPeriod = RtcpTimerTick(&st->Session, ClockNow(), KerTimeUs());
    StartTimer(&e->RtcpTimer, e->Trans.Identity.Handle, RTP_MESS_RTCP, st->RtcpPeriod);
  }
  StrmLockLeave(&e->Obj.Lock);
  return 0;
}

// A bad configuration is reported to the user as an open error with the session's number. The
// return value is 1 in both cases, so it doesn't tell success from failure.
int ElementOpen(StrmPvdTrans* t) {
  RtpElement* e = ElementOfObj(t->Object);
  RtpElementState* st = e->State;
  int32_t error = ConfigureFromRequest(&st->Session, &t->Request);
  if (error) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_MEDIA_RTP, error);
    return 1;
  }
  st->PacketAlign = st->Session.PacketAlign;
  // With the shared flag RTCP goes out on the RTP path; otherwise it uses the path of its own.
  // This replaces the default set in RtpElementCreate.
  st->Output.RtcpPath = (st->Session.Flags & RTP_FLAG_SHARE_RTP_RTCP_DATA) ? &e->Secondary : &e->RtcpPath;
  auto* dec = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
      StrmReqFindConfig(&t->Request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
  // One timer serves monitoring, statistics and glitch detection, so its period is worked out from
  // all three intervals. A switched-off statistics interval is passed as -1. Without a decoder
  // configuration there is nothing to monitor and the period is 0, which starts no timer.
  st->MonitorPeriod =
      dec ? RtpMonitorPeriod(dec->MonitorInterval,
                             st->Session.StatsInterval == RTP_INTERVAL_OFF ? -1 : st->Session.StatsInterval,
                             dec->LongTermGlitch)
          : 0;
  DestroyTimer(&e->MonitorTimer);
  if (st->MonitorPeriod > 0)
    StartTimer(&e->MonitorTimer, t->Identity.Handle, RTP_MESS_MONITOR, st->MonitorPeriod);
  return 1;
}

int ElementEnable(StrmPvdTrans* t) {
  RtpElement* e = ElementOfObj(t->Object);
  RtpElementState* st = e->State;
  // The session is started before the RTCP timer, so that a report never comes from a session that
  // isn't running. The first report is due after one full interval; later periods come from
  // RtcpTimerTick.
  RtpSessionStart(&st->Session, KerNowMs());
  if (st->Session.RtcpInterval > 0) {
    st->RtcpPeriod = st->Session.RtcpInterval;
    StartTimer(&e->RtcpTimer, t->Identity.Handle, RTP_MESS_RTCP, st->RtcpPeriod);
  }
  return 1;
}

int ElementDisable(StrmPvdTrans* t) {
  RtpElement* e = ElementOfObj(t->Object);
  RtpElementState* st = e->State;
  // Stops RTCP and brings the session back to an empty state. The zero period below makes
  // ElementMessage ignore an RTCP tick already on its way. The monitor timer is left alone here;
  // it is stopped at the next open or at destruction.
  DestroyTimer(&e->RtcpTimer);
  StrmDataQueueFlush(&e->PrimaryInput);
  st->RtcpPeriod = 0;
  st->Session.RtcpInterval = -1;
  st->Session.Started = false;
  st->Session.AlignBuffer.clear();
  st->Session.TimeRemainder = 0;
  // QueuedBytes counts what is in Queue, so the two have to be cleared together.
  st->Session.Queue.clear();
  st->Session.QueuedBytes = 0;
  st->Session.Staging.clear();
  st->Session.CurrentSsrc = -1;
  return 1;
}

int ElementDestroyCheck(StrmObj* o) {
  RtpElement* e = ElementOfObj(o);
  // Both timers are stopped before State is deleted, because the handling of a tick reads it.
  DestroyTimer(&e->MonitorTimer);
  DestroyTimer(&e->RtcpTimer);
  StrmDataPathRelease(&e->RtcpPath);
  delete e->State;
  e->State = nullptr;
  return 1;
}

void ElementClassInit(void*) {
  RtpElementClassOps& ops = g_elementOps;
  // The relay defaults have to be set first, as the call fills the whole table; the assignments
  // after it replace single handlers.
  MediaElementRelayClassOpsInit(&ops.Dual);
  ops.Dual.Obj.DestroyCheck = ElementDestroyCheck;
  ops.Dual.Obj.Message = ElementMessage;
  ops.Dual.Obj.PathForLink = ElementPathForLink;
  ops.Dual.Obj.Configure = ElementConfigure;
  ops.Dual.Obj.Enable = ElementEnablePaths;
  ops.Dual.Obj.Disable = ElementDisablePaths;
  ops.Dual.Primary.RxActive = AudioOutActive;
  ops.Dual.Primary.RxReady = AudioOutReady;
  ops.Dual.Primary.RxInactive = AudioOutInactive;
  ops.Dual.Primary.RxBuildActivate = AudioOutProps;
  ops.Dual.Primary.TxBuildActivate = AudioInProps;
  ops.Dual.Primary.TxActive = AudioInActive;
  ops.Dual.Primary.TxInactive = AudioInInactive;
  ops.Dual.Secondary.RxActive = RtpOutActive;
  ops.Dual.Secondary.RxReady = RtpOutReady;
  ops.Dual.Secondary.TxData = RtpInData;
  ops.Dual.Trans.Open = ElementOpen;
  ops.Dual.Trans.Close = [](StrmPvdTrans*) { return 1; };
  ops.Dual.Trans.Enable = ElementEnable;
  ops.Dual.Trans.Disable = ElementDisable;
  // The RTCP path has its own table, as the dual class covers just two paths. It also starts from
  // defaults.
  StrmDataPathOpsDefaults(&ops.Rtcp);
  ops.Rtcp.TxData = RtcpInData;
  ops.Rtcp.TxEmptyRequest = RtcpEmpty;
}

StrmPvdTrans* RtpElementCreate(StrmResource* resource, KerMess** request) {
  // The handler table must be complete before the first object is created, because the object is
  // given a pointer to it.
  MediaElementClassOnce(&g_elementOpsReady, ElementClassInit, nullptr);
  auto* e = static_cast<RtpElement*>(
      StrmRelayPvdObjCreate(sizeof(RtpElement), resource, request, &g_elementOps.Dual));
  if (!e) return nullptr;
  StrmLockEnter(&e->Obj.Lock);
  e->State = new RtpElementState();
  e->State->Output.Trans = &e->Trans;
  e->State->Output.Audio = &e->Primary;
  e->State->Output.Rtp = &e->Secondary;
  e->State->Output.RtcpPath = &e->RtcpPath;
  // Joins session and output. Both lie in State, so they live and end together and the pointer
  // can't outlast its target.
  e->State->Session.Output = &e->State->Output;
  // The path must be initialised before its two directions. The second argument becomes Owner,
  // which ElementOfRtcp casts back, so it has to be the RtpElement pointer itself.
  StrmDataPathInit(&e->RtcpPath, e, &g_elementOps.Rtcp, &e->Obj);
  StrmDataPathRxInit(&e->RtcpPath, 0);
  StrmDataPathTxInit(&e->RtcpPath, 0);
  StrmLockLeave(&e->Obj.Lock);
  return &e->Trans;
}

// ================= the server element and its channels =================

struct RtpChannel;

// The server's channels by SSRC; shared with the channels, which leave it when they end.
struct ChannelTable {
  std::mutex Mu;
  std::map<uint32_t, KER_T_HANDLE> Channels;  // guarded by Mu
  bool Open = true;                           // guarded by Mu; false once the server has gone
};

struct RtpServer : StrmPvdTransObj {
  // A pointer to a shared_ptr, because the object is allocated by size and its members are not
  // constructed. The channels hold references of their own, so the table outlives the server while
  // one of them remains.
  std::shared_ptr<ChannelTable>* Table;
  // The number of bytes each channel may hold back before its output is active, taken from the
  // decoder's BufferSizeMax and copied into each new channel.
  int32_t HoldLimit;
};

struct RtpChannelState {
  RtpSession Session;
  PathOutput Output;
  std::shared_ptr<ChannelTable> Table;
  std::deque<std::vector<uint8_t>> Held;  // packets received before the output was active
  // The sum of the sizes of the packets in Held; change it with each push, pop or clear.
  int64_t HeldBytes = 0;
  int32_t MonitorPeriod = 0;
};

struct RtpChannel : StrmPvdTransObj {
  uint32_t Ssrc;
  int32_t HoldLimit;
  // Counts the held packets thrown away because the limit was passed.
  uint32_t Drops;
  RtpChannelState* State;
  KerMessTimer* Timer;  // monitor ticks, or the end of a channel whose open failed
};

enum : uint16_t { RTP_MESS_CHANNEL_PACKET = 3 };

StrmPvdTransClassOps g_serverOps, g_channelOps;
std::atomic<uint32_t> g_serverOpsReady{0};

// The cast changes no address, so the framework's object has to stay at the very start of the
// structure. The same holds for ChannelOf.
RtpServer* ServerOf(StrmObj* o) {
  return reinterpret_cast<RtpServer*>(o);
}
RtpChannel* ChannelOf(StrmObj* o) {
  return reinterpret_cast<RtpChannel*>(o);
}
RtpChannel* ChannelOfPath(StrmDataPath* p) {
  return ChannelOf(p->Object);
}

struct StaticPayload {
  int32_t PayloadType, Coding, SampleRate, ChannelLayout, EndianFormat;
};
// Payload types with a fixed meaning in the RTP audio profile. An EndianFormat of -1 marks codings
// other than PCM. G.722 is listed with its real sampling rate of 16000, although its RTP clock
// runs at 8000. Type 14 isn't here because its format has to be read from the stream.
constexpr StaticPayload kStaticPayloads[] = {
    {0, MEDIA_E_AUDIO_CODING_G711_ULAW, 8000, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, -1},
    {8, MEDIA_E_AUDIO_CODING_G711_ALAW, 8000, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, -1},
    {9, MEDIA_E_AUDIO_CODING_G722, 16000, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, -1},
    {10, MEDIA_E_AUDIO_CODING_PCM, 44100, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S16},
    {11, MEDIA_E_AUDIO_CODING_PCM, 44100, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16},
    {18, MEDIA_E_AUDIO_CODING_G729, 8000, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, -1},
};

// ---- channel ----
void ChannelDeliver(RtpChannel* c, std::vector<uint8_t>& bytes) {
  RtpRxPacket packet;
  RtpSession* s = &c->State->Session;
  // Queues without draining, so that ChannelOutActive can put in all held packets first and drain
  // once, with the whole sequence in view.
  if (RtpRxParsePacket(s, bytes.data(), int32_t(bytes.size()), KerNowMs(), ClockNow(), &packet) == 1)
    RtpRxInsert(s, std::move(packet));
}

void ChannelTake(RtpChannel* c, std::vector<uint8_t> bytes) {
  RtpChannelState* st = c->State;
  if (StrmDataPathRxIsActive(&c->Path)) {
    ChannelDeliver(c, bytes);
    RtpRxDrain(&st->Session, KerNowMs());
    return;
  }
  // Before the output is active packets are kept raw, and the oldest go first when the limit is
  // passed. With a limit of 1000 and packets of 172 bytes, the sixth makes 1032, one is dropped
  // and 860 remain. A packet larger than the limit empties the queue and is dropped too.
  st->HeldBytes += int64_t(bytes.size());
  st->Held.push_back(std::move(bytes));
  while (st->HeldBytes > c->HoldLimit && !st->Held.empty()) {
    st->HeldBytes -= int64_t(st->Held.front().size());
    st->Held.pop_front();
    ++c->Drops;
  }
}

int ChannelMessage(StrmObj* o, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  RtpChannel* c = ChannelOf(o);
  // Answered before the lock is taken; it is the one message that returns 1, all others give 0.
  if (m->Id == RTP_MESS_CHANNEL_END) return 1;
  StrmLockEnter(&c->Obj.Lock);
  // State is null once ChannelDestroyCheck has run, so a late packet or tick is ignored.
  if (c->State && m->Id == RTP_MESS_CHANNEL_PACKET) {
    const auto* p = static_cast<const uint8_t*>(KerMessPayload(m));
    // The bytes are copied because they may wait in Held long after the message is gone.
    ChannelTake(c, std::vector<uint8_t>(p, p + m->Len));
  } else if (c->State && m->Id == RTP_MESS_MONITOR && c->State->MonitorPeriod > 0) {
    RtpSessionMonitorTick(&c->State->Session, KerNowMs());
    StartTimer(&c->Timer, c->Trans.Identity.Handle, RTP_MESS_MONITOR, c->State->MonitorPeriod);
  }
  StrmLockLeave(&c->Obj.Lock);
  return 0;
}

int ChannelOutActive(StrmDataPath* p) {
  RtpChannel* c = ChannelOfPath(p);
  RtpChannelState* st = c->State;
  // Held packets go in by order of arrival and before the drain, so they come ahead of what
  // arrives later. The parser is given the present time for each, not the time at which it was
  // received.
  for (std::vector<uint8_t>& bytes : st->Held) ChannelDeliver(c, bytes);
  st->Held.clear();
  st->HeldBytes = 0;
  RtpRxDrain(&st->Session, KerNowMs());
  return 0;
}
int ChannelOutReady(StrmDataPath* p, uint32_t) {
  RtpRxDrain(&ChannelOfPath(p)->State->Session, KerNowMs());
  return 0;
}
int ChannelOutProps(StrmDataPath* p, KerMess** m) {
  RtpChannel* c = ChannelOfPath(p);
  AddStreamProps(m, static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
                        StrmReqFindConfig(&c->Trans.Request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG)));
  return 0;
}

int ChannelOpen(StrmPvdTrans* t) {
  RtpChannel* c = ChannelOf(t->Object);
  RtpChannelState* st = c->State;
  // The channel is configured from the request its user opens it with; the server created it
  // without one.
  int32_t error = ConfigureFromRequest(&st->Session, &t->Request);
  if (error) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_MEDIA_RTP, error);
    return 1;
  }
  auto* dec = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
      StrmReqFindConfig(&t->Request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
  // A channel has no RTCP path: its session sends no reports.
  st->Session.RtcpInterval = -1;
  st->MonitorPeriod =
      dec ? RtpMonitorPeriod(dec->MonitorInterval, dec->StatsInterval, dec->LongTermGlitch) : 0;
  if (st->MonitorPeriod > 0) StartTimer(&c->Timer, t->Identity.Handle, RTP_MESS_MONITOR, st->MonitorPeriod);
  return 1;
}
int ChannelEnable(StrmPvdTrans* t) {
  RtpSessionStart(&ChannelOf(t->Object)->State->Session, KerNowMs());
  return 1;
}
int ChannelDisable(StrmPvdTrans* t) {
  RtpSession* s = &ChannelOf(t->Object)->State->Session;
  // Clears just the receiving side, since a channel sends nothing. Queue and QueuedBytes go
  // together here as well.
  s->Queue.clear();
  s->QueuedBytes = 0;
  s->Staging.clear();
  s->CurrentSsrc = -1;
  return 1;
}

int ChannelDestroyCheck(StrmObj* o) {
  RtpChannel* c = ChannelOf(o);
  DestroyTimer(&c->Timer);
  if (RtpChannelState* st = c->State) {
    {
      // The inner block ends the lock before the state is deleted. That deletion may drop the last
      // reference to the table, and the mutex would then be destroyed while locked.
      std::lock_guard<std::mutex> l(st->Table->Mu);
      auto it = st->Table->Channels.find(c->Ssrc);
      // The entry is removed only if it still names this channel: the server may have cleared the
      // table already, or the SSRC may belong to another channel.
      if (it != st->Table->Channels.end() && it->second == c->Trans.Identity.Handle)
        st->Table->Channels.erase(it);
    }
    delete st;
    c->State = nullptr;
  }
  return 1;
}

// ---- server ----

// Creates the channel of a new sender and offers it to the server's user; false when it cannot.
bool OfferChannel(RtpServer* srv, uint32_t ssrc, const MEDIA_S_RTP_AUDIO_PROPS& props, KER_T_HANDLE* handle) {
  // A reservation has to be settled in either case: by attaching the channel below, or by
  // attaching null when it can't be created.
  if (!StrmPvdTransReserveChild(&srv->Trans)) return false;
  auto* c = reinterpret_cast<RtpChannel*>(
      StrmPvdTransObjCreate(sizeof(RtpChannel), srv->Trans.Resource, nullptr, &g_channelOps));
  if (!c) {
    StrmPvdTransAttachChild(&srv->Trans, nullptr, 0);
    return false;
  }
  // The channel is filled in completely before it is attached, because from then on the user can
  // open it and its handlers need State.
  c->Ssrc = ssrc;
  c->HoldLimit = srv->HoldLimit;
  c->State = new RtpChannelState();
  c->State->Table = *srv->Table;
  c->State->Output.Trans = &c->Trans;
  c->State->Output.Audio = &c->Path;
  c->State->Session.Output = &c->State->Output;
  *handle = c->Trans.Identity.Handle;
  void* env;
  // The properties go into the server's reply, so the user learns SSRC, coding and format together
  // with the offered channel and can choose a decoder configuration for it.
  KerMess* reply = StrmPvdTransGetReplyProps(&srv->Trans, &env);
  KerMessAddChildIe(&reply, &env, &props, MEDIA_IE_RTP_AUDIO_PROPS, sizeof props);
  StrmPvdTransAddReplyItems(&srv->Trans, reply);
  StrmPvdTransAttachChild(&srv->Trans, &c->Trans, 1);
  return true;
}

int ServerReceive(StrmDataPath* p, KerMess* m) {
  RtpServer* srv = reinterpret_cast<RtpServer*>(p->Object);
  std::vector<uint8_t> bytes = BytesOf(m);
  // Acknowledged before any test, so datagrams that are dropped below give their window back too.
  if (!bytes.empty()) StrmDataPathTxAckSend(p, int32_t(bytes.size()));
  RtpHeaderInfo h;
  // 12 bytes is the fixed part of an RTP header; anything shorter or unreadable is dropped.
  if (bytes.size() < 12 || RtpHeaderParse(bytes.data(), int32_t(bytes.size()), &h) < 0) return 0;
  std::shared_ptr<ChannelTable> table = *srv->Table;
  // 0 stands for "no channel yet" in the tests below.
  KER_T_HANDLE channel = 0;
  {
    // The mutex covers just the lookup. It must not be held over OfferChannel or the send, since a
    // channel that ends takes the same mutex in ChannelDestroyCheck.
    std::lock_guard<std::mutex> l(table->Mu);
    auto it = table->Channels.find(h.Ssrc);
    if (it != table->Channels.end()) channel = it->second;
  }
  if (!channel) {
    MEDIA_S_RTP_AUDIO_PROPS props;
    // A packet whose payload type can't be described opens no channel. Nothing is remembered about
    // it, so a later packet with the same SSRC gets a new try.
    if (!RtpServerPropsOf(bytes.data(), int32_t(bytes.size()), &props)) return 0;
    {
      std::lock_guard<std::mutex> l(table->Mu);
      if (table->Channels.size() > RTP_SERVER_CHANNELS_MAX) return 0;
    }
    if (!OfferChannel(srv, h.Ssrc, props, &channel)) return 0;
    std::lock_guard<std::mutex> l(table->Mu);
    // Entered only after the offer has succeeded, so a failed offer leaves no entry that would
    // swallow the sender's further packets.
    table->Channels[h.Ssrc] = channel;
  }
  // The first packet takes the same route as later ones: it is posted to the channel's handle and
  // handled under the channel's own lock. The server thus never touches a channel's session
  // itself.
  KerMess* packet = KerMessNew(KER_MESS_GROUP_PRIVATE, RTP_MESS_CHANNEL_PACKET, uint32_t(bytes.size()));
  memcpy(KerMessPayload(packet), bytes.data(), bytes.size());
  // ChannelMessage takes Len as the size of the packet.
  packet->Len = uint32_t(bytes.size());
  packet->SrcHandle = srv->Trans.Identity.Handle;
  KerMessSend(packet, channel);
  return 0;
}

int ServerOpen(StrmPvdTrans* t) {
  RtpServer* srv = ServerOf(t->Object);
  auto* dec = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
      StrmReqFindConfig(&t->Request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
  srv->HoldLimit = dec ? dec->BufferSizeMax : 0;
  return 1;
}

// A channel the user failed to open ends itself a second later; the failure is not passed on.
int ServerChildResult(StrmPvdTrans*, StrmPvdTrans* child, const uint32_t* resultId) {
  // Zero is success and needs nothing done here.
  if (*resultId == 0) return 0;
  RtpChannel* c = ChannelOf(child->Object);
  StrmLockEnter(&c->Obj.Lock);
  // The timer may already be running as the monitor. It has to be destroyed first, because
  // StartTimer on a live one would keep posting the monitor code and the channel would not end.
  DestroyTimer(&c->Timer);
  // During this second the SSRC stays in the table, so the sender's next packets go to the failed
  // channel instead of causing a new offer each.
  StartTimer(&c->Timer, child->Identity.Handle, RTP_MESS_CHANNEL_END, 1000);
  StrmLockLeave(&c->Obj.Lock);
  *const_cast<uint32_t*>(resultId) = 0;
  return 0;
}

int ServerDestroyCheck(StrmObj* o) {
  RtpServer* srv = ServerOf(o);
  if (srv->Table) {
    {
      // The lock's block ends before the server's reference is deleted, because that may be the
      // last one and would destroy the mutex. Channels still alive keep the table through their
      // own references and find no entry to remove.
      std::lock_guard<std::mutex> l((*srv->Table)->Mu);
      (*srv->Table)->Channels.clear();
      (*srv->Table)->Open = false;
    }
    delete srv->Table;
    srv->Table = nullptr;
  }
  return 1;
}

// Fills the tables of both classes, since channels are created only by a server and so need no
// guard of their own.
void ServerClassInit(void*) {
  StrmPvdTransClassOpsInit(&g_serverOps);
  g_serverOps.Obj.DestroyCheck = ServerDestroyCheck;
  g_serverOps.Path.TxData = ServerReceive;
  g_serverOps.Trans.Open = ServerOpen;
  // One function that does nothing serves all three steps: the server has no session to start or
  // stop, and its channels look after their own.
  g_serverOps.Trans.Close = g_serverOps.Trans.Enable =
      g_serverOps.Trans.Disable = [](StrmPvdTrans*) { return 1; };
  g_serverOps.Trans.ChildOpenResult = ServerChildResult;

  StrmPvdTransClassOpsInit(&g_channelOps);
  g_channelOps.Obj.DestroyCheck = ChannelDestroyCheck;
  g_channelOps.Obj.Message = ChannelMessage;
  g_channelOps.Path.RxBuildActivate = ChannelOutProps;
  g_channelOps.Path.RxActive = ChannelOutActive;
  g_channelOps.Path.RxReady = ChannelOutReady;
  g_channelOps.Trans.Open = ChannelOpen;
  g_channelOps.Trans.Close = [](StrmPvdTrans*) { return 1; };
  g_channelOps.Trans.Enable = ChannelEnable;
  g_channelOps.Trans.Disable = ChannelDisable;
  g_channelOps.Trans.ChildOpenResult = [](StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) { return 1; };
}

StrmPvdTrans* RtpServerCreate(StrmResource* resource, KerMess** request) {
  MediaElementClassOnce(&g_serverOpsReady, ServerClassInit, nullptr);
  auto* srv =
      reinterpret_cast<RtpServer*>(StrmPvdTransObjCreate(sizeof(RtpServer), resource, request, &g_serverOps));
  if (!srv) return nullptr;
  StrmLockEnter(&srv->Obj.Lock);
  srv->Table = new std::shared_ptr<ChannelTable>(std::make_shared<ChannelTable>());
  StrmLockLeave(&srv->Obj.Lock);
  return &srv->Trans;
}

}  // namespace

// Describes a sender from a single packet, for the offer of a channel. The result starts with
// coding and format unknown (-1) and is filled in as far as the payload type allows; false means
// that no channel should be offered.
bool RtpServerPropsOf(const uint8_t* packet, int32_t length, MEDIA_S_RTP_AUDIO_PROPS* props) {
  RtpHeaderInfo h;
  int32_t header = RtpHeaderParse(packet, length, &h);
  if (header < 0) return false;
  *props = {h.Ssrc, h.PayloadType, 0, -1, -1, {-1, -1, -1}};
  // Types from 96 up are dynamic: their meaning is agreed outside the stream, so the channel is
  // offered with coding and format left at -1 for the user to settle.
  if (h.PayloadType >= 96) return true;
  if (h.PayloadType == 14) {
    // MPEG audio in RTP has a 4-byte header of its own before the frames. A packet of 433 bytes
    // with a 12-byte RTP header and no padding leaves 417 bytes to probe. Nothing left, or no
    // frame found, refuses the sender.
    int32_t payload = length - header - h.PaddingLength - 4;
    if (payload <= 0) return false;
    MpegAudioProbe probe;
    MpegAudioProbeInit(&probe, 0);
    if (!MpegAudioStreamProbe(&probe, packet + header + 4, payload)) return false;
    // Layer 3 is MP3, and any other layer is reported as MP2. Mode 3 is MPEG's single channel; the
    // other modes all have two.
    props->Coding = probe.Header.Layer == 3 ? MEDIA_E_AUDIO_CODING_MP3 : MEDIA_E_AUDIO_CODING_MP2;
    props->Format = {
        MEDIA_E_SAMPLE_FORMAT_S16,
        probe.Header.Mode == 3 ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO : MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO,
        probe.Header.SampleRate};
    props->PacketSamples = probe.Header.FrameSamples;
    return true;
  }
  for (const StaticPayload& p : kStaticPayloads) {
    if (p.PayloadType != h.PayloadType) continue;
    props->Coding = p.Coding;
    props->EndianFormat = p.EndianFormat;
    props->Format = {MEDIA_E_SAMPLE_FORMAT_S16, p.ChannelLayout, p.SampleRate};
    // A packet is taken to last 30 ms, as its real duration isn't looked at: 8000 Hz gives 240
    // samples, 44100 Hz gives 1323.
    props->PacketSamples = p.SampleRate * 30 / 1000;
    return true;
  }
  // Types below 96 that aren't listed are refused, as nothing in the packet tells their format.
  return false;
}

// Without a decoder configuration the flag can't be set, so such a request always gets the full
// element.
StrmPvdTrans* RtpFactoryCreate(StrmResource* resource, KerMess** request, uint32_t*) {
  auto* dec = static_cast<CDRI3_S_MEDIA_RTP_DECODER_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_RTP_DECODER_CONFIG));
  if (dec && (dec->Flags & RTP_FLAG_DECODER_SERVER)) return RtpServerCreate(resource, request);
  return RtpElementCreate(resource, request);
}

// Creates no element of its own: it finds the codec resource registered for the coding at the
// request's address and passes the open on to it.
StrmPvdTrans* MediaCodecFactoryCreate(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  auto* config = static_cast<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG*>(
      StrmReqFindConfig(request, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG));
  CDRI_S_ADDR* address = StrmReqFindAddr(request);
  CDRI3_S_TRACE_RESULT* result = StrmOpenResult(resultId);
  // The coding is checked before it is used to compute a resource type. A missing configuration, a
  // coding outside 0 to 15 and a missing address all give the same result.
  if (!config || config->Coding < 0 || config->Coding > 15 || !address) {
    *result = {CDRI3_E_RESULT_ADDR_NOT_FOUND, 0, -1};
    return nullptr;
  }
  StrmRegistry* registry = resource->Provider->Registry;
  // Codec resources are registered under consecutive types in the order of the codings: coding 0
  // is looked up as type 21, coding 15 as type 36.
  StrmResource* codec = StrmRegistryFindResource(registry, config->Coding + 21, address);
  if (!codec || !codec->Ops->Open) {
    *result = {CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND, CDRI_E_TYPE_MEDIA_AUDIO_CODEC, 3};
    return nullptr;
  }
  // Request and result id are passed on unchanged, so from here on errors are those of the codec's
  // own open.
  return codec->Ops->Open(codec, request, resultId);
}
