// The short-message store through the "MS" DB module: requests from a probe object on the test
// cluster, answers read back field by field, rows checked with SQL.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ms/MsThread.h"
#include "zrlib/call/ms/Msd.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/db/db/tests/PgFixture.h"

namespace {

// Joins several null-terminated lists into one. The vector is static and built once, so the
// returned pointer stays valid for the rest of the process.
const DbTable* const* AllTables() {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables(), AocDbTables(), MsdTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    // Readers stop at the null entry, so it must stay the last one added.
    t.push_back(nullptr);
    return t;
  }();
  return all.data();
}

}  // namespace

// Stands between the two unnamed namespaces because it needs external linkage.
void DbItfTestExtraRegistrations(DbItf* itf) {
  // The catalog first: the module subscribes to its table when it starts.
  DbItfCatalog(itf)->Tables = DbItfTablesWith(AllTables());
  ApiDbItfModuleRegister(itf, MsdModuleDesc());
  ApiDbItfModuleRegister(itf, CcdModuleDesc());
}

namespace {

// One destination of a store answer. Count is optional so that a missing field differs from a
// count of 0; the texts stay empty when their field is missing.
struct Dest {
  CC_S_DEST Id;
  std::string Called;
  std::optional<uint32_t> Count;
  std::string Text;
};

// Runs the store module inside a kernel on a test database. Requests go in through the probe, and
// a separate SQL connection prepares rows and checks what the module left behind.
class MsdPgTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  strmtest::MessProbe* probe_ = nullptr;
  // Place reached in the probe's received messages. Each call of Next moves on from it, so an
  // answer is read once and a later message is not taken for an earlier one.
  size_t cursor_ = 0;

