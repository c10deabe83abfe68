// Records, enumerations and field ids of the audio application that its DB modules, its cache and
// the media and site managers share. Byte layouts are fixed: the records travel in kernel messages
// (sizes asserted below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qov/db/QovDbTypes.h"         // DRUMLT_E_QOV_DEFAULT_BOOL
#include "zrlib/bus/strm/StrmTypes.h"  // MEDIA_S_AUDIO_CODEC_FORMAT, NET_S_TCPUDP_ADDR
#include "zrlib/core/kernel/Ker.h"

// ---- field ids ----
enum DRUMLT_IE_ID : int32_t {
  DRUMLT_IE_LIGHT_PROFILE_ID = 1624,
  DRUMLT_IE_LIGHT_PROFILE = 1625,
  DRUMLT_IE_TEXT_CONFIG = 1627,
  DRUMLT_IE_TEXT_PROFILE = 1628,
  DRUMLT_IE_TEXT_SENTENCE = 1629,
  DRUMLT_IE_QOV_RECORD = 1659,
  DRUMLT_IE_QOV_SINK_STREAM_CONFIG = 1677,
  DRUMLT_IE_QOV_PROP_STATUS = 1681,
  DRUMLT_IE_QOV_PROP_CATEGORY_STATUS = 1682,
  DRUMLT_IE_QOV_PROP_SOURCE_STATUS = 1683,
};

// ---- the message group of the audio application's DB module ----
enum : uint16_t { QOV_MNG = 94 };
enum QOV_MNG_MESS_ID : uint16_t {
  QOV_MNG_SUBSCRIBE_READY_IND = 0,
  QOV_MNG_SUBSCRIBE_AUDIO_PROFILE_IND = 1,
  QOV_MNG_SUBSCRIBE_AUDIO_EQ_PROFILE_IND = 2,
  QOV_MNG_SUBSCRIBE_TEXT_PROFILE_IND = 3,
  QOV_MNG_SUBSCRIBE_TEXT_SOURCE_IND = 4,
  QOV_MNG_SUBSCRIBE_CATEGORY_IND = 5,
  QOV_MNG_SUBSCRIBE_PROP_IND = 6,
  QOV_MNG_SUBSCRIBE_PROP_CATEGORY_IND = 7,
  QOV_MNG_SUBSCRIBE_PROP_SOURCE_IND = 8,
  QOV_MNG_SUBSCRIBE_DEV_SOURCE_IND = 9,
  QOV_MNG_SUBSCRIBE_DEV_SINK_IND = 10,
  QOV_MNG_SUBSCRIBE_ZONE_IND = 11,
  QOV_MNG_SUBSCRIBE_ZONE_BIND_IND = 12,
  QOV_MNG_SUBSCRIBE_ZONE_SINK_IND = 13,
  QOV_MNG_SUBSCRIBE_WEB_PROXY_IND = 14,
  QOV_MNG_SUBSCRIBE_WEB_PROXY_CLIENT_IND = 15,
  QOV_MNG_UPDATE_PROP_IND = 16,
  QOV_MNG_SUBSCRIBE_PTP_PORT_IND = 40,  // the group's enumeration leaves it unnamed
};
// The user event bits the audio triggers raise beside INSERT 1, UPDATE 2, DELETE 4: which kind of
// node ParInt of an event key names.
enum : int32_t { QOV_EVENT_SITE = 0x100, QOV_EVENT_ZONE = 0x200, QOV_EVENT_DEV_SINK = 0x400 };

// ---- enumerations (those the tables store are in qov/db/types.def) ----
enum : int32_t { DRUMLT_E_QOV_CONTROL_TYPE_COUNT = 8 };  // the slots of a control target
enum DRUMLT_E_QOV_LIGHT_PROFILE_TYPE : int32_t {
  DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_AUDIO = 0,
  DRUMLT_E_QOV_LIGHT_PROFILE_TYPE_SIGNALING = 1,
};
enum DRUMLT_E_CONTROL_TYPE : int32_t {
  DRUMLT_E_CONTROL_TYPE_TRIGGER = 0,
  DRUMLT_E_CONTROL_TYPE_BUTTON = 1,
  DRUMLT_E_CONTROL_TYPE_SELECTOR = 2,
};
// Device types: 0 UNKNOWN; the rest are listed in QovDevTypes.def.
enum DRUMLT_E_QOV_DEV_TYPE : int32_t {
  DRUMLT_E_QOV_DEV_TYPE_UNKNOWN = 0,
  DRUMLT_E_QOV_DEV_TYPE_SIP_MIC = 9,
  DRUMLT_E_QOV_DEV_TYPE_COUNT = 33,
};

