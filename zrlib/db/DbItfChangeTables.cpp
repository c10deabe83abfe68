// Descriptors of the change-delivery and scheduling tables of the layer.
#include "zrlib/db/DbItfChangeTables.h"

#include <cstddef>

namespace {

// The initialiser is positional, so its values must follow the member order of DbColumn; kind and
// flags change places on the way in.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       uint8_t flags = 0) {
  return {type, name, offset, size, nullptr, nullptr, flags, kind, -1};
}

using History = SqlSubscribeHistoryRec;
// Each offset and size describes a member of History, so the struct and this array must change
// together. Position counts too: kHistoryTimeCols takes element 8, TIMESTAMP, and the table states
// its 9 columns by hand.
const DbColumn kHistoryCols[] = {
    Col(DB_COL_INTEGER, "PK", offsetof(History, Pk), 4, DB_KIND_KEY, DB_COLUMN_F_GENERATED),
    Col(DB_COL_VARCHAR, "PTABLE", offsetof(History, PTable), 255),
    Col(DB_COL_INTEGER, "EVENT", offsetof(History, Event), 4),
    Col(DB_COL_INTEGER, "TC", offsetof(History, Tc), 4),
    Col(DB_COL_BIGINT, "CHANGEDPK", offsetof(History, ChangedPk), 8),
    Col(DB_COL_INTEGER, "NODEID", offsetof(History, NodeId), 4),
    Col(DB_COL_INTEGER, "PARINT", offsetof(History, ParInt), 4),
    Col(DB_COL_VARCHAR, "PPARSTRING", offsetof(History, PParString), 2048),
    Col(DB_COL_TIMESTAMP, "TIMESTAMP", offsetof(History, Timestamp), 8)};
const DbColumn* const kHistoryTimeCols[] = {&kHistoryCols[8]};
const DbIndex kHistoryIndexes[] = {{nullptr, "SQL_SUBSCRIBE_HISTORY_TIME", 1, kHistoryTimeCols, nullptr, 0}};

}  // namespace

const DbTable SQL_SUBSCRIBE_HISTORY = {"SQL_SUBSCRIBE_HISTORY", 0, 0, 0, sizeof(History), &kHistoryCols[0], nullptr,
                                       nullptr, nullptr, 0, nullptr, 9, kHistoryCols, 0, nullptr, 1, kHistoryIndexes,
                                       0, nullptr, {}};

namespace {
// Callers find the end of the list by the null, so a new table goes in front of it.
const DbTable* const kChangeTables[] = {&SQL_SUBSCRIBE_HISTORY, nullptr};
}  // namespace

const DbTable* const* DbItfChangeTables() {
  return kChangeTables;
}
