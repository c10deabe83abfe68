// The SECITF DB module: descriptor, init, the request dispatcher, the digest-cache load and its change
// subscriptions, realms, HA1 look-ups and updates, and the outbound client monitors.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/sec/secitf/SecDigest.h"
#include "zrlib/sec/secitf/SecItfInternal.h"

namespace {

constexpr uint16_t kModuleId = 91;
constexpr uint32_t kAllChanges = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE;
// The paging loop in LoadRealms takes a page with fewer rows than this as the last one, so the
// value must match the "limit 50000" written in its SQL texts. With a smaller limit there, the
// first full page would already look short and the load would stop.
constexpr int32_t kPage = 50000;

// One outbound client account held while threads watch it. ClientMonitor creates the entry,
// ClientChanged refreshes it, and MonitorGone drops it with its last monitor. The two flags keep a
// missing value apart from an empty one.
struct SecItfClient {
  std::string Login, Password;  // as stored; empty when the row or its login is missing
  bool HasLogin = false, HasPassword = false;
  std::set<KER_T_HANDLE> Monitors;
};

// Handler runs on several DB workers, so both maps change only under Lock. They mirror each other:
// a handle in a client's Monitors also has its entry in MonitorsByHandle, which lets MonitorGone
// find the client from the handle alone.
struct SecItfDbCtx {
  std::mutex Lock;  // guards ClientsById and MonitorsByHandle
  std::map<int32_t, SecItfClient> ClientsById;
  std::map<KER_T_HANDLE, int32_t> MonitorsByHandle;  // watching thread -> client Id
  SECITF_S_DIGEST_CACHE_MODE Mode{};
};

SECITF_S_DIGEST_CACHE_MODE g_mode{1, 1};  // set with the descriptor, before the DB interface starts

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 256, 0, 0};
// Used for the three hashes in the update of SEC_USERS_DIGEST_HASH: an HA1 is as good as the
// password within its realm, so the parameter carries the secret flag.
constexpr DbCursorParam kSecretText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 256, 0, DB_COLUMN_F_SECRET};

// One user with one of its hash rows (SEC_USERS_DIGEST_HASH_QUERY).
struct UserHashRow {
  // The left join yields a row even for a user without hashes; HashId is then NULL and reads as a
  // negative number, which HashRowToCache tests. The text pointers belong to the row, not to this
  // struct.
  int32_t Id, OwnerType, OwnerId;
  char* Login;
  int32_t HashId, RealmId;
  char *Hash, *Sha256, *Sha512_256;
};
// Describes a result column by its place in the row struct. NULL-able ids are given
// DB_KIND_REFERENCE by the callers, as their NULL has to come out as -1 rather than as a valid Id.
constexpr DbColumn ShapeCol(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind) {
  return {type, name, offset, size, nullptr, nullptr, 0, kind, -1};
}
const DbColumn kUserHashCols[] = {
    ShapeCol(DB_COL_INTEGER, "ID", offsetof(UserHashRow, Id), 4, DB_KIND_VALUE),
    ShapeCol(DB_COL_INTEGER, "OWNER_TYPE", offsetof(UserHashRow, OwnerType), 4, DB_KIND_VALUE),
    ShapeCol(DB_COL_INTEGER, "OWNER_ID", offsetof(UserHashRow, OwnerId), 4, DB_KIND_REFERENCE),
    ShapeCol(DB_COL_VARCHAR, "LOGIN", offsetof(UserHashRow, Login), 256, DB_KIND_VALUE),
    ShapeCol(DB_COL_INTEGER, "HASHID", offsetof(UserHashRow, HashId), 4, DB_KIND_REFERENCE),
    ShapeCol(DB_COL_INTEGER, "REALMID", offsetof(UserHashRow, RealmId), 4, DB_KIND_REFERENCE),
    ShapeCol(DB_COL_VARCHAR, "HASH", offsetof(UserHashRow, Hash), 101, DB_KIND_VALUE),
    ShapeCol(DB_COL_VARCHAR, "SHA_256", offsetof(UserHashRow, Sha256), 101, DB_KIND_VALUE),
    ShapeCol(DB_COL_VARCHAR, "SHA_512_256", offsetof(UserHashRow, Sha512_256), 101, DB_KIND_VALUE),
};
// A shape describes the rows of a query, not a table of its own. The column count 9 is written by
// hand and has to follow kUserHashCols when a column is added or removed, as 5 does for kHa1Shape.
const DbTable kUserHashShape = {"SEC_USERS_DIGEST_HASH_QUERY", DB_TABLE_F_SHAPE, 0, 0, sizeof(UserHashRow), nullptr,
                                nullptr, nullptr, nullptr, 0, nullptr, 9, kUserHashCols, 0, nullptr, 0, nullptr, 0,
                                nullptr, {}};

