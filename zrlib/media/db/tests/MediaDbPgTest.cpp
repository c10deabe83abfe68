// The media tables made by a full schema pass on the test cluster, their triggers seen through
// LISTEN "subscribe", and the "Media" DB module answering requests in a "DBItf" thread.
#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/alsa/tests/AlsaFixture.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/media/mng/MediaMngTypes.h"
#include "zrlib/net/netdb/NetDb.h"

// Checks media tables, triggers and the Media DB module end to end against a real PostgreSQL
// database. The fixture builds the schema through a DbItf thread, then opens a second raw
// connection on which tests write rows, read results and collect trigger notifications. Requests
// go to the module as kernel messages from a probe, and a shared cursor pairs them with their
// answers. Messages that get no answer are followed by an answered one, so rows are read after the
// module has handled them. The last tests start a media manager thread as well and poll until its
// endpoint reports reach the tables.
void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, MediaDbModuleDesc());
}

namespace {

// A notification of the "subscribe" channel: its event bits and integer parameter.
struct Note {
  // Table name from the notification's "T" key; the source trigger test uses it to tell the
  // source's own event from those of its entries.
  std::string Table;
  int Event = 0;
  int Int = 0;
};

// An endpoint as the media manager reports it.
struct Endpoint {
  // A constructor rather than plain aggregate initialization, so that reports can be written as
  // nested braces with controls and persist left out; persist then defaults to 1.
  Endpoint(std::string addr, bool enable, std::string name, std::vector<std::pair<int, int>> controls = {},
           int persist = 1)
      : Addr(std::move(addr)), Enable(enable), Name(std::move(name)), Controls(std::move(controls)),
        ControlPersist(persist) {}
  std::string Addr;
  bool Enable;
  std::string Name;
  std::vector<std::pair<int, int>> Controls;  // type, value
  // Sent with every control of this endpoint. With 0, a value already stored for the control wins
  // over the reported one.
  int ControlPersist;
};

// Holds what the tests share: a raw connection for SQL and notifications, and a probe that stands
// for a user of the module. SetUp needs its order: kernel, schema, connection, probe.
class MediaDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  strmtest::MessProbe* probe_ = nullptr;
  // Position in the probe's received messages. Ask moves it past each answer it takes, so every
  // answered request must go through Ask, or later calls would pick up an older answer.
  size_t cursor_ = 0;

