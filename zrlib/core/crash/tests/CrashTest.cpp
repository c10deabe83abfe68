// Crash reports of a child process that crashes on purpose, and the archive its next start writes.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "zrlib/core/crash/KerCrash.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, so the searches in the tests fail with a
// message instead of throwing.
std::string ReadAll(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// The names come back as a set, so a comparison does not depend on the order of packing. An
// archive that cannot be opened gives an empty set, which matches none of the expected lists.
std::set<std::string> Members(const std::string& path) {
  std::set<std::string> names;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!zip) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i)
    names.insert(zip_get_name(zip, zip_uint64_t(i), 0));
  zip_close(zip);
  return names;
}

// What the tests need to know of a dump. `size` is the length of the file with its holes counted,
// not the disk space it takes.
struct CoreFile {
  bool valid = false;
  int loads = 0;
  int notes = 0;
  uintmax_t size = 0;
};

// Checks the dump's structure without a debugger: the ELF header, then the program header table,
// then each segment's range. Every read is preceded by a check against the file's length, so a
// truncated dump comes back as not valid.
CoreFile ReadCore(const fs::path& p) {
  CoreFile core;
  std::string bytes = ReadAll(p);
  core.size = bytes.size();
  Elf64_Ehdr eh;
  if (bytes.size() < sizeof eh) return core;
  memcpy(&eh, bytes.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_type != ET_CORE) return core;
  // The whole table has to lie inside the file before the loop below copies entries out of it.
  if (eh.e_phoff + size_t(eh.e_phnum) * sizeof(Elf64_Phdr) > bytes.size()) return core;
  core.valid = true;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, bytes.data() + eh.e_phoff + size_t(i) * sizeof ph, sizeof ph);
    core.loads += ph.p_type == PT_LOAD;
    core.notes += ph.p_type == PT_NOTE;
    // A segment may end exactly at the end of the file. KerDumpWrite skips untouched pages with
    // lseek, so without its final ftruncate a dump ending in such pages would be too short and
    // fail here.
    core.valid &= ph.p_offset + ph.p_filesz <= bytes.size();
  }
  return core;
}

class Crash : public ::testing::Test {
 protected:
  // The process id in the name keeps test programs running at the same time out of each other's
  // folders.
  fs::path dir = fs::temp_directory_path() / ("crash_" + std::to_string(getpid()));
  void SetUp() override {
    // A run that was killed before TearDown may have left a folder under the same process id; its
    // reports and archives would change the results.
    fs::remove_all(dir);
    fs::create_directories(dir / "db");
  }
  void TearDown() override { fs::remove_all(dir); }
  // What stands for the journal's export of the program's entries.
  std::string exportCommand = "echo 'QovPro: an entry before the crash'";

