// The PostgreSQL connector: operations table, connections, statement execution and tracing,
// transactions and the start-up steps of the connector. The data operations and result iterators
// are in DbPgData.cpp.
#include "zrlib/db/db/DbPg.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "zrlib/core/host/KerProcess.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbPgInternal.h"
#include "zrlib/db/db/DbValue.h"

namespace {

char* Dup(const char* text) {
  return text ? strdup(text) : nullptr;
}

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Report(const char* format, const char* detail) {
  char text[1024];
  snprintf(text, sizeof text, format, detail);
  if (KerGetServices() && KerGetServices()->LogText) {
    KerLogText(1, "%s\n", text);
  } else {
    printf("%s\n", text);
    fflush(stdout);
  }
}

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void TraceCon(uint32_t type, int32_t con) {
  if (!KerTraceIsOn(DB_TRACE_ID_DB_POSTGRESQL_CON)) return;
  uint32_t rec[4] = {type, uint32_t(con), uint32_t(KerGetCurrentHandle()), DbModCurrentReference()};
  KerTraceWriteData(DB_TRACE_ID_DB_POSTGRESQL_CON, rec, sizeof rec);
}

void TraceCmd(uint32_t id, uint32_t type, int32_t con, int32_t us, int32_t rows, const std::string& text) {
  if (!KerTraceIsOn(id)) return;
  std::string rec(40, '\0');
  uint32_t head[6] = {type,
                      uint32_t(con),
                      uint32_t(us),
                      uint32_t(rows),
                      uint32_t(KerGetCurrentHandle()),
                      DbModCurrentReference()};
  memcpy(rec.data(), head, sizeof head);
  strncpy(rec.data() + 24, DbModCurrentName(), 15);
  rec += text;
  rec.push_back('\0');
  KerTraceWriteData(id, rec.data(), uint32_t(rec.size()));
}

void NoticeReceiver(void* arg, const PGresult* result) {
  auto* conn = static_cast<DbPgConn*>(arg);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string text;
  if (severity && strcmp(severity, "NOTICE") == 0) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    text = primary ? primary : "";
    if (KerTraceIsOn(DB_TRACE_ID_DB_POSTGRESQL_DBG)) {
      std::string rec(12, '\0');
      uint32_t head[3] = {uint32_t(conn->Number), uint32_t(KerGetCurrentHandle()), DbModCurrentReference()};
      memcpy(rec.data(), head, sizeof head);
      rec += text;
      rec.push_back('\0');
      KerTraceWriteData(DB_TRACE_ID_DB_POSTGRESQL_DBG, rec.data(), uint32_t(rec.size()));
    }
    return;  // notices go to the trace only
  }
  text = PQresultErrorMessage(result);
  fprintf(stderr, "%s\n", Trimmed(text.c_str()).c_str());
}

