// Records of the PostgreSQL connector shared by its two source files.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zrlib/db/db/DbPg.h"

struct DbPgCtx {
  DbItf* Itf = nullptr;
  KER_T_HANDLE Creator = 0;
  std::atomic<int32_t> Stop{0};
  DbPgConfig Config{};
  DbCatalog Catalog;
  std::atomic<uint32_t> Counter{0};
  int ClassesSet = 0;
  // The schema pass under way (SchemaInit to SchemaFinish).
  struct DbGen* Gen = nullptr;
  int32_t SyncMode = 0;
  int32_t SyncExtra = 0;
  struct DbPgSchemaCache* SchemaCache = nullptr;  // the catalogs read once per pass
  int ListenWake = -1;                            // eventfd: Stop wakes the change listener at once
  std::mutex ReportLock;
  DbPgConnReporter Reporter;  // guarded by ReportLock
  // Counts the broken connections found: a pooled connection opened or reset before the latest one
  // may share the dead server process and is reset before its next use.
  std::atomic<uint32_t> Breaks{0};
};

// Hashes a statement text given as std::string or as the caller's own characters alike.
struct DbPgTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct DbPgConn {
  DbPgCtx* Ctx;
  PGconn* Pg;
  int32_t Number;
  // The statements prepared on this connection (text -> name), looked up by the caller's text
  // without a copy; only the worker holding the connection touches them. Emptied when the connection
  // is reset (the server forgot them).
  std::unordered_map<std::string, std::string, DbPgTextHash, std::equal_to<>> Prepared;
  // Statements the server holds for this connection since its last reset, dropped ones included:
  // names are numbered by it and it bounds them.
  uint32_t NextPrepared = 0;
  // The context's Breaks when this connection was last opened or reset.
  uint32_t Breaks = 0;
};

struct DbPgTxn {
  int32_t Failed;
};

int DbPgConnOpen(DbPgCtx* ctx, void** out, uint32_t open);
void DbPgConnClose(void* ctx, void* conn);
DbPgConn* DbPgConnAcquire(int classIndex);
void DbPgDataOpsFill(DbItfConnectorOps* ops);
void DbPgSchemaOpsFill(DbItfConnectorOps* ops);
// Registers the connector's own DB module "DbPostgreSQLConnector" (group 43): the change listener,
// the one-second timer of calendar generation and the minute run (DbPgListen.cpp).
int DbPgModuleRegister(DbItf* itf, DbPgCtx* ctx);
