// Shared helpers of the audio tables' descriptors: column makers in the shapes the tables use, the
// default values they point at, and the bodies and functions the catalogue attaches.
#pragma once
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstddef>
#include <cstdint>

#include "qov/db/QovDb.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbSchema.h"

namespace qovdb {

constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
constexpr DbColumn Serial(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// A key that is not filled from a sequence (a 1:1 companion row, a scheduler's id).
constexpr DbColumn Key(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY);
}
constexpr DbColumn Node(uint32_t offset) {
  return Col(DB_COL_INTEGER, "NodeId", offset, 4, DB_KIND_NODE);
}
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
// A column of a type-dictionary enumeration that SQL_ENUMS keeps (values renumbered with it).
constexpr DbColumn IntEnum(const char* name, uint32_t offset, const int32_t* def, const DbEnumDesc* values) {
  return {DB_COL_INTEGER, name, offset, 4, def, values, 0, DB_KIND_DEFAULT, -1};
}
constexpr DbColumn Bool(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, def);
}
// An id that may be absent: -1 in the record, null in the table; not null when a cascading key covers it.
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t length,
                        const char* const* def = nullptr) {
  return Col(DB_COL_VARCHAR, name, offset, length, DB_KIND_VALUE, def);
}
constexpr DbColumn Uuid(const char* name, uint32_t offset) {
  return Col(DB_COL_UUID, name, offset, 0, DB_KIND_VALUE, nullptr, DB_COLUMN_F_GENERATED);
}
constexpr DbColumn Time(const char* name, uint32_t offset);
// Key material: never in a parameter trace, a payload or an error text.
constexpr DbColumn Secret(const char* name, uint32_t offset, uint32_t size) {
  return Col(DB_COL_BYTEA, name, offset, size, DB_KIND_VALUE, nullptr, DB_COLUMN_F_SECRET);
}
constexpr DbColumn NameOnly(const char* name) {
  return Col(DB_COL_INTEGER, name, 0, 4, DB_KIND_VALUE);
}

template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
template <size_t N>
constexpr DbForeignKey Fk(const DbColumn* const (&columns)[N], const DbTable* referenced,
                          const DbColumn* const (&referencedColumns)[N], uint32_t setNull) {
  return {uint32_t(N), columns, referenced, referencedColumns, setNull};
}
template <size_t N>
constexpr DbIndex Index(const char* name, const DbColumn* const (&columns)[N], uint32_t unique,
                        const uint32_t* modes = nullptr) {
  return {nullptr, name, uint32_t(N), columns, modes, unique};
}

inline constexpr int32_t kFalse = 0, kTrue = 1;
inline constexpr uint64_t kTimeZero = 0;
inline const char* const kEmptyText = "";
constexpr DbColumn Time(const char* name, uint32_t offset) {
  return Col(DB_COL_TIMESTAMP, name, offset, 8, DB_KIND_DEFAULT, &kTimeZero);
}

inline constexpr int32_t kI0 = 0, kI1 = 1, kI2 = 2, kI3 = 3, kI5 = 5, kI6 = 6, kI10 = 10, kI12 = 12,
                         kI15 = 15, kI30 = 30, kI96 = 96, kI180 = 180, kI200 = 200, kI365 = 365,
                         kI1000 = 1000, kI6999 = 6999, kI48000 = 48000, kI100000 = 100000, kI192000 = 192000,
                         kI16777215 = 16777215, kI2147483647 = INT32_MAX, kIM1 = -1,
                         kIM2147483648 = INT32_MIN;

// The enumerations that columns carry (QovDbCatalog.cpp): kEnum_<name> for each of types.def and for
// the framework's enumerations that audio columns store.
// clang-format off
#undef KER_DEF_ENUM_BEGIN
#undef KER_DEF_ENUM_VALUE
#undef KER_DEF_ENUM_END
#undef KER_DEF_RECORD_BEGIN
#undef KER_DEF_FIELD
#undef KER_DEF_FIELD_ARRAY
#undef KER_DEF_RECORD_END
#define KER_DEF_ENUM_END(ENUM) extern const DbEnumDesc kEnum_##ENUM;
#include "qov/db/types.def"
// clang-format on
extern const DbEnumDesc kEnum_APP_E_RESULT_TYPE;
extern const DbEnumDesc kEnum_MEDIA_E_AUDIO_CODING;
extern const DbEnumDesc kEnum_MEDIA_E_SAMPLE_FORMAT;
extern const DbEnumDesc kEnum_SDP_E_CRYPTO_SUITE;
extern const DbEnumDesc kEnum_NET_E_PTP_STATUS;

// Bodies and functions the catalogue attaches (QovDbVolume.cpp, QovDbPorts.cpp, QovDbCatalog.cpp).
extern const DbStoredFunc kQovGlobalPropFuncs[];
uint32_t QovGlobalPropFuncCount();
extern const DbGenCallback kQovRtpSourceBefore[];
extern const DbGenCallback kQovEmptyAfter[];

}  // namespace qovdb
