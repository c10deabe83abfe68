// Credit keeping of the "AOC" DB module: the change events of AOCT_CREDITS (exhausted credits clear
// their calls through the AOC thread, the credit-feature receiver is told), reload alarms on the
// kernel's calendar wheel and the reloads they make.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/call/aoc/AocCreditReload.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"

// Keeps credits current: it tells the collector and the AOC thread about limit events, and resets
// credits on their reload days through one calendar alarm per credit. Start-up subscribes to table
// events, catches up overdue reloads and arms the alarms; a fired alarm reloads its credit and is
// set to the next date, while inserts, deletes and changed reload days add, remove or move alarms.
// The alarm table is shared and guarded by its mutex. That mutex may be held when a row is locked,
// but must never be taken while a row lock is held.
struct AocCreditAlarm {
  KerAlarm* Alarm = nullptr;
  int32_t ObjType = 0, ObjId = 0, CreditId = 0;
  time_t Planned = 0;  // 00:00:00 local of the reload date it is set to
};
// The key is the alarm's pointer as a number. The fired message carries the same number back, so a
// stale message finds no entry and no pointer has to be followed.
struct AocAlarms {
  std::mutex Mu;
  std::unordered_map<uint64_t, AocCreditAlarm> ByAlarm;  // by the alarm's reference; guarded by Mu
};

