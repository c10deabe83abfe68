// The "SIP-Net" thread in a running kernel: a session for an address without port is refused.
#include <gtest/gtest.h>

#include <atomic>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sip/db/SipDbTypes.h"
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

// The owner knows a port by the sender of its NETITF_PORT_READY, the port's object: the object
// answers the owner's session requests and readiness queries itself.
TEST_F(NetThread, ThePortsObjectAnswersSessionsAndReadinessQueries) {
  SipNetThreadInit init;
  SipNetPortSettings settings;
  settings.VirtAddr = 5;
  settings.UdpPort = settings.TcpPort = 0;  // no transport: the port rests in ERROR, not ready
  init.Ports = {settings};
  KerThreadDesc d;
  SipNetThreadRegister(&d, &init);
  KER_T_HANDLE net = KerThreadCreate(&d);
  ASSERT_GT(net, 0);
  ASSERT_TRUE(Eventually([&] { return SipNetThreadPort(net, 5) != nullptr; }));
  const KER_T_HANDLE object = SipNetThreadPort(net, 5)->Handle;
  Probe& owner = NewProbe();
  std::atomic<int32_t> vaddr{-1}, unready{0};
  owner.onMessage = [&](KerMess* m) {
    if (m->Group != KER_MESS_GROUP_SIP_STACK)
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF)
      if (auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR))) vaddr = *v;
    if (m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY) unready++;
    return 0;
  };
  ASSERT_GT(owner.Start("Owner"), 0);
  KerMess* req = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 128);
  int32_t address = 5;
  KerMessAddIe(&req, &address, IE_PS_VIRT_ADDR, 4);
  ASSERT_EQ(1, KerMessSendFrom(req, object, owner.handle));
  // A session without user or target is answered, not dropped.
  EXPECT_TRUE(Eventually([&] { return vaddr.load() == 5; }));
  KerMess* query =
      KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 16);
  KerMessAddIe(&query, &address, IE_PS_VIRT_ADDR, 4);
  ASSERT_EQ(1, KerMessSendFrom(query, object, owner.handle));
  EXPECT_TRUE(Eventually([&] { return unready.load() > 0; }));
  StopKernel();
}

