// The update-agent link: the "WINUPD" thread follows the update agent's registry values for this
// installation and mirrors them into the table AUTO_UPDATES through the "WINUPD" DB module (group
// 100); the module keeps the automatic-check schedule of that table; a check asked for in the table
// (CHECKNOW) or by the schedule verifies that the agent's service runs and has the database guard
// service (a privileged local service, reached on 127.0.0.1) write the agent's CheckNow value after a
// SHA-1 challenge. The check ends when the agent writes CheckNow "no".
//
// Calls: the kernel (threads, ports, messages, timers and alarms), the stream endpoint over NET_TCP,
// the DB layer (tables, triggers, subscriptions), the registry store, the service manager, the host's
// ini accessors and SHA-1.
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/ctrl/winupd/types.def"
#include "zrlib/db/db/DbItf.h"

namespace tarv::platform::service {
class ServiceManager;
}

enum KER_WINUPD_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/ctrl/winupd/types.def"
};
enum KER_MESS_ENUM_WINUPD : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/ctrl/winupd/types.def"
};
enum KER_WINUPD_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/ctrl/winupd/types.def"
};
enum KER_WINUPD_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/ctrl/winupd/types.def"
};
static_assert(sizeof(WINUPD_IE_S_DATA) == 1800);

// A time stamp at or below this (one minute after 1601-01-01, in 100 ns units) counts as unset, and is
// what an unset time is written as.
constexpr int64_t WINUPD_TIME_UNSET = 600000000;

// Where the link looks; set before the kernel starts (the defaults serve QovPro).
struct WinUpdSettings {
  std::string RegistryRoot;    // the registry store's root folder; empty: the default store
  std::string AgentBaseKey;    // the agent's base key below HKLM
  std::string InstallationId;  // this installation's id with the agent (lower-case 8-4-4-4-12)
  std::string GuardIniPath;    // the database guard's ini file ([Guard] GuardPort)
  // The guard's shared 7-character literal; QovPro reads it from [WinUpd] GuardLiteral.
  std::string GuardLiteral;
  // The service manager asked whether the agent runs; null: the system's (systemd).
  tarv::platform::service::ServiceManager* Services = nullptr;
};
WinUpdSettings WinUpdDefaultSettings();
void WinUpdConfigure(const WinUpdSettings& settings);

// The "WINUPD" thread (kind POOLED, service type WINUPD), created last by the start-up.
void WinUpdThreadDesc(KerThreadDesc* desc);

// The DB module "WINUPD" (Id 100) and its table.
const DbModDesc* WinUpdDbModuleDesc();
extern const DbTable AUTO_UPDATES;
const DbTable* const* WinUpdTables();  // null-terminated
// An application's addition to the AFTER body of AUTO_UPDATES (written after the period and
// check-now events, e.g. to tell its users of a new version); null: none. Set it before the catalog's
// schema pass: the body is generated from it.
void WinUpdSetAfterExtra(DbGenCallback extra);

// Compares two version texts component by component ('.'-separated, digits folded as decimals):
// negative, 0 or positive. "1.0" is above "1"; two empty texts are equal.
int WinUpdVersionCompare(const char* a, const char* b);
// The next due time after `from` for a period (AUTO_UPDATE_E_PERIOD); WINUPD_TIME_UNSET for NEVER
// or an unset `from`. MONTHLY keeps the time of day and moves to the same day of the next month,
// the day capped at 28.
int64_t WinUpdNextCheck(int64_t from, int32_t period);
