// The update-agent link on the test cluster: the agent's registry values (written to a registry
// store of the test's own) reach AUTO_UPDATES; a check asked for in the table goes through a
// database-guard double on loopback; the guard's failures give their texts; the schedule.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "zrlib/db/db/tests/PgFixture.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/core/install/KerSha1.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/ctrl/winupd/WinUpd.h"

extern char** environ;

namespace fs = std::filesystem;
namespace reg = tarv::platform::registry;
namespace svc = tarv::platform::service;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, WinUpdDbModuleDesc());
}

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t k1970 = 11644473600LL * kSecond;

int64_t Stamp(int year, int month, int day, int hour) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return int64_t(timegm(&tm)) * kSecond + k1970;
}

TEST(WinUpdRules, VersionsCompareByComponentAndMonthlyChecksCapTheDay) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {{"5.0.51", "5.0.52", -1}, {"5.0.51", "5.1", -1}, {"5.0", "5", 1},    {"", "", 0},
               {"1.2.3", "1.2", 1},      {"10", "9", 1},         {"1.2", "1.2", 0}};
  for (const Case& c : cases) {
    int r = WinUpdVersionCompare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(WinUpdNextCheck(Stamp(2027, 1, 31, 10), AUTO_UPDATE_E_PERIOD_MONTHLY), Stamp(2027, 2, 28, 10));
  EXPECT_EQ(WinUpdNextCheck(Stamp(2026, 12, 15, 10), AUTO_UPDATE_E_PERIOD_MONTHLY), Stamp(2027, 1, 15, 10));
  EXPECT_EQ(WinUpdNextCheck(Stamp(2027, 3, 1, 0), AUTO_UPDATE_E_PERIOD_WEEKLY), Stamp(2027, 3, 8, 0));
  EXPECT_EQ(WinUpdNextCheck(Stamp(2027, 3, 1, 0), AUTO_UPDATE_E_PERIOD_NEVER), WINUPD_TIME_UNSET);
  EXPECT_EQ(WinUpdNextCheck(WINUPD_TIME_UNSET, AUTO_UPDATE_E_PERIOD_DAILY), WINUPD_TIME_UNSET);
}

void RegisterProviderState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A database-guard double: accepts connections, and runs `script` on each.
struct Guard {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> got;  // lines received, all connections
  std::function<void(int fd, Guard*)> script;

  void Start(std::function<void(int, Guard*)> s) {
    script = std::move(s);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        script(fd, this);
        close(fd);
      }
    });
  }
  void Stop() {
    if (listener < 0) return;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    listener = -1;
    if (thread.joinable()) thread.join();
  }
  ~Guard() { Stop(); }
  // The next line the client sends (ended by "\n\r"), "" when the peer closed or 10 s passed.
  std::string ReadLine(int fd) {
    std::string line;
    char ch;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(fd, &ch, 1) != 1) return "";
      if (ch == '\n') {
        if (read(fd, &ch, 1) != 1 || ch != '\r') return "";
        std::lock_guard g(mu);
        got.push_back(line);
        return line;
      }
      line += ch;
    }
  }
  // A client that already went away is no failure of the guard: no SIGPIPE, the text is dropped.
  static void Say(int fd, const std::string& text) { (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return got;
  }
};

std::string Sha1Hex(const std::string& text) {
  KerSha1 sha;
  KerSha1Init(&sha);
  KerSha1Update(&sha, text.data(), text.size());
  uint8_t d[20];
  KerSha1Final(&sha, d);
  char hex[41];
  KerHexLower20(d, hex);
  return hex;
}