  void SetUp() override {
    DbItfTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be tested
    // here before the kernel is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      // Static, so the array outlives this lambda: the catalog set below is built from its data
      // and is used for the rest of the test.
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {NetDbTables(), MediaDbStandInTables(), MediaDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        // The table lists end with a null pointer, which the loop above stops at and does not
        // copy, so the joined list needs its own.
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    // Opened after the schema pass, so the tables and triggers exist by the first statement. Being
    // a separate session, it sees what the module has committed and nothing still pending.
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    probe_ = new strmtest::MessProbe();
    probe_->Create("MediaDbUser");
  }
  // After a skipped SetUp probe_ is still null, and deleting null does nothing.
  void TearDown() override {
    DbItfTest::TearDown();
    delete probe_;  // after the kernel: it may be called until then
  }

  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  // The assertion returns from this helper, not from the calling test: a failed statement marks
  // the test as failed, but its later lines still run.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg); }
  // The notifications that arrived on this connection since the last call.
  std::vector<Note> Notes() {
    std::vector<Note> out;
    // Reads what has already arrived and does not wait for more. That is enough here because the
    // statements that fire the triggers run on this same connection.
    PQconsumeInput(db_->Pg);
    while (PGnotify* n = PQnotifies(db_->Pg)) {
      std::string p = n->extra;
      // Small parser for flat JSON with values free of commas and braces. In {"T" :
      // "media_net_source", "E" : 258} the key T gives the text up to the comma; the loop drops
      // the closing quote and the return drops the opening one. A missing key gives an empty
      // string, which atoi turns into 0.
      auto field = [&](const char* key) -> std::string {  // json_build_object writes "K" : v
        size_t at = p.find(std::string("\"") + key + "\"");
        if (at == std::string::npos) return "";
        // The 2 steps over the quotes on both sides of the key.
        at = p.find_first_not_of(" :", at + strlen(key) + 2);
        size_t end = p.find_first_of(",}", at);
        std::string v = p.substr(at, end - at);
        while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
        return v[0] == '"' ? v.substr(1) : v;
      };
      Note note;
      note.Table = field("T");
      note.Event = atoi(field("E").c_str());
      note.Int = atoi(field("I").c_str());
      out.push_back(note);
      // libpq hands over each notification as its own allocation, which the caller has to free.
      PQfreemem(n);
    }
    return out;
  }

  // Sends a MEDIA request from the probe; with an answer id, waits for the next answer.
  KerMess* Ask(KerMess* m, bool answered = true) {
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    if (!answered) return nullptr;
    KerMess* a = probe_->Next(KER_MESS_GROUP_MEDIA, &cursor_);
    // An ASSERT cannot be used in a function that returns a value, so a missing answer is recorded
    // and null goes back to the caller.
    EXPECT_NE(a, nullptr);
    return a;
  }
  // The module handles its messages one after another: an answered request behind others marks
  // their end.
  void Sync() { Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ, -1, {})); }

  // Builds a request from the source info and one element per (url, rate) pair. With no entries it
  // carries the info alone, which suits the URL query and a store request that just asks for the
  // list.
  static KerMess* SourceMess(uint16_t id, int32_t sourceId, const std::vector<std::pair<std::string, int>>& entries,
                             uint16_t traceId = 7) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, id, 512);
    MEDIA_S_NET_SOURCE_INFO info{sourceId, 0, traceId, 0, 0};
    // The extra byte stays zero and ends the URL text that follows the struct; the request thus
    // carries an empty URL.
    std::vector<uint8_t> field(sizeof info + 1);
    memcpy(field.data(), &info, sizeof info);
    KerMessAddIe(&m, field.data(), MEDIA_IE_NET_SOURCE_INFO, uint32_t(field.size()));
    for (const auto& [url, rate] : entries) {
      MEDIA_S_NET_SOURCE_ENTRY_INFO e{{-1, -1, -1}, uint32_t(rate), MEDIA_E_SOURCE_PROTOCOL_HTTP};
      // Fixed struct first, then the URL with its terminating zero. Listed reads entries back by
      // the same layout.
      std::vector<uint8_t> f(sizeof e + url.size() + 1);
      memcpy(f.data(), &e, sizeof e);
      memcpy(f.data() + sizeof e, url.c_str(), url.size() + 1);
      KerMessAddIe(&m, f.data(), MEDIA_IE_NET_SOURCE_ENTRY_INFO, uint32_t(f.size()));
    }
    return m;
  }
  // The entries of an answer as "url@rate", in order; "info:<url>" first when it has the info.
  static std::vector<std::string> Listed(KerMess* a) {
    std::vector<std::string> out;
    if (void* i = KerMessFindIe(a, MEDIA_IE_NET_SOURCE_INFO))
      out.push_back(std::string("info:") + (static_cast<char*>(i) + sizeof(MEDIA_S_NET_SOURCE_INFO)));
    for (void* e = KerMessFindIe(a, MEDIA_IE_NET_SOURCE_ENTRY_INFO); e;
         e = KerMessFindNextIe(a, e, MEDIA_IE_NET_SOURCE_ENTRY_INFO))
      out.push_back(std::string(static_cast<char*>(e) + sizeof(MEDIA_S_NET_SOURCE_ENTRY_INFO)) + "@" +
                    std::to_string(static_cast<MEDIA_S_NET_SOURCE_ENTRY_INFO*>(e)->BitRate));
    return out;
  }

  // Adds a string address either as a child of the envelope or, when env is null, directly to the
  // message. Endpoint reports need the first form, the single control update the second.
  static void AddAddr(KerMess** slot, void** env, const std::string& text) {
    std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + text.size() + 1);
    // The length counts the text and its terminating zero but not this header: "hw:0" gives 5.
    CDRI_S_ADDR head{uint16_t(text.size() + 1), CDRI_E_ADDR_TYPE_STRING};
    memcpy(a.data(), &head, sizeof head);
    memcpy(a.data() + sizeof head, text.c_str(), text.size() + 1);
    if (env)
      KerMessAddChildIe(slot, env, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
    else
      KerMessAddIe(slot, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
  }
  // Sends the full set of endpoints of one report and returns once the module has handled it.
  // Endpoints left out matter too: the module removes their rows unless they are bound.
  void Report(const std::vector<Endpoint>& endpoints) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ, 1024);
    for (const Endpoint& ep : endpoints) {
      // An empty envelope that the address, description and controls below are added to. The add
      // calls take m and env by address, so the code goes on with the pointers they leave behind.
      void* env = KerMessAddIe(&m, nullptr, MEDIA_IE_AUDIO_ENDPOINT_ENV, 0);
      AddAddr(&m, &env, ep.Addr);
      std::vector<uint8_t> d(sizeof(MEDIA_S_AUDIO_ENDPOINT_DESC) + ep.Name.size() + 1);
      MEDIA_S_AUDIO_ENDPOINT_DESC desc{ep.Enable, 1, 0};
      memcpy(d.data(), &desc, sizeof desc);
      memcpy(d.data() + sizeof desc, ep.Name.c_str(), ep.Name.size() + 1);
      KerMessAddChildIe(&m, &env, d.data(), MEDIA_IE_AUDIO_ENDPOINT_DESC, uint32_t(d.size()));
      for (const auto& [type, value] : ep.Controls) {
        void* ctl = KerMessAddChildIe(&m, &env, nullptr, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV, 0);
        MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY key{type, 0};
        MEDIA_S_AUDIO_ENDPOINT_CONTROL_DESC persist{ep.ControlPersist};
        // Added without data and filled by the next line, which looks the element up in its
        // control envelope. The payload pointers in this loop are used at once and not kept across
        // a further add.
        KerMessAddGrandchildIe(&m, &env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY, sizeof key);
        memcpy(KerIeFindChild(ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY), &key, sizeof key);
        void* p = KerMessAddGrandchildIe(&m, &env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_DESC, sizeof persist);
        memcpy(p, &persist, sizeof persist);
        void* v = KerMessAddGrandchildIe(&m, &env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE, 4);
        memcpy(v, &value, 4);
      }
    }
    // The report gets no answer, so Sync is what guarantees that the rows are written before the
    // caller queries them.
    Ask(m, false);
    Sync();
  }
  // The endpoint rows of this node as "name:enable", by name.
  std::string Endpoints() {
    // string_agg over no rows is null; coalesce turns that into an empty string.
    return Value("select coalesce(string_agg(Name||':'||Flags_Enable::text, ',' order by Name),'') from MEDIA_HW_ENDPOINT");
  }
  // A "MediaMng" thread with the ALSA provider, reporting to this test's DB.
  static bool StartMediaMng() {
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaAlsaBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    return KerThreadCreate(&d) > 0;
  }
  // The addresses (PCM names) of the enabled endpoint rows with the given flag, sorted.
  std::vector<std::string> EndpointPcms(const char* flag) {
    // Addr holds the CDRI_S_ADDR header, the text and a zero byte. SQL substring counts from 1, so
    // the text starts at header size + 1, and its length is the total less header and zero: for
    // "hw:0" that is (H + 5) - (H + 1) = 4. Names are joined by newlines because a PCM name may
    // contain spaces.
    std::string list = Value(std::string("select coalesce(string_agg(convert_from(substring(Addr from ") +
                             std::to_string(sizeof(CDRI_S_ADDR) + 1) + " for length(Addr)-" +
                             std::to_string(sizeof(CDRI_S_ADDR) + 1) + "),'UTF8'),E'\\n'),'') from " +
                             "MEDIA_HW_ENDPOINT where Flags_Enable and " + flag);
    std::vector<std::string> out;
    for (size_t at = 0; at < list.size();) {
      // The last name has no newline after it; find then gives npos, which min cuts to the end of
      // the list.
      size_t end = std::min(list.find('\n', at), list.size());
      out.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    // Sorted in C++, as PcmsListedBy does, so that the two lists compare equal whatever the
    // database's collation.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the stored bytes in hex, lowest byte first for the integers used here: -1000 is
  // 0xFFFFFC18 and reads "18fcffff". The column argument picks another value column, such as
  // ActualValue.
  std::string ControlValue(const std::string& name, int type, const char* column = "Value") {
    return Value(std::string("select encode(c.") + column +
                 ",'hex') from MEDIA_HW_ENDPOINT_CONTROL c join MEDIA_HW_ENDPOINT e on e.Id=c.EndpointId where e.Name='" +
                 name + "' and c.ControlType=" + std::to_string(type));
  }
};

// ---- schema ----

TEST_F(MediaDbTest, TablesGetTheirIndexesAndDefaults) {
  // Index names are compared in lower case, so the case in which the schema pass created them does
  // not matter.
  for (const char* index : {"gen_9d3792c8a1340cf881d068dda8e40fc8", "gen_1b2d256d57febade033c98542fc18aa5",
                            "gen_c2af08a13ba521ffe590e1f8cd5c2b9b", "gen_f2f7d53a6108421038dc53b435c29b84",
                            "gen_eba73fbbed485d5b402842155eb1d2c9", "media_rtp_crypto_priority",
                            "media_hw_endpoint_addr", "media_net_source_i1"})
    EXPECT_EQ("1", Value(std::string("select count(*) from pg_indexes where lower(indexname)='") + index + "'")) << index;
  EXPECT_EQ("10000|-1|0|0|0|false|1601-01-01 00:00:00",
            Value("insert into MEDIA_NET_SOURCE default values returning "
                  "Delay||'|'||RegionId||'|'||Genre||'|'||LanguageId||'|'||PrefQuality||'|'||Stall||'|'||Actualized"));
  // The port row depends on this address row, so the address has to be there first.
  Exec("insert into PS_VIRT_ADDR values (5)");
  EXPECT_EQ("27|60|200|180000|1000|true",
            Value("insert into MEDIA_RTP_PORT (VirtAddr) values (5) returning Flags||'|'||JbDelay||'|'||JbDepth||'|'||"
                  "LongTermGlitch||'|'||RtcpReportInterval||'|'||(ProfileId is null)"));
  std::string profile = Value("insert into MEDIA_RTP_PROFILE (Name) values ('p') returning Id");
  EXPECT_EQ("96|8000|-1|-1", Value("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId) values (" + profile +
                                   ") returning PayloadType||'|'||ClockRate||'|'||Channels||'|'||PacketTime"));
  // Deleting a profile leaves its ports with no profile.
  Exec("update MEDIA_RTP_PORT set ProfileId=" + profile);
  Exec("delete from MEDIA_RTP_PROFILE");
  // count(*) counts the port and count(ProfileId) skips nulls, so "1|0" means that the row
  // survived and lost its profile.
  EXPECT_EQ("1|0", Value("select count(*)||'|'||count(ProfileId) from MEDIA_RTP_PORT"));
}

TEST_F(MediaDbTest, SourceTriggersReportUserEventsAndDropEntriesOnANewUrl) {
  Exec("LISTEN subscribe");
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url) values ('http://a/') returning Id");
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url) values (" + id + ",'http://a/1'),(" + id + ",'http://a/2')");
  // Drops the notifications of the inserts, so that the first case sees its own alone.
  Notes();
  // The cases run in order on one row. The URL change comes last because it empties the entries
  // the earlier cases count. Event 2 marks an update and 256 is added when the delay or URL
  // changes, so those cases expect 258.
  struct Case {
    const char* name;
    std::string sql;
    int event;
    const char* entriesLeft;
  } cases[] = {
      {"name only", "update MEDIA_NET_SOURCE set Name='x', Stall=true", 2, "2"},
      {"delay", "update MEDIA_NET_SOURCE set Delay=500", 2 | 256, "2"},
      {"url", "update MEDIA_NET_SOURCE set Url='http://b/'", 2 | 256, "0"},
  };
  for (const Case& c : cases) {
    Exec(c.sql);
    int event = 0;
    // Changing the URL also deletes entries, and their triggers notify too; filtering by table
    // keeps the source's own event. With no such event the value stays 0 and the check fails.
    for (const Note& n : Notes())
      if (n.Table == "media_net_source") event = n.Event;
    EXPECT_EQ(c.event, event) << c.name;
    EXPECT_EQ(c.entriesLeft, Value("select count(*) from MEDIA_NET_SOURCE_ENTRY")) << c.name;
  }
  // Deleting one of two entries adds nothing; deleting the last adds 256 with the source id.
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url) values (" + id + ",'u1'),(" + id + ",'u2')");
  Notes();
  Exec("delete from MEDIA_NET_SOURCE_ENTRY where Url='u1'");
  std::vector<Note> first = Notes();
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(4, first[0].Event);
  Exec("delete from MEDIA_NET_SOURCE_ENTRY where Url='u2'");
  std::vector<Note> last = Notes();
  ASSERT_EQ(1u, last.size());
  // 4 marks the delete and 256 the source left without entries, 260 together.
  EXPECT_EQ(4 | 256, last[0].Event);
  EXPECT_EQ(atoi(id.c_str()), last[0].Int);
}

