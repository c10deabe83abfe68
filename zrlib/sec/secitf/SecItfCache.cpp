// The digest cache: a kernel module whose context every thread reads under a shared lock and only the
// SECITF DB module writes. Its writers run side by side on several DB workers (the start-up load and
// the change handlers); every write carries the stamp of the database read it came from, and an entry
// written from a later read is never overwritten from an earlier one.
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zrlib/sec/secitf/SecItfInternal.h"

namespace {

struct CacheHash {
  int32_t HashId;
  int32_t RealmId;
  std::string Texts[3];  // MD5, SHA-256, SHA-512/256
  bool Has[3];
};

struct CacheUser {
  int32_t Id;
  SEC_S_USER_OWNER Owner;
  std::string Login;
  std::vector<CacheHash> Hashes;
  uint64_t Generation;  // changes whenever the entry or one of its hashes is set
};

struct SecItfDigestCache {
  std::shared_mutex Lock;  // guards everything below
  SECITF_S_DIGEST_CACHE_MODE Mode{};
  int Ready = 0;
  std::vector<KER_T_HANDLE> Waiters;  // threads that asked before Ready
  std::map<int32_t, std::string> RealmsById;
  std::map<int32_t, std::unique_ptr<CacheUser>> UsersById;
  std::multimap<std::pair<std::string, int32_t>, CacheUser*> UsersByLogin;
  std::map<std::tuple<std::string, int32_t, int32_t>, CacheUser*> UsersByOwner;  // OwnerId != -1 only
  uint64_t NextGeneration = 1;
  uint64_t NextReadStamp = 1;
  std::multiset<uint64_t> ReadsInFlight;
  // Per key the stamp of the read whose write was applied last, present or removed, kept only while
  // a read that began earlier is still in flight.
  std::map<int32_t, uint64_t> RealmStamps, UserStamps, HashStamps;
};

// The module's context while the kernel module runs (set by its init, cleared by its free).
std::atomic<SecItfDigestCache*> g_cache{nullptr};

SecItfDigestCache* Cache() {
  return g_cache.load(std::memory_order_acquire);
}

void Unlink(SecItfDigestCache* c, CacheUser* u) {
  auto range = c->UsersByLogin.equal_range({u->Login, u->Owner.Type});
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == u) {
      c->UsersByLogin.erase(it);
      break;
    }
  if (u->Owner.Id != -1) {
    auto it = c->UsersByOwner.find({u->Login, u->Owner.Type, u->Owner.Id});
    if (it != c->UsersByOwner.end() && it->second == u) c->UsersByOwner.erase(it);
  }
}

// True when a write from the read with this stamp may change the key's entry (no later read wrote it);
// records the stamp.
bool Admit(std::map<int32_t, uint64_t>* stamps, int32_t key, uint64_t stamp) {
  auto [it, fresh] = stamps->try_emplace(key, stamp);
  if (fresh) return true;
  if (it->second > stamp) return false;
  it->second = stamp;
  return true;
}

// Forgets the stamps no read in flight can lose against.
void PruneStamps(SecItfDigestCache* c) {
  for (std::map<int32_t, uint64_t>* stamps : {&c->RealmStamps, &c->UserStamps, &c->HashStamps}) {
    if (c->ReadsInFlight.empty()) {
      stamps->clear();
      continue;
    }
    uint64_t oldest = *c->ReadsInFlight.begin();
    std::erase_if(*stamps, [&](const auto& entry) { return entry.second <= oldest; });
  }
}

}  // namespace

SecItfCacheRead::SecItfCacheRead() {
  SecItfDigestCache* c = Cache();
  if (!c) return;
  std::unique_lock guard(c->Lock);
  stamp_ = c->NextReadStamp++;
  c->ReadsInFlight.insert(stamp_);
}

