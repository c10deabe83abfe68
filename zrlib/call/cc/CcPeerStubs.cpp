// The stand-in SS, MS and AOC threads and the stand-in charging DB module (see the header).
#include "zrlib/call/cc/CcPeerStubs.h"

#include <cstring>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/db/db/DbItf.h"

namespace {

constexpr int32_t kNoCreditLimit = 2147483647;

struct AocStub {
  // Holds the last reference given out. AocHandler raises it before use, so from 0 the first
  // answer carries 1 and the second 2.
  int32_t NextCallRef;
};

// The SS and MS handlers ignore their context; the AOC stub supplies its own size because it
// counts there.
uint32_t NoContext() {
  return 8;
}

// The init call has to stay first: it sets up the whole descriptor, and the fields assigned after
// it would otherwise be overwritten.
void Describe(KerThreadDesc* d, const char* name, void (*create)(void*, void*), int (*handler)(void*, KerMess*),
              uint32_t (*size)()) {
  KerThreadDescInit(d);
  d->Name = name;
  d->Kind = 0;
  d->Create = create;
  d->Handler = handler;
  d->ContextSize = size;
}

// System messages go to the kernel default. A route request without an address is dropped, since
// the confirmation has to echo that address.
int SsHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_CCR || m->Id != CCR_ROUTE_REQ) return 0;
  void* adr = KerMessFindIe(m, CCR_IE_ADR);
  if (!adr) return 0;
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF, 64);
  KerMessAddIeCopy(&r, adr);
  CC_S_DEST dest{CC_E_DEST_TYPE_DISABLED, 0};
  KerMessAddIe(&r, &dest, CC_IE_DESTINATION_ID, sizeof dest);
  KerMessSend(r, m->SrcHandle);
  return 0;
}

int QuietHandler(void*, KerMess* m) {
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

// Without a CP_IE_TID there is nothing to echo, so the indication is dropped before a reference is
// used up and the numbering stays without gaps.
int AocHandler(void* context, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_AOC || m->Id != AOC_TID_CREATED_IND) return 0;
  void* tid = KerMessFindIe(m, CP_IE_TID);
  if (!tid) return 0;
  auto* stub = static_cast<AocStub*>(context);
  int32_t ref = ++stub->NextCallRef;
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP, 64);
  KerMessAddIeCopy(&r, tid);
  KerMessAddIe(&r, &ref, AOC_IE_CALL_REF, sizeof ref);
  KerMessSend(r, m->SrcHandle);
  return 0;
}

// Runs for the message the DB interface is working on; CcStubAocCreditInfo builds the reply, so
// tests can get the same answer without a DB.
void DbHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Id != AOC_CREDIT_INFO_REQ) return;
  ApiDbItfReply(itf, CcStubAocCreditInfo(m));
}

// A stand-in waits for nobody: it is ready as soon as it serves its type, since clients that bind a
// port to it (the port stacks bind MS) take no calls before every peer is ready.
template <uint32_t Type>
void ServeReady(void*, void*) {
  KerServeTypeId(Type, 1);
  KerSetReady(1);
}

}  // namespace

void CcStubSsThreadDescFill(KerThreadDesc* d) {
  Describe(d, "SS", ServeReady<36>, SsHandler, NoContext);
}

void CcStubMsThreadDescFill(KerThreadDesc* d) {
  Describe(d, "MS", ServeReady<39>, QuietHandler, NoContext);
}

void CcStubAocThreadDescFill(KerThreadDesc* d) {
  Describe(d, "AOC", ServeReady<40>, AocHandler, [] { return uint32_t(sizeof(AocStub)); });
}

// Answers credit destinations first and sources second. Two destinations with Ids 5 and 9 and one
// source give the Ids 5, 9, -1.
KerMess* CcStubAocCreditInfo(KerMess* request) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_CONF, 128);
  KerMessAddIeCopy(&r, KerMessFindIe(request, IE_REFERENCE));
  KerMessAddIeCopy(&r, KerMessFindIe(request, CP_IE_TID));
  for (void* ie = KerMessFindIe(request, AOC_IE_CREDIT_DST); ie; ie = KerMessFindNextIe(request, ie, AOC_IE_CREDIT_DST)) {
    // A field shorter than the record is skipped before the cast below reads its Id, so it gets no
    // answer entry.
    if (KerIeHeader(ie)->Len < int32_t(sizeof(IE_S_AOC_CREDIT_DST))) continue;
    IE_S_AOC_CREDIT_ANS ans{static_cast<IE_S_AOC_CREDIT_DST*>(ie)->Id, kNoCreditLimit};
    KerMessAddIe(&r, &ans, AOC_IE_CREDIT_ANS, sizeof ans);
  }
  for (void* ie = KerMessFindIe(request, AOC_IE_CREDIT_SRC); ie; ie = KerMessFindNextIe(request, ie, AOC_IE_CREDIT_SRC)) {
    IE_S_AOC_CREDIT_ANS ans{-1, kNoCreditLimit};
    KerMessAddIe(&r, &ans, AOC_IE_CREDIT_ANS, sizeof ans);
  }
  return r;
}

const DbModDesc* CcStubAocDbModuleDesc() {
  // Built once on the first call; later callers get the same pointer, which stays valid until the
  // program ends.
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_AOC;
    d.Name = "AOC";
    d.Handler = DbHandler;
    d.Init = [](DbItf*, void*) {};
    d.Parallel = 1;
    return d;
  }();
  return &desc;
}
