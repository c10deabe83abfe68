/*
 * Exercises the ini store in memory and on disk. The in-memory tests parse or set values, then
 * check them through the getters, the formatted text and the Changed flag. The file tests work in
 * a temporary folder made anew for each test: they save and reload, lay out the files an
 * interrupted save can leave, and kill a saving child process to see that a complete file can
 * still be read.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "zrlib/core/ini/KerIni.h"

namespace fs = std::filesystem;

namespace {

struct Store {
  Store() { KerIniInit(&ini); }
  ~Store() { KerIniFree(&ini); }
  // A null result becomes "<null>", which keeps it apart from an empty value. On a writable store
  // a lookup of a missing key also creates it, without a value when def is null.
  std::string Get(const char* s, const char* k, const char* def = nullptr) {
    char* v = KerIniGet(&ini, s, k, def);
    std::string out = v ? v : "<null>";
    free(v);
    return out;
  }
  std::string Text() {
    size_t n = 0;
    char* t = KerIniFormat(&ini, &n);
    std::string out(t, n);
    free(t);
    return out;
  }
  KerIni ini;
};

class KerIniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrlib-ini-XXXXXX";
    dir_ = mkdtemp(pattern);
    base_ = dir_ + "/QovPro";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode here and in Slurp keeps CR LF bytes exactly as they are, so tests can compare line
  // ends.
  void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, base_;
};

// Each case gets its own store, so a key can only come from that case's text.
TEST(KerIniParseTest, LinesAndLineEnds) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"[A]\r\nk=v\r\n", "A", "k", "v"},
      {"[A]\nk=v", "A", "k", "v"},                // last line without a line break
      {"  \t[A]\n  k = v \n", "A", "k ", " v "},  // never trimmed
      {"[A]\nk=1\nk=2\n", "A", "k", "2"},         // the last assignment wins
      {"k=early\n[A]\nk=v\n", "A", "k", "v"},
      {"[A]\n[B\nk=v\n", "A", "k", "v"},  // no "]": previous section stays
      {"[ spaced ]\nk=v\n", " spaced ", "k", "v"},
      {"[]\nk=v\n", "", "k", "v"},
      {"[A]\nnoequals\nk=a=b\n", "A", "k", "a=b"},
      {"[A]\nk=\n", "A", "k", ""},
      {"[A]\n\n\n\t \nk=v\r", "A", "k", "v"},
  };
  for (const Case& c : cases) {
    Store s;
    s.ini.ReadOnly = 0;
    KerIniParse(&s.ini, c.text, strlen(c.text));
    EXPECT_EQ(s.Get(c.section, c.key), c.value) << c.text;
  }
  Store s;
  KerIniParse(&s.ini, "[A]\nnoequals\n", 13);
  // Read-only makes the lookup below a pure read, so it cannot create the key it is looking for.
  s.ini.ReadOnly = 1;
  EXPECT_EQ(s.Get("A", "noequals"), "<null>");
}

TEST(KerIniStoreTest, DefaultsAreStoredAndSetOnlyChangesOnDifference) {
  Store s;
  int changes = 0;
  s.ini.ChangeCallback = [](void* arg) { ++*static_cast<int*>(arg); };
  s.ini.ChangeArg = &changes;
  const char* text = "[Process]\nName=x\n";
  KerIniParse(&s.ini, text, strlen(text));
  // Parsing fills the store without marking it changed or calling the callback.
  EXPECT_EQ(s.ini.Changed, 0u);
  EXPECT_EQ(changes, 0);

  EXPECT_EQ(s.Get("Process", "Name", "other"), "x");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(s.Get("Trace", "Level", "3"), "3");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(KerIniStoreGetInt(&s.ini, "Trace", "Size", -12), -12);
  EXPECT_EQ(changes, 2);
  // The key now exists without a value: no change is counted, and it is absent from the text at
  // the end.
  EXPECT_EQ(s.Get("Trace", "NoDefault"), "<null>");
  EXPECT_EQ(changes, 2);

  KerIniSet(&s.ini, "Process", "Name", "x");
  EXPECT_EQ(changes, 2);
  KerIniSet(&s.ini, "Process", "Name", "y");
  EXPECT_EQ(changes, 3);
  // The three changes were the stored Level, the stored Size and the new Name. Sections and keys
  // appear in the order they were created, with a blank line between sections.
  EXPECT_EQ(s.Text(), "[Process]\nName=y\n\n[Trace]\nLevel=3\nSize=-12\n");
}

TEST(KerIniStoreTest, IntegerValues) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"42", 42}, {"  -7x", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"99999999999", INT32_MAX}};
  // The default of 1 matches none of the expected numbers, so a result cannot come from the
  // default by mistake.
  for (const Case& c : cases) {
    Store s;
    KerIniSet(&s.ini, "S", "k", c.value);
    EXPECT_EQ(KerIniStoreGetInt(&s.ini, "S", "k", 1), c.expected) << c.value;
  }
}

TEST(KerIniStoreTest, ReadOnlyStoreCreatesNothing) {
  Store s;
  KerIniParse(&s.ini, "[A]\nk=v\n", 8);
  // Set only after parsing, so that the store has contents to protect. The lookups with defaults
  // must then return them without adding keys, and KerIniSet must do nothing.
  s.ini.ReadOnly = 1;
  EXPECT_EQ(s.Get("A", "k", "d"), "v");
  EXPECT_EQ(s.Get("A", "missing", "d"), "d");
  EXPECT_EQ(s.Get("B", "missing", "d"), "d");
  KerIniSet(&s.ini, "A", "k", "w");
  EXPECT_EQ(s.Get("A", "k"), "v");
  EXPECT_EQ(s.ini.Changed, 0u);
  EXPECT_EQ(s.Text(), "[A]\nk=v\n");
}

TEST(KerIniStoreTest, RemovedKeyLeavesWithItsLastReference) {
  Store s;
  KerIniSet(&s.ini, "A", "k", "v");
  KerIniSet(&s.ini, "A", "j", "w");
  // The two sets above marked the store changed; clearing that shows which release raises the flag
  // again.
  s.ini.Changed = 0;
  KerIniSection* section = KerIniSectionAcquire(&s.ini, "A");
  KerIniKey* key = KerIniKeyAcquire(section, "k");
  // Both calls return the same key, whose count is now 2. The first release leaves 1 and changes
  // nothing; the second reaches zero, frees the key and marks the store changed.
  KerIniKey* second = KerIniKeyAcquire(section, "k");
  KerIniKeyRemove(key);
  EXPECT_EQ(s.Text(), "[A]\nj=w\n");  // invisible at once
  KerIniKeyRelease(second);
  EXPECT_EQ(s.ini.Changed, 0u);
  KerIniKeyRelease(key);
  EXPECT_EQ(s.ini.Changed, 1u);
  // Only "j" is left. The section can still be read here because the test holds its own reference
  // to it.
  EXPECT_EQ(section->Keys.size(), 1u);
  KerIniSectionRelease(section);
  // A new key of the same name starts empty.
  EXPECT_EQ(s.Get("A", "k"), "<null>");
}

TEST(KerIniStoreTest, ChecksumLine) {
  Store s;
  s.ini.Checksum = 1;
  KerIniSet(&s.ini, "A", "k", "v");
  // 8-bit sum of "[A]k=v" = 0x5b+0x41+0x5d+0x6b+0x3d+0x76 = 0x217 -> "17".
  EXPECT_EQ(s.Text(), "[A]\nk=v\n\n17");
  // Without the checksum an empty store formats as a single line break.
  Store empty;
  EXPECT_EQ(empty.Text(), "\n");
}

TEST_F(KerIniFileTest, SaveWritesCrLfAndLoadReadsItBack) {
  {
    // The inner scope frees this store before the second one loads, so the values checked later
    // must come from the file.
    Store s;
    KerIniSetPath(&s.ini, base_.c_str());
    KerIniLoad(&s.ini);
    EXPECT_EQ(s.ini.Changed, 1u);  // no file yet: the first save creates it
    // Reading with a default is enough to get the setting into the saved file.
    EXPECT_EQ(s.Get("General", "TestSignals", "0"), "0");
    KerIniSet(&s.ini, "Process", "Node", "n1");
    ASSERT_EQ(s.ini.SaveCallback(&s.ini), 1);
    EXPECT_EQ(s.ini.Changed, 0u);
  }
  EXPECT_EQ(Slurp(base_), "[General]\r\nTestSignals=0\r\n\r\n[Process]\r\nNode=n1\r\n");
  EXPECT_EQ(fs::status(base_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* suffix : {".inw", ".inn", ".ino"}) EXPECT_FALSE(fs::exists(base_ + suffix)) << suffix;

  Store again;
  KerIniSetPath(&again.ini, base_.c_str());
  KerIniLoad(&again.ini);
  EXPECT_EQ(again.ini.Changed, 0u);
  EXPECT_EQ(again.Get("Process", "Node"), "n1");
  // Changed is zero, so the save loop never runs and the call reports success.
  EXPECT_EQ(KerIniFileWrite(&again.ini, base_.c_str()), 1);  // nothing to save
}

TEST_F(KerIniFileTest, FailedSaveKeepsChangedAndTheOldFile) {
  Store s;
  std::string missing = dir_ + "/no/such/folder/QovPro";
  KerIniSet(&s.ini, "A", "k", "v");
  // The folder does not exist, so the ".inw" copy cannot be opened and the save fails at its first
  // step. Changed must stay set for a later save to try again.
  EXPECT_EQ(KerIniFileWrite(&s.ini, missing.c_str()), 0);
  EXPECT_EQ(s.ini.Changed, 1u);
}

TEST_F(KerIniFileTest, ReaderRecoversFromEveryCrashPoint) {
  // The files that exist after a crash at each step of a save, and what a load takes.
  struct Case {
    const char* name;
    const char* main;  // null: absent
    const char* inw;
    const char* inn;
    const char* ino;
    const char* taken;
  } cases[] = {
      {"writing .inw", "[A]\nk=old\n", "[A]\nk=ne", nullptr, nullptr, "[A]\nk=old\n"},
      {".inn ready, main still there", "[A]\nk=old\n", nullptr, "[A]\nk=new\n", nullptr, "[A]\nk=old\n"},
      {"main moved to .ino", nullptr, nullptr, "[A]\nk=new\n", "[A]\nk=old\n", "[A]\nk=new\n"},
      {"only .ino left", nullptr, nullptr, nullptr, "[A]\nk=old\n", "[A]\nk=old\n"},
      {"done, .ino not yet deleted", "[A]\nk=new\n", nullptr, nullptr, "[A]\nk=old\n", "[A]\nk=new\n"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder, so a file from the previous case cannot be taken
    // instead.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.main) Put(base_, c.main);
    if (c.inw) Put(base_ + ".inw", c.inw);
    if (c.inn) Put(base_ + ".inn", c.inn);
    if (c.ino) Put(base_ + ".ino", c.ino);
    size_t n = 0;
    // With the checksum off, the first readable file wins in the order main, ".inn", ".ino". An
    // ".inw" is never read, as it may be half written.
    char* text = KerIniFileRead(base_.c_str(), 0, &n);
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(std::string(text, n), c.taken) << c.name;
    free(text);
    // The copy taken must be back under the main name, with the other files gone.
    EXPECT_EQ(Slurp(base_), c.taken) << c.name;
    for (const char* suffix : {".inw", ".inn", ".ino"})
      EXPECT_FALSE(fs::exists(base_ + suffix)) << c.name << suffix;
  }
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  size_t n = 0;
  EXPECT_EQ(KerIniFileRead(base_.c_str(), 0, &n), nullptr);
}

// The main file should end in "17" but says "00", so it is passed over. The ".inn" ending in "##"
// is accepted next, and the valid ".ino" is not reached.
TEST_F(KerIniFileTest, ChecksumModeSkipsDamagedCopies) {
  Put(base_, "[A]\r\nk=v\r\n\r\n00");           // wrong sum
  Put(base_ + ".inn", "[A]\r\nk=w\r\n\r\n##");  // accepted without a sum
  Put(base_ + ".ino", "[A]\r\nk=v\r\n\r\n17");
  size_t n = 0;
  char* text = KerIniFileRead(base_.c_str(), 1, &n);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, n), "[A]\nk=w\n\n##");
  free(text);
  // The bytes are restored as they were on disk, with CR LF, although the returned text has LF
  // only.
  EXPECT_EQ(Slurp(base_), "[A]\r\nk=w\r\n\r\n##");

  Put(base_, "[A]\r\nk=v\r\n\r\n17");
  text = KerIniFileRead(base_.c_str(), 1, &n);
  ASSERT_NE(text, nullptr);
  free(text);
  // The earlier reads deleted the ".inn" and ".ino" copies, so there is nothing to fall back on.
  // The tail "ge" is neither "##" nor the sum.
  Put(base_, "garbage");
  EXPECT_EQ(KerIniFileRead(base_.c_str(), 1, &n), nullptr);
  EXPECT_TRUE(fs::exists(base_));  // nothing deleted when nothing was taken
}

TEST_F(KerIniFileTest, WriterKilledMidSaveLeavesACompleteFile) {
  // Builds a file of 2001 sections that all carry the same number, so a mix of two saves would
  // show as differing values.
  auto content = [](int generation) {
    std::string text = "[Gen]\nValue=" + std::to_string(generation) + "\n";
    for (int i = 0; i < 2000; ++i)
      text += "[S" + std::to_string(i) + "]\nk=" + std::to_string(generation) + "\n";
    return text;
  };
  {
    Store s;
    std::string first = content(0);
    KerIniParse(&s.ini, first.c_str(), first.size());
    // Parsing leaves Changed at zero, and without this the save would write nothing. The file must
    // exist before the first round, because a child may be killed before it finishes a save.
    s.ini.Changed = 1;
    ASSERT_EQ(KerIniFileWrite(&s.ini, base_.c_str()), 1);
  }
  for (int round = 1; round <= 15; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Store s;
      // Runs until the parent kills it. All keys get the new number before each save, so a
      // complete file holds a single generation.
      for (int generation = round * 1000;; ++generation) {
        for (int i = 0; i < 2000; ++i)
          KerIniSet(&s.ini, ("S" + std::to_string(i)).c_str(), "k", std::to_string(generation).c_str());
        KerIniSet(&s.ini, "Gen", "Value", std::to_string(generation).c_str());
        KerIniFileWrite(&s.ini, base_.c_str());
      }
    }
    // The wait differs from round to round, between 2 and 42 milliseconds, to hit different points
    // of a save. Round 1 waits 2000 + 7919 = 9919 microseconds.
    usleep(static_cast<useconds_t>(2000 + (round * 7919) % 40000));
    kill(child, SIGKILL);
    // The child must be gone before the files are read, or it could still be renaming them.
    waitpid(child, nullptr, 0);

    size_t n = 0;
    char* text = KerIniFileRead(base_.c_str(), 0, &n);
    ASSERT_NE(text, nullptr) << "round " << round;
    Store loaded;
    KerIniParse(&loaded.ini, text, n);
    free(text);
    // Every key of a loaded file belongs to one and the same save.
    std::string generation = loaded.Get("Gen", "Value");
    ASSERT_NE(generation, "<null>") << "round " << round;
    // In a child's file S0 comes first, with S1999 and Gen at the end, so a truncated or mixed
    // file would fail one of these checks.
    EXPECT_EQ(loaded.Get("S1999", "k"), generation) << "round " << round;
    EXPECT_EQ(loaded.Get("S0", "k"), generation) << "round " << round;
  }
}

}  // namespace
