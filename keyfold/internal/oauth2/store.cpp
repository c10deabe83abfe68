#include "keyfold/internal/oauth2/store.h"

namespace keyfold::oauth2 {

void MemoryStore::Index(const std::string& requestId, const std::string& signature) {
  byRequest_[requestId].insert(signature);
}

void MemoryStore::Unindex(const std::string& requestId, const std::string& signature) {
  auto it = byRequest_.find(requestId);
  if (it == byRequest_.end()) return;
  it->second.erase(signature);
  if (it->second.empty()) byRequest_.erase(it);
}

std::optional<StoredGrant> MemoryStore::Find(const Table& table, const std::string& signature) const {
  std::lock_guard lock(mutex_);
  auto it = table.find(signature);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::CreateAuthorizeCode(const std::string& signature, Requester request, TimePoint expiresAt) {
  std::lock_guard lock(mutex_);
  codes_[signature] = StoredGrant{std::move(request), expiresAt, true};
}

std::optional<StoredGrant> MemoryStore::GetAuthorizeCode(const std::string& signature) const {
  return Find(codes_, signature);
}

bool MemoryStore::InvalidateAuthorizeCode(const std::string& signature) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(signature);
  if (it == codes_.end() || !it->second.active) return false;
  it->second.active = false;
  return true;
}

void MemoryStore::CreateAccessToken(const std::string& signature, Requester request, TimePoint expiresAt) {
  std::lock_guard lock(mutex_);
  Index(request.ID, signature);
  access_[signature] = StoredGrant{std::move(request), expiresAt, true};
}

std::optional<StoredGrant> MemoryStore::GetAccessToken(const std::string& signature) const {
  return Find(access_, signature);
}

void MemoryStore::CreateRefreshToken(const std::string& signature, Requester request, TimePoint expiresAt) {
  std::lock_guard lock(mutex_);
  Index(request.ID, signature);
  refresh_[signature] = StoredGrant{std::move(request), expiresAt, true};
}

std::optional<StoredGrant> MemoryStore::GetRefreshToken(const std::string& signature) const {
  return Find(refresh_, signature);
}

bool MemoryStore::TakeRefreshToken(const std::string& signature) {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(signature);
  if (it == refresh_.end()) return false;
  Unindex(it->second.request.ID, signature);
  refresh_.erase(it);
  return true;
}

void MemoryStore::RevokeRequest(const std::string& requestId) {
  std::lock_guard lock(mutex_);
  auto it = byRequest_.find(requestId);
  if (it == byRequest_.end()) return;
  for (const auto& signature : it->second) {
    access_.erase(signature);
    refresh_.erase(signature);
  }
  byRequest_.erase(it);
}

std::size_t MemoryStore::SweepExpired(TimePoint now) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (Table* table : {&codes_, &access_, &refresh_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.expiresAt < now) {
        if (table != &codes_) Unindex(it->second.request.ID, it->first);
        it = table->erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

std::size_t MemoryStore::Size() const {
  std::lock_guard lock(mutex_);
  return codes_.size() + access_.size() + refresh_.size();
}

}  // namespace keyfold::oauth2
