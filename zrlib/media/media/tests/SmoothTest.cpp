// The smoothing buffer: start and stop thresholds, bad input, overflow, drift correction over ten
// simulated minutes, wall-clock start and resync, drain, statistics, gain, queue mode, and Put and
// Get on two threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/media/MediaSmoothBuffer.h"

namespace {

constexpr int32_t kRate = 8000;

KerMess* Data(const std::vector<int16_t>& samples) {
  uint32_t n = uint32_t(samples.size() * 2);
  KerMess* m = StrmDataMessAlloc(n + 64);
  if (n) memcpy(StrmDataAppend(&m, n), samples.data(), n);
  return m;
}

KerMess* Report(int32_t event, uint64_t wallClock) {
  KerMess* m = StrmDataMessAlloc(64);
  MEDIA_S_STREAM_REPORT r{event, wallClock, 0};
  KerMessAddIe(&m, &r, MEDIA_IE_STREAM_REPORT, sizeof r);
  return m;
}

std::vector<int16_t> Ramp(int n, int from = 1) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = int16_t(from + i);
  return v;
}

// Mono S16 at 8 kHz; sizes in frames of 2 bytes.
MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG Config(uint32_t flags, uint32_t size, uint32_t mean, uint32_t start,
                                          int32_t stop) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c{};
  c.Format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, kRate};
  c.Size = size;
  c.Mean = mean;
  c.StartThreshold = start;
  c.StopThreshold = stop;
  c.DeviationThreshold = mean / 10;
  c.Correction = 131;
  c.Gain = MEDIA_GAIN_NONE;
  c.Flags = flags;
  return c;
}

constexpr uint32_t kCorrect = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_CORRECT;
constexpr uint32_t kWallClock = MEDIA_B_AUDIO_SMOOTH_BUFFER_CONFIG_FLAGS_SYNC_WALL_CLOCK;

struct Buffer {
  std::mutex lock;
  MediaSmoothBuffer b;
  explicit Buffer(MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c) {
    MediaSmoothBufferInit(&b, &lock);
    MediaSmoothBufferConfigure(&b, &c);
  }
  ~Buffer() { MediaSmoothBufferFree(&b); }
  uint32_t Put(const std::vector<int16_t>& s) { return MediaSmoothBufferPut(&b, Data(s)); }
  std::vector<int16_t> Get(uint32_t frames) {
    std::vector<int16_t> out(frames);
    out.resize(MediaSmoothBufferGet(&b, reinterpret_cast<uint8_t*>(out.data()), frames * 2) / 2);
    return out;
  }
  bool Running() {
    std::lock_guard<std::mutex> g(lock);
    return (b.State & MEDIA_SMOOTH_RUNNING) != 0;
  }
  MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS Stats() {
    MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS s;
    MediaSmoothBufferGetStats(&b, &s);
    return s;
  }
};

TEST(MediaSmoothBuffer, StartsAtTheThresholdAndStopsOnceWhenDry) {
  for (uint32_t flags : {kCorrect, 0u}) {
    SCOPED_TRACE(flags ? "correcting" : "queue");
    Buffer buf(Config(flags, 640, 320, 320, 0));
    EXPECT_EQ(flags ? 160u : 0u, buf.Put(Ramp(80)));
    EXPECT_FALSE(buf.Running());
    EXPECT_TRUE(buf.Get(80).empty());
    buf.Put(Ramp(80, 81));
    EXPECT_TRUE(buf.Running());
    EXPECT_EQ(Ramp(160), buf.Get(200));
    int running = 0;
    EXPECT_EQ(flags ? 0u : 320u, MediaSmoothBufferTakeConsumed(&buf.b, 0, &running));
    EXPECT_EQ(1, running);
    buf.Get(10);
    buf.Get(10);  // a stopped buffer does not count again
    if (flags) {
      EXPECT_FALSE(buf.Running());
      EXPECT_EQ(1u, buf.Stats().Stream.Underrun);
    }
  }
}

