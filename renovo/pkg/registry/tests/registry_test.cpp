/*
 * Exercises the registry contract against a real platform store in a temporary directory, with a
 * fresh one for each test. Tests write through reg.store and use reg.platform to plant odd values
 * or inspect keys from outside the contract. Most call CreateBaseKeys first; where they don't, the
 * missing base keys are part of what is tested, or only paths are compared. The second half covers
 * the typed readings of the common values, with their defaults, lower bounds and exact-match
 * switches.
 */
#include <gtest/gtest.h>

#include "renovo/pkg/registry/tests/test_root.h"

namespace renovo::registry {
namespace {

namespace preg = tarv::platform::registry;
using testing::TempRegistry;

constexpr std::string_view kId = "5b8f2a3c-1d4e-4f6a-9b7c-2e1d3f4a5b6c";

// DownloadNow and DetectedVersion are left out on purpose, so that reading this registration back
// shows their defaults. The concurrent test below counts the five identity values, so adding one
// here means changing the number there.
Registration FullRegistration() {
  return {{{"GroupName", "renovo"},
           {"AppId", "UpdateAgent"},
           {"Track", "alpha"},
           {"Name", "TARV Renovo Agent"},
           {"Version", "1.2.3"}},
          {{"UpdateNow", "no"}, {"NewVersion", "1.2.4"}, {"FilePath", "/d/setup.exe"}}};
}

TEST(RegistryTest, KeyPaths) {
  TempRegistry reg;
  EXPECT_EQ(reg.store.DeploymentsKey(),
            "HKLM\\SOFTWARE\\Tarv Dededidazuvade\\TARV Renovo Agent\\Deployments");
  EXPECT_EQ(reg.store.CommonKey(),
            "HKLM\\SOFTWARE\\Tarv Dededidazuvade\\TARV Renovo Agent\\Update Agent Common");
}

TEST(RegistryTest, GetApplicationDataDefaultsAndErrors) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  ASSERT_TRUE(reg.store.RegisterApplication(kId, FullRegistration()).ok());

  auto data = reg.store.GetApplicationData(kId);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(data->installationID, kId);
  EXPECT_EQ(data->groupAppID, "renovo/UpdateAgent");
  EXPECT_EQ(data->version, "1.2.3");
  EXPECT_EQ(data->updateConfig.downloadNow, "always");  // missing DownloadNow
  EXPECT_EQ(data->updateConfig.detectedVersion, "");    // missing DetectedVersion
  EXPECT_EQ(data->updateConfig.filePath, "/d/setup.exe");

  struct Case {
    std::string_view missing;  // identity or update-configuration value to delete
    bool identity;
    std::string_view want;
  } cases[] = {{"GroupName", true, "failed to get groupName: "},
               {"AppId", true, "failed to get appId: "},
               {"Track", true, "failed to get track: "},
               {"Name", true, "failed to get name: "},
               {"Version", true, "failed to get version: "},
               {"UpdateNow", false, "failed to get updateNow: "},
               {"NewVersion", false, "failed to get newVersion: "},
               {"FilePath", false, "failed to get filePath: "}};
  // Each round registers again to put back the value the previous round removed, then deletes just
  // one. That way the reported error can only come from the value under test.
  for (const auto& c : cases) {
    ASSERT_TRUE(reg.store.RegisterApplication(kId, FullRegistration()).ok());
    // Writing an empty string is the contract's way to delete, so this makes the value truly
    // absent instead of storing empty text.
    ASSERT_TRUE((c.identity ? reg.store.SetValue(kId, c.missing, "")
                            : reg.store.SetValueUpdateConfig(kId, c.missing, ""))
                    .ok());
    auto got = reg.store.GetApplicationData(kId);
    ASSERT_FALSE(got.ok()) << c.missing;
    // For Track the full text is "failed to get track: value Track is not set": the wrapper from
    // GetApplicationData followed by the NotSet message.
    EXPECT_EQ(got.error().Text(), std::string(c.want) + "value " + std::string(c.missing) + " is not set");
    // The not-found code has to survive the wrapping, since callers test the code and not the
    // text.
    EXPECT_TRUE(errors::IsNotFound(got.error()));
  }

