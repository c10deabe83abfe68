// Short-message routing: a message transaction is a call record that the expansion routes with
// the message rules; its answer lists one destination container per found node, for the
// short-message thread that asked.
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"

namespace {

// Routes a short message as a call record and answers with the destinations found. CcOnMsgRouteReq
// creates the record, keeps the request and starts the root frame; CcMsgAnswer later turns each
// node in FoundList into one container through AddMsgDestination. In MsgCall, bit 1 marks a
// message transaction and bit 2 an answer already made. The kept request supplies the thread to
// answer and the message text.
constexpr int32_t kFwCfec = 4;

// Steps one node up and crosses frame borders: the top node of a sub-frame leads to the node that
// the frame was expanded from. Null ends the walk at the root.
CcDest* Above(const CcDest* n) {
  if (n->Parent) return n->Parent;
  return n->Frame ? n->Frame->ParentNode : nullptr;
}

void* Stored(const CcDest* n, int32_t ie) {
  return n->StoredMess ? KerMessFindIe(n->StoredMess, ie) : nullptr;
}

// The requester recognises a refusal by a confirmation that carries its address and no
// destination.
void Refuse(KerMess* req, const void* adrIe) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF, 64);
  KerMessAddIe(&r, adrIe, CC_IE_ADR, sizeof(CC_S_ADR));
  KerMessSend(r, req->SrcHandle);
}

int32_t ReadI32(KerMess* m, int32_t ie, int32_t fallback) {
  auto* v = static_cast<const int32_t*>(CcIeFindRecord(m, ie, 4));
  return v ? *v : fallback;
}

// One CP_IE_DESTINATION for the found node p, from what its path said.
void AddMsgDestination(CcTcon* t, CcDest* p, KerMess** slot) {
  CcExpandFrame* f = p->Frame ? p->Frame : t->RootFrame;
  int32_t acKey = -1;
  uint32_t acActive = 0;
  CcDest *port = nullptr, *station = nullptr;
  bool cfec = false;
  void *acProps = nullptr, *calling = nullptr, *called = nullptr, *text = nullptr;
  // The walk runs from the found node to the root and the first value met is kept, so the nearest
  // node wins over those above it.
  for (CcDest* n = p; n; n = Above(n)) {
    if (acKey == -1 && n->AcKey != -1) {
      acKey = n->AcKey;
      acActive = n->AcActive;
    }
    // A station counts only when it lies above a port: for a found port below a station, the first
    // step sets port and a later one station. A found station without a port is covered by its own
    // type further down.
    if (!port && n->Dest.Type == CC_E_DEST_TYPE_PORT)
      port = n;
    else if (port && !station && n->Dest.Type == CC_E_DEST_TYPE_STATION)
      station = n;
    auto* fw = static_cast<const IE_S_FORWARDING_INFO*>(
        n->StoredMess ? CcIeFindRecord(n->StoredMess, CP_IE_FORWARDING_INFO, sizeof(IE_S_FORWARDING_INFO))
                      : nullptr);
    // One node with this bit anywhere on the path is enough.
    if (fw && (fw->ActivatedTypes & kFwCfec)) cfec = true;
    if (!acProps) acProps = Stored(n, CC_IE_AC_PROPERTIES);
    // Addresses and text are taken only from nodes in the found node's own frame; beyond it the
    // frame's held addresses and the request's text serve as fallback.
    if (n->Frame == f) {
      if (!calling) calling = n->CallingIe;
      if (!called) called = n->CalledIe;
      if (!text) text = n->TextIe;
    }
  }
  int32_t stationId = -1, userId = -1, portId = -1;
  if (station) {
    stationId = station->Dest.Id;
    if (auto* u = static_cast<const int32_t*>(
            station->StoredMess ? CcIeFindRecord(station->StoredMess, CC_IE_USER_ID, 4) : nullptr))
      userId = *u;
  }
  // The found node's own type has the last word over the ids gathered on the way up.
  if (p->Dest.Type == CC_E_DEST_TYPE_USER) userId = p->Dest.Id;
  if (p->Dest.Type == CC_E_DEST_TYPE_STATION) stationId = p->Dest.Id;
  if (p->Dest.Type == CC_E_DEST_TYPE_PORT) portId = p->Dest.Id;

  void* container = KerMessAddIe(slot, nullptr, CP_IE_DESTINATION, 0);
  auto child = [&](const void* data, int32_t ie, uint32_t len) {
    KerMessAddChildIe(slot, &container, data, ie, len);
  };
  auto childCopy = [&](void* ie) {
    if (ie) child(ie, KerIeHeader(ie)->Type, uint32_t(KerIeHeader(ie)->Len));
  };
  auto childAddr = [&](void* gathered, const CcHeldAddress& fallback, int32_t ie) {
    CP_S_CALL_ADDRESS a;
    if (!gathered || !CcIeReadCallAddress(gathered, &a)) a = CcHeldAddressGet(&fallback);
    CcCallAddressAppendNested(slot, &container, &a, uint16_t(ie));
  };
  uint32_t handle = uint32_t(p->Handle);
  child(&handle, CP_IE_DESTINATION_HANDLE, 4);
  child(&p->Dest, CC_IE_DESTINATION_ID, sizeof p->Dest);
  childAddr(calling, f->CallingAddress, CP_IE_CALLING_ADDRESS);
  childAddr(called, f->CalledAddress, CP_IE_CALLED_ADDRESS);
  // Text set on the path replaces the text of the request. The length includes the closing zero,
  // so "abc" is sent as 4 bytes.
  if (const char* s = text ? CcIeText(text) : nullptr)
    child(s, MS_IE_TEXT, uint32_t(strlen(s) + 1));
  else if (t->MsgText)
    child(t->MsgText, MS_IE_TEXT, uint32_t(strlen(t->MsgText) + 1));
  if (cfec) {
    uint32_t hasQueue = 0;
    child(&hasQueue, CP_IE_NEXT_DEST, sizeof hasQueue);
  }
  if (t->RouteFlags & CC_ROUTE_RESTART) child(nullptr, CC_IE_RESTART, 0);
  childCopy(acProps);
  if (acKey != -1) {
    IE_S_AC_USED used{int32_t(acActive), acKey};
    child(&used, CC_IE_AC_USED, sizeof used);
  }
  uint32_t count = p->Credit;
  child(&count, MS_IE_MSG_COUNT, sizeof count);
  // A destination without credit is still listed, with count 0 and this cause beside it.
  if (count == 0) {
    IE_S_CAUSE c{CP_E_CAUSE_TYPE_NONE, CP_E_CAUSE_NO_CREDIT, {}};
    child(&c, CC_IE_DEST_CAUSE, sizeof c);
  }
  IE_S_AOC_CREDIT_SRC src{t->OriginInfo.Station, t->OriginInfo.User, t->OriginInfo.Port};
  child(&src, AOC_IE_CREDIT_SRC, sizeof src);
  IE_S_AOC_CREDIT_DST dst{1, stationId, userId, portId};
  child(&dst, AOC_IE_CREDIT_DST, sizeof dst);
}

}  // namespace

