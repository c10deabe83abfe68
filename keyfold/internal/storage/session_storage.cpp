/*
 * Keeps sessions in a map behind a reader-writer lock: look-ups share it, while changes and the
 * sweep hold it alone.
 */
#include "keyfold/internal/storage/session_storage.h"

#include <mutex>

namespace keyfold::storage {

void AuthSessionMemoryStorage::PutSession(const std::string& key, std::shared_ptr<Session> session) {
  std::unique_lock lock(mutex_);
  sessions_[key] = std::move(session);
}

util::Result<std::shared_ptr<Session>> AuthSessionMemoryStorage::GetSession(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return util::Error("session not found " + key);
  // The caller gets a share of the session, which stays valid if a sweep or delete drops the map
  // entry.
  return it->second;
}

void AuthSessionMemoryStorage::DeleteSession(const std::string& key) {
  std::unique_lock lock(mutex_);
  sessions_.erase(key);
}

void AuthSessionMemoryStorage::RemoveExpiredSessions() {
  RemoveExpiredSessions(SystemClockSeconds());
}

void AuthSessionMemoryStorage::RemoveExpiredSessions(std::uint64_t nowUnixSeconds) {
  std::unique_lock lock(mutex_);
  // Null sessions go too, and are tested first because ExpiresAt is called through the pointer.
  // With now at 100, expiry 99 is removed.
  std::erase_if(sessions_,
                [&](const auto& item) { return !item.second || item.second->ExpiresAt() < nowUnixSeconds; });
}

std::size_t AuthSessionMemoryStorage::Size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace keyfold::storage
