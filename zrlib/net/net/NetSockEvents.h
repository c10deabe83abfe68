// The network events of a socket, read from its epoll readiness: accept on a listener, the end of a
// connect (SO_ERROR), data to read, and the close of the connection with its error and whether all
// received bytes have been read (FIONREAD).
//
// Calls: the C library's sockets.
#pragma once

#include <cstdint>

struct NetPvdSockNetEvents {
  int Accept;      // a listener has connections waiting
  int Connected;   // a pending connect succeeded
  int Read;        // bytes (or the end of the stream) can be read
  int Closed;      // the connection ended or the connect failed
  int CloseError;  // OS error with Closed, 0 for an orderly close by the peer
  int Drained;     // with Closed: no received byte is left to read
};

// listening: the socket is a server; connecting: a connect is pending.
void NetPvdSockReadEvents(int fd, uint32_t epollEvents, int listening, int connecting, NetPvdSockNetEvents* out);
