// The "Iptables" thread.
#include "zrlib/net/net/NetIptables.h"

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/net/net/NetTypes.h"

namespace {

constexpr uint32_t kDbServiceType = 26;

void Create(void*, void*) {
  KerWatchdogExempt(KerGetThreadHandle());
  KerPortsCreate(1, 1);  // READY once the database service is found
  KerPortBind(0, kDbServiceType);
}

int Handler(void*, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;  // the filter journal among them
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
    KerMess* req = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_IPF_SUBSCRIBE_REQ, KerIePadded(sizeof(NET_S_IPF_SUBSCRIBE)));
    NET_S_IPF_SUBSCRIBE sub{0};
    KerMessAddIe(&req, &sub, NET_IE_IPF_SUBSCRIBE, sizeof sub);
    // Port 0 was bound to the database service type in Create, so the request can go out only now
    // that this port is READY.
    KerPortSend(0, req);
  }
  // READY is not swallowed by the branch above: like the other SYSTEM messages it still gets the
  // kernel's default handling, whose result is returned.
  return KerSystemMessDefault(m);
}

}  // namespace

void NetIptablesThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Create = Create;
  d->Handler = Handler;
  d->Name = "Iptables";
}
