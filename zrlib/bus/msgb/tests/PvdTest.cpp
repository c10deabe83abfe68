// The ZR_MSGB provider through the resource manager, with a stream endpoint as the far end of the
// byte pipe: open requests without a usable channel configuration are refused, and a channel error
// reaches the transport's user with the channel's code and the peer's details. The endpoint sends
// its bytes in two segments stored against their chain order: the channel reads them in chain order.
// What the channel consumed is acknowledged in batches, and all of it before the sending half is empty.
// What the channel sends leaves in data messages sized to it, not to the largest chunk.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace {

using namespace strmtest;

// An endpoint on a ZR_MSGB transport that records the bytes the channel sends and its errors.
struct MsgbEp {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  EventLog* log = nullptr;
  std::function<void(KerMess**)> build;
  std::function<void(MsgbEp*, const std::string&)> onBytes;
  std::mutex mu;
  std::string received;
  CDRI3_S_TRACE_RESULT result{};
  uint32_t errorIe = 0;
  int32_t peerHead = -1;
  uint32_t largestBlock = 0;  // the largest capacity of a data message the channel's bytes came in
  bool ready = false;   // endpoint thread only: the sending half may send
  std::string pending;  // endpoint thread only: what waits for it

  static MsgbEp* Of(StrmClient* c) { return static_cast<MsgbEp*>(c->Obj.Owner); }
  static MsgbEp* Of(StrmEndpoint* e) { return static_cast<MsgbEp*>(e->Client.Obj.Owner); }

  void Send(const std::string& bytes) {
    if (!ready) {
      pending += bytes;
      return;
    }
    // Two segments whose chain order is the reverse of their order in the message: the second
    // half is stored first, the first half is put in front of it in the chain.
    const size_t half = bytes.size() / 2;
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&ep.Path, &data, uint32_t(bytes.size() - half), KerIePadded(uint32_t(half) + 8));
    memcpy(data, bytes.data() + half, bytes.size() - half);
    StrmDataReader r;
    StrmDataReaderInit(&r, m);
    CDRI_S_DATA_SEG* first = StrmDataReaderSegPrepend(&r, uint32_t(half));
    memcpy(StrmDataSegBytes(first), bytes.data(), half);
    m = StrmDataReaderDetach(&r);
    auto* stored = static_cast<CDRI_S_DATA_SEG*>(KerMessFindIe(m, CDRI3_IE_DATA));
    EXPECT_EQ(0, memcmp(StrmDataSegBytes(stored), bytes.data() + half, bytes.size() - half));
    StrmDataPathRxSend(&ep.Path, m, STRM_TRACE_NONE);
  }
  void Init(KER_T_HANDLE rm, EventLog* events) {
    log = events;
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.MayRetry = [](StrmClient*) { return 0; };
    ops.Client.Error = [](StrmClient* c) {
      MsgbEp* e = Of(c);
      CDRI3_S_TRACE_RESULT* r = nullptr;
      void* env = StrmClientGetResult(c, &r);
      {
        std::lock_guard<std::mutex> g(e->mu);
        if (r) e->result = *r;
        if (auto* u = env ? static_cast<uint32_t*>(KerIeFindChild(env, KER_MSGB_IE_ERROR)) : nullptr) e->errorIe = *u;
        if (auto* v = env ? static_cast<int32_t*>(KerIeFindChild(env, KER_MSGB_IE_PEER_HEAD_VERSION)) : nullptr)
          e->peerHead = *v;
      }
      e->log->Add("error");
      return 0;
    };
    ops.Client.Opened = [](StrmClient* c) {
      Of(c)->log->Add("opened");
      return 0;
    };
    ops.Ready = [](StrmEndpoint* e) {
      MsgbEp* t = Of(e);
      t->ready = true;
      std::string waiting;
      waiting.swap(t->pending);
      if (!waiting.empty()) t->Send(waiting);
      return 0;
    };
    ops.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      MsgbEp* t = Of(e);
      uint32_t n = StrmDataMessLen(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      std::string all;
      {
        std::lock_guard<std::mutex> g(t->mu);
        t->largestBlock = std::max(t->largestBlock, m->Capacity);
        t->received += bytes;
        all = t->received;
      }
      if (t->onBytes) t->onBytes(t, all);
      t->log->Add("data");
      return n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    d.SharedPath = 1;  // the test sends from the user's thread and reads the path from its own
    StrmClientDescSetName(&d.Client, "MsgbEp");
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
};

class MsgbPvd : public StrmTest {
 protected:
  Runner user_;
  EventLog log_;
  std::vector<std::unique_ptr<MsgbEp>> eps_;  // freed after the kernel has stopped
  void SetUp() override {
    rmProviders_ = [](StrmRegistry* registry) {
      MsgbPvdRegister(registry);
      return 0;
    };
    StrmTest::SetUp();
    ASSERT_GT(user_.Start("MsgbUser"), 0);
    // The resource manager takes the provider's registration on a later turn: until then opens
    // find no resource. Open with an owner of 0 until the provider itself refuses.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      MsgbEp& e = Start([](KerMess** slot) {
        StrmReqBuildMsgbChannel(slot);
        *static_cast<KER_T_HANDLE*>(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER)) = 0;
      });
      ASSERT_TRUE(WaitError(e));
      std::lock_guard<std::mutex> g(e.mu);
      if (e.result.Id != CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND) break;
    }
  }
  bool WaitError(MsgbEp& e) {
    bool ok = log_.WaitFor("error", ++errors_);
    if (!ok) ADD_FAILURE() << log_.Joined();
    return ok;
  }
  size_t errors_ = 0;
  MsgbEp& Start(std::function<void(KerMess**)> build,
               std::function<void(MsgbEp*, const std::string&)> onBytes = nullptr) {
    eps_.push_back(std::make_unique<MsgbEp>());
    MsgbEp* e = eps_.back().get();
    e->build = std::move(build);
    e->onBytes = std::move(onBytes);
    user_.Run([&, e] {
      e->Init(rm_, &log_);
      StrmClientStart(&e->ep.Client);
    });
    return *e;
  }
};

