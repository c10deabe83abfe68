#include "keyfold/internal/oauth2/store.h"

#include <algorithm>

namespace keyfold::oauth2 {
namespace {

using Json = nlohmann::json;

std::int64_t Nanoseconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimePoint FromNanoseconds(const Json& value) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(value.get<std::int64_t>())));
}

// Positional arrays: the record holds values only, no member names.
Json EncodeSession(const Session& s) {
  const IDTokenClaims& c = s.Claims;
  Json expiries = Json::array();
  for (const auto& [type, at] : s.ExpiresAt) expiries.push_back({static_cast<int>(type), Nanoseconds(at)});
  return Json::array({c.JTI, c.Issuer, c.Subject, c.Audience, c.Nonce, Nanoseconds(c.ExpiresAt),
                      Nanoseconds(c.IssuedAt), Nanoseconds(c.RequestedAt), Nanoseconds(c.AuthTime),
                      c.AccessTokenHash, c.CodeHash, c.Extra, s.Headers, std::move(expiries), s.Subject,
                      s.Username, s.Extra});
}

SessionPtr DecodeSession(const Json& j) {
  auto s = std::make_shared<Session>();
  IDTokenClaims& c = s->Claims;
  c.JTI = j[0];
  c.Issuer = j[1];
  c.Subject = j[2];
  c.Audience = j[3].get<std::vector<std::string>>();
  c.Nonce = j[4];
  c.ExpiresAt = FromNanoseconds(j[5]);
  c.IssuedAt = FromNanoseconds(j[6]);
  c.RequestedAt = FromNanoseconds(j[7]);
  c.AuthTime = FromNanoseconds(j[8]);
  c.AccessTokenHash = j[9];
  c.CodeHash = j[10];
  c.Extra = j[11];
  s->Headers = j[12];
  for (const auto& pair : j[13]) s->ExpiresAt[static_cast<TokenType>(pair[0].get<int>())] = FromNanoseconds(pair[1]);
  s->Subject = j[14];
  s->Username = j[15];
  s->Extra = j[16];
  return s;
}

std::string Encode(const Requester& r) {
  Json j = Json::array({r.ID, Nanoseconds(r.RequestedAt), r.ClientID, r.RequestedScope, r.GrantedScope,
                        r.GrantedAudience, r.Form, r.Session ? EncodeSession(*r.Session) : Json()});
  std::string out;
  Json::to_msgpack(j, out);
  out.shrink_to_fit();
  return out;
}

Json Parse(const std::string& encoded) {
  return Json::from_msgpack(encoded.begin(), encoded.end());
}

Requester Decode(const std::string& encoded) {
  Json j = Parse(encoded);
  Requester r;
  r.ID = j[0];
  r.RequestedAt = FromNanoseconds(j[1]);
  r.ClientID = j[2];
  r.RequestedScope = j[3].get<std::vector<std::string>>();
  r.GrantedScope = j[4].get<std::vector<std::string>>();
  r.GrantedAudience = j[5].get<std::vector<std::string>>();
  r.Form = j[6].get<std::map<std::string, std::string>>();
  if (!j[7].is_null()) r.Session = DecodeSession(j[7]);
  return r;
}

std::string RequestIdOf(const std::string& encoded) {
  return Parse(encoded)[0].get<std::string>();
}

}  // namespace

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
  Record record{Encode(request), expiresAt, true};
  {
    auto& shard = table[ShardOf(signature)];
    std::lock_guard lock(shard.mutex);
    shard.entries.insert_or_assign(signature, std::move(record));
  }
  if (indexed) Index(request.ID, signature);
}

std::optional<StoredGrant> MemoryStore::Find(const Table& table, const std::string& signature) const {
  Record record;
  {
    const auto& shard = table[ShardOf(signature)];
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(signature);
    if (it == shard.entries.end()) return std::nullopt;
    record = it->second;
  }
  return StoredGrant{Decode(record.encoded), record.expiresAt, record.active};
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
    Requester taken = Decode(it->second.encoded);
    used.ID = std::move(taken.ID);
    used.ClientID = std::move(taken.ClientID);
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
            if (table == &access_ || table == &refresh_) unindex.emplace_back(RequestIdOf(it->second.encoded), it->first);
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

std::size_t MemoryStore::StoredBytes() const {
  std::size_t n = 0;
  for (const Table* table : {&codes_, &access_, &refresh_, &usedRefresh_}) {
    for (const auto& shard : *table) {
      std::lock_guard lock(shard.mutex);
      for (const auto& [key, record] : shard.entries) n += key.size() + record.encoded.size();
    }
  }
  return n;
}

}  // namespace keyfold::oauth2
