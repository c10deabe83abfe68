// The PostgreSQL connector "DbPostgreSQLConnector": configuration, the 38 connector operations, how
// connections are opened (parameters passed as keywords, never pasted into a text), how a missing
// database is created, how every statement runs through libpq with text parameters, is traced and
// mapped to results, and the result iterators that read large results in pages of 100000 rows.
//
// Calls: libpq, DbItf (pool, worker, unwind), DbSql, the descriptors, the value codec, the kernel.
#pragma once

#include <cstdint>
#include <string>

#include <libpq-fe.h>

#include "zrlib/db/db/DbItf.h"

struct DbPgConfig {
  const char* Addr;
  int32_t Port;
  const char* DbName;
  const char* Password;
  const char* User;
  int32_t MaxCon;
  int32_t ConTimeout;
  // How long a server that went away (a restart, a short outage) is waited for: a broken connection
  // whose reset fails is reset again every second for up to this many seconds before the loss counts
  // as fatal. 0: the first failed reset is fatal.
  int32_t ServerAwaySec = 0;
};

// Fills a connector entry of the DBItf init block: slot 0, the operations table and a private copy
// of the configuration (freed by the DbItf after creation).
void DbPgRegister(DbItfConnectorEntry* entry, const DbPgConfig* config);
const DbItfConnectorOps* DbPgOps();

// 1 when the name is an acceptable database name: a lower-case identifier of at most 63 characters.
int DbPgDbNameValid(const char* name);
// The connection keywords of an attempt (dbname null: none); exposed for tests. The arrays end with
// a null keyword; returns the number of pairs.
int DbPgConnKeywords(const DbPgConfig* config, const char* dbname, const char* keywords[8], const char* values[8],
                     char timeout[16]);
// What the connector says about failed connection attempts: one line when the error changes or
// the server answers again, with the count of attempts that failed the same way, instead of the
// same error at every retry. The server's text is put on one line. Callers serialise the calls.
struct DbPgConnReporter {
  std::string Last;  // the error of the last failed attempt, "" after a success
  uint32_t Repeats = 0;  // failed attempts since Last was reported
  // The line to log for a failed attempt with this server text, or "" when it repeats the last.
  std::string Failed(const std::string& serverText);
  // The line to log for an attempt that connected, or "" when the last one did too.
  std::string Connected();
};

// 1 when the address text is a numeric IPv4 or IPv6 address (hostaddr), 0 for a host name.
int DbPgAddrIsNumeric(const char* addr);

// The classes of slot 0 for a MaxCon: class 0 (reads) and class 1 (changes and transactions).
void DbPgClassSizes(int32_t maxCon, uint32_t sizes[2]);

// Releases the cached statement texts of the connector's catalog (at its destruction).
void DbPgConnectorCachesFree(void* connector);

// The text a statement is traced with: the statement, a newline and every value in single quotes
// (empty for NULL), secret values as ***.
std::string DbPgTracedText(const char* text, DbSql* params);

// Runs one statement on the calling worker's connection (acquired for the class of the type);
// params may be null. With prepared, the text is prepared on the connection the first time and
// run as that prepared statement from then on. The caller clears the result.
PGresult* DbPgExec(void* ctx, int type, const char* text, DbSql* params, bool prepared = false);
