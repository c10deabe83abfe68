// The ZRF receiver and transmitter between data ends of the test, on the real kernel and "ZR Framer"
// thread: the test decides in which order the halves of each link turn active and when an input
// starts or ends, orders that a graph under load only meets now and then.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/zrf/MediaZrf.h"

namespace strmtest {
namespace {

constexpr uint32_t kHeaderBytes = sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_HEADER);
constexpr int64_t kUnitsPerSecond = 10000000;

// The user of one element: opens it through the resource manager (again while the framer's
// registry is on its way there) and enables it.
struct ElementUser {
  StrmClient c{};
  StrmClientOps ops{};
  int32_t type = 0;
  std::atomic<int> enabled{0};
  static ElementUser* Of(StrmClient* c) { return static_cast<ElementUser*>(c->Obj.Owner); }

  void Start(KER_T_HANDLE rm, int32_t elementType) {
    type = elementType;
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      void* env = StrmReqInitWithTransConfig(slot, Of(c)->type, 256);
      if (Of(c)->type == CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER) {
        auto* r = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG*>(
            StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG,
                                 sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG)));
        // Unclocked: frames go on as the user takes them. The long expiry keeps the tick's flush of a
        // source that is not a transmitter out of the test.
        *r = CDRI3_S_MEDIA_AUDIO_ZRF_RECEIVER_CONFIG{0, MEDIA_E_CLOCK_MODE_OFF, 0, 30000, -1};
      } else {
        auto* x = static_cast<CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG*>(
            StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_ZRF_XMITTER_CONFIG,
                                 sizeof(CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG)));
        *x = CDRI3_S_MEDIA_AUDIO_ZRF_XMITTER_CONFIG{};
        x->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
        x->TimeWindow = 10000;
        x->WallClockPeriod = -1;
      }
      return 0;
    };
    ops.Error = [](StrmClient*) { return 0; };
    ops.Enabled = [](StrmClient* c) {
      ++Of(c)->enabled;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    d.AllocAttempts = d.OpenAttempts = 100;
    d.Delay = 50;
    ASSERT_GT(StrmClientInit(&c, &d), 0);
    StrmClientStart(&c);
  }
  KER_T_HANDLE Transport() { return c.Obj.Identity.Handle; }
};

// What a sink end received: the audio of ZRF frames (header stripped) or plain data, checked
// against the pattern, and its empty requests, held until ConfirmEmpty when holdEmpty is set.
struct SinkState {
  static inline std::atomic<bool> framed{false}, holdEmpty{false};
  static inline std::atomic<uint64_t> audio{0};
  static inline std::atomic<int> empties{0};
  static inline std::atomic<uint64_t> audioAtEmpty{0};
  static inline std::atomic<bool> corrupt{false};

  static void Reset(bool isFramed, bool hold) {
    framed = isFramed;
    holdEmpty = hold;
    audio = 0;
    empties = 0;
    audioAtEmpty = 0;
    corrupt = false;
  }
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::string bytes(n, '\0');
    StrmDataPeek(m, bytes.data(), n);
    uint32_t skip = framed ? std::min(n, kHeaderBytes) : 0;
    uint64_t at = audio.load();
    for (uint32_t i = skip; i < n; ++i)
      if (uint8_t(bytes[i]) != PatternAt(at + i - skip)) corrupt = true;
    audio += n - skip;
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static int TxEmptyRequest(StrmDataPath*, int) {
    audioAtEmpty = audio.load();
    ++empties;
    return holdEmpty ? 0 : 1;
  }
};

int64_t Now() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  return int64_t(now);
}

class ZrfEnds : public StrmTest {
 protected:
  Runner* user_ = nullptr;
  ElementUser element_;  // the kernel may call it until TearDown
  EventLog log_;
  End source_, sink_;