// An underrun ends the correction: the buffer starts again from Mean with no correction and no
// preset, whether it corrects or only queues, however far off the level was before.
TEST(MediaSmoothBuffer, AnUnderrunRestartsTheCorrectionFromMean) {
  for (uint32_t flags : {kCorrect, 0u}) {
    SCOPED_TRACE(flags ? "correcting" : "queue");
    MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(flags, 16000, 320, 320, -1);
    c.CorrectionPreset = 100;
    Buffer buf(c);
    EXPECT_EQ(100, buf.Stats().State.Correction);
    buf.Put(Ramp(1600));  // far above Mean
    for (int i = 0; i < 200; ++i) MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
    if (flags) {
      EXPECT_GT(buf.Stats().State.Deviation, 0);
    }
    MediaSmoothBufferUnderrun(&buf.b);
    MediaSmoothBufferFlush(&buf.b);
    buf.Put(Ramp(320));
    ASSERT_TRUE(buf.Running());
    MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS after = buf.Stats();
    EXPECT_EQ(int32_t(c.Mean), after.State.Mean);
    EXPECT_EQ(0, after.State.Deviation);
    EXPECT_EQ(0, after.State.Correction);
    if (flags) {
      // Correcting resumes from there: a level held above Mean is corrected downwards.
      EXPECT_EQ(0, buf.b.Correction);
      buf.Put(Ramp(1600));
      for (int i = 0; i < 200; ++i) MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
      buf.Put(Ramp(1600));
      EXPECT_GT(buf.b.Correction, 0);
    }
  }
}

// The mixer's use: whole messages handed out, what the consumer finished acknowledged, an underrun
// when it finds nothing. After the underrun the buffer plays again once it holds its start
// threshold, and every byte put is acknowledged exactly once.
TEST(MediaSmoothBuffer, AfterAnUnderrunMoreDataPlaysAgainAndIsAcknowledged) {
  for (uint32_t flags : {kCorrect, 0u}) {
    SCOPED_TRACE(flags ? "correcting" : "queue");
    Buffer buf(Config(flags, 1280, 320, 320, -1));
    uint64_t put = 0, acked = 0;
    auto send = [&](int frames) {
      put += uint32_t(frames) * 2;
      acked += buf.Put(Ramp(frames));
    };
    auto drain = [&] {
      while (KerMess* m = MediaSmoothBufferGetMess(&buf.b)) {
        acked += MediaSmoothBufferTakeConsumed(&buf.b, StrmDataCount(m), nullptr);
        KerMessRelease(m);
        acked += MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
      }
    };
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      send(50);
      send(50);
      EXPECT_FALSE(buf.Running());
      send(100);
      ASSERT_TRUE(buf.Running());
      drain();
      // In the last round a message comes between the consumer finding nothing and its underrun.
      if (round == 2) send(50);
      MediaSmoothBufferUnderrun(&buf.b);
      acked += MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
      EXPECT_FALSE(buf.Running());
      if (round < 2) {
        EXPECT_EQ(put, acked);
      }
    }
    send(100);
    send(50);
    ASSERT_TRUE(buf.Running());
    drain();
    EXPECT_EQ(put, acked);
    EXPECT_EQ(3u, buf.Stats().Stream.Underrun);
  }
}

TEST(MediaSmoothBuffer, WithoutStopThresholdAnEmptyBufferGivesShortReadsAndKeepsRunning) {
  Buffer buf(Config(kCorrect, 640, 320, 320, -1));
  buf.Put(Ramp(160));
  EXPECT_EQ(160u, buf.Get(200).size());
  MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
  EXPECT_TRUE(buf.Get(10).empty());
  EXPECT_TRUE(buf.Running());
  EXPECT_EQ(0u, buf.Stats().Stream.Underrun);
}

TEST(MediaSmoothBuffer, PartFramesAreRejectedCountedAndAcknowledged) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(kCorrect, 640, 320, 320, 0);
  c.Format.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  Buffer buf(c);
  KerMess* m = StrmDataMessAlloc(64);
  memset(StrmDataAppend(&m, 3), 1, 3);
  EXPECT_EQ(3u, MediaSmoothBufferPut(&buf.b, m));
  EXPECT_EQ(0u, buf.b.Buffered);
  EXPECT_EQ(1u, buf.Stats().Stream.Overrun);
  EXPECT_EQ(0u, buf.Stats().Stream.Overrun);  // statistics restart after each read
}

