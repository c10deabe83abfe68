// The port claims: a run of blocks is consecutive and wholly this program's, no other program gets
// one of its blocks while it runs, and the claims go with the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  pid_t child = fork();
  if (child == 0) {
    const int base = zrtest::ClaimPortBlocks(2, 0);
    if (write(toParent[1], &base, sizeof base) != sizeof base) _exit(1);
    close(toChild[1]);
    char go;
    _exit(read(toChild[0], &go, 1) >= 0 ? 0 : 1);  // holds the claim until told to end
  }
  int base = 0;
  ASSERT_EQ(ssize_t(sizeof base), read(toParent[0], &base, sizeof base));
  ASSERT_NE(0, base);
  EXPECT_EQ(0, LockedByAnother(base, 2)) << "the claim is held while the program runs";
  // Waiting for each lock before the claimer ends: other programs only ever try a lock without
  // waiting, so a block let go comes here and not to one of them.
  std::vector<int> locks;
  for (int i = 0; i < 2; ++i) {
    const std::string file = "/tmp/tarv-udp-range-" + std::to_string(base + i * zrtest::kPortBlock) + ".lock";
    locks.push_back(open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(locks.back(), 0) << file;
  }
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  alarm(30);  // a lock never let go ends the test instead of hanging it
  for (int fd : locks) EXPECT_EQ(0, flock(fd, LOCK_EX));
  alarm(0);
  for (int fd : locks) close(fd);
  for (int fd : {toParent[0], toParent[1], toChild[0]}) close(fd);
}

TEST(LoopbackPort, ARunLongerThanTheRangeIsRefused) {
  EXPECT_EQ(0, zrtest::ClaimPortBlocks(0, 0));
  EXPECT_EQ(0, zrtest::ClaimPortBlocks(100000, 0));
}

}  // namespace
