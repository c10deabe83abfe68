// Object links: a creator ties two scheduled objects (or a scheduled object and a remote object) so
// that each side keeps a user pointer for the other and learns when the other goes. All link traffic
// is SYSTEM messages 23 to 29 with raw 32-bit payloads, handled by the object that owns the records.
#include <cstring>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"

namespace {

// The creator's record of a link it asked for. It stays in linkList until both ends accept, one
// refuses or goes, or the creator is freed.
struct PendingLink {
  KerListNode node;
  // Drawn from the object's linkCounter, as PeerLink::local is, so short of a counter wrap one
  // number never names both a pending link and a peer record of the same object. LINK_CANCEL
  // relies on that.
  uint32_t number;
  uint32_t linkId;
  KER_T_HANDLE b;
  KER_T_HANDLE a;
  int bAccepted;
  int aAccepted;
  // Copied from the caller, but User must stay valid until a callback runs. If the creator is
  // freed first, neither callback runs.
  KerLinkOptions options;
};

struct PeerLink {
  KerListNode node;
  uint32_t local;  // 0 once the link is known to be gone on the peer's node
  // Set when the peer answered that it has no record yet; the peer's own LINK_CHECK then makes
  // this side ask again.
  int checkPending;
  KER_T_HANDLE peer;
  int32_t peerKind;
  uint32_t linkId;
  void* user;
};

// Left on a target by the object `handle`, so that the target can send it LINK_CANCEL with
// `number` when it ends.
struct BackRef {
  KerListNode node;
  KER_T_HANDLE handle;
  uint32_t number;
};

std::atomic<uint32_t> g_linkIds{0};

uint32_t NextLinkId() {
  uint32_t id;
  // 0 is skipped when the counter wraps, because KerLinkIdOfSender returns 0 for "no link".
  do id = g_linkIds.fetch_add(1) + 1;
  while (id == 0);
  return id;
}

// The words come first and the extra bytes directly after: a LINK_UP with 4 words and 10 bytes of
// user data has Len 26, and OnLinkUp finds the data at offset 16.
void SendWords(KER_T_HANDLE from, KER_T_HANDLE to, uint16_t id, const uint32_t* words, uint32_t n,
               const void* extra = nullptr, uint32_t extraLen = 0) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SYSTEM, id, n * 4 + extraLen);
  if (n) memcpy(KerMessPayload(m), words, n * 4);
  if (extraLen) memcpy(KerMessPayload(m) + n * 4, extra, extraLen);
  m->Len = n * 4 + extraLen;
  KerMessSendFrom(m, to, from);
}

// A word the payload does not fully hold reads as 0: with Len 8, word 1 is read but word 2 would
// need 12 bytes.
uint32_t Word(KerMess* m, uint32_t i) {
  uint32_t v = 0;
  if (m->Len >= (i + 1) * 4) memcpy(&v, KerMessPayload(m) + i * 4, 4);
  return v;
}

// On success the caller owns a reference and must drop it; an object of another type is released
// here.
KerHandleObject* LookupLinkable(KER_T_HANDLE h) {
  KerHandleObject* o = KerHandleLookupAlive(h);
  if (!o) return nullptr;
  if (o->type == KER_HANDLE_TYPE_SCHED_OBJECT) return o;
  const KerServices* s = KerGetServices();
  if (o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT && s->MsgbRemoteLinkable && s->MsgbRemoteLinkable(o))
    return o;
  KerHandleUnref(o);
  return nullptr;
}

void AddBackRef(KerHandleObject* target, KER_T_HANDLE handle, uint32_t number) {
  KerSchedObject* so = KerAsSched(target);
  if (!so) return;  // remote objects keep their references in the message bus
  auto* r = new BackRef();
  KerListNodeInit(&r->node, r);
  r->handle = handle;
  r->number = number;
  // Other objects add and remove entries here, hence the lock. linkList and peerLinks have none,
  // so they must be touched for their owner by one thread at a time.
  std::lock_guard guard(so->backRefLock);
  KerListPushBack(&so->backRefs, &r->node);
}

void RemoveBackRef(KER_T_HANDLE target, KER_T_HANDLE handle, uint32_t number) {
  KerHandleObject* o = KerHandleLookup(target);
  if (KerSchedObject* so = KerAsSched(o)) {
    std::lock_guard guard(so->backRefLock);
    for (KerListNode* n = so->backRefs.first; n; n = n->next) {
      auto* r = static_cast<BackRef*>(n->item);
      if (r->handle == handle && r->number == number) {
        KerListRemove(n);
        delete r;
        // One entry goes per call: an object linked to itself carries two equal entries from the
        // creator, and each of its two answers takes one off.
        break;
      }
    }
  }
  KerHandleUnref(o);
}

