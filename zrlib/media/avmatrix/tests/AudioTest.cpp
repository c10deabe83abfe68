// The AV matrix's audio endpoints: ring sizes, endpoints of other rates and stereo on a 48 kHz bus,
// the level control against a drifting clock, overflow, and mute.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zrlib/media/avmatrix/MediaAvAudio.h"
#include "zrlib/media/media/MediaFormat.h"

namespace {

// Checks the audio core of the AV matrix by driving endpoints by hand, with no kernel, thread or
// real clock. A helper opens an endpoint on a 48 kHz bus with both directions started, and the
// tests then play the matrix's tick on it. Audio goes in through the upstream call, listeners or
// the bus read the ring without moving it, and only then is the tick consumed. Ring fill, marks
// and counters are in bytes, while consume and produce calls take bus frames and the ring is
// indexed by sample.
MEDIA_S_AUDIO_FORMAT Format(int32_t rate, bool stereo = false) {
  MEDIA_S_AUDIO_FORMAT f;
  MediaAudioFormatSet(&f, stereo ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO : MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO,
                      MEDIA_E_SAMPLE_FORMAT_S16, rate);
  return f;
}

// Configures the endpoint against a 48 kHz bus, starts both directions and releases it when the
// scope ends. The checks are EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow.
struct Endpoint {
  MediaAvAudioEndpoint ep;
  Endpoint(int32_t rate, bool stereo = false, uint32_t tick = 10, uint32_t latency = 40, uint32_t maxLatency = 200) {
    const MEDIA_S_AUDIO_FORMAT f = Format(rate, stereo);
    EXPECT_EQ(MediaAvAudioConfigure(&ep, &f, 48000, tick, latency, maxLatency), 1);
    EXPECT_EQ(MediaAvAudioUpStart(&ep), 1);
    EXPECT_EQ(MediaAvAudioDownStart(&ep), 1);
  }
  ~Endpoint() { MediaAvAudioDestroy(&ep); }
};

// A 1 kHz sine at the rate, interleaved twice for stereo.
std::vector<int16_t> Sine(int32_t rate, bool stereo, size_t frames, size_t from) {
  std::vector<int16_t> s;
  // Counting from an absolute frame index keeps the phase continuous when a caller asks for one
  // tick after another; a jump at a tick edge would add false crossings.
  for (size_t i = from; i < from + frames; i++) {
    const int16_t v = int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000.0 * double(i) / rate)));
    s.push_back(v);
    if (stereo) s.push_back(v);
  }
  return s;
}

