// The "SIP-Ps" thread: the port stack's descriptor values for the SIP stack, the ports' life from
// the database's assignment to SIP-Net's readiness, the session table, the users connections wait
// for, and the routing of CP, switch and SIP-Net messages to connections.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "zrlib/sip/ps/SipPs.h"

namespace {

using St = SIP_STACK_PS_E_PORT_STACK_STATE;

// The cast holds only for ports made by PortCreate, which points Self at the SipPsPort around the
// framework's part.
SipPsPort* Port(PsPort* p) {
  return static_cast<SipPsPort*>(p->Self);
}

// Messages the thread posts to itself about a port: the framework takes them from there.
void PostSelf(PsPort* p, uint16_t type, int32_t error = -1) {
  // A negative error, the default, leaves the error IE out; zero or more is sent along. The
  // message is only queued here, so the caller's state changes are done before it is handled.
  KerMess* m = PsPortMsgCreate(type, &p->VirtAddr, 16);
  if (error >= 0) KerMessAddIe(&m, &error, IE_PS_PORT_ERROR, 4);
  KerMessSendFrom(m, p->Stack->OwnHandle, p->Stack->OwnHandle);
}

void SendNetItf(SipPsPort* p, uint16_t type) {
  // NetItf is zero until SIP-Net's first READY and again after a logout; in those times there is
  // nobody to tell and the message is dropped.
  if (!p->NetItf) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, type, 16);
  KerMessAddIe(&m, &p->Ps.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessSendFrom(m, p->NetItf, p->Ps.Stack->OwnHandle);
}

void AskChannelOptions(SipPsPort* p) {
  // The reply, SIP_PS_SW_GET_CHANNEL_OPTIONS_CONF, ends in OnChannelOptions, which finds the port
  // again by its address, so the port may disappear in the meantime.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ, 16);
  KerMessAddIe(&m, &p->Ps.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerPortSendFrom(SIP_PS_PORT_SW, m, p->Ps.Stack->OwnHandle);
}

void FreeCopy(void** slot) {
  if (*slot) KerIeFree(*slot);
  *slot = nullptr;
}

// ---- port operations ----

PsPort* PortCreate(void* stackSelf, PS_T_VIRT_ADDR addr) {
  auto* t = static_cast<SipPsStack*>(stackSelf);
  // The zeroed memory matters: SipStack, NetItf, NetItfReady and the IE copies all start as zero
  // or null. The caller must set SipStack before AfterPortMsg runs, or the new port would be up
  // for destruction at once.
  auto* p = static_cast<SipPsPort*>(calloc(1, sizeof(SipPsPort)));
  p->Ps.Self = p;
  p->Ps.Stack = &t->Ps;
  p->Ps.VirtAddr = addr;
  p->Ps.LoginParams = CP_E_LOGIN_PARAMS_HOLD_LEVEL;
  PsPortInit(&p->Ps);
  for (KerList& b : p->Sessions) KerListInit(&b);
  PsPortSetStackState(&p->Ps, St::SIP_STACK_PS_E_PORT_STACK_STATE_WAIT_NETITF);
  return &p->Ps;
}

void PortDestroy(void* portSelf, uint8_t) {
  auto* p = static_cast<SipPsPort*>(portSelf);
  // The framework destroys the port's connections first, so the session lists are empty by then.
  PsPortFree(&p->Ps);
  FreeCopy(&p->CfgCommon);
  FreeCopy(&p->CfgPsPort);
  FreeCopy(&p->CfgPsShared);
  FreeCopy(&p->ChannelOptions);
  free(p);
}

void AfterPortMsg(PsPort* p) {
  // A port stays as long as the database assigns it to the SIP stack. Once SipStack is 0, every
  // call here tries to destroy it, so callers must not touch the port afterwards.
  if (!Port(p)->SipStack) PsPortTryDestroy(p);
}

void OnStackLogout(PsPort* p) {
  // Only a READY port falls back to STOP. If the logout came from SIP-Net, NetItf is already zero
  // and SendNetItf sends nothing, so UNREADY does not go out twice.
  if (p->StackState != St::SIP_STACK_PS_E_PORT_STACK_STATE_READY) return;
  PsPortSetStackState(p, St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP);
  SendNetItf(Port(p), KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY);
}

bool SameChild(void* a, void* b, int32_t id) {
  void* x = KerIeFindChild(a, id);
  void* y = KerIeFindChild(b, id);
  // With a part missing, the pointers decide: both null are equal, one null and one set are
  // different. So adding or removing a part counts as a change.
  if (!x || !y) return x == y;
  int32_t lx = KerIeHeader(x)->Len, ly = KerIeHeader(y)->Len;
  return lx == ly && memcmp(x, y, size_t(lx)) == 0;
}

// Only the parts SIP-Ps keeps count: a change in SIP-Net's settings does not restart its port.
int IeEqual(PsPort*, const void* a, const void* b) {
  void* x = const_cast<void*>(a);
  void* y = const_cast<void*>(b);
  // The whole IEs may differ in length or in other children and still be equal here. Anything that
  // is not a pair of SIP_STACK_CFG IEs is compared in full, length first and then byte for byte.
  if (KerIeHeader(x)->Type == IE_SIP_STACK_CFG && KerIeHeader(y)->Type == IE_SIP_STACK_CFG)
    return SameChild(x, y, IE_SIP_STACK_CFG_COMMON) && SameChild(x, y, IE_SIP_STACK_CFG_PS_PORT) &&
           SameChild(x, y, IE_SIP_STACK_CFG_PS_SHARED);
  int32_t lx = KerIeHeader(x)->Len, ly = KerIeHeader(y)->Len;
  return lx == ly && memcmp(x, y, size_t(lx)) == 0;
}

// Call legs and message connections are both SipPsConn.
void ConnDestroy(PsConn* c) {
  SipPsConnDestroy(c);
}

// ---- port messages ----

void OnAssign(SipPsStack* t, KerMess* m) {
  // Without an address the message is dropped. Without a stack id it counts as an assignment to
  // some other stack and takes the port away from SIP-Ps.
  auto* addr = static_cast<const PS_T_VIRT_ADDR*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4));
  auto* stackId = static_cast<const int32_t*>(PsMsgIe(m, IE_PS_PORT_STACK_ID, 4));
  if (!addr) return;
  SipPsPort* p = SipPsPortFind(t, *addr);
  if (stackId && *stackId == PS_PORT_PROTOCOL_STACK_ID_SIP_STACK) {
    // A repeated assignment keeps the existing port with its configuration and state. A port that
    // was given up but not yet destroyed is taken back by setting SipStack again.
    if (!p) p = Port(t->Ops.Create(t, *addr));
    p->SipStack = 1;
    // SIP-Net may have become ready before this port existed, so its state is asked for. A READY
    // that arrives for a port already marked ready does no harm, since OnNetItfReady ignores it.
    KerMess* q =
        KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 16);
    KerMessAddIe(&q, addr, IE_PS_VIRT_ADDR, 4);
    KerPortSendFrom(SIP_PS_PORT_NETITF, q, t->Ps.OwnHandle);
  } else if (p) {
    p->SipStack = 0;
    // UNREADY has to go out before NetItf is cleared, because SendNetItf takes its destination
    // from there. Clearing NetItfReady makes a later UNREADY from SIP-Net a no-op, so the logout
    // is not posted twice.
    if (p->NetItfReady) {
      PostSelf(&p->Ps, KER_MESS_ENUM_PS_PORT_STACK_LOGOUT_IND);
      SendNetItf(p, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY);
      p->NetItfReady = 0;
      p->NetItf = 0;
    }
  } else {
    return;
  }
  // This comes last because it may free the port that was just given up.
  t->Ops.AfterPortMsg(&p->Ps);
}

