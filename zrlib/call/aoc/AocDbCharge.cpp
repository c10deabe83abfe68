// Charging one side of a call: the credit object, the tariff (cached per call), the charges written
// with one statement each, the pulse counter and the maximum call length.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

// Books calls and messages on credits. A side's port or user is resolved to a credit object and a
// tariff, the tariff's descriptions become segment charges, and one prepared statement per segment
// gives back the credit row. What a call must remember between pulses (tariffs found, pulse
// counters, impulse timer, destinations still open) sits in AocCalls under its tid. A first pulse
// sets the entry up, later pulses charge and count, and the call's end makes the final charge and
// releases it. The message handlers hold calls->Mu while they use an entry; the find, release and
// clear functions take no lock themselves.
const DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kFiveInts[] = {kInt, kInt, kInt, kInt, kInt};
const DbCursor kCreditCharge = {"AOC_CREDIT_CHARGE", &AOCT_CREDITS, nullptr, nullptr, 0, 5, kFiveInts, {}};

// Both texts are built once, on first use, and returned by reference, so the c_str() handed to the
// database stays valid after the call.
const std::string& ChargeStatement(bool message) {
  static const std::string calls = AocChargeSql("");
  static const std::string messages = AocSmsChargeSql("");
  return message ? messages : calls;
}

void Terminate(KER_T_HANDLE cc, int32_t tid) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ, 64);
  KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
  IE_S_CAUSE cause{};
  cause.Type = 0;
  cause.Value = CP_E_CAUSE_NO_CREDIT;
  KerMessAddIe(&m, &cause, CP_IE_CAUSE, sizeof cause);
  KerMessSend(m, cc);
}

// The object here is the one the charge is booked on, which can differ from the side's own port.
// The tariff is a copy, so it does not depend on a row pointer once later reads are made.
struct Found {
  int32_t ObjType = 0, ObjId = 0;
  AOCT_S_TARIF Tarif{};
};

// Steps 1-2 of charging: the side's credit object and its tariff for the number (the cache slot, when
// given, holds the tariff id found before).
bool FindTarif(DbItf* itf, bool portSide, int32_t id, const char* number, int32_t* cache, Found* out) {
  // A side without a port or user has nothing to charge; both charging functions then return 0.
  if (id < 0) return false;
  out->ObjType = portSide ? AOC_TARIF_OBJ_PORT : AOC_TARIF_OBJ_USER;
  out->ObjId = id;
  AOCT_S_CREDIT_OBJ obj;
  if (portSide) {
    if (!AocDbPortCreditObject(itf, id, &obj)) return false;
  } else {
    auto* o =
        static_cast<const AOCT_S_CREDIT_OBJ*>(ApiDbItfGet(itf, &AOCI_CREDIT_OBJS_OBJ, 2, out->ObjType, id));
    if (!o) return false;
    obj = *o;
  }
  // A port with a SIM is charged on the SIM's credits.
  out->ObjType = obj.ObjType;
  out->ObjId = obj.ObjId;
  const int32_t plan = obj.TarifNameId;
  const AOCT_S_TARIF* t = nullptr;
  // A negative slot means that no tariff is known yet, so the search by number below runs.
  if (cache && *cache >= 0)
    t = static_cast<const AOCT_S_TARIF*>(ApiDbItfGetKey(itf, &AOCT_TARIFS, uint64_t(*cache)));
  // Reached also when a cached id no longer has a row: the number is searched again and the slot
  // is replaced.
  if (!t) {
    const int32_t tarifId = number ? AocDbTarifOfNumber(itf, number, plan) : -1;
    // A failed search stores -1, which counts as not known, so the next charge of this side
    // searches again.
    if (cache) *cache = tarifId;
    if (tarifId >= 0)
      t = static_cast<const AOCT_S_TARIF*>(ApiDbItfGetKey(itf, &AOCT_TARIFS, uint64_t(tarifId)));
  }
  if (!t) return false;
  out->Tarif = *t;
  return true;
}

