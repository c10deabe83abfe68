// The values SDP channels of the switch negotiate with: the channel types, flags and SRTP modes of
// an SDP channel's select information, the media and transcoding flags of a channel medium, the
// results of a medium, and the UDP socket flags the channel adds to its RTP and RTCP sockets.
#pragma once

#include <cstdint>

// MEDIA_B_RTP_PORT_FLAGS, an RTP port's settings, are the media database's.
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/switch/sw/SwMedia.h"

// SW_E_SDP_CHANNEL_TYPE
enum : int32_t {
  SW_SDP_CHANNEL_TYPE_NO_OFFER = 0,
  SW_SDP_CHANNEL_TYPE_SEND_OFFER = 1,
  SW_SDP_CHANNEL_TYPE_SEND_ANSWER = 2,
  SW_SDP_CHANNEL_TYPE_RECV_OFFER = 3,
  SW_SDP_CHANNEL_TYPE_RECV_HANDOVER_OFFER = 4,
  SW_SDP_CHANNEL_TYPE_RECV_ANSWER = 5,
  SW_SDP_CHANNEL_TYPE_RECV_EARLY_ANSWER = 6,
};

// SW_B_SDP_CHANNEL_FLAGS
enum : uint32_t {
  SW_SDP_CHANNEL_FLAG_PROGRESS_AV = 1,
  SW_SDP_CHANNEL_FLAG_PROGRESS_AV_FULL_ONLY = 2,
  SW_SDP_CHANNEL_FLAG_MPT = 4,
  SW_SDP_CHANNEL_FLAG_AVPF_SUPPORTED = 8,
  SW_SDP_CHANNEL_FLAG_AVPF_EXCLUSIVE = 16,
  SW_SDP_CHANNEL_FLAG_AVPF_EXCLUDE_NACK_PLI = 32,
  SW_SDP_CHANNEL_FLAG_SYMM_SEND_EXCLUSIVE = 64,
};

// SW_E_SDP_SECURITY_MODE
enum : int32_t {
  SW_SDP_SECURITY_MODE_ENABLE = 0,
  SW_SDP_SECURITY_MODE_DEMAND = 1,
  SW_SDP_SECURITY_MODE_DISABLE = 2
};


// NET_E_PUBLIC_ADDR_MODE of an interface
enum : int32_t {
  NET_PUBLIC_ADDR_NONE = 0,
  NET_PUBLIC_ADDR_FIXED = 1,
  NET_PUBLIC_ADDR_STUN = 2,
  NET_PUBLIC_ADDR_STUN_V4_ONLY = 3
};

// SW_E_RESULT values of a medium (0 to 6 are successful)
enum : int32_t {
  SW_RESULT_OK_NOT_VALID = 1,
  SW_RESULT_OK_NOT_DESC = 2,
  SW_RESULT_OK_NOT_SPECIFIED = 3,
  SW_RESULT_OK_NOT_CONNECTED = 4,
  SW_RESULT_OK_BUT_HELD = 5,
  SW_RESULT_SUCCESS_MAX = 6,
  SW_RESULT_RESOURCE_EXHAUSTED = 16,
  SW_RESULT_MEDIA_NO_SELECTION = 21,
  SW_RESULT_MEDIA_NO_PREFERENCES = 22,
  SW_RESULT_MEDIA_INVALID_SECURITY = 23,
  SW_RESULT_MEDIA_TRANSCODER_FREED = 24,
  SW_RESULT_MEDIA_TRANSCODER_ERROR = 25,
  SW_RESULT_MEDIA_INVALID_ANSWER = 27,
};

// CP_E_CAUSE values of failed SDP media
enum : int32_t { SW_SDP_CAUSE_DESTINATION_INCOMPATIBLE = 9, SW_SDP_CAUSE_DESTINATION_DISABLED = 10 };

// CDRI3_B_NET_UDP_FLAGS the channel adds to its sockets (the network providers' values)
enum : uint32_t {
  SW_SDP_UDP_STUN_RESPONSE = 2048,
  SW_SDP_UDP_STUN_INQUIRY = 4096,
  SW_SDP_UDP_SENDTO_SYMMETRICAL = 8192,
  SW_SDP_UDP_SENDTO_SYMMETRICAL_ONLY = 16384,
  SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT = 32768,
  SW_SDP_UDP_RECVFROM_ADDR = 131072,
};

// The group of a peer's media copies in a channel's own description (in the SDP model's range).
enum : int32_t { SDP_IE_PEER_MEDIA = 615 };

// The SDP channels' own message ids and fields (types.def).
enum SW_SDP_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/switch/sdp/types.def"
};
enum SW_SDP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/switch/sdp/types.def"
};
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/switch/sdp/types.def"