void OnConfigReq(SipPsPort* p, KerMess* m) {
  // The state CONFIG marks a confirmation as owed. OnChannelOptions looks at it when the switch
  // replies and only then posts CONFIG_CONF.
  PsPortSetStackState(&p->Ps, St::SIP_STACK_PS_E_PORT_STACK_STATE_CONFIG);
  void* cfg = KerMessFindIe(m, IE_SIP_STACK_CFG);
  void* common = cfg ? KerIeFindChild(cfg, IE_SIP_STACK_CFG_COMMON) : nullptr;
  // Without the common part the request fails at once: the confirmation carries the error, the
  // port goes to STOP, and the copies of an earlier configuration stay as they are.
  if (!common) {
    PostSelf(&p->Ps, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF, PS_PORT_STATE_ERR_CFG_MISSING);
    PsPortSetStackState(&p->Ps, St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP);
    return;
  }
  // The port owns what these three slots hold, and PortDestroy frees it.
  KerIeCloneReplace(&p->CfgCommon, common);
  KerIeCloneReplace(&p->CfgPsPort, KerIeFindChild(cfg, IE_SIP_STACK_CFG_PS_PORT));
  KerIeCloneReplace(&p->CfgPsShared, KerIeFindChild(cfg, IE_SIP_STACK_CFG_PS_SHARED));
  AskChannelOptions(p);
}

