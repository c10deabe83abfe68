/*
 * Maps between error chains, error types and the names that are reported for them. The wrapper
 * functions mark an error with a kind and a text prefix; GetErrorType later looks for those kinds,
 * and for two kinds of the installer package, to classify the error; String turns the type into
 * its reported name. A new kind therefore needs a wrapper, an entry in the rule table and a case
 * in String.
 */
#include "renovo/pkg/cloud/error_type.h"

#include "renovo/pkg/installer/errors.h"

namespace renovo::cloud {

std::string_view String(ErrorType type) {
  switch (type) {
    case ErrorType::NoErrorType:
      return "NoError";
    case ErrorType::NoDiskSpaceErrorType:
      return "NoDiskSpace";
    case ErrorType::FileTooBigErrorType:
      return "FileTooBig";
    case ErrorType::ConnectionErrorType:
      return "ConnectionError";
    case ErrorType::ResponseErrorType:
      return "ResponseError";
    case ErrorType::DownloadFileErrorType:
      return "DownloadFileError";
    case ErrorType::TimeoutErrorType:
      return "Timeout";
    case ErrorType::VerifyHashErrorType:
      return "VerifyHashFailed";
    case ErrorType::OpenInstallerErrorType:
      return "OpenInstallerFailed";
    case ErrorType::ExecuteInstallerErrorType:
      return "ExecuteInstallerError";
    case ErrorType::OtherErrorType:
      return "Other";
    case ErrorType::CommunicationErrorType:
      return "CommunicationError";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

// In this and the following wrappers the prefix repeats the kind's name, and the inner error is
// moved into the new one.
errors::Error FileTooBigError(errors::Error inner) {
  return errors::WrapKind(kFileTooBigError, "FileTooBigError: ", std::move(inner));
}
errors::Error NoDiskSpaceError(errors::Error inner) {
  return errors::WrapKind(kNoDiskSpaceError, "NoDiskSpaceError: ", std::move(inner));
}
errors::Error VerifyHashError(errors::Error inner) {
  return errors::WrapKind(kVerifyHashError, "VerifyHashError: ", std::move(inner));
}
errors::Error ConnectionError(errors::Error inner) {
  return errors::WrapKind(kConnectionError, "ConnectionError: ", std::move(inner));
}
errors::Error ResponseError(errors::Error inner) {
  return errors::WrapKind(kResponseError, "ResponseError: ", std::move(inner));
}
errors::Error DownloadFileError(errors::Error inner) {
  return errors::WrapKind(kDownloadFileError, "DownloadFileError: ", std::move(inner));
}
errors::Error TimeoutError(errors::Error inner) {
  return errors::WrapKind(kTimeoutError, "TimeoutError: ", std::move(inner));
}
errors::Error OpenInstallerError(errors::Error inner) {
  return errors::WrapKind(kOpenInstallerError, "OpenInstallerError: ", std::move(inner));
}

ErrorType GetErrorType(const errors::Error& err) {
  // Success is handled first, so the fallback at the end applies only to real errors.
  if (err.ok()) return ErrorType::NoErrorType;
  struct Rule {
    const errors::Kind& kind;
    ErrorType type;
  };
  // The order of the rows decides when a chain holds several kinds. A TimeoutError around a
  // DownloadFileError gives DownloadFileErrorType, since that row comes first, although the
  // timeout is the outer wrapper. Moving a row changes what is reported for such chains. Timeouts
  // of this package and of the installer share one type.
  static const Rule kOrder[] = {
      {kFileTooBigError, ErrorType::FileTooBigErrorType},
      {kNoDiskSpaceError, ErrorType::NoDiskSpaceErrorType},
      {kVerifyHashError, ErrorType::VerifyHashErrorType},
      {kConnectionError, ErrorType::ConnectionErrorType},
      {kResponseError, ErrorType::ResponseErrorType},
      {kDownloadFileError, ErrorType::DownloadFileErrorType},
      {kTimeoutError, ErrorType::TimeoutErrorType},
      {installer::kTimeoutError, ErrorType::TimeoutErrorType},
      {kOpenInstallerError, ErrorType::OpenInstallerErrorType},
      {installer::kExecuteInstallerError, ErrorType::ExecuteInstallerErrorType},
  };
  for (const Rule& rule : kOrder) {
    if (errors::Is(err, rule.kind)) return rule.type;
  }
  return ErrorType::OtherErrorType;
}

}  // namespace renovo::cloud
