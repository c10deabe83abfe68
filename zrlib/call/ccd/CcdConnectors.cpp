// Connector settings for call control: on request, on change of a CCT_CONNECTORS row, and the cache
// count of a bound connector written back.
#include <cstring>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/db/db/DbMessOwner.h"

namespace {

// The settings of a connector as CCD_GET_CONNECTOR_IND; null for an unknown one.
KerMess* ConnectorMess(DbItf* itf, int32_t connectorId) {
  auto* row = static_cast<const CCT_S_CONNECTOR*>(
      ApiDbItfGetKey(itf, &CCT_CONNECTORS, uint64_t(uint32_t(connectorId))));
  if (!row) return nullptr;
  IE_S_CONNECTOR_PROPS props{row->CacheBy, row->CacheCount, row->CacheValidTime};
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_IND, 64);
  KerMessAddIe(&a, &row->Id, CC_IE_CONNECTOR_ID, sizeof row->Id);
  KerMessAddIe(&a, &props, CC_IE_CONNECTOR_PROPS, sizeof props);
  return a;
}

void SendAll(CcdContext* ctx, std::vector<DbMessOwner>& out) {
  KER_T_HANDLE to = ctx->Subscriber.load(std::memory_order_relaxed);
  if (!to) return;
  for (DbMessOwner& a : out) {
    a->Flags &= ~1u;
    KerMessSend(a.Release(), to);
  }
}

void Changed(DbItf* itf, CcdContext* ctx, KerMess* m) {
  if (!KerMessFindIe(m, DBITF_IE_EVENT)) return;
  std::vector<int32_t> keys;
  for (void* k = KerMessFindIe(m, DBITF_IE_EVENT_KEY); k; k = KerMessFindNextIe(m, k, DBITF_IE_EVENT_KEY)) {
    int32_t key;
    if (uint32_t(KerIeHeader(k)->Len) < sizeof key) continue;
    memcpy(&key, k, sizeof key);
    keys.push_back(key);
  }
  // The messages made so far are held while the next connector is read, which may unwind.
  std::vector<DbMessOwner> out;
  for (int32_t key : keys)
    if (KerMess* a = ConnectorMess(itf, key)) out.emplace_back(a);
  SendAll(ctx, out);
}

void CacheCount(DbItf* itf, KerMess* m) {
  int32_t id, count;
  if (!CcDbReadIe(m, CC_IE_CONNECTOR_ID, &id) || !CcDbReadIe(m, CC_IE_CONNECTOR_CACHE_COUNT, &count)) return;
  // A connector bound nowhere has no row to count in; any other failed write unwinds the request,
  // and the layer runs it again.
  int32_t r = ApiDbItfUpdate(itf, uint64_t(uint32_t(id)), &CCI_CONNECTORS_BOUND_CACHE_UPDATE, 1, count);
  if (r != DBITF_E_RESULT_NO_SUCH_KEY) CcDbMust(r);
}

}  // namespace

void CcdConnectorSend(DbItf* itf, CcdContext* ctx, int32_t connectorId) {
  std::vector<DbMessOwner> out;
  if (KerMess* a = ConnectorMess(itf, connectorId)) out.emplace_back(a);
  SendAll(ctx, out);
}

bool CcdConnectorRequest(DbItf* itf, CcdContext* ctx, KerMess* m) {
  switch (m->Id) {
    case CCD_GET_CONNECTOR_REQ: {
      int32_t id;
      if (!CcDbReadIe(m, CC_IE_CONNECTOR_ID, &id)) return true;
      ctx->Subscriber.store(m->SrcHandle, std::memory_order_relaxed);
      CcdConnectorSend(itf, ctx, id);
      return true;
    }
    case CCD_GET_CONNECTOR_IND:
      Changed(itf, ctx, m);
      return true;
    case CCD_CONNECTOR_CACHE_IND:
      CacheCount(itf, m);
      return true;
    default:
      return false;
  }
}
