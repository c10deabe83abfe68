// The Linux collectors of the provider state and the "Net-Notify" thread, both on rtnetlink.
//
//   NetPvdCollectors c = NetLinuxCollectors();
//   NetPvdSetCollectors(&c);  // before the kernel starts
//
// Interfaces: RTM_GETLINK and RTM_GETADDR dumps (index, name, alias, loopback, MAC, DHCP for an
// address that is not permanent, metric 0, gateway from the default routes of the main table).
// Routes: the RTM_GETROUTE dump of the main table and the local table's routes on loopback
// interfaces (127.0.0.0/8, ::1). "Net-Notify" (started by the socket provider through the collectors'
// NotifyStart) listens on the link, address and route groups of both families and sends ITF_IP_INTERFACE_CHANGE_IND, ITF_IP_ADDR_CHANGE_IND and
// ITF_IP_ROUTE_CHANGE_IND to the thread that started it: once at start, then once per burst.
// Calls: the kernel (threads, exit syncs, messages), the provider state and the C library.
#pragma once

#include "zrlib/net/net/NetPvdState.h"

NetPvdCollectors NetLinuxCollectors();
void NetLinuxReadInterfaces(NetPvdState* state, void* arg);
void NetLinuxReadRoutes(NetPvdState* state, void* arg);
// Starts "Net-Notify" for the calling thread: the exit sync that ends it, or 0. The thread owns and
// closes the exit sync; the caller only signals it.
KER_T_HANDLE NetLinuxNotifyStart(void* arg);
