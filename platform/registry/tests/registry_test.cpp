/*
 * Exercises the registry store through its public calls and, where the layout matters, through the
 * files it leaves on disk. Fixture tests start from their own empty store, set up by TempStore,
 * while the last two need no fixture: one converts value data to and from text, the other opens a
 * store named by the environment. Inside a test the steps build on one another, so ASSERT_ guards
 * calls whose effect later lines depend on. The disk checks rely on a key being a directory named
 * after it, with its values in a `.values` file inside.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/registry/tests/test_support.h"

namespace tarv::platform::registry {
namespace {

using RegistryTest = TempStore;
constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarv\\Product";

// The values are written by a single set_values call and read back one at a time, so data that ran
// over into the next value's record would show up as a mismatch. Tabs and newlines matter because
// the value file itself keeps one value per line with tabs between the fields.
TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheFile) {
  // The three lists must stay distinct: no items, one empty item, and an empty item between two
  // others. Both numbers have their top bit set, so reading them back as signed would fail. The
  // last entry has an empty name, which is a valid name of its own.
  std::vector<NamedValue> values = {
      {"Text", Value::sz("tab\there, newline\n, percent %41, unicode \xc3\xa9")},
      {"Empty", Value::sz("")},
      {"Path", Value::expand_sz("%ProgramData%\\Tarv")},
      {"List", Value::multi_sz({"a", "", "b\tc"})},
      {"NoItems", Value::multi_sz({})},
      {"OneEmptyItem", Value::multi_sz({""})},
      {"Small", Value::dword(0xffffffffu)},
      {"Big", Value::qword(0xfedcba9876543210ull)},
      {"Blob", Value::binary({0x00, 0x0a, 0xff})},
      {"", Value::sz("default value")},
  };
  // The key has to exist first, since setting a value in a missing key gives not_found.
  ASSERT_TRUE(reg().create_key(kKey).ok());
  ASSERT_TRUE(reg().set_values(kKey, values).ok());
  for (const auto& [name, value] : values) {
    auto read = reg().get_value(kKey, name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message;
    EXPECT_EQ(*read, value) << name;
  }
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(reg().create_key("HKLM\\Software\\TARV").ok());
  // The long hive name and the short HKLM lead to the same key, and the different case of the path
  // makes no second one.
  ASSERT_TRUE(reg().set_value("hkey_local_machine\\SOFTWARE\\tarv", "AppVersion", Value::sz("1")).ok());
  ASSERT_TRUE(reg().set_value("HKLM\\software\\Tarv", "APPVERSION", Value::sz("2")).ok());

  auto subkeys = reg().list_subkeys("HKLM\\SOFTWARE");
  ASSERT_TRUE(subkeys.ok());
  // The listing shows TARV as create_key first spelled it, not as the later writes did.
  EXPECT_EQ(*subkeys, std::vector<std::string>{"TARV"});
  auto values = reg().list_values("HKLM\\Software\\Tarv");
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].name, "AppVersion");
  // The second write replaced the data but not the name: AppVersion now holds "2".
  EXPECT_EQ((*values)[0].value, Value::sz("2"));
  // Letters beyond ASCII match without case too.
  ASSERT_TRUE(reg().create_key("HKLM\\SOFTWARE\\TARV\\Überwachung \xc3\x84nderung").ok());
  EXPECT_TRUE(reg().key_exists("HKLM\\SOFTWARE\\TARV\\überwachung \xc3\xa4nderung"));
  // Only case is folded. Accents still count, so a plain u does not match ü.
  EXPECT_FALSE(reg().key_exists("HKLM\\SOFTWARE\\TARV\\uberwachung anderung"));
  // A second spelling of an existing key is the same key.
  auto created = reg().create_key("HKLM\\SOFTWARE\\tarv");
  ASSERT_TRUE(created.ok());
  // The result of create_key is true only when the call made the key. Finding it already there is
  // a success holding false.
  EXPECT_FALSE(*created);
}

TEST_F(RegistryTest, EnumeratesSubkeysAndValuesSortedWithoutCase) {
  // These names are awkward as directory names: a leading dot resembles the store's own entries
  // such as `.values`, and a slash would split a path. They must still come back unchanged from
  // the listing.
  for (const char* name : {"beta", "Alpha", "gamma", ".hidden", "with/slash", "100%"}) {
    ASSERT_TRUE(reg().create_key(std::string(kKey) + "\\" + name).ok()) << name;
  }
  // Written in the order b, A, so the listing below cannot pass by merely keeping insertion order.
  ASSERT_TRUE(reg().set_values(kKey, std::vector<NamedValue>{{"b", Value::dword(2)},
                                                              {"A", Value::dword(1)}})
                  .ok());
  // Scaffolding of a creator killed half-way is neither listed nor kept.
  auto stale = root_ / "HKLM" / "SOFTWARE" / "Tarv" / "Product" / ".new-1-1";
  std::filesystem::create_directory(stale);
  // Six is the number of names made in the loop, so the leftover directory, though on disk, is not
  // counted.
  EXPECT_EQ(reg().list_subkeys(kKey)->size(), 6u);
  // Once another key has been created under the same parent, the leftover must be gone.
  ASSERT_TRUE(reg().create_key(std::string(kKey) + "\\delta").ok());
  EXPECT_FALSE(std::filesystem::exists(stale));

  auto subkeys = reg().list_subkeys(kKey);
  ASSERT_TRUE(subkeys.ok());
  // A dot sorts before digits and digits before letters, and the names appear in the form the
  // caller gave, not in a form used on disk.
  EXPECT_EQ(*subkeys, (std::vector<std::string>{".hidden", "100%", "Alpha", "beta", "delta",
                                                "gamma", "with/slash"}));
  auto values = reg().list_values(kKey);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].name, "A");
  EXPECT_EQ((*values)[1].name, "b");
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTree) {
  ASSERT_TRUE(reg().create_key(std::string(kKey) + "\\UpdateConfiguration\\Deep").ok());
  ASSERT_TRUE(reg().set_value(std::string(kKey) + "\\UpdateConfiguration", "UpdateNow",
                              Value::sz("yes")).ok());
  // Deletes by another spelling than the one used to create the key, and takes UpdateConfiguration
  // and Deep along.
  ASSERT_TRUE(reg().delete_key("hklm\\software\\tarv\\PRODUCT").ok());
  EXPECT_FALSE(reg().key_exists(kKey));
  // Only the named key and what lies below it go. The parent stays even though it is now empty.
  EXPECT_TRUE(reg().key_exists("HKLM\\SOFTWARE\\Tarv"));
  // Deleting a key that is already gone is an error, not a silent success.
  auto again = reg().delete_key(kKey);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Errc::not_found);
  // The non-recursive form refuses keys with subkeys and takes values along.
  ASSERT_TRUE(reg().create_key("HKLM\\SOFTWARE\\Tarv\\Parent\\Child").ok());
  ASSERT_TRUE(reg().set_value("HKLM\\SOFTWARE\\Tarv\\Parent", "v", Value::dword(1)).ok());
  auto refused = reg().delete_empty_key("HKLM\\SOFTWARE\\Tarv\\Parent");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Errc::key_has_children);
  ASSERT_TRUE(reg().delete_empty_key("HKLM\\SOFTWARE\\Tarv\\Parent\\Child").ok());
  // Parent still holds the value v here. With Child gone that no longer prevents the delete,
  // because only subkeys do.
  ASSERT_TRUE(reg().delete_empty_key("HKLM\\SOFTWARE\\Tarv\\Parent").ok());
  EXPECT_FALSE(reg().key_exists("HKLM\\SOFTWARE\\Tarv\\Parent"));

  // A key of the same name starts empty.
  ASSERT_TRUE(reg().create_key(kKey).ok());
  EXPECT_TRUE(reg().list_subkeys(kKey)->empty());
  EXPECT_TRUE(reg().list_values(kKey)->empty());
}

TEST_F(RegistryTest, ErrorsSayWhatIsWrong) {
  ASSERT_TRUE(reg().create_key(kKey).ok());
  ASSERT_TRUE(reg().set_value(kKey, "Count", Value::dword(3)).ok());
  // Reduces results of different types to one comparable form: the error code, or nullopt on
  // success. A call that succeeds by mistake then shows as a mismatch in the loop below. It also
  // checks in passing that each error carries a message.
  auto code = [](const auto& result) -> std::optional<Errc> {
    if (result.ok()) return std::nullopt;
    EXPECT_FALSE(result.error().message.empty());
    return result.error().code;
  };
  Value too_big = Value::dword(0);
  // 1 << 32 is 4294967296, one more than a DWORD can hold. It is put into the field directly to
  // get a value that is out of range for its type.
  too_big.number = 1ull << 32;
  // The names differ only in case, so they count as the same name given twice.
  const std::vector<NamedValue> twice = {{"a", Value::sz("1")}, {"A", Value::sz("2")}};
  struct Case {
    const char* what;
    std::optional<Errc> got;
    Errc expected;
  };
  // The calls run while the array is being built, in the order written. The loop afterwards only
  // compares the collected codes.
  const Case cases[] = {
      {"missing key", code(reg().set_value("HKLM\\Missing", "x", Value::sz(""))), Errc::not_found},
      {"missing value", code(reg().delete_value(kKey, "Nope")), Errc::not_found},
      {"missing value read", code(reg().get_value(kKey, "Nope")), Errc::not_found},
      {"empty key name", code(reg().create_key("HKLM\\a\\\\b")), Errc::invalid_argument},
      {"empty path", code(reg().create_key("")), Errc::invalid_argument},
      {"deleting a hive", code(reg().delete_key("HKEY_LOCAL_MACHINE")), Errc::access_denied},
      {"duplicate initial value", code(reg().create_key("HKLM\\New", twice)), Errc::invalid_argument},
      {"DWORD over 32 bits", code(reg().set_value(kKey, "x", too_big)), Errc::invalid_argument},
      {"string read of a number", code(reg().get_string(kKey, "count")), Errc::wrong_type},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(reg().get_string(kKey, "count").error().message, "unexpected key value type");
  EXPECT_EQ(*reg().get_number(kKey, "COUNT"), 3u);
  // A rejected create leaves nothing behind. That includes HKLM\a, the valid first part of the
  // path with an empty name in it.
  EXPECT_FALSE(reg().key_exists("HKLM\\New"));
  EXPECT_FALSE(reg().key_exists("HKLM\\a"));
}

TEST_F(RegistryTest, CreateKeyWithValuesOnlyWhenNew) {
  // Listed in name order, because the last line compares this vector with list_values, which
  // returns its values sorted.
  std::vector<NamedValue> first = {{"AppVersion", Value::sz("5.0.51")},
                                   {"AppVersionFolder", Value::sz("5.0.51-rel")}};
  auto created = reg().create_key(kKey, first);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  std::vector<NamedValue> second = {{"AppVersion", Value::sz("6")}};
  // The call succeeds but writes nothing: AppVersion stays 5.0.51 instead of becoming 6, and
  // AppVersionFolder is not dropped.
  created = reg().create_key(kKey, second);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(*reg().list_values(kKey), first);
}

TEST_F(RegistryTest, SecretKeysAreReadableByTheirOwnerOnly) {
  // Masks off the file type bits that stat returns along with the permissions, leaving only the
  // nine rwx bits to compare.
  auto mode = [&](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  ASSERT_TRUE(reg().create_key("HKLM\\SOFTWARE\\Tarv\\Vault",
                               std::vector<NamedValue>{{"Secret", Value::sz("s3cr3t")}},
                               KeyOptions{.secret = true})
                  .ok());
  // Inner is created without the secret option. It must still end up private, because it lies
  // below a secret key.
  ASSERT_TRUE(reg().create_key("HKLM\\SOFTWARE\\Tarv\\Vault\\Inner").ok());
  ASSERT_TRUE(reg().set_value("HKLM\\SOFTWARE\\Tarv\\Vault\\Inner", "Token", Value::sz("t")).ok());
  // Replaces a value in the existing file. If the rewrite fell back to default permissions, the
  // 0600 check below would fail.
  ASSERT_TRUE(reg().set_value("HKLM\\SOFTWARE\\Tarv\\Vault", "Secret", Value::sz("new")).ok());

  auto tarv = root_ / "HKLM" / "SOFTWARE" / "Tarv";
  EXPECT_EQ(mode(tarv), 0755u) << "parents made on the way stay readable";
  EXPECT_EQ(mode(tarv / "Vault"), 0700u);
  EXPECT_EQ(mode(tarv / "Vault" / ".values"), 0600u) << "a rewrite keeps the file private";
  EXPECT_EQ(mode(tarv / "Vault" / "Inner"), 0700u);
  EXPECT_EQ(mode(tarv / "Vault" / "Inner" / ".values"), 0600u);

  // Privacy does not spread upwards: a value file in the parent of a secret key gets the ordinary
  // mode.
  ASSERT_TRUE(reg().set_value("HKLM\\SOFTWARE\\Tarv", "Public", Value::sz("p")).ok());
  EXPECT_EQ(mode(tarv / ".values"), 0644u);
}

TEST_F(RegistryTest, CorruptValueFileIsReportedNotGuessed) {
  ASSERT_TRUE(reg().create_key(kKey).ok());
  // Writes the value file directly, past the store, with text where a REG_DWORD needs a number.
  std::ofstream(root_ / "HKLM" / "SOFTWARE" / "Tarv" / "Product" / ".values")
      << "tarv-registry-key 1\nName\tREG_DWORD\tnot-a-number\n";
  auto value = reg().get_value(kKey, "Name");
  ASSERT_FALSE(value.ok());
  // The reader must tell bad data apart from a missing value, and must not return a made-up number
  // such as 0.
  EXPECT_EQ(value.error().code, Errc::invalid_data);
  EXPECT_NE(value.error().message.find("corrupt"), std::string::npos);
}

TEST(ValueData, ParsesAndFormatsTheToolsTextForm) {
  struct Case {
    ValueType type;
    const char* text;
    std::optional<Value> expected;  // nullopt: rejected
    const char* formatted;          // nullptr: same as text
  };
  // In a multi-string the two characters \0 separate items rather than end them, so a\0b\0 gives
  // three items, the last one empty, and formats back to the same text. 0x10 is accepted but
  // printed as decimal 16. 4294967296 is one past the DWORD range, and 0f0 has an odd number of
  // hex digits.
  const Case cases[] = {
      {ValueType::REG_SZ, "hello", Value::sz("hello"), nullptr},
      {ValueType::REG_EXPAND_SZ, "%TEMP%\\x", Value::expand_sz("%TEMP%\\x"), nullptr},
      {ValueType::REG_MULTI_SZ, "a\\0b\\0", Value::multi_sz({"a", "b", ""}), nullptr},
      {ValueType::REG_MULTI_SZ, "", Value::multi_sz({}), nullptr},
      {ValueType::REG_DWORD, "4294967295", Value::dword(4294967295u), nullptr},
      {ValueType::REG_DWORD, "0x10", Value::dword(16), "16"},
      {ValueType::REG_DWORD, "4294967296", std::nullopt, nullptr},
      {ValueType::REG_DWORD, "-1", std::nullopt, nullptr},
      {ValueType::REG_DWORD, "12abc", std::nullopt, nullptr},
      {ValueType::REG_QWORD, "18446744073709551615", Value::qword(UINT64_MAX), nullptr},
      {ValueType::REG_BINARY, "00ff10", Value::binary({0, 255, 16}), nullptr},
      {ValueType::REG_BINARY, "0f0", std::nullopt, nullptr},
      {ValueType::REG_BINARY, "zz", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_data(c.type, c.text);
    ASSERT_EQ(parsed.ok(), c.expected.has_value()) << type_name(c.type) << " " << c.text;
    // Rejected text leaves no value to compare or format, so only the error code is checked.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().code, Errc::invalid_argument);
      continue;
    }
    EXPECT_EQ(*parsed, *c.expected) << c.text;
    EXPECT_EQ(format_data(*parsed), c.formatted ? c.formatted : c.text);
  }
  EXPECT_EQ(parse_type_name("REG_QWORD"), ValueType::REG_QWORD);
  // Type names are matched exactly, unlike key and value names.
  EXPECT_EQ(parse_type_name("reg_sz"), std::nullopt);
}

TEST(RegistryRoot, ComesFromTheEnvironmentWithADefault) {
  // The process id keeps test processes that run side by side out of each other's folder.
  auto root = std::filesystem::temp_directory_path() /
              ("tarv-reg-env-root-" + std::to_string(::getpid()));
  ::setenv("TARV_REGISTRY_ROOT", root.c_str(), 1);
  // The variable only has to be set during open. It is cleared before the asserts, so a failing
  // one cannot leave it set for later tests.
  auto opened = Registry::open();
  ::unsetenv("TARV_REGISTRY_ROOT");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->root(), root);
  // Opening already creates the hive's folder, before any key is made.
  EXPECT_TRUE(std::filesystem::is_directory(root / "HKLM"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarv::platform::registry
