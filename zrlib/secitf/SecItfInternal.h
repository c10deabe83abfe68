// What the DB module writes into the digest cache (under its exclusive lock), and the helpers the
// module's files share.
#pragma once

#include <string>

#include "zrlib/secitf/SecItf.h"

struct SecItfCacheHashRow {
  int32_t HashId;
  int32_t RealmId;
  const char* Md5;  // each may be null
  const char* Sha256;
  const char* Sha512_256;
};

void SecItfCacheSetMode(const SECITF_S_DIGEST_CACHE_MODE* mode);
// A realm text, or null to remove the entry.
void SecItfCacheRealmSet(int32_t realmId, const char* text);
// A user, or a null login to remove it with its hashes; true when the entry was (re)created, so the
// caller must load its hash rows.
bool SecItfCacheUserSet(int32_t userId, const SEC_S_USER_OWNER* owner, const char* login);
// A hash row of a cached user, or null to remove the entry with that HashId.
void SecItfCacheHashSet(int32_t userId, int32_t hashId, const SecItfCacheHashRow* row);
// Marks the cache loaded and answers the queued waiters.
void SecItfCacheMarkReady();

// Permissions (DB_GET_PERMISSIONS_REQ), on a DB worker.
void SecItfPermissionsAnswer(DbItf* itf, KerMess* request);
