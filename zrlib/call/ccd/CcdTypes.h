// The telephony configuration rows (tables CCT_) as the call-control DB modules read them, and the
// records of the property walk, the resolvers and the number helpers. Enumerations and the records
// that travel in fields come from types.def; the row records here hold text pointers (null for a
// NULL column) that stay valid until the DB request ends. Integer reference columns hold -1 for
// NULL; CC_E_FLAG columns hold DEFAULT 0 (inherit), NO 1 or YES 2.
#pragma once

#include <cstdint>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/util/KerUtil.h"
// The call records and the CP and port ids are call processing's and the port stack's.
#include "zrlib/call/cp/CpTypes.h"
// CP_S_DB_CALL_ADDRESS, the in-memory address the call threads share.
#include "zrlib/call/cc/CcCallAddress.h"

enum CCD_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/call/ccd/types.def"
};
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/call/ccd/types.def"
// clang-format on

static_assert(sizeof(IE_S_DEST_INFO) == 140, "IE_S_DEST_INFO travels as 140 bytes");
static_assert(sizeof(MS_IE_S_PROPERTIES) == 52, "MS_IE_S_PROPERTIES travels as 52 bytes");

// ---- records with text pointers ----
struct CC_S_DB_CONTACT {
  int32_t Scheme;  // CP_E_SCHEME
  int32_t Prefix;  // CCT_PREFIXES row, -1 none
  char* pInfo;
};
struct CC_S_USER_FLAG {
  int32_t PROFILE_TIME, STORE_MSG;  // CC_E_FLAG
};

