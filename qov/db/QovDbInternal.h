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

// Prop, category, prop-set and schedule-event bodies (QovDbPropTriggers.cpp).
extern const DbGenCallback kQovPropBefore[];
extern const DbGenCallback kQovPropAfter[];
extern const DbGenCallback kQovPropSourceBefore[];
extern const DbGenCallback kQovPropSourceAfter[];
extern const DbGenCallback kQovPropCategoryBefore[];
extern const DbGenCallback kQovPropCategoryAfter[];
extern const DbGenCallback kQovPropSetBefore[];
extern const DbGenCallback kQovPropSetAfter[];
extern const DbGenCallback kQovPropSetSourceAfter[];
extern const DbGenCallback kQovPropStatAfter[];
extern const DbGenCallback kQovPropCategoryStatAfter[];
extern const DbGenCallback kQovSchedEventAfter[];
extern const DbStoredFunc kQovPropSetSourceFuncs[];
uint32_t QovPropSetSourceFuncCount();
// Site, global-settings, zone, zone-bind and zone-sink bodies (QovDbZoneTriggers.cpp).
extern const DbGenCallback kQovSiteBefore[];
extern const DbGenCallback kQovSiteAfter[];
extern const DbGenCallback kQovGlobalPropAfter[];
extern const DbGenCallback kQovZoneAfter[];
extern const DbGenCallback kQovZoneBindBefore[];
extern const DbGenCallback kQovZoneBindAfter[];
extern const DbGenCallback kQovZoneSinkAfter[];
extern const DbStoredFunc kQovZoneBindFuncs[];
uint32_t QovZoneBindFuncCount();
// History bodies (QovDbHistoryTriggers.cpp); the {"Id"} AFTER body is shared with QOV_USER_NOTIFY.
extern const DbGenCallback kQovUpdateHistoryBefore[];
extern const DbGenCallback kQovSystemHistoryBefore[];
extern const DbGenCallback kQovSessionHistoryBefore[];
extern const DbGenCallback kQovDevHistoryBefore[];
extern const DbGenCallback kQovDevScreeningHistoryBefore[];
extern const DbGenCallback kQovUserLoginHistoryBefore[];
extern const DbGenCallback kQovHistoryIdAfter[];
extern const DbGenCallback kQovDevScreeningHistoryAfter[];
// The pruning BEFORE body of a history over its whole table; limits reads var_items and var_days.
void QovHistoryPruneBody(DbGen* gen, int declare, const char* table, const char* limits);
// Sink bodies and the zone-sink functions (QovDbSinkTriggers.cpp).
extern const DbGenCallback kQovDevSinkAfter[];
extern const DbGenCallback kQovDevSinkStatBefore[];
extern const DbGenCallback kQovDevSinkStatAfter[];
extern const DbGenCallback kQovDevSinkHistoryBefore[];
extern const DbStoredFunc kQovDevSinkFuncs[];
uint32_t QovDevSinkFuncCount();
// Session, queue-item, stream and temporary-object bodies and functions (QovDbSessionTriggers.cpp).
extern const DbGenCallback kQovSessionBefore[];
extern const DbGenCallback kQovSessionAfter[];
extern const DbGenCallback kQovSessionQueueItemBefore[];
extern const DbGenCallback kQovStreamAfter[];
extern const DbGenCallback kQovTemporaryBefore[];
extern const DbGenCallback kQovTemporaryAfter[];
// The audio part of the SEC_USERS body: a deleted user no longer owns its web sessions.
extern const DbGenCallback kQovSecUsersAfter;
extern const DbStoredFunc kQovSessionFuncs[];
uint32_t QovSessionFuncCount();
// Device and device-source bodies and functions (QovDbDeviceTriggers.cpp).
extern const DbGenCallback kQovDevBefore[];
extern const DbGenCallback kQovDevAfter[];
extern const DbGenCallback kQovDisDevBefore[];
extern const DbGenCallback kQovDisDevAfter[];
extern const DbGenCallback kQovDisDevSiteAfter[];
extern const DbGenCallback kQovDevSourceBefore[];
extern const DbGenCallback kQovDevSourceAfter[];
extern const DbGenCallback kQovDevSourceInputAfter[];
extern const DbGenCallback kQovRtpSourcePtAfter[];
extern const DbGenCallback kQovDevAccessoryAfter[];
extern const DbGenCallback kQovDevAccessoryControlAfter[];
extern const DbGenCallback kQovZoneAccessoryAfter[];
extern const DbGenCallback kQovDevAccessoryStatAfter[];
extern const DbGenCallback kQovDevScreeningStatAfter[];
extern const DbStoredFunc kQovDevSourceFuncs[];
uint32_t QovDevSourceFuncCount();
extern const DbStoredFunc kQovDisplayProfileFuncs[];
uint32_t QovDisplayProfileFuncCount();

// User, group, notification, template, maintenance, colour and contact bodies, and the audio part of
// the update-settings row's body (QovDbUserTriggers.cpp).
extern const DbGenCallback kQovUserAfter[];
extern const DbGenCallback kQovUserBindAfter[];
extern const DbGenCallback kQovGroupBefore[];
extern const DbGenCallback kQovGroupAfter[];
extern const DbGenCallback kQovUserNotifyBefore[];
extern const DbGenCallback kQovTmplAfter[];
extern const DbGenCallback kQovTmplIdAfter[];
extern const DbGenCallback kQovTmplSetTargetAfter[];
extern const DbGenCallback kQovTmplSetSourceAfter[];
extern const DbGenCallback kQovMaintenanceAfter[];
extern const DbGenCallback kQovColourMapAfter[];
extern const DbGenCallback kQovContactAfter[];
extern const DbGenCallback kQovAutoUpdatesAfter;

// Library, playlist and announcement bodies and functions (QovDbContentTriggers.cpp).
extern const DbGenCallback kQovLibraryAfter[];
extern const DbGenCallback kQovLibraryItemAfter[];
extern const DbGenCallback kQovPlaylistAfter[];
extern const DbGenCallback kQovPlaylistItemAfter[];
extern const DbGenCallback kQovPgAnnItemAfter[];
extern const DbGenCallback kQovPgAnnBindAfter[];
extern const DbStoredFunc kQovLibraryItemFuncs[];
uint32_t QovLibraryItemFuncCount();
extern const DbStoredFunc kQovPlaylistItemFuncs[];
uint32_t QovPlaylistItemFuncCount();
extern const DbStoredFunc kQovPgAnnBindFuncs[];
uint32_t QovPgAnnBindFuncCount();
// Display, light and text profile, text source and device display bodies (QovDbProfileTriggers.cpp).
extern const DbGenCallback kQovDisplayProfileBefore[];
extern const DbGenCallback kQovDisplayProfileAfter[];
extern const DbGenCallback kQovDevDisplayAfter[];
extern const DbGenCallback kQovLightProfileBefore[];
extern const DbGenCallback kQovLightProfileAfter[];
extern const DbGenCallback kQovTextProfileBefore[];
extern const DbGenCallback kQovTextProfileAfter[];
extern const DbGenCallback kQovTextSourceAfter[];

}  // namespace qovdb
