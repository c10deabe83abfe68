// The "ZR Framer" thread on the real kernel and resource manager: which of its element types can be
// opened before and after the kernel clock has been set. An open without configuration tells them
// apart: an offered type refuses it (OPEN_ERROR, NO_CONFIG), a type not offered is not found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/zrf/MediaZrf.h"

namespace strmtest {
namespace {

struct Opener {
  StrmClient c{};
  StrmClientOps ops{};
  int32_t type = 0;
  EventLog* log = nullptr;
  static Opener* Of(StrmClient* c) { return static_cast<Opener*>(c->Obj.Owner); }
  void Start(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      StrmReqInitWithTransConfig(slot, Of(c)->type, 256);
      return 0;
    };
    ops.MayRetry = [](StrmClient*) { return 0; };
    ops.Error = [](StrmClient* c) {
      Of(c)->log->Add(std::to_string(Of(c)->type) + (c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND
                                                          ? " not found"
                                                          : " refused " + std::to_string(c->Result.TypeSpecificId)));
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
    StrmClientStart(&c);
  }
};

class FramerThread : public StrmTest {
 protected:
  EventLog log_;
  std::vector<std::unique_ptr<Opener>> openers_;  // freed after the kernel stops (TearDown)

  void StartFramer(bool initBlock) {
    KerThreadDesc d;
    ZrFramerThreadDesc(&d);
    uint32_t init = 1;
    if (initBlock) {
      d.InitBlock = &init;
      d.InitLen = sizeof init;
    }
    ASSERT_GT(KerThreadCreate(&d), 0);
  }
  // Opens type once; the answer, as logged.
  std::string OpenOnce(Runner& user, int32_t type) {
    openers_.push_back(std::make_unique<Opener>());
    Opener* o = openers_.back().get();
    o->type = type;
    o->log = &log_;
    size_t before = log_.Snapshot().size();
    user.Run([this, o] { o->Start(rm_); });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::string> events = log_.Snapshot();
      if (events.size() > before) return events[before];
      std::unique_lock<std::mutex> l(log_.mu);
      log_.cv.wait_for(l, std::chrono::milliseconds(50));
    }
    return "no answer";
  }
  // Opens type; with untilFound, again while it is not found (a registration on its way to the
  // resource manager), for a generous while.
  std::string Open(Runner& user, int32_t type, bool untilFound) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      std::string answer = OpenOnce(user, type);
      if (!untilFound || answer.find("not found") == std::string::npos || std::chrono::steady_clock::now() > end)
        return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

const std::string kXmitter = std::to_string(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER);
const std::string kReceiver = std::to_string(CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER);

TEST_F(FramerThread, WithAnInitBlockTheTransmitterIsOfferedOnceTheClockIsSet) {
  // Clock changes notify the kernel's clock-wait list, as in the server process; the system clock
  // itself is never set here.
  KerClockStateInit([](KER_T_TIME_STAMP) { return 0; }, KerClockSetNotify);
  StartFramer(true);
  Runner& user = NewRunner();
  ASSERT_GT(user.Start("User"), 0);
  // The receiver is offered at once (retried only until the registry reached the manager).
  EXPECT_EQ(kReceiver + " refused 11", Open(user, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER, true));
  EXPECT_EQ(kXmitter + " not found", Open(user, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, false));
  KerClockAdjustOffset(0);  // the clock is set (in place)
  EXPECT_EQ(kXmitter + " refused 11", Open(user, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, true));
  TearDown();  // the kernel stops before the clock forgets it
  KerClockStateFree();
}

TEST_F(FramerThread, WithoutAnInitBlockBothTypesAreOfferedAtOnce) {
  StartFramer(false);
  Runner& user = NewRunner();
  ASSERT_GT(user.Start("User"), 0);
  EXPECT_EQ(kReceiver + " refused 11", Open(user, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER, true));
  EXPECT_EQ(kXmitter + " refused 11", Open(user, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, false));
}

}  // namespace
}  // namespace strmtest
