/*
 * Keeps the sending and reception counts of an RTP session in an RtcpState, turns them into
 * compound RTCP reports and parses the peer's compounds. The RtpTx and RtpRx functions feed the
 * counts packet by packet; RtcpBuildReport reads them and moves the AtReport marks, so its loss
 * fraction covers the interval since the previous report. RtcpParse notes the time of a sender
 * report in the same state, and the next report sends it back as Lsr and Dlsr, from which the peer
 * can work out the round trip. Nothing here locks, so calls on one state must be serialised by the
 * caller.
 */
#include "zrlib/media/rtp/Rtcp.h"

#include <cstdlib>

#include "zrlib/media/rtp/RtpHeader.h"

namespace {

constexpr int32_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kApp = 204, kRtpfb = 205, kPsfb = 206, kXr = 207;

// Appends whole 32-bit words and packets to a growing compound.
struct RtcpWriter {
  std::vector<uint8_t>* Out;
  // An offset and not a pointer, because the vector may reallocate while the packet grows. Begin
  // leaves four bytes at this place, which End fills in once the length is known.
  size_t Head = 0;
  void Begin() {
    Head = Out->size();
    Out->resize(Head + 4);
  }
  void Word(uint32_t v) {
    size_t at = Out->size();
    Out->resize(at + 4);
    RtpStore32(Out->data() + at, v);
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    Out->insert(Out->end(), b, b + n);
  }
  void End(int32_t count, int32_t type) {
    // RTCP counts the length in words minus one: a receiver report with one block is 4 + 4 + 24 =
    // 32 bytes, so 7. The division truncates, so the packet must be padded to whole words before
    // End.
    size_t words = (Out->size() - Head) / 4 - 1;
    uint8_t* h = Out->data() + Head;
    h[0] = uint8_t(0x80 | (count & 0x1F));
    h[1] = uint8_t(type);
    RtpStore16(h + 2, uint32_t(words));
  }
};

// Packs the fraction into the top byte and the signed loss into the low 24 bits: 64 and 5 give
// 0x40000005, a loss of -1 gives 0xFFFFFF. A loss outside the 24-bit range becomes 0x800000.
uint32_t LossWord(int32_t fraction, int32_t lost) {
  uint32_t lost24 = (lost < -0x800000 || lost > 0x7FFFFF) ? 0x800000u : uint32_t(lost) & 0xFFFFFF;
  return uint32_t(fraction & 0xFF) << 24 | lost24;
}

// Moves bit 23 into the sign position and shifts back arithmetically, so 0xFFFFFF becomes -1.
int32_t SignExtend24(uint32_t v) {
  return int32_t(v << 8) >> 8;
}

void WriteBlock(RtcpWriter* w, const RtcpReportBlock& b) {
  w->Word(b.Ssrc);
  w->Word(LossWord(b.LostFraction, b.Lost));
  w->Word(b.ExSequence);
  w->Word(b.Jitter);
  w->Word(b.Lsr);
  w->Word(b.Dlsr);
}

RtcpReportBlock ReadBlock(const uint8_t* p) {
  RtcpReportBlock b;
  b.Ssrc = RtpLoad32(p);
  b.LostFraction = p[4];
  b.Lost = SignExtend24(RtpLoad32(p + 4) & 0xFFFFFF);
  b.ExSequence = RtpLoad32(p + 8);
  b.Jitter = RtpLoad32(p + 12);
  b.Lsr = RtpLoad32(p + 16);
  b.Dlsr = RtpLoad32(p + 20);
  return b;
}

void NoteReportBlock(RtcpState* s, const RtcpReportBlock& b, int64_t nowClock) {
  // Lsr 0 means the peer has not yet had a sender report from us, so there is no round trip to
  // compute.
  if (b.Ssrc != s->OwnSsrc || b.Lsr == 0) return;
  // All three terms are in 1/65536 s: now 0x50000, Lsr 0x30000 and Dlsr 0x18000 leave 0x8000, half
  // a second. Unsigned subtraction survives the wrap of the 16-bit seconds; a slightly negative
  // result, from rounding or clock differences, is stored as 0.
  int32_t rtt = int32_t(RtcpClockToNtpMiddle(nowClock) - b.Lsr - b.Dlsr);
  s->Z4os = {b.Ssrc, b.LostFraction, b.Lost, b.Jitter, rtt < 0 ? 0u : uint32_t(rtt)};
}

// Report blocks after a sender's info; false when they do not fit.
bool ReadBlocks(RtcpState* s, const uint8_t* p, int32_t left, int32_t count, int32_t flag, int64_t now,
                RtcpParsed* parsed) {
  // Checked once for the whole list, since ReadBlock reads its 24 bytes without a check of its
  // own.
  if (count * 24 > left) return false;
  for (int32_t i = 0; i < count; ++i) {
    RtcpReportBlock b = ReadBlock(p + 24 * i);
    if (s->ReportTypes & RTCP_TYPE_APP_Z4OS) NoteReportBlock(s, b, now);
    if (s->ReportTypes & flag) parsed->Blocks.push_back(b);
  }
  return true;
}

bool ReadSdes(const uint8_t* p, int32_t left, int32_t count, RtcpParsed* parsed) {
  for (int32_t c = 0; c < count; ++c) {
    if (left <= 4) return false;
    RtcpSdesChunk chunk{RtpLoad32(p), {}};
    int32_t at = 4;
    for (;;) {
      if (at >= left) return false;
      int32_t type = p[at];
      if (type == 0) break;
      // The order matters: the length byte p[at + 1] is read only after at + 2 is known to fit.
      if (type > 8 || at + 2 > left || at + 2 + p[at + 1] > left) return false;
      chunk.Items.push_back({type, std::string(reinterpret_cast<const char*>(p + at + 2), p[at + 1])});
      at += 2 + p[at + 1];
    }
    // A chunk ends with at least one zero and is filled up to a word boundary. One item of 3
    // characters puts the terminator at 9, so 12 bytes are used; a terminator at 12 gives 16.
    int32_t used = (at + 1 + 3) & ~3;
    if (used > left) return false;
    parsed->Sdes.push_back(std::move(chunk));
    p += used;
    left -= used;
  }
  return true;
}

}  // namespace

