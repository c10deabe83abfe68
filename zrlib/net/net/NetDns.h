// The "Dns" thread: the DNS service (thread type 11) of the whole server. It answers RESOLVE_REQ
// with the addresses the system resolver gives for a name (address literals and "localhost" at
// once, without the resolver) and QUERY_REQ at once with a QUERY_CONF that carries no answer.
//
//   KerThreadDesc d;
//   NetDnsThreadDesc(&d);  // "Dns", kind THREAD_LOOP
//   KerThreadCreate(&d);
//
// Look-ups run on a small pool of resolver threads ("Dns.<n>"), so a name the resolver is slow on
// holds up only the requester that asked for it; each requester's answers keep the order of its
// requests. Calls: the kernel (threads, messages), the address helpers and the C library resolver.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/net/net/NetTypes.h"

enum : uint32_t { NET_DNS_TTL = 86400, NET_DNS_RESOLVERS = 4 };

void NetDnsThreadDesc(KerThreadDesc* desc);

// The resolver a look-up calls: an EAI_* code (0 for success) and the addresses in the order
// returned. The default calls getaddrinfo; tests put their own in before the thread starts (null
// puts the default back).
typedef int (*NetDnsLookup)(const char* name, const addrinfo* hints, std::vector<NET_S_IP_ADDR>* out);
void NetDnsSetLookup(NetDnsLookup lookup);

// The hints of a query type (NET_E_DNS_QUERY_TYPE).
addrinfo NetDnsHints(int32_t queryType);
// The status (E_DNS_STATUS) of a resolver result: success without an address is NO_SUCH_NAME.
int32_t NetDnsStatusOf(int eaiCode, size_t addressCount);