TEST_F(MediaDbTest, DeleteActionsTakeTheDeviceSourcesAndInterfaceBindingsAlong) {
  // The audio application owns QOV_DEV_SOURCE; its type and source columns are all the rule needs.
  Exec("create table QOV_DEV_SOURCE (Id serial primary key, Type integer not null default 0, PropId integer)");
  // Both device rows below point at this source and differ in type alone, which shows that the
  // delete rule takes type 33 and leaves 34.
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url) values ('http://a/') returning Id");
  Exec("insert into QOV_DEV_SOURCE (Type,PropId) values (33," + id + "),(34," + id + ")");
  Exec("delete from MEDIA_NET_SOURCE");
  EXPECT_EQ("34", Value("select string_agg(Type::text,',') from QOV_DEV_SOURCE"));
  Exec("insert into PS_VIRT_ADDR values (9)");
  Exec("insert into MEDIA_RTP_PORT (VirtAddr) values (9)");
  std::string itf = Value("insert into MEDIA_RTP_INTERFACE (VirtAddr) values (9) returning Id");
  Exec("insert into NET_INTERFACE_ADDR_TYPE (Name) values ('media') returning Id");
  // The insert above ran through Exec, which gives no result back, so the new id is read as the
  // highest one.
  std::string type = Value("select max(Id) from NET_INTERFACE_ADDR_TYPE");
  Exec("insert into NET_INTERFACE_BIND (ObjectType,ObjectId,AddrTypeId) values (2," + itf + "," + type + "),(3," + itf +
       "," + type + ")");
  Exec("delete from PS_VIRT_ADDR");  // through the port to its interfaces
  // No interface is left, and of two bindings with the same object id the one of type 2 is gone
  // while type 3 stays.
  EXPECT_EQ("0|3", Value("select (select count(*) from MEDIA_RTP_INTERFACE)||'|'||string_agg(ObjectType::text,',') "
                         "from NET_INTERFACE_BIND"));
}

