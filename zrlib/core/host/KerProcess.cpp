// Host context, kernel start and stop hand-shake, the console loop and the host's
// platform services.
#include "zrlib/core/host/KerProcess.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/crash/KerCrash.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/install/AppInstall.h"
#include "zrlib/core/trace/KerTrace.h"

namespace eventlog = tarv::platform::eventlog;

namespace {

// One kernel per process: the context lives from KerProcessStart to KerProcessCleanup.
std::mutex g_lock;  // guards g_process and g_eventLog against late log calls
KerProcess* g_process = nullptr;
std::unique_ptr<eventlog::EventLog> g_eventLog;
KerProcessOptions g_options;
KerServices g_previous;  // services set by others before the host added its own
std::atomic<void (*)()> g_stopRequestCallback{nullptr};

int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string ProgramPath() {
  if (!g_options.ProgramPath.empty()) return g_options.ProgramPath;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "QovPro";
  return std::string(path, size_t(n));
}

// Installation entry and folders of this run.
void ReadSettings(KerProcess* p) {
  AppInstall* install = AppInstallCreate(ProgramPath().c_str());
  install->RegistryRoot = g_options.RegistryRoot;
  int result = AppInstallRead(install);
  if (result != 0 && result != 2)  // 2: no entry, the normal case of a run that is not installed
    KerLogText(0, "KerProcess: failed read registry values\n", KER_LOG_EVERYWHERE_KEEP);
  p->Installed = result == 0;
  p->Folders = install->Folders;
  p->IniPath = install->IniFilePath;
  AppInstallFree(install);
}

// ---- kernel services of the host: the ini store and the clock ----

void HostIniStartWriter() {
  if (g_previous.IniStartWriter) g_previous.IniStartWriter();
  if (!KerIniWriterStart(&g_process->IniStore))
    KerLogText(0, "KerProcess: the ini writer thread could not be started\n", KER_LOG_EVERYWHERE_KEEP);
}

void HostIniWriteAndFree() {
  if (g_previous.IniWriteAndFree) g_previous.IniWriteAndFree();
  KerIni* store = &g_process->IniStore;
  if (store->SaveCallback && !store->SaveCallback(store))
    KerProcessErrorReport("KerProcess: failed to save the ini file %s\n", store->Path ? store->Path : "");
  KerIniFree(store);
}

void HostClockInit() {
  if (g_previous.ClockInit) g_previous.ClockInit();
  KerClockStateInit(nullptr, KerClockSetNotify);
}

void HostClockFree() {
  if (g_previous.ClockFree) g_previous.ClockFree();
  KerClockStateFree();
}

// Takes back the crash handler's alternate signal stack when a kernel thread ends: preemption
// threads come and go for as long as the process runs.
struct AltStackRelease {
  ~AltStackRelease() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) free(current.ss_sp);
  }
};

// The kernel's own reports reach standard output and the event log: errors as errors, the
// rest as warnings.
void HostLogText(int error, const char* text) {
  if (g_previous.LogText) g_previous.LogText(error, text);
  KerLogText(error ? 0 : 1, text, KER_LOG_EVERYWHERE_KEEP);
}

// Every thread the kernel starts gets an alternate signal stack, so that the crash handler also
// reports a stack overflow there.
void HostThreadStart() {
  if (g_previous.ThreadStart) g_previous.ThreadStart();
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // not ours
  if (KerCrashThreadInit()) {
    thread_local AltStackRelease release;
    (void)release;
  }
}

// ---- diagnostics: trace files and crash reports ----

std::string ProcessPath(int kind) {
  char path[PATH_MAX];
  KerProcessPath(kind, path, sizeof path, 0);
  return path;
}

// The [Trace] settings and where the trace files and the TraceIds.txt switch file go; the
// kernel starts the facility in KerInit.
void ConfigureTrace(KerProcess* p) {
  KerTraceSettings trace;
  trace.StoreInFile = 1;
  trace.OneFileSize = 40000000;
  trace.AllFilesSize = 800000000;
  KerTraceSettingsFromIni(&trace, &p->IniStore);
  trace.FilePrefix = ProcessPath(KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX);
  KerCrashMakeFolderOf(trace.FilePrefix);  // owner only: traces may show what callers did
  char ids[PATH_MAX];
  AppFoldersPath(KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE, ids, sizeof ids, &p->Folders);
  AppFoldersAppend(ids, sizeof ids, "TraceIds.txt");
  trace.TraceIdsPath = ids;
  char zone[64];
  KerTimeZoneName(zone, sizeof zone);
  trace.TimeZoneName = zone;
  KerTraceConfigure(trace);
}

