// The security interface (message group 91): the one place where the server keeps users, the digest
// realms they authenticate in, their digest hashes (HA1), outbound client accounts, groups, roles and
// permissions.
//
// Two halves:
// - the SECITF DB module (Id 91, "SECITF") inside the "DBItf" thread, which answers SECITF requests by
//   reading and writing the SEC_* tables (realms, HA1 look-ups, client monitors, permissions) and keeps
//   the digest cache in step with the tables through change subscriptions;
// - the digest cache, a kernel module shared by every thread: a read-mostly copy of the realms, users
//   and digest hashes, so that verifying credentials needs no database round trip. One reader/writer
//   lock guards it: exclusive for the DB module, shared for readers.
//
// DB_GET_USER_HA1 and DB_OUTBOUND_CLIENT_MONITOR hand out HA1 values and stored passwords: they are
// answered only for senders of this process, never for message-bus remote objects.
//
// Calls: the client API, subscriptions and trigger generator of zrlib/db/db, the kernel (modules,
// messages, handles), the digest helpers (SecDigest.h).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/sec/secitf/SecItfTypes.h"

struct DbGen;

// ---- rows ----
struct SEC_USERS_S {
  int32_t Id;
  char* Name;
  int32_t OwnerType;
  int32_t OwnerId;  // -1 = NULL
  char* Login;
  char* ExternalId;
  char* Email;
  char* Language;
  int32_t Verified;
  int32_t DefaultRoleId;  // -1 = NULL
  char* BcryptHash;
  int32_t Initialized;
};
struct SEC_DIGEST_REALMS_S {
  int32_t Id;
  int32_t OwnerType;
  int32_t OwnerId;
  char* Realm;
};
struct SEC_USERS_DIGEST_HASH_S {
  int32_t Id;
  int32_t UserId;
  int32_t RealmId;
  char* Hash;
  char* Sha256;
  char* Sha512_256;
};
struct SEC_USER_CLIENTS_S {
  int32_t Id;
  char* Name;
  char* Login;
  char* Password;  // stored-secret text
};
struct SEC_GROUPS_S {
  int32_t Id;
  char* Name;
  int32_t ParentId;
  int32_t DefaultRoleId;
};
struct SEC_USER_GROUP_MAPS_S {
  int32_t Id;
  int32_t GroupId;
  int32_t UserId;
  int64_t Created;
};
struct SEC_ROLES_S {
  int32_t Id;
  char* Name;
  int32_t Priority;
  int32_t IsDefault;
  int32_t Web;
};
struct SEC_ROLE_MAPS_S {
  int32_t Id;
  int32_t SrcType;
  int32_t SrcId;
  int32_t ObjType;
  int32_t ObjId;
  int32_t RoleId;
  int64_t Created;
};
struct SEC_ROLE_PERMISSIONS_S {
  int32_t Id;
  int32_t RoleId;
  char* Name;
  int32_t Type;
  char* Pars;
};

extern const DbTable SEC_USERS;
extern const DbTable SEC_DIGEST_REALMS;
extern const DbTable SEC_USERS_DIGEST_HASH;
extern const DbTable SEC_USER_CLIENTS;
extern const DbTable SEC_GROUPS;
extern const DbTable SEC_USER_GROUP_MAPS;
extern const DbTable SEC_ROLES;
extern const DbTable SEC_ROLE_MAPS;
extern const DbTable SEC_ROLE_PERMISSIONS;

// The event bit a digest-hash update carries when its MD5 hash changed.
constexpr int32_t kSecItfEventHashChanged = 256;

// The module's tables, null-terminated, for the application's catalog list.
const DbTable* const* SecItfTables();
// An application's addition to the AFTER body of SEC_USERS (written after the notification's
// fields; a user's delete is where rows of its own tables that name the user by a type and an id let
// it go); null: none. Set it before the catalog's schema pass: the body is generated from it.
void SecItfSetUserAfterExtra(DbGenCallback extra);
// The trigger fragment of other modules' tables that own an outbound client account in column: on
// delete, the SEC_USER_CLIENTS row named by the old value goes too.
void SecTrigDeleteUserClient(DbGen* gen, const char* column);

// ---- the digest cache (kernel module) ----
// The kernel module's descriptor (the application's init hook registers it), and a registration of
// it for programs without a module table.
void SecItfCacheModuleDesc(KerModuleDesc* desc);
int SecItfCacheModuleRegister();
void SecItfCacheLockShared();
void SecItfCacheUnlockShared();
// The cached realm text of a realm Id (-1: realm 0), or null; valid while the shared lock is held.
const char* SecItfCacheRealmText(int32_t realmId);
// The HA1 of a user in a realm for a hash type, under the shared lock: OK with out (65 bytes) filled
// and the user's Id and owner, UNKNOWN_USER or UNKNOWN_HA1. Owner.Id -1 finds by login and type.
int32_t SecItfCacheUserHa1(const SEC_S_USER_OWNER* owner, const char* login, int32_t realmId, int32_t hashType,
                           char* out, int32_t* userId, SEC_S_USER_OWNER* userOwner);
// A number that changes whenever the cached user or one of its hashes changes (0: not cached); under
// the shared lock.
uint64_t SecItfCacheUserGeneration(int32_t userId);
// 1 with the mode when the cache is loaded; else 0, and the calling thread gets DB_READY with
// SECITF_IE_DIGEST_CACHE_MODE once it is.
int SecItfCacheAwaitReady(SECITF_S_DIGEST_CACHE_MODE* mode);

// ---- the DB module ----
// The module's descriptor with its cache mode (the application uses {1, 1}).
const DbModDesc* SecItfDbModuleDesc(SECITF_S_DIGEST_CACHE_MODE mode);
KerMess* SecItfMessAlloc(uint16_t code, uint32_t payload);
void SecItfMessAddPermission(KerMess** m, int32_t objectType, int32_t objectId, int32_t permission, const char* par);

// On a DB worker, inside the caller's transaction:
// The realm row of realmId (null or -1: realm 0, made when missing); null when there is none.
SEC_DIGEST_REALMS_S* SecItfRealmGetOrDefault(DbItf* itf, const int32_t* realmId);
// Recomputes every digest-hash row of the user from password (null: all three hashes NULL).
// DBITF_E_RESULT; 8 when the user row is missing.
int32_t SecUserDigestHashUpdate(DbItf* itf, int32_t userId, const char* password);