PendingLink* FindPending(KerSchedObject* so, uint32_t number) {
  for (KerListNode* n = so->linkList.first; n; n = n->next)
    if (static_cast<PendingLink*>(n->item)->number == number) return static_cast<PendingLink*>(n->item);
  return nullptr;
}

PeerLink* FindPeer(KerSchedObject* so, KER_T_HANDLE peer) {
  for (KerListNode* n = so->peerLinks.first; n; n = n->next)
    if (static_cast<PeerLink*>(n->item)->peer == peer) return static_cast<PeerLink*>(n->item);
  return nullptr;
}

// An end that accepted has had its back reference removed by OnLinkAnswer, so just the others are
// withdrawn.
void FreePending(KerSchedObject* so, PendingLink* pl) {
  if (!pl->aAccepted) RemoveBackRef(pl->a, so->handle, pl->number);
  if (!pl->bAccepted) RemoveBackRef(pl->b, so->handle, pl->number);
  KerListRemove(&pl->node);
  delete pl;
}

void TakeDown(KerSchedObject* so, PeerLink* rec) {
  // Unlinked before anything else, so that the LINK_DROPPED which the peer sends back after its
  // own TakeDown finds no record and the exchange ends.
  KerListRemove(&rec->node);
  so->ops.LinkDown(so->context, rec->peer, rec->peerKind, rec->user);
  if (rec->local) RemoveBackRef(rec->peer, so->handle, rec->local);
  SendWords(so->handle, rec->peer, KER_MESS_ENUM_SYSTEM_LINK_DROPPED, nullptr, 0);
  // The cached pointer would otherwise dangle after the delete.
  if (so->linkInHand == rec) so->linkInHand = nullptr;
  delete rec;
}

void RefuseAndBreak(KerSchedObject* so, PendingLink* pl, KER_T_HANDLE end, int32_t result) {
  KerLinkOutcome out{pl->b, pl->a, 0, 0};
  if (end == pl->b)
    out.ResultB = result;
  else
    out.ResultA = result;
  // Refused runs while the record still exists. The break that follows also undoes the end that
  // had already accepted.
  if (pl->options.Refused) pl->options.Refused(pl->options.User, &out);
  KerLinkBreak(pl->b, pl->a);
  FreePending(so, pl);
}

// Runs on each end. A repeated LINK_UP for a known peer updates the user pointer and link id
// instead of adding a record. If the callback refuses it, the old record stays until the creator's
// LINK_BREAK arrives.
void OnLinkUp(KerSchedObject* so, KerMess* m) {
  KER_T_HANDLE peer = KER_T_HANDLE(Word(m, 0));
  int32_t kind = int32_t(Word(m, 1));
  uint32_t number = Word(m, 2);
  uint32_t linkId = Word(m, 3);
  PeerLink* rec = FindPeer(so, peer);
  KerLinkInfo info{peer,
                   linkId,
                   kind,
                   m->Len > 16 ? KerMessPayload(m) + 16 : nullptr,
                   m->Len > 16 ? m->Len - 16 : 0,
                   rec != nullptr};
  void* user = rec ? rec->user : nullptr;
  int32_t result = so->ops.LinkUp(so->context, &info, &user);
  if (result == 0) {
    if (rec) {
      rec->user = user;
      rec->linkId = linkId;
    } else {
      rec = new PeerLink();
      KerListNodeInit(&rec->node, rec);
      rec->local = ++so->linkCounter;
      rec->peer = peer;
      rec->peerKind = kind;
      rec->linkId = linkId;
      rec->user = user;
      KerListPushBack(&so->peerLinks, &rec->node);
      if (KerHandleObject* p = KerHandleLookupAlive(peer)) {
        // The back reference goes in before the check is sent, so a peer that ends before it
        // handles the check can still cancel this record.
        AddBackRef(p, so->handle, rec->local);
        KerHandleUnref(p);
        SendWords(so->handle, peer, KER_MESS_ENUM_SYSTEM_LINK_CHECK, &rec->local, 1);
      } else {
        // LinkUp has already accepted, so TakeDown gives the object its matching LinkDown.
        TakeDown(so, rec);  // the peer is already gone
      }
    }
  }
  uint32_t answer[2] = {number, uint32_t(result)};
  SendWords(so->handle, m->SrcHandle, KER_MESS_ENUM_SYSTEM_LINK_ANSWER, answer, 2);
}

void OnLinkAnswer(KerSchedObject* so, KerMess* m) {
  PendingLink* pl = FindPending(so, Word(m, 0));
  // The other end's refusal may have removed the pending link before this answer came.
  if (!pl) return;
  int32_t result = int32_t(Word(m, 1));
  KER_T_HANDLE end = m->SrcHandle;
  if (result != 0) {
    RefuseAndBreak(so, pl, end, result);
    return;
  }
  RemoveBackRef(end, so->handle, pl->number);
  // When both ends are the same object, its first answer counts for b and its second for a.
  if (end == pl->b && !pl->bAccepted)
    pl->bAccepted = 1;
  else if (end == pl->a)
    pl->aAccepted = 1;
  if (pl->aAccepted && pl->bAccepted) {
    if (pl->options.Established) pl->options.Established(pl->options.User);
    FreePending(so, pl);
  }
}