uint64_t RtcpClockToNtp(int64_t clock) {
  int64_t n = clock - RTCP_CLOCK_1601_TO_1900;
  uint64_t seconds = uint64_t(n / 10000000);
  // The remainder is below 10^7, so the shift by 32 fits into 64 bits. Half a second, 5000000
  // ticks, becomes 0x80000000.
  uint64_t fraction = (uint64_t(n % 10000000) << 32) / 10000000;
  return seconds << 32 | fraction;
}

int64_t RtcpNtpToClock(uint64_t ntp) {
  int64_t seconds = int64_t(ntp >> 32), fraction = int64_t(ntp & 0xFFFFFFFF);
  // 9435484800 is RTCP_CLOCK_1601_TO_1900 in seconds. Both directions round down, so a round trip
  // may lose one tick: 1 tick becomes fraction 429, which comes back as 0.
  return (seconds + 9435484800LL) * 10000000 + fraction * 10000000 / (int64_t(1) << 32);
}

uint32_t RtcpClockToNtpMiddle(int64_t clock) {
  // 16 bits of seconds and 16 of fraction; the value wraps after 65536 s, about 18 hours.
  return uint32_t(RtcpClockToNtp(clock) >> 16);
}

void RtpTxRestart(RtcpState* s, uint32_t ssrc, int32_t sequence, uint32_t timestamp) {
  s->OwnSsrc = ssrc;
  s->ExSequence = uint32_t(sequence) & 0xFFFF;
  s->PacketsAtReport = 0;
  s->RtpTimeStamp = timestamp;
  s->Flags &= ~2;
}