namespace {

constexpr uint32_t kEventInsert = 1, kEventDelete = 4;

const DbCursor kCreditsAll = {"AOCI_CREDITS_ALL", &AOCT_CREDITS, "ID", nullptr, 0, 0, nullptr, {}};

time_t Now() {
  KER_T_TIME_STAMP t = 0;
  KerClockNow(&t);
  return AocTimeOfStamp(int64_t(t));
}

// Returns copies, so that callers can lock and update rows while they loop without an iterator
// still being open.
std::vector<AOCT_S_CREDIT> AllCredits(DbItf* itf) {
  std::vector<AOCT_S_CREDIT> out;
  DbItfIterator* it = ApiDbItfIterator(itf, &kCreditsAll, 0);
  for (auto* r = it ? static_cast<const AOCT_S_CREDIT*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const AOCT_S_CREDIT*>(ApiDbItfNext(it)))
    out.push_back(*r);
  return out;
}

bool CreditById(DbItf* itf, int32_t id, AOCT_S_CREDIT* out) {
  // The cast through uint32_t prevents sign extension: an id of -1 becomes the key 4294967295 and
  // not a 64-bit value of all ones.
  auto* r = static_cast<const AOCT_S_CREDIT*>(ApiDbItfGetKey(itf, &AOCT_CREDITS, uint64_t(uint32_t(id))));
  if (!r) return false;
  *out = *r;
  return true;
}

bool CreditByObject(DbItf* itf, int32_t objType, int32_t objId, int32_t creditId, AOCT_S_CREDIT* out) {
  auto* r =
      static_cast<const AOCT_S_CREDIT*>(ApiDbItfGet(itf, &AOCI_CREDITS_OBJ, 3, objType, objId, creditId));
  if (!r) return false;
  *out = *r;
  return true;
}

// A reload reads the row, works out its new columns and writes them back: a charge (one UPDATE on
// another connection) landing in between would be overwritten. So the row is read locked in the
// transaction that writes it, and a charge waits for the reload or the reload for the charge.
// change(copy) alters the copy; false: the row is gone. *after: the row as written.
template <typename Change>
bool ReloadLocked(DbItf* itf, int32_t id, Change change, AOCT_S_CREDIT* after = nullptr) {
  ApiDbItfBegin(itf);
  auto* r =
      static_cast<const AOCT_S_CREDIT*>(ApiDbItfGetKeyForUpdate(itf, &AOCT_CREDITS, uint64_t(uint32_t(id))));
  // The transaction has to be ended on this path too, although nothing was changed.
  if (!r) {
    ApiDbItfEnd(itf, 2);
    return false;
  }
  // Two copies are needed: the untouched one is what the update compares with to find the changed
  // columns.
  const AOCT_S_CREDIT row = *r;
  AOCT_S_CREDIT copy = row;
  change(copy);
  ApiDbItfUpdateRecord(itf, &AOCT_CREDITS, &row, &copy);  // the changed columns only, none: no statement
  ApiDbItfEnd(itf, 2);
  // Filled in after the transaction has ended, so callers can go on to take the alarms' lock with
  // this row.
  if (after) *after = copy;
  return true;
}

// Takes only the fixed head of each key; the text behind it is read separately for deletes. Fields
// shorter than the head are skipped.
std::vector<DBITF_S_EVENT_KEY> EventKeys(KerMess* m) {
  std::vector<DBITF_S_EVENT_KEY> out;
  for (void* f = KerMessFindIe(m, DBITF_IE_EVENT_KEY); f; f = KerMessFindNextIe(m, f, DBITF_IE_EVENT_KEY)) {
    if (KerIeHeader(f)->Len < int32_t(kDbEventKeyHead)) continue;
    DBITF_S_EVENT_KEY k{};
    memcpy(&k, f, kDbEventKeyHead);
    out.push_back(k);
  }
  return out;
}

// ---- the credit-feature receiver ----

std::string NameOf(DbItf* itf, const DbTable* table, int32_t id, bool creditName) {
  if (id < 0) return {};
  const void* r = ApiDbItfGetKey(itf, table, uint64_t(uint32_t(id)));
  if (!r) return {};
  // creditName must agree with the table passed in, because it selects the struct the row is read
  // as.
  const char* text = creditName ? static_cast<const AOCT_S_CREDIT_NAME*>(r)->CreditName
                                : static_cast<const AOCT_S_TARIF_NAME*>(r)->Name;
  return text ? text : "";
}

// AOC_CREDIT_FEATURE_IND or AOC_SMS_CREDIT_FEATURE_IND for a credit row, built now and sent later.
KerMess* FeatureIndication(DbItf* itf, uint16_t id, const AOCT_S_CREDIT& c, uint16_t kind) {
  IE_S_AOC_CREDIT_NOTIFY_VALUE v{};
  v.Key = c.ObjId;
  v.KeyType = c.ObjType;
  v.CreditId = c.CreditId;
  v.TarifNameId = c.TarifNameId;
  // Reload events report what is left: a LimitSec of 600 with a SpentSec of 450 gives 150. The
  // exceeded kinds take the default branch and are marked empty with no value.
  switch (kind) {
    case AOC_TARIF_LIMIT_RELOADED_SEC_IND:
      v.CreditValue = c.LimitSec - c.SpentSec;
      break;
    case AOC_TARIF_LIMIT_RELOADED_SMS_IND:
      v.CreditValue = c.LimitSms - c.SpentSms;
      break;
    case AOC_TARIF_LIMIT_RELOADED_PRICE_IND:
      v.CreditValue = c.LimitPriceMult - c.SpentPriceMult;
      break;
    default:
      v.IsEmpty = 1;
      break;
  }
  const std::string names[2] = {NameOf(itf, &AOCT_CREDIT_NAMES, c.CreditId, true),
                                NameOf(itf, &AOCT_TARIF_NAMES, c.TarifNameId, false)};
  // The field is the struct followed by the names. Each name starts at a multiple of 8 and is
  // stored with its terminator: a field of 70 bytes grows to 72, and a name of 5 characters has
  // Size 6. Offsets count from the start of the field.
  std::vector<uint8_t> field(sizeof v);
  AOC_S_NAME_IMAGE* images[2] = {&v.CreditName, &v.TarifName};
  for (int i = 0; i < 2; ++i) {
    // An empty name adds no bytes and leaves its size and offset at zero.
    if (names[i].empty()) continue;
    field.resize((field.size() + 7) & ~size_t(7));
    images[i]->Size = uint32_t(names[i].size() + 1);
    images[i]->Offset = field.size();
    field.insert(field.end(), names[i].c_str(), names[i].c_str() + names[i].size() + 1);
  }
  // Copied last, because the loop above still writes sizes and offsets into v.
  memcpy(field.data(), &v, sizeof v);
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, uint32_t(field.size() + 64));
  KerMessAddIe(&m, field.data(), AOC_IE_CREDIT_NOTIFY_VALUE, uint32_t(field.size()));
  return m;
}

