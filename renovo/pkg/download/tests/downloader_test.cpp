/*
 * Drives FileDownloader through real HTTPS requests to a server started by the fixture, and tests
 * TrackProgress and DownloadLimiter on their own. The server's handler records each request in
 * seen_ and answers with reply_; both are guarded by lock_, because the handler runs on the
 * server's threads. Get builds a new FileDownloader from a copy of settings_, so a test changes
 * settings or reply before calling it. The limiter test replaces network and waiting with a
 * scripted downloader and a clock moved by hand.
 */
#include "renovo/pkg/download/downloader.h"

#include <gtest/gtest.h>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/notary/tests/test_repository.h"
#include "renovo/pkg/signature/verify.h"

namespace renovo::download {
namespace {

namespace fs = std::filesystem;
using cloud::ErrorType;
using testing::Incoming;
using testing::Reply;

// The name is unlinked while the descriptor is open, so the file lives just until close and leaves
// nothing in /tmp. The rewind matches what Download does before it calls its verifier.
std::string Sha512Hex(const std::string& bytes) {
  char path[] = "/tmp/renovo-hash-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  auto hex = signature::Sha512Hex(fd);
  close(fd);
  return hex.value();
}

// Reports arrive from the tracker thread and, for the closing one, from the thread that called
// Download, hence the lock. Tests read the fields without it, which works because the tracker is
// joined before Get returns.
class Recorder : public ProgressReporter {
 public:
  void ReportProgress(int64_t current, int64_t total, errors::Error err) override {
    std::lock_guard<std::mutex> guard(lock_);
    reports.emplace_back(current, total);
    if (!err.ok()) ++errors;
  }
  std::mutex lock_;
  std::vector<std::pair<int64_t, int64_t>> reports;
  int errors = 0;
};

// 17 bytes long; expectations below use that number literally.
const std::string kPayload = "installer payload";

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::HttpsServer>(
        testing::SharedMaterial().certPem, testing::SharedMaterial().keyPem, [this](const Incoming& in) {
          std::lock_guard<std::mutex> guard(lock_);
          seen_.push_back(in);
          return reply_;
        });
    settings_.downloadDir = (dir_.path() / "Download").string();
    settings_.caPem = testing::SharedMaterial().caPem;
    settings_.removeFileInterval = std::chrono::milliseconds(1);
    // Long enough to tell a 503, which waits for this pause, from a 404, which returns without it.
    settings_.downloadInterval = std::chrono::milliseconds(800);
    settings_.progressInterval = std::chrono::milliseconds(20);
    // The first base matches no address used here, so the search has to go on to the second.
    // Addresses below /public/ match neither and count as public.
    settings_.repositoryBaseURLs = {"https://stage.example.invalid/", server_->Url("/repo/")};
    // Looks at secret_ when a private installer is fetched, so clearing the member makes the next
    // read fail.
    settings_.secret = [this]() -> errors::Result<std::string> {
      if (secret_.empty()) return errors::FromCode(ENOENT, "The system cannot find the file specified.");
      return secret_;
    };
    SetReply(Reply(200, {}, kPayload));
  }

  errors::Result<std::string> Get(const std::string& url,
                                  int64_t size = static_cast<int64_t>(kPayload.size()),
                                  const std::string& hash = Sha512Hex(kPayload)) {
    FileDownloader downloader(
        settings_, [](int fd, const std::string& h) { return signature::Verifier().Verify(fd, h); });
    return downloader.Download(stop_.get_token(), "setup.exe", url, hash, size, "grp", "app", &recorder_);
  }

  fs::path Target() const { return dir_.path() / "Download/grp/app/setup.exe"; }
  std::vector<Incoming> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    reply_ = std::move(reply);
  }

  testing::TempDir dir_;
  DownloaderSettings settings_;
  std::mutex lock_;
  Reply reply_;
  std::vector<Incoming> seen_;
  std::string secret_ = "Basic c2VjcmV0";
  std::stop_source stop_;
  Recorder recorder_;
  std::unique_ptr<testing::HttpsServer> server_;  // last: its threads use the members above
};

