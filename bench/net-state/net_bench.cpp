// IP filter verdicts from several threads beside a plain linear scan of the same rule array, and
// the address text helpers beside inet_pton/inet_ntop. Each pair runs the same inputs one after the
// other in one run; bench/net-state/compare-runs alternates runs and prints the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/net/net/NetPvdState.h"

namespace {

// ---- rules: N refusing rules for single hosts none of the senders is, behind which the incoming
// chain's default policy accepts. Every verdict therefore looks at every rule. ----

struct Rules {
  std::vector<NET_S_IP_FILTER_RULE> rows;
  std::vector<NetIpfSide> sides;  // the plain scan's array: the rows' peer sides, parsed once
};

Rules MakeRules(int count) {
  Rules r;
  for (int i = 0; i < count; ++i) {
    NET_S_IP_FILTER_RULE row{};
    row.Id = i + 1;
    row.Enable = 1;
    row.ChainId = 1;
    row.Sequence = i;
    row.Policy = NET_E_IP_FILTER_POLICY_DROP;
    row.Protocol = NET_IP_PROTOCOL_UDP;
    snprintf(row.SrcIpAddr, sizeof row.SrcIpAddr, "203.0.%d.%d", i / 250, i % 250 + 1);
    row.SrcIpPrefixLength = 32;
    r.rows.push_back(row);
    NetIpfSide side{row.Protocol, row.SrcPort, row.SrcIpPrefixLength, {}};
    NetAddrFromText(&side.Addr, row.SrcIpAddr, -1);
    r.sides.push_back(side);
  }
  return r;
}

std::vector<NET_S_TCPUDP_ADDR> Senders() {
  std::vector<NET_S_TCPUDP_ADDR> out;
  for (int i = 0; i < 64; ++i) {
    NET_S_TCPUDP_ADDR t{};
    char text[32];
    snprintf(text, sizeof text, "198.51.100.%d", i + 1);
    NetAddrFromText(&t.Ip, text, -1);
    t.Port = uint32_t(40000 + i);
    out.push_back(t);
  }
  return out;
}

// The engine loaded with the rule rows, one UDP socket binding on its incoming chain.
struct Engine {
  NetPvdState state;
  NetIpfBinding* binding = nullptr;
  explicit Engine(const Rules& rules) {
    NetPvdStateInit(&state, nullptr);
    NET_S_IP_FILTER_CHAIN chain{};
    chain.Id = 1;
    chain.Type = NET_E_IP_FILTER_TYPE_INCOMING;
    chain.Policy = NET_E_IP_FILTER_POLICY_ACCEPT;
    chain.Enable = 1;
    snprintf(chain.Name, sizeof chain.Name, "INCOMING");
    NetIpfChainSet(&state, 1, &chain);
    for (const auto& row : rules.rows) NetIpfRuleSet(&state, row.Id, &row);
    NET_S_TCPUDP_ADDR local{};
    NetAddrFromText(&local.Ip, "0.0.0.0", -1);
    local.Port = 5060;
    binding = NetIpfBindingCreate(&state, NET_IP_PROTOCOL_UDP, 0, 0, &local, nullptr);
  }
  ~Engine() {
    NetIpfBindingFree(&state, binding);
    NetPvdStateFree(&state);
  }
};

// The anchor: the same rules as a plain array, matched on the sender side like the engine does.
int32_t ScanVerdict(const std::vector<NetIpfSide>& sides, const NET_S_TCPUDP_ADDR* sender) {
  for (const NetIpfSide& s : sides) {
    if (s.Port != 0 && uint32_t(s.Port) != sender->Port) continue;
    if (s.Protocol != NET_IP_PROTOCOL_ANY && s.Protocol != NET_IP_PROTOCOL_UDP) continue;
    if (s.PrefixLength != 0 && NetAddrComparePrefix(&sender->Ip, &s.Addr, uint32_t(s.PrefixLength)) != 0)
      continue;
    return NET_E_IP_FILTER_POLICY_DROP;
  }
  return NET_E_IP_FILTER_POLICY_ACCEPT;
}

struct Fixture {
  Rules rules;
  std::unique_ptr<Engine> engine;
  std::vector<NET_S_TCPUDP_ADDR> senders = Senders();
  explicit Fixture(int count) : rules(MakeRules(count)), engine(std::make_unique<Engine>(rules)) {}
};

Fixture& FixtureOf(int count) {
  static Fixture ten(10), thousand(1000);
  return count == 10 ? ten : thousand;
}

void BM_UdpVerdict_Engine(benchmark::State& state) {
  Fixture& f = FixtureOf(int(state.range(0)));
  size_t i = size_t(state.thread_index()) * 7;
  int64_t accepted = 0;
  for (auto _ : state) {
    accepted += NetIpfMatchUdp(&f.engine->state, f.engine->binding, &f.senders[i++ & 63]) ==
                NET_E_IP_FILTER_POLICY_ACCEPT;
  }
  if (accepted != int64_t(state.iterations())) state.SkipWithError("a verdict refused");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_UdpVerdict_Scan(benchmark::State& state) {
  Fixture& f = FixtureOf(int(state.range(0)));
  size_t i = size_t(state.thread_index()) * 7;
  int64_t accepted = 0;
  for (auto _ : state)
    accepted += ScanVerdict(f.rules.sides, &f.senders[i++ & 63]) == NET_E_IP_FILTER_POLICY_ACCEPT;
  if (accepted != int64_t(state.iterations())) state.SkipWithError("a verdict refused");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The engine and its anchor side by side for each rule count, 8 threads each.
BENCHMARK(BM_UdpVerdict_Engine)->ArgName("rules")->Arg(10)->Threads(8)->UseRealTime();
BENCHMARK(BM_UdpVerdict_Scan)->ArgName("rules")->Arg(10)->Threads(8)->UseRealTime();
BENCHMARK(BM_UdpVerdict_Engine)->ArgName("rules")->Arg(1000)->Threads(8)->UseRealTime();
BENCHMARK(BM_UdpVerdict_Scan)->ArgName("rules")->Arg(1000)->Threads(8)->UseRealTime();

// ---- address texts ----

const char* const kTexts[] = {
    "127.0.0.1", "192.168.100.200", "10.0.0.1",      "255.255.255.255",
    "::1",       "2001:db8::1",     "fe80::1:2:3:4", "2001:db8:85a3:0:0:8a2e:370:7334"};

void BM_AddrFromText_Zr(benchmark::State& state) {
  size_t i = 0;
  NET_S_IP_ADDR a{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(NetAddrFromText(&a, kTexts[i++ & 7], -1));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The C library needs the family first; picking it by a ':' in the text is part of the work.
void BM_AddrFromText_Libc(benchmark::State& state) {
  size_t i = 0;
  uint8_t bytes[16];
  for (auto _ : state) {
    const char* t = kTexts[i++ & 7];
    benchmark::DoNotOptimize(inet_pton(strchr(t, ':') ? AF_INET6 : AF_INET, t, bytes));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

std::vector<NET_S_IP_ADDR> Parsed() {
  std::vector<NET_S_IP_ADDR> out;
  for (const char* t : kTexts) {
    NET_S_IP_ADDR a{};
    NetAddrFromText(&a, t, -1);
    out.push_back(a);
  }
  return out;
}

void BM_AddrToText_Zr(benchmark::State& state) {
  std::vector<NET_S_IP_ADDR> addrs = Parsed();
  size_t i = 0;
  char text[NET_ADDR_TEXT_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(NetAddrToText(&addrs[i++ & 7], text, sizeof text));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_AddrToText_Libc(benchmark::State& state) {
  std::vector<NET_S_IP_ADDR> addrs = Parsed();
  size_t i = 0;
  char text[NET_ADDR_TEXT_SIZE];
  for (auto _ : state) {
    const NET_S_IP_ADDR& a = addrs[i++ & 7];
    if (a.Version == NET_E_IP_VERSION_VERSION_4) {
      uint8_t b[4];
      NetAddrToIn4(&a, b);
      benchmark::DoNotOptimize(inet_ntop(AF_INET, b, text, sizeof text));
    } else {
      benchmark::DoNotOptimize(inet_ntop(AF_INET6, a.Spec.Bytes, text, sizeof text));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_AddrFromText_Zr);
BENCHMARK(BM_AddrFromText_Libc);
BENCHMARK(BM_AddrToText_Zr);
BENCHMARK(BM_AddrToText_Libc);

}  // namespace

BENCHMARK_MAIN();
