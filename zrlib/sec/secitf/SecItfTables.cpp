// The SEC_* tables: columns, keys, indexes, the typed-reference clean-up and the trigger bodies that
// refuse bad owners and fill the change notifications.
#include <atomic>
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace {

// Describes the SEC_* tables as constant data and writes the bodies of their triggers. Column
// arrays tie each database column to an offset in a row struct; key arrays point into them by
// position, and foreign keys, indexes and delete rules are built on those. The DbTable objects
// join all this, and SecItfTables lists them. Trigger callbacks print PL/pgSQL text into a
// generator, so their checks run in the database and not here. The only state that changes is the
// extra user callback, which has to be set before the trigger text is generated.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// The generated flag marks the value as one that does not come from the caller's row.
constexpr DbColumn Key(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// The kind alone creates no foreign key. OWNER_ID, SRCID and OBJID use it too, although the table
// they point to depends on a type column beside them; real foreign keys are listed separately
// below.
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
// The size must agree with the character field at that offset in the row struct. Pass
// DB_COLUMN_F_SECRET for hashes and passwords, as the columns below do.
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t size = 256, uint8_t flags = 0) {
  return Col(DB_COL_VARCHAR, name, offset, size, DB_KIND_VALUE, nullptr, flags);
}
// The column name is fixed, so a table can use this once, with an 8-byte field behind the offset.
constexpr DbColumn Created(uint32_t offset) {
  return Col(DB_COL_TIMESTAMP, "CREATED", offset, 8, DB_KIND_DEFAULT, nullptr, DB_COLUMN_F_GENERATED);
}
// Columns keep the address of their default, not its value, so these need static storage. Booleans
// are held as four-byte integers, hence the same type for all three.
const int32_t kZero = 0, kTrue = 1, kFalse = 0;

// ---- columns ----
using User = SEC_USERS_S;
// The key arrays below pick columns by position: 0 ID, 2 OWNER_TYPE, 3 OWNER_ID, 4 LOGIN, 5
// EXTERNALID, 9 DEFAULTROLEID. A column inserted in the middle shifts them without a compile
// error, so add new ones at the end or renumber the keys.
const DbColumn kUserCols[] = {
    Key("ID", offsetof(User, Id)),
    Text("NAME", offsetof(User, Name)),
    Col(DB_COL_INTEGER, "OWNER_TYPE", offsetof(User, OwnerType), 4, DB_KIND_DEFAULT, &kZero),
    Ref("OWNER_ID", offsetof(User, OwnerId)),
    Text("LOGIN", offsetof(User, Login)),
    Text("EXTERNALID", offsetof(User, ExternalId)),
    Text("EMAIL", offsetof(User, Email)),
    Text("LANGUAGE", offsetof(User, Language)),
    Col(DB_COL_BOOLEAN, "VERIFIED", offsetof(User, Verified), 4, DB_KIND_DEFAULT, &kTrue),
    Ref("DEFAULTROLEID", offsetof(User, DefaultRoleId)),
    Text("BCRYPTHASH", offsetof(User, BcryptHash), 1025, DB_COLUMN_F_SECRET),
    Col(DB_COL_BOOLEAN, "INITIALIZED", offsetof(User, Initialized), 4, DB_KIND_DEFAULT, &kFalse),
};

using Realm = SEC_DIGEST_REALMS_S;
// REALM is written out with Col because Text would give it the plain value kind instead of the
// default kind. Positions 0 to 3 are all used by the keys below.
const DbColumn kRealmCols[] = {
    Key("ID", offsetof(Realm, Id)),
    Col(DB_COL_INTEGER, "OWNER_TYPE", offsetof(Realm, OwnerType), 4, DB_KIND_DEFAULT, &kZero),
    Ref("OWNER_ID", offsetof(Realm, OwnerId)),
    Col(DB_COL_VARCHAR, "REALM", offsetof(Realm, Realm), 256, DB_KIND_DEFAULT),
};

using Hash = SEC_USERS_DIGEST_HASH_S;
// One row holds up to three digests for the same user and realm, all flagged secret.
const DbColumn kHashCols[] = {
    Key("ID", offsetof(Hash, Id)),
    Ref("USERID", offsetof(Hash, UserId)),
    Ref("REALMID", offsetof(Hash, RealmId)),
    Text("HASH", offsetof(Hash, Hash), 256, DB_COLUMN_F_SECRET),
    Text("SHA_256", offsetof(Hash, Sha256), 101, DB_COLUMN_F_SECRET),
    Text("SHA_512_256", offsetof(Hash, Sha512_256), 101, DB_COLUMN_F_SECRET),
};

using Client = SEC_USER_CLIENTS_S;
// No column here points back to an owner. The table that refers to a client removes it through
// SecTrigDeleteUserClient.
const DbColumn kClientCols[] = {
    Key("ID", offsetof(Client, Id)),
    Text("NAME", offsetof(Client, Name)),
    Text("LOGIN", offsetof(Client, Login)),
    Text("PASSWORD", offsetof(Client, Password), 256, DB_COLUMN_F_SECRET),
};

using Group = SEC_GROUPS_S;
// PARENTID points into this same table, so groups form a tree. Nothing in these definitions
// forbids a cycle, so code that climbs to the ancestors must stop at a group it has already met.
const DbColumn kGroupCols[] = {
    Key("ID", offsetof(Group, Id)),
    Text("NAME", offsetof(Group, Name)),
    Ref("PARENTID", offsetof(Group, ParentId)),
    Ref("DEFAULTROLEID", offsetof(Group, DefaultRoleId)),
};

using GroupMap = SEC_USER_GROUP_MAPS_S;
const DbColumn kGroupMapCols[] = {
    Key("ID", offsetof(GroupMap, Id)),
    Ref("GROUPID", offsetof(GroupMap, GroupId)),
    Ref("USERID", offsetof(GroupMap, UserId)),
    Created(offsetof(GroupMap, Created)),
};

using Role = SEC_ROLES_S;
const DbColumn kRoleCols[] = {
    Key("ID", offsetof(Role, Id)),
    Text("NAME", offsetof(Role, Name)),
    Col(DB_COL_INTEGER, "PRIORITY", offsetof(Role, Priority), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "ISDEFAULT", offsetof(Role, IsDefault), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "WEB", offsetof(Role, Web), 4, DB_KIND_DEFAULT, &kFalse),
};

using RoleMap = SEC_ROLE_MAPS_S;
// SRCTYPE tells whether SRCID is a user or a group, and OBJTYPE does the same for OBJID. A row
// without ROLEID is valid: the permission lookup then takes the default role of the source.
const DbColumn kRoleMapCols[] = {
    Key("ID", offsetof(RoleMap, Id)),
    Col(DB_COL_INTEGER, "SRCTYPE", offsetof(RoleMap, SrcType), 4, DB_KIND_DEFAULT, &kZero),
    Ref("SRCID", offsetof(RoleMap, SrcId)),
    Col(DB_COL_INTEGER, "OBJTYPE", offsetof(RoleMap, ObjType), 4, DB_KIND_DEFAULT, &kZero),
    Ref("OBJID", offsetof(RoleMap, ObjId)),
    Ref("ROLEID", offsetof(RoleMap, RoleId)),
    Created(offsetof(RoleMap, Created)),
};

using RolePerm = SEC_ROLE_PERMISSIONS_S;
// The permission lookup selects rows by TYPE and ROLEID and hands PARS on with the answer; NAME
// plays no part in it.
const DbColumn kRolePermCols[] = {
    Key("ID", offsetof(RolePerm, Id)),
    Ref("ROLEID", offsetof(RolePerm, RoleId)),
    Text("NAME", offsetof(RolePerm, Name)),
    Col(DB_COL_INTEGER, "TYPE", offsetof(RolePerm, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_JSONB, "PARS", offsetof(RolePerm, Pars), 4096),
};

// ---- triggers ----
void MainOwnerCheck(DbGen* gen) {
  // IS DISTINCT FROM also catches a null owner id. With a plain <>, null compared with 0 gives
  // null, the IF would not fire, and a row of type 0 with no owner id would be stored.
  DbGenPrintf(gen, "\tIF NEW.Owner_Type=0 AND NEW.Owner_Id IS DISTINCT FROM 0 THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Owner_id has to be zero for type MAIN';");
  DbGenPrintf(gen, "\tEND IF;");
}

// Callbacks are called with declare set for the variable section, where this one has nothing to
// add. The check is wrapped because a DELETE has no NEW row to look at.
void UserBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' THEN");
  MainOwnerCheck(gen);
  DbGenPrintf(gen, "END IF;");
}
// Null until the application registers a callback. It is atomic because registration and
// generation may happen on different threads.
std::atomic<DbGenCallback> g_userAfterExtra{nullptr};

// The application adds its part: rows of its tables that name a user by type and id, without a
// foreign key this module could not know of.
void UserAfter(DbGen* gen, int declare, uint32_t index) {
  // Loaded once, so the null test and the call below use the same pointer even if it is replaced
  // meanwhile.
  DbGenCallback extra = g_userAfterExtra.load();
  // The extra part gets the declare pass too, so it can declare the variables its body uses.
  if (declare) {
    if (extra) extra(gen, declare, index);
    return;
  }
  // Building the text as JSON keeps it valid when a field is null: a null Login becomes a JSON
  // null, while joining strings with || would turn the whole text into null. Keep BcryptHash out
  // of this list, since the text goes to subscribers.
  DbGenPrintf(gen, "par_int=ret.Id;");
  DbGenPrintf(gen, "par_java=json_build_object('Id',ret.Id,'Name',ret.Name,'owner_type',ret.Owner_Type,'owner_id',"
                   "ret.Owner_Id,'Login',ret.Login,'Language',ret.Language)::text;");
  // Runs after par_int and par_java are set, so the extra code can read them or replace them.
  if (extra) extra(gen, declare, index);
}
const DbGenCallback kUserBefore[] = {UserBefore};
const DbGenCallback kUserAfter[] = {UserAfter};

// Together the two checks tie realm 0 to owner (0,0). Id 0 with type 1 fails the first; id 0 with
// type 0 and owner 5 fails the second; id 7 with type 1 and owner 5 passes both.
void RealmBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' THEN");
  DbGenPrintf(gen, "\tIF NEW.Id=0 AND NEW.Owner_Type IS DISTINCT FROM 0 THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Owner_type has to be MAIN for id 0';");
  DbGenPrintf(gen, "\tEND IF;");
  MainOwnerCheck(gen);
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kRealmBefore[] = {RealmBefore};

// A digest is computed over the user name, the realm and the password, so a row moved to another
// user or realm would hold a useless hash. HashAfter also reports just one user per change, so a
// move would leave the other one unreported. To move a hash, delete the row and insert a new one.
void HashBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='UPDATE' THEN");
  DbGenPrintf(gen, "\tIF NEW.UserId IS DISTINCT FROM OLD.UserId THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Cannot change column UserId';");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF NEW.RealmId IS DISTINCT FROM OLD.RealmId THEN");
  DbGenPrintf(gen, "\t\tRAISE EXCEPTION 'Cannot change column RealmId';");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
// par_int carries the user's id here, not the id of the hash row, so a receiver knows at once
// whose hashes changed.
void HashAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "par_int=ret.UserId;");
  // The comparison also sees a hash that was null before or becomes null. The flag is joined with
  // a bitwise or, which keeps the bits already set in event.
  DbGenPrintf(gen, "IF TG_OP='UPDATE' AND OLD.Hash IS DISTINCT FROM NEW.Hash THEN");
  DbGenPrintf(gen, "\tevent=event|%d;", kSecItfEventHashChanged);
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kHashBefore[] = {HashBefore};
const DbGenCallback kHashAfter[] = {HashAfter};

