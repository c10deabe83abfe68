// The backup schedule module with a test backup service: jobs written with SQL are planned in local
// time and alarmed, ordered when due, completed with an error, and released when the service comes
// back after a crash; a service that is not a local object and an unsafe prefix are refused.
#include <ctime>
#include <string>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/db/db/DbBackup.h"

namespace {

struct Order {
  uint16_t Id;
  std::vector<uint32_t> Jobs;
  uint64_t Time = 0;
  std::string Dir, Prefix;
  int32_t Keep = 0;
};

// A backup service: a kernel thread that records what the module sends it.
struct Service {
  std::mutex Lock;
  std::vector<Order> Received;  // guarded by Lock
  KER_T_HANDLE Handle = 0;

  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  static int Handler(void* ctx, KerMess* m) {
    Service* self = *static_cast<Service**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_DB_BACKUP) return m->Id == 99 ? 1 : 0;
    Order o;
    o.Id = m->Id;
    for (void* ie = KerMessFindIe(m, DB_BACKUP_IE_ID); ie; ie = KerMessFindNextIe(m, ie, DB_BACKUP_IE_ID))
      o.Jobs.push_back(*static_cast<uint32_t*>(ie));
    if (void* t = KerMessFindIe(m, DB_BACKUP_IE_TIME)) memcpy(&o.Time, t, 8);
    if (void* d = KerMessFindIe(m, DB_BACKUP_IE_DIR)) o.Dir = static_cast<const char*>(d);
    if (void* p = KerMessFindIe(m, DB_BACKUP_IE_PREFIX)) o.Prefix = static_cast<const char*>(p);
    if (void* k = KerMessFindIe(m, DB_BACKUP_IE_KEEP)) memcpy(&o.Keep, k, 4);
    std::lock_guard guard(self->Lock);
    self->Received.push_back(o);
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "BackupService";
    Handle = KerThreadCreate(&d);
  }
  void End() { KerMessSend(KerMessNew(1000, 99, 0), Handle); }
  // Sends a message of the DB_BACKUP group to the DBItf thread as this service.
  void Send(KER_T_HANDLE itf, uint16_t id, int32_t job = -1, const char* error = nullptr, bool viaBus = false) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_DB_BACKUP, id, 64);
    if (job >= 0) {
      uint32_t j = uint32_t(job);
      KerMessAddIe(&m, &j, DB_BACKUP_IE_ID, 4);
    }
    if (error) KerMessAddStr(&m, DB_BACKUP_IE_ERROR, error);
    if (viaBus) m->MsgbObject = 7;
    KerMessSendFrom(m, itf, Handle);
  }
  std::vector<Order> Orders() {
    std::lock_guard guard(Lock);
    return Received;
  }
  // At least `count` orders of the id arrived.
  bool Has(uint16_t id, size_t count = 1) {
    size_t n = 0;
    for (const Order& o : Orders()) n += o.Id == id;
    return n >= count;
  }
  Order Last(uint16_t id) {
    Order last;
    for (const Order& o : Orders())
      if (o.Id == id) last = o;
    return last;
  }
};

}  // namespace

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, DbBackupModuleDesc());
}

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ULL;
constexpr int64_t k1601To1970 = 11644473600LL;

// The UTC time stamp of hour:00 local time on the local date `days` after today.
uint64_t LocalAt(int hour, int days) {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = 0;
  t.tm_sec = 0;
  t.tm_mday += days;
  t.tm_isdst = -1;
  return uint64_t(int64_t(mktime(&t)) + k1601To1970) * kUnitsPerSecond;
}

class BackupTest : public DbItfTest {
 protected:
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    node_ = std::to_string(ApiDbItfNodeId(s_itf));
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Sql(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << PQerrorMessage(db_->Pg); }
  std::string Job(const std::string& columns, const std::string& values) {
    return Value("insert into db_backup (" + columns + ") values (" + values + ") returning id");
  }
  // Stored time stamps are UTC: the epoch seconds of the column; 0 while it is empty.
  uint64_t Stamp(const std::string& column, const std::string& id) {
    std::string v = Value("select extract(epoch from " + column + ")::bigint from db_backup where id=" + id);
    return v.empty() ? 0 : uint64_t(std::stoll(v) + k1601To1970) * kUnitsPerSecond;
  }
  void MakeDue(const std::string& id) {
    Sql("update db_backup set nextbackup=(now() at time zone 'utc') - interval '1 minute' where id=" + id);
  }

  std::unique_ptr<RawConn> db_;
  std::string node_;
};

