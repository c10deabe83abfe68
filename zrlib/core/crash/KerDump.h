// The crash dump written by the report thread: an ELF core file (readable by gdb with the program)
// whose contents follow coredump_level. Internal to zrlib/core/crash.
#pragma once
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

struct KerDumpThread {
  int Signal;
  pid_t ThreadId;
  const ucontext_t* Context;  // the crashing thread's registers
  const char* ProgramName;
};

// Level 1: the crashing thread's registers and its stack above the stack pointer (at most 1 MiB);
// 2 and above: every readable writable or private anonymous mapping as well. 0 writes nothing.
// The file is created for the owner only. Returns 1 when the whole dump was written.
int KerDumpWrite(const char* path, int level, const KerDumpThread& thread);
