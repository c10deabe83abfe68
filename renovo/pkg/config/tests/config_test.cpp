/*
 * Tests the configuration against an in-memory store that counts its reads. One test runs
 * spellings of the environment through the three selecting getters; the other uses the read
 * counter to tell cached values from fresh ones.
 */
#include <gtest/gtest.h>

#include <map>

#include "renovo/pkg/config/config.h"

namespace renovo::config {
namespace {

struct FakeDb {
  std::map<std::string, std::string> values;
  int reads = 0;
  // The returned function captures this, so the FakeDb must outlive the Config that holds it; the
  // tests declare it first.
  GetValueFunc Func() {
    return [this](std::string_view id, std::string_view name) -> errors::Result<std::string> {
      ++reads;
      EXPECT_EQ(id, "agent-id");
      auto it = values.find(std::string(name));
      // A missing name is reported as an error, which Config answers with its default.
      if (it == values.end()) return errors::FromErrno(ENOENT);
      return it->second;
    };
  }
};

TEST(ConfigTest, EnvironmentSelectsStagingOnlyForStage) {
  struct Case {
    const char* env;  // nullptr: missing
    bool stage;
  } cases[] = {{"STAGE", true},    {"Stage", true}, {"stage", true},
               {"staging", false}, {"prod", false}, {nullptr, false}};
  for (const auto& c : cases) {
    FakeDb db;
    if (c.env) db.values["Env"] = c.env;
    // With "prod" as the default, the nullptr row ends in production.
    Config config(db.Func(), "agent-id", "prod", "alpha");
    EXPECT_EQ(config.GetAppInsightInstrumentationKey(),
              c.stage ? kAppInsightInstrumentationStageKey : kAppInsightInstrumentationProdKey);
    EXPECT_EQ(config.GetInstallersURL(), c.stage ? kRepositoryStageURL : kRepositoryProdURL);
    EXPECT_EQ(config.GetTrustPinningCert(), c.stage ? TrustPinningCertStage() : TrustPinningCertProd());
  }
  EXPECT_NE(TrustPinningCertProd(), TrustPinningCertStage());
  EXPECT_EQ(TrustPinningCertProd().at("tarv").at(0).size(), 64u);
}

TEST(ConfigTest, CachesOnlySuccessfulReads) {
  FakeDb db;
  Config config(db.Func(), "agent-id", "prod", "alpha");
  EXPECT_EQ(config.GetEnv(), std::make_pair(std::string(), false));
  EXPECT_EQ(config.GetEnvOrDefault(), "prod");
  EXPECT_EQ(config.GetTrackOrDefault(), "alpha");
  // One read each for GetEnv, GetEnvOrDefault and GetTrackOrDefault.
  EXPECT_EQ(db.reads, 3);  // a missing value is read again every time

  db.values["Env"] = "stage";
  db.values["Track"] = "beta";
  EXPECT_EQ(config.GetEnv(), std::make_pair(std::string("stage"), true));
  EXPECT_EQ(config.GetTrackOrDefault(), "beta");
  int reads = db.reads;
  // The store now says "prod", yet "stage" comes back and the counter stands still, which proves
  // that the cache answered.
  db.values["Env"] = "prod";
  EXPECT_EQ(config.GetEnvOrDefault(), "stage");
  EXPECT_EQ(db.reads, reads);
}

}  // namespace
}  // namespace renovo::config
