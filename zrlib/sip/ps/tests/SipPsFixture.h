// A running kernel with the SIP-Ps thread and doubles of the threads it looks for: the DB thread
// (26, answers the configuration and cause-map requests), RM (3), the switch (32, answers the
// channel options), CP (34, answers the port login), MS (39) and SIP-Net (48, answers the
// ready-state question with NETITF_PORT_READY). The CP double stands in for call processing's
// thread in these routing checks; each double records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/ps/SipPs.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace sipps {

using pstest::Double;
using pstest::Eventually;

constexpr PS_T_VIRT_ADDR kPort = 4242;

class SipPsKernelTest : public ::testing::Test {
 protected:
  Double db, rm, sw, cp, ms, net, peer;
  KER_T_HANDLE ps = 0;
  bool kernel = false;
  std::string common = "common-1";  // the port configuration's common part
  std::string netitfPart = "netitf-1";
  bool withCommon = true;
  std::atomic<bool> netAnswers{true};  // SIP-Net reports the port ready when asked
  size_t barriers = 0;
  // The port's disconnect time for the thread SetUp starts (0: the thread's own).
  static inline uint32_t disconnectMs = 0;
  // How long a connection lives before its object monitor reports it (0: the thread's 2 hours).
  static inline uint32_t objMonMs = 0;

  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 2;
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernel = true;
    db.typeId = SIP_PS_TYPE_DB;
    rm.typeId = SIP_PS_TYPE_RM;
    sw.typeId = SIP_PS_TYPE_SW;
    cp.typeId = SIP_PS_TYPE_CP;
    ms.typeId = SIP_PS_TYPE_MS;
    net.typeId = SIP_PS_TYPE_NETITF;
    db.answer = [this](KerMess* m) { DbAnswer(m); };
    sw.answer = [](KerMess* m) {
      if (m->Group != KER_MESS_GROUP_SW) return;
      if (m->Id == SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_CONF, 64);
        KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
        KerMessAddIe(&r, nullptr, SIP_PS_SDP_IE_SESSION, 0);
        KerMessSend(r, m->SrcHandle);
      } else if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ || m->Id == KER_MESS_ENUM_SW_FREE_CHANNEL_REQ) {
        // Every call gets channel {7, 8}; a free is confirmed.
        KerMess* r = KerMessNew(KER_MESS_GROUP_SW, uint16_t(m->Id + 1), 64);
        KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
        SW_S_CHANNEL ch{7, 8};
        if (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ) KerMessAddIe(&r, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
        KerMessSend(r, m->SrcHandle);
      }
    };
    cp.answer = [](KerMess* m) {
      if (m->Id != KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND) return;
      KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      KerMessSend(r, m->SrcHandle);
    };
    net.answer = [this](KerMess* m) {
      if (netAnswers && m->Group == KER_MESS_GROUP_SIP_STACK &&
          m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE)
        ToPs(net, KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY);
    };
    for (Double* d : {&db, &rm, &sw, &cp, &ms, &net, &peer}) ASSERT_GT(d->Start("SipPsDouble"), 0);
    KerThreadDesc desc;
    SipPsThreadRegister(&desc);
    if (disconnectMs || objMonMs)
      desc.Create = [](void* context, void* init) {
        SipPsThreadCreate(context, init);
        auto* t = static_cast<SipPsStack*>(context);
        if (disconnectMs) t->Ps.DisconnectTime = disconnectMs;
        t->ObjMonPeriodMs = objMonMs;
      };
    ps = KerThreadCreate(&desc);
    ASSERT_GT(ps, 0);
    // The thread logs in to the DB service once it has found all six peers.
    ASSERT_TRUE(db.WaitCount(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN, 1));
  }
  void TearDown() override {
    disconnectMs = 0;
    objMonMs = 0;
    if (!kernel) return;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }

  void DbAnswer(KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG) {
      SendConfig();
    } else if (m->Group == KER_MESS_GROUP_APIPSCOMMON &&
               m->Id == KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 64);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      PS_S_COMMON_CAUSE_MAP maps{PS_CAUSE_MAP_NONE, PS_CAUSE_MAP_NONE};
      KerMessAddIe(&r, &maps, IE_PS_COMMON_CAUSE_MAP, sizeof maps);
      KerMessSend(r, m->SrcHandle);
    }
  }
  // DB_STACK_CONFIG_IND from the DB double with the current parts.
  void SendConfig() {
    PS_T_VIRT_ADDR a = kPort;
    KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, &a, 256);
    void* cfg = KerMessAddIe(&m, nullptr, IE_SIP_STACK_CFG, 0);
    if (withCommon)
      KerMessAddChildIe(&m, &cfg, common.data(), IE_SIP_STACK_CFG_COMMON, uint32_t(common.size()));
    KerMessAddChildIe(&m, &cfg, netitfPart.data(), IE_SIP_STACK_CFG_NETITF, uint32_t(netitfPart.size()));
    KerMessSendFrom(m, ps, db.handle);
  }
  // A message to SIP-Ps from a double, with the port's address first.
  void ToPs(Double& from, uint16_t group, uint16_t id, std::function<void(KerMess**)> add = nullptr) {
    KerMess* m = KerMessNew(group, id, 256);
    PS_T_VIRT_ADDR a = kPort;
    KerMessAddIe(&m, &a, IE_PS_VIRT_ADDR, 4);
    if (add) add(&m);
    KerMessSendFrom(m, ps, from.handle);
  }
  void Assign(int32_t stackId) {
    ToPs(db, KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND,
         [&](KerMess** m) { KerMessAddIe(m, &stackId, IE_PS_PORT_STACK_ID, 4); });
  }
  // Waits until SIP-Ps has handled everything sent to it before: a late SESSION_CREATE_CONF is
  // answered with SESSION_DESTROY_REQ, in order behind the rest.
  void Sync() {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 16);
    SIP_STACK_S_SESSION_ID id{0xBA77};
    KerMessAddIe(&m, &id, IE_SIP_STACK_SESSION_ID, sizeof id);
    size_t before = 0;
    for (KerMess* d : rm.Of(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ)) {
      auto* s = static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(d, IE_SIP_STACK_SESSION_ID));
      if (s && s->Id == 0xBA77) ++before;
    }
    KerMessSendFrom(m, ps, rm.handle);
    ASSERT_TRUE(
        rm.WaitCount(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, before + 1));
  }
  size_t Count(Double& d, uint16_t group, uint16_t id) {
    Sync();
    return d.Count(group, id);
  }
  // Assignment, SIP-Net's READY, configuration, start and CP login.
  void BringUp() {
    Assign(PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 1));
    ASSERT_TRUE(net.WaitCount(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_PS_PORT_READY, 1));
  }
  std::vector<int32_t> DbStates() {
    Sync();
    std::vector<int32_t> out;
    for (KerMess* m : db.Of(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ))
      out.push_back(static_cast<PS_S_PORT_DB_STATE*>(KerMessFindIe(m, IE_PS_PORT_DB_STATE))->State);
    return out;
  }
};

}  // namespace sipps
