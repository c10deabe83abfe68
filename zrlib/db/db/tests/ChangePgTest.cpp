// Change delivery against the test cluster: commits made with psql-like sessions reach a subscribed
// module through the triggers, the change listener and its batches, and the module's answers reach
// its client in commit order even when Parallel workers finish out of order.
#include <cstddef>
#include <random>
#include <set>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbNotify.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/tests/PgFixture.h"

namespace {

constexpr uint16_t kChangeGroup = 95;
constexpr uint16_t kClientGroup = 96;
constexpr uint16_t kSerialChangeGroup = 97;  // one message at a time: batches are recorded in order
enum : uint16_t {
  kJobId = 1,
  kOrderedId = 2,  // notifications answered to the client in order
  kBatchId = 3,    // notifications whose key counts are recorded
  kChainId = 4,    // forwarded once more, then answered
  kChainEndId = 5,
  kFailingId = 6,  // answered like kOrderedId, but the notification of key 3 always fails
  kGoneId = 7,     // a watched handle went away
  kFilterId = 8,   // records event and keys, subscribed with filter value 0
  kInvalidId = 9,  // the same, subscribed with a nonzero filter value
};

struct ItemRec {
  int32_t Id;
  int32_t Val;
  int32_t Node;
};
const DbColumn kItemCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(ItemRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY,
     -1},
    {DB_COL_INTEGER, "VAL", offsetof(ItemRec, Val), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "NODE", offsetof(ItemRec, Node), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
// NODE is the node restriction of the change notification.
const DbTable kItem = {"CHG_ITEM",
                       DB_TABLE_F_SUBSCRIBABLE,
                       0,
                       0,
                       sizeof(ItemRec),
                       &kItemCols[0],
                       nullptr,
                       &kItemCols[2],
                       nullptr,
                       0,
                       nullptr,
                       3,
                       kItemCols,
                       0,
                       nullptr,
                       0,
                       nullptr,
                       0,
                       nullptr,
                       {}};
const DbTable* const kAppTables[] = {&kItem, nullptr};

// What the client thread received: the notification number and the keys of each answer.
struct Answer {
  int32_t Num;
  std::vector<int32_t> Keys;
};
std::mutex g_lock;
std::vector<Answer> g_answers;           // guarded by g_lock
std::vector<uint32_t> g_batchKeyCounts;  // guarded by g_lock
std::vector<int32_t> g_batchKeys;        // guarded by g_lock
// What kFilterId and kInvalidId received: "<id>:<event>:<keys>" per message, in arrival order.
std::vector<std::string> g_filtered;  // guarded by g_lock
std::mutex g_goneLock;
std::vector<uint32_t> g_gone;  // handles reported gone, guarded by g_goneLock

std::vector<int32_t> KeysOf(KerMess* m) {
  std::vector<int32_t> keys;
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    int32_t key;
    memcpy(&key, ie, 4);
    keys.push_back(key);
  }
  return keys;
}

int32_t NumOf(KerMess* m) {
  void* ie = KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_QUEUE);
  if (!ie) return -1;
  DBITF_S_SUBSCRIBER_QUEUE q;
  memcpy(&q, ie, sizeof q);
  return q.Num;
}

// The answer to the client: the number and the keys as one IE each.
KerMess* AnswerFor(KerMess* notification) {
  KerMess* reply = KerMessNew(kClientGroup, 1, 64);
  int32_t num = NumOf(notification);
  KerMessAddIe(&reply, &num, 1000, 4);
  for (int32_t key : KeysOf(notification)) KerMessAddIe(&reply, &key, 1001, 4);
  return reply;
}

void RandomPause(int maxMs) {
  thread_local std::mt19937 random(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::microseconds(random() % (uint32_t(maxMs) * 1000 + 1)));
}

void ChangeHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  switch (m->Id) {
    case kJobId: {
      Job* job = nullptr;
      memcpy(&job, KerMessPayload(m), sizeof job);
      job->Runs++;
      job->Fn(itf);
      job->Done = 1;
      break;
    }
    case kFailingId:
      if (KeysOf(m) == std::vector<int32_t>{3}) DbModRaise(0);
      [[fallthrough]];
    case kOrderedId:
      RandomPause(3);
      ApiDbItfSubscriberDone(itf, AnswerFor(m));
      break;
    case kBatchId: {
      std::lock_guard guard(g_lock);
      g_batchKeyCounts.push_back(KerMessCountIe(m, DBITF_IE_EVENT_KEY));
      for (int32_t key : KeysOf(m)) g_batchKeys.push_back(key);
      break;
    }
    case kFilterId:
    case kInvalidId: {
      uint32_t event = 0;
      memcpy(&event, KerMessFindIe(m, DBITF_IE_EVENT), 4);
      std::string text = std::to_string(m->Id) + ":" + std::to_string(event) + ":";
      for (int32_t key : KeysOf(m)) text += std::to_string(key) + ";";
      if (DbNotifyIsReload(m)) text += "reload";
      std::lock_guard guard(g_lock);
      g_filtered.push_back(text);
      break;
    }
    case kGoneId: {
      void* ie = KerMessFindIe(m, IE_THREAD_HANDLE);
      std::lock_guard guard(g_goneLock);
      g_gone.push_back(ie ? *static_cast<uint32_t*>(ie) : 0);
      break;
    }
    case kChainId:
    case kChainEndId: {
      // The notification forwards kChainId, which forwards kChainEndId, which answers. The
      // notification's own handling ends last, so its number must wait for both forwarded handlers.
      bool root = !(m->Flags & DB_MESS_F_SUBSCRIBER_QUEUE) || [&] {
        DBITF_S_SUBSCRIBER_QUEUE q;
        memcpy(&q, KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_QUEUE), sizeof q);
        return q.Forwarded == 0;
      }();
      if (root) {
        KerMess* next = KerMessCopy(m);
        ApiDbItfSubscriberForward(next);
        RandomPause(4);
      } else if (m->Id == kChainId) {
        KerMess* next = KerMessCopy(m);
        next->Id = kChainEndId;
        ApiDbItfSubscriberForward(next);
      } else {
        RandomPause(2);
        ApiDbItfSubscriberDone(itf, AnswerFor(m));
      }
      break;
    }
    default:
      break;
  }
}

// The client: a kernel thread that records every answer and ends on id 99.
struct Client {
  KER_T_HANDLE Handle = 0;
  static uint32_t Size() { return sizeof(void*); }
  static int Handler(void*, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Id == 99) return 1;
    Answer a;
    void* num = KerMessFindIe(m, 1000);
    a.Num = num ? *static_cast<int32_t*>(num) : -1;
    for (void* ie = KerMessFindIe(m, 1001); ie; ie = KerMessFindNextIe(m, ie, 1001))
      a.Keys.push_back(*static_cast<int32_t*>(ie));
    std::lock_guard guard(g_lock);
    g_answers.push_back(std::move(a));
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Handler = Handler;
    d.ContextSize = Size;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "ChangeClient";
    Handle = KerThreadCreate(&d);
  }
  void End() { KerMessSend(KerMessNew(kClientGroup, 99, 0), Handle); }
};

}  // namespace

void DbItfTestExtraRegistrations(DbItf* itf) {
  DbModDesc d{};
  d.Id = kChangeGroup;
  d.Name = "ChangeModule";
  d.Handler = ChangeHandler;
  d.CtxSize = 8;
  d.Parallel = 1;
  ApiDbItfModuleRegister(itf, &d);
  d.Id = kSerialChangeGroup;
  d.Name = "SerialChangeModule";
  d.Parallel = 0;
  ApiDbItfModuleRegister(itf, &d);
}

