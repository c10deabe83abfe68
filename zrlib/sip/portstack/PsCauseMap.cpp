// Cause maps: the tables that translate CP causes into the stack's own causes and back, loaded once
// per stack and table id, shared by every port reference that names the id.
#include <cstdlib>
#include <cstring>

#include "zrlib/sip/portstack/PsStack.h"

namespace {

// Keeps one reference-counted cause table per id and stack, and uses it to rewrite causes in both
// directions. The first PsCauseMapRefSet for an id creates the table, asks the database port for
// it and parks the reference as pending. PsStackOnCauseMapTable later indexes the answer and moves
// the waiting references to current, which can let their ports go on. A reference holds one use
// for its pending table and one for its current table, and the last release frees the table. The
// two translation functions read pointers into the stored message, so that message must live as
// long as the index.
void SendTableReq(PsStack* s, uint16_t type, int32_t tableId) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, type, 16);
  KerMessAddIe(&m, &tableId, IE_PS_COMMON_CAUSE_TABLE_ID, sizeof(tableId));
  KerPortSendFrom(int32_t(s->DbPort), m, s->OwnHandle);
}

void ReleaseCurrent(PsCauseMapRef* ref) {
  if (ref->Current) PsCauseMapTableRelease(ref->Current);
  ref->Current = nullptr;
}

// Unlinks the reference before giving up its use, because that release may free the table and with
// it the waiter list the node sits in.
void DropPending(PsCauseMapRef* ref) {
  if (!ref->Pending) return;
  KerListRemove(&ref->WaitNode);
  PsCauseMapTable* t = ref->Pending;
  ref->Pending = nullptr;
  ref->PendingFlag = 0;
  PsCauseMapTableRelease(t);
}

// Head and the ByCpCause entries point into TableMsg, so all three are dropped together; keeping
// one of them would leave a pointer into a released message.
void ClearTable(PsCauseMapTable* t) {
  if (t->TableMsg) KerMessRelease(t->TableMsg);
  t->TableMsg = nullptr;
  t->Head = nullptr;
  memset(t->ByCpCause, 0, sizeof(t->ByCpCause));
}

void Complain(const char* what, int32_t tableId, int32_t value) {
  KerLogText(1, "PsCauseMap: table %d: %s (%d), item skipped\n", tableId, what, value);
}

// Items of the table message in order; an item of the wrong size or with a CP cause outside the
// 41 the map covers is skipped (and said so), so a bad row never reaches past ByCpCause.
template <class F>
void ForEachItem(const PsCauseMapTable* t, F f) {
  if (!t->TableMsg) return;
  for (void* ie = KerMessFindIe(t->TableMsg, IE_PS_COMMON_CAUSE_TABLE_ITEM); ie;
       ie = KerMessFindNextIe(t->TableMsg, ie, IE_PS_COMMON_CAUSE_TABLE_ITEM)) {
    auto* item = static_cast<const PS_S_COMMON_CAUSE_TABLE_ITEM*>(ie);
    if (uint32_t(KerIeHeader(ie)->Len) != sizeof(PS_S_COMMON_CAUSE_TABLE_ITEM)) continue;
    if (item->CpCause < 0 || item->CpCause >= PS_CAUSE_MAP_COUNT) continue;
    f(item);
  }
}

}  // namespace

void PsCauseMapRefInit(PsCauseMapRef* ref, PsPort* port) {
  ref->Current = nullptr;
  ref->Pending = nullptr;
  ref->Port = port;
  ref->PendingFlag = 0;
  KerListNodeInit(&ref->WaitNode, ref);
}

