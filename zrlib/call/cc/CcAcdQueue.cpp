// The ACD queue and its distribution: a call routed to an ACD group waits in the group's queue (VIPs
// ahead, by priority, then by arrival), hears its position, and is offered to one free member at a
// time in the order of the group's strategy (all free members at once with ALL); members rest
// between offers, a member who rejects may be left out for that call, a call can be reserved for a
// member, suspended and resumed, and a call no member can ever take goes to the group's default
// destination.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Distance between neighbouring order keys. A gap of 256 can be halved eight times before it is
// down to 1 and the queue needs new keys.
constexpr int32_t kStep = 256;
constexpr int32_t kProgressQueueOrder = 5;  // SW_E_PROGRESS_PAR QUEUE_ORDER
// The highest key to which kStep can still be added without overflowing an int32.
constexpr int32_t kKeyCeiling = INT32_MAX - kStep;

int CmpI32(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
const void* RejectKey(const void* item) {
  return &static_cast<const CcAcdReject*>(item)->UserId;
}

CcAcdItem* ItemAt(KerListNode* l) {
  return l ? static_cast<CcAcdItem*>(l->item) : nullptr;
}

CcAcdUser* UserFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcAcdUser*>(KerAvlFind(&ctx->AcdTrees[2], &id));
}

CcAcdGroup* GroupFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcAcdGroup*>(KerHashFind(&ctx->AcdGroupTable, &id));
}

// A live node that is not a call's own node.
CcDest* LiveNode(CcCtx* ctx, uint32_t handle) {
  // A handle that is unknown, belongs to a call's own node or has no call gives null, so callers
  // may use Tcon of the result without a test.
  CcDest* n = CcDestFind(ctx, handle);
  return n && !(n->Flags & CC_DEST_OWN) && n->Tcon ? n : nullptr;
}

bool AllStrategy(const CcAcdItem* i) {
  return i->Group && i->Group->AllocStrategy == CC_E_BAS_ALL;
}

// QUEUED, or TRYING in a group that offers to all members at once: a call that may be offered.
bool Offerable(const CcAcdItem* i) {
  return i->State == CC_ACD_ITEM_QUEUED || (i->State == CC_ACD_ITEM_TRYING && AllStrategy(i));
}

bool Rejects(const CcAcdItem* i, int32_t user) {
  return KerAvlFind(&i->RejectSet, &user) != nullptr;
}

void RejectAdd(CcAcdItem* i, int32_t user) {
  if (Rejects(i, user)) return;
  auto* r = static_cast<CcAcdReject*>(calloc(1, sizeof(CcAcdReject)));
  r->UserId = user;
  KerAvlNodeInit(&r->Node, r);
  KerAvlInsert(&i->RejectSet, &r->Node);
}

void RejectRemove(CcAcdItem* i, int32_t user) {
  KerAvlNode* n = KerAvlFindNode(&i->RejectSet, &user);
  if (!n) return;
  // The node is part of the record, so the record's address is read before the node leaves the
  // tree, and the record is freed after that.
  void* r = n->item;
  KerAvlRemove(n);
  free(r);
}

// Clearing the pointer keeps a timer from being destroyed twice and lets a null test tell whether
// one is running.
void Destroy(KerMessTimer** t) {
  KerMessTimerDestroy(*t);
  *t = nullptr;
}

void Announce(CcCtx* ctx, CcAcdItem* i) {
  CcDest* n = LiveNode(ctx, uint32_t(i->Handle));
  if (!n) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, CP_CHANGE_PROGRESS_PAR_IND, 64);
  KerMessAddIe(&m, &n->Tcon->DestCr, CP_IE_CR, sizeof(uint32_t));
  int32_t par[2] = {kProgressQueueOrder, i->Position};
  KerMessAddIe(&m, par, SW_IE_PROGRESS_PAR_DATA, sizeof par);
  KerPortSend(CC_PORT_CP, m);
}

// Positions only ever go down. If a VIP enters ahead of calls at 1 and 2, it gets 1 while they
// keep 1 and 2 and hear nothing; when the first of three calls leaves, 2 and 3 become 1 and 2 and
// both are announced. An ACTIVE item does not advance the counter, so the caller behind it gets
// the same number.
void PositionsRenumber(CcCtx* ctx, CcAcdGroup* g) {
  int32_t counter = 1;
  for (KerListNode* l = g->Queue.first; l; l = l->next) {
    CcAcdItem* i = ItemAt(l);
    if (i->Position > counter) {
      i->Position = counter;
      Announce(ctx, i);
    }
    if (i->State != CC_ACD_ITEM_ACTIVE) counter++;
  }
}

// Keys follow the list order, so an item must be linked before the call if it is to get a key
// here.
void KeysRenumber(CcAcdGroup* g, int32_t first) {
  int32_t key = first;
  for (KerListNode* l = g->Queue.first; l; l = l->next, key += kStep) ItemAt(l)->OrderKey = key;
}

void ItemSetState(CcCtx* ctx, CcAcdItem* i, int32_t state) {
  if (KerTraceIsOn(KER_TRACE_ID_CC_ACD_ITEM)) {
    int32_t c[5] = {i->Group ? i->Group->AcdId : -1, int32_t(i->Tid), i->Handle, i->State, state};
    KerTraceWriteData(KER_TRACE_ID_CC_ACD_ITEM, c, sizeof c);
  }
  int32_t old = i->State;
  if (old == state) return;
  i->State = state;
  // The longest stay counts from the first change and is never restarted.
  if (old == CC_ACD_ITEM_DELETED || old == CC_ACD_ITEM_ACTIVE) {
    Destroy(&i->MaxTimer);
  } else if (!i->MaxTimer && i->Group && i->Group->MaxTimeOut > 0) {
    // The message names the call by Tid and handle instead of pointing at the item, which may be
    // freed before the time is up. MaxTimeOut is passed on unscaled, unlike the VIP time, which is
    // in seconds.
    i->MaxTimer =
        CcPostAfter(uint32_t(i->Group->MaxTimeOut), CcAdrMessNew(CCI_ACD_MAX_TIMER_IND, i->Tid, i->Handle));
  }
  (void)ctx;
}

