// ACD groups, their members and the member users as the CCD module pushes them: groups by id, every
// membership in a member tree (AcdId, DbId) and a priority tree (AcdId, Priority, equal keys kept in
// arrival order as the tree chains them), and one record per member user with its presence and offer
// state. The dumps go to standard output, the server's console log.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Compares the two numbers in order without subtracting, so extreme values cannot overflow. Both
// arguments are read as two adjacent int32 values, which makes this usable for any key laid out
// that way.
int CmpPair(const void* a, const void* b) {
  auto* x = static_cast<const int32_t*>(a);
  auto* y = static_cast<const int32_t*>(b);
  if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
  if (x[1] != y[1]) return x[1] < y[1] ? -1 : 1;
  return 0;
}
int CmpI32(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
// Returns the address of AcdId, but CmpPair reads the int32 behind it as well, so DbId has to stay
// directly after AcdId in CcAcdRec.
const void* MemberKey(const void* item) {
  return &static_cast<const CcAcdRec*>(item)->AcdId;
}
// PriAcdId repeats AcdId so that a second adjacent pair, group and Priority, exists in the same
// record. The two copies must stay equal, or the priority walk would leave the group too early.
const void* PriorityKey(const void* item) {
  return &static_cast<const CcAcdRec*>(item)->PriAcdId;
}
const void* UserKey(const void* item) {
  return &static_cast<const CcAcdUser*>(item)->UserId;
}

KerAvlTree* Priorities(CcCtx* ctx) {
  return &ctx->AcdTrees[0];
}
KerAvlTree* Members(CcCtx* ctx) {
  return &ctx->AcdTrees[1];
}
// CcAcdQueue.cpp reaches this tree directly as AcdTrees[2], so the index must change in both
// places or in neither.
KerAvlTree* Users(CcCtx* ctx) {
  return &ctx->AcdTrees[2];
}

CcAcdGroup* GroupFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcAcdGroup*>(KerHashFind(&ctx->AcdGroupTable, &id));
}

CcAcdUser* UserFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcAcdUser*>(KerAvlFind(Users(ctx), &id));
}

// Each CC_IE_ACD_... field of the message in order; a field shorter than its record is skipped.
template <typename T, typename F>
void EachRecord(KerMess* m, int32_t id, F f) {
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type != id || uint32_t(KerIeHeader(ie)->Len) < sizeof(T)) continue;
    // The copy gives the callback an aligned record of its own. A field longer than T passes the
    // length test and its tail is ignored.
    T rec;
    memcpy(&rec, ie, sizeof rec);
    f(rec);
  }
}

// The caller takes the group out of AcdGroupTable first. The loop ends because CcAcdItemDetachFree
// unlinks the head item it is given.
void GroupFree(CcCtx* ctx, CcAcdGroup* g) {
  // The queue's items leave with the group; the calls stay at their nodes, no longer ACD nodes.
  while (CcAcdItem* i = g->Queue.first ? static_cast<CcAcdItem*>(g->Queue.first->item) : nullptr)
    CcAcdItemDetachFree(ctx, i);
  free(g);
}

// Additions and changes are applied before removals, so a group named in both kinds of field ends
// up removed. A known group keeps its queue and its last offered member; just its settings are
// replaced.
void OnGroups(CcCtx* ctx, KerMess* m) {
  EachRecord<CC_S_IE_ACD_GROUP>(m, CC_IE_ACD_GROUP, [&](const CC_S_IE_ACD_GROUP& r) {
    CcAcdGroup* g = GroupFind(ctx, r.AcdId);
    if (!g) {
      g = static_cast<CcAcdGroup*>(calloc(1, sizeof(CcAcdGroup)));
      g->AcdId = r.AcdId;
      KerListInit(&g->Queue);
      // -1 means that nobody has been offered a call yet. The zero left by calloc would read as a
      // real DbId when a cyclic group looks for its next member.
      g->LastOfferedDbId = -1;
      g->LastOfferedPriority = -1;
      KerHashEntryInit(&g->TableEntry, g);
      KerHashInsert(&ctx->AcdGroupTable, &g->TableEntry);
    }
    // Waiting items point at the group, so new settings count from the next distribution on.
    // Timers already running keep their old length.
    g->AllocStrategy = r.AllocStrategy;
    g->Flags = r.Flags;
    g->DefaultDest = r.DefaultDest;
    g->NoAnswerTimeOut = r.NoAnswerTimeOut;
    g->TryTimeOut = r.TryTimeOut;
    g->MaxTimeOut = r.MaxTimeOut;
  });
  bool removed = false;
  EachRecord<CC_S_IE_ACD_REMOVED>(m, CC_IE_ACD_REMOVED, [&](const CC_S_IE_ACD_REMOVED& r) {
    CcAcdGroup* g = GroupFind(ctx, r.AcdId);
    if (!g) return;
    KerHashRemove(&g->TableEntry);
    GroupFree(ctx, g);
    removed = true;
  });
  if (removed) CcAcdGroupsDump(ctx);
}