TEST_F(BackupTest, JobIsAlarmedAtItsLocalTimeOrderedWhenDueAndPlannedAgainAfterItsEnd) {
  Service service;
  service.Start();
  service.Send(itfHandle_, DB_BACKUP_START_IND);
  // Two hours from now, local time: today, or tomorrow late in the evening.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  int hour = (local.tm_hour + 2) % 24;
  uint64_t expected = LocalAt(hour, local.tm_hour + 2 >= 24 ? 1 : 0);
  std::string id = Job("dir, timehour", "'/var/backups/qov', " + std::to_string(hour));
  ASSERT_TRUE(Eventually([&] { return service.Has(DB_BACKUP_SET_ALARM_REQ); }));
  Order alarm = service.Last(DB_BACKUP_SET_ALARM_REQ);
  EXPECT_EQ(alarm.Jobs, std::vector<uint32_t>{uint32_t(std::stoi(id))});
  EXPECT_EQ(alarm.Time, expected);
  // The alarm leaves inside the transaction that stores the planned time: its commit may come later.
  EXPECT_TRUE(Eventually([&] { return Stamp("nextbackup", id) == expected; })) << Stamp("nextbackup", id);

  MakeDue(id);
  service.Send(itfHandle_, DB_BACKUP_TIMER_IND, std::stoi(id));
  ASSERT_TRUE(Eventually([&] { return service.Has(DB_BACKUP_BACKUP_REQ); }));
  Order order = service.Last(DB_BACKUP_BACKUP_REQ);
  EXPECT_EQ(order.Dir, "/var/backups/qov");
  EXPECT_EQ(order.Prefix, "Backup");
  EXPECT_EQ(order.Keep, 10);
  // The order, too, leaves inside the transaction that stores the claim: until that commits, the
  // job still reads as unclaimed (and so as already done below).
  ASSERT_TRUE(Eventually([&] { return Value("select processingnodeid from db_backup where id=" + id) == node_; }))
      << Value("select processingnodeid from db_backup where id=" + id);

  service.Send(itfHandle_, DB_BACKUP_BACKUP_DONE_IND, std::stoi(id), "disk full");
  ASSERT_TRUE(Eventually([&] { return Value("select processingnodeid is null from db_backup where id=" + id) == "t"; }));
  EXPECT_EQ(Value("select lasterror from db_backup where id=" + id), "disk full");
  EXPECT_EQ(Stamp("nextbackup", id), LocalAt(hour, 1));  // today's planned time plus Days
  // Waited for by its time, not by a count: the first plan may have been alarmed twice, by the
  // service's start scan and by the insert's change notice.
  EXPECT_TRUE(Eventually([&] { return service.Last(DB_BACKUP_SET_ALARM_REQ).Time == LocalAt(hour, 1); }))
      << service.Last(DB_BACKUP_SET_ALARM_REQ).Time;

  // The service dies during the next backup and registers again: the claim is released and the
  // job, still due, is ordered from the new service.
  MakeDue(id);
  service.Send(itfHandle_, DB_BACKUP_TIMER_IND, std::stoi(id));
  ASSERT_TRUE(Eventually([&] { return service.Has(DB_BACKUP_BACKUP_REQ, 2); }));
  service.End();
  Service again;
  again.Start();
  again.Send(itfHandle_, DB_BACKUP_START_IND);
  ASSERT_TRUE(Eventually([&] { return again.Has(DB_BACKUP_BACKUP_REQ); }));
  EXPECT_EQ(again.Last(DB_BACKUP_BACKUP_REQ).Jobs, std::vector<uint32_t>{uint32_t(std::stoi(id))});
  again.End();
}

TEST_F(BackupTest, ServiceFromTheMessageBusForeignAlarmsAndUnsafePrefixesAreRefused) {
  std::string id = Job("dir, prefix, nextbackup", "'/var/backups', 'nightly', '2000-01-01'");  // due at once
  Service proxy;
  proxy.Start();
  proxy.Send(itfHandle_, DB_BACKUP_START_IND, -1, nullptr, /*viaBus=*/true);
  Service service;
  service.Start();
  service.Send(itfHandle_, DB_BACKUP_START_IND);
  ASSERT_TRUE(Eventually([&] { return service.Has(DB_BACKUP_BACKUP_REQ); }));
  EXPECT_TRUE(proxy.Orders().empty());
  // Only the registered service completes a backup.
  proxy.Send(itfHandle_, DB_BACKUP_BACKUP_DONE_IND, std::stoi(id));
  service.Send(itfHandle_, DB_BACKUP_BACKUP_DONE_IND, std::stoi(id));
  ASSERT_TRUE(Eventually([&] { return service.Has(DB_BACKUP_SET_ALARM_REQ); }));
  EXPECT_TRUE(proxy.Orders().empty());

  std::string unsafe = Job("dir, prefix, nextbackup", "'/var/backups', '../x', '2000-01-01'");
  ASSERT_TRUE(Eventually([&] {
    for (const Order& o : service.Orders())
      if (o.Id == DB_BACKUP_DELETE_ALARM_REQ && o.Jobs == std::vector<uint32_t>{uint32_t(std::stoi(unsafe))})
        return true;
    return false;
  }));
  // Deleting two jobs in one statement: one DELETE_ALARM_REQ naming both.
  Sql("delete from db_backup");
  ASSERT_TRUE(Eventually([&] { return service.Last(DB_BACKUP_DELETE_ALARM_REQ).Jobs.size() == 2; }));
  for (const Order& o : service.Orders()) EXPECT_FALSE(o.Id == DB_BACKUP_BACKUP_REQ && o.Prefix == "../x");
  EXPECT_EQ(service.Last(DB_BACKUP_BACKUP_REQ).Prefix, "nightly");
  proxy.End();
  service.End();
}

}  // namespace
