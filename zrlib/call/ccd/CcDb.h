// The shared DB-side routines of the call-control modules: the global row, the property-inheritance
// walk over station profile, station, station type, user profile, user, groups, port and port type,
// the loaders that also create a missing properties row, the destination information of a user or
// station on a port, the terminal-assignment upsert, the number helpers (normalisation, number
// forms, lookups by number) and the call-properties resolver.
//
// Every routine runs inside a DB module request on a worker of the "DBItf" thread: it reads and
// writes through the DbItf client API, the rows it returns stay valid until the request ends, and a
// database error unwinds to the module's handler. A missing row is never an error: pointers stay
// null, ids -1, and defaults fill what no row sets.
//
// Calls: the DB layer's client API (zrlib/db/db) and the telephony tables (CcdTables.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/db/db/DbItf.h"

// A write that must succeed: any other result unwinds the request (code 0), so the layer runs it
// again and nothing it would have answered is sent.
void CcDbMust(int32_t result);

// The row of a table by its integer key; null for -1 or a missing row.
template <typename T>
const T* CcDbByKey(DbItf* itf, const DbTable& table, int32_t id) {
  if (id == -1) return nullptr;
  return static_cast<const T*>(ApiDbItfGetKey(itf, &table, uint64_t(uint32_t(id))));
}

// A fixed-size field of the message (an int32, a record) copied out; false when the message or the
// field is missing or the field is shorter than T.
template <typename T>
bool CcDbReadIe(KerMess* m, int32_t id, T* out) {
  void* ie = m ? KerMessFindIe(m, id) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(T)) return false;
  memcpy(out, ie, sizeof *out);
  return true;
}

// ---- configuration rows and the inheritance walk ----
enum CcPropLevel : int32_t {
  CC_PROP_LEVEL_STATION_PROFILE = 0,
  CC_PROP_LEVEL_STATION = 1,
  CC_PROP_LEVEL_STATION_TYPE = 2,
  CC_PROP_LEVEL_USER = 3,
  CC_PROP_LEVEL_USER_PROFILE = 4,
  CC_PROP_LEVEL_GROUP = 5,
  CC_PROP_LEVEL_PORT = 6,
  CC_PROP_LEVEL_PORT_TYPE = 7,
};

// The most group levels a walk visits; a longer or looping parent chain is cut there.
constexpr int32_t kCcMaxGroupLevels = 16;

struct CcPropIter {
  DbItf* Itf;
  CcPropLevel Level;
  int32_t OwnerId;    // the level's object; at the profile levels the profile's StationId or UserId
  int32_t ProfileId;  // the profile's Id at the profile levels, else -1
  const CCT_S_PROPERTIES* Props;     // loaded only with LoadProps
  const CC_S_PORT_PARAMS* PortPars;  // at PORT and PORT_TYPE
  int32_t PropertiesId;
  const CCT_S_STATION* Station;
  const CCT_S_USER* User;
  const CCT_S_USER_PROFILE* UserProfile;
  const CCT_S_PORT* Port;
  const CCT_S_GROUP* Group;  // the next group to visit
  int32_t GroupCount;
  bool LoadProps;
};

struct CcDbPropRows {
  const CCT_S_STATION* Station;
  const CCT_S_USER* User;
  const CCT_S_STATION_PROFILE* StationProfile;
  const CCT_S_USER_PROFILE* UserProfile;
  const CCT_S_PROPERTIES* ProfileProps;
  const CCT_S_PROPERTIES* OwnProps;
  const CCT_S_PROPERTIES* Props;  // ProfileProps when the profile has one, else OwnProps
};

// The first CCT_GLOBAL row, or null; read once per run of a request, later calls in the run get
// the same record.
const CCT_S_GLOBAL* CcDbGetGlobal(DbItf* itf);
// 0, or 1 when both rows are null (no walk).
int CcPropIterInitUser(DbItf* itf, CcPropIter* iter, const CCT_S_USER* user, const CCT_S_PORT* port,
                       bool loadProps);
int CcPropIterInitStation(DbItf* itf, CcPropIter* iter, const CCT_S_STATION* station, const CCT_S_PORT* port,
                          bool loadProps);
// Moves on from level (the iterator's current Level); 1 when the walk is over. Callers stop after
// PORT_TYPE and never call it from there.
int CcPropIterNext(CcPropIter* iter, CcPropLevel level);
// Mode 0 rows only, 1 also the properties rows, 2 also creates a missing properties row (in one
// transaction, with the owning row read for update, so two requests never both create one).
void CcDbLoadStation(DbItf* itf, int32_t stationId, int mode, CcDbPropRows* out);
void CcDbLoadUser(DbItf* itf, int32_t userId, int mode, CcDbPropRows* out);
void CcDbUserPortProps(DbItf* itf, IE_S_DEST_INFO* out, int32_t userId, int32_t portId);
// termType -1 deletes the (port, termId) row; any other value inserts or updates it.
void CcDbTermAssignUpsert(DbItf* itf, int32_t port, int32_t termId, int32_t termType, int32_t owner,
                          int32_t ownerPk);

