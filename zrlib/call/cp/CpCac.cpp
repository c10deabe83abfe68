// Call admission counts per port. A call is counted once per port and transaction, however many
// legs it has there: the legs' entries that share a key {Owner, Tid} on one port form one group, a
// port's groups sit in its external or internal tree, and the tree sizes are the counts that the
// limits from call control bound. Every group that appears or goes is reported to the data module.
#include <cstdlib>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

const void* GroupKey(const void* item) {
  return &static_cast<const CpCacGroup*>(item)->Key;
}

// Owners first, then by transaction. The transactions compare as signed values: a true order, so
// that the tree stays sound for any two references.
int CompareKeys(const void* a, const void* b) {
  auto* x = static_cast<const CpCacKey*>(a);
  auto* y = static_cast<const CpCacKey*>(b);
  bool xo = x->Owner != 0, yo = y->Owner != 0;
  if (xo != yo) return xo ? -1 : 1;
  int32_t xt = int32_t(x->Tid), yt = int32_t(y->Tid);
  return xt < yt ? -1 : xt > yt ? 1 : 0;
}

KerAvlTree* TreeOf(CpPort* port, const CpCacEntry* entry) {
  return entry->PeerPort == entry->Port ? &port->Cac.IntTree : &port->Cac.ExtTree;
}

CpCacKey KeyOf(const CpCacEntry* entry) {
  return CpCacKey{entry->Owner != 0 ? 1 : 0, entry->Tid};
}

bool Holds(KerAvlTree* tree, int32_t owner, uint32_t tid) {
  CpCacKey key{owner, tid};
  return KerAvlFind(tree, &key) != nullptr;
}

bool ExtRoom(const CpPort* port) {
  return port->Cac.ExtLimit < 0 || int32_t(port->Cac.ExtTree.count) < port->Cac.ExtLimit;
}

void Append(CpCacGroup* group, CpCacEntry* entry) {
  KerListPushBack(&group->Entries, &entry->node);
  entry->Group = group;
}

void FreeGroupsOf(KerAvlTree* tree) {
  while (KerAvlNode* n = KerAvlFirst(tree)) {
    KerAvlRemove(n);
    CpCacGroupFree(static_cast<CpCacGroup*>(n->item));
  }
}

}  // namespace

bool CpCacAdmit(CpCtx* ctx, uint32_t tid, int32_t a, int32_t b) {
  CpPort* pa = CpPortFind(ctx, a);
  CpPort* pb = CpPortFind(ctx, b);
  if (!pa || !pb) return false;
  if (a == b) {
    // An internal call counts two groups on its port.
    if (pa->Cac.IntLimit < 0 || pa->Cac.IntLimit > int32_t(pa->Cac.IntTree.count) + 1) return true;
    return Holds(&pa->Cac.IntTree, 1, tid);
  }
  if (ExtRoom(pa) && ExtRoom(pb)) return true;
  // A further leg of a call already counted on both ports adds nothing.
  return Holds(&pa->Cac.ExtTree, 1, tid) && Holds(&pb->Cac.ExtTree, 0, tid);
}

void CpCacEntryInit(CpCacEntry* entry) {
  entry->Group = nullptr;
  KerListNodeInit(&entry->node, entry);
  entry->Owner = 0;
  entry->Tid = CP_CR_NONE;
  entry->Port = 0;
  entry->PeerPort = -1;
}

CpCacGroup* CpCacGroupFind(CpCtx* ctx, CpCacEntry* entry, int create) {
  if (entry->Tid == CP_CR_NONE) return nullptr;
  CpPort* port = CpPortFind(ctx, entry->Port);
  if (!port) return nullptr;
  KerAvlTree* tree = TreeOf(port, entry);
  CpCacKey key = KeyOf(entry);
  if (auto* group = static_cast<CpCacGroup*>(KerAvlFind(tree, &key))) return group;
  if (!create) return nullptr;
  auto* group = static_cast<CpCacGroup*>(calloc(1, sizeof(CpCacGroup)));
  group->Key = key;
  group->Port = port;
  KerListInit(&group->Entries);
  KerAvlNodeInit(&group->node, group);
  KerAvlInsert(tree, &group->node);
  CpPortCacReport(ctx, port, port->Port);
  return group;
}