// The HA1 answer row (SEC_USERS_HA1_QUERY).
struct Ha1Row {
  int32_t UserId, UserOwnerType, UserOwnerId;
  char* Ha1;
  char* Realm;
};
const DbColumn kHa1Cols[] = {
    ShapeCol(DB_COL_INTEGER, "ID", offsetof(Ha1Row, UserId), 4, DB_KIND_VALUE),
    ShapeCol(DB_COL_INTEGER, "USEROWNER_TYPE", offsetof(Ha1Row, UserOwnerType), 4, DB_KIND_VALUE),
    ShapeCol(DB_COL_INTEGER, "USEROWNER_ID", offsetof(Ha1Row, UserOwnerId), 4, DB_KIND_REFERENCE),
    ShapeCol(DB_COL_VARCHAR, "HA1", offsetof(Ha1Row, Ha1), 101, DB_KIND_VALUE),
    ShapeCol(DB_COL_VARCHAR, "REALM", offsetof(Ha1Row, Realm), 101, DB_KIND_VALUE),
};
const DbTable kHa1Shape = {"SEC_USERS_HA1_QUERY", DB_TABLE_F_SHAPE, 0, 0, sizeof(Ha1Row), nullptr, nullptr, nullptr,
                           nullptr, 0, nullptr, 5, kHa1Cols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

const DbCursorParam kOneInt[] = {kInt};
const DbCursorParam kHa1Params3[] = {kInt, kText, kInt};
const DbCursorParam kHa1Params4[] = {kInt, kText, kInt, kInt};
const DbCursorParam kHashUpdateParams[] = {kInt, kSecretText, kSecretText, kSecretText};
// A cursor holds the row layout and the parameter types, while the SQL text comes with the call.
// One cursor can therefore serve several texts: kRealmById is used for "Id=$1" and for "id > $1",
// and kHashById for a look-up by Id and by UserId. Parameter count and order must fit each of
// those texts.
const DbCursor kRealmById = {"SEC_DIGEST_REALMS_ID", &SEC_DIGEST_REALMS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kRealmInsert = {"SEC_DIGEST_REALMS_DEFAULT", &SEC_DIGEST_REALMS, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kUserById = {"SEC_USERS_ID", &SEC_USERS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kUserHashesById = {"SEC_USERS_DIGEST_HASH_Q1", &kUserHashShape, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kUserHashesAll = {"SEC_USERS_DIGEST_HASH_Q0", &kUserHashShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kHashById = {"SEC_USERS_DIGEST_HASH_ID", &SEC_USERS_DIGEST_HASH, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kHashUpdate = {"SEC_USERS_DIGEST_HASH_UPD", &SEC_USERS_DIGEST_HASH, nullptr, nullptr, 0, 4,
                              kHashUpdateParams, {}};
const DbCursor kHa1Query3 = {"SEC_USERS_HA1_QUERY_P3", &kHa1Shape, nullptr, nullptr, 0, 3, kHa1Params3, {}};
const DbCursor kHa1Query4 = {"SEC_USERS_HA1_QUERY_P4", &kHa1Shape, nullptr, nullptr, 0, 4, kHa1Params4, {}};
const DbCursor kClientById = {"SEC_USER_CLIENTS_ID", &SEC_USER_CLIENTS, nullptr, nullptr, 0, 1, kOneInt, {}};

// The module's context memory is just one pointer, as the size in g_desc says; Init stores the
// heap object there and Exit deletes it.
SecItfDbCtx* CtxOf(void* ctx) {
  return *static_cast<SecItfDbCtx**>(ctx);
}

// Leaves *out untouched when the field is absent, so the value a caller initialises it with is the
// default. memcpy is used because field data need not be aligned for an int32_t.
bool IntIe(KerMess* m, int32_t id, int32_t* out) {
  void* ie = KerMessFindIe(m, id);
  if (!ie) return false;
  memcpy(out, ie, sizeof *out);
  return true;
}

// A missing field and an empty one both give an empty string; a caller that must tell them apart,
// as GetUserHa1 does for the realm, passes present.
std::string StrIe(KerMess* m, int32_t id, bool* present = nullptr) {
  KerStrSlice s{};
  bool found = KerMessFindStr(m, id, &s) != 0;
  if (present) *present = found;
  return found ? std::string(s.ptr, s.len) : std::string();
}

// Copies every field of the request except those named in skip.
void CopyFields(KerMess** out, KerMess* request, std::initializer_list<int32_t> skip = {}) {
  for (void* ie = KerMessFirstIe(request); ie; ie = KerMessNextIe(request, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    bool skipped = false;
    for (int32_t s : skip) skipped |= s == id;
    if (!skipped) KerMessAddIeCopy(out, ie);
  }
}

SEC_S_USER_OWNER OwnerOf(int32_t type, int32_t id) {
  return SEC_S_USER_OWNER{type, id};
}

// ---- the cache ----
void RealmToCache(DbItf* itf, int32_t realmId) {
  // The stamp is taken before the select and so is never newer than the data. If this read has
  // stamp 5 and another worker's read with stamp 6 has already written the realm,
  // SecItfCacheRealmSet refuses this one. A missing row passes null, which removes the realm from
  // the cache.
  SecItfCacheRead read;
  auto* row = static_cast<SEC_DIGEST_REALMS_S*>(
      ApiDbItfGetSql(itf, "select * from sec_digest_realms where Id=$1", &kRealmById, 1, realmId));
  SecItfCacheRealmSet(read, realmId, row ? row->Realm : nullptr);
}

void HashRowToCache(const SecItfCacheRead& read, const UserHashRow& r) {
  if (r.HashId < 0) return;
  SecItfCacheHashRow h{r.HashId, r.RealmId, r.Hash, r.Sha256, r.Sha512_256};
  SecItfCacheHashSet(read, r.Id, r.HashId, &h);
}

// Left join, so that a user without any hash row still appears and gets its cache entry. The
// callers append their own "where" and "order by".
constexpr const char* kUserHashSelect =
    "select U.Id,U.owner_type,U.owner_id,U.login,H.id as hashid,H.realmid,H.hash,H.sha_256,H.sha_512_256 from "
    "sec_users as U left join sec_users_digest_hash as H on U.id = H.userid ";

void LoadRealms(DbItf* itf) {
  SecItfCacheRead read;
  ApiDbItfBegin(itf);
  // The lock keeps writers out until the commit, and the subscription is made before that commit.
  // No change can thus fall between the rows read here and the first change reported.
  ApiDbItfCommandText(itf, "LOCK TABLE SEC_DIGEST_REALMS in EXCLUSIVE mode");
  // Makes realm 0 when it is missing, before the table is read, so the cache holds the default
  // realm from the start.
  SecItfRealmGetOrDefault(itf, nullptr);
  int32_t last = -1;
  for (bool first = true;; first = false) {
    // Pages by the last Id seen rather than by an offset. With 120000 realms the pages have 50000,
    // 50000 and 20000 rows, and the third ends the loop; with exactly 50000 a second, empty page
    // ends it. A null iterator counts as an empty page.
    DbItfIterator* it =
        first ? ApiDbItfIteratorSql(itf, 0, "select * from sec_digest_realms order by Id asc limit 50000", &kRealmInsert, 0)
              : ApiDbItfIteratorSql(itf, 0, "select * from sec_digest_realms where id > $1 order by Id asc limit 50000",
                                    &kRealmById, 1, last);
    int32_t rows = 0;
    for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
      auto* r = static_cast<SEC_DIGEST_REALMS_S*>(p);
      SecItfCacheRealmSet(read, r->Id, r->Realm);
      last = r->Id;
      ++rows;
    }
    if (rows < kPage) break;
  }
  ApiDbItfSubscribe(itf, &SEC_DIGEST_REALMS, kAllChanges, SECITF_MESS_DB_DIGEST_REALM_SUBS, nullptr);
  ApiDbItfCommit(itf);
}

void LoadUsers(DbItf* itf) {
  SecItfCacheRead read;
  ApiDbItfBegin(itf);
  ApiDbItfCommandText(itf, "LOCK TABLE SEC_USERS in EXCLUSIVE mode");
  ApiDbItfCommandText(itf, "LOCK TABLE SEC_USERS_DIGEST_HASH in EXCLUSIVE mode");
  // Ordering by user Id puts all rows of one user next to each other, which the loop needs to set
  // each user just once.
  std::string sql = std::string(kUserHashSelect) + "order by U.Id asc,H.RealmId asc ";
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kUserHashesAll, 0);
  int32_t user = -1;
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
    auto* r = static_cast<UserHashRow*>(p);
    // The user is set before its hashes because SecItfCacheHashSet drops a row whose user is not
    // cached. For Ids 7, 7, 9 the user is set at the first and third row, while the hash is handed
    // on for all three. A user with a null login gets no entry, so its hashes are dropped too.
    if (r->Id != user) {
      user = r->Id;
      SEC_S_USER_OWNER owner = OwnerOf(r->OwnerType, r->OwnerId);
      SecItfCacheUserSet(read, r->Id, &owner, r->Login);
    }
    HashRowToCache(read, *r);
  }
  ApiDbItfSubscribe(itf, &SEC_USERS, kAllChanges, SECITF_MESS_DB_USER_SUBS, nullptr);
  ApiDbItfSubscribe(itf, &SEC_USERS_DIGEST_HASH, kAllChanges, SECITF_MESS_DB_DIGEST_HASH_SUBS, nullptr);
  ApiDbItfCommit(itf);
}

// Runs on the module's own DB_READY message. Marking the cache ready comes last, since that wakes
// the threads waiting in SecItfCacheAwaitReady; it also happens when both modes are off, so they
// do not wait forever.
void CacheLoad(DbItf* itf, SecItfDbCtx* c) {
  if (c->Mode.RealmOn) LoadRealms(itf);
  if (c->Mode.UserOn) LoadUsers(itf);
  SecItfCacheMarkReady();
}

// One change message can carry several keys. A return inside f ends the work for that key only,
// and the next key is still handled.
template <class F>
void ForEachKey(KerMess* m, F f) {
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY))
    f(*static_cast<const DBITF_S_EVENT_KEY*>(ie));
}

void UserChanged(DbItf* itf, int32_t userId) {
  SecItfCacheRead read;
  auto* u = static_cast<SEC_USERS_S*>(ApiDbItfGetSql(itf, "select * from sec_users where Id=$1", &kUserById, 1, userId));
  SEC_S_USER_OWNER owner = u ? OwnerOf(u->OwnerType, u->OwnerId) : OwnerOf(0, -1);
  // True only when the entry is new or its login or owner changed. Then the hashes are read again,
  // because rows that arrived before the user was cached were dropped. An update of other columns,
  // such as the e-mail, stops here, and so does a deleted user, whose null login removes the
  // entry.
  if (!SecItfCacheUserSet(read, userId, &owner, u ? u->Login : nullptr)) return;
  std::string sql = std::string(kUserHashSelect) + "where U.Id=$1 order by H.RealmId asc";
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kUserHashesById, 1, userId);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) HashRowToCache(read, *static_cast<UserHashRow*>(p));
}

void HashChanged(DbItf* itf, const DBITF_S_EVENT_KEY& key) {
  SecItfCacheRead read;
  auto* h = static_cast<SEC_USERS_DIGEST_HASH_S*>(ApiDbItfGetSql(
      itf, "select * from sec_users_digest_hash where Id=$1", &kHashById, 1, int32_t(key.PrimaryKey)));
  // After a delete the row can no longer name its user, so the user Id comes from the event key's
  // ParInt. For an existing row the row itself is the source.
  if (!h) {
    SecItfCacheHashSet(read, key.ParInt, int32_t(key.PrimaryKey), nullptr);
    return;
  }
  SecItfCacheHashRow row{h->Id, h->RealmId, h->Hash, h->Sha256, h->Sha512_256};
  SecItfCacheHashSet(read, h->UserId, h->Id, &row);
}

// ---- requests ----
void GetRealm(DbItf* itf, KerMess* m) {
  int32_t realmId = -1;
  IntIe(m, SECITF_IE_REALM_ID, &realmId);
  SEC_DIGEST_REALMS_S* row = SecItfRealmGetOrDefault(itf, &realmId);
  // Only the asked realm answers: another Id that is missing gets no realm text.
  if (row && realmId >= 0 && row->Id != realmId) row = nullptr;
  KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_REALM, 256);
  if (row && row->Realm) KerMessAddStr(&out, SECITF_IE_REALM, row->Realm);
  CopyFields(&out, m);
  ApiDbItfReply(itf, out);
}

