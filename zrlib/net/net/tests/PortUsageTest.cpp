// Port usage: the reserved ranges and the socket tables of /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/net/net/NetPortUsage.h"

namespace {

// Collects items as "address protocol port count own tag".
void Add(void* user, const char* address, int32_t protocol, int32_t port, int32_t count, int32_t own, int32_t tag) {
  // Items are compared as whole strings, so the field order here must match the expected texts
  // below. The user pointer must be the address of a vector of strings.
  static_cast<std::vector<std::string>*>(user)->push_back(std::string(address) + " " + std::to_string(protocol) + " " +
                                                          std::to_string(port) + " " + std::to_string(count) + " " +
                                                          std::to_string(own) + " " + std::to_string(tag));
}

// Returns items.size() when nothing matches, so an index below the size means the item was found.
size_t IndexOf(const std::vector<std::string>& items, const std::string& item) {
  for (size_t i = 0; i < items.size(); i++)
    if (items[i] == item) return i;
  return items.size();
}

// Each range is expected as an IPv4 item followed by an IPv6 one, carrying its first port and its
// length: 50000-50059 gives 50000 and 59 + 1 = 60.
TEST(PortUsage, AReservedListGivesEachRangeForBothAnyAddresses) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty", "\n", {}},
      {"a port and a range",
       "8080,50000-50059\n",
       {"0.0.0.0 6 8080 1 0 3", ":: 6 8080 1 0 3", "0.0.0.0 6 50000 60 0 3", ":: 6 50000 60 0 3"}},
      {"words, reversed and out-of-range items drop out", "abc,90-80,70000,5-7x,443", {"0.0.0.0 6 443 1 0 3", ":: 6 443 1 0 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> items;
    // The text is passed in, so these cases don't depend on the host's /proc. Tag 3 and protocol 6
    // come back in each item.
    NetPvdReservedPorts(3, Add, &items, c.text, 6);
    EXPECT_EQ(c.expected, items);
  }
}

// The address is zeroed, so the port stays 0 and the system picks a free one, which getsockname
// then reads back. On failure it returns -1 and leaves *port unchanged; otherwise the caller
// closes the descriptor.
int BoundSocket(int family, int type, const char* ip, uint32_t* port) {
  int fd = socket(family, type, 0);
  sockaddr_storage sa{};
  socklen_t n;
  if (family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &s4->sin_addr);
    n = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &s6->sin6_addr);
    n = sizeof *s6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), n) != 0 || (type == SOCK_STREAM && listen(fd, 1) != 0)) {
    close(fd);
    return -1;
  }
  // getsockname takes n as the buffer's capacity and overwrites it with the real length, so it is
  // set to the full storage size first.
  n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return fd;
}

// The child inherits a and b as well, yet both must still count as own because this process holds
// them too. Only c, closed here, must be reported with own 0.
TEST(PortUsage, OurListenersAndUdpSocketsAreOwnAnotherProcessesAreNot) {
  uint32_t tcp4 = 0, udp6 = 0, foreign = 0;
  int a = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", &tcp4);
  int b = BoundSocket(AF_INET6, SOCK_DGRAM, "::1", &udp6);
  int c = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", &foreign);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // A child takes over the third listener: this process closes its own copy.
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  pid_t child = fork();
  if (child == 0) {
    // One byte tells the parent the child is running; the read then blocks and keeps the inherited
    // listener open. _exit skips the exit handlers and stdio buffers copied from the parent.
    char x = 1;
    (void)!write(ready[1], &x, 1);
    (void)!read(release[0], &x, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(c);
  char x;
  ASSERT_EQ(1, read(ready[0], &x, 1));
  std::vector<std::string> items;
  // The snapshot has to come before the release byte: once the child exits, the last copy of the
  // third listener is gone.
  NetPvdPortUsage(9, Add, &items);
  ASSERT_EQ(1, write(release[1], &x, 1));
  waitpid(child, nullptr, 0);
  // Reads as TCP (6), the port, count 1, own 1, tag 9; 17 below is UDP.
  size_t own4 = IndexOf(items, "127.0.0.1 6 " + std::to_string(tcp4) + " 1 1 9");
  size_t own6 = IndexOf(items, "::1 17 " + std::to_string(udp6) + " 1 1 9");
  size_t theirs = IndexOf(items, "127.0.0.1 6 " + std::to_string(foreign) + " 1 0 9");
  EXPECT_LT(own4, items.size());
  EXPECT_LT(own6, items.size());
  EXPECT_LT(theirs, items.size());
  EXPECT_LT(own4, own6);  // TCP listeners come before UDP sockets
  // The system's reserved ranges come first, for TCP and UDP alike.
  std::vector<std::string> reserved;
  FILE* f = fopen("/proc/sys/net/ipv4/ip_local_reserved_ports", "re");
  char text[4096] = "";
  if (f) {
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    fclose(f);
  }
  NetPvdReservedPorts(9, Add, &reserved, text, 6);
  NetPvdReservedPorts(9, Add, &reserved, text, 17);
  // This must stop the test on failure, since the next line would otherwise build an iterator past
  // the end of items.
  ASSERT_LE(reserved.size(), items.size());
  EXPECT_EQ(reserved, std::vector<std::string>(items.begin(), items.begin() + long(reserved.size())));
  for (int fd : {a, b, ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
