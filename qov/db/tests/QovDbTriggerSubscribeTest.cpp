// The table-specific bits the trigger bodies raise reach a subscribing DB module through the layer's
// listener: the module gets only the bits it asked for, with the key's ParInt and ParString as the
// bodies set them.
#include <cstring>
#include <mutex>

#include "qov/db/tests/QovDbTriggerFixture.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

constexpr uint16_t kSubscriberGroup = 96;
constexpr uint16_t kJobMessage = 1, kPropSourceMessage = 10, kSessionMessage = 11;

std::mutex g_lock;
std::vector<std::string> g_received;  // "<message>:<event>:<key>,<ParInt>,<ParString>", guarded by g_lock

void SubscriberHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (m->Id == kJobMessage) {
    Job* job = nullptr;
    memcpy(&job, KerMessPayload(m), sizeof job);
    job->Runs++;
    job->Fn(itf);
    job->Done = 1;
    return;
  }
  uint32_t event = 0;
  if (void* ie = KerMessFindIe(m, DBITF_IE_EVENT)) memcpy(&event, ie, 4);
  std::lock_guard guard(g_lock);
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    g_received.push_back(std::to_string(m->Id) + ":" + std::to_string(event) + ":" +
                         std::to_string(key->PrimaryKey) + "," + std::to_string(key->ParInt) + "," +
                         key->ParString);
  }
}

}  // namespace

void DbItfTestExtraRegistrations(DbItf* itf) {
  DbModDesc d{};
  d.Id = kSubscriberGroup;
  d.Name = "QovTriggerSubscriber";
  d.Handler = SubscriberHandler;
  d.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &d);
}

namespace {

class QovTriggerSubscribeTest : public QovTriggerTest {
 protected:
  void SetUp() override {
    QovTriggerTest::SetUp();
    std::lock_guard guard(g_lock);
    g_received.clear();
  }
  // Runs code as the subscriber module, so that its subscriptions are that module's.
  bool RunAsSubscriber(std::function<void(DbItf*)> fn) {
    Job job;
    job.Fn = std::move(fn);
    Post(&job, kSubscriberGroup);
    return Eventually([&]() { return job.Done.load() != 0; });
  }
  std::vector<std::string> Received(size_t atLeast) {
    Eventually([&] {
      std::lock_guard guard(g_lock);
      return g_received.size() >= atLeast;
    });
    std::lock_guard guard(g_lock);
    return g_received;
  }
};

TEST_F(QovTriggerSubscribeTest, AModuleGetsTheBitsItAskedForWithTheirParameters) {
  std::string site = MakeDefaultSite();
  std::string dev = Value("select Id from QOV_DEV");
  std::string node = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
  std::string zone = Insert("QOV_ZONE", "SiteId", site);
  std::string prop = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + zone);
  std::string src = Insert("QOV_DEV_SOURCE", "DevId", dev);
  std::string ps = Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop + "," + src);
  ASSERT_TRUE(RunAsSubscriber([](DbItf* itf) {
    EXPECT_EQ(0, ApiDbItfSubscribe(itf, &QOV_PROP_SOURCE, 4096, kPropSourceMessage, nullptr));
    EXPECT_EQ(0, ApiDbItfSubscribe(itf, &QOV_SESSION, 512, kSessionMessage, nullptr));
  }));
  // Neither asked for: a prop-source update (no 4096), a session reaching READY (256 only).
  Exec("update QOV_PROP_SOURCE set Volume=3 where Id=" + ps);
  std::string session =
      Insert("QOV_SESSION", "NodeId,SourceId,PropId,Status", node + "," + src + "," + prop + ",4");
  Exec("update QOV_SESSION set Status=5 where Id=" + session);
  // The prop source's delete takes its session along (a second 512) before its own notification.
  Exec("delete from QOV_PROP_SOURCE where Id=" + ps);
  std::vector<std::string> got = Received(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(std::to_string(kSessionMessage) + ":512:" + session + "," + prop + "," + src, got[0]);
  EXPECT_EQ(std::to_string(kSessionMessage) + ":512:" + session + "," + prop + "," + src, got[1]);
  EXPECT_EQ(std::to_string(kPropSourceMessage) + ":4096:" + ps + "," + zone + ",{\"PropId\" : " + prop +
                ", \"SourceId\" : " + src + "}",
            got[2]);
}

}  // namespace
