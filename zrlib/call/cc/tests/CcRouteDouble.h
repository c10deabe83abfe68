// The answers every call through the real CP and CC needs from the doubles, whatever a test's
// routing: the charging thread's call reference, the port login, the credit question and the
// routing module's acceptance of a call in from a port. A test's DB double hands its messages here
// first and scripts only its own routes.
//
//   b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
//   b->db.onMessage = [this](Double& d, KerMess* m) {
//     if (ccroute::AnswerLoginAndCredit(d, m)) return;
//     ...
//   };
#pragma once

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace ccroute {

// A new call gets callRef from the charging thread.
inline void AnswerTidCreated(cpbench::Double& d, KerMess* m, uint32_t callRef) {
  if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_TID_CREATED_IND)
    d.Send(cpbench::Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP)
               .U32(CP_IE_TID, cpbench::SwitchModel::Word(m, CP_IE_TID))
               .U32(AOC_IE_CALL_REF, callRef),
           m->SrcHandle);
}

// Confirms a port login for the port it names and answers a credit question from the stub; true
// when m was one of the two.
inline bool AnswerLoginAndCredit(cpbench::Double& d, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_CCD && m->Id == CCD_PORT_LOGIN_REQ) {
    d.Send(cpbench::Msg(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_CONF)
               .U32(IE_PS_VIRT_ADDR, cpbench::SwitchModel::Word(m, IE_PS_VIRT_ADDR)),
           m->SrcHandle);
    return true;
  }
  if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_CREDIT_INFO_REQ) {
    d.SendRaw(CcStubAocCreditInfo(m), m->SrcHandle);
    return true;
  }
  return false;
}

// Accepts the call in from the port adr names, with these call properties (propsLen bytes of them)
// and user as the origin's user.
inline void AcceptPortInCall(cpbench::Double& d, KerMess* m, const CCR_S_ADR& adr, const CC_S_PROP_CALL& props,
                             uint32_t propsLen = sizeof(CC_S_PROP_CALL), int32_t user = -1) {
  IE_S_DEST_INFO di{};
  di.User = user;
  di.Station = -1;
  di.Port = adr.Dest.Id;
  d.Send(cpbench::Msg(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_ACCEPT_CONF)
             .Rec(CCR_IE_ADR, adr)
             .Raw(CC_IE_PROPERTIES, &props, propsLen)
             .Rec(CC_IE_DEST_INFO, di),
         m->SrcHandle);
}

}  // namespace ccroute
