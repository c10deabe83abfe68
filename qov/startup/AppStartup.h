// The audio server's start-up: the two kernel hooks that the program entry hands the
// kernel. The init hook registers the kernel modules in their fixed order (initialised
// in that order, stopped in reverse); the start hook raises the process priority and
// creates the application threads from an ordered table, each with its kind, priority
// and init block. Beside them: the database connection settings ([PostgreSQL]), the
// database guard's role ([Guard] in the guard's own ini file), the certificate loader
// switch ([CertLoader]) and the shared default hooks of every operations table.
//
// The tables hold the rows of the modules and threads that exist; a subsystem adds its
// row at its position (the row number of the start-up order) when it is built.
//
// Calls: zrlib/core/kernel, zrlib/core/host, zrlib/core/ini, zrlib/core/folders, zrlib/db/db.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/ini/KerIni.h"

// The three shared default hooks for empty slots of operations tables.
void KerNoOp(void* arg);
int KerHookReturn0(void* arg);
int KerHookReturn1(void* arg);

// One kernel module of the init hook.
struct AppModuleRow {
  int Position;  // 1..8 in the start-up order
  const char* Name;
  void (*Describe)(KerModuleDesc* desc);
};

// One application thread of the start hook. Describe fills the thread's callbacks and
// context size (the subsystem's part); the row fixes name, kind, priority and init block.
struct AppThreadRow {
  int Position;  // 1..35 in the start-up order
  const char* Name;
  uint8_t Kind;      // KerThreadKind
  uint8_t Priority;  // KerThreadPriority; 6 the "Pro Audio" class
  void (*Describe)(KerThreadDesc* desc);
  void* (*InitBlock)(uint32_t* length);  // null: no init block; length 0: handed over as the pointer
  int (*Wanted)();                       // null: always created
};

struct StrmRegistry;
// The provider-init callback of the resource manager: creates the providers that live in its thread.
int AppProviderInit(StrmRegistry* registry);

void AppInitHook();
void AppStartHook(void* arg);
void AppStartProviders();
void AppStartTelephony();
void AppStartServices();

// Registers the modules of the table in its order.
void AppRegisterModules(const AppModuleRow* rows, size_t count);
// Creates the threads of the table in its order; the handle of the last thread created
// (0 when none was or the kernel refused it). A refused thread is logged and the
// start-up goes on with the next row.
KER_T_HANDLE AppStartThreads(const AppThreadRow* rows, size_t count);
// Around the creation of the threads: Begin clears the counts, End reports a partly
// started server.
void AppStartupBegin();
void AppStartupEnd();

// Database connection settings, section [PostgreSQL] of the application ini store.
struct AppDbConfig {
  std::string Addr;
  int32_t Port = 0;
  std::string DbName;
  std::string Password;
  std::string User;
  int32_t MaxCon = 0;
  int32_t ConTimeout = 0;
};
// Reads the settings; missing keys are stored with their defaults unless the store is
// read-only (then the defaults are used without being stored).
void AppDbConfigLoad(KerIni* store, AppDbConfig* config);
// The settings and the guard role the start hook read for the database interface thread.
const AppDbConfig* AppStartupDbConfig();
int AppStartupDbStandby();

// 1 when the database guard runs as a standby ([Guard] Type "STANDBY" or
// "STANDBY_PROMOTED" in its ini file), else 0; a missing, unreadable or short file is 0.
int AppDbStandbyRead();
int AppDbStandbyReadFile(const char* path);
// <program data>/TARV/TARV Chorvel Pro/Manager/QovProDbWarden.ini
std::string AppDbGuardIniPath();

// Registers the application's DB modules with the "DBItf" thread while it is being created;
// the result of the last registration, or the thread's state when it no longer takes modules.
struct DbItf;
int32_t AppDbModulesRegister(DbItf* itf);

// The application modules' tables, null-terminated, in module order: what the schema pass of a
// QovPro database creates (benchmarks build the same catalogue from it).
struct DbTable;
const DbTable* const* AppDbTables();

// [CertLoader] Enabled, default 0: whether the certificate loader thread is created.
int AppCertLoaderEnabled();
