// Error kinds of the update agent.
//
// `ErrorType` classifies why a download, a check or an install failed; its name reaches an
// application's `LastError` value ("Download:%s", "Verify:%s", "Install:%s") and telemetry.
// The wrappers below mark an error with its kind; their text is their prefix followed by the
// wrapped error's text, and the kind survives any further wrapping with context.
//
// Uses: renovo/pkg/errors and the installer runner's wrappers (renovo/pkg/installer/errors.h).
#pragma once

#include <string_view>

#include "renovo/pkg/errors/errors.h"

namespace renovo::cloud {

enum class ErrorType : int {
  NoErrorType = 0,
  NoDiskSpaceErrorType = 1,
  FileTooBigErrorType = 2,
  ConnectionErrorType = 3,
  ResponseErrorType = 4,
  DownloadFileErrorType = 5,
  TimeoutErrorType = 6,
  VerifyHashErrorType = 7,
  OpenInstallerErrorType = 8,
  ExecuteInstallerErrorType = 9,
  OtherErrorType = 10,
  CommunicationErrorType = 11,
};

// "NoError", "NoDiskSpace", "FileTooBig", "ConnectionError", "ResponseError",
// "DownloadFileError", "Timeout", "VerifyHashFailed", "OpenInstallerFailed",
// "ExecuteInstallerError", "Other", "CommunicationError".
std::string_view String(ErrorType type);

// Kinds of the wrappers of this package.
inline constexpr errors::Kind kFileTooBigError{"FileTooBigError"};
inline constexpr errors::Kind kNoDiskSpaceError{"NoDiskSpaceError"};
inline constexpr errors::Kind kVerifyHashError{"VerifyHashError"};
inline constexpr errors::Kind kConnectionError{"ConnectionError"};
inline constexpr errors::Kind kResponseError{"ResponseError"};
inline constexpr errors::Kind kDownloadFileError{"DownloadFileError"};
inline constexpr errors::Kind kTimeoutError{"TimeoutError"};
inline constexpr errors::Kind kOpenInstallerError{"OpenInstallerError"};

// "FileTooBigError: %s" and so on around the inner error.
errors::Error FileTooBigError(errors::Error inner);
errors::Error NoDiskSpaceError(errors::Error inner);
errors::Error VerifyHashError(errors::Error inner);
errors::Error ConnectionError(errors::Error inner);
errors::Error ResponseError(errors::Error inner);
errors::Error DownloadFileError(errors::Error inner);
errors::Error TimeoutError(errors::Error inner);
errors::Error OpenInstallerError(errors::Error inner);

// The kind of an error: the first wrapper found in the error's chain, searched in a fixed
// order of wrappers (not by depth); NoErrorType for no error, OtherErrorType when no wrapper
// is found. Never CommunicationErrorType.
ErrorType GetErrorType(const errors::Error& err);

}  // namespace renovo::cloud
