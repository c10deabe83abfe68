// File helpers of the update agent.
//
// Uses: renovo/pkg/errors.
#pragma once

#include <chrono>
#include <string>

#include "renovo/pkg/errors/errors.h"

namespace renovo::fileops {

// Deletes a file, up to `attempts` times `pause` apart. A missing file is success; a
// permission failure is returned at once; other failures are retried and the last one is
// returned. Zero attempts do nothing.
errors::Error RetryRemove(const std::string& path, int attempts, std::chrono::milliseconds pause);

}  // namespace renovo::fileops