// Runs a statement without the pool (connection set-up).
bool Command(PGconn* pg, const char* text, int n, const char* const* values) {
  PGresult* r = PQexecParams(pg, text, n, nullptr, values, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

void SetTimeZone(DbPgCtx* ctx, PGconn* pg) {
  char zone[128] = "";
  KerTimeZoneName(zone, sizeof zone);
  const char* values[1] = {zone};
  if (zone[0] && Command(pg, "select set_config('TimeZone',$1,false)", 1, values)) return;
  // The server does not know the zone: a fixed offset in the POSIX form (west of UTC is positive).
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  long minutes = local.tm_gmtoff / 60;
  char posix[64];
  long a = minutes < 0 ? -minutes : minutes;
  snprintf(posix, sizeof posix, "<%c%02ld%02ld>%c%02ld:%02ld", minutes < 0 ? '-' : '+', a / 60, a % 60,
           minutes < 0 ? '+' : '-', a / 60, a % 60);
  values[0] = posix;
  if (!Command(pg, "select set_config('TimeZone',$1,false)", 1, values))
    Report("DB conn error:Could not set time zone:'%s'", zone);
  (void)ctx;
}

PGconn* Connect(const DbPgCtx* ctx, const char* dbname) {
  const char* keywords[8];
  const char* values[8];
  char timeout[16];
  DbPgConnKeywords(&ctx->Config, dbname, keywords, values, timeout);
  return PQconnectdbParams(keywords, values, 0);
}

// Creates the database through a connection without a database name or to "postgres".
bool CreateDatabase(DbPgCtx* ctx, DbPgConn* conn) {
  for (const char* maintenance : {static_cast<const char*>(nullptr), "postgres"}) {
    PGconn* pg = Connect(ctx, maintenance);
    if (PQstatus(pg) != CONNECTION_OK) {
      PQfinish(pg);
      continue;
    }
    std::string text = "create database \"" + std::string(ctx->Config.DbName) + "\"";
    PGresult* r = PQexec(pg, text.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    // Another node (or another connection of this one) made it meanwhile: the server says
    // "already exists" (42P04), or, when both ran at once, the catalog's unique index refused the
    // second row (23505). Either way the database is there.
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    bool thereAlready = state && (strcmp(state, "42P04") == 0 || strcmp(state, "23505") == 0);
    std::string error = Trimmed(PQresultErrorMessage(r));
    PQclear(r);
    if (thereAlready) {
      PQfinish(pg);
      return true;
    }
    PQfinish(pg);
    if (!ok) {
      TraceCon(DB_POSTGRESQL_CON_INFO_CREATION_FAILED, conn->Number);
      Report("Could not create DB:%s", error.empty() ? "NO ERROR" : error.c_str());
      return false;
    }
    return true;
  }
  return false;
}

// ---- operations table ----

void* OpCreate(DbItf* itf, void* config) {
  auto* ctx = new DbPgCtx();
  ctx->Itf = itf;
  ctx->Creator = KerGetCurrentHandle();
  const auto* c = static_cast<const DbPgConfig*>(config);
  ctx->Config = *c;
  ctx->Config.Addr = Dup(c->Addr);
  ctx->Config.User = Dup(c->User);
  ctx->Config.Password = Dup(c->Password);
  ctx->Config.DbName = Dup(c->DbName ? c->DbName : "qovpro");
  for (char* p = const_cast<char*>(ctx->Config.DbName); *p; ++p)
    *p = char(tolower(static_cast<unsigned char>(*p)));
  if (ctx->Config.ConTimeout <= 0) ctx->Config.ConTimeout = 1;
  DbCatalogInit(&ctx->Catalog, "public", nullptr);
  DbTypeTableInit(ctx->Catalog.Types);
  DbItfSetCatalog(itf, &ctx->Catalog);
  ctx->ListenWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return ctx;
}

int OpInitConnector(void*, void*) {
  return 0;
}

void OpStop(void* ctx) {
  auto* c = static_cast<DbPgCtx*>(ctx);
  c->Stop.store(1);
  if (c->ListenWake >= 0) {
    uint64_t one = 1;
    (void)!write(c->ListenWake, &one, sizeof one);
  }
}

void OpDestroy(void* ctx) {
  auto* c = static_cast<DbPgCtx*>(ctx);
  DbPgConnectorCachesFree(c);
  if (c->ListenWake >= 0) close(c->ListenWake);
  free(const_cast<char*>(c->Config.Addr));
  free(const_cast<char*>(c->Config.User));
  if (c->Config.Password) {
    volatile char* p = const_cast<char*>(c->Config.Password);
    while (*p) *p++ = 0;  // the password does not outlive the connector in memory
  }
  free(const_cast<char*>(c->Config.Password));
  free(const_cast<char*>(c->Config.DbName));
  delete c;
}

int OpModuleRegister(DbItf* itf, void* ctx) {
  if (DbItfState(itf) != DBITF_E_STATE_REGISTER_MODULES) return 43;
  return DbPgModuleRegister(itf, static_cast<DbPgCtx*>(ctx));
}

int Ret0(void*) {
  return 0;
}

int OpCheckAccess(void* ctx, int skip) {
  if (skip) return 1;
  void* conn = nullptr;
  if (!DbPgConnOpen(static_cast<DbPgCtx*>(ctx), &conn, 0)) return 0;
  DbPgConnClose(ctx, conn);
  return 1;
}

void OpConnSchemaInit(void*) {}
int OpTablesInit(DbItf*, void*) {
  return 0;
}
int OpTablesExit(DbItf*, void*) {
  return 0;
}

int OpOnSystemMess(void* ctx, KerMess* m) {
  auto* c = static_cast<DbPgCtx*>(ctx);
  if (m->Id != KER_MESS_ENUM_SYSTEM_PORTS_READY || c->ClassesSet) return 0;
  c->ClassesSet = 1;
  uint32_t sizes[2];
  DbPgClassSizes(c->Config.MaxCon, sizes);
  uint32_t maxCon = sizes[0] > sizes[1] ? sizes[0] : sizes[1];
  DbItfSlotSetup(c->Itf, 0, 2, sizes, maxCon);
  KerMess* done = KerMessNew(KER_MESS_GROUP_DB_POSTGRESQL_MNG, DB_POSTGRESQL_MNG_INIT_FINISHED, 8);
  KerMessSendFrom(done, c->Creator, c->Creator);
  return 0;
}

int OpOnItfMess(void*, KerMess*) {
  return 0;
}

int OpOnMess(void* ctx, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_DB_POSTGRESQL_MNG) return 0;
  if (m->Id == DB_POSTGRESQL_MNG_INIT_FINISHED) DbItfSlotInitialised(static_cast<DbPgCtx*>(ctx)->Itf, 0);
  return 1;
}

int OpConnKeep(void*, void*, uint32_t) {
  return 1;
}

void* OpBegin(void* ctx) {
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_TRANS, "BEGIN", nullptr);
  DbModTransactionDepthAdd(1);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) DbModRaise(0);
  auto* txn = static_cast<DbPgTxn*>(DbModAlloc(sizeof(DbPgTxn)));
  txn->Failed = 0;
  return txn;
}