// The record leaves both trees and the user's list before it is freed. The user id is saved first,
// and the release comes last because CcAcdUserRelease keeps a user who still has memberships.
void MemberRemove(CcCtx* ctx, CcAcdRec* rec) {
  KerAvlRemove(&rec->MemberNode);
  if (rec->PriorityNode.tree) KerAvlRemove(&rec->PriorityNode);
  KerListRemove(&rec->UserLink);
  int32_t user = rec->UserId;
  free(rec);
  CcAcdUserRelease(ctx, user);
}

// Adds or updates memberships, then handles removals. A record that arrives again unchanged
// touches neither the user nor the priority tree.
void OnRecords(CcCtx* ctx, KerMess* m) {
  EachRecord<CC_S_IE_ACD_RECORD>(m, CC_IE_ACD_RECORD, [&](const CC_S_IE_ACD_RECORD& r) {
    CcAcdRec* rec = CcAcdMemberFind(ctx, r.AcdId, r.DbId);
    bool fresh = !rec;
    if (fresh) {
      rec = static_cast<CcAcdRec*>(calloc(1, sizeof(CcAcdRec)));
      // The key fields are filled before the node goes into the member tree, since the tree finds
      // its place by reading them from the record.
      rec->AcdId = rec->PriAcdId = r.AcdId;
      rec->DbId = r.DbId;
      rec->UserId = -1;
      KerAvlNodeInit(&rec->MemberNode, rec);
      KerAvlNodeInit(&rec->PriorityNode, rec);
      KerListNodeInit(&rec->UserLink, rec);
      KerAvlInsert(Members(ctx), &rec->MemberNode);
    }
    // A new record has to pass here even if the message carries user -1, the value it was just
    // given, because it is not yet in any user's list.
    if (fresh || rec->UserId != r.UserId) {
      if (!fresh) {
        // Unlinking comes before the release: the old user is freed if this was the last
        // membership, and the list holding the link goes with it.
        KerListRemove(&rec->UserLink);
        CcAcdUserRelease(ctx, rec->UserId);
      }
      rec->UserId = r.UserId;
      CcAcdUser* u = CcAcdUserGet(ctx, r.UserId);
      KerListPushBack(&u->Memberships, &rec->UserLink);
      CcAcdUsersDump(ctx);
      // An online user may take a call already waiting in the group just joined. A user created a
      // moment ago is still OFFLINE, so nothing happens for them until the status arrives.
      CcAcdUserFree(ctx, r.UserId);
    }
    // The test for a new record matters with priority 0: calloc already left 0 in the field, so
    // comparing alone would never put the record into the priority tree.
    if (fresh || rec->Priority != r.Priority) {
      // The tree reads its key from the record, so the node must be out before Priority changes.
      // Changing it in place would break the tree's order.
      if (!fresh) KerAvlRemove(&rec->PriorityNode);
      rec->Priority = r.Priority;
      KerAvlInsert(Priorities(ctx), &rec->PriorityNode);
    }
  });
  EachRecord<CC_S_IE_ACD_REMOVED>(m, CC_IE_ACD_REMOVED, [&](const CC_S_IE_ACD_REMOVED& r) {
    if (CcAcdRec* rec = CcAcdMemberFind(ctx, r.AcdId, r.DbId)) MemberRemove(ctx, rec);
  });
}

