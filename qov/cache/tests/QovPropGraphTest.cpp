// The property graph: loads, binds, propagation with stamps and listeners, cycle refusal, the depth
// limit, deletion and bind-array growth.
#include <string>

#include "qov/cache/tests/QovPropFixture.h"

using namespace qovtest;

namespace {

constexpr DRUMLT_S_QOV_PROP_KEY kSite{SITE, 1}, kSink{SINK, 100};

std::vector<QovPropNode*> g_calls;
void Record(QovPropNode* n) {
  g_calls.push_back(n);
}

class Graph : public PropGraph {
 protected:
  void SetUp() override {
    g_calls.clear();
    Load(OwnRow(SITE, 1, -1, "Site"));
  }
};

}  // namespace

TEST_F(Graph, ChangesPropagateWithNewStampsAndListenerCalls) {
  auto zone = OwnRow(ZONE, 10, PHYSICAL, "Hall");
  Load(zone);
  Load(OwnRow(SINK, 100));
  Bind({ZONE, 10}, {kSite});
  Bind(kSink, {{ZONE, 10}});
  ASSERT_EQ(QovPropNodeSetListener(&cache, kSink, Record, 7), 1);
  uint32_t before = Node(kSink)->Stamp;
  zone.P_Stats = 1;
  Load(zone, 2);
  EXPECT_EQ(Effective(kSink).Stats, 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], Node(kSink));
  uint32_t after = Node(kSink)->Stamp;
  EXPECT_NE(after, before);
  EXPECT_EQ(after & ~0x1FFFFFFFu, 0u);
  // The next stamp of the process's one counter follows.
  EXPECT_EQ(KerStateCounterNext(), (after + 1) & 0x1FFFFFFF);
  // An unchanged load calls nobody.
  Load(zone, 3);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(Graph, AnOlderLoadIsIgnored) {
  auto zone = OwnRow(ZONE, 10, PHYSICAL, "New");
  zone.P_Mute = 1;
  Load(zone, 5);
  auto old = OwnRow(ZONE, 10, PHYSICAL, "Old");
  Load(old, 4);
  EXPECT_EQ(Node({ZONE, 10})->Own.Mute, 1);
  EXPECT_STREQ(Node({ZONE, 10})->Name, "New");
  // The signed difference decides: 2^31 ahead is behind, 2^31 - 1 ahead is newer.
  old.P_Mute = 0;
  Load(old, int32_t(5u + 0x80000000u));
  EXPECT_EQ(Node({ZONE, 10})->Own.Mute, 1);
  Load(old, int32_t(5u + 0x7FFFFFFFu));
  EXPECT_EQ(Node({ZONE, 10})->Own.Mute, 0);
}

TEST_F(Graph, SnapshotNeedsAnOwner) {
  Load(OwnRow(SINK, 100));
  QovPropValues v;
  EXPECT_EQ(QovPropSnapshot(&cache, kSink, &v), -1);
  EXPECT_EQ(QovPropSnapshot(&cache, {SINK, 999}, &v), -1);
  QovPropNodeSetListener(&cache, kSink, nullptr, 3);
  EXPECT_GE(QovPropSnapshot(&cache, kSink, &v), 0);
  Drop(&v);
}

TEST_F(Graph, AZoneMadeItsOwnAncestorIsRefusedAndKeepsItsParents) {
  Load({OwnRow(ZONE, 10, PHYSICAL, "Upper"), OwnRow(ZONE, 11, PHYSICAL, "Lower")});
  Bind({ZONE, 10}, {kSite});
  Bind({ZONE, 11}, {{ZONE, 10}});
  testing::internal::CaptureStdout();
  Bind({ZONE, 10}, {kSite, {ZONE, 11}}, 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("QOV prop cycle verification failed: 2.11.Lower -> 2.10.Upper"), std::string::npos)
      << out;
  EXPECT_EQ(ParentsOf({ZONE, 10}), (std::vector<DRUMLT_S_QOV_PROP_KEY>{kSite}));
  // Itself as parent is refused alike.
  testing::internal::CaptureStdout();
  Bind({ZONE, 10}, {kSite, {ZONE, 10}}, 3);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("2.10.Upper -> 2.10.Upper"), std::string::npos) << out;
  EXPECT_EQ(ParentsOf({ZONE, 10}), (std::vector<DRUMLT_S_QOV_PROP_KEY>{kSite}));
  // The zone bind query of a zone inside a zone of its own type names only that zone, not the site:
  // the refusal keeps the site, which is not in the query, as the zone's parent.
  testing::internal::CaptureStdout();
  Bind({ZONE, 10}, {{ZONE, 11}}, 4);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ParentsOf({ZONE, 10}), (std::vector<DRUMLT_S_QOV_PROP_KEY>{kSite}));
}