// Y stays ahead of X.
bool StaysAhead(const CcAcdItem* y, const CcAcdItem* x) {
  // A VIP beats a call without a level (-1), the higher level beats the lower, and equal levels go
  // by arrival, with a tie leaving y ahead. The signed difference survives a wrap of the
  // millisecond clock: y at 0xFFFFFFF0 and x at 0x10 differ by 32, so y was first.
  bool yVip = y->VipPriority != -1, xVip = x->VipPriority != -1;
  if (yVip != xVip) return yVip;
  if (y->VipPriority != x->VipPriority) return y->VipPriority > x->VipPriority;
  return int32_t(x->EnqueueTime - y->EnqueueTime) >= 0;
}

// Replaces a running timer; zero or less just stops it. The product is formed in 64 bits and
// capped, so 3,000,000 seconds becomes 2,147,483,647 ms instead of overflowing.
void VipTimerStart(CcAcdItem* i, int32_t seconds) {
  Destroy(&i->VipTimer);
  if (seconds <= 0) return;
  int64_t ms = int64_t(seconds) * 1000;
  if (ms > INT32_MAX) ms = INT32_MAX;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_ACD_VIP_TIMER_IND, 32);
  uint32_t h = uint32_t(i->Handle);
  KerMessAddIe(&m, &h, CP_IE_DESTINATION_HANDLE, sizeof h);
  i->VipTimer = CcPostAfter(uint32_t(ms), m);
}

// Places the item by its (new) VIP level; 1 when a new item may be offered at once.
int ItemPlace(CcCtx* ctx, CcAcdItem* x, const CC_S_IE_ACD_VIP* vip, bool fresh) {
  CcAcdGroup* g = x->Group;
  x->VipPriority = vip ? vip->Priority : -1;
  if (vip) VipTimerStart(x, vip->TimeToNext);
  // A new item is compared from the tail. A moved one starts at its old predecessor, read before
  // the removal, so it can move towards the head or stay but never falls back.
  KerListNode* from;
  if (fresh) {
    from = g->Queue.last;
  } else {
    from = x->Link.prev;
    KerListRemove(&x->Link);
  }
  KerListNode* passed = nullptr;
  KerListNode* p = from;
  // Stops at the nearest item that stays ahead. Afterwards p is the future predecessor, null for a
  // new head, and passed is the last item overtaken, the future successor.
  while (p && !StaysAhead(ItemAt(p), x)) {
    passed = p;
    p = p->prev;
  }
  bool renumber = true;
  if (p && !passed) {
    // Right behind the first item compared: only the placed item is announced.
    KerListInsertAfter(&x->Link, p);
    CcAcdItem* pi = ItemAt(p);
    if (fresh || x->Link.next == nullptr) {
      // The item is already linked, so renumbering counts it too and the assignment below agrees
      // with the key it just got. Behind key 512 the item gets 768.
      if (pi->OrderKey > kKeyCeiling) KeysRenumber(g, kStep);
      x->OrderKey = pi->OrderKey + kStep;
    } else if (ItemAt(x->Link.next)->OrderKey - pi->OrderKey < 2) {
      KeysRenumber(g, kStep);
    } else {
      x->OrderKey = pi->OrderKey + (ItemAt(x->Link.next)->OrderKey - pi->OrderKey) / 2;
    }
    x->Position = pi->Position + 1 < x->Position ? pi->Position + 1 : x->Position;
    // A new item starts at 100, and the line above only lowers that. Behind position 120 it would
    // stay at 100; this makes it 121.
    if (fresh) x->Position = pi->Position + 1;
    Announce(ctx, x);
    renumber = !fresh;
  } else if (p) {
    KerListInsertAfter(&x->Link, p);
    CcAcdItem* pi = ItemAt(p);
    CcAcdItem* ni = ItemAt(passed);
    // After renumbering, the neighbours are two steps apart with the item between them, so the
    // halving below works in both cases.
    if (int64_t(ni->OrderKey) - pi->OrderKey < 2) KeysRenumber(g, kStep);
    x->OrderKey = pi->OrderKey + (ni->OrderKey - pi->OrderKey) / 2;
  } else {
    // The old head is read before the push, because afterwards the list starts with the placed
    // item.
    CcAcdItem* first = ItemAt(g->Queue.first);
    KerListPushFront(&g->Queue, &x->Link);
    if (!first) {
      x->OrderKey = kStep;
    } else {
      if (first->OrderKey < 1) {
        // The queue without the new head from 512 on, so that the head gets 256.
        int32_t key = 2 * kStep;
        for (KerListNode* l = first->Link.list == &g->Queue ? &first->Link : nullptr; l;
             l = l->next, key += kStep)
          ItemAt(l)->OrderKey = key;
      }
      // Repeated new heads halve the key: 256, 128 and so on down to 1 and then 0. At 0 nothing
      // smaller is left, so the old queue moves up to start at 512 and the new head gets 256.
      x->OrderKey = first->OrderKey / 2;
    }
  }
  if (renumber) PositionsRenumber(ctx, g);
  if (!fresh) return 0;
  // Another QUEUED call that no member has rejected holds the new one back, wherever it stands,
  // even behind a VIP placed at the head. Calls being tried, suspended, active or already rejected
  // do not.
  for (KerListNode* l = g->Queue.first; l; l = l->next) {
    CcAcdItem* i = ItemAt(l);
    if (i != x && i->State == CC_ACD_ITEM_QUEUED && !i->Rejected) return 0;
  }
  return 1;
}