// Takes over the message in either case: without a receiver it is released, as nobody else would
// free it.
void SendOrDrop(KerMess* m, uint32_t to) {
  if (to)
    KerMessSend(m, KER_T_HANDLE(to));
  else
    KerMessRelease(m);
}

// ---- alarms ----

KerCalendarFields FieldsOf(time_t t) {
  struct tm l {};
  // Local time, to match the local midnight of the reload date. The fields keep the tm
  // conventions: months from 0, years from 1900.
  localtime_r(&t, &l);
  return {l.tm_sec, l.tm_min, l.tm_hour, l.tm_mday, l.tm_mon, l.tm_year, l.tm_wday, l.tm_yday, l.tm_isdst};
}

// With the alarms' lock held: the entry of a credit, or null.
AocCreditAlarm* AlarmOf(AocAlarms* a, int32_t objType, int32_t objId, int32_t creditId) {
  // The table is keyed by alarm, so finding a credit means walking through all entries.
  for (auto& [ref, e] : a->ByAlarm)
    if (e.ObjType == objType && e.ObjId == objId && e.CreditId == creditId) return &e;
  return nullptr;
}

// With the alarms' lock held: the credit's alarm set (made when it has none) to 00:00:00 of date.
void Arm(AocAlarms* a, const AOCT_S_CREDIT& c, const AocDate& date) {
  AocCreditAlarm* e = AlarmOf(a, c.ObjType, c.ObjId, c.CreditId);
  if (!e) {
    KerAlarm* alarm = KerAlarmCreate(nullptr);
    // Without an alarm no entry is made, and the credit counts as having none.
    if (!alarm) return;
    const uint64_t ref = uint64_t(reinterpret_cast<uintptr_t>(alarm));
    e = &a->ByAlarm[ref];
    e->Alarm = alarm;
    e->ObjType = c.ObjType;
    e->ObjId = c.ObjId;
    e->CreditId = c.CreditId;
  }
  const uint64_t ref = uint64_t(reinterpret_cast<uintptr_t>(e->Alarm));
  KerMess* fire = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CREDIT_ALARM_IND, 64);
  // Field 0 holds the reference that AocDbCreditAlarmAt reads back to find the entry.
  KerMessAddIe(&fire, &ref, 0, sizeof ref);
  fire->SrcHandle = ApiDbItfModuleProcess();  // the layer takes a module's timer messages from itself
  e->Planned = AocDateStart(date);
  KerAlarmSpec spec{};
  spec.Time = FieldsOf(e->Planned);
  spec.Flags = KER_ALARM_POST | KER_ALARM_FIRE_ON_JUMP;
  spec.Owner = ApiDbItfModuleProcess();
  spec.Message = fire;
  // The alarm is reused for later dates, so it is stopped before its time and message are
  // replaced.
  KerTimerStop(e->Alarm);
  KerAlarmSet(e->Alarm, &spec);
  KerAlarmArm(e->Alarm);
}

// The caller holds the alarms' lock. A credit without an alarm is left as it is. The loop must end
// after the erase, which invalidates the iterator.
void Disarm(AocAlarms* a, int32_t objType, int32_t objId, int32_t creditId) {
  for (auto it = a->ByAlarm.begin(); it != a->ByAlarm.end(); ++it)
    if (it->second.ObjType == objType && it->second.ObjId == objId && it->second.CreditId == creditId) {
      KerAlarmDestroy(it->second.Alarm);
      a->ByAlarm.erase(it);
      return;
    }
}

}  // namespace