// The server's thread (no init block) logs in at the SIP Stack DB service once its peers are ready,
// asks for the configuration of each SIP port assigned to it and opens the port from it.
TEST_F(NetThread, WithoutInitItsPortsComeFromTheDbService) {
  Probe& db = NewProbe();
  Probe& ps = NewProbe();
  Probe& rm = NewProbe();
  Probe& dns = NewProbe();
  std::atomic<int32_t> loginType{-1}, configFor{-1};
  db.onCreate = [] {
    KerServeTypeId(KER_THREAD_TYPE_DB, 1);
    KerSetReady(1);
  };
  db.onMessage = [&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    auto* v = static_cast<int32_t*>(KerMessFindIe(m, m->Id == KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN
                                                         ? int32_t(IE_SIP_STACK_MODULE_TYPE)
                                                         : int32_t(IE_PS_VIRT_ADDR)));
    if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN && v)
      loginType = *v;
    if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG && v)
      configFor = *v;
    return 0;
  };
  const std::pair<Probe*, uint32_t> peers[] = {
      {&ps, KER_THREAD_TYPE_SIP_PS}, {&rm, KER_THREAD_TYPE_RM}, {&dns, KER_THREAD_TYPE_DNS}};
  for (const auto& [probe, type] : peers)
    probe->onCreate = [t = type] {
      KerServeTypeId(t, 1);
      KerSetReady(1);
    };
  for (Probe* p : {&db, &ps, &rm, &dns}) ASSERT_GT(p->Start("Peer"), 0);
  KerThreadDesc d;
  SipNetThreadRegister(&d, nullptr);
  KER_T_HANDLE net = KerThreadCreate(&d);
  ASSERT_GT(net, 0);
  ASSERT_TRUE(Eventually([&] { return loginType.load() != -1; }));
  EXPECT_EQ(SIP_STACK_E_MODULE_TYPE_NETITF, loginType.load());

  auto assign = [&](int32_t vaddr, int32_t stack) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, 64);
    KerMessAddIe(&m, &vaddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&m, &stack, IE_PS_PORT_STACK_ID, 4);
    KerMessSendFrom(m, net, db.handle);
  };
  assign(6, 14);  // another stack's port: nothing asked
  assign(5, PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
  ASSERT_TRUE(Eventually([&] { return configFor.load() != -1; }));
  EXPECT_EQ(5, configFor.load());
  EXPECT_EQ(1u, db.Count(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG));

  // The configuration as the service sends it; no transport, so the port rests in ERROR.
  KerMess* cfg = KerMessNew(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, 512);
  int32_t vaddr = 5;
  KerMessAddIe(&cfg, &vaddr, IE_PS_VIRT_ADDR, 4);
  void* body = KerMessAddIe(&cfg, nullptr, IE_SIP_STACK_CFG, 0);
  SIP_STACK_S_CFG_COMMON common{SIP_STACK_E_SECURE_MODE_NONE};
  KerMessAddChildIe(&cfg, &body, &common, IE_SIP_STACK_CFG_COMMON, sizeof common);
  SIP_STACK_S_CFG_NETITF n{};
  n.UdpCloseDelay = -1;
  n.AuthRequired = 1;
  n.DigestSHA256 = 1;
  n.TransT1 = 250;
  n.RegistrarEnable = 1;
  n.RegistrarMaxExpiry = 600;
  KerMessAddChildIe(&cfg, &body, &n, IE_SIP_STACK_CFG_NETITF, sizeof n);
  NET_S_IP_ADDR lo{};
  ASSERT_EQ(1, NetAddrFromText(&lo, "127.0.0.1", -1));
  KerMessAddChildIe(&cfg, &body, &lo, IE_SIP_STACK_CFG_BIND_ADDR, sizeof lo);
  SipNetPortSettings s;
  ASSERT_EQ(1, SipNetSettingsFromConfig(KerMessFindIe(cfg, IE_SIP_STACK_CFG), 5, &s));
  EXPECT_EQ(0u, s.UdpPort);
  EXPECT_EQ(5000u, s.UdpCloseDelay);  // unset: the default
  EXPECT_TRUE(s.AuthRequired);
  EXPECT_TRUE(s.DigestSha256);
  EXPECT_EQ(250u, s.Times.T1);
  EXPECT_EQ(4000u, s.Times.T2);
  EXPECT_TRUE(s.RegistrarEnable);
  EXPECT_EQ(600u, s.RegistrarMaxExpiry);
  EXPECT_EQ(0, memcmp(&lo, &s.BindIp, sizeof lo));
  KerMessSendFrom(cfg, net, db.handle);
  ASSERT_TRUE(Eventually([&] { return SipNetThreadPort(net, 5) != nullptr; }));
  EXPECT_EQ(nullptr, SipNetThreadPort(net, 6));
  // The port reports its state to the service.
  EXPECT_TRUE(Eventually(
      [&] { return db.Count(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE) > 0; }));
  StopKernel();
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

// The STUN server of a configuration: host, port 3478 unless given, IPv6 in brackets; a text
// that names no host and port leaves the configuration unable to run.
TEST(PortSettings, TheStunServerReadsAsHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int32_t port;
  };
  for (const Case& c :
       {Case{"stun.example", true, "stun.example", 3478}, Case{"10.0.0.1:3479", true, "10.0.0.1", 3479},
        Case{"[2001:db8::1]:5000", true, "2001:db8::1", 5000},
        Case{"[2001:db8::1]", true, "2001:db8::1", 3478}, Case{"2001:db8::1", true, "2001:db8::1", 3478},
        Case{"stun.example:", false, "", 0}, Case{"stun.example:70000", false, "", 0},
        Case{":3478", false, "", 0}, Case{"[2001:db8::1", false, "", 0}}) {
    std::string host;
    int32_t port = 0;
    EXPECT_EQ(c.ok, SipNetStunServerSplit(c.text, &host, &port)) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
  SipNetPortSettings s;
  s.UdpPort = 5060;
  s.UdpPublicAddrMode = SIP_NET_PUBLIC_ADDR_STUN;
  s.StunServer = "stun.example:0";
  EXPECT_EQ(SIP_STACK_NETITF_E_ERROR_INVALID_CONFIG, SipNetPortSettingsCheck(&s));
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