// Frees the timers and the reject set with the item. The caller must already have unlinked it from
// the group's queue and from its node.
void ItemFree(CcAcdItem* i) {
  Destroy(&i->MaxTimer);
  Destroy(&i->ResumeTimer);
  Destroy(&i->VipTimer);
  KerAvlClear(&i->RejectSet, [](void* p) { free(p); });
  free(i);
}

bool HasLiveChild(const CcDest* d) {
  for (KerListNode* l = d->Children.first; l; l = l->next)
    if (!(static_cast<CcDest*>(l->item)->StateFlags & CC_DEST_STATE_DONE)) return true;
  return false;
}

// Starts or restarts the pause between offers; a negative time counts as 0. The message carries
// the user id, so a user released in the meantime is simply not found when it arrives.
void Rest(CcCtx* ctx, CcAcdUser* u, int32_t ms) {
  Destroy(&u->RestTimer);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_ACD_USER_TIMEOUT_IND, 32);
  KerMessAddIe(&m, &u->UserId, CC_IE_USER_ID, sizeof u->UserId);
  u->RestTimer = CcPostAfter(uint32_t(ms > 0 ? ms : 0), m);
  CcAcdUserSetState(u, CC_ACD_USER_WAIT_NEXT_TRY);
  (void)ctx;
}

// Offers the node's call to one member; eligible is set when the member could take it at all.
int Offer(CcCtx* ctx, CcAcdGroup* g, CcDest* d, CcAcdRec* m, bool* eligible) {
  CcAcdItem* i = d->AcdItem;
  CcAcdUser* u = CcAcdUserGet(ctx, m->UserId);
  // Offline and rejecting members leave eligible untouched. If that holds for the whole group,
  // Distribute may send the call to the default destination. The refusals below come after the
  // flag is set, so a busy member keeps the call waiting.
  if (u->Status != CC_E_USER_STATUS_ONLINE || Rejects(i, m->UserId)) return 0;
  *eligible = true;
  if (KerHashFind(&ctx->QueueUserTable, &m->UserId)) return 0;
  if (u->State == CC_ACD_USER_TRYING) {
    // TRYING counts as busy while the node of that offer still holds an ACD item. If it does not,
    // the state is a leftover: the member is set to IDLE and gets this offer.
    CcDest* other = u->TryingHandle >= 0 ? LiveNode(ctx, uint32_t(u->TryingHandle)) : nullptr;
    if (other && other->AcdItem) return 0;
    CcAcdUserSetState(u, CC_ACD_USER_IDLE);
  } else if (u->State == CC_ACD_USER_WAIT_NEXT_TRY) {
    return 0;
  }
  CC_S_DEST dest{CC_E_DEST_TYPE_USER, m->UserId};
  CcDest* c = CcDestCreate(ctx, d, &dest, d->Frame, d->StoredMess);
  // Creating the child can end the call's stay in the group and free the item, so i is compared as
  // an address and not read until this test has passed.
  if (!c || d->AcdItem != i) return 0;
  u->TryingHandle = d->Handle;
  CcAcdUserSetState(u, CC_ACD_USER_TRYING);
  // The timer message is addressed to the child's handle, not the group node's; CcAcdOnRoutedCci
  // finds the group node as its parent.
  if (g->Flags.NEXT_NO_ANSWER) {
    Destroy(&c->SecondTimer);
    c->SecondTimer = CcPostAfter(uint32_t(g->NoAnswerTimeOut > 0 ? g->NoAnswerTimeOut : 0),
                                 CcAdrMessNew(CCI_ACD_NA_TIMER_IND, d->Tcon->Tid, c->Handle));
  }
  // The item remembers where its own next pass continues; the group remembers it for the next new
  // call of a cyclic group.
  i->LastDbId = g->LastOfferedDbId = m->DbId;
  i->LastPriority = g->LastOfferedPriority = m->Priority;
  return 1;
}

CcAcdRec* MemberOf(CcCtx* ctx, CcAcdUser* u, int32_t acdId) {
  for (KerListNode* l = u->Memberships.first; l; l = l->next) {
    auto* r = static_cast<CcAcdRec*>(l->item);
    if (r->AcdId == acdId) return r;
  }
  (void)ctx;
  return nullptr;
}

// The start of a pass at priority a: the first member above a, wrapping to the group's first.
CcAcdRec* SearchStart(CcCtx* ctx, int32_t acdId, int32_t a) {
  // With priorities 1, 2, 2, 5, a search from 2 skips both twos and starts at 5, a search from 5
  // wraps to 1, and -1 starts at the first member with nothing skipped. Null means the group has
  // no members.
  CcAcdRec* r = CcAcdMemberFrom(ctx, acdId, a);
  while (r && a != -1 && r->Priority == a) r = CcAcdMemberNext(r);
  return r ? r : CcAcdMemberFrom(ctx, acdId, -1);
}

