// The connector's own DB module "DbPostgreSQLConnector" (group 43): the change listener that keeps
// one connection on LISTEN "subscribe" and turns the triggers' payloads into batches for the
// subscribers, the one-second timer that drives calendar generation and the minute run, and the
// change events of the scheduler tables it subscribes to itself.
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/json/KerJson.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbItfUpgrade.h"
#include "zrlib/db/db/DbNotify.h"
#include "zrlib/db/db/DbPgInternal.h"
#include "zrlib/db/db/DbSchedGen.h"

namespace {

// Counts the gaps of every listener in the process; ReportGap raises it and DbPgListenGapCount
// reads it.
std::atomic<uint32_t> g_gaps{0};

// Rounds up to a multiple of 8: 37 becomes 44, and clearing the low three bits gives 40, while 40
// stays 40.
uint32_t Align8(uint32_t n) {
  return (n + 7) & ~7u;
}

// The module's state, made at Init (the runtime's context block holds the pointer).
struct DbPgModState {
  // Borrowed from the module's UserData; ModExit does not free it.
  DbPgCtx* Ctx = nullptr;
  KerMessTimer* Timer = nullptr;
  // Reused for every drain and touched only by the worker inside Listen between ModInit and
  // ModExit, so it has no lock.
  DbEventKeyBatch Batch;
  int32_t LastHistory = 0;
  std::string HistoryTexts[4];  // select after, select one, insert, purge
  // All zero at first, so the first tick counts as a new minute and does the minute work at once.
  KER_S_TIME LastMinute{};
  // Nonzero asks the next tick to generate the calendar. The result of DbSchedGenerate replaces
  // it, so a nonzero result asks for another round one tick later.
  std::atomic<int32_t> Regenerate{0};
  std::atomic<uint32_t> Listening{0};  // a worker runs the listener
};

// The context block holds only a pointer to the state. ModExit sets it to null, so callers test
// the result before use.
DbPgModState* StateOf(void* ctx) {
  return *static_cast<DbPgModState**>(ctx);
}

KER_T_HANDLE ItfThread(DbItf* itf) {
  return DbItfThreadHandle(itf);
}

// Tells whether a message came from the DBItf thread or one of its registered workers. The worker
// set is read under its lock; the thread's own handle is compared without it.
bool FromDbItf(DbItf* itf, KER_T_HANDLE src) {
  if (src == itf->Thread) return true;
  std::lock_guard guard(itf->WorkerLock);
  return itf->WorkerHandles.count(src) != 0;
}

// ---- history set-up ----

std::string SchemaPrefix(DbItf* itf) {
  // The result ends in a dot so that a table name can be appended directly: schema app gives
  // app.SQL_SUBSCRIBE_HISTORY. Without a catalog or a schema name the table stays unqualified.
  DbCatalog* c = DbItfCatalog(itf);
  return c && c->SchemaName[0] ? std::string(c->SchemaName) + "." : std::string();
}

// Reads the first column of the first row as a decimal number. No row or a NULL gives 0 with found
// false; max(pk) over an empty table is such a NULL. A failed query raises instead, after its
// result has been cleared.
int64_t FirstValue(DbPgCtx* ctx, const std::string& sql, bool* found) {
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_SELECT, sql.c_str(), nullptr);
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  *found = ok && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0);
  int64_t v = *found ? strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
  PQclear(r);
  if (!ok) DbModRaise(0);
  return v;
}

