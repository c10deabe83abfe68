// The port stack's connections against the real switch: the fixture stack of the port stack's tests
// with its port 4097 registered at the "SW" thread as an SP port, whose channels answer at once.
#include <algorithm>

#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

using namespace pstest;

namespace {

constexpr PS_T_VIRT_ADDR kPort = 4097;

class SwPsConnTest : public PsKernelTest {
 protected:
  KER_T_HANDLE swThread = 0;

  void SetUp() override {
    swDouble = false;
    PsKernelTest::SetUp();
    cp.answer = [](KerMess* m) {
      if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
        KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
        KerMessSend(r, m->SrcHandle);
      }
    };
    stack.Run([&] {
      stack.ops.ConnDestroy = [](PsConn* c) {
        PsConnTeardown(c);
        free(c);
      };
    });
    // The stack's port registered at the switch as an SP port it owns.
    KerMessSendFrom(SwPortRegisterReqCreate(kPort, SW_E_PORT_TYPE_SP, stack.handle, nullptr, 0), swThread,
                    proto.handle);
    ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
    ASSERT_EQ(
        KerMessFindIe(proto.Last(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF),
                      HW_IE_ERROR),
        nullptr);
    PS_T_VIRT_ADDR a = kPort;
    for (uint16_t type : {KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND,
                          KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF, KER_MESS_ENUM_PS_PORT_STACK_START_CONF}) {
      KerMess* m = PsPortMsgCreate(type, &a, 64);
      if (type == KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND) KerMessAddIe(&m, "cfg", kConfigIe, 4);
      KerMessSendFrom(m, stack.handle, proto.handle);
    }
    KerMess* maps = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 48);
    KerMessAddIe(&maps, &a, IE_PS_VIRT_ADDR, 4);
    PS_S_COMMON_CAUSE_MAP none{-2, -2};
    KerMessAddIe(&maps, &none, IE_PS_COMMON_CAUSE_MAP, sizeof(none));
    KerMessSendFrom(maps, stack.handle, db.handle);
    ASSERT_TRUE(Eventually([&] {
      bool in = false;
      stack.Run([&] { in = stack.Port(kPort)->CpLogState == APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN; });
      return in;
    }));
  }
  void StartPeers() override {
    KerThreadDesc d;
    SwThreadDescInit(&d);
    swThread = KerThreadCreate(&d);
    ASSERT_GT(swThread, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(swThread) == 1; }));
  }
  PsConn* NewConn(CP_CR cr) {
    auto* c = static_cast<PsConn*>(calloc(1, sizeof(PsConn)));
    c->Self = c;
    c->Stack = &stack.ctx->Ps;
    c->Port = stack.Port(kPort);
    c->Cr = c->Tid = cr;
    c->ConnType = APIPSCOMMON_E_CON_TYPE_CALL;
    PsConnInit(c);
    return c;
  }
  size_t SelfCount(uint16_t id) {
    stack.Run([] {});
    auto all = stack.Self();
    return size_t(std::count(all.begin(), all.end(), id));
  }
};

// A free while the allocation is under way sends FREE_CHANNEL_REQ once the switch confirmed the
// channel, and the stack hears CHANNEL_FREE only after the switch freed it, never CHANNEL_ALLOC.
TEST_F(SwPsConnTest, AFreeWhileAllocatingFreesTheSwitchsChannelAfterItsConfirmation) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(42);
    PsConnChanAlloc(c);
    PsConnChanFree(c, -1);
  });
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_FREE) == 1; }));
  EXPECT_EQ(SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC), 0u);
  stack.Run([&] {
    EXPECT_EQ(c->ChanState, APIPSCOMMON_E_CON_CHAN_STATE_FREE);
    EXPECT_EQ(c->OwnChannel.Upstream, -1);
    stack.ops.ConnDestroy(c);
  });
}

// An allocated channel is the switch's own SP channel; clearing frees it and the release follows the
// switch's confirmation.
TEST_F(SwPsConnTest, ClearingFreesTheSwitchsChannelBeforeTheRelease) {
  PsConn* c = nullptr;
  stack.Run([&] {
    c = NewConn(43);
    PsConnClrActivate(c);
    PsConnChanAlloc(c);
  });
  ASSERT_TRUE(Eventually([&] { return SelfCount(KER_MESS_ENUM_APIPSCOMMON_CHANNEL_ALLOC) == 1; }));
  stack.Run([&] {
    EXPECT_EQ(c->ChanState, APIPSCOMMON_E_CON_CHAN_STATE_ALLOC);
    EXPECT_GE(c->OwnChannel.Upstream, 0);
    PsConnStartClearing(c);
    EXPECT_EQ(c->ClrState, APIPSCOMMON_E_CON_CLEARING_STATE_IN_FREE);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  stack.Run([&] {
    EXPECT_EQ(c->ChanState, APIPSCOMMON_E_CON_CHAN_STATE_FREE);
    EXPECT_EQ(c->ClrState, APIPSCOMMON_E_CON_CLEARING_STATE_RELEASE_RESP);
    c->ClrState = APIPSCOMMON_E_CON_CLEARING_STATE_DONE;
    stack.ops.ConnDestroy(c);
  });
}

}  // namespace
