// The in-memory store of pending logins (login-page sessions and SMART-on-FHIR
// launches) keyed by session id, guarded by one reader-writer lock and swept
// of expired sessions by the start-up's background task. Lost at restart.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "keyfold/internal/models/client.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::storage {

// Anything with an expiry time in Unix seconds.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::uint64_t ExpiresAt() const = 0;
};

class AuthSessionMemoryStorage {
 public:
  // Stores or replaces the session under the key.
  void PutSession(const std::string& key, std::shared_ptr<Session> session);
  // Expired sessions are returned like any other; the caller checks ExpiresAt.
  util::Result<std::shared_ptr<Session>> GetSession(const std::string& key) const;
  void DeleteSession(const std::string& key);
  // Removes every session whose expiry lies before now (a session expiring this very second stays).
  void RemoveExpiredSessions();
  void RemoveExpiredSessions(std::uint64_t nowUnixSeconds);
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

// What the authorization handlers need: client look-up plus the session operations.
class AuthStorer {
 public:
  virtual ~AuthStorer() = default;
  virtual util::Result<models::Client> FindClient(const std::string& clientId) = 0;
  virtual void PutSession(const std::string& key, std::shared_ptr<Session> session) = 0;
  virtual util::Result<std::shared_ptr<Session>> GetSession(const std::string& key) = 0;
  virtual void DeleteSession(const std::string& key) = 0;
  virtual void RemoveExpiredSessions() = 0;
};

// AuthStorer over the client store and the session store; owns neither.
class AuthStore : public AuthStorer {
 public:
  AuthStore(ClientStorer& clients, AuthSessionMemoryStorage& sessions)
      : clients_(clients), sessions_(sessions) {}
  util::Result<models::Client> FindClient(const std::string& clientId) override {
    return clients_.FindClient(clientId);
  }
  void PutSession(const std::string& key, std::shared_ptr<Session> session) override {
    sessions_.PutSession(key, std::move(session));
  }
  util::Result<std::shared_ptr<Session>> GetSession(const std::string& key) override {
    return sessions_.GetSession(key);
  }
  void DeleteSession(const std::string& key) override { sessions_.DeleteSession(key); }
  void RemoveExpiredSessions() override { sessions_.RemoveExpiredSessions(); }

 private:
  ClientStorer& clients_;
  AuthSessionMemoryStorage& sessions_;
};

}  // namespace keyfold::storage