namespace {

class ChangeTest : public DbItfTest {
 protected:
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    std::lock_guard guard(g_lock);
    g_answers.clear();
    g_batchKeyCounts.clear();
    g_batchKeys.clear();
  }

  // Starts the layer with the test table in its catalog.
  void StartWithItems() {
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(kAppTables);
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    node_ = ApiDbItfNodeId(s_itf);
  }

  // Runs code on a worker of the change module (so that it subscribes as that module).
  bool RunInModule(std::function<void(DbItf*)> fn, uint16_t group = kChangeGroup) {
    Job job;
    job.Fn = std::move(fn);
    Post(&job, group);
    return Eventually([&]() { return job.Done.load() != 0; });
  }

  // Subscribes client h, from the change module, to updates of the items handled by message id.
  bool SubscribeUpdates(KER_T_HANDLE h, uint16_t id) {
    return RunInModule([h, id](DbItf* itf) {
      EXPECT_EQ(ApiDbItfSubscribeValue(itf, &kItem, DBITF_T_EVENT_UPDATE, id, h, nullptr), 0);
    });
  }

  bool Sql(const std::string& text) { return db_->Exec(text.c_str()); }

  std::vector<Answer> Answers() {
    std::lock_guard guard(g_lock);
    return g_answers;
  }
  size_t AnsweredKeys() {
    std::lock_guard guard(g_lock);
    size_t n = 0;
    for (const Answer& a : g_answers) n += a.Keys.size();
    return n;
  }

  std::string ListenerPid() {
    return db_->Value(("select pid from pg_stat_activity where datname='" + dbName_ +
                       "' and query ilike 'LISTEN subscribe' order by backend_start desc limit 1")
                          .c_str());
  }

  // The answers in arrival order carry consecutive numbers from 1 and the keys in commit order.
  void ExpectInOrder(const std::vector<int32_t>& committed) {
    std::vector<Answer> answers = Answers();
    std::vector<int32_t> keys;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].Num, int32_t(i + 1));
      keys.insert(keys.end(), answers[i].Keys.begin(), answers[i].Keys.end());
    }
    EXPECT_EQ(keys, committed);
  }

  std::unique_ptr<RawConn> db_;
  int32_t node_ = -1;
};

TEST_F(ChangeTest, SingleRowUpdatesReachTheClientInCommitOrderThroughParallelWorkers) {
  StartWithItems();
  Client client;
  client.Start();
  ASSERT_GT(client.Handle, 0);
  ASSERT_TRUE(Sql("insert into chg_item (val, node) select 0, -1 from generate_series(1, 200)"));
  ASSERT_TRUE(SubscribeUpdates(client.Handle, kOrderedId));
  std::vector<int32_t> committed;
  for (int i = 1; i <= 200; ++i) {
    int32_t id = ((i * 37) % 200) + 1;  // not in key order
    committed.push_back(id);
    ASSERT_TRUE(Sql("update chg_item set val=val+1 where id=" + std::to_string(id)));
  }
  ASSERT_TRUE(Eventually([&] { return AnsweredKeys() >= 200; }));
  ExpectInOrder(committed);
  client.End();
}

TEST_F(ChangeTest, ForwardedChainsCompleteTheirNumberBeforeTheNextNumberIsAnswered) {
  StartWithItems();
  Client client;
  client.Start();
  ASSERT_TRUE(Sql("insert into chg_item (val, node) select 0, -1 from generate_series(1, 40)"));
  ASSERT_TRUE(SubscribeUpdates(client.Handle, kChainId));
  std::vector<int32_t> committed;
  for (int32_t id = 40; id >= 1; --id) {
    committed.push_back(id);
    ASSERT_TRUE(Sql("update chg_item set val=1 where id=" + std::to_string(id)));
  }
  ASSERT_TRUE(Eventually([&] { return AnsweredKeys() >= 40; }));
  ExpectInOrder(committed);
  client.End();
}