TEST_F(Download, StoresVerifiedFileAndReportsProgress) {
  // An older download of the application goes away.
  testing::WriteText(dir_.path() / "Download/grp/app/old.exe", "old");
  Reply slow(200, {}, kPayload);
  // Holding the body back for 100 ms leaves room for several reports at the 20 ms interval.
  slow.bodyDelay = std::chrono::milliseconds(100);
  SetReply(slow);
  auto path = Get(server_->Url("/public/setup.exe"));
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, Target().string());
  EXPECT_EQ(testing::ReadText(Target()), kPayload);
  EXPECT_FALSE(fs::exists(dir_.path() / "Download/grp/app/old.exe"));
  EXPECT_EQ(Seen().at(0).Header("authorization"), "");  // public installers get no secret
  ASSERT_GE(recorder_.reports.size(), 2u);
  // DownloadToFile sends this closing report after the tracker has ended, so it has to be the
  // last.
  EXPECT_EQ(recorder_.reports.back(), (std::pair<int64_t, int64_t>(17, 17)));
  EXPECT_EQ(recorder_.reports.front().second, 17);
}

// The tracker thread may start only after a fast transfer is over: its first report still comes,
// before it looks at the done signal.
TEST(TrackProgress, ReportsOnceAtLeastWhenDoneBeforeItStarts) {
  char path[] = "/tmp/renovo-progress-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  std::stop_source done;
  done.request_stop();
  // The descriptor -1 makes fstat fail, which must be reported as 0 of 0 with an error, while the
  // three-byte file gives 3 of 17.
  for (const int file : {fd, -1}) {
    SCOPED_TRACE(file);
    Recorder recorder;
    // With an hour as interval, the test ends promptly only if the wait notices a stop requested
    // before it began.
    TrackProgress(done.get_token(), file, 17, &recorder, std::chrono::hours(1));
    const auto want = file >= 0 ? std::pair<int64_t, int64_t>(3, 17) : std::pair<int64_t, int64_t>(0, 0);
    EXPECT_EQ(recorder.reports, (std::vector<std::pair<int64_t, int64_t>>{want}));
    EXPECT_EQ(recorder.errors, file >= 0 ? 0 : 1);
  }
  close(fd);
}

TEST_F(Download, FailuresCarryTheirKindAndRemoveTheFile) {
  // In the "extra bytes" row the server sends 26 bytes for a signed size of 17, and the expected
  // hash is that of all 26. The message must show the hash of the first 17, which proves that the
  // rest was not stored.
  struct Case {
    const char* name;
    Reply reply;
    std::string hash;
    ErrorType kind;
    std::string text;
  } cases[] = {
      {"not found", Reply(404), Sha512Hex(kPayload), ErrorType::ResponseErrorType,
       "ResponseError: response code was not ok. Status code 404"},
      {"server error", Reply(503), Sha512Hex(kPayload), ErrorType::ResponseErrorType, "Status code 503"},
      {"wrong body", Reply(200, {}, "installer paylоad"), Sha512Hex(kPayload), ErrorType::VerifyHashErrorType,
       "VerifyHashError: hash verification failed for {"},
      {"extra bytes", Reply(200, {}, kPayload + " and more"), Sha512Hex(kPayload + " and more"),
       ErrorType::VerifyHashErrorType, "got hash " + Sha512Hex(kPayload) + ", expected hash"},
      {"slow answer", Reply(200, {}, kPayload), Sha512Hex(kPayload), ErrorType::TimeoutErrorType,
       "TimeoutError: "},
      {"slow body", Reply(200, {}, kPayload), Sha512Hex(kPayload), ErrorType::DownloadFileErrorType,
       "DownloadFileError: failed to copy download to a temp file, err: "},
  };
  // Index 4 is the "slow answer" row and 5 the "slow body" row, so a row inserted above them
  // shifts both. With the 500 ms timeout, the first gets no status and ends as a timeout; the
  // second already has its 200 and ends as a file error.
  cases[4].reply.delay = std::chrono::milliseconds(1500);
  cases[5].reply.bodyDelay = std::chrono::milliseconds(1500);
  settings_.reqTimeout = std::chrono::milliseconds(500);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetReply(c.reply);
    recorder_.reports.clear();
    const auto start = std::chrono::steady_clock::now();
    auto path = Get(server_->Url("/public/setup.exe"), static_cast<int64_t>(kPayload.size()), c.hash);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(cloud::GetErrorType(path.error()), c.kind) << path.error().Text();
    // Verification runs in Download after DownloadToFile has succeeded, so its errors lack this
    // prefix.
    EXPECT_EQ(path.error().Text().rfind("download to file: " + Target().string() + ", failed: ", 0) == 0,
              c.kind != ErrorType::VerifyHashErrorType)
        << path.error().Text();
    EXPECT_NE(path.error().Text().find(c.text), std::string::npos) << path.error().Text();
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_TRUE(fs::exists(Target().parent_path()));
    // A 503 is answered after the pause between attempts, a 404 at once.
    if (c.reply.status == 503) {
      EXPECT_GE(took, settings_.downloadInterval);
    }
    if (c.reply.status == 404) {
      EXPECT_LT(took, settings_.downloadInterval);
    }
    // Holds for the "extra bytes" row too, since OnBody does not write past the size.
    for (const auto& r : recorder_.reports) EXPECT_LE(r.first, static_cast<int64_t>(kPayload.size()));
  }
}

