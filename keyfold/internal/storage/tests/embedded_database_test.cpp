/*
 * Exercises the embedded client database on real files: adding, finding and deleting clients,
 * expiry, damaged records, locking and the clean-up of value files. Open creates or reopens a
 * store in a TempDir, with a clock the test can move, so that a day passes without waiting. Where
 * AddClient would not produce the wanted entry, tests write through WriteLoaded or straight
 * through RocksDB. A store has one holder at a time, so a test that reopens the same folder first
 * lets go of the earlier store by a scope end or a reset.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keyfold/internal/storage/embedded_database.h"

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/keyfold-store-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The type matters most here, because public clients expire and confidential ones do not. The hash
// is just text to be stored and compared; these tests never match a secret against it.
models::Client MakeClient(models::ClientType type, const std::string& name = "app") {
  models::Client c;
  c.Type = type;
  c.ID = models::Uuid::NewRandomV4().value();
  c.GrantTypes = {"client_credentials"};
  c.ClientName = name;
  c.HashedClientSecret = type == models::kPublicClient ? "" : "$2b$10$abcdefghijklmnopqrstuv";
  return c;
}

std::unique_ptr<EmbeddedDatabase> Open(const std::string& dataDir, Clock clock = SystemClockSeconds,
                                       std::chrono::seconds ttl = hours(24)) {
  auto db = NewEmbeddedDatabase(dataDir, ttl, logging::Logger(), std::move(clock));
  EXPECT_TRUE(db.ok()) << db.error().Text();
  // A failed open yields null, so that a test can stop at an ASSERT on the pointer.
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(EmbeddedDatabase, AddFindDeleteAndTheirErrors) {
  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(fs::status(GetDbPath(dir.path())).permissions() & fs::perms::all, fs::perms::owner_all);

  auto client = MakeClient(models::kConfidentialClient);
  const std::string id = client.GetID();
  ASSERT_TRUE(db->AddClient(client).ok());
  auto found = db->FindClient(id);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found.value(), client);

  // A second registration of a live id is refused; AddClient does not overwrite.
  auto again = db->AddClient(client);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "client " + id + ", already exists");

  std::vector<std::string> deleted;
  db->AddDeleteListener([&](const std::string& clientId) { deleted.push_back(clientId); });
  ASSERT_TRUE(db->DeleteClient(id).ok());
  // The list is read right after DeleteClient returns, so listeners must have been told by then.
  EXPECT_EQ(deleted, std::vector<std::string>{id});
  auto gone = db->FindClient(id);
  ASSERT_FALSE(gone.ok());
  // A missing client is reported with the same opening words as an undecodable one. Only the
  // prefix is compared, leaving the reason after it open.
  EXPECT_EQ(gone.error().Text().rfind("unable to decode client " + id + ": ", 0), 0u) << gone.error().Text();
  EXPECT_TRUE(db->DeleteClient(id).ok()) << "deleting an unknown id succeeds";
}

// Eight threads register the same client. Looking for the id and writing it must act as one step;
// otherwise two threads could both find it free and both succeed.
TEST(EmbeddedDatabase, ParallelRegistrationsOfOneIdLetExactlyOneIn) {
  TempDir dir;
  auto db = Open(dir.path());
  auto client = MakeClient(models::kConfidentialClient);
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (db->AddClient(client).ok()) ++added;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
}

TEST(EmbeddedDatabase, PublicClientsExpireAcrossRestart) {
  TempDir dir;
  std::uint64_t now = SystemClockSeconds();
  // The clock refers to the local variable, so raising it below moves time for stores opened
  // later, with no waiting.
  auto clock = [&now] { return now; };
  auto publicClient = MakeClient(models::kPublicClient);
  auto confidentialClient = MakeClient(models::kConfidentialClient);
  {
    auto db = Open(dir.path(), clock);
    ASSERT_TRUE(db->AddClient(publicClient).ok());
    ASSERT_TRUE(db->AddClient(confidentialClient).ok());
  }
  // The entry was written at T with a lifetime of 86400 seconds. This sets the clock to T + 86399,
  // the last second at which it is found.
  now += 24 * 3600 - 1;
  {
    auto db = Open(dir.path(), clock);
    EXPECT_TRUE(db->FindClient(publicClient.GetID()).ok()) << "one second before its end the entry is there";
  }
  // At exactly T + 86400 the entry counts as expired, so the end itself is no longer part of the
  // lifetime.
  now += 1;
  auto db = Open(dir.path(), clock);
  EXPECT_FALSE(db->FindClient(publicClient.GetID()).ok());
  EXPECT_TRUE(db->FindClient(confidentialClient.GetID()).ok());
  EXPECT_TRUE(db->AddClient(publicClient).ok()) << "an expired id may be registered again";
}

TEST(EmbeddedDatabase, RepeatedLookUpsFollowDeletesLoadsAndExpiry) {
  TempDir dir;
  // Atomic because the clock belongs to a store that the reader threads below use at the same time
  // as this one.
  std::atomic<std::uint64_t> now{SystemClockSeconds()};
  auto db = Open(dir.path(), [&now] { return now.load(); });
  auto publicClient = MakeClient(models::kPublicClient);
  ASSERT_TRUE(db->AddClient(publicClient).ok());
  // This look-up comes first on purpose: a result remembered from it must not hide the expiry that
  // follows.
  ASSERT_TRUE(db->FindClient(publicClient.GetID()).ok());
  now += 24 * 3600;
  EXPECT_FALSE(db->FindClient(publicClient.GetID()).ok()) << "a public client ends while the store is open";

  // A loaded entry replaces what an earlier look-up saw.
  auto client = MakeClient(models::kConfidentialClient, "before");
  ASSERT_TRUE(db->AddClient(client).ok());
  ASSERT_EQ(db->FindClient(client.GetID()).value().ClientName, "before");
  auto renamed = client;
  renamed.ClientName = "after";
  StoredEntry entry;
  entry.version = 1000;
  entry.value = models::EncodeClient(renamed).value();
  // WriteLoaded replaces the entry of an existing id, which AddClient would refuse. The look-up
  // before it ensures that a remembered "before" would be noticed.
  ASSERT_TRUE(db->WriteLoaded({{client.GetID(), entry}}).ok());
  EXPECT_EQ(db->FindClient(client.GetID()).value().ClientName, "after");

  // Look-ups racing with a delete: once the delete has returned, no look-up finds the client.
  std::atomic<bool> deleted{false}, stop{false};
  std::atomic<int> foundAfterDelete{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // The flag is read before the look-up. Read afterwards, it could already be true although
        // the look-up itself ran before the delete, and a correct hit would be counted as an
        // error.
        bool deletedBefore = deleted.load();
        if (db->FindClient(client.GetID()).ok() && deletedBefore) ++foundAfterDelete;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(db->DeleteClient(client.GetID()).ok());
  // Set only once DeleteClient has returned, since look-ups that overlap the delete may still find
  // the client.
  deleted = true;
  // Gives the readers time to make look-ups that start after the delete; without such look-ups the
  // count would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(foundAfterDelete.load(), 0);
  ASSERT_TRUE(db->Close().ok());
  // The client is already deleted, so this shows only that a look-up after Close returns an error
  // in the normal way.
  EXPECT_FALSE(db->FindClient(client.GetID()).ok());
}

TEST(EmbeddedDatabase, StoreLogGoesToTheProgramsLoggerWithoutTheOptionsDump) {
  TempDir dir;
  std::vector<std::string> lines;
  auto infoLog = logging::NewToWriter("production", [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(infoLog.ok());
  // The returned store is a temporary and closes at the end of the statement, so the lines cover
  // opening and closing.
  EXPECT_TRUE(NewEmbeddedDatabase(dir.path(), hours(24), infoLog.value()).ok());
  // The message after the check is evaluated only if the check fails, and then there is a first
  // line to show.
  EXPECT_TRUE(lines.empty()) << lines.front();

  std::vector<std::string> debugLines;
  auto debugLog =
      logging::NewToWriter("development", [&](std::string_view line) { debugLines.emplace_back(line); });
  ASSERT_TRUE(debugLog.ok());
  TempDir other;
  EXPECT_TRUE(NewEmbeddedDatabase(other.path(), hours(24), debugLog.value()).ok());
  // The development logger must receive RocksDB's own start-up lines, which shows that they are
  // passed on and merely filtered out in production.
  EXPECT_TRUE(std::any_of(debugLines.begin(), debugLines.end(), [](const std::string& l) {
    return l.find("RocksDB version") != std::string::npos;
  }));
}

TEST(EmbeddedDatabase, CompactionDropsExpiredEntries) {
  TempDir dir;
  auto db = Open(dir.path());
  StoredEntry expired;
  expired.version = 1;
  // The store runs on the real clock here, so second 1 of Unix time has long passed.
  expired.expiresAt = 1;  // long past
  expired.value = models::EncodeClient(MakeClient(models::kPublicClient)).value();
  StoredEntry live = expired;
  // Zero means no expiry, so this entry must survive although it is otherwise identical.
  live.expiresAt = 0;
  ASSERT_TRUE(db->WriteLoaded({{"5d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11", expired},
                               {"6d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11", live}})
                  .ok());
  (void)db->RunValueLogGC(0.5);  // compacts the whole store first
  std::vector<std::string> keys;
  // The snapshot is inspected and not FindClient, because a look-up would refuse an expired entry
  // whether or not it was still on disk.
  ASSERT_TRUE(db->VisitSnapshot([&](std::string_view key, const StoredEntry&) -> util::Status {
                  keys.emplace_back(key);
                  return {};
                }).ok());
  EXPECT_EQ(keys, std::vector<std::string>{"6d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11"});
}

TEST(EmbeddedDatabase, CorruptRecordIsReportedNotReturned) {
  TempDir dir;
  auto db = Open(dir.path());
  const std::string id = "5d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11";
  StoredEntry junk;
  junk.version = 1;
  // The escape ends at the letter g, which is no hex digit, so the value is byte 1 followed by the
  // word. A word starting with a to f would be drawn into the escape.
  junk.value = "\x01garbage";
  ASSERT_TRUE(db->WriteLoaded({{id, junk}}).ok());
  auto found = db->FindClient(id);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Text(),
            "unable to decode client " + id + ": malformed client record: unknown format");

  // Bytes that are not even a stored entry, written behind the store's back.
  db.reset();
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(
      rocksdb::DB::Open(GetOptions(GetDbPath(dir.path()), logging::Logger()), GetDbPath(dir.path()), &raw)
          .ok());
  ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), id, "x").ok());
  // Deleting the handle closes the database, so that the store can be opened again.
  delete raw;
  db = Open(dir.path());
  ASSERT_TRUE(db) << "one damaged entry does not make the store unopenable";
  EXPECT_EQ(db->FindClient(id).error().Text(), "unable to decode client " + id + ": malformed store entry");
  int visited = 0;
  EXPECT_TRUE(db->VisitSnapshot([&](std::string_view, const StoredEntry& e) -> util::Status {
                  // An entry that cannot be taken apart is handed over with its raw bytes as the
                  // value.
                  EXPECT_EQ(e.value, "x");
                  ++visited;
                  return {};
                }).ok());
  // The count also proves that the callback ran; without it, the check inside could pass by never
  // being reached.
  EXPECT_EQ(visited, 1) << "and it still travels in a backup";
}

TEST(EmbeddedDatabase, OpenErrors) {
  TempDir dir;
  // With a regular file as the data directory, the db folder beneath it cannot be created.
  std::ofstream(dir.path() + "/plainfile") << "x";
  auto blocked = NewEmbeddedDatabase(dir.path() + "/plainfile", hours(24), logging::Logger());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text().rfind(
                "unable to create dir '" + dir.path() + "/plainfile/db' for database file: ", 0),
            0u)
      << blocked.error().Text();

  // Stays open during the second attempt, which must fail because of it.
  auto first = Open(dir.path());
  auto second = NewEmbeddedDatabase(dir.path(), hours(24), logging::Logger());
  ASSERT_FALSE(second.ok()) << "one holder at a time, also within one process";
  EXPECT_EQ(second.error().Text().rfind("unable to open database file: ", 0), 0u);
}

// A second program sees the store as locked, not as damaged; the holder's
// writes survive it ending without a close.
TEST(EmbeddedDatabase, LockedByAnotherProgramAndLeftWithoutClose) {
  TempDir dir;
  auto client = MakeClient(models::kConfidentialClient);
  // Two pipes keep the processes in step: the child reports on ready that it holds the store, then
  // waits on release until the parent has made its checks.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The fork comes before the parent opens the store, so the child opens its own and inherits no
  // database threads or locks.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = NewEmbeddedDatabase(dir.path(), hours(24), logging::Logger());
    // The child reports its outcome as one byte, since a failed check in its copy of the test
    // would not reach the parent.
    char ok = db.ok() && db.value()->AddClient(client).ok() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);  // no close: the next open must recover
  }
  // Only the child writes "ready" and reads "release": a child that dies early then ends the read below.
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // If the child ends early, read returns 0 at the end of the pipe and the test fails here instead
  // of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_TRUE(IsDatabaseLocked(GetDbPath(dir.path())));
  auto refused = NewEmbeddedDatabase(dir.path(), hours(24), logging::Logger());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("in use by another program"), std::string::npos)
      << refused.error().Text();

  (void)!::write(release[1], "x", 1);
  // Waiting for the child's exit matters, because the system drops its file lock only when the
  // process ends.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(IsDatabaseLocked(GetDbPath(dir.path())));
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  // The client was written by a process that never closed the store, so finding it shows that
  // opening recovers such writes.
  EXPECT_TRUE(db->FindClient(client.GetID()).ok());
  for (int fd : {ready[0], release[1]}) ::close(fd);
}

TEST(EmbeddedDatabase, ValueLogCleanUpRewritesStaleBlobFiles) {
  TempDir dir;
  auto db = Open(dir.path());
  std::vector<models::Client> clients;
  for (int i = 0; i < 3000; ++i) {
    clients.push_back(MakeClient(models::kConfidentialClient, "client number " + std::to_string(i)));
    ASSERT_TRUE(db->AddClient(clients.back()).ok());
  }
  // Reopening writes the values out to blob files; deleting most of them then leaves those files mostly
  // stale.
  db.reset();
  db = Open(dir.path());
  // Deletes 2400 of 3000 clients, so about 80 percent of the stored values are stale.
  for (int i = 0; i < 2400; ++i) ASSERT_TRUE(db->DeleteClient(clients[i].GetID()).ok());

  // Adds up the sizes of the blob files alone, since logs and tables in the same folder would blur
  // the comparison.
  auto blobBytes = [&] {
    std::uint64_t size = 0;
    for (const auto& f : fs::directory_iterator(GetDbPath(dir.path())))
      if (f.path().extension() == ".blob") size += f.file_size();
    return size;
  };
  const auto before = blobBytes();
  auto first = db->RunValueLogGC(0.5);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = db->RunValueLogGC(0.5);
  // Having nothing to rewrite is reported as an error result, so a caller can tell a pass that did
  // work from one that did not.
  ASSERT_FALSE(second.ok()) << "a second pass finds nothing to rewrite";
  EXPECT_EQ(second.error().Text(), "value log clean-up: nothing to rewrite");
  // Only 600 of 3000 values are still needed, about a fifth, so a real rewrite ends well below
  // half the earlier size.
  EXPECT_LT(blobBytes(), before / 2);
  // The rewrite moves live values to other files, so each remaining client is looked up again.
  for (int i = 2400; i < 3000; ++i) ASSERT_TRUE(db->FindClient(clients[i].GetID()).ok());
}

}  // namespace
}  // namespace keyfold::storage
