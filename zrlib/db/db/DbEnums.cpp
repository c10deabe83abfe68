// SQL_ENUMS: check and synchronisation of the stored enumeration values. See DbEnums.h.
#include "zrlib/db/db/DbEnums.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Compares the enumeration values stored in SQL_ENUMS with the program's descriptors and moves
// stored data to the new numbers. DbEnumsCheck leaves its findings in the CheckState of the shared
// descriptor items, and DbEnumsSync calls it first and then acts on those states. The sync inserts
// new items, updates changed ones and deletes vanished ones, collecting the old values on the way,
// and then rewrites the affected columns with one update per column. DbEnumsOfTables builds the
// descriptor list for a set of tables.
const int32_t kZero = 0;

// kInsCols picks its columns from this array by position, so a new column must not shift the
// existing ones.
const DbColumn kCols[] = {
    {DB_COL_INTEGER, "PK", offsetof(DbSqlEnumsRec, Pk), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "ENUMNAME", offsetof(DbSqlEnumsRec, EnumName), 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_VARCHAR, "ITEMNAME", offsetof(DbSqlEnumsRec, ItemName), 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "VALUE", offsetof(DbSqlEnumsRec, Value), 4, &kZero, nullptr, 0, DB_KIND_DEFAULT, -1},
};
const DbColumn* const kInsCols[] = {&kCols[1], &kCols[2], &kCols[3]};
const uint32_t kInsModes[] = {0, 0, 0};
const DbIndex kIndexes[] = {{nullptr, "SQL_ENUMS_INS", 3, kInsCols, kInsModes, 0}};

// The order is that of the arguments DbEnumsSync passes: enumeration name, item name, value. Its
// lookup through this cursor gives just the first two.
const DbCursorParam kInsParams[] = {
    {"ENUMNAME", DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0},
    {"ITEMNAME", DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0},
    {"VALUE", DB_KIND_DEFAULT, DB_COL_INTEGER, 4, 0, 0},
};
const DbCursorParam kGetParams[] = {
    {"ENUMNAME", DB_KIND_VALUE, DB_COL_VARCHAR, 255, 1, 0},
    {"VALUE", DB_KIND_DEFAULT, DB_COL_INTEGER, 4, 1, 0},
};
const DbCursorParam kUpdParams[] = {{"VALUE", DB_KIND_DEFAULT, DB_COL_INTEGER, 4, 0, 0}};

const DbEnumDesc* FindDesc(DbCatalog* catalog, const char* name) {
  for (const DbEnumDesc* const* e = catalog ? catalog->Enums : nullptr; e && *e; ++e)
    if (strcmp((*e)->Name, name) == 0) return *e;
  return nullptr;
}

DbEnumItem* FindItem(const DbEnumDesc* e, const char* name) {
  for (uint32_t i = 0; i < e->Count; ++i)
    if (strcmp(e->Items[i].Name, name) == 0) return &e->Items[i];
  return nullptr;
}

// The value a vanished item's rows get: the column's described default, else the first item's.
int32_t VanishedValue(const DbColumn& c, const DbEnumDesc* e) {
  // Default is an untyped pointer to a value of the column's width, so a SMALLINT is read as two
  // bytes; reading four would take in bytes beyond it. Without a default and without items the
  // result is 0.
  if (c.Default) {
    if (c.Type == DB_COL_SMALLINT) {
      int16_t v;
      memcpy(&v, c.Default, sizeof v);
      return v;
    }
    int32_t v;
    memcpy(&v, c.Default, sizeof v);
    return v;
  }
  return e->Count ? e->Items[0].Value : 0;
}

// The first row of an iteration (the iterator stands on it when opened); null when none.
DbSqlEnumsRec* Rows(DbItfIterator* it) {
  return it ? static_cast<DbSqlEnumsRec*>(ApiDbItfCurrent(it)) : nullptr;
}

}  // namespace

const DbTable g_DbSqlEnums = {"SQL_ENUMS", 0, 0, 0, sizeof(DbSqlEnumsRec), &kCols[0], nullptr, nullptr, nullptr,
                              0, nullptr, 4, kCols, 0, nullptr, 1, kIndexes, 0, nullptr, {}};
const DbCursor g_DbSqlEnumsIns = {"SQL_ENUMS_INS", &g_DbSqlEnums, "Pk", nullptr, 0, 3, kInsParams, {}};
const DbCursor g_DbSqlEnumsGet = {"SQL_ENUMS_GET", &g_DbSqlEnums, "Pk", nullptr, 0, 2, kGetParams, {}};
const DbCursor g_DbSqlEnumsUpd = {"SQL_ENUMS_UPD", &g_DbSqlEnums, "Pk", nullptr, 0, 1, kUpdParams, {}};

const DbEnumDesc* const* DbEnumsOfTables(const DbTable* const* tables) {
  static std::mutex lock;
  static std::map<const DbTable* const*, std::vector<const DbEnumDesc*>> lists;  // guarded by lock
  std::lock_guard guard(lock);
  // The list is keyed by the address of the table list. Map entries stay in place when others are
  // added, so the returned pointer remains valid after the lock is released.
  std::vector<const DbEnumDesc*>& list = lists[tables];
  if (list.empty()) {
    for (const DbTable* const* t = tables; t && *t; ++t)
      for (uint32_t c = 0; c < (*t)->ColumnCount; ++c) {
        const DbEnumDesc* e = (*t)->Columns[c].Enum;
        bool known = false;
        for (const DbEnumDesc* k : list) known = known || strcmp(k->Name, e ? e->Name : "") == 0;
        if (e && !known) list.push_back(e);
      }
    // The closing null also makes the list non-empty, so tables without enumerations are not
    // scanned again on the next call.
    list.push_back(nullptr);
  }
  return list.data();
}