void CpCacEntryAdd(CpCtx* ctx, CpCacEntry* entry) {
  if (entry->PeerPort == -1 || entry->Group) return;
  if (CpCacGroup* group = CpCacGroupFind(ctx, entry, 1)) Append(group, entry);
}

void CpCacEntryRemove(CpCtx* ctx, CpCacEntry* entry) {
  CpCacGroup* group = entry->Group;
  if (!group) return;
  KerListRemove(&entry->node);
  entry->Group = nullptr;
  if (group->Entries.count > 0) return;
  CpPort* port = group->Port;
  KerAvlRemove(&group->node);
  free(group);
  CpPortCacReport(ctx, port, port->Port);
}

void CpCacEntryCount(CpCtx* ctx, CpCacEntry* entry, int counted) {
  if ((entry->Group != nullptr) == (counted != 0)) return;
  if (!counted) {
    CpCacEntryRemove(ctx, entry);
  } else if (CpCacGroup* group = CpCacGroupFind(ctx, entry, 1)) {
    Append(group, entry);
  }
}

void CpCacEntrySetKey(CpCtx* ctx, CpCacEntry* entry, uint32_t tid, int32_t owner) {
  if (tid == entry->Tid && (owner != 0) == (entry->Owner != 0)) return;
  bool counted = entry->Group != nullptr;
  if (counted) CpCacEntryRemove(ctx, entry);
  entry->Tid = tid;
  entry->Owner = owner;
  if (counted && tid != CP_CR_NONE) CpCacEntryCount(ctx, entry, 1);
}

void CpCacGroupFree(CpCacGroup* group) {
  // The entries outlive the group (their connections go later): none may keep pointing to it.
  while (auto* entry = static_cast<CpCacEntry*>(KerListPopFront(&group->Entries))) entry->Group = nullptr;
  free(group);
}

void CpPortCacLimitsSet(CpCtx* ctx, int32_t port, KerMess* m, void* ieList) {
  CpPort* record = CpPortFind(ctx, port);
  if (!record) return;
  const void* info = nullptr;
  if (ieList) {
    void* child = KerIeFindChild(ieList, CP_IE_CAC_INFO);
    if (child && KerIeHeader(child)->Len >= int32_t(sizeof(IE_S_CAC_INFO))) info = child;
  } else {
    info = CcIeFindRecord(m, CP_IE_CAC_INFO, sizeof(IE_S_CAC_INFO));
  }
  if (!info) return;
  auto* cac = static_cast<const IE_S_CAC_INFO*>(info);
  record->Cac.ExtLimit = cac->ExtCount;
  record->Cac.IntLimit = cac->IntCount;
}

void CpPortCacReport(CpCtx* ctx, CpPort* record, int32_t port) {
  (void)ctx;
  KerMess* m = CpMessNew(KER_MESS_GROUP_CCD, CCD_PORT_CAC_IND);
  KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, uint32_t(sizeof port));
  IE_S_CAC_INFO counts{0, 0};
  if (record) counts = {int32_t(record->Cac.ExtTree.count), int32_t(record->Cac.IntTree.count)};
  KerMessAddIe(&m, &counts, CP_IE_CAC_INFO, sizeof counts);
  KerPortSend(CP_PORT_DB, m);
}

void CpPortCacInit(CpPort* port) {
  port->Cac.ExtLimit = port->Cac.IntLimit = -1;
  KerAvlInit(&port->Cac.ExtTree, GroupKey, CompareKeys, 1);
  KerAvlInit(&port->Cac.IntTree, GroupKey, CompareKeys, 1);
}

void CpPortCacFree(CpPort* port) {
  FreeGroupsOf(&port->Cac.ExtTree);
  FreeGroupsOf(&port->Cac.IntTree);
}