TEST_F(MediaDbTest, AProfilesPortsAreThePortRowsOfItsRtpPorts) {
  std::string a = Value("insert into MEDIA_RTP_PROFILE (Name) values ('a') returning Id");
  std::string b = Value("insert into MEDIA_RTP_PROFILE (Name) values ('b') returning Id");
  Exec("insert into PS_VIRT_ADDR values (9),(10),(11)");
  Exec("insert into MEDIA_RTP_PORT (VirtAddr,ProfileId) values (9," + a + "),(10," + b + "),(11," + a + ")");
  // Address 11 is on another node than 9, yet both belong to profile a, so ports are found across
  // nodes. Address 12 has no RTP port and must not show up for any profile.
  Exec("insert into PS_PORT_INFO (NodeId,VirtAddr) values (1,9),(1,10),(2,11),(1,12)");
  for (auto [profile, expected] : {std::pair{a, std::vector<int32_t>{9, 11}}, std::pair{b, std::vector<int32_t>{10}},
                                   std::pair{std::string("999"), std::vector<int32_t>{}}}) {
    std::vector<int32_t> seen;
    ASSERT_TRUE(Run([&, profile = atoi(profile.c_str())](DbItf* itf) {
      DbItfIterator* it = MediaRtpProfilePorts(itf, profile);
      // Asked for the unknown profile 999 as well: no match still gives an iterator, one whose
      // first row is null.
      ASSERT_NE(nullptr, it);
      for (void* p = ApiDbItfFirst(it); p; p = ApiDbItfNext(it)) {
        auto* row = static_cast<PS_S_PORT_INFO*>(p);
        EXPECT_EQ(1, row->State);  // the port table's defaults came along
        EXPECT_EQ(-1, row->PhysAddr);
        seen.push_back(row->VirtAddr);
      }
    }));
    // The order of the iteration is not part of what is tested.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(expected, seen) << "profile " << profile;
  }
}

