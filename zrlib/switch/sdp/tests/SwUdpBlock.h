// Twenty UDP ports on loopback for one test program alone, shared by the switch's tests that bind
// real RTP sockets: below the ephemeral range, so that no other program's socket is handed one of
// them, and claimed with a lock file per block (let go when the program ends), so that test
// programs run side by side never share one (ports only found free are not held: two programs that
// both found a range free took it together, and one leg's socket met the other's). The benchmarks'
// port claims use the same lock files.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace swudp {

inline bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
// The lowest port the system hands out to sockets bound without one (the peers' ports come from
// there).
inline int EphemeralLow() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  return low;
}
// The first port of the program's block (an even port), 0 when none is free; first spreads the
// programs' searches. The block is the same for every call of one program.
inline int ClaimedPorts(int first) {
  static int claimed = 0;
  if (claimed) return claimed;
  const int low = 20000, high = std::min(EphemeralLow(), 60000) - 20;
  const int blocks = (high - low) / 20;
  for (int i = 0; i < blocks; ++i) {
    const int base = low + ((first / 20 + getpid() + i) % blocks) * 20;
    const std::string lock = "/tmp/tarv-udp-range-" + std::to_string(base) + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int p = base; p < base + 20 && free; ++p) free = Bindable(p);
    if (free) return claimed = base;  // the descriptor stays open: the claim lasts as long as the program
    close(fd);
  }
  return 0;
}

}  // namespace swudp
