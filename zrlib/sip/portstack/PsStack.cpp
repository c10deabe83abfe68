// The port stack's context: its tables, the trace of port states and the dispatch of the SYSTEM,
// SW_CONTROL, APIPSCOMMON and PS_PORT groups of the embedding thread.
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/sip/portstack/PsConnMedia.h"

#include <cstring>

#include "zrlib/core/trace/KerTrace.h"

namespace {

// Every table of the stack hashes a 4-byte field at the key pointer. The shifts fold the high half
// into the low half, so ids that differ only in their high bits still spread. Key 1 becomes
// 0x045d9f3b after the multiplication and 0x045d9b66 after the last fold.
uint32_t HashI32(const void* key) {
  uint32_t v;
  memcpy(&v, key, 4);
  v ^= v >> 16;
  v *= 0x45d9f3bu;
  v ^= v >> 16;
  return v;
}

const void* PortKey(const void* item) {
  return &static_cast<const PsPort*>(item)->VirtAddr;
}
const void* ConnKey(const void* item) {
  return &static_cast<const PsConn*>(item)->Cr;
}
const void* ConnRefKey(const void* item) {
  return &static_cast<const PsConn*>(item)->Reference;
}
const void* ConnMsgKey(const void* item) {
  return &static_cast<const PsConn*>(item)->MsgKey;
}
const void* TableKey(const void* item) {
  return &static_cast<const PsCauseMapTable*>(item)->TableId;
}

void DestroyPortItem(void* item) {
  auto* port = static_cast<PsPort*>(item);
  port->Ops->Destroy(port->Self, port->CpLogState);
}

// Lets a table drop its links without freeing the connections they point to.
void ForgetItem(void*) {}

}  // namespace

// A longer IE passes too, so a caller may read only the first len bytes of the result.
void* PsMsgIe(KerMess* m, int32_t id, uint32_t len) {
  void* ie = KerMessFindIe(m, id);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < len) return nullptr;
  return ie;
}

void PsStackInit(PsStack* s) {
  // The embedding thread sets ConnTimerCount to the number of its own timers beforehand; the
  // framework's three slots come on top, so 2 becomes 5. A second call would add them again.
  s->ConnTimerCount += 3;
  s->RmHandle = 0;
  s->OwnHandle = KerGetCurrentHandle();
  KerHashInit(&s->Ports, 272, PortKey, KerCmpIntDiff, HashI32);
  // Conns and CrRequests both link a connection through its one Entry field, so it can be in only
  // one of them at a time. MsgConns uses MsgEntry and is independent of both.
  KerHashInit(&s->CrRequests, 17, ConnRefKey, KerCmpIntDiff, HashI32);
  KerHashInit(&s->Conns, 272, ConnKey, KerCmpIntDiff, HashI32);
  KerHashInit(&s->MsgConns, 17, ConnMsgKey, KerCmpIntDiff, HashI32);
  KerHashInit(&s->CauseMapTables, 16, TableKey, KerCmpIntDiff, HashI32);
  s->PortCount = 0;
  s->NextReference = 0;
  s->ConnCount = 0;
  s->NextMsgKey = 0;
  s->SystemResult = 0;
}

void PsStackDestroy(PsStack* s) {
  // A port's destroy operation takes it (and its connections) out of the tables itself, so the
  // ports are taken one at a time from the front rather than walked.
  for (;;) {
    PsPort* first = nullptr;
    for (uint32_t b = 0; b < s->Ports.BucketCount && !first; ++b)
      if (s->Ports.buckets[b]) first = static_cast<PsPort*>(s->Ports.buckets[b]->item);
    if (!first) break;
    // Entry lies inside the port, so it is unlinked before the destroy operation can free that
    // memory. This also shortens the table on every pass, which ends the loop.
    KerHashRemove(&first->Entry);
    DestroyPortItem(first);
  }
  KerHashClear(&s->Conns, ForgetItem);
  KerHashClear(&s->CrRequests, ForgetItem);
  KerHashClear(&s->MsgConns, ForgetItem);
  KerHashFree(&s->Ports);
  KerHashFree(&s->Conns);
  KerHashFree(&s->CrRequests);
  KerHashFree(&s->MsgConns);
  KerHashFree(&s->CauseMapTables);
}

KER_T_HANDLE PsStackOnStart(PsStack* s) {
  s->RmHandle = KerPortHandle(int32_t(s->RmPort));
  return s->RmHandle;
}

void PsStackOnSystemMsg(PsStack* s, KerMess* m) {
  s->SystemResult = KerSystemMessDefault(m);
}

// Holds the result of the latest system message, or 0 before the first one; the other groups leave
// it unchanged.
int PsStackHandlerResult(PsStack* s) {
  return s->SystemResult;
}

PsConn* PsStackFindConnByCr(PsStack* s, const CP_CR* cr) {
  return static_cast<PsConn*>(KerHashFind(&s->Conns, cr));
}