// Answers from the tables, not from the digest cache. Absent fields give realm 0, MD5 and an owner
// of type 0 with Id -1, which means a search by login and owner type alone.
void GetUserHa1(DbItf* itf, KerMess* m) {
  int32_t realmId = 0, hashType = HASH_TYPE_MD5;
  IntIe(m, SECITF_IE_REALM_ID, &realmId);
  IntIe(m, SECITF_IE_HASH_TYPE, &hashType);
  SEC_S_USER_OWNER owner{0, -1};
  if (void* ie = KerMessFindIe(m, SECITF_IE_USER_OWNER)) memcpy(&owner, ie, sizeof owner);
  std::string login = StrIe(m, SECITF_IE_USER_NAME);
  bool withRealm = false;
  std::string realm = StrIe(m, SECITF_IE_REALM, &withRealm);
  // The column name cannot be a bound parameter, so it is chosen from three fixed literals; an
  // unknown hash type falls back to the MD5 column. Login, realm Id and owner are bound.
  const char* column = hashType == HASH_TYPE_SHA256 ? "sha_256" : hashType == HASH_TYPE_SHA512_256 ? "sha_512_256" : "hash";
  std::string sql = std::string("select U.Id, U.owner_type as UserOwner_type, U.owner_id as UserOwner_Id, H.") + column +
                    " as HA1";
  if (withRealm) sql += ", R.Realm";
  sql += " from sec_users as U join sec_users_digest_hash as H on U.Id = H.userid";
  // Only a request that names a realm text needs the join. It lets the text be compared with the
  // one stored for the realm Id, guarding against a hash computed for another realm name.
  if (withRealm) sql += " join sec_digest_realms as R on R.id = $1";
  sql += " where H.realmid = $1 and U.login = $2 and U.owner_type = $3";
  Ha1Row* row;
  if (owner.Id != -1) {
    sql += " and U.owner_id = $4";
    row = static_cast<Ha1Row*>(
        ApiDbItfGetSqlPrepared(itf, sql.c_str(), &kHa1Query4, 4, realmId, login.c_str(), owner.Type, owner.Id));
  } else {
    row = static_cast<Ha1Row*>(
        ApiDbItfGetSqlPrepared(itf, sql.c_str(), &kHa1Query3, 3, realmId, login.c_str(), owner.Type));
  }
  int32_t status = SECITF_E_STATUS_OK;
  // The joins are inner, so no row also covers an existing user without a hash row in this realm:
  // it is reported as UNKNOWN_USER. UNKNOWN_HA1 means the row exists but the chosen column is
  // NULL.
  if (!row)
    status = SECITF_E_STATUS_UNKNOWN_USER;
  else if (withRealm && (!row->Realm || realm != row->Realm))
    status = SECITF_E_STATUS_UNKNOWN_REALM;
  else if (!row->Ha1)
    status = SECITF_E_STATUS_UNKNOWN_HA1;
  KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_USER_HA1, 128);
  KerMessAddIe(&out, &status, SECITF_IE_STATUS, 4);
  if (status == SECITF_E_STATUS_OK) {
    SEC_S_USER_OWNER found = OwnerOf(row->UserOwnerType, row->UserOwnerId);
    KerMessAddIe(&out, &row->UserId, SECITF_IE_USER_ID, 4);
    KerMessAddIe(&out, &found, SECITF_IE_USER_OWNER, sizeof found);
    KerMessAddStr(&out, SECITF_IE_HA1, row->Ha1);
  }
  // The request's fields go back so that the asker can match the answer. The skipped ones are
  // those the answer sets itself: an owner asked for with Id -1, for instance, must not stand
  // beside the owner found.
  CopyFields(&out, m, {SECITF_IE_STATUS, SECITF_IE_USER_ID, SECITF_IE_USER_OWNER, SECITF_IE_HA1});
  if (!SecSessIsSession(m->SrcHandle)) {
    ApiDbItfReply(itf, out);
    return;
  }
  // A session's answer is handed to it on this worker once the request has ended: its next request
  // then finds this worker at once (see SecSessTakeHa1Answer).
  struct Handover {
    KER_T_HANDLE Sess;
    KerMess* Answer;
  };
  ApiDbItfAfterRequest(
      [](void* arg) {
        auto* h = static_cast<Handover*>(arg);
        if (!SecSessTakeHa1Answer(h->Sess, h->Answer)) KerMessSend(h->Answer, h->Sess);
        delete h;
      },
      new Handover{m->SrcHandle, out});
}

