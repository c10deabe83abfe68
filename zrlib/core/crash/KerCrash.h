// Crash and restart reports. When the audio server crashes (a fatal signal), a handler on an
// alternate signal stack hands the crash to a report thread started in advance, which writes the
// text report <prefix>_exception.txt (signal, or its sender when it was sent, registers, loaded
// modules, process, call stack with symbols, source files and lines, memory) and the dump
// <prefix>_exception.dmp (an ELF core file bounded by coredump_level), sends the report to the
// event log and the trace, backs the event log up beside them, and flushes the trace files; then the process ends with the original
// signal so the service manager sees the crash (the system writes no core file of its own). At the
// next start KerArchiveWrite packs the crash files with the newest trace files and the database
// files into a zip archive, or writes a restart archive when there was no crash. Reports, dumps and
// archives are readable by the owner only.
//
// Calls: the trace facility, the ini store, the event log, minizip, libdw (source lines).
#pragma once
#include <string>
#include <vector>

struct KerIni;

struct KerCrashSettings {
  std::string ArchivePrefix;    // trace-archive file prefix: crash files and archives start with it
  std::string TraceFilePrefix;  // trace files <TraceFilePrefix>NNN.bin
  std::string DbFolder;         // its *.db files go into the archive
  std::string AppName = "QovPro";
  std::string Version = "5.0.51";
  int CoredumpLevel = 1;      // 0: no dump and no exception archive; 1: registers and stack; 2: all data
  int ArchiveMaxCount = 10;   // archives of one kind that may exist
  int ArchiveRmOldestEx = 1;  // delete the oldest exception archives to make room
  int ArchiveRestart = 1;     // write a restart archive when there was no crash
  // The command that writes the program's event-log entries to its standard output, run by the
  // report to back the event log up into <ArchivePrefix>_application.log (coredump_level 1 and
  // more). Empty: the journal's entries of AppName (journalctl).
  std::vector<std::string> EventLogExport;
};

// The event-log backup a report leaves beside its text: <ArchivePrefix>_application.log.
std::string KerCrashEventLogBackupName(const KerCrashSettings& settings);

// Reads coredump_level, archive_maxcount, archive_rmoldestex and archive_restart from [Trace]
// (absent keys are stored with the defaults in `settings`).
void KerCrashSettingsFromIni(KerCrashSettings* settings, KerIni* ini);

// Creates the folder of a path prefix and its parents, readable by the owner only.
void KerCrashMakeFolderOf(const std::string& prefix);

// Installs the crash handling for the process: creates the archive folder, starts the report thread, turns
// the system's core files off (the report writes its own dump) and installs the fatal-signal handlers. Returns 0 when something could
// not be set up.
int KerCrashInstall(const KerCrashSettings& settings);
// Gives the calling thread its alternate signal stack (each thread that may crash calls it once;
// KerCrashInstall does it for its caller).
int KerCrashThreadInit();

enum KerArchiveKind { KER_ARCHIVE_NONE = 0, KER_ARCHIVE_EXCEPTION = 1, KER_ARCHIVE_RESTART = 2 };
// Builds the archive of the previous run; `path` receives the archive written. Returns its kind.
KerArchiveKind KerArchiveWrite(const KerCrashSettings& settings, std::string* path);
// Makes room among the archives of a kind: whether a new one may be written.
bool KerArchiveRotate(const KerCrashSettings& settings, KerArchiveKind kind, const std::string& name);