TEST(MediaSmoothBuffer, OverflowDropsTheOldestAudioDownToMean) {
  Buffer buf(Config(kCorrect, 640, 320, 320, 0));
  for (int i = 0; i < 6; ++i) buf.Put(Ramp(160, 1 + 160 * i));
  EXPECT_LE(buf.b.Buffered, buf.b.RingSize);
  EXPECT_GE(buf.Stats().Stream.Overrun, 1u);
  // What is left is the newest audio, in order.
  std::vector<int16_t> out = buf.Get(2000);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(960, out.back());
  for (size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i - 1] + 1, out[i]);
}

// sox's rough frequency of mono S16 samples at kRate; 0 when sox gives none.
double SoxRoughFrequency(const std::vector<int16_t>& samples) {
  char path[] = "/tmp/smooth-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  bool ok = write(fd, samples.data(), samples.size() * 2) == ssize_t(samples.size() * 2);
  close(fd);
  double freq = 0;
  std::string cmd = std::string("sox -t raw -r 8000 -e signed -b 16 -c 1 ") + path + " -n stat 2>&1";
  FILE* p = ok ? popen(cmd.c_str(), "r") : nullptr;
  if (p) {
    char line[256];
    while (fgets(line, sizeof line, p)) {
      if (strncmp(line, "Rough   frequency:", 18) == 0) freq = atof(line + 18);
    }
    pclose(p);
  }
  unlink(path);
  return freq;
}

// A producer whose clock runs 0.1 % fast (or slow) against a consumer taking 20 ms per tick, for
// ten simulated minutes: no sleeps, the ticks are the clock. The producer's surplus arrives as one
// whole 20 ms packet every 20 s, so the level itself moves by a packet at a time: the threshold is
// one packet (a smaller one could not be held by any controller).
struct DriftRun {
  uint32_t worst = 0;         // largest distance of the averaged level from Mean after minute three
  int64_t correctionSum = 0;  // sign of the correction applied meanwhile
  MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS stats{};
  std::vector<int16_t> out;
};

DriftRun RunDrift(double rate, MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c) {
  constexpr uint32_t kPacket = 160;  // frames per 20 ms
  Buffer buf(c);
  DriftRun r;
  double owed = 0;
  int64_t produced = 0;
  r.out.reserve(10 * 60 * kRate);
  for (int tick = 0; tick < 10 * 60 * 50; ++tick) {
    for (owed += kPacket * rate; owed >= kPacket; owed -= kPacket) {
      std::vector<int16_t> p(kPacket);
      for (uint32_t i = 0; i < kPacket; ++i, ++produced)
        p[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440.0 * double(produced) / kRate)));
      buf.Put(p);
    }
    MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
    std::vector<int16_t> got = buf.Get(kPacket);
    if (tick > 50 && got.size() != kPacket) {
      ADD_FAILURE() << "short read at tick " << tick;
      break;
    }
    r.out.insert(r.out.end(), got.begin(), got.end());
    if (tick > 3 * 60 * 50) {
      int32_t smoothed = KerRateMeterAverage(&buf.b.LevelMeter) - int32_t(c.Mean);
      r.worst = std::max(r.worst, uint32_t(std::abs(smoothed)));
      r.correctionSum += buf.b.Correction;
    }
  }
  r.stats = buf.Stats();
  return r;
}

TEST(MediaSmoothBuffer, CorrectionHoldsTheLevelWithinOneThresholdOfMean) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(kCorrect, 8000, 3200, 3200, 0);  // 500 ms, 200 ms
  c.DeviationThreshold = 320;                                                    // 20 ms
  c.Correction = 131;                                                            // 0.2 % at most
  struct Case {
    const char* name;
    double rate;
    int sign;  // of the correction: frames removed (+) or inserted (-)
  } cases[] = {{"0.1 % fast", 1.001, 1}, {"0.1 % slow", 0.999, -1}, {"0.05 % fast", 1.0005, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DriftRun r = RunDrift(k.rate, c);
    EXPECT_LE(r.worst, c.DeviationThreshold) << "level strayed from Mean";
    EXPECT_GT(r.correctionSum * k.sign, 0);
    EXPECT_EQ(0u, r.stats.Stream.Overrun);
    EXPECT_EQ(0u, r.stats.Stream.Underrun);
    // No clicks: a removed or inserted frame is glided over, so no step exceeds the sine's own
    // largest step.
    int maxStep = 0;
    for (size_t i = 1 + 8000; i < r.out.size(); ++i)
      maxStep = std::max(maxStep, std::abs(r.out[i] - r.out[i - 1]));
    EXPECT_LE(maxStep, int(12000 * 2 * M_PI * 440.0 / kRate * 1.05));
  }
}