void OnStart(SipPsPort* p) {
  // A start counts only in STOP. In WAIT_NETITF, CONFIG or READY it is ignored without a
  // START_CONF.
  if (p->Ps.StackState != St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP) return;
  PostSelf(&p->Ps, KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
  PsPortSetStackState(&p->Ps, St::SIP_STACK_PS_E_PORT_STACK_STATE_READY);
  SendNetItf(p, KER_MESS_ENUM_SIP_STACK_PS_PORT_READY);
}

void OnStop(SipPsPort* p) {
  // The mirror of OnStart: only a READY port stops, and in other states no STOP_CONF is posted.
  if (p->Ps.StackState != St::SIP_STACK_PS_E_PORT_STACK_STATE_READY) return;
  PostSelf(&p->Ps, KER_MESS_ENUM_PS_PORT_STACK_STOP_CONF);
  PsPortSetStackState(&p->Ps, St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP);
  SendNetItf(p, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY);
}

void OnPortMsg(SipPsStack* t, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND:
      OnAssign(t, m);
      return;
    case KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ:
    case KER_MESS_ENUM_PS_PORT_STACK_START_REQ:
    case KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ:
      break;
    default:
      // The confirmations and login or logout indications from PostSelf match none of the cases
      // above and reach the framework here.
      PsStackOnPortMsg(&t->Ps, m);
      return;
  }
  PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  if (!base) return;
  SipPsPort* p = Port(base);
  if (m->Id == KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ)
    OnConfigReq(p, m);
  else if (m->Id == KER_MESS_ENUM_PS_PORT_STACK_START_REQ)
    OnStart(p);
  else
    OnStop(p);
  // The port may be gone after this call, so nothing may use it below.
  t->Ops.AfterPortMsg(base);
}

void OnChannelOptions(SipPsStack* t, KerMess* m) {
  PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  if (!base) return;
  SipPsPort* p = Port(base);
  // The options are stored in every state, since a codec change asks for them again at any time.
  // For example, a reply in READY replaces the copy and leaves the state alone, while one in
  // CONFIG also completes the configuration.
  KerIeCloneReplace(&p->ChannelOptions, KerMessFindIe(m, SIP_PS_SDP_IE_SESSION));
  if (base->StackState != St::SIP_STACK_PS_E_PORT_STACK_STATE_CONFIG) return;
  PostSelf(base, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF, PS_PORT_STATE_ERR_NONE);
  PsPortSetStackState(base, St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP);
}

void OnNetItfReady(SipPsStack* t, KerMess* m, bool ready) {
  PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  if (!base) return;
  SipPsPort* p = Port(base);
  if (ready) {
    if (p->NetItfReady) return;  // the first READY's handle stays
    PostSelf(base, KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND);
    p->NetItfReady = 1;
    // The sender of READY becomes the destination of the port's READY and UNREADY messages.
    p->NetItf = m->SrcHandle;
    return;
  }
  // An UNREADY without a READY before it is ignored, so logins and logouts stay paired.
  if (!p->NetItfReady) return;
  PostSelf(base, KER_MESS_ENUM_PS_PORT_STACK_LOGOUT_IND);
  SendNetItf(p, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY);
  p->NetItfReady = 0;
  p->NetItf = 0;
}

// ---- connections ----