// Copies the description rows in the order the cursor delivers them. Without an iterator the list
// is empty.
std::vector<AocTarifDesc> Descs(DbItf* itf, int32_t descId) {
  std::vector<AocTarifDesc> out;
  DbItfIterator* it = ApiDbItfIterator(itf, &AOCI_TARIF_DESCS_PRIOR, 1, descId);
  for (auto* r = it ? static_cast<const AOCT_S_TARIF_DESC*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const AOCT_S_TARIF_DESC*>(ApiDbItfNext(it))) {
    AocTarifDesc d;
    d.SubId = r->SubId;
    d.Id = r->Id;
    d.Priority = r->Priority;
    d.MinutePriceMult = r->MinutePriceMult;
    d.PayTimeMinimal = r->PayTimeMinimal;
    d.PayInterval = r->PayInterval;
    d.ValidTime = r->ValidTime;
    d.UnitTime = r->UnitTime;
    out.push_back(d);
  }
  return out;
}

}  // namespace

// Returns the impulse period in milliseconds, or 0 when no tariff is found. With a null h nothing
// is cached or counted and the pulse count is taken as 0. *after is written only when a statement
// gives back a row, so the caller must preset it to recognise that nothing was charged.
int32_t AocDbChargeSide(DbItf* itf, const AocChargeSide& side, AocCreditHlp* h, AocChargeMode mode,
                        KER_T_HANDLE cc, AocCredit* after) {
  Found f;
  // Port and user have separate slots and counters because each side can have its own plan, and so
  // another tariff for the same number.
  int32_t* cache = h ? (side.PortSide ? &h->PortTarif : &h->UserTarif) : nullptr;
  if (!FindTarif(itf, side.PortSide, side.Id, side.Number, cache, &f)) return 0;
  int32_t* pulses = h ? (side.PortSide ? &h->PortPulses : &h->UserPulses) : nullptr;
  // The computation gets the count of periodic pulses before this one; the counter moves only
  // after the charge.
  const AocChargeResult r = AocChargeCompute(Descs(itf, f.Tarif.TarifDescId), mode, pulses ? *pulses : 0,
                                             side.Seconds, side.PortSide);
  // The segments of one charge go together or not at all.
  const bool several = r.Charges.size() > 1;
  if (several) ApiDbItfBegin(itf);
  for (const AocSegmentCharge& c : r.Charges) {
    auto* row = static_cast<const AOCT_S_CREDIT*>(
        ApiDbItfGetSqlPrepared(itf, ChargeStatement(false).c_str(), &kCreditCharge, 5, c.Sec, c.PriceMult,
                               f.ObjType, f.ObjId, f.Tarif.CreditId));
    // Each segment overwrites the last one's row, so after two segments the caller sees the credit
    // with both charged.
    if (row && after) *after = AocDbCreditFromRow(*row);
  }
  if (several) ApiDbItfEnd(itf, 2);
  // Only periodic pulses count towards the maximum call length; the first and the final charge
  // leave the counter alone.
  if (mode == AocChargeMode::PERIODIC && pulses) {
    ++*pulses;
    // The limit is compared with the count that includes this pulse. A zero cc suppresses the
    // termination, which is how the final charge avoids ending a call that is already over.
    if (cc && AocMaxCallLenReached(f.Tarif.MaxCallLen, *pulses)) Terminate(cc, h->Tid);
  }
  return r.ImpulsPeriodMs;
}

// Returns how many statements gave back a row, not how many charges were worked out. No per-call
// entry is involved, so the tariff is looked up anew for each message.
int32_t AocDbChargeSms(DbItf* itf, const AocChargeSide& side) {
  Found f;
  if (!FindTarif(itf, side.PortSide, side.Id, side.Number, nullptr, &f)) return 0;
  int32_t written = 0;
  const std::vector<AocSmsCharge> charges = AocSmsChargeCompute(Descs(itf, f.Tarif.TarifDescId));
  if (charges.size() > 1) ApiDbItfBegin(itf);
  for (const AocSmsCharge& c : charges)
    if (ApiDbItfGetSqlPrepared(itf, ChargeStatement(true).c_str(), &kCreditCharge, 5, c.Sms, c.PriceMult,
                               f.ObjType, f.ObjId, f.Tarif.CreditId))
      ++written;
  if (charges.size() > 1) ApiDbItfEnd(itf, 2);
  return written;
}

// The caller holds calls->Mu for as long as it uses the returned pointer. A created entry gets
// just its tid; the first pulse fills in Refs.
AocCreditHlp* AocCallsFind(AocCalls* calls, int32_t tid, bool create) {
  auto it = calls->ByTid.find(tid);
  if (it != calls->ByTid.end()) return &it->second;
  if (!create) return nullptr;
  AocCreditHlp& h = calls->ByTid[tid];
  h.Tid = tid;
  return &h;
}