TEST(MediaSmoothBuffer, CorrectionKeepsThePitchOfAFastProducer) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(kCorrect, 8000, 3200, 3200, 0);
  c.DeviationThreshold = 320;
  c.Correction = 131;
  DriftRun r = RunDrift(1.001, c);
  // The pitch, judged by sox on the last ten seconds beside the unprocessed sine (dropping 0.1 % of
  // the frames raises it by 0.1 %, below what sox's rough estimate resolves).
  if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  std::vector<int16_t> clean(10 * kRate);
  for (size_t i = 0; i < clean.size(); ++i)
    clean[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440.0 * double(i) / kRate)));
  double reference = SoxRoughFrequency(clean);
  ASSERT_GT(reference, 0);
  EXPECT_NEAR(reference, SoxRoughFrequency(std::vector<int16_t>(r.out.end() - 10 * kRate, r.out.end())), 1.0);
}

// Producer and consumer on one clock, as an RTP source whose sender shares the receiver's clock:
// 20 ms packets in, 10 ms read out, so the level swings by a packet and sits a few milliseconds
// from Mean, well within one DeviationThreshold. Nothing is corrected: every frame comes out as it
// went in, none inserted or removed (each would be heard as a dip where it is glided over).
TEST(MediaSmoothBuffer, OneClockOnBothSidesCorrectsNothing) {
  // The RTP source's buffer for 1000 ms at 8 kHz mono: Size 2H, Mean and StartThreshold H,
  // DeviationThreshold H / 50.
  constexpr uint32_t kHold = 2 * kRate;
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(kCorrect, 2 * kHold, kHold, kHold, 0);
  c.DeviationThreshold = kHold / 50;
  c.LevelMeanTime = 10;
  c.CorrectionMeanTime = 180000;
  Buffer buf(c);
  std::vector<int16_t> in, out;
  int16_t next = 0;
  for (int tick = 0; tick < 2 * 60 * 100; ++tick) {  // two minutes of 10 ms ticks
    if (tick % 2 == 0) {
      std::vector<int16_t> p(160);
      for (int16_t& x : p) x = next++;
      in.insert(in.end(), p.begin(), p.end());
      buf.Put(p);
    }
    MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
    std::vector<int16_t> got = buf.Get(80);
    out.insert(out.end(), got.begin(), got.end());
  }
  ASSERT_GT(out.size(), size_t(100 * kRate));
  in.resize(out.size());
  EXPECT_TRUE(in == out) << "frames were inserted or removed";
  EXPECT_EQ(0, buf.b.Correction);
  EXPECT_EQ(0u, buf.Stats().Stream.Underrun);
}

uint64_t Now() {
  KER_T_TIME_STAMP t;
  KerClockNow(&t);
  return uint64_t(t);
}

TEST(MediaSmoothBuffer, WallClockStartWaitsForAReportAndResyncStops) {
  Buffer buf(Config(kCorrect | kWallClock, 8000, 1600, 1600, 0));
  // No report yet: audio is discarded and playback never starts.
  for (int i = 0; i < 20; ++i) buf.Put(Ramp(160));
  EXPECT_FALSE(buf.Running());
  EXPECT_LE(buf.b.Buffered, 320u);
  // A report naming now: start once one start threshold (100 ms) of audio is due, padded with silence.
  MediaSmoothBufferPut(&buf.b, Report(MEDIA_E_STREAM_REPORT_EVENT_WALL_CLOCK, Now()));
  buf.Put(Ramp(160));
  EXPECT_TRUE(buf.Running());
  EXPECT_GT(buf.b.PadBytes + buf.b.Buffered, 0u);
  EXPECT_LE(buf.b.PadBytes + buf.b.Buffered, 1600u + 320u);
  // A resync stops and forgets the wall clock.
  MediaSmoothBufferPut(&buf.b, Report(MEDIA_E_STREAM_REPORT_EVENT_RESYNC, 0));
  EXPECT_FALSE(buf.Running());
  EXPECT_EQ(0u, buf.b.WallClock);
  EXPECT_EQ(1u, buf.Stats().Stream.Resync);
  // A report naming an instant long past: the audio is discarded and the clock forgotten.
  MediaSmoothBufferPut(&buf.b, Report(MEDIA_E_STREAM_REPORT_EVENT_WALL_CLOCK, Now() - 600000000ull));
  buf.Put(Ramp(160));
  EXPECT_FALSE(buf.Running());
  EXPECT_EQ(0u, buf.b.WallClock);
}

