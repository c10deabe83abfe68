// Interfaces, addresses and routes from rtnetlink dumps, and the "Net-Notify" thread.
#include "zrlib/net/net/NetNetlink.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/net/net/NetPvdCore.h"

namespace {

constexpr size_t kBufferSize = 32768;

int OpenRoute(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  timeval tv{5, 0};  // a dump never waits longer than this
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs one dump request and hands every answer message to onMessage; false when the dump failed.
template <class F>
bool Dump(uint16_t type, uint8_t family, F onMessage) {
  int fd = OpenRoute(0);
  if (fd < 0) return false;
  struct {
    nlmsghdr h;
    rtmsg r;  // the longest header of the three requests; the kernel reads its family first
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.r);
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  std::vector<char> buffer(kBufferSize);
  for (bool done = !ok; !done;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      onMessage(h);
    }
  }
  close(fd);
  return ok;
}

// The attributes of a message behind its fixed header.
template <class F>
void Attributes(nlmsghdr* h, size_t fixed, F onAttr) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(fixed));
  int left = int(h->nlmsg_len) - int(NLMSG_LENGTH(fixed));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) onAttr(a);
}

bool AddrOf(uint8_t family, const rtattr* a, NET_S_IP_ADDR* out) {
  if (family == AF_INET && RTA_PAYLOAD(a) == 4) {
    NetAddrFromIn4(out, RTA_DATA(a));
    return true;
  }
  if (family == AF_INET6 && RTA_PAYLOAD(a) == 16) {
    NetAddrFromIn6(out, RTA_DATA(a));
    return true;
  }
  return false;
}

struct Link {
  int32_t Index;
  std::string Name, Alias;
  bool Loopback = false;
  bool HasMac = false;
  uint8_t Mac[NET_MAC_SIZE]{};
};
struct Address {
  int32_t Index;
  NET_S_IP_ADDR Ip;
  int32_t PrefixLength;
  bool Permanent;
};
struct Route {
  NET_S_IP_ADDR Prefix;
  uint32_t PrefixLength;
  uint32_t Metric;
  int32_t Index;
  NET_S_IP_ADDR Gateway;
  bool HasGateway;
  bool Local;
};

std::vector<Link> ReadLinks() {
  std::vector<Link> links;
  Dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.Index = info->ifi_index;
    l.Loopback = info->ifi_type == ARPHRD_LOOPBACK || (info->ifi_flags & IFF_LOOPBACK);
    Attributes(h, sizeof *info, [&](rtattr* a) {
      const char* text = static_cast<const char*>(RTA_DATA(a));
      if (a->rta_type == IFLA_IFNAME) l.Name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
      if (a->rta_type == IFLA_IFALIAS) l.Alias.assign(text, strnlen(text, RTA_PAYLOAD(a)));
      if (a->rta_type == IFLA_ADDRESS && info->ifi_type == ARPHRD_ETHER && RTA_PAYLOAD(a) == NET_MAC_SIZE) {
        memcpy(l.Mac, RTA_DATA(a), NET_MAC_SIZE);
        l.HasMac = true;
      }
    });
    links.push_back(std::move(l));
  });
  return links;
}

std::vector<Address> ReadAddresses() {
  std::vector<Address> addrs;
  Dump(RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    Address addr{int32_t(info->ifa_index), {}, info->ifa_prefixlen, (info->ifa_flags & IFA_F_PERMANENT) != 0};
    bool local = false, any = false;
    Attributes(h, sizeof *info, [&](rtattr* a) {
      // IPv4 point-to-point links name the peer in IFA_ADDRESS: the own address is IFA_LOCAL.
      if (a->rta_type == IFA_LOCAL && AddrOf(info->ifa_family, a, &addr.Ip)) local = any = true;
      if (a->rta_type == IFA_ADDRESS && !local && AddrOf(info->ifa_family, a, &addr.Ip)) any = true;
      if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) == 4)
        addr.Permanent = (*static_cast<uint32_t*>(RTA_DATA(a)) & IFA_F_PERMANENT) != 0;
    });
    if (any) addrs.push_back(addr);
  });
  return addrs;
}

