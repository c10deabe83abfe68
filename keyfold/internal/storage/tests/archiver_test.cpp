/*
 * Checks backups and restores against real stores in temporary folders. A typical test opens a
 * store, fills it through AddClient, has the Archiver write a backup folder, and then inspects the
 * files or loads them into another store. Entries reads a store's snapshot so that two stores can
 * be compared entry by entry, and Frame builds stream bytes by hand for versions and deletions
 * that a test wants to choose itself. A TempDir is declared before the store inside it, so the
 * store is destroyed before its folder is removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backup.pb.h"
#include "keyfold/internal/storage/archiver.h"

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/keyfold-archive-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

models::Client MakeClient(models::ClientType type) {
  models::Client c;
  c.Type = type;
  c.ID = models::Uuid::NewRandomV4().value();
  c.GrantTypes = {"authorization_code"};
  c.RedirectURIs = {"https://app.example/cb"};
  c.ClientName = "app";
  return c;
}

std::unique_ptr<EmbeddedDatabase> Open(const std::string& dataDir, Clock clock = SystemClockSeconds) {
  auto db = NewEmbeddedDatabase(dataDir, hours(24), logging::Logger(), std::move(clock));
  EXPECT_TRUE(db.ok()) << db.error().Text();
  return std::move(db).value();
}

// Copies keys and entries out of the visit, because the key arrives as a view that need not
// outlive the callback.
std::map<std::string, StoredEntry> Entries(EmbeddedDatabase& db) {
  std::map<std::string, StoredEntry> entries;
  EXPECT_TRUE(db.VisitSnapshot([&](std::string_view key, const StoredEntry& e) -> util::Status {
                  entries.emplace(std::string(key), e);
                  return {};
                }).ok());
  return entries;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the mode changes.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

fs::perms Mode(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::all;
}

// The source files are made readable by everyone (0644), so finding 0600 on the copies proves that
// the backup sets the mode itself and does not carry it over.
TEST(Archiver, BackupFolderHoldsStreamAndPrivateCopies) {
  TempDir dir;
  WriteFile(dir.path() + "/iam.yaml", "idp-oidc:\n  port: 1\n", 0644);
  WriteFile(dir.path() + "/client-account.json", "{}", 0644);
  auto db = Open(dir.path());
  ASSERT_TRUE(db->AddClient(MakeClient(models::kConfidentialClient)).ok());

  auto folder = Archiver(*db, dir.path()).DoBackup();
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  fs::path path(folder.value());
  EXPECT_EQ(path.parent_path(), fs::path(dir.path()));
  // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
  // the name depends on the time.
  EXPECT_EQ(path.filename().string().rfind("TARV_IAM_backup_", 0), 0u);
  EXPECT_EQ(Mode(path), fs::perms::owner_all);
  for (const char* name : {"database.bak", "iam.yaml", "client-account.json"}) {
    ASSERT_TRUE(fs::exists(path / name)) << name;
    EXPECT_EQ(Mode(path / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  std::ifstream copy(path / "iam.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "idp-oidc:\n  port: 1\n");

  fs::remove(dir.path() + "/client-account.json");
  // Folder names carry milliseconds, so a short pause gives the second backup a name of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = Archiver(*db, dir.path()).DoBackup();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fs::exists(fs::path(second.value()) / "iam.yaml"));
  // A configuration file that is absent is left out of the backup and does not make it fail.
  EXPECT_FALSE(fs::exists(fs::path(second.value()) / "client-account.json"));
}

// The moment is built with mktime from local calendar fields, so the expected name holds in
// whatever time zone the test runs. Months count from 0 and years from 1900: month 4 is May, which
// appears as 05 in the name.
TEST(Archiver, FolderNameIsLocalTimeWithMilliseconds) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 19;
  local.tm_hour = 6;
  local.tm_min = 22;
  local.tm_sec = 26;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  local.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(123);
  EXPECT_EQ(BackupFolderName(when), "TARV_IAM_backup_2025_05_19T06_22_26.123Z");
}

TEST(Archiver, UnwritableDataDirectoryIsReported) {
  TempDir dir;
  auto db = Open(dir.path());
  // A regular file stands where the data directory should be, so creating a folder beneath it
  // fails even for root, which a mode without write permission would not ensure.
  WriteFile(dir.path() + "/not-a-folder", "x", 0600);
  auto folder = Archiver(*db, dir.path() + "/not-a-folder").DoBackup();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text().rfind(
                "unable to create the backup directory '" + dir.path() + "/not-a-folder/TARV_IAM_backup_", 0),
            0u)
      << folder.error().Text();
}

// Frames are an 8-byte little-endian length and one entry list each, up to the end of the file.
TEST(Archiver, StreamFramesRoundTripIntoAnEmptyStore) {
  TempDir source;
  TempDir target;
  const std::uint64_t now = SystemClockSeconds();
  auto db = Open(source.path());
  std::vector<models::Client> live;
  // Enough clients to make the stream span more than one frame, as checked below. Every third one
  // is public, giving 500 public and 1000 confidential clients.
  for (int i = 0; i < 1500; ++i) {
    live.push_back(MakeClient(i % 3 == 0 ? models::kPublicClient : models::kConfidentialClient));
    ASSERT_TRUE(db->AddClient(live.back()).ok());
  }
  // A public client written 25 hours ago has expired by now.
  auto pastDb = std::move(db);
  // The store admits one holder at a time, so it is closed before it is opened again with another
  // clock.
  ASSERT_TRUE(pastDb->Close().ok());
  // With the clock set back 25 hours and a lifetime of 24 hours, the client's end lies one hour
  // before now.
  auto old = Open(source.path(), [now] { return now - 25 * 3600; });
  auto expired = MakeClient(models::kPublicClient);
  ASSERT_TRUE(old->AddClient(expired).ok());
  ASSERT_TRUE(old->Close().ok());
  db = Open(source.path());

  auto folder = Archiver(*db, source.path()).DoBackup();
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  const fs::path bak = fs::path(folder.value()) / "database.bak";

  std::ifstream in(bak, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::size_t offset = 0;
  int frames = 0;
  int entries = 0;
  while (offset < bytes.size()) {
    ASSERT_LE(offset + 8, bytes.size());
    std::uint64_t length = 0;
    // The first byte is the lowest: 2C 01 followed by six zero bytes gives 0x2C + (0x01 << 8) =
    // 300. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    for (int i = 0; i < 8; ++i)
      length |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    pb::BackupEntryList list;
    ASSERT_TRUE(list.ParseFromString(bytes.substr(offset + 8, length)));
    entries += list.kv_size();
    for (const auto& kv : list.kv()) {
      EXPECT_EQ(kv.key().size(), 36u);
      EXPECT_EQ(kv.meta(), std::string(1, '\0'));
      EXPECT_EQ(kv.user_meta(), std::string(1, '\0'));
      EXPECT_FALSE(kv.stream_done());
      // The expired client still has an entry in the stream, but without a value; the live ones
      // all carry theirs.
      EXPECT_EQ(kv.value().empty(), kv.key() == expired.GetID());
    }
    offset += 8 + length;
    ++frames;
  }
  // substr cuts a length that runs past the end without complaint, so this check is what catches a
  // last frame that claims more bytes than the file has.
  EXPECT_EQ(offset, bytes.size());
  EXPECT_GT(frames, 1);
  // The 1500 live clients plus the expired one.
  EXPECT_EQ(entries, 1501);

  auto restored = Open(target.path());
  ASSERT_TRUE(Archiver(*restored, target.path()).DoBackupOnlyRestore(folder.value()).ok());
  auto want = Entries(*db);
  // The expired client must not arrive in the restored store, so it is taken out of the
  // expectation.
  want.erase(expired.GetID());
  auto got = Entries(*restored);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, entry] : want) {
    ASSERT_TRUE(got.count(key));
    EXPECT_EQ(got[key].value, entry.value);
    // Version and expiry must come back unchanged. A restored public client keeps its original end
    // and does not start a new 24 hours.
    EXPECT_EQ(got[key].version, entry.version);
    EXPECT_EQ(got[key].expiresAt, entry.expiresAt);
  }
  EXPECT_FALSE(restored->FindClient(expired.GetID()).ok());
  EXPECT_TRUE(restored->FindClient(live[0].GetID()).ok());

  // The version counter continues above the loaded versions.
  std::uint64_t highest = 0;
  for (const auto& [key, entry] : got) highest = std::max(highest, entry.version);
  auto fresh = MakeClient(models::kConfidentialClient);
  ASSERT_TRUE(restored->AddClient(fresh).ok());
  EXPECT_GT(Entries(*restored)[fresh.GetID()].version, highest);
}

// Puts the 8-byte little-endian length before the message, the reverse of the decoding loop in the
// round-trip test. A message of 300 bytes gets the prefix 2C 01 and six zero bytes.
std::string Frame(const pb::BackupEntryList& list) {
  std::string message = list.SerializeAsString();
  std::string frame(8, '\0');
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>(message.size() >> (8 * i));
  return frame + message;
}

// Streams of other writers may carry several versions of a key, newest first, and deletion markers.
TEST(Archiver, LoadKeepsTheNewestVersionAndAppliesDeletions) {
  TempDir dir;
  auto db = Open(dir.path());
  auto keep = MakeClient(models::kConfidentialClient);
  auto removed = MakeClient(models::kConfidentialClient);
  ASSERT_TRUE(db->AddClient(removed).ok()) << "an entry of the store that the stream deletes";
  auto newer = keep;
  newer.ClientName = "newer";

  pb::BackupEntryList first;
  // An empty value leaves the field unset, as a deletion marker has none to carry.
  auto add = [](pb::BackupEntryList& list, const std::string& key, const std::string& value,
                std::uint64_t version, char meta) {
    auto* kv = list.add_kv();
    kv->set_key(key);
    if (!value.empty()) kv->set_value(value);
    kv->set_version(version);
    kv->set_meta(std::string(1, meta));
  };
  // Version 9 is the newest of this key. Its meta byte has bits set other than the 0x01 used for
  // deletions below, and the value must still be loaded.
  add(first, keep.GetID(), models::EncodeClient(newer).value(), 9, static_cast<char>(0x04 | 0x40));
  pb::BackupEntryList second;
  // Versions 8 (a deletion) and 7 (the old name) follow in a later frame, so the newest version
  // has to win across frame borders as well.
  add(second, keep.GetID(), "", 8, 0x01);
  add(second, keep.GetID(), models::EncodeClient(keep).value(), 7, 0);
  add(second, removed.GetID(), "", 20, 0x01);
  std::istringstream stream(Frame(first) + Frame(second));
  ASSERT_TRUE(LoadBackupStream(*db, stream).ok());

  auto found = db->FindClient(keep.GetID());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().ClientName, "newer");
  EXPECT_FALSE(db->FindClient(removed.GetID()).ok());

  // Twenty bytes are the 8-byte length and 12 bytes of message. The message is longer than that,
  // since its key alone takes 36, so the stream ends within the first frame, counted as 0.
  std::istringstream truncated(Frame(first).substr(0, 20));
  auto bad = LoadBackupStream(*db, truncated);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "backup stream ends inside frame 0");
}

TEST(Archiver, RestoreLoadsStreamAndPutsFilesBack) {
  TempDir source;
  TempDir target;
  WriteFile(source.path() + "/iam.yaml", "a: 1\n", 0600);
  auto db = Open(source.path());
  auto client = MakeClient(models::kConfidentialClient);
  ASSERT_TRUE(db->AddClient(client).ok());
  auto folder = Archiver(*db, source.path()).DoBackup();
  ASSERT_TRUE(folder.ok());

  auto other = MakeClient(models::kConfidentialClient);
  {
    // The inner scope closes the target store before RestoreBackup opens the same path, which only
    // one holder may have open.
    auto targetDb = Open(target.path());
    ASSERT_TRUE(targetDb->AddClient(other).ok());
  }
  auto restored = RestoreBackup(folder.value(), GetDbPath(target.path()), target.path(), logging::Logger());
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_TRUE(fs::exists(target.path() + "/iam.yaml"));
  // The source had no such file when it was backed up, so the restore must not produce one.
  EXPECT_FALSE(fs::exists(target.path() + "/client-account.json"));
  auto targetDb = Open(target.path());
  EXPECT_TRUE(targetDb->FindClient(client.GetID()).ok());
  EXPECT_TRUE(targetDb->FindClient(other.GetID()).ok()) << "the store is not emptied first";

  auto missing = RestoreDbBackup(target.path() + "/nowhere", source.path() + "-unused", logging::Logger());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind(
                "unable to read database backup file '" + target.path() + "/nowhere': ", 0),
            0u)
      << missing.error().Text();
  // This path lies beside the source folder, not in it, so the TempDir destructor would leave
  // behind whatever the failed restore created there.
  fs::remove_all(source.path() + "-unused");
}

}  // namespace
}  // namespace keyfold::storage
