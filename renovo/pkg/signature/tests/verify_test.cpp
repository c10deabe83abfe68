/*
 * Checks the verifier on small temporary files, setting the file position before each check
 * because verification reads from there and leaves it at the end.
 */
#include "renovo/pkg/signature/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace renovo::signature {
namespace {

// SHA-512 of "abc" (FIPS 180-4 example).
const char* kAbc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";

// The name is removed at once, so the file lives only as long as the descriptor, which the caller
// must close. After the write the position is at the end.
int FileWith(const std::string& bytes) {
  char path[] = "/tmp/renovo-verify-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(Verifier, ComparesTheDigestOfTheRestOfTheFile) {
  const int fd = FileWith("xxabc");
  // Skipping two bytes leaves "abc"; from position 0 the digest covers "xxabc" and must differ.
  lseek(fd, 2, SEEK_SET);
  EXPECT_TRUE(Verifier().Verify(fd, kAbc).ok());

  lseek(fd, 0, SEEK_SET);
  const auto err = Verifier().Verify(fd, kAbc);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("got hash ", 0), 0u);
  EXPECT_NE(err.Text().find(std::string(", expected hash ") + kAbc), std::string::npos);

  // Upper-case digits are a different text.
  lseek(fd, 2, SEEK_SET);
  std::string upper(kAbc);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Verifier().Verify(fd, upper).ok());
  close(fd);

  // A read error is returned as it is.
  EXPECT_EQ(Verifier().Verify(-1, kAbc).Code(), EBADF);
}

}  // namespace
}  // namespace renovo::signature
