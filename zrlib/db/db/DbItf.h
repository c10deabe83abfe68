// The database interface: the "DBItf" kernel thread with its DB modules, the "DbMod" workers that run
// a module's handler for each request message on the kernel's preemption threads, the connection
// pool of each connector slot, and the client API (ApiDbItf...) that handlers call.
//
// A DB module serves one message group (its Id, at most 100); messages of that group sent to the
// DBItf thread run the module's Handler on a worker, one at a time unless the module is Parallel.
// Client calls run on the worker; a database error that the call cannot report unwinds the worker
// (code 0 statement failed: the request runs again, at most three times with back-off, then it is
// dropped and counted; 1 terminating: dropped; 2 connection lost for good: the program stops with
// "Terminated due to fatal DB error."). Results live in the request arena until the request ends.
//
// Calls: zrlib/core/kernel, the request arena, DbSql and the descriptors; the connector is plugged in
// through DbItfConnectorOps (the PostgreSQL connector is DbPg.h).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "zrlib/db/db/DbSchema.h"
#include "zrlib/db/db/DbTypes.h"

struct DbItf;
struct DbModule;
struct DbModContext;

struct DbModDesc {
  uint16_t Id;
  const char* Name;
  void (*Handler)(DbItf* itf, void* ctx);
  uint32_t CtxSize;
  void (*Init)(DbItf* itf, void* ctx);
  void (*Exit)(void* ctx);
  const void* UserData;
  uint32_t UserDataSize;
  uint32_t Parallel;
};

// Value pointers in their memory form (see DbItfParamsPack).
struct DbItfParams {
  uint32_t Count;
  const void* const* Values;
};

// One request record for every operation; the fields an operation does not read stay zero.
struct DbItfReq {
  const DbItfParams* Params;
  void* Connection;  // filled in by the API: the worker's transaction record of the slot
  const DbTable* Table;
  const DbCursor* Cursor;  // cursor, or the result/parameter descriptor of an SQL text
  const char* Sql;
  uint32_t ActiveOnly;
  uint32_t ForUpdate;
  uint32_t Paging;
  void* Record;           // insert: the record; update: the changed row
  const void* OldRecord;  // update: the row as read
  int32_t* NewKey32;
  int64_t* NewKey64;
  uint32_t IgnoreConflicts;
  int64_t Key;  // update/exists: the key; -1 none
  uint32_t Prepared;  // get by explicit SQL: kept as a prepared statement on each connection
};

struct DbItfIterator {
  void* Iter;
  uint32_t Slot;
};

// The 38 operations of a connector, called by position.
struct DbItfConnectorOps {
  void* (*Create)(DbItf* itf, void* config);
  int (*InitConnector)(void* ctx, void* ports);
  void (*Stop)(void* ctx);
  void (*Destroy)(void* ctx);
  int (*ModuleRegister)(DbItf* itf, void* ctx);
  int (*LocalSchemaInited)(void* ctx);
  int (*LocalSchemaExit)(void* ctx);
  int (*CheckAccess)(void* ctx, int skip);
  void (*ConnSchemaInit)(void* ctx);
  int (*SchemaInit)(void* ctx, int mode, int* extra);
  void (*SchemaDigest)(DbItf* itf, void* ignored, void* md5);
  int (*TableSync)(void* ctx, const DbTable* table);
  int (*CursorSync)(void* ctx, const DbCursor* cursor);
  int (*ForeignTable)(void* ctx, const DbTable* table);
  int (*SchemaFinish)(void* ctx, int result);
  int (*TablesInit)(DbItf* itf, void* ctx);
  int (*TablesExit)(DbItf* itf, void* ctx);
  int (*SubscribeReady)(void* ctx);
  int (*OnSystemMess)(void* ctx, KerMess* m);
  int (*OnItfMess)(void* ctx, KerMess* m);
  int (*OnMess)(void* ctx, KerMess* m);
  int (*ConnOpen)(void* ctx, void** conn, uint32_t open);
  int (*ConnKeep)(void* ctx, void* conn, uint32_t count);
  void (*ConnClose)(void* ctx, void* conn);
  void* (*Begin)(void* ctx);
  void (*End)(void* ctx, void* txn, int mode);
  void* (*Get)(void* ctx, DbItfReq* req);
  int32_t (*Count)(void* ctx, DbItfReq* req);
  int (*Exists)(void* ctx, DbItfReq* req);
  void* (*IteratorOpen)(void* ctx, void** out, DbItfReq* req);
  void* (*IteratorFetch)(void* ignored, void* iter, int mode);
  void (*IteratorClose)(void* ignored, void* iter);
  int (*Insert)(void* ctx, DbItfReq* req);
  int (*Update)(void* ctx, DbItfReq* req);
  int (*Delete)(void* ctx, DbItfReq* req);
  int (*Command)(void* ctx, DbItfReq* req);
  int (*TableExists)(void* ctx, const char* name);
  int (*SubscriptionsChanged)(void* ctx, void* summary, DbItf* itf);
};

