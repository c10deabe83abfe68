// The value-set rules as the graph applies them: merge by node and parent kind, inheritance, the
// change-detecting store and the snapshot's resolution of DEFAULT values.
#include <cstddef>
#include <string>

#include "qov/cache/tests/QovPropFixture.h"

using namespace qovtest;

namespace {

constexpr DRUMLT_S_QOV_PROP_KEY kSite{SITE, 1}, kZoneA{ZONE, 10}, kZoneB{ZONE, 11}, kSink{SINK, 100};

// Each test starts with site 1 loaded without values of its own. A test that loads a node again
// passes a higher number as Load's second argument.
class PropValues : public PropGraph {
 protected:
  void SetUp() override { Load(OwnRow(SITE, 1)); }
};

}  // namespace

TEST_F(PropValues, SinkInTwoPhysicalZonesTakesTheSmallerProfileAndTheLaterZoneAsParent) {
  // Two separate rules meet in zone 11: its ApId 3 wins over 7 because it is smaller, and its key
  // becomes ParentKey because it is the later of the two zones.
  auto a = OwnRow(ZONE, 10, PHYSICAL), b = OwnRow(ZONE, 11, PHYSICAL);
  a.P_ApId = 7;
  b.P_ApId = 3;
  Load({a, b});
  Load(OwnRow(SINK, 100));
  Bind(kZoneA, {kSite});
  Bind(kZoneB, {kSite});
  Bind(kSink, {kZoneA, kZoneB});
  EXPECT_EQ(Effective(kSink).ApId, 3);
  EXPECT_EQ(Effective(kSink).ParentKey, kZoneB);
  EXPECT_EQ(Effective(kSink).ParentPropId, PropIdOf(ZONE, 11));
  // A zone's parent is its site.
  EXPECT_EQ(Effective(kZoneA).ParentKey, kSite);
}

TEST_F(PropValues, ContentZoneGivesItsSourcesButNoScalarOrCategory) {
  auto site = OwnRow(SITE, 1);
  site.P_ApId = 4;
  site.P_Mute = 1;
  auto content = OwnRow(ZONE, 10, CONTENT);
  // Chosen so that a leak would show: were the content zone merged like a physical one, its 2
  // would beat the site's 4 and its Mcast 0 would replace the unset value.
  content.P_ApId = 2;
  content.P_Mcast = 0;
  Load({site, CategoryRow(site, 1, DRUMLT_E_QOV_SOURCE_CATEGORY_MUSIC, -100)}, 2);
  Load({content, CategoryRow(content, 2, DRUMLT_E_QOV_SOURCE_CATEGORY_PAGING), SourceRow(content, 55, 3)});
  Load(OwnRow(SINK, 100));
  Bind(kZoneA, {kSite});
  // The sink hangs on the site directly as well, which is where its ApId, Mute and category 1 come
  // from.
  Bind(kSink, {kSite, kZoneA});
  const QovPropValues& e = Effective(kSink);
  EXPECT_EQ(e.ApId, 4);
  EXPECT_EQ(e.Mute, 1);
  // Nobody but the content zone sets Mcast, so the effective value stays unset at -1. Only a
  // snapshot turns that into a definite value.
  EXPECT_EQ(e.Mcast, -1);
  EXPECT_NE(QovPropCategoryFind(&e, 1), nullptr);
  EXPECT_EQ(QovPropCategoryFind(&e, 2), nullptr);
  EXPECT_NE(QovPropSourceFind(&e, {55, PropIdOf(ZONE, 10)}), nullptr);
  // Only a PHYSICAL zone is a sink's ParentKey; the site is one for zones alone.
  EXPECT_EQ(e.ParentKey, (DRUMLT_S_QOV_PROP_KEY{0, -1}));
}

TEST_F(PropValues, InheritedCategoryVolumesAddUpWithinTheRange) {
  struct Case {
    // The sum is held between -100000 and 0: -110000 is raised to -100000, -300 passes as it is,
    // and 4900 is cut to 0.
    int32_t parent, own, effective;
  } cases[] = {{-60000, -50000, -100000}, {-100, -200, -300}, {5000, -100, 0}};
  int32_t s = 2;
  // The rounds reuse the same zone and sink, so each one loads and binds them with the next higher
  // number.
  for (const Case& c : cases) {
    auto zone = OwnRow(ZONE, 10, PHYSICAL), sink = OwnRow(SINK, 100);
    Load({zone, CategoryRow(zone, 1, DRUMLT_E_QOV_SOURCE_CATEGORY_MUSIC, c.parent)}, s);
    Load({sink, CategoryRow(sink, 1, DRUMLT_E_QOV_SOURCE_CATEGORY_MUSIC, c.own)}, s);
    Bind(kSink, {kZoneA}, s);
    ++s;
    const QovPropCategory* k = QovPropCategoryFind(&Effective(kSink), 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Volume, c.effective) << c.parent << " on " << c.own;
  }
}

