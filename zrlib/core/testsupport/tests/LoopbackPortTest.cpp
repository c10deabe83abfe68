// The port claims: a run of blocks is consecutive and wholly this program's, no other program gets
// one of its blocks while it runs, and the claims go with the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "zrlib/core/testsupport/LoopbackPort.h"

namespace {

// In a child process (a program of its own): how many of the blocks from base on it can lock.
int LockedByAnother(int base, int blocks) {
  pid_t child = fork();
  if (child == 0) {
    int got = 0;
    for (int i = 0; i < blocks; ++i) got += zrtest::LockPortBlock(base + i * zrtest::kPortBlock) >= 0;
    _exit(got);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoopbackPort, AClaimedRunIsConsecutiveAndNoOtherProgramGetsABlockOfIt) {
  const int base = zrtest::ClaimPortBlocks(3, 0);
  ASSERT_NE(0, base) << "no run of three free blocks";
  EXPECT_EQ(0, base % 2);
  EXPECT_GE(base, 20000);
  EXPECT_LE(base + 3 * zrtest::kPortBlock, zrtest::EphemeralLow());
  for (int p = base; p < base + 3 * zrtest::kPortBlock; ++p) EXPECT_TRUE(zrtest::PortBindable(p, SOCK_DGRAM)) << p;
  EXPECT_EQ(0, LockedByAnother(base, 3));

  // Another program whose search starts at the run's first block gets the blocks after it, and
  // this one too.
  pid_t child = fork();
  if (child == 0) {
    const int blocks = (std::min(zrtest::EphemeralLow(), 60000) - zrtest::kPortBlock - 20000) / zrtest::kPortBlock;
    const int spread = (((base - 20000) / zrtest::kPortBlock - getpid()) % blocks + blocks) % blocks * zrtest::kPortBlock;
    for (int i = 0; i < 4; ++i) {
      const int got = zrtest::ClaimPortBlock(spread);
      if (got >= base && got < base + 3 * zrtest::kPortBlock) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another program got a block of the run";
  const int again = zrtest::ClaimPortBlock(base);
  EXPECT_TRUE(again == 0 || again < base || again >= base + 3 * zrtest::kPortBlock) << again;
}

TEST(LoopbackPort, ClaimsGoWithTheProgram) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = fork();
  if (child == 0) {
    const int base = zrtest::ClaimPortBlocks(2, 0);
    if (write(fds[1], &base, sizeof base) != sizeof base) _exit(1);
    _exit(0);
  }
  int base = 0;
  ASSERT_EQ(ssize_t(sizeof base), read(fds[0], &base, sizeof base));
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  ASSERT_NE(0, base);
  EXPECT_EQ(2, LockedByAnother(base, 2));
}

TEST(LoopbackPort, ARunLongerThanTheRangeIsRefused) {
  EXPECT_EQ(0, zrtest::ClaimPortBlocks(0, 0));
  EXPECT_EQ(0, zrtest::ClaimPortBlocks(100000, 0));
}

}  // namespace