  void SetUp() override {
    DbItfTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it must be asked for here
    // before anything uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    // The schema pass creates what the tests insert into, so it comes before the SQL connection is
    // used. An assertion inside the lambda leaves only the lambda.
    ASSERT_TRUE(Run([](DbItf* itf) { ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1); }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    probe_ = new strmtest::MessProbe();
    probe_->Create("MsdProbe");
  }
  void TearDown() override {
    DbItfTest::TearDown();
    // Deleted only after the base has finished its teardown. When SetUp left early the pointer is
    // still null, and deleting null does nothing.
    delete probe_;
  }

  static std::string S(int v) { return std::to_string(v); }
  // A failed statement is recorded with the server's message, but the assertion leaves only this
  // helper, so the test goes on.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  // Returns the id of the new row. The values are pasted into the statement as SQL text, so the
  // caller writes the quotes for strings. After a failed insert the empty answer turns into id 0
  // and the failure is recorded.
  int Insert(const std::string& table, const std::string& columns, const std::string& values) {
    std::string id =
        Value("insert into " + table + " (" + columns + ") values (" + values + ") returning id");
    EXPECT_FALSE(id.empty()) << table << " " << values << ": " << PQerrorMessage(db_->Pg);
    return atoi(id.c_str());
  }
  int Messages(int user) {
    return atoi(Value("select count(*) from mst_messages where userid=" + S(user)).c_str());
  }

  // The default reference 9 is the one StoreMessage expects back in the answer.
  KerMess* Request(uint16_t id, int32_t reference = 9) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MSD, id, 512);
    KerMessAddIe(&m, &reference, IE_REFERENCE, sizeof reference);
    return m;
  }
  // Sends a request and waits for the next message of the store's group. `from` changes only the
  // sender: the wait is on the fixture's own probe in either case.
  KerMess* Exchange(KerMess* m, strmtest::MessProbe* from = nullptr) {
    KerMessSendFrom(m, itfHandle_, (from ? from : probe_)->handle);
    return probe_->Next(KER_MESS_GROUP_MSD, &cursor_);
  }
  // A missing field gives no value, which keeps it apart from any number the field could hold.
  static std::optional<int32_t> Int(KerMess* m, int32_t id) {
    void* f = m ? KerMessFindIe(m, id) : nullptr;
    if (!f) return std::nullopt;
    int32_t v;
    memcpy(&v, f, sizeof v);
    return v;
  }

  // The answer's result (-1 without one) and its destinations.
  std::pair<int32_t, std::vector<Dest>> StoreMessage(CC_S_DEST dest, const std::string& text = "hello",
                                                     const char* calling = "300",
                                                     std::optional<MS_S_SMB> mask = std::nullopt) {
    struct {
      CC_S_DEST Dest;
      const std::string& Text;
      const char* Calling;
      std::optional<MS_S_SMB> Mask;
    } s{dest, text, calling, mask};
    KerMess* m = Request(MSD_STORE_MESSAGE_REQ);
    KerMessAddIe(&m, &s.Dest, CC_IE_DESTINATION_ID, sizeof s.Dest);
    // The length includes the terminating zero, because receivers read the text as a C string.
    KerMessAddIe(&m, s.Text.c_str(), MS_IE_TEXT, uint32_t(s.Text.size() + 1));
    // Without a mask the field is left out, which is a different request from a mask with every
    // choice set to BY_SETTINGS.
    if (s.Mask) KerMessAddIe(&m, &*s.Mask, MS_IE_SEND_MASK, sizeof *s.Mask);
    if (s.Calling) {
      CP_S_CALL_ADDRESS a{};
      CcCallAddressAppendDigits(&a, s.Calling);
      CcCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
    }
    KerMess* a = Exchange(m);
    // -1 stands for an answer without a result field, which is how the store reports that no row
    // was stored. A missing answer gives -1 too, but also records a failure.
    std::pair<int32_t, std::vector<Dest>> out{-1, {}};
    if (!a) {
      ADD_FAILURE() << "no answer";
      return out;
    }
    EXPECT_EQ(a->Id, MSD_STORE_MESSAGE_CONF);
    EXPECT_EQ(Int(a, IE_REFERENCE), 9);
    out.first = Int(a, MS_IE_RESULT).value_or(-1);
    // Walks the repeated destination containers in the order of the answer; the tests rely on that
    // order when they index the list.
    for (void* c = KerMessFindIe(a, CP_IE_DESTINATION); c; c = KerMessFindNextIe(a, c, CP_IE_DESTINATION)) {
      Dest d{};
      if (void* f = KerIeFindChild(c, CC_IE_DESTINATION_ID)) memcpy(&d.Id, f, sizeof d.Id);
      // Left unset on purpose until the reader succeeds: the number is copied only when the field
      // exists and could be read.
      CP_S_CALL_ADDRESS called;
      if (void* f = KerIeFindChild(c, CP_IE_CALLED_ADDRESS); f && CcIeReadCallAddress(f, &called))
        d.Called = called.Info;
      if (void* f = KerIeFindChild(c, MS_IE_MSG_COUNT)) {
        uint32_t n;
        memcpy(&n, f, sizeof n);
        d.Count = n;
      }
      if (void* f = KerIeFindChild(c, MS_IE_TEXT)) d.Text = static_cast<const char*>(f);
      out.second.push_back(d);
    }
    return out;
  }

  // Rows as (reference, read) in the answer's order.
  std::vector<std::pair<int32_t, int32_t>> List(const MS_IE_S_READ_PARS& pars,
                                                std::optional<int32_t>* count = nullptr,
                                                size_t* fields = nullptr) {
    KerMess* m = Request(MSD_MSG_GET_REQ);
    KerMessAddIe(&m, &pars, MS_IE_READ_PARS, sizeof pars);
    KerMess* a = Exchange(m);
    std::vector<std::pair<int32_t, int32_t>> out;
    if (!a) return out;
    // Stays without a value when the answer has no count, so a caller can tell that from a count
    // of 0.
    if (count) *count = Int(a, MS_IE_COUNT);
    size_t n = 0;
    // Counts the top-level fields only. An answer that gives nothing away holds one, its
    // reference.
    for (void* f = KerMessFirstIe(a); f; f = KerMessNextIe(a, f)) ++n;
    if (fields) *fields = n;
    for (void* c = KerMessFindIe(a, MS_IE_MESSAGE); c; c = KerMessFindNextIe(a, c, MS_IE_MESSAGE)) {
      int32_t ref = -1, read = -1;
      if (void* f = KerIeFindChild(c, MS_IE_MSG_REFERENCE)) memcpy(&ref, f, 4);
      // Takes the first four bytes of the flags field, which hold the read mark.
      if (void* f = KerIeFindChild(c, MS_IE_FLAGS)) memcpy(&read, f, 4);
      out.emplace_back(ref, read);
    }
    return out;
  }
  // Writes the rows by SQL, past the store module, so neither the store setting nor the mailbox
  // bound applies. `read` is SQL text, and the texts run from m1 up to the count.
  void Rows(int user, int count, const std::string& read = "false") {
    Exec("insert into mst_messages (userid, ptext, flags_read, flags_incomig) select " + S(user) +
         ", 'm' || g, " + read + ", true from generate_series(1, " + S(count) + ") g");
  }
};

