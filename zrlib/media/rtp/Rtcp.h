// RTCP (RFC 3550, RFC 4585) for an RTP session: the reception statistics of the current remote
// source, the sender statistics, building one compound report and parsing received compounds.
// Pure packet logic: the caller supplies the clock and sends or delivers the bytes.
//
// Times: "clock" values are 100-ns units since 1601 (KerClockNow); arrival of RTP packets is in
// milliseconds (KerTickMs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : int32_t {  // report and send type flags
  RTCP_TYPE_SR = 1,
  RTCP_TYPE_RR = 2,
  RTCP_TYPE_SDES = 4,
  RTCP_TYPE_BYE = 8,
  RTCP_TYPE_APP = 16,
  RTCP_TYPE_RTPFB = 32,
  RTCP_TYPE_PSFB = 64,
  RTCP_TYPE_XR = 128,
  RTCP_TYPE_APP_Z4OS = 65536,
};

constexpr int64_t RTCP_CLOCK_1601_TO_1900 = 94354848000000000LL;

struct RtcpReportBlock {
  uint32_t Ssrc;  // 0 = none
  int32_t LostFraction;
  int32_t Lost;
  uint32_t ExSequence;
  uint32_t Jitter;
  uint32_t Lsr;
  uint32_t Dlsr;
};

// How the peer receives our own stream (APP "Z4OS").
struct RtcpZ4os {
  uint32_t Ssrc;  // 0 = nothing new
  int32_t LostFraction;
  int32_t Lost;
  uint32_t Jitter;
  uint32_t Rtt;  // 1/65536 s
};

struct RtcpFeedback {
  int32_t Type;  // 205 RTPFB or 206 PSFB
  uint32_t Ssrc;
  uint32_t Msrc;
  int32_t Fmt;
  std::vector<uint32_t> Fci;
};

struct RtcpSdesItem {
  int32_t Type;
  std::string Text;
};

struct RtcpSdesChunk {
  uint32_t Ssrc;
  std::vector<RtcpSdesItem> Items;
};

// Everything a received compound gave the user, in packet order per kind.
struct RtcpParsed {
  std::vector<RtcpReportBlock> Blocks;
  std::vector<RtcpSdesChunk> Sdes;
  std::vector<std::vector<uint32_t>> Byes;
  std::vector<RtcpFeedback> Feedback;
  bool HasZ4os = false;
  RtcpZ4os Z4os{};
  bool Empty() const { return Blocks.empty() && Sdes.empty() && Byes.empty() && Feedback.empty() && !HasZ4os; }
};

struct RtcpState {
  int32_t SendTypes = 0;
  int32_t ReportTypes = 0;
  int32_t Flags = 0;  // 1 a remote source is known, 2 the first report of this sender was sent
  // Sender.
  uint32_t OwnSsrc = 0;
  uint32_t ExSequence = 0;
  uint32_t PacketsAtReport = 0;
  int64_t LastPacketClock = 0;
  uint32_t RtpTimeStamp = 0;
  uint32_t PacketCount = 0;
  uint32_t OctetCount = 0;
  int32_t EncoderClockRate = 8000;
  std::string Tool;  // the TOOL item of SDES
  // Reception of the current remote source.
  uint32_t BaseSequence = 0;
  uint32_t RxExSequence = 0;
  uint32_t Received = 0;
  uint32_t ReceivedAtReport = 0;
  uint32_t ExpectedAtReport = 0;
  uint32_t Jitter16 = 0;
  int64_t LastTransit = 0;
  bool HaveTransit = false;
  int64_t LastSrArrival = 0;  // clock, 0 = none
  RtcpReportBlock Block{};
  // Last sender report of any source.
  int64_t PendingWallClock = -1;
  uint32_t SrRtpTimeStamp = 0;
  uint32_t SrSsrc = 0;
  int64_t DelaySumUs = 0;
  uint32_t DelayCount = 0;
  RtcpZ4os Z4os{};
};

// NTP timestamp of a clock value and back.
uint64_t RtcpClockToNtp(int64_t clock);
int64_t RtcpNtpToClock(uint64_t ntp);
// Middle 32 bits of the NTP timestamp of a clock value.
uint32_t RtcpClockToNtpMiddle(int64_t clock);

// Sender side: a new own source; each RTP packet sent.
void RtpTxRestart(RtcpState* s, uint32_t ssrc, int32_t sequence, uint32_t timestamp);
void RtpTxCount(RtcpState* s, int32_t sequence, uint32_t timestamp, int32_t payloadBytes, int64_t nowClock);
// Receiver side: the first packet of a new source; each delivered packet.
void RtpRxSourceReset(RtcpState* s, uint32_t ssrc, int32_t sequence, uint32_t timestamp);
void RtpRxUpdateStats(RtcpState* s, int32_t sequence, uint32_t timestamp, uint32_t arrivalMs, int32_t clockRate);

// Builds one compound report into out (replaced): SR or RR, SDES, then the requests (APP Z4OS and
// feedback packets). Empty when there is nothing to send.
void RtcpBuildReport(RtcpState* s, int64_t nowClock, const std::vector<RtcpZ4os>& z4osRequests,
                     const std::vector<RtcpFeedback>& feedbackRequests, std::vector<uint8_t>* out);
// Parses a compound (already unprotected). False when it is malformed: nothing of it counts.
bool RtcpParse(RtcpState* s, const uint8_t* bytes, int32_t n, int64_t arrivalClock, RtcpParsed* parsed);
// The randomised report period: (t mod 2000 + 1000) x interval / 2000 ms, t in microseconds.
int32_t RtcpRandomPeriod(int64_t microseconds, int32_t intervalMs);