TEST_F(Graph, ADeepChainStopsMergingAtTheDepthLimit) {
  // 130 zones, each the parent of the next, under the site.
  for (int32_t i = 1; i <= 130; ++i) Load(OwnRow(ZONE, i, PHYSICAL, ("z" + std::to_string(i)).c_str()));
  Bind({ZONE, 1}, {kSite});
  for (int32_t i = 2; i <= 130; ++i) Bind({ZONE, i}, {{ZONE, i - 1}});
  auto site = OwnRow(SITE, 1, -1, "Site");
  site.P_Mcast = 0;
  testing::internal::CaptureStdout();
  Load(site, 2);
  std::string out = testing::internal::GetCapturedStdout();
  // The site merges at level 1, zone i at level i + 1: zone 128 is the last one reached.
  EXPECT_NE(out.find("QOV prop cyclic down merge: 2.128.z128"), std::string::npos) << out;
  EXPECT_EQ(Effective({ZONE, 127}).Mcast, 0);
  EXPECT_EQ(Effective({ZONE, 128}).Mcast, -1);
  EXPECT_EQ(Effective({ZONE, 130}).Mcast, -1);
  EXPECT_EQ(cache.MergeDepth, 0u);
}

TEST_F(Graph, DeletingAZoneRemergesItsSinks) {
  auto a = OwnRow(ZONE, 10, PHYSICAL), b = OwnRow(ZONE, 11, PHYSICAL);
  a.P_ApId = 3;
  b.P_ApId = 8;
  Load({a, b});
  Load(OwnRow(SINK, 100));
  Bind(kSink, {{ZONE, 10}, {ZONE, 11}});
  EXPECT_EQ(Effective(kSink).ApId, 3);
  {
    std::lock_guard g(cache.GraphLock);
    QovPropNodeDelete(&cache, Node({ZONE, 10}), 1);
  }
  EXPECT_EQ(Effective(kSink).ApId, 8);
  EXPECT_EQ(ParentsOf(kSink), (std::vector<DRUMLT_S_QOV_PROP_KEY>{{ZONE, 11}}));
}

TEST_F(Graph, ASinkLeavingItsLastPhysicalZoneGetsTheSiteAndDropsTheStaleBind) {
  auto site = OwnRow(SITE, 1, -1, "Site"), zone = OwnRow(ZONE, 10, PHYSICAL);
  site.P_ApId = 9;
  zone.P_ApId = 2;
  Load(site, 2);
  Load(zone);
  Load(OwnRow(SINK, 100));
  Bind(kSink, {{ZONE, 10}}, 5);
  EXPECT_EQ(Effective(kSink).ApId, 2);
  Bind(kSink, {kSite}, 6);
  EXPECT_EQ(ParentsOf(kSink), (std::vector<DRUMLT_S_QOV_PROP_KEY>{kSite}));
  EXPECT_EQ(Effective(kSink).ApId, 9);
  // A bind query older than the binds drops nothing.
  Bind(kSink, {{ZONE, 10}}, 4);
  EXPECT_EQ(ParentsOf(kSink).size(), 2u);
}

TEST_F(Graph, MoreThan1024ChildrenGrowTheParentsBindArray) {
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> sinks;
  for (int32_t i = 0; i < 1030; ++i) sinks.push_back(OwnRow(SINK, 1000 + i));
  Load(sinks);
  for (int32_t i = 0; i < 1030; ++i) Bind({SINK, 1000 + i}, {kSite}, 10 + i);
  QovPropNode* site = Node(kSite);
  EXPECT_EQ(site->BindCount, 2048u);
  EXPECT_EQ(site->Children.count, 1030u);
  int32_t i = 0;
  for (KerListNode* l = site->Children.first; l; l = l->next, ++i) {
    auto* b = static_cast<QovPropBind*>(l->item);
    ASSERT_GE(b, site->Binds);
    ASSERT_LT(b, site->Binds + site->BindCount);
    EXPECT_EQ(b->Child->Key, (DRUMLT_S_QOV_PROP_KEY{SINK, 1000 + i}));
    EXPECT_EQ(b->Number, 10 + i);
    EXPECT_EQ(b->Child->Parents.first, &b->ParentLink);
  }
}

TEST_F(Graph, EntriesReturnToThePoolsAndTheGraphClearsLeakFree) {
  auto site = OwnRow(SITE, 1, -1, "Site");
  Load({site, CategoryRow(site, 1, 1), SourceRow(site, 5, 1)}, 2);
  Load(OwnRow(SINK, 100));
  Bind(kSink, {kSite});
  QovPropValues v = Snap(kSink);
  uint64_t live = LiveEntries();
  Drop(&v);
  EXPECT_EQ(LiveEntries(), live - 2);
  // Own, merge and effective sets of the site and the sink: 2 + 0 + 2 and 0 + 2 + 2.
  EXPECT_EQ(LiveEntries(), 8u);
  QovPropGraphClear(&cache);
  EXPECT_EQ(cache.PropGraph.count, 0u);
  EXPECT_EQ(cache.SourcePool.count + cache.CategoryPool.count, 0u);
}