// A peer thread standing in for one of the threads the short-message thread talks to: serves a type,
// keeps what it gets and may answer.
class Peer {
 public:
  // With 0 the peer serves no type and is reached only by its handle. The name is kept as a
  // pointer, so it must live as long as the peer; the tests pass literals.
  explicit Peer(const char* name, uint32_t serves = 0) : name_(name), serves_(serves) {}
  ~Peer() { Clear(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::function<void(Peer&, KerMess*)> onMessage;
  KER_T_HANDLE handle = 0;

  // The thread's context is one pointer back to this object. The init block carries it, Create
  // stores it in the context and Handler goes through it to Handle. The lambdas capture nothing,
  // so they can serve as plain function pointers.
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = [](void* ctx, void* init) {
      Peer* self = *static_cast<Peer**>(init);
      *static_cast<Peer**>(ctx) = self;
      if (self->serves_) KerServeTypeId(self->serves_, 1);
    };
    d.Handler = [](void* ctx, KerMess* m) { return (*static_cast<Peer**>(ctx))->Handle(m); };
    d.ContextSize = [] { return uint32_t(sizeof(Peer*)); };
    Peer* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name_;
    handle = KerThreadCreate(&d);
  }
  void Send(KerMess* m, KER_T_HANDLE to) {
    m->Flags &= ~1u;
    KerMessSendFrom(m, to, handle);
  }
  // Takes the lock because messages are added on the peer's own thread while the test thread
  // counts.
  size_t Count(uint16_t group, int id) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (KerMess* m : got_) n += m->Group == group && m->Id == id;
    return n;
  }
  // Searches from the newest message back. The pointer stays valid until Clear, since the list
  // holds a reference to the message until then.
  KerMess* Last(uint16_t group, int id) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = got_.rbegin(); it != got_.rend(); ++it)
      if ((*it)->Group == group && (*it)->Id == id) return *it;
    return nullptr;
  }
  // Gives back the references taken in Handle, so pointers got from Last must not be used
  // afterwards.
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    for (KerMess* m : got_) KerMessRelease(m);
    got_.clear();
  }

 private:
  // System messages go to the kernel's default handling and are not recorded. Other messages get
  // an extra reference, because they are kept after the handler has returned.
  int Handle(KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    KerMessAddRef(m);
    {
      // The lock ends with this block, before the callback runs, so a callback may use Count or
      // Last without locking itself out. The message is also recorded before it is answered:
      // whoever sees the answer finds the request counted.
      std::lock_guard<std::mutex> g(mu_);
      got_.push_back(m);
    }
    if (onMessage) onMessage(*this, m);
    return 0;
  }
  const char* name_;
  uint32_t serves_;
  std::mutex mu_;
  std::vector<KerMess*> got_;
};

KerMess* Mess(uint16_t group, uint16_t id) {
  return KerMessNew(group, id, 256);
}
void AddInt(KerMess** m, int32_t id, int32_t v) {
  KerMessAddIe(m, &v, id, sizeof v);
}

// Leaves all four choices to the stored settings; a test copies it and changes one member.
constexpr MS_S_SMB kBySettings{MS_E_SME_BY_SETTINGS, MS_E_SME_BY_SETTINGS, MS_E_SME_BY_SETTINGS,
                               MS_E_SME_BY_SETTINGS};