class WinUpdTest : public DbItfTest {
 protected:
  fs::path dir_;
  std::unique_ptr<RawConn> db_;
  svc::FakeServiceManager services_;
  WinUpdSettings settings_ = WinUpdDefaultSettings();
  RmInitBlock rmInit_{};
  char rmName_[64];

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    char pattern[] = "/tmp/zrwinupd-XXXXXX";
    dir_ = mkdtemp(pattern);
    settings_.RegistryRoot = (dir_ / "registry").string();
    settings_.GuardIniPath = (dir_ / "QovProDbWarden.ini").string();
    settings_.Services = &services_;
    svc::ServiceConfig agent;
    agent.name = "TARV Renovo Agent 1.4.3";
    agent.command = {"/bin/true"};
    ASSERT_TRUE(services_.install(agent));
    services_.set_state(agent.name, svc::State::running);
    WinUpdConfigure(settings_);
  }
  void TearDown() override {
    DbItfTest::TearDown();
    WinUpdConfigure(WinUpdDefaultSettings());
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  reg::Registry Store() { return reg::Registry::open(settings_.RegistryRoot).value(); }
  std::string DeployKey() {
    return "HKLM\\" + settings_.AgentBaseKey + "\\Deployments\\" + settings_.InstallationId;
  }
  std::string ConfigKey() { return DeployKey() + "\\UpdateConfiguration"; }
  void SetAgent(const std::string& key, const std::string& name, const std::string& value) {
    reg::Registry r = Store();
    ASSERT_TRUE(r.create_key(key));
    ASSERT_TRUE(r.set_value(key, name, reg::Value::sz(value)));
  }
  void AgentInstalled(const std::string& version) {
    SetAgent(DeployKey(), "Version", version);
    SetAgent(ConfigKey(), "CheckNow", "no");
  }
  void GuardIni(const std::string& text) { std::ofstream(settings_.GuardIniPath) << text; }

  // The kernel with the DBItf thread and the module's table, then the resource manager, "Dns",
  // "Sock" and the WINUPD thread.
  KER_T_HANDLE winupd_ = 0;

  void Start() {
    kernelInitHook_ = RegisterProviderState;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(WinUpdTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetDnsThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    // As in QovPro, the link starts once the socket provider serves: its first check connects.
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }));
    WinUpdThreadDesc(&d);
    winupd_ = KerThreadCreate(&d);
    ASSERT_GT(winupd_, 0);
  }
  // The start may ask for two automatic checks (at READY and for the never-checked row), the second
  // one a little later; they are over when `count` (of guard exchanges or lines) has not moved for a
  // second and the row holds the automatic check.
  bool StartChecksOver(const std::function<size_t()>& count, size_t atLeast) {
    size_t seen = 0;
    auto since = std::chrono::steady_clock::now();
    return Eventually([&] {
      size_t now = count();
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      }
      return seen >= atLeast && std::chrono::steady_clock::now() - since > std::chrono::seconds(1) &&
             Value("select LastAutoCheck>'1601-01-02' from AUTO_UPDATES") == "t";
    }, 30000);
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  bool Becomes(const std::string& sql, const std::string& want, int ms = 20000) {
    return Eventually([&] { return Value(sql) == want; }, ms);
  }
};

TEST_F(WinUpdTest, TheAgentsRegistryValuesReachTheRow) {
  AgentInstalled("5.0.51");
  SetAgent(ConfigKey(), "DetectedVersion", "5.0.52");
  SetAgent(ConfigKey(), "LastError", "NoError");
  Guard guard;  // agrees to every check, so no check ends with an error text of its own
  guard.Start([](int fd, Guard* g) {
    Guard::Say(fd, "{\"Challenge\":\"c\"}\n");
    g->ReadLine(fd);
    Guard::Say(fd, "{\"Result\":\"OK\"}\n");
    g->ReadLine(fd);
    Guard::Say(fd, "{}\n{\"Result\":\"OK\"}\n");
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);  // the client ends the connection
  });
  GuardIni("[Guard]\r\nGuardPort=" + std::to_string(guard.port) + "\r\n");
  Start();
  ASSERT_TRUE(Becomes("select ActualVersion||' '||Status||' '||NewVersion from AUTO_UPDATES where Id=0",
                      "5.0.51 2 5.0.52"));  // DOWNLOADING what the agent found
  // An agent-wide error shows with the next change under the installation's key.
  SetAgent("HKLM\\" + settings_.AgentBaseKey + "\\Update Agent Common", "BackendError", "disk full");
  SetAgent(ConfigKey(), "DownloadProgress", "5/20");
  EXPECT_TRUE(Becomes("select SizeDownloaded||'/'||SizeWhole||' '||LastError||' '||Status from AUTO_UPDATES",
                      "5/20 disk full 4"))
      << Value("select SizeDownloaded||'/'||SizeWhole||' '||LastError||' '||Status||' '||CheckNow from AUTO_UPDATES");
  // A value without '/' leaves the sizes; the agent's own error wins over the agent-wide one.
  SetAgent(ConfigKey(), "LastError", "no route");
  SetAgent(ConfigKey(), "DownloadProgress", "7");
  EXPECT_TRUE(Becomes("select SizeDownloaded||'/'||SizeWhole||' '||LastError from AUTO_UPDATES", "5/20 no route"))
      << Value("select SizeDownloaded||'/'||SizeWhole||' '||LastError||' '||Status||' '||CheckNow from AUTO_UPDATES");
  SetAgent("HKLM\\" + settings_.AgentBaseKey + "\\Update Agent Common", "BackendError", "NoError");
  SetAgent(ConfigKey(), "LastError", "NoError");
  SetAgent(ConfigKey(), "NewVersion", "5.0.52");
  EXPECT_TRUE(Becomes("select Status||' '||NewVersion||' '||LastError from AUTO_UPDATES", "3 5.0.52 "));
}

