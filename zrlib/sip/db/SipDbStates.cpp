// What SIP-Net reports of its ports and objects: a port's state per node (DB_PORT_NETITF_STATE,
// later state counters win) with its errors, and the objects that outlived their monitor time
// (DB_OBJ_MON_CREATE).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "zrlib/db/db/DbItf.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/db/SipDbShared.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

using sipdb::Ie;

constexpr DbCursorParam kI = sipdb::kIntParam;
// The only 8-byte parameter here, needed because a creation time in 100 ns units does not fit in
// 32 bits.
constexpr DbCursorParam kB = {nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0};

using sipdb::IntRow;
using sipdb::kIntShape;

}  // namespace

// Removes, or creates and updates, the state row of a port on this node and keeps its error rows
// in step, all in one transaction. A report without port or state is ignored; a missing counter or
// error has a fallback.
void SipDbPortState(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* state = Ie<int32_t>(m, IE_SIP_STACK_DB_NETITF_STATE);
  if (!port || !state) return;
  const auto* counter = Ie<uint32_t>(m, DBITF_IE_STATE_COUNTER);
  const auto* error = Ie<int32_t>(m, IE_SIP_STACK_DB_NETITF_ERROR);
  const int32_t node = ApiDbItfNodeId(itf);
  static const DbCursorParam kP2[] = {kI, kI};
  static const DbCursor kTwo = {"SIP_DB_ST_TWO", &kIntShape, nullptr, nullptr, 0, 2, kP2, {}};
  ApiDbItfBegin(itf);
  // Needs neither the configuration row nor a counter, so the state can still be removed after the
  // port's configuration has gone.
  if (*state == SIP_STACK_NETITF_E_DB_STATE_DELETE) {
    ApiDbItfCommand(itf, "delete from SIP_STACK_NETITF_STATE where Port=$1 and NodeId=$2", &kTwo, 2, *port,
                    node);
  } else {
    static const DbCursorParam kP1[] = {kI};
    static const DbCursor kCfgLock = {"SIP_DB_ST_CFG", &kIntShape, nullptr, nullptr, 0, 1, kP1, {}};
    // The lock makes reports for one port run one after another, and a port without configuration
    // gets no state row.
    if (ApiDbItfGetSql(itf, "select Port as Value from SIP_STACK_CFG where Port=$1 for update", &kCfgLock, 1,
                       *port)) {
      ApiDbItfCommand(
          itf,
          "insert into SIP_STACK_NETITF_STATE (Port,NodeId) values ($1,$2) on conflict (Port,NodeId) "
          "do nothing",
          &kTwo, 2, *port, node);
      // A report without counter is taken as the newest (-1 passes every check).
      static const DbCursorParam kP4[] = {kI, kI, kI, kI};
      static const DbCursor kUpd = {"SIP_DB_ST_UPD", &kIntShape, nullptr, nullptr, 0, 4, kP4, {}};
      // The insert above guarantees a row to update. Whatever counter is sent is stored too, so a
      // report without one leaves StateCounter at -1.
      ApiDbItfCommand(
          itf,
          "update SIP_STACK_NETITF_STATE set State=$3, StateCounter=$4 where Port=$1 and NodeId=$2 and "
          "($4 = -1 or zrf_dbitfstatecountercheck($4,StateCounter))",
          &kUpd, 4, *port, node, *state, counter ? int32_t(*counter) : -1);
      // Each error report adds a row of its own, so errors pile up until a report of another state
      // clears those of this port and node.
      if (*state == SIP_STACK_NETITF_E_DB_STATE_ERROR) {
        static const DbCursorParam kP3[] = {kI, kI, kI};
        static const DbCursor kErr = {"SIP_DB_ST_ERR", &kIntShape, nullptr, nullptr, 0, 3, kP3, {}};
        ApiDbItfCommand(itf, "insert into SIP_STACK_NETITF_ERROR (NodeId,Port,Error) values ($1,$2,$3)",
                        &kErr, 3, node, *port, error ? *error : 0);
      } else {
        ApiDbItfCommand(itf, "delete from SIP_STACK_NETITF_ERROR where Port=$1 and NodeId=$2", &kTwo, 2,
                        *port, node);
      }
    }
  }
  ApiDbItfEnd(itf, 2);
}

// Adds one row for each complete report; without type, address or creation time nothing is stored.
void SipDbObjMonCreate(DbItf* itf, KerMess* m) {
  const auto* type = Ie<int32_t>(m, IE_SIP_STACK_OBJ_MON_TYPE);
  const auto* addr = Ie<SIP_STACK_S_OBJ_MON_ADDR>(m, IE_SIP_STACK_OBJ_MON_ADDR);
  const auto* created = Ie<uint64_t>(m, IE_SIP_STACK_OBJ_MON_CREATE_TIME);
  if (!type || !addr || !created) return;
  // Created is the kernel clock: 100 ns units since 1601-01-01 UTC.
  static const DbCursorParam kP[] = {kI, kI, kI, kI, kI, kB};
  static const DbCursor kIns = {"SIP_DB_OBJ_MON", &kIntShape, nullptr, nullptr, 0, 6, kP, {}};
  // Dividing by 10 turns 100 ns units into the microseconds a timestamp can hold, and the
  // remainder is dropped: 25000019 becomes 2500001 microseconds, that is 1601-01-01
  // 00:00:02.500001.
  ApiDbItfCommand(
      itf,
      "insert into SIP_STACK_OBJECT_MONITOR (NodeId,Type,hTrans,hDlg,CR,Created) values "
      "($1,$2,$3,$4,$5,timestamp '1601-01-01 00:00:00' + ($6::bigint / 10) * interval '1 microsecond')",
      &kIns, 6, ApiDbItfNodeId(itf), *type, int32_t(addr->hTrans), int32_t(addr->hDlg), addr->CR,
      int64_t(*created));
}