// The store flag is 0 for inherit, 1 for no and 2 for yes, and a bound of -1 is unset. The user
// asks its group, which inherits from the top group, so the first case walks up two levels before
// it finds yes.
TEST_F(MsdPgTest, TheStoreSettingAndBoundAreInheritedAndSendedMeansARowWasStored) {
  int top = Insert("cct_groups", "name, flags_store_msg, maxmessages", "'top', 2, -1");
  int group =
      Insert("cct_groups", "name, groupid, flags_store_msg, maxmessages", "'g', " + S(top) + ", 0, -1");
  struct Case {
    const char* name;
    int storeFlag, maxMessages;
    int32_t save;
    bool stored;
  } cases[] = {
      {"inherited store, bound unset everywhere", 0, -1, MS_E_SME_BY_SETTINGS, true},
      {"own NO", 1, -1, MS_E_SME_BY_SETTINGS, false},
      {"own bound 0 stops a group that stores", 0, 0, MS_E_SME_BY_SETTINGS, false},
      {"SAVE NEVER over YES", 2, 5, MS_E_SME_NEVER, false},
      {"SAVE ALLWAYS over NO", 1, 5, MS_E_SME_ALLWAYS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, so its row count is exactly 0 or 1.
    int user = Insert("cct_users", "name, groupid, flags_store_msg, maxmessages",
                      "'u', " + S(group) + ", " + S(c.storeFlag) + ", " + S(c.maxMessages));
    MS_S_SMB mask = kBySettings;
    mask.SAVE = c.save;
    auto [result, dests] = StoreMessage({CC_E_DEST_TYPE_USER, user}, "hi", "300", mask);
    // -1 means the answer had no result: the store reports SENDED only when it wrote a row.
    EXPECT_EQ(result, c.stored ? MS_E_RESULT_SENDED : -1);
    EXPECT_TRUE(dests.empty());
    EXPECT_EQ(Messages(user), c.stored ? 1 : 0);
  }
  // A stored row: unread, incoming, the sender's number.
  EXPECT_EQ(Value("select flags_read || ',' || flags_incomig || ',' || address_pinfo || ',' || ptext from "
                  "mst_messages limit 1"),
            "false,true,300,hi");
  // No user row: nothing stored and nothing reads as delivered.
  EXPECT_EQ(StoreMessage({CC_E_DEST_TYPE_USER, 99999}).first, -1);
}

TEST_F(MsdPgTest, TheMailboxKeepsTheNewestRowsAndTextsAreCutToWholeCharacters) {
  int user = Insert("cct_users", "name, flags_store_msg, maxmessages", "'b', 2, 3");
  // With a bound of 3, storing n4 pushes out n1 and storing n5 pushes out n2, which leaves n3 to
  // n5.
  for (int i = 1; i <= 5; ++i) StoreMessage({CC_E_DEST_TYPE_USER, user}, "n" + S(i));
  EXPECT_EQ(Value("select string_agg(ptext, ',' order by id) from mst_messages"), "n3,n4,n5");
  // 300 two-byte characters: the first 255 are kept whole.
  std::string longText;
  // Each character takes two bytes, so the text has 300 characters in 600 bytes. A cut at 255
  // characters leaves 510 bytes; a cut at 255 bytes would split a character.
  for (int i = 0; i < 300; ++i) longText += "\xC3\xA9";
  StoreMessage({CC_E_DEST_TYPE_USER, user}, longText);
  EXPECT_EQ(Value("select char_length(ptext) || ',' || octet_length(ptext) from mst_messages order by id "
                  "desc limit 1"),
            "255,510");
  // The long text replaced the oldest row, so the bound still holds.
  EXPECT_EQ(Messages(user), 3);
  // Bytes that are no character are stored as replacement characters, never fail the insert.
  EXPECT_EQ(MsdTextCut("a\xFF"
                       "b\xC3",
                       4),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The bytes C0 AF are no valid UTF-8, and PostgreSQL refuses such text in a UTF-8 database, so
  // they must be replaced before the insert. In the literals above, the b stands in a string of
  // its own, because it would otherwise be read as part of the hex escape before it.
  EXPECT_EQ(StoreMessage({CC_E_DEST_TYPE_USER, user}, "x\xC0\xAFy").first, MS_E_RESULT_SENDED);
}

// Four stations, of which a plain message reaches two: the mail station has resending switched off
// and the last one is inactive.
TEST_F(MsdPgTest, AUsersStationsTakeTheMessageByClassMaskAndResendSetting) {
  int user = Insert("cct_users", "name, flags_store_msg", "'u', 2");
  // This station has an owner port, so it is answered as a port destination with id 40 and not
  // under its station id.
  Insert("cct_stations",
         "name, userid, stationclass, contact_scheme, contact_pinfo, owner_portid, active, resendmsg",
         "'sip', " + S(user) + ", 1, 0, '201', 40, true, true");
  int mail =
      Insert("cct_stations", "name, userid, stationclass, contact_scheme, contact_pinfo, active, resendmsg",
             "'mail', " + S(user) + ", 2, 1, 'u@example.org', true, false");
  int ext =
      Insert("cct_stations", "name, userid, stationclass, contact_scheme, contact_pinfo, active, resendmsg",
             "'ext', " + S(user) + ", 3, 0, '0301234', true, true");
  Insert("cct_stations", "name, userid, stationclass, contact_scheme, contact_pinfo, active, resendmsg",
         "'off', " + S(user) + ", 3, 0, '0309999', false, true");
  auto [result, dests] = StoreMessage({CC_E_DEST_TYPE_USER, user}, "text");
  EXPECT_EQ(result, MS_E_RESULT_SENDED);
  ASSERT_EQ(dests.size(), 2u);
  // The station on a port, with its credit (nothing limits it here) and the text.
  EXPECT_EQ(dests[0].Id.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(dests[0].Id.Id, 40);
  EXPECT_EQ(dests[0].Called, "201");
  // The largest signed 32-bit value stands for a credit without a limit.
  EXPECT_EQ(dests[0].Count, 2147483647u);
  EXPECT_EQ(dests[0].Text, "text");
  EXPECT_EQ(dests[1].Id.Type, CC_E_DEST_TYPE_STATION);
  EXPECT_EQ(dests[1].Id.Id, ext);
  // SIP NEVER and EMAIL ALLWAYS: the port station drops out, the mail station comes in.
  MS_S_SMB mask{MS_E_SME_NEVER, MS_E_SME_NEVER, MS_E_SME_ALLWAYS, MS_E_SME_BY_SETTINGS};
  // The mask also keeps the message out of the store, hence the result -1, while both the mail and
  // the external station are still answered.
  std::tie(result, dests) = StoreMessage({CC_E_DEST_TYPE_USER, user}, "t", "300", mask);
  EXPECT_EQ(result, -1);
  ASSERT_EQ(dests.size(), 2u);
  // ALLWAYS in the mask outweighs the station's own resend setting, which is false.
  EXPECT_EQ(dests[0].Id.Id, mail);
  EXPECT_EQ(dests[1].Id.Id, ext);
  // A charged port with a credit object but no tariff for the number leaves no credit: the station
  // on it takes nothing, and the user's store still happens.
  Exec("insert into cct_ports (id, pars_flags_port_is_accounted) values (40, 2)");
  // Ties the credit object to port 40, the owner port of the first station. The external station
  // has no port, so it is still offered.
  Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 40, 1)");
  std::tie(result, dests) = StoreMessage({CC_E_DEST_TYPE_USER, user}, "t");
  EXPECT_EQ(result, MS_E_RESULT_SENDED);
  ASSERT_EQ(dests.size(), 1u);
  EXPECT_EQ(dests[0].Id.Id, ext);
  // A station addressed directly takes it without RESENDMSG, and nothing is stored for its user.
  int before = Messages(user);
  // The mail station was left out of the user's list above because of its resend setting; named
  // directly, it is answered all the same.
  std::tie(result, dests) = StoreMessage({CC_E_DEST_TYPE_STATION, mail});
  ASSERT_EQ(dests.size(), 1u);
  EXPECT_EQ(dests[0].Id.Id, mail);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Messages(user), before);
}

// The last station of the list is taken from the list's own row, not read again: its number and
// port must still be its own after the credit question and the store read in between.
TEST_F(MsdPgTest, AUsersPortStationListedLastKeepsItsNumberThroughTheCreditQuestionAndTheStore) {
  int user = Insert("cct_users", "name, flags_store_msg", "'l', 2");
  int ext =
      Insert("cct_stations", "name, userid, stationclass, contact_scheme, contact_pinfo, active, resendmsg",
             "'ext', " + S(user) + ", 3, 0, '0301234', true, true");
  // Inserted after the external station so that it comes last in the list, and given a number and
  // port of its own so that a mixed-up row would show.
  Insert("cct_stations",
         "name, userid, stationclass, contact_scheme, contact_pinfo, owner_portid, owner_terminalid, active, "
         "resendmsg",
         "'sip', " + S(user) + ", 1, 0, '202', 41, 7, true, true");
  auto [result, dests] = StoreMessage({CC_E_DEST_TYPE_USER, user}, "last");
  EXPECT_EQ(result, MS_E_RESULT_SENDED);
  EXPECT_EQ(Messages(user), 1);
  ASSERT_EQ(dests.size(), 2u);
  EXPECT_EQ(dests[0].Id.Type, CC_E_DEST_TYPE_STATION);
  EXPECT_EQ(dests[0].Id.Id, ext);
  EXPECT_EQ(dests[0].Called, "0301234");
  // The port, the number, the count and the text are checked one by one, since each could have
  // been overwritten by the reads in between.
  EXPECT_EQ(dests[1].Id.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(dests[1].Id.Id, 41);
  EXPECT_EQ(dests[1].Called, "202");
  EXPECT_EQ(dests[1].Count, 2147483647u);
  EXPECT_EQ(dests[1].Text, "last");
}

// The other user's row only provides a message id that exists but must not be usable as a starting
// point.
TEST_F(MsdPgTest, ListsGoNewestOrOldestFirstAndNeverShowAnotherUsersRows) {
  int user = Insert("cct_users", "name", "'a'");
  int other = Insert("cct_users", "name", "'b'");
  Rows(user, 5);
  Rows(other, 1);
  // Ascending ids, so ids[0] is the oldest message and ids[4] the newest.
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(atoi(Value("select id from mst_messages where userid=" + S(user) + " order by id offset " +
                             S(i) + " limit 1")
                           .c_str()));
  int foreign = atoi(Value("select id from mst_messages where userid=" + S(other)).c_str());
  std::optional<int32_t> count;
  // Asks for the newest rows first, at most three: ids 4, 3 and 2 come back. The count is still 5,
  // because it covers all of the user's messages and not just the rows returned.
  MS_IE_S_READ_PARS newest{user, 0, 0, 1, 0, 0, 1, 1, 3};
  auto rows = List(newest, &count);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, ids[4]);
  EXPECT_EQ(rows[2].first, ids[2]);
  EXPECT_EQ(count, 5);
  // Starts at the second oldest message and goes towards newer ones. The starting row is included,
  // so four rows come back.
  MS_IE_S_READ_PARS after{user, 1, uint32_t(ids[1]), 0, 0, 0, 0, 0, 0};
  rows = List(after);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, ids[1]);
  // From another user's message: only IE_REFERENCE comes back.
  size_t fields = 0;
  MS_IE_S_READ_PARS foreignFrom{user, 1, uint32_t(foreign), 1, 0, 0, 1, 1, 0};
  EXPECT_TRUE(List(foreignFrom, &count, &fields).empty());
  // The reference is the one field left, so the answer carries no count and doesn't show that the
  // message exists.
  EXPECT_EQ(fields, 1u);
}