SecItfCacheRead::~SecItfCacheRead() {
  SecItfDigestCache* c = Cache();
  if (!c || stamp_ == 0) return;
  std::unique_lock guard(c->Lock);
  auto it = c->ReadsInFlight.find(stamp_);
  if (it != c->ReadsInFlight.end()) c->ReadsInFlight.erase(it);
  PruneStamps(c);
}

void SecItfCacheModuleDesc(KerModuleDesc* d) {
  KerModuleDescInit(d);
  d->Size = []() -> uint32_t { return sizeof(SecItfDigestCache); };
  d->Init = [](void* context, void*) { g_cache.store(new (context) SecItfDigestCache(), std::memory_order_release); };
  d->Free = [](void* context) {
    g_cache.store(nullptr, std::memory_order_release);
    static_cast<SecItfDigestCache*>(context)->~SecItfDigestCache();
  };
}

int SecItfCacheModuleRegister() {
  KerModuleDesc d;
  SecItfCacheModuleDesc(&d);
  int32_t index = -1;
  return KerModuleRegister(&d, &index);
}

void SecItfCacheLockShared() {
  if (SecItfDigestCache* c = Cache()) c->Lock.lock_shared();
}

void SecItfCacheUnlockShared() {
  if (SecItfDigestCache* c = Cache()) c->Lock.unlock_shared();
}

const char* SecItfCacheRealmText(int32_t realmId) {
  SecItfDigestCache* c = Cache();
  if (!c) return nullptr;
  auto it = c->RealmsById.find(realmId < 0 ? 0 : realmId);
  return it == c->RealmsById.end() ? nullptr : it->second.c_str();
}

int32_t SecItfCacheUserHa1(const SEC_S_USER_OWNER* owner, const char* login, int32_t realmId, int32_t hashType,
                           char* out, int32_t* userId, SEC_S_USER_OWNER* userOwner) {
  out[0] = 0;
  SecItfDigestCache* c = Cache();
  if (!c || !login) return SECITF_E_STATUS_UNKNOWN_USER;
  const CacheUser* u = nullptr;
  if (owner->Id == -1) {
    auto it = c->UsersByLogin.find({login, owner->Type});
    if (it != c->UsersByLogin.end()) u = it->second;
  } else {
    auto it = c->UsersByOwner.find({login, owner->Type, owner->Id});
    if (it != c->UsersByOwner.end()) u = it->second;
  }
  if (!u) return SECITF_E_STATUS_UNKNOWN_USER;
  if (userId) *userId = u->Id;
  if (userOwner) *userOwner = u->Owner;
  int slot = hashType == HASH_TYPE_MD5 ? 0 : hashType == HASH_TYPE_SHA256 ? 1 : hashType == HASH_TYPE_SHA512_256 ? 2 : -1;
  for (const CacheHash& h : u->Hashes) {
    if (h.RealmId != realmId) continue;
    if (slot < 0 || !h.Has[slot] || h.Texts[slot].size() > 64) return SECITF_E_STATUS_UNKNOWN_HA1;
    memcpy(out, h.Texts[slot].c_str(), h.Texts[slot].size() + 1);
    return SECITF_E_STATUS_OK;
  }
  return SECITF_E_STATUS_UNKNOWN_HA1;
}

uint64_t SecItfCacheUserGeneration(int32_t userId) {
  SecItfDigestCache* c = Cache();
  if (!c) return 0;
  auto it = c->UsersById.find(userId);
  return it == c->UsersById.end() ? 0 : it->second->Generation;
}

int SecItfCacheAwaitReady(SECITF_S_DIGEST_CACHE_MODE* mode) {
  SecItfDigestCache* c = Cache();
  if (!c) return 0;
  std::unique_lock guard(c->Lock);
  if (c->Ready) {
    if (mode) *mode = c->Mode;
    return 1;
  }
  c->Waiters.push_back(KerGetCurrentHandle());
  return 0;
}

