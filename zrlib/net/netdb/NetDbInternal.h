// What the module's files share inside the library: the address-container part of the module.
#pragma once

#include "zrlib/db/db/DbItf.h"
#include "zrlib/net/netdb/NetDb.h"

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

// Services: what the module sends to the STUN, web proxy and PTP subscribers, and stores for them.
void NetDbStunSubscribe(DbItf* itf, KER_T_HANDLE subscriber);
void NetDbStunChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m);
void NetDbWebProxySubscribe(DbItf* itf, KER_T_HANDLE subscriber);
void NetDbWebProxyChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m);
void NetDbPtpSubscribe(DbItf* itf, KER_T_HANDLE subscriber);
void NetDbPtpChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m);
void NetDbPortStatRefresh(DbItf* itf, const NetDbPlatformOps& platform, void* ctx, int32_t pass);
void NetDbWebProxySetStatus(DbItf* itf, KerMess* m);

// The public address cache and ITF_GET_PUBLIC_MAPPING_REQ.
void NetPvdPublicCacheClear(NetPvdPublicCache* c);
void NetDbPublicCacheLoad(DbItf* itf);
void NetDbPublicCacheChanged(DbItf* itf, KerMess* m);
void NetDbGetPublicMapping(DbItf* itf, KerMess* m);