TEST_F(MsdPgTest, SetReadAndDeleteNamingAUserTouchOnlyThatUsersRows) {
  int user = Insert("cct_users", "name", "'a'");
  int other = Insert("cct_users", "name", "'b'");
  Rows(user, 1);
  int row = atoi(Value("select id from mst_messages").c_str());
  // Both requests name a real row but the wrong user. They are still confirmed, with the request's
  // id plus one, so only the table shows that nothing was changed.
  for (uint16_t id : {MSD_MSG_SET_AS_READ_REQ, MSD_MSG_DELETE_REQ}) {
    KerMess* m = Request(id);
    uint32_t ref = uint32_t(row);
    KerMessAddIe(&m, &ref, MS_IE_MSG_REFERENCE, sizeof ref);
    KerMessAddIe(&m, &other, CC_IE_USER_ID, sizeof other);
    KerMess* a = Exchange(m);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Id, id + 1);
  }
  // Shows two things at once: the row still exists and it is still unread. A deleted row would
  // give an empty value. PostgreSQL writes a plain boolean as f or t, but as false or true once it
  // is joined to text.
  EXPECT_EQ(Value("select flags_read from mst_messages"), "f");
  KerMess* m = Request(MSD_MSG_SET_AS_READ_REQ);
  uint32_t ref = uint32_t(row);
  KerMessAddIe(&m, &ref, MS_IE_MSG_REFERENCE, sizeof ref);
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  ASSERT_NE(Exchange(m), nullptr);
  EXPECT_EQ(Value("select flags_read from mst_messages"), "t");
}