TEST_F(WinUpdTest, AnUnreadableInstallationKeyReportsTheRegistryError) {
  Start();
  EXPECT_TRUE(Becomes("select Status||' '||LastError||' '||coalesce(ActualVersion,'null') from AUTO_UPDATES",
                      "4 Cannot read registry null"));
}

TEST_F(WinUpdTest, ACheckAskedForInTheTableGoesThroughTheGuardAndEndsWhenTheAgentSaysNo) {
  AgentInstalled("5.0.51");
  Guard guard;
  const std::string challenge(49, 'c');
  guard.Start([&](int fd, Guard* g) {
    Guard::Say(fd, "{\"Challenge\":\"" + challenge + "\"}\r\n");
    if (g->ReadLine(fd).empty()) return;
    Guard::Say(fd, "\n{\"result\":\"OK\"}\r");
    if (g->ReadLine(fd).empty()) return;
    Guard::Say(fd, "{\"Result\":\"OK\"}\n");
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 2000);  // the client closes
  });
  GuardIni("[Guard]\r\nGuardPort=" + std::to_string(guard.port) + "\r\n");
  Start();
  // The automatic check at start: two lines, the digest over literal and challenge (no password).
  ASSERT_TRUE(Eventually([&] { return guard.Lines().size() >= 2; }, 20000));
  auto lines = guard.Lines();
  auto answer = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(answer["Type"], "Server");
  EXPECT_EQ(answer["Password"], Sha1Hex(settings_.GuardLiteral + challenge));
  EXPECT_NE(lines[1].find("\"Key\":\"SOFTWARE\\\\Tarv Dededidazuvade\\\\TARV Renovo Agent\\\\Deployments\\\\" +
                          settings_.InstallationId + "\\\\UpdateConfiguration\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("\"ValueName\":\"CheckNow\",\"Value\":\"yes\""), std::string::npos) << lines[1];
  // The agent finishes: CheckNow "no" completes the automatic check.
  SetAgent(ConfigKey(), "CheckNow", "yes");
  SetAgent(ConfigKey(), "CheckNow", "no");
  ASSERT_TRUE(StartChecksOver([&] { return guard.Lines().size(); }, 2));
  ASSERT_TRUE(Becomes("select LastAutoCheck>'1601-01-02' and NextCheck>LastAutoCheck from AUTO_UPDATES", "t"));
  // A manual check asked for in the table.
  const size_t before = guard.Lines().size();
  Value("update AUTO_UPDATES set CheckNow=true");
  ASSERT_TRUE(Eventually([&] { return guard.Lines().size() >= before + 2; }, 20000));
  SetAgent(ConfigKey(), "CheckNow", "yes");
  SetAgent(ConfigKey(), "CheckNow", "no");
  EXPECT_TRUE(Becomes("select CheckNow from AUTO_UPDATES", "f"));
  EXPECT_TRUE(Becomes("select LastCheck>LastAutoCheck from AUTO_UPDATES", "t"));
}