// The common step: the connection handles the message as its current one; a connection whose call
// has ended (NULL, CLEARING) goes when the framework lets it.
void ConnStep(SipPsConn* c, KerMess* m, void (*handle)(SipPsConn*, KerMess*)) {
  // Current is valid only while the handler runs. The handler must not free the connection itself,
  // because its fields are read afterwards; it ends a call by leaving the state at NULL or
  // CLEARING. Callers must not use the connection after this function, as it may be destroyed.
  c->Current = m;
  handle(c, m);
  c->Current = nullptr;
  if (c->Ps.CallState == SIP_STACK_PS_E_CON_CALL_STATE_NULL ||
      c->Ps.CallState == SIP_STACK_PS_E_CON_CALL_STATE_CLEARING)
    PsConnTryDestroy(&c->Ps);
}

SipPsConn* Conn(PsConn* c) {
  return c ? static_cast<SipPsConn*>(c->Self) : nullptr;
}

// A refusal of a session SIP-Net offered, so that it clears its dialog.
void RefuseSession(KerMess* m, int32_t status) {
  // The IEs that identify the session are copied from the request when present, and the reply goes
  // straight to the handle that sent it.
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 64);
  if (void* v = KerMessFindIe(m, IE_PS_VIRT_ADDR)) KerMessAddIeCopy(&r, v);
  if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&r, id);
  // SIP-Net finds the request's transaction by it.
  if (void* ta = KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR)) KerMessAddIeCopy(&r, ta);
  KerMessAddIe(&r, &status, SIP_IE_MSG_STATUS, 4);
  KerMessSend(r, m->SrcHandle);
}

std::string IeString(void* ie) {
  if (!ie) return std::string();
  const char* s = static_cast<const char*>(ie);
  int32_t len = KerIeHeader(ie)->Len;
  // The text may lack a closing zero, so the IE's length is the limit. Five bytes "abcde" give all
  // five, "ab" followed by a zero gives "ab", and a length of zero or less gives an empty string.
  return std::string(s, strnlen(s, size_t(len > 0 ? len : 0)));
}

