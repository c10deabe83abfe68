/*
 * Runs the start-up code inside the test process and checks which application threads come up,
 * what the event log says, and how the database and guard settings are read. The thread tests
 * share one fixture: a start hook hands a table of rows to AppStartThreads, the kernel's thread
 * list is read while the process is up, and the process is then stopped and cleaned up. Log events
 * go to a memory sink that is read after the run. The settings tests need no running kernel and
 * call the readers directly on ini stores and files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "qov/startup/AppStartup.h"
#include "zrlib/core/host/KerProcess.h"

namespace fs = std::filesystem;

namespace {

// Gives a row a thread without the real component's work: it only creates its ports and leaves
// each message to the kernel's default handler. The tests can so check order and names alone.
void StandIn(KerThreadDesc* d) {
  d->Create = [](void*, void*) { KerPortsCreate(0, 1); };
  d->Handler = [](void*, KerMess* m) { return KerSystemMessDefault(m); };
}

// The start-up order of the application threads, each row with a stand-in thread.
const AppThreadRow kOrder[] = {
    {1, "ZR Framer", KerThreadKind_THREAD_LOOP, 6, StandIn, nullptr, nullptr},
    {2, "Cdri3RmQovPro", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {3, "WebSocket", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {4, "NetOpenSsl", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {5, "X509 Mng", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {6, "X509 Cert Loader", KerThreadKind_THREAD_LOOP, 0, StandIn, nullptr, AppCertLoaderEnabled},
    {7, "Mixer", KerThreadKind_THREAD_LOOP, 6, StandIn, nullptr, nullptr},
    {8, "MediaAudioNetSource", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {9, "DNS-SD", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {10, "LangSrv", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {11, "CP", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {12, "CC", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {13, "SS", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {14, "MS", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {15, "AOC", KerThreadKind_THREAD_LOOP, 0, StandIn, nullptr, nullptr},
    {16, "SW", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {17, "SIP-Net", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {18, "SIP-Ps", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {19, "QovVoip", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {20, "MsgBCtrl", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {21, "MsgBCtrl Mng", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {22, "MsgBUsersCreator", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {23, "DBItf", KerThreadKind_THREAD_LOOP, 0, StandIn, nullptr, nullptr},
    {24, "Ptp", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {25, "Fw Mng", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {26, "QovMm", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {27, "QovSm", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {28, "WebProxy", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {29, "Sock", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {30, "Dns", KerThreadKind_THREAD_LOOP, 0, StandIn, nullptr, nullptr},
    {31, "Iptables", KerThreadKind_THREAD_LOOP, 0, StandIn, nullptr, nullptr},
    {32, "SslSock", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {33, "MediaMng", KerThreadKind_THREAD_LOOP, 6, StandIn, nullptr, nullptr},
    {34, "Fs", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {35, "WINUPD", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
};

// The default hook of RunAndList. The row count comes from the table itself, but the order test
// also holds the position of the loader row and the total of 35, which must follow a change of the
// table.
void StartOrder(void*) {
  AppStartThreads(kOrder, sizeof kOrder / sizeof kOrder[0]);
}

// The second row is one the kernel refuses (the kernel's own kind).
const AppThreadRow kWithRefused[] = {
    {1, "First", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
    {2, "Refused", KerThreadKind_KERNEL, 0, StandIn, nullptr, nullptr},
    {3, "Third", KerThreadKind_POOLED, 0, StandIn, nullptr, nullptr},
};

// Names of the kernel threads in creation order, the kernel's own left out.
std::vector<std::string> ApplicationThreads() {
  std::vector<std::string> names;
  KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_THREAD);
  while (o) {
    // A thread without a name is listed as an empty string, so it would show up as a difference in
    // the comparisons.
    std::string name = o->name ? o->name : "";
    if (name != "Kernel" && name != "Ini File Stdlib Writer") names.push_back(name);
    o = KerHandleNext(o);
  }
  // Ends the walk begun by KerHandleFirst; the loop leaves only when no object remains, so there
  // is none to pass.
  KerHandleIterEnd(KER_HANDLE_TYPE_THREAD, nullptr);
  return names;
}

// Gives each test its own folder, program path, registry root and event sink. These options and
// the working directory belong to the whole process, so tests of this fixture cannot run side by
// side in one process.
class StartupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/qov-startup-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "QovPro") << "";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    KerProcessOptions options;
    options.ProgramPath = (dir_ / "bin" / "QovPro").string();
    options.RegistryRoot = (dir_ / "registry").string();
    options.EventSink = sink_;
    KerProcessSetOptions(options);
  }
  void TearDown() override {
    // Puts the default options back, so that later tests in this process do not inherit the
    // deleted folder or this sink.
    KerProcessSetOptions({});
    fs::remove_all(dir_);
  }

  // Does one full start and stop and returns the threads seen between them. A test may call it
  // repeatedly, as each call ends with the cleanup. The hook is a plain function pointer, so a
  // lambda passed here cannot capture anything.
  std::vector<std::string> RunAndList(void (*startHook)(void*) = StartOrder) {
    KerStartParams params;
    KerStartParamsInit(&params);
    params.SchedulerThreads = 2;
    params.StartHook = startHook;
    KerProcessStart(&params);
    // Must be read before the stop, while the threads created by the hook still exist.
    std::vector<std::string> names = ApplicationThreads();
    // The stop is asked for again until it reports success; only then may the cleanup run.
    while (!KerProcessStop()) {
    }
    KerProcessCleanup();
    return names;
  }

  fs::path dir_;
  // Shared with the process options, and held here so that the events can still be read after the
  // process has ended.
  std::shared_ptr<tarv::platform::eventlog::MemorySink> sink_ =
      std::make_shared<tarv::platform::eventlog::MemorySink>();
};

TEST_F(StartupRunTest, ApplicationThreadsAreCreatedInTheirOrder) {
  std::vector<std::string> all;
  for (const AppThreadRow& row : kOrder) all.push_back(row.Name);
  std::vector<std::string> withoutLoader = all;
  // Index 5 is row 6, "X509 Cert Loader", the one row with a condition function; without its
  // setting 35 - 1 = 34 names remain.
  withoutLoader.erase(withoutLoader.begin() + 5);

  EXPECT_EQ(RunAndList(), withoutLoader);  // [CertLoader] Enabled absent: 34 threads

  // Written between two runs in the same process: the second start has to read the setting anew
  // and put the loader back in its place, not at the end.
  std::ofstream(dir_ / "QovPro.ini", std::ios::trunc) << "[CertLoader]\r\nEnabled=1\r\n";
  std::vector<std::string> names = RunAndList();
  EXPECT_EQ(names, all);
  // Stops the test here on a wrong size, so that the index below stays in range.
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names[5], "X509 Cert Loader");
}

TEST_F(StartupRunTest, RefusedThreadIsLoggedAndTheStartGoesOn) {
  std::vector<std::string> names = RunAndList([](void*) {
    AppStartupBegin();
    // The result is non-zero although row 2 was refused, so it does not tell whether all rows
    // started; the log does.
    EXPECT_NE(AppStartThreads(kWithRefused, 3), 0);  // the last row was created
    AppStartupEnd();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Third"}));
  std::vector<std::string> errors;
  for (const auto& e : sink_->events())
    if (e.id == 0xE0000001u) errors.push_back(e.text);
  // The whole list is compared, so both the order and the absence of further errors with this id
  // count: first the refused row by name, then the summary, 1 missing of 3.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "QovPro: the thread Refused could not be created",
                        "QovPro: the server started partly: 1 of 3 application threads are missing"}));
}

TEST_F(StartupRunTest, TheEndOfTheStartSaysOnceWhereTheServerRuns) {
  RunAndList([](void*) {
    AppStartupBegin();
    // A count of 1 starts the first row only, which is enough for the closing message.
    AppStartThreads(kOrder, 1);
    AppStartupEnd();
  });
  std::vector<std::string> running;
  for (const auto& e : sink_->events())
    if (e.id == 0x60000001u && e.text.starts_with("QovPro: running")) running.push_back(e.text);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0].find("(process " + std::to_string(getpid()) + "), settings in "), std::string::npos)
      << running[0];
  EXPECT_NE(running[0].find("QovPro.ini, trace files "), std::string::npos) << running[0];
}

TEST(DbConfigTest, DefaultsAreStoredOnFirstReadUnlessReadOnly) {
  KerIni store;
  KerIniInit(&store);
  AppDbConfig config;
  // Loading from an empty store fills the config and also writes each default into the store, in
  // the order seen in the formatted text below.
  AppDbConfigLoad(&store, &config);
  EXPECT_EQ(config.Port, 5432);
  EXPECT_EQ(config.Addr, "127.0.0.1");
  EXPECT_EQ(config.User, "postgres");
  EXPECT_EQ(config.Password, "9468");
  EXPECT_EQ(config.DbName, "qovpro");
  EXPECT_EQ(config.MaxCon, 20);
  EXPECT_EQ(config.ConTimeout, 1);
  size_t length;
  char* text = KerIniFormat(&store, &length);
  EXPECT_EQ(
      std::string(text, length),
      "[PostgreSQL]\nPort=5432\nAddr=127.0.0.1\nUser=postgres\nPassword=9468\nDbName=qovpro\nMaxCon=20\n"
      "ConTimeout=1\n");
  // The formatted text belongs to the caller and is released separately from the store.
  free(text);
  KerIniFree(&store);

  KerIni readOnly;
  KerIniInit(&readOnly);
  const char settings[] = "[PostgreSQL]\r\nPort= 6543\r\nMaxCon=x\r\nConTimeout=-2\r\n";
  // The size leaves out the terminating zero of the array.
  KerIniParse(&readOnly, settings, sizeof settings - 1);
  // Set after the parse, so that only the load runs against a read-only store.
  readOnly.ReadOnly = 1;
  AppDbConfigLoad(&readOnly, &config);
  // The blank before the number is skipped. A value that is present but not numeric gives 0, not
  // the default 20, and a negative timeout is passed on as it stands.
  EXPECT_EQ(config.Port, 6543);
  EXPECT_EQ(config.MaxCon, 0);
  EXPECT_EQ(config.ConTimeout, -2);
  EXPECT_EQ(config.User, "postgres");
  EXPECT_EQ(config.DbName, "qovpro");
  text = KerIniFormat(&readOnly, &length);
  EXPECT_EQ(std::string(text, length).find("User"), std::string::npos);  // nothing stored
  free(text);
  KerIniFree(&readOnly);
}

// The match is exact: lower case or a trailing blank gives 0, as do another section and an empty
// file.
TEST(DbGuardTest, StandbyOnlyForTheExactWords) {
  char pattern[] = "/tmp/qov-guard-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string path = (dir / "QovProDbWarden.ini").string();
  struct Case {
    const char* text;
    int standby;
  } cases[] = {
      {"[Guard]\r\nType=STANDBY_PROMOTED\r\n", 1},
      {"[Guard]\r\nType=STANDBY\r\n", 1},
      {"[Guard]\r\nType=standby\r\n", 0},
      {"[Guard]\r\nType=STANDBY \r\n", 0},
      {"[Guard]\r\nType=PRIMARY\r\n", 0},
      {"[Other]\r\nType=STANDBY\r\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read; truncation removes the previous case.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.text;
    EXPECT_EQ(AppDbStandbyReadFile(path.c_str()), c.standby) << c.text;
  }
  // A missing file counts as not standby rather than as an error.
  EXPECT_EQ(AppDbStandbyReadFile((dir / "missing.ini").c_str()), 0);
  fs::remove_all(dir);
}

TEST(DbGuardTest, GuardIniLiesInTheProgramDataFolder) {
  // The trailing slashes are dropped before the fixed part of the path is joined on.
  setenv("TARV_PROGRAMDATA", "/srv/pd//", 1);
  EXPECT_EQ(AppDbGuardIniPath(), "/srv/pd/TARV/TARV Chorvel Pro/Manager/QovProDbWarden.ini");
  // The environment is shared by the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("TARV_PROGRAMDATA");
}

}  // namespace
