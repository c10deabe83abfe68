/*
 * Carries media both ways for one RtpSession. Outgoing payloads pass through SendAudioPacket or
 * RtpTxBypass into SendPacket, which writes the header, swaps bytes, protects and hands the result
 * to Output. An incoming datagram goes through RtpRxParsePacket, RtpRxInsert and RtpRxDrain, where
 * Deliver compares the queue head with Expected and MediaPosition and turns it into audio,
 * concealment or a telephone event. RtpSessionConfigure has to succeed and RtpSessionStart has to
 * run before traffic flows. Both directions feed the shared Rtcp state, from which the reports are
 * built.
 */
#include "zrlib/media/rtp/RtpSession.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "zrlib/core/kernel/KerHelpers.h"

namespace {

constexpr int32_t kBufferRoom = 1600;

// Byte count of the words the byte-order kernels swap for a sample format (S16, S32, FLOAT,
// DOUBLE); 0 = no conversion.
int32_t SwapBytesOf(int32_t format) {
  switch (format) {
    case 1:
      return 2;
    case 3:
    case 4:
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

// Reverses each complete word; a tail shorter than width stays as it is, so n = 7 with width 2
// swaps three words and leaves byte 6. Width must be positive or the loop would not advance, which
// is why callers test for 0 first.
void SwapInPlace(uint8_t* p, int32_t n, int32_t width) {
  for (int32_t i = 0; i + width <= n; i += width)
    for (int32_t a = i, b = i + width - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
}

// The width is a template argument because a decode kernel is a plain function pointer with no
// parameter for it.
template <int W>
void CopySwapped(uint8_t* dst, const uint8_t* src, int32_t n) {
  memcpy(dst, src, size_t(n));
  SwapInPlace(dst, n, W);
}

SrtpDecodeKernel DecodeKernelOf(int32_t width) {
  switch (width) {
    case 2:
      return CopySwapped<2>;
    case 4:
      return CopySwapped<4>;
    case 8:
      return CopySwapped<8>;
    default:
      return nullptr;  // plain copy
  }
}

// Orders sequence numbers across the 16-bit wrap by the sign of their difference: 65535 against 2
// gives -3, so 65535 comes first. The order means something only while the two are less than 32768
// apart.
bool SerialLess(uint16_t a, uint16_t b) {
  return int16_t(uint16_t(a - b)) < 0;
}

int32_t Payload(const RtpRxPacket& p) {
  return int32_t(p.Payload.size());
}

// Both deltas are signed distances from what the session expects next. Resync moves its reference
// points before tracing, so its trace shows 0 for both.
void Trace(RtpSession* s, int32_t kind, const RtpRxPacket& p) {
  s->Output->Trace(kind, p.Desc, int32_t(s->Queue.size()), int32_t(p.Desc.Header.TimeStamp - s->MediaPosition),
                   int16_t(uint16_t(p.Desc.Header.Sequence - s->Expected)));
}

// Fills n ticks of missing audio; never more than ten seconds at once, so a forged timestamp jump
// cannot make the session emit unbounded silence.
void Conceal(RtpSession* s, int64_t n) {
  // Callers pass raw timestamp differences, so zero or a position already passed is normal and
  // ignored.
  if (n <= 0) return;
  n = std::min<int64_t>(n, int64_t(s->RxClockRate) * 10);
  s->Stats.Underrun++;
  // FrameSize converts ticks to bytes of silence; when it is 0 there is no such conversion, and
  // the gap is reported in ticks instead.
  if (s->FrameSize)
    s->Output->AudioSilence(int32_t(n) * s->FrameSize);
  else
    s->Output->StreamReport(RTP_REPORT_LOST, 0, int32_t(n));
  // Advances only by the ticks emitted after the cap, so after a larger jump the position still
  // lies behind the packet that caused it, until FlushStaging sets it.
  s->MediaPosition += uint32_t(n);
}

// Runs on every delivery but reports only the change. RtpSessionMonitorTick clears Streaming after
// a quiet interval, which lets the next delivery report a start again.
void StreamingStart(RtpSession* s) {
  if (s->Streaming) return;
  s->Streaming = true;
  if (s->MonitorInterval != RTP_INTERVAL_OFF) s->Output->RxState(1);
}

// Whether an interval is on: -1 and RTP_INTERVAL_OFF both mean off.
bool Set(int32_t interval) {
  return interval != -1 && interval != RTP_INTERVAL_OFF;
}

// Keeps only the last queued packet and makes it the new reference for source, sequence and
// position, so the next Deliver sees a delta of 0. With 10, 11 and 90 queued, 90 survives and
// Overrun grows by 2. The queue must not be empty.
void Resync(RtpSession* s) {
  while (s->Queue.size() > 1) {
    s->Queue.pop_front();
    s->Stats.Overrun++;
  }
  const RtpRxPacket& newest = s->Queue.front();
  s->CurrentSsrc = newest.Desc.Header.Ssrc;
  s->Expected = uint16_t(newest.Desc.Header.Sequence);
  s->MediaPosition = newest.Desc.Header.TimeStamp;
  // Set afresh rather than reduced, since the loop above does not subtract the packets it drops.
  s->QueuedBytes = Payload(newest);
  s->OutOfOrder = 0;
  s->Staging.clear();
  s->StagingTimeStamp = -1;
  s->Stats.Resync++;
  Trace(s, RTP_TRACE_RESYNC, newest);
  RtpRxSourceReset(&s->Rtcp, newest.Desc.Header.Ssrc, newest.Desc.Header.Sequence, newest.Desc.Header.TimeStamp);
  s->Output->StreamReport(RTP_REPORT_RESYNC, 0, 0);
}

void FlushStaging(RtpSession* s, uint32_t now) {
  if (s->Staging.empty()) return;
  uint32_t ts = s->Staging.front().Desc.Header.TimeStamp;
  // The position is the start of the media just handed out, not its end. The next packet in order
  // therefore lies one packet duration ahead, which Deliver allows for when it sizes a gap.
  s->MediaPosition = ts;
  s->LastActivityMs = now;
  StreamingStart(s);
  // Projects the pending wall clock onto this timestamp in units of 100 ns: 8000 ticks past the
  // sender report at a clock rate of 8000 add 10000000. A timestamp before the report adds
  // nothing. The report precedes the audio it dates, and -1 keeps it from being repeated.
  if (s->Rtcp.PendingWallClock != -1) {
    int32_t since = int32_t(ts - s->Rtcp.SrRtpTimeStamp);
    int64_t wall = s->Rtcp.PendingWallClock + int64_t(since > 0 ? since : 0) * 10000000 / s->RxClockRate;
    s->Output->StreamReport(RTP_REPORT_WALL_CLOCK, wall, 0);
    s->Rtcp.PendingWallClock = -1;
  }
  for (const RtpRxPacket& p : s->Staging) s->Output->AudioData(p);
  s->Staging.clear();
  s->StagingTimeStamp = -1;
}

// RxEventStart keeps its value on purpose: DeliverEvent uses it to recognise repeated end packets
// of the event just finished.
void EndRxEvent(RtpSession* s) {
  s->Output->PbxEvent(RTP_EVENT_END, s->RxEventCode, s->RxEventVolume);
  s->RxEventCode = -1;
  s->RxEventDuration = 0;
}

// Plays one media packet, or stages it until its frame is complete. While a telephone event runs,
// media less than LateMedia ticks ahead of the position is dropped. Media further ahead means the
// end of the event was missed: the time up to it is concealed and the event ended, and this packet
// itself is not played.
void DeliverMedia(RtpSession* s, RtpRxPacket&& p, uint32_t now) {
  uint32_t ts = p.Desc.Header.TimeStamp;
  if (s->RxEventCode != -1) {
    int32_t ahead = int32_t(ts - s->MediaPosition);
    if (ahead < s->LateMedia) return;
    Conceal(s, ahead);
    EndRxEvent(s);
    return;
  }
  if (int32_t(ts - s->MediaPosition) < 0) return;
  if (s->Flags & RTP_FLAG_DECODER_MULTIFRAME) {
    // With nothing staged, a packet at the current position belongs to a frame already flushed, or
    // to the one a Resync landed in, whose beginning may be missing.
    if (ts == s->MediaPosition && s->StagingTimeStamp == -1) return;
    // A new timestamp closes the staged frame even when the packet with its marker was lost.
    if (s->StagingTimeStamp != -1 && int64_t(ts) != s->StagingTimeStamp) FlushStaging(s, now);
    bool marker = p.Desc.Header.Flags & RTP_HEADER_FLAG_MARKER;
    s->StagingTimeStamp = ts;
    s->Staging.push_back(std::move(p));
    if (marker) FlushStaging(s, now);
    return;
  }
  // A single packet also goes through Staging, so position, activity time and wall clock are
  // handled in one place.
  s->Staging.push_back(std::move(p));
  FlushStaging(s, now);
}

// Follows a telephone event by its start timestamp, which its packets share. The first packet
// begins it, later ones extend it or change the volume, and one with the end bit finishes it.
void DeliverEvent(RtpSession* s, const RtpRxPacket& p, uint32_t now) {
  const RtpPacketDesc& d = p.Desc;
  uint32_t ts = d.Header.TimeStamp;
  s->LastActivityMs = now;
  StreamingStart(s);
  // The timestamp test stops the repeated end packets from starting the event again: after the
  // first, RxEventCode is -1 but ts still equals RxEventStart, so they return below. A different
  // code with a new timestamp ends the running event first.
  if ((s->RxEventCode == -1 || s->RxEventCode != d.EventCode) && ts != s->RxEventStart) {
    if (s->RxEventCode != -1) {
      Conceal(s, int32_t(ts - s->MediaPosition));
      EndRxEvent(s);
    }
    s->RxEventCode = d.EventCode;
    s->RxEventStart = ts;
    s->RxEventVolume = d.EventVolume;
    s->RxEventDuration = 0;
    s->Output->PbxEvent(RTP_EVENT_BEGIN, s->RxEventCode, s->RxEventVolume);
  }
  if (s->RxEventCode == -1) return;
  // Fills up to the duration the previous packet reported, so silence trails the event by one
  // packet. For a start at 8000 with durations 160 and 320, the first packet fills to 8000 and the
  // second to 8160.
  Conceal(s, int32_t(s->RxEventStart + s->RxEventDuration - s->MediaPosition));
  s->RxEventDuration = d.EventDuration;
  if (!d.EventEnd) {
    if (d.EventVolume != s->RxEventVolume) {
      s->RxEventVolume = d.EventVolume;
      s->Output->PbxEvent(RTP_EVENT_CONTINUED, s->RxEventCode, s->RxEventVolume);
    }
    return;
  }
  EndRxEvent(s);
}

// The head packet: 1 to go on draining, 0 to wait for more packets.
int Deliver(RtpSession* s, uint32_t now) {
  RtpRxPacket& head = s->Queue.front();
  // Signed distance across the wrap: head 1 with 65535 expected gives 2, meaning two packets are
  // missing.
  int32_t delta = int16_t(uint16_t(head.Desc.Header.Sequence - s->Expected));
  if (delta == 0) {
    s->Expected++;
    s->OutOfOrder = 0;
  } else {
    // Counts visits without an in-order packet, including those that only wait. Past MaxMisorder
    // the stream is taken to have moved, and the session starts over from the last queued packet.
    if (++s->OutOfOrder > s->MaxMisorder) {
      Resync(s);
      return 1;
    }
    if (delta < 0) {
      Trace(s, RTP_TRACE_OUT_SEQUENCE, head);
      // A little behind means late, far behind means the sender's numbering restarted. With 100
      // expected and MaxMisorder 50, packet 60 is dropped while packet 40 causes a Resync.
      if (delta > -s->MaxMisorder) {
        s->Stats.Overrun++;
        s->QueuedBytes -= Payload(head);
        s->Queue.pop_front();
      } else {
        Resync(s);
      }
      return 1;
    }
    if (delta >= s->MaxMisorder) {
      Trace(s, RTP_TRACE_OUT_SEQUENCE, head);
      Resync(s);
      return 1;
    }
    // With MaxGap 1, a single missing packet is waited for while only the head is queued. A second
    // queued packet, or a gap of two, ends the wait.
    if (delta <= s->MaxGap && int32_t(s->Queue.size()) <= s->MaxGap) return 0;
    Trace(s, RTP_TRACE_OUT_SEQUENCE, head);
    // The excess over one packet, at most the duration of the packets missing.
    int64_t excess = int64_t(int32_t(head.Desc.Header.TimeStamp - s->MediaPosition)) - s->TicksPerPacket;
    // With 160 ticks per packet, position 1000 and two packets missing, the head at 1480 gives an
    // excess of 320 and all of it is filled. If one packet is missing and the timestamp jumps by
    // 1600, the excess of 1440 is cut to 160.
    Conceal(s, std::min<int64_t>(excess, int64_t(delta) * s->TicksPerPacket));
    // Packets of the staged frame may be among the missing ones, so the incomplete frame is
    // discarded.
    s->Staging.clear();
    s->StagingTimeStamp = -1;
    s->Stats.Lost += uint32_t(delta);
    s->Expected = uint16_t(head.Desc.Header.Sequence + 1);
  }
  // Moved out before pop_front, because head refers into the queue and dies with its element.
  RtpRxPacket p = std::move(head);
  s->Queue.pop_front();
  s->QueuedBytes -= Payload(p);
  RtpRxUpdateStats(&s->Rtcp, p.Desc.Header.Sequence, p.Desc.Header.TimeStamp, p.Desc.ArrivalMs, s->RxClockRate);
  if (p.Desc.Header.PayloadType == s->RxPayloadTypes[0])
    DeliverMedia(s, std::move(p), now);
  else if (p.Desc.Header.PayloadType == s->RxPayloadTypes[1])
    DeliverEvent(s, p, now);
  return 1;
}

// Packet duration in RTP clock ticks, which can differ from samples: 320 samples at 16000 with a
// clock of 8000 give 160. The result is 0 without a frame rate.
int32_t TxPacketDuration(const RtpSession* s) {
  return s->TxFrameRate ? int32_t(int64_t(s->TxClockRate) * s->TxPacketSamples / s->TxFrameRate) : 0;
}

// Carries the division remainder so rounding does not add up to drift. With clock 8000, frame rate
// 11025 and 256 samples, the first step is 185 with remainder 8375, the second 186.
void AdvanceTimeStamp(RtpSession* s) {
  if (!s->TxFrameRate) return;
  uint64_t v = uint64_t(s->TxClockRate) * uint64_t(s->TxPacketSamples) + s->TimeRemainder;
  s->Next.TimeStamp += uint32_t(v / uint64_t(s->TxFrameRate));
  s->TimeRemainder = v % uint64_t(s->TxFrameRate);
}

// Writes header and payload, protects and sends; the sequence advances.
void SendPacket(RtpSession* s, const RtpHeaderInfo& h, const uint8_t* payload, int32_t n, bool audio,
                int64_t nowClock) {
  uint8_t buffer[kBufferRoom];
  // Leaves 32 bytes behind the payload for protection, so the longest payload is 1556 bytes. A
  // payload out of range is not sent and uses no sequence number.
  if (n < 0 || n > kBufferRoom - 12 - 32) return;
  RtpHeaderInfo header = h;
  header.HeaderLength = 12;
  RtpHeaderWrite(buffer, &header);
  memcpy(buffer + 12, payload, size_t(n));
  // Swaps the copy, leaving the caller's data alone, and does so before Protect, which must see
  // the payload as it goes out. Event payloads are already big-endian and come with audio false.
  if (audio && s->TxSampleBytes) SwapInPlace(buffer + 12, n, s->TxSampleBytes);
  int32_t length = 12 + n;
  // The result replaces the length; 0 or less skips the send, while the counts and sequence number
  // still move on.
  if (s->TxRtp.Protect) length = s->TxRtp.Protect(&s->TxRtp, buffer, length, kBufferRoom, &header);
  if (length > 0) s->Output->RtpSend(buffer, length);
  // Counts with the stream's current timestamp, not the header's, because event packets carry the
  // time their event started.
  RtpTxCount(&s->Rtcp, header.Sequence, s->Next.TimeStamp, n, nowClock);
  s->Next.Sequence = (s->Next.Sequence + 1) & 0xFFFF;
  // The first packet triggers a report at once. The flag is set before the call, and
  // RtpSessionStart clears it.
  if (s->RtcpInterval > 0 && !(s->Rtcp.Flags & 2)) {
    s->Rtcp.Flags |= 2;
    RtcpSendReport(s, nowClock);
  }
}

void SendEvent(RtpSession* s, int64_t nowClock) {
  int32_t packet = TxPacketDuration(s);
  RtpHeaderInfo h = s->Next;
  h.PayloadType = s->TxPayloadTypes[1];
  h.Flags = s->EventHeaderFlags;
  // Yields the same start time for each packet of an event, although Next moves on. With 160 ticks
  // per packet and a start at T, the second packet has Next at T + 160 and duration 320, so T +
  // 160 + 160 - 320 = T. EventRepeat offsets the advance during the repeated end packets, whose
  // duration stands still.
  h.TimeStamp = s->Next.TimeStamp + uint32_t(packet * (1 - s->EventRepeat) - s->EventDuration);
  s->EventHeaderFlags &= ~RTP_HEADER_FLAG_MARKER;
  uint8_t payload[4] = {uint8_t(s->EventCode), uint8_t(s->EventEnd << 7 | (s->EventVolume & 0x3F))};
  RtpStore16(payload + 2, uint32_t(s->EventDuration));
  SendPacket(s, h, payload, 4, false, nowClock);
  // The end packet goes out three times, one per audio slot, so the loss of one does not hide the
  // end. After the third, 255 marks that no event is active.
  if (s->EventEnd) {
    if (++s->EventRepeat >= 3) {
      s->EventCode = 255;
      s->EventDuration = 0;
      s->EventHeaderFlags = 0;
    }
    return;
  }
  // The duration field has 16 bits, so a long event continues as a new segment. At 160 ticks per
  // packet, 65440 + 160 would not fit; the duration restarts at 160, and the timestamp formula
  // then gives the next packet's own time as the start.
  if (s->EventDuration + packet >= 65536) {
    s->EventDuration = packet + s->EventOffset;
    s->EventHeaderFlags |= RTP_HEADER_FLAG_MARKER;
  } else {
    s->EventDuration += packet;
  }
}

// One call is one time slot, and events advance only through these calls. The timestamp moves once
// per slot however many packets it sends, while the sequence moves with each packet.
void SendAudioPacket(RtpSession* s, const uint8_t* data, int32_t n, int64_t nowClock) {
  // Read before SendEvent, which resets EventCode with the third end packet; that slot still
  // counts as an event slot.
  bool event = s->EventCode != 255;
  if (event) SendEvent(s, nowClock);
  if (!(event && (s->Flags & RTP_FLAG_ENCODER_EXCLUSIVE_EVENTS))) {
    RtpHeaderInfo h = s->Next;
    h.PayloadType = s->TxPayloadTypes[0];
    h.Flags = 0;
    SendPacket(s, h, data, n, true, nowClock);
    s->PacketsSent++;
  }
  AdvanceTimeStamp(s);
}

// Wipes SSRC, sequence and timestamp too, so a caller starting a source sets what it needs
// afterwards.
void ResetNext(RtpSession* s, int32_t payloadType) {
  s->Next = RtpHeaderInfo{};
  s->Next.Version = 2;
  s->Next.PayloadType = payloadType;
  s->Next.ExtProfile = -1;
}

}  // namespace

RtpSession::RtpSession() {
  SrtpContextInit(&TxRtp);
  SrtpContextInit(&RxRtp);
  SrtpContextInit(&TxRtcp);
  SrtpContextInit(&RxRtcp);
}

RtpSession::~RtpSession() {
  SrtpContextClear(&TxRtp);
  SrtpContextClear(&RxRtp);
  SrtpContextClear(&TxRtcp);
  SrtpContextClear(&RxRtcp);
}

// Takes the encoder record first, because the decoder part adds to its flags and compares with its
// statistics interval. It stops at the first error with earlier fields already stored, so a
// session whose result is not 0 is only partly configured.
int32_t RtpSessionConfigure(RtpSession* s, const RtpEncoderConfig* e, const RtpDecoderConfig* d, const void* sendKey,
                            int32_t sendKeyLength, const void* recvKey, int32_t recvKeyLength) {
  s->Flags = 0;
  s->StatsInterval = RTP_INTERVAL_OFF;
  if (e && Set(e->StatsInterval)) s->StatsInterval = e->StatsInterval;
  if (e) {
    // Without a media payload type the record still supplies the RTCP settings and the RTCP key
    // below.
    if (e->PayloadTypes[0] != -1) {
      if (e->ClockRate == 0) return RTP_ERROR_CLOCK;
      s->Flags = e->Flags;
      s->TxPayloadTypes[0] = e->PayloadTypes[0];
      s->TxPayloadTypes[1] = e->PayloadTypes[1];
      s->TxClockRate = e->ClockRate;
      s->TxFrameRate = e->FrameRate;
      s->TxSampleBytes = SwapBytesOf(e->EndianFormat);
      // Bypass takes timestamps from the relayed packets, so it needs neither frame rate nor
      // packet size.
      if (!(s->Flags & RTP_FLAG_BYPASS)) {
        if (e->FrameRate == 0) return RTP_ERROR_CLOCK;
        if (e->PacketSamples == 0) return RTP_ERROR_PACKET_SAMPLES;
        s->PacketAlign = e->PacketAlign;
        s->TxPacketSamples = e->PacketSamples;
      }
      s->Rtcp.EncoderClockRate = e->ClockRate;
    }
    s->Rtcp.SendTypes = e->RtcpSendTypes;
    s->RtcpInterval = e->RtcpInterval;
    if (e->CryptoSuite != -1) {
      int32_t r = 0;
      if (e->PayloadTypes[0] != -1) {
        r = SrtpContextKeyRtp(&s->TxRtp, e->CryptoSuite, sendKey, sendKeyLength);
        if (r) return r;
        if (s->Flags & RTP_FLAG_ENCODER_NOTIFY_ROC) s->TxRtp.Flags |= SRTP_FLAG_NOTIFY;
      }
      r = SrtpContextKeyRtcp(&s->TxRtcp, e->CryptoSuite, sendKey, sendKeyLength);
      if (r) return r;
    }
  }
  if (d) {
    if (d->ClockRate == 0) return RTP_ERROR_CLOCK;
    if (d->PayloadTypes[0] == -1) return RTP_ERROR_NO_PAYLOAD_TYPE;
    s->Flags |= d->Flags;
    s->RxClockRate = d->ClockRate;
    s->FrameSize = d->FrameSize;
    s->RxFrameRate = d->FrameRate;
    s->BufferSizeMax = d->BufferSizeMax;
    s->RxPayloadTypes[0] = d->PayloadTypes[0];
    s->RxPayloadTypes[1] = d->PayloadTypes[1];
    s->RxSampleBytes = SwapBytesOf(d->EndianFormat);
    if (!(s->Flags & RTP_FLAG_BYPASS)) {
      if (d->FrameRate == 0) return RTP_ERROR_CLOCK;
      if (d->PacketSamples == 0) return RTP_ERROR_PACKET_SAMPLES;
      // The unit for sizing gaps in Deliver: 320 samples at frame rate 16000 and clock 8000 give
      // 160. A result of 0 is refused, as gaps could not be measured with it.
      s->TicksPerPacket = int32_t(int64_t(d->PacketSamples) * d->ClockRate / d->FrameRate);
      if (s->TicksPerPacket == 0) return RTP_ERROR_CLOCK;
    }
    if (d->StatsInterval != -1 && d->StatsInterval < s->StatsInterval) s->StatsInterval = d->StatsInterval;
    s->MonitorInterval = Set(d->MonitorInterval) ? d->MonitorInterval : RTP_INTERVAL_OFF;
    s->LongTermGlitch = Set(d->LongTermGlitch) ? d->LongTermGlitch : RTP_INTERVAL_OFF;
    s->Rtcp.ReportTypes = d->RtcpReportTypes;
    if (d->CryptoSuite != -1) {
      int32_t r = SrtpContextKeyRtp(&s->RxRtp, d->CryptoSuite, recvKey, recvKeyLength);
      if (r) return r;
      if (d->Ssrc != 0) SrtpContextPreset(&s->RxRtp, d->Ssrc, d->Roc);
      // With SRTP the byte swap is left to the context, limited by the media payload type set
      // next. RtpRxParsePacket swaps only when there is no Unprotect.
      s->RxRtp.Decode = DecodeKernelOf(s->RxSampleBytes);
      s->RxRtp.DecodePayloadType = s->RxPayloadTypes[0];
      r = SrtpContextKeyRtcp(&s->RxRtcp, d->CryptoSuite, recvKey, recvKeyLength);
      if (r) return r;
    }
  }
  return 0;
}

// Resets the state of a run and keeps the configuration. Activity counts from nowMs, so a stream
// that never begins can still reach the long silence limit.
void RtpSessionStart(RtpSession* s, uint32_t nowMs) {
  s->StatsClockMs = nowMs;
  s->LastActivityMs = nowMs;
  // A 64-bit -1 equals no 32-bit SSRC, so the first relayed packet is taken as a new source.
  // CurrentSsrc below works the same way for receiving.
  s->BypassSsrc = -1;
  s->Rtcp.Flags = 0;
  s->Rtcp.Received = s->Rtcp.ReceivedAtReport = s->Rtcp.ExpectedAtReport = s->Rtcp.Jitter16 = 0;
  s->Rtcp.DelaySumUs = 0;
  s->Rtcp.DelayCount = 0;
  ResetNext(s, -1);
  s->EventCode = 255;
  s->PacketsSent = 0;
  s->Started = false;
  s->TimeRemainder = 0;
  s->AlignBuffer.clear();
  s->Stats = {};
  s->Streaming = false;
  s->RxEventCode = -1;
  s->RxEventDuration = 0;
  s->CurrentSsrc = -1;
  s->Queue.clear();
  s->Staging.clear();
  s->StagingTimeStamp = -1;
  s->QueuedBytes = 0;
}

uint32_t RtpRandom32() {
  KER_T_UUID uuid{};
  uint8_t bytes[16] = {};
  if (KerUuidCreate(&uuid)) KerUuidToBytes(&uuid, bytes);
  uint8_t digest[16] = {};
  unsigned length = 0;
  EVP_MD_CTX* md5 = ApiNetOpenSslDigestNew(HASH_TYPE_MD5);
  ApiNetOpenSslDigestUpdate(md5, bytes, sizeof bytes);
  ApiNetOpenSslDigestFinal(md5, digest, &length);
  return RtpLoad32(digest) ^ RtpLoad32(digest + 4) ^ RtpLoad32(digest + 8) ^ RtpLoad32(digest + 12);
}

// Finds one timer period that serves the configured intervals, as their greatest common divisor in
// steps of 300 ms. For 3000 and 5000 the steps are 10 and 16, the divisor is 2 and the period 600
// ms. If the intervals that are on all lie below 300, the period is 300.
int32_t RtpMonitorPeriod(int32_t monitorInterval, int32_t statsInterval, int32_t longTermGlitch) {
  int32_t g = -1;
  for (int32_t v : {monitorInterval, statsInterval, longTermGlitch}) {
    if (!Set(v)) continue;
    g = g == -1 ? v / 300 : std::gcd(g, v / 300);
  }
  if (g == -1) return 0;
  return g == 0 ? 300 : g * 300;
}

// Does nothing once a source exists. The starting sequence and timestamp come from the same draw:
// SSRC 0x12345678 gives 0x032D and 0xB89EFCD2. The SRTP and RTCP states have to learn the source
// before its first packet.
void RtpTxNewSource(RtpSession* s) {
  if (s->Started) return;
  s->Started = true;
  ResetNext(s, s->TxPayloadTypes[0]);
  uint32_t ssrc = RtpRandom32();
  s->Next.Ssrc = ssrc;
  s->Next.Sequence = int32_t((ssrc ^ 0x5555) & 0xFFFF);
  s->Next.TimeStamp = ssrc ^ 0xAAAAAAAAu;
  SrtpContextSetSource(&s->TxRtp, ssrc, 0, s->Next.Sequence);
  RtpTxRestart(&s->Rtcp, ssrc, s->Next.Sequence, s->Next.TimeStamp);
  SrtcpContextSetSource(&s->TxRtcp, ssrc);
}

int32_t RtpTxAudio(RtpSession* s, const uint8_t* data, int32_t length, int64_t nowClock) {
  if (!s->Started) RtpTxNewSource(s);
  int32_t before = int32_t(s->Rtcp.PacketCount);
  if (s->PacketAlign <= 0) {
    SendAudioPacket(s, data, length, nowClock);
  } else {
    // Bytes short of a packet wait for the next call. With PacketAlign 160 and calls of 200 bytes,
    // the first sends one packet and keeps 40, the second sends one and keeps 80.
    s->AlignBuffer.insert(s->AlignBuffer.end(), data, data + length);
    size_t at = 0;
    for (; s->AlignBuffer.size() - at >= size_t(s->PacketAlign); at += size_t(s->PacketAlign))
      SendAudioPacket(s, s->AlignBuffer.data() + at, s->PacketAlign, nowClock);
    // Erased once after the loop, since the sends read directly from this buffer.
    s->AlignBuffer.erase(s->AlignBuffer.begin(), s->AlignBuffer.begin() + ptrdiff_t(at));
  }
  return int32_t(s->Rtcp.PacketCount) - before;
}

void RtpTxBypass(RtpSession* s, const RtpPacketDesc& desc, const uint8_t* payload, int32_t length,
                 int64_t nowClock) {
  // A new relayed source gets an SSRC of the session's own. Setting Started keeps a later
  // RtpTxAudio from drawing another.
  if (int64_t(desc.Header.Ssrc) != s->BypassSsrc) {
    s->BypassSsrc = desc.Header.Ssrc;
    s->Started = true;
    ResetNext(s, s->TxPayloadTypes[0]);
    uint32_t ssrc = RtpRandom32();
    s->Next.Ssrc = ssrc;
    SrtpContextSetSource(&s->TxRtp, ssrc, 0, desc.Header.Sequence);
    RtpTxRestart(&s->Rtcp, ssrc, desc.Header.Sequence, desc.Header.TimeStamp);
    SrtcpContextSetSource(&s->TxRtcp, ssrc);
  }
  RtpHeaderInfo h = s->Next;
  h.PayloadType = s->TxPayloadTypes[0];
  h.Sequence = desc.Header.Sequence & 0xFFFF;
  h.TimeStamp = desc.Header.TimeStamp;
  // Padding and extension flags are left out, because the header written here has neither.
  h.Flags = desc.Header.Flags & (RTP_HEADER_FLAG_MARKER | RTP_HEADER_FLAG_NOT_AUDIO);
  // Stored before sending, because SendPacket counts with Next.TimeStamp and steps Next.Sequence.
  s->Next.Sequence = h.Sequence;
  s->Next.TimeStamp = h.TimeStamp;
  SendPacket(s, h, payload, length, !(h.Flags & RTP_HEADER_FLAG_NOT_AUDIO), nowClock);
  s->PacketsSent++;
}

void RtpSessionSendStats(RtpSession* s, uint32_t nowMs) {
  s->Stats.Delay = s->Rtcp.DelayCount ? uint32_t(s->Rtcp.DelaySumUs / s->Rtcp.DelayCount) : 0;
  s->Output->Statistics(s->PacketsSent, s->Stats);
  s->PacketsSent = 0;
  s->Stats = {};
  s->Rtcp.DelaySumUs = 0;
  s->Rtcp.DelayCount = 0;
  s->StatsClockMs = nowMs;
}

void RtpSessionMonitorTick(RtpSession* s, uint32_t nowMs) {
  // The signed difference stays right when the millisecond clock wraps. The return below leaves
  // the streaming and statistics checks to the next tick.
  if (s->LongTermGlitch != RTP_INTERVAL_OFF && int32_t(nowMs - s->LastActivityMs) >= s->LongTermGlitch) {
    s->LongTermGlitch = RTP_INTERVAL_OFF;  // reported once per open
    s->Output->RunError(15);
    return;
  }
  if (s->MonitorInterval != RTP_INTERVAL_OFF && int32_t(nowMs - s->LastActivityMs) >= s->MonitorInterval &&
      s->Streaming) {
    s->Streaming = false;
    s->Output->RxState(0);
  }
  if (s->StatsInterval != RTP_INTERVAL_OFF && int32_t(nowMs - s->StatsClockMs) >= s->StatsInterval)
    RtpSessionSendStats(s, nowMs);
}

// Only prepares the event; its first packet leaves with the next audio slot. The duration starts
// at one packet plus the offset, which moves the start time back: 100 ms at clock 8000 is 800
// ticks. Without an event payload type nothing happens.
void RtpTxEventBegin(RtpSession* s, int32_t code, int32_t volume, int32_t offsetMs) {
  if (s->TxPayloadTypes[1] == -1) return;
  int32_t offset = offsetMs > 0 ? int32_t(int64_t(offsetMs) * s->TxClockRate / 1000) : 0;
  s->EventHeaderFlags |= RTP_HEADER_FLAG_MARKER | RTP_HEADER_FLAG_NOT_AUDIO;
  s->EventEnd = 0;
  s->EventCode = code & 0xFF;
  s->EventVolume = volume;
  s->EventRepeat = 0;
  s->EventOffset = 0;
  s->EventDuration = offset + TxPacketDuration(s);
}

// Sends nothing itself; SendEvent transmits the end packets in the following audio slots.
void RtpTxEventEnd(RtpSession* s) {
  s->EventHeaderFlags &= ~RTP_HEADER_FLAG_MARKER;
  s->EventEnd = 1;
}

void RtcpRequest(RtpSession* s, const std::vector<RtcpZ4os>& z4os, const std::vector<RtcpFeedback>& feedback,
                 int64_t nowClock) {
  auto hold = [s](auto* list, const auto& request) {
    if (s->HeldZ4os.size() + s->HeldFeedback.size() >= 8) {
      // The oldest unsent request goes; Z4OS requests are the older kind when both wait.
      if (!s->HeldZ4os.empty())
        s->HeldZ4os.erase(s->HeldZ4os.begin());
      else
        s->HeldFeedback.erase(s->HeldFeedback.begin());
    }
    list->push_back(request);
  };
  for (const RtcpZ4os& z : z4os) hold(&s->HeldZ4os, z);
  for (const RtcpFeedback& f : feedback) hold(&s->HeldFeedback, f);
  // Without a positive RtcpInterval the requests stay held until RtcpSendReport is called some
  // other way.
  if (s->RtcpInterval > 0) RtcpSendReport(s, nowClock);
}

int32_t RtcpTimerTick(RtpSession* s, int64_t nowClock, int64_t microseconds) {
  RtcpSendReport(s, nowClock);
  return RtcpRandomPeriod(microseconds, s->RtcpInterval);
}

void RtcpSendReport(RtpSession* s, int64_t nowClock) {
  std::vector<uint8_t> report;
  RtcpBuildReport(&s->Rtcp, nowClock, s->HeldZ4os, s->HeldFeedback, &report);
  // Cleared whether or not a report results, so a request is offered to one report only.
  s->HeldZ4os.clear();
  s->HeldFeedback.clear();
  if (report.empty()) return;
  int32_t length = int32_t(report.size());
  // Makes room for the SRTCP index word and the tag. The true size was saved in length beforehand,
  // as the vector now includes that spare room.
  report.resize(report.size() + 4 + SRTP_TAG_MAX);
  if (s->TxRtcp.Protect) length = s->TxRtcp.Protect(&s->TxRtcp, report.data(), length, int32_t(report.size()), nullptr);
  if (length > 0) s->Output->RtcpSend(report.data(), length);
}

int RtpRxParsePacket(RtpSession* s, uint8_t* data, int32_t length, uint32_t nowMs, int64_t nowClock,
                     RtpRxPacket* packet) {
  auto drop = [s] {
    s->Stats.Error++;
    return 0;
  };
  if (length <= 11) return drop();
  RtpHeaderInfo h;
  int32_t headerLength = RtpHeaderParse(data, length, &h);
  // Handed over before Unprotect, because RTCP has its own SRTP context.
  if (headerLength == RTP_PARSE_RTCP) {
    RtcpReceive(s, data, length, nowClock);
    return 2;
  }
  if (headerLength < 0) return drop();
  if (s->RxRtp.Unprotect) {
    if (s->RxRtp.Unprotect(&s->RxRtp, data, &length, &h) < 0) return drop();
    // The padding count is the last byte of the encrypted part, so it is readable only now and
    // replaces the value parsed earlier. It may not exceed what follows the header.
    if (h.Flags & RTP_HEADER_FLAG_PADDING) {
      h.PaddingLength = data[length - 1];
      if (h.PaddingLength > length - headerLength) return drop();
    }
  } else if (h.PayloadType == s->RxPayloadTypes[0] && s->RxSampleBytes) {
    SwapInPlace(data + headerLength, length - headerLength - h.PaddingLength, s->RxSampleBytes);
  }
  RtpPacketDesc& d = packet->Desc;
  // Clears the event fields, which stay 0 for packets of other types.
  memset(&d, 0, sizeof d);
  d.Header = h;
  int32_t begin = headerLength, end = length - h.PaddingLength;
  if (h.PayloadType == s->RxPayloadTypes[1]) {
    if (end - begin < 4) return drop();
    const uint8_t* e = data + begin;
    d.EventCode = e[0];
    d.EventEnd = e[1] >> 7;
    d.EventVolume = uint8_t((e[1] & 0x3F) == 0 ? 10 : e[1] & 0x3F);
    d.EventDuration = RtpLoad16(e + 2);
    begin += 4;
  } else {
    // The four skipped bytes can put begin past end, so the next check rejects negative sizes as
    // well as empty ones.
    if (h.PayloadType == 14) begin += 4;
    if (end - begin <= 0) return drop();
    // Trims a trailing partial frame and keeps the rest: with FrameSize 4, 162 bytes become 160.
    // This counts as an error, yet the packet is accepted.
    if (s->FrameSize > 1 && (end - begin) % s->FrameSize) {
      end -= (end - begin) % s->FrameSize;
      s->Stats.Error++;
    }
  }
  d.PayloadLength = end - begin;
  d.ArrivalMs = nowMs;
  packet->Payload.assign(data + begin, data + end);
  return 1;
}

void RtpRxInsert(RtpSession* s, RtpRxPacket packet) {
  s->Stats.Process++;
  // Taken before the move, which empties the payload.
  int32_t bytes = Payload(packet);
  uint32_t ssrc = packet.Desc.Header.Ssrc;
  if (s->Flags & RTP_FLAG_BYPASS) {
    if (int64_t(ssrc) != s->CurrentSsrc) {
      s->CurrentSsrc = ssrc;
      RtpRxSourceReset(&s->Rtcp, ssrc, packet.Desc.Header.Sequence, packet.Desc.Header.TimeStamp);
      s->Stats.Resync++;
    }
    s->Queue.push_back(std::move(packet));
    s->QueuedBytes += bytes;
    // Bypass keeps arrival order and makes room by dropping the oldest packet instead of
    // resynchronising.
    if (s->BufferSizeMax > 0 && s->QueuedBytes >= s->BufferSizeMax) {
      s->QueuedBytes -= Payload(s->Queue.front());
      s->Queue.pop_front();
      s->Stats.Overrun++;
    }
    return;
  }
  if (int64_t(ssrc) != s->CurrentSsrc) {
    // Appended at the end because Resync keeps the last packet, here the first one of the new
    // source.
    s->Queue.push_back(std::move(packet));
    s->QueuedBytes += bytes;
    Resync(s);
    return;
  }
  uint16_t seq = uint16_t(packet.Desc.Header.Sequence);
  auto at = s->Queue.begin();
  while (at != s->Queue.end() && SerialLess(uint16_t(at->Desc.Header.Sequence), seq)) ++at;
  // The walk stopped at the first packet not older than this one, so a duplicate can only be here;
  // it is dropped and counted as an overrun.
  if (at != s->Queue.end() && uint16_t(at->Desc.Header.Sequence) == seq) {
    s->Stats.Overrun++;
    return;
  }
  auto inserted = s->Queue.insert(at, std::move(packet));
  s->QueuedBytes += bytes;
  if (s->BufferSizeMax > 0 && s->QueuedBytes >= s->BufferSizeMax) {
    // Traced first, because Resync may remove this very packet if a later one is queued.
    Trace(s, RTP_TRACE_OVERFLOW, *inserted);
    Resync(s);
  }
}

// Runs while there are packets and the audio side has credit. Outside bypass, Deliver removes the
// head or resynchronises to a packet that is then in order, so the loop ends; a return of 0 leaves
// the head queued for the next call.
void RtpRxDrain(RtpSession* s, uint32_t nowMs) {
  if (s->Flags & RTP_FLAG_BYPASS) {
    while (!s->Queue.empty() && s->Output->AudioHasCredit()) {
      RtpRxPacket p = std::move(s->Queue.front());
      s->Queue.pop_front();
      s->QueuedBytes -= Payload(p);
      RtpRxUpdateStats(&s->Rtcp, p.Desc.Header.Sequence, p.Desc.Header.TimeStamp, p.Desc.ArrivalMs, s->RxClockRate);
      s->MediaPosition = p.Desc.Header.TimeStamp;
      s->Output->AudioData(p);
    }
    return;
  }
  while (!s->Queue.empty() && s->Output->AudioHasCredit())
    if (!Deliver(s, nowMs)) break;
}

// Serves both the RTCP path and RTCP packets found on the RTP path. A packet failing Unprotect is
// dropped without counting in Stats.Error, and Output hears only of parses that yielded something.
void RtcpReceive(RtpSession* s, uint8_t* data, int32_t length, int64_t nowClock) {
  if (s->RxRtcp.Unprotect && s->RxRtcp.Unprotect(&s->RxRtcp, data, &length, nullptr) < 0) return;
  RtcpParsed parsed;
  if (RtcpParse(&s->Rtcp, data, length, nowClock, &parsed) && !parsed.Empty()) s->Output->Rtcp(parsed);
}
