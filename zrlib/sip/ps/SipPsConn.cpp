// SIP-Ps connections: creation and teardown, the session table they are filed in by dialog
// identity, and the users they wait for.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

KerList* Bucket(SipPsPort* p, const char* callId) {
  return &p->Sessions[KerHashStr(callId) % SIP_PS_SESSION_BUCKETS];
}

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

int UserCompare(const SIP_STACK_S_USER_ID* a, const SIP_STACK_S_USER_ID* b) {
  if (a->Id != b->Id) return a->Id < b->Id ? -1 : 1;
  if (a->Type != b->Type) return a->Type < b->Type ? -1 : 1;
  return 0;
}

}  // namespace

// ---- session table ----

int SipPsSessionMatch(const SipPsConn* c, const char* callId, const char* fromTag, const char* toTag) {
  if (!c->CallId || strcmp(c->CallId, callId) != 0 || strcmp(c->FromTag, fromTag) != 0) return 0;
  return strcmp(c->ToTag, toTag) == 0 || strcmp(c->ToTag, "0") == 0 || strcmp(toTag, "0") == 0;
}

SipPsConn* SipPsSessionFind(SipPsPort* p, const char* callId, const char* fromTag, const char* toTag) {
  for (KerListNode* n = Bucket(p, callId)->first; n; n = n->next) {
    auto* c = static_cast<SipPsConn*>(n->item);
    if (SipPsSessionMatch(c, callId, fromTag, toTag)) return c;
  }
  return nullptr;
}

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
    if (cmp > 0) break;
  }
  return nullptr;
}

void SipPsUserWaitJoin(SipPsConn* c, const SIP_STACK_S_USER_ID* user) {
  SipPsUserWaitLeave(c);
  SipPsStack* t = Ctx(c);
  SipPsUserItem* item = SipPsUserItemFind(t, user);
  if (!item) {
    item = new SipPsUserItem{};
    item->User = *user;
    item->VirtAddr = c->Ps.Port->VirtAddr;
    KerListInit(&item->Waiting);
    KerListNodeInit(&item->Node, item);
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

SipPsConn* SipPsConnCreate(SipPsPort* port, CP_CR cr, CP_CR tid) {
  auto* c = static_cast<SipPsConn*>(calloc(1, sizeof(SipPsConn)));
  c->Ps.Self = c;
  c->Ps.Stack = port->Ps.Stack;
  c->Ps.Port = &port->Ps;
  c->Ps.Cr = cr;
  c->Ps.Tid = tid;
  c->Ps.ConnType = APIPSCOMMON_E_CON_TYPE_CALL;
  c->Ps.CallState = SIP_STACK_PS_E_CON_CALL_STATE_NULL;
  PsConnInit(&c->Ps);
  c->Ps.ReleaseCause.Value = CP_E_CAUSE_NONE;
  c->User = SIP_STACK_S_USER_ID{-1, -1};
  c->SendStatus = -1;
  KerListNodeInit(&c->SessionNode, c);
  KerListNodeInit(&c->WaitNode, c);
  return c;
}

void SipPsConnDestroy(PsConn* base) {
  auto* c = static_cast<SipPsConn*>(base->Self);
  SipPsUserWaitLeave(c);
  SipPsSessionLeave(c);
  FreeKey(c);
  PsConnTeardown(&c->Ps);
  free(c);
}

// ---- what a connection does with its messages ----
// The call state machine and the media negotiation are not built yet: a connection keeps the
// dialog identity SIP-Net reports, refuses a new session and releases a CP set-up, so both sides
// hear a clear answer and nothing is left behind.

void SipPsConnOnSipMsg(SipPsConn* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DLG_ID: {
      KerStrSlice callId{}, from{}, to{};
      if (!KerMessFindStr(m, SIP_IE_MSG_HF_CALL_ID, &callId) ||
          !KerMessFindStr(m, SIP_IE_MSG_FROM_TAG, &from) || !KerMessFindStr(m, SIP_IE_MSG_TO_TAG, &to))
        return;
      std::string a(callId.ptr, callId.len), b(from.ptr, from.len), d(to.ptr, to.len);
      SipPsSessionSetKey(c, a.c_str(), b.c_str(), d.c_str());
      return;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND: {
      c->NetItf = m->SrcHandle;
      if (auto* id = static_cast<const SIP_STACK_S_SESSION_ID*>(
              PsMsgIe(m, IE_SIP_STACK_SESSION_ID, sizeof(SIP_STACK_S_SESSION_ID))))
        c->SessionId = *id;
      SipPsCauseFromCpValue(c, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
      KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
      KerMessAddIe(&r, &c->Ps.Port->VirtAddr, IE_PS_VIRT_ADDR, 4);
      KerMessAddIe(&r, &c->SessionId, IE_SIP_STACK_SESSION_ID, sizeof c->SessionId);
      if (void* ta = KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&r, ta);
      int32_t status = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
      KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
      SipPsReasonAppend(c, &r);
      KerMessSend(r, m->SrcHandle);
      return;
    }
    default:
      return;
  }
}

// A set-up SIP-Ps cannot place yet goes back to CP as released, so the call does not hang on a
// leg that never rings.
void SipPsConnOnCpMsg(SipPsConn* c, KerMess* m) {
  if (m->Id != KER_MESS_ENUM_CP_CP_SETUP_REQ) return;
  PsConnSetCauseValue(&c->Ps, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  PsConnStartClearing(&c->Ps);
}
void SipPsConnOnCommonMsg(SipPsConn*, KerMess*) {}
void SipPsConnOnSwMsg(SipPsConn*, KerMess*) {}
void SipPsConnUserRegistered(SipPsConn*) {}
void SipPsConnDtmfSymbol(PsConn*, KerMess*) {}