TEST_F(MediaDbTest, CodecParameterRowsNotifyTheirProfile) {
  Exec("LISTEN subscribe");
  std::string profile = Value("insert into MEDIA_RTP_PROFILE (Name) values ('p') returning Id");
  std::string codec = Value("insert into MEDIA_RTP_PROFILE_CODEC (ProfileId) values (" + profile + ") returning Id");
  // Clears the notifications of the two inserts, so that exactly the two of the OPUS row remain.
  Notes();
  Exec("insert into MEDIA_RTP_PROFILE_CODEC_OPUS values (" + codec + ")");
  Exec("delete from MEDIA_RTP_PROFILE_CODEC_OPUS");
  std::vector<Note> notes = Notes();
  ASSERT_EQ(2u, notes.size());
  // The OPUS row names only its codec, so the trigger has to look up the profile through it. After
  // the delete the parameter is 0.
  EXPECT_EQ(atoi(profile.c_str()), notes[0].Int);
  EXPECT_EQ(0, notes[1].Int);
}

// ---- net sources ----

TEST_F(MediaDbTest, StoredEntriesAreAnsweredWhileTheSourceIsFresh) {
  // A delay other than the default 10000 shows that HoldUpPlay in the answer comes from the row.
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url,Delay) values ('http://radio/',4000) returning Id");
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url,BitRate) values (" + id + ",'low',64000),(" + id +
       ",'high',128000)");
  struct Case {
    const char* age;
    // The ages lie on both sides of the freshness limit, which is somewhere between 71 and 73
    // hours. A source that is too old is still answered with its info, but without entries. "high"
    // was inserted second and is expected first, so the answer does not follow insertion order.
    std::vector<std::string> answer;
  } cases[] = {{"71 hours", {"info:http://radio/", "high@128000", "low@64000"}}, {"73 hours", {"info:http://radio/"}}};
  for (const Case& c : cases) {
    Exec(std::string("update MEDIA_NET_SOURCE set Actualized=localtimestamp - interval '") + c.age + "'");
    // Trace id 42 differs from the default 7 of SourceMess, so finding it in the answer proves
    // that it was taken from this request.
    KerMess* a = Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ, atoi(id.c_str()), {}, 42));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.answer, Listed(a)) << c.age;
    EXPECT_EQ(KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_CONF, a->Id);
    auto* info = static_cast<MEDIA_S_NET_SOURCE_INFO*>(KerMessFindIe(a, MEDIA_IE_NET_SOURCE_INFO));
    EXPECT_EQ(4000u, info->HoldUpPlay);
    EXPECT_EQ(42, info->TraceId);
  }
  // For an unknown source this query returns not even the info, unlike the store request in the
  // next test.
  KerMess* none = Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_GET_URL_REQ, 9999, {}));
  EXPECT_TRUE(Listed(none).empty());
}

TEST_F(MediaDbTest, StoringEntriesBacksOffAStalledSourceForAnHourThenPrunesAndUpserts) {
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url) values ('http://radio/') returning Id");
  int32_t sid = atoi(id.c_str());
  // Ages of 8 and 6 days lie on both sides of the pruning limit: "stale" must go and "kept" must
  // stay.
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url,BitRate,Actualized) values (" + id +
       ",'stale',1,localtimestamp - interval '8 days'),(" + id + ",'kept',2,localtimestamp - interval '6 days')");
  // A stalled source touched 59 minutes ago is still within its hour of back-off. The request gets
  // an empty answer, and the count of 2 shows that nothing was added or pruned.
  Exec("update MEDIA_NET_SOURCE set Stall=true, Actualized=localtimestamp - interval '59 minutes'");
  KerMess* early = Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ, sid, {{"new", 3}}));
  EXPECT_TRUE(Listed(early).empty());
  EXPECT_EQ("2", Value("select count(*) from MEDIA_NET_SOURCE_ENTRY"));

  Exec("update MEDIA_NET_SOURCE set Actualized=localtimestamp - interval '61 minutes'");
  // At 61 minutes the store goes through: "stale" is pruned, "kept" changes its rate from 2 to 5
  // and "new" is added.
  KerMess* later = Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ, sid, {{"new", 3}, {"kept", 5}}));
  EXPECT_EQ((std::vector<std::string>{"info:", "kept@5", "new@3"}), Listed(later));
  // The source's row is written by a command of the module that may land just after its answer.
  const std::string stallQuery = "select Stall||'|'||(localtimestamp - Actualized < interval '1 minute') from MEDIA_NET_SOURCE";
  // Polls until the stall flag is cleared and the time is renewed, since reading once could come
  // before the write.
  EXPECT_TRUE(Eventually([&] { return Value(stallQuery) == "false|true"; })) << Value(stallQuery);
  EXPECT_EQ("1", Value("select count(*) from MEDIA_NET_SOURCE_ENTRY where Url='kept'"));  // updated, not added

  // Without entries the answer lists what is stored; an unknown source gets the info back only.
  EXPECT_EQ((std::vector<std::string>{"info:", "kept@5", "new@3"}),
            Listed(Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ, sid, {}))));
  EXPECT_EQ((std::vector<std::string>{"info:"}),
            Listed(Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_SET_URL_ENTRY_REQ, 9999, {{"x", 1}}))));
}

