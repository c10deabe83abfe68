// The RTP session: turns audio into RTP packets (encoder side) and RTP packets back into audio
// (decoder side), keeps the reception statistics, drives RTCP and SRTP. The session owns no thread,
// no socket and no codec; its element feeds it and receives its output through RtpSessionOutput.
// Everything runs in the element's message context: no locks.
//
// Receiving: RtpRxParsePacket checks and unprotects one datagram and describes it; RtpRxInsert
// queues it in sequence order (resynchronising on a new SSRC, a jump or an overflow); RtpRxDrain
// hands packets to the audio side in order, waiting for one missing packet, concealing gaps and
// turning RFC 4733 packets into telephone events.
// Sending: RtpTxNewSource draws an SSRC; RtpTxAudio sends payloads (one packet per call, or
// PacketAlign-byte packets); RtpTxEventBegin/End send RFC 4733 events with three end packets.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "zrlib/media/rtp/Rtcp.h"
#include "zrlib/media/rtp/RtpHeader.h"
#include "zrlib/media/rtp/Srtp.h"

enum : int32_t {  // session flag word
  RTP_FLAG_SHARE_RTP_RTCP_DATA = 1,
  RTP_FLAG_BYPASS = 2,
  RTP_FLAG_DECODER_SERVER = 4,
  RTP_FLAG_DECODER_MULTIFRAME = 8,
  RTP_FLAG_ENCODER_EXCLUSIVE_EVENTS = 16,
  RTP_FLAG_ENCODER_NOTIFY_ROC = 32,
  RTP_FLAG_ENCODER_REPORT_RESYNC = 64,
  RTP_FLAG_ENCODER_ACTIVATE_RESYNC = 128,
};

enum : int32_t {  // configuration errors
  RTP_ERROR_CLOCK = 5,
  RTP_ERROR_PACKET_SAMPLES = 8,
  RTP_ERROR_NO_PAYLOAD_TYPE = 23,
};

enum : int32_t {  // trace kinds
  RTP_TRACE_RESYNC = 0,
  RTP_TRACE_OUT_SEQUENCE = 1,
  RTP_TRACE_OVERFLOW = 2,
};

// A monitoring interval that is off.
constexpr int32_t RTP_INTERVAL_OFF = 2147483647;

// Stream report events and telephone-event appearances, as the media types number them.
enum : int32_t {
  RTP_REPORT_WALL_CLOCK = 0,
  RTP_REPORT_RESYNC = 1,
  RTP_REPORT_LOST = 2,
  RTP_EVENT_BEGIN = 0,
  RTP_EVENT_END = 1,
  RTP_EVENT_CONTINUED = 2,
};

struct RtpEncoderConfig {
  int32_t Flags;
  int32_t PayloadTypes[2];  // media, telephone event; -1 = none
  int32_t CodecType;
  int32_t EndianFormat;  // MEDIA_E_SAMPLE_FORMAT of the byte-order conversion, -1 none
  int32_t ChannelLayout;
  int32_t ClockRate;
  int32_t FrameRate;
  int32_t FrameSize;
  int32_t PacketSamples;
  int32_t PacketAlign;
  int32_t StatsInterval;
  int32_t RtcpInterval;
  int32_t RtcpSendTypes;
  int32_t CryptoSuite;  // -1 = plain RTP
};

struct RtpDecoderConfig {
  int32_t Flags;
  int32_t PayloadTypes[2];
  int32_t CodecType;
  int32_t EndianFormat;
  int32_t ChannelLayout;
  int32_t ClockRate;
  int32_t FrameRate;
  int32_t FrameSize;
  int32_t PacketSamples;
  int32_t BufferSizeMax;
  int32_t MonitorInterval;
  int32_t StatsInterval;
  int32_t LongTermGlitch;
  int32_t RtcpReportTypes;
  int32_t CryptoSuite;
  uint32_t Ssrc;  // SRTP receive preset, 0 = learn from the first packet
  uint32_t Roc;
};

struct RtpRxStats {
  uint32_t Process, Resync, Lost, Error, Overrun, Underrun, Delay;
};

struct RtpRxPacket {
  RtpPacketDesc Desc;
  std::vector<uint8_t> Payload;
};

// What the session hands to its element.
class RtpSessionOutput {
 public:
  virtual ~RtpSessionOutput() = default;
  virtual void RtpSend(const uint8_t* packet, int32_t length) = 0;
  virtual void RtcpSend(const uint8_t* packet, int32_t length) = 0;
  virtual bool AudioHasCredit() { return true; }
  virtual void AudioData(const RtpRxPacket& packet) = 0;
  virtual void AudioSilence(int32_t bytes) = 0;
  virtual void StreamReport(int32_t event, int64_t wallClock, int32_t samples) = 0;
  virtual void PbxEvent(int32_t appearance, int32_t code, int32_t volume) = 0;
  virtual void Rtcp(const RtcpParsed& parsed) = 0;
  virtual void Trace(int32_t kind, const RtpPacketDesc& desc, int32_t buffered, int32_t deltaTime, int32_t deltaSeq) {}
  // Reports to the element's user: streaming started (1) or stopped (0), the statistics, and a
  // run error (TypeSpecificId 15: the remote side fell silent for LongTermGlitch).
  virtual void RxState(int32_t streaming) {}
  virtual void Statistics(uint32_t txPackets, const RtpRxStats& rx) {}
  virtual void RunError(int32_t typeSpecificId) {}
};

