// The enumeration table SQL_ENUMS: every enumeration item with the value it had when stored data
// was written. DbEnumsCheck compares it with the program's enumeration descriptors (the catalog's
// Enums list); DbEnumsSync brings it in line and renumbers, in place, every integer column of the
// catalog's tables that holds a changed enumeration (a column belongs to the enumeration of its
// descriptor's name, so two modules may each declare a shared enumeration) (a vanished value becomes the column default,
// or the enumeration's first value). Both run on a DB worker through the client API.
//
// Calls: the client API (ApiDbItf...), the descriptors.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"

struct DbEnumItem {
  int32_t Value;
  const char* Name;
  int32_t CheckState;  // written by DbEnumsCheck: 0 not in SQL_ENUMS, 1 same value, 2 other value
};

struct DbEnumDesc {
  const char* Name;
  uint32_t Count;
  DbEnumItem* Items;
};

// An item of a types.def enumeration, its value taken from the C enumeration so the two cannot drift:
// DB_ENUM_ITEM(MSGB_E_LL_TYPE, TCPSRV) is {MSGB_E_LL_TYPE_TCPSRV, "TCPSRV", 0}.
#define DB_ENUM_ITEM(ENUM, NAME) \
  DbEnumItem { ENUM##_##NAME, #NAME, 0 }

struct DbSqlEnumsRec {
  int32_t Pk;
  char* EnumName;
  char* ItemName;
  int32_t Value;
};

extern const DbTable g_DbSqlEnums;
extern const DbCursor g_DbSqlEnumsIns;  // EnumName, ItemName, Value
extern const DbCursor g_DbSqlEnumsGet;  // EnumName, Value
extern const DbCursor g_DbSqlEnumsUpd;  // Value (by key)

// The enumerations the columns of a null-terminated table list name, null-terminated, in table and
// column order, one per enumeration name (the first descriptor met): the catalog's Enums list for
// those tables. Made once per list and kept for the life of the process.
const DbEnumDesc* const* DbEnumsOfTables(const DbTable* const* tables);

// 1 when SQL_ENUMS agrees with the descriptors or does not exist yet; sets every item's check state.
int DbEnumsCheck(DbItf* itf);
// Uses the check states of the last DbEnumsCheck.
int DbEnumsSync(DbItf* itf);