void OnLinkCheckAnswer(KerSchedObject* so, KerMess* m) {
  PeerLink* rec = FindPeer(so, m->SrcHandle);
  // An answer to an older record is ignored: if the check carried 5 and the link was since rebuilt
  // as 6, the 5 no longer matches.
  if (!rec || rec->local != Word(m, 0)) return;
  if (Word(m, 1) == 1) {
    KerHandleObject* p = KerHandleLookup(m->SrcHandle);
    bool remote = p && p->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT;
    KerHandleUnref(p);
    if (!remote) {
      // The peer now has its own record and will send LINK_DROPPED when it ends, so the back
      // reference is no longer needed.
      RemoveBackRef(rec->peer, so->handle, rec->local);
      rec->local = 0;
    }
    rec->checkPending = 0;
  } else {
    rec->checkPending = 1;
  }
}

}  // namespace

void KerLinkEndInit(KerLinkEnd* end, KER_T_HANDLE handle) {
  memset(end, 0, sizeof *end);
  end->Handle = handle;
}

// Returning 1 means that both requests were sent, not that the link is up; the outcome comes
// through the callbacks in options.
int KerLinkCreate(const KerLinkEnd* a, const KerLinkEnd* b, const KerLinkOptions* options) {
  KerSchedObject* creator = t_current;
  // Handle -1 is the kernel thread, which is also current on pool threads outside any object.
  if (!creator || creator->handle == -1 || !a || !b) return 0;
  KerHandleObject* oa = LookupLinkable(a->Handle);
  KerHandleObject* ob = LookupLinkable(b->Handle);
  if (!oa || !ob) {
    KerHandleUnref(oa);
    KerHandleUnref(ob);
    return 0;
  }
  auto* pl = new PendingLink();
  KerListNodeInit(&pl->node, pl);
  pl->number = ++creator->linkCounter;
  pl->linkId = NextLinkId();
  pl->a = a->Handle;
  pl->b = b->Handle;
  if (options) pl->options = *options;
  // Both back references and the pending record are in place before a LINK_UP goes out, so an end
  // that dies with the request still queued can cancel it.
  AddBackRef(oa, creator->handle, pl->number);
  AddBackRef(ob, creator->handle, pl->number);
  KerListPushBack(&creator->linkList, &pl->node);
  uint32_t toB[4] = {uint32_t(a->Handle), uint32_t(a->Kind), pl->number, pl->linkId};
  uint32_t toA[4] = {uint32_t(b->Handle), uint32_t(b->Kind), pl->number, pl->linkId};
  SendWords(creator->handle, b->Handle, KER_MESS_ENUM_SYSTEM_LINK_UP, toB, 4, a->UserData,
            a->UserData ? a->UserLen : 0);
  SendWords(creator->handle, a->Handle, KER_MESS_ENUM_SYSTEM_LINK_UP, toA, 4, b->UserData,
            b->UserData ? b->UserLen : 0);
  KerHandleUnref(oa);
  KerHandleUnref(ob);
  return 1;
}

// Each end is sent the other's handle. The records stay until the ends handle the message, so
// KerLinkExists may still return 1 straight afterwards.
void KerLinkBreak(KER_T_HANDLE a, KER_T_HANDLE b) {
  KER_T_HANDLE self = KerGetCurrentHandle();
  uint32_t wb = uint32_t(b), wa = uint32_t(a);
  SendWords(self, a, KER_MESS_ENUM_SYSTEM_LINK_BREAK, &wb, 1);
  SendWords(self, b, KER_MESS_ENUM_SYSTEM_LINK_BREAK, &wa, 1);
}

int KerLinkExists(KER_T_HANDLE handle) {
  KerSchedObject* so = t_current;
  return so && FindPeer(so, handle) ? 1 : 0;
}

static PeerLink* LinkOfSender() {
  KerSchedObject* so = t_current;
  if (!so || !so->messInHand) return nullptr;
  KER_T_HANDLE from = so->messInHand->SrcHandle;
  // The lookup is cached per sender, so repeated calls during one message do not walk the list
  // again. A miss is looked up anew each time.
  if (!so->linkInHand || so->linkInHandFor != from) {
    so->linkInHand = FindPeer(so, from);
    so->linkInHandFor = from;
  }
  return static_cast<PeerLink*>(so->linkInHand);
}

uint32_t KerLinkIdOfSender() {
  PeerLink* rec = LinkOfSender();
  return rec ? rec->linkId : 0;
}