// Frequency of a mono signal from its rising zero crossings.
double Frequency(const std::vector<int16_t>& s, size_t step, int32_t rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  // For interleaved stereo a step of 2 looks at the first channel only. Starting at step keeps s[i
  // - step] inside the vector.
  for (size_t i = step; i < s.size(); i += step) {
    if (s[i - step] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  // N crossings enclose N - 1 periods. At 48 kHz, 50 crossings that span 2352 samples give 49 *
  // 48000 / 2352 = 1000 Hz. Fewer than two crossings give 0.
  return crossings > 1 ? (crossings - 1) * double(rate) / (double(last - first) / step) : 0;
}

}  // namespace

TEST(MediaAvAudio, RingSizesFollowLatencyAndTick) {
  const struct {
    uint32_t tick, latency, maxLatency;
    uint32_t threshold, low, high, capacity;
  } cases[] = {{10, 40, 200, 3840, 2880, 4800, 19200}, {20, 10, 200, 1920, 0, 3840, 19200}};
  for (const auto& c : cases) {
    MediaAvAudioEndpoint ep;
    const MEDIA_S_AUDIO_FORMAT f = Format(48000);
    ASSERT_EQ(MediaAvAudioConfigure(&ep, &f, 48000, c.tick, c.latency, c.maxLatency), 1);
    EXPECT_EQ(ep.Threshold, c.threshold);
    EXPECT_EQ(ep.LowMark, c.low);
    EXPECT_EQ(ep.HighMark, c.high);
    EXPECT_EQ(ep.Capacity, c.capacity);
  }
  MediaAvAudioEndpoint ep;
  const MEDIA_S_AUDIO_FORMAT f = Format(44100, true);
  ASSERT_EQ(MediaAvAudioConfigure(&ep, &f, 48000, 10, 40, 200), 1);
  EXPECT_TRUE(ep.Resample);
  EXPECT_EQ(ep.UpPacket, 441u * 4);  // a tick of 44.1 kHz stereo
}

TEST(MediaAvAudio, EndpointsOfOtherRatesAndStereoMeetOnA48kHzBus) {
  const struct {
    int32_t rate;
    bool stereo;
  } cases[] = {{8000, false}, {16000, false}, {48000, false}, {44100, true}};
  for (const auto& c : cases) {
    Endpoint e(c.rate, c.stereo);
    const size_t tickFrames = size_t(c.rate) / 100;
    std::vector<int16_t> bus, back;
    for (int tick = 0; tick < 50; tick++) {
      const auto audio = Sine(c.rate, c.stereo, tickFrames, tick * tickFrames);
      MediaAvAudioUpData(&e.ep, audio.data(), uint32_t(audio.size() * 2));
      // Until the ring reaches its start threshold there is nothing to hear, so these ticks add to
      // neither vector.
      if (e.ep.Ready) {
        for (uint32_t i = 0; i < 480; i++) bus.push_back(e.ep.Ring[(e.ep.Read + i) % e.ep.Ring.size()]);
        // The endpoint hears itself back (a loop through the bus), at its own format.
        MediaAvAudioDownProduce(&e.ep, &e.ep, nullptr, 480, 1 << 20, &back);
      }
      // Consuming comes last because both the copy above and the produce call read the tick at the
      // ring's current read position.
      MediaAvAudioUpConsume(&e.ep, 480);
    }
    ASSERT_GT(bus.size(), 9600u) << c.rate;
    EXPECT_NEAR(Frequency(bus, 1, 48000), 1000.0, 2.0) << "bus of " << c.rate;
    const size_t step = c.stereo ? 2 : 1;
    ASSERT_GT(back.size(), 20 * tickFrames * step) << c.rate;  // 20 ticks at least
    if (c.stereo) {
      for (size_t i = 0; i + 1 < back.size(); i += 2) ASSERT_EQ(back[i], back[i + 1]) << i;
    }
    EXPECT_NEAR(Frequency(back, step, c.rate), 1000.0, 2.0) << "back at " << c.rate;
    int16_t peak = 0;
    // Only the second half is searched, which leaves the start of the signal out of the level
    // check.
    for (size_t i = back.size() / 2; i < back.size(); i++) peak = std::max<int16_t>(peak, back[i]);
    EXPECT_NEAR(peak, 10000, 300) << c.rate;
  }
}

TEST(MediaAvAudio, AClockOffOneInAThousandForAnHourNeverOverrunsOrRunsDry) {
  for (double offset : {1.001, 0.999}) {
    Endpoint e(48000);
    double owed = 0;
    std::vector<int16_t> packet(1000, 100);
    bool started = false;
    uint64_t underrunAtStart = 0;
    for (int tick = 0; tick < 360000; tick++) {  // an hour of 10 ms ticks
      // The fraction is carried over: at 1.001 a tick owes 480.48 frames, so packets are 480 or
      // 481 long. Over the hour the surplus is 172800 frames, against a ring of 9600, so the level
      // control has to act.
      owed += 480 * offset;
      const uint32_t frames = uint32_t(owed);
      owed -= frames;
      MediaAvAudioUpData(&e.ep, packet.data(), frames * 2);
      if (!started && e.ep.Ready) {
        started = true;
        // Whatever was counted while the ring first filled is set aside; only a later underrun
        // fails the test.
        underrunAtStart = e.ep.Counters.Underrun;
      }
      MediaAvAudioUpConsume(&e.ep, 480);
      ASSERT_LE(e.ep.Fill, e.ep.Capacity);
    }
    EXPECT_EQ(e.ep.Counters.Overrun, 0u) << offset;
    EXPECT_EQ(e.ep.Counters.Underrun, underrunAtStart) << offset;
    EXPECT_GT(e.ep.Counters.FramesDropped + e.ep.Counters.FramesRepeated, 100000u) << offset;
  }
}

TEST(MediaAvAudio, OverflowKeepsTheNewestHalfAndAMutedEndpointSendsSilence) {
  Endpoint e(48000);
  std::vector<int16_t> audio(12000);
  for (size_t i = 0; i < audio.size(); i++) audio[i] = int16_t(i);
  // 24000 bytes meet a capacity of 19200. The newest 9600 stay, half the ring, so the oldest
  // sample left is number 7200.
  MediaAvAudioUpData(&e.ep, audio.data(), uint32_t(audio.size() * 2));
  EXPECT_EQ(e.ep.Fill, 9600u);
  EXPECT_EQ(e.ep.Counters.Overrun, 24000u - 9600u);
  EXPECT_EQ(e.ep.Ring[e.ep.Read], int16_t(12000 - 4800));

  Endpoint sink(48000);
  sink.ep.Muted = true;
  std::vector<int16_t> out;
  MediaAvAudioDownProduce(&sink.ep, &e.ep, nullptr, 480, 1 << 20, &out);
  // A muted endpoint still sends a full tick, so its peer's stream keeps its pace.
  ASSERT_EQ(out.size(), 480u);
  for (int16_t s : out) ASSERT_EQ(s, 0);

  // Mix-minus takes the sink's own part out; no room sends nothing and counts congestion.
  sink.ep.Muted = false;
  out.clear();
  MediaAvAudioDownProduce(&sink.ep, &e.ep, &e.ep, 480, 1 << 20, &out);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  out.clear();
  MediaAvAudioDownProduce(&sink.ep, &e.ep, nullptr, 480, 0, &out);
  EXPECT_TRUE(out.empty());
  // The whole refused tick is counted, in bytes: 480 mono frames of 2 bytes.
  EXPECT_EQ(sink.ep.Counters.Congestion, 960u);
}

TEST(MediaAvAudio, TheBusSumsItsMembersAndEachHearsTheOthersAtItsOwnFormat) {
  // Levels held long enough for the resamplers to settle; the last case's sums leave 16 bits.
  const struct {
    int16_t levels[3];
  } cases[] = {{{1000, 2000, 4000}}, {{20000, 20000, 20000}}};
  for (const auto& c : cases) {
    Endpoint a(8000), b(16000), s(44100, true);
    MediaAvAudioEndpoint bus;
    ASSERT_EQ(MediaAvBusConfigure(&bus, 48000, 10, 200), 1);
    Endpoint* members[3] = {&a, &b, &s};
    const MediaAvAudioEndpoint* sources[3] = {&a.ep, &b.ep, &s.ep};
    std::vector<int16_t> heard[3];
    for (int tick = 0; tick < 60; tick++) {
      for (int m = 0; m < 3; m++) {
        const MediaAvAudioEndpoint& ep = members[m]->ep;
        const size_t samples = size_t(ep.Format.SampleRate) / 100 * (ep.Stereo ? 2 : 1);
        std::vector<int16_t> audio(samples, c.levels[m]);
        MediaAvAudioUpData(&members[m]->ep, audio.data(), uint32_t(samples * 2));
      }
      // The order within a tick matters: all members deliver, the bus sums them, each listener
      // takes the sum less its own part, and only then are the members' rings and the bus
      // consumed. Mix-minus needs the same samples that went into the sum.
      MediaAvBusProduce(&bus, sources, 3, 480);
      for (int m = 0; m < 3; m++) {
        // The produce call appends, so clearing here leaves just the last tick for the checks
        // below.
        heard[m].clear();
        MediaAvAudioDownProduce(&members[m]->ep, &bus, &members[m]->ep, 480, 1 << 20, &heard[m]);
      }
      for (Endpoint* m : members) MediaAvAudioUpConsume(&m->ep, 480);
      MediaAvBusConsume(&bus);
    }
    for (int m = 0; m < 3; m++) {
      int32_t others = 0;
      for (int j = 0; j < 3; j++) others += j == m ? 0 : c.levels[j];
      ASSERT_FALSE(heard[m].empty()) << m;
      // Clamping must come after the subtraction. With three levels of 20000 the sum is 60000, and
      // less one's own it is 40000, heard as 32767; a sum already clamped to 32767 would leave
      // 12767.
      EXPECT_NEAR(heard[m].back(), std::clamp(others, -32768, 32767), 3) << m;
    }
    const size_t frames = heard[2].size() / 2;
    EXPECT_NEAR(double(frames), 441, 2);  // a tick of 44.1 kHz, both channels written
    EXPECT_EQ(heard[2][heard[2].size() - 1], heard[2][heard[2].size() - 2]);
  }
}

TEST(MediaAvAudio, StatisticsFallDue30SecondsAfterTheFirstOverrunAndRestart) {
  Endpoint e(48000);
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 1000)) << "nothing happened yet";
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 100000));
  std::vector<int16_t> audio(12000, 1);
  MediaAvAudioUpData(&e.ep, audio.data(), uint32_t(audio.size() * 2));  // overruns at 5000 ms
  // The upstream call is given no time, so this first query after the overrun sets the start of
  // the 30 seconds: 5000 + 30000 = 35000.
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 5000));
  MediaAvAudioUpData(&e.ep, audio.data(), uint32_t(audio.size() * 2));  // a later overrun keeps the due time
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 34999));
  EXPECT_TRUE(MediaAvAudioStatsDue(&e.ep, 35000));
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 35010)) << "due once";

  MediaAvAudioUpConsume(&e.ep, 480);
  const MEDIA_S_AV_MATRIX_ENDPOINT_STATS up = MediaAvAudioStatsTake(&e.ep, true);
  EXPECT_EQ(up.Upstream.Process, 48000u);
  // The first packet loses 14400 bytes. The second loses as many of its own and also pushes out
  // the 9600 still in the ring, 38400 in all.
  EXPECT_EQ(up.Upstream.Overrun, 2 * (24000u - 9600u) + 9600u);
  std::vector<int16_t> out;
  MediaAvAudioDownProduce(&e.ep, nullptr, nullptr, 480, 0, &out);
  const MEDIA_S_AV_MATRIX_ENDPOINT_STATS all = MediaAvAudioStatsTake(&e.ep, false);
  EXPECT_EQ(all.Upstream.Process, 0u) << "restarted by the first record";
  EXPECT_EQ(all.Dnstream.Congestion, 960u);
  EXPECT_EQ(MediaAvAudioStatsTake(&e.ep, false).Dnstream.Congestion, 0u);
  // Taking the record cleared the counters but not the pending mark, so this query starts a new
  // period that ends at 70000.
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 40000));
  EXPECT_FALSE(MediaAvAudioStatsDue(&e.ep, 69999)) << "the downstream produce marked it at 40000";
  EXPECT_TRUE(MediaAvAudioStatsDue(&e.ep, 70000));
}
