// The loopback UDP helpers shared by the RTP tests that use ffmpeg as the peer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace rtptest {

// True once some process on this host has bound the UDP port (from /proc/net/udp): the readiness
// of a receiving peer.
inline bool UdpPortBound(uint32_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char suffix[8];
  snprintf(suffix, sizeof suffix, ":%04X", port);
  std::getline(in, line);       // the column titles
  while (in >> line >> line) {  // slot, then the local address
    if (line.size() > 5 && line.compare(line.size() - 5, 5, suffix) == 0) return true;
    std::getline(in, line);
  }
  return false;
}

}  // namespace rtptest
