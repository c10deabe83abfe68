// The prop cursor and the bind queries against PostgreSQL (the test cluster of zrlib/db/db). The audio
// tables come from their own module; this test declares only the columns the queries read, in the
// fixture tables below.
#include <string>

#include "qov/cache/QovPropLoad.h"
#include "qov/cache/QovPropStatus.h"
#include "qov/cache/tests/QovRecorder.h"
#include "zrlib/db/db/tests/PgFixture.h"

void DbItfTestExtraRegistrations(DbItf*) {}

inline bool operator==(DRUMLT_S_QOV_PROP_KEY a, DRUMLT_S_QOV_PROP_KEY b) {
  return a.Type == b.Type && a.Id == b.Id;
}

namespace {

// Fixture tables: the subset of the audio tables that the prop cursor and bind queries read.
const char* const kFixtureTables = R"(
create table QOV_SITE (Id serial primary key, Name varchar(256));
create table QOV_DEV (Id serial primary key, SiteId int);
create table QOV_DEV_SINK (Id serial primary key, DevId int, Name varchar(256));
create table QOV_ZONE (Id serial primary key, SiteId int, Type int, Name varchar(256));
create table QOV_ZONE_BIND (Id serial primary key, ZoneId int, ChildId int);
create table QOV_ZONE_SINK (Id serial primary key, ZoneId int, SinkId int);
create table QOV_CATEGORY (Id serial primary key, SiteId int, Name varchar(256), Type int, Priority int);
create table QOV_PROP (Id serial primary key, ObjectType int, ObjectId int, AudioProfileId int,
  AudioEqProfileId int, Enable int, Mute int, Stats int, Mcast int, Crypt int, CryptoSuite int,
  TextEnable int, TextProfileId int, TextSourceId int);
create table QOV_PROP_CATEGORY (Id serial primary key, PropId int, CategoryId int, Enable int, Mute int,
  MinVolume int, MaxVolume int, Volume int, DefVolume int, TextEnable int, TextProfileId int,
  TextSourceId int);
create table QOV_DEV_SOURCE (Id serial primary key, Type int, DevId int, CategoryId int, Name varchar(256),
  Enable boolean, Volume int, Latency int, Share boolean, TextEnable int, TextProfileId int, TextSourceId int);
create table QOV_PROP_SOURCE (Id serial primary key, Priority int, PropId int, Enable int, Mute int,
  Volume int, SourceId int);
)";

// Site 1 with zones 10, 11 (PHYSICAL) and 12 (CONTENT); sink 100 in zones 10, 11 and 12, sink 101
// only in the CONTENT zone; source 5 (category 1, priority 2) on zone 12.
const char* const kFixtureRows = R"(
insert into QOV_SITE values (1, 'Main');
insert into QOV_DEV values (1, 1);
insert into QOV_DEV_SINK values (100, 1, 'Left'), (101, 1, 'Right');
insert into QOV_ZONE values (10, 1, 0, 'Hall'), (11, 1, 0, 'Bar'), (12, 1, 1, 'Music');
insert into QOV_ZONE_SINK (ZoneId, SinkId) values (10, 100), (11, 100), (12, 100), (12, 101);
insert into QOV_CATEGORY values (1, 1, 'Music', 1, 2);
insert into QOV_PROP (Id, ObjectType, ObjectId, AudioProfileId, Mute) values (1, 1, 1, 4, null), (10, 2, 10, 7, null),
  (11, 2, 11, 3, 1), (12, 2, 12, 2, null), (100, 3, 100, null, null), (101, 3, 101, null, null);
insert into QOV_PROP_CATEGORY (PropId, CategoryId, Volume) values (10, 1, -60000), (100, 1, -50000);
insert into QOV_DEV_SOURCE values (5, 33, 1, 1, 'Radio', true, -10, 20, false, null, null, null);
insert into QOV_PROP_SOURCE (Priority, PropId, Enable, Mute, Volume, SourceId) values (3, 12, 1, null, -5, 5);
)";

