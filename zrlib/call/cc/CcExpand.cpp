// The destination expansion: a node per destination with the route request its type needs, the
// call information those requests carry, the frames that count outstanding answers, and the routing
// result of a call (deliver, wait for digits, or give up).
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Destination types of number lists that only refuse (the type list of the telephony tables has no
// names for them).
constexpr int32_t kDestWhite = 28, kDestBlack = 29;

void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}
// The field has no data, so its presence is the value; a reader tests it with KerMessFindIe, as
// CcDestCreate does for CC_IE_NO_VOICE_MAIL.
void AddFlag(KerMess** slot, int32_t ie) {
  KerMessAddIe(slot, nullptr, ie, 0);
}

bool IsMsgCall(const CcTcon* t) {
  return (t->MsgCall & 1) != 0;
}

// The node is only moved to another list and stays alive until CcTconRouteResult prunes DeadEnds.
// Callers may therefore go on using it, and CcDestCreate still returns it.
void DeadEnd(CcTcon* t, CcDest* n) {
  KerListRemove(&n->ListLink);
  KerListPushBack(&t->DeadEnds, &n->ListLink);
}
// Marks this frame only. CcFrameProgress passes the result to the frames above once nothing is
// outstanding here.
void Found(CcTcon* t, CcExpandFrame* f, CcDest* n) {
  f->Result = CC_FRAME_FOUND;
  KerListRemove(&n->ListLink);
  KerListPushBack(&t->FoundList, &n->ListLink);
}
// Overwrites both type and id, so a caller that needs the old type has to put it back afterwards.
// The cause set here is the one CcTconReject sends, unless a later step replaces it.
void Disable(CcTcon* t, CcDest* n) {
  n->Dest = CC_S_DEST{CC_E_DEST_TYPE_DISABLED, 0};
  t->ClearCause = IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_DESTINATION_DISABLED, {}};
  DeadEnd(t, n);
}

// Gives a frame's first node what StateToFrame took from the node the frame was opened below, so
// these settings survive the step across an ADDRESS destination.
int32_t FrameToState(uint32_t flags) {
  int32_t s = 0;
  if (flags & CC_FRAME_F_NO_VOICE_MAIL) s |= CC_DEST_STATE_NO_VOICE_MAIL;
  if (flags & CC_FRAME_F_USER_CONTEXT) s |= CC_DEST_STATE_USER_CONTEXT;
  // The mode is moved as a number, not tested bit by bit: mode 2 is 0x8 in the frame flags and
  // becomes 0x4 in the state flags.
  s |= int32_t((flags & CC_FRAME_F_QUEUE_MODE) >> 1);  // bits 2-3 to bits 1-2
  if (flags & CC_FRAME_F_QUEUE_FIRST) s |= CC_DEST_STATE_QUEUE_FIRST;
  return s;
}
uint32_t StateToFrame(const CcDest* n) {
  uint32_t f = 0;
  if (n->StateFlags & CC_DEST_STATE_NO_VOICE_MAIL) f |= CC_FRAME_F_NO_VOICE_MAIL;
  if (n->StateFlags & CC_DEST_STATE_USER_CONTEXT) f |= CC_FRAME_F_USER_CONTEXT;
  f |= uint32_t(n->StateFlags & CC_DEST_STATE_QUEUE_MODE) << 1;
  if (n->StateFlags & CC_DEST_STATE_QUEUE_FIRST) f |= CC_FRAME_F_QUEUE_FIRST;
  // This one lives in Flags2, not StateFlags, so FrameToState cannot return it; CcDestCreate
  // copies it to the first node separately.
  if (n->Flags2 & CC_DEST2_EXT_INFO) f |= CC_FRAME_F_EXT_INFO;
  return f;
}

// The node above n: its parent, or for a frame's first node the node the frame was opened below.
CcDest* Above(const CcDest* n) {
  if (n->Parent) return n->Parent;
  // Null ends a climb: the node is the first of a frame that has no node above it.
  return n->Frame ? n->Frame->ParentNode : nullptr;
}

// A field of the node's route answer.
void* StoredIe(const CcDest* n, int32_t ie) {
  return n->StoredMess ? KerMessFindIe(n->StoredMess, ie) : nullptr;
}

// Where an ORIGIN destination is itself the found destination.
bool OriginHere(const CcTcon* t, const CcDest* n) {
  // For a voice call only a PORT qualifies. For a message call a USER or STATION does too, being
  // class 2 in CcDestMsgClass.
  return n->Dest.Type == CC_E_DEST_TYPE_PORT || (IsMsgCall(t) && CcDestMsgClass(n->Dest.Type) == 2);
}

void AddAddress(KerMess** slot, const CP_S_CALL_ADDRESS* a, int32_t ie) {
  CcCallAddressAppend(slot, a, uint16_t(ie));
}

// ORIGIN at n: n is found and its credit is asked; the answer continues the frame.
void AskOriginCredit(CcTcon* t, CcDest* n, CcExpandFrame* f) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ, 256);
  uint32_t ref[4] = {t->Tid, uint32_t(n->Handle), uint32_t(n->Dest.Type), uint32_t(n->Dest.Id)};
  KerMessAddIe(&r, ref, IE_REFERENCE, sizeof ref);
  AddU32(&r, CP_IE_TID, t->Tid);
  int32_t station = CcReqAddCallInfo(&r, f, n, CC_INFO_CALLED | CC_INFO_IS_MSG | CC_INFO_STATION | CC_INFO_CREDIT_SRC);
  // The id goes into the slot of the node's own type and the others stay -1, except that the
  // station falls back to the one found above. PORT 7 below STATION 12 gives station 12, user -1,
  // port 7.
  IE_S_AOC_CREDIT_DST dst{1, n->Dest.Type == CC_E_DEST_TYPE_STATION ? n->Dest.Id : station,
                          n->Dest.Type == CC_E_DEST_TYPE_USER ? n->Dest.Id : -1,
                          n->Dest.Type == CC_E_DEST_TYPE_PORT ? n->Dest.Id : -1};
  KerMessAddIe(&r, &dst, AOC_IE_CREDIT_DST, sizeof dst);
  // The send raises Outstanding, so the frame, though marked found on the next line, does not
  // finish before the credit answer has been counted.
  CcFrameSend(f, r);
  Found(t, f, n);
  // Set only after the request is built: CcReqAddCallInfo ends its station search at a PORT with
  // this flag, so setting it earlier would cost this request its station.
  n->Flags2 |= CC_DEST2_CREDIT_ASKED;
  if (n->DestInfo) const_cast<IE_S_DEST_INFO*>(n->DestInfo)->DstHnd = uint32_t(n->Handle);
}

