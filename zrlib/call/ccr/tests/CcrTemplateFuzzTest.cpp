// Random templates and patterns, built with AddressSanitizer and UndefinedBehaviorSanitizer: every
// output buffer is allocated at its exact size, so a write past it fails the run. CCR_TPL_FUZZ_COUNT
// sets the inputs per function (a full run takes 1000000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "zrlib/call/ccr/CcrTemplate.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

long FuzzCount() {
  const char* env = getenv("CCR_TPL_FUZZ_COUNT");
  long n = env ? strtol(env, nullptr, 10) : 0;
  return n > 0 ? n : 20000;
}

// Pieces the two languages are made of, whole UTF-8 characters and, now and then, a bad byte.
std::string RandomText(std::mt19937& rng, size_t maxPieces, bool bad) {
  static const char* const pieces[] = {
      "[",
      "]",
      "-",
      "!",
      "\"",
      ",",
      "?",
      "[?]",
      "0",
      "1",
      "2",
      "5",
      "9",
      "99999999999",
      "C",
      "P",
      "T",
      "F",
      "R",
      "N",
      "c",
      "x",
      "00",
      "\xC3\xAB",
      "\xE2\x82\xAC",
      "\xF0\x9F\x8E\xB5",
      "[C",
      "[P",
      "[T\"",
      "[N",
      "[F",
      "[R",
      "[X",
      " ",
      "-]",
      "]",
  };
  std::string s;
  size_t n = rng() % (maxPieces + 1);
  for (size_t i = 0; i < n; ++i) {
    if (bad && rng() % 64 == 0)
      s += char(0x80 + rng() % 0x80);
    else
      s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  }
  return s;
}

bool ValidUtf8(const char* s) {
  for (;;) {
    if (*s == 0) return true;
    KerStrSlice c{0, s};
    if (KerUtf8CharCheck(&c) != 0) return false;
    s += c.len;
  }
}

TEST(CcrTemplateFuzz, OutputStaysInItsBufferAndTerminated) {
  std::mt19937 rng(11);
  const long count = FuzzCount();
  for (long i = 0; i < count; ++i) {
    const bool bad = rng() % 4 == 0;
    std::string tpl = RandomText(rng, 40, bad);
    if (rng() % 16 == 0) tpl = "[T\"" + std::string(rng() % 1100, 'a') + "\",1,1-]";
    std::string src[CCR_TPL_SRC_COUNT];
    CcrTemplateCtx ctx;
    ctx.Template = tpl.c_str();
    for (uint32_t k = 0; k < CCR_TPL_SRC_COUNT; ++k) {
      src[k] = RandomText(rng, rng() % 8 == 0 ? 600 : 20, bad);
      ctx.Src[k] = rng() % 6 == 0 ? nullptr : src[k].c_str();
    }
    const uint32_t size = rng() % 2 ? (rng() % 2 ? CCR_TPL_NUMBER_SIZE : CCR_TPL_TEXT_SIZE) : 1 + rng() % 16;
    std::unique_ptr<char[]> out(new char[size]);
    ctx.Out = out.get();
    ctx.Size = size;
    int rc = CcrTemplateExpand(&ctx);
    ASSERT_TRUE(rc == 0 || rc == 1);
    if (rc == 0) continue;
    size_t len = strnlen(out.get(), size);
    ASSERT_LT(len, size) << tpl;
    if (size >= 2) {
      ASSERT_LE(len, size - 2u) << tpl;
    }
    if (!bad) {
      ASSERT_TRUE(ValidUtf8(out.get())) << tpl;  // whole characters only
    }
  }
}

TEST(CcrTemplateFuzz, PatternResultsHoldWhenTheDataGrows) {
  // 0, 2 and 3 are decided on the data read so far; only "not yet" may change with more data.
  std::mt19937 rng(12);
  const long count = FuzzCount();
  for (long i = 0; i < count; ++i) {
    const bool bad = rng() % 4 == 0;
    std::string pattern = RandomText(rng, 30, bad);
    if (rng() % 32 == 0)
      pattern = "[?]" + std::string(rng() % 1100, '5') + "[" + std::to_string(rng() % 2000) + "]";
    std::string data = RandomText(rng, rng() % 8 == 0 ? 400 : 20, bad);
    std::unique_ptr<char[]> exact(new char[data.size() + 1]);
    memcpy(exact.get(), data.c_str(), data.size() + 1);
    int rc = CcrPatternMatch(exact.get(), pattern.c_str());
    ASSERT_TRUE(rc >= 0 && rc <= 3);
    if (rc == 1) continue;
    std::string longer = data + RandomText(rng, 10, false);
    ASSERT_EQ(CcrPatternMatch(longer.c_str(), pattern.c_str()), rc) << data << " ~ " << pattern;
  }
}

}  // namespace