// A notification whose handling fails on every run is dropped; its number still ends, so the
// client's later answers are not held back.
TEST_F(ChangeTest, DroppedNotificationDoesNotHoldBackTheLaterNumbers) {
  StartWithItems();
  Client client;
  client.Start();
  ASSERT_TRUE(Sql("insert into chg_item (val, node) select 0, -1 from generate_series(1, 5)"));
  ASSERT_TRUE(SubscribeUpdates(client.Handle, kFailingId));
  // One commit at a time, so that each notification carries one key.
  uint32_t dropped = DbItfDroppedRequests(s_itf);
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(Sql("update chg_item set val=1 where id=" + std::to_string(id)));
    size_t want = size_t(id < 3 ? id : id - 1);
    if (id == 3)
      ASSERT_TRUE(Eventually([&] { return DbItfDroppedRequests(s_itf) > dropped; }));
    else
      ASSERT_TRUE(Eventually([&] { return AnsweredKeys() >= want; }, 10000)) << "key " << id;
  }
  std::vector<int32_t> keys;
  for (const Answer& a : Answers()) keys.insert(keys.end(), a.Keys.begin(), a.Keys.end());
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 4, 5}));
  client.End();
}

TEST_F(ChangeTest, OneInsertOf1500RowsReachesTheSubscriberInBatchesAndOtherNodesRowsStayAway) {
  StartWithItems();
  ASSERT_TRUE(RunInModule(
      [](DbItf* itf) {
        EXPECT_EQ(ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_INSERT, kBatchId, nullptr), 0);
      },
      kSerialChangeGroup));
  std::string other = std::to_string(node_ + 1000);
  ASSERT_TRUE(Sql("insert into chg_item (val, node) select 1, " + other + " from generate_series(1, 5)"));
  ASSERT_TRUE(Sql("insert into chg_item (val, node) select 1, " + std::to_string(node_) +
                  " from generate_series(1, 1500)"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_lock);
    return g_batchKeys.size() >= 1500;
  }));
  std::lock_guard guard(g_lock);
  std::vector<int32_t> expected;
  for (int32_t id = 6; id <= 1505; ++id) expected.push_back(id);  // rows 1-5 belong to another node
  EXPECT_EQ(g_batchKeys, expected);
  // On a quiet machine one burst: {1000, 500}; a burst that arrives in pieces is cut there too.
  for (uint32_t count : g_batchKeyCounts) EXPECT_LE(count, 1000u);
}

// The intake itself: one table and event give batches of 1000; an event change closes a batch.
TEST_F(ChangeTest, IntakeCutsBatchesAt1000KeysAndAtEveryEventChange) {
  StartWithItems();
  ASSERT_TRUE(RunInModule(
      [](DbItf* itf) {
        EXPECT_EQ(
            ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE, kBatchId, nullptr),
            0);
      },
      kSerialChangeGroup));
  ASSERT_TRUE(Run([](DbItf* itf) {
    DbEventKeyBatch batch;
    DbNotifyBatchInit(&batch);
    auto add = [&](int32_t event, int64_t key, const char* table) {
      DbNotifyFields f{0, table, event, 0, key, -1, 0, nullptr};
      DbNotifyBatchAdd(itf, &batch, &f);
    };
    for (int key = 1; key <= 1500; ++key) add(DBITF_T_EVENT_INSERT, key, "chg_item");
    add(DBITF_T_EVENT_UPDATE, 1501, "CHG_ITEM");
    add(DBITF_T_EVENT_UPDATE, 1502, "no_such_table");  // dropped, and it closes the batch
    add(DBITF_T_EVENT_UPDATE, 1503, "Chg_Item");
    DbNotifyBatchDeliver(itf, &batch);
    DbNotifyBatchFree(&batch);
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_lock);
    return g_batchKeys.size() >= 1502;
  }));
  std::lock_guard guard(g_lock);
  EXPECT_EQ(g_batchKeyCounts, (std::vector<uint32_t>{1000, 500, 1, 1}));
  EXPECT_EQ(g_batchKeys.back(), 1503);
}

