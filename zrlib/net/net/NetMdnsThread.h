// The "DNS-SD" thread (service type DNS_SD 12): advertises the server's own services on the local
// links by multicast DNS. The application sends DNS_SD_UPDATE_ADVERTISE_RECORD_REQ (NET group)
// with one NET_IE_DNS_INSTANCE_ENV per service; for every bind address that carries an instance
// the thread keeps a responder, a stream endpoint over a UDP transport of the socket provider that
// joins 224.0.0.251 or ff02::fb at port 5353 on that address's interface. The protocol (probing,
// announcing, answering, renaming) is NetMdnsAdvertiser's; this file gives it transports, timers
// and datagrams. It only advertises: discovery requests are ignored.
//
//   KerThreadDesc d;
//   NetDnsSdThreadDesc(&d);
//   KerThreadCreate(&d);
//
// Calls: the stream framework (endpoints, requests), the mDNS engine (NetMdnsResponder.h), the
// kernel (ports, timers).
#pragma once

#include "zrlib/core/kernel/Ker.h"

void NetDnsSdThreadDesc(KerThreadDesc* desc);