void DbSubscribeHistoryInit(DbItf* itf, DbPgModState* st) {
  st->LastHistory = 0;
  st->Regenerate.store(1);
  std::string s = SchemaPrefix(itf);
  st->HistoryTexts[0] = "select * from " + s + "SQL_SUBSCRIBE_HISTORY where pk>$1 order by Pk";
  st->HistoryTexts[1] = "select * from " + s + "SQL_SUBSCRIBE_HISTORY where pk=$1";
  st->HistoryTexts[2] =
      "insert into " + s + "SQL_SUBSCRIBE_HISTORY (pk,timestamp) values ($1,current_timestamp)";
  st->HistoryTexts[3] =
      "delete from " + s +
      "SQL_SUBSCRIBE_HISTORY where timestamp<(current_timestamp - ('20 minutes')::interval)";
  bool found = false;
  int64_t last = FirstValue(st->Ctx, "select max(pk) as pk from " + s + "SQL_SUBSCRIBE_HISTORY", &found);
  if (found && last > 0) {
    st->LastHistory = int32_t(last);
    return;
  }
  // The table is empty, so a number is drawn from the sequence and a first row is written under
  // it; the next start then finds a max(pk).
  last = FirstValue(st->Ctx, "select nextval('" + s + "SQL_SUBSCRIBE_HISTORY_PK_SEQ') as pk ", &found);
  st->LastHistory = int32_t(last);
  // The number is written into a copy of the insert text in place of $1, so 7 gives "values
  // (7,current_timestamp)". HistoryTexts itself keeps its placeholder.
  std::string text = st->HistoryTexts[2];
  size_t at = text.find("$1");
  text.replace(at, 2, std::to_string(last));
  PGresult* r = DbPgExec(st->Ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, text.c_str(), nullptr);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) DbModRaise(0);
}

// ---- scheduler table events ----

void DbSchedTableEvent(DbItf* itf, DbPgModState* st, KerMess* m) {
  const DbTable* table = DbNotifyTable(itf, m);
  if (!table) return;
  void* eventIe = KerMessFindIe(m, DBITF_IE_EVENT);
  uint32_t event = 0;
  if (eventIe) memcpy(&event, eventIe, 4);
  // Walks all key elements of the message and passes each one's fixed head and text to fn. The
  // head is copied out, so the element needs no particular alignment, and an element shorter than
  // the head is skipped.
  auto eachKey = [&](auto fn) {
    for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
         ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
      uint32_t len = uint32_t(KerIeHeader(ie)->Len);
      if (len < kDbEventKeyHead) continue;
      DBITF_S_EVENT_KEY key;
      memcpy(&key, ie, kDbEventKeyHead);
      const char* text = len > kDbEventKeyHead ? static_cast<const char*>(ie) + kDbEventKeyHead : "";
      // The element's length bounds the search for the terminator, so text that lacks one is still
      // read only to the element's end.
      std::string safe(text, strnlen(text, len - kDbEventKeyHead));
      fn(key, safe.c_str());
    }
  };
  // Tables are told apart by the address of their descriptor, not by name.
  if (table == &DB_ITF_SCHEDULERS) {
    if (event == 1024) {
      // The keys are not looked at here: the next timer tick generates the calendar as a whole.
      st->Regenerate.store(1);
    } else if (event == 256 || event == 512) {
      eachKey([&](const DBITF_S_EVENT_KEY& key, const char* text) {
        DbSchedTriggerEvent(itf, int32_t(event), key.PrimaryKey, text);
      });
    }
  } else if (table == &DB_ITF_SCHEDULER_CALENDAR && event == DBITF_T_EVENT_UPDATE) {
    eachKey([&](const DBITF_S_EVENT_KEY& key, const char*) { DbSchedRecheck(itf, key.ParInt); });
  }
}

// ---- the listener ----