TEST_F(MediaDbTest, FlushingTheLastEntryStallsTheSource) {
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url) values ('http://radio/') returning Id");
  int32_t sid = atoi(id.c_str());
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url) values (" + id + ",'a'),(" + id + ",'b')");
  // Flush requests are not answered, so each one is followed by Sync before the row is read. The
  // first leaves one entry and the source as it was; the second removes the last entry and sets
  // Stall.
  Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_FLUSH_ENTRIES_REQ, sid, {{"a", 0}}), false);
  Sync();
  EXPECT_EQ("false|1", Value("select Stall||'|'||(select count(*) from MEDIA_NET_SOURCE_ENTRY) from MEDIA_NET_SOURCE"));
  Ask(SourceMess(KER_MESS_ENUM_MEDIA_NET_SOURCE_FLUSH_ENTRIES_REQ, sid, {{"b", 0}}), false);
  Sync();
  EXPECT_EQ("true|0", Value("select Stall||'|'||(select count(*) from MEDIA_NET_SOURCE_ENTRY) from MEDIA_NET_SOURCE"));
}

// ---- endpoints ----

TEST_F(MediaDbTest, EndpointReportsInsertUpdateAndPruneRowsButKeepBoundOnes) {
  Report({{"hw:0", true, "Speaker", {{MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME, -50000}}},
          {"hw:1", false, "Off"},
          {"hw:2", true, "Mic"}});
  EXPECT_EQ("Mic:true,Speaker:true", Endpoints());  // one not enabled is not inserted
  // -50000 is 0xFFFF3CB0, stored lowest byte first as b0 3c ff ff.
  EXPECT_EQ("b03cffff", ControlValue("Speaker", 1));
  // Binds the microphone, which is what keeps its row through the next report that leaves it out.
  Exec("insert into MEDIA_HW_ENDPOINT_BIND (NodeId,EndpointId,ObjectType,ObjectId) select NodeId,Id,983040,1 from "
       "MEDIA_HW_ENDPOINT where Name='Mic'");
  // The speaker goes away, the bound microphone stays though unreported, a renamed one is updated.
  Report({{"hw:9", true, "Line"}});
  EXPECT_EQ("Line:true,Mic:true", Endpoints());
  // An endpoint that already has a row is updated even when reported as not enabled, whereas
  // "hw:1" above, without a row, was not inserted.
  Report({{"hw:9", true, "Line out"}, {"hw:2", false, "Mic"}});
  EXPECT_EQ("Line out:true,Mic:false", Endpoints());
  // The speaker's volume control was the one control row; it went away with its endpoint.
  EXPECT_EQ("0", Value("select count(*) from MEDIA_HW_ENDPOINT_CONTROL"));
}

TEST_F(MediaDbTest, ControlsKeepTheStoredValueUnlessReportedWithPersistAndFollowVolumeReports) {
  Report({{"hw:0", true, "Speaker", {{MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME, -1000}}}});
  // The closing 0 is the persist flag: -2000 is reported for a control that already holds -1000
  // and must not replace it.
  Endpoint again{"hw:0", true, "Speaker", {{MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME, -2000}}, 0};
  Report({again});
  EXPECT_EQ("18fcffff", ControlValue("Speaker", 0));  // -1000 kept
  EXPECT_EQ("18fcffff", ControlValue("Speaker", 0, "ActualValue"));
  // A volume change the media manager reports on its own lands in the control row.
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_CONTROL_REQ, 256);
  int32_t type = CDRI_E_TYPE_MEDIA_AUDIO_RENDER;
  KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
  // A null envelope puts the address at the top level of the message, beside the type, key and
  // value.
  AddAddr(&m, nullptr, "hw:0");
  MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY key{MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME, 0};
  KerMessAddIe(&m, &key, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY, sizeof key);
  int32_t value = -3000;
  KerMessAddIe(&m, &value, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE, 4);
  Ask(m, false);
  Sync();
  // -3000 is 0xFFFFF448. It replaces the stored value although the message has no persist element,
  // so this path differs from the report above.
  EXPECT_EQ("48f4ffff", ControlValue("Speaker", 0));
}