// Returns 1 when the call was offered or has left the group and 0 when it goes on waiting or has
// no item. After a 1 the item may be gone, so callers must read AcdItem again.
int Distribute(CcCtx* ctx, CcAcdGroup* g, CcDest* d) {
  CcAcdItem* i = d->AcdItem;
  if (!i) return 0;
  bool eligible = false;
  CcAcdRec* reservedMember = nullptr;
  // 1.
  if (i->ReservedUser != -1) {
    CcAcdUser* u = UserFind(ctx, i->ReservedUser);
    CcAcdRec* m = u ? MemberOf(ctx, u, g->AcdId) : nullptr;
    // A reservation counts only if both sides name each other and the user is still a member of
    // this group.
    if (u && u->ReservedHandle == d->Handle && m) {
      if (Offer(ctx, g, d, m, &eligible)) {
        i->ReservedUser = -1;
        u->ReservedHandle = -1;
        ItemSetState(ctx, i, CC_ACD_ITEM_TRYING);
        CcAcdGroupsDump(ctx);
        return 1;
      }
      // The reserved member is online but busy: the call waits for them and nobody else is tried.
      // If they cannot take it at all, the reservation is dropped below and a normal pass follows.
      if (eligible) goto nothing;
    }
    if (u && u->ReservedHandle == d->Handle) u->ReservedHandle = -1;
    i->ReservedUser = -1;
    reservedMember = m;
  }
  {
    // 2.
    int32_t b = i->LastDbId, a = i->LastPriority;
    if (g->AllocStrategy == CC_E_BAS_CYCLIC && b == -1) b = g->LastOfferedDbId, a = g->LastOfferedPriority;
    CcAcdRec* start = nullptr;
    if (b != -1) {
      if (CcAcdRec* last = CcAcdMemberFind(ctx, g->AcdId, b)) {
        start = CcAcdMemberNext(last);
        if (!start) start = SearchStart(ctx, g->AcdId, -1);
      } else {
        // The last member has been removed meanwhile, so the stored priority stands in for the
        // lost place and the pass starts with the next higher one.
        start = SearchStart(ctx, g->AcdId, a);
      }
    } else {
      start = reservedMember ? reservedMember : SearchStart(ctx, g->AcdId, a);
    }
    // 4.
    bool all = g->AllocStrategy == CC_E_BAS_ALL && i->LastDbId == -1;
    bool offered = false;
    // Goes once round the group: with members A, B, C and a start at B the order is B, C, A, and
    // meeting B again ends it.
    for (CcAcdRec* m = start; m;) {
      if (Offer(ctx, g, d, m, &eligible)) {
        offered = true;
        if (!all) break;
      }
      // The offer took the call out of the group, so the item is freed and must not be touched
      // again.
      if (!d->AcdItem) return 1;
      m = CcAcdMemberNext(m);
      if (!m) m = CcAcdMemberFrom(ctx, g->AcdId, -1);
      if (m == start) break;
    }
    if (offered) {
      ItemSetState(ctx, i, CC_ACD_ITEM_TRYING);
      CcAcdGroupsDump(ctx);
      return 1;
    }
  }
nothing:
  // 5.
  if (eligible || g->Flags.WAIT_OPERATOR) {
    ItemSetState(ctx, i,
                 i->State == CC_ACD_ITEM_TRYING && HasLiveChild(d) ? CC_ACD_ITEM_TRYING : CC_ACD_ITEM_QUEUED);
    CcAcdGroupsDump(ctx);
    return 0;
  }
  CC_S_DEST def = g->DefaultDest;
  CcDestCreate(ctx, d, &def, d->Frame, d->StoredMess);
  CcAcdItemRelease(d);
  return 1;
}

// Asks for a new pass through a message to the own handler. The empty resume field is a mark:
// without it a SUSPENDED call stays suspended. The node must have a call.
void PostNextDest(CcDest* d, bool resume) {
  KerMess* m = CcAdrMessNew(CCI_ACD_NEXT_DEST_IND, d->Tcon->Tid, d->Handle);
  if (resume) KerMessAddIe(&m, nullptr, CC_IE_ACD_RESUME, 0);
  KerMessSend(m, KerGetCurrentHandle());
}

// Frees the call only if it names this user in return, and gives it a new pass since it may have
// been waiting for just this member. The user's side is cleared in any case.
void UserUnreserve(CcCtx* ctx, CcAcdUser* u) {
  if (u->ReservedHandle != -1)
    if (CcDest* n = LiveNode(ctx, uint32_t(u->ReservedHandle));
        n && n->AcdItem && n->AcdItem->ReservedUser == u->UserId) {
      n->AcdItem->ReservedUser = -1;
      PostNextDest(n, false);
    }
  u->ReservedHandle = -1;
}

// The same from the call's side: a user who has since been reserved for another call keeps that
// reservation.
void ItemUnreserve(CcCtx* ctx, CcDest* n) {
  CcAcdItem* i = n->AcdItem;
  if (!i || i->ReservedUser == -1) return;
  if (CcAcdUser* u = UserFind(ctx, i->ReservedUser); u && u->ReservedHandle == n->Handle)
    u->ReservedHandle = -1;
  i->ReservedUser = -1;
  PostNextDest(n, false);
}

// Picks one waiting call for the user and notifies its node; the offer itself is made in
// UserFreed. The user's own state is not checked here, because Offer turns down a user who is
// resting or still busy.
void UserFreeRec(CcCtx* ctx, CcAcdUser* u) {
  // 1.
  if (u->Status != CC_E_USER_STATUS_ONLINE) return;
  CcAcdItem* best = nullptr;
  CcAcdRec* bestM = nullptr;
  // 2.
  if (u->ReservedHandle != -1) {
    if (CcDest* n = LiveNode(ctx, uint32_t(u->ReservedHandle)); n && n->AcdItem && n->AcdItem->Group) {
      CcAcdItem* i = n->AcdItem;
      i->ReservedUser = -1;
      CcAcdRec* m = MemberOf(ctx, u, i->Group->AcdId);
      if (m && Offerable(i)) {
        RejectRemove(i, u->UserId);
        best = i;
        bestM = m;
      }
    }
    u->ReservedHandle = -1;
  }
  // 3.
  if (!best)
    for (KerListNode* ml = u->Memberships.first; ml; ml = ml->next) {
      auto* m = static_cast<CcAcdRec*>(ml->item);
      CcAcdGroup* g = GroupFind(ctx, m->AcdId);
      if (!g) continue;
      // In each queue the scan stops at the first item that beats the best so far. A VIP beats a
      // call without a level, a higher level a lower one, and at equal level the earlier arrival
      // wins: 900 beats 1000.
      for (KerListNode* l = g->Queue.first; l; l = l->next) {
        CcAcdItem* i = ItemAt(l);
        if (!Offerable(i) || Rejects(i, u->UserId)) continue;
        bool wins =
            !best || (i->VipPriority != -1 && best->VipPriority == -1) ||
            (((i->VipPriority != -1) == (best->VipPriority != -1)) && i->VipPriority > best->VipPriority) ||
            (i->VipPriority == best->VipPriority && int32_t(best->EnqueueTime - i->EnqueueTime) >= 0);
        if (!wins) continue;
        best = i;
        bestM = m;
        break;
      }
    }
  if (!best) return;
  // 4.
  CcDest* n = LiveNode(ctx, uint32_t(best->Handle));
  if (!n) return;
  KerMess* msg = CcAdrMessNew(CCI_ACD_USER_FREED_IND, n->Tcon->Tid, n->Handle);
  CC_S_IE_ACD_RECORD rec{bestM->AcdId, bestM->DbId, u->UserId, -1};
  KerMessAddIe(&msg, &rec, CC_IE_ACD_RECORD, sizeof rec);
  KerMessSend(msg, KerGetCurrentHandle());
  CcReachedFree(&n->Tcon->ReachedTable);
}

