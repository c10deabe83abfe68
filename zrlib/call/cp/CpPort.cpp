// Virtual ports: login through call control, the connections on a port, and logout.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// The record pairs the state still held with the event, so a caller traces before it changes State
// but after it changes the list, whose count is read here.
void TracePort(const CpPort* port, int32_t event) {
  if (!KerTraceIsOn(KER_TRACE_ID_CP_PORT)) return;
  CP_PORT_CONTENTS c{port->Port, CP_E_PORT_STATE(port->State), CP_E_PORT_STATE(event),
                     uint16_t(port->Cons.count), 0};
  KerTraceWriteData(KER_TRACE_ID_CP_PORT, &c, sizeof c);
}

CpPort* PortCreate(CpCtx* ctx, int32_t address) {
  auto* port = static_cast<CpPort*>(calloc(1, sizeof(CpPort)));
  port->Ctx = ctx;
  port->Port = address;
  port->State = CP_E_PORT_STATE_FREE;
  KerListInit(&port->Cons);
  // The way back from a leg's list to its port, which CpConUnlinkPort uses.
  port->Cons.user = reinterpret_cast<uintptr_t>(port);
  CpPortCacInit(port);
  KerHashEntryInit(&port->entry, port);
  KerHashInsert(&ctx->Ports, &port->entry);
  // CREATED is held only while the record is written, with FREE as its event. The state is then
  // put back, because the login branch accepts only a FREE port.
  int32_t state = port->State;
  port->State = CP_E_PORT_STATE_CREATED;
  TracePort(port, state);
  port->State = state;
  return port;
}

// The fields pass on unchanged under the new id; the received message itself keeps its own.
KerMess* CopyWithId(KerMess* m, uint16_t id) {
  KerMess* copy = KerMessCopy(m);
  copy->Id = id;
  return copy;
}

// Posts the release of every leg on the port, in list order, as if each port had released it.
void ReleaseLegs(CpPort* port) {
  // The walk reads n->next after posting, so it relies on the release being handled later and not
  // unlinking the leg here.
  for (KerListNode* n = port->Cons.first; n; n = n->next) {
    auto* con = static_cast<CpCon*>(n->item);
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_IND);
    CpAddU32(&r, CP_IE_CR, con->Cr);
    KerMessAddIe(&r, nullptr, CP_IE_PORT_LOGOUT, 0);
    CpAddCause(&r, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
    CpPostToSelf(r);
  }
}

void DeleteIfFree(CpCtx* ctx, CpPort* port) {
  (void)ctx;
  // The port may be gone after this call, so callers must not touch it again.
  if (port->State != CP_E_PORT_STATE_FREE) return;
  TracePort(port, CP_E_PORT_STATE_DELETED);
  CpPortFree(port);
}

}  // namespace

CpPort* CpPortFind(CpCtx* ctx, int32_t address) {
  return static_cast<CpPort*>(KerHashFind(&ctx->Ports, &address));
}

// The port leaves the table first, so CpPortFind cannot return it while it is taken apart.
void CpPortFree(CpPort* port) {
  KerHashRemove(&port->entry);
  // The connections stay; only their links to the port are cut.
  while (auto* con = static_cast<CpCon*>(KerListPopFront(&port->Cons))) (void)con;
  CpPortCacFree(port);
  free(port);
}

void CpPortSetState(CpPort* port, int32_t state) {
  TracePort(port, state);
  port->State = state;
}

