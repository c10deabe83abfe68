// The "AOC" DB module: registration, the dispatch by message id, call references.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#include "zrlib/call/aoc/AocDb.h"

#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"

#include <cstring>
#include <mutex>

namespace {

// Messages of the AOC group come in through Handler, and AocDbDispatch routes them by id to the
// record, history, tariff and credit code. AocDbModuleDesc ties the module to the DB layer: Init
// builds the call and alarm state in the AocDbContext, the later ready message seeds and checks
// the tables, and Exit takes the state down again. Requests share that context and row 0 of
// AOCT_REFERENCE, from which AocDbNextCallReference hands out call references.
const int32_t kZero = 0;

const DbColumn kReferenceCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(AOCT_S_REFERENCE, Id), 4, nullptr, nullptr, 0, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "ACTCALLREFERENCE", offsetof(AOCT_S_REFERENCE, ActCallReference), 4, &kZero, nullptr, 0,
     DB_KIND_DEFAULT, -1},
};

// The one-column row that the "returning ActCallReference" clauses below yield. kRefValueCol binds
// it at offset 0, so a further member needs its own column and a new count in kRefShape.
struct RefValue {
  int32_t ActCallReference;
};
const DbColumn kRefValueCol = {
    DB_COL_INTEGER, "ACTCALLREFERENCE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
// Describes a statement's result, not a stored table, which is why it is absent from the list in
// AocDbTables.
const DbTable kRefShape = {"AOC_REFERENCE_VALUE",
                           DB_TABLE_F_SHAPE,
                           0,
                           0,
                           sizeof(RefValue),
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           1,
                           &kRefValueCol,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           {}};
const DbCursor kRefBump = {"AOC_REFERENCE_BUMP", &kRefShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kRefFirst = {"AOC_REFERENCE_FIRST", &kRefShape, nullptr, nullptr, 0, 0, nullptr, {}};

// Does nothing when the layer calls it without a current message. The ctx pointer is the block
// whose size the descriptor gives in CtxSize.
void Handler(DbItf* itf, void* ctx) {
  KerMess* m = ApiDbItfCurrentMess();
  if (m) AocDbDispatch(itf, static_cast<AocDbContext*>(ctx), m);
}

void CallReference(DbItf* itf, KerMess* m) {
  const int32_t ref = AocDbNextCallReference(itf);
  // Posted after the statements: a request the layer runs again must not answer twice.
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_CONF, 64);
  KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_TID));
  KerMessAddIe(&r, &ref, AOC_IE_CALL_REFERENCE, sizeof ref);
  KerMessSend(r, m->SrcHandle);
}

// Reads a 32-bit value from a field, or gives back the fallback when the field is absent or
// shorter than four bytes. The ready message of the AOC thread passes the present handle as
// fallback, so a short message leaves that handle unchanged.
uint32_t HandleField(KerMess* m, int32_t id, uint32_t none) {
  void* f = KerMessFindIe(m, id);
  if (!f || KerIeHeader(f)->Len < int32_t(sizeof(uint32_t))) return none;
  uint32_t v;
  memcpy(&v, f, sizeof v);
  return v;
}

}  // namespace

// The column count of 2 has to follow kReferenceCols by hand; nothing checks it here.
const DbTable AOCT_REFERENCE = {"AOCT_REFERENCE",
                                DB_TABLE_F_SUBSCRIBABLE,
                                0,
                                0,
                                sizeof(AOCT_S_REFERENCE),
                                &kReferenceCols[0],
                                nullptr,
                                nullptr,
                                nullptr,
                                0,
                                nullptr,
                                2,
                                kReferenceCols,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                {}};

// The list ends with a null pointer instead of carrying a count, so a new table goes in before
// that last entry.
const DbTable* const* AocDbTables() {
  static const DbTable* const tables[] = {&AOCT_REFERENCE,    &AOCT_TARIF_NAMES, &AOCT_CREDIT_OBJS,
                                          &AOCT_TARIF_CROSSS, &AOCT_TARIF_ZONES, &AOCT_TARIF_VIPS,
                                          &AOCT_TARIFS,       &AOCT_TARIF_DESCS, &AOCT_CREDIT_NAMES,
                                          &AOCT_CREDITS,      &AOCT_RECORDS,     nullptr};
  return tables;
}

