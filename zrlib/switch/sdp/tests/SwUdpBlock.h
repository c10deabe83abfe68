// Twenty UDP ports on loopback for one test program alone, shared by the switch's tests that bind
// real RTP sockets: below the ephemeral range, so that no other program's socket is handed one of
// them, and claimed with a lock file per block (let go when the program ends), so that test
// programs run side by side never share one (ports only found free are not held: two programs that
// both found a range free took it together, and one leg's socket met the other's). The benchmarks'
// port claims use the same lock files.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zrlib/core/testsupport/LoopbackPort.h"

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
// The first port of the program's block (an even port), 0 when none is free; first spreads the
// programs' searches. The block is the same for every call of one program.
inline int ClaimedPorts(int first) {
  static int claimed = 0;
  if (!claimed) claimed = zrtest::ClaimPortBlock(first);
  return claimed;
}

}  // namespace swudp
