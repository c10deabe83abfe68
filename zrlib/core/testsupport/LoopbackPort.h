// Loopback ports for the servers, tools and peers a test starts as real programs or sockets.
//
// A port from a socket bound to port 0 lies in the range the system hands out to every such socket
// and to outgoing connections (32768 and up): between the moment a test learns it and the moment
// its server binds it, a client socket of a test running beside it may take it. So the ports here
// come from below that range, from blocks of twenty that one program claims with a lock file per
// block (let go when the program ends), the same claims the switch's RTP tests and the benchmarks
// make: programs run side by side never hand out one port twice, even while nothing is bound to it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace zrtest {

constexpr int kPortBlock = 20;

// Whether a socket of type (SOCK_STREAM or SOCK_DGRAM) can be bound to the port on every address
// just now: the strictest form, so a server that binds loopback or any address gets it too.
inline bool PortBindable(int port, int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return free;
}

// The lowest port the system hands out to sockets bound without one.
inline int EphemeralLow() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  return low;
}

// Takes the lock of the block from base when it is free and every port of it binds for UDP just
// now: the lock's descriptor (held open while the program runs), -1 when the block is not to be had.
inline int LockPortBlock(int base) {
  const std::string lock = "/tmp/tarv-udp-range-" + std::to_string(base) + ".lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  for (int p = base; p < base + kPortBlock && free; ++p) free = PortBindable(p, SOCK_DGRAM);
  if (free) return fd;
  close(fd);
  return -1;
}

// Claims count consecutive blocks (count * kPortBlock ports in a row, e.g. a server's RTP range),
// each with its lock, every port binding for UDP just now, and returns the first (even) port, 0 when
// no such run is free. spread moves the program's search; the locks stay held as long as the
// program runs.
inline int ClaimPortBlocks(int count, int spread) {
  const int low = 20000, high = std::min(EphemeralLow(), 60000) - kPortBlock;
  const int blocks = (high - low) / kPortBlock;
  if (count < 1 || count > blocks) return 0;
  for (int i = 0; i < blocks; ++i) {
    const int first = (spread / kPortBlock + getpid() + i) % blocks;
    if (first + count > blocks) continue;
    std::vector<int> fds;
    for (int fd; int(fds.size()) < count && (fd = LockPortBlock(low + (first + int(fds.size())) * kPortBlock)) >= 0;)
      fds.push_back(fd);
    if (int(fds.size()) == count) return low + first * kPortBlock;
    for (int fd : fds) close(fd);
  }
  return 0;
}

// Claims a block of kPortBlock ports whose every port binds for UDP just now, and returns its first
// (even) port, 0 when none is free. spread moves the program's search; the lock stays held (its
// descriptor open) as long as the program runs.
inline int ClaimPortBlock(int spread) {
  return ClaimPortBlocks(1, spread);
}

// An even port free for both TCP and UDP at this moment, its odd neighbour too (a media peer given
// it takes the neighbour for its control channel, RTP and RTCP), from this program's claimed blocks:
// never handed out twice by one program, nor by two; 0 when no block is left.
inline uint16_t FreeLoopbackPort() {
  static std::mutex lock;
  static int next = 0, end = 0, claims = 0;
  std::lock_guard<std::mutex> guard(lock);
  auto bindable = [](int port) { return PortBindable(port, SOCK_STREAM) && PortBindable(port, SOCK_DGRAM); };
  for (;;) {
    if (next >= end) {
      const int base = ClaimPortBlock(++claims * 7 * kPortBlock);
      if (!base) return 0;
      next = base;
      end = base + kPortBlock;
    }
    const int port = next;
    next += 2;
    if (bindable(port) && bindable(port + 1)) return uint16_t(port);
  }
}

}  // namespace zrtest
