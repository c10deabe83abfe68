// Permission resolution (DB_GET_PERMISSIONS_REQ): the user's own role maps, those of its groups and
// their ancestors, and the default roles of user and groups, per requested object.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zrlib/sec/secitf/SecItfInternal.h"

namespace {

// Resolves permissions with SQL text built per request. The user's groups and their ancestors
// become one source condition. For each distinct object asked about, that condition selects role
// maps, the maps yield a set of roles, and the roles select the permission rows that go into the
// answer. The default roles gathered during the group walk are used later, when a map names no
// role, so the walk must come first.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursor kGroupMapsOfUser = {"SEC_USER_GROUP_MAPS_USER", &SEC_USER_GROUP_MAPS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kGroupById = {"SEC_GROUPS_ID", &SEC_GROUPS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kUserById = {"SEC_USERS_ID", &SEC_USERS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kRoleMaps = {"SEC_ROLE_MAPS_Q", &SEC_ROLE_MAPS, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kRolePermissions = {"SEC_ROLE_PERMISSIONS_Q", &SEC_ROLE_PERMISSIONS, nullptr, nullptr, 0, 0, nullptr, {}};

// The parent of an object; no object type of this system has one.
int ObjectParent(DbItf*, int32_t*, int32_t*) {
  return 0;
}

// Filled by a raw copy from the head of a permission element, so the order and width of the fields
// must match that element.
struct Asked {
  int32_t ObjectType, ObjectId, Permission;
};

// {3,7} gives "3,7". An empty list would leave "in ()", which is invalid SQL, so callers pass at
// least one value.
std::string Join(const std::vector<int32_t>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out;
}

// An id of -1 stands for a null column, and "ObjId=-1" would miss such rows. Type 2 with id 5
// gives "(ObjType=2 and ObjId=5)".
void AppendObject(std::string& sql, int32_t type, int32_t id) {
  sql += "(ObjType=" + std::to_string(type);
  sql += id == -1 ? " and ObjId is null)" : " and ObjId=" + std::to_string(id) + ")";
}

}  // namespace

