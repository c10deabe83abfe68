// Client links: kernel links between a client's provider transport and another object whose ends
// carry mirrored link infos, made once on request or kept as standing entries.
#include <cstdlib>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

// Receive and transmit swap, because what one end receives the other sends. Every other mode value
// passes through unchanged, so mirroring twice gives back the original.
uint32_t Mirror(uint32_t mode) {
  if (mode == CDRI_E_MODE_RX) return CDRI_E_MODE_TX;
  if (mode == CDRI_E_MODE_TX) return CDRI_E_MODE_RX;
  return mode;
}

KER_T_HANDLE LinkHandle(const StrmObj* o) {
  return o->Identity.Handle;
}

bool IsClient(const StrmObj* o) {
  return o->ObjFlags & STRM_OBJ_CLIENT;
}

bool IsOpen(const StrmObj* o) {
  return o->ObjFlags & STRM_OBJ_OPEN;
}

void Ids(const CDRI_S_TRACE_DESC& d, int ctrl, int data, uint16_t* outCtrl, uint16_t* outData) {
  *outCtrl = d.Ids[ctrl];
  *outData = d.Ids[data];
}

// The info delivered to A; B's is its mirror.
StrmLinkInfo InfoFor(const StrmObj* a, const StrmObj* b, uint32_t mode, uint32_t slot) {
  // All four trace ids start as STRM_TRACE_NONE, which is what a direction keeps when neither
  // object's attach mode covers it.
  StrmLinkInfo info{24, mode, slot, uint32_t(b->Identity.Type), STRM_TRACE_NONE, STRM_TRACE_NONE,
                    STRM_TRACE_NONE, STRM_TRACE_NONE};
  const CDRI_S_TRACE_DESC& da = a->TraceDesc;
  const CDRI_S_TRACE_DESC& db = b->TraceDesc;
  // A's own receive ids win when its attach mode includes RX. Otherwise B's transmit ids are used,
  // if B attaches for TX, since A receives what B sends. The transmit pair below follows the same
  // rule with the directions reversed.
  if (da.AttachMode & CDRI_E_MODE_RX)
    Ids(da, CDRI_E_TRACE_OBJECT_RX_MSG, CDRI_E_TRACE_OBJECT_RX_DATA_MSG, &info.RxCtrlTraceId, &info.RxDataTraceId);
  else if (db.AttachMode & CDRI_E_MODE_TX)
    Ids(db, CDRI_E_TRACE_OBJECT_TX_MSG, CDRI_E_TRACE_OBJECT_TX_DATA_MSG, &info.RxCtrlTraceId, &info.RxDataTraceId);
  if (da.AttachMode & CDRI_E_MODE_TX)
    Ids(da, CDRI_E_TRACE_OBJECT_TX_MSG, CDRI_E_TRACE_OBJECT_TX_DATA_MSG, &info.TxCtrlTraceId, &info.TxDataTraceId);
  else if (db.AttachMode & CDRI_E_MODE_RX)
    Ids(db, CDRI_E_TRACE_OBJECT_RX_MSG, CDRI_E_TRACE_OBJECT_RX_DATA_MSG, &info.TxCtrlTraceId, &info.TxDataTraceId);
  return info;
}

// Swaps the receive and transmit trace id pairs along with the mode, so both ends name the same
// flow by the same ids. The slot and peer type can't be derived from the other end's info, so the
// caller supplies them.
StrmLinkInfo MirrorOf(const StrmLinkInfo& a, uint32_t slot, uint32_t peerType) {
  return StrmLinkInfo{24, Mirror(a.Mode), slot, peerType, a.TxCtrlTraceId, a.TxDataTraceId, a.RxCtrlTraceId,
                      a.RxDataTraceId};
}

int CreateLink(KER_T_HANDLE ha, const StrmLinkInfo& infoA, KER_T_HANDLE hb, const StrmLinkInfo& infoB) {
  // Each object receives the end that names the other: A gets B's handle with A's kind and info.
  KerLinkEnd toA{hb, int32_t(infoA.Slot), sizeof infoA, &infoA};
  KerLinkEnd toB{ha, int32_t(infoB.Slot), sizeof infoB, &infoB};
  return KerLinkCreate(&toA, &toB, nullptr);
}

