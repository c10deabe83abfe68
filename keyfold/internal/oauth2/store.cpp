#include "keyfold/internal/oauth2/store.h"

#include <algorithm>

namespace keyfold::oauth2 {

void MemoryStore::Index(const std::string& requestId, const std::string& signature) {
  auto& shard = byRequest_[ShardOf(requestId)];
  std::lock_guard lock(shard.mutex);
  shard.entries[requestId].push_back(signature);
}

void MemoryStore::Unindex(const std::string& requestId, const std::string& signature) {
  auto& shard = byRequest_[ShardOf(requestId)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(requestId);
  if (it == shard.entries.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), signature), list.end());
  if (list.empty()) shard.entries.erase(it);
}

void MemoryStore::Create(Table& table, const std::string& signature, Requester request, TimePoint expiresAt,
                         bool indexed) {
  std::string requestId = request.ID;
  {
    auto& shard = table[ShardOf(signature)];
    std::lock_guard lock(shard.mutex);
    shard.entries[signature] = StoredGrant{std::move(request), expiresAt, true};
  }
  if (indexed) Index(requestId, signature);
}

std::optional<StoredGrant> MemoryStore::Find(const Table& table, const std::string& signature) const {
  const auto& shard = table[ShardOf(signature)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(signature);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::CreateAuthorizeCode(const std::string& signature, Requester request, TimePoint expiresAt) {
  Create(codes_, signature, std::move(request), expiresAt, false);
}

std::optional<StoredGrant> MemoryStore::GetAuthorizeCode(const std::string& signature) const {
  return Find(codes_, signature);
}

bool MemoryStore::InvalidateAuthorizeCode(const std::string& signature) {
  auto& shard = codes_[ShardOf(signature)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(signature);
  if (it == shard.entries.end() || !it->second.active) return false;
  it->second.active = false;
  return true;
}

void MemoryStore::CreateAccessToken(const std::string& signature, Requester request, TimePoint expiresAt) {
  Create(access_, signature, std::move(request), expiresAt, true);
}

std::optional<StoredGrant> MemoryStore::GetAccessToken(const std::string& signature) const {
  return Find(access_, signature);
}

void MemoryStore::CreateRefreshToken(const std::string& signature, Requester request, TimePoint expiresAt) {
  Create(refresh_, signature, std::move(request), expiresAt, true);
}

std::optional<StoredGrant> MemoryStore::GetRefreshToken(const std::string& signature) const {
  return Find(refresh_, signature);
}

bool MemoryStore::TakeRefreshToken(const std::string& signature) {
  Requester used;
  TimePoint expiresAt;
  {
    auto& shard = refresh_[ShardOf(signature)];
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(signature);
    if (it == shard.entries.end()) return false;
    used.ID = it->second.request.ID;
    used.ClientID = it->second.request.ClientID;
    expiresAt = it->second.expiresAt;
    shard.entries.erase(it);
  }
  Unindex(used.ID, signature);
  Create(usedRefresh_, signature, std::move(used), expiresAt, false);
  return true;
}

std::optional<std::string> MemoryStore::UsedRefreshToken(const std::string& signature) const {
  auto used = Find(usedRefresh_, signature);
  if (!used) return std::nullopt;
  return used->request.ID;
}

void MemoryStore::RevokeRequest(const std::string& requestId) {
  std::vector<std::string> signatures;
  {
    auto& shard = byRequest_[ShardOf(requestId)];
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(requestId);
    if (it == shard.entries.end()) return;
    signatures = std::move(it->second);
    shard.entries.erase(it);
  }
  for (const auto& signature : signatures) {
    for (Table* table : {&access_, &refresh_}) {
      auto& shard = (*table)[ShardOf(signature)];
      std::lock_guard lock(shard.mutex);
      shard.entries.erase(signature);
    }
  }
}

std::size_t MemoryStore::SweepExpired(TimePoint now) {
  std::size_t removed = 0;
  for (Table* table : {&codes_, &access_, &refresh_, &usedRefresh_}) {
    for (auto& shard : *table) {
      std::vector<std::pair<std::string, std::string>> unindex;  // request id, signature
      {
        std::lock_guard lock(shard.mutex);
        for (auto it = shard.entries.begin(); it != shard.entries.end();) {
          if (it->second.expiresAt < now) {
            if (table == &access_ || table == &refresh_) unindex.emplace_back(it->second.request.ID, it->first);
            it = shard.entries.erase(it);
            ++removed;
          } else {
            ++it;
          }
        }
      }
      for (const auto& [requestId, signature] : unindex) Unindex(requestId, signature);
    }
  }
  return removed;
}

std::size_t MemoryStore::Size() const {
  std::size_t n = 0;
  for (const Table* table : {&codes_, &access_, &refresh_, &usedRefresh_}) {
    for (const auto& shard : *table) {
      std::lock_guard lock(shard.mutex);
      n += shard.entries.size();
    }
  }
  return n;
}

}  // namespace keyfold::oauth2
