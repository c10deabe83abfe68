// A monitored call leg end to end: the "SW" thread with the monitor class, the resource manager, a
// media provider thread with the real AV matrix, generator and wave elements, and the DBItf thread
// on the test cluster with the SW and FS DB modules, "Fs" with its database (a VOICEREC logical
// storage on a temporary folder). MONITOR_CHAN_ON_REQ makes the recording's FS_FILE row through
// the SW module, the recorder's creating open finds it in the day's folder, the leg's 1000 Hz
// generator is written into it, and OFF closes it with its size in the row.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/classes/SwMonitor.h"
#include "zrlib/switch/classes/tests/SwMonitorMessages.h"
#include "zrlib/switch/sw/tests/SwRecordingPgFixture.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"
#include "zrlib/switch/swdb/tests/SwDbTestTables.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
  ApiDbItfModuleRegister(itf, SwDbModuleDesc());
}

namespace {

using namespace swtest;

// The monitored leg: the fixture's channel with its 1000 Hz generator, whose streams name the
// generator as their element, as an RTP leg names its processing element.
SwMixerPort* GeneratorElement(SwChannelStream* s) {
  SwGenerator* g = SwGeneratorOf(s->Channel);
  return g && g->Port.Element ? &g->Port : nullptr;
}
const SwStreamOps kGeneratorStreams = {SwStreamConnected, SwStreamDisconnected, nullptr,
                                       nullptr,           GeneratorElement,     nullptr};
SwChannelClass LegClass() {
  SwChannelClass c = kFixture;
  c.Allocate = [](SwChannel* ch, void* p) {
    if (SwChannelMedia* m = ch->Media[SW_MEDIA_AUDIO]) m->Up.Ops = m->Dn.Ops = &kGeneratorStreams;
    SwGeneratorAllocate(ch, p);
  };
  return c;
}
const SwChannelClass kLeg = LegClass();

// A recording's start rides on the database (the row), the resource manager and the file system (the
// file): on a loaded machine and a slower build these waits are given a minute.
constexpr int kRecordingWaitMs = 60000;

class SwMonitorPgTest : public SwRecordingPgFixture {
 protected:
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    SwMonitorRegister();
    ASSERT_NO_FATAL_FAILURE(PrepareStorage(&kLeg, SwDbTestTables(), "/tmp/sw-mon-XXXXXX"));
    // The SW module on the DB port answers the switch's create-record requests.
    ASSERT_NO_FATAL_FAILURE(StartThreads("SwMonTest"));
  }
  void FromCp(KerMess* m) { KerMessSendFrom(m, sw, cp.handle); }
  KerMess* On(int32_t cr, int32_t channel, const std::string& calling) {
    return MonitorOnReq(cr, channel, 0, calling);
  }
  KerMess* Off(int32_t cr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_OFF_REQ, 64);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    return m;
  }
  std::string Monitor(int32_t cr, int32_t leg, const std::string& calling, bool audible = true);
  double RecordAndStop(int32_t cr, const std::string& id);
  size_t Errors() {
    return cp.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ERROR_IND);
  }
  // The error indications before the ON whose recording runs.
  size_t errorsBeforeRun = 0;
};

// The storages open only once the FS module announced them: a monitor that starts before that
// fails with MONITOR_CHAN_ERROR_IND and is asked for again. A storage not settled yet may also go
// unready just after the file was opened, which cancels the file writer (the monitor then ends the
// same way): an audible recording counts as running only once it holds audio. The running
// recording's row id, empty when it never ran.
std::string SwMonitorPgTest::Monitor(int32_t cr, int32_t leg, const std::string& calling, bool audible) {
  std::string id;
  for (int attempt = 0; attempt < 200 && id.empty(); ++attempt) {
    size_t errors = errorsBeforeRun = Errors();
    FromCp(On(cr, leg, calling));
    // Running: the newest row's file exists on disk and no error came.
    bool settled = pstest::Eventually(
        [&] {
          if (Errors() > errors) return true;
          std::string row = Value("select Id||'|'||FullName from FS_FILE order by Id desc limit 1");
          if (row.empty()) return false;
          const fsys::path file = folder / "rec" / row.substr(row.find('|') + 1);
          if (!fsys::exists(file) || (audible && fsys::file_size(file) < 8000)) return false;
          id = row.substr(0, row.find('|'));
          return true;
        },
        kRecordingWaitMs);
    if (!settled) return "";
    if (id.empty()) usleep(50000);
  }
  return id;
}