// Leaves par_int alone, so a receiver finds the group's id in the JSON text.
void GroupAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "par_java=json_build_object('Id',ret.Id,'Name',ret.Name)::text;");
}
const DbGenCallback kGroupAfter[] = {GroupAfter};

// The text names the source and the role but not the object. A receiver that needs ObjType or
// ObjId has to read the row by its Id.
void RoleMapAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "par_int=ret.Id;");
  DbGenPrintf(gen, "par_java=json_build_object('Id',ret.Id,'SrcType',ret.SrcType,'SrcId',ret.SrcId,'RoleId',"
                   "ret.RoleId)::text;");
}
const DbGenCallback kRoleMapAfter[] = {RoleMapAfter};

// ---- keys, indexes, typed references ----
const DbColumn* const kUserId[] = {&kUserCols[0]};
const DbColumn* const kUserDefaultRole[] = {&kUserCols[9]};
// LOGIN comes first, so a search by login alone can use the index as well as one by login and
// owner.
const DbColumn* const kUserLoginKey[] = {&kUserCols[4], &kUserCols[2], &kUserCols[3]};
const DbColumn* const kUserExternalKey[] = {&kUserCols[5], &kUserCols[2], &kUserCols[3]};
// Ordered by type and then by the user's own id, which suits walking all users of one owner type
// in id order.
const DbColumn* const kUserOwnerTypeId[] = {&kUserCols[2], &kUserCols[0]};
const DbColumn* const kUserOwnerId[] = {&kUserCols[3]};
const DbColumn* const kUserOwner[] = {&kUserCols[2], &kUserCols[3]};
const DbColumn* const kRoleId[] = {&kRoleCols[0]};
const DbColumn* const kRoleName[] = {&kRoleCols[1]};
const DbColumn* const kRealmId[] = {&kRealmCols[0]};
// The realm text leads, followed by the owner pair, in the same pattern as the login key.
const DbColumn* const kRealmKey[] = {&kRealmCols[3], &kRealmCols[1], &kRealmCols[2]};
const DbColumn* const kRealmOwner[] = {&kRealmCols[1], &kRealmCols[2]};
const DbColumn* const kHashUser[] = {&kHashCols[1]};
const DbColumn* const kHashRealm[] = {&kHashCols[2]};
const DbColumn* const kHashKey[] = {&kHashCols[1], &kHashCols[2]};
const DbColumn* const kGroupId[] = {&kGroupCols[0]};
const DbColumn* const kGroupParent[] = {&kGroupCols[2]};
const DbColumn* const kGroupDefaultRole[] = {&kGroupCols[3]};
const DbColumn* const kGroupMapGroup[] = {&kGroupMapCols[1]};
const DbColumn* const kGroupMapUser[] = {&kGroupMapCols[2]};
const DbColumn* const kRoleMapRole[] = {&kRoleMapCols[5]};
const DbColumn* const kRoleMapSrc[] = {&kRoleMapCols[1], &kRoleMapCols[2]};
const DbColumn* const kRoleMapObj[] = {&kRoleMapCols[3], &kRoleMapCols[4]};
// The typed clean-up rules match this column against the deleted id, while the type column is
// given to them separately.
const DbColumn* const kRoleMapSrcId[] = {&kRoleMapCols[2]};
const DbColumn* const kRoleMapObjId[] = {&kRoleMapCols[4]};
const DbColumn* const kRolePermRole[] = {&kRolePermCols[1]};

