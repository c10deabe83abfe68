// A port's SIM credit object: a port with a SIM card in use is charged on the card's credit object.
// The GSM state tables belong to the GSM area; they are only read, and only where that area made them.
#include <atomic>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"

namespace {

// Only the names matter here: the GSM area owns and creates these tables.
const DbTable kGsmInfo = {
    "GSMT_INFO", DB_TABLE_F_SHAPE, 0, 0,       0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    0,           nullptr,          0, nullptr, 0, nullptr, 0,       nullptr, {}};
const DbTable kGsmSim = {
    "GSMT_SIM", DB_TABLE_F_SHAPE, 0, 0,       0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    0,          nullptr,          0, nullptr, 0, nullptr, 0,       nullptr, {}};

std::atomic<bool> g_simTables{false};

const DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursor kSimObj = {"AOC_SIM_CREDIT_OBJ", &AOCT_CREDIT_OBJS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kSimPort = {"AOC_SIM_PORT", &AOCT_CREDIT_OBJS, nullptr, nullptr, 0, 1, kOneInt, {}};

// The layer reads the first row. The port's SIM (GSMT_INFO.SimNum, not empty, naming a GSMT_SIM row) and that
// SIM's credit object.
const char kSimObjSql[] =
    "select o.Id, o.ObjType, o.ObjId, o.TarifNameId from GSMT_INFO i "
    "join GSMT_SIM s on s.SimNum = i.SimNum "
    "join AOCT_CREDIT_OBJS o on o.ObjType = 3 and o.ObjId = s.Id "
    "where i.Port = $1 and i.SimNum is not null and i.SimNum <> '' order by o.Id, i.Port";

// The port whose GSM state holds the SIM's number (the shape's ObjId carries it).
const char kSimPortSql[] =
    "select 0 as Id, 0 as ObjType, i.Port as ObjId, -1 as TarifNameId from GSMT_SIM s "
    "join GSMT_INFO i on i.SimNum = s.SimNum "
    "where s.Id = $1 and s.SimNum is not null and s.SimNum <> '' order by i.Port";

}  // namespace

void AocDbSimTablesCheck(DbItf* itf) {
  g_simTables = ApiDbItfTableExists(itf, &kGsmInfo) == DBITF_E_RESULT_OK &&
                ApiDbItfTableExists(itf, &kGsmSim) == DBITF_E_RESULT_OK;
}

bool AocDbPortCreditObject(DbItf* itf, int32_t port, AOCT_S_CREDIT_OBJ* out) {
  if (port < 0) return false;
  const AOCT_S_CREDIT_OBJ* o = nullptr;
  if (g_simTables.load())
    o = static_cast<const AOCT_S_CREDIT_OBJ*>(ApiDbItfGetSqlPrepared(itf, kSimObjSql, &kSimObj, 1, port));
  if (!o)
    o = static_cast<const AOCT_S_CREDIT_OBJ*>(
        ApiDbItfGet(itf, &AOCI_CREDIT_OBJS_OBJ, 2, int32_t(AOC_TARIF_OBJ_PORT), port));
  if (!o) return false;
  if (out) *out = *o;
  return true;
}

void AocDbSimCreditToPort(DbItf* itf, AOCT_S_CREDIT* row) {
  if (row->ObjType != AOC_TARIF_OBJ_SIM || !g_simTables.load()) return;
  auto* p = static_cast<const AOCT_S_CREDIT_OBJ*>(
      ApiDbItfGetSqlPrepared(itf, kSimPortSql, &kSimPort, 1, row->ObjId));
  if (!p) return;
  row->ObjType = AOC_TARIF_OBJ_PORT;
  row->ObjId = p->ObjId;
}