// A copy of the held check-in request's hold information.
void AddHoldInfo(KerMess** slot, const CcTcon* t) {
  if (t->CheckInReq) KerMessAddIeCopy(slot, KerMessFindIe(t->CheckInReq, CC_IE_HOLD_ADDRESS_INFO));
}

// The types whose route request goes to CC_PORT_SS; SendTypeRequest refuses them when the call has
// NoServiceCall set.
bool IsServiceType(int32_t type) {
  switch (type) {
    case CC_E_DEST_TYPE_SERVICE:
    case CC_E_DEST_TYPE_DISA:
    case CC_E_DEST_TYPE_BIO:
    case CC_E_DEST_TYPE_MODEM:
    case CC_E_DEST_TYPE_AUX:
    case CC_E_DEST_TYPE_OBJCALLBACK:
    case CC_E_DEST_TYPE_STATUS_CONTROL:
    case CC_E_DEST_TYPE_CONTACT_CENTER:
    case CC_E_DEST_TYPE_HTTPSMS_CALLBACK:
      return true;
    default:
      return false;
  }
}

// The ADDRESS destination: a frame of its own below the node's parent, expanding PAR.Dest.
void OpenAddressFrame(CcCtx* ctx, CcTcon* t, CcDest* parent, CcDest* node, CcExpandFrame* f, KerMess* answer) {
  (void)node;
  if (!answer) {
    f->Result = CC_FRAME_NONE;
    DeadEnd(t, node);
    return;
  }
  void* parIe = KerMessFindIe(answer, CC_IE_DESTINATION_ADDRESS_PAR);
  // The field has to hold at least the fixed part that is copied below. Without a parent there is
  // no node to hang the new frame on.
  if (!parIe || KerIeHeader(parIe)->Len < int32_t(sizeof(IE_S_DESTINATION_ADDRESS_PAR)) || !parent) {
    DeadEnd(t, node);
    return;
  }
  IE_S_DESTINATION_ADDRESS_PAR par;
  memcpy(&par, parIe, sizeof par);
  CcExpandFrame* x = CcExpandFrameCreate(t);
  // The links serve different walks: Above() leaves the new frame through ParentNode, while
  // CcFrameProgress reports upward through ParentFrame. The ADDRESS node itself is not on either
  // path.
  parent->SubFrame = x;
  x->ParentFrame = f;
  x->ParentNode = parent;
  x->Flags = StateToFrame(parent);
  // The first node of the new frame gets this depth plus one, so nesting keeps adding up across
  // ADDRESS destinations instead of starting again at zero.
  x->Depth = parent->Depth;
  CcHeldAddressCopy(&x->CallingAddress, &f->CallingAddress);
  CcHeldAddressCopy(&x->CalledAddress, &f->CalledAddress);
  // The nearest node with a calling address of its own overrides the frame's. The walk stops at
  // the frame's edge because addresses from further out were already folded into f when it was
  // opened.
  for (CcDest* m = parent; m && m->Frame == f; m = m->Parent) {
    if (m->CallingIe) {
      CcHeldAddressReadIe(m->CallingIe, &x->CallingAddress);
      break;
    }
  }
  bool called = false;
  if (par.UseAddress) {
    // The address field follows the fixed part of the PAR.
    uint32_t len = uint32_t(KerIeHeader(parIe)->Len);
    const uint8_t* at = static_cast<const uint8_t*>(parIe) + sizeof par;
    uint32_t rest = len - uint32_t(sizeof par);
    // The digits need a terminating zero inside the field, or the copy would read past its end.
    // Four bytes holding "123" and a zero pass; four bytes "1234" do not, and the called address
    // is then taken from the nodes below.
    if (rest > sizeof(CP_CALL_ADDRESS_ATTR) && memchr(at + sizeof(CP_CALL_ADDRESS_ATTR), 0, rest - sizeof(CP_CALL_ADDRESS_ATTR))) {
      CP_S_CALL_ADDRESS a{};
      memcpy(&a.Attr, at, sizeof(CP_CALL_ADDRESS_ATTR));
      snprintf(a.Info, sizeof a.Info, "%s", reinterpret_cast<const char*>(at + sizeof(CP_CALL_ADDRESS_ATTR)));
      CcHeldAddressSet(&x->CalledAddress, &a);
      called = true;
    }
  }
  // Used when the PAR brought no usable address. If no node in this frame has one either, the copy
  // of f's called address made above stays.
  for (CcDest* m = parent; !called && m && m->Frame == f; m = m->Parent) {
    if (m->CalledIe) {
      CcHeldAddressReadIe(m->CalledIe, &x->CalledAddress);
      called = true;
    }
  }
  x->DestSpec = par.Dest;
  // The new frame counts as one awaited answer of f. This has to come before the start, since the
  // new frame may end at once and CcFrameProgress then takes one off f's count.
  f->Outstanding++;
  CcFrameStart(ctx, x);
}

