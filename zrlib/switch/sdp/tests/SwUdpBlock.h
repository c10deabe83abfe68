// Twenty UDP ports on loopback for one test program alone, shared by the switch's tests that bind
// real RTP sockets: below the ephemeral range, so that no other program's socket is handed one of
// them, and claimed with a lock file per block (let go when the program ends), so that test
// programs run side by side never share one (ports only found free are not held: two programs that
// both found a range free took it together, and one leg's socket met the other's). The benchmarks'
// port claims use the same lock files.
#pragma once

#include <sys/socket.h>

#include "zrlib/core/testsupport/LoopbackPort.h"

namespace swudp {

// Whether a UDP socket binds the port just now.
inline bool Bindable(int port) {
  return zrtest::PortBindable(port, SOCK_DGRAM);
}
// The first port of the program's block (an even port), 0 when none is free; first spreads the
// programs' searches. The block is the same for every call of one program.
inline int ClaimedPorts(int first) {
  static int claimed = 0;
  if (!claimed) claimed = zrtest::ClaimPortBlock(first);
  return claimed;
}

}  // namespace swudp