// A message without login and password fields tells the receiver that there is no usable account;
// a null client gives the same.
void SendClientInfo(const SecItfClient* client, KER_T_HANDLE to) {
  KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_OUTBOUND_CLIENT_INFO, 512);
  if (client && client->HasLogin) KerMessAddStr(&out, SECITF_IE_CLIENT_LOGIN, client->Login.c_str());
  if (client && client->HasPassword) KerMessAddStr(&out, SECITF_IE_CLIENT_PASSWORD, client->Password.c_str());
  KerMessSend(out, to);
}

void ReadClient(DbItf* itf, int32_t id, SecItfClient* client) {
  auto* row = static_cast<SEC_USER_CLIENTS_S*>(
      ApiDbItfGetSql(itf, "select * from sec_user_clients where Id=$1", &kClientById, 1, id));
  // A row without a login counts as no account at all, and its password is then left out too.
  bool usable = row && row->Login;
  client->HasLogin = usable;
  client->Login = usable ? row->Login : "";
  client->HasPassword = usable && row->Password;
  client->Password = client->HasPassword ? row->Password : "";
}

void ClientMonitor(DbItf* itf, SecItfDbCtx* c, KerMess* m) {
  int32_t id = -1;
  IntIe(m, SECITF_IE_CLIENT_ID, &id);
  KER_T_HANDLE sender = m->SrcHandle;
  if (id == -1) {
    SendClientInfo(nullptr, sender);
    return;
  }
  SecItfClient fresh;
  // The values are used only when the client has no entry yet. An existing entry is kept current
  // by ClientChanged.
  ReadClient(itf, id, &fresh);  // outside the lock: a statement may unwind
  bool watch = false;
  SecItfClient snapshot;
  {
    std::lock_guard guard(c->Lock);
    auto known = c->ClientsById.find(id);
    SecItfClient& client = known != c->ClientsById.end() ? known->second : c->ClientsById[id];
    // Still a valid test after the insertion above: inserting into a std::map leaves iterators,
    // end() included, valid.
    if (known == c->ClientsById.end()) {
      client.Login = fresh.Login;
      client.Password = fresh.Password;
      client.HasLogin = fresh.HasLogin;
      client.HasPassword = fresh.HasPassword;
    }
    auto mon = c->MonitorsByHandle.find(sender);
    if (mon == c->MonitorsByHandle.end()) {
      c->MonitorsByHandle[sender] = id;
      client.Monitors.insert(sender);
      watch = true;
    }
    // The copy lets the answer be sent after the lock is released. It also goes out for a client
    // whose row does not exist; the monitor stays registered and hears of the account once the row
    // is inserted.
    snapshot = client;
  }
  // When the watching thread ends, the notification comes back to Handler as this message and
  // MonitorGone clears the registration.
  if (watch) ApiDbItfHandleWatch(itf, sender, KER_MESS_GROUP_SECITF, SECITF_MESS_DB_OUTBOUND_CREDS_DESTROYED);
  SendClientInfo(&snapshot, sender);
}