int LinkPair(const StrmObj* a, const StrmObj* b, uint32_t mode, uint32_t slotA, uint32_t slotB) {
  StrmLinkInfo infoA = InfoFor(a, b, mode, slotA);
  StrmLinkInfo infoB = MirrorOf(infoA, slotB, uint32_t(a->Identity.Type));
  return CreateLink(LinkHandle(a), infoA, LinkHandle(b), infoB);
}

bool MayConnect(const StrmClientLinkEntry* e) {
  return IsOpen(e->First) && IsOpen(e->Second) && e->Mode != 0 && LinkHandle(e->First) &&
         LinkHandle(e->Second);
}

// Does nothing unless the link was recorded as established, so repeated calls are harmless. The
// flag is cleared even when a handle is already zero and there is no pair left to break.
void BreakEstablished(StrmClientLinkEntry* e) {
  if (!(e->Flags & STRM_LINK_ESTABLISHED)) return;
  KER_T_HANDLE a = LinkHandle(e->First), b = LinkHandle(e->Second);
  if (a && b) KerLinkBreak(a, b);
  e->Flags &= ~STRM_LINK_ESTABLISHED;
}

// Any nonzero result of Connect counts as success. StrmClientLinkConnect returns -1 for a missing
// handle, but MayConnect has already ruled that case out. A failed attempt leaves the flag clear,
// so a later call can try again.
void TryConnect(StrmClientLinkEntry* e) {
  if (!(e->Flags & STRM_LINK_ESTABLISHED) && MayConnect(e) && e->Connect(e)) e->Flags |= STRM_LINK_ESTABLISHED;
}

}  // namespace

// arg packs the mode in bits 0-1, a's slot in bits 2-16 and b's slot in bits 17-31. For example,
// 0x4000D gives mode 1, slot 3 for a and slot 2 for b.
int StrmClientLink(uint32_t arg, StrmClient* a, StrmClient* b) {
  if (!LinkHandle(&a->Obj) || !LinkHandle(&b->Obj)) return 0;
  return LinkPair(&a->Obj, &b->Obj, arg & 3, (arg >> 2) & 0x7FFF, arg >> 17);
}

// Only the mode and the client's slot are read from arg; the peer's slot and type come from the
// peer record. With no peer object to consult, the trace ids are the client's own. A missing peer
// handle returns 0, a missing client handle -1.
int StrmClientLinkToPeer(uint32_t arg, StrmClient* c, const StrmLinkPeer* peer) {
  if (!peer->Handle) return 0;
  KER_T_HANDLE own = LinkHandle(&c->Obj);
  if (!own) return -1;
  const CDRI_S_TRACE_DESC& d = c->Obj.TraceDesc;
  StrmLinkInfo info{24,
                    arg & 3,
                    (arg >> 2) & 0x7FFF,
                    peer->PeerType,
                    d.Ids[CDRI_E_TRACE_OBJECT_RX_MSG],
                    d.Ids[CDRI_E_TRACE_OBJECT_RX_DATA_MSG],
                    d.Ids[CDRI_E_TRACE_OBJECT_TX_MSG],
                    d.Ids[CDRI_E_TRACE_OBJECT_TX_DATA_MSG]};
  StrmLinkInfo mirror = MirrorOf(info, peer->Slot, uint32_t(c->Obj.Identity.Type));
  return CreateLink(own, info, peer->Handle, mirror);
}

void StrmClientLinkEntryInit(StrmClientLinkEntry* e, uint32_t mode, StrmObj* first, uint32_t firstSlot,
                             StrmObj* second, uint32_t secondSlot) {
  e->Mode = mode;
  e->Flags = 0;
  // The default connector; TryConnect calls through this pointer, so an entry can be given another
  // one after initialisation.
  e->Connect = StrmClientLinkConnect;
  e->First = first;
  e->FirstSlot = firstSlot;
  e->Second = second;
  e->SecondSlot = secondSlot;
  KerListNodeInit(&e->FirstNode, e);
  KerListNodeInit(&e->SecondNode, e);
}

int StrmClientLinkConnect(StrmClientLinkEntry* e) {
  if (!LinkHandle(e->First) || !LinkHandle(e->Second)) return -1;
  return LinkPair(e->First, e->Second, e->Mode, e->FirstSlot, e->SecondSlot);
}