// A login goes from FREE to WAIT_CONFIG, with the request passed to call control, and its
// confirmation leads to READY and the answer to the port's thread. A message that does not fit the
// state changes nothing.
void CpOnPortLoginMsg(CpCtx* ctx, KerMess* m) {
  auto* addr = static_cast<const int32_t*>(CcIeFindRecord(m, IE_PS_VIRT_ADDR, 4));
  if (!addr) CpTraceNoIe(m, IE_PS_VIRT_ADDR);
  int32_t address = addr ? *addr : -1;
  CpPort* port = CpPortFind(ctx, address);
  if (!port) port = PortCreate(ctx, address);

  if (port->State == CP_E_PORT_STATE_FREE && m->Id == CPM_VIRTUAL_PORT_LOGIN_IND) {
    port->StackThread = m->SrcHandle;
    auto* params = static_cast<const IE_S_PORT_LOGIN_PARAMS*>(
        CcIeFindRecord(m, CP_IE_PORT_LOGIN_PARAMS, sizeof(IE_S_PORT_LOGIN_PARAMS)));
    port->LoginParams = params ? params->Flags : 0;
    CpPortSetState(port, CP_E_PORT_STATE_WAIT_CONFIG);
    port->LoginPending = 1;
    CpSendToCc(CopyWithId(m, CPM_VIRTUAL_PORT_LOGIN_REQ));
  } else if (port->State == CP_E_PORT_STATE_WAIT_CONFIG && m->Id == CPM_VIRTUAL_PORT_LOGIN_CONF) {
    // Only the confirmation that takes the count from 1 to 0 answers the port.
    if (port->LoginPending-- == 1) {
      KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP);
      KerMessAddIe(&r, &port->Port, IE_PS_VIRT_ADDR, 4);
      KerMessSend(r, port->StackThread);
      CpPortSetState(port, CP_E_PORT_STATE_READY);
    }
  } else if (port->State == CP_E_PORT_STATE_READY && m->Id == CPM_VIRTUAL_PORT_LOGOUT_IND &&
             m->SrcHandle == port->StackThread) {
    // Only the thread that serves the port may log it out and so release its calls.
    ReleaseLegs(port);
    CpSendToCc(CopyWithId(m, CPM_VIRTUAL_PORT_LOGOUT_REQ));
    // Comes after ReleaseLegs, since FREE lets the line below delete the port together with its
    // list of legs.
    CpPortSetState(port, CP_E_PORT_STATE_FREE);
  }
  // Also removes a port created above for a message that was no login.
  DeleteIfFree(ctx, port);
}

void CpOnStackThreadEnded(CpCtx* ctx, KER_T_HANDLE thread) {
  if (!thread || !ctx->Ports.buckets) return;
  // Deleting a port changes the chain being walked, so the search starts afresh after each one. It
  // ends because every round leaves one port fewer that is not FREE.
  for (;;) {
    CpPort* found = nullptr;
    for (uint32_t b = 0; b < ctx->Ports.BucketCount && !found; ++b)
      for (KerHashEntry* e = ctx->Ports.buckets[b]; e; e = e->next) {
        auto* port = static_cast<CpPort*>(e->item);
        if (port->StackThread == thread && port->State != CP_E_PORT_STATE_FREE) {
          found = port;
          break;
        }
      }
    if (!found) return;
    if (found->State == CP_E_PORT_STATE_READY) ReleaseLegs(found);
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_REQ);
    KerMessAddIe(&r, &found->Port, IE_PS_VIRT_ADDR, 4);
    CpSendToCc(r);
    CpPortSetState(found, CP_E_PORT_STATE_FREE);
    DeleteIfFree(ctx, found);
  }
}

// A leg is on one port at a time: it leaves its old list before joining the new one. When the port
// is unknown the old link stays. LoginParams is a copy, taken at the moment of linking.
CpPort* CpConLinkPort(CpCon* con) {
  CpPort* port = CpPortFind(con->Ctx, con->Port);
  if (!port) return nullptr;
  KerListRemove(&con->portNode);
  KerListPushBack(&port->Cons, &con->portNode);
  TracePort(port, CP_E_PORT_STATE_CALL_LEGS_COUNT_CHANGED);
  con->LoginParams = port->LoginParams;
  return port;
}

CpPort* CpConUnlinkPort(CpCon* con) {
  // The list tells which port the leg is really on; con->Port may have been given another address
  // since.
  KerList* list = con->portNode.list;
  if (!list) return nullptr;
  KerListRemove(&con->portNode);
  auto* port = reinterpret_cast<CpPort*>(list->user);
  if (CpPortFind(con->Ctx, port->Port) == port) TracePort(port, CP_E_PORT_STATE_CALL_LEGS_COUNT_CHANGED);
  return port;
}