void SecItfCacheSetMode(const SECITF_S_DIGEST_CACHE_MODE* mode) {
  if (SecItfDigestCache* c = Cache()) {
    std::unique_lock guard(c->Lock);
    c->Mode = *mode;
  }
}

void SecItfCacheRealmSet(const SecItfCacheRead& read, int32_t realmId, const char* text) {
  SecItfDigestCache* c = Cache();
  if (!c) return;
  std::unique_lock guard(c->Lock);
  if (!Admit(&c->RealmStamps, realmId, read.Stamp())) return;
  if (!text)
    c->RealmsById.erase(realmId);
  else
    c->RealmsById[realmId] = text;
}

bool SecItfCacheUserSet(const SecItfCacheRead& read, int32_t userId, const SEC_S_USER_OWNER* owner,
                        const char* login) {
  SecItfDigestCache* c = Cache();
  if (!c) return false;
  std::unique_lock guard(c->Lock);
  if (!Admit(&c->UserStamps, userId, read.Stamp())) return false;
  auto it = c->UsersById.find(userId);
  if (!login) {
    if (it == c->UsersById.end()) return false;
    Unlink(c, it->second.get());
    c->UsersById.erase(it);
    return false;
  }
  CacheUser* u = it != c->UsersById.end() ? it->second.get() : nullptr;
  if (u && u->Login == login && u->Owner.Type == owner->Type && u->Owner.Id == owner->Id) return false;
  if (u) {
    // The hash rows belong to the user's Id and stay: each keeps the stamp of its own read.
    Unlink(c, u);
  } else {
    auto fresh = std::make_unique<CacheUser>();
    fresh->Id = userId;
    u = fresh.get();
    c->UsersById[userId] = std::move(fresh);
  }
  u->Owner = *owner;
  u->Login = login;
  u->Generation = c->NextGeneration++;
  c->UsersByLogin.emplace(std::make_pair(u->Login, owner->Type), u);
  if (owner->Id != -1) c->UsersByOwner[{u->Login, owner->Type, owner->Id}] = u;
  return true;
}

void SecItfCacheHashSet(const SecItfCacheRead& read, int32_t userId, int32_t hashId, const SecItfCacheHashRow* row) {
  SecItfDigestCache* c = Cache();
  if (!c) return;
  std::unique_lock guard(c->Lock);
  auto it = c->UsersById.find(userId);
  // A row of a user the cache does not hold is not written, so its stamp is not taken either: the
  // user's own load reads the row again.
  if (it == c->UsersById.end()) return;
  if (!Admit(&c->HashStamps, hashId, read.Stamp())) return;
  it->second->Generation = c->NextGeneration++;
  std::vector<CacheHash>& hashes = it->second->Hashes;
  for (size_t i = 0; i < hashes.size(); ++i)
    if (hashes[i].HashId == hashId) {
      hashes.erase(hashes.begin() + long(i));
      break;
    }
  if (!row) return;
  CacheHash h{row->HashId, row->RealmId, {}, {}};
  const char* texts[3] = {row->Md5, row->Sha256, row->Sha512_256};
  for (int i = 0; i < 3; ++i) {
    h.Has[i] = texts[i] != nullptr;
    if (texts[i]) h.Texts[i] = texts[i];
  }
  hashes.push_back(std::move(h));
}

void SecItfCacheMarkReady() {
  SecItfDigestCache* c = Cache();
  if (!c) return;
  std::vector<KER_T_HANDLE> waiters;
  SECITF_S_DIGEST_CACHE_MODE mode;
  {
    std::unique_lock guard(c->Lock);
    c->Ready = 1;
    waiters.swap(c->Waiters);
    mode = c->Mode;
  }
  for (KER_T_HANDLE h : waiters) {
    KerMess* m = SecItfMessAlloc(SECITF_MESS_DB_READY, 16);
    KerMessAddIe(&m, &mode, SECITF_IE_DIGEST_CACHE_MODE, sizeof mode);
    KerMessSend(m, h);
  }
}
