// Call monitoring: the recording's name template (a table of flags and callers, the texts that try
// to steer the storage's markers among them), and the requests of call processing through the real
// switch thread with doubles of the database side and of call processing: the create-record
// request and its fields, the refusals and failures reported as MONITOR_CHAN_ERROR_IND with cause
// 20, a change to the pair already monitored, the end of a monitor by OFF.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/wave/MediaWave.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/classes/SwEndpointChannel.h"
#include "zrlib/switch/classes/SwMonitor.h"
#include "zrlib/switch/classes/tests/SwMonitorMessages.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/tests/SwMatrixFixture.h"

using pstest::Eventually;

namespace {

TEST(SwMonitorTemplateTest, TheNameFollowsTheFlagsAndKeepsInsertedTextsLiteral) {
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t ref;
    std::string calling;
    bool withheld;
    std::string called;
    std::string expected;
  } cases[] = {
      {"long, no called", 0, 7, "100", false, "", "%D%Svr_%L_7_%N_100_.pcm"},
      {"long, both, wave", SW2_GLOBAL_MONITOR_RECORD_WAVE, 12, "100", false, "201",
       "%D%Svr_%L_12_%N_100_201.wav"},
      {"short names", SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES, 7, "100", false, "201", "%D%Svr_%T.pcm"},
      {"short names, wave", SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES | SW2_GLOBAL_MONITOR_RECORD_WAVE, 7, "100",
       false, "", "%D%Svr_%T.wav"},
      {"markers in the caller stay text", 0, 7, "%S..%S..%Sx", false, "%D",
       "%D%Svr_%L_7_%N_%%S..%%S..%%Sx_%%D.pcm"},
      {"a withheld caller", 0, 7, "100", true, "", "%D%Svr_%L_7_%N_anonymous_.pcm"},
      {"separators in the texts", 0, 7, "../../etc", false, "a\\b:c", "%D%Svr_%L_7_%N_..!..!etc_a!b!c.pcm"},
      {"no call reference", 0, 0, "", false, "", "%D%Svr_%L_0_%N__.pcm"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SwMonitorTemplate(c.flags, c.ref, c.calling, c.withheld, c.called), c.expected) << c.name;
}

class SwMonitorTest : public swtest::SwMatrixFixture {
 protected:
  void SetUp() override {
    SwMonitorRegister();
    SwEndpointRegister();
    strmtest::StrmTest::SetUp();
    StartSwitch({CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                {CDRI_E_TYPE_MEDIA_WAVE, MediaWaveFactory});
  }
  void TearDown() override {
    StopSwitch();
    strmtest::StrmTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
  }
  void FromCp(KerMess* m) { KerMessSendFrom(m, sw, cp.handle); }
  KerMess* On(int32_t cr, int32_t channel, int32_t presentation = 0, const std::string& calling = "100") {
    return swtest::MonitorOnReq(cr, channel, presentation, calling);
  }
  KerMess* Simple(uint16_t id, int32_t cr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 64);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    return m;
  }
  size_t Errors(int32_t cr) {
    size_t n = 0;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ERROR_IND)) {
      auto* c = static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR));
      auto* cause = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
      n += c && *c == cr && cause && cause->Value == SW_CAUSE_MONITOR_NOT_READY;
    }
    return n;
  }
  KerMess* CreateRequest(size_t n) {
    if (!db.WaitCount(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ, n))
      return nullptr;
    return db.Of(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_REQ)[n - 1];
  }
  // The database side's answer to a create-record request, with the file's Result.
  void Answer(KerMess* req, int32_t result) {
    KerMess* a =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF, 1200);
    KerMessAddIeCopy(&a, KerMessFindIe(req, SW_IE_CHANNEL_ID));
    auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(req, FS_IE_DB_CREATE_FILE_DESC));
    FS_S_DB_CREATE_FILE_DESC copy = *d;
    copy.Result = result;
    KerMessAddIe(&a, &copy, FS_IE_DB_CREATE_FILE_DESC, sizeof copy);
    KerMessSendFrom(a, sw, db.handle);
  }
};