TEST_F(Download, ArgumentsAreCheckedInOrderBeforeAnyRequest) {
  FileDownloader downloader(settings_, [](int, const std::string&) { return errors::Error(); });
  const std::string url = server_->Url("/public/setup.exe");
  auto run = [&](const std::string& file, const std::string& u, int64_t size, const std::string& folder,
                 const std::string& sub) {
    auto r = downloader.Download(stop_.get_token(), file, u, "h", size, folder, sub, nullptr);
    return r.ok() ? std::string("ok") : r.error().Text();
  };
  // Each of these calls corrects just the fault reported before, so the message shows which check
  // comes first. The exact maximum passes the size check and fails on the folder.
  EXPECT_EQ(run("", "", kMaxAllowedBytes + 1, "", ""), "missing file name");
  EXPECT_EQ(run("f", "", kMaxAllowedBytes + 1, "", ""), "missing file url");
  EXPECT_EQ(run("f", url, kMaxAllowedBytes + 1, "", ""),
            "FileTooBigError: not allowed to download file with size 2147483649 bytes, maximum allowed is "
            "2147483648 bytes");
  EXPECT_EQ(run("f", url, kMaxAllowedBytes, "", ""), "missing folder");
  EXPECT_EQ(run("f", url, kMaxAllowedBytes, "grp", ""), "missing subfolder");
  EXPECT_EQ(run("f", url, 1, "..", "x"), "invalid name \"..\" for a download folder or file");
  EXPECT_EQ(run("../../f", url, 1, "grp", "x"), "invalid name \"../../f\" for a download folder or file");
  EXPECT_TRUE(Seen().empty());
}

TEST_F(Download, NeedsFiftyMebibytesBeyondTheSize) {
  const auto size = static_cast<int64_t>(kPayload.size());
  std::string measured;
  // The need is 17 + 52428800 = 52428817 bytes: one fewer is refused, exactly that many is enough.
  for (const uint64_t available : {uint64_t(size + kExtraDiskSpace - 1), uint64_t(size + kExtraDiskSpace)}) {
    // Refers to variables of this test, `available` among them, so it is valid only during its own
    // round of the loop, where Get calls it.
    settings_.freeSpace = [&](const std::string& path) -> errors::Result<uint64_t> {
      measured = path;
      return available;
    };
    auto path = Get(server_->Url("/public/setup.exe"));
    EXPECT_EQ(measured, Target().parent_path().string());  // the download folder's own filesystem
    if (available < uint64_t(size + kExtraDiskSpace)) {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(cloud::GetErrorType(path.error()), ErrorType::NoDiskSpaceErrorType);
      EXPECT_EQ(path.error().Text(), "NoDiskSpaceError: not enough space on disk " + measured +
                                         " to download " + server_->Url("/public/setup.exe") +
                                         ", remaining space 52428816");
      EXPECT_TRUE(Seen().empty());
    } else {
      EXPECT_TRUE(path.ok());
    }
  }
  EXPECT_TRUE(freeSpace(dir_.path().string()).ok());
}