TEST_F(MediaDbTest, DefaultsAreAddedForKnownEndpointsOnlyAndTheirAddressComesBack) {
  Report({{"hw:0", true, "Speaker"}});
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_DEFAULTS_REQ, 512);
  // Both entries have the same type and role; "hw:7" was never reported and must be passed over
  // without replacing "hw:0".
  for (const char* addr : {"hw:0", "hw:7"}) {
    void* env = KerMessAddIe(&m, nullptr, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV, 0);
    int32_t type = MEDIA_E_ENDPOINT_TYPE_RENDER, role = MEDIA_E_ROLE_MULTIMEDIA;
    KerMessAddChildIe(&m, &env, &type, MEDIA_IE_ENDPOINT_TYPE, 4);
    KerMessAddChildIe(&m, &env, &role, MEDIA_IE_ROLE, 4);
    AddAddr(&m, &env, addr);
  }
  // Copied before the first send, since m is not touched again once it has been sent. The second
  // send checks that a repeated default does not add a second row.
  KerMess* twice = KerMessCopy(m);
  Ask(m, false);
  Ask(twice, false);
  Sync();
  EXPECT_EQ("1", Value("select count(*) from MEDIA_HW_ENDPOINT_DEFAULT"));
  std::string found;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* row = static_cast<MEDIA_S_HW_ENDPOINT_DEFAULT*>(
        ApiDbItfGet(itf, &MEDIA_HW_ENDPOINT_DEFAULT_KEY, 2, MEDIA_E_ENDPOINT_TYPE_RENDER, MEDIA_E_ROLE_MULTIMEDIA));
    ASSERT_NE(row, nullptr);
    // The next call uses the same DbItf, so a copy is passed rather than the pointer to the row it
    // returned.
    MEDIA_S_HW_ENDPOINT_DEFAULT copy = *row;
    char addr[64];
    uint32_t n = MediaDbDefaultEndpointAddr(itf, &copy, addr, sizeof addr);
    // The result has the stored layout, header first and then the text. A length no greater than
    // the header means that there is no name to read.
    if (n > sizeof(CDRI_S_ADDR)) found = addr + sizeof(CDRI_S_ADDR);
  }));
  EXPECT_EQ("hw:0", found);
}