// The create-record request carries the monitor's channel, the monitoring info, the caller, the
// call reference and a VOICEREC description whose name is the long template.
TEST_F(SwMonitorTest, MonitoringALegAsksTheDatabaseSideForItsRecordingFile) {
  int32_t leg = Alloc(7);
  ASSERT_GE(leg, 0);
  FromCp(On(7, leg));
  KerMess* req = CreateRequest(1);
  ASSERT_NE(req, nullptr);
  auto* channel = static_cast<int32_t*>(KerMessFindIe(req, SW_IE_CHANNEL_ID));
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(*channel, leg);
  auto* info = static_cast<SwMonitorInfo*>(KerMessFindIe(req, SW_CP_IE_SW_MONITOR_INFO));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->LanguageId, 9);
  EXPECT_NE(KerMessFindIe(req, PS_CP_IE_CALLING_ADDRESS), nullptr);
  EXPECT_EQ(KerMessFindIe(req, PS_CP_IE_CALLED_ADDRESS), nullptr);
  ASSERT_NE(KerMessFindIe(req, SW_AOC_IE_CALL_REF), nullptr);
  auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(req, FS_IE_DB_CREATE_FILE_DESC));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Result, 0);
  EXPECT_EQ(d->FileDesc.Id, -1);
  EXPECT_EQ(d->FileDesc.MaxSize, INT64_MAX);
  EXPECT_EQ(d->FileDesc.TimeAlive, -1);
  EXPECT_EQ(d->FileDesc.Flags, 9u);
  EXPECT_EQ(d->FileDesc.Service, 5);
  EXPECT_STREQ(d->FileDesc.Name, "%D%Svr_%L_7_%N_100_.pcm");

  // A restricted caller stays out of the request and out of the name; a second ON on the leg uses
  // the same monitor.
  FromCp(On(7, leg, SW_PRESENTATION_RESTRICTED, "%S..%S..%Sx"));
  KerMess* second = CreateRequest(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(KerMessFindIe(second, PS_CP_IE_CALLING_ADDRESS), nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(second, SW_IE_CHANNEL_ID)), *channel);
  d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(second, FS_IE_DB_CREATE_FILE_DESC));
  EXPECT_STREQ(d->FileDesc.Name, "%D%Svr_%L_7_%N_anonymous_.pcm");

  // With short names and wave files set by the database side.
  KerMess* globals =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND, 16);
  uint32_t flags = SW2_GLOBAL_MONITOR_RECORD_SHORT_NAMES | SW2_GLOBAL_MONITOR_RECORD_WAVE;
  KerMessAddIe(&globals, &flags, SW2_IE_GLOBAL_INFO, 4);
  KerMessSendFrom(globals, sw, db.handle);
  FromCp(On(7, leg));
  KerMess* third = CreateRequest(3);
  ASSERT_NE(third, nullptr);
  d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(KerMessFindIe(third, FS_IE_DB_CREATE_FILE_DESC));
  EXPECT_STREQ(d->FileDesc.Name, "%D%Svr_%T.wav");
}

// Failures reach call processing as MONITOR_CHAN_ERROR_IND with cause 20: an unknown call leg, a
// file the database side could not create (the monitor then goes: a change names no monitor), a
// change on a leg without monitor. A change to the pair already monitored changes nothing, and OFF
// ends a monitor quietly.
TEST_F(SwMonitorTest, FailuresAreReportedToCallProcessing) {
  FromCp(On(55, 1));
  ASSERT_TRUE(Eventually([&] { return Errors(55) == 1; }));

  int32_t leg = Alloc(8);
  ASSERT_GE(leg, 0);
  FromCp(On(8, leg));
  KerMess* req = CreateRequest(1);
  ASSERT_NE(req, nullptr);
  // The same pair again: nothing.
  KerMess* same = Simple(KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_CHANGE_REQ, 8);
  SW_S_REF_CHANNEL pair{};
  pair.ChannelId = {leg, leg};
  KerMessAddIe(&same, &pair, SW_IE_RECONNECT_REF_CHANNEL, sizeof pair);
  FromCp(same);
  // An answer from elsewhere than the database side is not taken.
  KerMess* forged =
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_MONITOR_CREATE_RECORD_CONF, 64);
  KerMessAddIeCopy(&forged, KerMessFindIe(req, SW_IE_CHANNEL_ID));
  KerMessSendFrom(forged, sw, client.handle);
  ASSERT_GE(Alloc(20), 0);  // answered after the forged one
  EXPECT_EQ(Errors(8), 0u);
  Answer(req, 5);
  ASSERT_TRUE(Eventually([&] { return Errors(8) == 1; }));
  // The monitor freed itself: a change finds none.
  FromCp(Simple(KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_CHANGE_REQ, 8));
  ASSERT_TRUE(Eventually([&] { return Errors(8) == 2; }));

  int32_t other = Alloc(9);
  ASSERT_GE(other, 0);
  FromCp(On(9, other));
  ASSERT_NE(CreateRequest(2), nullptr);
  FromCp(Simple(KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_OFF_REQ, 9));
  FromCp(Simple(KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_CHANGE_REQ, 9));
  ASSERT_TRUE(Eventually([&] { return Errors(9) == 1; }));
  EXPECT_EQ(Errors(55), 1u);
}

}  // namespace
