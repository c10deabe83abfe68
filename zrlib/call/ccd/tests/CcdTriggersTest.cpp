// The user event bits of the telephony tables' triggers, seen on LISTEN "subscribe".
#include <sys/select.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "zrlib/call/ccd/CcdTriggers.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// Statements run on the base fixture's connection while a second one listens. Events() ties the
// two together: it sends a marker change after the statement under test and reads notifications
// until that marker comes back.
class CcdTriggersTest : public CcdPgTest {
 protected:
  std::unique_ptr<RawConn> listen_;
  // Both counts run on through a test. They are equal again after a call that found its marker, so
  // the next call waits for its own.
  int markersSent_ = 0, markersSeen_ = 0;
  void SetUp() override {
    CcdPgTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before cluster_ and dbName_ are used.
    if (IsSkipped()) return;
    listen_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(listen_->Exec("listen subscribe"));
  }
  std::string S(int v) { return std::to_string(v); }
  // The event bits of the notifications of a table since the last call, in order.
  std::vector<int> Events(const std::string& table) {
    // A marker change after the statement under test: everything before it has arrived with it.
    // Markers are counted (updates of the global row only): the row's own insert is none, and a
    // call never stops at the marker of an earlier one.
    Exec("update cct_global set internallength=coalesce(internallength,0)+1");
    // The update needs a row in cct_global. Without one it changes nothing, no marker arrives and
    // the wait below runs into its time limit, which is why tests insert that row before their
    // first call. The coalesce in the statement makes a NULL length count up too, since NULL + 1
    // stays NULL.
    ++markersSent_;
    std::vector<int> out;
    auto marker = [&] { return markersSeen_ >= markersSent_; };
    while (!marker()) {
      EXPECT_TRUE(Eventually([&] {
        // Moves what the socket holds into libpq's buffer without blocking. PQnotifies looks only
        // at that buffer.
        PQconsumeInput(listen_->Pg);
        return true;
      }));
      while (PGnotify* n = PQnotifies(listen_->Pg)) {
        std::string p = n->extra;
        // libpq hands over ownership of the notification, so it is freed here, after its payload
        // was copied.
        PQfreemem(n);
        // A plain text search, not a JSON parser: it finds the quoted key, skips blanks and the
        // colon, and cuts at the next comma or closing brace. From "T": "CCT_USERS", it takes the
        // quoted name and then strips both quotes. A value that itself holds a comma would be cut
        // short. A missing key gives an empty text, which atoi turns into 0.
        auto field = [&](const char* key) -> std::string {
          size_t at = p.find(std::string("\"") + key + "\"");
          if (at == std::string::npos) return "";
          at = p.find_first_not_of(" :", at + strlen(key) + 2);
          size_t end = p.find_first_of(",}", at);
          std::string v = p.substr(at, end - at);
          while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
          // Reading v[0] of an empty string is allowed and yields NUL, so an empty value comes
          // back empty.
          return v[0] == '"' ? v.substr(1) : v;
        };
        std::string t = field("T");
        for (char& c : t) c = char(tolower(c));
        if (t == "cct_global") {
          if (atoi(field("E").c_str()) & 2) ++markersSeen_;
          // Changes of cct_global never reach the result, so this method cannot be used to test
          // that table's own events.
          continue;
        }
        // Notifications of other tables are dropped, not kept for a later call. After a statement
        // that touches two tables, only the table asked for first can be checked.
        if (t == table) out.push_back(atoi(field("E").c_str()));
      }
      if (!marker()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(PQsocket(listen_->Pg), &set);
        // The set and the time limit are rebuilt in each round because select may change both. The
        // 30 seconds therefore limit one silent wait, not the whole call.
        timeval tv{30, 0};
        // A signal to the test process interrupts the wait without ending it.
        int ready = select(PQsocket(listen_->Pg) + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0 && errno == EINTR) continue;
        // On a time-out or an error the caller gets what was collected so far.
        if (ready <= 0) break;
      }
    }
    return out;
  }
};

