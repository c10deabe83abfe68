// The "MediaMng" thread on a running kernel with a resource manager: ports and readiness, the
// blocks' start, peers, messages and stop, and the exit sync their helper threads wait on.
#include "zrlib/media/mng/MediaMng.h"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/mng/MediaMngTypes.h"

namespace strmtest {
namespace {

// A block that writes what happens to it into a log shared by the test.
EventLog* g_log = nullptr;

// Runs a helper thread as a block's notice or worker thread would: it holds the exit sync from the
// start, waits on its descriptor and drops its reference once it is signalled.
struct Recorder {
  const char* name;
  std::thread helper;
};

void* RecStart(const MediaMngEnv* env, const char* name) {
  g_log->Add(std::string(name) + ":start");
  KER_T_HANDLE sync = env->ExitSync;
  KerExitSyncAcquire(sync);
  int fd = KerExitSyncFd(sync);
  auto* r = new Recorder{name, {}};
  r->helper = std::thread([name, sync, fd] {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    g_log->Add(std::string(name) + ":exit");
    KerHandleUnrefById(sync);
  });
  return r;
}
void RecPeer(void* s, int32_t port, KER_T_HANDLE peer) {
  g_log->Add(std::string(static_cast<Recorder*>(s)->name) + ":peer" + std::to_string(port) +
             (peer ? "" : "-none"));
}
int RecMessage(void* s, KerMess* m) {
  auto* r = static_cast<Recorder*>(s);
  g_log->Add(std::string(r->name) + ":mess" + std::to_string(m->Group) + "/" + std::to_string(m->Id));
  return std::string(r->name) == "a";  // the first block takes what it sees
}
void RecStop(void* s) {
  auto* r = static_cast<Recorder*>(s);
  r->helper.join();
  g_log->Add(std::string(r->name) + ":stop");
  delete r;
}

const MediaMngBlock kBlockA{"a", [](const MediaMngEnv* e) { return RecStart(e, "a"); }, RecPeer, RecMessage,
                            RecStop};
const MediaMngBlock kBlockB{"b", [](const MediaMngEnv* e) { return RecStart(e, "b"); }, RecPeer, RecMessage,
                            RecStop};
const MediaMngBlock kFailing{"failing", [](const MediaMngEnv*) -> void* { return nullptr; }, nullptr, nullptr,
                             nullptr};

class MediaMngTest : public StrmTest {
 protected:
  EventLog log_;
  KER_T_HANDLE mng_ = 0;
  void SetUp() override {
    StrmTest::SetUp();
    g_log = &log_;
  }
  void TearDown() override {
    StrmTest::TearDown();
    g_log = nullptr;
  }
  void StartMng(std::initializer_list<const MediaMngBlock*> blocks) {
    MediaMngInit init{};
    init.One = 1;
    for (const MediaMngBlock* b : blocks) init.Blocks[init.BlockCount++] = b;
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    mng_ = KerThreadCreate(&d);
    ASSERT_GT(mng_, 0);
  }
  void Serve(uint32_t type) {
    NewRunner().Start(type == MEDIA_MNG_DB_TYPE ? "Db" : "Net");
    runners_.back()->Run([type] {
      KerServeTypeId(type, 1);
      KerSetReady(1);
    });
  }
};

TEST_F(MediaMngTest, BecomesReadyOnlyOnceTheResourceManagerNetAndDbAreFound) {
  StartMng({&kBlockA});
  ASSERT_TRUE(log_.WaitFor("a:peer0"));
  Serve(MEDIA_MNG_NET_TYPE);
  ASSERT_TRUE(log_.WaitFor("a:peer1"));
  EXPECT_FALSE(KerThreadIsReady(mng_)) << "ready without the database";
  Serve(MEDIA_MNG_DB_TYPE);
  ASSERT_TRUE(log_.WaitFor("a:peer2"));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!KerThreadIsReady(mng_) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(KerThreadIsReady(mng_));
}

TEST_F(MediaMngTest, BlocksStartInOrderTakeMessagesAndStopInReverseAfterTheExitSync) {
  StartMng({&kBlockA, &kFailing, &kBlockB});
  ASSERT_TRUE(log_.WaitFor("b:peer0"));
  // A MEDIA message goes to the first block that takes it and to no other.
  KerMessSend(KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_IND, 0), mng_);
  ASSERT_TRUE(log_.WaitFor("a:mess35/1"));
  StrmTest::TearDown();
  std::vector<std::string> order;
  for (const std::string& e : log_.Snapshot())
    if (e.find(":mess") == std::string::npos && e.find(":peer") == std::string::npos) order.push_back(e);
  // Both helpers saw the exit (in either order) before the blocks stopped, last started first.
  ASSERT_EQ(6u, order.size());
  std::sort(order.begin() + 2, order.begin() + 4);
  EXPECT_EQ((std::vector<std::string>{"a:start", "b:start", "a:exit", "b:exit", "b:stop", "a:stop"}), order);
  EXPECT_EQ(0u, log_.Count("b:mess35/1"));
}

}  // namespace
}  // namespace strmtest