// ---- numbers ----
struct CcNumberForms {
  const CCT_S_GLOBAL* Global;
  CP_S_CALL_ADDRESS Form;
  CP_S_DB_CALL_ADDRESS FormDb;
  CC_S_DB_CONTACT FormContact;
  char Subscriber[32];
  int32_t State;  // 0 international, 1 national, 2 local, 3 finished
  int32_t Count;
  bool HasCountry;
  bool HasArea;
};

struct CcPortEffParams {
  int32_t PortId = -1;
  int32_t PortTypeId = -1;
  bool TermEnableUnknown = true;
  bool CallEnableNoStation = true;
  bool InsertStationName = false;
  bool PortIsInternal = true;
  int32_t SChInClip = CC_E_SUBTYPE_CHANGE_REMAIN;
  int32_t OutClipPrefixId = -1;  // -2 disabled
  int32_t ACRMsg = -2;
  int32_t ACRVoice = -2;
  int32_t PhoneBookGroup = -1;
  int32_t CacExtCount = -1;
  int32_t CacIntCount = -1;
};

struct CcCallingStation {
  const CCT_S_STATION* Station;
  bool Replace;  // Address replaces the delivered calling address
  CP_S_CALL_ADDRESS Address;
};

// P is a prefix of N only when P is not empty, N begins with P and N is longer.
int CcNumberHasPrefix(const char* prefix, const char* number);
// Appends to a 32-byte buffer, stopping at 31 characters; the new length.
int CcNumberAppend(char* buffer, const char* text);
void CcNumberNormalize(const CCT_S_GLOBAL* global, CP_S_CALL_ADDRESS* address);
int CcNumberFormsFirst(const CCT_S_GLOBAL* global, const CP_S_CALL_ADDRESS* address, CcNumberForms* forms);
int CcNumberFormsNext(CcNumberForms* forms);
int CcNumberMatchesContact(const CCT_S_GLOBAL* global, const CP_S_CALL_ADDRESS* address,
                           const CC_S_DB_CONTACT* contact);
const CCT_S_STATION* CcDbFindStationByNumber(DbItf* itf, const char* number);
void CcCallAddressFromContact(DbItf* itf, const CC_S_DB_CONTACT* contact, CP_S_CALL_ADDRESS* out,
                              bool withPrefix);
void CcDbPortEffParams(DbItf* itf, const CCT_S_PORT* port, CcPortEffParams* out);
void CcDbCallingStation(DbItf* itf, const CcPortEffParams* params, KerMess* m, CcCallingStation* out);
void CcCallingFromStation(DbItf* itf, CcCallingStation* result);
// The phone-book table ids of a user (ownerKind other than 2) or group (2), at most 64, in order.
int CcDbTelTabs(DbItf* itf, int32_t ownerId, int32_t ownerKind, int32_t* out);
// The entry of the first of the owner's tables that holds the number in any of its forms; its Name
// (null when none or unnamed). The out record holds the entry (RingPatternId -1 without one).
const char* CcTelnumFind(DbItf* itf, const CP_S_CALL_ADDRESS* address, int32_t ownerId, int32_t ownerKind,
                         DATA_S_TABLE_TELNUMS_GEN* out);

// ---- call-properties resolver ----
struct CcDialToneEntry {
  int32_t Tone, Level, Priority;
};
struct CcDialToneTable {
  CcDialToneEntry Entries[11];  // by CC_E_DIAL_TYPE
};
struct CcAddrProps {
  CP_S_DB_CALL_ADDRESS FacAddress, RedAddress;
  uint8_t OrderFacility, OrderRedirecting;
};
struct CcPropsReq {
  const CCT_S_STATION* Station;
  const CCT_S_USER* User;
  const CCT_S_PORT* Port;
  CC_S_PROP_CALL* CallProps;
  const CP_S_CALL_ADDRESS* CallingAddress;
  const IE_S_DEST_INFO* CallingInfo;
  IE_S_DEST_INFO* DestInfo;
  uint8_t Options;  // bit 0: select a ring pattern
  const CCT_S_RING_PATTERN* RingPattern;
  uint8_t ToneOptions;  // bit 0: fill DialTones
  CcDialToneTable DialTones;
  CcAddrProps* AddrProps;
};

void CcDbPropsResolve(DbItf* itf, CcPropsReq* req);
void CcDbStationPortProps(DbItf* itf, IE_S_DEST_INFO* out, int32_t stationId, int32_t portId);
void CcPropCallInit(CC_S_PROP_CALL* props);
void CcPropCallMerge(CC_S_PROP_CALL* props, const CCT_S_PROPERTIES* p);
void CcPropCallFinish(DbItf* itf, CC_S_PROP_CALL* props);