// The unicast routes of the main table of both families, and the local routes of the local table
// (marked Local): Linux keeps the loopback routes (127.0.0.0/8, ::1) there only.
std::vector<Route> ReadMainRoutes() {
  std::vector<Route> routes;
  Dump(RTM_GETROUTE, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* info = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) return;
    if (info->rtm_type != RTN_UNICAST && info->rtm_type != RTN_LOCAL) return;
    uint32_t table = info->rtm_table;
    Route r{};
    NetAddrSetAny(&r.Prefix, info->rtm_family == AF_INET ? 4 : 6);
    r.PrefixLength = info->rtm_dst_len;
    r.Index = -1;
    Attributes(h, sizeof *info, [&](rtattr* a) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4) table = *static_cast<uint32_t*>(RTA_DATA(a));
      if (a->rta_type == RTA_DST) AddrOf(info->rtm_family, a, &r.Prefix);
      if (a->rta_type == RTA_GATEWAY) r.HasGateway = AddrOf(info->rtm_family, a, &r.Gateway);
      if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) == 4) r.Metric = *static_cast<uint32_t*>(RTA_DATA(a));
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) r.Index = *static_cast<int32_t*>(RTA_DATA(a));
    });
    r.Local = info->rtm_type == RTN_LOCAL;
    if (r.Index > 0 && table == (r.Local ? RT_TABLE_LOCAL : RT_TABLE_MAIN)) routes.push_back(r);
  });
  return routes;
}

}  // namespace

void NetLinuxReadInterfaces(NetPvdState* s, void*) {
  std::vector<Link> links = ReadLinks();
  if (links.empty()) return;  // nothing read: the registry stays as it was
  std::vector<Address> addrs = ReadAddresses();
  std::map<std::pair<int32_t, uint32_t>, NET_S_IP_ADDR> gateways;  // first default gateway by {index, version}
  for (const Route& r : ReadMainRoutes())
    if (r.PrefixLength == 0 && r.HasGateway) gateways.emplace(std::make_pair(r.Index, r.Gateway.Version), r.Gateway);
  for (const Link& l : links) {
    std::string display = l.Alias.empty() ? l.Name : l.Name + " - " + l.Alias;
    NetPvdItf* itf = NetPvdItfObtain(s, l.Index, l.Name.c_str(), display.c_str());
    if (!itf) continue;
    itf->Type = l.Loopback ? NET_E_ITF_TYPE_LOOPBACK : NET_E_ITF_TYPE_UNKNOWN;
    if (l.HasMac) memcpy(itf->Mac, l.Mac, NET_MAC_SIZE);
    itf->Ipv4Metric = 0;
    itf->Ipv6Metric = 0;
    int32_t dhcp = 0;
    for (const Address& a : addrs) {
      if (a.Index != l.Index) continue;
      if (!a.Permanent) dhcp = 1;
      NetPvdLocalAddr* entry = NetPvdLocalAddrObtain(s, itf, &a.Ip);
      if (!entry) continue;
      entry->PrefixLength = a.PrefixLength;
      auto gw = gateways.find(std::make_pair(l.Index, a.Ip.Version));
      if (gw != gateways.end())
        entry->Gateway = gw->second;
      else
        NetAddrClear(&entry->Gateway);
      entry->Applicable = NetPvdAddrApplicable(itf->Name, itf->Type, &a.Ip);
      NetPvdLocalAddrRelease(s, entry);
    }
    itf->Dhcp = dhcp;
    NetPvdItfRelease(s, itf);
  }
}

void NetLinuxReadRoutes(NetPvdState* s, void*) {
  for (const Route& r : ReadMainRoutes()) {
    // Of the local routes only those on a loopback interface: without them no source address
    // reaches a loopback peer; the host routes of our own addresses on other interfaces stay out.
    if (r.Local) {
      NetPvdItf* itf = NetPvdItfFind(s, r.Index);
      bool loopback = itf && itf->Type == NET_E_ITF_TYPE_LOOPBACK;
      if (itf) NetPvdItfRelease(s, itf);
      if (!loopback) continue;
    }
    uint32_t metric = r.Metric;
    if (!NetPvdItfAddMetric(s, r.Index, r.Prefix.Version, &metric)) continue;  // interface not (yet) known
    if (NetPvdRoute* route = NetPvdRouteObtain(s, &r.Prefix, r.PrefixLength, metric, uint32_t(r.Index)))
      NetPvdRouteRelease(s, route);
  }
}