// The PCM names "aplay -L" or "arecord -L" lists (the lines that are not indented), sorted.
std::vector<std::string> PcmsListedBy(const char* command) {
  std::vector<std::string> out;
  FILE* f = popen((std::string(command) + " -L 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Indented lines are descriptions that belong to the name above them.
    if (!s.empty() && s[0] != ' ' && s[0] != '\t') out.push_back(s);
  }
  pclose(f);
  std::sort(out.begin(), out.end());
  return out;
}

// An ALSA configuration with PCMs of every kind, read by the ALSA provider of a "MediaMng" thread:
// the rows the Media module writes list exactly the PCMs that play as render endpoints and those
// that record as capture endpoints, as ALSA's own tools list them. Among them a PCM named "null",
// plugs that play and record, one without a description, one whose name has a space, one that only plays
// through a plug, and PCMs that are not shown (no hint, or shown off).
TEST_F(MediaDbTest, EndpointRowsListThePcmsThatAplayAndArecordList) {
  if (system("command -v aplay arecord >/dev/null 2>&1") != 0) GTEST_SKIP() << "no aplay";
  // Written before the tools run and before the media manager starts, so both read the same
  // configuration.
  alsatest::Write(
      alsatest::DefaultPcm() + alsatest::OutPcm() + alsatest::InPcm() +
      "pcm.null { type null hint { show on description \"Discard all samples\" } }\n"
      "pcm.plugged { type plug slave.pcm \"null\" hint { show on description \"A plug\" } }\n"
      "pcm.plugout { type plug slave.pcm \"out\" hint { description \"Plug into out|IOIDOutput\" } }\n"
      "pcm.nodesc { type null hint.show on }\n"
      "pcm.\"two words\" { type plug slave.pcm \"null\" hint { show on description \"Two words\" } }\n"
      "pcm.hidden { type plug slave.pcm \"null\" }\n"
      "pcm.shownoff { type plug slave.pcm \"null\" hint { show off description \"Off\" } }\n");
  // The tools' output is the expected result; the two lists below check first that this
  // configuration yields what the test is meant to cover.
  std::vector<std::string> plays = PcmsListedBy("aplay"), records = PcmsListedBy("arecord");
  // The configuration is not trivial: both lists hold PCMs the other lacks, and PCMs in common.
  ASSERT_EQ((std::vector<std::string>{"default", "nodesc", "null", "out", "plugged", "plugout", "two words"}),
            plays);
  ASSERT_EQ((std::vector<std::string>{"default", "in", "nodesc", "null", "plugged", "two words"}), records);
  ASSERT_TRUE(StartMediaMng());
  // The provider reports from its own thread, so the rows are polled until they match; on failure
  // the list is read once more for the message.
  EXPECT_TRUE(Eventually([&] { return EndpointPcms("Flags_Render") == plays; }))
      << testing::PrintToString(EndpointPcms("Flags_Render"));
  EXPECT_TRUE(Eventually([&] { return EndpointPcms("Flags_Capture") == records; }))
      << testing::PrintToString(EndpointPcms("Flags_Capture"));
  // One row per PCM, each named after the first line of its description, else after the PCM.
  EXPECT_EQ("8", Value("select count(*) from MEDIA_HW_ENDPOINT"));
  EXPECT_EQ("Two words", Value("select Name from MEDIA_HW_ENDPOINT where Addr like '%two words%'"));
  EXPECT_EQ("nodesc", Value("select Name from MEDIA_HW_ENDPOINT where Addr like '%nodesc%'"));
}

// The same on the machine's own ALSA configuration with a user's ~/.asoundrc in a home of the
// test's own: whatever plugins and cards this machine has, the rows list what its tools list.
TEST_F(MediaDbTest, EndpointRowsListThePcmsOfTheMachinesConfigurationWithAUsersAsoundrc) {
  if (system("command -v aplay arecord >/dev/null 2>&1") != 0) GTEST_SKIP() << "no aplay";
  // Swaps the environment for the length of the test. The destructor puts it back even when an
  // assertion or skip ends the test early.
  struct Home {
    std::string Dir, Was, ConfigWas;
    bool HadConfig = false;
    Home() {
      // mkdtemp writes the chosen name into its argument, so this has to be a writable array. If
      // it fails, Dir stays empty, which the test asserts against and the destructor checks before
      // removing anything.
      char tmpl[] = "/tmp/media-home-XXXXXX";
      if (mkdtemp(tmpl)) Dir = tmpl;
      if (const char* h = getenv("HOME")) Was = h;
      if (const char* c = getenv("ALSA_CONFIG_PATH")) HadConfig = true, ConfigWas = c;
      // With this variable set, ALSA would read the file it names and not the machine's own
      // configuration.
      unsetenv("ALSA_CONFIG_PATH");
      setenv("HOME", Dir.c_str(), 1);
    }
    ~Home() {
      setenv("HOME", Was.c_str(), 1);
      if (HadConfig) setenv("ALSA_CONFIG_PATH", ConfigWas.c_str(), 1);
      // The overload with an error code does not throw, which matters in a destructor.
      std::error_code ignored;
      if (!Dir.empty()) std::filesystem::remove_all(Dir, ignored);
    }
  } home;
  ASSERT_FALSE(home.Dir.empty());
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the tools read it.
  std::ofstream(home.Dir + "/.asoundrc")
      << "pcm.tofile { type file slave.pcm \"null\" file \"" << home.Dir
      << "/out.raw\" format \"raw\" hint { show on description \"To a file|IOIDOutput\" } }\n"
         "pcm.fromfile { type file slave.pcm \"null\" file \"/dev/null\" infile \"/dev/zero\" format \"raw\" "
         "hint { show on description \"From a file|IOIDInput\" } }\n"
         "pcm.plugged { type plug slave.pcm \"null\" hint { show on description \"A plug\" } }\n";
  std::vector<std::string> plays = PcmsListedBy("aplay"), records = PcmsListedBy("arecord");
  auto has = [](const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // Proves that the .asoundrc took effect. Without this the later comparison could pass on the
  // machine's PCMs alone.
  ASSERT_TRUE(has(plays, "tofile") && has(plays, "plugged") && !has(plays, "fromfile"));
  ASSERT_TRUE(has(records, "fromfile") && has(records, "plugged") && !has(records, "tofile"));
  ASSERT_TRUE(StartMediaMng());
  EXPECT_TRUE(Eventually([&] { return EndpointPcms("Flags_Render") == plays; }))
      << testing::PrintToString(EndpointPcms("Flags_Render")) << " against " << testing::PrintToString(plays);
  EXPECT_TRUE(Eventually([&] { return EndpointPcms("Flags_Capture") == records; }))
      << testing::PrintToString(EndpointPcms("Flags_Capture")) << " against "
      << testing::PrintToString(records);
}

// The whole path of an endpoint volume changed outside the server: the sound server's mixer, the
// ALSA provider of a "MediaMng" thread, the Media module and the endpoint's control row.
TEST_F(MediaDbTest, AVolumeChangedWithTheSoundServerReachesTheControlRow) {
  if (!alsatest::Pulse::Installed()) GTEST_SKIP() << "no pulseaudio";
  alsatest::Pulse pulse;
  // The server has to run before the configuration below is written with its PCM and the media
  // manager opens it.
  ASSERT_TRUE(pulse.Start()) << "pulseaudio did not start";
  alsatest::Write(alsatest::DefaultPcm() + pulse.Pcm());
  ASSERT_TRUE(StartMediaMng());
  auto volume = [&] { return ControlValue("Pulse", MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME); };
  // Waiting for full volume first makes sure that the endpoint and its control row exist, so the
  // change to 50% below is seen as an update and not as the first report.
  EXPECT_TRUE(Eventually([&] { return volume() == "00000000"; })) << volume();  // full volume
  ASSERT_EQ(0, pulse.Pactl("set-sink-volume test 50%"));
  EXPECT_TRUE(Eventually([&] { return volume() == "b03cffff"; })) << volume();  // -50000
}

}  // namespace
