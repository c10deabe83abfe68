// The "AOC" DB module (group 63, parallel): call references and the module frame of advice of
// charge inside the DBItf thread. The charging rules it applies are in AocTarif.h.
//
// Handled so far: AOC_GET_CALL_REF_REQ (one statement bumps AOCT_REFERENCE; the answer
// AOC_GET_CALL_REF_CONF goes to the sender), AOC_LOG_THREAD_IND and AOC_AOC_NB_READY_IND (the
// threads it reports to), AOC_DB_READY_IND (creates the row (0, 0) when missing) and
// AOC_CREDIT_INFO_REQ, the counted requests AOC_TARIF_IS_PORT/USER_COUNTED_REQ and the AOC thread's
// pseudo-pulses AOC_TARIF_PSEUDO_IMPULS_IND.
// Other ids are ignored.
//
// Calls: the DB layer (zrlib/db/db), the kernel, the telephony tables (zrlib/call/ccd) and call
// records (zrlib/call/cc).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"

enum AOC_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NAME = number,
#include "zrlib/call/aoc/types.def"
};
enum AOC_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/call/aoc/types.def"
};
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/call/aoc/types.def"
// clang-format on

extern const DbTable AOCT_REFERENCE;
extern const DbTable AOCT_RECORDS;  // call records (AOCT_S_RECORD, AocRecord.h); no change events
// The module's tables in creation order, null-terminated.
const DbTable* const* AocDbTables();

// The module context (zeroed by the DB layer): the threads it reports to.
struct AocCalls;
struct AocAlarms;
struct AocDbContext {
  std::atomic<uint32_t> AocThread;  // 0 until the AOC thread reports ready
  std::atomic<uint32_t> LogThread;  // 0: no record text lines
  AocCalls* Calls;                  // made in Init, freed in Exit (the context itself is zeroed memory)
  std::atomic<uint32_t> Collector;  // the credit-feature receiver; 0: none
  AocAlarms* Alarms;                // the credits' reload alarms; made in Init, freed in Exit
};

// AOC_GET_USER_HISTORY_REQ, AOC_GET_USER_HISTORY_COUNTS_REQ, AOC_DEL_USER_HISTORY_REQ, from threads of
// this process only (AocDbHistory.cpp).
void AocDbHistory(DbItf* itf, KerMess* m);

// ---- credit keeping (AocDbCredits.cpp) ----
struct AOCT_S_CREDIT;
AocAlarms* AocAlarmsNew();
void AocAlarmsFree(AocAlarms* alarms);  // every alarm destroyed
uint32_t AocAlarmsCount(AocAlarms* alarms);
// Database ready: the change subscriptions of AOCT_CREDITS, then an alarm per credit (rows reloaded
// on the way written back).
void AocDbCreditsReady(DbItf* itf, AocDbContext* ctx);
// Its second half: the alarms only (the subscriptions are made for the module the worker runs). A
// credit is first reloaded for reload dates passed since its LastReloadTime (at most twice).
void AocDbCreditAlarmsReady(DbItf* itf, AocDbContext* ctx);
// AOC_TARIF_LIMIT_EXCEEDED_* and _RELOADED_* from the change events: the receiver told per row, the
// exhausted rows sent on to the AOC thread (AOC_IE_CREDIT each) in one message of the same id.
void AocDbCreditEvent(DbItf* itf, AocDbContext* ctx, KerMess* m);
// AOC_CREDIT_FEATURE_IND/AOC_SMS_CREDIT_FEATURE_IND of a kind (43-48) for a row to the receiver.
// The indication, built for a receiver (sent by the caller once its statements have run).
KerMess* AocDbCreditFeature(DbItf* itf, const AOCT_S_CREDIT& row, uint16_t kind);
// AOC_COLL_NB_READY_IND: the receiver stored, then told of every credit already spent.
void AocDbCollectorReady(DbItf* itf, AocDbContext* ctx, KerMess* m);
// AOC_TARIF_CREDIT_ALARM_IND: the credit reloaded (twice when a whole period was missed), the alarm
// set to the next reload date.
void AocDbCreditAlarm(DbItf* itf, AocDbContext* ctx, KerMess* m);
// The same at a given time (tests: an alarm on time, late or early).
void AocDbCreditAlarmAt(DbItf* itf, AocDbContext* ctx, KerMess* m, time_t now);
// What a test may look at of the alarms: each one's reference (field 0 of its message), credit and
// planned time.
struct AocAlarmEntry {
  uint64_t Ref;
  int32_t ObjType, ObjId, CreditId;
  time_t Planned;
};
std::vector<AocAlarmEntry> AocAlarmsList(AocAlarms* alarms);
void AocDbReloadDayChanged(DbItf* itf, AocDbContext* ctx, KerMess* m);
void AocDbCreditTableChanged(DbItf* itf, AocDbContext* ctx, KerMess* m);

