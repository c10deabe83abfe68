// The fatal-signal handler and the crash report thread.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/sysinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "zrlib/core/ini/KerIni.h"
#include "platform/eventlog/eventlog.h"
#include "zrlib/core/crash/KerCrash.h"
#include "zrlib/core/crash/KerDump.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

constexpr size_t REPORT_SIZE = 20480;
constexpr int MAX_FRAMES = 32;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler hands to the report thread; filled before the report thread is woken.
struct CrashState {
  KerCrashSettings Settings;
  std::atomic<int> InProgress{0};
  int Signal = 0;
  siginfo_t Info;
  ucontext_t Context;
  pthread_t Thread;
  pid_t ThreadId = 0;
  uintptr_t FaultPc = 0;  // the instruction that faulted
  void* Frames[MAX_FRAMES];
  int FrameCount = 0;
  sem_t Start;
  sem_t Done;
  char Report[REPORT_SIZE];
  size_t Length = 0;
  bool Installed = false;
  bool ThreadStarted = false;
};

CrashState g_crash;

void Append(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Append(const char* format, ...) {
  if (g_crash.Length >= REPORT_SIZE - 1) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(g_crash.Report + g_crash.Length, REPORT_SIZE - g_crash.Length, format, args);
  va_end(args);
  if (n > 0) g_crash.Length = std::min(REPORT_SIZE - 1, g_crash.Length + size_t(n));
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "UNKNOWN";
  }
}

void AppendException() {
  Append("Exception:\n");
  Append("  %08X (%s)\n", unsigned(g_crash.Signal), SignalName(g_crash.Signal));
  const mcontext_t& m = g_crash.Context.uc_mcontext;
  if (g_crash.Info.si_code <= 0) {
    // kill, sigqueue, tgkill or raise: no fault at an address, a sender.
    Append("  sent by pid %d (uid %d)%s\n", int(g_crash.Info.si_pid), int(g_crash.Info.si_uid),
           g_crash.Info.si_pid == getpid() ? ", this process (abort or raise)" : "");
  } else if (g_crash.Signal == SIGSEGV || g_crash.Signal == SIGBUS) {
#if defined(__x86_64__)
    greg_t err = m.gregs[REG_ERR];
    const char* kind = (err & 16) ? "execute" : (err & 2) ? "write" : "read";
#else
    const char* kind = "read";
#endif
    Append("  %s violation at: %lX\n", kind, reinterpret_cast<unsigned long>(g_crash.Info.si_addr));
  }
  Append("  signal code: %d\n", g_crash.Info.si_code);
#if defined(__x86_64__)
  Append("  except at: %p\n", reinterpret_cast<void*>(m.gregs[REG_RIP]));
  Append("Registers:\n");
  const std::pair<const char*, int> regs[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX},
                                              {"RDX", REG_RDX}, {"RSI", REG_RSI}, {"RDI", REG_RDI},
                                              {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"RIP", REG_RIP}};
  for (const auto& [name, index] : regs)
    Append("  %s=%016llX\n", name, static_cast<unsigned long long>(m.gregs[index]));
  Append("  FLG=%08llX\n", static_cast<unsigned long long>(m.gregs[REG_EFL]) & 0xFFFFFFFFull);
  unsigned long long seg = static_cast<unsigned long long>(m.gregs[REG_CSGSFS]);
  Append("   CS=%04llX\n   GS=%04llX\n   FS=%04llX\n   SS=%04llX\n", seg & 0xFFFF, (seg >> 16) & 0xFFFF,
         (seg >> 32) & 0xFFFF, (seg >> 48) & 0xFFFF);
#else
  Append("Registers:\n  not available on this machine\n");
#endif
}

// Mapped files with executable code, from /proc/self/maps: lowest start and highest end per file.
void AppendModules() {
  Append("Modules:\n");
  FILE* f = fopen("/proc/self/maps", "r");
  if (!f) {
    Append("  Module enumeration failed\n");
    return;
  }
  std::map<std::string, std::pair<unsigned long, unsigned long>> modules;
  std::vector<std::string> order;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    unsigned long start, end;
    char perms[8] = {};
    int pathAt = 0;
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3 || !pathAt) continue;
    std::string path = line + pathAt;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (path.empty() || path[0] != '/') continue;
    auto it = modules.find(path);
    if (it == modules.end()) {
      modules[path] = {start, end};
      order.push_back(path);
    } else {
      it->second.first = std::min(it->second.first, start);
      it->second.second = std::max(it->second.second, end);
    }
  }
  fclose(f);
  for (size_t i = 0; i < order.size() && i < 1024; ++i) {
    const auto& [start, end] = modules[order[i]];
    Append("  %016lX: %016lX - %016lX: %s\n", start, start, end, order[i].c_str());
  }
}

void AppendProcess() {
  char exe[1024] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) strcpy(exe, "?");
  char name[64] = "Unknown";
  if (pthread_getname_np(g_crash.Thread, name, sizeof name) != 0 || !name[0]) strcpy(name, "Unknown");
  Append("Process:\n  %s, %s %s\n", exe, g_crash.Settings.AppName.c_str(), g_crash.Settings.Version.c_str());
  Append("  %s (thread %d)\n", name, int(g_crash.ThreadId));
}