TEST_F(CcdTriggersTest, StationAndUserChangesRaiseTheirBits) {
  Exec("insert into cct_global (id, internallength) values (1, 0)");
  int station = Insert("cct_stations", "name, contact_scheme, contact_pinfo", "'s', 0, 'Abc'");
  // Called for its side effect: it reads away the insert's notification, so the next call returns
  // the update's alone.
  Events("cct_stations");
  Exec("update cct_stations set name='t' where id=" + S(station));
  // Comparing with a one-element vector also checks that the update sent a single notification for
  // this table.
  EXPECT_EQ(Events("cct_stations"), std::vector<int>{2 | 256 | 512 | 2048});
  Exec("update cct_stations set contact_pinfo='ABC' where id=" + S(station));
  // 'Abc' to 'ABC' differs in case alone, so the contact counts as unchanged and just the update
  // bit 2 is left.
  EXPECT_EQ(Events("cct_stations"), std::vector<int>{2});
  Exec("update cct_stations set contact_pinfo='abd' where id=" + S(station));
  // A real change of the contact raises 256 and 2048 but not 512, which came with the name change
  // above.
  EXPECT_EQ(Events("cct_stations"), std::vector<int>{2 | 256 | 2048});
  int user = Insert("cct_users", "name", "'u'");
  int profile = Insert("cct_user_profiles", "userid", S(user));
  Events("cct_users");
  Exec("update cct_users set status=2 where id=" + S(user));  // no active profile: no 2048
  EXPECT_EQ(Events("cct_users"), std::vector<int>{2});
  Exec("update cct_users set activeprofileid=" + S(profile) + " where id=" + S(user));
  EXPECT_EQ(Events("cct_users"), std::vector<int>{2 | 256 | 2048});
  Exec("update cct_users set status=3 where id=" + S(user));
  // The same kind of status change gave a bare 2 before; the active profile set in between adds
  // 2048.
  EXPECT_EQ(Events("cct_users"), std::vector<int>{2 | 2048});
  Events("cct_user_profiles");
  Exec("update cct_user_profiles set status=2 where id=" + S(profile));
  EXPECT_EQ(Events("cct_user_profiles"), std::vector<int>{2 | 2048});
  Exec("update cct_users set name='v' where id=" + S(user));
  // A name change does not raise 2048, although the user still has an active profile.
  EXPECT_EQ(Events("cct_users"), std::vector<int>{2 | 512 | 1024});
}