// A case that breaks leaves its request in r for the common send at the end, which counts one
// answer. A case that returns has done whatever counting it needs itself. Changes to n->Dest have
// to precede CcRouteReqNew, which copies it into the request.
void SendTypeRequest(CcCtx* ctx, CcTcon* t, CcDest* parent, CcDest* n, CcExpandFrame* f, KerMess* answer,
                     bool originSubst) {
  int32_t type = n->Dest.Type;
  KerMess* r = nullptr;
  auto plain = [&] { r = CcRouteReqNew(t, n); };
  switch (type) {
    case CC_E_DEST_TYPE_DEFAULT: {
      // The next default of the nearest SET above that has one not yet used.
      for (CcDest* m = parent ? parent : f->ParentNode; m; m = Above(m)) {
        if (m->Dest.Type != CC_E_DEST_TYPE_SET || m->SetIndex < 0) continue;
        auto* next = static_cast<const int32_t*>(StoredIe(m, CC_IE_NEXT_DEFAULT));
        // -1 means this SET has no further default, so the climb goes on to the next SET above.
        if (!next || *next == -1) continue;
        // The node takes over the SET's destination and index and asks for the given default. A
        // DEFAULT further below meets this node first and can go on from the next default in its
        // answer.
        n->Dest = m->Dest;
        n->SetIndex = m->SetIndex;
        r = CcRouteReqNew(t, n);
        KerMessAddIeCopy(&r, next);
        CcFrameSend(f, r);
        return;
      }
      DeadEnd(t, n);
      return;
    }
    case CC_E_DEST_TYPE_DISABLED:
    case kDestWhite:
    case kDestBlack:
      Disable(t, n);
      // Disable has written DISABLED over the type; the real one is put back, while the id stays
      // 0.
      n->Dest.Type = type;
      return;
    case CC_E_DEST_TYPE_AUTOCLIP:
      plain();
      CcReqAddCallInfo(&r, f, n, CC_INFO_CALLING | CC_INFO_PORT | CC_INFO_IS_MSG);
      break;
    case CC_E_DEST_TYPE_USER:
    case CC_E_DEST_TYPE_STATION: {
      int32_t station = -1;
      bool parentUser = parent && parent->Dest.Type == CC_E_DEST_TYPE_USER &&
                        (parent->StateFlags & CC_DEST_STATE_USER_CONTEXT);
      // In a voice call a STATION is asked for as an unknown user plus a station field: STATION 12
      // becomes USER -1 with CC_IE_STATION_ID 12. Directly below a user it stays a STATION and so
      // passes the nesting check that follows.
      if (type == CC_E_DEST_TYPE_STATION && !IsMsgCall(t) && !parentUser) {
        station = n->Dest.Id;
        n->Dest = CC_S_DEST{CC_E_DEST_TYPE_USER, -1};
      }
      // The context flag seen here was inherited from above, as the node's own is set only at the
      // end of this case.
      if (n->Dest.Type == CC_E_DEST_TYPE_USER && (n->StateFlags & CC_DEST_STATE_USER_CONTEXT)) {
        // No user within a user's own expansion.
        n->Dest = CC_S_DEST{CC_E_DEST_TYPE_DISABLED, 0};
        CcErrorPars(ctx, CC_E_ERROR_TWO_STATIONS, int32_t(t->Tid), n->Handle, 0);
        DeadEnd(t, n);
        return;
      }
      plain();
      if (t->RouteFlags & CC_ROUTE_DISABLE_FORWARDING) AddFlag(&r, CC_IE_DISABLE_FORWARDING);
      if (station != -1) AddU32(&r, CC_IE_STATION_ID, uint32_t(station));
      if (IsMsgCall(t)) {
        AddFlag(&r, CC_IE_IS_MSG);
        if (originSubst) AddFlag(&r, CC_IE_NO_IN_ROUTER);
      }
      if (n->Dest.Type == CC_E_DEST_TYPE_USER) {
        if (n->StateFlags & CC_DEST_STATE_NO_VOICE_MAIL) AddFlag(&r, CC_IE_NO_VOICE_MAIL);
        if (t->WantPresence) AddFlag(&r, CC_IE_WANT_PRESENCE);
        AddHoldInfo(&r, t);
        if (t->RouteProps.Flags.INCOMING_HOLD_CLIP == 2) AddFlag(&r, CC_IE_HOLD_CLIP_ENABLED);
      }
      // The transfer request supplies the calling address and destination info itself, so the mask
      // in this branch leaves both out; otherwise the request would carry them twice.
      if (t->CtReq) {
        KerMessAddIeCopy(&r, KerMessFindIe(t->CtReq, CP_IE_CALLING_ADDRESS));
        AddFlag(&r, CC_IE_CT_RETURN);
        if (void* di = KerMessFindIe(t->CtReq, CC_IE_DEST_INFO))
          KerMessAddIe(&r, di, CC_IE_OP_DEST_INFO, uint32_t(KerIeHeader(di)->Len));
        CcReqAddCallInfo(&r, f, n, CC_INFO_IS_MSG | CC_INFO_CALL_TYPE);
      } else {
        CcReqAddCallInfo(&r, f, n,
                         CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_IS_MSG | CC_INFO_CALL_TYPE | CC_INFO_OP_DEST_INFO |
                             CC_INFO_DISPLAY_CLIP);
      }
      // Nodes created below inherit this in CcDestCreate, and frames opened below get it through
      // StateToFrame. That is how a second user further down is recognised.
      n->StateFlags |= CC_DEST_STATE_USER_CONTEXT;
      break;
    }
    case CC_E_DEST_TYPE_PORT: {
      if (!t->RootFrame) {
        DeadEnd(t, n);
        return;
      }
      plain();
      if (originSubst) AddFlag(&r, CC_IE_NO_IN_ROUTER);
      // CC_INFO_STATION adds no field by itself. It only makes the climb return the station, which
      // is added separately below when it is not -1.
      int32_t station = CcReqAddCallInfo(&r, f, n,
                                         CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_IS_MSG | CC_INFO_STATION |
                                             CC_INFO_OP_DEST_INFO | CC_INFO_FORWARDED_USER | CC_INFO_DISPLAY_CLIP);
      if (!(n->StateFlags & CC_DEST_STATE_USER_CONTEXT) && t->RouteProps.Flags.INCOMING_HOLD_CLIP == 2) AddHoldInfo(&r, t);
      if (t->MsgReq) KerMessAddIeCopy(&r, KerMessFindIe(t->MsgReq, CC_IE_AC_INFO));
      if (t->RouteProps.Flags.IDENTIFY != 2) AddFlag(&r, CC_IE_DISABLE_IDENTIFY);
      if (station != -1) AddU32(&r, CC_IE_STATION_ID, uint32_t(station));
      break;
    }
    case CC_E_DEST_TYPE_RING_GROUP:
    case CC_E_DEST_TYPE_RING_TAB:
    case CC_E_DEST_TYPE_VOICEMAIL:
      plain();
      if (IsMsgCall(t)) AddFlag(&r, CC_IE_IS_MSG);
      break;
    case CC_E_DEST_TYPE_BUNDLE:
      plain();
      CcReqAddCallInfo(&r, f, n, CC_INFO_CALLED | CC_INFO_IS_MSG | CC_INFO_CREDIT_SRC);
      break;
    case CC_E_DEST_TYPE_ROUTER:
    case CC_E_DEST_TYPE_COMPLEX_ROUTER:
    case CC_E_DEST_TYPE_EMERGENCY: {
      plain();
      uint32_t mask = type == CC_E_DEST_TYPE_ROUTER
                          ? CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_TEXT | CC_INFO_PORT | CC_INFO_CALL_TYPE
                      : type == CC_E_DEST_TYPE_EMERGENCY
                          ? CC_INFO_CALLED | CC_INFO_PORT
                          : CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_TEXT | CC_INFO_IS_MSG | CC_INFO_CALL_TYPE |
                                CC_INFO_OP_DEST_INFO | CC_INFO_FACILITY | CC_INFO_REDIRECTING | CC_INFO_CALLING_NAME;
      CcReqAddCallInfo(&r, f, n, mask);
      // Later digits are appended to the root frame's called address only, so the number in any
      // inner frame is final from the start, even while the caller is still dialling.
      if ((t->SendingComplete & 1) || f != t->RootFrame) AddFlag(&r, CP_IE_SENDING_COMPLETE);
      break;
    }
    case CC_E_DEST_TYPE_ADDRESS:
      OpenAddressFrame(ctx, t, parent, n, f, answer);
      return;
    case CC_E_DEST_TYPE_SET:
      // SETs are numbered in the order they appear in the call. One numbered above
      // CC_SET_INDEX_LAST keeps its node, but no request is sent and nothing is counted for it.
      n->SetIndex = t->SetCounter++;
      if (n->SetIndex <= CC_SET_INDEX_LAST) CcFrameSend(f, CcRouteReqNew(t, n));
      return;
    case CC_E_DEST_TYPE_AUTOCLIP_REC:
    case CC_E_DEST_TYPE_SWITCH_ROUTER:
      plain();
      break;
    case CC_E_DEST_TYPE_EXT_ROUTER: {
      auto* rr = parent ? static_cast<const IE_S_EXT_ROUT_RESULT*>(StoredIe(parent, CC_IE_EXT_ROUT_RESULT)) : nullptr;
      // The result comes from the parent's answer, so a non-null rr also means parent is set. One
      // that is too short leaves the parent's flags alone and the request still goes out.
      if (rr && KerIeHeader(const_cast<IE_S_EXT_ROUT_RESULT*>(rr))->Len >= int32_t(sizeof(IE_S_EXT_ROUT_RESULT))) {
        if (rr->Info) {
          parent->Flags2 |= CC_DEST2_EXT_INFO | CC_DEST2_CONNECTOR_HELD;
          n->Flags2 |= CC_DEST2_EXT_INFO;
        } else {
          parent->Flags2 &= ~CC_DEST2_CONNECTOR_HELD;
        }
        if (rr->Cache) CcConnStore(ctx, f, parent);
        if (rr->Result == 1) {
          // With result 1 no request is sent. A cause of full length in the parent's answer
          // replaces the call's clear cause.
          auto* cause = static_cast<const IE_S_CAUSE*>(StoredIe(parent, CP_IE_CAUSE));
          if (cause && KerIeHeader(const_cast<IE_S_CAUSE*>(cause))->Len >= int32_t(sizeof(IE_S_CAUSE)))
            t->ClearCause = *cause;
          return;
        }
      }
      plain();
      if (rr) KerMessAddIeCopy(&r, rr);
      break;
    }
    case CC_E_DEST_TYPE_CONNECTOR:
      plain();
      CcReqAddCallInfo(&r, f, n, CC_INFO_CALLED | CC_INFO_CALLING);
      if (parent) KerMessAddIe(&r, &parent->Dest, CC_IE_DESTINATION_ID, sizeof parent->Dest);
      n->Flags2 |= CC_DEST2_CONNECTOR_HELD;
      // This request does not pass through CcFrameSend, so the awaited answer is counted here, and
      // only if the connector took it. A false return means no answer will come.
      if (CcConnectorRoute(ctx, f, n, r)) {
        f->Outstanding++;
      } else {
        DeadEnd(t, n);
      }
      return;
    case CC_E_DEST_TYPE_ACD_GROUP:
      plain();
      CcReqAddCallInfo(&r, f, n, CC_INFO_CALLING);
      break;
    default:
      if (IsServiceType(type)) {
        if (t->NoServiceCall) {
          DeadEnd(t, n);
          return;
        }
        n->StateFlags |= CC_DEST_STATE_SERVICE;
        // Counted by hand because the request goes to CC_PORT_SS, while CcFrameSend serves
        // CC_PORT_DB only.
        f->Outstanding++;
        KerPortSend(CC_PORT_SS, CcRouteReqNew(t, n));
        return;
      }
      CcErrorPars(ctx, CC_E_ERROR_UNKNOWN_DEST, type, n->Dest.Id, 0);
      DeadEnd(t, n);
      return;
  }
  CcFrameSend(f, r);
}

}  // namespace

