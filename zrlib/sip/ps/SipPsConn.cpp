// SIP-Ps connections: creation and teardown, the session table they are filed in by dialog
// identity, and the users they wait for.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

// Only the Call-ID picks the bucket. The tags stay out of the hash because SipPsSessionMatch
// accepts "0" in place of a To tag, and such entries must share a chain.
KerList* Bucket(SipPsPort* p, const char* callId) {
  return &p->Sessions[KerHashStr(callId) % SIP_PS_SESSION_BUCKETS];
}

// Null becomes an empty string, so a filed key has no null part for strcmp to trip over.
char* Dup(const char* s) {
  return strdup(s ? s : "");
}

void FreeKey(SipPsConn* c) {
  free(c->CallId);
  free(c->FromTag);
  free(c->ToTag);
  c->CallId = c->FromTag = c->ToTag = nullptr;
}

SipPsStack* Ctx(SipPsConn* c) {
  return static_cast<SipPsStack*>(c->Ps.Stack->Self);
}

// Orders by Id and then by Type, so {5, 2} comes before {6, 1}. The UserItems list is kept in this
// order.
int UserCompare(const SIP_STACK_S_USER_ID* a, const SIP_STACK_S_USER_ID* b) {
  if (a->Id != b->Id) return a->Id < b->Id ? -1 : 1;
  if (a->Type != b->Type) return a->Type < b->Type ? -1 : 1;
  return 0;
}

}  // namespace

// ---- session table ----

int SipPsSessionMatch(const SipPsConn* c, const char* callId, const char* fromTag, const char* toTag) {
  if (!c->CallId || strcmp(c->CallId, callId) != 0 || strcmp(c->FromTag, fromTag) != 0) return 0;
  // A To tag of "0" on either side matches any other: a connection filed with "0" is found by
  // "abc", but one filed with "abc" is not found by "xyz". An empty tag is no such wildcard.
  return strcmp(c->ToTag, toTag) == 0 || strcmp(c->ToTag, "0") == 0 || strcmp(toTag, "0") == 0;
}

SipPsConn* SipPsSessionFind(SipPsPort* p, const char* callId, const char* fromTag, const char* toTag) {
  for (KerListNode* n = Bucket(p, callId)->first; n; n = n->next) {
    auto* c = static_cast<SipPsConn*>(n->item);
    if (SipPsSessionMatch(c, callId, fromTag, toTag)) return c;
  }
  return nullptr;
}

// Leaves the old bucket before the key changes, since a new Call-ID may hash elsewhere. The
// arguments must not be the connection's own key strings, which are freed before the copies are
// made.
void SipPsSessionSetKey(SipPsConn* c, const char* callId, const char* fromTag, const char* toTag) {
  SipPsSessionLeave(c);
  FreeKey(c);
  c->CallId = Dup(callId);
  c->FromTag = Dup(fromTag);
  c->ToTag = Dup(toTag);
  KerListNodeInit(&c->SessionNode, c);
  KerListPushBack(Bucket(static_cast<SipPsPort*>(c->Ps.Port->Self), c->CallId), &c->SessionNode);
}

void SipPsSessionLeave(SipPsConn* c) {
  if (c->SessionNode.list) KerListRemove(&c->SessionNode);
}

// ---- users waited for ----

SipPsUserItem* SipPsUserItemFind(SipPsStack* t, const SIP_STACK_S_USER_ID* user) {
  for (KerListNode* n = t->UserItems.first; n; n = n->next) {
    auto* item = static_cast<SipPsUserItem*>(n->item);
    int cmp = UserCompare(&item->User, user);
    if (cmp == 0) return item;
    // The list is ascending, so the first larger user proves that the wanted one is absent.
    if (cmp > 0) break;
  }
  return nullptr;
}

void SipPsUserWaitJoin(SipPsConn* c, const SIP_STACK_S_USER_ID* user) {
  // Must come before the lookup. If this connection is the only one waiting for the same user,
  // leaving deletes the item, and a pointer found earlier would dangle.
  SipPsUserWaitLeave(c);
  SipPsStack* t = Ctx(c);
  SipPsUserItem* item = SipPsUserItemFind(t, user);
  if (!item) {
    item = new SipPsUserItem{};
    item->User = *user;
    item->VirtAddr = c->Ps.Port->VirtAddr;
    KerListInit(&item->Waiting);
    KerListNodeInit(&item->Node, item);
    // Ends up as the last item not above the new user, or null when the new one belongs in front.
    // With Ids 2, 5 and 9, a new 7 goes in after 5.
    KerListNode* after = nullptr;
    for (KerListNode* n = t->UserItems.first; n; n = n->next) {
      if (UserCompare(&static_cast<SipPsUserItem*>(n->item)->User, user) > 0) break;
      after = n;
    }
    if (after)
      KerListInsertAfter(&item->Node, after);
    else
      KerListPushFront(&t->UserItems, &item->Node);
  }
  KerListNodeInit(&c->WaitNode, c);
  KerListPushBack(&item->Waiting, &c->WaitNode);
  c->WaitItem = item;
}

