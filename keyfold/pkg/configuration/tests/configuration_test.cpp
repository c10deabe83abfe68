/*
 * Checks how a configuration is filled from defaults, a YAML file and environment variables, and
 * how it is written out as JSON or plain text. The tests start from config::NewConfiguration and
 * pass its Schema() to the function under test; the readers fill the fields of that same object,
 * so the assertions look at cfg directly. The fixture supplies a temporary directory per test and
 * removes the variables set through SetEnv, because the environment belongs to the whole process
 * and would leak into later tests.
 */
#include "keyfold/pkg/configuration/configuration.h"
#include "keyfold/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keyfold::configuration {
namespace {

using namespace std::chrono_literals;

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and different tests apart, as in
    // kf-config-4711-DefaultsAreWrittenWithoutAFile.
    dir_ = std::filesystem::temp_directory_path() /
           ("kf-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Removes the variables rather than restoring earlier values; a name recorded twice does no
    // harm.
    for (const auto& name : setVars_) ::unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setVars_.push_back(name);
  }
  // The file name is fixed, so a second call within a test replaces the first file. The temporary
  // stream closes at the end of its statement, so the text is written out before the path is
  // returned.
  std::string WriteFile(const std::string& text) {
    auto path = (dir_ / "iam.yaml").string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
  std::vector<std::string> setVars_;
};

TEST_F(ConfigurationTest, DefaultsAreWrittenWithoutAFile) {
  auto cfg = config::NewConfiguration();
  // A missing file is reported as an error, yet cfg keeps its defaults, and those are what the
  // rest of the test writes out.
  auto st = ReadConfigFile(cfg.Schema(), (dir_ / "missing.yaml").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unable to read configuration file from " + (dir_ / "missing.yaml").string());

  auto path = (dir_ / "last-configuration-used.json").string();
  ASSERT_TRUE(WriteConfigToFile(cfg.Schema(), path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // ordered_json keeps the members in file order; the plain json type would sort them and make the
  // order checks below meaningless.
  auto json = nlohmann::ordered_json::parse(text.str());
  // Durations are written as whole nanoseconds: 24 h is 86400 s, times 1000000000 gives
  // 86400000000000.
  EXPECT_EQ(json["Server"]["PublicClientTTL"], 86400000000000LL);
  EXPECT_EQ(json["Cloud"]["MinimumRefreshInterval"], 86400000000000LL);
  EXPECT_EQ(json["Cloud"]["RefreshTimeout"], 5000000000LL);
  EXPECT_EQ(json["Cloud"]["AcceptableSkew"], 300000000000LL);
  // A list that was not filled appears as null, not as an empty array.
  EXPECT_TRUE(json["Server"]["AccessControlAllowOrigin"].is_null());
  EXPECT_TRUE(json["Ehr"]["IssuerURIs"].is_null());
  EXPECT_EQ(json["Features"]["UseAuditLogs"], false);

  std::vector<std::string> sections;
  for (auto& [key, value] : json.items()) sections.push_back(key);
  EXPECT_EQ(sections, (std::vector<std::string>{"Server", "Ehr", "Certificates", "Authentication",
                                                "LocalAuth", "Tokenizer", "Features", "Cloud"}));
  std::vector<std::string> first;
  for (auto& [key, value] : json["Server"].items()) first.push_back(key);
  EXPECT_EQ(first.front(), "Port");
  EXPECT_EQ(first.back(), "ListenAddress");
  // Two-space indentation.
  EXPECT_NE(text.str().find("{\n  \"Server\": {\n    \"Port\": 0,"), std::string::npos);
}

TEST_F(ConfigurationTest, YamlFileFillsSectionsByKeyAndLowerCaseFieldName) {
  // Keys such as mtlsport, templatedir and useauditlogs are the field names in lower case.
  // Durations come in two spellings, text with units (1h30m) and a bare count of nanoseconds
  // (86400000000000, which is 24h). The unknown key must not make the read fail.
  auto path = WriteFile(R"(
idp-oidc:
  port: 8443
  mtlsport: 8444
  log-mode: production
  max-content-length: 1048576
  access-token-expiry: 1h30m
  public-client-ttl: 86400000000000
  limit-bucket-size: 5
  limit-refill-rate: 0.5
  access-control-allow-origin: ["https://a.example", "*"]
  templatedir: /somewhere
  unknown-key: ignored
smart-on-fhir:
  issuer-allow-list: [https://ehr.example]
certificates:
  ca-cert-file: /data/ca.pem
authentication:
  provider: local-auth
local-auth:
  login-base-modifier: 30s
tokenizer:
  port: 8445
  jwt-keys-rotation-interval: 24h
features:
  useauditlogs: true
cloud:
  environment: stage
  acceptable-skew: 60s
)");
  auto cfg = config::NewConfiguration();
  ASSERT_TRUE(ReadConfigFile(cfg.Schema(), path));
  EXPECT_EQ(cfg.Server.Port, 8443);
  EXPECT_EQ(cfg.Server.MtlsPort, 8444);
  EXPECT_EQ(cfg.Server.LogMode, "production");
  EXPECT_EQ(cfg.Server.MaxContentLength, 1048576);
  EXPECT_EQ(cfg.Server.AccessTokenExpiry, 90min);
  EXPECT_EQ(cfg.Server.PublicClientTTL, 24h);
  EXPECT_EQ(cfg.Server.LimitBucketSize, 5);
  EXPECT_DOUBLE_EQ(cfg.Server.LimitRefillRate, 0.5);
  EXPECT_EQ(cfg.Server.AccessControlAllowOrigin.Origins,
            (std::vector<std::string>{"https://a.example", "*"}));
  EXPECT_EQ(cfg.Server.TemplateDir, "/somewhere");
  EXPECT_EQ(cfg.Ehr.IssuerURIs, std::vector<std::string>{"https://ehr.example"});
  EXPECT_EQ(cfg.Certificates.CAFile, "/data/ca.pem");
  EXPECT_EQ(cfg.Authentication.Provider, "local-auth");
  EXPECT_EQ(cfg.LocalAuth.LoginLockoutBaseDuration, 30s);
  EXPECT_EQ(cfg.Tokenizer.Port, 8445);
  EXPECT_EQ(cfg.Tokenizer.JWTKeysRotationInterval, 24h);
  EXPECT_TRUE(cfg.Features.UseAuditLogs);
  EXPECT_EQ(cfg.Cloud.Environment, "stage");
  EXPECT_EQ(cfg.Cloud.AcceptableSkew, 60s);
  EXPECT_EQ(cfg.Cloud.RefreshTimeout, 5s);  // default kept

  // The run-time additions replace what the file said.
  config::AddRuntimeConfig(cfg);
  // Order matters: the call comes after the file was read, so "stage" gives way to "prod".
  EXPECT_EQ(cfg.Cloud.Environment, "prod");
  // Comparing the last path element alone keeps the check independent of where the directory lies.
  EXPECT_EQ(std::filesystem::path(cfg.Server.TemplateDir).filename(), "ui");
}

TEST_F(ConfigurationTest, YamlTypeErrorIsReportedAndOtherFieldsApplied) {
  auto path = WriteFile("idp-oidc:\n  port: eighty\n  mtlsport: 8444\n");
  auto cfg = config::NewConfiguration();
  auto st = ReadConfigFile(cfg.Schema(), path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "unable to decode configuration file yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str "
            "`eighty` "
            "into int");
  EXPECT_EQ(cfg.Server.MtlsPort, 8444);

  auto bad = WriteFile("idp-oidc: [\n");
  auto st2 = ReadConfigFile(cfg.Schema(), bad);
  ASSERT_FALSE(st2);
  // rfind with position 0 is a starts-with test; the wording after the prefix is left open.
  EXPECT_EQ(st2.error().Text().rfind("unable to decode configuration file ", 0), 0u);
}

TEST_F(ConfigurationTest, UnknownKeysAreNamedWithTheNearestKnownKey) {
  // Mistakes are placed at both levels. "Port" shows that key matching depends on case, and the
  // misspelt section "idp-odic" is reported once, without a further entry for the log-mode below
  // it.
  auto path = WriteFile(
      "idp-oidc:\n  port: 8443\n  acess-token-expiry: 1h\n  Port: 1\n"
      "idp-odic:\n  log-mode: production\n"
      "usevqsproxy: true\n"
      "tokenizer:\n  port: 8445\n");
  auto cfg = config::NewConfiguration();
  std::vector<std::string> featureKeys = {"usevqsproxy", "usetelemetry", "useauditlogs", "usealarmlogs"};
  EXPECT_EQ(UnknownKeys(cfg.Schema(), path, featureKeys),
            (std::vector<std::string>{
                R"(unknown configuration key "idp-oidc.acess-token-expiry" (did you mean "access-token-expiry"?))",
                R"(unknown configuration key "idp-oidc.Port" (did you mean "port"?))",
                R"(unknown configuration key "idp-odic" (did you mean "idp-oidc"?))",
            }));
  EXPECT_TRUE(UnknownKeys(cfg.Schema(), WriteFile("idp-oidc:\n  port: 1\n"), featureKeys).empty());
  // An unreadable file and, on the next line, malformed YAML both give an empty list, so an empty
  // answer does not prove that the file could be parsed.
  EXPECT_TRUE(UnknownKeys(cfg.Schema(), (dir_ / "missing.yaml").string()).empty());
  EXPECT_TRUE(UnknownKeys(cfg.Schema(), WriteFile("idp-oidc: [\n")).empty());
}

TEST_F(ConfigurationTest, EnvironmentOverridesFileSectionPrefixedNameFirst) {
  auto path = WriteFile("idp-oidc:\n  port: 1000\n  mtlsport: 2000\n");
  auto cfg = config::NewConfiguration();
  ASSERT_TRUE(ReadConfigFile(cfg.Schema(), path));
  // Both names lead to Port. The one with the section prefix wins, so the result is 1002, not 1001
  // and not the 1000 from the file.
  SetEnv("IDP_OIDC_PORT", "1001");
  SetEnv("SERVER_IDP_OIDC_PORT", "1002");
  // Integers may carry a base prefix: 0x7d1 is 7*256 + 13*16 + 1 = 2001, and 0b101 further down is
  // 5.
  SetEnv("IDP_OIDC_MTLS_PORT", "0x7d1");
  SetEnv("FEATURES_USE_AUDIT_LOGS", "T");
  SetEnv("LOCALAUTH_IDP_OIDC_LOGIN_ATTEMPT_THRESHOLD", "0b101");
  SetEnv("CLOUD_ENVIRONMENT", "stage");
  SetEnv("AUTHENTICATION_PROVIDER", "smart-on-fhir");
  SetEnv("SMART_ON_FHIR_ISSUER_ALLOW_LIST", "");
  SetEnv("IDP_OIDC_ACCESS_CONTROL_ALLOW_ORIGIN", "https://a.example:8443,*");
  SetEnv("IDP_OIDC_LIMIT_REFILL_RATE", "2.5");
  SetEnv("IDP_OIDC_PUBLIC_CLIENT_TTL", "1h30m");
  SetEnv("EXTERNAL_IP", "");  // set but empty: counts
  // Filled in by hand before the environment is read, so the checks can tell an empty variable
  // that clears a field from one that is skipped.
  cfg.Ehr.IssuerURIs = {"from-file"};
  cfg.Server.ExternalIP = "from-file";
  ASSERT_TRUE(ReadConfigFromEnv(cfg.Schema()));
  EXPECT_EQ(cfg.Server.Port, 1002);
  EXPECT_EQ(cfg.Server.MtlsPort, 2001);
  EXPECT_TRUE(cfg.Features.UseAuditLogs);
  EXPECT_EQ(cfg.LocalAuth.LoginAttemptThreshold, 5);
  EXPECT_EQ(cfg.Cloud.Environment, "stage");
  EXPECT_EQ(cfg.Authentication.Provider, "smart-on-fhir");
  EXPECT_TRUE(cfg.Ehr.IssuerURIs.empty());
  EXPECT_EQ(cfg.Server.AccessControlAllowOrigin.Origins,
            (std::vector<std::string>{"https://a.example:8443", "*"}));
  EXPECT_DOUBLE_EQ(cfg.Server.LimitRefillRate, 2.5);
  EXPECT_EQ(cfg.Server.PublicClientTTL, 90min);
  EXPECT_EQ(cfg.Server.ExternalIP, "");
}

// An empty value is an error for a number, although it is valid for the strings and lists of the
// previous test. "yes" is no boolean while "T" is, and "10" lacks a unit. For the origin list the
// message quotes the whole value first and then the one element that failed.
TEST_F(ConfigurationTest, EnvironmentConversionErrorsStopWithTheirTexts) {
  struct Case {
    std::string name, value, expected;
  };
  std::vector<Case> cases = {
      {"IDP_OIDC_PORT", "",
       "Unable to read configuration from environment assigning IDP_OIDC_PORT to Port: converting '' to type "
       "int. "
       "details: parsing \"\": invalid syntax"},
      {"USE_VQS_PROXY", "yes",
       "Unable to read configuration from environment assigning USE_VQS_PROXY to UseVqsProxy: converting "
       "'yes' to "
       "type bool. details: parsing \"yes\": invalid syntax"},
      {"IDP_OIDC_ACCESS_TOKEN_EXPIRY", "10",
       "Unable to read configuration from environment assigning IDP_OIDC_ACCESS_TOKEN_EXPIRY to "
       "AccessTokenExpiry: "
       "converting '10' to type duration. details: time: missing unit in duration \"10\""},
      {"IDP_OIDC_ACCESS_CONTROL_ALLOW_ORIGIN", "https://ok.example,http://bad host:x",
       "Unable to read configuration from environment assigning IDP_OIDC_ACCESS_CONTROL_ALLOW_ORIGIN to "
       "AccessControlAllowOrigin: converting 'https://ok.example,http://bad host:x' to type OriginDecoder. "
       "details: "
       "invalid origin: \"http://bad host:x\""},
  };
  // A fresh configuration and the unsetenv at the end keep the cases apart; a bad variable left
  // over could stop the next read with the wrong text. If an assertion ends the test early,
  // TearDown still removes the variable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(c.name, c.value);
    auto cfg = config::NewConfiguration();
    auto st = ReadConfigFromEnv(cfg.Schema());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.expected);
    ::unsetenv(c.name.c_str());
  }
}

TEST_F(ConfigurationTest, TextFormShowsFieldNamesAndDurations) {
  auto cfg = config::NewConfiguration();
  cfg.Server.Port = 8443;
  cfg.Server.AccessControlAllowOrigin.Origins = {"a", "*"};
  std::string text = ToText(cfg.Schema());
  // Empty strings print as nothing after the colon, so a name is followed directly by a space and
  // the next name.
  EXPECT_EQ(text.rfind("{Server:{Port:8443 MtlsPort:0 ParentApplicationProductName: ExternalIP: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("AccessControlAllowOrigin:[a *]"), std::string::npos);
  // Units below the largest one are printed even when zero, while larger ones are left out:
  // 24h0m0s, 5m0s, 5s.
  EXPECT_NE(text.find("PublicClientTTL:24h0m0s"), std::string::npos);
  // The closing "}}" ends both the section and the whole text, which also pins Cloud as the last
  // section.
  EXPECT_NE(text.find("Cloud:{Environment: JwkUrl: MinimumRefreshInterval:24h0m0s RefreshTimeout:5s "
                      "AcceptableSkew:5m0s}}"),
            std::string::npos);
}

}  // namespace
}  // namespace keyfold::configuration
