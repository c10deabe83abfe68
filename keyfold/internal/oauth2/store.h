// In-memory store of the provider's grants: authorization codes (with their
// PKCE challenge), access tokens and refresh tokens, each keyed by the
// token's signature and holding the request it was issued for. Tokens of one
// grant share a request id, by which they are revoked together. Refresh
// tokens that were rotated away are remembered until their expiry. Expired
// entries are swept; nothing is persisted. Each entry is kept as one compact
// byte record of its request and session rather than as objects, so that a
// million live tokens cost little more memory than their records; a look-up
// decodes a fresh copy.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyfold/internal/oauth2/session.h"

namespace keyfold::oauth2 {

// What a token or code was issued for.
struct Requester {
  std::string ID;  // request id, shared by every token of one grant
  TimePoint RequestedAt{};
  std::string ClientID;
  std::vector<std::string> RequestedScope;
  std::vector<std::string> GrantedScope;
  std::vector<std::string> GrantedAudience;
  // Parameters of the authorization request that later steps check:
  // "redirect_uri", "code_challenge", "code_challenge_method", "nonce".
  std::map<std::string, std::string> Form;
  SessionPtr Session;
};

struct StoredGrant {
  Requester request;
  TimePoint expiresAt{};
  bool active = true;  // false for a code that has been exchanged
};

class MemoryStore {
 public:
  void CreateAuthorizeCode(const std::string& signature, Requester request, TimePoint expiresAt);
  std::optional<StoredGrant> GetAuthorizeCode(const std::string& signature) const;
  // Marks an active code used; true only for the one caller that did so.
  bool InvalidateAuthorizeCode(const std::string& signature);

  void CreateAccessToken(const std::string& signature, Requester request, TimePoint expiresAt);
  std::optional<StoredGrant> GetAccessToken(const std::string& signature) const;
  void CreateRefreshToken(const std::string& signature, Requester request, TimePoint expiresAt);
  std::optional<StoredGrant> GetRefreshToken(const std::string& signature) const;
  // Removes a refresh token; true only for the one caller that removed it.
  // The signature is remembered as used (with its grant's request id) until
  // the token would have expired, so that a replay can be recognised.
  bool TakeRefreshToken(const std::string& signature);
  // The request id of a refresh token that was taken (rotated away) and has
  // not yet reached its expiry.
  std::optional<std::string> UsedRefreshToken(const std::string& signature) const;

  // Removes every access and refresh token of the request.
  void RevokeRequest(const std::string& requestId);
  // Removes codes and tokens whose expiry lies before `now`.
  std::size_t SweepExpired(TimePoint now);
  std::size_t Size() const;
  // Bytes of the stored records and their keys (what the entries themselves hold).
  std::size_t StoredBytes() const;

 private:
  // Entries are spread over shards, each with its own lock, so that parallel
  // requests rarely wait for each other. No code holds two shard locks.
  static constexpr std::size_t kShards = 32;
  struct Record {
    std::string encoded;  // the Requester, session included
    TimePoint expiresAt{};
    bool active = true;
  };
  struct TableShard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Record> entries;
  };
  struct IndexShard {
    std::mutex mutex;
    // request id -> signatures of its access and refresh tokens
    std::unordered_map<std::string, std::vector<std::string>> entries;
  };
  using Table = std::array<TableShard, kShards>;

  static std::size_t ShardOf(const std::string& key) { return std::hash<std::string>{}(key) % kShards; }
  void Create(Table& table, const std::string& signature, Requester request, TimePoint expiresAt,
              bool indexed);
  std::optional<StoredGrant> Find(const Table& table, const std::string& signature) const;
  void Index(const std::string& requestId, const std::string& signature);
  void Unindex(const std::string& requestId, const std::string& signature);

  Table codes_;
  Table access_;
  Table refresh_;
  Table usedRefresh_;  // request id and expiry only
  std::array<IndexShard, kShards> byRequest_;
};

}  // namespace keyfold::oauth2