const DbModDesc* AocDbModuleDesc();
// One message as the module's handler serves it; answers go to m->SrcHandle.
void AocDbDispatch(DbItf* itf, AocDbContext* ctx, KerMess* m);
// The next call reference (AOC_GET_CALL_REF_REQ without the message): 0 for the very first one on
// a database without the row, which is then created holding 1.
int32_t AocDbNextCallReference(DbItf* itf);
// Creates the row (0, 0) when it is missing (the database-ready step).
void AocDbReferenceEnsure(DbItf* itf);

struct AOCT_S_CREDIT;
// The answer AOC_CREDIT_INFO_CONF (a new message) to an AOC_CREDIT_INFO_REQ: one AOC_IE_CREDIT_ANS
// per destination in order, then one with Id -1 per source; 2147483647 where no credit object limits
// the side. Other DB modules call it with a request they build.
KerMess* AocDbCreditInfo(DbItf* itf, KerMess* request);
// The port exists and is charged: its own flag YES, or (DEFAULT or NO) its port type's flag YES.
bool AocDbPortIsCharged(DbItf* itf, int32_t port);
// The tariff of a number under a tariff plan; -1 for none.
int32_t AocDbTarifOfNumber(DbItf* itf, const char* number, int32_t tarifNameId);
AocCredit AocDbCreditFromRow(const AOCT_S_CREDIT& row);

// ---- a port's SIM credit object (AocDbSim.cpp) ----
struct AOCT_S_CREDIT_OBJ;
// Whether the GSM area's GSMT_INFO and GSMT_SIM are in the database; looked at when the database is
// ready (until then, and without them, a port is charged on its own credit object).
void AocDbSimTablesCheck(DbItf* itf);
// A port's credit object: its SIM's (the SimNum of its GSMT_INFO row naming a GSMT_SIM row that has
// a SIM credit object), else its own. False: none.
bool AocDbPortCreditObject(DbItf* itf, int32_t port, AOCT_S_CREDIT_OBJ* out);
// An exhausted SIM credit as the AOC thread matches calls: the port whose GSMT_INFO holds the SIM's
// number, when both rows are found; any other row is left as it is.
void AocDbSimCreditToPort(DbItf* itf, AOCT_S_CREDIT* row);

// The charging state of one call, from its first pulse to the end of its last charged destination.
struct AocCreditHlp {
  int32_t Tid = 0;
  int32_t PortTarif = -1, UserTarif = -1;  // the tariffs found per side; -1: not yet or none
  int32_t PortPulses = 0, UserPulses = 0;  // pseudo-pulses charged per side
  int32_t Units = 0;                       // tariff impulses sent
  int32_t Refs = 0;                        // destinations still to end
  KerMessTimer* ImpulsTimer = nullptr;     // the tariff impulses to this module; null: none
  uint32_t ImpulsPeriodMs = 0;             // the running timer's period
};
// The calls being charged, by TID. Mu is held for the whole handling of a pulse or an end of call:
// two workers never charge one call at once.
struct AocCalls {
  std::mutex Mu;
  std::unordered_map<int32_t, AocCreditHlp> ByTid;  // guarded by Mu
};
// With Mu held: the call's state, created when asked (tariffs -1, counters 0); null when absent.
AocCreditHlp* AocCallsFind(AocCalls* calls, int32_t tid, bool create);
// With Mu held: one destination of the call ended; the state goes with the last (its timer too).
void AocCallsRelease(AocCalls* calls, int32_t tid);
// With Mu held: every call's state and timer gone (module exit).
void AocCallsClear(AocCalls* calls);
// With Mu held: tariff impulses for the call every periodMs (the first one now, {Last 0, Units 1},
// to aocThread; then a periodic timer whose AOC_TARIFFICATION_IMPULS_IND comes to this module).
void AocImpulsesStart(AocCreditHlp* h, uint32_t periodMs, uint32_t aocThread);
void AocImpulsesStop(AocCreditHlp* h);
// A pseudo-pulse (AOC_TARIF_PSEUDO_IMPULS_IND) under the calls' lock: 10 s charged to the side it
// names, the impulse timer started, kept, changed or stopped by the period the charge returns.
void AocDbPseudoPulse(DbItf* itf, AocCalls* calls, uint32_t aocThread, KerMess* m);
// The impulse timer's message (AOC_TARIFFICATION_IMPULS_IND without AOC_IE_TARIF_PULSE): Units + 1
// sent to aocThread as {Last 0, Units}.
void AocDbImpulsTick(AocCalls* calls, uint32_t aocThread, KerMess* m);