// Sorts destinations for message calls. Class 1 is found at once without a request, class 3 cannot
// take a message and becomes a dead end, and classes 2 and 0 are expanded as usual. Class 2 also
// marks the nodes that can stand for ORIGIN.
int CcDestMsgClass(int32_t type) {
  switch (type) {
    case CC_E_DEST_TYPE_SERVICE:
    case CC_E_DEST_TYPE_BIO:
    case CC_E_DEST_TYPE_OBJCALLBACK:
    case CC_E_DEST_TYPE_STATUS_CONTROL:
    case CC_E_DEST_TYPE_HTTPSMS_CALLBACK:
      return 1;
    case CC_E_DEST_TYPE_USER:
    case CC_E_DEST_TYPE_STATION:
      return 2;
    case CC_E_DEST_TYPE_RING_TAB:
    case CC_E_DEST_TYPE_DISA:
    case CC_E_DEST_TYPE_MODEM:
    case CC_E_DEST_TYPE_AUX:
    case CC_E_DEST_TYPE_EMERGENCY:
    case CC_E_DEST_TYPE_VOICEMAIL:
    case CC_E_DEST_TYPE_CONTACT_CENTER:
      return 3;
    default:
      return 0;
  }
}

void CcErrorPars(CcCtx* ctx, CC_E_ERROR error, int32_t p1, int32_t p2, int32_t p3) {
  // The cast turns a negative code into a huge number, so one comparison guards both ends of the
  // array. Errors are counted even with the trace off.
  if (uint32_t(error) < sizeof ctx->ErrorCounts / sizeof ctx->ErrorCounts[0]) ctx->ErrorCounts[error]++;
  if (!KerTraceIsOn(KER_TRACE_ID_CC_ERROR)) return;
  CC_ERROR_CONTENTS c{error, p1, uint32_t(p2), p3};
  KerTraceWriteData(KER_TRACE_ID_CC_ERROR, &c, sizeof c);
}