void RtpTxCount(RtcpState* s, int32_t sequence, uint32_t timestamp, int32_t payloadBytes, int64_t nowClock) {
  s->LastPacketClock = nowClock;
  uint32_t seq = uint32_t(sequence) & 0xFFFF;
  // Any step back counts as a wrap, so packets must be counted in sending order. After 0xFFFF,
  // sequence 0 gives 0x10000.
  if (seq < (s->ExSequence & 0xFFFF)) s->ExSequence += 65536;
  s->ExSequence = (s->ExSequence & ~0xFFFFu) | seq;
  s->PacketCount++;
  s->OctetCount += uint32_t(payloadBytes);
  s->RtpTimeStamp = timestamp;
}

void RtpRxSourceReset(RtcpState* s, uint32_t ssrc, int32_t sequence, uint32_t timestamp) {
  s->BaseSequence = uint32_t(sequence) & 0xFFFF;
  s->RxExSequence = s->BaseSequence;
  // Received starts at 0 while the expected count starts at 1, so the first packet must also go
  // through RtpRxUpdateStats.
  s->Received = s->ReceivedAtReport = s->ExpectedAtReport = s->Jitter16 = 0;
  s->HaveTransit = false;
  s->LastSrArrival = 0;
  s->DelaySumUs = 0;
  s->DelayCount = 0;
  // A sender report may arrive ahead of the first packet; its wall clock is kept only when it
  // names this source and this very timestamp.
  if (!(s->SrSsrc == ssrc && s->SrRtpTimeStamp == timestamp)) s->PendingWallClock = -1;
  s->Flags |= 1;
  // Clears Lsr and Dlsr too, so the next report does not echo a sender report of the previous
  // source.
  s->Block = {};
  s->Block.Ssrc = ssrc;
}

void RtpRxUpdateStats(RtcpState* s, int32_t sequence, uint32_t timestamp, uint32_t arrivalMs, int32_t clockRate) {
  // Only a step back of more than half the sequence space is a wrap; a duplicate or a late packet
  // (bypass delivery keeps arrival order) leaves the extended sequence where it is.
  uint32_t seq = uint32_t(sequence) & 0xFFFF, low = s->RxExSequence & 0xFFFF;
  // From 0x1FFFE, sequence 1 is a step back of 0xFFFD and gives 0x20001.
  if (low > seq && low - seq > 0x8000)
    s->RxExSequence = (s->RxExSequence & ~0xFFFFu) + 65536 + seq;
  else if (seq > low && seq - low < 0x8000)
    s->RxExSequence = (s->RxExSequence & ~0xFFFFu) | seq;
  // Duplicates are counted as well, so the cumulative loss may become negative.
  s->Received++;
  // Arrival time in RTP clock units minus the timestamp, modulo 2^32. The unknown offset between
  // the two clocks cancels out because only differences of transit are used.
  uint32_t transit = uint32_t(uint64_t(arrivalMs) * uint64_t(clockRate) / 1000) - timestamp;
  if (s->HaveTransit) {
    int32_t d = int32_t(transit - uint32_t(s->LastTransit));
    uint32_t magnitude = d < 0 ? uint32_t(-int64_t(d)) : uint32_t(d);
    // Jitter16 holds the jitter times 16, which keeps the fraction of J += (|D| - J) / 16 in
    // integers; the 8 rounds. With 160 (jitter 10) and a difference of 26 it becomes 160 + 26 - 10
    // = 176, jitter 11.
    s->Jitter16 += magnitude - ((s->Jitter16 + 8) >> 4);
  }
  s->LastTransit = transit;
  s->HaveTransit = true;
}