// Increment and read are one statement, so two workers cannot be given the same number by the
// update. With the row at 0, as AocDbReferenceEnsure creates it, the next call stores and returns
// 1.
int32_t AocDbNextCallReference(DbItf* itf) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto* v = static_cast<RefValue*>(
            ApiDbItfGetSqlPrepared(itf,
                                   "update AOCT_REFERENCE set ActCallReference=ActCallReference+1 where Id=0 "
                                   "returning ActCallReference",
                                   &kRefBump, 0)))
      return v->ActCallReference;
    // No row yet: the first reference is 0 and the row starts at 1. Another worker may create it at
    // the same moment; then the row is there and the bump is tried once more.
    if (ApiDbItfGetSql(
            itf,
            "insert into AOCT_REFERENCE (Id, ActCallReference) values (0, 1) on conflict do nothing "
            "returning ActCallReference",
            &kRefFirst, 0))
      return 0;
  }
  // Reached only when neither statement gave a row in both rounds, for instance because the
  // statements failed.
  return 0;
}

// Run when the database is ready. An existing row keeps its count because a conflict does nothing,
// so repeating this at every start does not hand out old references again.
void AocDbReferenceEnsure(DbItf* itf) {
  ApiDbItfGetSql(itf,
                 "insert into AOCT_REFERENCE (Id, ActCallReference) values (0, 0) on conflict do nothing "
                 "returning ActCallReference",
                 &kRefFirst, 0);
}

// A negative id means there is no such object and is answered without a database read.
static bool HasCreditObject(DbItf* itf, int32_t objType, int32_t id) {
  return id >= 0 && ApiDbItfGet(itf, &AOCI_CREDIT_OBJS_OBJ, 2, objType, id) != nullptr;
}

static bool ReadTarifInfo(KerMess* m, IE_S_AOC_TARIF_INFO* out) {
  const void* f = CcIeFindRecord(m, AOC_IE_TARIF_INFO, sizeof *out);
  if (!f) return false;
  memcpy(out, f, sizeof *out);
  // The text comes from a message and may fill the whole array, so its last byte is forced to zero
  // before it is used as a string.
  out->CalledAddress[sizeof out->CalledAddress - 1] = 0;
  return true;
}

// A counted request: confirmed (its fields sent back) only when the side is charged; silence means
// the call is not charged.
static void Counted(DbItf* itf, KerMess* m, bool userSide) {
  IE_S_AOC_TARIF_INFO info;
  if (!ReadTarifInfo(m, &info)) return;
  // Both sides need a charged destination port. They differ in whose credit object must exist:
  // that of the user, or the one found for the port.
  if (userSide) {
    if (info.DestUserId == -1 || !AocDbPortIsCharged(itf, info.DestPortId) ||
        !HasCreditObject(itf, AOC_TARIF_OBJ_USER, info.DestUserId))
      return;
    // Must stay after the check above, which still needs the real port id.
    info.DestPortId = -1;  // the pulses of this confirmation charge the user
  } else if (info.DestPortId == -1 || !AocDbPortIsCharged(itf, info.DestPortId) ||
             !AocDbPortCreditObject(itf, info.DestPortId, nullptr)) {
    return;
  }
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC,
                          userSide ? AOC_TARIF_IS_USER_COUNTED_CONF : AOC_TARIF_IS_PORT_COUNTED_CONF, 512);
  KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_TID));
  KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
  KerMessAddIe(&r, &info, AOC_IE_TARIF_INFO, sizeof info);
  KerMessSend(r, m->SrcHandle);
}