// Takes a snapshot of n->Dest; a later change to the node does not reach the request. The caller
// owns the message until it is sent.
KerMess* CcRouteReqNew(CcTcon* t, const CcDest* n) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 512);
  CCR_S_ADR adr{t->Tid, uint32_t(n->Handle), n->Dest};
  KerMessAddIe(&r, &adr, CCR_IE_ADR, sizeof adr);
  return r;
}

// Each message sent here has to bring one answer that lowers Outstanding again; until then
// CcFrameProgress does not let the frame finish.
void CcFrameSend(CcExpandFrame* f, KerMess* m) {
  f->Outstanding++;
  KerPortSend(CC_PORT_DB, m);
}

// With n null the node is the first of frame f, and with d null it is made without a destination.
// A null return is no proof of failure: an ORIGIN answered by n itself returns null although n was
// found. A returned node may already be a dead end.
CcDest* CcDestCreate(CcCtx* ctx, CcDest* n, const CC_S_DEST* d, CcExpandFrame* f, KerMess* a) {
  CcTcon* t = f ? f->Tcon : nullptr;
  // 1. Room.
  if (!t || t->NodeCount > CC_NODE_LIMIT) return nullptr;
  // 2. ORIGIN: the call's own side, found where it stands or lent by the nearest node above that is.
  CC_S_DEST dest = d ? *d : CC_S_DEST{};
  bool originSubst = false;
  if (d && d->Type == CC_E_DEST_TYPE_ORIGIN) {
    if (!n) return nullptr;
    if (OriginHere(t, n)) {
      AskOriginCredit(t, n, f);
      return nullptr;
    }
    // If no node above qualifies, dest stays ORIGIN and step 6 makes the node a dead end. With a
    // PORT 7 above, the new node becomes PORT 7 and originSubst is set.
    for (CcDest* m = Above(n); m; m = Above(m)) {
      if (OriginHere(t, m)) {
        dest = m->Dest;
        originSubst = true;
        break;
      }
    }
  }
  // 3. The node.
  CcDest* node = CcDestNew(t, f, n, CC_S_DEST{});
  if (!n) node->Depth = f->Depth + 1;
  if (n) {
    node->Depth = n->Depth + 1;
    // These settings hold for everything below the node that first got them, so they are handed
    // down at creation; other state flags are not inherited.
    node->StateFlags |= n->StateFlags & (CC_DEST_STATE_USER_CONTEXT | CC_DEST_STATE_QUEUE_MODE |
                                         CC_DEST_STATE_QUEUE_FIRST | CC_DEST_STATE_NO_VOICE_MAIL);
    node->Flags2 |= n->Flags2 & CC_DEST2_EXT_INFO;
    if (n->Depth < CC_DEPTH_LIMIT) t->NodeCount++;
    // The child that brings NodeCount to CC_NODE_LIMIT + 1 is still created, but disabled; after
    // it the check at the top returns null. A parent at depth CC_DEPTH_LIMIT - 1 may still have a
    // child, one at CC_DEPTH_LIMIT may not.
    if (t->NodeCount > CC_NODE_LIMIT || n->Depth >= CC_DEPTH_LIMIT) {
      node->Dest = CC_S_DEST{CC_E_DEST_TYPE_DISABLED, 0};
      CcErrorPars(ctx, CC_E_ERROR_NESTING, n->Depth >= CC_DEPTH_LIMIT ? CC_DEPTH_LIMIT - 1 : CC_NODE_LIMIT,
                  int32_t(t->Tid), 0);
      // Stops the whole call, not just this branch: CcTconRouteResult tests it before the root
      // frame's result, so a destination found elsewhere is not delivered in a voice call.
      t->LimitReached = 1;
      DeadEnd(t, node);
      return node;
    }
  } else {
    node->StateFlags |= FrameToState(f->Flags);
    if (f->Flags & CC_FRAME_F_EXT_INFO) node->Flags2 |= CC_DEST2_EXT_INFO;
  }
  // Apart from inheritance, the answer that named this destination can itself rule out voice mail.
  if ((f->Flags & CC_FRAME_F_NO_VOICE_MAIL) || (a && KerMessFindIe(a, CC_IE_NO_VOICE_MAIL)))
    node->StateFlags |= CC_DEST_STATE_NO_VOICE_MAIL;
  // 4.
  if (!d) return node;
  node->Dest = dest;
  // 5. Short messages go only where a message can.
  if (IsMsgCall(t)) {
    int cls = CcDestMsgClass(dest.Type);
    if (cls == 1) {
      Found(t, f, node);
      node->Credit = 0xFFFF;
      return node;
    }
    if (cls == 3) {
      // When the frame already has a destination or is waiting for digits, this node must not
      // replace the clear cause, and it is not put among the dead ends.
      if (f->Result == CC_FRAME_FOUND || f->Result == CC_FRAME_NOT_ENOUGH) return node;
      t->ClearCause = IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_DESTINATION_DISABLED, {}};
      DeadEnd(t, node);
      return node;
    }
  }
  // 6. By type.
  if (d->Type == CC_E_DEST_TYPE_ORIGIN && !originSubst) {
    CcErrorPars(ctx, CC_E_ERROR_UNKNOWN_DEST, dest.Type, dest.Id, 0);
    DeadEnd(t, node);
    return node;
  }
  SendTypeRequest(ctx, t, n, node, f, a, originSubst);
  return node;
}