void RtcpBuildReport(RtcpState* s, int64_t now, const std::vector<RtcpZ4os>& z4osRequests,
                     const std::vector<RtcpFeedback>& feedbackRequests, std::vector<uint8_t>* out) {
  out->clear();
  // Extends the last packet's timestamp to the time of the report, so that the NTP and RTP times
  // of a sender report name the same moment: 20 ms at 8000 Hz adds 160.
  uint32_t rtpTime = s->RtpTimeStamp + uint32_t((now - s->LastPacketClock) / 10000 * s->EncoderClockRate / 1000);
  uint64_t ntp = RtcpClockToNtp(now);
  uint32_t sentSince = s->PacketCount - s->PacketsAtReport;
  s->PacketsAtReport = s->PacketCount;

  if (s->Received > 0) {
    uint32_t expected = s->RxExSequence - s->BaseSequence + 1;
    // Base 100 and highest 109 expect 10 packets; with 8 received the loss is 2.
    s->Block.Lost = int32_t(expected - s->Received);
    int64_t expectedInterval = int64_t(expected) - s->ExpectedAtReport;
    int64_t receivedInterval = int64_t(s->Received) - s->ReceivedAtReport;
    s->ExpectedAtReport = expected;
    s->ReceivedAtReport = s->Received;
    int64_t lostInterval = expectedInterval - receivedInterval;
    // The fraction is in 1/256 of the interval: 2 lost of 10 give 51. A total loss would give 256,
    // which does not fit the byte, hence the cap at 255.
    int64_t fraction = lostInterval > 0 && expectedInterval != 0 ? lostInterval * 256 / expectedInterval : 0;
    s->Block.LostFraction = int32_t(fraction > 255 ? 255 : fraction);
    s->Block.ExSequence = s->RxExSequence;
    // 100-ns units to 1/65536 s: 1.5 s becomes 98304. Without a sender report from the source,
    // Dlsr keeps its 0.
    if (s->LastSrArrival) s->Block.Dlsr = uint32_t((now - s->LastSrArrival) / 10 * 65536 / 1000000);
    s->Block.Jitter = s->Jitter16 >> 4;
  }

  RtcpWriter w{out};
  if (s->SendTypes & (RTCP_TYPE_SR | RTCP_TYPE_RR)) {
    // A sender report needs packets sent since the last report; otherwise a receiver report goes
    // out, provided a remote source is known.
    if (sentSince > 0) {
      bool block = s->Block.Ssrc != 0;
      w.Begin();
      w.Word(s->OwnSsrc);
      w.Word(uint32_t(ntp >> 32));
      w.Word(uint32_t(ntp));
      w.Word(rtpTime);
      w.Word(s->PacketCount);
      w.Word(s->OctetCount);
      if (block) WriteBlock(&w, s->Block);
      w.End(block ? 1 : 0, kSr);
    } else if (s->Flags & 1) {
      w.Begin();
      w.Word(s->OwnSsrc);
      WriteBlock(&w, s->Block);
      w.End(1, kRr);
    }
  }
  if (s->SendTypes & RTCP_TYPE_SDES) {
    // The item length is a single byte.
    size_t tool = s->Tool.size() > 255 ? 255 : s->Tool.size();
    w.Begin();
    w.Word(s->OwnSsrc);
    const uint8_t cname[2] = {1, 0};
    w.Bytes(cname, 2);
    const uint8_t toolHead[2] = {6, uint8_t(tool)};
    w.Bytes(toolHead, 2);
    w.Bytes(s->Tool.data(), tool);
    size_t chunk = 4 + 2 + 2 + tool;
    const uint8_t zeros[4] = {};
    // Adds one to four zeros, so there is a terminator even when the text ends on a word boundary:
    // 4 characters make 12 bytes and get 4 zeros, 3 make 11 and get 1.
    w.Bytes(zeros, 4 - chunk % 4);
    w.End(1, kSdes);
  }
  for (const RtcpZ4os& z : z4osRequests) {
    w.Begin();
    w.Word(s->Block.Ssrc);
    w.Bytes("Z4OS", 4);
    w.Word(LossWord(z.LostFraction, z.Lost));
    w.Word(z.Jitter);
    w.Word(z.Rtt);
    w.End(0, kApp);
  }
  for (const RtcpFeedback& f : feedbackRequests) {
    w.Begin();
    w.Word(s->OwnSsrc);
    w.Word(s->Block.Ssrc);
    for (uint32_t word : f.Fci) w.Word(word);
    // The feedback format travels in the five count bits. A type other than 206 is sent as 205.
    w.End(f.Fmt, f.Type == kPsfb ? kPsfb : kRtpfb);
  }
}

