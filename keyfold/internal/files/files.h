// Reading text files from their end: the launcher's crash report carries the
// last lines of the identity provider's log file, which may be large.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <cstddef>
#include <string>
#include <vector>

namespace keyfold::files {

// The last `count` non-empty lines of the file, trimmed of white space at both
// ends, oldest first. The file is read backwards in blocks of blockSize bytes;
// a line longer than a block is still read whole.
util::Result<std::vector<std::string>> ReadLinesInReverse(const std::string& path, std::size_t count,
                                                          std::size_t blockSize);

}  // namespace keyfold::files