// Climbs from n towards the root and takes each wanted field from the nearest stored answer that
// has it, then appends the fields, using values of the frame or call where nothing was found.
// Returns the nearest station, or -1. Without n the climb starts above the frame.
int32_t CcReqAddCallInfo(KerMess** slot, CcExpandFrame* f, CcDest* n, uint32_t mask) {
  CcTcon* t = f->Tcon;
  bool fromNode = n != nullptr;
  CcDest* start = n ? n : f->ParentNode;
  void* found[16] = {};
  int32_t station = -1;
  int32_t fwUser = -1;
  bool stationWanted = (mask & CC_INFO_STATION) != 0, fwWanted = (mask & CC_INFO_FORWARDED_USER) != 0;
  bool addrSearch = fromNode;
  // The position in this table is the index into found and the number passed to copyOr below, so
  // entries cannot be reordered or inserted without changing those calls.
  const struct {
    uint32_t bit;
    int32_t ie;
  } searched[] = {{CC_INFO_CALLED, CP_IE_CALLED_ADDRESS},     {CC_INFO_CALLING, CP_IE_CALLING_ADDRESS},
                  {CC_INFO_TEXT, MS_IE_TEXT},                 {CC_INFO_CALL_TYPE, CP_IE_CALL_TYPE},
                  {CC_INFO_ORDER_NUM, AOC_IE_ORDER_NUM},      {CC_INFO_OP_DEST_INFO, CC_IE_OP_DEST_INFO},
                  {CC_INFO_DISPLAY_CLIP, CC_IE_DISPLAY_CLIP}, {CC_INFO_FACILITY, CP_IE_FACILITY_ADDRESS},
                  {CC_INFO_REDIRECTING, CP_IE_REDIRECTING_ADDRESS}, {CC_INFO_CALLING_NAME, CP_IE_CALLING_NAME}};
  CcExpandFrame* frame = f;
  for (CcDest* m = start; m;) {
    for (size_t i = 0; i < sizeof searched / sizeof searched[0]; i++) {
      uint32_t bit = searched[i].bit;
      if (!(mask & bit) || found[i]) continue;
      if ((bit == CC_INFO_CALLED || bit == CC_INFO_CALLING) && !addrSearch) continue;
      if (bit == CC_INFO_TEXT && !IsMsgCall(t)) continue;
      if (void* v = StoredIe(m, searched[i].ie)) found[i] = v;
    }
    if (stationWanted && station == -1) {
      if (m->Dest.Type == CC_E_DEST_TYPE_STATION) station = m->Dest.Id;
      // A port found as the call's origin ends the search: a STATION above it is not returned, and
      // the result stays -1.
      if (m->Dest.Type == CC_E_DEST_TYPE_PORT && (m->Flags2 & CC_DEST2_CREDIT_ASKED)) stationWanted = false;
    }
    if (fwWanted && fwUser == -1 && m->Dest.Type == CC_E_DEST_TYPE_USER && (m->Flags2 & CC_DEST2_FW_USER))
      fwUser = m->Dest.Id;
    if (m->Parent) {
      m = m->Parent;
      continue;
    }
    // Into the parent frame only while a station or a forwarded user is still wanted.
    bool more = (stationWanted && station == -1) || (fwWanted && fwUser == -1);
    if (!more || !frame->ParentNode) break;
    m = frame->ParentNode;
    frame = frame->ParentFrame ? frame->ParentFrame : frame;
    // Past the frame's edge the called and calling addresses are no longer searched, because f's
    // held addresses were settled from the outer nodes when the frame was opened.
    addrSearch = false;
  }
  auto copyOr = [&](size_t i, auto fallback) {
    if (found[i])
      KerMessAddIeCopy(slot, found[i]);
    else
      fallback();
  };
  if (mask & CC_INFO_CALLED)
    copyOr(0, [&] { CcHeldAddressAppend(slot, &f->CalledAddress, CP_IE_CALLED_ADDRESS); });
  if (mask & CC_INFO_CALLING)
    copyOr(1, [&] { CcHeldAddressAppend(slot, &f->CallingAddress, CP_IE_CALLING_ADDRESS); });
  if (mask & CC_INFO_TEXT)
    copyOr(2, [&] {
      // The length includes the terminating zero: "Hello" is sent as 6 bytes.
      if (t->MsgText) KerMessAddIe(slot, t->MsgText, MS_IE_TEXT, uint32_t(strlen(t->MsgText) + 1));
    });
  if (mask & CC_INFO_PORT) AddU32(slot, IE_PS_VIRT_ADDR, uint32_t(t->Port));
  if ((mask & CC_INFO_IS_MSG) && IsMsgCall(t)) AddFlag(slot, CC_IE_IS_MSG);
  if (mask & CC_INFO_CALL_TYPE) copyOr(3, [&] { AddU32(slot, CP_IE_CALL_TYPE, uint32_t(t->CallType)); });
  // There is no fallback for this field, so it is left out when no answer above has it.
  if (mask & CC_INFO_ORDER_NUM) copyOr(4, [] {});
  if (mask & CC_INFO_OP_DEST_INFO)
    copyOr(5, [&] { KerMessAddIe(slot, &t->OriginInfo, CC_IE_OP_DEST_INFO, sizeof t->OriginInfo); });
  if ((mask & CC_INFO_FORWARDED_USER) && fwUser != -1) AddU32(slot, CC_IE_FORWARDED_USER, uint32_t(fwUser));
  if (mask & CC_INFO_DISPLAY_CLIP) copyOr(6, [] {});
  if (mask & CC_INFO_FACILITY)
    copyOr(7, [&] {
      if (t->FacilityAddress) AddAddress(slot, t->FacilityAddress, CP_IE_FACILITY_ADDRESS);
    });
  if (mask & CC_INFO_REDIRECTING)
    copyOr(8, [&] {
      if (t->RedirectingAddress) AddAddress(slot, t->RedirectingAddress, CP_IE_REDIRECTING_ADDRESS);
    });
  if (mask & CC_INFO_CALLING_NAME) copyOr(9, [] {});
  // Taken straight from the call's origin; stored answers are not searched for it.
  if (mask & CC_INFO_CREDIT_SRC) {
    IE_S_AOC_CREDIT_SRC src{t->OriginInfo.Station, t->OriginInfo.User, t->OriginInfo.Port};
    KerMessAddIe(slot, &src, AOC_IE_CREDIT_SRC, sizeof src);
  }
  return station;
}