// Removing many rows takes several statements, yet the requester must get one answer, after the
// last of them.
TEST_F(MsdPgTest, BulkDeletesRunInPassesAndAnswerTheRequesterOnce) {
  int user = Insert("cct_users", "name", "'a'");
  // Each pass deletes with one statement: the statements' row counts show the passes.
  Exec(
      "create table passes (id serial, n integer); create function count_pass() returns trigger language "
      "plpgsql "
      "as $$ begin insert into passes (n) select count(*) from gone; return null; end $$; create trigger "
      "count_pass "
      "after delete on mst_messages referencing old table as gone for each statement execute function "
      "count_pass()");
  // Enough for two full passes of ten and a rest of five.
  Rows(user, 25);
  strmtest::MessProbe other;
  other.Create("OtherProbe");
  // A reference other than the default, so the answer can be tied to this request.
  KerMess* m = Request(MSD_MSG_DELETE_ALL_REQ, 31);
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  // A handle named by a client is not where the answer goes.
  KerMessAddThreadHandleIe(&m, other.handle);
  KerMess* a = Exchange(m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, MSD_MSG_DELETE_ALL_CONF);
  EXPECT_EQ(Int(a, IE_REFERENCE), 31);
  EXPECT_EQ(Messages(user), 0);
  // A statement trigger fires even when no row was deleted, so an extra empty pass would show up
  // as a 0 at the end.
  EXPECT_EQ(Value("select string_agg(n::text, ',' order by id) from passes"), "10,10,5");
  EXPECT_EQ(other.Count(KER_MESS_GROUP_MSD), 0u);
  // Unread rows go with DELETE_UNREAD, read ones stay.
  Rows(user, 12, "false");
  // Twelve unread rows take more than one pass, so the filter for unread rows has to hold in each
  // of them.
  Rows(user, 3, "true");
  m = Request(MSD_MSG_DELETE_UNREAD_REQ);
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  a = Exchange(m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, MSD_MSG_DELETE_UNREAD_CONF);
  EXPECT_EQ(Value("select count(*) || ',' || bool_and(flags_read) from mst_messages"), "3,true");
  // Two bulk deletes and two answers in all, however many passes each one needed.
  EXPECT_EQ(probe_->Count(KER_MESS_GROUP_MSD), 2u);
}