void SecItfPermissionsAnswer(DbItf* itf, KerMess* m) {
  KerMess* out = SecItfMessAlloc(SECITF_MESS_DB_GET_PERMISSIONS_CONF, 256);
  if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIeCopy(&out, ref);
  int32_t status = SECITF_E_STATUS_OK;
  void* userIe = KerMessFindIe(m, SECITF_IE_USER_ID);
  if (!userIe) {
    status = SECITF_E_STATUS_BAD_REQUEST;
    KerMessAddIe(&out, &status, SECITF_IE_STATUS, 4);
    ApiDbItfReply(itf, out);
    return;
  }
  int32_t user = 0;
  memcpy(&user, userIe, 4);

  // The source condition: the user, its groups and every ancestor group, each once (a cycle ends).
  std::map<int32_t, int32_t> groupDefaultRole;  // GroupSet: group -> its DefaultRoleId
  // Groups whose own row is still to be read; the map above also remembers those already handled.
  std::vector<int32_t> work;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from SEC_USER_GROUP_MAPS where UserId=$1 order by Id",
                                          &kGroupMapsOfUser, 1, user);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
    int32_t g = static_cast<SEC_USER_GROUP_MAPS_S*>(p)->GroupId;
    // The insert fails for a group already seen, so duplicate maps queue it once. The -1 means no
    // default role known yet.
    if (g >= 0 && groupDefaultRole.emplace(g, -1).second) work.push_back(g);
  }
  std::string cond = "((SrcType=" + std::to_string(SEC_E_SOURCE_TYPE_USER) + " and SrcId=" + std::to_string(user) + ")";
  if (!groupDefaultRole.empty()) {
    cond += " or (SrcType=" + std::to_string(SEC_E_SOURCE_TYPE_GROUP) + " and SrcId in (";
    bool first = true;
    // With group 5 under 2 and 2 under 5, the list becomes "5,2": the second sight of 5 is not
    // queued, so the loop ends.
    while (!work.empty()) {
      int32_t g = work.back();
      work.pop_back();
      cond += (first ? "" : ",") + std::to_string(g);
      first = false;
      auto* row = static_cast<SEC_GROUPS_S*>(ApiDbItfGetSql(itf, "select * from SEC_GROUPS where Id=$1", &kGroupById, 1, g));
      // A group without a row stays in the condition but adds no ancestor and no default role.
      if (!row) continue;
      groupDefaultRole[g] = row->DefaultRoleId;
      if (row->ParentId >= 0 && groupDefaultRole.emplace(row->ParentId, -1).second) work.push_back(row->ParentId);
    }
    cond += "))";
  }
  // Closes the outer bracket, without which the "and" added per object would bind to the group
  // part alone.
  cond += ")";

  std::vector<Asked> asked;
  for (void* ie = KerMessFindIe(m, SECITF_IE_PERMISSION); ie; ie = KerMessFindNextIe(m, ie, SECITF_IE_PERMISSION)) {
    // An element too short for the fixed head is skipped, and the others are still answered.
    if (uint32_t(KerIeHeader(ie)->Len) < kSecPermissionHead) continue;
    Asked a;
    memcpy(&a, ie, sizeof a);
    asked.push_back(a);
  }
  std::vector<bool> used(asked.size(), false);
  bool userRoleRead = false;
  int32_t userDefaultRole = -1;
  for (size_t first = 0; first < asked.size(); ++first) {
    if (used[first]) continue;
    int32_t f = asked[first].ObjectType, d = asked[first].ObjectId;
    std::vector<int32_t> types;
    // Asking for (1,5,10), (1,6,10), (1,5,11) takes types 10 and 11 together for object 5, then 10
    // for object 6.
    for (size_t i = first; i < asked.size(); ++i)
      if (!used[i] && asked[i].ObjectType == f && asked[i].ObjectId == d) {
        used[i] = true;
        types.push_back(asked[i].Permission);
      }
    std::string sql = "select * from SEC_ROLE_MAPS where " + cond + " and (";
    AppendObject(sql, f, d);
    int32_t pt = f, pd = d;
    // The limit ends a parent chain that loops.
    for (int parents = 0; parents < 99 && ObjectParent(itf, &pt, &pd); ++parents) {
      sql += " or ";
      AppendObject(sql, pt, pd);
    }
    sql += ") order by Id";
    std::vector<int32_t> roles;
    std::set<int32_t> roleSet;
    it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kRoleMaps, 0);
    for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
      auto* map = static_cast<SEC_ROLE_MAPS_S*>(p);
      int32_t role = map->RoleId;
      // A map without a role stands for the default role of its source.
      if (role < 0 && map->SrcType == SEC_E_SOURCE_TYPE_GROUP) {
        auto g = groupDefaultRole.find(map->SrcId);
        if (g != groupDefaultRole.end()) role = g->second;
      } else if (role < 0 && map->SrcType == SEC_E_SOURCE_TYPE_USER) {
        // Read at most once per request, and only if some map needs it; the flag also remembers a
        // missing user row.
        if (!userRoleRead) {
          auto* u = static_cast<SEC_USERS_S*>(ApiDbItfGetSql(itf, "select * from SEC_USERS where Id=$1", &kUserById, 1, user));
          userDefaultRole = u ? u->DefaultRoleId : -1;
          userRoleRead = true;
        }
        role = userDefaultRole;
      }
      if (role >= 0 && roleSet.insert(role).second) roles.push_back(role);
    }
    // No role means no permission element for this object; the status stays OK.
    if (roles.empty()) continue;
    // Ordered by role as well, so which role's Pars answer does not depend on the database's row order.
    std::string permSql = "select * from SEC_ROLE_PERMISSIONS where Type in (" + Join(types) + ") and RoleId in (" +
                          Join(roles) + ") order by Type, RoleId";
    it = ApiDbItfIteratorSql(itf, 0, permSql.c_str(), &kRolePermissions, 0);
    bool any = false;
    int32_t lastType = 0;
    for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
      auto* perm = static_cast<SEC_ROLE_PERMISSIONS_S*>(p);
      // Rows come sorted by type, so the lowest RoleId wins. Rows (10, role 2), (10, role 4)
      // answer type 10 with the Pars of role 2. The flag keeps a first row of type 0 from looking
      // like a repeat.
      if (any && perm->Type == lastType) continue;
      any = true;
      lastType = perm->Type;
      SecItfMessAddPermission(&out, f, d, perm->Type, perm->Pars);
    }
  }
  KerMessAddIe(&out, &status, SECITF_IE_STATUS, 4);
  ApiDbItfReply(itf, out);
}
