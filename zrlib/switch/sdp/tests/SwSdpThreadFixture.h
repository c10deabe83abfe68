// The set-up of the tests of SDP channels through the real "SW" thread (no media elements): the
// kernel with the host's own addresses, the doubles of the switch's database and call-processing
// sides and a client; and the readers of the switch's answers those tests share.
#pragma once

#include <gtest/gtest.h>

#include <climits>

#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swsdptest {

inline int32_t Cause(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : 0;
}
// The upstream id of the message's own channel, or INT32_MIN.
inline int32_t OwnId(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(m ? KerMessFindIe(m, SW_IE_OWN_CHANNEL) : nullptr);
  return o ? o->Upstream : INT32_MIN;
}

}  // namespace swsdptest

class SwSdpThreadTest : public ::testing::Test {
 protected:
  pstest::Double db, cp, client;
  KER_T_HANDLE sw = 0;

  // A test's own channel classes, registered after the SDP channels, before the kernel starts.
  virtual void Register() {}

  void SetUp() override {
    SwSdpChannelRegister();
    Register();
    // The host's own addresses: the local address of a channel is chosen among those the providers
    // know.
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    ASSERT_TRUE(pstest::Eventually(
        [] { return NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr); }));
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
  }
  void TearDown() override {
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    SwChannelSetSdpClass(nullptr);
  }
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  // A call-processing request of the transaction (and the call leg, when given).
  void Cp(uint16_t id, int32_t tid, int32_t cr = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CP, id, 64);
    KerMessAddIe(&m, &tid, CP_IE_TID, 4);
    if (cr != -1) KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessSendFrom(m, sw, cp.handle);
  }
};