TEST_F(PropValues, ParentMuteWinsButParentDisableDoesNot) {
  // Zone and sink both set Mute and Enable, with opposite values, so this tests a conflict and not
  // the filling in of unset values.
  auto zone = OwnRow(ZONE, 10, PHYSICAL), sink = OwnRow(SINK, 100);
  zone.P_Mute = 1;
  zone.P_Enable = 0;
  sink.P_Mute = 0;
  sink.P_Enable = 1;
  Load({zone});
  Load({sink});
  Bind(kSink, {kZoneA});
  EXPECT_EQ(Effective(kSink).Mute, 1);
  EXPECT_EQ(Effective(kSink).Enable, 1);
}

TEST_F(PropValues, TheSameSourceOnSiteAndZoneStaysTwoEntries) {
  auto site = OwnRow(SITE, 1), zone = OwnRow(ZONE, 10, PHYSICAL);
  Load({site, SourceRow(site, 7, 1)}, 2);
  Load({zone, SourceRow(zone, 7, 2)});
  Load(OwnRow(SINK, 100));
  Bind(kZoneA, {kSite});
  Bind(kSink, {kZoneA});
  const QovPropValues& e = Effective(kSink);
  // A source entry is identified by its SourceId together with the PropId of the node that named
  // it, so 7 from the site and 7 from the zone do not replace each other.
  EXPECT_EQ(e.Sources.count, 2u);
  EXPECT_NE(QovPropSourceFind(&e, {7, PropIdOf(SITE, 1)}), nullptr);
  EXPECT_NE(QovPropSourceFind(&e, {7, PropIdOf(ZONE, 10)}), nullptr);
}

TEST_F(PropValues, SnapshotResolvesDefaultsAndDisabledCategories) {
  auto sink = OwnRow(SINK, 100);
  sink.P_Enable = 1;
  // Category 1 has volume -10 and is disabled. Source 5 belongs to it and adds -5 of its own,
  // which gives the -15 and the Enable 0 expected below; source 6 is given no category and stays
  // enabled.
  Load({sink, CategoryRow(sink, 1, DRUMLT_E_QOV_SOURCE_CATEGORY_MUSIC, -10, 0), SourceRow(sink, 5, 2, 1, -5),
        SourceRow(sink, 6, 9)});
  Load(OwnRow(ZONE, 10, PHYSICAL));
  QovPropValues v = Snap(kSink);
  EXPECT_EQ(v.Mcast, 1);
  EXPECT_EQ(v.Mute, 0);
  EXPECT_EQ(v.Stats, 0);
  // ApId has no default to fall back on, so unlike Mcast, Mute and Stats it stays -1 in a
  // snapshot.
  EXPECT_EQ(v.ApId, -1);
  const QovPropSource* s5 = nullptr;
  const QovPropSource* s6 = nullptr;
  std::vector<int32_t> order;
  for (QovPropSource* s = QovPropSourceFirst(&v); s; s = QovPropSourceNext(s)) {
    order.push_back(s->SourceId);
    (s->SourceId == 5 ? s5 : s6) = s;
  }
  // Priority 2 comes before 9 in the set; the status message lists sources the other way round.
  EXPECT_EQ(order, (std::vector<int32_t>{5, 6}));  // by priority
  ASSERT_TRUE(s5 && s6);
  EXPECT_EQ(s5->Enable, 0);  // its category is disabled
  EXPECT_EQ(s5->CategoryType, DRUMLT_E_QOV_SOURCE_CATEGORY_MUSIC);
  EXPECT_EQ(s5->Volume, -15);
  EXPECT_EQ(s6->Enable, 1);
  // The snapshot owns its entries, so it is dropped before v is filled again. s5 and s6 point into
  // it and are dead from here on.
  Drop(&v);
  // A node without own or inherited Enable reports 0.
  v = Snap(kZoneA);
  EXPECT_EQ(v.Enable, 0);
  EXPECT_EQ(v.Mcast, 1);
  Drop(&v);
}

TEST_F(PropValues, StoringAnEqualSetReportsNoChangeAndKeepsTheStoredEntries) {
  auto sink = OwnRow(SINK, 100);
  Load({sink, CategoryRow(sink, 1, 1, -10), SourceRow(sink, 5, 2)});
  QovPropNode* n = Node(kSink);
  // The address is kept, not the content: if the store rebuilt an equal set, the entry found later
  // would be another one.
  const QovPropSource* before = QovPropSourceFind(&n->Own, {5, PropIdOf(SINK, 100)});
  uint32_t stamp = n->Stamp;
  QovPropValues t;
  QovPropValuesInitEmpty(&t, kSink, 0);
  QovPropValuesCopy(&cache, &t, &n->Own);
  EXPECT_EQ(QovPropValuesStore(&cache, &n->Own, &t), 0);
  EXPECT_EQ(QovPropSourceFind(&n->Own, {5, PropIdOf(SINK, 100)}), before);
  // The store empties t even when it reports no change, which is why t needs no Drop.
  EXPECT_EQ(t.Sources.count + t.Categories.count, 0u);
  // The same rows loaded again change nothing either: no new stamp.
  Load({sink, CategoryRow(sink, 1, 1, -10), SourceRow(sink, 5, 2)}, 2);
  EXPECT_EQ(n->Stamp, stamp);
  // The counterpart: one changed scalar must move the stamp, or the equality above would prove
  // nothing.
  sink.P_Mute = 1;
  Load({sink, CategoryRow(sink, 1, 1, -10), SourceRow(sink, 5, 2)}, 3);
  EXPECT_NE(n->Stamp, stamp);
}

