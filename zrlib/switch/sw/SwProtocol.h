// The switch's message protocol on the client side and its answers to requests it cannot place:
// the refusal form of the channel and provider requests (the copied correlation fields and the
// failure code, so a client can always match the answer), the select-information builders and the
// orphan-channel rejection of port stacks.
#pragma once

#include "zrlib/switch/sw/SwTypes.h"

enum : int32_t { SW_CAUSE_REFUSED = 12, SW_HW_ERROR_NO_CLASS = 8, SW_HW_ERROR_UNKNOWN = 9 };

// Appends an SW_IE_CHANNEL_INFO holding one SW_IE_CHANNEL_SELECT_INFO of specSize + 4 bytes, zeroed,
// with Type; an SDP select info gets MptProfileId and RecvMonitoring -1. containerOut, when given,
// receives the container's data (to append further children). Returns the select info's record.
SW_S_CHANNEL_SELECT_INFO* SwChannelSelectInfoAppend(KerMess** slot, void** containerOut, int32_t type,
                                                    uint32_t specSize);
// The select info inside the first top-level SW_IE_CHANNEL_INFO; null when none.
void* SwChannelSelectInfoFind(KerMess* m);
// ALLOC_CHANNEL_REQ for a supplementary-services channel on the built-in SS port (0x80000):
// AttachMode 3, CnfBridgeId -1. ssOut receives the select spec.
KerMess* SwAllocChannelReqCreate(CP_CR cr, SW_S_CHANNEL_SELECT_SS** ssOut);
// PORT_REGISTER_REQ (50/0): address, owner handle (mapped by the message bus), SW_IE_PORT_INFO with
// Type; infoOut receives the record so the caller fills its Spec (not cleared here).
KerMess* SwPortRegisterReqCreate(PS_T_VIRT_ADDR addr, int32_t portType, KER_T_HANDLE owner,
                                 SW_S_PORT_INFO** infoOut, uint32_t extra);
// PORT_RELEASE_REQ (50/2) with the address.
KerMess* SwPortReleaseReqCreate(PS_T_VIRT_ADDR addr);
// CONF_BRIDGE_FREE_CONF (48/34) with the bridge id and, when given, a copy of the reference field.
KerMess* SwConfBridgeFreeConfCreate(int32_t bridgeId, const void* referenceIe);
// RESOURCE_RELEASE_CONF (50/11) for a resource the switch does not hold (HW_IE_ERROR 9).
KerMess* SwResourceReleaseConfCreate(const int32_t* physAddr, int32_t resourceType);
// A client's answer to a switch message of none of its calls: ALLOC_CHANNEL_CONF / RESUME_CHANNEL_CONF
// with a channel get FREE_CHANNEL_REQ with it, CHANNEL_MEDIA_CHANGED_REQ gets CHANNEL_MEDIA_CHANGED_CONF
// with cause 13; anything else (a failed allocation too) nothing. 1 when sent.
int SwRejectOrphanChannelMsg(KerMess* m, KER_T_HANDLE from);
// The refusal of a request the switch cannot place (groups 48 and 50), or null when the type has no
// answer. Built from the request's correlation fields in the order the answers carry them.
KerMess* SwRefusalCreate(KerMess* request);
