// "TARV Keyfold.database-validator": tells the launcher whether the identity
// provider's embedded database can be opened. The exit code is the verdict:
//   0  no database folder, or the database opened and closed cleanly
//   1  the database folder exists but could not be examined
//   2  the database could not be opened
//   3  the database is held open by a running program, so it is not judged
// For 1 and 2 standard error ends with "error: <reason>".
#include "keyfold/cmd/backup-tool/flags.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/logging/logging.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace keyfold::validator_program {

constexpr int kSound = 0;
constexpr int kNotExaminable = 1;
constexpr int kNotOpenable = 2;
constexpr int kInUse = 3;

int Fail(const logging::Logger& log, int code, const std::string& reason) {
  log.Warn(fmt::format("Error while trying to open the database: {}", reason));
  std::fprintf(stderr, "error: %s", reason.c_str());
  return code;
}

int Run(int argc, char** argv) {
  std::string dataDir;
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "TARV Keyfold.database-validator");
  flagSet.String(&dataDir, "datapath", "", "path to server data directory");
  if (auto outcome = flagSet.Parse(argc, argv); outcome != flags::FlagSet::Outcome::Parsed)
    return flags::ExitCodeOf(outcome);

  const std::string dbPath = storage::GetDbPath(dataDir);
  // Without a data directory the log goes below the working folder, as the database does.
  auto created =
      logging::New("production", dataDir.empty() ? "." : dataDir, "TARV Keyfold.data-validator", false);
  logging::Logger log = created.ok() ? created.value() : logging::Logger();

  log.Info("Database validation started");
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.Info("There was no existing database found");
      return kSound;
    }
    return Fail(log, kNotExaminable, fmt::format("stat {}: {}", dbPath, std::strerror(errno)));
  }
  // A store held by a running identity provider is alive, not damaged: never let it be thrown away.
  if (storage::IsDatabaseLocked(dbPath)) {
    log.Warn(fmt::format("The database in '{}' is in use by another program; it was not checked", dbPath));
    return kInUse;
  }
  auto db = storage::OpenEmbeddedDatabaseAt(dbPath, std::chrono::hours(24), log);
  if (!db.ok()) return Fail(log, kNotOpenable, db.error().Text());
  log.Info("Database validation finished");
  if (auto closed = db.value()->Close(); !closed.ok()) return Fail(log, kNotOpenable, closed.error().Text());
  return kSound;
}

}  // namespace keyfold::validator_program

int main(int argc, char** argv) {
  return keyfold::validator_program::Run(argc, argv);
}