// Group, membership and item are looked up again because any of them may have changed since the
// notice was sent. If the call can no longer take the member, the last line searches another call
// for them.
void UserFreed(CcCtx* ctx, KerMess* m, CcDest* d) {
  auto* rec =
      static_cast<const CC_S_IE_ACD_RECORD*>(CcIeFindRecord(m, CC_IE_ACD_RECORD, sizeof(CC_S_IE_ACD_RECORD)));
  if (!rec) return;
  CcAcdRec* member = CcAcdMemberFind(ctx, rec->AcdId, rec->DbId);
  CcAcdGroup* g = member ? GroupFind(ctx, rec->AcdId) : nullptr;
  if (g && d && d->AcdItem && d->AcdItem->Group == g && Offerable(d->AcdItem)) {
    CcTcon* t = d->Tcon;
    if (!CcRouteAgain(t, d, 0, 1)) return;
    CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
    bool eligible = false;
    CcAcdItem* i = d->AcdItem;
    if (Offer(ctx, g, d, member, &eligible)) ItemSetState(ctx, i, CC_ACD_ITEM_TRYING);
    if (d->Frame) CcFrameProgress(ctx, d->Frame);
    return;
  }
  CcAcdUserFree(ctx, rec->UserId);
}

void Answer(KerMess* req, uint16_t id) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_CC, id, 64);
  KerMessAddIeCopy(&a, KerMessFindIe(req, IE_REFERENCE));
  KerMessSend(a, req->SrcHandle);
}

// Returns a node whose AcdItem and Group are both set, so the request handlers read them without
// further tests.
CcDest* RequestNode(CcCtx* ctx, KerMess* m) {
  auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
  CcDest* n = h ? LiveNode(ctx, *h) : nullptr;
  return n && n->AcdItem && n->AcdItem->Group ? n : nullptr;
}

// Links user and call from both sides, as Distribute demands. It makes no offer itself: the call
// goes to the user in its next pass or when the user becomes free.
bool ReserveUser(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  CcAcdUser* u = id ? UserFind(ctx, *id) : nullptr;
  CcDest* n = RequestNode(ctx, m);
  if (!u || !n || !Offerable(n->AcdItem) || !MemberOf(ctx, u, n->AcdItem->Group->AcdId)) return false;
  CcAcdItem* i = n->AcdItem;
  // The user's former call is let go before the handle is overwritten, since UserUnreserve finds
  // that call through it. Reserving the same pair again skips this and the next release.
  if (u->ReservedHandle != -1 && u->ReservedHandle != n->Handle) UserUnreserve(ctx, u);
  u->ReservedHandle = n->Handle;
  if (i->ReservedUser != -1 && i->ReservedUser != u->UserId) ItemUnreserve(ctx, n);
  i->ReservedUser = u->UserId;
  RejectRemove(i, u->UserId);
  return true;
}

// Handles all user and handle fields of the message, so one request can cancel several
// reservations, by user or by call. Fields too short for a number are skipped.
void CancelReservation(CcCtx* ctx, KerMess* m) {
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (uint32_t(KerIeHeader(ie)->Len) < 4) continue;
    int32_t v;
    memcpy(&v, ie, sizeof v);
    if (KerIeHeader(ie)->Type == CC_IE_USER_ID) {
      if (CcAcdUser* u = UserFind(ctx, v)) UserUnreserve(ctx, u);
    } else if (KerIeHeader(ie)->Type == CP_IE_DESTINATION_HANDLE) {
      if (CcDest* n = LiveNode(ctx, uint32_t(v)); n && n->AcdItem && n->AcdItem->Group) ItemUnreserve(ctx, n);
    }
  }
}

// Only posts the request for a pass. The resume mark lets it also wake a SUSPENDED call before its
// timer ends.
bool StartTrying(CcCtx* ctx, KerMess* m) {
  CcDest* n = RequestNode(ctx, m);
  if (!n || !(Offerable(n->AcdItem) || n->AcdItem->State == CC_ACD_ITEM_SUSPENDED)) return false;
  PostNextDest(n, true);
  return true;
}

bool StopTrying(CcCtx* ctx, KerMess* m) {
  CcDest* n = RequestNode(ctx, m);
  if (!n || n->AcdItem->State != CC_ACD_ITEM_TRYING) return false;
  CcTcon* t = n->Tcon;
  for (KerListNode* l = n->Children.first; l; l = l->next) {
    auto* c = static_cast<CcDest*>(l->item);
    if (c->StateFlags & CC_DEST_STATE_DONE) continue;
    // Marked done before the cancel is collected; the mark is also what HasLiveChild and the other
    // loops over children test.
    c->StateFlags |= CC_DEST_STATE_DONE;
    CcDestCollectCancel(ctx, t, c, 0);
  }
  KerMess* ind = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 128);
  CC_S_ADR adr{t->DestCr, t->Tid};
  KerMessAddIe(&ind, &adr, CC_IE_ADR, sizeof adr);
  CcDestIndFinish(t, &ind);  // sent also when the finishing step would drop it
  KerPortSend(CC_PORT_CP, ind);
  CcReachedFree(&t->ReachedTable);
  CcAcdItem* i = n->AcdItem;
  auto* timeout = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_ACD_TIMEOUT, 4));
  // A missing or shorter time gives 1000 ms: 500 becomes 1000, while 5000 stays.
  int32_t ms = timeout && *timeout > 1000 ? *timeout : 1000;
  Destroy(&i->ResumeTimer);
  KerMess* resume = CcAdrMessNew(CCI_ACD_NEXT_DEST_IND, t->Tid, n->Handle);
  KerMessAddIe(&resume, nullptr, CC_IE_ACD_RESUME, 0);
  i->ResumeTimer = CcPostAfter(uint32_t(ms), resume);
  // A SUSPENDED item is not Offerable, so freed members pass it over until the resume message sets
  // it back to QUEUED. It keeps its place in the queue.
  ItemSetState(ctx, i, CC_ACD_ITEM_SUSPENDED);
  return true;
}

}  // namespace