TEST_F(WinUpdTest, GuardFailuresGiveTheirTexts) {
  AgentInstalled("5.0.51");
  Guard refusing;  // a listener that is closed again: its port refuses
  refusing.Start([](int, Guard*) {});
  uint16_t closedPort = refusing.port;
  refusing.Stop();
  Guard erring, silent, longChallenge;
  erring.Start([](int fd, Guard* g) {
    Guard::Say(fd, "{\"Challenge\":\"x\"}\n");
    g->ReadLine(fd);
    Guard::Say(fd, "{\"Error\":\"wrong password\"}\n");
    g->ReadLine(fd);
  });
  silent.Start([](int fd, Guard* g) { g->ReadLine(fd); });
  longChallenge.Start([](int fd, Guard* g) {
    Guard::Say(fd, "{\"Challenge\":\"" + std::string(50, 'c') + "\"}\n");
    g->ReadLine(fd);
  });
  struct Case {
    std::string ini;  // "-" : no ini file
    std::string text;
  } cases[] = {
      {"-", "Cannot open DbWarden ini file."},
      {"short", "Cannot read DbWarden ini file."},
      {"[Guard]\r\nGuardPort=-1\r\n", "Port for DbWarden is invalid."},
      {"[Other]\r\n", "Port for DbWarden is invalid."},
      {"[Guard]\r\nGuardPort=" + std::to_string(closedPort) + "\r\n", "Could not connect to DbWarden."},
      {"[Guard]\r\nGuardPort=" + std::to_string(erring.port) + "\r\n", "Client communication error: wrong password"},
      {"[Guard]\r\nGuardPort=" + std::to_string(longChallenge.port) + "\r\n", "Invalid DbWarden communication."},
      {"[Guard]\r\nGuardPort=" + std::to_string(silent.port) + "\r\n", "DbWarden did not answer."},
  };
  Start();
  ASSERT_TRUE(Becomes("select count(*) from AUTO_UPDATES", "1"));
  // A file that reads shorter than its size: sysfs reports 4096 bytes for a few.
  const fs::path shortFile = "/sys/devices/system/cpu/online";
  for (const Case& c : cases) {
    fs::remove(settings_.GuardIniPath);
    if (c.ini == "short") {
      if (!fs::exists(shortFile)) continue;
      fs::create_symlink(shortFile, settings_.GuardIniPath);
    } else if (c.ini != "-") {
      GuardIni(c.ini);
    }
    Value("update AUTO_UPDATES set LastError='', CheckNow=true");
    EXPECT_TRUE(Becomes("select LastError from AUTO_UPDATES", c.text)) << c.text << " / got: "
                                                                        << Value("select LastError from AUTO_UPDATES");
    Value("update AUTO_UPDATES set CheckNow=false");
  }
  EXPECT_TRUE(silent.Lines().empty());
}