// ---- "Net-Notify" ----

namespace {

struct NotifyThread {
  KER_T_HANDLE Creator;
  KER_T_HANDLE ExitSync;
  int Socket;
};

enum : uint32_t { kInterface = 1, kAddress = 2, kRoute = 4 };

constexpr int kOwnerCheckMs = 1000;  // how often a quiet thread looks whether its owner has ended

void SendChanges(const NotifyThread* n, uint32_t bits) {
  const std::pair<uint32_t, uint16_t> order[] = {{kInterface, NET_MESS_ITF_IP_INTERFACE_CHANGE_IND},
                                                 {kAddress, NET_MESS_ITF_IP_ADDR_CHANGE_IND},
                                                 {kRoute, NET_MESS_ITF_IP_ROUTE_CHANGE_IND}};
  for (const auto& [bit, id] : order)
    if (bits & bit) KerMessSend(KerMessNew(KER_MESS_GROUP_NET, id, 0), n->Creator);
}

// Reads what the socket holds without waiting: the kinds of change it names.
uint32_t Drain(int fd, std::vector<char>& buffer) {
  uint32_t bits = 0;
  for (;;) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // notices were lost: everything may have changed
        bits |= kInterface | kAddress | kRoute;
        continue;
      }
      return bits;
    }
    size_t left = size_t(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
          bits |= kInterface;
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          bits |= kAddress;
          break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          bits |= kRoute;
          break;
        default:
          break;
      }
    }
  }
}

// Whether the exit sync is still open: its owner closes it when it ends.
bool ExitSyncOpen(KER_T_HANDLE exitSync) {
  KerHandleObject* o = KerHandleLookupAlive(exitSync);
  if (o) KerHandleUnref(o);
  return o != nullptr;
}

int NotifyMain(void*, void* init) {
  NotifyThread n = *static_cast<NotifyThread*>(init);
  int exitFd = KerExitSyncFd(n.ExitSync);
  std::vector<char> buffer(kBufferSize);
  SendChanges(&n, kInterface | kAddress | kRoute);  // the first picture, without a change
  while (exitFd >= 0) {
    pollfd fds[2] = {{exitFd, POLLIN, 0}, {n.Socket, POLLIN, 0}};
    int r = poll(fds, 2, kOwnerCheckMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[0].revents) break;
    if (r == 0) {
      // An owner may end without signalling, closing the exit sync with it: the kernel's stop
      // would otherwise wait for the next change notice.
      if (!ExitSyncOpen(n.ExitSync)) break;
      continue;
    }
    uint32_t bits = Drain(n.Socket, buffer);
    // A burst (an interface coming up brings its addresses and routes) gives one notice of each
    // kind: gather until the socket stays quiet for a moment.
    for (;;) {
      pollfd quiet[2] = {{exitFd, POLLIN, 0}, {n.Socket, POLLIN, 0}};
      if (poll(quiet, 2, 50) <= 0 || quiet[0].revents) break;
      bits |= Drain(n.Socket, buffer);
    }
    SendChanges(&n, bits);
  }
  close(n.Socket);
  KerHandleClose(n.ExitSync);
  return 0;
}

}  // namespace

KER_T_HANDLE NetLinuxNotifyStart(void*) {
  NotifyThread n{KerGetThreadHandle(), KerExitSyncCreate(), -1};
  if (!n.ExitSync) return 0;
  n.Socket = OpenRoute(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (n.Socket >= 0) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = KerThreadKind_THREAD_BODY;
    d.Body = NotifyMain;
    d.InitBlock = &n;
    d.InitLen = sizeof n;
    d.Name = "Net-Notify";
    if (KerThreadCreate(&d)) return n.ExitSync;
    close(n.Socket);
  }
  KerLogText(1, "Net-Notify could not be started: no change notices of interfaces, addresses and routes");
  KerHandleClose(n.ExitSync);
  return 0;
}

NetPvdCollectors NetLinuxCollectors() {
  NetPvdCollectors c{};
  c.Interfaces = NetLinuxReadInterfaces;
  c.Routes = NetLinuxReadRoutes;
  c.NotifyStart = NetLinuxNotifyStart;
  return c;
}