void AocAlarmsFree(AocAlarms* a) {
  if (!a) return;
  {
    // The inner block releases the mutex before the delete below destroys it.
    std::lock_guard<std::mutex> hold(a->Mu);
    for (auto& [ref, e] : a->ByAlarm) KerAlarmDestroy(e.Alarm);
    a->ByAlarm.clear();
  }
  delete a;
}

AocAlarms* AocAlarmsNew() {
  return new AocAlarms;
}

uint32_t AocAlarmsCount(AocAlarms* a) {
  std::lock_guard<std::mutex> hold(a->Mu);
  return uint32_t(a->ByAlarm.size());
}

namespace {

// The credit's alarm for its next reload date after today (none for a reload day of 0 or less).
// Called with no row locked: an alarm firing holds the alarms' lock while it locks its row.
void ArmNext(AocAlarms* alarms, const AOCT_S_CREDIT& c, time_t now) {
  AocDate next;
  if (!AocReloadNext(c.ReloadMonthDay, AocDateOf(now), &next)) return;
  std::lock_guard<std::mutex> hold(alarms->Mu);
  Arm(alarms, c, next);
}

}  // namespace

// Binds each group of table events to the message id it will arrive as. Subscribing comes before
// the alarms are set up, so a credit inserted during that pass is still notified.
void AocDbCreditsReady(DbItf* itf, AocDbContext* ctx) {
  static const std::pair<uint32_t, uint16_t> kSubscriptions[] = {
      {256, AOC_TARIF_LIMIT_EXCEEDED_SEC_IND},
      {512, AOC_TARIF_LIMIT_EXCEEDED_SMS_IND},
      {1024, AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND},
      {32768, AOC_TARIF_LIMIT_RELOADED_SEC_IND},
      {65536, AOC_TARIF_LIMIT_RELOADED_SMS_IND},
      {131072, AOC_TARIF_LIMIT_RELOADED_PRICE_IND},
      {8192, AOC_TARIF_RELOAD_MONTH_DAY_CHANGED_IND},
      {kEventInsert | kEventDelete, AOC_TARIF_CREDIT_TABLE_CHANGED_IND},
  };
  for (const auto& [events, id] : kSubscriptions) ApiDbItfSubscribe(itf, &AOCT_CREDITS, events, id, nullptr);
  AocDbCreditAlarmsReady(itf, ctx);
}

// Brings each credit with a reload day up to date, then arms its alarm. A credit deleted since the
// list was read is skipped.
void AocDbCreditAlarmsReady(DbItf* itf, AocDbContext* ctx) {
  if (!ctx->Alarms) return;
  const time_t now = Now();
  for (const AOCT_S_CREDIT& listed : AllCredits(itf)) {
    if (listed.ReloadMonthDay <= 0) continue;
    AOCT_S_CREDIT row;
    if (!ReloadLocked(
            itf, listed.Id, [&](AOCT_S_CREDIT& c) { AocCreditCatchUp(&c, now); }, &row))
      continue;
    // Uses the row as written, after its transaction has ended, which keeps the order of the two
    // locks.
    ArmNext(ctx->Alarms, row, now);
  }
}