SipPsConn* ReplaceTarget(SipPsStack* t, KerMess* m) {
  PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
  void* rep = KerMessFindIe(m, SIP_IE_MSG_HF_REPLACES);
  auto* user =
      static_cast<const SIP_STACK_S_USER_ID*>(PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
  if (!base || !rep || !user) return nullptr;
  void* callId = KerIeFindChild(rep, SIP_IE_MSG_HF_CALL_ID);
  void* from = KerIeFindChild(rep, SIP_IE_MSG_FROM_TAG);
  void* to = KerIeFindChild(rep, SIP_IE_MSG_TO_TAG);
  if (!callId || !from || !to) return nullptr;
  SipPsConn* c =
      SipPsSessionFind(Port(base), IeString(callId).c_str(), IeString(from).c_str(), IeString(to).c_str());
  // The dialog must also belong to the user the message names. Another user's connection counts as
  // not found, and the caller refuses the session.
  return c && c->User.Id == user->Id ? c : nullptr;
}

void OnSipConnMsg(SipPsStack* t, KerMess* m) {
  // A message that finds its connection goes directly to ConnStep. The switch below handles only
  // those that find none.
  SipPsConn* c = Conn(PsStackFindConnByMsg(&t->Ps, m, nullptr));
  if (!c) {
    switch (m->Id) {
      case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND: {
        // A MESSAGE request is no call, so it gets no call leg here and leaves the common path.
        if (auto* method = static_cast<const int32_t*>(PsMsgIe(m, IE_SIP_STACK_SESSION_METHOD, 4));
            method && *method == SIP_E_MSG_METHOD_MESSAGE) {
          SipPsMsgOnSessionInd(t, m);
          return;
        }
        PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
        if (!base) {
          RefuseSession(m, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
          return;
        }
        // A call from SIP-Net has no CR or TID yet, hence -1 for both, where OnCpMsg passes real
        // values. The CR comes later with CR_ALLOC_RESP.
        c = SipPsConnCreate(Port(base), -1, -1);
        break;
      }
      case KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND:
        // The indication is handed to the connection being replaced, which then handles it like
        // any other message of its own.
        c = ReplaceTarget(t, m);
        if (!c) {
          RefuseSession(m, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
          return;
        }
        break;
      case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF: {
        // The connection that asked is gone: SIP-Net must not keep the dialog for nobody.
        KerMess* d = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
        if (void* v = KerMessFindIe(m, IE_PS_VIRT_ADDR)) KerMessAddIeCopy(&d, v);
        if (void* id = KerMessFindIe(m, IE_SIP_STACK_SESSION_ID)) KerMessAddIeCopy(&d, id);
        KerMessSend(d, m->SrcHandle);
        return;
      }
      // Anything else for a connection that no longer exists, such as a late timer or response, is
      // dropped.
      default:
        return;
    }
  }
  ConnStep(c, m, SipPsConnOnSipMsg);
}

void OnCpMsg(SipPsStack* t, KerMess* m) {
  const CP_CR* cr = nullptr;
  SipPsConn* c = Conn(PsStackFindConnByMsg(&t->Ps, m, &cr));
  // The lookup also reports the CR when no connection has it; without a CR the message belongs to
  // no call.
  if (!cr) return;
  if (c && c->Ps.ConnType == APIPSCOMMON_E_CON_TYPE_MSG) return;  // a short message is no call
  if (!c) {
    // Any CP message with an unknown CR makes a connection, whatever its type. If the handler
    // leaves it in NULL or CLEARING, ConnStep tries to destroy it again. A missing TID is replaced
    // by the CR.
    PsPort* base = PsStackFindPortByMsg(&t->Ps, m, nullptr);
    if (!base) return;
    auto* tid = static_cast<const CP_CR*>(PsMsgIe(m, CP_IE_TID, sizeof(CP_CR)));
    c = SipPsConnCreate(Port(base), *cr, tid ? *tid : *cr);
  }
  // The framework's part must come before ConnStep, which may free the connection.
  PsConnOnCpMsg(&c->Ps, m);
  ConnStep(c, m, SipPsConnOnCpMsg);
}

void OnUserEvent(SipPsStack* t, KerMess* m) {
  auto* user =
      static_cast<const SIP_STACK_S_USER_ID*>(PsMsgIe(m, IE_SIP_STACK_USER_ID, sizeof(SIP_STACK_S_USER_ID)));
  if (!user) return;
  SipPsUserItem* item = SipPsUserItemFind(t, user);
  if (!item) return;
  // Only a registration wakes the waiting connections. The other user events just remove the item
  // if nobody waits on it.
  if (m->Id == KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED) {
    // Each connection leaves the list before it hears, so one that waits again joins afresh.
    while (KerListNode* n = item->Waiting.first) {
      auto* c = static_cast<SipPsConn*>(n->item);
      KerListRemove(n);
      c->WaitItem = nullptr;
      ConnStep(c, m, [](SipPsConn* x, KerMess*) { SipPsConnUserRegistered(x); });
      // The lookup uses the user id inside the message, not the item, so it works even when the
      // item has been freed. With two waiting, the first is served, the item is still found, and
      // the loop goes on to the second.
      if (SipPsUserItemFind(t, user) != item) return;  // a connection that went took the item with it
    }
  }
  // An item exists only while a connection waits on it; the last one leaving ends it.
  if (!item->Waiting.first) {
    KerListRemove(&item->Node);
    delete item;
  }
}

void OnSipStackMsg(SipPsStack* t, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED:
    case KER_MESS_ENUM_SIP_STACK_DB_USER_UNREGISTERED:
    case KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED:
    case KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED:
      OnUserEvent(t, m);
      return;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_CODEC_CHANGED:
      // The new options replace the old copy when the switch replies, without a restart of the
      // port.
      if (PsPort* p = PsStackFindPortByMsg(&t->Ps, m, nullptr)) AskChannelOptions(Port(p));
      return;
    case KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY:
    case KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY:
      OnNetItfReady(t, m, m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY);
      return;
    case KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF:
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF:
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND:
    case KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND:
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
    case KER_MESS_ENUM_SIP_STACK_DLG_ID:
    case KER_MESS_ENUM_SIP_STACK_TRANS_UAS_FAILED:
    case KER_MESS_ENUM_SIP_STACK_RECV_REQUEST:
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
      OnSipConnMsg(t, m);
      return;
    default:
      // This relies on the timer ids lying together in the enum: an id inserted between these two
      // is routed to connections as well.
      if (m->Id >= KER_MESS_ENUM_SIP_STACK_PS_SDP_TIMER && m->Id <= KER_MESS_ENUM_SIP_STACK_PS_MSG_TIMER)
        OnSipConnMsg(t, m);
      return;
  }
}

void OnSystemMsg(SipPsStack* t, KerMess* m) {
  if (m->Id == 13) {
    KerMess* login = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN, 16);
    int32_t type = SIP_STACK_E_MODULE_TYPE_PS;
    KerMessAddIe(&login, &type, IE_SIP_STACK_MODULE_TYPE, 4);
    KerPortSend(SIP_PS_PORT_DB, login);
    PsStackOnStart(&t->Ps);
  }
  // The framework sees every system message, including the one handled above, and in that case
  // after the module login has been sent.
  PsStackOnSystemMsg(&t->Ps, m);
}

uint32_t ContextSize() {
  return sizeof(SipPsStack);
}

}  // namespace