// Packs the crash or restart archive of the previous run (before any module thread exists,
// and before this run's trace files are opened), then installs the crash handling.
void PrepareCrashHandling(KerProcess* p) {
  KerCrashSettings crash;
  KerCrashSettingsFromIni(&crash, &p->IniStore);
  crash.ArchivePrefix = ProcessPath(KER_PROCESS_ZRLIB_FOLDER_TRACE_ARCH_FILE_PREFIX);
  KerCrashMakeFolderOf(crash.ArchivePrefix);
  crash.TraceFilePrefix = ProcessPath(KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX);
  crash.DbFolder = ProcessPath(KER_PROCESS_ZRLIB_FOLDER_DB_DATA);
  std::string archive;
  KerArchiveWrite(crash, &archive);
  if (!KerCrashInstall(crash))
    KerLogText(1, "KerProcess: the crash handling could not be fully installed\n", KER_LOG_EVERYWHERE_KEEP);
}

// Adds the host's services to whatever others have set, keeping theirs to call first.
void InstallServices() {
  KerServices s = *KerGetServices();
  auto take = [](auto& slot, auto& previous, auto mine) {
    if (slot != mine) {
      previous = slot;
      slot = mine;
    }
  };
  take(s.IniStartWriter, g_previous.IniStartWriter, &HostIniStartWriter);
  take(s.IniWriteAndFree, g_previous.IniWriteAndFree, &HostIniWriteAndFree);
  take(s.ClockInit, g_previous.ClockInit, &HostClockInit);
  take(s.ClockFree, g_previous.ClockFree, &HostClockFree);
  take(s.ThreadStart, g_previous.ThreadStart, &HostThreadStart);
  take(s.LogText, g_previous.LogText, &HostLogText);
  KerTraceFillServices(&s);
  KerSetServices(&s);
}

// ---- console ----

volatile sig_atomic_t g_signalled = 0;
void OnStopSignal(int) {
  g_signalled = 1;
}

enum class LineResult { none, quit, end };

// Reads what is waiting on the console and looks at complete lines; a line of 128
// characters or more, the end of input or a read error end the run.
LineResult ReadConsole(int fd, std::string& pending) {
  char buffer[128];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return LineResult::none;
  if (n <= 0) return LineResult::end;
  pending.append(buffer, size_t(n));
  for (;;) {
    size_t eol = pending.find('\n');
    if (eol == std::string::npos) return pending.size() > 127 ? LineResult::end : LineResult::none;
    if (eol > 127) return LineResult::end;
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 1);
    if (line == "q" || line == "Q") return LineResult::quit;
  }
}

}  // namespace

void KerProcessSetOptions(const KerProcessOptions& options) {
  g_options = options;
}

std::string KerProcessRegistryRoot() {
  return g_options.RegistryRoot;
}

KerProcess* KerProcessGet() {
  return g_process;
}

KerIni* KerProcessIni() {
  return g_process ? &g_process->IniStore : nullptr;
}

const AppFolders* KerGetProcessPaths() {
  return g_process ? &g_process->Folders : nullptr;
}

void KerIniPathInit(KerIni* store) {
  if (!g_process) return;
  if (!AppFoldersCreateDir(g_process->IniPath.c_str(), 0))
    KerProcessErrorReport("KerProcess: failed create directory for %s\n", g_process->IniPath.c_str());
  KerIniSetPath(store, g_process->IniPath.c_str());
}

KerProcess* KerProcessStart(const KerStartParams* params) {
  auto* p = new KerProcess();
  p->StartUs = MonotonicUs();
  KerIniInit(&p->IniStore);
  {
    std::lock_guard lock(g_lock);
    g_process = p;
    g_eventLog = g_options.EventSink ? std::make_unique<eventlog::EventLog>("QovPro", g_options.EventSink)
                                     : std::make_unique<eventlog::EventLog>("QovPro");
  }
  KerProcessPathInstall(KerHostProcessPath);
  ReadSettings(p);
  // The ini store is read before KerInit: the trace and crash settings come from it.
  KerIniPathInit(&p->IniStore);
  KerIniLoad(&p->IniStore);
  ConfigureTrace(p);
  PrepareCrashHandling(p);
  InstallServices();
  KerInit(params, nullptr);
  KerWaitStarted();
  return p;
}

int KerProcessStop() {
  return KerRequestStop();
}

int KerProcessCleanup() {
  if (!g_process) return 1;
  KerWaitStopped();     // the kernel loop has ended
  KerReleaseAndJoin();  // go-ahead for the final stop; waits for the "Kernel" thread
  std::lock_guard lock(g_lock);
  delete g_process;
  g_process = nullptr;
  g_eventLog.reset();
  return 1;
}

void KerProcessRequestStop() {
  if (KerProcess* p = g_process) p->StopRequested = 1;
  if (void (*callback)() = g_stopRequestCallback.load()) callback();
}

void KerProcessSetStopRequestCallback(void (*callback)()) {
  g_stopRequestCallback.store(callback);
}