  void SetUp() override {
    StrmTest::SetUp();
    KerThreadDesc d;
    ZrFramerThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    user_ = &NewRunner();
    ASSERT_GT(user_->Start("User"), 0);
  }
  void OpenElement(int32_t type) {
    user_->Run([&] { element_.Start(rm_, type); });
    ASSERT_TRUE(WaitUntil([&] { return element_.enabled.load() == 1; }, kWaitMs)) << "element not enabled";
  }
  void StartEnds(bool framedSink, bool holdEmpty) {
    SinkState::Reset(framedSink, holdEmpty);
    source_.Start("Source", &log_);
    sink_.Start("Sink", &log_);
    sink_.thread.Run([&] {
      sink_.ops.TxData = SinkState::TxData;
      sink_.ops.TxEmptyRequest = SinkState::TxEmptyRequest;
    });
  }
  // Reads the source's sending half under its object's lock.
  template <typename F>
  auto AtSource(F read) {
    decltype(read()) v{};
    source_.thread.Run([&] {
      StrmLockEnter(&source_.obj.Lock);
      v = read();
      StrmLockLeave(&source_.obj.Lock);
    });
    return v;
  }
  // Sends count ZRF frames of `bytes` audio bytes each, numbered from seq, carrying the pattern from
  // audio offset `at`.
  void SendFrames(int32_t seq, int count, uint32_t bytes, uint64_t at) {
    source_.thread.Run([&] {
      StrmLockEnter(&source_.obj.Lock);
      for (int i = 0; i < count; ++i) {
        uint8_t* data;
        KerMess* m = StrmDataPathNewData(&source_.path, &data, kHeaderBytes + bytes, 0);
        int64_t now = Now();
        CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h{MEDIA_ZRF_CONTROL, seq + i, uint64_t(now), uint64_t(now)};
        memcpy(data, &h, sizeof h);
        for (uint32_t k = 0; k < bytes; ++k) data[kHeaderBytes + k] = PatternAt(at + uint64_t(i) * bytes + k);
        StrmDataPathRxSend(&source_.path, m, STRM_TRACE_NONE);
      }
      StrmLockLeave(&source_.obj.Lock);
    });
  }
  void SourceActivate() {
    source_.RunOnObject([&] { StrmDataPathRxActivate(&source_.path); });
  }
  void SourceDeactivate() {
    source_.RunOnObject([&] { StrmDataPathRxDeactivate(&source_.path); });
  }
  void ConfirmSinkEmpty() {
    sink_.RunOnObject([&] { StrmDataPathTxEmptyConfirm(&sink_.path); });
  }
};

TEST_F(ZrfEnds, AReceiverWhoseOutputIsActiveBeforeItsInputEndsTheStreamOnlyAfterIt) {
  OpenElement(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER);
  StartEnds(false, true);  // the sink holds an empty request: audio sent meanwhile would be dropped
  ASSERT_EQ(1, LinkEnd(sink_, element_.Transport(), STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
  ASSERT_EQ(1, LinkEnd(source_, element_.Transport(), STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_TX));
  source_.RunOnObject([&] {
    StrmDataPathRxEnable(&source_.path);
    StrmDataPathTxEnable(&source_.path);
  });
  sink_.EnableAndActivate();
  // The receiver's input announces itself once its output is active; only then does the input's
  // peer activate, so the output's activation has found no input.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AtSource([&] { return (source_.path.RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE) != 0; });
      },
      kWaitMs));
  SourceActivate();
  ASSERT_TRUE(log_.WaitFor("Source:rx-active"));
  SendFrames(0, 20, 800, 0);
  ASSERT_TRUE(WaitUntil([] { return SinkState::audio.load() == 16000; }, kWaitMs))
      << SinkState::audio << " bytes; empty requests " << SinkState::empties;
  EXPECT_EQ(0, SinkState::empties.load());
  SourceDeactivate();
  ASSERT_TRUE(WaitUntil([] { return SinkState::empties.load() == 1; }, kWaitMs));
  EXPECT_EQ(16000u, SinkState::audioAtEmpty.load());
  EXPECT_FALSE(SinkState::corrupt);
}