const DbForeignKey kUserFks[] = {{1, kUserDefaultRole, &SEC_ROLES, kRoleId, 1}};
// The number after each name is the length of the key array that follows: three for kUserLoginKey,
// one for kUserOwnerId. Change both together, since the compiler does not compare them.
const DbIndex kUserIndexes[] = {{nullptr, "SEC_USERS_LK", 3, kUserLoginKey, nullptr, 1},
                                {nullptr, "SEC_USERS_EK", 3, kUserExternalKey, nullptr, 1},
                                {nullptr, "SEC_USERS_OWNER_TYPE_IDX", 2, kUserOwnerTypeId, nullptr, 0},
                                {nullptr, "SEC_USERS_OWNER_ID_IDX", 1, kUserOwnerId, nullptr, 0},
                                {nullptr, "SEC_USERS_DEFAULTROLEID", 1, kUserDefaultRole, nullptr, 0},
                                {nullptr, "SEC_USERS_OWNER", 2, kUserOwner, nullptr, 0}};
// SRCID can name a user or a group, so no foreign key can cover it. The rule also compares
// SRCTYPE: deleting user 5 concerns the maps of user 5 and leaves those of group 5 alone.
const DbDeleteRule kUserDeletes[] = {
    {1, kUserId, &SEC_ROLE_MAPS, &kRoleMapCols[1], uint32_t(SEC_E_SOURCE_TYPE_USER), kRoleMapSrcId, 0}};

