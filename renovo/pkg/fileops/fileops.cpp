/*
 * Deletes a file with repeated attempts, keeping the latest failure as the result.
 */
#include "renovo/pkg/fileops/fileops.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::fileops {

errors::Error RetryRemove(const std::string& path, int attempts, std::chrono::milliseconds pause) {
  errors::Error last;
  for (int i = 0; i < attempts; ++i) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    // Saved at once, as later calls may change errno.
    int code = errno;
    last = errors::Errorf("remove %s: %w", path, errors::FromErrno(code));
    if (code == EACCES || code == EPERM) return last;
    // No pause after the last attempt, since nothing follows it.
    if (i + 1 < attempts) std::this_thread::sleep_for(pause);
  }
  return last;
}

}  // namespace renovo::fileops
