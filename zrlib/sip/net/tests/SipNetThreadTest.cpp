// The "SIP-Net" thread in a running kernel: a session for an address without port is refused.
#include <gtest/gtest.h>

#include <atomic>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

class NetThread : public KernelTest {};

TEST_F(NetThread, ASessionForAnUnknownAddressGets503WithItsSessionReference) {
  SipNetThreadInit init;
  KerThreadDesc d;
  SipNetThreadRegister(&d, &init);
  KER_T_HANDLE net = KerThreadCreate(&d);
  ASSERT_GT(net, 0);
  Probe& owner = NewProbe();
  std::atomic<int32_t> vaddr{-1}, status{-1}, ref{-1};
  owner.onMessage = [&](KerMess* m) {
    if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF)
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR))) vaddr = *v;
    if (auto* s = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS))) status = *s;
    // The children of the request's session reference come back as fields of the answer.
    if (auto* r = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_MODULE_TYPE))) ref = *r;
    return 0;
  };
  ASSERT_GT(owner.Start("Owner"), 0);
  KerMess* req = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 128);
  int32_t address = 77;
  KerMessAddIe(&req, &address, IE_PS_VIRT_ADDR, 4);
  void* sessionRef = KerMessAddIe(&req, nullptr, IE_SIP_STACK_SESSION_REF, 0);
  int32_t mine = 1234;
  KerMessAddChildIe(&req, &sessionRef, &mine, IE_SIP_STACK_MODULE_TYPE, 4);
  ASSERT_EQ(1, KerMessSendFrom(req, net, owner.handle));
  ASSERT_TRUE(Eventually([&] { return status.load() != -1; }));
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE, status.load());
  EXPECT_EQ(77, vaddr.load());
  EXPECT_EQ(1234, ref.load());
  StopKernel();
}

// A port is freed once the thread that has it stops (here one in ERROR: no transport, so no
// server or link holds it beyond its own object).
TEST_F(NetThread, ItsPortsAreFreedWhenItStops) {
  int before = SipNetNetPortLive();
  SipNetThreadInit init;
  SipNetPortSettings s;
  s.VirtAddr = 5;
  s.UdpPort = s.TcpPort = 0;
  init.Ports = {s};
  KerThreadDesc d;
  SipNetThreadRegister(&d, &init);
  KER_T_HANDLE net = KerThreadCreate(&d);
  ASSERT_GT(net, 0);
  ASSERT_TRUE(Eventually([&] { return SipNetThreadPort(net, 5) != nullptr; }));
  EXPECT_EQ(before + 1, SipNetNetPortLive());
  StopKernel();
  EXPECT_EQ(before, SipNetNetPortLive());
}

}  // namespace

namespace {

// What a configuration must hold to run, and what counts as a change of it (the bind address
// does not: the port keeps running on a list that only differs there).
TEST(PortSettings, TheCheckNamesTheErrorAndOnlyRunningFieldsCountAsChanges) {
  SipNetPortSettings s;
  s.UdpPort = 5060;
  EXPECT_EQ(0, SipNetPortSettingsCheck(&s));
  s.UdpPublicAddrMode = SIP_NET_PUBLIC_ADDR_STUN_V4_ONLY;
  EXPECT_EQ(SIP_STACK_NETITF_E_ERROR_STUN_ADDR_MISSING, SipNetPortSettingsCheck(&s));
  s.StunServer = "stun.example";
  EXPECT_EQ(0, SipNetPortSettingsCheck(&s));
  s.TlsPublicAddrMode = SIP_NET_PUBLIC_ADDR_STUN;
  EXPECT_EQ(SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG, SipNetPortSettingsCheck(&s));
  SipNetPortSettings none;
  none.UdpPort = none.TcpPort = none.TlsPort = 0;
  EXPECT_EQ(SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG, SipNetPortSettingsCheck(&none));

  SipNetPortSettings a, b;
  EXPECT_FALSE(SipNetPortSettingsChanged(a, b));
  NetAddrSetV4(&b.BindIp, 0x7f000002);
  EXPECT_FALSE(SipNetPortSettingsChanged(a, b));
  for (auto change :
       {+[](SipNetPortSettings* x) { x->UdpPort = 1; }, +[](SipNetPortSettings* x) { x->TlsPort = 1; },
        +[](SipNetPortSettings* x) { x->LocalDomain = "d"; },
        +[](SipNetPortSettings* x) { x->StunServer = "s"; },
        +[](SipNetPortSettings* x) { x->TlsPeerVerify = 2; }}) {
    SipNetPortSettings c;
    change(&c);
    EXPECT_TRUE(SipNetPortSettingsChanged(a, c));
  }
}

}  // namespace

namespace {

class ObjMon : public KernelTest {};

// A monitor reports its object once its period has passed: type, creation time and address (with
// the CR a connection's monitor was given), to the handle it names.
TEST_F(ObjMon, AMonitorReportsItsObjectWhenItsPeriodEnds) {
  EXPECT_EQ(900000u, SipObjMonPeriod(SIP_STACK_E_OBJECT_MON_TYPE_TRANS));
  EXPECT_EQ(7200000u, SipObjMonPeriod(SIP_STACK_E_OBJECT_MON_TYPE_DLG));
  EXPECT_EQ(7200000u, SipObjMonPeriod(SIP_STACK_E_OBJECT_MON_TYPE_PSCON));
  Probe& db = NewProbe();
  std::atomic<int> reports{0};
  std::atomic<int32_t> type{-1}, cr{0};
  std::atomic<uint32_t> trans{0}, dlg{0};
  std::atomic<uint64_t> created{0};
  db.onMessage = [&](KerMess* m) {
    if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE)
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_TYPE))) type = *v;
    if (auto* v = static_cast<uint64_t*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_CREATE_TIME))) created = *v;
    if (auto* a = static_cast<SIP_STACK_S_OBJ_MON_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_ADDR))) {
      trans = a->hTrans;
      dlg = a->hDlg;
      cr = a->CR;
    }
    reports++;
    return 0;
  };
  ASSERT_GT(db.Start("Db"), 0);
  SipObjMon mon;
  SipObjMonStart(&mon, SIP_STACK_E_OBJECT_MON_TYPE_PSCON, db.handle, SIP_STACK_S_OBJ_MON_ADDR{7, 9, -1}, 30);
  SipObjMonSetCr(&mon, 42);
  ASSERT_TRUE(Eventually([&] { return reports.load() == 1; }));
  EXPECT_EQ(SIP_STACK_E_OBJECT_MON_TYPE_PSCON, type.load());
  EXPECT_EQ(7u, trans.load());
  EXPECT_EQ(9u, dlg.load());
  EXPECT_EQ(42, cr.load());
  EXPECT_NE(0u, created.load());
  SipObjMonStop(&mon);
  SipObjMonStop(&mon);  // twice is fine
  StopKernel();
}

}  // namespace