// Drops one destination of the call. With Refs at 2 the first end leaves 1 and keeps the entry,
// the second reaches 0 and removes it. Pointers to the entry must not be used afterwards.
void AocCallsRelease(AocCalls* calls, int32_t tid) {
  auto it = calls->ByTid.find(tid);
  if (it == calls->ByTid.end()) return;
  if (--it->second.Refs > 0) return;
  // The timer has to go before the entry, which holds the pointer needed to destroy it.
  AocImpulsesStop(&it->second);
  calls->ByTid.erase(it);
}

// Drops every call whatever its Refs, after stopping its timer.
void AocCallsClear(AocCalls* calls) {
  for (auto& [tid, h] : calls->ByTid) AocImpulsesStop(&h);
  calls->ByTid.clear();
}

namespace {

// The pulse field does more than carry the units: the timer's own message has the same id without
// that field, and AocDbImpulsTick tells the two apart by it.
void SendImpuls(int32_t tid, int32_t last, int32_t units, uint32_t aocThread) {
  if (!aocThread) return;  // not known yet: the impulse is dropped
  KerMess* ind = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND, 64);
  KerMessAddIe(&ind, &tid, CP_IE_TID, sizeof tid);
  IE_S_AOC_TARIF_PULSE pulse{last, units};
  KerMessAddIe(&ind, &pulse, AOC_IE_TARIF_PULSE, sizeof pulse);
  KerMessSend(ind, KER_T_HANDLE(aocThread));
}

// A missing tid also returns 0, so callers must test *found and not the value.
int32_t TidOf(KerMess* m, bool* found) {
  int32_t tid = 0;
  const void* f = CcIeFindRecord(m, CP_IE_TID, sizeof tid);
  *found = f != nullptr;
  if (f) memcpy(&tid, f, sizeof tid);
  return tid;
}

bool ReadInfo(KerMess* m, IE_S_AOC_TARIF_INFO* out) {
  const void* f = CcIeFindRecord(m, AOC_IE_TARIF_INFO, sizeof *out);
  if (!f) return false;
  memcpy(out, f, sizeof *out);
  // Forces a terminator, because the address is later used as a C string.
  out->CalledAddress[sizeof out->CalledAddress - 1] = 0;
  return true;
}

}  // namespace

// Clearing the pointer makes AocDbImpulsTick ignore a tick already queued. Units is kept, since
// the closing impulse of AocDbCallEnd still reports it.
void AocImpulsesStop(AocCreditHlp* h) {
  KerMessTimerDestroy(h->ImpulsTimer);
  h->ImpulsTimer = nullptr;
  h->ImpulsPeriodMs = 0;
}

// Sends the first impulse at once and leaves the following ones to a periodic timer. Any earlier
// timer is stopped first, so a call never has two, and each start counts the units from 1.
void AocImpulsesStart(AocCreditHlp* h, uint32_t periodMs, uint32_t aocThread) {
  AocImpulsesStop(h);
  SendImpuls(h->Tid, 0, 1, aocThread);
  h->Units = 1;
  const KER_T_HANDLE module = ApiDbItfModuleProcess();
  if (!module) return;
  KerMess* tick = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND, 64);
  KerMessAddIe(&tick, &h->Tid, CP_IE_TID, sizeof h->Tid);
  tick->SrcHandle = module;  // the layer takes a module's timer messages from itself
  KerMessTimerSpec spec{};
  spec.PeriodMs = periodMs;
  spec.Flags = KER_MESS_TIMER_PERIODIC | KER_MESS_TIMER_POST;
  spec.Owner = module;
  spec.Message = tick;
  h->ImpulsTimer = KerMessTimerCreate(&spec);
  // The period is recorded only with a live timer. After a failure the timer stays null, so the
  // next periodic pulse of the port tries to start it again.
  if (!h->ImpulsTimer) return;
  h->ImpulsPeriodMs = periodMs;
  KerMessTimerStart(h->ImpulsTimer);
}