// ---- rows ----
struct CCT_S_GLOBAL_FLAGS {
  int32_t LOCAL_POSSIBLE, ME_SWITCH, NORMALIZE_CLIPS, UNSELECTED_AS_MISSED, PB_TELNUMS_GEN_USERS,
      CTI_ADD_PREFIX, CTI_ADD_PREFIX_ASSIST, AOC_SIMPLE_ACCOUNT, DISABLE_CALLS;
};
struct CCT_S_GLOBAL {
  int32_t Id;
  CCT_S_GLOBAL_FLAGS Flags;
  char *InternationalPrefix0, *InternationalPrefix1, *InternationalPrefix2, *InternationalNumber;
  char *NationalPrefix0, *NationalPrefix1, *NationalPrefix2, *NationalNumber;
  int32_t DefaultLanguageId, InternalLength, DestTimeout, DestMaxCount, EmTonesTrialExpired, EmTonesEmergency,
      EmTonesDisableCalls;
  int32_t EmCausesTrialExpired, EmCausesEmergency, EmCausesDisableCalls;
  CC_S_DEST EmDest;
  char* pEmNumbers;
  int32_t MaxMonitorCalls, MaxCtcDetectors;
};
struct CC_S_STATION_OWNER {
  int32_t PortId, TerminalId, Order;
};
struct CCT_S_STATION {
  int32_t Id;
  char* Name;
  CC_S_DB_CONTACT Contact;
  int32_t UserId, PropertiesId, StationTypeId;
  int32_t StationClass;  // CC_E_SC
  CC_S_STATION_OWNER Owner;
  int32_t RingGroup, TimerUserCall;
  int32_t Active, ResendMsg, NoRingOnUser, Operators1, Operators2, Ocb;
  int32_t PortProfileId;
};
struct CCT_S_STATION_PROFILE {
  int32_t Id, StationId, Active, NoRingOnUser, PropertiesId;
};
struct CCT_S_STATION_TYPE {
  int32_t Id;
  char* Name;
  int32_t PropertiesId;
};
struct CCT_S_USER {
  int32_t Id;
  char *Name, *InternalNumber;
  int32_t GroupId, PropertiesId;
  char *Pin, *MailAddress, *Alias;
  CC_S_USER_FLAG Flags;
  int32_t ActiveProfileId;
  char* pPresenceString;
  int32_t Status;  // CC_E_USER_STATUS
  int32_t MaxMessages, SecUserId;
  CC_S_DEST VmCFNADest, VmCFUDest, VmCFECDest;
};
struct CCT_S_USER_PROFILE {
  int32_t Id, UserId;
  char *Name, *Number;
  int32_t LoginToBundle, LoginToAcd, PropertiesId;
  char* pPresenceString;
  int32_t Status;
  CC_S_DEST VmCFNADest, VmCFUDest, VmCFECDest;
};
struct CCT_S_GROUP {
  int32_t Id;
  char* Name;
  int32_t GroupId, PropertiesId;
  CC_S_USER_FLAG Flags;
  int32_t MaxMessages;
};
struct CCT_S_PORT {
  int32_t Id, PortTypeId, PropertiesId;
  CC_S_PORT_PARAMS Pars;
  int32_t OwnChannelCount;
};
struct CCT_S_PORT_TYPE {
  int32_t Id;
  char* Name;
  int32_t PropertiesId;
  CC_S_PORT_PARAMS Pars;
};
struct CCT_S_PREFIX {
  int32_t Id;
  char *Name, *Prefix;
  int32_t AssistVisible, GroupId;
};
struct CCT_S_TERM_ASSIGN {
  int32_t Id, Port, TermId, TermType, Owner, OwnerPK;
};
struct CCT_S_TERM_TYPE_PARS {
  int32_t AudioProfile;  // -1 unset: the audio profile 100
};
struct CCT_S_TERM_TYPE {
  int32_t Id;
  char* Descr;
  int32_t Type, SubType, StackId;
  CCT_S_TERM_TYPE_PARS Pars;
  int32_t DeleteReq;
};
// A cause object names a set of cause values: the values of its records, or with NotEnumerated
// every value but those.
struct CCT_S_CAUSE_OBJECT {
  int32_t Id;
  char* Name;
  int32_t NotEnumerated;
};
struct CCT_S_CAUSE_OBJECT_RECORD {
  int32_t Id, CauseObjectId, CauseValue;
};
struct CCT_S_PROPERTIES {
  int32_t Id;
  CC_S_PROP_FLAGS Flags;
  CC_S_DEST InDest, OutDest, OutServDest, NoPortDest, MsgInDest, MsgOutDest, MsgNoPortDest, CFNADest;
  CP_S_DB_CALL_ADDRESS CFNAAddress;
  CC_S_DEST CFUDest;
  CP_S_DB_CALL_ADDRESS CFUAddress;
  CC_S_DEST CFECDest;
  CP_S_DB_CALL_ADDRESS CFECAddress;
  int32_t CFECCauseObjectId, CFECCauseObjectDisabled;
  CC_S_DEST CFWDest;
  CP_S_DB_CALL_ADDRESS CFWAddress;
  int32_t CFNATimeout, NoAnswerTimeout, TransReturnTimeout, HoldTone, HoldLevel, MEDelay;
  char *MEFlashPat, *MEDisconnectPat;
  int32_t LanguageId;  // KER_E_LANG_ID
  int32_t SpStationId, AOCHistoryMissed, AOCHistoryRecieved, AOCHistoryDialed, PbMaxUserTelNums;
  char* pInSms;
  int32_t SmsInMinAlertTime;
  CC_S_DEST SmsInDest;
  char* pOutSms;
  int32_t SmsOutMinAlertTime;
  CC_S_DEST SmsOutDest;
  int32_t QueueTimeout, QueueMaxItems, QueueMaxTime, QueueStationTimeout, QueueTone, ACParam, ACParamDisabled,
      MsgACParam;
  CP_S_DB_CALL_ADDRESS FacAddress, RedAddress;
  int32_t MsgRepeatTimeout, MsgRepeatTryCount;
  int32_t MonType, MonDir, MonDelay;
  char *MonEnablePat, *MonDisablePat;
  int32_t MonTone, ReserveUserTimeout, ReserveUserNATimeout, ReserveUserQueueTimeout;
};
struct CCT_S_DIAL_TONE {
  int32_t Id, PropertiesId, Type, Tone, Priority;
};
struct CCT_S_ALERT_TONE {
  int32_t Id, PropertiesId, Type, Tone;
};
struct CCT_S_CONGESTION_TONE {
  int32_t Id, PropertiesId, Cause, Tone;
};
struct CCT_S_PROPERTIES_RING {
  int32_t Id, PropertiesId, Priority;
  CC_S_DEST Dest;
  CC_S_DB_CONTACT Contact;
  int32_t RingPatternId;
};
struct CCT_S_RING_DELAY {
  int32_t OnDelay, OffDelay;
};
struct CCT_S_RING_PATTERN {
  int32_t Id;
  char* Name;
  int32_t Repeat, CornetMelody, SignalId;
  CCT_S_RING_DELAY Delays0, Delays1, Delays2, Delays3;
};
struct CCT_S_PROPERTIES_FW {
  int32_t Id, PropertiesId;
  CC_S_DEST Dest;    // the caller the exception applies to
  CC_S_DEST FwDest;  // where such a caller is forwarded
};
using CCT_S_PROPERTIES_CFU = CCT_S_PROPERTIES_FW;
using CCT_S_PROPERTIES_CFNA = CCT_S_PROPERTIES_FW;
using CCT_S_PROPERTIES_CFEC = CCT_S_PROPERTIES_FW;