// Half a second of audio, then OFF: the close reaches the row, no error
// indication; the peak of the recording's spectrum (0 without sox).
double SwMonitorPgTest::RecordAndStop(int32_t cr, const std::string& id) {
  const std::string name = Value("select FullName from FS_FILE where Id=" + id);
  const fsys::path file = folder / "rec" / name;
  // A monitor that ends after its file was opened (its recorder failed) is told at once.
  EXPECT_TRUE(pstest::Eventually([&] { return fsys::file_size(file) >= 8000 || Errors() > errorsBeforeRun; },
                                 kRecordingWaitMs))
      << fsys::file_size(file);
  EXPECT_EQ(Errors(), errorsBeforeRun) << "the monitor ended after its file was opened";
  EXPECT_GE(fsys::file_size(file), 8000u);
  const size_t errors = Errors();
  FromCp(Off(cr));
  EXPECT_TRUE(pstest::Eventually(
      [&] {
        return Value("select Size from FS_FILE where Id=" + id) == std::to_string(fsys::file_size(file));
      },
      kRecordingWaitMs));
  EXPECT_EQ(Errors(), errors) << "OFF ends the monitor quietly";
  if (Sox("command -v sox").empty()) return 0;
  // Raw PCM: WAVE comes with the SW module's subscription, which the switch sends only once it has
  // found all its ports, the language server's among them (there is none here).
  const std::string input = "-t raw -r 8000 -e signed -b 16 -c 1 '" + file.string() + "'";
  std::string peak = Sox("sox " + input +
                         " -n stat -freq 2>&1 | awk 'NF==2 && $1+0>0 {if ($2>m){m=$2;f=$1}} END{print f+0}'");
  return std::stod(peak.empty() ? "0" : peak);
}

// The row's name keeps the caller's markers as text, inside the day's folder of the VOICEREC
// storage; the leg's own generator is heard.
TEST_F(SwMonitorPgTest, AMonitoredLegIsRecordedIntoTheRowTheSwModuleMadeInTheDaysFolder) {
  const int32_t leg = Alloc(7);
  ASSERT_GE(leg, 0);
  const std::string id = Monitor(7, leg, "%S..%S..%Sx");
  ASSERT_FALSE(id.empty()) << "the recording never ran";
  const std::string name = Value("select FullName from FS_FILE where Id=" + id);
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"((\d{4}-\d\d-\d\d)/vr_\1-\d\d-\d\d-\d\d-\d{6}_7__%S\.\.%S\.\.%Sx_\.pcm)")))
      << name;
  EXPECT_EQ(Value("select Service from FS_FILE where Id=" + id), "5");
  const double peak = RecordAndStop(7, id);
  if (peak != 0) {
    EXPECT_NEAR(1000.0, peak, 2.0);
  }
}

