// Call control against the real routing and data modules: CP and CC on the telephony bench, the
// bench's DB double handing every CCR and CCD request to a "DBItf" thread on the test cluster that
// serves them with CCR and CCD, the rows written with SQL. Only charging's credit answer stays a
// stand-in. A test file that includes it defines DbItfTestExtraRegistrations once per program
// (CcRealDbTest.cpp does).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The cluster fixture and the kernel fixture each bring a waiting helper of the same name: the
// cluster's is renamed while its header is read.
#define Eventually PgEventually
#include "zrlib/call/ccd/tests/CcdPgFixture.h"
#undef Eventually

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace ccrealdb {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

class CcRealDbTest : public DbItfTest {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  std::unique_ptr<RawConn> db_;
  std::atomic<KER_T_HANDLE> itf_{0};
  // The real destination fork (the port stack then gets the legs' CP_SETUP_REQs) in place of the
  // bench's stand-in; set before SetUp.
  bool realFork_ = false;
  // Kernel services and an InitHook for the bench's kernel (a test that puts it on the message
  // bus); set before SetUp.
  const KerServices* services_ = nullptr;
  void (*initHook_)() = nullptr;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    o.realFork = realFork_;
    o.services = services_;
    o.initHook = initHook_;
    b = std::make_unique<CpBench>(o);
    b->aoc.onMessage = [](Double& d, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TID_CREATED_IND)
        d.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP)
                   .U32(CP_IE_TID, cpbench::SwitchModel::Word(m, CP_IE_TID))
                   .U32(AOC_IE_CALL_REF, 3),
               m->SrcHandle);
    };
    // The DB double passes routing and data requests on with CC as their sender, so the modules
    // answer CC themselves.
    b->db.onMessage = [this](Double& d, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_CREDIT_INFO_REQ) {
        d.SendRaw(CcStubAocCreditInfo(m), m->SrcHandle);
        return;
      }
      if ((m->Group == KER_MESS_GROUP_CCR || m->Group == KER_MESS_GROUP_CCD) && itf_.load())
        KerMessSendFrom(KerMessCopy(m), itf_.load(), m->SrcHandle);
    };
    ASSERT_TRUE(StartItf());
    ASSERT_TRUE(Run(CcdPgTablesMake));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    itf_.store(itfHandle_);
  }
  void TearDown() override {
    itf_.store(0);
    db_.reset();
    b.reset();  // the bench's kernel takes the DBItf thread with it
  }

  // The DBItf thread on the bench's kernel.
  bool StartItf() {
    DbItfInit in{};
    in.ModulesRegister = RegisterModules;
    in.ConnectorCount = 1;
    DbPgConfig config{};
    config.Addr = addr_.c_str();
    config.Port = atoi(port_.c_str());
    config.DbName = dbName_.c_str();
    config.Password = password_.c_str();
    config.User = user_.c_str();
    config.MaxCon = 10;
    config.ConTimeout = 5;
    DbPgRegister(&in.Connectors[0], &config);
    KerThreadDesc d;
    DbItfThreadDesc(&d);
    d.InitBlock = &in;
    d.InitLen = sizeof in;
    itfHandle_ = KerThreadCreate(&d);
    return itfHandle_ && Eventually([&] { return KerThreadIsReady(itfHandle_) != 0; }, 30000);
  }

  static std::string S(int v) { return std::to_string(v); }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  int Insert(const std::string& table, const std::string& columns, const std::string& values) {
    std::string id = db_->Value(
        ("insert into " + table + " (" + columns + ") values (" + values + ") returning id").c_str());
    EXPECT_FALSE(id.empty()) << table << " " << values << ": " << PQerrorMessage(db_->Pg);
    return atoi(id.c_str());
  }
  int Props(const std::string& columns, const std::string& values) {
    return Insert("cct_properties", columns, values);
  }
  // Settles the bench until cond holds: the modules answer from their own workers.
  bool Until(const std::function<bool()>& cond) {
    return Eventually([&] {
      b->Settle();
      return cond();
    });
  }
  // Logs the ports in through CP and CC, their rows written by CCD.
  void LoginPorts(const std::vector<int32_t>& ports) {
    for (int32_t port : ports) {
      size_t before = b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP);
      b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, uint32_t(port)));
      ASSERT_TRUE(
          Until([&] { return b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP) > before; }));
    }
  }
  std::vector<std::pair<int32_t, int32_t>> Requested() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* a = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      out.emplace_back(a->Dest.Type, a->Dest.Id);
    }
    return out;
  }
};

}  // namespace ccrealdb