void* KerLinkUserOfSender() {
  PeerLink* rec = LinkOfSender();
  return rec ? rec->user : nullptr;
}

int KerThreadFindLink(KER_T_HANDLE peer, KerLinkRecord* out) {
  KerSchedObject* so = t_current;
  PeerLink* rec = so ? FindPeer(so, peer) : nullptr;
  if (!rec) return 0;
  *out = KerLinkRecord{rec->peer, rec->peerKind, rec->linkId, rec->user};
  return 1;
}

int KerLinkMessage(KerSchedObject* so, KerMess* m) {
  KER_T_HANDLE from = m->SrcHandle;
  switch (m->Id) {
    case KER_MESS_ENUM_SYSTEM_LINK_CANCEL: {
      if (PendingLink* pl = FindPending(so, Word(m, 0))) {
        // The end went away without answering, so Refused gets an outcome with both results 0.
        RefuseAndBreak(so, pl, from, 0);
      } else if (PeerLink* rec = FindPeer(so, from)) {
        TakeDown(so, rec);
      }
      return 1;
    }
    case KER_MESS_ENUM_SYSTEM_LINK_UP:
      OnLinkUp(so, m);
      return 1;
    case KER_MESS_ENUM_SYSTEM_LINK_ANSWER:
      OnLinkAnswer(so, m);
      return 1;
    case KER_MESS_ENUM_SYSTEM_LINK_BREAK:
      // The peer is named in the payload because the sender may be a third object, such as the
      // creator.
      if (PeerLink* rec = FindPeer(so, KER_T_HANDLE(Word(m, 0)))) TakeDown(so, rec);
      return 1;
    case KER_MESS_ENUM_SYSTEM_LINK_CHECK: {
      PeerLink* rec = FindPeer(so, from);
      uint32_t answer[2] = {Word(m, 0), rec ? 1u : 0u};
      SendWords(so->handle, from, KER_MESS_ENUM_SYSTEM_LINK_CHECK_ANSWER, answer, 2);
      // If B took up the link first, A answered its check with 0. Once A has its record it sends
      // its own check, and B, still pending, asks again here; this time A answers 1.
      if (rec && rec->checkPending)
        SendWords(so->handle, from, KER_MESS_ENUM_SYSTEM_LINK_CHECK, &rec->local, 1);
      return 1;
    }
    case KER_MESS_ENUM_SYSTEM_LINK_CHECK_ANSWER:
      OnLinkCheckAnswer(so, m);
      return 1;
    case KER_MESS_ENUM_SYSTEM_LINK_DROPPED:
      if (PeerLink* rec = FindPeer(so, from)) TakeDown(so, rec);
      return 1;
    default:
      return 0;
  }
}

// The objects that hold a record naming this one (a peer that accepted a link this object never
// took up, the creator of a pending link) are told it has gone: a link whose LINK_UP was still queued
// here when the object ended would otherwise stay up on the other side for good.
static void CancelBackRefs(KerSchedObject* so) {
  std::vector<BackRef*> refs;
  {
    // The entries are moved out under the lock and the messages sent after it is released.
    std::lock_guard guard(so->backRefLock);
    while (auto* r = static_cast<BackRef*>(KerListPopFront(&so->backRefs))) refs.push_back(r);
  }
  for (BackRef* r : refs) {
    if (r->handle != so->handle) SendWords(so->handle, r->handle, KER_MESS_ENUM_SYSTEM_LINK_CANCEL, &r->number, 1);
    delete r;
  }
}

// Used for an orderly end: each peer record gets LinkDown and its peer a LINK_DROPPED. Pending
// links are left to KerLinkFreeAll.
void KerLinkEndAll(KerSchedObject* so) {
  // The head is read afresh each round, since TakeDown removes it and the LinkDown callback may
  // change the list.
  while (auto* rec = static_cast<PeerLink*>(so->peerLinks.first ? so->peerLinks.first->item : nullptr))
    TakeDown(so, rec);
  CancelBackRefs(so);
}

// Frees what is left without LinkDown, Refused or LINK_DROPPED; peers still holding a back
// reference here learn of it through the cancels.
void KerLinkFreeAll(KerSchedObject* so) {
  while (auto* pl = static_cast<PendingLink*>(so->linkList.first ? so->linkList.first->item : nullptr))
    FreePending(so, pl);
  while (auto* rec = static_cast<PeerLink*>(KerListPopFront(&so->peerLinks))) {
    if (rec->local) RemoveBackRef(rec->peer, so->handle, rec->local);
    delete rec;
  }
  so->linkInHand = nullptr;
  // A peer that found this object alive just before its end may have added its reference after the
  // end's cancels went; it has let go of the object since, so it is told now.
  CancelBackRefs(so);
}
