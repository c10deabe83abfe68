// "TARV Keyfold.launcher": started by the service wrapper in place of the
// identity provider. It takes no arguments; everything comes from the
// environment (IDP_OIDC_DATA_DIR, the feature switches, IS_STANDALONE,
// BACKUP_ARCHIVES_PATH, TMPDIR).
#include "keyfold/cmd/launcher/launcher.h"
#include "keyfold/cmd/launcher/vqs_services.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// The folder of the running executable, where the child programs are installed.
std::string ProgramDir(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path().string();
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "-help") == 0 ||
        std::strcmp(argv[i], "--help") == 0) {
      std::fputs(
          "Usage: TARV Keyfold.launcher\n"
          "Checks the identity provider's database (restoring it from the newest system backup when it is\n"
          "damaged), then runs \"TARV Keyfold.main\" from the launcher's folder and ends with its exit "
          "code.\n"
          "Environment: IDP_OIDC_DATA_DIR, USE_VQS_PROXY, USE_TELEMETRY, USE_AUDIT_LOGS, USE_ALARM_LOGS,\n"
          "IS_STANDALONE, BACKUP_ARCHIVES_PATH, TMPDIR, KEYFOLD_TELEMETRY_ENDPOINT, "
          "KEYFOLD_TELEMETRY_KEY_TEST,\n"
          "KEYFOLD_TELEMETRY_KEY_DEVELOPMENT, KEYFOLD_TELEMETRY_KEY_PRODUCTION.\n",
          stderr);
      return 0;
    }
  }
  // Blocks the stop signals before any other thread exists.
  keyfold::launcher::InterruptForwarder interrupts;

  keyfold::launcher::LauncherOptions options;
  const char* dataDir = std::getenv("IDP_OIDC_DATA_DIR");
  options.dataDir = dataDir != nullptr ? dataDir : "";
  options.programDir = ProgramDir(argv[0]);
  options.tempDir = TempDir();

  // An unset data directory means the working directory, for the log file too.
  auto created = keyfold::logging::New("production", options.dataDir.empty() ? "." : options.dataDir,
                                       keyfold::launcher::kRole, true);
  keyfold::logging::Logger log = created.ok() ? created.value() : keyfold::logging::Logger();

  keyfold::launcher::DefaultVqsServices vqs;
  int code = keyfold::launcher::Launcher(options, log, vqs, interrupts).Run();
  return code;
}