SipPsPort* SipPsPortFind(SipPsStack* t, PS_T_VIRT_ADDR addr) {
  // The table is keyed by the address and holds the framework's part of the port, so the result is
  // converted through Self.
  auto* p = static_cast<PsPort*>(KerHashFind(&t->Ps.Ports, &addr));
  return p ? Port(p) : nullptr;
}

void SipPsThreadCreate(void* context, void*) {
  auto* t = static_cast<SipPsStack*>(context);
  // Zeroing has to come first, as it would wipe out everything set below.
  memset(static_cast<void*>(t), 0, sizeof *t);
  KerPortsCreate(SIP_PS_PORT_COUNT, 1);
  KerPortBind(SIP_PS_PORT_DB, SIP_PS_TYPE_DB);
  KerPortBind(SIP_PS_PORT_RM, SIP_PS_TYPE_RM);
  KerPortBind(SIP_PS_PORT_SW, SIP_PS_TYPE_SW);
  KerPortBind(SIP_PS_PORT_CP, SIP_PS_TYPE_CP);
  KerPortBind(SIP_PS_PORT_MS, SIP_PS_TYPE_MS);
  KerPortBind(SIP_PS_PORT_NETITF, SIP_PS_TYPE_NETITF);
  KerServeTypeId(KER_THREAD_TYPE_SIP_PS, 0);
  // The defaults go in before the overrides; the other way round they would replace this thread's
  // own functions.
  PsPortOpsInitDefaults(&t->Ops);
  t->Ops.Create = PortCreate;
  t->Ops.Destroy = PortDestroy;
  t->Ops.AfterPortMsg = AfterPortMsg;
  t->Ops.OnStackLogout = OnStackLogout;
  t->Ops.IeEqual = IeEqual;
  t->Ops.ConnDestroy = ConnDestroy;
  t->Ops.DtmfSymbol = SipPsConnDtmfSymbol;
  PsStack* s = &t->Ps;
  s->Self = t;
  s->Group = KER_MESS_GROUP_SIP_STACK;
  s->DbPort = SIP_PS_PORT_DB;
  s->RmPort = SIP_PS_PORT_RM;
  s->SwPort = SIP_PS_PORT_SW;
  s->CpPort = SIP_PS_PORT_CP;
  s->MsPort = SIP_PS_PORT_MS;
  s->StackId = PS_PORT_PROTOCOL_STACK_ID_SIP_STACK;
  s->PortTraceId = PS_TRACE_ID_SIP_STACK_PS_PORT;
  s->ConnTraceId = PS_TRACE_ID_SIP_STACK_PS_CONN;
  s->ConfigReqType = KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG;
  s->ConfigIeId = IE_SIP_STACK_CFG;
  s->ConnTimerCount = SIP_PS_CONN_TIMERS;
  s->StackStateOnLogin = St::SIP_STACK_PS_E_PORT_STACK_STATE_STOP;
  s->StackStateOnDown = St::SIP_STACK_PS_E_PORT_STACK_STATE_WAIT_NETITF;
  s->DisconnectTime = SIP_PS_DISCONNECT_MS;
  s->MsEnabled = 1;
  s->PortOps = &t->Ops;
  // The framework is initialised only after its handles, ids, states and operations are filled in.
  PsStackInit(s);
  KerListInit(&t->UserItems);
  SipPsMsgTableCreate(t);
}