  // An entry without UpdateConfiguration fails on UpdateNow, and the read creates nothing.
  ASSERT_TRUE(
      reg.platform.delete_key(reg.store.DeploymentsKey() + "\\" + std::string(kId) + "\\UpdateConfiguration")
          .ok());
  auto bare = reg.store.GetApplicationData(kId);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Text(), "failed to get updateNow: value UpdateNow is not set");
  EXPECT_FALSE(reg.platform.key_exists(reg.store.DeploymentsKey() + "\\" + std::string(kId) +
                                       "\\UpdateConfiguration"));

  // Here the entry key itself is missing, so the read ends at the first listing, before a single
  // field is looked up.
  auto missing = reg.store.GetApplicationData("other");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsNotFound(missing.error()));
}

TEST(RegistryTest, EmptyValueDeletesAndReadsNeverCreate) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  EXPECT_TRUE(reg.store.SetValueUpdateConfig(kId, "CheckNow", "").ok());  // deleting a missing value succeeds
  ASSERT_TRUE(reg.store.SetValueUpdateConfig(kId, "CheckNow", "yes").ok());
  EXPECT_EQ(reg.store.GetValueUpdateConfig(kId, "CheckNow").value(), "yes");
  ASSERT_TRUE(reg.store.SetValueUpdateConfig(kId, "CheckNow", "").ok());
  auto gone = reg.store.GetValueUpdateConfig(kId, "CheckNow");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::IsNotFound(gone.error()));

  // A deleted entry stays deleted when a value of it is read.
  ASSERT_TRUE(reg.store.DeleteApplicationData(kId).ok());
  // These reads would bring the entry back if reading created keys; the empty application list at
  // the end shows that they did not.
  EXPECT_FALSE(reg.store.GetValueUpdateConfig(kId, "UpdateNow").ok());
  EXPECT_FALSE(reg.store.GetValue(kId, "Version").ok());
  EXPECT_EQ(reg.store.ListApplications().value(), std::vector<std::string>{});
}

TEST(RegistryTest, ValueTypes) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  std::string common = reg.store.CommonKey();
  // Planted through the platform store because the contract writes nothing but strings, and a
  // number is needed to reach the type error.
  ASSERT_TRUE(reg.platform.set_value(common, "Interval", preg::Value::dword(60)).ok());
  ASSERT_TRUE(reg.platform.set_value(common, "AgentID", preg::Value::expand_sz("%AGENT%")).ok());
  auto number = reg.store.GetCommonValue("Interval");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().Text(), "unexpected key value type");
  EXPECT_EQ(reg.store.GetCommonValue("agentid").value(), "%AGENT%");  // unexpanded, names without case
}

TEST(RegistryTest, CommonKeyIsNeverCreated) {
  TempRegistry reg;
  EXPECT_TRUE(errors::IsNotFound(reg.store.SetCommonValue("BackendError", "NoError")));
  // Clearing a value fails as well: the check for the key comes before the empty-value branch, so
  // the tolerance for missing values does not apply.
  EXPECT_TRUE(errors::IsNotFound(reg.store.SetCommonValue("BackendError", "")));
  EXPECT_FALSE(reg.platform.key_exists(reg.store.CommonKey()));
  EXPECT_FALSE(reg.store.ListApplications().ok());  // missing Deployments
  reg.CreateBaseKeys();
  ASSERT_TRUE(reg.store.SetCommonValue("BackendError", "NoError").ok());
  EXPECT_EQ(reg.store.GetCommonValue("BackendError").value(), "NoError");
}