void OpEnd(void* ctx, void* txnRecord, int mode) {
  auto* txn = static_cast<DbPgTxn*>(txnRecord);
  const char* text = mode == 1   ? "ROLLBACK"
                     : mode == 2 ? "COMMIT"
                                 : (txn && txn->Failed ? "ROLLBACK" : "COMMIT");
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_TRANS, text, nullptr);
  DbModTransactionDepthAdd(-1);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // A COMMIT of a transaction the server already aborted is answered with "ROLLBACK".
  bool rolledBack = ok && strcmp(text, "COMMIT") == 0 && strcmp(PQcmdStatus(r), "ROLLBACK") == 0;
  PQclear(r);
  if (DbModTransactionDepth() <= 0) {
    if (DbModContext* w = DbModCurrent()) DbItfConnRelease(w, 0);
  }
  if (!ok || rolledBack) {
    if (rolledBack) DbModSetError("The transaction was rolled back: a statement in it failed.");
    DbModRaise(0);
  }
}

int OpSubscriptionsChanged(void*, void*, DbItf*) {
  return 0;
}

DbItfConnectorOps MakeOps() {
  DbItfConnectorOps o{};
  o.Create = OpCreate;
  o.InitConnector = OpInitConnector;
  o.Stop = OpStop;
  o.Destroy = OpDestroy;
  o.ModuleRegister = OpModuleRegister;
  o.LocalSchemaInited = Ret0;
  o.LocalSchemaExit = Ret0;
  o.CheckAccess = OpCheckAccess;
  o.ConnSchemaInit = OpConnSchemaInit;
  o.TablesInit = OpTablesInit;
  o.TablesExit = OpTablesExit;
  o.SubscribeReady = Ret0;
  o.OnSystemMess = OpOnSystemMess;
  o.OnItfMess = OpOnItfMess;
  o.OnMess = OpOnMess;
  o.ConnOpen = [](void* ctx, void** conn, uint32_t open) {
    return DbPgConnOpen(static_cast<DbPgCtx*>(ctx), conn, open);
  };
  o.ConnKeep = OpConnKeep;
  o.ConnClose = DbPgConnClose;
  o.Begin = OpBegin;
  o.End = OpEnd;
  DbPgDataOpsFill(&o);
  DbPgSchemaOpsFill(&o);
  o.SubscriptionsChanged = OpSubscriptionsChanged;
  return o;
}

void FreeConfig(void* config) {
  auto* c = static_cast<DbPgConfig*>(config);
  free(const_cast<char*>(c->Addr));
  free(const_cast<char*>(c->User));
  free(const_cast<char*>(c->Password));
  free(const_cast<char*>(c->DbName));
  delete c;
}

}  // namespace