void AocDbCreditEvent(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  const uint16_t id = m->Id;
  const bool sms = id == AOC_TARIF_LIMIT_EXCEEDED_SMS_IND || id == AOC_TARIF_LIMIT_RELOADED_SMS_IND;
  // An exhausted SMS limit is not included: the collector is told about it, but no calls are
  // cleared for it.
  const bool exhausted = id == AOC_TARIF_LIMIT_EXCEEDED_SEC_IND || id == AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND;
  std::vector<DbMessOwner> features;  // held while the next credit is read, which may unwind
  std::vector<AOCT_S_CREDIT> spent;
  for (const DBITF_S_EVENT_KEY& k : EventKeys(m)) {
    AOCT_S_CREDIT row;
    if (!CreditById(itf, k.PrimaryKey, &row)) continue;
    if (ctx->Collector)
      features.emplace_back(
          FeatureIndication(itf, sms ? AOC_SMS_CREDIT_FEATURE_IND : AOC_CREDIT_FEATURE_IND, row, id));
    if (exhausted) {
      spent.push_back(row);
      // Alters only the copy meant for the AOC thread; the collector's message was already built
      // from the row as stored.
      AocDbSimCreditToPort(itf, &spent.back());  // the thread clears the calls of the SIM's port
    }
  }
  // Sent once everything is read: a request the layer runs again sends nothing twice.
  for (DbMessOwner& f : features) SendOrDrop(f.Release(), ctx->Collector);
  if (spent.empty()) return;
  KerMess* out =
      KerMessNew(KER_MESS_GROUP_AOC, id, uint32_t(64 + spent.size() * (sizeof(AOCT_S_CREDIT) + 8)));
  for (const AOCT_S_CREDIT& c : spent) KerMessAddIe(&out, &c, AOC_IE_CREDIT, sizeof c);
  SendOrDrop(out, ctx->AocThread);
}

// Picks the SMS or the general message id from kind. The caller owns the returned message and must
// send or release it.
KerMess* AocDbCreditFeature(DbItf* itf, const AOCT_S_CREDIT& row, uint16_t kind) {
  const bool sms = kind == AOC_TARIF_LIMIT_EXCEEDED_SMS_IND || kind == AOC_TARIF_LIMIT_RELOADED_SMS_IND;
  return FeatureIndication(itf, sms ? AOC_SMS_CREDIT_FEATURE_IND : AOC_CREDIT_FEATURE_IND, row, kind);
}

// Remembers the receiver's handle for later events and sends it the credits that are already
// exhausted, since their events came before it was there.
void AocDbCollectorReady(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  void* f = KerMessFindIe(m, AOC_IE_REFERENCE);
  if (!f || KerIeHeader(f)->Len < int32_t(sizeof(uint32_t))) return;
  uint32_t h;
  memcpy(&h, f, sizeof h);
  ctx->Collector = h;
  std::vector<DbMessOwner> out;  // held while the next names are read, which may unwind
  for (const AOCT_S_CREDIT& c : AllCredits(itf)) {
    // Seconds count as used up when too few remain for a new call: with a limit of 600, 570 spent
    // and a minimum of 60, 600 < 630 holds. With a minimum of 0 the credit is reported only from
    // 600 spent.
    const bool secOut =
        c.LimitSec >= 1 &&
        (c.SpentSec >= c.LimitSec || (c.MinSecToNewCall >= 1 && c.LimitSec < c.SpentSec + c.MinSecToNewCall));
    if (secOut)
      out.emplace_back(FeatureIndication(itf, AOC_CREDIT_FEATURE_IND, c, AOC_TARIF_LIMIT_EXCEEDED_SEC_IND));
    else if (c.LimitPriceMult > 0 && c.SpentPriceMult >= c.LimitPriceMult)
      out.emplace_back(FeatureIndication(itf, AOC_CREDIT_FEATURE_IND, c, AOC_TARIF_LIMIT_EXCEEDED_PRICE_IND));
    // Tested apart from seconds and price, so one credit can yield two messages. Price is reported
    // only when seconds were not.
    if (c.LimitSms > 0 && c.SpentSms >= c.LimitSms)
      out.emplace_back(
          FeatureIndication(itf, AOC_SMS_CREDIT_FEATURE_IND, c, AOC_TARIF_LIMIT_EXCEEDED_SMS_IND));
  }
  for (DbMessOwner& x : out) SendOrDrop(x.Release(), h);
}