// The port refers to a properties row with a repeat timeout of 4000, and the station is found only
// by comparing its number with the calling address in the request.
TEST_F(MsdPgTest, PortPropertiesNameTheExternalStationOfTheCallingNumber) {
  Exec("insert into cct_global (id) values (1)");
  int props = Insert("cct_properties", "msgrepeattimeout", "4000");
  Exec("insert into cct_ports (id, propertiesid) values (41, " + S(props) + ")");
  int ext =
      Insert("cct_stations", "name, stationclass, contact_scheme, contact_pinfo", "'ext', 3, 0, '0301234'");
  KerMess* m = Request(MSD_GET_PORT_PROPERTIES_REQ);
  int32_t port = 41;
  KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, sizeof port);
  CP_S_CALL_ADDRESS a{};
  CcCallAddressAppendDigits(&a, "0301234");
  CcCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
  KerMess* answer = Exchange(m);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Id, MSD_GET_PORT_PROPERTIES_CONF);
  EXPECT_EQ(Int(answer, CC_IE_STATION_ID), ext);
  auto* p = static_cast<const MS_IE_S_PROPERTIES*>(
      CcIeFindRecord(answer, MS_IE_PROPERTIES, sizeof(MS_IE_S_PROPERTIES)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->RepeatTimeout, 4000);
}

TEST_F(MsdPgTest, AStoredRowIsToldToTheListeningThread) {
  int user = Insert("cct_users", "name, flags_store_msg", "'a', 2");
  // Sent without Exchange, because no answer is expected and waiting for one would use up the next
  // message. The store request that follows reads its own confirmation first, so the notification
  // is the next message after it.
  KerMessSendFrom(Request(MSD_MSG_LISTEN_REQ), itfHandle_, probe_->handle);
  StoreMessage({CC_E_DEST_TYPE_USER, user});
  KerMess* ind = probe_->Next(KER_MESS_GROUP_MSD, &cursor_);
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->Id, MSD_MSG_NOTIFICATION_IND);
  EXPECT_EQ(Int(ind, CC_IE_USER_ID), user);
}

