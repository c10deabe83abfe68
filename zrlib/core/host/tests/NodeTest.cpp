/*
 * Starts the real host and kernel inside a throwaway folder and checks what a run leaves behind:
 * keys in the ini file, folders on disk and events in a memory sink that stands in for the system
 * log. The fixture sets the host options before each test. A test then brackets its work with
 * Start and Stop, and reads the ini file once the run has ended. Options stay in force between
 * runs, so a second Start in the same test finds the same ini file. The HostServicesTest cases
 * start no kernel and call the time zone, UUID and local time functions directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/host/KerProcess.h"

namespace fs = std::filesystem;
namespace eventlog = tarv::platform::eventlog;

namespace {

// Binary mode keeps the "\r\n" line ends that the tests search for. A file that cannot be opened
// gives an empty text, so a search in it fails rather than throws.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 36 characters of upper-case hexadecimal digits in groups of 8-4-4-4-12.
bool UpperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At a dash position only '-' passes; elsewhere only 0-9 and A-F do. Lower-case digits are
    // refused because KerUuidFormat writes upper case.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Passed as the InitHook, so the node module is registered while the kernel starts. The index
// handed back is not needed here.
void RegisterNode() {
  KerModuleDesc d;
  KerNodeModuleDesc(&d);
  int32_t index = -1;
  KerModuleRegister(&d, &index);
}

// A run of the host in a folder of its own: the program is not installed and lies
// outside any build tree, so its ini file is <folder>/QovPro.ini.
class HostRunTest : public ::testing::Test {
 protected:
  // The working directory moves into the folder before any start. The program file is an empty
  // placeholder: just its path matters, as ProgramPath replaces the path of the test binary.
  void SetUp() override {
    char pattern[] = "/tmp/zrhost-run-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "QovPro") << "";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    sink_ = std::make_shared<eventlog::MemorySink>();
    KerProcessOptions options;
    options.ProgramPath = (dir_ / "bin" / "QovPro").string();
    options.RegistryRoot = (dir_ / "registry").string();
    options.EventSink = sink_;
    KerProcessSetOptions(options);
  }
  // Default options replace the fixture's, so that the next test inherits neither this folder nor
  // this sink.
  void TearDown() override {
    KerProcessSetOptions({});
    fs::remove_all(dir_);
  }

  void Start() {
    KerStartParams params;
    KerStartParamsInit(&params);
    params.SchedulerThreads = 2;
    params.InitHook = RegisterNode;
    ASSERT_NE(KerProcessStart(&params), nullptr);
  }
  // KerProcessStop returns 0 while the kernel is still in its initial state, so the request is
  // repeated until it is accepted. Cleanup must come after an accepted stop, and it frees the host
  // context.
  void Stop() {
    while (!KerProcessStop()) {
    }
    ASSERT_EQ(KerProcessCleanup(), 1);
  }
  std::string Ini() { return Slurp(dir_ / "QovPro.ini"); }
  // Call this between Start and Stop, while the node module is running. The buffer holds 36
  // characters and the terminator.
  std::string NodeText() {
    char text[37];
    KerUuidFormat(KerNodeUuid(), text);
    return text;
  }

  fs::path dir_;
  // Shared with the host options, so the events can still be read after the host has been cleaned
  // up.
  std::shared_ptr<eventlog::MemorySink> sink_;
};

TEST_F(HostRunTest, NodeIdentityIsKeptAcrossRuns) {
  Start();
  const std::string first = NodeText();
  Stop();
  EXPECT_TRUE(UpperUuid(first)) << first;
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters come before it),
  // where a UUID carries its version.
  EXPECT_EQ(first[14], '4') << first;  // a random UUID
  EXPECT_NE(Ini().find("[KerNode]\r\nUuid=" + first + "\r\n"), std::string::npos) << Ini();

  Start();
  EXPECT_EQ(NodeText(), first);
  Stop();
}

// A well-formed identity is used and its text in the file stays untouched, even in lower case. A
// malformed one is replaced by a new identity, which is written back to the ini file.
TEST_F(HostRunTest, StoredNodeIdentityIsTakenOnlyWhenWellFormed) {
  struct Case {
    const char* stored;
    bool kept;
  } cases[] = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},   // lower case: taken as it is
      {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D", false},   // 35 characters
      {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2DG", false},  // a letter outside A-F
      {"0A1B2C3D+4E5F-4A6B-8C7D-8E9FA0B1C2D3", false},  // wrong separator
  };
  for (const Case& c : cases) {
    // Truncating discards the identity that the previous case left, so each case starts with just
    // its own stored text.
    std::ofstream(dir_ / "QovPro.ini", std::ios::trunc) << "[KerNode]\r\nUuid=" << c.stored << "\r\n";
    Start();
    std::string node = NodeText();
    Stop();
    std::string upper = c.stored;
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    if (c.kept) {
      EXPECT_EQ(node, upper);
      EXPECT_NE(Ini().find(std::string("Uuid=") + c.stored + "\r\n"), std::string::npos)
          << "rewritten: " << Ini();
    } else {
      EXPECT_NE(node, upper) << c.stored;
      EXPECT_NE(Ini().find("Uuid=" + node + "\r\n"), std::string::npos) << Ini();
    }
  }
}

TEST_F(HostRunTest, ProcessPathsAndIniAccessors) {
  std::ofstream(dir_ / "QovPro.ini")
      << "[Process]\r\nWebHtmlDir=/srv/qov/web/html\r\n[T]\r\nDigits=12abc\r\n";
  Start();
  char buffer[1024];

  // A prefix kind without a key: the default is stored and the prefix's folder created.
  size_t n = KerProcessPath(2, buffer, sizeof buffer, 1);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(buffer), n);
  // The null default makes this a pure check: a non-null result must come from the key that
  // KerProcessPath stored. The text returned belongs to the caller, who frees it.
  char* stored = KerIniGetStr("Process", "TraceFilePrefix", nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, buffer);
  free(stored);
  EXPECT_TRUE(fs::is_directory(fs::path(buffer).parent_path())) << buffer;

  // The security folder is its owner's alone, also when an earlier start left it open.
  ASSERT_GT(KerProcessPath(KER_PROCESS_ZRLIB_FOLDER_SEC_DATA, buffer, sizeof buffer, 1), 0u);
  // Opens the existing folder to others on purpose. The second call has to bring it back to 0700,
  // which shows that the mode is set on a folder already there and not just at creation.
  chmod(buffer, 0755);
  KerProcessPath(KER_PROCESS_ZRLIB_FOLDER_SEC_DATA, buffer, sizeof buffer, 1);
  EXPECT_EQ(fs::status(buffer).permissions() & fs::perms::all, fs::perms::owner_all) << buffer;

  // A configured path is cut to the buffer.
  char small[8];
  // The size counts the terminator: 8 bytes leave room for 7 characters of "/srv/qov/web/html",
  // and the result is the length written, not the full length.
  EXPECT_EQ(KerProcessPath(6, small, sizeof small, 0), 7u);
  EXPECT_STREQ(small, "/srv/qo");

  // An unknown kind: empty buffer, 0 and an error report.
  EXPECT_EQ(KerProcessPath(16, buffer, sizeof buffer, 1), 0u);
  EXPECT_STREQ(buffer, "");
  bool reported = false;
  for (const auto& e : sink_->events())
    reported |= e.id == KER_EVENT_ID_ERROR && e.text == "KerProcess: Path[16] unknown descriptor";
  EXPECT_TRUE(reported);

  EXPECT_EQ(KerIniGetInt("T", "Missing", 5), 5);
  // Reading stops at the first character that is not a digit, so "12abc" gives 12 and the default
  // 7 is not used.
  EXPECT_EQ(KerIniGetInt("T", "Digits", 7), 12);
  // The key exists now because the read two lines earlier stored its default, 5, in the section.
  EXPECT_EQ(KerIniHasKey("T", "Missing"), 1);
  KerIniSetInt("T", "Set", -3);
  KerIniDeleteKey("T", "Digits");
  EXPECT_EQ(KerIniHasKey("T", "Digits"), 0);
  Stop();

  const std::string ini = Ini();
  // Missing follows the section header directly since the deleted Digits line before it is gone,
  // and new keys were appended in the order of the calls.
  EXPECT_NE(ini.find("[T]\r\nMissing=5\r\nSet=-3\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Digits"), std::string::npos) << ini;
  EXPECT_NE(ini.find("TraceFilePrefix="), std::string::npos) << ini;
}

// The kind chooses severity and event id: 1 is a warning, 2 information, and 7 stands for any
// other value, which is an error. The events lose the line end that the texts were given.
TEST_F(HostRunTest, LogTextReachesTheEventLogWithItsEventId) {
  Start();
  KerLogText(1, "KerProcess: warned\n", KER_LOG_EVERYWHERE_KEEP);
  KerLogText(2, "KerProcess: told\n", KER_LOG_EVENT_ONLY);
  // This mode frees the text, so it must get heap memory; a string literal here would be passed to
  // free.
  KerLogText(7, strdup("KerProcess: failed\n"), KER_LOG_EVERYWHERE_FREE);
  Stop();
  std::vector<eventlog::Event> events = sink_->events();
  // The exact count also requires that an ordinary start and stop report nothing to the event log
  // themselves.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (eventlog::Event{"QovPro", eventlog::Severity::warning, 0xA0000001u, "KerProcess: warned"}));
  EXPECT_EQ(events[1],
            (eventlog::Event{"QovPro", eventlog::Severity::info, 0x60000001u, "KerProcess: told"}));
  EXPECT_EQ(events[2],
            (eventlog::Event{"QovPro", eventlog::Severity::error, 0xE0000001u, "KerProcess: failed"}));
}

// The third argument is not a KerLogMode, so these calls take the printf-style overload. Its kinds
// differ from those of the other overload: here 1 is reported as an error and 0 as a warning.
TEST_F(HostRunTest, KernelReportsReachTheEventLog) {
  Start();
  KerLogText(1, "Kernel: unable to start %s\n", "something");
  KerLogText(0, "Kernel: priority %d left as created\n", 5);
  Stop();
  std::vector<eventlog::Event> events = sink_->events();
  const eventlog::Event error{"QovPro", eventlog::Severity::error, 0xE0000001u,
                              "Kernel: unable to start something"};
  const eventlog::Event notice{"QovPro", eventlog::Severity::warning, 0xA0000001u,
                               "Kernel: priority 5 left as created"};
  EXPECT_EQ(std::count(events.begin(), events.end(), error), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), notice), 1);
}

// The zone file comes first, then the target of the link, then "Etc/UTC". A file whose content is
// no zone name counts as unreadable, so the "bad" case with no link ends at the fallback.
TEST(HostServicesTest, TimeZoneName) {
  char pattern[] = "/tmp/zrhost-tz-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::ofstream(dir / "timezone") << "Europe/Berlin\n";
  std::ofstream(dir / "bad") << "../../etc/passwd\n";
  fs::create_symlink("/usr/share/zoneinfo/America/Sao_Paulo", dir / "localtime");
  char buffer[64];
  struct Case {
    const char* file;
    const char* link;
    const char* name;
  } cases[] = {
      {"timezone", "localtime", "Europe/Berlin"},
      {"missing", "localtime", "America/Sao_Paulo"},
      {"bad", "missing", "Etc/UTC"},
      {"missing", "missing", "Etc/UTC"},
  };
  for (const Case& c : cases) {
    size_t n = KerTimeZoneNameFrom((dir / c.file).c_str(), (dir / c.link).c_str(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.name) << c.file;
    EXPECT_EQ(n, strlen(c.name));
  }
  char tiny[4];
  // Null for both places leads to the fallback too, and "Etc/UTC" is cut to 3 characters plus the
  // terminator.
  EXPECT_EQ(KerTimeZoneNameFrom(nullptr, nullptr, tiny, sizeof tiny), 3u);
  EXPECT_STREQ(tiny, "Etc");
  fs::remove_all(dir);
}

TEST(HostServicesTest, UuidTextIsTheUsualUpperCaseForm) {
  KER_T_UUID a, b;
  ASSERT_EQ(KerUuidParse("00112233-4455-6677-8899-aabbccddeeff", -1, &a), 1);
  char text[37];
  KerUuidFormat(&a, text);
  EXPECT_STREQ(text, "00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_EQ(KerUuidCreate(&a), 1);
  KerUuidFormat(&a, text);
  ASSERT_EQ(KerUuidParse(text, -1, &b), 1);
  // Formatting and parsing back must restore every byte of a freshly created UUID, not just the
  // fixed sample above.
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

}  // namespace

namespace {

// Used as a StartHook, which must return before KerProcessStart can. The request therefore comes
// from a detached thread, 50 ms later, to give the console loop time to begin waiting.
void RequestStopSoon(void*) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KerProcessRequestStop();
  }).detach();
}

// 1 when the calling thread has an alternate signal stack, else 2.
int AltStackState() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) ? 1 : 2;
}

TEST_F(HostRunTest, KernelThreadsHaveAnAlternateSignalStack) {
  Start();
  // A pooled thread runs on a scheduler thread, a body thread on an operating-system thread of its own.
  for (uint8_t kind : {uint8_t(KerThreadKind_POOLED), uint8_t(KerThreadKind_THREAD_BODY)}) {
    // Static, so the lambdas can reach it without a capture and still convert to plain function
    // pointers. It is reset for each kind.
    static std::atomic<int> state;
    state.store(0);
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = kind;
    d.Name = "AltStackProbe";
    if (kind == KerThreadKind_POOLED) {
      d.Create = [](void*, void*) { state.store(AltStackState()); };
    } else {
      d.Body = [](void*, void*) {
        state.store(AltStackState());
        return 0;
      };
    }
    KER_T_HANDLE h = KerThreadCreate(&d);
    ASSERT_NE(h, 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded polling: a probe that never runs leaves the state at 0 and fails the check after 10
    // seconds instead of hanging.
    while (state.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.load(), 1) << "kind " << int(kind);
    KerHandleClose(h);
  }
  Stop();
}

// Global because the stop-request callback is a plain function pointer without an argument to
// carry a counter.
std::atomic<int> g_callbackCalls{0};

TEST_F(HostRunTest, ConsoleRunEndsWhenTheKernelAsksTheProcessToStop) {
  int console[2];
  // The write end stays open and unused during the run, so the console sees neither input nor end
  // of file, and the stop request has to end the loop.
  ASSERT_EQ(pipe(console), 0);  // a console nobody types on and that never ends
  KerProcessOptions options;
  options.ProgramPath = (dir_ / "bin" / "QovPro").string();
  options.RegistryRoot = (dir_ / "registry").string();
  options.EventSink = sink_;
  options.ConsoleInputFd = console[0];
  KerProcessSetOptions(options);
  KerProcessSetStopRequestCallback([] { ++g_callbackCalls; });

  KerStartParams params;
  KerStartParamsInit(&params);
  params.SchedulerThreads = 2;
  params.StartHook = RequestStopSoon;
  const auto start = std::chrono::steady_clock::now();
  KerProcessConsole(&params);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(g_callbackCalls, 1);
  EXPECT_EQ(KerProcessGet(), nullptr);  // cleaned up
  // The callback is process-wide and is not part of the options that TearDown resets, so it is
  // cleared here.
  KerProcessSetStopRequestCallback(nullptr);
  close(console[0]);
  close(console[1]);
}

}  // namespace

namespace {

// The result kind is 2 in standard time and 3 in daylight time, so the test holds on any date. The
// offset is UTC minus local: the second zone gives -60 in winter and -60 - 60 = -120 in summer,
// the third 300 and 240.
TEST(HostServicesTest, LocalTimeOffsetFollowsTheZoneRules) {
  struct Case {
    const char* tz;
    int standard;  // minutes UTC minus local in standard time
  } cases[] = {{"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", -60}, {"EST5EDT,M3.2.0,M11.1.0", 300}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    // An impossible offset, so a call that writes nothing is noticed.
    int32_t minutes = 12345;
    int kind = KerLocalTimeOffset(&minutes);
    ASSERT_TRUE(kind == 2 || kind == 3) << c.tz;
    EXPECT_EQ(minutes, kind == 2 ? c.standard : c.standard - 60) << c.tz;
    EXPECT_EQ(KerLocalTimeOffset(nullptr), kind);
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace

namespace {

TEST_F(HostRunTest, OptionalLibraryEntryIsResolvedOnce) {
  Start();
  void* entry = reinterpret_cast<void*>(1);
  std::atomic<int> once{0};
  KerDllEntryOnce(&entry, &once, "libc.so.6", "getpid");
  EXPECT_NE(entry, nullptr);

  // Starts non-null, so the null seen later must have been stored by the failed lookup. The second
  // pass finds the once flag set and must not warn again.
  void* missing = reinterpret_cast<void*>(1);
  std::atomic<int> missingOnce{0};
  for (int i = 0; i < 2; ++i) KerDllEntryOnce(&missing, &missingOnce, "libc.so.6", "NoSuchEntry");
  EXPECT_EQ(missing, nullptr);
  Stop();
  int warnings = 0;
  for (const auto& e : sink_->events())
    warnings += e.id == KER_EVENT_ID_WARNING && e.text == "Dll 'libc.so.6' entry 'NoSuchEntry' not found";
  EXPECT_EQ(warnings, 1);
}

}  // namespace
