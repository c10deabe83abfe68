// Connectors: an outside routing application answers the route requests of CONNECTOR nodes in
// place of the routing module. Its answers can be cached per calling or called number, least
// recently used first, for a set time and a set number of entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

constexpr int32_t kExtDefaultDest = 2;

const void* CacheKey(const void* item) {
  return static_cast<const CcConnCache*>(item)->Key;
}

// The entry leaves both the index and the list before its memory goes, since the links are part of
// the entry itself.
void EntryFree(CcConnector* c, CcConnCache* e) {
  KerAvlRemove(&e->TreeLink);
  KerListRemove(&e->Link);
  KerMessRelease(e->Answer);
  free(e);
  (void)c;
}

void CacheClear(CcConnector* c) {
  // Ends because EntryFree unlinks the first entry each time round.
  while (auto* e = static_cast<CcConnCache*>(c->Cache.first ? c->Cache.first->item : nullptr))
    EntryFree(c, e);
}

void SendSelf(KerMess* m) {
  KER_T_HANDLE self = KerGetCurrentHandle();
  KerMessSendFrom(m, self, self);
}

// The key text of a request or answer for the connector's cache order, or null.
const char* KeyText(KerMess* m, int32_t cacheBy, CP_S_CALL_ADDRESS* buf) {
  // Anything but CLIP selects the called address, so callers must rule out the mode without
  // caching beforehand.
  int32_t ie = cacheBy == CC_E_CONNECTOR_CACHE_CLIP ? CP_IE_CALLING_ADDRESS : CP_IE_CALLED_ADDRESS;
  return CcMessReadCallAddress(m, ie, buf) ? buf->Info : nullptr;
}

// The next node up: the parent within the same frame or, at a frame's top, the node that the frame
// was expanded from.
CcDest* Above(const CcDest* n) {
  if (n->Parent) return n->Parent;
  return n->Frame ? n->Frame->ParentNode : nullptr;
}

// The connector answers at once, as the routing module would for a connector nobody serves: the
// ext router's default destination.
int AnswerDefault(KerMess* r) {
  void* adr = KerMessFindIe(r, CCR_IE_ADR);
  void* dest = KerMessFindIe(r, CC_IE_DESTINATION_ID);
  KerTraceMess(KER_TRACE_ID_CCR_MESS, r, 0);
  if (!adr || !dest) {
    KerMessRelease(r);
    return 0;
  }
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 128);
  KerMessAddIeCopy(&a, adr);
  // The result with an empty parameter text.
  uint8_t res[sizeof(IE_S_EXT_ROUT_RESULT) + 1] = {};
  IE_S_EXT_ROUT_RESULT rr{kExtDefaultDest, 0, 0};
  memcpy(res, &rr, sizeof rr);
  KerMessAddIe(&a, res, CC_IE_EXT_ROUT_RESULT, sizeof res);
  KerMessAddIeCopy(&a, dest);
  // Released only now, because adr and dest point into the request.
  KerMessRelease(r);
  SendSelf(a);
  return 1;
}

}  // namespace

// The zeroed record has no client and no known properties. Until these are set, CcConnectorRoute
// gives the default answer and CcConnStore keeps nothing.
CcConnector* CcConnectorNew(CcCtx* ctx, int32_t id) {
  auto* c = static_cast<CcConnector*>(calloc(1, sizeof(CcConnector)));
  c->Id = id;
  KerHashEntryInit(&c->TableEntry, c);
  KerListInit(&c->Cache);
  KerAvlInit(&c->CacheIndex, CacheKey, KerCmpStr, 1);
  KerHashInsert(&ctx->ConnectorTable, &c->TableEntry);
  return c;
}

void CcConnFree(CcConnector* c) {
  KerHashRemove(&c->TableEntry);
  CacheClear(c);
  free(c);
}

