// Random spoken parameters: kinds, formats and languages (also out of range), values of random length
// and bytes, several per builder so that the reply grows and moves. Every appended command must be a
// well-formed prompt of the builder's language and the container must add up. Run under the
// sanitizers: SW_FUZZ_RUNS sets the number of inputs (1000000 for the long run), SW_FUZZ_SEED varies
// them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/switch/progress/SwPrompt.h"

namespace {

int Runs(int fallback) {
  const char* text = std::getenv("SW_FUZZ_RUNS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}
uint32_t Seed() {
  const char* text = std::getenv("SW_FUZZ_SEED");
  return 7321u + (text ? uint32_t(std::strtoul(text, nullptr, 10)) : 0u);
}

TEST(SwPromptFuzzTest, RandomParametersGiveOnlyWellFormedPrompts) {
  std::mt19937 rng(Seed());
  const uint16_t langs[] = {KER_LANG_ID_EN, KER_LANG_ID_CS, 0, 1031, 65535};
  const int runs = Runs(20000);
  int spoken = 0;
  for (int run = 0; run < runs; ++run) {
    KerMess* req =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, 64);
    const int params = 1 + int(rng() % 4);
    for (int i = 0; i < params; ++i) {
      // Lengths around the ones that matter: under the id, a count, a time, a call address.
      static const uint32_t kLens[] = {0, 1, 3, 4, 5, 7, 8, 12, 19, 20, 21, 24, 40, 200};
      uint32_t len = kLens[rng() % (sizeof kLens / sizeof kLens[0])];
      std::vector<uint8_t> data(len);
      for (uint8_t& b : data) b = uint8_t(rng() % 4 == 0 ? '0' + rng() % 10 : rng());
      KerMessAddIe(&req, data.data(), SW_IE_PROGRESS_PAR_DATA, len);
    }
    SwPromptBuilder b{};
    b.Request = req;
    b.Reply = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 16);
    b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
    b.Language = langs[rng() % 5];
    b.Sequence = 1;
    b.TestCounter = rng();
    void* param = KerMessFindIe(req, SW_IE_PROGRESS_PAR_DATA);
    for (int i = 0; i < params; ++i) {
      SwPromptRow row{
          int32_t(rng()), SW_E_PROGRESS_ACTION_PLAY_PARAM, uint32_t(rng()),        uint32_t(rng()),
          int32_t(rng()), int32_t(rng() % 8) - 1,          int32_t(rng() % 17) - 1};
      b.Param = rng() % 8 ? param : nullptr;
      spoken += SwPromptExpandParam(&b, &row);
      param = KerMessFindNextIe(req, param, SW_IE_PROGRESS_PAR_DATA);
    }
    // The container is the reply's last field and holds exactly its commands, each a prompt file of
    // the language.
    const std::string folder = std::string(KerLangIdToCode(b.Language)) + "/";
    uint32_t sum = 0, count = 0;
    for (void* c = KerIeFirstChild(b.Env); c; c = KerIeNextChild(b.Env, c)) {
      ASSERT_EQ(KerIeHeader(c)->Type, SW_IE_PROGRESS_CMD);
      uint32_t len = uint32_t(KerIeHeader(c)->Len);
      sum += KerIePadded(len);
      auto* cmd = static_cast<SW_S_PROGRESS_CMD*>(c);
      ASSERT_GT(len, SW_PROGRESS_CMD_FIXED);
      ASSERT_EQ(cmd->FileName[len - SW_PROGRESS_CMD_FIXED - 1], '\0');
      std::string name = cmd->FileName;
      ASSERT_EQ(name.size(), len - SW_PROGRESS_CMD_FIXED - 1);
      ASSERT_EQ(name.compare(0, folder.size(), folder), 0) << name;
      ASSERT_GE(SwPromptIndexOf(name.substr(folder.size(), name.size() - folder.size() - 4).c_str()), 0)
          << name;
      ASSERT_EQ(cmd->ActionId, int32_t(1 + count));
      ++count;
    }
    ASSERT_EQ(sum, uint32_t(KerIeHeader(b.Env)->Len));
    ASSERT_EQ(b.Sequence, 1 + count);
    ASSERT_EQ(static_cast<uint8_t*>(b.Env) + KerIeHeader(b.Env)->Len, KerMessPayload(b.Reply) + b.Reply->Len);
    KerMessRelease(b.Reply);
    KerMessRelease(req);
  }
  // The inputs reach the speakers, not only the length checks.
  EXPECT_GT(spoken, runs / 10);
}

}  // namespace
