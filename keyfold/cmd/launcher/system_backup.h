// The video-management server's backup archives, named
// "<type>_<yyyy-mm-dd>_<hh-mm-ss.mmm>.zip" in local time, and the search for
// the newest one of a type.
#pragma once

#include "keyfold/internal/filesystem/filesystem.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <string>

namespace keyfold::launcher {

enum class BackupType { System = 0, User = 1, PreUpgrade = 2, Any = 3 };
std::string BackupTypeName(BackupType type);

// The moment an archive name stands for, read in local time with the given
// offset from UTC (seconds east).
util::Result<std::chrono::system_clock::time_point> ExtractDateTimeFromFile(const std::string& name,
                                                                            const std::string& extension,
                                                                            long utcOffsetSeconds);

// The local time zone's offset from UTC now, in seconds east.
long CurrentUtcOffset();

class VqsSystemBackupFileHelper {
 public:
  explicit VqsSystemBackupFileHelper(filesystem::FileSystemHelperBase& fs) : fs_(fs) {}
  // The name of the newest archive of the type below folder. A name of the
  // type whose time cannot be read ends the search with that error; of two
  // equal times the first listed wins.
  util::Result<std::string> FindLastVqsBackup(const std::string& folder, BackupType type,
                                              const logging::Logger& log);

 private:
  filesystem::FileSystemHelperBase& fs_;
};

}  // namespace keyfold::launcher
