/*
 * Checks the rate meter and sample ring in memory and the file ring against real files in a
 * temporary directory. The meter and sample tests push more values than the rings hold and compare
 * the running sums with hand-computed ones. The file tests place files first, open a ring over
 * them, write chunks around the size limit, and then compare the directory listing, the current
 * index and the file sizes. Several expectations read the structs' fields directly, so a change to
 * how those fields are kept shows up here even if the output stays the same.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "zrlib/core/filering/KerFileRing.h"

namespace fs = std::filesystem;

namespace {

TEST(KerRateMeterTest, AveragesOverTheWindow) {
  KerRateMeter meter{};
  KerRateMeterInit(&meter, 10000, 20);
  EXPECT_EQ(meter.RingEnd - meter.RingStart, 500);
  EXPECT_EQ(KerRateMeterAverage(&meter), 0);
  // 502 values go into 500 slots. The two oldest ones leave, so 499 ones and a 3 remain: the sum
  // is 502, and 502 / 500 is cut to 1.
  for (int i = 0; i < 501; ++i) KerRateMeterAdd(&meter, 1);
  KerRateMeterAdd(&meter, 3);
  EXPECT_EQ(meter.Count, 500);
  EXPECT_EQ(meter.Sum, 502);
  EXPECT_EQ(KerRateMeterAverage(&meter), 1);

  KerRateMeterFill(&meter, 7);
  EXPECT_EQ(KerRateMeterAverage(&meter), 7);
  // The sum becomes 3493 + 507 = 4000, which shows that Fill leaves a full ring whose first slot
  // is the next to be replaced.
  KerRateMeterAdd(&meter, 507);  // one 7 leaves
  EXPECT_EQ(meter.Sum, 7 * 499 + 507);

  // A smaller window reuses the buffer; period 0 counts as 1; a window below the period is one slot.
  int32_t* buffer = meter.RingStart;
  // Init also resets the meter, so the average is 0 although the reused memory still holds old
  // values.
  KerRateMeterInit(&meter, 5, 0);
  EXPECT_EQ(meter.RingStart, buffer);
  EXPECT_EQ(meter.RingEnd - meter.RingStart, 5);
  EXPECT_EQ(KerRateMeterAverage(&meter), 0);
  KerRateMeterInit(&meter, 10, 20);
  EXPECT_EQ(meter.RingEnd - meter.RingStart, 1);
  // With a single slot the second value replaces the first, so the average is 8 and not 6.
  KerRateMeterAdd(&meter, 4);
  KerRateMeterAdd(&meter, 8);
  EXPECT_EQ(KerRateMeterAverage(&meter), 8);
  KerRateMeterFree(&meter);

  KerRateMeter empty{};
  KerRateMeterAdd(&empty, 5);  // no ring: nothing
  EXPECT_EQ(KerRateMeterAverage(&empty), 0);
}

TEST(KerSampleRingTest, KeepsTheLastSamples) {
  KerSampleRing ring;
  KerSampleRingInit(&ring, 3, nullptr);
  // Four samples go into three slots: the 5 is overwritten by the 2, leaving 1 + 7 + 2 = 10.
  for (uint32_t v : {5u, 1u, 7u, 2u}) KerSampleRingAdd(&ring, v);
  EXPECT_EQ(ring.Count, 3);
  EXPECT_EQ(ring.Sum, 10u);
  EXPECT_EQ(ring.Minimum, 1u);
  EXPECT_EQ(ring.Maximum, 7u);
  // The slots now read 2, 1, 7 because the write position has wrapped, so the comparison ignores
  // order.
  std::multiset<uint32_t> held(ring.Start, ring.End);
  EXPECT_EQ(held, (std::multiset<uint32_t>{1, 7, 2}));
  KerSampleRingFree(&ring);

  // The caller's memory starts with nonzero values to show that Init clears it.
  uint32_t memory[2] = {99, 99};
  KerSampleRingInit(&ring, 2, memory);
  EXPECT_EQ(memory[0], 0u);
  KerSampleRingAdd(&ring, 4);
  EXPECT_EQ(ring.Sum, 4u);
  KerSampleRingFree(&ring);
  EXPECT_EQ(memory[0], 4u);  // not owned: left alone
}

// Gives each test its own directory, removed afterwards. base_ is a path prefix to which the ring
// adds digits and extension, not a folder.
class KerFileRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrlib-ring-XXXXXX";
    dir_ = mkdtemp(pattern);
    base_ = dir_ + "/trace";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name, const std::string& data = "x") {
    std::ofstream(dir_ + "/" + name) << data;
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::string dir_, base_;
};

TEST_F(KerFileRingTest, KeptCountAndRotation) {
  KerFileRing* ring = KerFileRingOpen(base_.c_str(), ".txt", 1, 100, 1000, nullptr, nullptr, 0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Kept, 2u);  // 999 / 100 = 9, bounded by 10 / 4 = 2
  EXPECT_EQ(Files(), (std::set<std::string>{"trace1.txt"}));

  std::string chunk(50, 'a');
  KerFileRingWrite(ring, chunk.data(), 50);
  KerFileRingWrite(ring, chunk.data(), 50);  // exactly the limit: same file
  EXPECT_EQ(ring->Current, 1u);
  KerFileRingWrite(ring, "b", 1);  // one byte more rotates
  EXPECT_EQ(ring->Current, 2u);
  std::string bigger(60, 'c');
  // The first 60 bytes fit behind the single byte in file 2, since 61 is within 100. After that
  // two chunks would make 120, so each of the other 19 needs a new file and the index runs past 9.
  for (int i = 0; i < 20; ++i) KerFileRingWrite(ring, bigger.data(), bigger.size());
  KerFileRingFlush(ring);
  // At most kept + 1 files, the newest ones, wrapping around the index space.
  std::set<std::string> files = Files();
  EXPECT_EQ(files.size(), 3u);
  // Adding 10 before subtracting keeps the unsigned arithmetic from going below zero when the
  // current index is smaller than back.
  uint32_t current = ring->Current;
  for (uint32_t back = 0; back < 3; ++back)
    EXPECT_TRUE(files.count("trace" + std::to_string((current + 10 - back) % 10) + ".txt")) << back;
  KerFileRingClose(ring);
}

TEST_F(KerFileRingTest, OpenContinuesAfterTheNewestFile) {
  for (const char* n : {"trace000.bin", "trace001.bin", "trace002.bin", "trace999.bin", "trace12.bin",
                        "traceabc.bin", "other003.bin"})
    Touch(n);
  // The highest number is not the newest file here: 000 to 002 continue the sequence across the
  // wrap from 999, so the next index is 3.
  KerFileRing* ring = KerFileRingOpen(base_.c_str(), ".bin", 3, 100, 300, nullptr, nullptr, 0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Current, 3u);
  // Kept 2: the window is 001..002; 000 and 999 are deleted, foreign names are left.
  EXPECT_EQ(Files(), (std::set<std::string>{"trace001.bin", "trace002.bin", "trace003.bin", "trace12.bin",
                                            "traceabc.bin", "other003.bin"}));
  KerFileRingClose(ring);

  fs::remove_all(dir_);
  fs::create_directory(dir_);
  // With 999 as the sole file, the next index wraps to 0, and 999 stays as one of the older files
  // kept.
  Touch("trace999.bin");
  ring = KerFileRingOpen(base_.c_str(), ".bin", 3, 100, 300, nullptr, nullptr, 0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Current, 0u);
  EXPECT_TRUE(Files().count("trace999.bin"));
  KerFileRingClose(ring);
}

TEST_F(KerFileRingTest, ContinueNewestAppendsToTheNewestFile) {
  Touch("key3.txt", "0123456789");
  std::string base = dir_ + "/key";
  // The last argument of 1 reopens key3.txt, and its 10 existing bytes count toward the limit of
  // 20.
  KerFileRing* ring = KerFileRingOpen(base.c_str(), ".txt", 1, 20, 200, nullptr, nullptr, 1);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Current, 3u);
  EXPECT_EQ(ring->Written, 10u);
  KerFileRingWrite(ring, "abcdefghijk", 11);  // 21 > 20: rotates to 4
  EXPECT_EQ(ring->Current, 4u);
  KerFileRingClose(ring);
  // The chunk is not split at the limit: the old file keeps its 10 bytes and all 11 new ones go to
  // the next.
  EXPECT_EQ(fs::file_size(dir_ + "/key3.txt"), 10u);
  EXPECT_EQ(fs::file_size(dir_ + "/key4.txt"), 11u);
}

TEST_F(KerFileRingTest, OnOpenCallbackWritesTheIntroOfEveryFile) {
  // The lambda captures nothing, so it converts to the plain function pointer the ring takes; the
  // counter travels through user instead.
  auto intro = [](KerFileRing* ring, void* user) {
    ++*static_cast<int*>(user);
    KerFileRingWriteFlush(ring, "INTRO", 5);
  };
  int opened = 0;
  KerFileRing* ring = KerFileRingOpen(base_.c_str(), ".bin", 2, 40, 400, intro, &opened, 0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(ring->Written, 5u);
  std::string data(30, 'd');
  // The intro counts toward the limit: 5 + 30 = 35 fits in 40, but another 30 would make 65. The
  // second chunk therefore opens a new file, which again holds 5 + 30 bytes.
  KerFileRingWrite(ring, data.data(), 30);
  KerFileRingWrite(ring, data.data(), 30);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(ring->Written, 35u);
  KerFileRingClose(ring);
  // The ring is closed before the file is read back, so no data is left in the stdio buffer.
  std::ifstream in(base_ + "02.bin");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "INTRO" + data);
}

TEST_F(KerFileRingTest, UnopenableFileGivesNone) {
  // The parent folders do not exist and Open is expected to return null rather than create them.
  std::string missing = dir_ + "/no/such/trace";
  EXPECT_EQ(KerFileRingOpen(missing.c_str(), ".bin", 3, 100, 1000, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(KerFileRingWriteFlush(nullptr, "x", 1), 0);
  EXPECT_EQ(KerFileExistsUtf8(missing.c_str()), -1);
}

}  // namespace