// The forwarding of a called user (CC_IE_PROP_FORWARD); an ...Exc member is set when a
// caller-specific exception row decided the destination.
struct CC_S_PROP_FORWARD {
  CC_S_DEST CFNADest;
  CP_S_DB_CALL_ADDRESS CFNAAddress;
  int32_t CFNAExc;
  CC_S_DEST CFECDest;
  CP_S_DB_CALL_ADDRESS CFECAddress;
  int32_t CFECExc;
  CC_S_DEST CFUDest;
  CP_S_DB_CALL_ADDRESS CFUAddress;
  int32_t CFUExc;
  CC_S_DEST CFWDest;
  CP_S_DB_CALL_ADDRESS CFWAddress;
  CC_S_DEST VmCFNADest, VmCFECDest, VmCFUDest;
  CP_S_DB_CALL_ADDRESS RedAddress, FacAddress;
};
static_assert(sizeof(CC_S_PROP_FORWARD) == 272, "CC_IE_PROP_FORWARD starts with the 272-byte record");

// ---- ring tables ----
struct CCT_S_RING_TAB_FLAGS {
  int32_t USE_CLIP, FORCE_FACILITY, FORCE_REDIRECTING, AOC_ORDER_NUM, IS_FORCE_CLIP;
};
struct CCT_S_RING_TAB {
  int32_t Id;
  char* Name;
  CCT_S_RING_TAB_FLAGS Flags;
  int32_t AocOrderNum;
  CP_S_DB_CALL_ADDRESS ForceClip, ForceFacility, ForceRedirecting;
};
// Row: 0 a row routing uses, -1 a cancelled or ineffective row, else the earlier row a DONT_ROUT
// row refers to; kept by the table's trigger.
struct CCT_S_RING_TABS_RECORD {
  int32_t Id, RingTabId;
  int32_t Command;  // CC_E_RTC
  CC_S_DEST Dest;
  int32_t Par1, Par2;
  char* ParS;
  int32_t Row;
};

// ---- ring groups, bundles and sets ----
using CCT_S_RING_GROUP_FLAGS = CCT_S_RING_TAB_FLAGS;
struct CCT_S_RING_GROUP {
  int32_t Id;
  char *Name, *Number;
  CCT_S_RING_GROUP_FLAGS Flags;
  int32_t AocOrderNum;
  CP_S_DB_CALL_ADDRESS ForceClip, ForceFacility, ForceRedirecting;
};
struct CCT_S_RING_GROUPS_RECORD {
  int32_t Id, RingGroupId;
  CC_S_DEST Dest;
};
struct CCT_S_BUNDLE_FLAGS {
  int32_t NEXT_TARGET_BUSY, NEXT_CALL_REJECT, NEXT_NO_ANSWER, USE_CLIP, NA_LAST_REMAIN, FORCE_FACILITY,
      FORCE_REDIRECTING, REPEAT, AOC_ORDER_NUM, IS_FORCE_CLIP, QUEUE;
};
// CauseObjectId and QueueCauseObjectId: -2 (or a missing object) means the bundle's flags decide.
struct CCT_S_BUNDLE {
  int32_t Id;
  char *Name, *Number;
  int32_t GroupId;
  int32_t AllocStrategy;  // CC_E_BAS
  CCT_S_BUNDLE_FLAGS Flags;
  int32_t NoAnswerTimeOut, CauseObjectId, QueueCauseObjectId;
  CC_S_DEST DefaultDest;
  int32_t AocOrderNum;
  CP_S_DB_CALL_ADDRESS ForceClip, ForceFacility, ForceRedirecting;
};
struct CCT_S_BUNDLES_RECORD_FLAGS {
  int32_t OVERUSING_DISABLED, LOGIN_DISABLED;
};
struct CCT_S_BUNDLES_RECORD {
  int32_t Id, BundleId, Priority;
  CC_S_DEST Dest;
  CCT_S_BUNDLES_RECORD_FLAGS Flags;
  int32_t CyclicUsed;
};
struct CCT_S_SET {
  int32_t Id;
  char* Name;
};
struct CCT_S_SET_RECORD {
  int32_t Id, TimeCond, SetId, Restart;
  CC_S_DEST Dest;
};

