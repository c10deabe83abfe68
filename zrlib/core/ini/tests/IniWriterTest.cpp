/*
 * Runs an ini store against a live kernel and checks that its background writer gets changes onto
 * disk. The store is set up and loaded before the kernel starts, the writer is attached once the
 * kernel is up, and four threads then change the store together. The moment of a save is not
 * known, so the test polls the file and the store's Changed field.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/ini/KerIni.h"

namespace fs = std::filesystem;

namespace {

template <class F>
bool Eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try, so a condition met during the final sleep still counts.
  return f();
}

// A file that can't be opened gives an empty string, so polling may call this before the first
// save.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KerIniWriterTest, SavesChangesOffTheSchedulerThreads) {
  char pattern[] = "/tmp/zrlib-iniw-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/QovPro";

  KerIni store;
  KerIniInit(&store);
  KerIniSetPath(&store, path.c_str());
  KerIniLoad(&store);  // no file: marked changed, saved once the writer is ready
  // Asking with a default also enters the key in the store, hence TestSignals=0 in the first saved
  // file.
  char* value = KerIniGet(&store, "General", "TestSignals", "0");
  free(value);

  KerStartParams params;
  KerStartParamsInit(&params);
  params.SchedulerThreads = 2;
  KerInit(&params, nullptr);
  KerWaitStarted();
  ASSERT_GT(KerIniWriterStart(&store), 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(path) && store.Changed == 0; }));
  EXPECT_EQ(Slurp(path), "[General]\r\nTestSignals=0\r\n");

  // Changes from several threads at once end in one file with the last values.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&store, t] {
      // Each thread has its own section and ends on 200, so the final values don't depend on how
      // the threads interleave.
      for (int i = 0; i <= 200; ++i)
        KerIniSet(&store, ("T" + std::to_string(t)).c_str(), "Count", std::to_string(i).c_str());
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE(Eventually([&] {
    std::string text = Slurp(path);
    bool copiesGone = !fs::exists(path + ".inw") && !fs::exists(path + ".inn") && !fs::exists(path + ".ino");
    return store.Changed == 0 && copiesGone && text.find("[T3]\r\nCount=200") != std::string::npos &&
           text.find("[T0]\r\nCount=200") != std::string::npos;
  })) << Slurp(path);

  // The kernel has to be down before the store is freed, because the writer was given the store's
  // address.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  EXPECT_EQ(store.ChangeCallback.load(), nullptr);  // the writer let go of the store
  KerIniFree(&store);
  fs::remove_all(dir);
}

}  // namespace
