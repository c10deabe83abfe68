// C declarations of the network providers' type definitions (types.def): their field ids, service
// types, message ids, trace ids, enumerations and records. The address records they build on are
// core's (NetAddr.h, included here).
#pragma once

#include <cstdint>

#include "zrlib/core/netaddr/NetAddr.h"

// The record macros right before the definitions they expand.
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/net/net/types.def"

enum NET_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/net/net/types.def"
};
enum NET_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/net/net/types.def"
};
enum NET_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) NET_MESS_##NAME = number,
#include "zrlib/net/net/types.def"
};
enum NET_TRACE_ID : uint32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/net/net/types.def"
};

static_assert(sizeof(NET_S_IPF_CHAIN) == 264, "journal chain entry");
static_assert(sizeof(CDRI3_S_NET_PTP_SEND_INFO) == 64, "PTP send information");
static_assert(sizeof(NET_S_IPF_RULE) == 580, "journal rule entry");
static_assert(sizeof(NET_S_PTP_PORT_CONFIG) == 104, "PTP port configuration");
static_assert(sizeof(NET_S_PVD_WEB_PROXY_CONFIG) == 28, "web proxy configuration");