class PropLoadPg : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  static inline QovCache* s_cache = nullptr;
  QovCache cache;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    ASSERT_TRUE(db_->Exec(kFixtureTables)) << PQerrorMessage(db_->Pg);
    ASSERT_TRUE(db_->Exec(kFixtureRows)) << PQerrorMessage(db_->Pg);
    s_cache = &cache;
  }
  void Exec(const char* sql) { ASSERT_TRUE(db_->Exec(sql)) << sql << ": " << PQerrorMessage(db_->Pg); }
  void LoadSite(int32_t s) {
    ASSERT_TRUE(Run([s](DbItf* itf) {
      EXPECT_EQ(QovPropLoadSiteNodes(s_cache, itf, 1, s), 6);
      EXPECT_GT(QovPropLoadSiteBinds(s_cache, itf, 1, s), 0);
    }));
  }
  const QovPropValues& Effective(int32_t type, int32_t id) {
    QovPropNode* n = QovPropNodeFind(&cache, {type, id});
    EXPECT_NE(n, nullptr) << type << "." << id;
    static QovPropValues none;
    return n ? n->Effective : none;
  }
  std::vector<DRUMLT_S_QOV_PROP_KEY> ParentsOf(int32_t type, int32_t id) {
    std::vector<DRUMLT_S_QOV_PROP_KEY> out;
    for (KerListNode* l = QovPropNodeFind(&cache, {type, id})->Parents.first; l; l = l->next)
      out.push_back(static_cast<QovPropBind*>(l->item)->Parent->Key);
    return out;
  }
};

}  // namespace

TEST_F(PropLoadPg, ASiteLoadsThroughTheCursorAndBindQueries) {
  LoadSite(1);
  EXPECT_STREQ(QovPropNodeFind(&cache, {2, 10})->Name, "Hall");
  EXPECT_STREQ(QovPropNodeFind(&cache, {3, 101})->Name, "Right");
  // Sink 100: the smaller profile of its PHYSICAL zones, the mute of zone 11, the clamped volume sum.
  const QovPropValues& left = Effective(3, 100);
  EXPECT_EQ(left.ApId, 3);
  EXPECT_EQ(left.Mute, 1);
  const QovPropCategory* k = QovPropCategoryFind(&left, 1);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Volume, -100000);
  EXPECT_EQ(k->Type, 1);
  // Sink 101 is in no PHYSICAL zone: the site is its parent, beside the CONTENT zone.
  EXPECT_EQ(ParentsOf(3, 101), (std::vector<DRUMLT_S_QOV_PROP_KEY>{{1, 1}, {2, 12}}));
  const QovPropValues& right = Effective(3, 101);
  EXPECT_EQ(right.ApId, 4);
  const QovPropSource* s = QovPropSourceFind(&right, {5, 12});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Priority, 5);  // category priority 2 + prop-source priority 3
  EXPECT_EQ(s->Volume, -15);
  EXPECT_EQ(s->SessionId, 12);
  EXPECT_EQ(s->Latency, 20);
  EXPECT_EQ(s->SourceEnable, 1);
  EXPECT_STREQ(s->Name, "Radio");
  // Zones have the site as parent unless a zone of their own type contains them.
  EXPECT_EQ(ParentsOf(2, 10), (std::vector<DRUMLT_S_QOV_PROP_KEY>{{1, 1}}));
}

TEST_F(PropLoadPg, SharedSourcesTakeTheSitesSessionAndStaleBindsGo) {
  Exec("update QOV_DEV_SOURCE set Share=true where Id=5");
  LoadSite(1);
  EXPECT_EQ(QovPropSourceFind(&Effective(3, 101), {5, 12})->SessionId, 1);
  // Sink 100 leaves both PHYSICAL zones: the next sink query gives it the site and drops them.
  Exec("delete from QOV_ZONE_SINK where SinkId=100 and ZoneId in (10, 11)");
  ASSERT_TRUE(Run([](DbItf* itf) { EXPECT_EQ(QovPropLoadSinkBinds(s_cache, itf, 100, 2), 2); }));
  EXPECT_EQ(ParentsOf(3, 100), (std::vector<DRUMLT_S_QOV_PROP_KEY>{{2, 12}, {1, 1}}));
  EXPECT_EQ(Effective(3, 100).ApId, 4);
  // A zone nested in one of its own type loses the site as parent.
  Exec("insert into QOV_ZONE_BIND (ZoneId, ChildId) values (10, 11)");
  ASSERT_TRUE(Run([](DbItf* itf) { QovPropLoadZoneBinds(s_cache, itf, 11, 3); }));
  EXPECT_EQ(ParentsOf(2, 11), (std::vector<DRUMLT_S_QOV_PROP_KEY>{{2, 10}}));
}

TEST_F(PropLoadPg, NamesAreDataNotSql) {
  Exec("update QOV_ZONE set Name='x''); drop table QOV_PROP; --' where Id=10");
  ASSERT_TRUE(Run([](DbItf* itf) { EXPECT_EQ(QovPropLoadNode(s_cache, itf, {2, 10}, 1), 1); }));
  EXPECT_STREQ(QovPropNodeFind(&cache, {2, 10})->Name, "x'); drop table QOV_PROP; --");
  EXPECT_EQ(db_->Value("select count(*) from QOV_PROP"), "6");
  EXPECT_EQ(QovPropNodeFind(&cache, {2, 10})->Own.ApId, 7);
}