// Returns 1 without creating an item if the group is unknown or the node has no call. Otherwise
// returns 0, which says nothing about whether the call was offered, is waiting or went on to the
// default destination.
int CcAcdEnqueue(CcCtx* ctx, CcDest* node, KerMess* answer) {
  // 1.
  CcAcdGroup* g = GroupFind(ctx, node->Dest.Id);
  if (!g || !node->Tcon) return 1;
  // 2.
  auto* i = static_cast<CcAcdItem*>(calloc(1, sizeof(CcAcdItem)));
  KerListNodeInit(&i->Link, i);
  i->State = CC_ACD_ITEM_CREATED;
  i->Tid = node->Tcon->Tid;
  i->Handle = node->Handle;
  i->OrderKey = kStep;
  i->EnqueueTime = ctx->Init.NowMs();
  i->Group = g;
  // Deliberately high: PositionsRenumber only lowers positions, so starting at 0 would keep the
  // caller from getting or hearing a real one.
  i->Position = 100;
  i->VipPriority = -1;
  i->LastDbId = i->LastPriority = -1;
  i->ReservedUser = -1;
  KerAvlInit(&i->RejectSet, RejectKey, CmpI32, 1);
  // The node holds the item from here on. The link into AcdNodes lets CcAcdCallAnswered find it,
  // and ItemPlace adds it to the group's queue.
  node->AcdItem = i;
  KerListPushBack(&node->Tcon->AcdNodes, &node->AcdLink);
  // 3.
  auto* vip =
      static_cast<const CC_S_IE_ACD_VIP*>(CcIeFindRecord(answer, CC_IE_ACD_VIP, sizeof(CC_S_IE_ACD_VIP)));
  if (ItemPlace(ctx, i, vip, true)) {
    Distribute(ctx, g, node);
  } else {
    ItemSetState(ctx, i, CC_ACD_ITEM_QUEUED);
    CcAcdGroupsDump(ctx);
  }
  return 0;
}

// Does nothing without an item, so a second call does no harm. Renumbering follows the removal, so
// callers behind move up and hear their new position; the group is read before the item is freed.
void CcAcdItemRelease(CcDest* node) {
  CcAcdItem* i = node->AcdItem;
  if (!i) return;
  CcCtx* ctx = node->Tcon ? node->Tcon->Ctx : nullptr;
  if (ctx) ItemSetState(ctx, i, CC_ACD_ITEM_DELETED);
  CcAcdGroup* g = i->Group;
  KerListRemove(&i->Link);
  node->AcdItem = nullptr;
  KerListRemove(&node->AcdLink);
  ItemFree(i);
  if (g && ctx) {
    PositionsRenumber(ctx, g);
    CcAcdGroupsDump(ctx);
  }
}

// For a queue that is being emptied as a whole: no renumbering, announcement or dump. The node is
// cleared only if it still holds this very item.
void CcAcdItemDetachFree(CcCtx* ctx, CcAcdItem* i) {
  if (CcDest* n = CcDestFind(ctx, uint32_t(i->Handle)); n && n->AcdItem == i) {
    n->AcdItem = nullptr;
    KerListRemove(&n->AcdLink);
  }
  KerListRemove(&i->Link);
  ItemFree(i);
}

void CcAcdUserFree(CcCtx* ctx, int32_t userId) {
  if (CcAcdUser* u = UserFind(ctx, userId)) UserFreeRec(ctx, u);
}

void CcAcdQueueUserGone(CcCtx* ctx, int32_t userId) {
  CcAcdUserFree(ctx, userId);
}

// An offer that ended without the member's doing (the call went, or left the group): the member is
// IDLE again and may take a waiting call, which the notice finds once the tree being destroyed is
// gone.
static void FreedWithoutRest(CcAcdUser* u) {
  CcAcdUserSetState(u, CC_ACD_USER_IDLE);
  // The address names no node, so CcAcdOnCci handles the notice and searches by the user id in the
  // record; the group and member ids of -1 are not used.
  KerMess* notice = CcAdrMessNew(CCI_ACD_USER_FREED_IND, 0, -1);
  CC_S_IE_ACD_RECORD rec{-1, -1, u->UserId, -1};
  KerMessAddIe(&notice, &rec, CC_IE_ACD_RECORD, sizeof rec);
  KerMessSend(notice, KerGetCurrentHandle());
}