void StrmClientLinkAttach(StrmClientLinkEntry* e) {
  // An entry has one node per object, so it must leave its current lists, and lose its link,
  // before the nodes are initialised and pushed again.
  if (e->Flags & STRM_LINK_ATTACHED) StrmClientLinkDetach(e);
  KerListNodeInit(&e->FirstNode, e);
  KerListNodeInit(&e->SecondNode, e);
  KerListPushBack(&e->First->ClientLinks, &e->FirstNode);
  KerListPushBack(&e->Second->ClientLinks, &e->SecondNode);
  e->Flags |= STRM_LINK_ATTACHED;
  // Connects at once if both objects are already open; otherwise the entry waits for
  // StrmClientLinksOpened.
  TryConnect(e);
}

// Frees nothing and leaves STRM_LINK_OWNED set, so callers can still test that flag afterwards to
// decide whether to free the entry.
void StrmClientLinkDetach(StrmClientLinkEntry* e) {
  BreakEstablished(e);
  KerListRemove(&e->FirstNode);
  KerListRemove(&e->SecondNode);
  e->Flags &= ~STRM_LINK_ATTACHED;
}

void StrmClientLinkWalk(StrmObj* o, StrmClientLinkWalkFn fn, void* arg) {
  KerListNode* node = o->ClientLinks.first;
  while (node) {
    // Read before the callback, which may detach and free the current entry, as
    // StrmClientLinkDetachFrom does.
    KerListNode* next = node->next;
    auto* e = static_cast<StrmClientLinkEntry*>(node->item);
    // The node's address tells which side o is on: 0 means o is First and the peer is Second. The
    // callback gets the address of the peer field, not just its value.
    int ownSide = node == &e->FirstNode ? 0 : 1;
    if (fn(e, ownSide, ownSide == 0 ? &e->Second : &e->First, arg)) return;
    node = next;
  }
}

// A walk callback whose arg is the peer object to part from. Returning 1 stops the walk, so one
// walk removes at most the first matching entry.
int StrmClientLinkDetachFrom(StrmClientLinkEntry* e, int, StrmObj** peer, void* arg) {
  if (*peer != arg) return 0;
  StrmClientLinkDetach(e);
  if (e->Flags & STRM_LINK_OWNED) free(e);
  return 1;
}

void StrmClientLinksDetachAll(StrmObj* o) {
  // Detaching takes the node off this list, so the head is read afresh each time until the list is
  // empty.
  while (KerListNode* node = o->ClientLinks.first) {
    auto* e = static_cast<StrmClientLinkEntry*>(node->item);
    StrmClientLinkDetach(e);
    if (e->Flags & STRM_LINK_OWNED) free(e);
  }
}

void StrmClientLinksOpened(StrmObj* client, KerMess** request) {
  StrmClientLinkWalk(
      client,
      [](StrmClientLinkEntry* e, int, StrmObj** peer, void* arg) {
        StrmObj* p = *peer;
        // A peer that is not a client opens together with this one and is configured once; if
        // already open it is left alone. A client peer opens on its own, and the link is made when
        // the second of the two has opened.
        if (!IsClient(p) && !IsOpen(p)) {
          p->ObjFlags |= STRM_OBJ_OPEN;
          p->ClassOps->Configure(p, static_cast<KerMess**>(arg));
        }
        // Must follow the opening of the peer, because MayConnect requires both objects to be
        // open.
        TryConnect(e);
        return 0;
      },
      request);
}

void StrmClientLinksEnabled(StrmObj* client, int enabled) {
  StrmClientLinkWalk(
      client,
      [](StrmClientLinkEntry*, int, StrmObj** peer, void* arg) {
        StrmObj* p = *peer;
        if (!IsClient(p)) {
          if (arg)
            p->ClassOps->Enable(p);
          else
            p->ClassOps->Disable(p);
        }
        return 0;
      },
      enabled ? client : nullptr);
}

void StrmClientLinksClosed(StrmObj* client) {
  StrmClientLinkWalk(
      client,
      [](StrmClientLinkEntry* e, int, StrmObj** peer, void*) {
        // Clearing the flag makes the next StrmClientLinksOpened configure the peer again. The
        // entry itself stays attached, ready to reconnect.
        if (!IsClient(*peer)) (*peer)->ObjFlags &= ~STRM_OBJ_OPEN;
        BreakEstablished(e);
        return 0;
      },
      nullptr);
}

// Unlike StrmClientLinksClosed, leaves the peers marked open; the entries stay attached too, so a
// later TryConnect can make the links again.
void StrmClientLinksBreak(StrmObj* client) {
  StrmClientLinkWalk(
      client,
      [](StrmClientLinkEntry* e, int, StrmObj**, void*) {
        BreakEstablished(e);
        return 0;
      },
      nullptr);
}