int64_t NowMs() {
  // The steady clock keeps gap lengths right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the socket is readable, the wake-up fires or a second has passed.
void WaitReadable(int socket, int wake) {
  pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
  // Without a wake-up descriptor only the socket is polled. The one-second limit then still lets
  // Listen look at Stop regularly.
  int n = poll(fds, wake >= 0 ? 2 : 1, 1000);
  // The pause keeps a poll that fails at once from turning the listener's loop into a busy one.
  if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Without a wake-up descriptor, or when poll fails, the full time is slept, so the retry in Listen
// keeps its pace.
void SleepOrWake(int wake, int ms) {
  pollfd fd = {wake, POLLIN, 0};
  if (wake < 0 || poll(&fd, 1, ms) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ReportGap(DbItf* itf, int64_t ms) {
  g_gaps.fetch_add(1);
  // Changes committed in the gap reached nobody: every subscriber is told to read its tables again.
  uint32_t notices = DbTableReloadNotify(itf, ms > 0xffffffffLL ? 0xffffffffu : uint32_t(ms));
  KerLogText(1,
             "DbPostgreSQLConnector: change notifications of %lld ms may be lost (no LISTEN while the "
             "connection was replaced); %u subscriptions told to reload\n",
             static_cast<long long>(ms), notices);
  if (KerTraceIsOn(DB_TRACE_ID_DB_POSTGRESQL_DBG)) {
    char text[128];
    // The length passed on includes the final zero: "LISTEN gap 1500 ms" has 18 characters and is
    // written as 19 bytes.
    int n = snprintf(text, sizeof text, "LISTEN gap %lld ms", static_cast<long long>(ms));
    KerTraceWriteData(DB_TRACE_ID_DB_POSTGRESQL_DBG, text, uint32_t(n + 1));
  }
}

// Turns the queued notifications into batches. DbNotifyBatchAdd already delivers when the table or
// event changes or the batch is full, so only the remainder is delivered at the end. A payload
// that does not parse is dropped alone; the others still go out.
void Drain(DbItf* itf, DbPgModState* st, PGconn* pg, DbStrArena* strings) {
  PGnotify* n = PQnotifies(pg);
  if (!n) return;
  DbEventKeyBatch& batch = st->Batch;
  // Without a table the first notification has to look its table up, so nothing carries over from
  // the previous drain.
  batch.Table = nullptr;
  batch.Event = 0;
  batch.Keys.clear();
  batch.Lengths.clear();
  DbStrArenaReset(&batch.Arena);
  int32_t node = itf->NodeId.load();
  // Every notification that has arrived is batched before the batch is handed on; input that came in
  // meanwhile is read too, so that one burst is not cut into pieces by socket reads.
  auto next = [pg]() {
    PGnotify* more = PQnotifies(pg);
    if (!more && PQconsumeInput(pg)) more = PQnotifies(pg);
    return more;
  };
  for (; n; n = next()) {
    if (!n->extra || !*n->extra) {
      PQfreemem(n);
      continue;
    }
    // The parsed fields live in this arena only until the next notification; DbNotifyBatchAdd
    // copies what the batch keeps.
    DbStrArenaReset(strings);
    DbNotifyFields f{};
    int ok = DbNotifyParse(n->extra, node, strings, &f);
    if (ok) DbNotifyBatchAdd(itf, &batch, &f);
    PQfreemem(n);
  }
  if (!batch.Keys.empty()) DbNotifyBatchDeliver(itf, &batch);
}

// Runs on one worker until the connector stops. The listening connection is the listener's own,
// opened with the connector's settings beside the pool: it never holds a pool permit, and a server
// that is away is tried again every second instead of counting as a fatal loss.
void Listen(DbItf* itf, DbPgModState* st) {
  DbPgCtx* ctx = st->Ctx;
  // Closes the connection, frees the strings and clears Listening on every way out, an exception
  // included, so that a later start message can run the listener again.
  struct Guard {
    DbPgModState* St;
    DbPgCtx* Ctx;
    DbStrArena Strings{};
    DbPgConn* Conn = nullptr;
    Guard(DbPgModState* st, DbPgCtx* ctx) : St(st), Ctx(ctx) { DbStrArenaInit(&Strings); }
    ~Guard() {
      Drop();
      DbStrArenaFree(&Strings);
      St->Listening.store(0);
    }
    void Drop() {
      if (Conn) DbPgConnClose(Ctx, Conn);
      Conn = nullptr;
    }
  } guard(st, ctx);
  // Time at which listening was lost, or -1 while no gap is open. It is set once per outage, not
  // per retry: lost at 5000 and back at 7000 reports 2000 ms, however many attempts lay between. A
  // first connection that succeeds at once reports nothing.
  int64_t lostAt = -1;
  while (!ctx->Stop.load()) {
    // PQconsumeInput also takes in what WaitReadable found on the socket; a result of 0 means the
    // connection is in trouble and is replaced.
    if (!guard.Conn || !PQconsumeInput(guard.Conn->Pg)) {
      if (guard.Conn && lostAt < 0) lostAt = NowMs();
      guard.Drop();
      void* opened = nullptr;
      if (DbPgConnOpen(ctx, &opened, 0) && opened) {
        guard.Conn = static_cast<DbPgConn*>(opened);
        PGresult* r = PQexec(guard.Conn->Pg, "LISTEN subscribe");
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        // A connection that does not listen would stay silent for good, so it is closed and
        // handled like a failed opening.
        if (!ok) guard.Drop();
      }
      if (!guard.Conn) {
        if (lostAt < 0) lostAt = NowMs();
        SleepOrWake(ctx->ListenWake, 1000);
        continue;
      }
      // Reported only once LISTEN is in force: changes committed after the reload notice then
      // arrive as notifications, and no new hole opens between the two.
      if (lostAt >= 0) ReportGap(itf, NowMs() - lostAt);
      lostAt = -1;
      // The exchange leaves null behind, so the ready message goes out after the first successful
      // LISTEN and not after later reconnections.
      if (itf->NotifierModule.exchange(nullptr))
        KerMessSendFrom(KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SUBSCRIBE_READY, 16), itf->Thread,
                        KerGetCurrentHandle());
    }
    // Drained before waiting, because notifications may already have been read into libpq's
    // memory, and the socket would not become readable for those.
    Drain(itf, st, guard.Conn->Pg, &guard.Strings);
    WaitReadable(PQsocket(guard.Conn->Pg), ctx->ListenWake);
  }
}

// ---- the timer ----

void TimerTick(DbItf* itf, DbPgModState* st) {
  if (st->Regenerate.load()) st->Regenerate.store(DbSchedGenerate(itf));
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  KER_S_TIME t{};
  KerTimeFromFiletime(now, &t);
  KER_S_TIME& last = st->LastMinute;
  // The whole date is compared, not the minute alone, so a step from 10:15 to 11:15 counts as a
  // new minute. If ticks are held up for several minutes, one call follows, not one per minute.
  if (t.Minute != last.Minute || t.Hour != last.Hour || t.Day != last.Day || t.Month != last.Month ||
      t.Year != last.Year) {
    // Stored before the run, so a run that ends early is not repeated within the same minute.
    last = t;
    DbSchedMinuteRun(itf);
    // History older than 20 minutes goes.
    PQclear(DbPgExec(st->Ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, st->HistoryTexts[3].c_str(), nullptr));
  }
}

// ---- module callbacks ----

void ModInit(DbItf* itf, void* ctx) {
  auto* st = new DbPgModState();
  *static_cast<DbPgModState**>(ctx) = st;
  // This is the pointer that DbPgModuleRegister put into the module's description.
  st->Ctx = static_cast<DbPgCtx*>(const_cast<void*>(ApiDbItfCurrentModule()->UserData));
  DbNotifyBatchInit(&st->Batch);
  DbSubscribeHistoryInit(itf, st);
  KerMessTimerSpec spec{};
  spec.PeriodMs = 1000;
  spec.Flags = KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC;
  spec.Owner = ItfThread(itf);
  spec.Message = KerMessNew(KER_MESS_GROUP_DB_POSTGRESQL_MOD, DB_POSTGRESQL_MOD_SUBSCRIBE_TIMER, 16);
  spec.Message->SrcHandle = ItfThread(itf);
  // Only created here; the handler of DB_POSTGRESQL_MOD_READY starts the period.
  st->Timer = KerMessTimerCreate(&spec);
  // 0x700 is 256 + 512 + 1024, the three events that DbSchedTableEvent tells apart for this table.
  ApiDbItfSubscribe(itf, &DB_ITF_SCHEDULERS, 0x700, DB_POSTGRESQL_MOD_SUBSCRIBE_IND, nullptr);
  ApiDbItfSubscribe(itf, &DB_ITF_SCHEDULER_CALENDAR, DBITF_T_EVENT_UPDATE, DB_POSTGRESQL_MOD_SUBSCRIBE_IND,
                    nullptr);
  ApiDbItfReadyNotify(itf, DB_POSTGRESQL_MOD_READY);
  // Written before the module pointer is stored, so a thread that sees the pointer in the atomic
  // also sees this id.
  itf->NotifierId = DB_POSTGRESQL_MOD_NOTIFIER_START;
  itf->NotifierModule.store(DbModCurrent()->Module);
}

void ModHandler(DbItf* itf, void* ctx) {
  DbPgModState* st = StateOf(ctx);
  KerMess* m = ApiDbItfCurrentMess();
  if (!st || !m) return;
  // The timer's ticks come from the kernel and only repeat safe work; the listener and the table
  // events are taken only from the DBItf thread and its workers.
  bool trusted = FromDbItf(itf, m->SrcHandle);
  switch (m->Id) {
    case DB_POSTGRESQL_MOD_READY:
      if (st->Timer) KerMessTimerStartPeriod(st->Timer, 1000);
      break;
    case DB_POSTGRESQL_MOD_SUBSCRIBE_TIMER:
      TimerTick(itf, st);
      break;
    case DB_POSTGRESQL_MOD_SUBSCRIBE_IND:
      if (trusted) DbSchedTableEvent(itf, st, m);
      break;
    case DB_POSTGRESQL_MOD_NOTIFIER_START:
      // The sender is checked first, so a refused message cannot set Listening. The exchange lets
      // a second start message fall through while a listener runs.
      if (!trusted || st->Listening.exchange(1)) break;
      // Holds this worker until Stop is set.
      Listen(itf, st);
      break;
    default:
      break;
  }
}

// Listen must have returned before this runs, since it uses the state and its batch to the end.
// The timer goes before the state its ticks work on.
void ModExit(void* ctx) {
  DbPgModState* st = StateOf(ctx);
  if (!st) return;
  KerMessTimerDestroy(st->Timer);
  DbNotifyBatchFree(&st->Batch);
  delete st;
  *static_cast<DbPgModState**>(ctx) = nullptr;
}

}  // namespace

int DbPgModuleRegister(DbItf* itf, DbPgCtx* ctx) {
  DbModDesc d{};
  d.Id = KER_MESS_GROUP_DB_POSTGRESQL_MOD;
  d.Name = "DbPostgreSQLConnector";
  d.Handler = ModHandler;
  d.CtxSize = sizeof(DbPgModState*);
  d.Init = ModInit;
  d.Exit = ModExit;
  // ModInit casts this back to DbPgCtx, so the context has to outlive the module.
  d.UserData = ctx;
  d.UserDataSize = 0;
  d.Parallel = 1;
  return DbItfModuleAdd(itf, &d);
}

uint32_t DbPgListenGapCount() {
  return g_gaps.load();
}

// ---- parse and batch ----

int DbNotifyParse(const char* payload, int32_t nodeId, DbStrArena* strings, DbNotifyFields* f) {
  *f = DbNotifyFields{0, nullptr, 0, 0, 0, 0, 0, nullptr};
  KerJsonTok tok;
  KerJsonTokInit(&tok, payload, -1);
  int ok = 0;
  // Makes a zero-terminated copy in the caller's arena, so the fields stay valid after the
  // tokenizer is freed, until that arena is reset.
  auto copy = [&](const char* s, int32_t len) {
    auto* p = static_cast<char*>(DbStrArenaAlloc(strings, len + 1));
    memcpy(p, s, size_t(len));
    p[len] = 0;
    return p;
  };
  // Takes one-letter names with plain values in any order; a repeated letter overwrites the
  // earlier value. A nested object or array, an unknown letter or a wrong type ends the loop with
  // ok still 0, which rejects the whole payload.
  for (;; KerJsonTokNext(&tok)) {
    int32_t kind = tok.Kind;
    if (kind == KER_JSON_TOK_EOT) {
      ok = 1;
      break;
    }
    if (kind == KER_JSON_TOK_ERROR || kind == KER_JSON_TOK_OBJECT || kind == KER_JSON_TOK_ARRAY) break;
    if (tok.Name[0] == 0 || tok.Name[1] != 0) break;
    bool isInt = kind == KER_JSON_TOK_INT;
    char key = tok.Name[0];
    bool good = true;
    switch (key) {
      case 'C':
        good = isInt;
        f->Tc = int32_t(tok.Int);
        break;
      case 'E':
        good = isInt && tok.Int != 0;
        f->Event = int32_t(tok.Int);
        break;
      case 'I':
        good = isInt;
        f->IntPar = int32_t(tok.Int);
        break;
      case 'J':
        // Any plain value is accepted and ignored, so a payload carrying this letter is not
        // rejected.
        good = kind == KER_JSON_TOK_INT || kind == KER_JSON_TOK_DOUBLE || kind == KER_JSON_TOK_STRING ||
               kind == KER_JSON_TOK_BOOL || kind == KER_JSON_TOK_NULL;
        break;
      case 'K':
        good = isInt;
        f->Key = tok.Int;
        break;
      case 'N':
        // -1 addresses every node; a payload for another node is rejected here as if it were
        // malformed.
        good = isInt && (tok.Int == -1 || tok.Int == nodeId);
        f->Node = int32_t(tok.Int);
        break;
      case 'S':
        good = kind == KER_JSON_TOK_STRING;
        // An empty string leaves Text null, which DbNotifyBatchAdd treats as no text.
        if (good && tok.StrLength > 0) f->Text = copy(tok.Str, tok.StrLength);
        break;
      case 'T':
        good = kind == KER_JSON_TOK_STRING && tok.StrLength > 0;
        if (good) f->Table = copy(tok.Str, tok.StrLength);
        break;
      default:
        good = false;
        break;
    }
    if (!good) break;
  }
  KerJsonTokFree(&tok);
  // E and T are required: a well-formed payload with only K and C still returns 0.
  return ok && f->Event != 0 && f->Table ? 1 : 0;
}

void DbNotifyBatchInit(DbEventKeyBatch* batch) {
  DbStrArenaInit(&batch->Arena);
  // DbNotifyBatchAdd delivers at this size, so the two vectors never outgrow the reserved room.
  batch->Keys.reserve(kDbNotifyBatchMax);
  batch->Lengths.reserve(kDbNotifyBatchMax);
}

void DbNotifyBatchFree(DbEventKeyBatch* batch) {
  if (batch->Arena.Blocks) DbStrArenaFree(&batch->Arena);
}

// Hands the collected keys to the subscribers and empties the batch. Table and Event stay, so
// further keys of the same kind can follow without a new lookup.
void DbNotifyBatchDeliver(DbItf* itf, DbEventKeyBatch* batch) {
  if (!batch->Keys.empty() && batch->Table) {
    DbNotifyInput in{batch->Table, uint32_t(batch->Event), uint32_t(batch->Keys.size()),
                     batch->Lengths.data(), batch->Keys.data()};
    // The keys lie in the batch's arena, which is reset right after, so they are valid only during
    // this call.
    DbTableNotify(itf, &in);
    batch->Deliveries++;
  }
  batch->Keys.clear();
  batch->Lengths.clear();
  DbStrArenaReset(&batch->Arena);
}

// Keeps each batch to one table and one event, in order of arrival: events 256, 256, 512 on one
// table deliver two keys when the 512 comes in and start a new batch with it.
void DbNotifyBatchAdd(DbItf* itf, DbEventKeyBatch* batch, const DbNotifyFields* f) {
  if (!f->Table || !*f->Table) return;
  // A payload without N leaves Node at 0 and therefore counts only on node 0.
  if (f->Node != -1 && f->Node != itf->NodeId.load()) return;
  if (!batch->Table || strcasecmp(batch->Table->Name, f->Table) != 0) {
    // The old batch goes out before Table is replaced, because the delivery reads it.
    DbNotifyBatchDeliver(itf, batch);
    batch->Table = DbItfFindTable(itf, f->Table);
    // A notification for an unknown table is dropped; with Table null, the next one does its own
    // lookup.
    if (!batch->Table) return;
    batch->Event = f->Event;
  } else if (batch->Event != f->Event || batch->Keys.size() >= kDbNotifyBatchMax) {
    DbNotifyBatchDeliver(itf, batch);
    batch->Event = f->Event;
  }
  uint32_t textLen = f->Text ? uint32_t(strlen(f->Text)) : 0;
  uint32_t len = kDbEventKeyHead + textLen + 1;
  // The room is rounded up to 8 bytes, while Lengths keeps the exact size: head, text and final
  // zero. The text "abc" adds 4 bytes to the head.
  auto* key = static_cast<DBITF_S_EVENT_KEY*>(DbStrArenaAlloc(&batch->Arena, int32_t(Align8(len))));
  // Keeps the low 32 bits only: 4294967301 gives 5 here, while PrimaryKey64 holds the full key.
  key->PrimaryKey = int32_t(f->Key);
  key->Reserved = 0;
  key->PrimaryKey64 = f->Key;
  key->ParInt = f->IntPar;
  key->Tc = f->Tc;
  char* text = reinterpret_cast<char*>(key) + kDbEventKeyHead;
  if (textLen) memcpy(text, f->Text, textLen);
  text[textLen] = 0;
  batch->Keys.push_back(key);
  batch->Lengths.push_back(len);
}