void MonitorGone(SecItfDbCtx* c, KerMess* m) {
  KER_T_HANDLE h = 0;
  if (void* ie = KerMessFindIe(m, IE_THREAD_HANDLE)) memcpy(&h, ie, sizeof h);
  std::lock_guard guard(c->Lock);
  auto mon = c->MonitorsByHandle.find(h);
  if (mon == c->MonitorsByHandle.end()) return;
  // The client is looked up before the monitor entry is erased, since mon->second is gone
  // afterwards.
  auto client = c->ClientsById.find(mon->second);
  c->MonitorsByHandle.erase(mon);
  if (client == c->ClientsById.end()) return;
  client->second.Monitors.erase(h);
  // With the last monitor gone the stored login and password are dropped as well, and the next
  // monitor reads the row afresh.
  if (client->second.Monitors.empty()) c->ClientsById.erase(client);
}

void ClientChanged(DbItf* itf, SecItfDbCtx* c, KerMess* m) {
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key) {
    int32_t id = int32_t(key.PrimaryKey);
    {
      std::lock_guard guard(c->Lock);
      if (!c->ClientsById.count(id)) return;
    }
    SecItfClient fresh;
    ReadClient(itf, id, &fresh);
    std::lock_guard guard(c->Lock);
    // Looked up again because the lock was free during the read and the last monitor may have left
    // meanwhile. The fields are assigned one by one so that Monitors stays as it is.
    auto it = c->ClientsById.find(id);
    if (it == c->ClientsById.end()) return;
    it->second.Login = fresh.Login;
    it->second.Password = fresh.Password;
    it->second.HasLogin = fresh.HasLogin;
    it->second.HasPassword = fresh.HasPassword;
    for (KER_T_HANDLE h : it->second.Monitors) SendClientInfo(&it->second, h);
  });
}

