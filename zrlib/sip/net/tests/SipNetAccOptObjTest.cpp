// An account's OPTIONS keep-alive as scheduled object of a running kernel, on a port of the SIP-Net
// thread that refuses its sessions at once: the refusal reaches the object, whichever scheduler
// thread runs it, while its maker may still be on its way out of the call that made it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/sip/db/SipDbTypes.h"
#include "zrlib/sip/net/SipNetAccOptObj.h"
#include "zrlib/sip/net/SipNetKeepAlive.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

class AccOptObj : public KernelTest {
 protected:
  std::mutex mu_;
  std::map<int32_t, std::vector<int32_t>> reports_;  // account → the keep-alive statuses reported

  // The SIP Stack DB service stand-in: it records DB_ACCOUNT_OPT_STATE by account.
  KER_T_HANDLE StartDb() {
    Probe& db = NewProbe();
    db.onMessage = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
      if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_OPT_STATE)
        return 0;
      auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m, IE_SIP_STACK_USER_ID));
      auto* status = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS));
      std::lock_guard<std::mutex> g(mu_);
      if (user) reports_[user->Id].push_back(status ? *status : -1);
      return 0;
    };
    return db.Start("Db");
  }
  // Accounts from..to with at least `least` reports, each of them status.
  bool Reported(int32_t from, int32_t to, size_t least, int32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    for (int32_t id = from; id <= to; ++id) {
      auto it = reports_.find(id);
      if (it == reports_.end() || it->second.size() < least) return false;
      for (int32_t s : it->second)
        if (s != status) return false;
    }
    return true;
  }
};

// Without a proxy the port refuses each keep-alive's session (404) on the thread that makes the
// object: every one reports it and tries again 5 s later, and once closed they all end and let go
// of the port.
TEST_F(AccOptObj, KeepAlivesRefusedAtOnceReportItTryAgainAndEndWhenClosed) {
  const int before = SipNetNetPortLive();
  SipNetPortSettings s;
  s.VirtAddr = 5;
  s.UdpPort = s.TcpPort = 0;  // no transport: the port rests in ERROR
  s.SipDb = StartDb();
  ASSERT_GT(s.SipDb, 0);
  SipNetThreadInit init;
  init.Ports = {s};
  KerThreadDesc d;
  SipNetThreadRegister(&d, &init);
  KER_T_HANDLE net = KerThreadCreate(&d);
  ASSERT_GT(net, 0);
  ASSERT_TRUE(Eventually([&] { return SipNetThreadPort(net, 5) != nullptr; }));
  SipNetNetPort* port = SipNetThreadPort(net, 5);
  const int holders = port->Holders.load();

  constexpr int32_t kAccounts = 2000;
  std::vector<KER_T_HANDLE> objs;
  for (int32_t id = 1; id <= kAccounts; ++id) {
    objs.push_back(SipNetAccOptObjCreate(port, id, "trunk", -1, SipNetSrvAddr{},
                                         SIP_STACK_S_KEEP_ALIVE{kSipNetKeepAliveOption, 30}));
    ASSERT_NE(0, objs.back());
  }
  EXPECT_TRUE(Eventually([&] { return Reported(1, kAccounts, 1, SIP_E_MSG_STATUS_NOT_FOUND); }, 30000));
  EXPECT_TRUE(Eventually([&] { return Reported(1, kAccounts, 2, SIP_E_MSG_STATUS_NOT_FOUND); }, 30000));
  // One closed at once, before its first turn has run or right after it.
  KER_T_HANDLE early = SipNetAccOptObjCreate(port, kAccounts + 1, "trunk", -1, SipNetSrvAddr{},
                                             SIP_STACK_S_KEEP_ALIVE{kSipNetKeepAliveOption, 30});
  ASSERT_NE(0, early);
  SipNetAccOptObjClose(early);
  for (KER_T_HANDLE obj : objs) SipNetAccOptObjClose(obj);
  EXPECT_TRUE(Eventually([&] { return port->Holders.load() == holders; }, 30000)) << port->Holders.load();
  StopKernel();
  EXPECT_EQ(before, SipNetNetPortLive());
}

}  // namespace