// One side to charge: a port or a user, the dialled number and the seconds to place.
struct AocChargeSide {
  bool PortSide;
  int32_t Id;
  const char* Number;
  int32_t Seconds;
};
// Charges a side (h may be null: no cached tariff, no pulse counter). Each charge is one statement
// that adds inside the database; `after`, when given, receives the credit row as the last charge
// left it. PERIODIC with h counts the pulse and, with a call-control handle cc, sends it
// AOC_TERMINATE_REQ {TID, cause NO_CREDIT} once the tariff's MaxCallLen is reached. Returns the
// tariff-impulse period in ms (0: none).
int32_t AocDbChargeSide(DbItf* itf, const AocChargeSide& side, AocCreditHlp* h, AocChargeMode mode,
                        KER_T_HANDLE cc, AocCredit* after = nullptr);
// Stores the first AOC_IE_RECORD of an AOC_SAVE_RECORD_REQ: completes it (received history,
// user names and numbers, Accounted), inserts it and, for a missed call, sends AOC_MISSED_IND with
// CC_IE_USER_ID to the request's sender after the insert; with a log thread, the stored record's
// text line (AOC_LOG_RECORD_REQ with AOC_IE_LOG) goes to it. Returns the Reference given, -1 when
// the field is missing or malformed (dropped) or the insert failed.
int32_t AocDbRecordStore(DbItf* itf, KerMess* m, uint32_t logThread = 0);
// The one statement that reads what completing a record needs: both users, both ports and their
// types, by $1 calling user, $2 called user, $3 calling port, $4 called port (a single row).
const char* AocDbRecordReadsSql();
// AOC_GET_RECORD_REQ {FromReference, Count}: the answer AOC_GET_RECORD_CONF (a new message):
// AOC_IE_SIMPLE_ACCOUNT when the global flag is set, one AOC_IE_RECORD per row from FromReference
// up in Reference order (at most Count), then AOC_IE_LAST_REFERENCES of the last row when one was
// sent. Null for a request without its field.
KerMess* AocDbRecordQuery(DbItf* itf, KerMess* m);
// AOC_DEBUG_SHOW_STATS_REQ: the two statistics lines on standard output.
void AocDbStatistics(DbItf* itf, KerMess* m);
// AOC_TARIF_CALL_END_IND {CP_IE_TID, AOC_IE_RECORD}: the rest of an answered call charged from its
// record (FINAL) to the called port and, unless the leg was transferred, the calling user; the last
// tariff impulse {Last 1, Units} to `aocThread` (0: dropped) when the port's tariff drives
// impulses; one destination of the call's state released. Nothing while no tariff plan exists.
// A side left above 0 but below its MinSecToNewCall tells the credit-feature receiver `collector` (0:
// nobody) with AOC_CREDIT_FEATURE_IND of kind AOC_TARIF_LIMIT_EXCEEDED_SEC_IND.
// Whether any tariff plan (an AOCT_TARIF_NAMES row) exists gates every charge. It is counted at the
// DB ready (after subscribing to the table's inserts and deletes) and again at each of those
// notifications; until the first count, or after one failed, each charge counts for itself.
void AocDbTariffPlansReady(DbItf* itf);
void AocDbTariffPlansCount(DbItf* itf);
void AocDbTariffPlansForget();
void AocDbCallEnd(DbItf* itf, AocCalls* calls, uint32_t aocThread, KerMess* m, uint32_t collector = 0);
// AOC_TARIF_SMS_SENT_IND {AOC_IE_RECORD}: one message charged to the called port and the calling
// user when the called port is charged. Nothing while no tariff plan exists.
void AocDbSmsSent(DbItf* itf, KerMess* m);
// Charges one short message to a side; returns the number of credit updates written.
int32_t AocDbChargeSms(DbItf* itf, const AocChargeSide& side);