int DbPgDbNameValid(const char* name) {
  if (!name || !*name || strlen(name) > 63) return 0;
  if (!(islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return 0;
  for (const char* p = name; *p; ++p)
    if (!(islower(static_cast<unsigned char>(*p)) || isdigit(static_cast<unsigned char>(*p)) || *p == '_'))
      return 0;
  return 1;
}

int DbPgAddrIsNumeric(const char* addr) {
  if (!addr) return 0;
  const char* p = addr;
  while (isxdigit(static_cast<unsigned char>(*p))) ++p;
  NET_S_IP_ADDR a;
  if (*p == 0 || *p == '.' || *p == 'x' || *p == 'X') return NetAddrFromTextV4(&a, addr, -1) ? 1 : 0;
  if (*p == ':') return NetAddrFromTextV6(&a, addr, -1) ? 1 : 0;
  return 0;
}

int DbPgConnKeywords(const DbPgConfig* config, const char* dbname, const char* keywords[8],
                     const char* values[8], char timeout[16]) {
  static thread_local char port[16];
  static thread_local char hostaddr[64];
  int n = 0;
  snprintf(port, sizeof port, "%d", config->Port);
  keywords[n] = "port";
  values[n++] = port;
  if (config->User) {
    keywords[n] = "user";
    values[n++] = config->User;
  }
  if (config->Password) {
    keywords[n] = "password";
    values[n++] = config->Password;
  }
  if (dbname) {
    keywords[n] = "dbname";
    values[n++] = dbname;
  }
  if (config->Addr) {
    NET_S_IP_ADDR a;
    if (DbPgAddrIsNumeric(config->Addr) && NetAddrFromText(&a, config->Addr, -1) &&
        NetAddrToText(&a, hostaddr, sizeof hostaddr)) {
      keywords[n] = "hostaddr";
      values[n++] = hostaddr;
    } else {
      keywords[n] = "host";
      values[n++] = config->Addr;
    }
  }
  snprintf(timeout, 16, "%d", config->ConTimeout > 0 ? config->ConTimeout : 1);
  keywords[n] = "connect_timeout";
  values[n++] = timeout;
  keywords[n] = nullptr;
  values[n] = nullptr;
  return n;
}

void DbPgClassSizes(int32_t maxCon, uint32_t sizes[2]) {
  uint32_t n = maxCon < 2 ? 2 : uint32_t(maxCon);
  sizes[0] = n;
  sizes[1] = n < 4 ? 2 : n - 2;
}

std::string DbPgConnReporter::Failed(const std::string& serverText) {
  // libpq ends lines inside its messages ("...refused\n\tIs the server running..."): one line.
  std::string text;
  for (size_t i = 0; i < serverText.size(); i++) {
    char c = serverText[i];
    if (c == '\n' || c == '\r') {
      while (i + 1 < serverText.size() && isspace(static_cast<unsigned char>(serverText[i + 1]))) i++;
      if (!text.empty()) text += "; ";
    } else {
      text += c == '\t' ? ' ' : c;
    }
  }
  if (text == Last) {
    Repeats++;
    return "";
  }
  std::string line = "DB conn error:" + text;
  if (!Last.empty() && Repeats > 0)
    line += " (the previous error came " + std::to_string(Repeats + 1) + " times in all)";
  Last = text;
  Repeats = 0;
  return line;
}

std::string DbPgConnReporter::Connected() {
  if (Last.empty()) return "";
  uint32_t attempts = Repeats + 1;
  std::string line = "DB conn: connected again after " + std::to_string(attempts) +
                     (attempts == 1 ? " failed attempt" : " failed attempts") + " with \"" + Last + "\"";
  Last.clear();
  Repeats = 0;
  return line;
}

int DbPgConnOpen(DbPgCtx* ctx, void** out, uint32_t) {
  *out = nullptr;
  auto* conn = new DbPgConn();
  conn->Ctx = ctx;
  conn->Number = int32_t(ctx->Counter.fetch_add(1));
  TraceCon(DB_POSTGRESQL_CON_INFO_ALLOC, conn->Number);
  if (!DbPgDbNameValid(ctx->Config.DbName)) {
    Report("DB conn error:%s", "the database name must be a lower-case identifier of at most 63 characters");
    delete conn;
    return 0;
  }
  conn->Pg = Connect(ctx, ctx->Config.DbName);
  bool setZone = true;
  if (PQstatus(conn->Pg) != CONNECTION_OK) {
    std::string error = PQerrorMessage(conn->Pg);
    std::string missing = "FATAL:  database \"" + std::string(ctx->Config.DbName) + "\" does not exist\n";
    size_t at = error.find("FATAL");
    bool isMissing = at != std::string::npos && error.compare(at, std::string::npos, missing) == 0;
    PQfinish(conn->Pg);
    conn->Pg = nullptr;
    if (isMissing && CreateDatabase(ctx, conn)) {
      conn->Pg = Connect(ctx, ctx->Config.DbName);
      setZone = false;
      if (PQstatus(conn->Pg) != CONNECTION_OK) error = PQerrorMessage(conn->Pg);
    }
    if (!conn->Pg || PQstatus(conn->Pg) != CONNECTION_OK) {
      TraceCon(DB_POSTGRESQL_CON_INFO_CONNECT_FAILED, conn->Number);
      std::string text = Trimmed(error.c_str());
      if (!isMissing || conn->Pg) {
        std::lock_guard<std::mutex> guard(ctx->ReportLock);
        std::string line = ctx->Reporter.Failed(text.empty() ? "NO ERROR" : text);
        if (!line.empty()) Report("%s", line.c_str());
      }
      if (conn->Pg) PQfinish(conn->Pg);
      delete conn;
      return 0;
    }
  }
  {
    std::lock_guard<std::mutex> guard(ctx->ReportLock);
    std::string line = ctx->Reporter.Connected();
    if (!line.empty()) Report("%s", line.c_str());
  }
  if (setZone) SetTimeZone(ctx, conn->Pg);
  PQsetNoticeReceiver(conn->Pg, NoticeReceiver, conn);
  conn->Breaks = ctx->Breaks.load();
  TraceCon(DB_POSTGRESQL_CON_INFO_CONNECTED, conn->Number);
  *out = conn;
  return 1;
}

void DbPgConnClose(void*, void* connection) {
  auto* conn = static_cast<DbPgConn*>(connection);
  if (!conn) return;
  TraceCon(DB_POSTGRESQL_CON_INFO_FREED, conn->Number);
  PQfinish(conn->Pg);
  delete conn;
}

namespace {

// At most this many statements are prepared per connection between resets (one dropped after a
// failure still counts: the server keeps it); further texts run unprepared. The descriptor selects
// by key and cursor are prepared too: a server with every area loaded runs a few hundred texts.
constexpr uint32_t kMaxPrepared = 256;

void Reset(DbPgConn* conn) {
  TraceCon(DB_POSTGRESQL_CON_INFO_RESET, conn->Number);
  conn->Prepared.clear();
  conn->NextPrepared = 0;
  conn->Breaks = conn->Ctx->Breaks.load();
  PQreset(conn->Pg);
}

// An idle connection has nothing to read unless its server process ended it (a restart or a
// terminated backend sends its last error and closes): a zero-time poll finds that without a round
// trip. Once one connection broke, the others opened before may have lost the same server without a
// word (a cut network): they are reset instead of being tried.
bool IdleConnUsable(DbPgConn* conn) {
  if (PQstatus(conn->Pg) != CONNECTION_OK) return false;
  if (conn->Breaks != conn->Ctx->Breaks.load()) return false;
  // The server's last error and its close may come in separate reads: read while there is input
  // (a notice or a parameter change leaves the connection usable).
  for (int reads = 0; reads < 8; ++reads) {
    pollfd p{PQsocket(conn->Pg), POLLIN, 0};
    if (p.fd < 0) return false;
    if (poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (!PQconsumeInput(conn->Pg) || PQstatus(conn->Pg) != CONNECTION_OK) return false;
  }
  return false;
}

// The name of the text's prepared statement on the connection, prepared now when it is new; null
// when it is not prepared (the connection holds enough, or the server refused it: it then runs
// unprepared and reports its error as usual).
const char* PreparedName(DbPgConn* conn, const char* text, int n) {
  auto found = conn->Prepared.find(text);
  if (found != conn->Prepared.end()) return found->second.c_str();
  if (conn->NextPrepared >= kMaxPrepared) return nullptr;
  std::string name = "zr_p" + std::to_string(conn->NextPrepared++);
  PGresult* r = PQprepare(conn->Pg, name.c_str(), text, n, nullptr);
  bool prepared = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!prepared) return nullptr;
  return conn->Prepared.emplace(text, std::move(name)).first->second.c_str();
}

// A failure of a prepared statement that a fresh preparation may not have: a plan whose result
// changed or whose column or table went (SQLSTATE 0A000, class 42), or a name the server does not
// know (26000).
bool PreparedStale(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) return false;
  return strcmp(state, "0A000") == 0 || strcmp(state, "26000") == 0 || strncmp(state, "42", 2) == 0;
}

bool Stopping(const DbPgCtx* ctx) {
  const DbItf* itf = ctx->Itf;
  return ctx->Stop.load() ||
         (itf && (itf->Terminating.load() || DbItfState(itf) == DBITF_E_STATE_TERMINATE_MODULES));
}

// Resets a broken connection. While the server stays away it is tried again every second for the
// configured time, so a server restart or a short outage does not stop the program; the outage is
// said once per change of error (the connection reporter's lines) and its end once.
bool ResetWhileAway(DbPgConn* conn) {
  DbPgCtx* ctx = conn->Ctx;
  Reset(conn);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ctx->Config.ServerAwaySec);
  bool reported = false;
  while (PQstatus(conn->Pg) != CONNECTION_OK && ctx->Config.ServerAwaySec > 0 && !Stopping(ctx) &&
         std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> guard(ctx->ReportLock);
      std::string line = ctx->Reporter.Failed(Trimmed(PQerrorMessage(conn->Pg)));
      if (!line.empty()) Report("%s", line.c_str());
    }
    reported = true;
    for (int i = 0; i < 10 && !Stopping(ctx); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Reset(conn);
  }
  bool ok = PQstatus(conn->Pg) == CONNECTION_OK;
  if (ok && reported) {
    std::lock_guard<std::mutex> guard(ctx->ReportLock);
    std::string line = ctx->Reporter.Connected();
    if (!line.empty()) Report("%s", line.c_str());
  }
  return ok;
}

}  // namespace