// Unknown users and repeated statuses are ignored. The status is stored before CcAcdUserFree runs
// because the search for a call gives up on users who are not ONLINE. Going offline changes
// neither the offer state nor a running offer.
void OnStatus(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_ID, 4));
  auto* status = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_USER_STATUS, 4));
  if (!id || !status) return;
  CcAcdUser* u = UserFind(ctx, *id);
  if (!u || u->Status == *status) return;
  u->Status = *status;
  if (*status == CC_E_USER_STATUS_ONLINE) CcAcdUserFree(ctx, u->UserId);
}

const char* ItemTag(int32_t state) {
  switch (state) {
    case CC_ACD_ITEM_QUEUED:
      return "Que";
    case CC_ACD_ITEM_SUSPENDED:
      return "Sus";
    case CC_ACD_ITEM_TRYING:
      return "Try";
    case CC_ACD_ITEM_ACTIVE:
      return "Act";
    default:
      return "Inv";
  }
}

}  // namespace

// Members of a group may share a priority, so the priority tree is set up differently from the
// other two, whose keys identify one record.
void CcAcdInit(CcCtx* ctx) {
  KerAvlInit(Priorities(ctx), PriorityKey, CmpPair, 0);
  KerAvlInit(Members(ctx), MemberKey, CmpPair, 1);
  KerAvlInit(Users(ctx), UserKey, CmpI32, 1);
}

// Finds the user or creates the record, which the user tree then owns. A new user counts as
// OFFLINE and gets no offers until OnStatus handles a status for them; the request sent at the end
// asks for it.
CcAcdUser* CcAcdUserGet(CcCtx* ctx, int32_t userId) {
  if (CcAcdUser* u = UserFind(ctx, userId)) return u;
  auto* u = static_cast<CcAcdUser*>(calloc(1, sizeof(CcAcdUser)));
  u->UserId = userId;
  u->State = CC_ACD_USER_CREATED;
  u->TryingHandle = -1;
  u->ReservedHandle = -1;
  u->Status = CC_E_USER_STATUS_OFFLINE;
  KerListInit(&u->Memberships);
  KerAvlNodeInit(&u->Node, u);
  KerAvlInsert(Users(ctx), &u->Node);
  CcAcdUserSetState(u, CC_ACD_USER_IDLE);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_USER_STATUS_REQ, 32);
  KerMessAddIe(&m, &userId, CC_IE_USER_ID, sizeof userId);
  KerPortSend(CC_PORT_DB, m);
  return u;
}

// Does nothing while a membership remains, so callers unlink theirs first. The pointer held by a
// caller may be dead afterwards.
void CcAcdUserRelease(CcCtx* ctx, int32_t userId) {
  CcAcdUser* u = UserFind(ctx, userId);
  if (!u || u->Memberships.count) return;
  KerAvlRemove(&u->Node);
  KerMessTimerDestroy(u->RestTimer);
  free(u);
  CcAcdUsersDump(ctx);
}

CcAcdRec* CcAcdMemberFind(CcCtx* ctx, int32_t acdId, int32_t dbId) {
  int32_t key[2] = {acdId, dbId};
  return static_cast<CcAcdRec*>(KerAvlFind(Members(ctx), key));
}

CcAcdRec* CcAcdMemberFrom(CcCtx* ctx, int32_t acdId, int32_t priority) {
  // Priority -1 is the group's first member: every stored priority of the group is at least the
  // smallest 32-bit value.
  int32_t key[2] = {acdId, priority == -1 ? INT32_MIN : priority};
  // The lower bound may lie in a later group, hence the AcdId test below. With priorities 1, 3, 3
  // in the group, asking for 2 gives the first 3, and asking for 4 gives null.
  KerAvlNode* n = KerAvlLowerBound(Priorities(ctx), key);
  if (!n) return nullptr;
  auto* rec = static_cast<CcAcdRec*>(n->item);
  return rec->AcdId == acdId ? rec : nullptr;
}

// Steps through members of equal priority as well and returns null after the group's last member.
// It does not wrap; callers that want a round start again with CcAcdMemberFrom.
CcAcdRec* CcAcdMemberNext(const CcAcdRec* member) {
  KerAvlNode* n = KerAvlNext(&member->PriorityNode);
  if (!n) return nullptr;
  auto* rec = static_cast<CcAcdRec*>(n->item);
  return rec->AcdId == member->AcdId ? rec : nullptr;
}