struct RtpSession {
  RtpSessionOutput* Output = nullptr;
  int32_t Flags = 0;
  // Sender.
  int32_t TxPayloadTypes[2] = {-1, -1};
  int32_t TxClockRate = 0, TxFrameRate = 0, TxPacketSamples = 0, PacketAlign = 0;
  int32_t TxSampleBytes = 0;  // encode kernel: swap words of this size in place (0 none)
  bool Started = false;
  RtpHeaderInfo Next{};
  uint64_t TimeRemainder = 0;
  std::vector<uint8_t> AlignBuffer;
  uint32_t PacketsSent = 0;
  // Telephone events sent.
  int32_t EventCode = 255, EventVolume = 0, EventDuration = 0, EventEnd = 0, EventHeaderFlags = 0;
  int32_t EventRepeat = 0, EventOffset = 0;
  // Receiver.
  int32_t RxPayloadTypes[2] = {-1, -1};
  int32_t RxClockRate = 0, RxFrameRate = 0, FrameSize = 0, BufferSizeMax = 0;
  int32_t RxSampleBytes = 0;
  int32_t TicksPerPacket = 0;
  int32_t MaxMisorder = 50, MaxGap = 1;
  int32_t LateMedia = 1000;
  int64_t CurrentSsrc = -1;
  uint16_t Expected = 0;
  uint32_t MediaPosition = 0;
  int32_t OutOfOrder = 0;
  std::list<RtpRxPacket> Queue;
  int32_t QueuedBytes = 0;
  std::list<RtpRxPacket> Staging;
  int64_t StagingTimeStamp = -1;
  uint32_t LastActivityMs = 0;
  bool Streaming = false;
  int32_t RxEventCode = -1, RxEventVolume = 0;
  uint32_t RxEventStart = 0, RxEventDuration = 0;
  RtpRxStats Stats{};
  // Monitoring (ms; RTP_INTERVAL_OFF = off).
  int32_t MonitorInterval = RTP_INTERVAL_OFF, StatsInterval = RTP_INTERVAL_OFF, LongTermGlitch = RTP_INTERVAL_OFF;
  uint32_t StatsClockMs = 0;
  // Bypass sending: the SSRC of the relayed source (-1 = none yet).
  int64_t BypassSsrc = -1;
  // RTCP and SRTP.
  int32_t RtcpInterval = -1;
  RtcpState Rtcp;
  std::vector<RtcpZ4os> HeldZ4os;  // user requests waiting for the next report (at most 8 in all)
  std::vector<RtcpFeedback> HeldFeedback;
  SrtpContext TxRtp, RxRtp, TxRtcp, RxRtcp;

  RtpSession();
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;
};

// Configures from the open request's records (either may be null) and key fields (null when
// absent): 0 or an error number (5, 8, 23, SRTP 11 or 12).
int32_t RtpSessionConfigure(RtpSession* s, const RtpEncoderConfig* encoder, const RtpDecoderConfig* decoder,
                            const void* sendKey, int32_t sendKeyLength, const void* recvKey, int32_t recvKeyLength);
// Enable: counters cleared, no own source yet; nowMs starts the statistics clock.
void RtpSessionStart(RtpSession* s, uint32_t nowMs = 0);
// A random 32-bit value: the XOR of the MD5 words of a new UUID.
uint32_t RtpRandom32();
// The monitor period in ms for the configured intervals (-1 = off each), 0 when none is set.
int32_t RtpMonitorPeriod(int32_t monitorInterval, int32_t statsInterval, int32_t longTermGlitch);

void RtpTxNewSource(RtpSession* s);
// Sends one audio payload (or fills PacketAlign-byte packets from it); returns packets sent.
int32_t RtpTxAudio(RtpSession* s, const uint8_t* data, int32_t length, int64_t nowClock);
// Bypass: relays a received packet (its descriptor and payload) with this session's media payload
// type, keeping its sequence number, timestamp and flags; a new relayed SSRC draws a new own one.
void RtpTxBypass(RtpSession* s, const RtpPacketDesc& desc, const uint8_t* payload, int32_t length,
                 int64_t nowClock);
void RtpTxEventBegin(RtpSession* s, int32_t code, int32_t volume, int32_t offsetMs);
void RtpTxEventEnd(RtpSession* s);
// Builds and sends an RTCP report now, with the held user requests.
void RtcpSendReport(RtpSession* s, int64_t nowClock);
// A user's requests to send APP "Z4OS" and feedback packets (one message of them): held (at most 8;
// a ninth drops the oldest) and sent at once in one report when the session reports RTCP.
void RtcpRequest(RtpSession* s, const std::vector<RtcpZ4os>& z4os, const std::vector<RtcpFeedback>& feedback,
                 int64_t nowClock);
// The RTCP timer's expiry: a report, and the randomised period until the next one (ms).
int32_t RtcpTimerTick(RtpSession* s, int64_t nowClock, int64_t microseconds);

// 1 accepted (packet filled), 0 dropped (counted), 2 an RTCP packet on the RTP path (handled).
int RtpRxParsePacket(RtpSession* s, uint8_t* data, int32_t length, uint32_t nowMs, int64_t nowClock,
                     RtpRxPacket* packet);
void RtpRxInsert(RtpSession* s, RtpRxPacket packet);
void RtpRxDrain(RtpSession* s, uint32_t nowMs);
// The monitor timer's tick: the long silence error, the end of streaming, due statistics.
void RtpSessionMonitorTick(RtpSession* s, uint32_t nowMs);
// Sends the statistics and starts counting again.
void RtpSessionSendStats(RtpSession* s, uint32_t nowMs);
// A datagram from the RTCP path.
void RtcpReceive(RtpSession* s, uint8_t* data, int32_t length, int64_t nowClock);
