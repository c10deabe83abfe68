// File-system helpers of the launcher's restore: looking for backup archives
// below a folder, checking folders, and unpacking a zip archive into a folder
// without letting any entry write outside it.
#pragma once

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <string>
#include <vector>

namespace keyfold::filesystem {

class FileSystemHelperBase {
 public:
  virtual ~FileSystemHelperBase() = default;
  // True when the path can be examined at all.
  virtual bool Exists(const std::string& path) = 0;
  // The bare names of every file and folder below root (root included) whose
  // name ends with suffix, walking folder by folder in lexical order. Any error
  // met on the walk, a missing root included, ends it.
  virtual util::Result<std::vector<std::string>> GetAllFileNames(const std::string& root,
                                                                 const std::string& suffix) = 0;
  // Whether the folder has no entry; an error when it cannot be opened or read.
  virtual util::Result<bool> IsFolderEmpty(const std::string& path) = 0;
};

class FileSystemHelper : public FileSystemHelperBase {
 public:
  bool Exists(const std::string& path) override;
  util::Result<std::vector<std::string>> GetAllFileNames(const std::string& root,
                                                         const std::string& suffix) override;
  util::Result<bool> IsFolderEmpty(const std::string& path) override;
};

// Unpacks the zip archive into destination, which is emptied first. Entries
// whose path is absolute, has ".." parts or is a symbolic link are refused
// and fail the extraction; so does an entry whose content fails its checksum.
util::Status Unzip(const std::string& archivePath, const std::string& destination,
                   const logging::Logger& log);

// Creates a new private (0700) folder in parent whose name starts with prefix.
util::Result<std::string> MakeTempFolder(const std::string& parent, const std::string& prefix);

}  // namespace keyfold::filesystem
