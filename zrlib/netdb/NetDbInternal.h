// What the module's files share inside the library: the address-container part of the module.
#pragma once

#include "zrlib/db/DbItf.h"

struct NetDbContainers;  // the cached container records of this node, owned by the module context

NetDbContainers* NetDbContainersCreate();
// Gives every block back to the heap only when asked (a module stop keeps them with the node row).
void NetDbContainersDestroy(NetDbContainers* set);
void NetDbAddrAlloc(DbItf* itf, NetDbContainers* set, KerMess* m);
void NetDbAddrFree(DbItf* itf, NetDbContainers* set, KerMess* m);
void NetDbAddrRangeChanged(DbItf* itf, NetDbContainers* set, KerMess* m);
