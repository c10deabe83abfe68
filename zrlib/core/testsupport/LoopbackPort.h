// Loopback ports for the servers, tools and peers a test starts as real programs or sockets.
//
// A port from a socket bound to port 0 lies in the range the system hands out to every such socket
// and to outgoing connections (32768 and up): between the moment a test learns it and the moment
// its server binds it, a client socket of a test running beside it may take it. So the ports here
// come from below that range, 20000-32767, in pairs; each process starts at a window of its own
// (by its process id) and walks on from there, so tests started together do not try the same ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zrtest {

// Whether a socket of type (SOCK_STREAM or SOCK_DGRAM) can be bound to the port on every address
// just now: the strictest form, so a server that binds loopback or any address gets it too.
inline bool PortBindable(uint16_t port, int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return free;
}

// An even port free for both TCP and UDP at this moment, its odd neighbour too: a media peer given
// it takes the neighbour for its control channel (RTP and RTCP), so the next port handed out is two
// further on and never that neighbour. Not the same twice in one process until the range has gone
// round; 0 when the whole range is taken.
inline uint16_t FreeLoopbackPort() {
  constexpr uint16_t kFirst = 20000, kEnd = 32768;
  constexpr int kWindow = 24;
  static uint16_t next = uint16_t(kFirst + (getpid() % ((kEnd - kFirst) / kWindow)) * kWindow);
  auto bindable = [](uint16_t port) { return PortBindable(port, SOCK_STREAM) && PortBindable(port, SOCK_DGRAM); };
  for (int tries = 0; tries < (kEnd - kFirst) / 2; ++tries) {
    uint16_t port = next;
    next = next + 2 < kEnd ? uint16_t(next + 2) : kFirst;
    if (bindable(port) && bindable(uint16_t(port + 1))) return port;
  }
  return 0;
}

}  // namespace zrtest