// ---- routers ----
struct CCT_S_ROUTER {
  int32_t Id;
  char* Name;
  int32_t RouterType;  // CC_E_RT
  CC_S_DEST DefaultDest;
  int32_t RouterGroupId, ShowComments;
};
struct CCT_S_ROUTER_NUMBER {
  int32_t Id, TimeCond, RouterId, Priority;
  char* PrefixNum;
  int32_t DigitsAfter, RemoveFromBegin, RemoveFromEnd;
  char *pAddBegin, *pAddEnd;
  int32_t Scheme, SubType;
  CC_S_DEST Dest;
  int32_t Tone;
  char* pUserComment;
};
struct CCT_S_ROUTER_INT {
  int32_t Id, TimeCond, RouterId, IntPar;
  CC_S_DEST Dest;
  int32_t Tone;
  char* pUserComment;
};
struct CCT_S_ROUTER_STRING {
  int32_t Id, TimeCond, RouterId, Priority;
  char *pPrefixText, *pReplaceWith;
  CC_S_DEST Dest;
  char* pUserComment;
};

// ---- port registration ----
struct CCT_S_PORT_CREATED {
  int32_t Id;
  CC_S_DEST Dest;
};
struct CCT_S_PORT_INFO {
  int32_t Id;  // the port's virtual address
  int32_t NodeId;
  int32_t ActChannels, LoginFlags, CacExtCount, CacIntCount;
};
// Virtual addresses of created ports start here; configured ports stay below.
constexpr int32_t kCcCreatedPortBase = 100000;

// ---- identification ----
struct CCT_S_IDENTIFY_TAB {
  int32_t Id;
  char* Name;
  CP_S_DB_CALL_ADDRESS DefaultAddr;
  int32_t ReplaceLast;
  char* pAddBegin;
  int32_t ConsiderFwUser;
};
struct CCT_S_IDENTIFY_TAB_RECORD {
  int32_t Id, TimeCond, IdentifyTabId, Priority;
  CC_S_DEST Dest;   // the caller condition
  int32_t Scheme;   // -1 any
  int32_t SubType;  // -1 any
  char* pCPNPrefix;
  CP_S_DB_CALL_ADDRESS Address;  // the identity
  int32_t ReplaceLast;
  char* pAddBegin;
  int32_t DisableRedirecting, DisableFacility;
};

// The profile a user is to have by its time condition.
struct CCT_S_USER_PROFILE_TIME {
  int32_t Id, TimeCond, UserId, ActiveProfileId;
};

// ---- ACD groups and alert tones ----
struct CCT_S_ACD_GROUP {
  int32_t Id;
  char *Name, *Number;
  int32_t AllocStrategy;  // CC_E_BAS
  CC_S_ACD_FLAGS Flags;
  int32_t NoAnswerTimeOut, MaxTimeOut, TryTimeOut, GroupId;
  CC_S_DEST DefaultDest;
  int32_t AocOrderNum;
  int32_t Vips;  // the group whose VIP list applies, -1 its own
  CP_S_DB_CALL_ADDRESS ForceClip, ForceFacility, ForceRedirecting;
};
// A membership row; only an ACTIVE row with a user counts as a member.
struct CC_S_ACD_RECORD_FLAGS {
  int32_t DEFAULT, ACTIVE;
};
struct CCT_S_ACD_GROUP_RECORD {
  int32_t Id, AcdGroupId, Priority, UserId;
  CC_S_ACD_RECORD_FLAGS Flags;
};
struct CCT_S_ACD_VIP {
  int32_t Id, AcdGroupId, Priority, PhoneBook, Time;
};
// A tone an object plays while alerting, by CP_E_ALERT_TYPE (0 NORMAL, 1 QUEUED, 2 NO_PORT_STATION).
struct CCT_S_OBJECT_ALERT {
  int32_t Id;
  CC_S_DEST Dest;
  int32_t Type, Tone;
};