TEST(MediaSmoothBuffer, DrainStartsAShortStreamPaddedAndItsEndIsNoUnderrun) {
  Buffer buf(Config(kCorrect, 640, 320, 320, 0));
  buf.Put(Ramp(40));
  EXPECT_EQ(80u, MediaSmoothBufferDrain(&buf.b));
  EXPECT_TRUE(buf.Running());
  std::vector<int16_t> out = buf.Get(400);
  ASSERT_EQ(160u, out.size());  // 120 frames of silence, then the audio
  EXPECT_EQ(std::vector<int16_t>(120, 0), std::vector<int16_t>(out.begin(), out.begin() + 120));
  EXPECT_EQ(Ramp(40), std::vector<int16_t>(out.begin() + 120, out.end()));
  MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
  buf.Get(10);
  EXPECT_FALSE(buf.Running());
  EXPECT_EQ(0u, buf.Stats().Stream.Underrun);
}

TEST(MediaSmoothBuffer, GainAttenuatesOrCopies) {
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG c = Config(kCorrect, 640, 320, 2, -1);
  c.Gain = -100000;
  Buffer buf(c);
  buf.Put({32767, -32768, 1000});
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0}), buf.Get(3));
  MediaSmoothBufferSetGain(&buf.b, MEDIA_GAIN_NONE);
  buf.Put({32767, -32768, 1000});
  EXPECT_EQ((std::vector<int16_t>{32767, -32768, 1000}), buf.Get(3));
}

TEST(MediaSmoothBuffer, QueueModeHandsOutMessagesAndCountsTheLead) {
  Buffer buf(Config(0, 640, 320, 100, 0));
  buf.Put(Ramp(30));
  buf.Put(Ramp(30, 31));
  KerMess* m = MediaSmoothBufferGetMess(&buf.b);
  ASSERT_NE(nullptr, m);
  std::vector<int16_t> first(30);
  EXPECT_EQ(60u, StrmDataRead(m, first.data(), 60));
  KerMessRelease(m);
  EXPECT_EQ(Ramp(30), first);
  EXPECT_EQ(Ramp(10, 31), buf.Get(10));
  EXPECT_EQ(50u, MediaSmoothBufferTakeConsumed(&buf.b, 30, nullptr));  // 80 handed out, 30 still held
  EXPECT_EQ(0u, MediaSmoothBufferTakeConsumed(&buf.b, 40, nullptr));
  buf.Put(Ramp(30, 61));
  EXPECT_EQ(100u, MediaSmoothBufferFlush(&buf.b));  // 20 frames left of the second, 30 of the third
}

TEST(MediaSmoothBuffer, PutAndGetOnTwoThreads) {
  Buffer buf(Config(kCorrect, 16000, 4000, 1600, -1));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) buf.Put(Ramp(80, (i * 80) % 30000));
    done = true;
  });
  uint64_t got = 0;
  while (!done || buf.b.Buffered) {
    MediaSmoothBufferTakeConsumed(&buf.b, 0, nullptr);
    got += buf.Get(100).size();
    MEDIA_S_AUDIO_SMOOTH_BUFFER_STATS s;
    MediaSmoothBufferGetStats(&buf.b, &s);
    if (done) {
      std::lock_guard<std::mutex> g(buf.lock);
      if (!(buf.b.State & MEDIA_SMOOTH_RUNNING)) break;
    }
  }
  producer.join();
  EXPECT_GT(got, 0u);
}

}  // namespace