const DbIndex kRealmIndexes[] = {{nullptr, "SEC_DIGEST_REALMS_KEY", 3, kRealmKey, nullptr, 1},
                                 {nullptr, "SEC_DIGEST_REALMS_OWNER", 2, kRealmOwner, nullptr, 0}};

// Both parents come before this table in the SecItfTables list.
const DbForeignKey kHashFks[] = {{1, kHashUser, &SEC_USERS, kUserId, 0}, {1, kHashRealm, &SEC_DIGEST_REALMS, kRealmId, 0}};
const DbIndex kHashIndexes[] = {{nullptr, "SEC_USERS_DIGEST_HASH_KEY", 2, kHashKey, nullptr, 1},
                                {nullptr, "SEC_USERS_DIGEST_HASH_USERID", 1, kHashUser, nullptr, 0},
                                {nullptr, "SEC_USERS_DIGEST_HASH_REALMID", 1, kHashRealm, nullptr, 0}};

// The first key refers to the table itself, the second to the group's default role.
const DbForeignKey kGroupFks[] = {{1, kGroupParent, &SEC_GROUPS, kGroupId, 1},
                                  {1, kGroupDefaultRole, &SEC_ROLES, kRoleId, 1}};
const DbIndex kGroupIndexes[] = {{nullptr, "SEC_GROUPS_PARENTID", 1, kGroupParent, nullptr, 0},
                                 {nullptr, "SEC_GROUPS_DEFAULTROLEID", 1, kGroupDefaultRole, nullptr, 0}};