TEST_F(ChangeTest, LostListenerListensAgainReportsTheGapAndAnEndedClientLosesItsSubscriptions) {
  StartWithItems();
  Client client;
  client.Start();
  ASSERT_TRUE(Sql("insert into chg_item (val, node) values (0, -1)"));
  KER_T_HANDLE h = client.Handle;
  ASSERT_TRUE(RunInModule([h](DbItf* itf) {
    EXPECT_EQ(ApiDbItfSubscribeValue(itf, &kItem, DBITF_T_EVENT_UPDATE, kOrderedId, h, nullptr), 0);
    // The same key on another client is refused; more bits for the same client are added.
    EXPECT_EQ(ApiDbItfSubscribeValue(itf, &kItem, DBITF_T_EVENT_UPDATE, kOrderedId, h + 1, nullptr),
              DBITF_E_RESULT_SUBSCRIBE_ANOTHER_QUEUE);
    EXPECT_EQ(ApiDbItfSubscribeValue(itf, &kItem, DBITF_T_EVENT_DELETE, kOrderedId, h, nullptr), 0);
  }));
  std::string pid;
  ASSERT_TRUE(Eventually([&] { return !(pid = ListenerPid()).empty(); }));
  uint32_t gaps = DbPgListenGapCount();
  ASSERT_EQ(db_->Value(("select pg_terminate_backend(" + pid + ")").c_str()), "t");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    std::string now = ListenerPid();
    return !now.empty() && now != pid;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return DbPgListenGapCount() > gaps; }));
  ASSERT_TRUE(Sql("update chg_item set val=2 where id=1"));
  ASSERT_TRUE(Eventually([&] { return AnsweredKeys() >= 1; }));

  ASSERT_EQ(DbSubscriberQueueCount(s_itf), 1u);
  client.End();
  EXPECT_TRUE(Eventually([&] { return DbSubscriberQueueCount(s_itf) == 0; }));
  ASSERT_TRUE(Sql("update chg_item set val=3 where id=1"));
  ASSERT_TRUE(Sql("delete from chg_item where id=1"));
  // A later subscriber still hears changes, so the listener went on; the ended client heard nothing.
  ASSERT_TRUE(RunInModule(
      [](DbItf* itf) {
        EXPECT_EQ(ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_INSERT, kBatchId, nullptr), 0);
      },
      kSerialChangeGroup));
  ASSERT_TRUE(Sql("insert into chg_item (val, node) values (0, -1)"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_lock);
    return !g_batchKeys.empty();
  }));
  EXPECT_EQ(AnsweredKeys(), 1u);
}

TEST_F(ChangeTest, HandleWatchReportsAHandleThatEndsOrIsAlreadyGone) {
  StartWithItems();
  // The connector's notification history was set up once.
  EXPECT_EQ(db_->Value("select count(*) from sql_subscribe_history"), "1");
  Client watched;
  watched.Start();
  KER_T_HANDLE h = watched.Handle;
  ASSERT_TRUE(RunInModule([h](DbItf* itf) { ApiDbItfHandleWatch(itf, h, kChangeGroup, kGoneId); }));
  watched.End();
  auto gone = [] {
    std::lock_guard guard(g_goneLock);
    return g_gone;
  };
  ASSERT_TRUE(Eventually([&] { return gone().size() == 1; }));
  EXPECT_EQ(gone()[0], uint32_t(h));
  // The handle is gone now: a new watch hears it at once.
  ASSERT_TRUE(RunInModule([h](DbItf* itf) { ApiDbItfHandleWatch(itf, h, kChangeGroup, kGoneId); }));
  ASSERT_TRUE(Eventually([&] { return gone().size() == 2; }));
  EXPECT_EQ(gone()[1], uint32_t(h));
}

