// What the SIP Stack DB service's source files share: reading a fixed-size IE of a message and
// the one-integer result row with its shape and parameter.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbItf.h"

namespace sipdb {

// The IE with this id when it holds at least a T, else null.
template <class T>
const T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  return ie && KerIeHeader(ie)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(ie) : nullptr;
}

inline constexpr DbCursorParam kIntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};

// The shape of one-integer results.
struct IntRow {
  int32_t Value;
};
inline const DbColumn kIntRowCols[] = {{DB_COL_INTEGER, "VALUE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
inline const DbTable kIntShape = {.Name = "SIP_DB_INT_RESULT",
                                  .Flags = DB_TABLE_F_SHAPE,
                                  .RecordSize = sizeof(IntRow),
                                  .ColumnCount = 1,
                                  .Columns = kIntRowCols};

}  // namespace sipdb
