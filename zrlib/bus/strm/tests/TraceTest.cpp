// The control exchange of a client and its provider transport, read back from the trace file.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

namespace strmtest {
namespace {

// Runs one client through open, enable, disable and close against a null-endpoint provider and
// compares the control messages found in the trace file with the expected sequence. The fixture
// installs the trace services before the base fixture starts and keeps its files in a directory
// named after the process id. The client's callbacks drive the cycle; the test then stops the base
// fixture early and reads the trace back through ControlMessages.
class TracedRun : public StrmTest {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("strm_trace_" + std::to_string(getpid()));
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path goes into the settings.
    std::ofstream(dir_ / "TraceIds.txt") << "Head:EnableAll";
    KerTraceSettings settings;
    settings.StoreInFile = 1;
    settings.FilePrefix = (dir_ / "Trace" / "QovPro").string();
    settings.TraceIdsPath = (dir_ / "TraceIds.txt").string();
    KerTraceConfigure(settings);
    KerServices services{};
    KerTraceFillServices(&services);
    KerSetServices(&services);
    // Comes last, so that whatever the base fixture starts already finds the trace services
    // installed.
    StrmTest::SetUp();
  }
  void TearDown() override {
    // In the test below this is the second call, because the body has already stopped the base
    // fixture to complete the trace.
    StrmTest::TearDown();
    KerSetServices(nullptr);
    fs::remove_all(dir_);
  }
  // (group, id) of the traced messages of the groups, in trace order.
  std::vector<std::pair<uint16_t, uint16_t>> ControlMessages(uint16_t traceId) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& e : fs::directory_iterator(dir_ / "Trace")) {
      std::vector<KerTraceReadRec> recs;
      std::string error;
      KerTraceReadFile(e.path().string(), &recs, &error);
      for (const KerTraceReadRec& r : recs) {
        // Data shorter than a message header is skipped, since the copy below reads sizeof head
        // bytes.
        if (r.Head.TraceId != traceId || r.Data.size() < sizeof(KerTraceMessHead)) continue;
        KerTraceMessHead head;
        memcpy(&head, r.Data.data(), sizeof head);
        if (head.Group == KER_MESS_GROUP_CDRI3_PVD_CTRL || head.Group == KER_MESS_GROUP_CDRI3_USR_CTRL)
          out.push_back({head.Group, head.Id});
      }
    }
    return out;
  }
};

TEST_F(TracedRun, TheControlExchangeOfOneCycleFollowsTheProtocol) {
  Runner& pvd = NewRunner();
  static StrmRegistry reg;
  static StrmProvider prov;
  ASSERT_NO_FATAL_FAILURE(StartNullEndpointProvider(pvd, reg, prov));
  EventLog log;
  // The callbacks are captureless lambdas and cannot reach the local log, so they go through this
  // static pointer.
  static EventLog* events;
  events = &log;
  static StrmClient client;
  static StrmClientOps ops;
  Runner& user = NewRunner();
  ASSERT_GT(user.Start("User"), 0);
  user.Run([&] {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqBuildNullEndpoint(slot);
      return 0;
    };
    // Each callback asks for the next step: enabled leads to disable, disabled to stop. A single
    // StrmClientStart therefore runs the whole cycle up to "stopped".
    ops.Enabled = [](StrmClient* c) {
      StrmClientDisable(c);
      return 0;
    };
    ops.Disabled = [](StrmClient* c) {
      StrmClientStop(c);
      return 0;
    };
    ops.Stopped = [](StrmClient*) {
      events->Add("stopped");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, nullptr, &ops, rm_);
    // The same trace id is the filter given to ControlMessages at the end; the two must match or
    // the list comes back empty.
    StrmClientDescTraceCtrlSet(&d, KER_TRACE_ID_CDRI3_RM_MSG);
    StrmClientInit(&client, &d);
  });
  // Start once the provider's resource is known to the resource manager.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  bool registered = false;
  while (!registered && std::chrono::steady_clock::now() < end) {
    // The provider's list is read on the provider's own thread. Its first entry is null while the
    // list is empty, hence the check before the flags.
    pvd.Run([&] {
      registered = prov.Resources.first &&
                   (static_cast<StrmResource*>(prov.Resources.first->item)->Flags & STRM_RES_REGISTERED);
    });
  }
  ASSERT_TRUE(registered);
  user.Run([&] { StrmClientStart(&client); });
  ASSERT_TRUE(log.WaitFor("stopped"));
  pvd.Run([&] {
    StrmProviderDestroy(&prov);
    StrmRegistryDestroy(&reg);
  });
  StrmTest::TearDown();  // the trace file is complete once the kernel has stopped
  KerSetServices(nullptr);
  using P = std::pair<uint16_t, uint16_t>;
  constexpr uint16_t kPvd = KER_MESS_GROUP_CDRI3_PVD_CTRL, kUsr = KER_MESS_GROUP_CDRI3_USR_CTRL;
  // Comparing whole vectors checks order and count together: four requests, each followed by its
  // confirmation. A repeated or additional message of either group fails too.
  EXPECT_EQ((std::vector<P>{{kPvd, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ},
                            {kUsr, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF},
                            {kPvd, KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ},
                            {kUsr, KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF},
                            {kPvd, KER_MESS_ENUM_CDRI3_PVD_CTRL_DISABLE_REQ},
                            {kUsr, KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF},
                            {kPvd, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ},
                            {kUsr, KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF}}),
            ControlMessages(KER_TRACE_ID_CDRI3_RM_MSG));
}

}  // namespace
}  // namespace strmtest