// Switches the reference to another table. While the new one is loading, the old Current stays in
// use, so translation has no gap; a reference already waiting for the same id is left alone.
void PsCauseMapRefSet(PsCauseMapRef* ref, int32_t tableId) {
  if (ref->Pending) {
    if (ref->Pending->TableId == tableId) return;
    DropPending(ref);
  }
  // Comes after the pending check on purpose: going from table 3 to 5 and back to 3 before 5
  // arrives drops the wait for 5 and keeps 3.
  if (ref->Current && ref->Current->TableId == tableId) return;
  if (tableId < 0) {  // -2: no map (any other negative id names no table either)
    ReleaseCurrent(ref);
    return;
  }
  PsStack* s = ref->Port->Stack;
  auto* t = static_cast<PsCauseMapTable*>(KerHashFind(&s->CauseMapTables, &tableId));
  if (!t) {
    t = static_cast<PsCauseMapTable*>(calloc(1, sizeof(PsCauseMapTable)));
    t->TableId = tableId;
    t->Stack = s;
    t->LoadState = -1;
    KerListInit(&t->Waiters);
    KerHashEntryInit(&t->Entry, t);
    KerHashInsert(&s->CauseMapTables, &t->Entry);
    SendTableReq(s, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ, tableId);
    // 0 means the request is out and no answer has come. The answer sets 1 (with content) or 2
    // (without a usable head), and both let later references become current at once.
    t->LoadState = 0;
  }
  // This use belongs to the reference. It passes from Pending to Current when the table arrives,
  // so the count is not raised again there.
  ++t->UseCount;
  if (t->LoadState == 0) {
    ref->Pending = t;
    KerListPushBack(&t->Waiters, &ref->WaitNode);
    ref->PendingFlag = 1;
  } else {
    ReleaseCurrent(ref);
    ref->Current = t;
  }
}

void PsCauseMapRefRelease(PsCauseMapRef* ref) {
  DropPending(ref);
  ReleaseCurrent(ref);
}

// When the last use goes, the database port is told to free its side, then the table leaves the
// hash and is freed. The caller must not touch t afterwards.
void PsCauseMapTableRelease(PsCauseMapTable* t) {
  if (--t->UseCount > 0) return;
  SendTableReq(t->Stack, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_FREE_REQ, t->TableId);
  ClearTable(t);
  KerHashRemove(&t->Entry);
  t->LoadState = -1;
  free(t);
}

void PsStackOnCauseMapTable(PsStack* s, KerMess* m) {
  auto* id = static_cast<const int32_t*>(PsMsgIe(m, IE_PS_COMMON_CAUSE_TABLE_ID, 4));
  if (!id) return;
  auto* t = static_cast<PsCauseMapTable*>(KerHashFind(&s->CauseMapTables, id));
  // The last reference may have gone while the request was out, in which case the table has
  // already been removed and the answer is ignored.
  if (!t) return;
  ClearTable(t);
  void* head = KerMessFindIe(m, IE_PS_COMMON_CAUSE_TABLE_HEAD);
  if (head && uint32_t(KerIeHeader(head)->Len) != sizeof(PS_S_COMMON_CAUSE_TABLE_HEAD)) {
    Complain("head of the wrong size", t->TableId, KerIeHeader(head)->Len);
    head = nullptr;
  }
  if (head) {
    // The extra message reference keeps Head and the indexed items valid after this handler
    // returns.
    KerMessAddRef(m);
    t->TableMsg = m;
    t->Head = static_cast<const PS_S_COMMON_CAUSE_TABLE_HEAD*>(head);
    for (void* ie = KerMessFindIe(m, IE_PS_COMMON_CAUSE_TABLE_ITEM); ie;
         ie = KerMessFindNextIe(m, ie, IE_PS_COMMON_CAUSE_TABLE_ITEM)) {
      auto* item = static_cast<const PS_S_COMMON_CAUSE_TABLE_ITEM*>(ie);
      uint32_t len = uint32_t(KerIeHeader(ie)->Len);
      if (len != sizeof(PS_S_COMMON_CAUSE_TABLE_ITEM)) {
        Complain("item of the wrong size", t->TableId, int32_t(len));
        continue;
      }
      if (item->CpCause < 0 || item->CpCause >= PS_CAUSE_MAP_COUNT) {
        Complain("CP cause outside 0..40", t->TableId, item->CpCause);
        continue;
      }
      const PS_S_COMMON_CAUSE_TABLE_ITEM*& slot = t->ByCpCause[item->CpCause];
      // The lower Priority number wins, and on a tie the later item does: priorities 5, 3, 3 for
      // one CP cause leave the third item in the slot.
      if (!slot || slot->Priority >= item->Priority) slot = item;
    }
    t->LoadState = 1;
  } else {
    t->LoadState = 2;
  }
  // Waiting references become current; a port whose two references are both through may log in.
  // The table is held across the loop: a port's login may not free it, but a reference drop may.
  ++t->UseCount;
  while (auto* ref = static_cast<PsCauseMapRef*>(KerListPopFront(&t->Waiters))) {
    ReleaseCurrent(ref);
    ref->Current = ref->Pending;
    ref->Pending = nullptr;
    ref->PendingFlag = 0;
    PsPort* port = ref->Port;
    // If both references of a port wait for this same table, the first pass still sees the other's
    // PendingFlag set, so completion runs once, on the second.
    if (port->CauseMapState == APIPSCOMMON_E_PORT_CAUSE_MAP_STATE_WAIT_MAP && !port->Cp2Stack.PendingFlag &&
        !port->Stack2Cp.PendingFlag)
      PsPortCauseMapsComplete(port);
  }
  PsCauseMapTableRelease(t);
}