void CcAcdTryEnded(CcDest* n, const IE_S_CAUSE* cause) {
  CcDest* d = n->Parent;
  CcTcon* t = n->Tcon;
  if (!d || !t || n->Dest.Type != CC_E_DEST_TYPE_USER) return;
  CcCtx* ctx = t->Ctx;
  CcAcdUser* u = UserFind(ctx, n->Dest.Id);
  // Ignores the end of an offer that is not the user's current one, so a late ending cannot
  // disturb a newer offer.
  if (!u || u->TryingHandle != d->Handle) return;
  u->TryingHandle = -1;
  // The no-answer timer has already put the member to rest, and ending the offer must not cut that
  // short.
  if (u->State == CC_ACD_USER_WAIT_NEXT_TRY) return;
  // A missing cause counts as normal clearing and so leads to a rest in the last branch.
  int32_t k = cause ? cause->Value : CP_E_CAUSE_NORMAL_CALL_CLEARING;
  CcAcdItem* i = d->AcdItem;
  if (!i) {
    // The call left the group while the member was offered it (its longest stay ran out, the
    // group was removed, another member's reject ended it): the member is free again.
    FreedWithoutRest(u);
    return;
  }
  if (k == CP_E_CAUSE_UNSELECTED_USER_CLEARING) {
    CcAcdUserSetState(u, CC_ACD_USER_IDLE);
  } else if (k == CP_E_CAUSE_CALL_REJECT) {
    // With the flag the call stays and skips this member in later passes; its Rejected mark also
    // stops it from holding back new calls in ItemPlace. Without the flag a single reject takes
    // the call out of the group.
    if (i && i->Group && i->Group->Flags.NEXT_CALL_REJECT) {
      i->Rejected = 1;
      RejectAdd(i, u->UserId);
    } else if (i) {
      CcAcdItemRelease(d);
    }
    CcAcdUserSetState(u, CC_ACD_USER_IDLE);
  } else if (i && i->Group) {
    Rest(ctx, u, i->Group->TryTimeOut);
  }
}

// Empties the call's list of ACD nodes. The items stay in their queues as ACTIVE, where they no
// longer count for positions and are not offered.
void CcAcdCallAnswered(CcTcon* t) {
  while (auto* n = static_cast<CcDest*>(KerListPopFront(&t->AcdNodes)))
    if (n->AcdItem) ItemSetState(t->Ctx, n->AcdItem, CC_ACD_ITEM_ACTIVE);
}

int CcAcdOnCc(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CC_ACD_RESERVE_USER_REQ:
      // A sender turned down by CcSenderTrusted gets the reject answer and the request is not
      // carried out. The cancel request below is confirmed in either case.
      Answer(m, CcSenderTrusted(m->SrcHandle) && ReserveUser(ctx, m) ? CC_ACD_RESERVE_USER_CONF
                                                                     : CC_ACD_RESERVE_USER_REJECT_CONF);
      return 1;
    case CC_ACD_CANCEL_RESERVATION_REQ:
      if (CcSenderTrusted(m->SrcHandle)) CancelReservation(ctx, m);
      Answer(m, CC_ACD_CANCEL_RESERVATION_CONF);
      return 1;
    case CC_ACD_START_TRYING_REQ:
      Answer(m, CcSenderTrusted(m->SrcHandle) && StartTrying(ctx, m) ? CC_ACD_START_TRYING_CONF
                                                                     : CC_ACD_START_TRYING_REJECT_CONF);
      return 1;
    case CC_ACD_STOP_TRYING_REQ:
      Answer(m, CcSenderTrusted(m->SrcHandle) && StopTrying(ctx, m) ? CC_ACD_STOP_TRYING_CONF
                                                                    : CC_ACD_STOP_TRYING_REJECT_CONF);
      return 1;
    default:
      return 0;
  }
}

int CcAcdOnCci(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CCI_ACD_USER_TIMEOUT_IND: {
      auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
      CcAcdUser* u = id ? UserFind(ctx, *id) : nullptr;
      if (!u) return 1;
      Destroy(&u->RestTimer);
      // A user who left the rest state meanwhile is not touched. One found in QueueUserTable
      // becomes IDLE but is not given a call here.
      if (u->State == CC_ACD_USER_WAIT_NEXT_TRY) {
        CcAcdUserSetState(u, CC_ACD_USER_IDLE);
        if (!KerHashFind(&ctx->QueueUserTable, &u->UserId)) UserFreeRec(ctx, u);
      }
      return 1;
    }
    // Asks for the call's next VIP level. Nothing moves until the answer reaches CcAcdOnVipConf,
    // and the level stays as it is if none comes.
    case CCI_ACD_VIP_TIMER_IND: {
      auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
      CcDest* n = h ? LiveNode(ctx, *h) : nullptr;
      if (!n || !n->AcdItem || !n->AcdItem->Group) return 1;
      CcAcdItem* i = n->AcdItem;
      Destroy(&i->VipTimer);
      KerMess* r = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ, 64);
      KerMessAddIe(&r, h, CP_IE_DESTINATION_HANDLE, sizeof *h);
      CC_S_IE_ACD_VIP_TIMEOUT vt{i->Group->AcdId, i->VipPriority};
      KerMessAddIe(&r, &vt, CC_IE_ACD_VIP_TIMEOUT, sizeof vt);
      KerPortSend(CC_PORT_DB, r);
      return 1;
    }
    case CCI_ACD_USER_FREED_IND: {
      // A notice whose node is gone (or is a call's own node) serves the user elsewhere.
      auto* adr = static_cast<const CCI_S_ADR*>(CcIeFindRecord(m, CCI_IE_ADR, sizeof(CCI_S_ADR)));
      CcDest* n = adr ? CcDestFind(ctx, adr->Handle) : nullptr;
      // Returning 0 leaves a notice with a usable node unhandled here; CcAcdOnRoutedCci takes the
      // same message together with its node.
      if (n && !(n->Flags & CC_DEST_OWN) && n->Tcon) return 0;
      if (auto* rec = static_cast<const CC_S_IE_ACD_RECORD*>(
              CcIeFindRecord(m, CC_IE_ACD_RECORD, sizeof(CC_S_IE_ACD_RECORD))))
        CcAcdUserFree(ctx, rec->UserId);
      return 1;
    }
    default:
      return 0;
  }
}

