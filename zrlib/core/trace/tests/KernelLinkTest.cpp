// The trace facility plugged into a running kernel: its handle events and state changes reach the
// trace file, with the ids switched on by the kernel's default TraceIds text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

TEST(TraceInKernel, HandleEventsAndStateChangesReachTheTraceFile) {
  fs::path dir = fs::temp_directory_path() / ("trace_kernel_" + std::to_string(getpid()));
  fs::remove_all(dir);
  KerTraceSettings settings;
  settings.StoreInFile = 1;
  settings.FilePrefix = (dir / "Trace" / "QovPro").string();
  settings.TraceIdsPath = (dir / "TraceIds.txt").string();
  fs::create_directories(dir);
  KerTraceConfigure(settings);
  KerServices services{};
  KerTraceFillServices(&services);
  KerSetServices(&services);

  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 8;
  p.HandleInitial = 256;
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();
  KerHandleSetTypeTrace(KER_HANDLE_TYPE_SCHED_OBJECT, 1);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "traced-object";
  KER_T_HANDLE object = KerSchedObjectCreate(&d);
  ASSERT_GT(object, 0);
  KerHandleClose(object);
  // The kernel's step asks for the idle-reader check every 100 ms, so the records reach the file
  // while the kernel runs, not only at stop.
  bool written = false;
  for (int i = 0; i < 100 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator(dir / "Trace")) {
      std::vector<KerTraceReadRec> recs;
      std::string error;
      KerTraceReadFile(e.path().string(), &recs, &error);
      for (const KerTraceReadRec& r : recs) written |= r.Head.TraceId == KER_TRACE_HANDLE_MNG;
    }
  }
  EXPECT_TRUE(written);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  KerSetServices(nullptr);
  EXPECT_FALSE(KerTraceIsStarted());

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "Trace")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<KerTraceReadRec> recs;
  std::string error;
  ASSERT_TRUE(KerTraceReadFile(files[0].string(), &recs, &error)) << error;
  bool created = false, state = false;
  for (const KerTraceReadRec& r : recs) {
    if (r.Head.TraceId == KER_TRACE_HANDLE_MNG && r.Data.size() > 12) {
      int32_t handle, event;
      memcpy(&handle, r.Data.data(), 4);
      memcpy(&event, r.Data.data() + 8, 4);
      created |= handle == object && event == 0 &&
                 std::string(reinterpret_cast<const char*>(r.Data.data() + 12)) == "traced-object";
    }
    state |= r.Head.TraceId == KER_TRACE_ID_KER_STATE;
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(state);
  EXPECT_EQ(recs.front().Head.TraceId, KER_TRACE_TRACE_DESC);
  fs::remove_all(dir);
}