// Charges one pulse of kAocPulseSec seconds on one side: the port when DestPortId is set,
// otherwise the user. The lock is held across the database work, so the cache slot, the counter
// and the timer change together.
void AocDbPseudoPulse(DbItf* itf, AocCalls* calls, uint32_t aocThread, KerMess* m) {
  IE_S_AOC_TARIF_INFO info;
  bool hasTid;
  const int32_t tid = TidOf(m, &hasTid);
  if (!hasTid || !ReadInfo(m, &info)) return;
  const bool first = KerMessFindIe(m, AOC_IE_TARIF_IMPULS_FIRST) != nullptr;
  const bool portSide = info.DestPortId != -1;
  std::lock_guard<std::mutex> hold(calls->Mu);
  AocCreditHlp* h = AocCallsFind(calls, tid, true);
  // Assigned and not added, so that a repeated first request does not raise the count.
  if (first) h->Refs = info.DestsCount;
  AocChargeSide side{portSide, portSide ? info.DestPortId : info.DestUserId, info.CalledAddress,
                     kAocPulseSec};
  const int32_t period = AocDbChargeSide(itf, side, h, first ? AocChargeMode::FIRST : AocChargeMode::PERIODIC,
                                         KER_T_HANDLE(info.CCNbHandle));
  // Impulses follow the charge: a request the layer runs again starts them only once.
  if (!portSide) return;
  if (first) {
    AocImpulsesStop(h);
    if (period > 0) AocImpulsesStart(h, uint32_t(period), aocThread);
    return;
  }
  // An unchanged period leaves the running timer alone and keeps its rhythm. A change from 5000 to
  // 3000 ms restarts it, and a period of 0 stops it.
  if (h->ImpulsTimer && h->ImpulsPeriodMs == uint32_t(period)) return;
  if (period > 0)
    AocImpulsesStart(h, uint32_t(period), aocThread);
  else
    AocImpulsesStop(h);
}

void AocDbImpulsTick(AocCalls* calls, uint32_t aocThread, KerMess* m) {
  if (KerMessFindIe(m, AOC_IE_TARIF_PULSE)) return;  // not the timer's own message
  bool hasTid;
  const int32_t tid = TidOf(m, &hasTid);
  if (!hasTid) return;
  std::lock_guard<std::mutex> hold(calls->Mu);
  AocCreditHlp* h = AocCallsFind(calls, tid, false);
  // A tick can arrive after the call has ended or its impulses were stopped; it is then dropped.
  if (!h || !h->ImpulsTimer) return;
  ++h->Units;
  SendImpuls(tid, 0, h->Units, aocThread);
}

namespace {

const DbCursor kTarifNamesAll = {
    "AOCI_TARIF_NAMES_ALL", &AOCT_TARIF_NAMES, nullptr, nullptr, 0, 0, nullptr, {}};

// Whether AOCT_TARIF_NAMES has a row, kept from the DB ready and the table's insert and delete
// notifications so that a charge does not count the table: -1 not known (before the ready, or the
// last count failed: each charge counts), 0 none, 1 some.
std::atomic<int> g_tariffPlans{-1};

// While the state is unknown the count is made here and not stored. A failed, negative count reads
// as no plan, so that request charges nothing.
bool AnyTariffPlan(DbItf* itf) {
  const int known = g_tariffPlans.load();
  if (known >= 0) return known == 1;
  return ApiDbItfCount(itf, &kTarifNamesAll, 0) > 0;
}

// The record of a charging message, read from a copy (the layer may run the request again).
bool RecordOf(KerMess* m, std::vector<uint8_t>* copy, AOCT_S_RECORD* r) {
  void* f = KerMessFindIe(m, AOC_IE_RECORD);
  if (!f) return false;
  const uint32_t len = uint32_t(KerIeHeader(f)->Len);
  // The buffer belongs to the caller, which keeps it alive while it uses the record.
  copy->assign(static_cast<uint8_t*>(f), static_cast<uint8_t*>(f) + len);
  return CcAocRecordRead(copy->data(), len, r);
}

}  // namespace

void AocDbTariffPlansCount(DbItf* itf) {
  // Notifications may run on several workers at once: one count at a time, so the last stored is
  // the last made.
  static std::mutex counting;
  std::lock_guard<std::mutex> hold(counting);
  const int32_t n = ApiDbItfCount(itf, &kTarifNamesAll, 0);
  // A count of 3 is stored as 1 and a count of 0 as 0; a failure stores -1, which sends each
  // charge back to counting.
  g_tariffPlans = n < 0 ? -1 : n > 0 ? 1 : 0;
}

void AocDbTariffPlansReady(DbItf* itf) {
  // Subscribed before the count, so that no change between the two goes unheard; without the
  // subscription every charge keeps counting.
  constexpr uint32_t kInsert = 1, kDelete = 4;
  if (ApiDbItfSubscribe(itf, &AOCT_TARIF_NAMES, kInsert | kDelete, AOC_TARIF_CREDIT_TABLE_CHANGED_IND,
                        nullptr) != DBITF_E_RESULT_OK) {
    g_tariffPlans = -1;
    return;
  }
  AocDbTariffPlansCount(itf);
}