namespace {

// The graph of the scalar-change test, its site's own rows given: a physical and a content zone
// under the site (each with a source), a volume zone under the physical one, a content zone under
// the content one, and sinks below, one of them under two parents.
void BuildScalarGraph(QovCache* c, const std::vector<DRUMLT_S_QOV_PROP_CURSOR>& site) {
  auto load = [c](std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows) {
    QovPropLoadRows(c, rows.data(), uint32_t(rows.size()), 1);
  };
  auto bind = [c](DRUMLT_S_QOV_PROP_KEY child, std::vector<DRUMLT_S_QOV_PROP_KEY> parents) {
    std::vector<DRUMLT_S_QOV_PROP_BIND_CURSOR> rows;
    for (auto p : parents) rows.push_back({p.Type, p.Id, child.Type, child.Id});
    QovPropLoadBindRows(c, rows.data(), uint32_t(rows.size()), 1);
  };
  load(site);
  auto physical = OwnRow(ZONE, 10, PHYSICAL), content = OwnRow(ZONE, 11, CONTENT);
  load({physical, CategoryRow(physical, 1, 1, -50), SourceRow(physical, 2, 3, 1)});
  load({content, SourceRow(content, 3, 1, 1)});
  load({OwnRow(ZONE, 12, VOLUME)});
  load({OwnRow(ZONE, 13, CONTENT)});
  for (int32_t k = 100; k <= 102; ++k) load({OwnRow(SINK, k)});
  bind({ZONE, 10}, {kSite});
  bind({ZONE, 11}, {kSite});
  bind({ZONE, 12}, {{ZONE, 10}});
  bind({ZONE, 13}, {{ZONE, 11}});
  bind({SINK, 100}, {{ZONE, 10}, {ZONE, 12}});
  bind({SINK, 101}, {{ZONE, 11}});
  bind({SINK, 102}, {{ZONE, 13}});
}

// A set's values as bytes, without the sources' insertion numbers (which follow the history of
// the set, not its values).
std::string Flat(const QovPropValues& v) {
  auto bytes = [](const void* from, const void* to) {
    return std::string(static_cast<const char*>(from), static_cast<const char*>(to));
  };
  std::string out = bytes(&v.PropId, &v.NextOrder);
  for (const QovPropCategory* k = QovPropCategoryFirst(&v); k; k = QovPropCategoryNext(k))
    out += bytes(&k->CategoryId, k + 1);
  for (const QovPropSource* e = QovPropSourceFirst(&v); e; e = QovPropSourceNext(e))
    out += bytes(&e->Key, &e->OrderKey[1]) + bytes(&e->SourceId, e->Name) + e->Name + '|';
  return out;
}

}  // namespace

// A change of the site's scalars alone reaches the nodes below through their scalars, except in
// content zones, whose sources follow the zone's Enable and Mute: after each change every node
// holds what a graph loaded in that state from the start holds.
TEST_F(Graph, ScalarChangesThroughTheGraphLeaveWhatAFreshLoadGives) {
  auto site = OwnRow(SITE, 1, -1, "Site");
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> steps[4] = {{site}, {site}, {site}, {site}};
  steps[0][0].P_Enable = 0;
  steps[1][0].P_Mute = 1;
  steps[1][0].P_ApId = 5;
  steps[2][0].P_Stats = 1;
  steps[2][0].P_Crypt = 1;
  steps[3] = {site, CategoryRow(site, 1, 1, -10, 0)};  // entries change: the full merge
  BuildScalarGraph(&cache, {site});
  int32_t s = 2;
  for (const auto& rows : steps) {
    SCOPED_TRACE(s);
    Load(rows, s++);
    QovCache fresh;
    BuildScalarGraph(&fresh, rows);
    for (DRUMLT_S_QOV_PROP_KEY k : std::vector<DRUMLT_S_QOV_PROP_KEY>{
             kSite, {ZONE, 10}, {ZONE, 11}, {ZONE, 12}, {ZONE, 13}, {SINK, 100}, {SINK, 101}, {SINK, 102}}) {
      SCOPED_TRACE(testing::Message() << k);
      QovPropNode* n = QovPropNodeFind(&fresh, k);
      EXPECT_EQ(Flat(Node(k)->Merge), Flat(n->Merge));
      EXPECT_EQ(Flat(Effective(k)), Flat(n->Effective));
    }
    QovPropGraphClear(&fresh);
  }
}