// ---- forwarding and message properties ----
struct CcUserCallProps {
  CC_S_PROP_FLAGS Flags;
  int32_t CFNATimeout, CFECCauseObjectId, QueueTimeout, QueueMaxTime, QueueMaxItems, QueueStationTimeout,
      QueueTone;
  char SmsOut[168];
  int32_t SmsOutMinAlertTime;
  CC_S_DEST SmsOutDest, NoPortDest;
};
struct CcMsgProps {
  CC_S_DEST MsgInDest, MsgOutDest, MsgNoPortDest;
  int32_t MsgRepeatTimeout, MsgRepeatTryCount;
  CC_S_PROP_FLAGS Flags;
  int32_t MsgACParam;
};
struct CcFwPropsReq {
  const CCT_S_USER* User;
  CcUserCallProps* UserProps;
  const IE_S_DEST_INFO* CallerInfo;
  CC_S_PROP_FORWARD* Forward;
};

void CcDbFwPropsResolve(DbItf* itf, CcFwPropsReq* req);
void CcDbMsgPropsResolve(DbItf* itf, CcMsgProps* out, const CCT_S_STATION* station, const CCT_S_USER* user,
                         const CCT_S_PORT* port);
int CcFwCondMatch(const CC_S_DEST* condition, const IE_S_DEST_INFO* caller);
void CcFwPropsMerge(DbItf* itf, CC_S_PROP_FORWARD* forward, const CCT_S_PROPERTIES* p,
                    const IE_S_DEST_INFO* caller);
void CcUserCallPropsInit(CcUserCallProps* props);
void CcUserCallPropsMerge(CcUserCallProps* props, const CCT_S_PROPERTIES* p);
void CcUserCallPropsFinish(CcUserCallProps* props);
void CcMsgPropsInit(CcMsgProps* props);
// The resolved message properties as MS_IE_PROPERTIES carries them (MaxMessages and DefaultUserId 0).
void CcMsgPropsToField(const CcMsgProps* props, MS_IE_S_PROPERTIES* field);
void CcMsgPropsMerge(CcMsgProps* props, const CCT_S_PROPERTIES* p);
void CcMsgPropsFinish(CcMsgProps* props);

// ---- identification of callers ----
// 0 when the source's Scheme is -1 (no identity), else 1 with the identity in out.
int CcIdentifyBuild(DbItf* itf, CP_S_CALL_ADDRESS* out, const CP_S_CALL_ADDRESS* calling, bool wantIdentify,
                    const CP_S_DB_CALL_ADDRESS* source, int32_t replaceLast, const char* addBegin,
                    int32_t forwardedUser);
// The identify table of a port (Pars.IdentifyTabId unless disabled, else the port type's); -1 none.
int32_t CcDbPortIdentifyTab(DbItf* itf, const CCT_S_PORT* port);
// forwardedUser: CC_IE_FORWARDED_USER of the request, -1 when it has none.
int CcDbIdentifySelect(DbItf* itf, bool wantIdentify, const CP_S_CALL_ADDRESS* called,
                       const CP_S_CALL_ADDRESS* calling, CP_S_CALL_ADDRESS* out, const IE_S_DEST_INFO* caller,
                       const CCT_S_PORT* port, bool* disableFacility, bool* disableRedirecting,
                       int32_t forwardedUser);

// ---- AutoCLIP records ----
// A scan of the records of one router for the number forms of Clip. Found keeps the key columns of
// the chosen record (its texts are not kept); Hit is 1 once a destination was appended.
struct CcAcScanReq {
  const CCT_S_AC_ROUTER* Router;
  bool IsMsg;
  int32_t Port;
  const CP_S_CALL_ADDRESS* Clip;
  CCT_S_AC_ROUTER_RECORD Found;
  bool HasFound;
  int32_t Hit;
  KerMess** Builder;
  int32_t UserId;
  int64_t Now;  // 0: nothing counts as expired
  const CP_S_CALL_ADDRESS* Cpn;
};
enum CcAcScanMode : int32_t {
  CC_AC_SCAN_PURGE_PARTY = 0,
  CC_AC_SCAN_DELETE_ALL = 1,
  CC_AC_SCAN_HIGHEST_INDEX = 2,
  CC_AC_SCAN_LOWEST_INDEX = 3,
  CC_AC_SCAN_APPEND = 4,
};
// Records of the same party are deleted in every mode; the others as the mode says.
void CcDbAcRecordsScan(DbItf* itf, CcAcScanReq* req, int32_t mode);
// One CC_IE_DESTINATION_ID_AC for the record (router may be null), and for a router's AddressDest a
// CP_IE_CALLED_ADDRESS with the record's Cpn.
void CcAcDestAppend(KerMess** builder, const CCT_S_AC_ROUTER* router, const CCT_S_AC_ROUTER_RECORD* record);
void CcCalledAddressAppend(KerMess** builder, const CP_S_DB_CALL_ADDRESS* address);
// CCD_AC_SAVE_REQ, CCD_AC_USED_REQ, CCD_AC_DEL_OLD_REQ (none is answered); false for other ids.
bool CcdAcRequest(DbItf* itf, KerMess* m);

// ---- ACD groups ----
// The group whose VIP list applies: Vips followed while it is not -1, at most 9 steps; a missing
// group ends the walk at the last group read.
const CCT_S_ACD_GROUP* CcDbAcdVipGroup(DbItf* itf, const CCT_S_ACD_GROUP* group);
