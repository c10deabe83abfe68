// The "CCD" DB module's registration and dispatch by message id; a message it does not serve is
// left unanswered, as for any unknown request of a DB module.
#include "zrlib/call/ccd/Ccd.h"

#include "zrlib/call/ccd/CcDb.h"

void CcdModHandler(DbItf* itf, void* ctx) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m) return;
  if (CcdPortRequest(itf, m)) return;
  if (CcdAcRequest(itf, m)) return;
  if (CcdMsgRequest(itf, m)) return;
  CcdDataRequest(itf, static_cast<CcdContext*>(ctx), m);
}

const DbModDesc* CcdModuleDesc() {
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_CCD;
    d.Name = "CCD";
    d.Handler = CcdModHandler;
    d.CtxSize = sizeof(CcdContext);
    d.Init = [](DbItf*, void*) {};
    d.Parallel = 1;
    return d;
  }();
  return &desc;
}
