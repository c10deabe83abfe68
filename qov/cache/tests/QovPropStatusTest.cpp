// The status of zone nodes: UPDATE_PROP_IND as the status listener posts it to the node's owner, and
// the text refresh of sinks.
#include "qov/cache/QovPropStatus.h"

#include <sched.h>

#include "qov/cache/tests/QovPropFixture.h"
#include "qov/cache/tests/QovRecorder.h"

using namespace qovtest;

namespace {

struct Status {
  DRUMLT_S_QOV_PROP_STATUS Head;
  std::vector<DRUMLT_S_QOV_PROP_CATEGORY_STATUS> Categories;
  std::vector<DRUMLT_S_QOV_PROP_SOURCE_STATUS> Sources;
};

// Reads UPDATE_PROP_IND back, checking each IE's length.
Status Read(KerMess* m) {
  // Zeroed at the start, so a message without a head IE gives a head of zeros that the tests'
  // comparisons reject.
  Status s{};
  EXPECT_EQ(m->Group, QOV_MNG);
  EXPECT_EQ(m->Id, QOV_MNG_UPDATE_PROP_IND);
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    TIEHeader* h = KerIeHeader(ie);
    if (h->Type == DRUMLT_IE_QOV_PROP_STATUS) {
      EXPECT_EQ(h->Len, 60u);
      memcpy(&s.Head, ie, sizeof s.Head);
    } else if (h->Type == DRUMLT_IE_QOV_PROP_CATEGORY_STATUS) {
      EXPECT_EQ(h->Len, 28u);
      s.Categories.push_back(*static_cast<DRUMLT_S_QOV_PROP_CATEGORY_STATUS*>(ie));
    } else if (h->Type == DRUMLT_IE_QOV_PROP_SOURCE_STATUS) {
      EXPECT_EQ(h->Len, 24u);
      s.Sources.push_back(*static_cast<DRUMLT_S_QOV_PROP_SOURCE_STATUS*>(ie));
    } else {
      // Any further IE type fails the calling test, so an IE added to the message has to be read
      // here too.
      ADD_FAILURE() << "IE " << h->Type;
    }
  }
  return s;
}

// The listener is a plain function and can carry no state, so the calls it gets land in a global.
// It outlives a test, which is why SetUp empties it.
std::vector<QovPropNode*> g_text;
void RecordText(QovPropNode* n, QovPropNode* same) {
  EXPECT_EQ(n, same);
  g_text.push_back(n);
}

class ZoneStatus : public PropGraph {
 protected:
  static void SetUpTestSuite() {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
  }
  // A refused stop request is repeated until it is accepted; the wait and the release may follow
  // only then, in this order.
  static void TearDownTestSuite() {
    while (!KerRequestStop()) sched_yield();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test posts to a recorder
    // that did not start.
    ASSERT_GT(rec.Start(), 0);
    g_text.clear();
    site = OwnRow(SITE, 1, -1, "Site");
    site.P_ApId = 4;
    zone = OwnRow(ZONE, 10, PHYSICAL, "Hall");
    Load(site);
    // Sources 5 and 7 share priority 2, so the order of a tie is tested as well as that of
    // different priorities.
    Load({zone, CategoryRow(zone, 1, 1, -20000), CategoryRow(zone, 3, 2, -10000), SourceRow(zone, 5, 2),
          SourceRow(zone, 6, 9), SourceRow(zone, 7, 2)});
    Bind({ZONE, 10}, {{SITE, 1}});
  }
  void TearDown() override {
    QovPropGraphClear(&cache);
    rec.Clear();
  }
  Recorder rec;
  DRUMLT_S_QOV_PROP_CURSOR site, zone;
};

}  // namespace

