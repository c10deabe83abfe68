// The media tables and the DB module "Media" (module Id 35, the MEDIA message group).
//
// Tables: the audio endpoints of every node with their controls, default roles and bindings
// (MEDIA_HW_ENDPOINT*), internet radio sources with the stream entries they resolved to
// (MEDIA_NET_SOURCE, MEDIA_NET_SOURCE_ENTRY) and the RTP settings of telephony ports (MEDIA_RTP_*).
// Every table but MEDIA_HW_ENDPOINT_DEFAULT is subscribable; six trigger bodies add media events
// (a source's changed Url or Delay/PrefQuality: user event 256; a source's last entry deleted: 256
// with the source id as integer parameter).
//
// The module: the media manager's endpoint reports (ENDPOINT_UPDATE_REQ, _DEFAULTS_REQ and, kept
// in the control rows, _CONTROL_REQ) and the net source's questions (NET_SOURCE_GET_URL_REQ,
// _SET_URL_ENTRY_REQ, _FLUSH_ENTRIES_REQ). It keeps no state between messages.
//
// Calls: the DB layer's client API and descriptors (zrlib/db/db); the NET_INTERFACE_BIND descriptor of
// zrlib/net/netdb for the RTP interfaces' delete action.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/db/db/DbTypes.h"

// ---- enumerations of the media columns ----
enum MEDIA_E_HW_ENDPOINT_BIND_TYPE : int32_t {
  MEDIA_HW_ENDPOINT_BIND_TYPE_UNKNOWN = 0,
  MEDIA_HW_ENDPOINT_BIND_TYPE_QOV_DEV_SOURCE = 0xF0000,
  MEDIA_HW_ENDPOINT_BIND_TYPE_QOV_DEV_SINK = 0xF0001,
};
enum MEDIA_E_SOURCE_GENRE : int32_t { MEDIA_SOURCE_GENRE_UNKNOWN = 0, MEDIA_SOURCE_GENRE_ROCK = 1, MEDIA_SOURCE_GENRE_JAZZ = 2 };
enum MEDIA_E_QUALITY : int32_t { MEDIA_QUALITY_HIGH = 0, MEDIA_QUALITY_MEDIUM = 1, MEDIA_QUALITY_LOW = 2 };
enum MEDIA_B_RTP_PORT_FLAGS : int32_t {
  MEDIA_RTP_PORT_FLAG_FULL_TRANSCODING = 1,
  MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING = 2,
  MEDIA_RTP_PORT_FLAG_NET_TRANSCODING = 8,
  MEDIA_RTP_PORT_FLAG_SYMM_SEND = 16,
  MEDIA_RTP_PORT_FLAG_SYMM_SEND_RESTRICT = 32,
};
enum MEDIA_E_RTP_PROFILE_TYPE : int32_t { MEDIA_RTP_PROFILE_TYPE_PORT = 0, MEDIA_RTP_PROFILE_TYPE_STATION = 1 };
// The user event the media triggers add to the layer's insert (1), update (2) and delete (4).
constexpr uint32_t MEDIA_DB_EVENT_USER = 256;