// The flat form a snapshot copies decodes to what a copy of the set gives: every scalar, every
// category, every source with its name (empty, short and of the full 255 characters) in the same
// order; an encoding into too little room writes nothing and says how much it needs.
TEST_F(PropValues, TheFlatFormDecodesToWhatACopyGives) {
  auto zone = OwnRow(ZONE, 10, PHYSICAL);
  zone.P_ApId = 3;
  zone.P_Crypt = 1;
  zone.P_CryptoSuite = 2;
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows{zone, CategoryRow(zone, 1, 1, -10, 1),
                                             CategoryRow(zone, 4, 2, -40, 0, 1)};
  const std::string names[] = {"", "x", std::string(255, 'n'), "source nine"};
  for (int i = 0; i < 4; ++i) {
    // Ids 6 to 9 get the priorities 0, 3, 2, 1, so the set's order 6, 9, 8, 7 differs from the
    // order of loading. The categories alternate between 1 and 4, both of which the zone has.
    auto s = SourceRow(zone, 6 + i, (i * 3) % 4, 1 + (i % 2) * 3, -i);
    snprintf(s.Name, sizeof s.Name, "%s", names[i].c_str());
    rows.push_back(s);
  }
  Load(rows);
  const QovPropValues& own = Node(kZoneA)->Own;

  // Four zeroed words are too few for the set. They must still be zero after the first call, which
  // only returns the size needed.
  std::vector<uint32_t> words(4);
  uint32_t need = QovPropValuesEncode(&own, words.data(), uint32_t(words.size()));
  ASSERT_GT(need, words.size());
  EXPECT_EQ(words, std::vector<uint32_t>(4));
  words.resize(need);
  ASSERT_EQ(QovPropValuesEncode(&own, words.data(), need), need);
  // The flat form carries its own length, so a reader can find its end from the words alone.
  EXPECT_EQ(QovPropValuesFlatWords(words.data()), need);

  QovPropValues copy, decoded;
  QovPropValuesInitEmpty(&copy, kZoneA, 1);
  QovPropValuesCopy(&cache, &copy, &own);
  QovPropValuesInitEmpty(&decoded, kZoneA, 1);
  ASSERT_EQ(QovPropValuesDecode(&cache, &decoded, words.data(), need), 1);
  // One comparison covers the scalars from PropId to the end of TextSourceId. A field placed
  // outside that span would go untested.
  EXPECT_EQ(0, memcmp(&copy.PropId, &decoded.PropId,
                      offsetof(QovPropValues, TextSourceId) + 4 - offsetof(QovPropValues, PropId)));
  // The loop below ends with the shorter list, so a missing category would slip through without
  // this count.
  ASSERT_EQ(decoded.Categories.count, 2u);
  for (QovPropCategory *a = QovPropCategoryFirst(&copy), *b = QovPropCategoryFirst(&decoded); a && b;
       a = QovPropCategoryNext(a), b = QovPropCategoryNext(b))
    EXPECT_EQ(0, memcmp(&a->CategoryId, &b->CategoryId,
                        offsetof(QovPropCategory, TextSourceId) + 4 - offsetof(QovPropCategory, CategoryId)));
  ASSERT_EQ(decoded.Sources.count, 4u);
  for (QovPropSource *a = QovPropSourceFirst(&copy), *b = QovPropSourceFirst(&decoded); a && b;
       a = QovPropSourceNext(a), b = QovPropSourceNext(b)) {
    // The name is left out here and compared as a string, since the bytes behind its terminator
    // carry no meaning.
    EXPECT_EQ(0, memcmp(&a->Key, &b->Key, offsetof(QovPropSource, Name) - offsetof(QovPropSource, Key)));
    EXPECT_STREQ(a->Name, b->Name);
  }
  // Words of another length are refused before anything is taken.
  QovPropValues refused;
  QovPropValuesInitEmpty(&refused, kZoneA, 1);
  EXPECT_EQ(QovPropValuesDecode(&cache, &refused, words.data(), need - 1), 0);
  EXPECT_EQ(refused.Sources.count + refused.Categories.count, 0u);
  Drop(&copy);
  Drop(&decoded);
}
