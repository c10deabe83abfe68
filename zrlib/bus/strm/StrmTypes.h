// C declarations of the stream framework's type definitions (types.def): the message ids of the
// resource-manager and control groups, field ids, enumerations and records with their byte layouts.
// Include with zrlib/ as include root.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/siptypes/SipTypes.h"
#include "zrlib/core/util/KerUtil.h"

// types.def is included once for each kind of definition, and the macro defined just before the
// include decides what its entries become. Here the group is pasted into the name, so two groups
// can use the same number without a clash. The 16-bit base makes an id above 65535 a compile
// error.
enum KER_STRM_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/bus/strm/types.def"
};

// CONTENTS is dropped because this pass needs just the number. Field names get no prefix and the
// enum is unscoped, so each name lands in the enclosing scope and has to be unique there.
enum KER_STRM_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/bus/strm/types.def"
};

enum KER_STRM_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/bus/strm/types.def"
};

enum KER_STRM_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/bus/strm/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/bus/strm/types.def"

// The byte layouts other nodes and providers read.
static_assert(sizeof(CDRI_S_ADDR) == 4);
// A failed assertion here stops the build, so a record in types.def cannot change size unnoticed.
// Adding, removing or widening a field means changing the number here and the layouts in the tests
// as well.
static_assert(sizeof(CDRI_S_TRACE_DESC) == 16);
static_assert(sizeof(CDRI3_S_TRACE_RESULT) == 12);
static_assert(sizeof(CDRI3_S_TRANS_CONFIG) == 20);
static_assert(sizeof(NET_S_TCPUDP_ADDR) == 24);
static_assert(sizeof(CDRI3_S_FS_FILE_CONFIG) == 1072);
// The size alone would not reveal two fields that swapped places, so the offsets of selected
// fields are pinned too. ProgressCounter at 1064 leaves 8 bytes up to the total of 1072.
static_assert(offsetof(CDRI3_S_FS_FILE_CONFIG, FileDesc.MaxSize) == 16);
static_assert(offsetof(CDRI3_S_FS_FILE_CONFIG, FileDesc.Name) == 36);
static_assert(offsetof(CDRI3_S_FS_FILE_CONFIG, ProgressCounter) == 1064);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_GEN_CONFIG) == 176);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG) == 20);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG) == 20);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG) == 100);
static_assert(offsetof(CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG, ClockMode) == 72);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG) == 24);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG) == 24);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG) == 48);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG) == 16);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG) == 48);
static_assert(offsetof(CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG, PacketTime) == 16);
static_assert(sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG) == 12);
static_assert(sizeof(KER_MSGB_CORE_S_CHAN_CONFIG_XML) == 104);
static_assert(offsetof(KER_MSGB_CORE_S_CHAN_CONFIG_XML, VmTableAuthServer) == 40);
static_assert(sizeof(CDRI3_S_NET_TCP_CONFIG) == 80);
// ConnectAddr is the last field: 56 plus the 24 bytes of an address record gives the total of 80.
static_assert(offsetof(CDRI3_S_NET_TCP_CONFIG, ConnectAddr) == 56);
static_assert(sizeof(CDRI3_S_NET_UDP_CONFIG) == 88);
// McastGroup at 68 leaves 20 bytes up to the total of 88, which is an address without the 4-byte
// port of NET_S_TCPUDP_ADDR.
static_assert(offsetof(CDRI3_S_NET_UDP_CONFIG, McastGroup) == 68);
static_assert(sizeof(CDRI3_S_NET_WEB_STREAM_CONFIG) == 64);
static_assert(offsetof(CDRI3_S_NET_WEB_STREAM_CONFIG, AudioFormat.Coding) == 36);
static_assert(offsetof(CDRI3_S_NET_WEB_STREAM_CONFIG, AudioFormat.PacketTime) == 48);
static_assert(offsetof(CDRI3_S_NET_WEB_STREAM_CONFIG, AudioContentType) == 56);
static_assert(sizeof(MEDIA_S_FORMAT) == 16);
static_assert(sizeof(CDRI3_S_TRACE_RM_RESOURCE) == 140);
static_assert(sizeof(CDRI3_S_MEDIA_DTMF_CONFIG) == 64);
// The last 8 bytes hold two 4-byte values, at 56 and 60, which brings the record to 64.
static_assert(offsetof(CDRI3_S_MEDIA_DTMF_CONFIG, Params.FreqTolerance) == 56);
static_assert(sizeof(CDRI3_S_MEDIA_AV_MATRIX_CTRL) == 8);
static_assert(sizeof(CDRI3_S_NET_TLS_FLT_CONFIG) == 36);
static_assert(sizeof(CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY) == 8);
static_assert(sizeof(CDRI3_S_NET_TLS_CONFIG) == 4);
static_assert(sizeof(CDRI3_S_NET_UDP_SW_STUN_CFG) == 12);
static_assert(sizeof(CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS) == 8);
static_assert(sizeof(CDRI3_S_NET_UDP_SW_PING_CFG) == 8);