// ---- row records (one field per column, in column order) ----
struct MEDIA_S_HW_ENDPOINT_FLAGS {
  int32_t RENDER, CAPTURE, ENABLE;
};
struct MEDIA_S_HW_ENDPOINT {
  int32_t Id, NodeId;
  DBITF_S_IMAGE Addr;  // the CDRI_S_ADDR bytes the media manager reported
  char* Name;
  MEDIA_S_HW_ENDPOINT_FLAGS Flags;
};
struct MEDIA_S_HW_ENDPOINT_BIND {
  int32_t Id, NodeId, EndpointId, ObjectType, ObjectId;
};
struct MEDIA_S_HW_ENDPOINT_CONTROL_FLAGS {
  int32_t PERSIST;
};
struct MEDIA_S_HW_ENDPOINT_CONTROL {
  int32_t Id, NodeId, EndpointId, ControlType;
  DBITF_S_IMAGE Value, ActualValue;  // a gain value (int32) as its four bytes
  MEDIA_S_HW_ENDPOINT_CONTROL_FLAGS Flags;
};
struct MEDIA_S_HW_ENDPOINT_DEFAULT {
  int32_t Id, NodeId, EndpointId, EndpointType, Role;
};
struct MEDIA_S_NET_SOURCE {
  int32_t Id;
  char* Url;
  int32_t Delay;
  char* Name;
  int32_t Genre, RegionId, LanguageId, PrefQuality, Stall;
  KER_T_TIME_STAMP Actualized;
};
struct MEDIA_S_NET_SOURCE_ENTRY {
  int32_t Id, SourceId;
  char* Url;
  int32_t Protocol, BitRate;
  KER_T_TIME_STAMP Actualized;
};
struct MEDIA_S_RTP_PORT {
  int32_t VirtAddr, Flags, JbDelay, JbDepth, LongTermGlitch, RtcpReportInterval, ProfileId;
};
struct MEDIA_S_RTP_CRYPTO {
  int32_t Id, VirtAddr, Priority, Suite;
};
struct MEDIA_S_RTP_INTERFACE {
  int32_t Id, VirtAddr, UdpFrom, UdpTo, NatMethod, Dscp, DscpAudio, DscpVideo;
};
struct MEDIA_S_RTP_PROFILE {
  int32_t Id;
  char* Name;
  int32_t Type, Quality;
};
struct MEDIA_S_RTP_PROFILE_CODEC {
  int32_t Id, ProfileId, Priority, PayloadType, Codec, ClockRate, Channels, PacketTime;
};
struct MEDIA_S_RTP_PROFILE_CODEC_G729 {
  int32_t Id, Capability;
};
struct MEDIA_S_RTP_PROFILE_CODEC_H264 {
  int32_t Id, ProfileLevelId, PacketizationMode;
};
struct MEDIA_S_RTP_PROFILE_CODEC_H265 {
  int32_t Id, ProfileSpace, ProfileId, LevelId;
};
struct MEDIA_S_RTP_PROFILE_CODEC_OPUS {
  int32_t Id;
};

// ---- tables ----
extern const DbTable MEDIA_HW_ENDPOINT;
extern const DbTable MEDIA_HW_ENDPOINT_BIND;
extern const DbTable MEDIA_HW_ENDPOINT_CONTROL;
extern const DbTable MEDIA_HW_ENDPOINT_DEFAULT;
extern const DbTable MEDIA_NET_SOURCE;
extern const DbTable MEDIA_NET_SOURCE_ENTRY;
extern const DbTable MEDIA_RTP_PORT;
extern const DbTable MEDIA_RTP_CRYPTO;
extern const DbTable MEDIA_RTP_INTERFACE;
extern const DbTable MEDIA_RTP_PROFILE;
extern const DbTable MEDIA_RTP_PROFILE_CODEC;
extern const DbTable MEDIA_RTP_PROFILE_CODEC_G729;
extern const DbTable MEDIA_RTP_PROFILE_CODEC_H264;
extern const DbTable MEDIA_RTP_PROFILE_CODEC_H265;
extern const DbTable MEDIA_RTP_PROFILE_CODEC_OPUS;

// The fifteen media tables, null-terminated, referenced tables first.
const DbTable* const* MediaDbTables();

// Stand-ins for the port stack's tables that the media tables point at or are read with:
// PS_VIRT_ADDR (virtual addresses, referenced by MEDIA_RTP_PORT) and PS_PORT_INFO (port rows, read by
// MediaRtpProfilePorts). Null-terminated; put them before MediaDbTables() in a catalog below the port
// stack (the media tests); a program's catalog holds the port stack's real tables
// (zrlib/sip/portstack) instead. A deleted net source takes the audio application's QOV_DEV_SOURCE
// rows that play it along (a delete rule by name: that table belongs to the audio application).
const DbTable* const* MediaDbStandInTables();

