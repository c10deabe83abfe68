/*
 * Checks how an error, possibly wrapped several times, is reduced to one ErrorType and how that
 * kind is spelled. A table passes plain, formatted and doubly marked errors to GetErrorType and
 * hands the result on to String. The second test fixes the prefix that wrappers put before the
 * inner message.
 */
#include <gtest/gtest.h>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/installer/errors.h"

namespace renovo::cloud {
namespace {

using errors::Errorf;
using errors::New;

// VerifyHashError and ConnectionError are nested both ways round and give VerifyHashErrorType
// either time, so the outermost wrapper does not decide. In the same way FileTooBigError wins
// although NoDiskSpaceError encloses it.
TEST(GetErrorTypeTest, ClassifiesThroughWrapping) {
  struct Case {
    errors::Error err;
    ErrorType want;
    std::string_view name;
  } cases[] = {
      {errors::Error(), ErrorType::NoErrorType, "NoError"},
      {New("plain"), ErrorType::OtherErrorType, "Other"},
      {Errorf("download to file: %s, failed: %w", "/d/x.exe", TimeoutError(New("deadline"))),
       ErrorType::TimeoutErrorType, "Timeout"},
      // Wrapper order decides, not depth.
      {VerifyHashError(Errorf("outer: %w", ConnectionError(New("reset")))), ErrorType::VerifyHashErrorType,
       "VerifyHashFailed"},
      {ConnectionError(Errorf("outer: %w", VerifyHashError(New("x")))), ErrorType::VerifyHashErrorType,
       "VerifyHashFailed"},
      {NoDiskSpaceError(FileTooBigError(New("x"))), ErrorType::FileTooBigErrorType, "FileTooBig"},
      {ResponseError(New("404")), ErrorType::ResponseErrorType, "ResponseError"},
      {DownloadFileError(New("disk")), ErrorType::DownloadFileErrorType, "DownloadFileError"},
      {OpenInstallerError(New("open")), ErrorType::OpenInstallerErrorType, "OpenInstallerFailed"},
      {installer::TimeoutError(New("stuck")), ErrorType::TimeoutErrorType, "Timeout"},
      {Errorf("Install:%w", installer::ExecuteInstallerError(New("exit status 3"))),
       ErrorType::ExecuteInstallerErrorType, "ExecuteInstallerError"},
      // %v prints but does not wrap: the kind is lost on purpose.
      {Errorf("flat: %v", ResponseError(New("500"))), ErrorType::OtherErrorType, "Other"},
  };
  // The error text goes into the first failure message because rows such as the two timeouts share
  // an expected kind and name.
  for (const auto& c : cases) {
    EXPECT_EQ(GetErrorType(c.err), c.want) << c.err.Text();
    EXPECT_EQ(String(GetErrorType(c.err)), c.name);
  }
  // No row above yields this kind, so its name is checked directly.
  EXPECT_EQ(String(ErrorType::CommunicationErrorType), "CommunicationError");
}

TEST(GetErrorTypeTest, WrapperTexts) {
  EXPECT_EQ(FileTooBigError(New("3 GiB")).Text(), "FileTooBigError: 3 GiB");
  EXPECT_EQ(installer::ExecuteInstallerError(New("exit status 1")).Text(),
            "ExecuteInstallerError: exit status 1");
  EXPECT_EQ(installer::TimeoutError(New("killed")).Text(), "TimeoutError: killed");
}

}  // namespace
}  // namespace renovo::cloud