// A group can be named in three places: as the owner of users, as the source of a role map and as
// the object of one. A new typed column that can name a group needs its own rule here, or its rows
// would outlive the group.
const DbDeleteRule kGroupDeletes[] = {
    {1, kGroupId, &SEC_USERS, &kUserCols[2], uint32_t(SEC_E_USER_OWNER_TYPE_GROUP), kUserOwnerId, 0},
    {1, kGroupId, &SEC_ROLE_MAPS, &kRoleMapCols[1], uint32_t(SEC_E_SOURCE_TYPE_GROUP), kRoleMapSrcId, 0},
    {1, kGroupId, &SEC_ROLE_MAPS, &kRoleMapCols[3], uint32_t(SEC_E_OBJECT_TYPE_GROUP), kRoleMapObjId, 0}};

const DbForeignKey kGroupMapFks[] = {{1, kGroupMapGroup, &SEC_GROUPS, kGroupId, 1},
                                     {1, kGroupMapUser, &SEC_USERS, kUserId, 1}};
const DbIndex kGroupMapIndexes[] = {{nullptr, "SEC_USER_GROUP_MAPS_USER", 1, kGroupMapUser, nullptr, 0},
                                    {nullptr, "SEC_USER_GROUP_MAPS_GROUPID", 1, kGroupMapGroup, nullptr, 0}};

const DbIndex kRoleIndexes[] = {{nullptr, "SEC_ROLES_NAME", 1, kRoleName, nullptr, 1}};

const DbForeignKey kRoleMapFks[] = {{1, kRoleMapRole, &SEC_ROLES, kRoleId, 1}};
// The SRC and OBJ pairs match the two halves of the permission query, which filters by source type
// and id and by object type and id.
const DbIndex kRoleMapIndexes[] = {{nullptr, "SEC_ROLE_MAPS_ROLEID", 1, kRoleMapRole, nullptr, 0},
                                   {nullptr, "SEC_ROLE_MAPS_SRC", 2, kRoleMapSrc, nullptr, 0},
                                   {nullptr, "SEC_ROLE_MAPS_OBJ", 2, kRoleMapObj, nullptr, 0}};

const DbForeignKey kRolePermFks[] = {{1, kRolePermRole, &SEC_ROLES, kRoleId, 0}};
const DbIndex kRolePermIndexes[] = {{nullptr, "SEC_ROLE_PERMISSIONS_ROLEID", 1, kRolePermRole, nullptr, 0}};

// The length comes from the array type, so a column added above is counted by itself. The numbers
// of foreign keys, indexes, delete rules and triggers in the tables below are written by hand and
// must be kept in step.
template <size_t N>
constexpr uint32_t Count(const DbColumn (&)[N]) {
  return uint32_t(N);
}

}  // namespace

// The trigger members at the end are left out and so become zero and null: this table has no
// trigger callbacks.
const DbTable SEC_ROLES = {"SEC_ROLES", 0, 0, 0, sizeof(Role), &kRoleCols[0], nullptr, nullptr, nullptr, 0,
                           nullptr, Count(kRoleCols), kRoleCols, 0, nullptr, 1, kRoleIndexes, 0, nullptr, {}};

// The after callbacks stand before the before callbacks in this initializer, each with its count.
const DbTable SEC_USERS = {"SEC_USERS", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(User), &kUserCols[0], nullptr,
                           nullptr, nullptr, 0, nullptr, Count(kUserCols), kUserCols, 1, kUserFks, 6, kUserIndexes,
                           1, kUserDeletes, {}, 1, kUserAfter, 1, kUserBefore};