void CcConnOnProps(CcCtx* ctx, KerMess* m) {
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_CONNECTOR_ID, 4));
  auto* p = static_cast<const IE_S_CONNECTOR_PROPS*>(
      CcIeFindRecord(m, CC_IE_CONNECTOR_PROPS, sizeof(IE_S_CONNECTOR_PROPS)));
  if (!id || !p) return;
  auto* c = static_cast<CcConnector*>(KerHashFind(&ctx->ConnectorTable, id));
  if (!c) return;
  // Counted before a possible clear, so that CcConnTrim notices the drop and reports it to the
  // database port.
  uint32_t previous = c->Cache.count;
  // Entries keyed by one kind of number are useless once the other kind is looked up, so a change
  // of key empties the cache.
  if (c->PropsKnown && c->CacheBy != p->CacheBy) CacheClear(c);
  c->CacheBy = p->CacheBy;
  c->CacheCount = p->CacheCount;
  c->CacheValidTime = p->CacheValidTime;
  // The first properties only set the limits; trimming and reporting start with the second.
  if (!c->PropsKnown) {
    c->PropsKnown = 1;
    return;
  }
  CcConnTrim(c, previous);
}

// Drops entries from the front, the least recently used end, and reports the new count only if it
// differs from previous. With a limit of 2, storing a third entry frees one and ends at 2 again,
// so nothing is sent; going from 1 to 2 is reported.
void CcConnTrim(CcConnector* c, uint32_t previous) {
  int32_t most = c->CacheCount < 0 ? 0 : c->CacheCount;
  while (c->Cache.count > uint32_t(most)) EntryFree(c, static_cast<CcConnCache*>(c->Cache.first->item));
  if (c->Cache.count == previous) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_CONNECTOR_CACHE_IND, 64);
  KerMessAddIe(&m, &c->Id, CC_IE_CONNECTOR_ID, sizeof c->Id);
  int32_t count = int32_t(c->Cache.count);
  KerMessAddIe(&m, &count, CC_IE_CONNECTOR_CACHE_COUNT, sizeof count);
  KerPortSend(CC_PORT_DB, m);
}

// Takes over r: it is answered by default, answered from the cache, or passed to the connector's
// client. Only a default answer that cannot be built gives 0.
int CcConnectorRoute(CcCtx* ctx, CcExpandFrame*, CcDest* n, KerMess* r) {
  int32_t id = n->Dest.Id;
  auto* c = static_cast<CcConnector*>(KerHashFind(&ctx->ConnectorTable, &id));
  // A connector nobody serves (unknown, or its client ended) answers with the default at once.
  if (!c || !c->Client) return AnswerDefault(r);
  // Must stay in scope as long as text is used, since text points into it.
  CP_S_CALL_ADDRESS key;
  const char* text = nullptr;
  if (c->PropsKnown && (c->CacheBy == CC_E_CONNECTOR_CACHE_CLIP || c->CacheBy == CC_E_CONNECTOR_CACHE_CPN))
    text = KeyText(r, c->CacheBy, &key);
  auto* e = text ? static_cast<CcConnCache*>(KerAvlFind(&c->CacheIndex, text)) : nullptr;
  if (e && e->Answer) {
    // The unsigned difference stays right when the millisecond clock wraps: stored at 0xFFFFFFF0
    // and read at 0x10, the age is 32.
    uint32_t age = ctx->Init.NowMs() - e->Time;
    void* adr = KerMessFindIe(r, CCR_IE_ADR);
    void* dest = KerMessFindIe(r, CC_IE_DESTINATION_ID);
    if (c->CacheValidTime > 0 && age < uint32_t(c->CacheValidTime) && adr && dest) {
      // A hit moves the entry to the back of the list, which keeps the front as the next one to
      // drop.
      KerListRemove(&e->Link);
      KerListPushBack(&c->Cache, &e->Link);
      // The kept answer holds no address or destination of a particular request, so these are
      // added to a copy and the entry stays reusable.
      KerMess* a = KerMessCopy(e->Answer);
      KerMessAddIeCopy(&a, adr);
      KerMessAddIeCopy(&a, dest);
      KerTraceMess(KER_TRACE_ID_CCR_MESS, r, 0);
      SendSelf(a);
      auto* rr = static_cast<const IE_S_EXT_ROUT_RESULT*>(
          CcIeFindRecord(e->Answer, CC_IE_EXT_ROUT_RESULT, sizeof(IE_S_EXT_ROUT_RESULT)));
      if (!rr || !rr->Info) {
        KerMessRelease(r);
        return 1;
      }
      // The connector asked to hear of the call: it is told, and the cache answers.
      r->Id = CCR_ROUTE_IND;
    } else if (!(c->CacheValidTime > 0 && age < uint32_t(c->CacheValidTime))) {
      // Too old, or caching time switched off: the entry goes and the client is asked. An entry
      // still in time stays even if the request lacked a field needed for the answer.
      EntryFree(c, e);
    }
  }
  KerMessSendFrom(r, c->Client, KerGetCurrentHandle());
  return 1;
}

