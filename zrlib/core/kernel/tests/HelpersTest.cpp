/*
 * Checks small kernel helpers: UUID text, reversed hex, names for numbers, the cycle rate, shared
 * memory objects and debug printing. Only the shared memory tests need a running kernel, which
 * their fixture starts and stops. Such an object is made by handle, then KerShmMap tries to map it
 * and leaves the outcome in State and Base, which the tests read through a looked-up pointer.
 */
#include <sys/mman.h>

#include <string>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

TEST(KerUuid, ParsesTheStandardTextOnly) {
  struct Case {
    const char* text;
    int ok;
  } cases[] = {
      {"6ba7B810-9dad-11D1-80b4-00c04fd430c8", 1},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", 0},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", 0},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", 0},
      {"6ba7b810-9dad-11g1-80b4-00c04fd430c8", 0},
      {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    KER_T_UUID u;
    EXPECT_EQ(KerUuidParse(c.text, -1, &u), c.ok) << c.text;
  }
  KER_T_UUID u;
  // The count of 36 ends the text before xyz. With -1, as in the table, the text's own end
  // decides, and one character too many is refused.
  ASSERT_EQ(KerUuidParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8xyz", 36, &u), 1) << "a counted text";
  EXPECT_EQ(u.TimeLow, 0x6ba7b810u);
  EXPECT_EQ(u.TimeMid, 0x9dad);
  EXPECT_EQ(u.TimeHiAndVersion, 0x11d1);
  EXPECT_EQ(u.ClockSeq, 0x80b4);
  uint8_t bytes[16];
  KerUuidToBytes(&u, bytes);
  char hex[33];
  KerHexReversed(bytes, 16, hex);
  EXPECT_STREQ(hex, "c830d44fc000b480d111ad9d10b8a76b") << "network order, printed last byte first";
}

TEST(KerFormat, HexReversedAndEnumNames) {
  const uint8_t two[] = {0x01, 0x02};
  char text[8];
  EXPECT_EQ(KerHexReversed(two, 2, text), 4u);
  EXPECT_STREQ(text, "0201");

  EXPECT_STREQ(KerEnumName(0x2A5C, nullptr, "ID_"), "ID_2a5c");
  EXPECT_STREQ(KerEnumName(7, nullptr, "ID_"), "ID_07");
  EXPECT_STREQ(KerEnumName(0x12345, nullptr, ""), "2345");
  // Each range gives its first value, its length and the index of its first name: 12 lies 2 past
  // 10 and takes names[2], while 100 takes names[3]. The value 13 is just past the first range and
  // falls back to prefix and hex.
  const KerEnumRange ranges[] = {{10, 3, 0}, {100, 1, 3}};
  const char* const names[] = {"TEN", nullptr, "TWELVE", "HUNDRED"};
  KerEnumNames table{ranges, 2, names};
  EXPECT_STREQ(KerEnumName(12, &table, "E"), "TWELVE");
  EXPECT_STREQ(KerEnumName(100, &table, "E"), "HUNDRED");
  EXPECT_STREQ(KerEnumName(11, &table, "E"), "E0b") << "a value without a name";
  EXPECT_STREQ(KerEnumName(13, &table, "E"), "E0d");
  std::string longPrefix(507, 'p');
  // Comparing two char pointers compares addresses: a prefix this long comes back as the caller's
  // own pointer, so the result lives only as long as longPrefix.
  EXPECT_EQ(KerEnumName(1, nullptr, longPrefix.c_str()), longPrefix.c_str());
  // The ring wraps without overrunning its 512 bytes.
  for (int i = 0; i < 1000; ++i) {
    char expect[16];
    // Each text takes 13 bytes with its terminator, so 1000 of them pass through the 512 bytes
    // about 25 times.
    snprintf(expect, sizeof expect, "abcdefghij%02x", i & 0xFF);
    EXPECT_STREQ(KerEnumName(i & 0xFF, nullptr, "abcdefghij"), expect);
  }
}

TEST(KerCycle, CalibrationIsComputedOnce) {
  const KerCycleRateRec* r = KerCycleRate();
  EXPECT_EQ(r->Frequency, 1000000000u);
  EXPECT_GE(r->CyclesPerCount, 1u);
  EXPECT_EQ(KerCycleRate(), r);
  uint64_t c = KerThreadCycles();
  EXPECT_GT(KerThreadCycles(), c - 1);
}

using SharedMemory = KernelTest;

// The look-up takes a reference, so each pointer from here needs a KerHandleUnref besides the
// KerHandleClose of its handle.
KerShm* ShmOf(KER_T_HANDLE h) {
  return static_cast<KerShm*>(KerHandleLookup(h));
}

TEST_F(SharedMemory, MapsOnceAndOpensTheSameMemoryByItsUuidName) {
  KER_T_HANDLE h = KerShmCreate(4096, 0, nullptr);
  ASSERT_GT(h, 0);
  KerShm* made = ShmOf(h);
  KerShmMap(made);
  ASSERT_EQ(made->State, uint32_t(KER_SHM_STATE_MAPPED));
  KER_T_UUID u;
  EXPECT_EQ(KerUuidParse(made->Name, -1, &u), 1) << made->Name;
  void* base = made->Base;
  KerShmMap(made);
  EXPECT_EQ(made->Base, base) << "a second map does nothing";
  static_cast<char*>(base)[100] = 'x';

  KER_T_HANDLE o = KerShmCreate(4096, KER_SHM_OPEN_EXISTING, made->Name);
  KerShm* opened = ShmOf(o);
  KerShmMap(opened);
  ASSERT_EQ(opened->State, uint32_t(KER_SHM_STATE_MAPPED));
  EXPECT_EQ(static_cast<char*>(opened->Base)[100], 'x');

  // Larger than the mapping, or a name the kernel did not make: not opened.
  std::string lower = made->Name;
  // Lower case would still pass KerUuidParse, so this name is refused for its spelling and not for
  // its form.
  for (char& c : lower) c = char(tolower(c));
  struct Case {
    uint32_t size;
    const char* name;
  } refused[] = {{8192, made->Name}, {16, lower.c_str()}, {16, "../../tmp/x"}, {16, ""}};
  for (const Case& c : refused) {
    KER_T_HANDLE r = KerShmCreate(c.size, KER_SHM_OPEN_EXISTING, c.name);
    KerShm* s = ShmOf(r);
    KerShmMap(s);
    EXPECT_EQ(s->State, uint32_t(KER_SHM_STATE_FAILED)) << c.name << " " << c.size;
    EXPECT_EQ(s->Base, nullptr);
    KerHandleUnref(s);
    KerHandleClose(r);
  }

  KER_T_HANDLE heap = KerShmCreate(64, KER_SHM_HEAP, nullptr);
  KerShm* hs = ShmOf(heap);
  EXPECT_EQ(hs->State, uint32_t(KER_SHM_STATE_MAPPED));
  EXPECT_NE(hs->Base, nullptr);
  KerHandleUnref(hs);
  KerHandleClose(heap);

  // Built while the object is still held, because made must not be read once its reference is
  // given back.
  std::string path = std::string("/dev/shm/") + made->Name;
  KerHandleUnref(opened);
  KerHandleClose(o);
  KerHandleUnref(made);
  KerHandleClose(h);
  StopKernel();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the creator removes the name at its end";
}

TEST(KerDebug, PrintCountsWhatReachesStandardOutput) {
  testing::internal::CaptureStdout();
  int n = KerDebugPrint("WATCHDOG - %s\n", "Suspend");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "WATCHDOG - Suspend\n");
  EXPECT_EQ(n, int(out.size()));
  testing::internal::CaptureStdout();
  std::string big(600, 'z');
  // The result counts what was printed, 511 characters and no terminator, where snprintf would
  // have returned 600.
  EXPECT_EQ(KerDebugPrint("%s", big.c_str()), 511) << "cut to the 512-byte buffer";
  testing::internal::GetCapturedStdout();
}

}  // namespace