TEST_F(MsgbPvd, AnOpenWithoutCoreConfigurationOrOwnerIsRefusedWithConfigNotSet) {
  struct Row {
    const char* name;
    void (*spoil)(KerMess** slot);
  } rows[] = {
      {"no owner",
       [](KerMess** slot) {
         KerIeHeader(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER))->Type = IE_IGNORED;
       }},
      {"owner 0",
       [](KerMess** slot) {
         *static_cast<KER_T_HANDLE*>(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER)) = 0;
       }},
      {"no core configuration",
       [](KerMess** slot) {
         KerIeHeader(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_CORE))->Type = IE_IGNORED;
       }},
      {"core configuration cut short",
       [](KerMess** slot) {
         void* core = KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_CORE);
         KerIeHeader(core)->Len = 100;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MsgbEp& e = Start([&row](KerMess** slot) {
      StrmReqBuildMsgbChannel(slot);
      row.spoil(slot);
    });
    ASSERT_TRUE(WaitError(e));
    std::lock_guard<std::mutex> g(e.mu);
    EXPECT_EQ(uint32_t(CDRI3_E_RESULT_CONFIG_NOT_SET), e.result.Id);
  }
  EXPECT_EQ(0u, log_.Count("opened"));
}

TEST_F(MsgbPvd, TheChannelSpeaksFirstAndItsVersionErrorReachesTheUserWithThePeersHeadVersion) {
  MessProbe& owner = NewProbe();
  owner.Create("owner");
  MsgbEp& e = Start([&](KerMess** slot) {
    StrmReqBuildMsgbChannel(slot);
    *static_cast<KER_T_HANDLE*>(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER)) = owner.handle;
    MsgbPvdReqAddIdentity(slot, "pipe test");
  }, [](MsgbEp* t, const std::string& all) {
    // The hello arrives as soon as the pipe is up; the peer answers with head version 2 and ACK.
    size_t end = all.find('\0');
    if (end == std::string::npos || all.size() != end + 1) return;
    std::string hello = all.substr(0, end);
    EXPECT_NE(hello.find(",pipe test,"), std::string::npos) << hello;
    size_t v = hello.find(",1,");
    ASSERT_NE(v, std::string::npos);
    hello.replace(v, 3, ",2,");
    t->Send(hello + std::string(1, '\0') + "ACK" + std::string(1, '\0'));
  });
  ASSERT_TRUE(WaitError(e));
  std::lock_guard<std::mutex> g(e.mu);
  EXPECT_EQ(int32_t(KER_MSGB_CORE_E_ERRORS_HEAD_VERSION), e.result.TypeSpecificId);
  EXPECT_EQ(uint32_t(CDRI_E_TYPE_ZR_MSGB), e.result.Type);
  EXPECT_EQ(uint32_t(KER_MSGB_CORE_E_ERRORS_HEAD_VERSION), e.errorIe);
  EXPECT_EQ(2, e.peerHead);
  size_t cursor = 0;
  KerMess* created = owner.Next(KER_MESS_GROUP_MSGB_MNG, &cursor);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(KER_MESS_ENUM_MSGB_MNG_CREATE_IND, created->Id);
}