// Rewrites the cause into the wanted type and returns 1, or returns 0 if the value is out of range
// or the item has nothing for that type. Value itself is not changed.
int PsCauseMapCpToStack(const PsCauseMapTable* t, IE_S_CAUSE* cause, int32_t wanted) {
  if (cause->Value < 0 || cause->Value >= PS_CAUSE_MAP_COUNT) return 0;
  const PS_S_COMMON_CAUSE_TABLE_ITEM* item = t->ByCpCause[cause->Value];
  if (!item) return 0;
  if (wanted == CP_E_CAUSE_TYPE_Q850 && item->Q850Valid) {
    cause->Type = CP_E_CAUSE_TYPE_Q850;
    PsCauseSetSpec(cause, 1, item->Q850Value);
    // Without Q850LocSet the location already in the cause stays as it was.
    if (item->Q850LocSet) PsCauseSetSpec(cause, 0, item->Q850Location);
    return 1;
  }
  if (wanted == CP_E_CAUSE_TYPE_GSM && item->GsmValid) {
    cause->Type = CP_E_CAUSE_TYPE_GSM;
    PsCauseSetSpec(cause, 0, item->GsmType);
    PsCauseSetSpec(cause, 1, item->GsmValue);
    return 1;
  }
  if (wanted == CP_E_CAUSE_TYPE_SIP && item->SipValid) {
    cause->Type = CP_E_CAUSE_TYPE_SIP;
    PsCauseSetSpec(cause, 0, item->SipValue);
    return 1;
  }
  // The item exists but cannot supply the wanted type; the mask then hides the original stack
  // cause although the result is still 0.
  if (item->MaskStack) cause->Type = CP_E_CAUSE_TYPE_NONE;
  return 0;
}

// Scans the items in message order and takes the first match, so Priority plays no part in this
// direction. A cause of type NONE is returned untouched, before the masks are looked at.
int PsCauseMapStackToCp(const PsCauseMapTable* t, IE_S_CAUSE* cause) {
  if (cause->Type == CP_E_CAUSE_TYPE_NONE) return 0;
  const PS_S_COMMON_CAUSE_TABLE_ITEM* hit = nullptr;
  ForEachItem(t, [&](const PS_S_COMMON_CAUSE_TABLE_ITEM* i) {
    if (hit) return;
    bool match = false;
    switch (cause->Type) {
      case CP_E_CAUSE_TYPE_Q850:
        // The location is compared only when Q850LocTest is set; otherwise the Q.850 value alone
        // decides.
        match = i->Q850Valid && (!i->Q850LocTest || PsCauseSpec(cause, 0) == i->Q850Location) &&
                PsCauseSpec(cause, 1) == i->Q850Value;
        break;
      case CP_E_CAUSE_TYPE_GSM:
        match = i->GsmValid && PsCauseSpec(cause, 0) == i->GsmType && PsCauseSpec(cause, 1) == i->GsmValue;
        break;
      case CP_E_CAUSE_TYPE_SIP:
        match = i->SipValid && PsCauseSpec(cause, 0) == i->SipValue;
        break;
      default:
        break;
    }
    if (match) hit = i;
  });
  if (hit) {
    cause->Value = hit->CpCause;
    if (hit->MaskStack) cause->Type = CP_E_CAUSE_TYPE_NONE;
  }
  // The table-wide mask applies even when no item matched, so the type can become NONE while the
  // function returns 0.
  if (t->Head && t->Head->MaskStack) cause->Type = CP_E_CAUSE_TYPE_NONE;
  return hit ? 1 : 0;
}