TEST_F(ZoneStatus, TheFirstStatusCarriesTheResolvedValuesInDescendingOrder) {
  // With 1 as the last argument the attach itself posts a status. With 0, as in the next test, the
  // first message is that of the next change.
  ASSERT_EQ(QovPropAttachStatusListener(&cache, {ZONE, 10}, rec.handle(), 1), 1);
  ASSERT_EQ(rec.WaitFor(1), 1u);
  Status s = Read(rec.At(0));
  EXPECT_EQ(s.Head.Key, (DRUMLT_S_QOV_PROP_KEY{ZONE, 10}));
  EXPECT_EQ(s.Head.PropId, PropIdOf(ZONE, 10));
  EXPECT_EQ(s.Head.ApId, 4);   // inherited from the site
  EXPECT_EQ(s.Head.Mcast, 1);  // resolved
  EXPECT_EQ(uint32_t(s.Head.UpCounter), Node({ZONE, 10})->Stamp);
  ASSERT_EQ(s.Categories.size(), 2u);
  // Category 3 leads although it was loaded after category 1.
  EXPECT_EQ(s.Categories[0].Key, 3);
  EXPECT_EQ(s.Categories[0].Volume, -10000);
  EXPECT_EQ(s.Categories[1].Key, 1);
  // Priority 9 first, then the two of priority 2 with the later inserted first.
  ASSERT_EQ(s.Sources.size(), 3u);
  EXPECT_EQ(s.Sources[0].Key.SourceId, 6);
  EXPECT_EQ(s.Sources[0].Priority, 9);
  EXPECT_EQ(s.Sources[1].Key.SourceId, 7);
  EXPECT_EQ(s.Sources[2].Key.SourceId, 5);
  EXPECT_EQ(s.Sources[2].Key.PropId, PropIdOf(ZONE, 10));
  EXPECT_EQ(rec.At(0)->SrcHandle, KerGetCurrentHandle());
}

TEST_F(ZoneStatus, EveryChangeOfEffectiveValuesPostsAStatusWithANewerStamp) {
  QovPropAttachStatusListener(&cache, {ZONE, 10}, rec.handle(), 0);
  // Only the site is changed; the zone's status has to come from merging the site's new value into
  // it.
  site.P_ApId = 8;
  Load(site, 2);
  ASSERT_EQ(rec.WaitFor(1), 1u);
  Status s = Read(rec.At(0));
  EXPECT_EQ(s.Head.ApId, 8);
  EXPECT_EQ(uint32_t(s.Head.UpCounter), Node({ZONE, 10})->Stamp);
  // An unchanged reload posts nothing; the next change stamps later.
  Load(site, 3);
  site.P_ApId = 9;
  Load(site, 4);
  ASSERT_EQ(rec.WaitFor(2), 2u);
  // The difference is taken unsigned and read as signed, so a stamp that has wrapped still counts
  // as newer: 2 after 0xFFFFFFFF gives 3.
  EXPECT_GT(int32_t(uint32_t(Read(rec.At(1)).Head.UpCounter) - uint32_t(s.Head.UpCounter)), 0);
  EXPECT_EQ(rec.Count(), 2u);
}

TEST_F(ZoneStatus, AttachingCreatesAnAbsentNodeAndClearsItsTextListener) {
  Load(OwnRow(SINK, 100));
  QovPropNodeSetTextListener(&cache, {SINK, 100}, RecordText, 1, 0);
  // A node attached without own values yet reports later, when it is loaded.
  EXPECT_EQ(QovPropAttachStatusListener(&cache, {ZONE, 11}, rec.handle(), 0), 0);
  ASSERT_NE(Node({ZONE, 11}), nullptr);
  EXPECT_EQ(Node({ZONE, 11})->Owner, rec.handle());
  QovPropAttachStatusListener(&cache, {SINK, 100}, rec.handle(), 0);
  EXPECT_EQ(Node({SINK, 100})->ListenerWord[0], 0);
  // The listener was set with first word 1, so without the attach this touch would reach
  // RecordText. The result 0 and the empty list show that the attach switched it off.
  EXPECT_EQ(QovPropTouchTextSink(&cache, 100), 0);
  EXPECT_TRUE(g_text.empty());
}

TEST_F(ZoneStatus, ATextRefreshRestampsOnlySinksWhoseListenerWordsAreSet) {
  Load(OwnRow(SINK, 100));
  Load(OwnRow(SINK, 101));
  // The second word alone is enough to make the sink refreshable; the test before set only the
  // first.
  ASSERT_EQ(QovPropNodeSetTextListener(&cache, {SINK, 100}, RecordText, 0, 3), 1);
  QovPropNodeSetTextListener(&cache, {SINK, 101}, RecordText, 0, 0);
  // Read after both listeners are set, so that a different stamp below can only come from the
  // touch.
  uint32_t before = Node({SINK, 100})->Stamp, other = Node({SINK, 101})->Stamp;
  EXPECT_EQ(QovPropTouchTextSink(&cache, 100), 1);
  EXPECT_EQ(QovPropTouchTextSink(&cache, 101), 0);
  EXPECT_EQ(QovPropTouchTextSink(&cache, 102), 0);  // no such node
  // One entry in the list also proves that sinks 101 and 102 caused no call.
  ASSERT_EQ(g_text, std::vector<QovPropNode*>{Node({SINK, 100})});
  EXPECT_NE(Node({SINK, 100})->Stamp, before);
  EXPECT_EQ(Node({SINK, 101})->Stamp, other);
}
