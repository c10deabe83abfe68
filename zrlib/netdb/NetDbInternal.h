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

// Bind subscriptions of a group (the calling module's in NetDbBindSubscribe).
int32_t NetDbBindSubscribeGroup(DbItf* itf, uint16_t group, int32_t objectType, uint16_t messageId);
// ITF_SUBSCRIBE_ADDR_IND, _ASSIGN_IND and _BIND_IND: the notifications to the bind subscribers.
void NetDbBindFanOut(DbItf* itf, KerMess* m);