void Init(DbItf* itf, void* context) {
  auto* c = new SecItfDbCtx();
  *static_cast<SecItfDbCtx**>(context) = c;
  const DbModDesc* desc = ApiDbItfCurrentModule();
  if (desc && desc->UserData && desc->UserDataSize == sizeof(SECITF_S_DIGEST_CACHE_MODE))
    memcpy(&c->Mode, desc->UserData, sizeof c->Mode);
  // A mode of {RealmOn 0, UserOn 1} thus becomes {1, 1}. This precedes SecItfCacheSetMode, so
  // waiting threads are told the mode really in force.
  if (c->Mode.UserOn) c->Mode.RealmOn = 1;  // users are not cached without their realms
  SecItfCacheSetMode(&c->Mode);
  ApiDbItfSubscribe(itf, &SEC_USER_CLIENTS, kAllChanges, SECITF_MESS_DB_OUTBOUND_CLIENT_SUBS, nullptr);
  // The cache is not loaded here: the notification arrives at Handler as DB_READY, and CacheLoad
  // runs from there.
  ApiDbItfReadyNotify(itf, SECITF_MESS_DB_READY);
}

void Exit(void* context) {
  delete CtxOf(context);
}

void Handler(DbItf* itf, void* context) {
  SecItfDbCtx* c = CtxOf(context);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_SECITF) return;
  switch (m->Id) {
    case SECITF_MESS_DB_READY:
      if (!ApiDbItfRequestIsRemote()) CacheLoad(itf, c);
      break;
    case SECITF_MESS_DB_GET_REALM:
      GetRealm(itf, m);
      break;
    case SECITF_MESS_DB_GET_USER_HA1:
      // A sender outside this process gets no reply at all, not even an error status, because the
      // answer would carry an HA1. The client monitor, which hands out passwords, does the same.
      if (ApiDbItfSenderIsLocal()) GetUserHa1(itf, m);
      break;
    case SECITF_MESS_DB_DIGEST_REALM_SUBS:
      ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) { RealmToCache(itf, int32_t(k.PrimaryKey)); });
      break;
    case SECITF_MESS_DB_USER_SUBS:
      ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) { UserChanged(itf, int32_t(k.PrimaryKey)); });
      break;
    case SECITF_MESS_DB_DIGEST_HASH_SUBS:
      ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) { HashChanged(itf, k); });
      break;
    case SECITF_MESS_DB_OUTBOUND_CREDS_DESTROYED:
      if (ApiDbItfSenderIsLocal()) MonitorGone(c, m);
      break;
    case SECITF_MESS_DB_OUTBOUND_CLIENT_MONITOR:
      if (ApiDbItfSenderIsLocal()) ClientMonitor(itf, c, m);
      break;
    case SECITF_MESS_DB_OUTBOUND_CLIENT_SUBS:
      ClientChanged(itf, c, m);
      break;
    case SECITF_MESS_DB_GET_PERMISSIONS_REQ:
      SecItfPermissionsAnswer(itf, m);
      break;
    default:
      break;
  }
}

