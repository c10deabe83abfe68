// A program that crashes on purpose (mode "crash"), sends itself SIGBUS (mode "kill"), waits for a
// signal after printing "ready" (mode "wait") or writes the archive of the previous run (mode
// "start"), for the crash tests. Usage: zrlib_crash_child crash|kill|wait|start FOLDER [COREDUMP_LEVEL]
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/crash/KerCrash.h"
#include "zrlib/core/trace/KerTrace.h"

// Writes to a page that allows no access: a real SIGSEGV that no sanitizer
// mistakes for undefined behaviour of its own.
__attribute__((noinline)) void CrashHere() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) abort();
  *static_cast<volatile int*>(page) = 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zrlib_core_crash_child crash|kill|wait|start FOLDER [COREDUMP_LEVEL]\n");
    return 2;
  }
  std::string dir = argv[2];
  KerCrashSettings crash;
  crash.ArchivePrefix = dir + "/Archive/QovPro";
  crash.TraceFilePrefix = dir + "/Trace/QovPro";
  crash.DbFolder = dir + "/db";
  crash.CoredumpLevel = argc > 3 ? atoi(argv[3]) : 1;
  // The tests stand in for the machine's journal with a command of their own.
  if (const char* command = getenv("CRASH_EVENTLOG_EXPORT")) crash.EventLogExport = {"/bin/sh", "-c", command};
  if (!strcmp(argv[1], "start")) {
    std::string path;
    KerArchiveKind kind = KerArchiveWrite(crash, &path);
    printf("%d %s\n", int(kind), path.c_str());
    return 0;
  }
  KerTraceSettings trace;
  trace.StoreInFile = 1;
  trace.FilePrefix = crash.TraceFilePrefix;
  trace.TraceIdsPath = dir + "/TraceIds.txt";
  KerTraceConfigure(trace);
  KerTraceInit();
  KerTraceIdsApply("Head:EnableAll", nullptr);
  if (!KerCrashInstall(crash)) return 3;
  const char text[] = "before the crash";
  KerTraceWriteData(KER_TRACE_LOG, text, sizeof text);
  if (!strcmp(argv[1], "kill")) kill(getpid(), SIGBUS);
  if (!strcmp(argv[1], "wait")) {
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  CrashHere();
  return 0;
}
