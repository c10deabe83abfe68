/*
 * Keeps grants in sharded in-memory tables keyed by token signature, each record holding a request
 * flattened to bytes. Encoding on the way in and decoding on the way out means callers never share
 * a Session with the store: changing one they passed in or got back leaves the record as it was.
 * Access and refresh tokens are also listed by request id, which is how RevokeRequest finds a
 * whole grant. No method holds two shard mutexes at once, so there is no lock order to keep; steps
 * that touch several tables are therefore not atomic as a whole.
 */
#include "keyfold/internal/oauth2/store.h"

#include <algorithm>
#include <cstring>

namespace keyfold::oauth2 {
namespace {

using Json = nlohmann::json;

// A signed 64-bit count of nanoseconds reaches only to the year 2262, which bounds the times a
// record can hold.
std::int64_t Nanoseconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A record is a flat byte string: texts and lists with a variable-length
// count in front, times as 8 bytes, and the JSON members of a session as
// MessagePack. Written and read in the same order; nothing outside this
// file sees it, and it never leaves the process.
class Writer {
 public:
  // Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes
  // AC 02: its low seven bits are 2C, marked with 80, and 300 >> 7 is 2. Zero still takes one
  // byte, which is why the loop tests at its end.
  void Count(std::size_t n) {
    do {
      auto byte = static_cast<unsigned char>(n & 0x7f);
      n >>= 7;
      out_ += static_cast<char>(n ? byte | 0x80 : byte);
    } while (n);
  }
  void Text(std::string_view text) {
    Count(text.size());
    out_ += text;
  }
  void Texts(const std::vector<std::string>& texts) {
    Count(texts.size());
    for (const auto& t : texts) Text(t);
  }
  void Time(TimePoint t) {
    std::int64_t ns = Nanoseconds(t);
    out_.append(reinterpret_cast<const char*>(&ns), sizeof ns);
  }
  void Value(const Json& value) {
    scratch_.clear();
    Json::to_msgpack(value, scratch_);
    Text(scratch_);
  }
  // Moves the buffer out, so the writer is finished after this call. Spare capacity is given up
  // first because the string stays in a table until its record is removed.
  std::string Done() {
    out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string scratch_;
};

// Reads back what Writer wrote, moving at_ forward with each call, so calls must come in the order
// of the writes. It only views its input, which has to outlive it; Text copies, while View points
// into the input.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::size_t Count() {
    std::size_t n = 0;
    for (int shift = 0; at_ < in_.size(); shift += 7) {
      auto byte = static_cast<unsigned char>(in_[at_++]);
      // For AC 02 this gives 2C, then 2 << 7 = 256 on top of 44, making 300 again.
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    return n;
  }
  std::string_view View() {
    std::size_t n = Count();
    std::string_view text = in_.substr(at_, n);
    at_ += text.size();
    return text;
  }
  std::string Text() { return std::string(View()); }
  std::vector<std::string> Texts() {
    std::vector<std::string> out(Count());
    for (auto& t : out) t = Text();
    return out;
  }
  TimePoint Time() {
    std::int64_t ns = 0;
    // Copied bytewise because a time can start at any offset, where reading it through an integer
    // pointer could be misaligned.
    if (at_ + sizeof ns <= in_.size()) std::memcpy(&ns, in_.data() + at_, sizeof ns);
    at_ += sizeof ns;
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }
  Json Value() {
    std::string_view bytes = View();
    return Json::from_msgpack(bytes.begin(), bytes.end());
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// A field added, dropped or moved here needs the same change in Decode, since the bytes carry no
// names or tags. The request id must stay first: RequestIdOf reads just the first text.
std::string Encode(const Requester& r) {
  Writer w;
  w.Text(r.ID);
  w.Time(r.RequestedAt);
  w.Text(r.ClientID);
  w.Texts(r.RequestedScope);
  w.Texts(r.GrantedScope);
  w.Texts(r.GrantedAudience);
  w.Count(r.Form.size());
  for (const auto& [key, value] : r.Form) {
    w.Text(key);
    w.Text(value);
  }
  // A 0 or 1 tells Decode whether session fields follow, so a request without a session comes back
  // with a null one.
  w.Count(r.Session ? 1 : 0);
  if (r.Session) {
    const Session& s = *r.Session;
    const IDTokenClaims& c = s.Claims;
    for (const std::string* text : {&c.JTI, &c.Issuer, &c.Subject}) w.Text(*text);
    w.Texts(c.Audience);
    w.Text(c.Nonce);
    for (TimePoint t : {c.ExpiresAt, c.IssuedAt, c.RequestedAt, c.AuthTime}) w.Time(t);
    w.Text(c.AccessTokenHash);
    w.Text(c.CodeHash);
    w.Value(c.Extra);
    w.Value(s.Headers);
    w.Count(s.ExpiresAt.size());
    for (const auto& [type, at] : s.ExpiresAt) {
      w.Count(static_cast<std::size_t>(type));
      w.Time(at);
    }
    w.Text(s.Subject);
    w.Text(s.Username);
    w.Value(s.Extra);
  }
  return w.Done();
}

Requester Decode(const std::string& encoded) {
  Reader rd(encoded);
  Requester r;
  r.ID = rd.Text();
  r.RequestedAt = rd.Time();
  r.ClientID = rd.Text();
  r.RequestedScope = rd.Texts();
  r.GrantedScope = rd.Texts();
  r.GrantedAudience = rd.Texts();
  for (std::size_t n = rd.Count(); n > 0; --n) {
    // The key is read in its own statement because the order in which function arguments are
    // evaluated is unspecified; two reads inside emplace could swap key and value.
    std::string key = rd.Text();
    r.Form.emplace(std::move(key), rd.Text());
  }
  if (rd.Count() == 0) return r;
  r.Session = std::make_shared<Session>();
  Session& s = *r.Session;
  IDTokenClaims& c = s.Claims;
  c.JTI = rd.Text();
  c.Issuer = rd.Text();
  c.Subject = rd.Text();
  c.Audience = rd.Texts();
  c.Nonce = rd.Text();
  c.ExpiresAt = rd.Time();
  c.IssuedAt = rd.Time();
  c.RequestedAt = rd.Time();
  c.AuthTime = rd.Time();
  c.AccessTokenHash = rd.Text();
  c.CodeHash = rd.Text();
  c.Extra = rd.Value();
  s.Headers = rd.Value();
  for (std::size_t n = rd.Count(); n > 0; --n) {
    auto type = static_cast<TokenType>(rd.Count());
    s.ExpiresAt[type] = rd.Time();
  }
  s.Subject = rd.Text();
  s.Username = rd.Text();
  s.Extra = rd.Value();
  return r;
}

// Gets the id without decoding the rest, which keeps the sweep cheap while it holds a shard lock.
std::string RequestIdOf(const std::string& encoded) {
  return Reader(encoded).Text();
}

}  // namespace

void MemoryStore::Index(const std::string& requestId, const std::string& signature) {
  auto& shard = byRequest_[ShardOf(requestId)];
  std::lock_guard lock(shard.mutex);
  shard.entries[requestId].push_back(signature);
}

// Removes every copy of the signature, and drops the request's entry once its list is empty so
// that finished grants leave nothing behind. An unknown request or signature is ignored.
void MemoryStore::Unindex(const std::string& requestId, const std::string& signature) {
  auto& shard = byRequest_[ShardOf(requestId)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(requestId);
  if (it == shard.entries.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), signature), list.end());
  if (list.empty()) shard.entries.erase(it);
}

// Encodes before taking the lock, so other users of the shard wait only for the insert. A
// signature already present has its record replaced and becomes active again. Codes and used
// refresh tokens are stored with indexed false, which puts them out of reach of RevokeRequest.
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

// Copies the record under the lock and decodes it afterwards. Expired and inactive records are
// returned too, so the caller has to check expiresAt and active itself.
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

// The test and the change of active happen under one lock, so of two simultaneous calls for a code
// only one gets true. False means unknown or already used. The record stays until swept, so a code
// presented again is still found, marked inactive.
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

// Erasing under the shard lock lets only one caller win a token. What remains is a small record in
// usedRefresh_ with the request and client ids, kept until the token's own expiry, by which
// UsedRefreshToken can recognise a token presented again and name its request.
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
    // Taking the list and its entry out together means a second revocation of the same request
    // finds nothing and returns.
    signatures = std::move(it->second);
    shard.entries.erase(it);
  }
  for (const auto& signature : signatures) {
    // The index does not say which table a signature belongs to, so both are tried; erasing a
    // missing key does nothing.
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
          // A record expiring exactly at now is kept until a later sweep.
          if (it->second.expiresAt < now) {
            // The id and signature are copied before the erase destroys them, and unindexing waits
            // until this shard's lock is released.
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

// Counts spent codes and used refresh tokens as well. Shards are locked one after another, so
// under concurrent changes the sum may match no single moment.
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

// Adds up signatures and encoded records only, leaving out container overhead and the request
// index.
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
