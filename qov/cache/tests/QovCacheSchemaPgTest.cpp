// The cache loaded from the audio tables themselves (a full schema pass of the data model on the test
// cluster) while the kernel owns it as its module, then the kernel stopped: under the sanitizer run
// the process must end without a leak report, and the loaders' queries must fit the real tables.
#include <memory>
#include <shared_mutex>
#include <vector>

#include "qov/cache/QovPropLoad.h"
#include "qov/cache/QovPropStatus.h"
#include "qov/cache/tests/QovRecorder.h"
#include "zrlib/sip/db/SipDb.h"  // before QovDb.h, whose record definitions leave their macros defined
#include "qov/db/QovDb.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/media/db/MediaDb.h"
// MsgbCtrl.h expands its records only when net_addr.h came before it.
// clang-format off
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/ctrl/msgbctrl/MsgbDb.h"
// clang-format on
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

const DbTable* const* CatalogTables() {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {NetDbTables(), SecItfTables(), X509DbTables(), MediaDbStandInTables(),
                                       MediaDbTables(), MsgbDbTables(), SipDbTables(), QovDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  return all.data();
}

// The default site (the global row's Uuid) with two PHYSICAL zones, one nested in the other, a
// CONTENT zone, three sinks and a source on the CONTENT zone. Props are written here, not by
// triggers, so that the rows stay the same whether the tables' triggers exist or not.
const char* const kRows = R"(
insert into qov_global_prop default values;
insert into qov_site (id, name, uuid) values (1, 'Main', (select uuid from qov_global_prop limit 1));
insert into qov_dev (id, siteid) values (1, 1);
insert into qov_dev_sink (id, devid, name) values (100, 1, 'Left'), (101, 1, 'Right'), (102, 1, 'Far');
insert into qov_zone (id, siteid, type, name) values (10, 1, 0, 'Hall'), (11, 1, 0, 'Bar'), (12, 1, 1, 'Music');
insert into qov_zone_bind (zoneid, childid) values (10, 11);
insert into qov_zone_sink (zoneid, sinkid) values (10, 100), (11, 102), (12, 100), (12, 101);
insert into qov_category (id, siteid, name, type, priority) values (1, 1, 'Music', 1, 2);
insert into qov_prop (objecttype, objectid, audioprofileid) values (1, 1, null), (2, 10, null), (2, 11, null),
  (2, 12, null), (3, 100, null), (3, 101, null), (3, 102, null)
  on conflict (objecttype, objectid) do nothing;
insert into qov_audio_profile (id, siteid, name) values (4, 1, 'Voice');
update qov_prop set audioprofileid=4, mute=1 where objecttype=2 and objectid=11;
insert into qov_prop_category (propid, categoryid, volume)
  select id, 1, -60000 from qov_prop where objecttype=2 and objectid=10;
insert into qov_dev_source (id, devid, categoryid, name) values (5, 1, 1, 'Radio');
insert into qov_prop_source (propid, sourceid, priority)
  select id, 5, 3 from qov_prop where objecttype=2 and objectid=12;
)";

class CacheSchemaPg : public DbItfTest {
 protected:
  void SetUp() override {
    kernelInitHook_ = [] { QovCacheModuleRegister(); };
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(CatalogTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    RawConn db(cluster_, dbName_.c_str());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.Exec(kRows)) << PQerrorMessage(db.Pg);
  }
};

}  // namespace

TEST_F(CacheSchemaPg, TheKernelStopsWithTheLoadedCacheAndReportingZonesWithoutALeak) {
  QovCache* c = QovCacheGet();
  ASSERT_NE(c, nullptr);
  qovtest::Recorder rec;
  ASSERT_GT(rec.Start(), 0);
  KER_T_HANDLE owner = rec.handle();
  int32_t site = -2, nodes = 0, binds = 0, sent = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    site = QovDbDefaultSiteId(itf);
    nodes = QovPropLoadSiteNodes(c, itf, site, 0);
    binds = QovPropLoadSiteBinds(c, itf, site, 0);
    sent = QovPropAttachSiteZones(c, itf, site, owner);
  }));
  EXPECT_EQ(site, 1);
  EXPECT_EQ(nodes, 7);
  EXPECT_EQ(binds, 8);  // zones 10, 12 and sink 101 under the site; 11 under 10; four zone sinks
  EXPECT_EQ(sent, 4);
  QovAudioProfileDbRow a{4, 1, "Voice", 12, 192000, 48000, 1, 1};
  QovCacheAudioProfileUpdate(c, &a, 0);
  {
    std::shared_lock g(c->GraphLock);
    QovPropNode* far = QovPropNodeFind(c, {DRUMLT_E_QOV_PROP_TYPE_DEV_SINK, 102});
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->Effective.ApId, 4);  // from zone 11 below zone 10
    EXPECT_EQ(far->Effective.Mute, 1);
    QovPropNode* left = QovPropNodeFind(c, {DRUMLT_E_QOV_PROP_TYPE_DEV_SINK, 100});
    ASSERT_NE(left, nullptr);
    ASSERT_NE(QovPropCategoryFind(&left->Effective, 1), nullptr);
    EXPECT_EQ(QovPropCategoryFind(&left->Effective, 1)->Volume, -60000);
    const QovPropSource* radio = QovPropSourceFirst(&left->Effective);
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->SourceId, 5);
    EXPECT_EQ(radio->Priority, 5);  // category 2 + prop source 3
  }
  EXPECT_EQ(rec.WaitFor(4), 4u);
  rec.Clear();
  StopKernel();
  EXPECT_EQ(QovCacheGet(), nullptr);
}