// A PS_PORT_INFO row: one port of a node, its virtual address and state.
struct PS_S_PORT_INFO {
  int32_t Id, NodeId, PhysAddr, VirtAddr, hStackId, TypeId, StateCounter, OwnerCnt, State, StateAttr;
  char* StateInfo;
};

// Every port whose RTP settings come from an RTP profile: an iterator over the PS_PORT_INFO rows
// (PS_S_PORT_INFO) whose virtual address has a MEDIA_RTP_PORT row with that ProfileId, all rows at
// once; null when the query fails. Runs on a DB worker.
DbItfIterator* MediaRtpProfilePorts(DbItf* itf, int32_t profileId);
enum : int32_t { QOV_SOURCE_TYPE_NET_SOURCE = 33, NET_INTERFACE_BIND_TYPE_MEDIA_RTP_INTERFACE = 2 };

// ---- declared queries ----
extern const DbCursor MEDIA_HW_ENDPOINT_ADDR;           // Addr (this node)
extern const DbCursor MEDIA_HW_ENDPOINT_NAME;           // Name
extern const DbCursor MEDIA_HW_ENDPOINT_UPDATE;         // Addr, Name, Flags_RENDER, _CAPTURE, _ENABLE
extern const DbCursor MEDIA_HW_ENDPOINT_BIND_EP_KEY;    // EndpointId, ObjectType
extern const DbCursor MEDIA_HW_ENDPOINT_BIND_KEY;       // ObjectType, ObjectId
extern const DbCursor MEDIA_HW_ENDPOINT_CONTROL_KEY;    // EndpointId, ControlType (this node)
extern const DbCursor MEDIA_HW_ENDPOINT_CONTROL_UPDATE; // EndpointId, ControlType, Value, ActualValue, Flags_PERSIST
extern const DbCursor MEDIA_HW_ENDPOINT_DEFAULT_KEY;    // EndpointType, Role, EndpointId
extern const DbCursor MEDIA_NET_SOURCE_I1;              // Url
extern const DbCursor MEDIA_NET_SOURCE_Q1;              // one integer ($1)
extern const DbCursor MEDIA_NET_SOURCE_ENTRY_I1;        // SourceId, Url
extern const DbCursor MEDIA_NET_SOURCE_ENTRY_BITRATE;   // SourceId, BitRate desc
extern const DbCursor MEDIA_NET_SOURCE_ENTRY_DELETE_OLD;// SourceId=$1 and Actualized<$2
extern const DbCursor MEDIA_NET_SOURCE_ENTRY_Q1;        // integer, text, integer, integer
extern const DbCursor MEDIA_RTP_PORT_PK;
extern const DbCursor MEDIA_RTP_CRYPTO_KEY;
extern const DbCursor MEDIA_RTP_CRYPTO_PRIORITY;
extern const DbCursor MEDIA_RTP_CRYPTO_INSERT;
extern const DbCursor MEDIA_RTP_INTERFACE_PORTADDR;
extern const DbCursor MEDIA_RTP_PROFILE_INSERT;
extern const DbCursor MEDIA_RTP_PROFILE_GET;
extern const DbCursor MEDIA_RTP_PROFILE_Q1;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_I1;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_I2;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_INSERT;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_Q1;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_G729_INSERT;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_H264_INSERT;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_H265_INSERT;
extern const DbCursor MEDIA_RTP_PROFILE_CODEC_OPUS_INSERT;

// ---- the module ----
// Id 35, "Media", not parallel, no context.
const DbModDesc* MediaDbModuleDesc();

// The address (CDRI_S_ADDR bytes of its Addr column, copied into out, at most size bytes) of the
// endpoint of this node that a default row names; its length, or 0 when there is none. Runs on a
// DB worker.
uint32_t MediaDbDefaultEndpointAddr(DbItf* itf, const MEDIA_S_HW_ENDPOINT_DEFAULT* row, void* out, uint32_t size);