// ---- keys ----
struct DRUMLT_S_QOV_PROP_KEY {
  int32_t Type;  // DRUMLT_E_QOV_PROP_TYPE
  int32_t Id;
};
struct DRUMLT_S_QOV_SESSION_KEY {
  int32_t SourceId;
  int32_t PropId;
};
struct DRUMLT_S_QOV_STREAM_KEY {
  int32_t SourceId;
  int32_t PropId;
  int32_t Type;  // DRUMLT_E_QOV_STREAM_TYPE
  int32_t Id;
};
struct DRUMLT_S_QOV_CONTROL_TARGET_KEY {
  int32_t Type;  // DRUMLT_E_QOV_CONTROL_TARGET_TYPE
  int32_t Id;
};
struct DRUMLT_S_QOV_CONTROL_KEY {
  int32_t Type;  // DRUMLT_E_QOV_CONTROL_TYPE
  int32_t Id;
};
struct DRUMLT_S_CONTROL_VALUE {
  int32_t Type;  // DRUMLT_E_CONTROL_TYPE
  int32_t Specific;
};
struct DRUMLT_S_QOV_CONTROL_TARGET_STATUS {
  DRUMLT_S_QOV_CONTROL_TARGET_KEY TargetKey;
  DRUMLT_S_QOV_CONTROL_KEY ControlKey;
  DRUMLT_S_CONTROL_VALUE Value;
};

// ---- configurations ----
// UPDATE_PROP_IND: a node's resolved effective values, one category IE per entry (descending
// CategoryId) and one source IE per entry (descending Priority) after it.
struct DRUMLT_S_QOV_PROP_STATUS {
  DRUMLT_S_QOV_PROP_KEY Key;
  int32_t PropId;
  DRUMLT_S_QOV_PROP_KEY ParentKey;
  int32_t ParentPropId;
  int32_t ApId, EqId;
  int32_t Enable, Mute, Mcast, Stats, Crypt, CryptoSuite;
  int32_t UpCounter;  // the node's 29-bit change stamp
};
struct DRUMLT_S_QOV_PROP_CATEGORY_STATUS {
  int32_t Key;  // CategoryId
  int32_t Enable, Mute, MinVolume, MaxVolume, Volume, DefVolume;
};
struct DRUMLT_S_QOV_PROP_SOURCE_STATUS {
  DRUMLT_S_QOV_SESSION_KEY Key;  // {SourceId, PropId}
  int32_t Priority, Enable, Mute, Volume;
};

struct DRUMLT_S_EQ_CONFIG {
  int32_t Enable;
  int32_t Number;
  int32_t Band[10];
};
struct DRUMLT_S_DISPLAY_CONFIG {
  int32_t Enable, Detect, StandbyTime, Date, Hours24, Secs, Language, FontColour, BackColour, BrightLevel,
      BrightAdapt, BrightMin, BrightMax;
};
struct DRUMLT_S_LIGHT_PROFILE {
  int32_t Type, Pattern, Colours, Intensity, StrobeSpeed, Priority, AudioSync, Duration;
};
struct DRUMLT_S_TEXT_PROFILE {
  int32_t Layout, ScrollSpeed, FontColour, BackColour, AudioSync, TimeLimit, Duration, Repetition;
};
struct DRUMLT_S_TEXT_CONFIG {
  int32_t SourceId;
  uint32_t UpStamp;
};
struct DRUMLT_S_SINK_STREAM_CONFIG {
  MEDIA_S_AUDIO_CODEC_FORMAT Format;
  int32_t PacketSamples;
  int32_t PayloadType;
  NET_S_TCPUDP_ADDR TargetAddr;
  NET_S_TCPUDP_ADDR OriginAddr;
  int32_t Latency;
  int32_t DropoutTout;
  int32_t Stats;
  int32_t LightId;
  uint32_t Flags;  // MEDIA_B_ENDPOINT_FLAGS
  char Name[256];
};
struct DRUMLT_S_QOV_EQ {
  int32_t Category;  // DRUMLT_E_QOV_SOURCE_CATEGORY
  DRUMLT_S_EQ_CONFIG Graphic;
};
struct DRUMLT_S_QOV_SINK_STREAM_CONFIG {
  DRUMLT_S_QOV_STREAM_KEY StreamKey;
  MEDIA_S_AUDIO_CODEC_FORMAT Format;
  int32_t PacketSamples;
  DRUMLT_S_QOV_EQ Eq;
  int32_t PayloadType;
  int32_t Latency;
  int32_t Stats;
  int32_t Mcast;
  int32_t Mute;
  int32_t Volume;
  char McastGroup[128];
  int32_t TargetPort;
  int32_t PeerSourceId;
  KER_T_HANDLE AttachHandle;
  int32_t LightId;
  char Name[256];
  uint32_t UpStamp;
};

static_assert(sizeof(MEDIA_S_AUDIO_CODEC_FORMAT) == 32);
static_assert(sizeof(DRUMLT_S_LIGHT_PROFILE) == 32);
static_assert(sizeof(DRUMLT_S_TEXT_PROFILE) == 32);
static_assert(sizeof(DRUMLT_S_EQ_CONFIG) == 48);
static_assert(sizeof(DRUMLT_S_DISPLAY_CONFIG) == 52);
static_assert(sizeof(DRUMLT_S_QOV_SINK_STREAM_CONFIG) == 536);
static_assert(sizeof(DRUMLT_S_QOV_PROP_STATUS) == 60);
static_assert(sizeof(DRUMLT_S_QOV_PROP_CATEGORY_STATUS) == 28);
static_assert(sizeof(DRUMLT_S_QOV_PROP_SOURCE_STATUS) == 24);