void SipPsThreadDestroy(void* context) {
  auto* t = static_cast<SipPsStack*>(context);
  SipPsMsgTableDestroy(t);
  while (auto* item = static_cast<SipPsUserItem*>(KerListPopFront(&t->UserItems))) {
    while (KerListNode* n = item->Waiting.first) {
      // The connections can outlive the items here, so each one forgets its item before the item
      // is freed.
      static_cast<SipPsConn*>(n->item)->WaitItem = nullptr;
      KerListRemove(n);
    }
    delete item;
  }
  PsStackDestroy(&t->Ps);
}

int SipPsThreadHandler(void* context, KerMess* m) {
  auto* t = static_cast<SipPsStack*>(context);
  PsStack* s = &t->Ps;
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      OnSystemMsg(t, m);
      // Only system messages return the framework's result; all other groups return 0.
      return PsStackHandlerResult(s);
    case KER_MESS_GROUP_SW:
      // The framework handles the message before the connection is looked up, so the lookup
      // reflects any change it made. A message with a CR belongs to a connection; without one,
      // only the channel options reply matters here.
      PsStackOnSwMsg(s, m);
      if (KerMessFindIe(m, CP_IE_CR)) {
        if (SipPsConn* c = Conn(PsStackFindConnByMsg(s, m, nullptr))) ConnStep(c, m, SipPsConnOnSwMsg);
      } else if (m->Id == SIP_PS_SW_GET_CHANNEL_OPTIONS_CONF) {
        OnChannelOptions(t, m);
      }
      break;
    case KER_MESS_GROUP_SW_CONTROL:
      PsStackOnSwControlMsg(s, m);
      break;
    case KER_MESS_GROUP_CP:
      if (m->Id == KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP) {
        if (PsPort* p = PsStackFindPortByMsg(s, m, nullptr)) {
          PsPortOnCpLoginResp(p);
          PsPortSetStackState(p, St::SIP_STACK_PS_E_PORT_STACK_STATE_READY);
          // The port may have been assigned elsewhere while the login was under way, so the check
          // from AfterPortMsg is repeated here.
          if (!Port(p)->SipStack) PsPortTryDestroy(p);
        }
      } else if (m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP) {
        if (SipPsConn* c = Conn(PsStackOnCrAllocResp(s, m))) {
          SipObjMonSetCr(&c->Monitor, c->Ps.Cr);  // a leg made without CR reports the one it got
          ConnStep(c, m, SipPsConnOnCpMsg);
        }
      } else {
        OnCpMsg(t, m);
      }
      break;
    case KER_MESS_GROUP_APIPSCOMMON:
      PsStackOnCommonMsg(s, m);
      // As with switch messages, the framework goes first and the connection, if there is one,
      // follows.
      if (SipPsConn* c = Conn(PsStackFindConnByMsg(s, m, nullptr))) ConnStep(c, m, SipPsConnOnCommonMsg);
      break;
    case KER_MESS_GROUP_PS_PORT:
      OnPortMsg(t, m);
      break;
    case KER_MESS_GROUP_SIP_STACK:
      OnSipStackMsg(t, m);
      break;
    case KER_MESS_GROUP_MS:
      SipPsMsgOnMsMsg(t, m);
      break;
    default:
      break;
  }
  return 0;
}

void SipPsThreadRegister(KerThreadDesc* desc) {
  // The defaults are set first, so the fields below must be assigned after this call.
  KerThreadDescInit(desc);
  desc->Name = "SIP-Ps";
  desc->ContextSize = ContextSize;
  desc->Create = SipPsThreadCreate;
  desc->Handler = SipPsThreadHandler;
  desc->Destroy = SipPsThreadDestroy;
}