// Traces old and new state before the change, even if they are equal. Timers and TryingHandle are
// left to the caller.
void CcAcdUserSetState(CcAcdUser* u, int32_t state) {
  if (KerTraceIsOn(KER_TRACE_ID_CC_ACD_USER)) {
    CC_ACD_USER_CONTENTS c{u->UserId, u->TryingHandle, int32_t(u->Memberships.count), u->State, state};
    KerTraceWriteData(KER_TRACE_ID_CC_ACD_USER, &c, sizeof c);
  }
  u->State = state;
}

void CcAcdGroupsDump(CcCtx* ctx) {
  std::string out;
  if (ctx->AcdGroupTable.Count == 0) {
    out = "Acd empty\n";
  } else {
    KerHashForEach(
        &ctx->AcdGroupTable,
        [](void* item, void* arg) {
          auto* g = static_cast<CcAcdGroup*>(item);
          auto* s = static_cast<std::string*>(arg);
          char buf[96];
          snprintf(buf, sizeof buf, "Acd group %i: ", g->AcdId);
          *s += buf;
          for (KerListNode* l = g->Queue.first; l; l = l->next) {
            auto* it = static_cast<CcAcdItem*>(l->item);
            // V prints the position and P the order key: a lone waiting call with handle 12 shows
            // as Que[12](V:1,P:256). The longest possible text is 47 characters, so the buffer
            // does not cut it.
            snprintf(buf, sizeof buf, "%s%s[%i](V:%i,P:%i)", l == g->Queue.first ? "" : ", ",
                     ItemTag(it->State), it->Handle, it->Position, it->OrderKey);
            *s += buf;
          }
          *s += "\n";
        },
        &out);
    out += "\n";
  }
  fputs(out.c_str(), stdout);
  fflush(stdout);
}

void CcAcdUsersDump(CcCtx* ctx) {
  std::string out;
  if (!Users(ctx)->count) {
    out = "Acd users empty\n";
  } else {
    out = "Acd users: ";
    for (KerAvlNode* n = KerAvlFirst(Users(ctx)); n; n = KerAvlNext(n)) {
      if (n != KerAvlFirst(Users(ctx))) out += ",";
      out += std::to_string(static_cast<CcAcdUser*>(n->item)->UserId);
    }
    out += "\n";
  }
  fputs(out.c_str(), stdout);
  fflush(stdout);
}

// Returns 1 for a message handled here, even if its content led to nothing, and 0 for an id that
// is not one of these.
int CcAcdOnCcd(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CCD_ACD_GROUPS_CHANGED_IND:
      OnGroups(ctx, m);
      return 1;
    case CCD_ACD_RECORDS_CHANGED_IND:
      OnRecords(ctx, m);
      return 1;
    case CCD_USER_STATUS_IND:
      OnStatus(ctx, m);
      return 1;
    case CCD_ACD_ITEM_TIMEOUT_CONF:
      return CcAcdOnVipConf(ctx, m);
    default:
      return 0;
  }
}

// Items go first, while their groups and nodes can still be reached. The groups are freed in a
// second step because the table is being walked during the first.
void CcAcdFreeAll(CcCtx* ctx) {
  KerHashForEach(
      &ctx->AcdGroupTable,
      [](void* p, void* c) {
        auto* g = static_cast<CcAcdGroup*>(p);
        while (CcAcdItem* i = g->Queue.first ? static_cast<CcAcdItem*>(g->Queue.first->item) : nullptr)
          CcAcdItemDetachFree(static_cast<CcCtx*>(c), i);
      },
      ctx);
  KerHashClear(&ctx->AcdGroupTable, [](void* p) { free(p); });
  // The priority tree holds the same records: it lets go of them before they are freed.
  KerAvlClear(Priorities(ctx), nullptr);
  KerAvlClear(Members(ctx), [](void* p) { free(p); });
  // The membership records are already freed here, so the users' Memberships lists hold dead
  // links. They must not be walked, which is why CcAcdUserRelease is not used.
  KerAvlClear(Users(ctx), [](void* p) {
    auto* u = static_cast<CcAcdUser*>(p);
    KerMessTimerDestroy(u->RestTimer);
    free(u);
  });
}
