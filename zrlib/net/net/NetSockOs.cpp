// Operating-system steps of the socket kinds: open, bind, bind test, error mapping.
#include "zrlib/net/net/NetSockOs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Wraps the socket calls that need only a descriptor and addresses, and turns their failures into
// result codes. Open, bind and send report failure as -1 with the cause in errno, which the
// mapping functions translate afterwards, so errno must survive until then. The bind test chains
// open, bind and close on a throwaway descriptor. No state is kept between calls.
int32_t NetPvdSockResultOf(int osError) {
  switch (osError) {
    case 0:
      return NET_E_RESULT_OK;
    case EADDRINUSE:
      return NET_E_RESULT_LOCAL_ADDR_ALREADY_USED;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE;
    case ENETDOWN:
      return NET_E_RESULT_LOCAL_NETWORK_ERROR;
    case ENETUNREACH:
      return NET_E_RESULT_REMOTE_NETWORK_ERROR;
    case ENETRESET:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPIPE:
      return NET_E_RESULT_REMOTE_HOST_ERROR;
    case ECONNREFUSED:
      return NET_E_RESULT_REMOTE_CONN_REFUSED;
    default:
      return NET_E_RESULT_LOCAL_HOST_ERROR;
  }
}

void NetPvdSockMapError(int32_t* result, int32_t* osError) {
  // The OS error is settled first because the result may be derived from it: with both at -1 and
  // errno ECONNREFUSED, the result becomes NET_E_RESULT_REMOTE_CONN_REFUSED.
  if (*osError == -1) *osError = errno;
  if (*result == -1) *result = NetPvdSockResultOf(*osError);
}

int NetPvdSockReuseAddress(int protocol, int listens, int joinsMulticast) {
  if (protocol == IPPROTO_TCP) return listens != 0;
  if (protocol == IPPROTO_UDP) return joinsMulticast != 0;
  return 0;
}

int NetPvdSockOpenFd(int version, int type, int protocol) {
  int family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0;
  if (!family) {
    // No system call has failed here, so errno is set by hand; otherwise the caller would map a
    // stale value.
    errno = EAFNOSUPPORT;
    return -1;
  }
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int NetPvdSockBind(int fd, NET_S_TCPUDP_ADDR* local, int reuseAddress) {
  sockaddr_storage sa{};
  socklen_t length = NetTcpUdpAddrToSockAddr(local, &sa);
  if (!length) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int one = 1;
  // A raw IPv6 socket refuses the option (EINVAL): it carries no IPv4 anyway.
  if (local->Ip.Version == 6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 && errno != EINVAL)
    return -1;
  // Must precede bind, since the option is consulted when the address is claimed.
  if (reuseAddress && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return -1;
  if (local->Port == 0) {
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    NET_S_TCPUDP_ADDR chosen{};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
        !NetTcpUdpAddrFromSockAddr(&chosen, reinterpret_cast<sockaddr*>(&bound), boundLength))
      return -1;
    local->Port = chosen.Port;
  }
  return 0;
}

int NetPvdSockBindTest(int protocol, const NET_S_IP_ADDR* ip, uint32_t port) {
  int type = protocol == IPPROTO_TCP ? SOCK_STREAM : protocol == IPPROTO_UDP ? SOCK_DGRAM : 0;
  if (!type || (ip->Version != 4 && ip->Version != 6)) return 0;
  int fd = NetPvdSockOpenFd(ip->Version, type, protocol);
  if (fd < 0) return 0;
  NET_S_TCPUDP_ADDR local{};
  local.Ip = *ip;
  local.Port = port;
  // The bind works on a copy, so a port chosen for 0 never reaches the caller.
  int ok = NetPvdSockBind(fd, &local, 0) == 0;
  close(fd);
  return ok;
}

ssize_t NetPvdSockSendGather(int fd, const iovec* segments, int count, const sockaddr* dest, socklen_t destLength,
                             int datagram) {
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(dest);
  m.msg_namelen = dest ? destLength : 0;
  // Declared outside the branch because sendmsg reads the joined bytes through m after it ends.
  std::vector<uint8_t> joined;
  iovec whole;
  if (count > NET_PVD_SOCK_GATHER_MAX && datagram) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += segments[i].iov_len;
    joined.resize(total);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
      // An empty segment may carry a null base, which memcpy must not be given even for zero
      // bytes.
      if (segments[i].iov_len) memcpy(joined.data() + at, segments[i].iov_base, segments[i].iov_len);
      at += segments[i].iov_len;
    }
    whole = {joined.data(), total};
    m.msg_iov = &whole;
    m.msg_iovlen = 1;
  } else {
    m.msg_iov = const_cast<iovec*>(segments);
    // A stream with 20 segments offers the first 15 here.
    m.msg_iovlen = size_t(count < NET_PVD_SOCK_GATHER_MAX ? count : NET_PVD_SOCK_GATHER_MAX);
  }
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
  // process.
  return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}
