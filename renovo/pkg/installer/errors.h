// Error wrappers of the installer runner: "TimeoutError: %s" when the watchdog ended the
// run, "ExecuteInstallerError: %s" when the installer failed to start or exited non-zero.
#pragma once

#include "renovo/pkg/errors/errors.h"

namespace renovo::installer {

inline constexpr errors::Kind kTimeoutError{"TimeoutError"};
inline constexpr errors::Kind kExecuteInstallerError{"ExecuteInstallerError"};

inline errors::Error TimeoutError(errors::Error inner) {
  return errors::WrapKind(kTimeoutError, "TimeoutError: ", std::move(inner));
}
inline errors::Error ExecuteInstallerError(errors::Error inner) {
  return errors::WrapKind(kExecuteInstallerError, "ExecuteInstallerError: ", std::move(inner));
}

}  // namespace renovo::installer
