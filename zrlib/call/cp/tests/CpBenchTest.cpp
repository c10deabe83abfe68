// The bench's virtual clock: kernel timers fire when the bench moves the clock past their due time,
// never by wall time, in due order, and a timer started by an expiry fires within the same advance.
#include <gtest/gtest.h>

#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

constexpr uint16_t kStart = 1;  // CP group ids the doubles never see otherwise
constexpr uint16_t kFired = 2;

class CpBenchTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint32_t>> fired;  // (virtual ms, tag)
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> chain;  // tag → (period, tag) started at its expiry
  std::vector<KerMessTimer*> timers;

  void SetUp() override {
    b->db.onMessage = [this](Double&, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_CP) return;
      uint32_t* w = static_cast<uint32_t*>(KerMessFindIe(m, CP_IE_CR));
      if (!w) return;
      if (m->Id == kStart) Start(w[0] >> 8, w[0] & 0xFF);
      if (m->Id == kFired) {
        std::lock_guard<std::mutex> g(mu);
        fired.emplace_back(b->clock.Now(), *w);
        auto it = chain.find(*w);
        if (it != chain.end()) StartLocked(it->second.first, it->second.second);
      }
    };
  }
  void TearDown() override {
    b.reset();
  }
  void Start(uint32_t period, uint32_t tag) {
    std::lock_guard<std::mutex> g(mu);
    StartLocked(period, tag);
  }
  void StartLocked(uint32_t period, uint32_t tag) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = period;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = b->db.handle;
    spec.Message = Msg(KER_MESS_GROUP_CP, kFired).U32(CP_IE_CR, tag).Take();
    KerMessTimer* t = KerMessTimerCreate(&spec);
    KerMessTimerStart(t);
    timers.push_back(t);
  }
  void Ask(uint32_t period, uint32_t tag) {
    b->driver.Send(Msg(KER_MESS_GROUP_CP, kStart).U32(CP_IE_CR, period << 8 | tag), b->db.handle);
    b->Settle();
  }
  std::vector<std::pair<uint64_t, uint32_t>> Fired() {
    std::lock_guard<std::mutex> g(mu);
    return fired;
  }
};

TEST_F(CpBenchTest, ATimerFiresAtItsVirtualDueTimeNotAMillisecondEarlier) {
  Ask(180000, 1);
  b->Advance(179999);
  EXPECT_TRUE(Fired().empty());
  b->Advance(1);
  EXPECT_EQ(Fired(), (std::vector<std::pair<uint64_t, uint32_t>>{{180000, 1}}));
  EXPECT_EQ(b->clock.Armed(), 0u);
  for (KerMessTimer* t : timers) KerMessTimerDestroy(t);
}

TEST_F(CpBenchTest, TimersFireInDueOrderAndAChainedTimerWithinTheSameAdvance) {
  {
    std::lock_guard<std::mutex> g(mu);
    chain[2] = {1500, 4};  // the 1000 ms expiry starts a 1500 ms timer: due at 2500
  }
  Ask(3000, 1);
  Ask(1000, 2);
  Ask(3000, 3);
  b->Advance(5000);
  EXPECT_EQ(Fired(), (std::vector<std::pair<uint64_t, uint32_t>>{{1000, 2}, {2500, 4}, {3000, 1}, {3000, 3}}));
  EXPECT_EQ(b->clock.Now(), 5000u);
  for (KerMessTimer* t : timers) KerMessTimerDestroy(t);
}

TEST_F(CpBenchTest, AStoppedOrDestroyedTimerNeverFires) {
  Ask(100, 1);
  Ask(200, 2);
  {
    std::lock_guard<std::mutex> g(mu);
    KerMessTimerStop(timers[0]);
    KerMessTimerDestroy(timers[1]);
    timers.pop_back();
  }
  b->Advance(1000);
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(b->clock.Armed(), 0u);
  for (KerMessTimer* t : timers) KerMessTimerDestroy(t);
}

}  // namespace
