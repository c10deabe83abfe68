/*
 * Checks the MD5 code on its own, then the installation entry built on it. The digest tests
 * compare against known values and against the same data fed in pieces. The command tests run
 * install and uninstall on a registry store in a temporary folder and look at the outcome through
 * a second handle on that store. They cover repeated installs, foreign keys nearby, added subkeys
 * and half-written entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/registry/registry.h"
#include "zrlib/core/install/AppInstall.h"
#include "zrlib/core/install/KerMd5.h"

namespace fs = std::filesystem;
namespace reg = tarv::platform::registry;

namespace {

// Takes the whole text in a single update, which makes it the reference for the piecewise test.
std::string Md5Hex(const std::string& text) {
  KerMd5 md5;
  KerMd5Init(&md5);
  KerMd5Update(&md5, text.data(), text.size());
  uint8_t digest[16];
  KerMd5Final(&md5, digest);
  char hex[33];
  KerMd5Hex(digest, hex);
  return hex;
}

// The lengths reach different padding paths: the empty text is padding only, 62 characters leave
// no room for the length and need a second block, and 80 characters fill one block and leave 16
// bytes over.
TEST(KerMd5Test, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
}

TEST(KerMd5Test, PiecewiseUpdatesEqualOneUpdate) {
  std::string text(1000, '\0');
  // The values wrap around at 256, so the data holds zero bytes and bytes above 127 as well.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const std::string whole = Md5Hex(text);
  // The steps lie on both sides of the 64-byte block. With 63, the second call first tops up the
  // waiting block with one byte; with 64, nothing is ever left waiting; 200 mixes whole blocks
  // with a remainder.
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
    KerMd5 md5;
    KerMd5Init(&md5);
    for (size_t at = 0; at < text.size(); at += step)
      KerMd5Update(&md5, text.data() + at, std::min(step, text.size() - at));
    uint8_t digest[16];
    KerMd5Final(&md5, digest);
    char hex[33];
    KerMd5Hex(digest, hex);
    EXPECT_EQ(hex, whole) << step;
    EXPECT_EQ(md5.a, 0u);  // the context is zeroed
  }
}

TEST(AppInstallKeyTest, NamedByTheCaseFoldedFolderDigest) {
  uint8_t digest[16];
  AppInstallFolderDigest("D:\\App", digest);
  char hex[33];
  KerMd5Hex(digest, hex);
  // Only the 31 digits that go into the key name are compared.
  EXPECT_EQ(std::string(hex).substr(0, 31), "30e12820d1bbfe235053c4ee8467ae8");
  uint8_t upper[16];
  AppInstallFolderDigest("D:\\APP", upper);
  EXPECT_EQ(memcmp(digest, upper, 16), 0);

  // Quotes and blanks around the path are trimmed. The extension marks the last component as the
  // program file, so this works without the file existing.
  AppInstall* record = AppInstallCreate("\" /opt/tarv/bin/QovPro.exe \"");
  EXPECT_EQ(record->InstallFolder, "/opt/tarv/bin");
  EXPECT_EQ(record->ProgramName, "QovPro");
  EXPECT_EQ(record->VersionFolder, "5.0.51-rel");
  std::string key = AppInstallKeyPath(record);
  // Finding the text at position 0 means the key path starts with it.
  EXPECT_EQ(key.rfind("HKLM\\Software\\TARV\\TARV Chorvel Pro\\Manager\\", 0), 0u);
  EXPECT_EQ(key.size() - key.find_last_of('\\') - 1, 31u);
  AppInstallFree(record);
}

// Gives each test its own temporary folder with a program file, a registry store and a
// program-data folder, so neither the default registry store nor another test's entries are
// involved.
class AppInstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrlib-install-XXXXXX";
    tmp_ = mkdtemp(pattern);
    root_ = tmp_ + "/registry";
    fs::create_directories(tmp_ + "/bin");
    program_ = tmp_ + "/bin/QovPro";
    // The program name has no extension, so the file must exist; otherwise AppInstallCreate would
    // take the whole path for the install folder.
    FILE* f = fopen(program_.c_str(), "w");
    fclose(f);
    // Moves the program-data folder below the temporary one; the path expected after installing
    // relies on it.
    setenv("TARV_PROGRAMDATA", (tmp_ + "/programdata").c_str(), 1);
    registry_ = std::make_unique<reg::Registry>(*reg::Registry::open(root_));
  }
  void TearDown() override {
    unsetenv("TARV_PROGRAMDATA");
    fs::remove_all(tmp_);
  }
  // The registry root is set before the record is handed out, so reads go to the test's store. The
  // caller frees the record.
  AppInstall* Record() {
    AppInstall* r = AppInstallCreate(program_.c_str());
    r->RegistryRoot = root_;
    return r;
  }
  std::string tmp_, root_, program_;
  std::unique_ptr<reg::Registry> registry_;
};

TEST_F(AppInstallCommandTest, InstallMakesTheRunInstalledAndUninstallCleansUp) {
  AppInstall* before = Record();
  EXPECT_NE(AppInstallRead(before), 0);
  EXPECT_FALSE(before->Flags & APP_FOLDERS_INSTALLED);
  // Without an entry the ini file belongs in the start folder, which is the current directory of
  // the test run.
  EXPECT_EQ(before->IniFilePath, before->StartFolder + "/QovPro.ini");
  std::string key = AppInstallKeyPath(before);
  AppInstallFree(before);

  ASSERT_EQ(AppInstallCommand("--app-install", program_.c_str(), root_.c_str()), 0);
  EXPECT_EQ(*registry_->get_string(key, "AppVersion"), APP_INSTALL_VERSION_TEXT);
  AppInstall* after = Record();
  EXPECT_EQ(AppInstallRead(after), 0);
  EXPECT_TRUE(after->Flags & APP_FOLDERS_INSTALLED);
  EXPECT_EQ(after->IniFilePath, tmp_ + "/programdata/TARV/TARV Chorvel Pro/Manager/QovPro.ini");
  AppInstallFree(after);

  // Installing twice leaves one entry with fresh values.
  ASSERT_TRUE(registry_->set_value(key, "AppVersion", reg::Value::sz("stale")).ok());
  ASSERT_EQ(AppInstallCommand("--app-install", program_.c_str(), root_.c_str()), 0);
  EXPECT_EQ(*registry_->get_string(key, "AppVersion"), APP_INSTALL_VERSION_TEXT);
  // Both installs come from the same folder and so share one key name; a second subkey would mean
  // the name had changed.
  EXPECT_EQ(registry_->list_subkeys("HKLM\\Software\\TARV\\TARV Chorvel Pro\\Manager")->size(), 1u);

  // Uninstalling removes the entry and the empty keys above it, never Software.
  ASSERT_TRUE(registry_->create_key("HKLM\\Software\\Other").ok());
  ASSERT_EQ(AppInstallCommand("--app-uninstall", program_.c_str(), root_.c_str()), 0);
  EXPECT_FALSE(registry_->key_exists(key));
  EXPECT_FALSE(registry_->key_exists("HKLM\\Software\\TARV"));
  // The climb ends at Software\TARV, so a neighbouring key under Software is left alone.
  EXPECT_TRUE(registry_->key_exists("HKLM\\Software\\Other"));
}

// Uninstalling what isn't there counts as success, while an unknown word gives -1 and not an exit
// code.
TEST_F(AppInstallCommandTest, UninstallWithoutEntryChangesNothing) {
  EXPECT_EQ(AppInstallCommand("--app-uninstall", program_.c_str(), root_.c_str()), 0);
  EXPECT_FALSE(registry_->key_exists("HKLM\\Software\\TARV"));
  EXPECT_EQ(AppInstallCommand("--other", program_.c_str(), root_.c_str()), -1);
}

// The other entry's name has 31 digits like a real one. It keeps the Manager key from being empty,
// so the climb stops there and uninstalling still succeeds.
TEST_F(AppInstallCommandTest, ClimbStopsAtAKeyOfAnotherInstallation) {
  ASSERT_TRUE(
      registry_
          ->create_key("HKLM\\Software\\TARV\\TARV Chorvel Pro\\Manager\\0123456789abcdef0123456789abcde")
          .ok());
  ASSERT_EQ(AppInstallCommand("--app-install", program_.c_str(), root_.c_str()), 0);
  ASSERT_EQ(AppInstallCommand("--app-uninstall", program_.c_str(), root_.c_str()), 0);
  EXPECT_TRUE(registry_->key_exists(
      "HKLM\\Software\\TARV\\TARV Chorvel Pro\\Manager\\0123456789abcdef0123456789abcde"));
}

// The entry's own key can't be deleted while it has a subkey, which turns the exit code into 1 and
// leaves the subkey in place.
TEST_F(AppInstallCommandTest, UninstallKeepsAnEntryThatGainedSubkeys) {
  ASSERT_EQ(AppInstallCommand("--app-install", program_.c_str(), root_.c_str()), 0);
  AppInstall* record = Record();
  const std::string key = AppInstallKeyPath(record);
  AppInstallFree(record);
  ASSERT_TRUE(registry_->create_key(key + "\\Added").ok());
  EXPECT_EQ(AppInstallCommand("--app-uninstall", program_.c_str(), root_.c_str()), 1);
  EXPECT_TRUE(registry_->key_exists(key + "\\Added"));
}

// A key with AppVersion alone fails the read but still exists. The install has to notice it
// through AppInstallKeyExists and remove it before writing both values.
TEST_F(AppInstallCommandTest, HalfWrittenEntryIsReplacedNotReportedAsInstalled) {
  AppInstall* record = Record();
  std::string key = AppInstallKeyPath(record);
  ASSERT_TRUE(
      registry_->create_key(key, std::vector<reg::NamedValue>{{"AppVersion", reg::Value::sz("x")}}).ok());
  EXPECT_NE(AppInstallRead(record), 0);  // no AppVersionFolder: not installed
  EXPECT_FALSE(record->Flags & APP_FOLDERS_INSTALLED);
  AppInstallFree(record);

  ASSERT_EQ(AppInstallCommand("--app-install", program_.c_str(), root_.c_str()), 0);
  EXPECT_EQ(*registry_->get_string(key, "AppVersionFolder"), "5.0.51-rel");
  EXPECT_EQ(*registry_->get_string(key, "AppVersion"), APP_INSTALL_VERSION_TEXT);
}

}  // namespace