void AocDbCreditAlarm(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  AocDbCreditAlarmAt(itf, ctx, m, Now());
}

std::vector<AocAlarmEntry> AocAlarmsList(AocAlarms* a) {
  std::vector<AocAlarmEntry> out;
  std::lock_guard<std::mutex> hold(a->Mu);
  for (const auto& [ref, e] : a->ByAlarm) out.push_back({ref, e.ObjType, e.ObjId, e.CreditId, e.Planned});
  return out;
}

// Handles a fired alarm for the given time: reloads the credit if its date has come, then sets the
// alarm again.
void AocDbCreditAlarmAt(DbItf* itf, AocDbContext* ctx, KerMess* m, time_t now) {
  void* f = KerMessFindIe(m, 0);
  if (!ctx->Alarms || !f || KerIeHeader(f)->Len < int32_t(sizeof(uint64_t))) return;
  uint64_t ref;
  memcpy(&ref, f, sizeof ref);
  // Held to the end, across the row lock taken by ReloadLocked. This fixes the order: alarms
  // first, then the row.
  std::lock_guard<std::mutex> hold(ctx->Alarms->Mu);
  auto it = ctx->Alarms->ByAlarm.find(ref);
  // The alarm was removed after its message had been posted.
  if (it == ctx->Alarms->ByAlarm.end()) return;
  AocCreditAlarm& e = it->second;
  AOCT_S_CREDIT row;
  if (!CreditByObject(itf, e.ObjType, e.ObjId, e.CreditId, &row)) return;
  const int32_t r = row.ReloadMonthDay;
  time_t planned = e.Planned;
  // The calendar wheel may run a second or two late.
  if (now == planned + 1 || now == planned + 2) planned = now;
  AocDate next{};
  const AocDate today = AocDateOf(now);
  if (now >= planned) {
    // A late alarm may have missed a second period. If the alarm was planned for 1 March, the
    // period after it starts on 1 April and now is 5 April, the credit is reloaded twice. Two is
    // the maximum, however late the alarm is.
    const bool twice = now > planned && AocDateStart(AocReloadAfterPeriod(r, AocDateOf(planned))) <= now;
    if (!ReloadLocked(itf, row.Id, [&](AOCT_S_CREDIT& c) {
          c = AocCreditReload(c);
          if (twice) c = AocCreditReload(c);
          c.LastReloadTime = AocStampOf(now);
        }))
      return;
    // An alarm on time steps on from its planned date; a late one looks for the next date from
    // today.
    if (r >= 1 && r <= 31 && now == planned)
      next = AocReloadAfterPeriod(r, AocDateOf(planned));
    else if (!AocReloadNext(r, today, &next))
      return;
  } else {
    // The alarm fired before its date, so the credit is not reloaded and only the alarm is set
    // again.
    if (!AocReloadNext(r, today, &next)) return;
    // 604800 seconds are seven days, the same step that is taken off the date found.
    if (r >= 32 && (r & 128) && planned - now < 604800) next = AocDate{next.Year, next.Month, next.Day - 7};
  }
  // The row was read before the reload, but only its object and credit ids are used here, and the
  // reload looks the row up by the same credit.
  Arm(ctx->Alarms, row, next);
}

