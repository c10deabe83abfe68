// What the DB module writes into the digest cache (under its exclusive lock), and the helpers the
// module's files share.
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/sec/secitf/SecItf.h"

struct SecItfCacheHashRow {
  int32_t HashId;
  int32_t RealmId;
  const char* Md5;  // each may be null
  const char* Sha256;
  const char* Sha512_256;
};

// One read of rows that go into the digest cache: take it before reading them and pass it with each
// write. The start-up load and the change handlers run side by side on several workers, so a handler
// may read a row before a change and write it after another handler wrote the changed row; a write
// is dropped when the entry was written from a read that began later (a deleted entry remembers
// that too, while an earlier read is in flight). Non-copyable; ends with its scope (also when a
// statement unwinds the request).
class SecItfCacheRead {
 public:
  SecItfCacheRead();
  ~SecItfCacheRead();
  SecItfCacheRead(const SecItfCacheRead&) = delete;
  SecItfCacheRead& operator=(const SecItfCacheRead&) = delete;
  uint64_t Stamp() const { return stamp_; }

 private:
  uint64_t stamp_ = 0;
};

void SecItfCacheSetMode(const SECITF_S_DIGEST_CACHE_MODE* mode);
// A realm text, or null to remove the entry.
void SecItfCacheRealmSet(const SecItfCacheRead& read, int32_t realmId, const char* text);
// A user, or a null login to remove it with its hashes; true when the entry was made or its login or
// owner changed, so the caller must load its hash rows (under the same read).
bool SecItfCacheUserSet(const SecItfCacheRead& read, int32_t userId, const SEC_S_USER_OWNER* owner, const char* login);
// A hash row of a cached user, or null to remove the entry with that HashId.
void SecItfCacheHashSet(const SecItfCacheRead& read, int32_t userId, int32_t hashId, const SecItfCacheHashRow* row);
// Marks the cache loaded and answers the queued waiters.
void SecItfCacheMarkReady();

// Hands a DB_USER_HA1 answer to the session `sess` of this process on the calling thread, as its
// message handler would take it (the message is released); false, the message untouched, when `sess`
// is no session of this process. The module's worker calls it once its request has ended.
bool SecSessTakeHa1Answer(KER_T_HANDLE sess, KerMess* answer);
bool SecSessIsSession(KER_T_HANDLE handle);

// Permissions (DB_GET_PERMISSIONS_REQ), on a DB worker.
void SecItfPermissionsAnswer(DbItf* itf, KerMess* request);