// Objects that are not threads are followed by a link from "DbItfHandleMon"; a plain watch of one
// that refuses the link hears at once that it cannot be followed.
TEST_F(ChangeTest, HandleWatchOfAnObjectFollowsItThroughALinkAndARefusalCountsAsGone) {
  StartWithItems();
  struct Peer {
    std::atomic<int> Links{0};
    int Refuse = 0;
  };
  Peer linking, refusing;
  refusing.Refuse = 1;
  auto make = [](Peer* peer) {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Name = "WatchedObject";
    d.Context = peer;
    d.Ops.LinkUp = [](void* context, const KerLinkInfo*, void**) {
      auto* p = static_cast<Peer*>(context);
      if (p->Refuse) return 1;
      p->Links++;
      return 0;
    };
    return KerSchedObjectCreate(&d);
  };
  KER_T_HANDLE a = make(&linking), b = make(&refusing);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto gone = [] {
    std::lock_guard guard(g_goneLock);
    return g_gone;
  };
  ASSERT_TRUE(RunInModule([a, b](DbItf* itf) {
    ApiDbItfHandleWatch(itf, a, kChangeGroup, kGoneId);
    ApiDbItfHandleWatch(itf, b, kChangeGroup, kGoneId);
    ApiDbItfHandleWatch(itf, a, kChangeGroup, kGoneId);  // the same item again: one report
  }));
  ASSERT_TRUE(Eventually([&] { return linking.Links.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return gone().size() == 1; }));
  EXPECT_EQ(gone()[0], uint32_t(b));
  KerHandleClose(a);
  ASSERT_TRUE(Eventually([&] { return gone().size() == 2; }));
  EXPECT_EQ(gone()[1], uint32_t(a));
  KerHandleClose(b);
  EXPECT_EQ(linking.Links.load(), 1);
}

// One change with two event bits gives one message per bit, the lower bit first; keys pass by their
// time-condition state and the subscriber's filter value.
TEST_F(ChangeTest, NotificationsGoOutPerEventBitAndKeysPassByTheirTimeConditionState) {
  StartWithItems();
  {
    std::lock_guard guard(g_lock);
    g_filtered.clear();
  }
  ASSERT_TRUE(RunInModule(
      [](DbItf* itf) {
        const uint32_t one = 1;
        EXPECT_EQ(
            ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE, kFilterId, nullptr),
            0);
        EXPECT_EQ(ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_UPDATE, kInvalidId, &one), 0);
      },
      kSerialChangeGroup));
  ASSERT_TRUE(Run([](DbItf* itf) {
    DBITF_S_EVENT_KEY keys[3] = {};
    const DBITF_S_EVENT_KEY* list[3];
    uint32_t lengths[3];
    for (int i = 0; i < 3; ++i) {
      keys[i].PrimaryKey = 10 + i;
      keys[i].Tc = i;  // VALID, INVALID, MODIFIED
      list[i] = &keys[i];
      lengths[i] = kDbEventKeyHead;
    }
    DbNotifyInput in{&kItem, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE, 3, lengths, list};
    DbTableNotify(itf, &in);
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_lock);
    return g_filtered.size() >= 3;
  }));
  std::lock_guard guard(g_lock);
  std::vector<std::string> got = g_filtered;
  // The serial module takes the messages in the order they were sent.
  EXPECT_EQ(got, (std::vector<std::string>{"8:1:10;12;", "8:2:10;12;", "9:2:10;11;"}));
}