// The media provider held while the recording starts: the file is open before the leg's matrix is,
// so the recorder's start finds nothing linked yet. Once the matrix links the elements the leg's
// generator is heard all the same.
TEST_F(SwMonitorPgTest, ARecordingWhoseFileOpensBeforeTheMatrixHearsTheLegOnceItIsLinked) {
  const int32_t leg = Alloc(7);
  ASSERT_GE(leg, 0);
  struct Hold {
    strmtest::Runner& pvd;
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    explicit Hold(strmtest::Runner& r) : pvd(r) {
      pvd.Post([released = released] {
        while (!released->load()) usleep(1000);
      });
    }
    ~Hold() { released->store(true); }
  };
  std::string id;
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      Hold hold(pvd);
      id = Monitor(7, leg, "100", false);
      ASSERT_FALSE(id.empty()) << "the recording never ran";
      // The file writer's enable reaches the switch shortly after the file appears; the matrix,
      // opened by the provider held here, comes only after it (the test passes in either order once
      // the late links are followed).
      usleep(500000);
    }
    // A writer cancelled by a storage not settled yet ends the monitor with an error indication, and
    // that start is asked for again; a recording the matrix never feeds ends nothing (its file stays
    // empty, and RecordAndStop says so).
    const fsys::path file = folder / "rec" / Value("select FullName from FS_FILE where Id=" + id);
    pstest::Eventually(
        [&] {
          std::error_code ec;
          const auto size = fsys::file_size(file, ec);
          return (!ec && size >= 8000) || Errors() > errorsBeforeRun;
        },
        kRecordingWaitMs);
    if (Errors() == errorsBeforeRun) break;
  }
  const double peak = RecordAndStop(7, id);
  if (peak != 0) {
    EXPECT_NEAR(1000.0, peak, 2.0);
  }
}

// The monitored leg's own audio has no element to hear (a plain fixture channel); what the call's
// other side, connected to it before the monitor started, is mixed in: its 1000 Hz generator is in
// the recording.
TEST_F(SwMonitorPgTest, TheOtherSideOfTheCallIsMixedIntoTheRecording) {
  SwChannelSetEndpointClass(&kFixture);
  const int32_t leg = Alloc(7);
  SwChannelSetEndpointClass(&kLeg);
  const int32_t other = Alloc(8);
  ASSERT_GE(leg, 0);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(Connect(other, leg));
  const std::string id = Monitor(7, leg, "100");
  ASSERT_FALSE(id.empty()) << "the recording never ran";
  const double peak = RecordAndStop(7, id);
  if (peak != 0) {
    EXPECT_NEAR(1000.0, peak, 2.0);
  }
}

// The samples of a raw recording, and the largest magnitude of [from, to) seconds of them.
std::vector<int16_t> RawSamples(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() / 2);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}
int Peak(const std::vector<int16_t>& s, double from, double to) {
  int peak = 0;
  for (size_t i = size_t(from * 8000); i < size_t(to * 8000) && i < s.size(); ++i)
    peak = std::max(peak, std::abs(int(s[i])));
  return peak;
}

// A peer that the call connects to the monitored leg while the recording runs is mixed in from
// then on. The leg itself offers nothing to hear, so the recording stays empty until the peer
// comes (the matrix feeds a sink only from sources), then holds the peer's generator.
TEST_F(SwMonitorPgTest, APeerConnectedWhileTheRecordingRunsIsMixedInFromThenOn) {
  SwChannelSetEndpointClass(&kFixture);
  const int32_t leg = Alloc(7);
  SwChannelSetEndpointClass(&kLeg);
  const int32_t other = Alloc(8);
  ASSERT_GE(leg, 0);
  ASSERT_GE(other, 0);
  const std::string id = Monitor(7, leg, "100", false);
  ASSERT_FALSE(id.empty()) << "the recording never ran";
  const fsys::path file = folder / "rec" / Value("select FullName from FS_FILE where Id=" + id);
  ASSERT_EQ(0u, fsys::file_size(file));
  ASSERT_TRUE(Connect(other, leg));
  EXPECT_TRUE(pstest::Eventually([&] { return fsys::file_size(file) >= 16000; }, kRecordingWaitMs))
      << fsys::file_size(file);
  const double peak = RecordAndStop(7, id);
  const std::vector<int16_t> s = RawSamples(file);
  EXPECT_GT(Peak(s, 0.5, 1.0), 5000);
  if (peak != 0) {
    EXPECT_NEAR(1000.0, peak, 2.0);
  }
}

}  // namespace