void KerProcessConsole(const KerStartParams* params) {
  // An interrupt or termination request during the start ends the run right after it.
  struct sigaction stop = {}, oldInt = {}, oldTerm = {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  g_signalled = 0;
  sigaction(SIGINT, &stop, &oldInt);
  sigaction(SIGTERM, &stop, &oldTerm);

  KerStartParams copy = *params;
  copy.ExternThread = 0;
  KerProcess* p = KerProcessStart(&copy);

  const int fd = g_options.ConsoleInputFd;
  std::string pending;
  while (!p->StopRequested && !g_signalled) {
    pollfd in{fd, POLLIN, 0};
    int ready = poll(&in, 1, 200);
    if (ready > 0) {
      if (ReadConsole(fd, pending) != LineResult::none) break;
    } else if (ready < 0 && errno != EINTR) {
      break;
    }
  }

  while (!KerProcessStop()) {
  }
  while (!KerProcessCleanup()) {
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  if (isatty(fd)) tcflush(fd, TCIFLUSH);
}

// ---- text output ----

void KerLogText(int kind, const char* text, KerLogMode mode) {
  if (!text) return;
  if (mode != KER_LOG_EVENT_ONLY) {
    fputs(text, stdout);
    fflush(stdout);
  }
  {
    std::lock_guard lock(g_lock);
    if (g_eventLog) {
      std::string_view line(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (kind == 1)
        g_eventLog->warning(KER_EVENT_ID_WARNING, line);
      else if (kind == 2)
        g_eventLog->info(KER_EVENT_ID_INFORMATION, line);
      else
        g_eventLog->error(KER_EVENT_ID_ERROR, line);
    }
  }
  if (mode == KER_LOG_EVERYWHERE_FREE) free(const_cast<char*>(text));
}

void KerProcessErrorReport(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // KerPrintAlloc also traces the text when tracing runs.
  KerLogText(0, KerPrintAlloc("%s", text), KER_LOG_EVERYWHERE_FREE);
}

// ---- clocks, time zone, UUID text ----

int64_t KerTimeUs() {
  KerProcess* p = g_process;
  return MonotonicUs() - (p ? p->StartUs : 0);
}

int64_t KerTimeMs() {
  return KerTimeUs() / 1000;
}

namespace {

bool PlausibleZoneName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string::npos)
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '/' && c != '_' && c != '-' && c != '+') return false;
  return true;
}

}  // namespace

size_t KerTimeZoneNameFrom(const char* timezoneFile, const char* localtimeLink, char* buffer, size_t size) {
  std::string name;
  if (timezoneFile) {
    std::ifstream in(timezoneFile);
    std::getline(in, name);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  }
  if (!PlausibleZoneName(name) && localtimeLink) {
    char target[4096];
    ssize_t n = readlink(localtimeLink, target, sizeof target - 1);
    name.clear();
    if (n > 0) {
      std::string link(target, size_t(n));
      size_t at = link.find("zoneinfo/");
      if (at != std::string::npos) name = link.substr(at + 9);
    }
  }
  if (!PlausibleZoneName(name)) name = "Etc/UTC";
  if (size == 0) return 0;
  size_t n = std::min(name.size(), size - 1);
  memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  return n;
}

size_t KerTimeZoneName(char* buffer, size_t size) {
  // A TZ naming a zone sets the process's local time, so it names the zone too.
  const char* tz = getenv("TZ");
  std::string fromEnv = tz ? (tz[0] == ':' ? tz + 1 : tz) : "";
  if (PlausibleZoneName(fromEnv) && fromEnv.find('/') != std::string::npos && size > 0) {
    size_t n = std::min(fromEnv.size(), size - 1);
    memcpy(buffer, fromEnv.data(), n);
    buffer[n] = 0;
    return n;
  }
  return KerTimeZoneNameFrom("/etc/timezone", "/etc/localtime", buffer, size);
}

void KerUuidFormat(const KER_T_UUID* u, char text[37]) {
  snprintf(text, 37, "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(u->TimeLow),
           unsigned(u->TimeMid), unsigned(u->TimeHiAndVersion), unsigned(u->ClockSeq), u->Node[0], u->Node[1],
           u->Node[2], u->Node[3], u->Node[4], u->Node[5]);
}

void KerDllEntryOnce(void** entry, std::atomic<int>* once, const char* library, const char* name) {
  static std::mutex lock;
  if (once->load(std::memory_order_acquire)) return;
  std::lock_guard guard(lock);
  if (once->load(std::memory_order_relaxed)) return;
  void* found = nullptr;
  if (void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL)) found = dlsym(handle, name);
  *entry = found;
  once->store(1, std::memory_order_release);
  if (!found) {
    char text[512];
    snprintf(text, sizeof text, "Dll '%s' entry '%s' not found\n", library, name);
    KerLogText(1, text, KER_LOG_EVERYWHERE_KEEP);
  }
}

uint64_t KerSystemTimeGet() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec + KER_SECONDS_1601_TO_1970) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
}

int KerSystemTimeSet(uint64_t stamp) {
  timespec ts;
  ts.tv_sec = time_t(stamp / 10000000ull) - time_t(KER_SECONDS_1601_TO_1970);
  ts.tv_nsec = long(stamp % 10000000ull) * 100;
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}