TEST_F(PropLoadPg, CategoryAndSourceChangesReloadTheNodesCarryingThem) {
  LoadSite(1);
  Exec("update QOV_PROP_CATEGORY set Volume=-1000 where PropId in (10, 100)");
  Exec("update QOV_PROP_SOURCE set Volume=-7 where SourceId=5");
  ASSERT_TRUE(Run([](DbItf* itf) {
    EXPECT_EQ(QovPropLoadCategoryNodes(s_cache, itf, 1, 2), 2);  // zone 10 and sink 100
    EXPECT_EQ(QovPropLoadCategoryNodes(s_cache, itf, 2, 2), 0);
    EXPECT_EQ(QovPropLoadSourceNodes(s_cache, itf, 5, 2), 1);  // zone 12
  }));
  EXPECT_EQ(QovPropCategoryFind(&Effective(3, 100), 1)->Volume, -2000);
  EXPECT_EQ(QovPropSourceFind(&Effective(3, 101), {5, 12})->Volume, -17);
  EXPECT_STREQ(QovPropNodeFind(&cache, {2, 10})->Name, "Hall");  // names survive the reload
}

TEST_F(PropLoadPg, TheSitesZonesReportToTheOwnerOncePerCursorRow) {
  LoadSite(1);
  qovtest::Recorder rec;
  ASSERT_GT(rec.Start(), 0);
  KER_T_HANDLE owner = rec.handle();
  int32_t sent = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { sent = QovPropAttachSiteZones(s_cache, itf, 1, owner); }));
  EXPECT_EQ(sent, 4);  // zones 10, 11 and twice 12: its own row and its source row
  EXPECT_EQ(rec.WaitFor(4), 4u);
  EXPECT_EQ(QovPropNodeFind(&cache, {3, 100})->Owner, 0u);  // sinks are not attached
  EXPECT_EQ(QovPropNodeFind(&cache, {2, 11})->Owner, owner);
  rec.Clear();
  // A change of zone 11's own values reaches the owner.
  Exec("update QOV_PROP set AudioProfileId=2 where Id=11");
  ASSERT_TRUE(Run([](DbItf* itf) { QovPropLoadNode(s_cache, itf, {2, 11}, 3); }));
  ASSERT_EQ(rec.WaitFor(1), 1u);
  auto* st = static_cast<DRUMLT_S_QOV_PROP_STATUS*>(KerMessFindIe(rec.At(0), DRUMLT_IE_QOV_PROP_STATUS));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ApId, 2);
  EXPECT_EQ(uint32_t(st->UpCounter), QovPropNodeFind(&cache, {2, 11})->Stamp);
}

namespace {
std::vector<int32_t> g_touched;
void Touched(QovPropNode* n, QovPropNode*) {
  g_touched.push_back(n->Key.Id);
}
}  // namespace

TEST_F(PropLoadPg, TextChangesTouchTheSinksOfASiteOrOfAZoneAndItsSubZones) {
  LoadSite(1);
  // Zone 11 below zone 10 below zone 11: the walk stops at the cycle.
  Exec("insert into QOV_DEV_SINK values (102, 1, 'Far')");
  Exec("insert into QOV_ZONE_BIND (ZoneId, ChildId) values (10, 11), (11, 10)");
  Exec("insert into QOV_ZONE_SINK (ZoneId, SinkId) values (11, 102)");
  ASSERT_TRUE(Run([](DbItf* itf) { QovPropLoadNode(s_cache, itf, {3, 102}, 1); }));
  for (int32_t id : {100, 101, 102})
    QovPropNodeSetTextListener(&cache, {3, id}, Touched, id == 101 ? 0 : 1, 0);
  g_touched.clear();
  int32_t n = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) { n = QovPropTouchTextSinks(s_cache, itf, 0x200 | 2, 10); }));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(g_touched, (std::vector<int32_t>{100, 102}));  // each once, 101 without words
  g_touched.clear();
  ASSERT_TRUE(Run([&](DbItf* itf) { n = QovPropTouchTextSinks(s_cache, itf, 0x100 | 0x200, 1); }));
  EXPECT_EQ(g_touched, (std::vector<int32_t>{100, 102}));  // the site's sinks: the site bit wins
  ASSERT_TRUE(Run([&](DbItf* itf) { n = QovPropTouchTextSinks(s_cache, itf, 2, 1); }));
  EXPECT_EQ(n, 0);
}