TEST_F(Download, SecretGoesOnlyToPrivateInstallersOnTheirHost) {
  auto path = Get(server_->Url("/repo/installers/setup.exe"));
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(Seen().at(0).Header("authorization"), "Basic c2VjcmV0");

  // A redirect to another host loses the secret.
  testing::HttpsServer other(
      testing::SharedMaterial().certPem, testing::SharedMaterial().keyPem,
      [](const Incoming& in) { return Reply(200, {}, in.Header("authorization") + kPayload); });
  SetReply(Reply(302, {{"Location", other.Url("/cdn/setup.exe")}}));
  path = Get(server_->Url("/repo/installers/setup.exe"));
  // The second server puts any Authorization header it receives before the payload. A forwarded
  // secret would change the first 17 bytes and fail the hash check, so success shows that the
  // header was dropped.
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(testing::ReadText(Target()), kPayload);

  // Without a secret nothing is sent.
  secret_.clear();
  const size_t before = Seen().size();
  path = Get(server_->Url("/repo/installers/setup.exe"));
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Text().find(
                "tried to download a private installer without a valid secret, err: The system "
                "cannot find the file specified."),
            std::string::npos);
  EXPECT_EQ(cloud::GetErrorType(path.error()), ErrorType::OtherErrorType);
  // Counts are compared because the earlier downloads have already left requests in seen_.
  EXPECT_EQ(Seen().size(), before);
}

TEST_F(Download, ServiceStopAndRefusedConnectionsAreConnectionErrors) {
  Reply late(200, {}, kPayload);
  late.delay = std::chrono::milliseconds(1500);
  SetReply(late);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto path = Get(server_->Url("/public/setup.exe"));
  // Joined before an assertion can leave the test, since destroying a joinable std::thread ends
  // the process.
  stopper.join();
  // The stop comes at 200 ms and the answer at 1500 ms. Staying below 1000 ms shows that the
  // wakeup works, as the poll alone may sleep for a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(cloud::GetErrorType(path.error()), ErrorType::ConnectionErrorType) << path.error().Text();

  // A stop source cannot be reset, so the second half needs a new one.
  stop_ = std::stop_source();
  // The https address expects no listener on port 1; the http one is turned down by libcurl's
  // protocol list before it connects. Both leave status 0.
  for (const std::string url : {"https://127.0.0.1:1/setup.exe", "http://127.0.0.1:1/setup.exe"}) {
    path = Get(url);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(cloud::GetErrorType(path.error()), ErrorType::ConnectionErrorType) << path.error().Text();
  }
}

// A downloader that fails or succeeds on demand.
class Scripted : public Downloader {
 public:
  errors::Result<std::string> Download(std::stop_token, const std::string&, const std::string&,
                                       const std::string&, int64_t, const std::string&, const std::string&,
                                       ProgressReporter*) override {
    ++calls;
    if (fail) return cloud::ConnectionError(errors::New("refused"));
    return std::string("/tmp/file");
  }
  bool fail = true;
  int calls = 0;
};

TEST(DownloadLimiter, RefusesAVersionAfterFiveFailuresForADay) {
  Scripted downloader;
  // The limiter's clock reads this variable by reference, so adding to it moves time without
  // waiting.
  auto now = std::chrono::system_clock::now();
  DownloadLimiter limiter(downloader, 5, std::chrono::hours(24), [&] { return now; });
  auto attempt = [&](const std::string& version) {
    return limiter.Download({}, "f", "app", version, "u", "h", 1, "g", "a", nullptr).ok();
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt("2.0"));
  EXPECT_TRUE(limiter.IsDownloadAllowed("app", "2.0"));
  EXPECT_FALSE(attempt("2.0"));
  EXPECT_FALSE(limiter.IsDownloadAllowed("app", "2.0"));
  EXPECT_TRUE(limiter.IsDownloadAllowed("app", "2.1"));
  EXPECT_TRUE(limiter.IsDownloadAllowed("other", "2.0"));
  // Exactly 24 hours is still refused, because the time passed must exceed the timeout.
  now += std::chrono::hours(24);
  EXPECT_FALSE(limiter.IsDownloadAllowed("app", "2.0"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(limiter.IsDownloadAllowed("app", "2.0"));  // reset to no failures

  // A failure of another version replaces the count; a success clears it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt("2.0"));
  // Replaces the four failures of 2.0 with one of 2.1, so the next failure of 2.0 starts at 1
  // again. Three of them make 3, below five; a kept count would have reached seven.
  EXPECT_FALSE(attempt("2.1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(attempt("2.0"));
  EXPECT_TRUE(limiter.IsDownloadAllowed("app", "2.0"));
  downloader.fail = false;
  EXPECT_TRUE(attempt("2.0"));
  downloader.fail = true;
  // After the success these four count from zero; added to the earlier three they would exceed the
  // maximum.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(attempt("2.0"));
  EXPECT_TRUE(limiter.IsDownloadAllowed("app", "2.0"));
}

}  // namespace
}  // namespace renovo::download
