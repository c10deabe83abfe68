// Test support: loopback ports for servers that tests start as real programs.
//
// Ports come from below the kernel's ephemeral range, so a port handed out here
// is never taken meanwhile by an outgoing connection of the test itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace keyfold::testsupport {

// A loopback TCP port that nothing listens on right now, from 10000-19999: below the blocks from
// 20000 up that the repository's other test suites claim for their programs, so that suites run
// side by side never pick one port.
inline std::uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, 19999);
  for (;;) {
    std::uint16_t port = static_cast<std::uint16_t>(pick(random));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace keyfold::testsupport