// The due time is an instant: under a zone an hour off UTC the alarm still fires at it.
TEST_F(WinUpdTest, TheNextCheckAlarmFiresAtTheStoredInstantInAnotherZone) {
  const char* zone = getenv("TZ");
  std::string saved = zone ? zone : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  AgentInstalled("5.0.51");
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> connections;
  Guard guard;  // notes when each check connects; agrees to it
  guard.Start([&](int fd, Guard* g) {
    {
      std::lock_guard lock(mu);
      connections.push_back(std::chrono::system_clock::now());
    }
    Guard::Say(fd, "{\"Challenge\":\"c\"}\n");
    g->ReadLine(fd);
    Guard::Say(fd, "{\"Result\":\"OK\"}\n");
    g->ReadLine(fd);
    Guard::Say(fd, "{\"Result\":\"OK\"}\n");
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
  });
  GuardIni("[Guard]\r\nGuardPort=" + std::to_string(guard.port) + "\r\n");
  Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !connections.empty();
  }));
  // The checks at start are over once the agent's answer completes them; a later one would announce
  // its own next check and move the alarm.
  SetAgent(ConfigKey(), "CheckNow", "yes");
  SetAgent(ConfigKey(), "CheckNow", "no");
  ASSERT_TRUE(StartChecksOver([&] {
    std::lock_guard lock(mu);
    return connections.size();
  }, 1));
  size_t before;
  {
    std::lock_guard lock(mu);
    before = connections.size();
  }
  auto due = std::chrono::system_clock::now() + std::chrono::seconds(3);
  uint64_t stamp = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count()) * 10 +
                   uint64_t(k1970);
  KerMess* m = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_NEXT_CHECK_IND, 16);
  KerMessAddIe(&m, &stamp, WINUPD_IE_TIME_STAMP, sizeof stamp);
  KerMessSendFrom(m, winupd_, 0);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return connections.size() > before;
  }, 20000));
  {
    std::lock_guard lock(mu);
    if (connections.size() > before) {
      EXPECT_GE(connections[before], due - std::chrono::seconds(1));
    }
  }
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(WinUpdTest, AStoppedAgentServiceIsReportedWithoutAskingTheGuard) {
  AgentInstalled("5.0.51");
  services_.set_state("TARV Renovo Agent 1.4.3", svc::State::stopped);
  Start();
  EXPECT_TRUE(Becomes("select Status||' '||LastError from AUTO_UPDATES", "4 Renovo unavailable."));
}

// A child process started with extra environment values; stopped with `stopSignal` and reaped.
struct Child {
  pid_t pid = -1;
  int stopSignal = SIGTERM;
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
             const fs::path& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!extra.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, stopSignal);
    int status;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real update agent in debug mode against a local signed repository that offers 2.0.0 of the
