/*
 * Checks how the server's settings are read from the registry, using real keys and values in a
 * temporary store. Each test creates its TemporaryRegistry first, because the readers take no
 * store argument and find it through the environment variable the fixture sets. Tests then write
 * values, call a reader and often overwrite or delete one value before reading again, so later
 * steps depend on what earlier ones left in the store.
 */
#include "keyfold/internal/vqs/settings.h"
#include "registry_fixture.h"

namespace keyfold::vqs {
namespace {

using tarv::platform::registry::Value;

// The API port is derived as the base plus 4, so 55752 gives 55756.
TEST(ApiSettings, ReadFromTheServerKeyAndItsProtectedSubkey) {
  TemporaryRegistry reg;
  reg.Set(kProtectedKey, "ExternalApiKey", Value::sz("the-key"));
  reg.Set(kServerKey, "PortNumberBase", Value::dword(55752));
  reg.Set(kServerKey, "ExternalApiPublicCertificatePath", Value::expand_sz("%ProgramData%\\api.pem"));
  auto settings = ReadApiSettings();
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->ApiKey, "the-key");
  EXPECT_EQ(settings->ApiPort, 55756);
  EXPECT_EQ(settings->CertificatePath, "%ProgramData%\\api.pem");  // taken as stored

  // A 64-bit number is accepted as well as a 32-bit one.
  reg.Set(kServerKey, "PortNumberBase", Value::qword(1000));
  EXPECT_EQ(ReadApiSettings()->ApiPort, 1004);
  // 65532 + 4 is 65536, one above the highest port.
  reg.Set(kServerKey, "PortNumberBase", Value::dword(65532));
  EXPECT_FALSE(ReadApiSettings());  // the API port would not fit
  // Digits stored as text are not converted to a number.
  reg.Set(kServerKey, "PortNumberBase", Value::sz("55752"));
  EXPECT_FALSE(ReadApiSettings());
}

// The store is filled step by step, so each read fails on the next thing that is absent.
TEST(ApiSettings, MissingKeysAndValuesAreErrors) {
  TemporaryRegistry reg;
  EXPECT_FALSE(ReadApiSettings());
  reg.Set(kServerKey, "PortNumberBase", Value::dword(55752));
  reg.Set(kServerKey, "ExternalApiPublicCertificatePath", Value::sz("/x.pem"));
  // The server key is complete here, so the error has to name the protected subkey.
  auto noProtected = ReadApiSettings();
  ASSERT_FALSE(noProtected);
  EXPECT_NE(noProtected.error().Text().find("Protected"), std::string::npos);
  ASSERT_TRUE(reg.Store().create_key(kProtectedKey).ok());
  EXPECT_FALSE(ReadApiSettings());  // no ExternalApiKey
}

// An IPv6 host contains colons itself, so without brackets its end could not be told from the
// port.
TEST(ProxySettings, AddressPutsAnIpv6HostInBrackets) {
  TemporaryRegistry reg;
  reg.Set(kServerKey, "ProxyType", Value::dword(1));
  reg.Set(kServerKey, "ProxyPort", Value::dword(3128));
  reg.Set(kServerKey, "ProxyHost", Value::sz("proxy.example"));
  auto settings = ReadProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ProxyType, 1u);
  EXPECT_EQ(settings->ProxyAddress, "proxy.example:3128");
  reg.Set(kServerKey, "ProxyHost", Value::sz("fd00::1"));
  EXPECT_EQ(ReadProxySettings()->ProxyAddress, "[fd00::1]:3128");
  // A host without a port is an error, not an address with a default port.
  ASSERT_TRUE(reg.Store().delete_value(kServerKey, "ProxyPort").ok());
  EXPECT_FALSE(ReadProxySettings());
}

TEST(ServerFriendlyName, ReadAsStored) {
  TemporaryRegistry reg;
  EXPECT_FALSE(ReadServerFriendlyName());
  reg.Set(kServerKey, "serverFriendlyName", Value::sz("Main site"));
  EXPECT_EQ(ReadServerFriendlyName().value(), "Main site");
}

// The value must be text, plain or expandable, that equals "true" in exact case; the number 1 does
// not count.
TEST(FeatureToggle, OnlyTheExactTextTrueCounts) {
  TemporaryRegistry reg;
  EXPECT_FALSE(HasFeatureToggle("CloudStaging"));  // no key
  struct Case {
    Value value;
    bool on;
  } cases[] = {{Value::sz("true"), true},
               {Value::sz("True"), false},
               {Value::sz("1"), false},
               {Value::dword(1), false},
               {Value::expand_sz("true"), true}};
  // Each round overwrites the same value, so the rows do not affect one another.
  for (const auto& c : cases) {
    reg.Set(kAppContextKey, "Switch.Tarv.DevelopmentFeatures.CloudStaging", c.value);
    EXPECT_EQ(HasFeatureToggle("CloudStaging"), c.on) << tarv::platform::registry::format_data(c.value);
  }
  // The key exists by now, so this covers an absent value, while the first check covers an absent
  // key.
  EXPECT_FALSE(HasFeatureToggle("Other"));
}

}  // namespace
}  // namespace keyfold::vqs
