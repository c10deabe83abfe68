// State shared by the files of the update-agent link: the WINUPD thread's context with its
// database-guard client.
#pragma once

#include <atomic>
#include <string>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/ctrl/winupd/WinUpd.h"

// The guard client's steps.
enum WinUpdGuardState : uint32_t {
  WINUPD_GUARD_IDLE = 0,
  WINUPD_GUARD_CONNECTING = 1,
  WINUPD_GUARD_CHALLENGE = 2,  // connected, waiting for the challenge
  WINUPD_GUARD_PASSWORD = 3,   // password digest sent
  WINUPD_GUARD_WRITE = 4,      // write request sent
};

constexpr uint32_t WINUPD_GUARD_LINE_MAX = 1024;

struct WinUpdContext;

// One exchange with the guard: calloc'ed per exchange and freed by the stream layer with its
// endpoint (Ep comes first), so plain data only.
struct WinUpdGuard {
  StrmEndpoint Ep;
  WinUpdContext* Ctx;  // null once the exchange is over
  uint32_t State;
  int32_t Port;
  char Line[WINUPD_GUARD_LINE_MAX];
  uint32_t LineLen;
  KerMessTimer* ResponseTimer;
};

struct WinUpdContext {
  WINUPD_IE_S_DATA Status;  // the status last read
  int32_t PendingReport;    // WINUPD_CHECK_DONE_IND, WINUPD_AUTO_CHECK_DONE_IND or -1
  KER_T_HANDLE Self;
  int StopFd;  // eventfd: ends the notify task
  KerAlarm* Alarm;
  KER_T_HANDLE Rm;
  std::string GuardPassword;  // [PostgreSQL] Password, read at READY
  WinUpdGuard* Guard;         // the exchange under way, null when none
};

const WinUpdSettings& WinUpdSettingsGet();
// The registry keys of this installation.
std::string WinUpdDeploymentKey();
std::string WinUpdConfigKey();

// Sends the pending check report (if any) with the status read now and the given error text.
void WinUpdReport(WinUpdContext* c, const char* error);

// The database-guard client (WinUpdGuard.cpp).
void WinUpdGuardSetup(WinUpdContext* c);
// Starts the exchange; null when started, else the error text of the check report.
const char* WinUpdGuardRequest(WinUpdContext* c);
void WinUpdGuardStop(WinUpdContext* c);
void WinUpdGuardTimeout(WinUpdContext* c);
// The answer of step 2: the SHA-1 of literal, challenge and password in 40 lower-case hex digits.
std::string WinUpdGuardDigest(const std::string& literal, const std::string& challenge, const std::string& password);