void AocDbTariffPlansForget() {
  g_tariffPlans = -1;
}

// Makes the final charge of a finished call: the called port for the whole CallTime, then the
// calling user. It sends the closing impulse, releases the entry and reports credits too low for a
// new call to the collector.
void AocDbCallEnd(DbItf* itf, AocCalls* calls, uint32_t aocThread, KerMess* m, uint32_t collector) {
  if (!AnyTariffPlan(itf)) return;
  std::vector<uint8_t> copy;
  AOCT_S_RECORD r;
  if (!RecordOf(m, &copy, &r)) return;
  void* tidIe = KerMessFindIe(m, CP_IE_TID);
  int32_t tid = 0;
  if (tidIe) memcpy(&tid, tidIe, sizeof tid);
  std::lock_guard<std::mutex> lock(calls->Mu);
  AocCreditHlp* h = tidIe ? AocCallsFind(calls, tid, false) : nullptr;
  // Stopped before the final charge, so that no further impulse goes out ahead of the closing one.
  if (h) AocImpulsesStop(h);
  std::vector<DbMessOwner> low;  // sent once every statement has run
  int32_t period = 0;
  // CallTime is 16-bit signed: a call longer than 32767 s reads as negative and is not charged here.
  if (r.CallTime > 0 && AocDbPortIsCharged(itf, r.Called.Port)) {
    AocCredit after[2];
    // -1 marks a side for which no charge gave back a row; the loop below skips it.
    after[0].ObjType = after[1].ObjType = -1;
    period = AocDbChargeSide(itf, {true, r.Called.Port, r.Called.Cpn.pInfo, r.CallTime}, h,
                             AocChargeMode::FINAL, 0, &after[0]);
    // The user pays only when the call came in from a known port and was not transferred.
    if (r.Calling.Port != -1 && r.CallStatus != AOC_E_CS_TYPE_TRANSFERED)
      AocDbChargeSide(itf, {false, r.Calling.User, r.Called.Cpn.pInfo, r.CallTime}, h, AocChargeMode::FINAL,
                      0, &after[1]);
    for (const AocCredit& c : after) {
      if (!collector || c.ObjType < 0 || !AocCreditLowForNewCall(c)) continue;
      // The full row is read again because the indication needs columns, such as TarifNameId, that
      // AocCredit does not receive.
      auto* row = static_cast<const AOCT_S_CREDIT*>(
          ApiDbItfGet(itf, &AOCI_CREDITS_OBJ, 3, c.ObjType, c.ObjId, c.CreditId));
      if (row) low.emplace_back(AocDbCreditFeature(itf, *row, AOC_TARIF_LIMIT_EXCEEDED_SEC_IND));
    }
  }
  if (period && r.Called.Port != -1 && aocThread) {
    KerMess* ind = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND, 64);
    KerMessAddIe(&ind, &tid, CP_IE_TID, sizeof tid);
    // The leading 1 marks the last impulse. Without an entry for the call a single unit is
    // reported.
    IE_S_AOC_TARIF_PULSE pulse{1, h ? h->Units : 1};
    KerMessAddIe(&ind, &pulse, AOC_IE_TARIF_PULSE, sizeof pulse);
    KerMessSend(ind, aocThread);
  }
  // Must come after h->Units has been read, as the entry may be erased here.
  if (h) AocCallsRelease(calls, tid);
  for (DbMessOwner& f : low) KerMessSend(f.Release(), KER_T_HANDLE(collector));
}

// Charges the called port and the calling user, provided the port is accounted. Neither needs the
// call entries, so no lock is taken; the 0 seconds are not used for messages.
void AocDbSmsSent(DbItf* itf, KerMess* m) {
  if (!AnyTariffPlan(itf)) return;
  std::vector<uint8_t> copy;
  AOCT_S_RECORD r;
  if (!RecordOf(m, &copy, &r) || !AocDbPortIsCharged(itf, r.Called.Port)) return;
  AocDbChargeSms(itf, {true, r.Called.Port, r.Called.Cpn.pInfo, 0});
  AocDbChargeSms(itf, {false, r.Calling.User, r.Called.Cpn.pInfo, 0});
}
