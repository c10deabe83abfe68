/*
 * Exercises the notary client end to end against a signed repository on loopback HTTPS, and its
 * retry, canonical JSON, time and custom data helpers on their own. The Repo fixture publishes
 * metadata described by a JSON state, then asks for targets with a temporary trust directory as
 * the cache. Get shows what a caller of GetTargets receives, while LookupError exposes the error
 * text that GetTargets only logs. Within a test the cache lives on from one Publish to the next,
 * and the rotation and cache tests depend on that.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/canonical_json.h"
#include "renovo/pkg/notary/notary.h"
#include "renovo/pkg/notary/tests/test_repository.h"

namespace renovo::notary {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HttpsServer;
using testing::Incoming;
using testing::Reply;

testing::Material& Shared() {
  return testing::SharedMaterial();
}

const char* kApp = "grp/app/amd64/windows/alpha";
const char* kDelegatedApp = "grp/other/amd64/windows/alpha";

// A repository server with switches for the failure modes the client must survive.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads agentId_ at call time, so a test can clear it after SetUp and make the source fail.
    options_.agentID = [this]() -> errors::Result<std::string> {
      if (agentId_.empty()) return errors::FromCode(ENOENT, "The system cannot find the file specified.");
      return agentId_;
    };
    options_.retry = {5, std::chrono::milliseconds(5), std::chrono::milliseconds(80)};
    pins_ = {{"tarv", {Shared().KeyId("root")}}};
  }

  // Publishes the repository described by `state` (defaults: two targets, one delegated).
  void Publish(json state = json::object()) {
    // Defaults are filled in separately: a state that gives only "targets" still gets the
    // delegated target. The mixed-case "VERSION" and "Args" are deliberate input for the
    // case-blind matching of custom data.
    if (!state.contains("targets")) {
      state["targets"] = {{kApp,
                           {{"content", "installer-1"},
                            {"custom", {{"appid", "app"}, {"VERSION", "1.2.3"}, {"Args", {"/S", "/D"}}}}}}};
    }
    if (!state.contains("delegated")) state["delegated"] = {{kDelegatedApp, {{"content", "other"}}}};
    // ASSERT macros need a function returning void, which is why Publish reports nothing to its
    // caller.
    ASSERT_TRUE(repo_.Publish(state));
  }

  errors::Result<std::vector<Target>> Get(const std::vector<std::string>& names) {
    return GetTargets(names, trustDir_.path().string(), repo_.Url(), pins_, Shared().caPem, options_);
  }

  // The error of one look-up, for tests of refusals.
  std::string LookupError(const std::string& name) {
    // Goes to GetTargetByName directly, because GetTargets turns such an error into a log line.
    // Update is not called first, so the look-up itself has to load the metadata. An empty string
    // means the target was found.
    auto repo = CreateRepo(repo_.Url(), trustDir_.path().string(), pins_, Shared().caPem, options_);
    if (!repo.ok()) return repo.error().Text();
    auto found = (*repo)->GetTargetByName(name);
    return found.ok() ? std::string() : found.error().Text();
  }

  std::map<std::string, std::string> CacheFiles() {
    // Maps path to content, so comparing two results with == notices added, removed and changed
    // files alike. The directory may not exist before the first accepted update, which counts as
    // no files.
    std::map<std::string, std::string> out;
    const fs::path dir = trustDir_.path() / "tuf/tarv/metadata";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[e.path().string()] = testing::ReadText(e.path());
    }
    return out;
  }

  std::vector<Incoming> Seen() { return repo_.Seen(); }

  testing::TestRepository repo_;
  testing::TempDir trustDir_;
  ClientOptions options_;
  TrustPins pins_;
  std::string agentId_ = "agent-42";
};

TEST_F(Repo, GoodUpdateReadsTopLevelAndDelegatedTargetsInOrder) {
  Publish();
  repo_.tokenChallenge = true;
  // The missing name stands in the middle to show that it leaves no gap and that results follow
  // the order of the request, not that of the metadata.
  auto targets = Get({kDelegatedApp, "grp/missing/amd64/windows/alpha", kApp});
  ASSERT_TRUE(targets.ok()) << targets.error().Text();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].name, kDelegatedApp);
  const Target& app = (*targets)[1];
  EXPECT_EQ(app.name, kApp);
  // "installer-1" is 11 bytes long.
  EXPECT_EQ(app.length, 11);
  EXPECT_EQ(app.hashes.sha512, Sha512("installer-1"));
  EXPECT_EQ(app.hashes.sha256, Sha256("installer-1"));
  EXPECT_EQ(app.custom.appID, "app");
  EXPECT_EQ(app.custom.version, "1.2.3");
  EXPECT_EQ(app.custom.args, (std::vector<std::string>{"/S", "/D"}));

  // The ping and every metadata request carry the agent id; token requests do not.
  int metadataRequests = 0;
  for (const auto& in : Seen()) {
    const bool token = in.target.rfind("/token?", 0) == 0;
    EXPECT_EQ(in.Header("x-tarv-renovo-agentid"), token ? "" : "agent-42") << in.target;
    if (token) {
      // The scope is percent-encoded: it reads repository:tarv:pull once decoded.
      EXPECT_NE(in.target.find("scope=repository%3Atarv%3Apull"), std::string::npos);
    }
    if (in.target.find("_trust/tuf/") != std::string::npos) {
      ++metadataRequests;
      // The test URL ends in a slash and the client appends "/v2/", hence the double slash. rfind
      // with position 0 is a prefix test.
      EXPECT_EQ(in.target.rfind("//v2/tarv/_trust/tuf/", 0), 0u) << in.target;
    }
  }
  EXPECT_GE(metadataRequests, 5);
  // root and 1.root, timestamp, snapshot, targets, targets/releases
  EXPECT_EQ(CacheFiles().size(), 6u);
}

TEST_F(Repo, SecondAuthoriserAnswersWhenFirstIsRefused) {
  Publish();
  repo_.tokenChallenge = true;
  // The server numbers its tokens and rejects "tok1" on metadata requests, so success requires a
  // second token to be fetched and tried.
  repo_.refuseFirstToken = true;
  auto targets = Get({kApp});
  ASSERT_TRUE(targets.ok()) << targets.error().Text();
  EXPECT_EQ(targets->size(), 1u);
}

TEST_F(Repo, TransientServerErrorsAreRetried) {
  Publish();
  // The policy allows five attempts: four answers of 503 use up the counter and the fifth gets the
  // file. One more failure would exhaust the attempts.
  repo_.failures = 4;
  auto targets = Get({kApp});
  ASSERT_TRUE(targets.ok()) << targets.error().Text();
  EXPECT_EQ(targets->size(), 1u);
  EXPECT_EQ(repo_.failures, 0);
}

// Every refusal leaves the trusted cache as it was and yields no target.
TEST_F(Repo, RefusedUpdatesLeaveTrustedStateUnchanged) {
  const std::string past = "2001-01-01T00:00:00Z";
  struct Case {
    const char* name;
    json state;
    const char* error;
  } cases[] = {
      {"bad timestamp signature", {{"bad_signature", {"timestamp"}}}, "threshold for timestamp"},
      {"bad delegated signature",
       {{"bad_signature", {"targets/releases"}}},
       "threshold for targets/releases"},
      {"threshold not met",
       {{"thresholds", {{"targets", 2}}}, {"roots", {{{"version", 1}}, {{"version", 2}}}}},
       "threshold for targets: 1 of 2"},
      {"expired timestamp", {{"expires", {{"timestamp", past}}}}, "timestamp metadata expired"},
      {"expired targets", {{"expires", {{"targets", past}}}}, "targets metadata expired"},
      {"timestamp rollback", {{"versions", {{"timestamp", 1}, {"snapshot", 5}, {"targets", 5}}}}, "rollback"},
      {"targets rollback", {{"versions", {{"timestamp", 6}, {"snapshot", 6}, {"targets", 1}}}}, "rollback"},
      {"snapshot digest mismatch", {{"snapshot_flip", true}}, "snapshot: sha256 checksum mismatch"},
      {"snapshot length mismatch", {{"snapshot_tamper", true}}, "snapshot.json is longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty cache: the delegated case leaves top-level roles at version 6, and
    // the baseline at version 5 would then be a rollback. The member is destroyed and rebuilt in
    // place, and the two steps must stay paired because the fixture destroys it again at the end.
    trustDir_.~TempDir();
    new (&trustDir_) testing::TempDir();
    // Version 5 leaves room on both sides: 1 is a rollback and 6 a regular update.
    Publish({{"versions", {{"timestamp", 5}, {"snapshot", 5}, {"targets", 5}}}});
    ASSERT_EQ(Get({kApp, kDelegatedApp})->size(), 2u);
    auto before = CacheFiles();
    ASSERT_EQ(before.size(), 6u);

    json state = c.state;
    // Cases that do not test versions move on to 6, so that the fault under test is the only
    // reason for a refusal.
    if (!state.contains("versions")) state["versions"] = {{"timestamp", 6}, {"snapshot", 6}, {"targets", 6}};
    Publish(state);
    // The case name selects the target to look up, so a case about the delegated role must have
    // "delegated" in its name and the others must not.
    const bool delegated = std::string(c.name).find("delegated") != std::string::npos;
    const std::string name = delegated ? kDelegatedApp : kApp;
    EXPECT_NE(LookupError(name).find(c.error), std::string::npos) << LookupError(name);
    // The same refusal seen through GetTargets is a successful call without targets.
    auto targets = Get({name});
    ASSERT_TRUE(targets.ok()) << targets.error().Text();
    EXPECT_TRUE(targets->empty());
    auto after = CacheFiles();
    if (delegated) {
      // The top-level roles were sound and are trusted now; the refused delegation is not.
      const std::string releases = (trustDir_.path() / "tuf/tarv/metadata/targets/releases.json").string();
      EXPECT_EQ(after[releases], before[releases]);
    } else {
      // No file may change, not even for roles that were sound: with expired targets the new
      // timestamp is at version 6, yet the cached one stays at 5.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(Repo, ARefusedDelegationIsLoggedOnceForAllTheTargetsItStops) {
  testing::TempDir logs;
  log::InitLogging(logs.path().string(), "log.txt");
  Publish({{"bad_signature", {"targets/releases"}}});
  // This name is not published at all; it is enough that its prefix leads to the refused role.
  const std::string second = "grp/other/amd64/windows/beta";  // under the same delegation
  auto targets = Get({kDelegatedApp, second});
  ASSERT_TRUE(targets.ok()) << targets.error().Text();
  EXPECT_TRUE(targets->empty());
  log::WaitForLogging();
  const std::string text = testing::ReadText(logs.path() / "log.txt");
  size_t told = 0;
  // Searching again from at + 1 steps past the match just counted, so the loop ends.
  for (size_t at = text.find("threshold for targets/releases"); at != std::string::npos;
       at = text.find("threshold for targets/releases", at + 1))
    ++told;
  // Both look-ups fail with the same text, and only the first one enters the set of refusals
  // already told.
  EXPECT_EQ(told, 1u) << text;
  EXPECT_NE(text.find(std::string("Error when getting target ") + kDelegatedApp), std::string::npos) << text;
  log::InitLogging(logs.path().string(), "after.txt");  // the folder goes with the test
}

TEST_F(Repo, RootNotVouchedForByAPinIsRefused) {
  Publish();
  // The repository is still signed with "root", so pinning only "root2" leaves its root without a
  // pinned signer. Having no pins at all is refused too, with a message of its own.
  pins_ = {{"tarv", {Shared().KeyId("root2")}}};
  EXPECT_NE(LookupError(kApp).find("not signed by a pinned certificate"), std::string::npos);
  pins_.clear();
  EXPECT_NE(LookupError(kApp).find("no trusted certificate ids are pinned"), std::string::npos);

  // One key in two certificates is still one signer.
  pins_ = {{"tarv", {Shared().KeyId("root")}}};
  Publish({{"roots", {{{"version", 1}, {"root_keys", {"root", "rootdup"}}}}}, {"thresholds", {{"root", 2}}}});
  EXPECT_NE(LookupError(kApp).find("threshold for root: 1 of 2"), std::string::npos) << LookupError(kApp);
  // None of the refused roots may have reached the cache, since the trust directory started empty.
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(Repo, DelegationsAnswerOnlyForTheirPaths) {
  // "grp/only/" is no prefix of the delegated name, so the role is not consulted and the name
  // counts as unknown instead of refused.
  Publish({{"delegated_paths", {"grp/only/"}}});
  EXPECT_EQ(LookupError(kDelegatedApp), std::string("No trust data for ") + kDelegatedApp);
  Publish({{"delegated_paths", {"grp/other/"}}});
  EXPECT_EQ(LookupError(kDelegatedApp), "");
}

TEST_F(Repo, RootRotation) {
  Publish();
  // Puts root version 1 in the cache, which makes the later publications rotations and not first
  // contacts.
  ASSERT_EQ(Get({kApp})->size(), 1u);
  // Version 2 moves the timestamp role to a new (Ed25519) key.
  Publish({{"roots", {{{"version", 1}}, {{"version", 2}, {"timestamp_key", "timestamp2"}}}}});
  ASSERT_EQ(Get({kApp})->size(), 1u);
  // Reads the cached file itself to show that the new root was stored as well as used.
  EXPECT_EQ(ParseRoot(testing::ReadText(trustDir_.path() / "tuf/tarv/metadata/root.json")).value->version, 2);

  // A new root key must be vouched for by the old root as well.
  pins_["tarv"].push_back(Shared().KeyId("root2"));
  Publish({{"roots",
            {{{"version", 1}},
             {{"version", 2}, {"timestamp_key", "timestamp2"}},
             {{"version", 3}, {"root_keys", {"root2"}}}}}});
  // "root2" is pinned by now, so the pin check cannot be what refuses version 3; the missing
  // signature by the old root key is.
  EXPECT_NE(LookupError(kApp).find("(previous root)"), std::string::npos);
  Publish({{"roots",
            {{{"version", 1}},
             {{"version", 2}, {"timestamp_key", "timestamp2"}},
             {{"version", 3}, {"root_keys", {"root2"}}, {"signed_by", {"root", "root2"}}}}}});
  // With "signed_by" naming both keys, version 3 satisfies the previous root and itself.
  EXPECT_EQ(LookupError(kApp), "");
}

TEST_F(Repo, CacheAnswersWhenRepositoryCannotServeButNotOnceExpired) {
  Publish({{"expires", {{"timestamp", "2099-01-01T00:00:00Z"}}}});
  ASSERT_EQ(Get({kApp})->size(), 1u);
  // The two values reach the cache by different ways: 404 leaves the client without a transport,
  // while 200 gives it one whose timestamp request is answered 500.
  for (int ping : {404, 200}) {
    SCOPED_TRACE(ping);
    repo_.pingStatus = ping;
    repo_.failingFile = "timestamp.json";  // reached only when the ping succeeds
    EXPECT_EQ(Get({kApp})->size(), 1u);
  }

  // Expired metadata placed in the cache is refused, with or without a remote.
  Publish({{"expires", {{"timestamp", "2001-01-01T00:00:00Z"}}}});
  const fs::path cache = trustDir_.path() / "tuf/tarv/metadata";
  // Copying past the client skips the checks made on download, so the refusal has to come from
  // those made when the cache is read.
  for (const char* f : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    fs::copy_file(repo_.dir() / f, cache / f, fs::copy_options::overwrite_existing);
  }
  // failingFile is still set from the loop above, so with a ping of 200 the timestamp again has to
  // come from the cache.
  for (int ping : {404, 200}) {
    SCOPED_TRACE(ping);
    repo_.pingStatus = ping;
    EXPECT_TRUE(Get({kApp})->empty());
    EXPECT_NE(LookupError(kApp).find("timestamp metadata expired"), std::string::npos) << LookupError(kApp);
  }
}

TEST_F(Repo, OpeningFailuresFailTheCall) {
  Publish();
  // A bare host name fails before any request.
  auto bare =
      GetTargets({kApp}, trustDir_.path().string(), "updates.example.com", pins_, Shared().caPem, options_);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Text(),
            "trust server url has to be in the form of http(s)://URL:PORT. Got: updates.example.com");
  // An empty request list shows that the URL was rejected before any connection was used.
  EXPECT_TRUE(Seen().empty());
  // Metadata travels over HTTPS only.
  auto plain = GetTargets({kApp}, trustDir_.path().string(), "http://127.0.0.1:1/", pins_, {}, options_);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "trust server url has to use https. Got: http://127.0.0.1:1/");

  // Without an agent id no request goes out.
  agentId_.clear();
  auto noId = Get({kApp});
  ASSERT_FALSE(noId.ok());
  EXPECT_EQ(noId.error().Text(), "The system cannot find the file specified.");
  EXPECT_TRUE(Seen().empty());
  // The last call needs an id again, or it would stop at the agent id before meeting the server
  // certificate.
  agentId_ = "agent-42";

  // A server chain from another authority is an unknown-authority error.
  auto unknown =
      GetTargets({kApp}, trustDir_.path().string(), repo_.Url(), pins_, Shared().otherCaPem, options_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(errors::Is(unknown.error(), kUnknownAuthority));
  EXPECT_NE(unknown.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos);
}

TEST_F(Repo, MistypedCustomDataFailsTheCall) {
  // The error repeats the member name as spelled in the metadata, here "Version". Unlike a missing
  // target, wrongly typed custom data is not skipped.
  Publish({{"targets", {{kApp, {{"content", "x"}, {"custom", {{"Version", 3}}}}}}}});
  auto targets = Get({kApp});
  ASSERT_FALSE(targets.ok());
  EXPECT_NE(targets.error().Text().find("cannot unmarshal number into field Version"), std::string::npos);
}

TEST(GETWithRetry, RetriesTransientAnswersWithDoublingWaits) {
  const RetryPolicy policy{5, std::chrono::milliseconds(4), std::chrono::milliseconds(16)};
  struct Case {
    // The fake takes one entry per attempt, so a list needs an entry for each attempt its case can
    // make.
    std::vector<long> statuses;  // 0: transport error
    long wantStatus;             // 0: error expected
    int wantAttempts;
  } cases[] = {
      {{503, 503, 503, 503, 200}, 200, 5},
      {{0, 502, 504, 408, 200}, 200, 5},
      {{401}, 401, 1},
      {{404}, 404, 1},
      {{500}, 500, 1},
      {{503, 503, 503, 503, 503}, 0, 5},
  };
  Request request;
  request.url = "https://repo.example/";
  for (const auto& c : cases) {
    int attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    auto response = GETWithRetry(
        [&](const Request&) -> errors::Result<Response> {
          const long s = c.statuses[static_cast<size_t>(attempts++)];
          if (s == 0) return errors::New("connection refused");
          return Response{s, {}, ""};
        },
        request, policy);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(attempts, c.wantAttempts);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(response.ok());
      // When the attempts run out, the last transient status becomes an error; 401, 404 and 500
      // come back as ordinary responses after one attempt.
      EXPECT_EQ(response.error().Text(), "received statuscode 503 when sending request to notary backend");
      // Five waits are counted for five attempts: 4 ms, doubled to 8 and 16, then held at the cap
      // of 16, at least 60 ms together. The last attempt is thus expected to be followed by a wait
      // too.
      EXPECT_GE(waited, std::chrono::milliseconds(4 + 8 + 16 + 16 + 16));
    } else {
      ASSERT_TRUE(response.ok());
      EXPECT_EQ(response->status, c.wantStatus);
    }
  }
}

TEST(CanonicalJson, SortsMembersAndEscapesMinimally) {
  const json doc = json::parse(R"({"b":[1,true,null],"a":{"z":"q\"\\\n\u0001é","y":-2}})");
  // Members are sorted at both levels while the array keeps its order. Quote, backslash and
  // control characters stay escaped, but "é" is written as plain UTF-8.
  EXPECT_EQ(Canonical(doc), "{\"a\":{\"y\":-2,\"z\":\"q\\\"\\\\\\n\\u0001é\"},\"b\":[1,true,null]}");
}

TEST(ParseRfc3339, ReadsUtcOffsetsAndFractions) {
  using std::chrono::system_clock;
  // The accepted texts all name this instant: 02:00 at +02:00 is two hours earlier in UTC, and
  // 19:30 at -04:30 is four and a half hours later, which crosses into the new year. The fraction
  // is read but dropped. Refused are a space for the "T", month 13, a missing zone and a point
  // without digits.
  const auto base = system_clock::from_time_t(1798761600);  // 2027-01-01T00:00:00Z
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2027-01-01T00:00:00Z", base},         {"2027-01-01T00:00:00.123456789Z", base},
      {"2027-01-01T02:00:00+02:00", base},    {"2026-12-31T19:30:00-04:30", base},
      {"2027-01-01 00:00:00Z", std::nullopt}, {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-01T00:00:00", std::nullopt},  {"2027-01-01T00:00:00.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRfc3339(c.text), c.want) << c.text;
  }
}

TEST(DecodeCustom, MatchesNamesInAnyCase) {
  // "unknown" holds a number to show that members outside the known names are ignored without a
  // type check.
  auto custom = DecodeCustom(json::parse(
      R"({"appid":"a","APPNAME":"n","architecture":"amd64","args":["x"],"DownloadUrl":"u","fileName":"f",
          "Os":"windows","TRACK":"beta","VERSION":"2.0","unknown":5})"));
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->appID, "a");
  EXPECT_EQ(custom->appName, "n");
  EXPECT_EQ(custom->architecture, "amd64");
  EXPECT_EQ(custom->args, std::vector<std::string>{"x"});
  EXPECT_EQ(custom->downloadURL, "u");
  EXPECT_EQ(custom->fileName, "f");
  EXPECT_EQ(custom->os, "windows");
  EXPECT_EQ(custom->track, "beta");
  EXPECT_EQ(custom->version, "2.0");
  EXPECT_FALSE(DecodeCustom(json::parse(R"({"args":"not a list"})")).ok());
}

}  // namespace
}  // namespace renovo::notary