DbPgConn* DbPgConnAcquire(int classIndex) {
  DbModContext* w = DbModCurrent();
  if (!w) DbModRaise(1);
  // A connection the worker already holds (an open transaction) is used as it is: a reset would
  // lose the transaction. One taken from the pool is checked first.
  bool fromPool = w->Conn[0] == nullptr;
  auto* conn = static_cast<DbPgConn*>(DbItfConnAcquire(w, classIndex));
  if (fromPool ? IdleConnUsable(conn) : PQstatus(conn->Pg) == CONNECTION_OK) return conn;
  if (!ResetWhileAway(conn)) {
    TraceCon(DB_POSTGRESQL_CON_INFO_CONNECT_FAILED, conn->Number);
    DbModRaise(2);
  }
  TraceCon(DB_POSTGRESQL_CON_INFO_CONNECTED, conn->Number);
  return conn;
}

PGresult* DbPgExec(void* context, int type, const char* text, DbSql* params, bool prepared) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  bool own = strcmp(DbModCurrentName(), "DbPostgreSQLConnector") == 0;
  uint32_t n = params ? params->SegCount : 0;
  const char* const* values = params ? DbSqlSegmentArray(params) : nullptr;
  if (!own) TraceCon(DB_POSTGRESQL_CON_INFO_GET, -1);
  DbPgConn* conn = DbPgConnAcquire(type == DB_POSTGRESQL_CONNECTOR_E_TT_SELECT ? 0 : 1);
  if (!own) TraceCon(DB_POSTGRESQL_CON_INFO_RETURNED, conn->Number);
  // The statement's time is read only for the traces that show it.
  bool traced = KerTraceIsOn(DB_TRACE_ID_DB_POSTGRESQL_CMD) || KerTraceIsOn(DB_TRACE_ID_DB_POSTGRESQL_ERR);
  int64_t start = traced ? NowUs() : 0;
  const char* name = prepared ? PreparedName(conn, text, int(n)) : nullptr;
  PGresult* r = name ? PQexecPrepared(conn->Pg, name, int(n), values, nullptr, nullptr, 0)
                     : PQexecParams(conn->Pg, text, int(n), nullptr, values, nullptr, nullptr, 0);
  ExecStatusType status = PQresultStatus(r);
  if (name && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && PreparedStale(r)) {
    // Its table changed under it ("cached plan must not change result type", a column gone) or the
    // server forgot it: it is prepared afresh next time (the old one stays with the connection
    // unused and counts against the limit). Outside a transaction the statement runs again
    // unprepared at once. Other failures (a lock, a cancel) are the run's, not the statement's.
    if (auto found = conn->Prepared.find(text); found != conn->Prepared.end()) conn->Prepared.erase(found);
    if (DbModTransactionDepth() == 0 && PQstatus(conn->Pg) == CONNECTION_OK) {
      PQclear(r);
      r = PQexecParams(conn->Pg, text, int(n), nullptr, values, nullptr, nullptr, 0);
      status = PQresultStatus(r);
    }
  }
  int64_t elapsed = traced ? NowUs() - start : 0;
  auto tracedText = [&]() { return DbPgTracedText(text, params); };
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (!own && traced)
      TraceCmd(DB_TRACE_ID_DB_POSTGRESQL_CMD, uint32_t(type), conn->Number, int32_t(elapsed), PQntuples(r),
               tracedText());
  } else {
    std::string error = Trimmed(PQresultErrorMessage(r));
    if (error.empty()) {
      if (traced)
        TraceCmd(DB_TRACE_ID_DB_POSTGRESQL_ERR, uint32_t(type), conn->Number, int32_t(elapsed), 0,
                 tracedText() + "\nDB Connection lost.");
      DbModSetError("DB Connection lost.");
    } else if (!(own && error.find("duplicate key") != std::string::npos &&
                 error.find("sql_subscribe_history") != std::string::npos)) {
      DbModSetError(error.c_str());
      // Standard output gets the statement and the number of values only; values go to traces.
      printf("%s\n(%u parameters)\n%s\n", text, n, error.c_str());
      fflush(stdout);
      if (traced)
        TraceCmd(DB_TRACE_ID_DB_POSTGRESQL_ERR, uint32_t(type), conn->Number, int32_t(elapsed), 0,
                 tracedText() + "\n" + error);
    }
    if (PQstatus(conn->Pg) != CONNECTION_OK) {
      // The connection broke: one reset; when it works the request runs again, else it is lost.
      // The pool's other connections are reset before their next use.
      PQclear(r);
      ctx->Breaks.fetch_add(1);
      if (ResetWhileAway(conn)) {
        TraceCon(DB_POSTGRESQL_CON_INFO_CONNECTED, conn->Number);
        DbModRaise(0);
      }
      TraceCon(DB_POSTGRESQL_CON_INFO_CONNECT_FAILED, conn->Number);
      DbModRaise(2);
    }
  }
  if (type != DB_POSTGRESQL_CONNECTOR_E_TT_TRANS && DbModTransactionDepth() == 0) {
    if (DbModContext* w = DbModCurrent()) DbItfConnRelease(w, 0);
  }
  return r;
}

