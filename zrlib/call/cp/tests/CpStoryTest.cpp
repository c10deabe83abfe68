// Seeded interleavings of whole call stories on the bench: setups, channels, admission answers,
// analysis, busy, hang-ups from either side, charging terminations, logouts and late answers in
// random order. Whatever the order, once every call is released the bench must be clean: no leg,
// no port, no switch transaction, connection or tone. A failing seed replays with CP_STORY_SEED;
// CP_STORY_FIRST and CP_STORY_SEEDS choose a range.
#include <gtest/gtest.h>

#include <random>

#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;

struct Story {
  uint32_t cr;
  std::vector<std::function<void()>> steps;
  size_t next = 0;
};

void RunSeed(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto b = std::make_unique<CpBench>();
  b->ccScript.confirmLogins = true;
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  IE_S_CALL_LEG_PROPERTIES props{};
  props.ProgressInfo.Flags =
      CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION | CP_E_PROGRESS_INFO_FLAGS_REQUEST_DIAL;
  for (auto& t : props.ProgressInfo.CongestionTones) t = int16_t(30 + (rng() % 5));
  props.ProgressInfo.DialTone = 1;

  std::vector<Story> stories;
  int calls = 2 + int(rng() % 5);
  for (int i = 0; i < calls; i++) {
    Story s;
    s.cr = b->AllocCr();
    uint32_t cr = s.cr;
    CpBench* bench = b.get();
    auto port = [bench](Msg& m) { bench->port.Send(m); };
    auto cc = [bench](Msg& m) { bench->cc.Send(m); };
    s.steps.push_back([=] { port(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "77")); });
    std::vector<std::function<void()>> middle = {
        [=] {
          port(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 9}));
        },
        [=] {
          IE_S_DEST_INFO d{};
          d.DstHnd = 1000 + cr;
          d.User = int32_t(cr % 2);
          cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND)
                 .Adr(cr)
                 .Rec(CC_IE_DEST_INFO, d)
                 .Rec(CP_IE_CALL_LEG_PROPERTIES, props));
        },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND).Adr(cr)); },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, cr).Addr(CP_IE_CALLED_ADDRESS, "5")); },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION)); },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND).Adr(cr).Cause(CP_E_CAUSE_USER_BUSY)); },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr)); },
        [=] { bench->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, cr)); },
        [=] {
          cc(Msg(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND)
                 .Rec(CC_IE_QUEUE_TONE, IE_S_CC_QUEUE_TONE{int32_t(cr % 2), 6}));
        },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_RELEASE_CONF).U32(CP_IE_CR, cr)); },
    };
    for (auto& step : middle)
      if (rng() % 2) s.steps.push_back(step);
    std::shuffle(s.steps.begin() + 1, s.steps.end(), rng);
    // The port hangs up at the end of every story.
    s.steps.push_back([=] { port(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr)); });
    stories.push_back(std::move(s));
  }
  bool logout = rng() % 4 == 0;
  size_t left = 0;
  for (auto& s : stories) left += s.steps.size();
  while (left) {
    Story& s = stories[rng() % stories.size()];
    if (s.next == s.steps.size()) continue;
    s.steps[s.next++]();
    left--;
    if (rng() % 3 == 0) b->Settle();
    if (logout && left == 3)
      b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  }
  b->Settle();
  // Groups with a tone stay until call control takes the tone back.
  for (int user = 0; user < 2; user++)
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND).Rec(CC_IE_QUEUE_TONE, IE_S_CC_QUEUE_TONE{user, -1}));
  if (!logout) b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->ExpectClean();
  EXPECT_EQ(b->ctx->Ports.Count, 0u);
}

TEST(CpStory, SeededInterleavingsLeaveTheBenchClean) {
  if (const char* s = getenv("CP_STORY_SEED")) {
    RunSeed(uint32_t(strtoul(s, nullptr, 10)));
    return;
  }
  // CP_STORY_FIRST lets several runs share a long range of seeds.
  uint32_t first = 1, seeds = 20;
  if (const char* f = getenv("CP_STORY_FIRST")) first = uint32_t(strtoul(f, nullptr, 10));
  if (const char* n = getenv("CP_STORY_SEEDS")) seeds = uint32_t(strtoul(n, nullptr, 10));
  for (uint32_t seed = first; seed < first + seeds && !::testing::Test::HasFailure(); seed++) RunSeed(seed);
}

}  // namespace