struct DbItfConnectorEntry {
  uint32_t Slot;
  const DbItfConnectorOps* Ops;
  void* Config;  // freed by the DbItf after use with FreeConfig
  void (*FreeConfig)(void* config);
};

// The init block of the DBItf thread (copied by the kernel).
// Told once, at the application start, whether the database or this node's instance is new.
// Notify(itf, argument, bits) is called on a DB worker only when one is (bit 0 the database, bit 1
// the instance), inside the start's transaction; Release(argument) follows in every case, exactly
// once (also when the layer ends before the application start), and owns freeing the argument.
struct DbItfAppInitOps {
  void (*Notify)(DbItf* itf, void* argument, uint32_t bits);
  void (*Release)(void* argument);
};

struct DbItfInit {
  void (*ModulesRegister)(DbItf* itf);
  uint32_t ConnectorCount;
  DbItfConnectorEntry Connectors[4];
  uint32_t Standby;
  uint32_t RefuseIncompatibleSchema;
  const DbItfAppInitOps* AppInitOps = nullptr;  // null: nobody is told (QovPro's start-up)
  void* AppInitArg = nullptr;
};

// The descriptor of the "DBItf" thread (kind 2, own thread).
void DbItfThreadDesc(KerThreadDesc* desc);

// Called instead of the kernel's stop request after a fatal database error (the program entry
// sets the host's stop request); null: the kernel's own stop request.
void DbItfSetStopHook(void (*stop)());
// Called once each time the layer reaches READY (the database answers, the schema is in line, the
// node is registered and active), on the "DBItf" thread; null: nothing. A program says so with it,
// for the operator and for scripts that wait for the database.
void DbItfSetReadyHook(void (*ready)(DbItf* itf));

// ---- the DbItf as connectors and tests see it ----
int32_t DbItfState(const DbItf* itf);
void DbItfSetState(DbItf* itf, int32_t state);
KER_T_HANDLE DbItfThreadHandle(const DbItf* itf);
DbCatalog* DbItfCatalog(DbItf* itf);
void DbItfSetCatalog(DbItf* itf, DbCatalog* catalog);
// Sets the concurrency classes of a slot (permits per class, 0 = no limit) and its maximum
// connections, adjusting the worker limits.
void DbItfSlotSetup(DbItf* itf, uint32_t slot, uint32_t classCount, const uint32_t* permits, uint32_t maxCon);
void DbItfSlotInitialised(DbItf* itf, uint32_t slot);
// Requests that were dropped after their reruns kept failing.
uint32_t DbItfDroppedRequests(const DbItf* itf);
uint32_t DbItfMaxRunningWorkers(const DbItf* itf);
// How the worker pool shared its class permits since the start, for benchmarks and diagnostics:
// waits of a worker that found no permit free, returned permits that woke such a worker, and rests
// of a worker while requests waited (the worker had handed its last permit to a sleeper, which
// goes on in its place); the watches of the queue after a parallel module's request, and those of
// them that found the next request.
struct DbItfPoolCounts {
  uint64_t PermitWaits = 0;
  uint64_t HandOffs = 0;
  uint64_t RestsWithWork = 0;
  uint64_t Watches = 0;
  uint64_t WatchHits = 0;
};
void DbItfPoolCountsGet(const DbItf* itf, DbItfPoolCounts* out);

// ---- module registration (state REGISTER_MODULES) ----
int32_t ApiDbItfModuleRegister(DbItf* itf, const DbModDesc* desc);
int32_t DbItfModuleAdd(DbItf* itf, const DbModDesc* desc);
int32_t ApiDbItfReadyNotify(DbItf* itf, uint16_t messageId);
// Sends a module's request to the DBItf thread dbItf from src, as KerMessSendFrom does (the message
// passes to it; 1 when delivered). Once the layer is ready, the request is queued for its module on
// the caller's own thread, so it reaches a worker without waking the DBItf thread; one sender's
// requests keep their order either way.
int ApiDbItfPost(KerMess* m, KER_T_HANDLE dbItf, KER_T_HANDLE src);
KER_T_HANDLE ApiDbItfModuleProcess();
KerMess* ApiDbItfCurrentMess();
// A number that tells this run of the current request from every other run in the process (a rerun
// gets a new one); 0 outside a request. What a request read stays valid until its run ends, so a
// value kept with this number may be used again within the run.
uint64_t ApiDbItfRequestRun();
const DbModDesc* ApiDbItfCurrentModule();
int ApiDbItfReply(DbItf* itf, KerMess* m);
// Runs fn(arg) on the worker once the current request has ended (its statements done, its
// connection back), before the worker looks for its next request; outside a request it runs at
// once. A request fn posts to a parallel module waits for this worker, which takes it next instead
// of waking another: a handler can leave the delivery of its answer to a local receiver that will
// post the next request at once. Also after a run that unwinds.
void ApiDbItfAfterRequest(void (*fn)(void* arg), void* arg);
// The current request came over the message bus (from a remote object or for another node).
int ApiDbItfRequestIsRemote();
// The current request came from a handle of this process that can be answered: neither over the
// message bus nor from a message-bus remote object.
int ApiDbItfSenderIsLocal();