void CcOnMsgRouteReq(CcCtx* ctx, KerMess* m) {
  const void* adrIe = CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR));
  if (!adrIe) {
    CcError(ctx, CC_E_ERROR_NO_ADR, CC_IE_ADR, m);
    return;
  }
  CC_S_ADR adr;
  memcpy(&adr, adrIe, sizeof adr);
  // A transaction in use, or no room for another record: only the address comes back.
  if (CcTconFind(ctx, adr.TID) || ctx->TconTable.Count >= ctx->MaxTcons) {
    Refuse(m, adrIe);
    return;
  }
  CcTcon* t = CcTconCreate(ctx, adr.TID, nullptr);
  auto* dest = static_cast<const CC_S_DEST*>(CcIeFindRecord(m, CC_IE_DESTINATION_ID, sizeof(CC_S_DEST)));
  // The record already exists here, so it is set to ROUTED after the refusal instead of staying in
  // its initial state.
  if (!dest) {
    Refuse(m, adrIe);
    CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
    return;
  }
  t->RouteProps.Flags.IDENTIFY = KerMessFindIe(m, CC_IE_DISABLE_IDENTIFY) ? 1 : 2;
  t->MsgCall |= 1;
  t->SendingComplete |= 1;
  t->ReqCr = adr.CR;
  // The reference must last as long as MsgReq, since the answer reads SrcHandle from it and
  // MsgText is taken from the same message.
  KerMessAddRef(m);
  t->MsgReq = m;
  void* text = KerMessFindIe(m, MS_IE_TEXT);
  t->MsgText = text ? CcIeText(text) : nullptr;
  CcExpandFrame* root = t->RootFrame;
  // A destination already set in the root frame is kept; the request fills it only when type and
  // id are both 0.
  if (root->DestSpec.Type == 0 && root->DestSpec.Id == 0) root->DestSpec = *dest;
  // A field absent from the request leaves the value that the record already has.
  t->Port = t->OriginInfo.Port = ReadI32(m, IE_PS_VIRT_ADDR, t->OriginInfo.Port);
  t->OriginInfo.Station = ReadI32(m, CC_IE_STATION_ID, t->OriginInfo.Station);
  t->OriginInfo.User = ReadI32(m, CC_IE_USER_ID, t->OriginInfo.User);
  CcHeldAddressRead(m, CP_IE_CALLED_ADDRESS, &root->CalledAddress);
  CcHeldAddressRead(m, CP_IE_CALLING_ADDRESS, &root->CallingAddress);
  // The state comes first: a frame that ends at once answers, and the record's ROUTED must stand.
  CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
  CcFrameStart(ctx, root);
}

// Does nothing without a root frame or a kept request, or once bit 2 shows that the answer was
// made.
void CcMsgAnswer(CcCtx* ctx, CcTcon* t) {
  if (!t->RootFrame || !t->MsgReq || (t->MsgCall & 2)) return;
  bool again = t->State == CC_E_TCON_STATE_ROUTING_AGAIN;
  // In a second routing the reply opened earlier is filled instead of a new one. It is taken off
  // the record meanwhile and put back for CcRouteAgainEnd, which does the sending.
  KerMess* reply = again ? t->PendingReply : nullptr;
  if (again) t->PendingReply = nullptr;
  if (!reply) {
    reply = KerMessNew(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF, 1024);
    CC_S_ADR adr{t->ReqCr, t->Tid};
    KerMessAddIe(&reply, &adr, CC_IE_ADR, sizeof adr);
  }
  t->MsgCall |= 2;
  // Any result other than FOUND leaves a reply with no destinations, which looks to the requester
  // like a refusal.
  if (t->RootFrame->Result == CC_FRAME_FOUND)
    while (auto* p = static_cast<CcDest*>(KerListPopFront(&t->FoundList))) AddMsgDestination(t, p, &reply);
  if (again) {
    t->PendingReply = reply;
    CcRouteAgainEnd(ctx, t);
    return;
  }
  KerMessSend(reply, t->MsgReq->SrcHandle);
  CcTconSetState(t, CC_E_TCON_STATE_ROUTED);
}