// ---- complex routers ----
struct CC_S_COMPLEX_ROUTER_FLAGS {
  int32_t CMP_ONLY_MASKED, CMP_SUMMARY, CHANGE_ONLY_MASKED, CHANGE_SUMMARY, INSERT_STATION_NAME,
      SHOW_COMMENTS;
};
// Which compares are on.
struct CC_S_COMPLEX_CMP {
  int32_t CALLED_SCHEME, CALLED_PREFIX, CALLING_SCHEME, CALLING_PREFIX, PORT_TYPE, PORT, GROUP, USER,
      STATION_TYPE, STATION, CALL_TYPE, TEXT, FACILITY_SCHEME, FACILITY_PREFIX, REDIRECT_SCHEME,
      REDIRECT_PREFIX;
};
// Which changes are on.
struct CC_S_COMPLEX_CHANGE {
  int32_t CALLED_FORMAT, CALLED_SCHEME, FACILITY_FORMAT, CALLING_FORMAT, CALLING_SCHEME, CALLING_ATTRS, TEXT,
      CALL_TYPE, FACILITY, REDIRECTING, NEXT_NUMBERS, CALLED_TONE, PROGRESS_END, FACILITY_SCHEME,
      REDIRECT_FORMAT, REDIRECT_SCHEME, QUEUE_FIRST, NAME, MARK_MONITOR;
};
enum CC_E_COMPLEX_PB_TYPE : int32_t {
  CC_E_COMPLEX_PB_TYPE_CALLING = 0,
  CC_E_COMPLEX_PB_TYPE_CALLED = 1,
  CC_E_COMPLEX_PB_TYPE_FACILITY = 2,
  CC_E_COMPLEX_PB_TYPE_REDIRECTING = 3,
};
struct CCT_S_COMPLEX_ROUTER {
  int32_t Id;
  CC_S_DEST DefaultDest;
  CC_S_COMPLEX_ROUTER_FLAGS Flags;
  CC_S_COMPLEX_CMP CmpFlags;
  CC_S_COMPLEX_CHANGE ChangeFlags;
  int32_t PhoneBookType;   // CC_E_COMPLEX_PB_TYPE
  int32_t PhoneBookGroup;  // -1 none
};
// Three-state values (CC_E_THREE_STATE_FLAG) a chosen record gives the call.
struct CC_S_COMPLEX_REC {
  int32_t NEXT_NUMBERS, FACILITY, REDIRECTING, PROGRESS_ENDB, PROGRESS_ENDW, QUEUE_FIRST, MARK_MONITOR;
};
struct CCT_S_COMPLEX_ROUTER_RECORD {
  int32_t Id, TimeCond, ComplexRouterId;
  // Compares: -1 (or NULL for the patterns) is any.
  int32_t CmpPort, CmpGroup, CmpStation, CmpPortType, CmpStationType, CmpUser;
  char *pCmpCalledPrefix, *pCmpCallingPrefix, *pCmpText, *pCmpFacilityPrefix, *pCmpRedirectPrefix;
  int32_t CmpCallType;
  int32_t CmpCalledScheme, CmpCalledSubType, CmpCallingScheme, CmpCallingSubType, CmpFacilityScheme,
      CmpFacilitySubType, CmpRedirectScheme, CmpRedirectSubType;
  // Changes.
  CC_S_COMPLEX_REC Flags;
  int32_t ChangeCallType;
  int32_t ChangeCalledScheme, ChangeCalledSubType, ChangeCallingScheme, ChangeCallingSubType;
  int32_t ChangeCallingNumPlan, ChangeCallingScreening, ChangeCallingPresentation;
  int32_t ChangeFacilityScheme, ChangeFacilitySubType, ChangeRedirectScheme, ChangeRedirectSubType;
  char *pChangeCalledInfo, *pChangeCallingInfo, *pChangeText, *pChangeFacilityInfo, *pChangeRedirectInfo,
      *pChangeName;
  int32_t ChangeCalledTone;
  CC_S_DEST Dest;
};