// Source files and lines of code addresses from the debug information of the loaded objects.
class SourceLines {
 public:
  SourceLines() {
    static char* debugPath = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                             &debugPath};
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ &&
        (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0)) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~SourceLines() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

  // The file and line of an address; false when there is no line information for it.
  bool Find(uintptr_t address, const char** file, int* line) {
    if (!dwfl_) return false;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, Dwarf_Addr(address));
    Dwfl_Line* info = module ? dwfl_module_getsrc(module, Dwarf_Addr(address)) : nullptr;
    if (!info) return false;
    *file = dwfl_lineinfo(info, nullptr, line, nullptr, nullptr, nullptr);
    return *file != nullptr;
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

void AppendCallStack() {
  Append("Call Stack:\n");
  SourceLines lines;
  for (int i = 0; i < g_crash.FrameCount; ++i) {
    void* pc = g_crash.Frames[i];
    Append("  %016lX\n    ", reinterpret_cast<unsigned long>(pc));
    Dl_info info;
    if (dladdr(pc, &info) && info.dli_fname) {
      Append("%s, ", info.dli_fname);
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        const char* symbol = status == 0 && demangled ? demangled : info.dli_sname;
        unsigned long offset =
            reinterpret_cast<unsigned long>(pc) - reinterpret_cast<unsigned long>(info.dli_saddr);
        if (offset)
          Append("%.2001s+%lX", symbol, offset);
        else
          Append("%.2001s", symbol);
        free(demangled);
      }
      Append(", ");
    }
    // A return address points after its call; the call's line is the one before it. The
    // faulting frame (the one after the signal trampoline) holds the faulting instruction itself.
    const char* file = nullptr;
    int line = 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(pc);
    if (lines.Find(address == g_crash.FaultPc ? address : address - 1, &file, &line))
      Append("%s, Line=%d", file, line);
    Append("\n");
  }
}

// The dump beside the text report; a level of 0 removes the dump of an earlier crash so that
// the next start does not pack it with this report.
void WriteDump() {
  std::string path = g_crash.Settings.ArchivePrefix + "_exception.dmp";
  if (g_crash.Settings.CoredumpLevel <= 0) {
    unlink(path.c_str());
    return;
  }
  KerDumpThread thread{g_crash.Signal, g_crash.ThreadId, &g_crash.Context, g_crash.Settings.AppName.c_str()};
  if (!KerDumpWrite(path.c_str(), g_crash.Settings.CoredumpLevel, thread))
    Append("Dump:\n  %s not written\n", path.c_str());
}

long KbOf(const char* status, const char* key) {
  const char* at = strstr(status, key);
  return at ? atol(at + strlen(key)) : 0;
}

void AppendMemory() {
  char status[8192] = {};
  if (FILE* f = fopen("/proc/self/status", "r")) {
    size_t n = fread(status, 1, sizeof status - 1, f);
    status[n] = 0;
    fclose(f);
  }
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  Append("Process Memory {Size/Peak [kB]}:\n");
  Append("  PageFaultCount         = %ld\n", usage.ru_minflt + usage.ru_majflt);
  Append("  WorkingSetSize         = %ld/%ld\n", KbOf(status, "VmRSS:"), KbOf(status, "VmHWM:"));
  Append("  PagefileUsage          = %ld/%ld\n", KbOf(status, "VmSize:"), KbOf(status, "VmPeak:"));
  struct sysinfo si = {};
  if (sysinfo(&si) == 0) {
    unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    unsigned long long total = si.totalram * unit / 1024, freeRam = si.freeram * unit / 1024;
    Append("Global Memory {Total/Free [kB]}:\n");
    Append("  Load     = %llu%%\n", total ? (total - freeRam) * 100 / total : 0);
    Append("  Physical = %llu/%llu\n", total, freeRam);
    Append("  PageFile = %llu/%llu\n", si.totalswap * unit / 1024, si.freeswap * unit / 1024);
  }
}

