/*
 * Exercises RTP sessions on byte buffers in memory and checks what they send, deliver and count. A
 * session reports through its Output pointer, which here leads to a Recorder: callbacks become log
 * lines, and outgoing RTP and RTCP packets are kept as bytes. Receiver and Sender pair a recorder
 * with a configured, started session. Receive tests parse a packet, insert it and usually drain,
 * then compare the log and the Stats counters; send tests push audio and read back the captured
 * packets. Clock times are passed as arguments, so timing is under the test's control.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/media/rtp/RtpSession.h"

namespace {

// Records what the session hands out, as one line per item.
struct Recorder : RtpSessionOutput {
  // One shared log keeps the order between callbacks of different kinds, so a test can tell
  // silence before a packet from silence after it.
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  std::vector<RtcpParsed> reports;
  void RtpSend(const uint8_t* p, int32_t n) override { rtp.emplace_back(p, p + n); }
  void RtcpSend(const uint8_t* p, int32_t n) override { rtcp.emplace_back(p, p + n); }
  void AudioData(const RtpRxPacket& p) override { log.push_back("audio " + std::to_string(p.Desc.Header.Sequence)); }
  void AudioSilence(int32_t bytes) override { log.push_back("silence " + std::to_string(bytes)); }
  void StreamReport(int32_t event, int64_t, int32_t samples) override {
    // The event value is used directly as the index, so the order of names must follow the
    // constants and a new event needs an entry here. PbxEvent relies on the same arrangement.
    static const char* names[] = {"wallclock", "resync", "lost"};
    log.push_back(std::string(names[event]) + (event == RTP_REPORT_LOST ? " " + std::to_string(samples) : ""));
  }
  void PbxEvent(int32_t appearance, int32_t code, int32_t volume) override {
    static const char* names[] = {"begin", "end", "continued"};
    log.push_back(std::string(names[appearance]) + " " + std::to_string(code) + "/" + std::to_string(volume));
  }
  void Rtcp(const RtcpParsed& parsed) override { reports.push_back(parsed); }
  void RxState(int32_t streaming) override { log.push_back("streaming " + std::to_string(streaming)); }
  void Statistics(uint32_t tx, const RtpRxStats& rx) override {
    log.push_back("stats tx " + std::to_string(tx) + " rx " + std::to_string(rx.Process));
  }
  void RunError(int32_t id) override { log.push_back("run error " + std::to_string(id)); }
};

RtpDecoderConfig Decoder(int32_t frameSize = 1, int32_t flags = 0) {
  RtpDecoderConfig d{};
  d.Flags = flags;
  // Slot 0 is the audio payload type and slot 1 the telephone event type, which the event tests
  // put in their headers.
  d.PayloadTypes[0] = 0;
  d.PayloadTypes[1] = 101;
  d.EndianFormat = -1;
  d.ClockRate = 8000;
  d.FrameRate = 8000;
  d.FrameSize = frameSize;
  // 160 samples at 8000 Hz are 20 ms. With one byte per frame that is also a 160-byte packet,
  // which is why one lost packet shows up as "silence 160".
  d.PacketSamples = 160;
  d.BufferSizeMax = 100000;
  // With -1 the periodic work is off, so the packet tests see only log lines caused by packets.
  // The monitor test sets real intervals.
  d.MonitorInterval = d.StatsInterval = d.LongTermGlitch = -1;
  d.RtcpReportTypes = RTCP_TYPE_SR | RTCP_TYPE_RR | RTCP_TYPE_SDES | RTCP_TYPE_BYE;
  d.CryptoSuite = -1;
  return d;
}

RtpEncoderConfig Encoder() {
  RtpEncoderConfig e{};
  e.PayloadTypes[0] = 0;
  e.PayloadTypes[1] = 101;
  e.EndianFormat = -1;
  e.ClockRate = 8000;
  e.FrameRate = 8000;
  e.FrameSize = 1;
  e.PacketSamples = 160;
  e.StatsInterval = -1;
  e.RtcpInterval = -1;
  e.CryptoSuite = -1;
  return e;
}

// The session holds a pointer to the member out, so a Receiver has to stay where it was
// constructed. Output is set before configuring and starting.
struct Receiver {
  Recorder out;
  RtpSession s;
  explicit Receiver(RtpDecoderConfig d = Decoder()) {
    s.Output = &out;
    EXPECT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0), 0);
    RtpSessionStart(&s);
  }
  // Runs one packet through parse, insert and drain, and returns the parse result: 1 for a media
  // packet to queue, 2 for RTCP handled during parsing, 0 for a refused packet.
  int Feed(int32_t sequence, uint32_t ssrc = 7, int32_t payloadType = 0, int32_t payload = 160,
           const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> p(12, 0);
    RtpHeaderInfo h{};
    h.PayloadType = payloadType;
    // Only the sequence is cut to 16 bits. Feeding 65536 sends sequence 0, while the timestamp
    // below goes on rising as it would in a real stream across the wrap.
    h.Sequence = sequence & 0xFFFF;
    // One packet is 160 ticks, so sequence 2 gets 1320. The telephone event test relies on this
    // spacing when it builds its own timestamp.
    h.TimeStamp = 1000u + 160u * uint32_t(sequence);
    h.Ssrc = ssrc;
    RtpHeaderWrite(p.data(), &h);
    if (body.empty())
      p.resize(12 + size_t(payload), 0x55);
    else
      p.insert(p.end(), body.begin(), body.end());
    RtpRxPacket packet;
    int r = RtpRxParsePacket(&s, p.data(), int32_t(p.size()), 0, 0, &packet);
    // Draining straight after the insert means the log shows what this very packet released,
    // including older packets that were waiting for it.
    if (r == 1) {
      RtpRxInsert(&s, std::move(packet));
      RtpRxDrain(&s, 0);
    }
    return r;
  }
  // Empties the log as it returns it, so the next comparison covers only what happened since this
  // call.
  std::vector<std::string> Take() { return std::exchange(out.log, {}); }
};

using Log = std::vector<std::string>;

TEST(RtpReceive, FirstPacketResynchronisesAndSequenceWrapsInOrder) {
  Receiver r;
  r.Feed(65534);
  r.Feed(65535);
  r.Feed(65536);
  EXPECT_EQ(r.Take(), (Log{"resync", "audio 65534", "audio 65535", "audio 0"}));
  // The step from 65535 to 0 counts as the next packet, not as a jump, so the single resync is the
  // one for the first packet.
  EXPECT_EQ(r.s.Stats.Resync, 1u);
  EXPECT_EQ(r.s.Stats.Process, 3u);
}

TEST(RtpReceive, JumpsResynchroniseAndLatePacketsAreDropped) {
  Receiver r;
  r.Feed(100);
  r.Feed(101);
  r.Take();
  r.Feed(90);  // 11 behind
  EXPECT_EQ(r.Take(), Log{});
  EXPECT_EQ(r.s.Stats.Overrun, 1u);
  r.Feed(160);  // 58 ahead
  EXPECT_EQ(r.Take(), (Log{"resync", "audio 160"}));
  r.Feed(100);  // 61 behind
  EXPECT_EQ(r.Take(), (Log{"resync", "audio 100"}));
  // One resync for the first packet, one for the jump forward to 160 and one for the jump back to
  // 100. The small step back to 90 added none; it was dropped as an overrun.
  EXPECT_EQ(r.s.Stats.Resync, 3u);
}

TEST(RtpReceive, OneMissingPacketWaitsThenIsConcealedAsLost) {
  Receiver r;
  r.Feed(10);
  r.Take();
  r.Feed(12);
  EXPECT_EQ(r.Take(), Log{}) << "waits for 11";
  // The second packet beyond the gap ends the wait: 11 is given up, its 160 bytes become silence,
  // and the queued 12 goes out ahead of 13.
  r.Feed(13);
  EXPECT_EQ(r.Take(), (Log{"silence 160", "audio 12", "audio 13"}));
  EXPECT_EQ(r.s.Stats.Lost, 1u);
  EXPECT_EQ(r.s.Stats.Underrun, 1u);

  r.Feed(14);
  r.Feed(15);
  r.Feed(15);  // delivered already: one behind
  EXPECT_EQ(r.s.Stats.Overrun, 1u);
  r.Take();
  r.Feed(17);
  r.Feed(17);
  EXPECT_EQ(r.s.Stats.Overrun, 2u) << "a queued duplicate is refused";
  // The late 16 closes the gap before it is given up, so both packets come out in sequence order
  // with no silence, and the refused copy of 17 leaves no trace.
  r.Feed(16);
  EXPECT_EQ(r.Take(), (Log{"audio 16", "audio 17"}));
}

TEST(RtpReceive, ATimestampJumpInAGapConcealsOnlyTheMissingPackets) {
  Receiver r;
  r.Feed(10);
  r.Take();
  std::vector<uint8_t> p(12 + 160, 0x55);
  RtpHeaderInfo h{};
  h.Sequence = 13;
  // Sequence 10 had timestamp 1000 + 160 * 10, so this one lies a thousand million ticks later
  // although only 11 and 12 are absent. Silence must follow the sequence gap, 2 * 160 = 320 bytes;
  // sizing it by timestamp would flood the output.
  h.TimeStamp = 1000u + 160u * 10u + 1000000000u;
  h.Ssrc = 7;
  RtpHeaderWrite(p.data(), &h);
  RtpRxPacket packet;
  ASSERT_EQ(RtpRxParsePacket(&r.s, p.data(), int32_t(p.size()), 0, 0, &packet), 1);
  RtpRxInsert(&r.s, std::move(packet));
  RtpRxDrain(&r.s, 0);
  EXPECT_EQ(r.Take(), (Log{"silence 320", "audio 13"}));
  EXPECT_EQ(r.s.Stats.Lost, 2u);
}

TEST(RtpReceive, OverflowKeepsOnlyTheNewestPacket) {
  RtpDecoderConfig d = Decoder();
  d.BufferSizeMax = 480;
  Receiver r(d);
  r.Feed(1);
  r.Take();
  struct Quiet : Recorder {
    // Without credit the drain hands over no audio, so packets pile up in the queue until the size
    // limit acts.
    bool AudioHasCredit() override { return false; }
  } quiet;
  r.s.Output = &quiet;
  r.Feed(3);
  r.Feed(5);
  r.Feed(6);  // 3 x 160 queued
  r.s.Output = &r.out;
  RtpRxDrain(&r.s, 0);
  // The overflow happens while quiet is the output, so the resync lands in its log. After it the
  // queue restarts at 6: 3 and 5 are the two overruns, and no silence is made for the gaps.
  EXPECT_EQ(quiet.log, Log{"resync"});
  EXPECT_EQ(r.Take(), (Log{"audio 6"}));
  EXPECT_EQ(r.s.Stats.Overrun, 2u);
}

TEST(RtpReceive, PayloadIsCutToWholeFramesAndMalformedPacketsCountAsErrors) {
  Receiver r(Decoder(6));
  // 100 bytes hold 16 whole frames of 6, or 96 bytes, with 4 left over. The packet counts as an
  // error and is still processed.
  r.Feed(1, 7, 0, 100);
  EXPECT_EQ(r.s.Stats.Error, 1u);
  ASSERT_EQ(r.s.Stats.Process, 1u);
  // One byte short of the 12-byte fixed RTP header; the first byte carries the valid version 2.
  uint8_t shortPacket[11] = {0x80};
  RtpRxPacket p;
  EXPECT_EQ(RtpRxParsePacket(&r.s, shortPacket, 11, 0, 0, &p), 0);
  // The top two bits of 0x40 give version 1. This packet is long enough, so the version alone gets
  // it refused.
  uint8_t version1[20] = {0x40};
  EXPECT_EQ(RtpRxParsePacket(&r.s, version1, 20, 0, 0, &p), 0);
  EXPECT_EQ(r.s.Stats.Error, 3u);
}

TEST(RtpReceive, RtcpOnTheRtpPathIsParsedNotCounted) {
  Receiver r;
  r.Feed(1);
  // A receiver report with one block: version 2 and count 1 in the first byte, type 201, and a
  // length of 7, which is the number of 32-bit words less one, so 8 words or 32 bytes.
  uint8_t rr[32] = {0x81, 201, 0, 7};
  RtpStore32(rr + 4, 99);
  RtpStore32(rr + 8, 7);  // a block about the source we hear
  RtpRxPacket p;
  EXPECT_EQ(RtpRxParsePacket(&r.s, rr, 32, 0, 0, &p), 2);
  EXPECT_EQ(r.s.Stats.Error, 0u);
  ASSERT_EQ(r.out.reports.size(), 1u);
  EXPECT_EQ(r.out.reports[0].Blocks.size(), 1u);
}

TEST(RtpReceive, BypassKeepsArrivalOrderAndDropsTheOldestOnOverflow) {
  RtpDecoderConfig d = Decoder(1, RTP_FLAG_BYPASS);
  d.BufferSizeMax = 480;
  Receiver r(d);
  struct Quiet : Recorder {
    bool AudioHasCredit() override { return false; }
  } quiet;
  r.s.Output = &quiet;
  // The third packet brings the queue to 480 bytes and pushes out 5, the first to arrive. The
  // other two keep their order of arrival, with no resync or silence, because bypass does not sort
  // by sequence.
  for (int32_t seq : {5, 3, 4}) r.Feed(seq);
  r.s.Output = &r.out;
  RtpRxDrain(&r.s, 0);
  EXPECT_EQ(r.Take(), (Log{"audio 3", "audio 4"}));
  EXPECT_EQ(r.s.Stats.Overrun, 1u);
}

// Builds the four-byte telephone event payload: code, end bit with volume, then the duration, high
// byte first. Event(5, true, 12, 640) gives 05 8C 02 80. The volume must fit in its six low bits,
// or it would spill into the flag bits.
std::vector<uint8_t> Event(int32_t code, bool end, int32_t volume, int32_t duration) {
  return {uint8_t(code), uint8_t((end ? 0x80 : 0) | volume), uint8_t(duration >> 8), uint8_t(duration)};
}

TEST(RtpReceive, TelephoneEventBeginsContinuesOnVolumeChangeAndEndsOnce) {
  Receiver r;
  r.Feed(1);
  r.Take();
  // One event: all packets share the timestamp of sequence 2.
  auto feedEvent = [&](int32_t seq, std::vector<uint8_t> body) {
    std::vector<uint8_t> p(12);
    RtpHeaderInfo h{};
    h.PayloadType = 101;
    h.Sequence = seq;
    h.TimeStamp = 1000 + 160 * 2;
    h.Ssrc = 7;
    RtpHeaderWrite(p.data(), &h);
    p.insert(p.end(), body.begin(), body.end());
    RtpRxPacket packet;
    ASSERT_EQ(RtpRxParsePacket(&r.s, p.data(), int32_t(p.size()), 0, 0, &packet), 1);
    RtpRxInsert(&r.s, std::move(packet));
    RtpRxDrain(&r.s, 0);
  };
  // The duration is a running total, so 160, 320, 480 and 640 each add 160 bytes of silence. The
  // second packet repeats volume 10 and logs only silence; the third changes it to 12 and so also
  // logs "continued".
  feedEvent(2, Event(5, false, 10, 160));
  feedEvent(3, Event(5, false, 10, 320));
  feedEvent(4, Event(5, false, 12, 480));
  feedEvent(5, Event(5, true, 12, 640));
  feedEvent(6, Event(5, true, 12, 640));
  feedEvent(7, Event(5, true, 12, 640));
  // The media position follows the event's duration; the repeated end packets change nothing.
  EXPECT_EQ(r.Take(), (Log{"begin 5/10", "silence 160", "silence 160", "silence 160", "continued 5/12",
                           "silence 160", "end 5/12"}));
}

// The sending counterpart of Receiver: encoder only, with its packets collected in out.rtp. The
// same rule holds that it must not move once built.
struct Sender {
  Recorder out;
  RtpSession s;
  explicit Sender(RtpEncoderConfig e = Encoder()) {
    s.Output = &out;
    EXPECT_EQ(RtpSessionConfigure(&s, &e, nullptr, nullptr, 0, nullptr, 0), 0);
    RtpSessionStart(&s);
  }
};

TEST(RtpSend, TelephoneEventHasOneMarkerThreeEndPacketsAndOneTimestamp) {
  Sender t;
  std::vector<uint8_t> audio(160, 0xFF);
  RtpTxAudio(&t.s, audio.data(), 160, 0);
  RtpTxEventBegin(&t.s, 7, 10, 0);
  for (int i = 0; i < 3; ++i) RtpTxAudio(&t.s, audio.data(), 160, 0);
  RtpTxEventEnd(&t.s);
  for (int i = 0; i < 5; ++i) RtpTxAudio(&t.s, audio.data(), 160, 0);
  int markers = 0, ends = 0, events = 0;
  std::vector<uint32_t> stamps;
  uint16_t lastSequence = 0;
  for (size_t i = 0; i < t.out.rtp.size(); ++i) {
    RtpHeaderInfo h;
    const auto& p = t.out.rtp[i];
    ASSERT_EQ(RtpHeaderParse(p.data(), int32_t(p.size()), &h), 12);
    if (i) {
      // Audio and event packets share one sequence. The casts to 16 bits let the check hold when
      // the numbering wraps from 65535 to 0.
      EXPECT_EQ(uint16_t(h.Sequence), uint16_t(lastSequence + 1));
    }
    lastSequence = uint16_t(h.Sequence);
    if (h.PayloadType != 101) continue;
    events++;
    markers += (h.Flags & RTP_HEADER_FLAG_MARKER) ? 1 : 0;
    // The event payload starts after the 12-byte header, so byte 13 holds the end flag in its top
    // bit.
    ends += p[13] >> 7;
    stamps.push_back(h.TimeStamp);
  }
  // Three packets while the event is running and three with the end flag.
  EXPECT_EQ(events, 6);
  EXPECT_EQ(markers, 1);
  EXPECT_EQ(ends, 3);
  for (uint32_t ts : stamps) EXPECT_EQ(ts, stamps[0]);
}

TEST(RtpSend, TimestampsOfA90kClockOver44100HzAdvanceExactlyOnAverage) {
  RtpEncoderConfig e = Encoder();
  e.ClockRate = 90000;
  e.FrameRate = 44100;
  e.PacketSamples = 1152;
  e.PayloadTypes[0] = 14;
  Sender t(e);
  std::vector<uint8_t> frame(100);
  for (int i = 0; i < 1000; ++i) RtpTxAudio(&t.s, frame.data(), 100, 0);
  std::vector<uint32_t> stamps;
  for (auto& p : t.out.rtp) stamps.push_back(RtpLoad32(p.data() + 4));
  for (size_t i = 1; i < stamps.size(); ++i) {
    // Unsigned subtraction gives the right step even if the timestamp wraps between two packets.
    uint32_t step = stamps[i] - stamps[i - 1];
    // 1152 * 90000 / 44100 is about 2351.02. The fraction has to be carried over: across 999 steps
    // it adds up to 20 whole ticks, which a constant step of 2351 would lose.
    EXPECT_TRUE(step == 2351 || step == 2352) << step;
  }
  // 1000 packets of 1152 samples at 44100 Hz, in 90 kHz ticks (the last step not taken yet).
  EXPECT_EQ(stamps.back() - stamps.front(), uint32_t(999ull * 1152 * 90000 / 44100));
}

TEST(RtpSession, MonitorPeriodIsTheCommonDivisorOfTheIntervals) {
  // The expected periods fit intervals first rounded down to a multiple of 300, with 300 as the
  // minimum. So 1000 and 5000 count as 900 and 4800, whose common divisor is 300; the plain values
  // would have given 1000. A value of -1 is left out, and 0 means no timer is needed.
  struct Case {
    int32_t monitor, stats, glitch, period;
  } cases[] = {{-1, -1, -1, 0}, {1000, -1, -1, 900}, {3000, 6000, -1, 3000}, {1000, 5000, -1, 300}, {200, -1, -1, 300}};
  for (auto& c : cases) EXPECT_EQ(RtpMonitorPeriod(c.monitor, c.stats, c.glitch), c.period) << c.monitor << "/" << c.stats;
}

TEST(RtpSession, ConfigurationErrors) {
  RtpSession s;
  RtpDecoderConfig d = Decoder();
  d.PayloadTypes[0] = -1;
  EXPECT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0), RTP_ERROR_NO_PAYLOAD_TYPE);
  // Each case starts from a fresh valid configuration, so a single broken field decides the error
  // code. The session object is reused after each refusal.
  d = Decoder();
  d.PacketSamples = 0;
  EXPECT_EQ(RtpSessionConfigure(&s, nullptr, &d, nullptr, 0, nullptr, 0), RTP_ERROR_PACKET_SAMPLES);
  RtpEncoderConfig e = Encoder();
  e.ClockRate = 0;
  EXPECT_EQ(RtpSessionConfigure(&s, &e, nullptr, nullptr, 0, nullptr, 0), RTP_ERROR_CLOCK);
  e = Encoder();
  // Suite 0 turns encryption on, unlike -1, but no key element is passed, so configuring fails.
  e.CryptoSuite = 0;
  EXPECT_EQ(RtpSessionConfigure(&s, &e, nullptr, nullptr, 0, nullptr, 0), SRTP_ERROR_KEY);
}

TEST(RtpSession, SrtpEndToEndRefusesATamperedPacket) {
  // The key element is a zeroed header structure followed by 30 bytes of key material. Both sides
  // get the same buffer, which is what lets the receiver decrypt.
  std::vector<uint8_t> ie(sizeof(SDP_S_RTP_SECURITY_KEY), 0);
  for (int i = 0; i < 30; ++i) ie.push_back(uint8_t(i + 1));
  RtpEncoderConfig e = Encoder();
  e.CryptoSuite = 0;
  RtpDecoderConfig d = Decoder();
  d.CryptoSuite = 0;
  Recorder txOut;
  RtpSession tx;
  tx.Output = &txOut;
  ASSERT_EQ(RtpSessionConfigure(&tx, &e, nullptr, ie.data(), int32_t(ie.size()), nullptr, 0), 0);
  RtpSessionStart(&tx);
  Receiver r;
  // The Receiver constructor already configured this session without encryption; this second call
  // replaces that with the encrypted setup.
  ASSERT_EQ(RtpSessionConfigure(&r.s, nullptr, &d, nullptr, 0, ie.data(), int32_t(ie.size())), 0);
  std::vector<uint8_t> audio(160, 0x33);
  for (int i = 0; i < 3; ++i) RtpTxAudio(&tx, audio.data(), 160, 0);
  // Byte 20 lies behind the 12-byte header, inside the encrypted payload. A single flipped bit
  // must make authentication fail, so the packet is refused and counted as an error while its
  // neighbours still decrypt.
  txOut.rtp[1][20] ^= 1;
  for (auto& p : txOut.rtp) {
    RtpRxPacket packet;
    if (RtpRxParsePacket(&r.s, p.data(), int32_t(p.size()), 0, 0, &packet) != 1) continue;
    EXPECT_EQ(packet.Payload, audio);
    RtpRxInsert(&r.s, std::move(packet));
  }
  EXPECT_EQ(r.s.Stats.Error, 1u);
  EXPECT_EQ(r.s.Stats.Process, 2u);
}

}  // namespace

namespace {

TEST(RtpSend, FirstPacketSendsASenderReportAtOnce) {
  RtpEncoderConfig e = Encoder();
  e.RtcpInterval = 5000;
  e.RtcpSendTypes = RTCP_TYPE_SR | RTCP_TYPE_SDES;
  Sender t(e);
  std::vector<uint8_t> audio(160);
  RtpTxAudio(&t.s, audio.data(), 160, 133000000000000000LL);
  // Same time as the first call, so no interval has passed and a second report would show up in
  // the count below.
  RtpTxAudio(&t.s, audio.data(), 160, 133000000000000000LL);
  ASSERT_EQ(t.out.rtcp.size(), 1u);
  const auto& report = t.out.rtcp[0];
  EXPECT_EQ(report[1], 200);
  EXPECT_EQ(RtpLoad32(&report[4]), RtpLoad32(&t.out.rtp[0][8])) << "own SSRC";
  // The report already counts the RTP packet that triggered it.
  EXPECT_EQ(RtpLoad32(&report[20]), 1u) << "packet count";
  // A sender report without blocks is 28 bytes long, so the next packet of the compound starts
  // there and its type is one byte further on.
  EXPECT_EQ(report[28 + 1], 202) << "SDES follows";
}

}  // namespace

namespace {

TEST(RtpSession, MonitorTicksReportStreamingStatisticsAndOneLongSilence) {
  RtpDecoderConfig d = Decoder();
  d.MonitorInterval = 1000;
  d.StatsInterval = 2000;
  d.LongTermGlitch = 5000;
  Receiver r(d);
  r.Feed(1);
  EXPECT_EQ(r.Take(), (Log{"resync", "streaming 1", "audio 1"}));
  struct Tick {
    uint32_t at;
    // Times rise on a simulated clock. Streaming is logged only when it changes, and the rx figure
    // covers the time since the previous statistics line, so it falls from 1 to 0.
    Log want;
  } ticks[] = {{900, {}},
               {1000, {"streaming 0"}},
               {2000, {"stats tx 0 rx 1"}},
               {3000, {}},
               {4100, {"stats tx 0 rx 0"}},
               {5000, {"run error 15"}},
               {6100, {"stats tx 0 rx 0"}}};  // no second run error
  for (const Tick& t : ticks) {
    RtpSessionMonitorTick(&r.s, t.at);
    EXPECT_EQ(r.Take(), t.want) << t.at;
  }
}

TEST(RtpSend, BypassKeepsTheRelayedNumberingAndDrawsANewSourcePerRelayedSource) {
  RtpEncoderConfig e = Encoder();
  e.Flags = RTP_FLAG_BYPASS;
  e.PayloadTypes[0] = 8;
  Sender t(e);
  struct In {
    uint32_t ssrc;
    int32_t sequence;
    uint32_t timestamp;
  } in[] = {{0xA, 100, 5000}, {0xA, 101, 5160}, {0xB, 7, 90}, {0xB, 8, 250}};
  std::vector<uint8_t> payload(160, 0x33);
  for (const In& p : in) {
    RtpPacketDesc d{};
    d.Header.Ssrc = p.ssrc;
    d.Header.Sequence = p.sequence;
    d.Header.TimeStamp = p.timestamp;
    d.Header.PayloadType = 0;
    RtpTxBypass(&t.s, d, payload.data(), 160, 0);
  }
  ASSERT_EQ(t.out.rtp.size(), 4u);
  std::vector<uint32_t> ssrcs;
  for (size_t i = 0; i < 4; ++i) {
    RtpHeaderInfo h;
    ASSERT_EQ(RtpHeaderParse(t.out.rtp[i].data(), int32_t(t.out.rtp[i].size()), &h), 12);
    // The payload type is the one header field checked here that is rewritten to a configured
    // value: 0 comes in and 8 goes out.
    EXPECT_EQ(h.PayloadType, 8);
    EXPECT_EQ(h.Sequence, in[i].sequence);
    EXPECT_EQ(h.TimeStamp, in[i].timestamp);
    ssrcs.push_back(h.Ssrc);
  }
  EXPECT_EQ(ssrcs[0], ssrcs[1]);
  EXPECT_EQ(ssrcs[2], ssrcs[3]);
  EXPECT_NE(ssrcs[1], ssrcs[2]);
}

}  // namespace

namespace {

TEST(RtpReceive, MultiFramePacketsWaitForTheMarkerOrTheNextTimestamp) {
  Receiver r(Decoder(1, RTP_FLAG_DECODER_MULTIFRAME));
  r.Feed(1);
  r.Take();
  // Three packets of one timestamp (a frame split across packets), the last with the marker.
  auto feed = [&](int32_t seq, uint32_t ts, bool marker) {
    std::vector<uint8_t> p(12 + 40, 0x55);
    RtpHeaderInfo h{};
    h.Sequence = seq;
    h.TimeStamp = ts;
    h.Ssrc = 7;
    h.Flags = marker ? RTP_HEADER_FLAG_MARKER : 0;
    RtpHeaderWrite(p.data(), &h);
    RtpRxPacket packet;
    ASSERT_EQ(RtpRxParsePacket(&r.s, p.data(), int32_t(p.size()), 0, 0, &packet), 1);
    RtpRxInsert(&r.s, std::move(packet));
    RtpRxDrain(&r.s, 0);
  };
  feed(2, 2000, false);
  feed(3, 2000, false);
  EXPECT_EQ(r.Take(), Log{});
  feed(4, 2000, true);
  EXPECT_EQ(r.Take(), (Log{"audio 2", "audio 3", "audio 4"}));
  feed(5, 3000, false);  // no marker: flushed when the timestamp moves on
  EXPECT_EQ(r.Take(), Log{});
  // Releases 5 only. Packet 6 opens a new timestamp without a marker and is itself held.
  feed(6, 4000, false);
  EXPECT_EQ(r.Take(), Log{"audio 5"});
}

TEST(RtpSend, UserRequestsAreHeldAtMostEightAndSentInTheNextReport) {
  RtpEncoderConfig e = Encoder();
  e.RtcpInterval = 5000;
  e.RtcpSendTypes = RTCP_TYPE_SR;
  Sender t(e);
  t.s.RtcpInterval = -1;  // hold without sending, to see the limit
  for (uint32_t i = 1; i <= 9; ++i) {
    RtcpFeedback f{205, 0, 0, 1, {i}};
    RtcpRequest(&t.s, {}, {f}, 0);
  }
  // An ASSERT, because front() below would be undefined on an empty container.
  ASSERT_EQ(t.s.HeldFeedback.size(), 8u);
  EXPECT_EQ(t.s.HeldFeedback.front().Fci[0], 2u) << "the oldest went";
  t.s.RtcpInterval = 5000;
  // The result fits half the interval plus 1999/2000 of it: 2500 + 4997.5, cut to 7497. That is
  // close to the top of the usual RTCP spread of 0.5 to 1.5 intervals.
  int32_t period = RtcpTimerTick(&t.s, 133000000000000000LL, 1999);
  EXPECT_EQ(period, 7497);
  ASSERT_EQ(t.out.rtcp.size(), 1u);
  // Each feedback packet takes 16 bytes: a 4-byte header, two SSRCs and one FCI word.
  EXPECT_EQ(t.out.rtcp[0].size(), 8u * 16u) << "eight feedback packets of one FCI word, no SR before any RTP";
  EXPECT_TRUE(t.s.HeldFeedback.empty());
}

}  // namespace