int CcAcdOnVipConf(CcCtx* ctx, KerMess* m) {
  auto* h = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4));
  CcDest* n = h ? LiveNode(ctx, *h) : nullptr;
  if (!n || !n->AcdItem || !n->AcdItem->Group) return 1;
  auto* vip = static_cast<const CC_S_IE_ACD_VIP*>(CcIeFindRecord(m, CC_IE_ACD_VIP, sizeof(CC_S_IE_ACD_VIP)));
  if (vip) {
    // Sets the new level, starts the timer for the one after it, and moves the call forward if it
    // now beats those ahead.
    ItemPlace(ctx, n->AcdItem, vip, false);
  } else {
    n->AcdItem->VipPriority = -1;  // keeps its place
  }
  CcAcdGroupsDump(ctx);
  return 1;
}

int CcAcdOnRoutedCci(CcCtx* ctx, KerMess* m, CcDest* n) {
  CcTcon* t = n->Tcon;
  switch (m->Id) {
    case CCI_ACD_USER_FREED_IND:
      UserFreed(ctx, m, n);
      return 1;
    case CCI_ACD_NA_TIMER_IND: {
      CcDest* d = n->Parent;
      if (n->Dest.Type != CC_E_DEST_TYPE_USER || !d || !d->AcdItem ||
          d->AcdItem->State != CC_ACD_ITEM_TRYING || !d->AcdItem->Group)
        return 1;
      CcAcdGroup* g = d->AcdItem->Group;
      // The rest begins before the offer is cancelled: the next pass then skips this member, and
      // CcAcdTryEnded finds them resting and leaves them so.
      if (CcAcdUser* u = UserFind(ctx, n->Dest.Id)) Rest(ctx, u, g->TryTimeOut);
      if (!CcRouteAgain(t, d, 0, 1)) return 1;
      CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
      n->StateFlags |= CC_DEST_STATE_DONE;
      CcDestCollectCancel(ctx, t, n, 1);
      if (!Distribute(ctx, g, d)) CcRouteAgainEnd(ctx, t);
      return 1;
    }
    case CCI_ACD_NEXT_DEST_IND: {
      CcAcdItem* i = n->AcdItem;
      if (!i || !i->Group) return 1;
      // A suspended call without the resume mark falls through, is not Offerable and stays as it
      // is. With the mark, a resume timer still running is dropped so that it cannot fire a second
      // pass.
      if (i->State == CC_ACD_ITEM_SUSPENDED && KerMessFindIe(m, CC_IE_ACD_RESUME)) {
        Destroy(&i->ResumeTimer);
        ItemSetState(ctx, i, CC_ACD_ITEM_QUEUED);
      }
      if (Offerable(i) && CcRouteAgain(t, n, 0, 1)) {
        CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
        Distribute(ctx, i->Group, n);
        if (n->Frame) CcFrameProgress(ctx, n->Frame);
      }
      return 1;
    }
    case CCI_ACD_MAX_TIMER_IND: {
      CcAcdItem* i = n->AcdItem;
      if (!i || !i->Group || i->State == CC_ACD_ITEM_DELETED || i->State == CC_ACD_ITEM_ACTIVE) return 1;
      // The item goes before the open offers are cancelled, so members whose offers end find no
      // item and become IDLE at once instead of resting.
      CcAcdItemRelease(n);
      if (!CcRouteAgain(t, n, 0, 1)) return 1;
      CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
      for (KerListNode* l = n->Children.first; l; l = l->next) {
        auto* c = static_cast<CcDest*>(l->item);
        if (c->StateFlags & CC_DEST_STATE_DONE) continue;
        c->StateFlags |= CC_DEST_STATE_DONE;
        CcDestCollectCancel(ctx, t, c, 0);
      }
      if (n->Frame) CcFrameProgress(ctx, n->Frame);
      return 1;
    }
    default:
      return 0;
  }
}

void CcAcdOfferCleared(CcDest* d, CcDest* v) {
  if (v->Dest.Type != CC_E_DEST_TYPE_USER || !d->Tcon) return;
  CcAcdUser* u = UserFind(d->Tcon->Ctx, v->Dest.Id);
  if (!u || u->TryingHandle != d->Handle) return;
  // Clearing the handle makes a later CcAcdTryEnded for the same offer return early, so the member
  // is not freed twice. A resting member keeps the rest.
  u->TryingHandle = -1;
  if (u->State != CC_ACD_USER_WAIT_NEXT_TRY) FreedWithoutRest(u);
}

void CcAcdRedistribute(CcCtx* ctx, CcDest* d, const IE_S_CAUSE* cause) {
  CcTcon* t = d->Tcon;
  if (!t || !CcRouteAgain(t, d, 0, 1)) return;
  CcReachedFree(&t->ReachedTable);
  t->RouteFlags &= ~uint32_t(CC_ROUTE_RESTART);
  t->FwFlags |= CC_FW_FORWARDED | CC_FW_BUNDLE;
  t->NodeCount = 0;
  // The failed offers end first, so that a rejecting member is left out of the next pass.
  while (d->Children.first) CcDestDestroy(static_cast<CcDest*>(d->Children.first->item), cause);
  // Destroying the children may have released the item, for instance after a reject without
  // NEXT_CALL_REJECT, so it is read again here. If there is nothing to offer, the routing started
  // above is ended.
  if (!d->AcdItem || !Distribute(ctx, d->AcdItem->Group, d)) CcRouteAgainEnd(ctx, t);
}

void CcAcdOfferDeadEnd(CcDest* d, CcDest* x) {
  CcAcdOfferCleared(d, x);
  CcAcdItem* i = d->AcdItem;
  if (!i || i->State != CC_ACD_ITEM_TRYING || !d->Tcon) return;
  for (KerListNode* l = d->Children.first; l; l = l->next) {
    auto* c = static_cast<CcDest*>(l->item);
    // x is left out of the test because it may not be marked done yet. Another open offer keeps
    // the call TRYING; without one it returns to QUEUED and can be offered again.
    if (c != x && !(c->StateFlags & CC_DEST_STATE_DONE)) return;
  }
  ItemSetState(d->Tcon->Ctx, i, CC_ACD_ITEM_QUEUED);
}