// ---- frames ----

void CcFrameStart(CcCtx* ctx, CcExpandFrame* x) {
  // Serves first starts and restarts with a longer number. Result and cause go back to their
  // defaults and the old tree is destroyed, so nothing of an earlier run decides the new one.
  x->Result = CC_FRAME_NONE;
  CcTcon* t = x->Tcon;
  t->ClearCause = IE_S_CAUSE{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_DESTINATION_UNKNOWN, {}};
  if (x->Root) {
    CcDest* root = x->Root;
    x->Root = nullptr;
    CcDestDestroy(root, &t->ClearCause);
  }
  CcDestCreate(ctx, nullptr, &x->DestSpec, x, nullptr);
  // A destination settled without a request leaves Outstanding at 0 and no answer would ever come
  // to end the frame, so the end is tested here. With requests on the way this returns at once.
  CcFrameProgress(ctx, x);
}

// To be called after the frame's Outstanding has been brought up to date. It does nothing while
// answers are missing or when the call has no root frame.
void CcFrameProgress(CcCtx* ctx, CcExpandFrame* x) {
  CcTcon* t = x->Tcon;
  if (!t || !t->RootFrame || x->Outstanding != 0) return;
  // Only the root frame can wait for more digits; for an inner frame too few digits means nothing
  // was found.
  if (x->Result == CC_FRAME_NOT_ENOUGH && x->ParentFrame) x->Result = CC_FRAME_NONE;
  CcExpandFrame* root = t->RootFrame;
  if (x->Result == CC_FRAME_FOUND) {
    if (x == root) {
      if (root->Outstanding == 0) CcTconRouteResult(ctx, t);
      return;
    }
    // Every frame above is marked found, including those still waiting for other answers; they
    // deliver once their counts reach 0.
    for (CcExpandFrame* p = x->ParentFrame; p; p = p->ParentFrame) p->Result = CC_FRAME_FOUND;
  }
  // The end of x is one answer for its parent, and a parent that reaches 0 has ended too. With
  // counts of 1 in both parent and root, both drop to 0 and the call's result follows. With 2 in
  // the parent it drops to 1 and the walk stops there.
  for (CcExpandFrame* p = x->ParentFrame; p; p = p->ParentFrame) {
    p->Outstanding--;
    if (p->Outstanding != 0) break;
  }
  if (x == root || root->Outstanding == 0) CcTconRouteResult(ctx, t);
}

void CcExpandContinue(CcExpandFrame* frame) {
  if (frame->Tcon) CcFrameProgress(frame->Tcon->Ctx, frame);
}

// Runs when the root frame has nothing outstanding. Dead ends are pruned first, so what follows
// sees only branches still in use. A failed call in ROUTING_AGAIN goes to CcRouteAgainEnd instead
// of being rejected.
void CcTconRouteResult(CcCtx* ctx, CcTcon* t) {
  while (auto* n = static_cast<CcDest*>(KerListPopFront(&t->DeadEnds))) CcDestPrune(n);
  if (IsMsgCall(t)) {
    CcMsgAnswer(ctx, t);
    return;
  }
  bool again = t->State == CC_E_TCON_STATE_ROUTING_AGAIN;
  if (t->LimitReached) {
    if (again)
      CcRouteAgainEnd(ctx, t);
    else
      CcTconReject(t);
    return;
  }
  CcExpandFrame* root = t->RootFrame;
  switch (root ? root->Result : CC_FRAME_NONE) {
    case CC_FRAME_FOUND:
      KerMessTimerDestroy(t->OverlapTimer);
      t->OverlapTimer = nullptr;
      t->SendingComplete |= 1;
      // The result has been used; left at FOUND, a frame that ends later would report the call as
      // found again.
      for (KerListNode* l = t->Frames.first; l; l = l->next) static_cast<CcExpandFrame*>(l->item)->Result = CC_FRAME_NONE;
      CcTconDeliver(ctx, t);
      return;
    case CC_FRAME_NOT_ENOUGH: {
      if (again) {
        CcRouteAgainEnd(ctx, t);
        return;
      }
      if (t->OverlapFlags & CC_OVERLAP_DIGITS_DUE) {
        // The expansion runs again with the digits at hand. Bit 0 keeps CcTconOverlapTimerStart
        // from arming a timer and makes router requests carry CP_IE_SENDING_COMPLETE.
        t->SendingComplete |= 3;
        CcTconDigitsApply(ctx, t);
        return;
      }
      if ((t->SendingComplete & 1) || t->RouteProps.PortFlagsOverlap.SENDING_ENABLED != 2) {
        CcTconReject(t);
        return;
      }
      uint32_t ms;
      CC_S_ADR adr{t->ReqCr, t->Tid};
      // The overlap indication goes out once per call; later rounds send at most a progress
      // indication.
      if (!(t->OverlapFlags & CC_OVERLAP_SENT)) {
        t->OverlapFlags |= CC_OVERLAP_SENT;
        KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND, 64);
        KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
        if (t->ProgressType != -1) AddU32(&m, CP_IE_PROGRESS_TYPE, uint32_t(t->ProgressType));
        KerPortSend(CC_PORT_CP, m);
        // The first-digit time applies only when nothing has been dialled, neither in the called
        // address nor in Digits. After a single digit the next-digit time is used.
        ms = uint32_t(!root->CalledAddress.Info && t->Digits[0] == 0 ? t->RouteProps.PortFirstDigitTout
                                                                     : t->RouteProps.PortNextDigitTout);
      } else {
        if (t->ProgressType != -1) {
          KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_PROGRESS_IND, 64);
          KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
          AddU32(&m, CP_IE_PROGRESS_TYPE, uint32_t(t->ProgressType));
          KerPortSend(CC_PORT_CP, m);
        }
        ms = uint32_t(t->RouteProps.PortNextDigitTout);
      }
      // Started before the new expansion, which may find a destination at once and then has to
      // destroy this timer.
      CcTconOverlapTimerStart(t, ms);
      if (root->Root) {
        CcDest* r = root->Root;
        root->Root = nullptr;
        CcDestDestroy(r, nullptr);
      }
      if (t->Digits[0]) {
        CcHeldAddressAppendDigits(&root->CalledAddress, t->Digits);
        // Cleared once appended, or the next round would add the digits again: "12" plus "34"
        // gives "1234" and leaves Digits empty.
        t->Digits[0] = 0;
        t->ProgressType = -1;
        // The state first: a frame that ends at once may give the call up before CcFrameStart returns.
        CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
        CcFrameStart(ctx, root);
      } else {
        CcTconSetState(t, CC_E_TCON_STATE_OVERLAP_ANALYZE);
      }
      return;
    }
    case CC_FRAME_TIMED:
      if (t->State == CC_E_TCON_STATE_ROUTING) {
        KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
        CC_S_ADR adr{t->ReqCr, t->Tid};
        KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
        // A true return means the indication must not be sent, so the message is released here;
        // otherwise it goes with the send.
        if (CcDestIndFinish(t, &m)) {
          KerMessRelease(m);
        } else {
          KerPortSend(CC_PORT_CP, m);
        }
        CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
      } else if (again) {
        CcRouteAgainEnd(ctx, t);
      }
      return;
    default:
      if (again)
        CcRouteAgainEnd(ctx, t);
      else
        CcTconReject(t);
      return;
  }
}

