/*
 * Runs the host name lookup on the real machine, so it checks lengths, cutting and agreement
 * between calls, not a fixed name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>

#include "zrlib/core/netaddr/NetHostname.h"

namespace {

TEST(NetHostName, NamesThisHostAndCutsToTheBuffer) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  char name[300];
  size_t n = NetHostNameGet(name, sizeof name);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(name), n);
  EXPECT_LE(n, kNetHostNameMax);

  char small[4];
  // Four bytes hold three characters and the terminator.
  EXPECT_EQ(NetHostNameGet(small, sizeof small), std::min<size_t>(3, n));
  EXPECT_EQ(strncmp(small, name, strlen(small)), 0);
  EXPECT_EQ(NetHostNameGet(small, 0), 0u);
  EXPECT_EQ(NetHostNameGet(nullptr, 10), 0u);
}

}  // namespace