void DbPgConnectorCachesFree(void* connector) {
  if (connector) DbCatalogFreeCaches(&static_cast<DbPgCtx*>(connector)->Catalog);
}

std::string DbPgTracedText(const char* text, DbSql* params) {
  // The statement and its values, each in single quotes; secret values never appear.
  std::string t = text;
  uint32_t n = params ? params->SegCount : 0;
  if (!n) return t;
  const char* const* values = DbSqlSegmentArray(params);
  t += "\n";
  for (uint32_t i = 0; i < n; ++i) {
    if (i) t += ",";
    t += "'";
    if (values[i]) t += DbSqlSegmentIsSecret(params, i) ? "***" : values[i];
    t += "'";
  }
  return t;
}

const DbItfConnectorOps* DbPgOps() {
  static const DbItfConnectorOps ops = MakeOps();
  return &ops;
}

void DbPgRegister(DbItfConnectorEntry* entry, const DbPgConfig* config) {
  auto* copy = new DbPgConfig(*config);
  copy->Addr = Dup(config->Addr);
  copy->User = Dup(config->User);
  copy->Password = Dup(config->Password);
  copy->DbName = Dup(config->DbName);
  entry->Slot = 0;
  entry->Ops = DbPgOps();
  entry->Config = copy;
  entry->FreeConfig = FreeConfig;
}