// The empty pair "0, nullptr" fills the place of the after callbacks; without it RealmBefore would
// land there.
const DbTable SEC_DIGEST_REALMS = {"SEC_DIGEST_REALMS", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Realm), &kRealmCols[0],
                                   nullptr, nullptr, nullptr, 0, nullptr, Count(kRealmCols), kRealmCols, 0, nullptr,
                                   2, kRealmIndexes, 0, nullptr, {}, 0, nullptr, 1, kRealmBefore};

const DbTable SEC_USERS_DIGEST_HASH = {"SEC_USERS_DIGEST_HASH", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Hash),
                                       &kHashCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kHashCols),
                                       kHashCols, 2, kHashFks, 3, kHashIndexes, 0, nullptr, {}, 1, kHashAfter, 1,
                                       kHashBefore};

const DbTable SEC_USER_CLIENTS = {"SEC_USER_CLIENTS", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Client), &kClientCols[0],
                                  nullptr, nullptr, nullptr, 0, nullptr, Count(kClientCols), kClientCols, 0, nullptr,
                                  0, nullptr, 0, nullptr, {}};

const DbTable SEC_GROUPS = {"SEC_GROUPS", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Group), &kGroupCols[0], nullptr,
                            nullptr, nullptr, 0, nullptr, Count(kGroupCols), kGroupCols, 2, kGroupFks, 2,
                            kGroupIndexes, 3, kGroupDeletes, {}, 1, kGroupAfter};

// Not flagged as subscribable, unlike the groups and role maps around it. The permission lookup
// reads memberships from the database on each request.
const DbTable SEC_USER_GROUP_MAPS = {"SEC_USER_GROUP_MAPS", 0, 0, 0, sizeof(GroupMap), &kGroupMapCols[0], nullptr,
                                     nullptr, nullptr, 0, nullptr, Count(kGroupMapCols), kGroupMapCols, 2,
                                     kGroupMapFks, 2, kGroupMapIndexes, 0, nullptr, {}};

const DbTable SEC_ROLE_MAPS = {"SEC_ROLE_MAPS", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(RoleMap), &kRoleMapCols[0],
                               nullptr, nullptr, nullptr, 0, nullptr, Count(kRoleMapCols), kRoleMapCols, 1,
                               kRoleMapFks, 3, kRoleMapIndexes, 0, nullptr, {}, 1, kRoleMapAfter};

const DbTable SEC_ROLE_PERMISSIONS = {"SEC_ROLE_PERMISSIONS", 0, 0, 0, sizeof(RolePerm), &kRolePermCols[0], nullptr,
                                      nullptr, nullptr, 0, nullptr, Count(kRolePermCols), kRolePermCols, 1,
                                      kRolePermFks, 1, kRolePermIndexes, 0, nullptr, {}};

// The list ends with a null pointer and has static lifetime, so a caller walks it until null and
// frees nothing. SEC_ROLES comes first because users and groups refer to it for their default
// role. Put a new table before the null and after all tables its foreign keys name.
const DbTable* const* SecItfTables() {
  // Referenced tables before the tables that reference them.
  static const DbTable* const kTables[] = {&SEC_ROLES,  &SEC_USERS,           &SEC_DIGEST_REALMS, &SEC_USERS_DIGEST_HASH,
                                           &SEC_USER_CLIENTS, &SEC_GROUPS, &SEC_USER_GROUP_MAPS, &SEC_ROLE_MAPS,
                                           &SEC_ROLE_PERMISSIONS, nullptr};
  return kTables;
}

// Call it before the trigger text is generated, since text already produced does not change. There
// is one slot: a second call replaces the first callback, and null removes it.
void SecItfSetUserAfterExtra(DbGenCallback extra) {
  g_userAfterExtra.store(extra);
}

// For the trigger of a table that keeps a client's id in the given column: deleting that row
// deletes the client too. A null reference is skipped, and updates delete nothing. The column name
// is pasted into the SQL as it stands, so pass a fixed name from the code and never outside input.
void SecTrigDeleteUserClient(DbGen* gen, const char* column) {
  DbGenPrintf(gen, "IF TG_OP='DELETE' AND #old(%s) IS NOT NULL THEN", column);
  DbGenPrintf(gen, "\tDELETE FROM SEC_USER_CLIENTS WHERE Id = #old(%s);", column);
  DbGenPrintf(gen, "END IF;");
}
