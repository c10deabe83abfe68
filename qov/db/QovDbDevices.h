// The client routines of the device tables: creating a device with its endpoints from what
// discovery reported, upserting the discovered device, reading a device's endpoints (inputs, sinks,
// displays with their effective display profile), one input's endpoint, the control-target status of
// a zone, and the virtual address of a port stack.
//
// Contract: every routine runs inside a DB request (a DB module's worker) and unwinds the request like
// any DB-layer call when a statement fails. Every value reaches SQL as a parameter, the texts a
// device reports included; the statement texts themselves never embed a value.
//
//   DRUMLT_S_QOV_DIS_DEV_RECORD rec = ...;               // from DEV_UPDATE_DISCOVERY_REQ
//   if (QovDbDevInsertFromRecord(itf, siteId, "AB12", &rec) == 1) { /* not a type we create */ }
#pragma once

#include <cstdint>

struct DbItf;
struct DbItfIterator;

// Flags of a discovered device (DRUMLT_B_QOV_DIS_DEV_FLAGS).
enum : int32_t {
  DRUMLT_B_QOV_DIS_DEV_FLAGS_BONJOUR = 1,
  DRUMLT_B_QOV_DIS_DEV_FLAGS_W7Q = 2,
  DRUMLT_B_QOV_DIS_DEV_FLAGS_SITE = 4,
  DRUMLT_B_QOV_DIS_DEV_FLAGS_MSGB = 8,
  DRUMLT_B_QOV_DIS_DEV_FLAGS_LEADER = 16,
  DRUMLT_B_QOV_DIS_DEV_FLAGS_DEFAULTS = 32,
};

// What discovery reports of a device (1956 bytes, the layout of DEV_UPDATE_REQ and its relatives).
// The texts are zero-terminated within their arrays; one that fills its array is read to its end.
struct DRUMLT_S_QOV_DIS_DEV_RECORD {
  int32_t DbId;
  int32_t SipUserId;  // -1 none
  int32_t Type;       // DRUMLT_E_QOV_DEV_TYPE
  int32_t Transport;  // DRUMLT_E_QOV_TRANSPORT
  char IpAddr[128];
  char Name[256];
  char ProductName[256];
  char FwVersion[256];
  char Url[1024];
  int32_t Flags;  // DRUMLT_B_QOV_DIS_DEV_FLAGS
  int32_t Status;
  int32_t PtpStatus;
  int32_t PowerStatus;
  int32_t SyncStatus;
};
static_assert(sizeof(DRUMLT_S_QOV_DIS_DEV_RECORD) == 1956);

// One endpoint of a device (Type: 0 input source, 1 sink, 2 display). Columns that do not belong to
// the kind hold 0, false, or -1 (I_EqId, D_StandbyTime). Texts point into the iterator's row storage.
struct DRUMLT_S_QOV_DEV_ENDPOINT {
  int32_t DevId;
  char* StringId;
  char* Name;
  int32_t Upgrade, TimeSync, Type, Id, EndpointId, Enable;
  int32_t I_Type, I_Mode, I_Gain, I_MicPower, I_EC, I_EqId;
  int32_t O_Volume, O_Mute, O_ContentEq, O_Status;
  int32_t D_Detect, D_StandbyTime, D_Date, D_Hours24, D_Secs, D_Language, D_FontColour, D_BackColour,
      D_BrightLevel, D_BrightAdapt, D_BrightMin, D_BrightMax;
};

// A zone as control target: TargetType 3, TargetId the zone, the control and its value.
struct DRUMLT_S_QOV_ZONE_CTRL_STATUS {
  int32_t TargetType, TargetId, ControlType, ControlId, Value;
};

// Creates the device StringId in the site with the endpoints of its type, in one statement that
// creates nothing when a device of that StringId (any letter case) exists. 1 for a type this
// routine does not create (0, 6, negative, above 32: nothing done), else 0.
int32_t QovDbDevInsertFromRecord(DbItf* itf, int32_t siteId, const char* stringId,
                                 const DRUMLT_S_QOV_DIS_DEV_RECORD* record);
// Inserts or (same StringId, any letter case) updates the discovered device; empty texts are stored
// as null. The DB layer's command result.
int32_t QovDbDisDevUpsert(DbItf* itf, const char* stringId, const DRUMLT_S_QOV_DIS_DEV_RECORD* record);
// The endpoints of the enabled device StringId (rows DRUMLT_S_QOV_DEV_ENDPOINT), by Type then Id.
DbItfIterator* QovDbDevEndpoints(DbItf* itf, const char* stringId);
// The endpoint of one input source of an enabled device, or null.
const DRUMLT_S_QOV_DEV_ENDPOINT* QovDbSourceEndpoint(DbItf* itf, int32_t sourceId);
// At most two rows DRUMLT_S_QOV_ZONE_CTRL_STATUS: MUTE (6) for a physical or volume zone, the
// largest Mute of its prop's categories (0 when none is above 0); ZONE_SOURCE_SELECT (7) for a
// content zone, the largest Selector of its prop's enabled sets whose scheduler runs (0 when none).
DbItfIterator* QovAmDbZoneCtrlTargetStatus(DbItf* itf, int32_t zoneId);
// The virtual address of the port stack, or -1.
int32_t QovDbVirtAddrByStack(DbItf* itf, int32_t stackId);
