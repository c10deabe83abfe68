// Port usage of the node, for choosing the ports of the server's own services: the ranges the
// system keeps for itself (the reserved local ports, reported for TCP and for UDP, each as
// "0.0.0.0" and as "::"), then the listening TCP sockets and the bound UDP sockets of every
// process, IPv4 before IPv6, each with the flag whether it belongs to this process.
//
//   NetPvdPortUsage(generation, [](void*, const char* address, int32_t protocol, int32_t port,
//                                  int32_t count, int32_t own, int32_t tag) { ... }, nullptr);
//
// A source that cannot be read, or a line that does not parse, is skipped; the others are still
// reported. Calls: the address printer (NetAddr.h) and /proc.
#pragma once

#include <cstdint>

// One item: address text, protocol (6 TCP, 17 UDP), first port, number of ports (1 for a socket),
// own (1 when the socket belongs to this process; 0 for ranges) and the caller's tag.
typedef void (*NetPortUsageFn)(void* user, const char* address, int32_t protocol, int32_t port, int32_t count,
                               int32_t own, int32_t tag);

void NetPvdPortUsage(int32_t tag, NetPortUsageFn fn, void* user);

// The ranges of a reserved-ports list ("8080,9000-9010"), each reported as "0.0.0.0" and "::".
void NetPvdReservedPorts(int32_t tag, NetPortUsageFn fn, void* user, const char* text, int32_t protocol);
