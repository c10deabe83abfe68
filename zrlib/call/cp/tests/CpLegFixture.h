// Calls with the real destination fork on the telephony bench: ports 7 (the caller) to 10 logged in
// on the bench's port stack, an incoming call taken to the destination analysis, and destination
// lists built field by field.
//
//   uint32_t in = NewCall();
//   Offer(in, {To(8, 501), To(9, 502).U32(CC_IE_AUDIO_PROFILE, 30)});
//   auto setups = SetupsTo(8);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/call/cp/tests/CpBench.h"
#include "zrlib/call/cp/tests/CpInCall.h"

namespace cpbench {

// One CP_IE_DESTINATION: its nested fields in order.
class Dest {
 public:
  Dest& Raw(int32_t id, const void* data, uint32_t len) {
    std::string bytes(static_cast<const char*>(data ? data : ""), data ? len : 0);
    children_.push_back([id, bytes](KerMess** m, void** c) {
      KerMessAddChildIe(m, c, bytes.data(), id, uint32_t(bytes.size()));
    });
    return *this;
  }
  template <class T>
  Dest& Rec(int32_t id, const T& value) {
    return Raw(id, &value, sizeof value);
  }
  Dest& U32(int32_t id, uint32_t v) { return Rec(id, v); }
  Dest& Flag(int32_t id) { return Raw(id, nullptr, 0); }
  Dest& Addr(int32_t id, const char* info, int32_t scheme = CP_E_SCHEME_PHONE_NUMBER) {
    CP_S_CALL_ADDRESS a{};
    a.Attr.Scheme = scheme;
    snprintf(a.Info, sizeof a.Info, "%s", info);
    children_.push_back(
        [id, a](KerMess** m, void** c) { CcCallAddressAppendNested(m, c, &a, uint16_t(id)); });
    return *this;
  }
  Dest& Cause(int32_t value) {
    IE_S_CAUSE c{};
    c.Value = value;
    return Rec(CC_IE_DEST_CAUSE, c);
  }
  Dest& Forwarding(int32_t types, int32_t fnrMs = 0) {
    return Rec(CP_IE_FORWARDING_INFO, IE_S_FORWARDING_INFO{types, fnrMs});
  }
  void AppendTo(KerMess** m) const {
    void* c = KerMessAddIe(m, nullptr, CP_IE_DESTINATION, 0);
    for (auto& f : children_) f(m, &c);
  }

 private:
  std::vector<std::function<void(KerMess**, void**)>> children_;
};

inline Dest To(int32_t port, uint32_t handle) {
  Dest d;
  d.U32(IE_PS_VIRT_ADDR, uint32_t(port)).U32(CP_IE_DESTINATION_HANDLE, handle);
  return d;
}

inline std::string AddressOf(KerMess* m, int32_t ie) {
  CP_S_CALL_ADDRESS a;
  return CcMessReadCallAddress(m, ie, &a) ? std::string(a.Info) : std::string("<none>");
}

inline int32_t CauseOf(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : -1;
}

class CpLegTest : public ::testing::Test {
 protected:
  static BenchOptions RealFork() {
    BenchOptions o;
    o.realFork = true;
    return o;
  }
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>(RealFork());

  void SetUp() override {
    for (int32_t p : {7, 8, 9, 10}) b->LoginPort(p);
    b->port.Clear();
    b->cc.Clear();
  }
  static uint32_t Word(KerMess* m, int32_t ie) { return SwitchModel::Word(m, ie); }
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
  // Gone, or done and only waiting for the switch to let go of its reference.
  bool Ended(uint32_t cr) { return !Con(cr) || Con(cr)->State == CP_E_CON_STATE_NULL; }
  int32_t StateOf(uint32_t cr) {
    CpCon* c = Con(cr);
    return c ? c->State : -1;
  }

  // An incoming call on port 7 with its own channel, taken to the destination analysis.
  uint32_t NewCall(const char* called = "201", const IE_S_CALL_LEG_PROPERTIES* props = nullptr,
                   const CC_S_DEST* service = nullptr) {
    return InCall(*b, 7, called, "100", 42, props, service);
  }
  // CC_DESTINATION_IND for the call; top adds top-level fields after the destinations.
  void Offer(uint32_t cr, const std::vector<Dest>& dests, const std::function<void(KerMess**)>& top = {}) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 512);
    CC_S_ADR adr{cr, cr};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
    for (const Dest& d : dests) d.AppendTo(&m);
    if (top) top(&m);
    b->cc.SendRaw(m);
    b->Settle();
  }
  // The CP_SETUP_REQs the port stack received, for one destination port (-1: all).
  std::vector<KerMess*> SetupsTo(int32_t port = -1) {
    std::vector<KerMess*> out;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ))
      if (port == -1 || int32_t(Word(m, IE_PS_VIRT_ADDR)) == port) out.push_back(m);
    return out;
  }
  size_t ToPort(uint16_t id, uint32_t cr) {
    size_t n = 0;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
      if (Word(m, CP_IE_CR) == cr) n++;
    return n;
  }
  KerMess* LastToPort(uint16_t id, uint32_t cr) {
    KerMess* last = nullptr;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
      if (Word(m, CP_IE_CR) == cr) last = m;
    return last;
  }
  void FromPort(uint16_t id, uint32_t cr) {
    b->port.Send(Msg(KER_MESS_GROUP_CP, id).U32(CP_IE_CR, cr));
    b->Settle();
  }
  // Every port asked to disconnect releases its leg (a few rounds: a release may ask the next).
  void ReleaseDisconnected() {
    for (int round = 0; round < 4; round++) {
      std::vector<uint32_t> crs;
      for (KerListNode* n = b->ctx->ConList.first; n; n = n->next) {
        auto* c = static_cast<CpCon*>(n->item);
        if (c->State == CP_E_CON_STATE_DISCONNECT_REQ) crs.push_back(c->Cr);
      }
      if (crs.empty()) return;
      for (uint32_t cr : crs) FromPort(CP_RELEASE_IND, cr);
    }
  }
  // The caller hangs up; every leg clears and the bench must end clean.
  void HangUp(uint32_t in) {
    if (Con(in) && Con(in)->State != CP_E_CON_STATE_DISCONNECT_REQ) {
      b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, in));
      b->Settle();
    }
    ReleaseDisconnected();
    b->ExpectClean();
  }
};

}  // namespace cpbench