DbModDesc g_desc{kModuleId, "SECITF", Handler, sizeof(SecItfDbCtx*), Init, Exit, &g_mode, sizeof g_mode, 1};

}  // namespace

const DbModDesc* SecItfDbModuleDesc(SECITF_S_DIGEST_CACHE_MODE mode) {
  // g_desc points at g_mode, so this assignment is what Init later copies from the descriptor's
  // UserData.
  g_mode = mode;
  return &g_desc;
}

KerMess* SecItfMessAlloc(uint16_t code, uint32_t payload) {
  return KerMessNew(KER_MESS_GROUP_SECITF, code, payload);
}

void SecItfMessAddPermission(KerMess** m, int32_t objectType, int32_t objectId, int32_t permission, const char* par) {
  if (!par) par = "";
  size_t n = strlen(par);
  // The field is three int32 values at offsets 0, 4 and 8, then the text from offset 12 with its
  // NUL. For "abc" n is 3, and the zero-filled buffer supplies the terminator.
  std::string field(kSecPermissionHead + n + 1, '\0');
  memcpy(&field[0], &objectType, 4);
  memcpy(&field[4], &objectId, 4);
  memcpy(&field[8], &permission, 4);
  memcpy(&field[12], par, n);
  KerMessAddIe(m, field.data(), SECITF_IE_PERMISSION, uint32_t(field.size()));
}

