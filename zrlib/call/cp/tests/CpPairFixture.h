// A call of two joined legs on the telephony bench: an incoming leg from port 7 and, made on the CP
// thread where the fork takes the first destination list (standing in for the fork), one outgoing
// leg on port 8. atFork shapes both legs as the answer or alerting handling would have left them;
// OnCp runs a step on the CP thread itself (through a second, leg-less call on port 9).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/call/cp/tests/CpInCall.h"

namespace cppair {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

inline uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}
inline int32_t CauseOf(KerMess* m) {
  auto* c = m ? static_cast<const IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE)) : nullptr;
  return c ? c->Value : -1;
}

class CpPairFixture : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  uint32_t in = CP_CR_NONE;
  uint32_t out = CP_CR_NONE;
  uint32_t host = CP_CR_NONE;
  int32_t outPort = 8;
  int countLegs = 0;  // the join legs count for admission
  std::function<void(CpCon* in, CpCon* leg)> atFork;

  void SetUp() override {
    b->onFork = [this](CpCon* c, KerMess*) {
      if (c->Cr == host) {
        if (auto f = std::exchange(onCp_, nullptr)) f(c->Ctx);
        return;
      }
      if (out != CP_CR_NONE) return;
      out = CpCrAlloc(c->Ctx);
      CpCon* leg = CpConGet(c->Ctx, out, nullptr);
      leg->Tid = c->Tid;
      leg->Port = outPort;
      leg->PortThread = b->port.handle;
      CpConLinkPort(leg);
      CpConJoinLegAdd(c, out, countLegs);
      CpConJoinLegAdd(leg, c->Cr, countLegs);
      CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_ALERTING);
      if (atFork) atFork(c, leg);
    };
  }

  // An incoming call up to the destination analysis, with its own channel known.
  uint32_t NewCall(int32_t port) { return cpbench::InCall(*b, port, "1", "100", -1); }
  void Destinations(uint32_t cr) {
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION));
    b->Settle();
  }
  // The call of the two legs.
  void Call() {
    in = NewCall(7);
    Destinations(in);
    ASSERT_NE(out, CP_CR_NONE);
  }
  // Runs fn on the CP thread, between two messages.
  void OnCp(std::function<void(CpCtx*)> fn) {
    if (host == CP_CR_NONE) host = NewCall(9);
    onCp_ = std::move(fn);
    Destinations(host);
    ASSERT_TRUE(!onCp_) << "the step did not run";
  }
  // A new bench for the next row of a table.
  void Renew() {
    b.reset();  // one kernel at a time
    b = std::make_unique<CpBench>();
    in = out = host = CP_CR_NONE;
    CpPairFixture::SetUp();
  }
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
  // The last message of that id the port stack got for cr, null when none.
  KerMess* ToPort(uint16_t id, uint32_t cr) {
    KerMess* last = nullptr;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
      if (Word(m, CP_IE_CR) == cr) last = m;
    return last;
  }
  size_t CountToPort(uint16_t id, uint32_t cr) {
    size_t n = 0;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
      if (Word(m, CP_IE_CR) == cr) n++;
    return n;
  }
  void PortSends(uint16_t id, uint32_t cr) {
    b->port.Send(Msg(KER_MESS_GROUP_CP, id).U32(CP_IE_CR, cr));
    b->Settle();
  }
  void LegSends(uint16_t id, uint32_t from, uint32_t to, int32_t cause = -1) {
    Msg m(KER_MESS_GROUP_CPI, id);
    m.Rec(CPI_IE_ADR, CPI_S_ADR{from, to});
    if (cause >= 0) m.Cause(cause);
    b->driver.Send(std::move(m));
    b->Settle();
  }
  // Every leg still there releases from its port; then the bench must be clean.
  void EndClean() {
    for (uint32_t cr : {in, out, host})
      if (cr != CP_CR_NONE && Con(cr)) PortSends(CP_RELEASE_IND, cr);
    b->ExpectClean();
  }

 private:
  std::function<void(CpCtx*)> onCp_;
};

}  // namespace cppair