TEST_F(ChangeTest, AfterAListenGapEverySubscriberIsToldToReloadBeforeTheNextChange) {
  StartWithItems();
  {
    std::lock_guard guard(g_lock);
    g_filtered.clear();
  }
  ASSERT_TRUE(RunInModule(
      [](DbItf* itf) {
        const uint32_t one = 1;
        EXPECT_EQ(
            ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE, kFilterId, nullptr),
            0);
        EXPECT_EQ(ApiDbItfSubscribe(itf, &kItem, DBITF_T_EVENT_UPDATE, kInvalidId, &one), 0);
      },
      kSerialChangeGroup));
  ASSERT_TRUE(Sql("insert into chg_item (val, node) values (0, -1)"));
  ASSERT_TRUE(Sql("insert into chg_item (val, node) values (0, -1)"));
  // What kFilterId heard, one entry per key ("<event>:<key>") or per notice ("reload"), in order.
  auto mineSoFar = [&] {
    std::lock_guard guard(g_lock);
    std::vector<std::string> mine;
    for (const std::string& text : g_filtered) {
      if (text.rfind("8:", 0) != 0) continue;
      size_t colon = text.find(':', 2);
      std::string event = text.substr(2, colon - 2), rest = text.substr(colon + 1);
      if (rest == "reload") {
        mine.push_back("reload");
        continue;
      }
      for (size_t start = 0, end; (end = rest.find(';', start)) != std::string::npos; start = end + 1)
        mine.push_back(event + ":" + rest.substr(start, end - start));
    }
    return mine;
  };
  auto count = [](const std::vector<std::string>& list, const std::string& text) {
    return std::count(list.begin(), list.end(), text);
  };
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> mine = mineSoFar();
    return count(mine, "1:1") == 1 && count(mine, "1:2") == 1;
  }));
  std::string pid;
  ASSERT_TRUE(Eventually([&] { return !(pid = ListenerPid()).empty(); }));
  // A change committed right after the listener's server process ended may fall into the gap: it is
  // delivered, or covered by the reload notice that comes before any later change.
  ASSERT_TRUE(Sql(("do $$ begin perform pg_terminate_backend(" + pid +
                   ", 10000); "
                   "update chg_item set val=1 where id=2; end $$")
                      .c_str()));
  ASSERT_TRUE(Eventually([&] {
    std::string now = ListenerPid();
    return !now.empty() && now != pid;
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(g_lock);
    return std::count(g_filtered.begin(), g_filtered.end(), "9:2:reload") == 1;
  }));
  ASSERT_TRUE(Sql("update chg_item set val=2 where id=1"));
  ASSERT_TRUE(Eventually([&] { return count(mineSoFar(), "2:1") == 1; }));
  std::vector<std::string> mine = mineSoFar();
  auto at = [&](const std::string& text) { return std::find(mine.begin(), mine.end(), text) - mine.begin(); };
  EXPECT_EQ(count(mine, "reload"), 1) << testing::PrintToString(mine);
  EXPECT_GT(at("2:1"), at("reload")) << testing::PrintToString(mine);  // the later change after it
  EXPECT_LE(count(mine, "2:2"), 1) << testing::PrintToString(mine);    // the one in the gap: once or not
  EXPECT_EQ(mine.size(), 4u + size_t(count(mine, "2:2"))) << testing::PrintToString(mine);
}

TEST_F(ChangeTest, ForgedQueueFlagFromOutsideTheLayerBindsNothing) {
  StartWithItems();
  Client client;
  client.Start();
  ASSERT_TRUE(SubscribeUpdates(client.Handle, kOrderedId));
  // Number 5 sent by an outsider must neither be answered nor complete anything.
  KerMess* forged = KerMessNew(kChangeGroup, kOrderedId, 64);
  DBITF_S_SUBSCRIBER_QUEUE q{uint32_t(client.Handle), 1, 0};
  KerMessAddIe(&forged, &q, DB_ITF_IE_SUBSCRIBER_QUEUE, sizeof q);
  forged->Flags |= DB_MESS_F_SUBSCRIBER_QUEUE;
  KerMessSendFrom(forged, itfHandle_, 0);
  ASSERT_TRUE(Sql("insert into chg_item (val, node) values (0, -1)"));
  ASSERT_TRUE(Sql("update chg_item set val=1 where id=1"));
  ASSERT_TRUE(Eventually([&] { return AnsweredKeys() >= 1; }));
  std::vector<Answer> answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Num, 1);
  client.End();
}

}  // namespace
