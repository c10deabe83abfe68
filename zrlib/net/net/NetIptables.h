// The "Iptables" thread: once the database service is found it asks the "Net" DB module for the
// IP filter subscription (IPF_SUBSCRIBE_REQ), which loads the filter chains and rules into the
// provider state's engine and makes this thread the receiver of the filter journal. The journal is
// not applied to the system firewall: the thread ignores every message but the SYSTEM ones.
//
//   KerThreadDesc d;
//   NetIptablesThreadDesc(&d);  // "Iptables", kind THREAD_LOOP
//   KerThreadCreate(&d);
//
// Calls: the kernel (ports, watchdog, messages).
#pragma once

#include "zrlib/core/kernel/Ker.h"

void NetIptablesThreadDesc(KerThreadDesc* desc);
