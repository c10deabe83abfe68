// Element types registered on a provider thread and opened through the resource manager: a factory's
// refusal, an unknown type, a step finished later, several transports on one resource, the default
// channel name and the registration order.
#include "strm/tests/strm_fixture.h"
#include "zrlib/media/MediaElement.h"

namespace strmtest {
namespace {

constexpr int32_t kType = 3;     // TEST_ENDPOINT
constexpr int32_t kTestHub = 5;  // TEST_HUB, offered by nobody here
constexpr int32_t kReason = 77;

// A provider thread offering one test element type.
struct Elements {
  Runner thread;
  StrmRegistry reg{};
  StrmSimpleProvider* provider = nullptr;
  static inline std::atomic<int> refuse{0}, pendingOpen{0}, opens{0};
  static inline std::atomic<StrmPvdTrans*> last{nullptr};
  static inline std::atomic<uint32_t> classReady{0};
  static inline StrmPvdTransClassOps classOps;
  static inline std::atomic<int> classFills{0};

  static void FillClass(void* table) {
    auto* ops = static_cast<StrmPvdTransClassOps*>(table);
    StrmPvdTransClassOpsInit(ops);
    ops->Trans.Open = [](StrmPvdTrans*) {
      ++opens;
      return pendingOpen.load() ? 0 : 1;
    };
    ++classFills;
  }
  static StrmPvdTrans* Factory(StrmResource* r, KerMess** request, uint32_t* resultId) {
    if (refuse.load()) return MediaElementRefuse(resultId, kType, kReason);
    MediaElementClassOnce(&classReady, &FillClass, &classOps);
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, request, &classOps);
    if (!o) return nullptr;
    last.store(&o->Trans);
    return &o->Trans;
  }
  void Start(KER_T_HANDLE rm) {
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(thread.Start("MediaPvd"), 0);
    thread.Run([this, rm] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm);
      provider = MediaElementRegister(&reg, kType, &Factory);
    });
  }
  void Stop() {
    thread.Run([this] {
      MediaElementUnregister(provider);
      StrmRegistryDestroy(&reg);
    });
  }
};

class MediaElementFrame : public StrmTest {
 protected:
  Elements pvd_;
  Runner user_;
  MessProbe probe_;
  size_t cursor_ = 0;

  void SetUp() override {
    StrmTest::SetUp();
    Elements::refuse = 0;
    Elements::pendingOpen = 0;
    Elements::last = nullptr;
    Elements::opens = 0;
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  void TearDown() override {
    pvd_.Stop();
    StrmTest::TearDown();
  }
  void Open(int32_t type) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    auto* addr = reinterpret_cast<const CDRI_S_ADDR*>(pvd_.reg.DefaultAddress);
    KerMessAddIe(&m, addr, CDRI3_IE_ADDR, StrmAddrBytes(addr));
    void* env;
    StrmReqAddTransConfig(&m, &env);
    CDRI3_S_LINK_REF ref{7, 0};
    KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
    KerMessSendFrom(m, pvd_.thread.handle, probe_.handle);
  }
  // The next OPEN_CONF result as "id type reason".
  std::string NextOpenConf() {
    for (;;) {
      KerMess* m = probe_.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor_);
      if (!m) return "none";
      if (m->Id != KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF) continue;
      CDRI3_S_TRACE_RESULT* r = nullptr;
      Cdri3MessResultGet(m, &r);
      if (!r) return "ok";  // a successful open carries no result
      return std::to_string(r->Id) + " " + std::to_string(r->Type) + " " + std::to_string(r->TypeSpecificId);
    }
  }
};

TEST_F(MediaElementFrame, RefusalUnknownTypeAndOpens) {
  Elements::refuse = 1;
  Open(kType);
  EXPECT_EQ("29 3 77", NextOpenConf());  // OPEN_ERROR, the element's type, its reason
  Open(kTestHub);
  EXPECT_EQ("8 0 -1", NextOpenConf());  // PVD_NOT_FOUND
  Elements::refuse = 0;
  Open(kType);
  EXPECT_EQ("ok", NextOpenConf());
  Open(kType);  // a second transport on the same resource
  EXPECT_EQ("ok", NextOpenConf());
  EXPECT_EQ(1, Elements::classFills.load());  // the class table was filled once
}

TEST_F(MediaElementFrame, APendingOpenFinishesThroughThePostedStateRequest) {
  Elements::pendingOpen = 1;
  Open(kType);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The element's Open has run (on the object's own queue, after the factory).
  while (Elements::opens.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(1, Elements::opens.load());
  EXPECT_EQ(0u, probe_.Count(KER_MESS_GROUP_CDRI3_USR_CTRL));
  pvd_.thread.Run([] { StrmPvdTransPostStateReq(Elements::last.load()); });
  EXPECT_EQ("ok", NextOpenConf());
}

TEST(MediaElementTypes, NamesAndRegistrationOrder) {
  EXPECT_STREQ("Item_c8", StrmTypeName(200));
  EXPECT_STREQ("MEDIA_PBX_XCON", StrmTypeName(CDRI_E_TYPE_MEDIA_PBX_XCON));
  EXPECT_EQ(CDRI_E_TYPE_NULL_ENDPOINT, kMediaElementRegistrationOrder[0]);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_PBX_XCON, kMediaElementRegistrationOrder[kMediaElementRegistrationCount - 1]);
}

}  // namespace
}  // namespace strmtest