// ---- the worker ----
DbModContext* DbModContextGet(KER_T_HANDLE handle);
DbModContext* DbModCurrent();
[[noreturn]] void DbModRaise(int code);
void DbModSetError(const char* text);
const char* DbModErrorText();
void DbModFatal(DbItf* itf);
const char* DbModCurrentName();
uint32_t DbModCurrentReference();
// The connection the worker holds on a slot (null when none) and its transaction depth.
void* DbModHeldConnection(uint32_t slot);
int32_t DbModTransactionDepth();
void DbModTransactionDepthAdd(int32_t delta);
// Acquires a connection of the class for slot 0 when the worker holds none; returns it.
void* DbItfConnAcquire(DbModContext* worker, int32_t classIndex);
// Returns the worker's connection of the slot to the pool.
void DbItfConnRelease(DbModContext* worker, uint32_t slot);

// ---- client API (from a worker) ----
uint32_t ApiDbItfBegin(DbItf* itf);
void ApiDbItfEnd(DbItf* itf, int mode);  // 0 end, 1 rollback, 2 commit
void ApiDbItfCommit(DbItf* itf);
void ApiDbItfRollback(DbItf* itf);

void DbItfParamsPack(DbItfParams* params, const DbCursor* descriptor, uint64_t* storage, const void** values,
                     uint32_t count, va_list args);

void* ApiDbItfGetReq(DbItf* itf, DbItfReq* req);
void* ApiDbItfGet(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
void* ApiDbItfGetForUpdate(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
void* ApiDbItfGetKey(DbItf* itf, const DbTable* table, uint64_t key);
void* ApiDbItfGetKeyForUpdate(DbItf* itf, const DbTable* table, uint64_t key);
void* ApiDbItfGetSql(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...);
// As ApiDbItfGetSql, for a select that runs very often: each connection prepares the text the first
// time it runs it and runs the prepared statement from then on, so the server parses and plans it
// once per connection. The text must not embed values (each distinct text stays prepared).
void* ApiDbItfGetSqlPrepared(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfCountReq(DbItf* itf, DbItfReq* req);
int32_t ApiDbItfCount(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
int ApiDbItfExistsKey(DbItf* itf, const DbTable* table, uint64_t key);
int32_t ApiDbItfTableExists(DbItf* itf, const DbTable* table);

DbItfIterator* ApiDbItfIteratorOpenReq(DbItf* itf, DbItfReq* req);
DbItfIterator* ApiDbItfIterator(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
// As ApiDbItfIterator, the rows locked for update until the transaction ends (call it inside
// ApiDbItfBegin/End, or each row is free again once the statement ends).
DbItfIterator* ApiDbItfIteratorForUpdate(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
DbItfIterator* ApiDbItfIteratorUnfiltered(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
DbItfIterator* ApiDbItfIteratorTable(DbItf* itf, const DbTable* table);
DbItfIterator* ApiDbItfIteratorSql(DbItf* itf, uint32_t paging, const char* sql, const DbCursor* descriptor,
                                   uint32_t count, ...);
DbItfIterator* ApiDbItfIteratorSqlTable(DbItf* itf, uint32_t paging, const char* sql, const DbTable* table);
void* ApiDbItfIteratorFetch(DbItfIterator* iterator, int mode);  // 0 next, 1 previous, 2 current, 3 first
void* ApiDbItfNext(DbItfIterator* iterator);
void* ApiDbItfCurrent(DbItfIterator* iterator);
void* ApiDbItfFirst(DbItfIterator* iterator);

int32_t ApiDbItfInsertReq(DbItf* itf, DbItfReq* req);
int32_t ApiDbItfInsertRecord(DbItf* itf, const DbTable* table, void* record);
int32_t ApiDbItfInsert(DbItf* itf, int32_t* newKey, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfInsertIgnore(DbItf* itf, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfUpdateReq(DbItf* itf, DbItfReq* req);
int32_t ApiDbItfUpdateRecord(DbItf* itf, const DbTable* table, const void* asRead, void* changed);
int32_t ApiDbItfUpdate(DbItf* itf, uint64_t key, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfUpdateWhere(DbItf* itf, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfDeleteReq(DbItf* itf, DbItfReq* req);
int32_t ApiDbItfDelete(DbItf* itf, const DbCursor* cursor, uint32_t count, ...);
int32_t ApiDbItfDeleteKey(DbItf* itf, const DbTable* table, uint64_t key);
int32_t ApiDbItfDeleteRecord(DbItf* itf, const DbTable* table, const void* record);
int32_t ApiDbItfDeleteAll(DbItf* itf, const DbTable* table);
int32_t ApiDbItfCommandReq(DbItf* itf, DbItfReq* req);
int32_t ApiDbItfCommand(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...);
int32_t ApiDbItfCommandText(DbItf* itf, const char* sql);

void ApiDbItfRecordInit(DbItf* itf, const DbTable* table, void* record);
int32_t ApiDbItfNodeId(DbItf* itf);
uint64_t ApiDbItfNewId64(DbItf* itf);
