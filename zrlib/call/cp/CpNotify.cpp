// Notifications to a leg's port: the identification a leg learns late (connected address, name,
// presence, ring pattern) and the call-leg information a port keeps of its partner, which the
// setup, answer and transfer messages carry as well.
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"

namespace {

// The partner of a leg with exactly one join leg, when that leg's connection still exists.
CpCon* SinglePartner(CpCon* con) {
  CpJoinLeg* first = CpConFirstJoinLeg(con);
  if (!first || CpConNextJoinLeg(con, first)) return nullptr;
  return CpConFind(con->Ctx, first->Cr);
}

void CopyText(KerMess** slot, KerMess* from, int32_t id) {
  if (const char* t = CcIeText(KerMessFindIe(from, id))) KerMessAddStr(slot, id, t);
}

}  // namespace

void CpConAppendCallLegInfo(KerMess** slot, CpCon* con, int withOtherCalls) {
  CpCon* p = SinglePartner(con);
  if (!p) return;
  IE_S_CALL_LEG_INFO info;
  memset(&info, 0, sizeof info);
  info.Tid = con->Tid;
  info.Cr = con->Cr;
  info.OpCr = p->Cr;
  info.OpDtmfDisabled = (p->AddrFlags & CP_ADDR_DTMF_DISABLED) ? 1 : 0;
  if (withOtherCalls) {
    if (CpPort* port = CpPortFind(con->Ctx, p->Port)) {
      for (KerListNode* n = port->Cons.first; n && info.OpHoldedCount < CP_CALL_LEG_INFO_MAX_HOLDED;
           n = n->next) {
        auto* other = static_cast<CpCon*>(n->item);
        if (other == p || other->LogicalTerminal != p->LogicalTerminal) continue;
        info.OpHoldedCRs[info.OpHoldedCount++] = other->Cr;
      }
    }
  }
  // Only the references in use travel: a port reads OpHoldedCount entries.
  KerMessAddIe(slot, &info, CP_IE_CALL_LEG_INFO,
               uint32_t(CP_CALL_LEG_INFO_FIXED + sizeof(uint32_t) * uint32_t(info.OpHoldedCount)));
  if (p->SwitchFlags & CP_SW_OWN_CHANNEL_VALID)
    KerMessAddIe(slot, &p->OwnChannel, SW_IE_PEER_CHANNEL, sizeof p->OwnChannel);
}

void CpConNotify(CpCon* con, KerMess* m) {
  if (!con->PortThread) return;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_NOTIFY_REQ);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  if (m) {
    // The port shows the party it is now connected to: the port stack's calling address when the
    // notification carries one, else the connected address itself.
    CP_S_CALL_ADDRESS addr;
    if (CcMessReadCallAddress(m, CP_IE_PS_CALLING_ADDRESS, &addr) ||
        CcMessReadCallAddress(m, CP_IE_CONNECTED_ADDRESS, &addr))
      CcCallAddressAppend(&r, &addr, CP_IE_CONNECTED_ADDRESS);
    CopyText(&r, m, CP_IE_CALLING_NAME);
    CopyText(&r, m, CP_IE_PRESENCE);
    // A ring pattern goes to the port only when it changes what the port already plays.
    if (auto* rp = static_cast<const IE_S_RING_PATTERN*>(
            CcIeFindRecord(m, CP_CC_IE_RING_PATTERN, sizeof(IE_S_RING_PATTERN)))) {
      if (rp->Id != con->RingPatternId) {
        KerMessAddIe(&r, rp, CP_CC_IE_RING_PATTERN, sizeof *rp);
        con->RingPatternId = rp->Id;
      }
    }
  }
  CpConAppendCallLegInfo(&r, con, 0);
  CpSendToPort(con, r);
}