void WriteTextFile() {
  if (!g_crash.Length) return;
  std::string path = g_crash.Settings.ArchivePrefix + "_exception.txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  fchmod(fd, S_IRUSR | S_IWUSR);
  size_t done = 0;
  while (done < g_crash.Length) {
    ssize_t n = write(fd, g_crash.Report + done, g_crash.Length - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

void ReportError(const std::string& text) {
  tarv::platform::eventlog::SyslogSink().write(
      {g_crash.Settings.AppName, tarv::platform::eventlog::Severity::error, 0xE0000001u, text});
}

// Runs the export command into the backup file; 0 or an errno value (or the command's exit status,
// or 128 + the signal that ended it). The command gets at most kExportMs, so the report still ends
// in time when the journal hangs.
int ExportEventLog(const std::string& path) {
  constexpr int kExportMs = 5000;
  const KerCrashSettings& s = g_crash.Settings;
  std::vector<std::string> args = s.EventLogExport;
  if (args.empty()) args = {"journalctl", "--no-pager", "--quiet", "--output=short-iso", "--identifier=" + s.AppName};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  fchmod(fd, 0600);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, fd, 1);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // The report thread blocks every signal; the command must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  close(fd);
  if (error) return error;
  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return errno;
    if (waited >= kExportMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return ETIMEDOUT;
    }
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// The backup of the event log beside the report; a failed one is removed (half an export would be
// taken for the whole) and said in the event log. Level 0 leaves none, and removes an earlier one
// so it is never packed with a later report.
void BackupEventLog() {
  const std::string path = KerCrashEventLogBackupName(g_crash.Settings);
  if (g_crash.Settings.CoredumpLevel <= 0) {
    unlink(path.c_str());
    return;
  }
  if (int error = ExportEventLog(path)) {
    unlink(path.c_str());
    char line[1400];
    snprintf(line, sizeof line, "Failed to create backup of eventlog %s (error %d)\n", path.c_str(), error);
    ReportError(line);
  }
}

void Report() {
  g_crash.Length = 0;
  g_crash.Report[0] = 0;
  AppendException();
  AppendModules();
  AppendProcess();
  WriteDump();
  AppendCallStack();
  AppendMemory();
  WriteTextFile();
  ReportError(g_crash.Report);
  BackupEventLog();
  if (g_crash.Length && KerTraceIsStarted() && KerTraceIsOn(KER_TRACE_LOG))
    KerTraceWriteBytes(g_crash.Report, uint32_t(g_crash.Length + 1));
  KerTraceAbortFlushAll();
}

void* ReportThread(void*) {
  pthread_setname_np(pthread_self(), "Crash Report");
  while (sem_wait(&g_crash.Start) != 0 && errno == EINTR) {
  }
  Report();
  sem_post(&g_crash.Done);
  return nullptr;
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  if (g_crash.InProgress.fetch_add(1) >= 1) {
    // Another thread reports; this one waits for the process to end.
    for (;;) pause();
  }
  g_crash.Signal = signal;
  g_crash.Info = *info;
  memcpy(&g_crash.Context, context, sizeof g_crash.Context);
  g_crash.Thread = pthread_self();
  g_crash.ThreadId = pid_t(syscall(SYS_gettid));
#if defined(__x86_64__)
  g_crash.FaultPc = uintptr_t(g_crash.Context.uc_mcontext.gregs[REG_RIP]);
#endif
  g_crash.FrameCount = backtrace(g_crash.Frames, MAX_FRAMES);
  if (!g_crash.ThreadStarted) {
    Report();  // no report thread: report on the crashing thread itself
    raise(signal);
    return;
  }
  sem_post(&g_crash.Start);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  while (sem_timedwait(&g_crash.Done, &deadline) != 0 && errno == EINTR) {
  }
  // SA_RESETHAND restored the default action: the signal ends the process as it would have.
  raise(signal);
}

int IniInt(KerIni* ini, const char* key, int fallback) {
  return KerIniStoreGetInt(ini, "Trace", key, fallback);
}

}  // namespace

void KerCrashSettingsFromIni(KerCrashSettings* s, KerIni* ini) {
  s->CoredumpLevel = IniInt(ini, "coredump_level", s->CoredumpLevel);
  s->ArchiveMaxCount = IniInt(ini, "archive_maxcount", s->ArchiveMaxCount);
  s->ArchiveRmOldestEx = IniInt(ini, "archive_rmoldestex", s->ArchiveRmOldestEx);
  s->ArchiveRestart = IniInt(ini, "archive_restart", s->ArchiveRestart);
}

int KerCrashThreadInit() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 1;
  size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  stack_t stack = {};
  stack.ss_sp = malloc(size);  // lives as long as the thread; never freed while it may crash
  stack.ss_size = size;
  if (!stack.ss_sp) return 0;
  return sigaltstack(&stack, nullptr) == 0 ? 1 : 0;
}

std::string KerCrashEventLogBackupName(const KerCrashSettings& settings) {
  return settings.ArchivePrefix + "_application.log";
}

int KerCrashInstall(const KerCrashSettings& settings) {
  if (g_crash.Installed) return 1;
  g_crash.Settings = settings;
  KerCrashMakeFolderOf(settings.ArchivePrefix);
  sem_init(&g_crash.Start, 0, 0);
  sem_init(&g_crash.Done, 0, 0);
  // backtrace loads its unwinder on first use: do that now, not inside the handler.
  void* warm[2];
  backtrace(warm, 2);
  // The report writes its own dump, bounded by coredump_level; the system writes none (a full core
  // of a running server is hundreds of megabytes, in whatever folder the process was started).
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The report thread blocks every signal: a signal sent to the process must reach a thread that
  // can hand it over, never the one that reports.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  g_crash.ThreadStarted = pthread_create(&thread, &attr, ReportThread, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  int ok = g_crash.ThreadStarted;
  ok &= KerCrashThreadInit();
  struct sigaction action = {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) ok &= sigaction(signal, &action, nullptr) == 0;
  g_crash.Installed = true;
  return ok;
}