  // Expects exactly one traced run so far. Mode "start" returns before the trace is configured, so
  // building an archive adds no trace file, while each crashing child may add one.
  std::string OnlyTraceFile() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "Trace")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0];
  }

  // Runs the child; the exit status from waitpid, what it printed and its process id.
  // A child in mode "wait" prints "ready" once it can be signalled: onReady runs then.
  int Child(const std::string& mode, const std::string& level, std::string* out = nullptr,
            pid_t* child = nullptr, std::function<void(pid_t)> onReady = nullptr) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return -1;
    // From here the child only prepares its environment and replaces itself with the crash
    // program; the parent collects its output.
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit none = {0, 0};  // no core files from the tests
      setrlimit(RLIMIT_CORE, &none);
      setenv("CRASH_EVENTLOG_EXPORT", exportCommand.c_str(), 1);
      dup2(pipeFd[1], 1);
      close(pipeFd[0]);
      execl(CRASH_CHILD, CRASH_CHILD, mode.c_str(), dir.c_str(), level.c_str(), nullptr);
      // Reached only when execl fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied buffers a second time.
      _exit(127);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the output.
    close(pipeFd[1]);
    if (child) *child = pid;
    std::string text;
    char buffer[512];
    ssize_t n;
    // The output is drained before waitpid; a child blocked on a full pipe would otherwise never
    // end.
    while ((n = read(pipeFd[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, size_t(n));
      // The search runs over all text so far, because "ready\n" may arrive split over two reads.
      // std::exchange empties onReady before the call, so later output cannot trigger a second
      // signal.
      if (onReady && text.find("ready\n") != std::string::npos) std::exchange(onReady, nullptr)(pid);
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    // This is the raw wait status: 0 means a normal exit with code 0, and a death by signal has to
    // be taken apart with WIFSIGNALED and WTERMSIG.
    return status;
  }
};

TEST_F(Crash, SegvLeavesTheReportAndTheNextStartArchivesIt) {
  std::ofstream(dir / "db" / "calls.db") << "database";
  int status = Child("crash", "1");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "the process ends with the original signal";

  fs::path report = dir / "Archive" / "QovPro_exception.txt";
  std::string text = ReadAll(report);
  // One text from each section of the report. The "write violation" follows from CrashHere storing
  // to a page without access, and the function's name can be expected in the stack because it is
  // marked noinline.
  for (const char* part : {"Exception:\n  0000000B (SIGSEGV)\n", "  write violation at: ", "Registers:\n",
                           "  RIP=", "Modules:\n", "Process:\n", "Call Stack:\n", "CrashHere", "main",
                           "CrashChild.cpp, Line=", "Process Memory {Size/Peak [kB]}:\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The trace file ends with the abort flush, which carries the report as a LOG record.
  std::vector<KerTraceReadRec> recs;
  std::string error;
  std::string traceFile = OnlyTraceFile();
  ASSERT_TRUE(KerTraceReadFile((dir / "Trace" / traceFile).string(), &recs, &error)) << error;
  bool marker = false, logged = false;
  for (const KerTraceReadRec& r : recs) {
    std::string data(r.Data.begin(), r.Data.end());
    marker |= r.Head.TraceId == 5 && data == "=== ABORT FLUSH ===";
    // Counts only when the marker came in an earlier record, so a report logged before the abort
    // flush would not pass. rfind with position 0 tests for a beginning.
    logged |= marker && r.Head.TraceId == 6 && data.rfind("Exception:", 0) == 0;
  }
  EXPECT_TRUE(marker);
  EXPECT_TRUE(logged);

  std::string out;
  ASSERT_EQ(Child("start", "1", &out), 0);
  ASSERT_EQ(out.substr(0, 2), "1 ") << out;
  // The child prints the kind, a space, the path and a newline. For "1 /a.zip\n", 9 characters
  // long, the 6 characters from position 2 are the path.
  std::string archive = out.substr(2, out.size() - 3);
  // The archive's name carries the report's modification time in UTC, not the time of the start
  // that packs it: a report of 2020-01-01 00:00:00 gives QovPro_exception_20200101000000.zip.
  struct stat st;
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  struct tm utc;
  gmtime_r(&st.st_mtime, &utc);
  char name[64];
  strftime(name, sizeof name, "QovPro_exception_%Y%m%d%H%M%S.zip", &utc);
  EXPECT_EQ(fs::path(archive).filename().string(), name);
  EXPECT_EQ(Members(archive),
            (std::set<std::string>{"QovPro_exception.txt", "QovPro_exception.dmp", "QovPro_application.log",
                                   traceFile, "calls.db"}));
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same crash is never archived twice.
  ASSERT_EQ(Child("start", "1", &out), 0);
  EXPECT_EQ(out.substr(0, 2), "0 ");
}

TEST_F(Crash, TheDumpBesideTheReportIsBoundedByTheLevel) {
  fs::path dump = dir / "Archive" / "QovPro_exception.dmp";
  ASSERT_TRUE(WIFSIGNALED(Child("crash", "1")));
  // Read before the second crash, which writes its dump to the same path.
  CoreFile small = ReadCore(dump);
  EXPECT_TRUE(small.valid);
  EXPECT_EQ(small.notes, 1);
  EXPECT_EQ(small.loads, 1) << "registers and the crashing stack only";
  // The stack part is at most 1 MiB, that is 1024 KiB; the other 76 KiB leave room for the
  // headers, the notes and the padding to a page.
  EXPECT_LT(small.size, 1100u * 1024);
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(WIFSIGNALED(Child("crash", "2")));
  CoreFile full = ReadCore(dump);
  EXPECT_TRUE(full.valid);
  EXPECT_GT(full.loads, small.loads) << "the process's data as well";
  EXPECT_GT(full.size, small.size);
}

TEST_F(Crash, ASignalSentByAProcessIsReportedWithItsSender) {
  // The child runs under the same user as the test, so one uid text serves both cases.
  const std::string uid = " (uid " + std::to_string(getuid()) + ")";
  struct Case {
    const char* name;
    const char* mode;
    bool fromHere;  // this test sends the signal; else the child sends it to itself
  } cases[] = {{"kill from another process", "wait", true}, {"raised by the process", "kill", false}};
  for (const Case& c : cases) {
    pid_t child = 0;
    // Only mode "wait" prints "ready", so in mode "kill" the callback is never called. The child
    // prints it after installing its handlers, so the signal cannot arrive too early.
    int status = Child(c.mode, "1", nullptr, &child, [](pid_t pid) { kill(pid, SIGBUS); });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), SIGBUS) << c.name;
    std::string text = ReadAll(dir / "Archive" / "QovPro_exception.txt");
    std::string sender =
        c.fromHere ? "  sent by pid " + std::to_string(getpid()) + uid + "\n"
                   : "  sent by pid " + std::to_string(child) + uid + ", this process (abort or raise)\n";
    EXPECT_NE(text.find(sender), std::string::npos) << c.name << "\n" << text;
    // A sent signal has no faulting address, so the report must not describe a memory access.
    EXPECT_EQ(text.find("violation"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST_F(Crash, WithoutCoreDumpsTheNextStartWritesARestartArchive) {
  fs::create_directories(dir / "Archive");
  // A leftover dump, which the next report has to remove; otherwise it would look like the dump of
  // the new crash.
  std::ofstream(dir / "Archive" / "QovPro_exception.dmp") << "dump of an earlier crash";
  int status = Child("crash", "0");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(dir / "Archive" / "QovPro_exception.txt"));
  EXPECT_FALSE(fs::exists(dir / "Archive" / "QovPro_exception.dmp")) << "no dump belongs to this report";
  std::string out;
  ASSERT_EQ(Child("start", "0", &out), 0);
  // Kind 2 although a report exists: at level 0 the crash gets no exception archive. The member
  // list below also shows that the report is not packed; the database folder is empty here.
  ASSERT_EQ(out.substr(0, 2), "2 ") << out;
  std::string archive = out.substr(2, out.size() - 3);
  EXPECT_NE(archive.find("/QovPro_restart_"), std::string::npos);
  EXPECT_EQ(Members(archive), (std::set<std::string>{OnlyTraceFile()}));
}

TEST_F(Crash, ArchiveCountLimit) {
  fs::create_directories(dir / "Archive");
  fs::create_directories(dir / "Trace");
  KerCrashSettings s;
  s.ArchivePrefix = (dir / "Archive" / "QovPro").string();
  s.TraceFilePrefix = (dir / "Trace" / "QovPro").string();
  s.DbFolder = (dir / "db").string();
  std::ofstream(dir / "db" / "a.db") << "x";
  // Both the time in the name and the file time rise with i, from 100 hours old for 0 to 91 hours
  // old for 9, so the oldest is the same file by either measure.
  auto make = [&](const std::string& kind, int i) {
    fs::path p = dir / "Archive" / ("QovPro_" + kind + "_2020010100000" + std::to_string(i) + ".zip");
    std::ofstream(p) << "zip";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    return p;
  };
  fs::path oldest = make("restart", 0);
  for (int i = 1; i < 10; ++i) make("restart", i);
  std::string path;
  // Ten restart archives stand at the default limit of ten, and there is no report yet, so a
  // restart archive is due and one must go first.
  EXPECT_EQ(KerArchiveWrite(s, &path), KER_ARCHIVE_RESTART);
  EXPECT_FALSE(fs::exists(oldest)) << "the oldest restart archive makes room";
  int restarts = 0;
  for (const auto& e : fs::directory_iterator(dir / "Archive"))
    restarts += e.path().filename().string().find("_restart_") != std::string::npos;
  EXPECT_EQ(restarts, 10);

  // Ten exception archives and archive_rmoldestex 0: no new exception archive.
  for (int i = 0; i < 10; ++i) make("exception", i);
  std::ofstream(dir / "Archive" / "QovPro_exception.txt") << "report";
  s.ArchiveRmOldestEx = 0;
  // The report stays in place after this refusal, so the same call succeeds once removal is
  // allowed.
  EXPECT_EQ(KerArchiveWrite(s, &path), KER_ARCHIVE_NONE);
  s.ArchiveRmOldestEx = 1;
  EXPECT_EQ(KerArchiveWrite(s, &path), KER_ARCHIVE_EXCEPTION);
  // No dump, event-log backup or trace file was created in this test, so only the report and the
  // database remain to be packed.
  EXPECT_EQ(Members(path), (std::set<std::string>{"QovPro_exception.txt", "a.db"}));
}

}  // namespace

// The report backs the event log up beside itself (owner only); a failed or hanging export leaves
// no half file and costs nothing else of the report; level 0 leaves none.
TEST_F(Crash, TheReportBacksTheEventLogUpBesideItself) {
  fs::path backup = dir / "Archive" / "QovPro_application.log";
  int status = Child("crash", "1");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(ReadAll(backup), "QovPro: an entry before the crash\n");
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The first command fails after some output, the second before any. In both cases the backup
  // left by the previous crash must be gone too.
  for (const char* command : {"echo partial; exit 3", "exec /no/such/program"}) {
    SCOPED_TRACE(command);
    exportCommand = command;
    status = Child("crash", "1");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_NE(ReadAll(dir / "Archive" / "QovPro_exception.txt").find("Call Stack:\n"), std::string::npos);
  }

  exportCommand = "echo entry";
  // Puts a good backup in place again, so that the crash at level 0 has something to remove.
  ASSERT_TRUE(WIFSIGNALED(Child("crash", "1")));
  ASSERT_TRUE(fs::exists(backup));
  ASSERT_TRUE(WIFSIGNALED(Child("crash", "0")));
  EXPECT_FALSE(fs::exists(backup)) << "an earlier backup is not packed with a report without one";
}