TEST_F(ZrfEnds, FramesOfANewInputWaitUntilTheEndOfThePreviousOneIsConfirmed) {
  OpenElement(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER);
  StartEnds(false, true);
  ASSERT_EQ(1, LinkEnd(sink_, element_.Transport(), STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
  sink_.EnableAndActivate();
  ASSERT_EQ(1, LinkEnd(source_, element_.Transport(), STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_TX));
  source_.EnableAndActivate();
  ASSERT_TRUE(log_.WaitFor("Source:rx-active"));
  SendFrames(0, 10, 800, 0);
  ASSERT_TRUE(WaitUntil([] { return SinkState::audio.load() == 8000; }, kWaitMs)) << SinkState::audio;
  SourceDeactivate();
  ASSERT_TRUE(WaitUntil([] { return SinkState::empties.load() == 1; }, kWaitMs));
  // A new input stream while the sink still holds the end of the first one: its frames reach the
  // receiver (which acknowledges them from half its window on) before the sink confirms.
  SourceActivate();
  ASSERT_TRUE(log_.WaitFor("Source:rx-active", 2));
  SendFrames(10, 100, 800, 8000);
  ASSERT_TRUE(WaitUntil([&] { return source_.RxAcked() > 0; }, kWaitMs));
  EXPECT_EQ(8000u, SinkState::audio.load());
  ConfirmSinkEmpty();
  ASSERT_TRUE(WaitUntil([] { return SinkState::audio.load() == 88000; }, kWaitMs)) << SinkState::audio;
  EXPECT_FALSE(SinkState::corrupt);
  SourceDeactivate();
  ASSERT_TRUE(WaitUntil([] { return SinkState::empties.load() == 2; }, kWaitMs));
  EXPECT_EQ(88000u, SinkState::audioAtEmpty.load());
}

TEST_F(ZrfEnds, AnOutputBackInTimeIsServedAtTheAnnouncementWhenNoInputFollows) {
  OpenElement(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER);
  StartEnds(true, false);
  // The output's receiver announces itself a second late with no allowance: the output is not in
  // time and takes nothing.
  sink_.thread.Run([&] {
    sink_.ops.TxBuildActivate = [](StrmDataPath*, KerMess** m) {
      int64_t late = Now() - kUnitsPerSecond;
      CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h{MEDIA_ZRF_CONTROL, 0, uint64_t(late), uint64_t(late + 1)};
      KerMessAddIe(m, &h, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof h);
      return 0;
    };
  });
  ASSERT_EQ(1, LinkEnd(sink_, element_.Transport(), 0, CDRI_E_MODE_RX));
  sink_.EnableAndActivate();
  ASSERT_EQ(1, LinkEnd(source_, element_.Transport(), 0, CDRI_E_MODE_TX));
  source_.EnableAndActivate();
  ASSERT_TRUE(log_.WaitFor("Sink:tx-active"));
  source_.Send(8000);  // half a second, the whole input; the transmitter acknowledges it at once
  ASSERT_TRUE(WaitUntil([&] { return source_.RxAcked() == 8000; }, kWaitMs));
  EXPECT_EQ(0u, SinkState::audio.load());
  // A new announcement from before the queued stream, with no limit: in time again, from the start.
  sink_.RunOnObject([&] {
    int64_t early = Now() - 10 * kUnitsPerSecond;
    KerMess* m = KerMessAlloc(64);
    m->Group = sink_.path.Group;
    m->Id = KER_MESS_ENUM_CDRI3_XFER_TX_DATA_CTRL;
    CDRI3_S_MEDIA_AUDIO_ZRF_HEADER h{MEDIA_ZRF_CONTROL, 0, uint64_t(early), uint64_t(early)};
    KerMessAddIe(&m, &h, CDRI3_IE_MEDIA_AUDIO_ZRF_HEADER, sizeof h);
    KerMessSendFrom(m, sink_.path.TxPeer, sink_.path.OwnHandle);
  });
  EXPECT_TRUE(WaitUntil([] { return SinkState::audio.load() == 8000; }, kWaitMs)) << SinkState::audio;
  EXPECT_FALSE(SinkState::corrupt);
}

}  // namespace
}  // namespace strmtest
