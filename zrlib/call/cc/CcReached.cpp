// The reached-destination check: a call's table of the users, stations and ports it has been
// routed to, which refuses one reached again too soon (DestTimeout) or too often (DestMaxCount), so
// that forwarding and re-routing loops end.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"

namespace {

// Keeps a hash table of visited ids, where each entry holds a list of records told apart by kind,
// sub and address. CcReachedCheck adds a record on a first visit and lets it pass; a later visit
// that matches the record is tested and may get null back. The table owns the records until
// CcReachedFree, so a returned pointer must not be kept beyond that. URL addresses are compared
// without their type.
bool SameAddress(const CcReachedRec& r, const CP_S_CALL_ADDRESS& b) {
  if (r.AddressAttr.Scheme != b.Attr.Scheme || strcmp(r.AddressInfo ? r.AddressInfo : "", b.Info) != 0)
    return false;
  return r.AddressAttr.Scheme == CP_E_SCHEME_URL || r.AddressAttr.Type == b.Attr.Type;
}

void FreeRec(CcReachedRec* r) {
  free(r->AddressInfo);
  free(r);
}

void FreeEntry(void* item) {
  auto* e = static_cast<CcReachedEntry*>(item);
  while (auto* r = static_cast<CcReachedRec*>(KerListPopFront(&e->Records))) FreeRec(r);
  free(e);
}

}  // namespace

CcReachedRec* CcReachedCheck(CcCtx* ctx, KerHash* table, uint32_t kind, int32_t id, uint32_t sub,
                             const CP_S_CALL_ADDRESS* address, int force) {
  auto* e = static_cast<CcReachedEntry*>(KerHashFind(table, &id));
  if (!e) {
    e = static_cast<CcReachedEntry*>(calloc(1, sizeof(CcReachedEntry)));
    KerHashEntryInit(&e->TableEntry, e);
    e->Id = id;
    KerListInit(&e->Records);
    KerHashInsert(table, &e->TableEntry);
  }
  uint32_t now = ctx->Init.NowMs();
  for (KerListNode* n = e->Records.first; n; n = n->next) {
    auto* r = static_cast<CcReachedRec*>(n->item);
    if (r->Kind != kind || r->Sub != sub) continue;
    if (address && !SameAddress(*r, *address)) continue;
    // A first visit leaves Count at 0, so with DestMaxCount 3 one destination passes four times
    // unforced: once as new and three times as a repeat. A refusal leaves LastTime alone, so the
    // wait runs from the last accepted visit. A forced visit renews the time but uses up no count.
    if (!force && (now - r->LastTime < ctx->DestTimeout || r->Count >= ctx->DestMaxCount)) return nullptr;
    r->LastTime = now;
    if (!force) r->Count++;
    return r;
  }
  auto* r = static_cast<CcReachedRec*>(calloc(1, sizeof(CcReachedRec)));
  KerListNodeInit(&r->Link, r);
  r->Kind = kind;
  r->Sub = sub;
  r->LastTime = now;
  if (address) {
    r->AddressAttr = address->Attr;
    size_t n = strnlen(address->Info, sizeof address->Info - 1);
    if (n) {
      r->AddressInfo = static_cast<char*>(malloc(n + 1));
      memcpy(r->AddressInfo, address->Info, n);
      r->AddressInfo[n] = 0;
    }
  }
  KerListPushBack(&e->Records, &r->Link);
  return r;
}

void CcReachedFree(KerHash* table) {
  KerHashClear(table, FreeEntry);
}