// The thread with the real check and store: call processing, call control (routing to the named
// user), charging and the services as doubles.
TEST_F(MsdPgTest, AMessageToAUserIsCheckedStoredAndReportedSendedThroughTheRealModules) {
  // The sender's internal number is stored as the message's address although the submission
  // carries only the user id, so the 201 in the row must come from the database.
  int sender = Insert("cct_users", "name, internalnumber", "'a', '201'");
  int receiver = Insert("cct_users", "name, flags_store_msg", "'b', 2");
  Peer cp("CP", MS_SERVICE_CP), cc("CC", MS_SERVICE_CC), aoc("AOC", MS_SERVICE_AOC), ss("SS", MS_SERVICE_SS),
      sub("Submitter"), hooked("Hooked");
  std::atomic<int32_t> nextCr{500};
  cp.onMessage = [&](Peer& d, KerMess* m) {
    if (m->Id != CPM_CR_ALLOC_IND) return;
    KerMess* a = Mess(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP);
    AddInt(&a, IE_REFERENCE, Int(m, IE_REFERENCE).value_or(-1));
    AddInt(&a, CP_IE_CR, nextCr++);
    d.Send(a, m->SrcHandle);
  };
  // Sends the requested destination back unchanged together with the text, so the message stays
  // addressed to the user and goes on to the real store.
  cc.onMessage = [&](Peer& d, KerMess* m) {
    if (m->Group != KER_MESS_GROUP_CC || m->Id != CC_MSG_ROUTE_REQ) return;
    KerMess* a = KerMessNew(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF, 512);
    KerMessAddIeCopy(&a, KerMessFindIe(m, CC_IE_ADR));
    void* c = KerMessAddIe(&a, nullptr, CP_IE_DESTINATION, 0);
    KerMessAddChildIe(&a, &c, KerMessFindIe(m, CC_IE_DESTINATION_ID), CC_IE_DESTINATION_ID,
                      sizeof(CC_S_DEST));
    KerMessAddChildStr(&a, &c, MS_IE_TEXT, static_cast<const char*>(KerMessFindIe(m, MS_IE_TEXT)));
    d.Send(a, m->SrcHandle);
  };
  // The peers run before the short-message thread starts, so the services it looks for are already
  // there.
  for (Peer* d : {&cp, &cc, &aoc, &ss, &sub, &hooked}) d->Start();
  KER_T_HANDLE ms = MsThreadStart();
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(ms) != 0; }));
  // The confirmation is awaited before the message is submitted; otherwise the row could be stored
  // before the hook stands and the notification would be missed.
  hooked.Send(Mess(KER_MESS_GROUP_MS, MS_SET_HOOK_REQ), ms);
  ASSERT_TRUE(Eventually([&] { return hooked.Count(KER_MESS_GROUP_MS, MS_SET_HOOK_CONF) == 1; }));
  CC_S_DEST to{CC_E_DEST_TYPE_USER, receiver};
  KerMess* setup = Mess(KER_MESS_GROUP_MS, MS_SETUP_IND);
  AddInt(&setup, IE_REFERENCE, 77);
  AddInt(&setup, CC_IE_USER_ID, sender);
  KerMessAddIe(&setup, &to, CC_IE_DESTINATION_ID, sizeof to);
  // Seven characters and the terminating zero.
  KerMessAddIe(&setup, "see you", MS_IE_TEXT, 8);
  sub.Send(setup, ms);
  // The result follows the setup response, so once it has arrived both can be read without another
  // wait.
  ASSERT_TRUE(Eventually([&] { return sub.Count(KER_MESS_GROUP_MS, MS_RESULT_REQ) == 1; }));
  EXPECT_EQ(Int(sub.Last(KER_MESS_GROUP_MS, MS_SETUP_RESP), MS_IE_RESULT), MS_E_RESULT_PROCEEDING);
  KerMess* result = sub.Last(KER_MESS_GROUP_MS, MS_RESULT_REQ);
  EXPECT_EQ(Int(result, MS_IE_RESULT), MS_E_RESULT_SENDED);
  EXPECT_EQ(Int(result, IE_REFERENCE), 77);
  EXPECT_EQ(
      Value("select ptext || ',' || address_pinfo || ',' || flags_read from mst_messages where userid=" +
            S(receiver)),
      "see you,201,false");
  // The store's news reaches the hooked thread; the store was charged once.
  ASSERT_TRUE(Eventually([&] { return hooked.Count(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND) == 1; }));
  EXPECT_EQ(Int(hooked.Last(KER_MESS_GROUP_MS, MS_NEW_MESSAGE_IND), CC_IE_USER_ID), receiver);
  EXPECT_EQ(aoc.Count(KER_MESS_GROUP_AOC, AOC_MESSAGE_REQ), 1u);
  // Every call reference went back.
  EXPECT_TRUE(Eventually([&] {
    // Polled because the last reference may go back only after the sender has its result.
    return cp.Count(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND) == cp.Count(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND);
  }));
  for (Peer* d : {&cp, &cc, &aoc, &ss, &sub, &hooked}) d->Clear();
}

}  // namespace