// ---- connectors (outside routing applications) ----
struct CCT_S_CONNECTOR {
  int32_t Id, Type;
  char* Name;
  int32_t Flags;
  int32_t CacheBy;  // CC_E_CONNECTOR_CACHE
  int32_t CacheCount, CacheValidTime, AnswerTimeout;
};
// A connector bound on a node, with the number of entries its cache holds there.
struct CCT_S_CONNECTOR_BOUND {
  int32_t Id, NodeId, CacheCount;
};

// ---- external and switch routers ----
struct CCT_S_EXT_ROUTER {
  int32_t Id, ConnectorId;
  CC_S_DEST DefaultDest;
};
struct CCT_S_EXT_ROUTER_RECORD {
  int32_t Id, TimeCond, ExtRouterId, Priority;
  char* pPar;
  CC_S_DEST Dest;
};
struct CCT_S_SWITCH_ROUTER {
  int32_t Id;
  char* pActPar;  // the parameter users switch at run time
  CC_S_DEST DefaultDest;
};
struct CCT_S_SWITCH_ROUTER_RECORD {
  int32_t Id, TimeCond, RouterId;
  char* pPar;
  CC_S_DEST Dest;
};

// ---- AutoCLIP routers and their records ----
enum CCT_E_AC_ROUTER_STRATEGY : int32_t {
  CCT_E_AC_ROUTER_STRATEGY_ALL = 0,
  CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY = 1,
  CCT_E_AC_ROUTER_STRATEGY_LAST_ONE = 2,
};
enum CCT_E_AC_PARAMS_STORE_TYPE : int32_t {
  CCT_E_AC_PARAMS_STORE_TYPE_UNANSWERED = 0,
  CCT_E_AC_PARAMS_STORE_TYPE_ANSWERED = 1,
  CCT_E_AC_PARAMS_STORE_TYPE_BOTH = 2,
};
struct CC_S_AC_FLAGS {
  int32_t CALL_RESTART, CALL_DELETE, USED_ACTIVE, MSG_RESTART, MSG_DELETE;
};
struct CCT_S_AC_ROUTER {
  int32_t Id;
  char* Name;
  int32_t Strategy;    // CCT_E_AC_ROUTER_STRATEGY
  int32_t Flags_PORT;  // records are kept per port
  CC_S_DEST AddressDest, DefaultDest;
};
struct CCT_S_AC_PARAM {
  int32_t Id;
  char *Name, *Number;
  CC_S_AC_FLAGS FlagsAuto;
  int32_t TimeOut;    // ms; 0 never expires
  int32_t StoreType;  // CCT_E_AC_PARAMS_STORE_TYPE
};
// Which local party (UserId, else Cpn) had a call or message with pInfo, until ValidTill (kernel
// clock, 100 ns since 1601).
struct CCT_S_AC_ROUTER_RECORD {
  int32_t Id, ACRouterId;
  int64_t ValidTill;
  int32_t IsMsg, Scheme;
  char* pInfo;
  int32_t TimeOut;  // ms; 0 never expires
  int32_t IndexUse;
  CC_S_AC_FLAGS Flags;
  int32_t Port, UserId;
  CP_S_DB_CALL_ADDRESS Cpn;
};

// ---- phone books (rows of the audio application's tables) ----
struct DATA_S_USER_TEL {
  int32_t Id, UserId, GroupId, TelId;
};
struct DATA_S_TABLE_TELNUMS {
  int32_t KeyId, ParentTabId;
  CC_S_DB_CONTACT Contact;
};
struct DATA_S_TABLE_TELNUMS_GEN {
  int32_t KeyId, ParentTabId;
  char *Nick, *Name;
  int32_t RingPatternId;
  CC_S_DB_CONTACT Contact;
  CC_S_DEST CFNADest, CFUDest, CFECDest;
};