TEST(RegistryTest, DeleteApplicationDataRemovesTree) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  ASSERT_TRUE(reg.store.RegisterApplication(kId, FullRegistration()).ok());
  std::string entry = reg.store.DeploymentsKey() + "\\" + std::string(kId);
  // Nested keys make sure that the delete takes the whole tree, while "second" shows that a
  // neighbouring entry is left alone.
  ASSERT_TRUE(reg.platform.create_key(entry + "\\UpdateConfiguration\\Nested\\Deeper").ok());
  ASSERT_TRUE(reg.store.RegisterApplication("second", FullRegistration()).ok());
  EXPECT_EQ(reg.store.ListApplications().value().size(), 2u);

  EXPECT_TRUE(reg.store.DeleteApplicationData(kId).ok());
  EXPECT_FALSE(reg.platform.key_exists(entry));
  EXPECT_EQ(reg.store.ListApplications().value(), std::vector<std::string>{"second"});
  EXPECT_TRUE(reg.store.DeleteApplicationData(kId).ok());  // missing: no error
}

TEST(RegistryTest, UninstallKeys) {
  TempRegistry reg;
  std::string uninstall = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  std::vector<preg::NamedValue> msi{{"DisplayName", preg::Value::sz("TARV Renovo Agent")}};
  ASSERT_TRUE(reg.platform.create_key(uninstall + "{" + std::string(kId) + "}", msi).ok());
  EXPECT_TRUE(reg.store.DoesUninstallKeyExist(kId, "TARV Renovo Agent").value());
  EXPECT_FALSE(reg.store.DoesUninstallKeyExist(kId, "tarv renovo agent").value());  // exact bytes
  // An unknown package is a plain false and not an error; value() relies on that.
  EXPECT_FALSE(reg.store.DoesUninstallKeyExist("other", "TARV Renovo Agent").value());

  auto missing = reg.store.GetUninstallCommand(kId);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsNotFound(missing.error()));
  // The key now exists without its value, which moves the failure from the plain not-found of the
  // check above to the wrapped UninstallString error.
  ASSERT_TRUE(reg.platform.create_key(uninstall + std::string(kId) + "_is1").ok());
  auto noValue = reg.store.GetUninstallCommand(kId);
  ASSERT_FALSE(noValue.ok());
  EXPECT_EQ(noValue.error().Text(), "failed to read UninstallString: value UninstallString is not set");
  std::vector<preg::NamedValue> inno{{"UninstallString", preg::Value::sz("\"/opt/app/unins000\" /SILENT")}};
  ASSERT_TRUE(reg.platform.set_values(uninstall + std::string(kId) + "_is1", inno).ok());
  EXPECT_EQ(reg.store.GetUninstallCommand(kId).value(), "\"/opt/app/unins000\" /SILENT");
}

TEST(RegistryTest, InstallationIdsNameOneKey) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  // The last id needs its explicit length, as a view of the bare literal would end at the NUL and
  // become the valid name "a". "../x" is refused for its slash, not for its dots.
  const std::string_view bads[] = {"", ".", "..", "a\\b", "../x", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(reg.store.SetValue(bad, "Version", "1").ok()) << bad;
    EXPECT_FALSE(reg.store.GetApplicationData(bad).ok());
    EXPECT_FALSE(reg.store.DeleteApplicationData(bad).ok());
  }
  // The parent key must survive the refused deletes, and the refused writes must not have left an
  // entry behind.
  EXPECT_TRUE(reg.platform.key_exists(reg.store.DeploymentsKey()));
  EXPECT_EQ(reg.store.ListApplications().value(), std::vector<std::string>{});
}

TEST(RegistryTest, RegistrationIsSeenWholeOrNotAtAll) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  // The reader lists entries as fast as it can while the main thread registers new ones. A failed
  // listing is skipped, because only an entry seen with some of its values counts against the
  // contract.
  std::thread reader([&] {
    while (!done) {
      auto ids = reg.store.ListApplications();
      if (!ids.ok()) continue;
      for (const auto& id : ids.value()) {
        auto values = reg.platform.list_values(reg.store.DeploymentsKey() + "\\" + id);
        // Five is the number of identity values in FullRegistration. UpdateConfiguration is a
        // subkey and not a value, so it does not change the count whether or not it has been
        // written yet.
        if (values.ok() && values.value().size() != 5) ++partial;
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(reg.store.RegisterApplication("app" + std::to_string(i), FullRegistration()).ok());
  }
  // The flag must be set before the join, or the reader would loop forever and the join would
  // never return.
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
}

}  // namespace
}  // namespace renovo::registry

