// The per-address back-off table of failed logins.
#include "zrlib/sec/secitf/SecAuthBackoff.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "zrlib/core/kernel/Ker.h"

namespace {

// Keeps a map from peer address to its failure count and hold, shared by the whole process under
// g_lock. A login handler asks SecAuthBackoffDelayMs before it challenges and reports the outcome
// through the failure or success call. Pruning runs only when a failure adds a new address, so
// lookups stay cheap and the map cannot pass its limit. A null address shares the entry of the
// empty one.
constexpr size_t kMaxPeers = 10000;
constexpr uint64_t kIdleMs = 15 * 60 * 1000;

struct Peer {
  uint32_t Failures = 0;
  uint64_t HoldUntil = 0;
  uint64_t LastSeen = 0;
};

std::mutex g_lock;
std::map<std::string, Peer> g_peers;  // guarded by g_lock

void Prune(uint64_t nowMs) {
  for (auto it = g_peers.begin(); it != g_peers.end();) {
    if (nowMs > std::max(it->second.HoldUntil, it->second.LastSeen) + kIdleMs)
      it = g_peers.erase(it);
    else
      ++it;
  }
  while (g_peers.size() >= kMaxPeers) {
    auto oldest = std::min_element(g_peers.begin(), g_peers.end(),
                                   [](const auto& a, const auto& b) { return a.second.LastSeen < b.second.LastSeen; });
    g_peers.erase(oldest);
  }
}

}  // namespace

uint32_t SecAuthBackoffDelayMs(const char* peer, uint64_t nowMs) {
  std::lock_guard guard(g_lock);
  auto it = g_peers.find(peer ? peer : "");
  if (it == g_peers.end() || it->second.HoldUntil <= nowMs) return 0;
  return uint32_t(it->second.HoldUntil - nowMs);
}

uint32_t SecAuthBackoffFailure(const char* peer, const char* login, uint64_t nowMs) {
  std::string key = peer ? peer : "";
  uint32_t hold = 0, failures = 0;
  {
    std::lock_guard guard(g_lock);
    auto it = g_peers.find(key);
    if (it == g_peers.end()) {
      Prune(nowMs);
      it = g_peers.emplace(key, Peer{}).first;
    }
    Peer& p = it->second;
    p.LastSeen = nowMs;
    failures = ++p.Failures;
    if (failures >= kSecAuthBackoffFailures) {
      // The third failure shifts by 0 and holds 5000 ms, the fourth 10000 and the eighth 160000;
      // the ninth would give 320000 and is cut to 300000. Limiting the shift to 16 keeps the
      // 64-bit product from overflowing however long the row gets.
      uint32_t shift = std::min<uint32_t>(failures - kSecAuthBackoffFailures, 16);
      hold = uint32_t(std::min<uint64_t>(uint64_t(kSecAuthBackoffFirstMs) << shift, kSecAuthBackoffMaxMs));
      p.HoldUntil = nowMs + hold;
    }
  }
  KerLogText(0, "Login rejected: peer %s, login \"%s\", %u in a row%s\n", key.c_str(), login ? login : "", failures,
             hold ? ", challenges held back" : "");
  return hold;
}

void SecAuthBackoffSuccess(const char* peer) {
  std::lock_guard guard(g_lock);
  g_peers.erase(peer ? peer : "");
}

void SecAuthBackoffReset() {
  std::lock_guard guard(g_lock);
  g_peers.clear();
}
