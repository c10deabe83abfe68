// A stand-in for the platform collectors: the interfaces, addresses and routes a test declares.
#pragma once

#include <string>
#include <vector>

#include "zrlib/net/net/NetPvdState.h"

// A kernel init hook that registers the provider state module.
inline void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

struct FakeNet {
  struct Addr {
    std::string text;
    int32_t prefixLength;
  };
  struct Itf {
    int32_t index;
    std::string name;
    std::vector<Addr> addrs;
    int32_t ipv4Metric = 25;
    int32_t ipv6Metric = 25;
  };
  struct Route {
    std::string prefix;
    uint32_t prefixLength;
    uint32_t metric;
    int32_t index;
  };
  std::vector<Itf> itfs;
  std::vector<Route> routes;

  static NET_S_IP_ADDR Ip(const std::string& text) {
    NET_S_IP_ADDR a{};
    NetAddrFromText(&a, text.c_str(), -1);
    return a;
  }

  static void CollectInterfaces(NetPvdState* s, void* arg) {
    for (const Itf& f : static_cast<FakeNet*>(arg)->itfs) {
      NetPvdItf* itf = NetPvdItfObtain(s, f.index, ("sys-" + f.name).c_str(), f.name.c_str());
      itf->Ipv4Metric = f.ipv4Metric;
      itf->Ipv6Metric = f.ipv6Metric;
      for (const Addr& a : f.addrs) {
        NET_S_IP_ADDR ip = Ip(a.text);
        NetPvdLocalAddr* entry = NetPvdLocalAddrObtain(s, itf, &ip);
        entry->Applicable = 1;
        entry->PrefixLength = a.prefixLength;
        NetPvdLocalAddrRelease(s, entry);
      }
      NetPvdItfRelease(s, itf);
    }
  }
  static void CollectRoutes(NetPvdState* s, void* arg) {
    for (const Route& r : static_cast<FakeNet*>(arg)->routes) {
      NET_S_IP_ADDR prefix = Ip(r.prefix);
      uint32_t metric = r.metric;
      if (!NetPvdItfAddMetric(s, r.index, prefix.Version, &metric)) continue;
      NetPvdRouteRelease(s, NetPvdRouteObtain(s, &prefix, r.prefixLength, metric, uint32_t(r.index)));
    }
  }
  NetPvdCollectors Collectors() { return NetPvdCollectors{CollectInterfaces, CollectRoutes, this, nullptr}; }
};
