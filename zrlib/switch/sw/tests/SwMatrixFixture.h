// The switch on a real media provider, for the tests of channels whose media run on the AV matrix:
// the "SW" thread with the resource manager, a provider thread offering two element types, the DB
// and CP doubles, and a client that has registered ENDPOINT port 4097. A test class sets its
// endpoint channel class and calls StrmTest::SetUp before StartSwitch, and StopSwitch before
// StrmTest::TearDown. StartSwitch returns once the switch knows its resource manager.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace swtest {

// A basic channel of call reference cr on the ENDPOINT port 4097 that client registered with the
// switch sw; its id, INT32_MIN when it was not confirmed.
inline int32_t AllocBasicChannel(pstest::Double& client, KER_T_HANDLE sw, int32_t cr) {
  size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t addr = 4097;
  KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
  KerMessSendFrom(m, sw, client.handle);
  if (!client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n)) return INT32_MIN;
  auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(
      client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[n - 1], SW_IE_OWN_CHANNEL));
  return own ? own->Upstream : INT32_MIN;
}

// The switch is READY once its DB and CP ports are found; its RM port may be found after that, and
// a mixer made before then has no resource manager to open its matrix through. The probe, a
// message of the test's own, asks the switch thread whether it knows its resource manager yet.
enum : uint16_t { kProbeGroup = 98, kRmProbe = 250 };
inline std::atomic<int> g_rmKnown{0};
inline int RmProbe(SwContext* c, KerMess* m) {
  if (m->Group != kProbeGroup || m->Id != kRmProbe) return 0;
  if (c->PortPeer[SW_PORT_RM]) g_rmKnown = 1;
  return 1;
}

class SwMatrixFixture : public strmtest::StrmTest {
 protected:
  pstest::Double db, cp, client;
  KER_T_HANDLE sw = 0;
  strmtest::Runner pvd;
  StrmRegistry reg{};
  StrmSimpleProvider* providers[2]{};
  uint32_t providerCount = 0;

  // Fatal failures end the caller's SetUp only when it checks HasFatalFailure().
  void StartSwitch(MediaElementType first, MediaElementType second) {
    pvd.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(pvd.Start("MediaPvd"), 0);
    pvd.Run([this, first, second] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm_);
      const MediaElementType types[2] = {first, second};
      providerCount = MediaElementRegisterAll(&reg, types, 2, providers, 2);
    });
    ASSERT_EQ(2u, providerCount);
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    g_rmKnown = 0;
    SwThreadAddHandler(RmProbe);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
    ASSERT_TRUE(pstest::Eventually(
        [&] {
          Send(KerMessNew(kProbeGroup, kRmProbe, 0));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return g_rmKnown.load() == 1;
        },
        30000))
        << "the switch never found its resource manager";
    Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
  }

  void StopSwitch() {
    if (!pvd.handle) return;
    pvd.Run([this] {
      for (uint32_t i = 0; i < providerCount; ++i) MediaElementUnregister(providers[i]);
      StrmRegistryDestroy(&reg);
    });
  }

  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  int32_t Alloc(int32_t cr) { return AllocBasicChannel(client, sw, cr); }
};

}  // namespace swtest