// A credit that has an alarm only gets it moved, or removed if no next date exists. One without an
// alarm is newly under reload, so it is caught up and stamped before its alarm is made.
void AocDbReloadDayChanged(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  if (!ctx->Alarms) return;
  const time_t now = Now();
  for (const DBITF_S_EVENT_KEY& k : EventKeys(m)) {
    AOCT_S_CREDIT row;
    if (!CreditById(itf, k.PrimaryKey, &row)) continue;
    bool had;
    {
      // The lock ends with this block, because ReloadLocked below locks the row.
      std::lock_guard<std::mutex> hold(ctx->Alarms->Mu);
      had = AlarmOf(ctx->Alarms, row.ObjType, row.ObjId, row.CreditId) != nullptr;
      if (had) {
        AocDate next;
        if (AocReloadNext(row.ReloadMonthDay, AocDateOf(now), &next))
          Arm(ctx->Alarms, row, next);
        else
          Disarm(ctx->Alarms, row.ObjType, row.ObjId, row.CreditId);
      }
    }
    if (had || row.ReloadMonthDay <= 0) continue;
    AOCT_S_CREDIT after;
    if (!ReloadLocked(
            itf, row.Id,
            [&](AOCT_S_CREDIT& c) {
              AocCreditCatchUp(&c, now);
              // Set after the catch-up, so the stamp is the present time whatever the catch-up
              // left there.
              c.LastReloadTime = AocStampOf(now);
            },
            &after))
      continue;
    ArmNext(ctx->Alarms, after, now);
  }
}

namespace {

// Reads an integer member without parsing the JSON as a whole: it finds the quoted name in any
// letter case and skips spaces and colons. {"ObjId": 12} gives 12 for ObjId. The quotes in the key
// keep longer names from matching.
int32_t JsonMember(const char* json, const char* name) {
  if (!json) return -1;
  const std::string key = std::string("\"") + name + "\"";
  const char* p = strcasestr(json, key.c_str());
  if (!p) return -1;
  p += key.size();
  while (*p == ' ' || *p == ':') ++p;
  char* end = nullptr;
  const long v = strtol(p, &end, 10);
  // A value that does not start as a number, such as one in quotes, gives -1 just like a missing
  // member.
  return end == p ? -1 : int32_t(v);
}

}  // namespace

void AocDbCreditTableChanged(DbItf* itf, AocDbContext* ctx, KerMess* m) {
  if (!ctx->Alarms) return;
  void* e = KerMessFindIe(m, DBITF_IE_EVENT);
  // Without a complete event mask it is unknown whether rows came or went, so the message is
  // ignored.
  if (!e || KerIeHeader(e)->Len < int32_t(sizeof(uint32_t))) return;
  uint32_t event;
  memcpy(&event, e, sizeof event);
  const time_t now = Now();
  if (event & kEventInsert) {
    for (const DBITF_S_EVENT_KEY& k : EventKeys(m)) {
      AOCT_S_CREDIT after;
      if (!ReloadLocked(
              itf, k.PrimaryKey,
              [&](AOCT_S_CREDIT& c) {
                // A new credit starts its reload period now; one without a reload day gets 0.
                c.LastReloadTime = c.ReloadMonthDay > 0 ? AocStampOf(now) : 0;
                // A monthly price limit clears the current SMS limit of the new row.
                if (c.LimitPriceMultMon > 0) c.LimitSms = 0;
              },
              &after))
        continue;
      ArmNext(ctx->Alarms, after, now);
    }
  }
  if (event & kEventDelete) {
    // The deleted row can no longer be read, so its object and credit ids come from the text that
    // follows the key's head.
    for (void* f = KerMessFindIe(m, DBITF_IE_EVENT_KEY); f; f = KerMessFindNextIe(m, f, DBITF_IE_EVENT_KEY)) {
      const int32_t len = KerIeHeader(f)->Len;
      if (len <= int32_t(kDbEventKeyHead)) continue;
      // The key's text, read only inside the field.
      std::string text(static_cast<const char*>(f) + kDbEventKeyHead, size_t(len) - kDbEventKeyHead);
      // Cuts the text at its first zero byte, dropping any padding behind it.
      text = text.c_str();
      std::lock_guard<std::mutex> hold(ctx->Alarms->Mu);
      Disarm(ctx->Alarms, JsonMember(text.c_str(), "ObjType"), JsonMember(text.c_str(), "ObjId"),
             JsonMember(text.c_str(), "CreditId"));
    }
  }
}