// Keeps the answer stored at the node if the connector has caching set up and the answer itself
// asks for it through its Cache flag. The stored message stays with the node; the cache builds its
// own.
void CcConnStore(CcCtx* ctx, CcExpandFrame* f, CcDest* n) {
  KerMess* a = n->StoredMess;
  if (!a || n->Dest.Type != CC_E_DEST_TYPE_CONNECTOR) return;
  int32_t id = n->Dest.Id;
  auto* c = static_cast<CcConnector*>(KerHashFind(&ctx->ConnectorTable, &id));
  if (!c || !c->PropsKnown || c->CacheBy == CC_E_CONNECTOR_CACHE_NONE || c->CacheCount <= 0 ||
      c->CacheValidTime < CC_CONN_CACHE_MIN_MS)
    return;
  void* rrIe = KerMessFindIe(a, CC_IE_EXT_ROUT_RESULT);
  if (!rrIe || KerIeHeader(rrIe)->Len < int32_t(sizeof(IE_S_EXT_ROUT_RESULT))) return;
  if (!static_cast<const IE_S_EXT_ROUT_RESULT*>(rrIe)->Cache) return;
  // The key: the nearest stored address from the node up, else the frame's.
  CP_S_CALL_ADDRESS key{};
  bool found = false;
  for (CcDest* v = n; v && !found; v = Above(v)) {
    void* ie = c->CacheBy == CC_E_CONNECTOR_CACHE_CLIP ? v->CallingIe : v->CalledIe;
    found = ie && CcIeReadCallAddress(ie, &key);
  }
  if (!found)
    key = CcHeldAddressGet(c->CacheBy == CC_E_CONNECTOR_CACHE_CLIP ? &f->CallingAddress : &f->CalledAddress);
  KerMess* answer = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 256);
  void* copy = KerMessAddIeCopy(&answer, rrIe);
  // Cleared so that an answer replayed from the cache is not stored again when it comes through
  // here. It must happen before the next append, which may move the message and leave copy
  // dangling.
  static_cast<IE_S_EXT_ROUT_RESULT*>(copy)->Cache = 0;
  for (int32_t ie : {int32_t(CP_IE_CALLED_ADDRESS), int32_t(CP_IE_CALLING_ADDRESS), int32_t(CP_IE_CAUSE),
                     int32_t(CP_IE_CALLING_NAME)})
    KerMessAddIeCopy(&answer, KerMessFindIe(a, ie));
  // A key already present keeps its entry and gets the new answer. The count does not change, so
  // there is nothing to trim or report.
  if (auto* e = static_cast<CcConnCache*>(KerAvlFind(&c->CacheIndex, key.Info))) {
    KerMessRelease(e->Answer);
    e->Answer = answer;
    KerListRemove(&e->Link);
    KerListPushBack(&c->Cache, &e->Link);
    return;
  }
  uint32_t previous = c->Cache.count;
  auto* e = static_cast<CcConnCache*>(calloc(1, sizeof(CcConnCache)));
  KerListNodeInit(&e->Link, e);
  KerAvlNodeInit(&e->TreeLink, e);
  e->Time = ctx->Init.NowMs();
  e->Answer = answer;
  snprintf(e->Key, sizeof e->Key, "%s", key.Info);
  KerListPushBack(&c->Cache, &e->Link);
  KerAvlInsert(&c->CacheIndex, &e->TreeLink);
  // Trimming follows the insert, so the cache may hold one entry too many for a moment. The new
  // one is at the back and CacheCount is at least 1 here, so it survives.
  CcConnTrim(c, previous);
}
