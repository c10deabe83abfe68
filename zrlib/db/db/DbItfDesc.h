// Shorthands for writing the layer's own table and query descriptors (DbSchema.h); included only by
// the .cpp files that define them.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

namespace dbitf_desc {

constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       uint8_t flags = 0) {
  return {type, name, offset, size, nullptr, nullptr, flags, kind, -1};
}
// An integer key column; serial when the database generates it.
constexpr DbColumn Key(const char* name, uint32_t offset, bool serial) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, serial ? DB_COLUMN_F_GENERATED : 0);
}
constexpr DbCursorParam Param(const char* name, int32_t type, uint32_t size = 4) {
  return {name, DB_KIND_VALUE, type, size, 0, 0};
}

}  // namespace dbitf_desc

// A table of the columns array cols over record rec; any further arguments fill the fields after the
// cache (AfterCount, After, ...).
#define DB_TABLE(name, flags, rec, cols, ...)                                                                   \
  {name, flags, 0, 0, sizeof(rec), &cols[0], nullptr, nullptr, nullptr, 0, nullptr,                             \
   uint32_t(sizeof cols / sizeof cols[0]), cols, 0, nullptr, 0, nullptr, 0, nullptr, {} __VA_OPT__(, ) __VA_ARGS__}
#define DB_CURSOR(name, table, params) \
  {name, &table, nullptr, nullptr, 0, uint32_t(sizeof params / sizeof params[0]), params, {}}
