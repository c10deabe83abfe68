// Network events of a socket from its epoll readiness.
#include "zrlib/net/net/NetSockEvents.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Turns one epoll mask into accept, connect, read and close flags, reading SO_ERROR at most once
// per call because the read clears it.
int SocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

void NetPvdSockReadEvents(int fd, uint32_t epollEvents, int listening, int connecting, NetPvdSockNetEvents* out) {
  *out = NetPvdSockNetEvents{};
  if (listening) {
    out->Accept = (epollEvents & EPOLLIN) != 0;
    return;
  }
  const uint32_t closing = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  if (connecting) {
    if (!(epollEvents & (EPOLLOUT | closing))) return;
    int error = SocketError(fd);
    if (error == 0 && !(epollEvents & (EPOLLHUP | EPOLLERR))) {
      out->Connected = 1;
    } else {
      // A failed connect is a close that carries the error; nothing was received.
      out->Closed = 1;
      // A hang-up can come with SO_ERROR 0; ECONNREFUSED then keeps it from passing for an orderly
      // close.
      out->CloseError = error ? error : ECONNREFUSED;
      return;
    }
  }
  out->Read = (epollEvents & EPOLLIN) != 0;
  if (!(epollEvents & closing)) return;
  out->Closed = 1;
  if (epollEvents & EPOLLERR) out->CloseError = SocketError(fd);
  // Only a close without an error looks at the unread bytes: 40 left give Drained 0, none give 1.
  // After an error Drained stays 0.
  if (out->CloseError == 0) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0)
      out->CloseError = errno;
    else
      out->Drained = available == 0;
  }
}