// A given Id that has no row falls back to realm 0, so a caller that needs exactly that realm must
// compare row->Id, as GetRealm does.
SEC_DIGEST_REALMS_S* SecItfRealmGetOrDefault(DbItf* itf, const int32_t* realmId) {
  if (realmId && *realmId != -1) {
    auto* row = static_cast<SEC_DIGEST_REALMS_S*>(
        ApiDbItfGetSql(itf, "select * from sec_digest_realms where Id=$1", &kRealmById, 1, *realmId));
    if (row) return row;
  }
  // The first round may find nothing and insert the row; the second reads it back. "on conflict do
  // nothing" lets two workers do this at once, and the one that inserts nothing finds the other's
  // row. Null is left for the case where the row cannot be read even after the insert.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* row = static_cast<SEC_DIGEST_REALMS_S*>(
        ApiDbItfGetSql(itf, "select * from sec_digest_realms where Id=$1", &kRealmById, 1, 0));
    if (row) return row;
    ApiDbItfCommand(itf,
                    "insert into sec_digest_realms (Id,Realm,Owner_Type,Owner_Id) values (0,'ZrLibRealm',0,0) on "
                    "conflict do nothing",
                    &kRealmInsert, 0);
  }
  return nullptr;
}

int32_t SecUserDigestHashUpdate(DbItf* itf, int32_t userId, const char* password) {
  auto* user = static_cast<SEC_USERS_S*>(ApiDbItfGetSql(itf, "select * from sec_users where Id=$1", &kUserById, 1, userId));
  if (!user) return DBITF_E_RESULT_NO_SUCH_KEY;
  // Copied because further statements run before the login is last used. The hash rows are
  // gathered into a vector for the same reason, before any update is issued.
  std::string login = user->Login ? user->Login : "";
  struct HashRef {
    int32_t Id, RealmId;
  };
  std::vector<HashRef> rows;
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select * from sec_users_digest_hash where UserId=$1 order by Id", &kHashById, 1, userId);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
    auto* h = static_cast<SEC_USERS_DIGEST_HASH_S*>(p);
    rows.push_back({h->Id, h->RealmId});
  }
  for (const HashRef& h : rows) {
    int32_t realmId = h.RealmId;
    SEC_DIGEST_REALMS_S* realm = SecItfRealmGetOrDefault(itf, &realmId);
    std::string realmText = realm && realm->Realm ? realm->Realm : "";
    char md5[129] = "", sha256[129] = "", sha512[129] = "";
    if (password) {
      SipDigestHa1(md5, HASH_TYPE_MD5, realmText.c_str(), login.c_str(), password);
      SipDigestHa1(sha256, HASH_TYPE_SHA256, realmText.c_str(), login.c_str(), password);
      SipDigestHa1(sha512, HASH_TYPE_SHA512_256, realmText.c_str(), login.c_str(), password);
    }
    // Without a password null pointers are bound, which writes NULL; the empty buffers would store
    // empty texts instead, and GetUserHa1 would take those for hashes.
    int32_t r = ApiDbItfCommand(itf, "update sec_users_digest_hash set Hash=$2,Sha_256=$3,Sha_512_256=$4 where Id=$1",
                                &kHashUpdate, 4, h.Id, password ? md5 : nullptr, password ? sha256 : nullptr,
                                password ? sha512 : nullptr);
    // Rows handled before the failing one are already updated in the caller's transaction, so the
    // caller has to act on the result.
    if (r != DBITF_E_RESULT_OK) return r;
  }
  return DBITF_E_RESULT_OK;
}
