// The incoming call most CP tests start from: the port stack's setup on a port with its called and
// calling numbers, the call's own channel, and CC's setup information (destination handle
// 700 + cr), after which the call waits for its destinations.
//
//   uint32_t cr = cpbench::InCall(*b, 7, "201", "100", 42);
#pragma once

#include "zrlib/call/cp/tests/CpBench.h"

namespace cpbench {

// The new call's CR. user is the destination information's user; props and service, when given,
// go with the setup information and the setup.
inline uint32_t InCall(CpBench& b, int32_t port, const char* called, const char* calling, int32_t user,
                       const IE_S_CALL_LEG_PROPERTIES* props = nullptr, const CC_S_DEST* service = nullptr) {
  uint32_t cr = b.AllocCr();
  Msg setup = CpBench::Setup(cr, port);
  setup.Addr(CP_IE_CALLED_ADDRESS, called).Addr(CP_IE_CALLING_ADDRESS, calling);
  if (service) setup.Rec(CC_IE_SERVICE, *service);
  b.port.Send(std::move(setup));
  b.Settle();
  b.port.Send(
      Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND).U32(CP_IE_CR, cr).Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  IE_S_DEST_INFO d{};
  d.DstHnd = 700 + cr;
  d.User = user;
  Msg info(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND);
  info.Adr(cr).Rec(CC_IE_DEST_INFO, d);
  if (props) info.Rec(CP_IE_CALL_LEG_PROPERTIES, *props);
  b.cc.Send(std::move(info));
  b.Settle();
  return cr;
}

}  // namespace cpbench