int DbEnumsCheck(DbItf* itf) {
  if (ApiDbItfTableExists(itf, &g_DbSqlEnums) != DBITF_E_RESULT_OK) return 1;
  DbCatalog* catalog = DbItfCatalog(itf);
  for (const DbEnumDesc* const* e = catalog ? catalog->Enums : nullptr; e && *e; ++e)
    for (uint32_t i = 0; i < (*e)->Count; ++i) (*e)->Items[i].CheckState = 0;
  bool failed = false;
  const DbEnumDesc* last = nullptr;
  DbItfIterator* it = ApiDbItfIterator(itf, &g_DbSqlEnumsGet, 0);
  for (auto* row = Rows(it); row; row = static_cast<DbSqlEnumsRec*>(ApiDbItfNext(it))) {
    if (!row->EnumName || !row->ItemName) continue;
    // Consecutive rows of the same enumeration reuse the descriptor, and the list is searched
    // again when the name changes or was not found.
    if (!last || strcmp(last->Name, row->EnumName) != 0) last = FindDesc(catalog, row->EnumName);
    if (!last) continue;  // an enumeration the program no longer knows
    DbEnumItem* item = FindItem(last, row->ItemName);
    if (!item) {
      // A row without an item fails the check, but the loop continues so that the remaining items
      // still get their states.
      failed = true;
      continue;
    }
    item->CheckState = item->Value == row->Value ? 1 : 2;
  }
  for (const DbEnumDesc* const* e = catalog ? catalog->Enums : nullptr; e && *e; ++e)
    for (uint32_t i = 0; i < (*e)->Count; ++i)
      if ((*e)->Items[i].CheckState != 1) failed = true;
  return failed ? 0 : 1;
}

int DbEnumsSync(DbItf* itf) {
  // The states are refreshed here, so a synchronisation never relies on a check of another pass.
  DbEnumsCheck(itf);
  DbCatalog* catalog = DbItfCatalog(itf);
  std::string schema = catalog ? catalog->SchemaName : "public";
  for (const DbEnumDesc* const* ep = catalog ? catalog->Enums : nullptr; ep && *ep; ++ep) {
    const DbEnumDesc* e = *ep;
    std::string cases;
    std::vector<int32_t> oldValues, obsolete;
    for (uint32_t i = 0; i < e->Count; ++i) {
      DbEnumItem& item = e->Items[i];
      if (item.CheckState == 0) {
        ApiDbItfInsert(itf, nullptr, &g_DbSqlEnumsIns, 3, e->Name, item.Name, item.Value);
      } else if (item.CheckState == 2) {
        auto* row = static_cast<DbSqlEnumsRec*>(ApiDbItfGet(itf, &g_DbSqlEnumsIns, 2, e->Name, item.Name));
        if (!row) continue;
        // The old number must be read before the row is updated. With A going from 1 to 2 and B
        // from 2 to 1, the text becomes " when 1 then 2 when 2 then 1"; since one statement tests
        // the old value, a swap works, where two separate updates would merge both values.
        cases += " when " + std::to_string(row->Value) + " then " + std::to_string(item.Value);
        ApiDbItfUpdate(itf, uint64_t(row->Pk), &g_DbSqlEnumsUpd, 1, item.Value);
        oldValues.push_back(row->Value);
      }
    }
    DbItfIterator* it = ApiDbItfIterator(itf, &g_DbSqlEnumsGet, 1, e->Name);
    for (auto* row = Rows(it); row; row = static_cast<DbSqlEnumsRec*>(ApiDbItfNext(it))) {
      // What remains are rows whose item the program no longer has.
      if (row->ItemName && FindItem(e, row->ItemName)) continue;
      ApiDbItfDeleteKey(itf, &g_DbSqlEnums, uint64_t(row->Pk));
      bool current = false;
      for (uint32_t i = 0; i < e->Count && !current; ++i)
        current = e->Items[i].CheckState != 2 && e->Items[i].Value == row->Value;
      bool listed = false;
      for (int32_t v : obsolete) listed = listed || v == row->Value;
      if (current || listed) continue;
      // Every obsolete value is remapped, however many there are: all go into the one statement per
      // column, so no row is remapped twice.
      obsolete.push_back(row->Value);
      oldValues.push_back(row->Value);
    }
    // Items were at most added or renamed, so no stored column needs a change.
    if (oldValues.empty()) continue;
    for (const DbTable* const* t = catalog ? catalog->Tables : nullptr; t && *t; ++t) {
      if ((*t)->Flags & DB_TABLE_F_SHAPE) continue;
      for (uint32_t c = 0; c < (*t)->ColumnCount; ++c) {
        const DbColumn& col = (*t)->Columns[c];
        if (!col.Enum || strcmp(col.Enum->Name, e->Name) != 0) continue;
        std::string sql = "update " + schema + "." + (*t)->Name + " set " + col.Name + "=case " + col.Name + cases;
        std::string fallback = std::to_string(VanishedValue(col, e));
        for (int32_t v : obsolete) sql += " when " + std::to_string(v) + " then " + fallback;
        // The list holds exactly the values that have a "when" branch. A case without else yields
        // null, so a row outside the list would lose its value if it were updated.
        sql += " end where " + std::string(col.Name) + " in (";
        for (size_t i = 0; i < oldValues.size(); ++i) sql += (i ? "," : "") + std::to_string(oldValues[i]);
        sql += ")";
        ApiDbItfCommandText(itf, sql.c_str());
      }
    }
  }
  return 1;
}