void AocDbDispatch(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  // Credit events, alarms and the receiver's report change what the module does to credits and
  // calls: they come from this process only.
  const bool credits = (m->Id >= AOC_TARIF_LIMIT_EXCEEDED_SEC_IND && m->Id <= AOC_TARIF_CREDIT_ALARM_IND) ||
                       m->Id == AOC_TARIF_RELOAD_MONTH_DAY_CHANGED_IND ||
                       m->Id == AOC_TARIF_CREDIT_TABLE_CHANGED_IND || m->Id == AOC_COLL_NB_READY_IND;
  // Part of the flag is an id range, so a message id placed between its two ends in the
  // enumeration is refused to remote senders as well.
  if (credits && ApiDbItfRequestIsRemote()) return;
  switch (m->Id) {
    case AOC_GET_CALL_REF_REQ:
      CallReference(itf, m);
      break;
    case AOC_SAVE_RECORD_REQ:
      AocDbRecordStore(itf, m, ctx->LogThread);
      break;
    case AOC_TARIF_CALL_END_IND:
      // Calls is null before Init and after Exit, and the cases that work on running calls are
      // skipped then.
      if (ctx->Calls) AocDbCallEnd(itf, ctx->Calls, ctx->AocThread, m, ctx->Collector);
      break;
    case AOC_TARIF_SMS_SENT_IND:
      AocDbSmsSent(itf, m);
      break;
    case AOC_GET_USER_HISTORY_REQ:
    case AOC_GET_USER_HISTORY_COUNTS_REQ:
    case AOC_DEL_USER_HISTORY_REQ:
      AocDbHistory(itf, m);
      break;
    case AOC_GET_RECORD_REQ:
      // A request without a usable field yields no message, and the asker gets no answer.
      if (KerMess* r = AocDbRecordQuery(itf, m)) KerMessSend(r, m->SrcHandle);
      break;
    case AOC_DEBUG_SHOW_STATS_REQ:
      AocDbStatistics(itf, m);
      break;
    case AOC_LOG_THREAD_IND:
      // The sender itself becomes the log thread. The AOC thread below is instead named by a field
      // of its message.
      ctx->LogThread = m->SrcHandle;
      break;
    case AOC_AOC_NB_READY_IND:
      ctx->AocThread = HandleField(m, AOC_IE_REFERENCE, ctx->AocThread.load());
      break;
    // Sent because Init asked for it with ApiDbItfReadyNotify. Work that needs the tables belongs
    // here and not in Init.
    case AOC_DB_READY_IND:
      AocDbSimTablesCheck(itf);
      AocDbTariffPlansReady(itf);
      AocDbCreditsReady(itf, ctx);
      AocDbReferenceEnsure(itf);
      break;
    case AOC_TARIF_LIMIT_EXCEEDED_SEC_IND:
    case AOC_TARIF_LIMIT_EXCEEDED_SMS_IND:
    case AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND:
    case AOC_TARIF_LIMIT_RELOADED_SEC_IND:
    case AOC_TARIF_LIMIT_RELOADED_SMS_IND:
    case AOC_TARIF_LIMIT_RELOADED_PRICE_IND:
      // Change events come from the layer's own notification path, never from a peer.
      if (KerMessFindIe(m, DBITF_IE_EVENT_KEY)) AocDbCreditEvent(itf, ctx, m);
      break;
    case AOC_TARIF_CREDIT_ALARM_IND:
      AocDbCreditAlarm(itf, ctx, m);
      break;
    case AOC_TARIF_RELOAD_MONTH_DAY_CHANGED_IND:
      AocDbReloadDayChanged(itf, ctx, m);
      break;
    case AOC_TARIF_CREDIT_TABLE_CHANGED_IND:
      // The same message reports rows added to or removed from the tariff plans.
      if (DbNotifyTable(itf, m) == &AOCT_TARIF_NAMES)
        AocDbTariffPlansCount(itf);
      else
        AocDbCreditTableChanged(itf, ctx, m);
      break;
    case AOC_COLL_NB_READY_IND:
      AocDbCollectorReady(itf, ctx, m);
      break;
    case AOC_TARIF_IS_PORT_COUNTED_REQ:
    case AOC_TARIF_IS_USER_COUNTED_REQ:
      Counted(itf, m, m->Id == AOC_TARIF_IS_USER_COUNTED_REQ);
      break;
    case AOC_TARIF_PSEUDO_IMPULS_IND:
      if (ctx->Calls) AocDbPseudoPulse(itf, ctx->Calls, ctx->AocThread, m);
      break;
    case AOC_TARIFFICATION_IMPULS_IND:
      if (ctx->Calls) AocDbImpulsTick(ctx->Calls, ctx->AocThread, m);
      break;
    case AOC_CREDIT_INFO_REQ:
      KerMessSend(AocDbCreditInfo(itf, m), m->SrcHandle);
      break;
    default:
      break;
  }
}

const DbModDesc* AocDbModuleDesc() {
  // Built once, on the first call; later calls return the same descriptor.
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_AOC;
    d.Name = "AOC";
    d.Handler = Handler;
    d.CtxSize = sizeof(AocDbContext);
    d.Init = [](DbItf* itf, void* ctx) {
      static_cast<AocDbContext*>(ctx)->Calls = new AocCalls;
      static_cast<AocDbContext*>(ctx)->Alarms = AocAlarmsNew();
      ApiDbItfReadyNotify(itf, AOC_DB_READY_IND);
    };
    d.Exit = [](void* ctx) {
      auto* c = static_cast<AocDbContext*>(ctx);
      if (c->Calls) {
        // The mutex lives inside the object deleted below, so the inner block has to end and
        // release the lock before the delete.
        std::lock_guard<std::mutex> hold(c->Calls->Mu);
        AocCallsClear(c->Calls);
      }
      delete c->Calls;
      // The null pointer is what the checks in AocDbDispatch look at.
      c->Calls = nullptr;
      AocAlarmsFree(c->Alarms);
      c->Alarms = nullptr;
      AocDbTariffPlansForget();
      c->AocThread = 0;
      c->Collector = 0;
    };
    // Requests may run side by side, so state in the context needs a lock or an atomic, and
    // counters in tables need single statements like the reference bump.
    d.Parallel = 1;
    return d;
  }();
  return &desc;
}