bool RtcpParse(RtcpState* state, const uint8_t* bytes, int32_t n, int64_t arrival, RtcpParsed* parsed) {
  RtcpState s = *state;  // committed only when the whole compound is valid
  RtcpParsed result;
  int32_t at = 0;
  while (at < n) {
    int32_t left = n - at;
    const uint8_t* p = bytes + at;
    if (left < 4 || (p[0] >> 6) != 2) return false;
    int32_t type = p[1], count = p[0] & 0x1F;
    if (type < kSr || type > kXr) return false;
    int32_t length = (RtpLoad16(p + 2) + 1) * 4;
    if (length > left) return false;
    int32_t body = length - 4;
    if (p[0] & 0x20) {
      int32_t padding = p[length - 1];
      // Only the last packet of a compound may be padded; its final byte counts the padding, which
      // must not reach into the packet header.
      if (at + length < n || padding == 0 || padding > body) return false;
      body -= padding;
    }
    const uint8_t* b = p + 4;
    switch (type) {
      case kSr: {
        if (body < 24) return false;
        uint32_t ssrc = RtpLoad32(b);
        uint64_t ntp = uint64_t(RtpLoad32(b + 4)) << 32 | RtpLoad32(b + 8);
        int64_t ntpClock = RtcpNtpToClock(ntp);
        s.PendingWallClock = ntpClock;
        s.SrRtpTimeStamp = RtpLoad32(b + 12);
        s.SrSsrc = ssrc;
        // The wall clock above is taken from any sender, but the values echoed in our reports and
        // the delay only from the source being received.
        if ((s.Flags & 1) && ssrc == s.Block.Ssrc) {
          s.LastSrArrival = arrival;
          s.Block.Lsr = uint32_t(ntp >> 16);
          // The one-way delay relies on both clocks agreeing; where the sender's is ahead, the
          // report counts as a delay of 0.
          if (arrival > ntpClock) s.DelaySumUs += (arrival - ntpClock) / 10;
          s.DelayCount++;
        }
        if (!ReadBlocks(&s, b + 24, body - 24, count, RTCP_TYPE_SR, arrival, &result)) return false;
        break;
      }
      case kRr:
        if (body < 4 || !ReadBlocks(&s, b + 4, body - 4, count, RTCP_TYPE_RR, arrival, &result)) return false;
        break;
      case kSdes:
        if ((s.ReportTypes & RTCP_TYPE_SDES) && !ReadSdes(b, body, count, &result)) return false;
        break;
      case kBye:
        if (s.ReportTypes & RTCP_TYPE_BYE) {
          if (count * 4 > body) return false;
          std::vector<uint32_t> list;
          for (int32_t i = 0; i < count; ++i) list.push_back(RtpLoad32(b + 4 * i));
          result.Byes.push_back(std::move(list));
        }
        break;
      case kRtpfb:
      case kPsfb:
        if (s.ReportTypes & (type == kRtpfb ? RTCP_TYPE_RTPFB : RTCP_TYPE_PSFB)) {
          if (body < 8) return false;
          RtcpFeedback f{type, RtpLoad32(b), RtpLoad32(b + 4), count, {}};
          // Padding can leave a body that is not a whole number of words; a rest below four bytes
          // is ignored.
          for (int32_t i = 8; i + 4 <= body; i += 4) f.Fci.push_back(RtpLoad32(b + i));
          result.Feedback.push_back(std::move(f));
        }
        break;
      default:  // APP and XR
        break;
    }
    at += length;
  }
  if ((s.ReportTypes & RTCP_TYPE_APP_Z4OS) && s.Z4os.Ssrc != 0) {
    result.HasZ4os = true;
    result.Z4os = s.Z4os;
    // Clearing the SSRC hands each measurement out once; NoteReportBlock sets it again.
    s.Z4os.Ssrc = 0;
  }
  *state = std::move(s);
  *parsed = std::move(result);
  return true;
}

int32_t RtcpRandomPeriod(int64_t microseconds, int32_t intervalMs) {
  // Spreads the period from half to almost one and a half times the interval: for 5000 ms the
  // result runs from 2500 to 7497. The time must not be negative.
  return int32_t((microseconds % 2000 + 1000) * intervalMs / 2000);
}
