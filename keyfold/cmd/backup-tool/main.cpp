// "TARV Keyfold.backuptool": backs up or restores the identity provider's
// data. Commands: "file" backs up straight from the database files (the
// identity provider must not hold them), "api" asks the running identity
// provider for a backup over its mutual-TLS port, "restore" loads a backup
// folder into the database and puts the configuration files back. For the
// two backup commands standard output carries the new backup folder's path
// and nothing else; logging goes to standard error and the log file.
//
// Exit codes: 0 success, 1 configuration, logger or command failure, 2 flag errors.
#include "keyfold/cmd/backup-tool/flags.h"
#include "keyfold/internal/storage/archiver.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/outbound.h"
#include "keyfold/pkg/util/result.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keyfold::backuptool {

namespace fs = std::filesystem;

constexpr const char* kRole = "TARV Keyfold.backuptool";
constexpr int kMtlsPortOffset = 33;

struct BackupToolConfig {
  std::string BackupPath;
  int PortBase = 0;
  std::string DataDirectory;
  std::string InstallDirectory;
  std::string DatabasePath;
  std::string Command;

  std::string Text() const {
    return fmt::format(
        "{{BackupPath:{} PortBase:{} DataDirectory:{} InstallDirectory:{} DatabasePath:{} Command:{}}}",
        BackupPath, PortBase, DataDirectory, InstallDirectory, DatabasePath, Command);
  }
};

struct Certificates {
  std::string ClientCertFile;
  std::string ClientKeyFile;
};

// A set variable, even an empty one, wins over the flag.
void FromEnv(const char* name, std::string& target) {
  if (const char* value = std::getenv(name)) target = value;
}

util::Status ApplyEnvironment(BackupToolConfig& cfg) {
  FromEnv("VQS_BACKUP_PATH", cfg.BackupPath);
  FromEnv("VQS_COMPONENT_DATA_PATH", cfg.DataDirectory);
  FromEnv("VQS_COMPONENT_INSTALLATION_PATH_UNVERSIONED", cfg.InstallDirectory);
  FromEnv("DATABASEPATH", cfg.DatabasePath);
  FromEnv("COMMAND", cfg.Command);
  if (const char* base = std::getenv("VQS_PORT_NUMBER_BASE")) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(base, &end, 10);
    if (*base == '\0' || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX)
      return util::Errorf("assigning VQS_PORT_NUMBER_BASE to PortBase: converting '{}' to an integer failed",
                          base);
    cfg.PortBase = static_cast<int>(value);
  }
  return {};
}

util::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of <env name="NAME" value="..."> in the service wrapper's file: up to the last quote on the line.
util::Result<std::string> GetXmlValue(const std::string& name, const std::string& content) {
  RE2 pattern("<env name=\"" + RE2::QuoteMeta(name) + "\" value=\"(.*)\"");
  std::string value;
  if (!RE2::PartialMatch(content, pattern, &value)) return util::Error("expected 2 matches, found 0");
  return value;
}

util::Result<Certificates> GetClientCert(const BackupToolConfig& cfg, const logging::Logger& log) {
  std::string path = (fs::path(cfg.InstallDirectory).lexically_normal() / "TARV Keyfold.xml").string();
  log.Info(fmt::format("Looking for cert paths in {}", path));
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  Certificates certs;
  auto key = GetXmlValue("CLIENT_KEY_FILE", *content);
  if (!key.ok()) return key.error();
  certs.ClientKeyFile = *key;
  auto cert = GetXmlValue("CLIENT_CERT_FILE", *content);
  if (!cert.ok()) return cert.error();
  certs.ClientCertFile = *cert;
  return certs;
}

// POST <base>/v1/backup: the backup folder's path on 200, else "status code was <status>".
util::Result<std::string> PostBackupRequest(const std::string& baseUrl, net::HttpClient& client) {
  auto response = client.Do(net::OutgoingRequest{"POST", baseUrl + "/v1/backup", {}, ""});
  if (!response.ok()) return response.error();
  if (response->statusCode != 200) return util::Errorf("status code was {}", response->statusCode);
  return response->body;
}

util::Result<std::string> BackupViaApi(const BackupToolConfig& cfg, const logging::Logger& log) {
  auto certs = GetClientCert(cfg, log);
  if (!certs.ok()) return certs.error();
  net::CurlClientOptions options;
  auto cert = ReadFile(certs->ClientCertFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(certs->ClientKeyFile);
  if (!key.ok()) return key.error();
  options.certPem = *cert;
  options.keyPem = *key;
  // The system's trusted roots; SSL_CERT_FILE names another bundle, as for every OpenSSL program.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    auto roots = ReadFile(bundle);
    if (!roots.ok()) return roots.error();
    options.caPem = *roots;
  }
  // The identity provider answers once the backup folder is complete.
  options.timeout = std::chrono::minutes(10);
  net::CurlClient client(options);
  return PostBackupRequest(fmt::format("https://127.0.0.1:{}", cfg.PortBase + kMtlsPortOffset), client);
}

util::Status Run(const BackupToolConfig& cfg, const logging::Logger& log) {
  const std::string dbFolder = storage::GetDbPath(cfg.DatabasePath);
  if (cfg.Command == "file") {
    log.Info("Backing up via file");
    auto folder = storage::BackupViaFile(dbFolder, cfg.DataDirectory, log);
    if (!folder.ok()) return folder.error();
    std::printf("%s\n", folder->c_str());
    return {};
  }
  if (cfg.Command == "api") {
    log.Info("Backing up via API");
    auto folder = BackupViaApi(cfg, log);
    if (!folder.ok()) return folder.error();
    std::printf("%s\n", folder->c_str());
    return {};
  }
  if (cfg.Command == "restore") {
    log.Info("Restoring backup");
    return storage::RestoreBackup(cfg.BackupPath, dbFolder, cfg.DataDirectory, log);
  }
  return util::Errorf("no valid command line arguments, command was '{}'", cfg.Command);
}

int Main(int argc, char** argv) {
  BackupToolConfig cfg;
  flags::FlagSet flagSet(argc > 0 ? argv[0] : kRole);
  flagSet.String(&cfg.BackupPath, "BackupPath", "", "backup path");
  flagSet.String(&cfg.DataDirectory, "DataPath", "", "data path");
  flagSet.String(&cfg.DatabasePath, "DatabasePath", "", "database path");
  flagSet.String(&cfg.Command, "Command", "", "one of 'file, api, restore'");
  if (auto outcome = flagSet.Parse(argc, argv); outcome != flags::FlagSet::Outcome::Parsed)
    return flags::ExitCodeOf(outcome);
  if (auto st = ApplyEnvironment(cfg); !st) {
    std::fprintf(stderr, "unable to read configuration from environment %s", st.error().Text().c_str());
    return 1;
  }
  if (cfg.DatabasePath.empty()) cfg.DatabasePath = cfg.DataDirectory;

  // Without a data directory the log goes below the working folder.
  auto created =
      logging::New("production", cfg.DataDirectory.empty() ? "." : cfg.DataDirectory, kRole, false);
  if (!created.ok()) {
    std::fputs(created.error().Text().c_str(), stderr);
    return 1;
  }
  const logging::Logger log = *created;
  log.Info(fmt::format("Config is {}", cfg.Text()));
  if (auto st = Run(cfg, log); !st) {
    log.Error(st.error().Text());
    return 1;
  }
  log.Info("Backup tool complete");
  return 0;
}

}  // namespace keyfold::backuptool

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return keyfold::backuptool::Main(argc, argv);
}