// An item lives only as long as somebody waits on it: the last connection to leave unlinks and
// deletes it.
void SipPsUserWaitLeave(SipPsConn* c) {
  SipPsUserItem* item = c->WaitItem;
  if (!item) return;
  KerListRemove(&c->WaitNode);
  c->WaitItem = nullptr;
  if (!item->Waiting.first) {
    KerListRemove(&item->Node);
    delete item;
  }
}

// ---- connections ----

SipPsConn* SipPsConnCreate(SipPsPort* port, CP_CR cr, CP_CR tid, uint8_t type) {
  // Zeroed memory gives every field not set below 0 or null. It comes from calloc, so
  // SipPsConnDestroy returns it with free and not delete.
  auto* c = static_cast<SipPsConn*>(calloc(1, sizeof(SipPsConn)));
  c->Ps.Self = c;
  c->Ps.Stack = port->Ps.Stack;
  c->Ps.Port = &port->Ps;
  c->Ps.Cr = cr;
  c->Ps.Tid = tid;
  c->Ps.ConnType = type;
  c->Ps.CallState = SIP_STACK_PS_E_CON_CALL_STATE_NULL;
  PsConnInit(&c->Ps);
  c->Ps.ReleaseCause.Value = CP_E_CAUSE_NONE;
  c->User = SIP_STACK_S_USER_ID{-1, -1};
  // Unset is -1 because 0 is a real status, TRYING.
  c->SendStatus = -1;
  c->TermTypeId = -1;
  c->UriScheme = c->Transport = -1;
  c->BeforeFinal = 1;
  c->PendingStatus = -1;
  c->ReferringCr = -1;
  KerListNodeInit(&c->SessionNode, c);
  KerListNodeInit(&c->WaitNode, c);
  SipObjMonStart(&c->Monitor, SIP_STACK_E_OBJECT_MON_TYPE_PSCON, KerPortHandle(SIP_PS_PORT_DB),
                 SIP_STACK_S_OBJ_MON_ADDR{0, 0, cr}, Ctx(c)->ObjMonPeriodMs);
  return c;
}

// Keeps its own clones, which SipPsConnDestroy frees. An address the message lacks leaves the
// stored one as it was.
void SipPsConnTakeSessionAddr(SipPsConn* c, KerMess* m) {
  if (void* a = KerMessFindIe(m, IE_SIP_STACK_SESSION_LOCAL_ADDR)) KerIeCloneReplace(&c->SessionLocalAddr, a);
  if (void* a = KerMessFindIe(m, IE_SIP_STACK_SESSION_PEER_ADDR)) KerIeCloneReplace(&c->SessionPeerAddr, a);
}

void SipPsConnDestroy(PsConn* base) {
  auto* c = static_cast<SipPsConn*>(base->Self);
  SipObjMonStop(&c->Monitor);
  // Both list nodes are embedded in the connection, so it has to leave the lists before its memory
  // goes.
  SipPsUserWaitLeave(c);
  SipPsSessionLeave(c);
  FreeKey(c);
  // A session still held is let go, so SIP-Net cancels or answers what is pending.
  if (c->SessionHandle) SipPsConnSend(c, SipPsConnMessNew(c, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ));
  for (void** copy :
       {&c->UserCfg, &c->SharedCfg, &c->Registrations, &c->SessionLocalAddr, &c->SessionPeerAddr})
    if (*copy) {
      KerIeFree(*copy);
      *copy = nullptr;
    }
  free(c->LocalUserName);
  c->LocalUserName = nullptr;
  SipPsSdpFree(c);
  if (c->Refer) KerMessRelease(c->Refer);
  c->Refer = nullptr;
  // Gives back the reference SipPsMsgOutSetupReq took on the request.
  if (c->MsgReq) KerMessRelease(c->MsgReq);
  c->MsgReq = nullptr;
  PsConnSetCallState(&c->Ps, 255);
  PsConnTeardown(&c->Ps);
  // The base is part of this block, so the caller's PsConn pointer is dead from here on.
  free(c);
}