void CcTconReject(CcTcon* t) {
  // A call already canceled is left alone, so a second reject sends no further disconnect.
  if (t->State == CC_E_TCON_STATE_CANCELED) return;
  // After the check-in, CP waits for a disconnect, not for the check-in's reject.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND, 64);
  CC_S_ADR adr{t->ReqCr, t->Tid};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  KerMessAddIe(&m, &t->ClearCause, CP_IE_CAUSE, sizeof t->ClearCause);
  KerPortSend(CC_PORT_CP, m);
  CcTconSetState(t, CC_E_TCON_STATE_CANCELED);
}

void CcTconDigitsApply(CcCtx* ctx, CcTcon* t) {
  if (!t->RootFrame) {
    CcTconReject(t);
    return;
  }
  CcHeldAddressAppendDigits(&t->RootFrame->CalledAddress, t->Digits);
  t->Digits[0] = 0;
  // The tree is built anew from the longer number, so SET numbering and the node limit start over
  // with it.
  t->SetCounter = 0;
  t->NodeCount = 0;
  t->ProgressType = -1;
  // Set before the start, since the expansion may end at once and move the call to another state.
  CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
  CcFrameStart(ctx, t->RootFrame);
}

void CcTconOverlapTimerStart(CcTcon* t, uint32_t ms) {
  // The old timer goes even when no new one follows, so a call has at most one running and a call
  // with sending complete has none.
  KerMessTimerDestroy(t->OverlapTimer);
  t->OverlapTimer = nullptr;
  if (t->SendingComplete & 1) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_OVERLAP_TIMER_IND, 32);
  CCI_S_ADR adr{t->Tid, uint32_t(t->OwnNode.Handle)};
  KerMessAddIe(&m, &adr, CCI_IE_ADR, sizeof adr);
  t->OverlapTimer = CcPostAfter(ms, m);
}

// Climbs from a dead end while the node above has no other reason to exist, and destroys the
// highest node reached. If a root has children A and B and x is A's only child, the climb passes
// A, stops at the root with its 2 children, and destroys A.
void CcDestPrune(CcDest* x) {
  for (;;) {
    CcDest* p = Above(x);
    if (!p) {
      CcDestDestroy(x, nullptr);
      return;
    }
    // A try below a user's queue item ends there unless the item calls on without it; an offer to
    // an ACD member ends at the ACD node. A node with more than one child or a destination timer
    // that runs (or waits to be started) stays.
    if (p->AcdItem) {
      // Told before x is destroyed, because the offer is identified by x.
      CcAcdOfferDeadEnd(p, x);
      CcDestDestroy(x, nullptr);
      return;
    }
    if (CcQueueItem* item = p->QueueItem; item && item->State != CC_QUEUE_ITEM_ACTIVE) {
      bool valid = false;
      for (int32_t i = 0; i < item->StationCount; ++i) {
        // The tried station is matched by the handle of the failed node and is not counted as
        // valid again. When none is left the queue item ends and the tests below decide whether p
        // goes as well.
        if (item->Stations[i].TriedHandle == x->Handle) item->Stations[i].State = CC_QUEUE_STATION_INVALID;
        if (item->Stations[i].State != CC_QUEUE_STATION_INVALID) valid = true;
      }
      if (!valid) {
        CcDestQueueEnd(p);
      } else if (item->State != CC_QUEUE_ITEM_CALLING) {
        CcDestDestroy(x, nullptr);
        return;
      }
    }
    // A timer that exists but has not been started still holds the node; one that was started and
    // has run out does not.
    bool timer = p->DestTimer && (KerTimerIsActive(p->DestTimer) || !(p->TimerFlags & CC_TIMER_STARTED));
    bool childOfP = x->Parent == p;
    // A first node of a sub frame is not in p's child list, so it is added to the count. With one
    // ordinary child beside such a sub frame the sum is 2 and p stays; with x as the only child it
    // is 1 and the climb goes on.
    uint32_t children = p->Children.count + (childOfP ? 0u : 1u);
    if (children > 1 || timer || (p->Flags & CC_DEST_OWN)) {
      CcDestDestroy(x, nullptr);
      return;
    }
    x = p;
  }
}