TEST_F(MsgbPvd, TheHelloLeavesInADataMessageSizedToItNotToAWholeChunk) {
  MessProbe& owner = NewProbe();
  owner.Create("owner");
  MsgbEp& e = Start([&](KerMess** slot) {
    StrmReqBuildMsgbChannel(slot);
    *static_cast<KER_T_HANDLE*>(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER)) = owner.handle;
  });
  ASSERT_TRUE(log_.WaitFor("data"));
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_FALSE(e.received.empty());
  EXPECT_LT(e.largestBlock, 1024u) << e.received.size() << " bytes";
}

// The sending half's bytes not yet acknowledged, once they stop falling (or after the wait).
uint32_t SettledInFlight(StrmDataPath* path, uint32_t below) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    StrmLockEnter(path->Lock);
    uint32_t n = path->InFlight;
    StrmLockLeave(path->Lock);
    if (n < below || std::chrono::steady_clock::now() > end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(MsgbPvd, ConsumedBytesAreAcknowledgedInBatchesAndAllOfThemWhenTheSenderAsksForEmpty) {
  MessProbe& owner = NewProbe();
  owner.Create("owner");
  MsgbEp& e = Start([&](KerMess** slot) {
    StrmReqBuildMsgbChannel(slot);
    *static_cast<KER_T_HANDLE*>(KerIeFindChild(StrmReqFindConfigEnv(slot), CDRI3_IE_MSGB_CONFIG_OWNER)) = owner.handle;
  });
  ASSERT_TRUE(log_.WaitFor("data"));  // the channel's hello: the pipe is up both ways
  const uint32_t batch = StrmDataPathRxPeerWindowGet(&e.ep.Path) / 8;
  ASSERT_GT(batch, 0u);
  // Pieces of one long text line: the channel takes every byte and answers nothing.
  const uint32_t piece = 1000, pieces = 2 * batch / piece + 5;
  uint32_t held = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    user_.Run([&] { e.Send(std::string(piece, 'x')); });
    held += piece;
    if (held >= batch) held = 0;
  }
  ASSERT_GT(held, 0u);
  EXPECT_EQ(held, SettledInFlight(&e.ep.Path, batch));
  user_.Run([&] { StrmDataPathRxEmptyReq(&e.ep.Path, 0); });
  EXPECT_EQ(0u, SettledInFlight(&e.ep.Path, 1));
}

}  // namespace