// Stand-ins of the station settings and status-control tables of the supplementary services with
// the columns their triggers read; the real ones come with those services.
struct SettingsRow {
  int32_t Id;
  // Twenty four-byte values at offsets 4 to 80, which makes the row 84 bytes. The offsets in
  // kSettingsCols must match this layout.
  int32_t Values[20];
};
// Columns hold a pointer to their default, so these need static storage.
const int32_t kMinusOneDefault = -1, kZeroDefault = 0;
constexpr DbColumn Int(const char* name, uint32_t at, const int32_t* def) {
  return {DB_COL_INTEGER, name, at, 4, def, nullptr, 0, DB_KIND_DEFAULT, -1};
}
// The settings default to -1 and the two flags to 0. The trigger test below depends on these
// defaults to tell an own value from a return to the default.
const DbColumn kSettingsCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    Int("KEYSVOLUME", 4, &kMinusOneDefault),
    Int("RINGVOLUME", 8, &kMinusOneDefault),
    Int("HANDSFREEVOLUME", 12, &kMinusOneDefault),
    Int("HEADSETVOLUME", 16, &kMinusOneDefault),
    Int("DISPLAYCONTRAST", 20, &kMinusOneDefault),
    Int("TIMEFORMATISUS", 24, &kMinusOneDefault),
    Int("DATEFORMAT", 28, &kMinusOneDefault),
    Int("HANGUPTIMEOUT", 32, &kMinusOneDefault),
    Int("KEYTIMEOUT", 36, &kMinusOneDefault),
    Int("OUTSLOTSCOUNT", 40, &kMinusOneDefault),
    Int("CALLLISTTYPE", 44, &kMinusOneDefault),
    Int("PHONELISTTYPE", 48, &kMinusOneDefault),
    Int("INFOTYPE", 52, &kMinusOneDefault),
    Int("INCOMINGTYPE", 56, &kMinusOneDefault),
    Int("MESSAGELISTTYPE", 60, &kMinusOneDefault),
    Int("DEFAULTMELODY", 64, &kMinusOneDefault),
    Int("MESSAGERINGTONE", 68, &kMinusOneDefault),
    Int("INTERCOMRINGTONE", 72, &kMinusOneDefault),
    Int("FLAGS_STATE_TRANSFER", 76, &kZeroDefault),
    Int("FLAGS_PB_EDIT", 80, &kZeroDefault),
};
const DbColumn kStatusCols[] = {
    {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    Int("DEFSTATETIMEOUT", 4, &kMinusOneDefault),
    Int("LASTCHANGE", 8, &kMinusOneDefault),
    Int("STATE", 12, &kZeroDefault),
};
const DbGenCallback kSettingsAfter[] = {CcdSptStationsTrig};
const DbGenCallback kStatusAfter[] = {CcdSstStatusControlObjectsTrig};
// The initializer is positional and must follow DbTable's field order. std::size keeps the column
// count in step with the array, but the 1 before kSettingsAfter is the number of callbacks and has
// to be changed by hand.
const DbTable kSettings = {"SPT_STATIONS",
                           DB_TABLE_F_SUBSCRIBABLE,
                           0,
                           0,
                           sizeof(SettingsRow),
                           &kSettingsCols[0],
                           nullptr,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           uint32_t(std::size(kSettingsCols)),
                           kSettingsCols,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           0,
                           nullptr,
                           {},
                           1,
                           kSettingsAfter};
// Shares SettingsRow for its size, although its columns end at byte 16.
const DbTable kStatus = {"SST_STATUS_CONTROL_OBJECTS",
                         DB_TABLE_F_SUBSCRIBABLE,
                         0,
                         0,
                         sizeof(SettingsRow),
                         &kStatusCols[0],
                         nullptr,
                         nullptr,
                         nullptr,
                         0,
                         nullptr,
                         uint32_t(std::size(kStatusCols)),
                         kStatusCols,
                         0,
                         nullptr,
                         0,
                         nullptr,
                         0,
                         nullptr,
                         {},
                         1,
                         kStatusAfter};

// Repeats the schema pass with a larger catalog, so the two tables above and their triggers exist
// before a test body runs.
class CcdServiceTriggersTest : public CcdTriggersTest {
 protected:
  void SetUp() override {
    CcdTriggersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Run([](DbItf* itf) {
      // Static, so the array is built once and stays valid after this lambda returns.
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(&kSettings);
        t.push_back(&kStatus);
        // Table lists are walked up to a null pointer, so this entry has to stay last.
        t.push_back(nullptr);
        return t;
      }();
      // The catalog must be replaced before the pass, which would otherwise not know the added
      // tables.
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
  }
};

TEST_F(CcdServiceTriggersTest, StationSettingsTellOwnValuesFromReturnsToTheDefaults) {
  Exec("insert into cct_global (id, internallength) values (1, 0)");
  int id = Insert("spt_stations", "keysvolume", "-1");
  Events("spt_stations");
  // The cases run on one row and each starts from what the previous one left, so their order
  // matters. ringvolume goes from -1 to 5 (256), then from 5 to -1 (512). The last case writes the
  // -1 that is already there and gets the update bit alone.
  struct Case {
    const char* name;
    const char* set;
    int event;
  } cases[] = {
      {"own value", "ringvolume=5", 2 | 256},
      {"back to the default", "ringvolume=-1", 2 | 512},
      {"one back, one own", "ringvolume=5, keysvolume=3", 2 | 256},
      {"both back", "ringvolume=-1, keysvolume=-1", 2 | 512},
      {"a flag", "flags_pb_edit=1", 2 | 256},
      {"nothing changed", "ringvolume=-1", 2},
  };
  for (const Case& c : cases) {
    Exec(std::string("update spt_stations set ") + c.set + " where id=" + S(id));
    EXPECT_EQ(Events("spt_stations"), std::vector<int>{c.event}) << c.name;
  }
}

TEST_F(CcdServiceTriggersTest, StatusControlStatesRaiseTheirBits) {
  Exec("insert into cct_global (id, internallength) values (1, 0)");
  int id = Insert("sst_status_control_objects", "state", "0");
  Events("sst_status_control_objects");
  // These cases also build on each other: state goes 0, 1, 2, 3, 1. Bit 1024 comes with every one
  // of these changes. Bit 2048 is added when state 2 or 3 is entered or left, so 0 to 1 lacks it
  // while 3 to 1 has it.
  struct Case {
    const char* name;
    const char* set;
    int event;
  } cases[] = {
      {"timeout", "defstatetimeout=10", 2 | 256},  {"last change", "lastchange=4", 2 | 512},
      {"plain state", "state=1", 2 | 1024},        {"into ERROR", "state=2", 2 | 1024 | 2048},
      {"ERROR to OK", "state=3", 2 | 1024 | 2048}, {"out of OK", "state=1", 2 | 1024 | 2048},
  };
  for (const Case& c : cases) {
    Exec(std::string("update sst_status_control_objects set ") + c.set + " where id=" + S(id));
    EXPECT_EQ(Events("sst_status_control_objects"), std::vector<int>{c.event}) << c.name;
  }
}

TEST_F(CcdTriggersTest, UsersGroupsAndBundlesAreCountedWhenTheMonitoringTableExists) {
  Insert("cct_users", "name", "'before'");  // without the table nothing is counted and nothing fails
  // The function writes one line per call instead of a count, so the test can see which operations
  // were reported for which table.
  Exec(
      "create table db_itf_monitoring (tab text, op text);"
      "create function zrf_db_itf_monitoring_update_count(op text, tab name) returns void language sql as "
      "$$ insert into db_itf_monitoring values (lower(tab), op) $$");
  int user = Insert("cct_users", "name", "'u'");
  Insert("cct_groups", "name", "'g'");
  int bundle = Insert("cct_bundles", "name", "'b'");
  Exec("update cct_users set name='v' where id=" + S(user));
  Exec("update cct_bundles set name='c' where id=" + S(bundle));
  Exec("delete from cct_users where id=" + S(user));
  Exec("delete from cct_bundles where id=" + S(bundle));
  // The two updates leave no entry, and the user inserted before the table existed is missing too,
  // hence a single cct_users:INSERT.
  EXPECT_EQ(Value("select string_agg(tab || ':' || op, ',' order by tab, op) from db_itf_monitoring"),
            "cct_bundles:DELETE,cct_bundles:INSERT,cct_groups:INSERT,cct_users:DELETE,cct_users:INSERT");
}

}  // namespace

namespace {

using CcdTermTypesTriggerTest = CcdPgTest;

TEST_F(CcdTermTypesTriggerTest, ADeleteRequestOverAPendingOneIsWithdrawn) {
  int id = Insert("cct_term_types", "descr", "'phone'");
  // Returns the value read back after the update, because the trigger may store something other
  // than what was sent.
  auto request = [&](const char* value) {
    Exec(std::string("update cct_term_types set deletereq=") + value + " where id=" + std::to_string(id));
    return Value("select deletereq from cct_term_types where id=" + std::to_string(id));
  };
  EXPECT_EQ(request("true"), "t");
  // True over a stored true is stored as false, so the third request finds false and is accepted
  // again. Writing false is never turned round.
  EXPECT_EQ(request("true"), "f");
  EXPECT_EQ(request("true"), "t");
  EXPECT_EQ(request("false"), "f");
  EXPECT_EQ(request("false"), "f");
}

}  // namespace

namespace {

class CcdRingTabTriggerTest : public CcdPgTest {
 protected:
  // Rows of a new ring table, each "COMMAND DEST_ID PAR1"; returns their ids.
  std::vector<int> Table(std::initializer_list<std::array<int, 3>> rows) {
    // A new ring table per call keeps the row sets of one test apart.
    int tab = Insert("cct_ring_tabs", "name", "'rt'");
    std::vector<int> ids;
    for (const auto& r : rows)
      ids.push_back(Insert("cct_ring_tabs_records", "ringtabid, command, dest_type, dest_id, par1",
                           std::to_string(tab) + ", " + std::to_string(r[0]) + ", 3, " +
                               std::to_string(r[1]) + ", " + std::to_string(r[2])));
    return ids;
  }
  // Keeps the order of ids, so results line up with the rows given to Table().
  std::vector<int> Rows(const std::vector<int>& ids) {
    std::vector<int> out;
    for (int id : ids)
      out.push_back(
          atoi(Value("select row from cct_ring_tabs_records where id=" + std::to_string(id)).c_str()));
    return out;
  }
};

enum { kRout = 1, kRoutQueue = 2, kDontRout = 3, kDontRoutAll = 4, kWait = 5, kWaitAlways = 6 };

TEST_F(CcdRingTabTriggerTest, RowsMarkWhatRoutingUsesCancelsOrRefersTo) {
  std::vector<int> a = Table({{kRout, 7, 0}, {kWait, 0, 5}, {kDontRout, 7, 0}});
  // The wait separates the two commands, so the ROUT takes effect first and the DONT_ROUT stores
  // the id of the row it ends.
  EXPECT_EQ(Rows(a), (std::vector<int>{0, 0, a[0]}));
  std::vector<int> b = Table({{kWait, 0, 5}, {kRout, 7, 0}});
  // A wait with nothing routed before it is unused and gets -1.
  EXPECT_EQ(Rows(b), (std::vector<int>{-1, 0}));
  std::vector<int> c = Table({{kRout, 7, 0}, {kDontRout, 7, 0}});
  // With no wait in between, the DONT_ROUT cancels the ROUT before it could ring, and both rows
  // become -1.
  EXPECT_EQ(Rows(c), (std::vector<int>{-1, -1}));
  // DONT_ROUT_ALL cancels what was routed since the last wait; a WAIT_ALWAYS without time is void.
  std::vector<int> d =
      Table({{kRout, 7, 0}, {kWaitAlways, 0, 0}, {kWait, 0, 5}, {kRoutQueue, 8, 0}, {kDontRoutAll, 0, 0}});
  // The first ROUT lies before the valid wait and keeps 0. The ROUT_QUEUE behind that wait is
  // cancelled and gets -1, while the DONT_ROUT_ALL row itself stays 0.
  EXPECT_EQ(Rows(d), (std::vector<int>{0, -1, 0, -1, 0}));
  // Deleting the wait recomputes the table: the DONT_ROUT now cancels the ROUT.
  Exec("delete from cct_ring_tabs_records where id=" + std::to_string(a[1]));
  // The remaining rows now match table c, including the DONT_ROUT, which loses its reference to
  // a[0].
  EXPECT_EQ(Rows({a[0], a[2]}), (std::vector<int>{-1, -1}));
  // Other tables keep their rows.
  EXPECT_EQ(Rows(b), (std::vector<int>{-1, 0}));
}

}  // namespace
