// Operating-system steps of the socket kinds that need no socket record: opening a non-blocking
// socket, the bind step with its address-reuse rule, the bind test of the provider state and the
// mapping of OS errors (errno) to NET_E_RESULT.
//
// Calls: the address helpers of this module and the C library's sockets.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "zrlib/net/net/NetTypes.h"

// NET_E_RESULT of an OS error: 0 is OK, unknown errors are LOCAL_HOST_ERROR.
int32_t NetPvdSockResultOf(int osError);
// Fills both values: an OS error of -1 becomes errno, a result of -1 is derived from the OS error.
void NetPvdSockMapError(int32_t* result, int32_t* osError);

// Whether a socket sets SO_REUSEADDR before its bind: TCP servers (listens) and UDP sockets that
// join a multicast group. A unicast UDP socket never does, so no other socket can share its port.
int NetPvdSockReuseAddress(int protocol, int listens, int joinsMulticast);

// A non-blocking, close-on-exec socket of the address version (4 or 6); -1 with errno set.
int NetPvdSockOpenFd(int version, int type, int protocol);

// Binds fd to the local address (IPv6 sockets are IPv6 only); with reuseAddress SO_REUSEADDR is set
// first. A local port of 0 is replaced by the port the system chose. 0, or -1 with errno set.
int NetPvdSockBind(int fd, NET_S_TCPUDP_ADDR* local, int reuseAddress);

// Opens a plain socket (6: stream, 17: datagram), binds it to address and port and closes it: 1 when
// the bind succeeded, 0 otherwise (also for another protocol or an unknown address version).
int NetPvdSockBindTest(int protocol, const NET_S_IP_ADDR* ip, uint32_t port);

enum : int { NET_PVD_SOCK_GATHER_MAX = 15 };

// Sends the data segments of one message without waiting (dest may be null on a connected socket).
// At most 15 segments go out per call as they are; a datagram of more segments is joined into one
// buffer and sent whole, never cut. A stream socket gets what it takes: the caller sends the rest on
// the next call. Bytes sent, or -1 with errno (EAGAIN: wait for room).
ssize_t NetPvdSockSendGather(int fd, const iovec* segments, int count, const sockaddr* dest, socklen_t destLength,
                             int datagram);
