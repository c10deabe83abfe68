/*
 * Checks the text and table helpers at their limits: a text one character too long, a buffer of
 * size zero, malformed UTF-8, and eight threads that race for one initialisation. A marker byte
 * written before a call shows that a size of zero leaves the buffer untouched.
 */
#include "zrlib/core/util/KerText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KerStrFormat, CutsAtTheBufferAndReturnsWhatWasStored) {
  char b[8];
  // vsnprintf reports 20 here, the length of the whole text; the helper returns the 7 characters
  // that were stored.
  EXPECT_EQ(7, KerStrFormat(b, 8, "%s", "abcdefghijklmnopqrst"));
  EXPECT_STREQ("abcdefg", b);
  EXPECT_EQ(5, KerStrFormat(b, 8, "%d", 12345));
  EXPECT_STREQ("12345", b);
  b[0] = 'x';
  EXPECT_EQ(0, KerStrFormat(b, 0, "%d", 1));
  EXPECT_EQ('x', b[0]);
}

TEST(KerStrCopy, PadsTerminatesAndLeavesAZeroSizedBufferAlone) {
  char b[6];
  memset(b, 'x', sizeof b);
  EXPECT_EQ(b, KerStrCopy(b, "ab", 6));
  EXPECT_EQ(0, memcmp(b, "ab\0\0\0\0", 6));
  KerStrCopy(b, "abcdefgh", 6);
  EXPECT_STREQ("abcde", b);
  b[0] = 'q';
  EXPECT_EQ(b, KerStrCopy(b, "zz", 0));
  EXPECT_EQ('q', b[0]);
}

TEST(KerStrUtf8ToAnsi, CopiesWhatFitsAndGivesNothingForTooLongOrMalformedText) {
  char out[300];
  KerStrUtf8ToAnsi(out, sizeof out, "gr\xC3\xBC\xC3\x9F");
  EXPECT_STREQ("gr\xC3\xBC\xC3\x9F", out);
  // Cut at a character boundary, never inside a two-byte character.
  KerStrUtf8ToAnsi(out, 4, "gr\xC3\xBC");
  EXPECT_STREQ("gr", out);
  std::string longest(259, 'a'), tooLong(260, 'a');
  KerStrUtf8ToAnsi(out, sizeof out, longest.c_str());
  EXPECT_EQ(259u, strlen(out));
  KerStrUtf8ToAnsi(out, sizeof out, tooLong.c_str());
  EXPECT_STREQ("", out);
  // 0xC3 announces a second byte but the terminator follows; the three good letters before it are
  // dropped too.
  KerStrUtf8ToAnsi(out, sizeof out, "bad\xC3");
  EXPECT_STREQ("", out);
}

intptr_t Seven() {
  return 7;
}

TEST(KerOpsFill, StoresTheFunctionInEverySlot) {
  intptr_t (*table[5])() = {};
  KerOpsFill(table, sizeof table, reinterpret_cast<KerOpsFn>(&Seven));
  for (auto* f : table) EXPECT_EQ(7, f());
}

TEST(KerOnceInit, RunsTheInitialiserOnceAcrossThreads) {
  // Both counters are static because the initialiser must convert to a plain function pointer and
  // so cannot capture.
  static std::atomic<uint32_t> flag{0};
  static std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      KerOnceInit(
          &flag, [](void*) { calls.fetch_add(1); }, nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(1u, flag.load());
}

}  // namespace