// With out given, a caller can tell a message without a usable call reference (*out null) from a
// reference that matches no connection (*out set, result null).
PsConn* PsStackFindConnByMsg(PsStack* s, KerMess* m, const CP_CR** out) {
  auto* cr = static_cast<const CP_CR*>(PsMsgIe(m, CP_IE_CR, sizeof(CP_CR)));
  if (out) *out = cr;
  return cr ? PsStackFindConnByCr(s, cr) : nullptr;
}

PsPort* PsStackFindPortByMsg(PsStack* s, KerMess* m, const PS_T_VIRT_ADDR** out) {
  auto* addr = static_cast<const PS_T_VIRT_ADDR*>(PsMsgIe(m, IE_PS_VIRT_ADDR, sizeof(PS_T_VIRT_ADDR)));
  if (out) *out = addr;
  return addr ? static_cast<PsPort*>(KerHashFind(&s->Ports, addr)) : nullptr;
}

KerMess* PsPortMsgCreate(uint16_t type, const PS_T_VIRT_ADDR* addr, uint32_t extra) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PS_PORT, type, 16 + extra);
  PS_T_VIRT_ADDR value = addr ? *addr : 0;
  KerMessAddIe(&m, &value, IE_PS_VIRT_ADDR, sizeof(value));
  return m;
}

void PsTracePort(PsPort* port, int32_t type, int32_t oldState, int32_t newState) {
  PsStack* s = port->Stack;
  // A zero PortTraceId turns the trace off without asking the kernel.
  if (!s->PortTraceId || !KerTraceIsOn(s->PortTraceId)) return;
  APIPSCOMMON_S_TRACE_PORT rec{port->VirtAddr, s->StackId, type, s->PortCount, oldState, newState};
  KerTraceWriteData(s->PortTraceId, &rec, sizeof(rec));
}

// MUTE_CHAN_CONF (7) and UNMUTE_CHAN_CONF (9) of the connection's own channel. The own-channel
// record is {Upstream, Downstream}; only Upstream is compared.
void PsStackOnSwControlMsg(PsStack* s, KerMess* m) {
  enum : uint16_t { MUTE_CHAN_CONF = 7, UNMUTE_CHAN_CONF = 9 };
  enum : int32_t { SW_IE_OWN_CHANNEL = 841 };
  enum : uint8_t { CHAN_ALLOC = 3 };
  if (m->Id != MUTE_CHAN_CONF && m->Id != UNMUTE_CHAN_CONF) return;
  PsConn* c = PsStackFindConnByMsg(s, m, nullptr);
  if (!c) return;
  // Counted before the channel checks, so a confirmation for a channel the connection no longer
  // has still counts.
  --c->MuteRequests;
  auto* own = static_cast<const int32_t*>(PsMsgIe(m, SW_IE_OWN_CHANNEL, 8));
  // Guards against a late confirmation: if the connection now owns upstream 12 and the record says
  // 9, Muted stays as it is.
  if (c->ChanState != CHAN_ALLOC || !own || own[0] != c->OwnChannel.Upstream) return;
  if (m->Id == UNMUTE_CHAN_CONF) {
    c->Muted = 0;
    return;
  }
  c->Muted = 1;
  PsConnMediaOnMuted(c);
}

void PsStackOnCommonMsg(PsStack* s, KerMess* m) {
  // A call reference takes precedence: even when its connection is unknown, the message is not
  // tried as a port message.
  if (KerMessFindIe(m, CP_IE_CR)) {
    PsConn* c = PsStackFindConnByMsg(s, m, nullptr);
    if (!c) return;
    if (m->Id == KER_MESS_ENUM_APIPSCOMMON_TIMER_TONE_HOLD && c->ToneHoldConfigured) c->ToneHoldRunning = 0;
    if (m->Id == KER_MESS_ENUM_APIPSCOMMON_TIMER_VOICE_MONITOR) c->VoiceMonitorRunning = 0;
    return;
  }
  if (KerMessFindIe(m, IE_PS_VIRT_ADDR)) {
    PsPort* port = PsStackFindPortByMsg(s, m, nullptr);
    if (!port || m->Id != KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND) return;
    auto* maps = static_cast<const PS_S_COMMON_CAUSE_MAP*>(
        PsMsgIe(m, IE_PS_COMMON_CAUSE_MAP, sizeof(PS_S_COMMON_CAUSE_MAP)));
    if (!maps) return;
    PsCauseMapRefSet(&port->Cp2Stack, maps->CauseMapCp2Stack);
    PsCauseMapRefSet(&port->Stack2Cp, maps->CauseMapStack2Cp);
    // Checked only after both references are set. If one is settled and the other still pending,
    // the port keeps waiting; a map change in any other state updates the references without
    // completing again.
    if (port->CauseMapState == APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_WAIT_MAP && !port->Cp2Stack.PendingFlag &&
        !port->Stack2Cp.PendingFlag)
      PsPortCauseMapsComplete(port);
    return;
  }
  if (m->Id == KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND) PsStackOnCauseMapTable(s, m);
}