// application this installation is registered as. The guard double does what the guard does: it
// writes the value it is asked for into the registry store. A check asked for in the table makes
// the agent check, and the version it detects reaches the row.
TEST_F(WinUpdTest, ACheckAskedForInTheTableMakesTheRealAgentCheckAndItsFindingReachesTheRow) {
  const fs::path agentBin = WINUPD_TEST_AGENT;
  if (!fs::exists(agentBin)) GTEST_SKIP() << agentBin << " is not built";
  const fs::path repo = dir_ / "repository";
  Child repository;
  ASSERT_TRUE(repository.Start({"/usr/bin/python3", WINUPD_TEST_REPOSITORY, repo.string(), "1.4.3"}, {},
                               dir_ / "repository.log"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(repo / "repository.env"); }, 60000))
      << ReadAll(dir_ / "repository.log");
  std::map<std::string, std::string> env;
  {
    std::ifstream in(repo / "repository.env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ASSERT_EQ(env.size(), 3u);

  // What an installation registers with the agent: installed as 2.0.0 for now, downloads off.
  const std::string agentKey = "HKLM\\" + settings_.AgentBaseKey;
  SetAgent(agentKey + "\\Update Agent Common", "Interval", "86400");
  SetAgent(agentKey + "\\Update Agent Common", "AgentID", "winupd-test-agent");
  for (auto [name, value] : {std::pair{"GroupName", "demo"}, {"AppId", "DemoApp"}, {"Track", "alpha"},
                             {"Name", "QovPro"}, {"Version", "2.0.0"}})
    SetAgent(DeployKey(), name, value);
  for (auto [name, value] : {std::pair{"DownloadNow", "never"}, {"UpdateNow", "never"}, {"CheckNow", "no"}})
    SetAgent(ConfigKey(), name, value);
  const std::string self = agentKey + "\\Deployments\\8c3f5e2a-6d41-4b9e-a7c2-5f0e9d1b3a64";
  for (auto [name, value] :
       {std::pair{"GroupName", "renovo"}, {"AppId", "UpdateAgent"}, {"Track", "alpha"}, {"Env", "prod"},
        {"Name", "TARV Renovo Agent"}, {"Version", "1.4.3"}, {"InstallationId", "8c3f5e2a-6d41-4b9e-a7c2-5f0e9d1b3a64"}})
    SetAgent(self, name, value);

  env["TARV_REGISTRY_ROOT"] = settings_.RegistryRoot;
  env["TARV_RENOVO_DATA_DIR"] = (dir_ / "agent-data").string();
  env["TARV_RENOVO_LOG_DIR"] = (dir_ / "agent-log").string();
  env["TARV_RENOVO_TELEMETRY_KEY"] = "";
  env["TARVRENOVOAGENT_LOG_LEVEL"] = "debug";
  const fs::path agentLog = dir_ / "agent-log" / "1.4.3" / "Logs" / "log.txt";
  Child agent;
  agent.stopSignal = SIGINT;  // Ctrl-C ends the debug run
  ASSERT_TRUE(agent.Start({agentBin.string(), "debug"}, env, dir_ / "agent.console"));
  // Its first pass finds the installation up to date.
  ASSERT_TRUE(Eventually([&] { return ReadAll(agentLog).find("Demo App is already up-to-date 2.0.0") != std::string::npos; },
                         60000))
      << ReadAll(agentLog) << ReadAll(dir_ / "agent.console");

  Guard guard;
  guard.Start([this](int fd, Guard* g) {
    Guard::Say(fd, "{\"Challenge\":\"c\"}\n");
    if (g->ReadLine(fd).empty()) return;
    Guard::Say(fd, "{\"Result\":\"OK\"}\n");
    std::string ask = g->ReadLine(fd);
    auto request = nlohmann::json::parse(ask, nullptr, false);
    if (request.is_discarded() || !request.contains("Key")) return;
    reg::Registry r = Store();
    std::string key = "HKLM\\" + request["Key"].get<std::string>();
    bool written = r.create_key(key).ok() &&
                   r.set_value(key, request["ValueName"].get<std::string>(),
                               reg::Value::sz(request["Value"].get<std::string>()))
                       .ok();
    Guard::Say(fd, written ? "{\"Result\":\"OK\"}\n" : "{\"Error\":\"cannot write\"}\n");
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);  // the client ends the connection
  });
  GuardIni("[Guard]\r\nGuardPort=" + std::to_string(guard.port) + "\r\n");
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto checkNowReads = [&](const std::string& want) {
    auto value = Store().get_string(ConfigKey(), "CheckNow");
    return value.ok() && *value == want;
  };
  Start();
  // The automatic check at start goes through the guard to the agent, which checks again: still
  // up to date.
  ASSERT_TRUE(StartChecksOver([&] { return guard.Lines().size(); }, 2));
  ASSERT_TRUE(Eventually([&] {
    return count(ReadAll(agentLog), "Demo App is already up-to-date 2.0.0") >= 2 && checkNowReads("no");
  }, 60000)) << ReadAll(agentLog);
  const size_t lines = guard.Lines().size();
  ASSERT_TRUE(Becomes("select LastAutoCheck>'1601-01-02' and not CheckNow from AUTO_UPDATES", "t"))
      << Value("select Status||' '||LastError from AUTO_UPDATES");
  EXPECT_EQ(Value("select ActualVersion||' '||coalesce(NewVersion,'') from AUTO_UPDATES"), "2.0.0 ");

  // The installation goes back to 1.0.0; nothing is checked until the table asks.
  SetAgent(DeployKey(), "Version", "1.0.0");
  ASSERT_TRUE(Becomes("select ActualVersion from AUTO_UPDATES", "1.0.0"));
  EXPECT_EQ(count(ReadAll(agentLog), "There is a new version"), 0u);
  Value("update AUTO_UPDATES set CheckNow=true");
  EXPECT_TRUE(Becomes("select NewVersion||' '||CheckNow from AUTO_UPDATES", "2.0.0 false", 60000))
      << Value("select Status||' '||LastError||' '||coalesce(NewVersion,'')||' '||CheckNow from AUTO_UPDATES")
      << "\n" << ReadAll(agentLog);
  EXPECT_EQ(guard.Lines().size(), lines + 2);
  EXPECT_TRUE(Becomes("select LastCheck>LastAutoCheck from AUTO_UPDATES", "t"));
  // The agent writes its finding before it logs it.
  EXPECT_TRUE(Eventually([&] {
    return ReadAll(agentLog).find("There is a new version for Demo App, version: 2.0.0, old version: 1.0.0") !=
           std::string::npos;
  }));
}

}  // namespace
