// Builders of the NET (22) and DNS (23) requests, so that every client lays them out alike. Each
// returns a new kernel message with group, id and fields set; the caller sets the destination and
// sends it. Texts are copied with their terminating zero; a length of -1 measures the text and a
// missing text gives an empty one. A reference block (IE_REFERENCE) holds bytes the requester
// chooses; the answer carries it back unchanged.
//
// Calls: the kernel's messages.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/net/net/NetTypes.h"

// NET ADDR_CONTAINER_ALLOC_REQ: the container record {id, IP, 1} and a reference block of n bytes
// whose data *reference points at for the caller to fill.
KerMess* NetMessAddrContainerAllocReq(int32_t containerId, uint32_t n, void** reference);
// NET ADDR_CONTAINER_FREE_REQ: the container record and a NET_IE_IP_ADDR for the caller to fill.
KerMess* NetMessAddrContainerFreeReq(int32_t containerId, NET_S_IP_ADDR** address);
// Appends NET_IE_PROXY_INFO {id, HTTP, port 0, host}; the record inside the (maybe grown) message.
NET_S_PROXY_INFO* NetMessAddProxyInfo(KerMess** slot, int32_t id, const char* host, int32_t length);
KerMess* NetMessProxyGetOutboundUrlReq(int32_t id, const char* url, int32_t length);
// The host text of a NET_IE_PROXY_INFO field (empty when the field holds none), or null when the
// field is shorter than its record.
const char* NetProxyInfoHost(void* ie, uint32_t* length);

KerMess* NetDnsMessAlloc(uint16_t id, uint32_t capacity);
KerMess* NetDnsMessWithRef(uint32_t capacity, const void* reference, uint32_t length);
KerMess* NetDnsMessResolveReq(int32_t queryType, const char* host, uint32_t extra);
KerMess* NetDnsMessResolveInetReq(const char* host, int32_t length, const void* reference, uint32_t referenceLength);
