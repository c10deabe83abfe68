// The host process under the audio server's kernel: it builds the per-process host
// context (ini store, application folders, event source), starts the kernel on its own
// "Kernel" thread and waits until it runs, stops and tears it down through the
// started / loop-ended / go-ahead hand-shake, runs the console loop of a console run,
// sets up the trace files and the crash handling (packing the archive of the previous
// run) before the kernel starts, and offers the kernel and the modules a few platform
// services: text output to standard output and the system event log, a micro- and
// millisecond clock, the time zone name, the text form of UUIDs and the system time.
//
// Texts of the host begin with "KerProcess: ". The event source is "QovPro" (syslog on
// this platform) with the event ids 0xE0000001 (error), 0xA0000001 (warning) and
// 0x60000001 (information).
//
// Calls: zrlib/core/kernel, zrlib/core/ini, zrlib/core/clock, zrlib/core/folders, zrlib/core/install,
// zrlib/core/trace, zrlib/core/crash, platform/eventlog.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/core/ini/KerIni.h"

namespace tarv::platform::eventlog {
class Sink;
}

constexpr uint32_t KER_EVENT_ID_ERROR = 0xE0000001u;
constexpr uint32_t KER_EVENT_ID_WARNING = 0xA0000001u;
constexpr uint32_t KER_EVENT_ID_INFORMATION = 0x60000001u;

// The host part of the kernel context; one per running kernel.
struct KerProcess {
  KerIni IniStore;                    // the kernel's ini store
  AppFolders Folders;                 // the application folders of this run
  std::string IniPath;                // the ini file of this run
  int Installed = 0;                  // an installation entry was found
  std::atomic<int> StopRequested{0};  // written once, read by the console loop
  int64_t StartUs = 0;                // monotonic clock at initialisation
};

// Settings of the host for the next KerProcessStart; tests and the program entry set
// them before the start.
struct KerProcessOptions {
  std::string ProgramPath;                                    // empty: /proc/self/exe
  std::string RegistryRoot;                                   // empty: the default registry store
  std::shared_ptr<tarv::platform::eventlog::Sink> EventSink;  // null: syslog
  int ConsoleInputFd = 0;                                     // the console run reads its keys here
};
void KerProcessSetOptions(const KerProcessOptions& options);
// The registry store's root of this run (KerProcessOptions::RegistryRoot; empty: the default store).
std::string KerProcessRegistryRoot();

// Start: host context, kernel context and the "Kernel" thread; returns with the kernel
// running (its start hook done).
KerProcess* KerProcessStart(const KerStartParams* params);
// 1 when the stop was requested, 0 while the kernel is still in its initial state.
int KerProcessStop();
// After a stop: waits for the end of the kernel loop, lets the kernel run its final stop,
// waits for the "Kernel" thread and frees the context. 1 when done.
int KerProcessCleanup();
// The console run: start, wait for "q" / "Q" on a line of its own, the end of input or
// a stop request (also SIGINT and SIGTERM), then stop and clean up.
void KerProcessConsole(const KerStartParams* params);
// Asks the process to end: sets the stop-request flag and calls the stop-request
// callback (the service shell's) when one is set.
void KerProcessRequestStop();
// Set before KerProcessStart by a service run; null for a console run.
void KerProcessSetStopRequestCallback(void (*callback)());

// The host context of the running kernel (null when none runs).
KerProcess* KerProcessGet();
KerIni* KerProcessIni();
const AppFolders* KerGetProcessPaths();
// Creates the folder of the store's ini file and gives the store the path.
void KerIniPathInit(KerIni* store);

// Modes of KerLogText.
enum KerLogMode : int {
  KER_LOG_EVERYWHERE_FREE = 0,  // standard output and event log, then free(text)
  KER_LOG_EVERYWHERE_KEEP = 1,  // standard output and event log
  KER_LOG_EVENT_ONLY = 2,       // event log only
};
// kind: 1 warning, 2 information, any other value error. Usable without a running
// kernel (then standard output only).
void KerLogText(int kind, const char* text, KerLogMode mode);
// The kernel's error report: printed to standard output and reported to the event log
// as an error; printf-style.
void KerProcessErrorReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Micro- and milliseconds since the host context was initialised (monotonic).
int64_t KerTimeUs();
int64_t KerTimeMs();
// The zone that a TZ of the form "Area/City" names, else the machine's time zone, as an IANA name;
// "Etc/UTC" when it cannot be read. Cut to the
// buffer and always terminated; returns the length written.
size_t KerTimeZoneName(char* buffer, size_t size);
// The same with the zone file and link read from the given places (tests).
size_t KerTimeZoneNameFrom(const char* timezoneFile, const char* localtimeLink, char* buffer, size_t size);

// The text form of a UUID: "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", 36
// characters and a terminator. (Creation and parsing: kernel/KerHelpers.h.)
void KerUuidFormat(const KER_T_UUID* uuid, char text[37]);

// Resolves an optional entry of a shared library once: unless *once is set, loads the
// library, looks the entry up, sets *once and stores the pointer (null when absent, with
// the warning "Dll '%s' entry '%s' not found\n"). The library stays loaded, so the
// pointer stays valid. Later calls do nothing.
void KerDllEntryOnce(void** entry, std::atomic<int>* once, const char* library, const char* name);

// System time in 100-ns units since 1601-01-01 UTC; setting it needs the right to.
uint64_t KerSystemTimeGet();
int KerSystemTimeSet(uint64_t stamp);