#include "renovo/pkg/registry/common_values.h"

namespace renovo::registry {
namespace {

using namespace std::chrono_literals;

// Each case stores one text and checks the resulting period together with the two flags. An
// unreadable text gives the default of 21600 s with fromDefault set, while a readable one below 30
// s gives 30 s with raised set; in no case are both set.
TEST(CommonValuesTest, PeriodsDefaultsAndMinimums) {
  TempRegistry reg;
  reg.CreateBaseKeys();
  struct Case {
    const char* value;  // nullptr: missing
    std::chrono::seconds want;
    // "-5" parses as a number and is then raised to 30 s, whereas "1m" does not parse and takes
    // the default. The long number would fit a 64-bit count of seconds but is still expected to be
    // rejected as too large.
    bool fromDefault, raised;
  } cases[] = {
      {"60", 60s, false, false},      {"60s", 60s, false, false},
      {"+60", 60s, false, false},     {"1m", 21600s, true, false},
      {"60ss", 21600s, true, false},  {"", 21600s, true, false},
      {nullptr, 21600s, true, false}, {"10", 30s, false, true},
      {"-5", 30s, false, true},       {"99999999999999999", 21600s, true, false},
  };
  for (const auto& c : cases) {
    // A null case and an empty one do the same write, which removes the value left by the case
    // before.
    ASSERT_TRUE(reg.store.SetCommonValue("Interval", c.value ? c.value : "").ok());
    Period p = GetPeriodOrDefault(reg.store, "Interval", kDefaultInterval, kMinimumInterval);
    EXPECT_EQ(p.value, c.want) << (c.value ? c.value : "missing");
    EXPECT_EQ(p.fromDefault, c.fromDefault) << (c.value ? c.value : "missing");
    EXPECT_EQ(p.raised, c.raised) << (c.value ? c.value : "missing");
  }
  // 2 s lies under the bound of 5 s and is raised to it. MaxUnusedTime below is not set in this
  // test, so it reads as its default of 3600 s.
  ASSERT_TRUE(reg.store.SetCommonValue("RefreshTimezoneInterval", "2").ok());
  EXPECT_EQ(GetPeriodOrDefault(reg.store, "RefreshTimezoneInterval", kDefaultRefreshTimezoneInterval,
                               kMinimumRefreshTimezoneInterval)
                .value,
            5s);
  EXPECT_EQ(GetPeriodOrDefault(reg.store, "MaxUnusedTime", kDefaultUnusedLimit, kMinimumUnusedLimit).value,
            3600s);
}

TEST(CommonValuesTest, AgentIdAndSwitches) {
  TempRegistry reg;
  EXPECT_EQ(GetAgentID(reg.store), "agentDefault");  // no common key at all
  reg.CreateBaseKeys();
  ASSERT_TRUE(reg.store.SetCommonValue("AgentID", "agent-7").ok());
  EXPECT_EQ(GetAgentID(reg.store), "agent-7");
  // The first element is spelled out as std::pair so that the type of the list can be deduced; the
  // braced elements after it convert to that type. "Yes" must read as off because the comparison
  // respects case.
  for (auto [value, want] : {std::pair{"yes", true}, {"Yes", false}, {"no", false}}) {
    ASSERT_TRUE(reg.store.SetCommonValue("ProxyDebugLogsEnabled", value).ok());
    EXPECT_EQ(ProxyDebugLogsEnabled(reg.store), want) << value;
  }
  for (auto [value, want] : {std::pair{"true", true}, {"True", false}, {"1", false}}) {
    ASSERT_TRUE(reg.store.SetCommonValue("AllowPersonalMetrics", value).ok());
    EXPECT_EQ(AllowPersonalMetrics(reg.store), want) << value;
  }
}

}  // namespace
}  // namespace renovo::registry
