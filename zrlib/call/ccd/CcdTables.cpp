// The telephony tables: columns (record members in upper case, nested members joined by an
// underscore), keys, the terminal-assignment index and the queries.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#include "zrlib/call/ccd/CcdTables.h"

#include "zrlib/call/ccd/CcdTriggers.h"

#include <cstddef>

namespace {

// Column descriptions hold the addresses of these two constants as their default values, so both
// need static storage and must be defined ahead of the column arrays. They are 32 bits wide to
// match the 4-byte columns that point at them; the one 8-byte column further down has a zero of
// its own.
const int32_t kZero = 0, kMinusOne = -1;

// Puts the arguments into the field order of DbColumn, which differs from the order written here:
// the default comes right after the size, and the kind comes near the end. The nullptr between
// default and flags and the closing -1 are the same for each column built this way. Being
// constexpr, it can be evaluated at compile time, with offsets from offsetof and defaults given as
// addresses of static constants.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind,
                       const void* def = nullptr, uint8_t flags = 0) {
  // The initialiser is positional, so a change in the field order of DbColumn has to be mirrored
  // here. Several neighbouring fields are plain integers, and a swap among them could still
  // compile.
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}

// The argument is taken by reference so that an array keeps its size instead of decaying to a
// pointer. Pass real arrays: a pointer would compile too, but its own size would be divided by the
// element size and give a meaningless count.
template <typename A>
constexpr uint32_t Count(const A& a) {
  // For the six-entry kTermAssignCols the whole array is six times the size of one element, so the
  // result is 6. Column, parameter and index counts taken this way follow the array when an entry
  // is added or removed.
  return uint32_t(sizeof a / sizeof a[0]);
}

}  // namespace

// A key (serial or given), a number that is unset at -1, an enumeration or flag that is unset at 0,
// a boolean, a reference (-1 is NULL) and a text column.
#define CC_KEY(R, m, serial) \
  Col(DB_COL_INTEGER, "ID", offsetof(R, m), 4, DB_KIND_KEY, nullptr, (serial) ? DB_COLUMN_F_GENERATED : 0)
// The default points to -1, so 0 stays usable as a real value, for a timeout or a priority for
// example. The size is fixed at 4, which means the record member has to be a 32-bit integer.
// Unlike a reference, an unset number is -1 in the column and not NULL, which matters to
// conditions written in SQL.
#define CC_INT(R, m, N) Col(DB_COL_INTEGER, N, offsetof(R, m), 4, DB_KIND_DEFAULT, &kMinusOne)
// Differs from CC_INT in the default alone: same column type, same 4 bytes, but 0 when unset. It
// therefore also fits counters that start at zero, such as ACTCHANNELS in CCT_PORT_INFOS.
// Exchanging the two macros on a column changes what an untouched row means.
#define CC_ENUM(R, m, N) Col(DB_COL_INTEGER, N, offsetof(R, m), 4, DB_KIND_DEFAULT, &kZero)
// The database column is boolean while the record member takes 4 bytes, so the member has to be a
// 32-bit integer and not a one-byte C++ bool. The default can share kZero for the same reason.
#define CC_BOOL(R, m, N) Col(DB_COL_BOOLEAN, N, offsetof(R, m), 4, DB_KIND_DEFAULT, &kZero)
// No default is passed, and the kind tells the database layer to treat the value as a reference.
// Nothing here names the table referred to. Because an unset reference is NULL in the database,
// conditions test it with "is null" and "is not null", as the two station cursors do with
// OWNER_PORTID.
#define CC_REF(R, m, N) Col(DB_COL_INTEGER, N, offsetof(R, m), 4, DB_KIND_REFERENCE)
// The 255 is the size given for the column whatever the record member looks like, and query
// parameters on text columns repeat the same number. There is no default, unlike for the number
// and flag macros.
#define CC_TEXT(R, m, N) Col(DB_COL_VARCHAR, N, offsetof(R, m), 255, DB_KIND_VALUE)
// One use yields two array entries, named by joining string literals: "INDEST" gives INDEST_TYPE
// and INDEST_ID. Code that picks columns by position has to count both. Type and Id are 0 when
// unset, so an empty destination is the pair 0, 0.
#define CC_DEST(R, m, N) CC_ENUM(R, m.Type, N "_TYPE"), CC_ENUM(R, m.Id, N "_ID")
// Same two column names as CC_DEST, but the Id is a reference, so an unset one is -1 in the record
// and NULL in the database instead of 0. The user table takes this form for its VM destinations,
// while the user profile table has columns of the same names in the CC_DEST form.
#define CC_DEST_REF(R, m, N) CC_ENUM(R, m.Type, N "_TYPE"), CC_REF(R, m.Id, N "_ID")
// Yields three entries. The prefix is a reference and may be NULL, the scheme falls back to 0, and
// the text goes into a column ending in _PINFO. Queries that look up a contact name the _SCHEME
// and _PINFO columns directly, so a change to these suffixes has to reach the parameter lists as
// well.
#define CC_CONTACT(R, m, N) \
  CC_ENUM(R, m.Scheme, N "_SCHEME"), CC_REF(R, m.Prefix, N "_PREFIX"), CC_TEXT(R, m.pInfo, N "_PINFO")
// Yields six entries for one address. Scheme and type are -1 when unset, whereas plan,
// presentation and screening are 0, so an untouched address isn't a block of zeros. "CFUADDRESS",
// for example, starts at CFUADDRESS_ATTR_SCHEME and ends at CFUADDRESS_PINFO.
#define CC_ADDRESS(R, m, N)                                                                             \
  CC_INT(R, m.Attr.Scheme, N "_ATTR_SCHEME"), CC_INT(R, m.Attr.Type, N "_ATTR_TYPE"),                   \
      CC_ENUM(R, m.Attr.Plan, N "_ATTR_PLAN"), CC_ENUM(R, m.Attr.Presentation, N "_ATTR_PRESENTATION"), \
      CC_ENUM(R, m.Attr.Screening, N "_ATTR_SCREENING"), CC_TEXT(R, m.pInfo, N "_PINFO")
// Shared by the group and the user table, which keeps the two flag columns identical in both. The
// FLAGS_ prefix is written out here and does not follow the member name passed in.
#define CC_USER_FLAGS(R, m) \
  CC_ENUM(R, m.PROFILE_TIME, "FLAGS_PROFILE_TIME"), CC_ENUM(R, m.STORE_MSG, "FLAGS_STORE_MSG")
// The parameter block shared by port types and ports, 40 columns in all. The record must have a
// member called Pars with these fields, and an addition here changes both tables at once. Several
// references are paired with a boolean ending in DISABLED: the reference alone has just one empty
// state, NULL, so the boolean stores the disabled state separately.
#define CC_PARS(R)                                                                                           \
  CC_INT(R, Pars.FirstDigitTout, "PARS_FIRSTDIGITTOUT"),                                                     \
      CC_INT(R, Pars.NextDigitTout, "PARS_NEXTDIGITTOUT"),                                                   \
      CC_ENUM(R, Pars.FlagsTones.RESET_ALERT, "PARS_FLAGSTONES_RESET_ALERT"),                                \
      CC_ENUM(R, Pars.FlagsTones.RESET_CONNECT, "PARS_FLAGSTONES_RESET_CONNECT"),                            \
      CC_ENUM(R, Pars.FlagsTones.RESET_DISCONNECT, "PARS_FLAGSTONES_RESET_DISCONNECT"),                      \
      CC_ENUM(R, Pars.FlagsTones.REQUEST_DIAL, "PARS_FLAGSTONES_REQUEST_DIAL"),                              \
      CC_ENUM(R, Pars.FlagsTones.REQUEST_ALERT, "PARS_FLAGSTONES_REQUEST_ALERT"),                            \
      CC_ENUM(R, Pars.FlagsTones.REQUEST_CONGESTION, "PARS_FLAGSTONES_REQUEST_CONGESTION"),                  \
      CC_INT(R, Pars.GenerateDial, "PARS_GENERATEDIAL"),                                                     \
      CC_INT(R, Pars.GenerateAlert, "PARS_GENERATEALERT"),                                                   \
      CC_INT(R, Pars.GenerateCongestion, "PARS_GENERATECONGESTION"),                                         \
      CC_ENUM(R, Pars.FlagsOverlap.SENDING_ENABLED, "PARS_FLAGSOVERLAP_SENDING_ENABLED"),                    \
      CC_ENUM(R, Pars.FlagsOverlap.RECEIVING_ENABLED, "PARS_FLAGSOVERLAP_RECEIVING_ENABLED"),                \
      CC_ENUM(R, Pars.FlagsOverlap.DIALING, "PARS_FLAGSOVERLAP_DIALING"),                                    \
      CC_ENUM(R, Pars.Flags.TERM_ENABLE_UNKNOWN, "PARS_FLAGS_TERM_ENABLE_UNKNOWN"),                          \
      CC_ENUM(R, Pars.Flags.CALL_ENABLE_NO_STATION, "PARS_FLAGS_CALL_ENABLE_NO_STATION"),                    \
      CC_ENUM(R, Pars.Flags.PORT_IS_INTERNAL, "PARS_FLAGS_PORT_IS_INTERNAL"),                                \
      CC_ENUM(R, Pars.Flags.PORT_IS_ACCOUNTED, "PARS_FLAGS_PORT_IS_ACCOUNTED"),                              \
      CC_ENUM(R, Pars.Flags.INSERT_STATION_NAME, "PARS_FLAGS_INSERT_STATION_NAME"),                          \
      CC_REF(R, Pars.IdentifyTabId, "PARS_IDENTIFYTABID"),                                                   \
      CC_BOOL(R, Pars.IdentifyTabDisabled, "PARS_IDENTIFYTABDISABLED"),                                      \
      CC_REF(R, Pars.OutClipPrefixId, "PARS_OUTCLIPPREFIXID"),                                               \
      CC_BOOL(R, Pars.OutClipPrefixDisabled, "PARS_OUTCLIPPREFIXDISABLED"),                                  \
      CC_INT(R, Pars.SChInClip, "PARS_SCHINCLIP"), CC_INT(R, Pars.SChOutClip, "PARS_SCHOUTCLIP"),            \
      CC_INT(R, Pars.SChInCpn, "PARS_SCHINCPN"), CC_INT(R, Pars.SChOutCpn, "PARS_SCHOUTCPN"),                \
      CC_REF(R, Pars.ACRVoice, "PARS_ACRVOICE"), CC_BOOL(R, Pars.ACRVoiceDisabled, "PARS_ACRVOICEDISABLED"), \
      CC_REF(R, Pars.ACRMsg, "PARS_ACRMSG"), CC_BOOL(R, Pars.ACRMsgDisabled, "PARS_ACRMSGDISABLED"),         \
      CC_REF(R, Pars.CauseMapCp2Stack, "PARS_CAUSEMAPCP2STACK"),                                             \
      CC_BOOL(R, Pars.CauseMapCp2StackDisabled, "PARS_CAUSEMAPCP2STACKDISABLED"),                            \
      CC_REF(R, Pars.CauseMapStack2Cp, "PARS_CAUSEMAPSTACK2CP"),                                             \
      CC_BOOL(R, Pars.CauseMapStack2CpDisabled, "PARS_CAUSEMAPSTACK2CPDISABLED"),                            \
      CC_ENUM(R, Pars.PCBeforeAlerting, "PARS_PCBEFOREALERTING"),                                            \
      CC_ENUM(R, Pars.PCWhenAlerting, "PARS_PCWHENALERTING"),                                                \
      CC_REF(R, Pars.PhoneBookGroup, "PARS_PHONEBOOKGROUP"),                                                 \
      CC_INT(R, Pars.CacExtCount, "PARS_CACEXTCOUNT"), CC_INT(R, Pars.CacIntCount, "PARS_CACINTCOUNT")

// Defines one table. The macro argument also becomes the table's database name through #NAME, so
// renaming the variable renames the table. The first column is taken as the key, which is why the
// column arrays begin with their key. The two null slots after it are for the time-condition and
// the node column. The variable arguments supply the rest in order, with the index count and array
// as the second pair and, after the braces, the after-callbacks and then the before-callbacks.
// Fields left out at the end keep their defaults.
#define CC_TABLE(NAME, R, COLS, ...)                        \
  const DbTable NAME = {#NAME,     DB_TABLE_F_SUBSCRIBABLE, \
                        0,         0,                       \
                        sizeof(R), &COLS[0],                \
                        nullptr,   nullptr,                 \
                        nullptr,   0,                       \
                        nullptr,   Count(COLS),             \
                        COLS,      __VA_ARGS__}

namespace {

using Gl = CCT_S_GLOBAL;
// The key isn't generated, so whoever writes a row has to supply its Id. The flags are boolean
// columns here, unlike the integer flags of CCT_PROPERTIES. Among the EM columns the tones are -1
// when unset, while the causes and the destination are 0.
const DbColumn kGlobalCols[] = {
    CC_KEY(Gl, Id, false),
    CC_BOOL(Gl, Flags.LOCAL_POSSIBLE, "FLAGS_LOCAL_POSSIBLE"),
    CC_BOOL(Gl, Flags.ME_SWITCH, "FLAGS_ME_SWITCH"),
    CC_BOOL(Gl, Flags.NORMALIZE_CLIPS, "FLAGS_NORMALIZE_CLIPS"),
    CC_BOOL(Gl, Flags.UNSELECTED_AS_MISSED, "FLAGS_UNSELECTED_AS_MISSED"),
    CC_BOOL(Gl, Flags.PB_TELNUMS_GEN_USERS, "FLAGS_PB_TELNUMS_GEN_USERS"),
    CC_BOOL(Gl, Flags.CTI_ADD_PREFIX, "FLAGS_CTI_ADD_PREFIX"),
    CC_BOOL(Gl, Flags.CTI_ADD_PREFIX_ASSIST, "FLAGS_CTI_ADD_PREFIX_ASSIST"),
    CC_BOOL(Gl, Flags.AOC_SIMPLE_ACCOUNT, "FLAGS_AOC_SIMPLE_ACCOUNT"),
    CC_BOOL(Gl, Flags.DISABLE_CALLS, "FLAGS_DISABLE_CALLS"),
    CC_TEXT(Gl, InternationalPrefix0, "INTERNATIONALPREFIX0"),
    CC_TEXT(Gl, InternationalPrefix1, "INTERNATIONALPREFIX1"),
    CC_TEXT(Gl, InternationalPrefix2, "INTERNATIONALPREFIX2"),
    CC_TEXT(Gl, InternationalNumber, "INTERNATIONALNUMBER"),
    CC_TEXT(Gl, NationalPrefix0, "NATIONALPREFIX0"),
    CC_TEXT(Gl, NationalPrefix1, "NATIONALPREFIX1"),
    CC_TEXT(Gl, NationalPrefix2, "NATIONALPREFIX2"),
    CC_TEXT(Gl, NationalNumber, "NATIONALNUMBER"),
    CC_INT(Gl, DefaultLanguageId, "DEFAULTLANGUAGEID"),
    CC_INT(Gl, InternalLength, "INTERNALLENGTH"),
    CC_INT(Gl, DestTimeout, "DESTTIMEOUT"),
    CC_INT(Gl, DestMaxCount, "DESTMAXCOUNT"),
    CC_INT(Gl, EmTonesTrialExpired, "EMTONESTRIALEXPIRED"),
    CC_INT(Gl, EmTonesEmergency, "EMTONESEMERGENCY"),
    CC_INT(Gl, EmTonesDisableCalls, "EMTONESDISABLECALLS"),
    CC_ENUM(Gl, EmCausesTrialExpired, "EMCAUSESTRIALEXPIRED"),
    CC_ENUM(Gl, EmCausesEmergency, "EMCAUSESEMERGENCY"),
    CC_ENUM(Gl, EmCausesDisableCalls, "EMCAUSESDISABLECALLS"),
    CC_DEST(Gl, EmDest, "EMDEST"),
    CC_TEXT(Gl, pEmNumbers, "PEMNUMBERS"),
    CC_INT(Gl, MaxMonitorCalls, "MAXMONITORCALLS"),
    CC_INT(Gl, MaxCtcDetectors, "MAXCTCDETECTORS"),
};

using Pr = CCT_S_PROPERTIES;
// One row holds the call settings that groups, users, profiles, stations and ports point to
// through their PROPERTIESID. The flags are integer columns with 0 as the unset value, so they can
// hold more than true or false. A string such as AOCHISTORYRECIEVED is the database column's name
// as it stands; spelling it differently would mean another column.
const DbColumn kPropCols[] = {
    CC_KEY(Pr, Id, true),
    CC_ENUM(Pr, Flags.ME_TRANSFER, "FLAGS_ME_TRANSFER"),
    CC_ENUM(Pr, Flags.QUEUE, "FLAGS_QUEUE"),
    CC_ENUM(Pr, Flags.QUEUE_ALERT, "FLAGS_QUEUE_ALERT"),
    CC_ENUM(Pr, Flags.HOLD, "FLAGS_HOLD"),
    CC_ENUM(Pr, Flags.USER_BUSY, "FLAGS_USER_BUSY"),
    CC_ENUM(Pr, Flags.ICT_PERMITTED, "FLAGS_ICT_PERMITTED"),
    CC_ENUM(Pr, Flags.IDENTIFY, "FLAGS_IDENTIFY"),
    CC_ENUM(Pr, Flags.SEND_IN_SMS, "FLAGS_SEND_IN_SMS"),
    CC_ENUM(Pr, Flags.SEND_OUT_SMS, "FLAGS_SEND_OUT_SMS"),
    CC_ENUM(Pr, Flags.INCOMING_HOLD_CLIP, "FLAGS_INCOMING_HOLD_CLIP"),
    CC_ENUM(Pr, Flags.OUTGOING_HOLD_CLIP, "FLAGS_OUTGOING_HOLD_CLIP"),
    CC_ENUM(Pr, Flags.MSG_REPEAT, "FLAGS_MSG_REPEAT"),
    CC_ENUM(Pr, Flags.ME_OUT_DISC_ENABLED, "FLAGS_ME_OUT_DISC_ENABLED"),
    CC_ENUM(Pr, Flags.ME_IN_DISC_ENABLED, "FLAGS_ME_IN_DISC_ENABLED"),
    CC_ENUM(Pr, Flags.CLIR_ENABLED, "FLAGS_CLIR_ENABLED"),
    CC_ENUM(Pr, Flags.MON_NOT_READY_DISC, "FLAGS_MON_NOT_READY_DISC"),
    CC_ENUM(Pr, Flags.RESERVE_USER_BUSY, "FLAGS_RESERVE_USER_BUSY"),
    CC_ENUM(Pr, Flags.RESERVE_USER_QUEUE, "FLAGS_RESERVE_USER_QUEUE"),
    CC_ENUM(Pr, Flags.RESERVE_USER_NA, "FLAGS_RESERVE_USER_NA"),
    CC_ENUM(Pr, Flags.RESERVE_USER_ENABLE, "FLAGS_RESERVE_USER_ENABLE"),
    CC_ENUM(Pr, Flags.ORDER_FACILITY_FW, "FLAGS_ORDER_FACILITY_FW"),
    CC_ENUM(Pr, Flags.ORDER_REDIRECTING_FW, "FLAGS_ORDER_REDIRECTING_FW"),
    CC_ENUM(Pr, Flags.ORDER_FACILITY, "FLAGS_ORDER_FACILITY"),
    CC_ENUM(Pr, Flags.ORDER_REDIRECTING, "FLAGS_ORDER_REDIRECTING"),
    CC_DEST(Pr, InDest, "INDEST"),
    CC_DEST(Pr, OutDest, "OUTDEST"),
    CC_DEST(Pr, OutServDest, "OUTSERVDEST"),
    CC_DEST(Pr, NoPortDest, "NOPORTDEST"),
    CC_DEST(Pr, MsgInDest, "MSGINDEST"),
    CC_DEST(Pr, MsgOutDest, "MSGOUTDEST"),
    CC_DEST(Pr, MsgNoPortDest, "MSGNOPORTDEST"),
    CC_DEST(Pr, CFNADest, "CFNADEST"),
    CC_ADDRESS(Pr, CFNAAddress, "CFNAADDRESS"),
    CC_DEST(Pr, CFUDest, "CFUDEST"),
    CC_ADDRESS(Pr, CFUAddress, "CFUADDRESS"),
    CC_DEST(Pr, CFECDest, "CFECDEST"),
    CC_ADDRESS(Pr, CFECAddress, "CFECADDRESS"),
    CC_REF(Pr, CFECCauseObjectId, "CFECCAUSEOBJECTID"),
    CC_ENUM(Pr, CFECCauseObjectDisabled, "CFECCAUSEOBJECTDISABLED"),
    CC_DEST(Pr, CFWDest, "CFWDEST"),
    CC_ADDRESS(Pr, CFWAddress, "CFWADDRESS"),
    CC_INT(Pr, CFNATimeout, "CFNATIMEOUT"),
    CC_INT(Pr, NoAnswerTimeout, "NOANSWERTIMEOUT"),
    CC_INT(Pr, TransReturnTimeout, "TRANSRETURNTIMEOUT"),
    CC_INT(Pr, HoldTone, "HOLDTONE"),
    CC_INT(Pr, HoldLevel, "HOLDLEVEL"),
    CC_INT(Pr, MEDelay, "MEDELAY"),
    CC_TEXT(Pr, MEFlashPat, "MEFLASHPAT"),
    CC_TEXT(Pr, MEDisconnectPat, "MEDISCONNECTPAT"),
    CC_INT(Pr, LanguageId, "LANGUAGEID"),
    CC_REF(Pr, SpStationId, "SPSTATIONID"),
    CC_INT(Pr, AOCHistoryMissed, "AOCHISTORYMISSED"),
    CC_INT(Pr, AOCHistoryRecieved, "AOCHISTORYRECIEVED"),
    CC_INT(Pr, AOCHistoryDialed, "AOCHISTORYDIALED"),
    CC_INT(Pr, PbMaxUserTelNums, "PBMAXUSERTELNUMS"),
    CC_TEXT(Pr, pInSms, "PINSMS"),
    CC_INT(Pr, SmsInMinAlertTime, "SMSINMINALERTTIME"),
    CC_DEST(Pr, SmsInDest, "SMSINDEST"),
    CC_TEXT(Pr, pOutSms, "POUTSMS"),
    CC_INT(Pr, SmsOutMinAlertTime, "SMSOUTMINALERTTIME"),
    CC_DEST(Pr, SmsOutDest, "SMSOUTDEST"),
    CC_INT(Pr, QueueTimeout, "QUEUETIMEOUT"),
    CC_INT(Pr, QueueMaxItems, "QUEUEMAXITEMS"),
    CC_INT(Pr, QueueMaxTime, "QUEUEMAXTIME"),
    CC_INT(Pr, QueueStationTimeout, "QUEUESTATIONTIMEOUT"),
    CC_INT(Pr, QueueTone, "QUEUETONE"),
    CC_INT(Pr, ACParam, "ACPARAM"),
    CC_BOOL(Pr, ACParamDisabled, "ACPARAMDISABLED"),
    CC_INT(Pr, MsgACParam, "MSGACPARAM"),
    CC_ADDRESS(Pr, FacAddress, "FACADDRESS"),
    CC_ADDRESS(Pr, RedAddress, "REDADDRESS"),
    CC_INT(Pr, MsgRepeatTimeout, "MSGREPEATTIMEOUT"),
    CC_INT(Pr, MsgRepeatTryCount, "MSGREPEATTRYCOUNT"),
    CC_INT(Pr, MonType, "MONTYPE"),
    CC_INT(Pr, MonDir, "MONDIR"),
    CC_INT(Pr, MonDelay, "MONDELAY"),
    CC_TEXT(Pr, MonEnablePat, "MONENABLEPAT"),
    CC_TEXT(Pr, MonDisablePat, "MONDISABLEPAT"),
    CC_INT(Pr, MonTone, "MONTONE"),
    CC_INT(Pr, ReserveUserTimeout, "RESERVEUSERTIMEOUT"),
    CC_INT(Pr, ReserveUserNATimeout, "RESERVEUSERNATIMEOUT"),
    CC_INT(Pr, ReserveUserQueueTimeout, "RESERVEUSERQUEUETIMEOUT"),
};

using Px = CCT_S_PREFIX;
// The visibility flag is false and the group reference NULL unless a row sets them. The key is
// generated, so inserts leave the Id to the database.
const DbColumn kPrefixCols[] = {
    CC_KEY(Px, Id, true),           CC_TEXT(Px, Name, "NAME"),
    CC_TEXT(Px, Prefix, "PREFIX"),  CC_BOOL(Px, AssistVisible, "ASSISTVISIBLE"),
    CC_REF(Px, GroupId, "GROUPID"),
};

using Gr = CCT_S_GROUP;
// GROUPID makes a group row refer to a group in turn and is NULL where there is none. Code that
// follows the references has to expect that end of the chain. MAXMESSAGES is -1 when it isn't set,
// so 0 remains a usable limit.
const DbColumn kGroupCols[] = {
    CC_KEY(Gr, Id, true),           CC_TEXT(Gr, Name, "NAME"),
    CC_REF(Gr, GroupId, "GROUPID"), CC_REF(Gr, PropertiesId, "PROPERTIESID"),
    CC_USER_FLAGS(Gr, Flags),       CC_INT(Gr, MaxMessages, "MAXMESSAGES"),
};

using Us = CCT_S_USER;
// The PIN column is written with Col directly because CC_TEXT has no way to pass flags, and this
// column needs DB_COLUMN_F_SECRET. Type, size and kind are the ones CC_TEXT would give. Replacing
// it with CC_TEXT for uniformity would silently drop the flag.
const DbColumn kUserCols[] = {
    CC_KEY(Us, Id, true),
    CC_TEXT(Us, Name, "NAME"),
    CC_TEXT(Us, InternalNumber, "INTERNALNUMBER"),
    CC_REF(Us, GroupId, "GROUPID"),
    CC_REF(Us, PropertiesId, "PROPERTIESID"),
    Col(DB_COL_VARCHAR, "PIN", offsetof(Us, Pin), 255, DB_KIND_VALUE, nullptr, DB_COLUMN_F_SECRET),
    CC_TEXT(Us, MailAddress, "MAILADDRESS"),
    CC_TEXT(Us, Alias, "ALIAS"),
    CC_USER_FLAGS(Us, Flags),
    CC_REF(Us, ActiveProfileId, "ACTIVEPROFILEID"),
    CC_TEXT(Us, pPresenceString, "PPRESENCESTRING"),
    CC_ENUM(Us, Status, "STATUS"),
    CC_INT(Us, MaxMessages, "MAXMESSAGES"),
    CC_REF(Us, SecUserId, "SECUSERID"),
    CC_DEST_REF(Us, VmCFNADest, "VMCFNADEST"),
    CC_DEST_REF(Us, VmCFUDest, "VMCFUDEST"),
    CC_DEST_REF(Us, VmCFECDest, "VMCFECDEST"),
};

using Up = CCT_S_USER_PROFILE;
// A profile belongs to the user in USERID and repeats several of the user's own columns, such as
// the status, the presence text and the VM destinations. LOGINTOBUNDLE and LOGINTOACD are
// references, so a profile without such a login has NULL there and not 0.
const DbColumn kUserProfileCols[] = {
    CC_KEY(Up, Id, true),
    CC_REF(Up, UserId, "USERID"),
    CC_TEXT(Up, Name, "NAME"),
    CC_TEXT(Up, Number, "NUMBER"),
    CC_REF(Up, LoginToBundle, "LOGINTOBUNDLE"),
    CC_REF(Up, LoginToAcd, "LOGINTOACD"),
    CC_REF(Up, PropertiesId, "PROPERTIESID"),
    CC_TEXT(Up, pPresenceString, "PPRESENCESTRING"),
    CC_ENUM(Up, Status, "STATUS"),
    CC_DEST(Up, VmCFNADest, "VMCFNADEST"),
    CC_DEST(Up, VmCFUDest, "VMCFUDEST"),
    CC_DEST(Up, VmCFECDest, "VMCFECDEST"),
};

using St = CCT_S_STATION_TYPE;
// A named link to a property row and nothing more. A station refers to its type through
// STATIONTYPEID and can have a PROPERTIESID of its own beside it.
const DbColumn kStationTypeCols[] = {CC_KEY(St, Id, true), CC_TEXT(St, Name, "NAME"),
                                     CC_REF(St, PropertiesId, "PROPERTIESID")};

using Sn = CCT_S_STATION;
// The OWNER columns together say which port, terminal and position a station hangs on, and
// CCI_STATIONS_OWNER searches by exactly these three. OWNER_PORTID is a reference, so a station
// without a port has NULL there. The internal and external station queries depend on that NULL and
// on STATIONCLASS being 0, not NULL, when unset.
const DbColumn kStationCols[] = {
    CC_KEY(Sn, Id, true),
    CC_TEXT(Sn, Name, "NAME"),
    CC_CONTACT(Sn, Contact, "CONTACT"),
    CC_REF(Sn, UserId, "USERID"),
    CC_REF(Sn, PropertiesId, "PROPERTIESID"),
    CC_REF(Sn, StationTypeId, "STATIONTYPEID"),
    CC_ENUM(Sn, StationClass, "STATIONCLASS"),
    CC_REF(Sn, Owner.PortId, "OWNER_PORTID"),
    CC_INT(Sn, Owner.TerminalId, "OWNER_TERMINALID"),
    CC_ENUM(Sn, Owner.Order, "OWNER_ORDER"),
    CC_REF(Sn, RingGroup, "RINGGROUP"),
    CC_INT(Sn, TimerUserCall, "TIMERUSERCALL"),
    CC_BOOL(Sn, Active, "ACTIVE"),
    CC_BOOL(Sn, ResendMsg, "RESENDMSG"),
    CC_BOOL(Sn, NoRingOnUser, "NORINGONUSER"),
    CC_BOOL(Sn, Operators1, "OPERATORS1"),
    CC_BOOL(Sn, Operators2, "OPERATORS2"),
    CC_BOOL(Sn, Ocb, "OCB"),
    CC_REF(Sn, PortProfileId, "PORTPROFILEID"),
};

using Sp = CCT_S_STATION_PROFILE;
// The key isn't generated: the writer supplies the Id together with the station.
// CCI_STATION_PROFILES_PARENT accordingly takes both STATIONID and ID as parameters.
const DbColumn kStationProfileCols[] = {
    CC_KEY(Sp, Id, false),
    CC_REF(Sp, StationId, "STATIONID"),
    CC_BOOL(Sp, Active, "ACTIVE"),
    CC_BOOL(Sp, NoRingOnUser, "NORINGONUSER"),
    CC_REF(Sp, PropertiesId, "PROPERTIESID"),
};

using Pt = CCT_S_PORT_TYPE;
// Three columns of its own plus the 40 of CC_PARS make 43. The type carries the same parameters as
// a single port, under the same column names.
const DbColumn kPortTypeCols[] = {CC_KEY(Pt, Id, true), CC_TEXT(Pt, Name, "NAME"),
                                  CC_REF(Pt, PropertiesId, "PROPERTIESID"), CC_PARS(Pt)};

using Po = CCT_S_PORT;
// Unlike in the port type table, the Id is given by the writer and not generated. With the 40
// shared parameters and OWNCHANNELCOUNT at the end, the table has 44 columns.
const DbColumn kPortCols[] = {CC_KEY(Po, Id, false), CC_REF(Po, PortTypeId, "PORTTYPEID"),
                              CC_REF(Po, PropertiesId, "PROPERTIESID"), CC_PARS(Po),
                              CC_INT(Po, OwnChannelCount, "OWNCHANNELCOUNT")};

using Ta = CCT_S_TERM_ASSIGN;
// PORT and TERMID are plain numbers and not references, so an unset one is stored as -1. That
// matters for the index and the key lookup on this pair: in SQL a comparison with -1 can match,
// whereas a comparison with NULL doesn't. The order of the first three entries is relied on by the
// index definition that follows.
const DbColumn kTermAssignCols[] = {
    CC_KEY(Ta, Id, true),         CC_INT(Ta, Port, "PORT"),
    CC_INT(Ta, TermId, "TERMID"), CC_INT(Ta, TermType, "TERMTYPE"),
    CC_ENUM(Ta, Owner, "OWNER"),  CC_INT(Ta, OwnerPK, "OWNERPK"),
};
// Entries 1 and 2 are PORT and TERMID, with ID at 0. The columns are picked by position, so a
// column inserted ahead of them would move the index onto other columns without a compile error.
const DbColumn* const kTermAssignKey[] = {&kTermAssignCols[1], &kTermAssignCols[2]};
// Covers the same two columns, in the same order, as the CCT_TERM_ASSIGN_KEY lookup. The 2 is the
// number of column pointers in the key array and has to be changed by hand together with it.
const DbIndex kTermAssignIndexes[] = {{nullptr, "CCT_TERM_ASSIGN_PORT_TERM", 2, kTermAssignKey, nullptr, 1}};

using Tt = CCT_S_TERM_TYPE;
// PARS_AUDIOPROFILE is a single column of this table and isn't part of the port parameter block
// that shares its prefix. Type, subtype and stack id are -1 when unset, which keeps 0 free as a
// real value.
const DbColumn kTermTypeCols[] = {
    CC_KEY(Tt, Id, true),
    CC_TEXT(Tt, Descr, "DESCR"),
    CC_INT(Tt, Type, "TYPE"),
    CC_INT(Tt, SubType, "SUBTYPE"),
    CC_INT(Tt, StackId, "STACKID"),
    CC_INT(Tt, Pars.AudioProfile, "PARS_AUDIOPROFILE"),
    CC_BOOL(Tt, DeleteReq, "DELETEREQ"),
};
using Co = CCT_S_CAUSE_OBJECT;
// Holds the name and a flag; the cause values themselves are rows of CCT_CAUSE_OBJECTS_RECORDS
// that refer back to this table.
const DbColumn kCauseObjectCols[] = {CC_KEY(Co, Id, true), CC_TEXT(Co, Name, "NAME"),
                                     CC_BOOL(Co, NotEnumerated, "NOTENUMERATED")};
using Cr = CCT_S_CAUSE_OBJECT_RECORD;
// One cause value per row, collected through CCI_CAUSE_OBJECTS_RECORDS_PARENT by the object they
// belong to. A cause object with several values therefore has several rows here.
const DbColumn kCauseRecordCols[] = {CC_KEY(Cr, Id, true), CC_REF(Cr, CauseObjectId, "CAUSEOBJECTID"),
                                     CC_INT(Cr, CauseValue, "CAUSEVALUE")};

using Rt = CCT_S_RING_TAB;
// Each of the three forced addresses expands to six columns and has a flag of its own among the
// FLAGS_ columns. The flags are false by default, so stored address text and the decision to use
// it are kept apart.
const DbColumn kRingTabCols[] = {
    CC_KEY(Rt, Id, true),
    CC_TEXT(Rt, Name, "NAME"),
    CC_BOOL(Rt, Flags.USE_CLIP, "FLAGS_USE_CLIP"),
    CC_BOOL(Rt, Flags.FORCE_FACILITY, "FLAGS_FORCE_FACILITY"),
    CC_BOOL(Rt, Flags.FORCE_REDIRECTING, "FLAGS_FORCE_REDIRECTING"),
    CC_BOOL(Rt, Flags.AOC_ORDER_NUM, "FLAGS_AOC_ORDER_NUM"),
    CC_BOOL(Rt, Flags.IS_FORCE_CLIP, "FLAGS_IS_FORCE_CLIP"),
    CC_INT(Rt, AocOrderNum, "AOCORDERNUM"),
    CC_ADDRESS(Rt, ForceClip, "FORCECLIP"),
    CC_ADDRESS(Rt, ForceFacility, "FORCEFACILITY"),
    CC_ADDRESS(Rt, ForceRedirecting, "FORCEREDIRECTING"),
};
using Rtr = CCT_S_RING_TABS_RECORD;
// Records are commands with up to three parameters: PAR1 and PAR2 are numbers that are -1 when
// unset, and PARS is the text parameter ParS. Despite its name, PARS has nothing to do with the
// CC_PARS block of the port tables. ROW is 0 by default.
const DbColumn kRingTabRecordCols[] = {
    CC_KEY(Rtr, Id, true),
    CC_REF(Rtr, RingTabId, "RINGTABID"),
    CC_ENUM(Rtr, Command, "COMMAND"),
    CC_DEST(Rtr, Dest, "DEST"),
    CC_INT(Rtr, Par1, "PAR1"),
    CC_INT(Rtr, Par2, "PAR2"),
    CC_TEXT(Rtr, ParS, "PARS"),
    CC_ENUM(Rtr, Row, "ROW"),
};

using Rg = CCT_S_RING_GROUP;
// Repeats the clip, facility and redirecting columns of the ring tables and adds a number. The two
// lists are written out separately, so a column added to one does not appear in the other.
const DbColumn kRingGroupCols[] = {
    CC_KEY(Rg, Id, true),
    CC_TEXT(Rg, Name, "NAME"),
    CC_TEXT(Rg, Number, "NUMBER"),
    CC_BOOL(Rg, Flags.USE_CLIP, "FLAGS_USE_CLIP"),
    CC_BOOL(Rg, Flags.FORCE_FACILITY, "FLAGS_FORCE_FACILITY"),
    CC_BOOL(Rg, Flags.FORCE_REDIRECTING, "FLAGS_FORCE_REDIRECTING"),
    CC_BOOL(Rg, Flags.AOC_ORDER_NUM, "FLAGS_AOC_ORDER_NUM"),
    CC_BOOL(Rg, Flags.IS_FORCE_CLIP, "FLAGS_IS_FORCE_CLIP"),
    CC_INT(Rg, AocOrderNum, "AOCORDERNUM"),
    CC_ADDRESS(Rg, ForceClip, "FORCECLIP"),
    CC_ADDRESS(Rg, ForceFacility, "FORCEFACILITY"),
    CC_ADDRESS(Rg, ForceRedirecting, "FORCEREDIRECTING"),
};
using Rgr = CCT_S_RING_GROUPS_RECORD;
// A member of a ring group is just a destination. There is no priority column, and the query by
// group orders the members by ID.
const DbColumn kRingGroupRecordCols[] = {CC_KEY(Rgr, Id, true), CC_REF(Rgr, RingGroupId, "RINGGROUPID"),
                                         CC_DEST(Rgr, Dest, "DEST")};

using Bu = CCT_S_BUNDLE;
// CAUSEOBJECTID and QUEUECAUSEOBJECTID are plain numbers here, so a missing one is -1. In
// CCT_PROPERTIES the comparable CFECCAUSEOBJECTID is a reference and is NULL instead. A query that
// looks for bundles without a cause object therefore has to compare with -1.
const DbColumn kBundleCols[] = {
    CC_KEY(Bu, Id, true),
    CC_TEXT(Bu, Name, "NAME"),
    CC_TEXT(Bu, Number, "NUMBER"),
    CC_REF(Bu, GroupId, "GROUPID"),
    CC_ENUM(Bu, AllocStrategy, "ALLOCSTRATEGY"),
    CC_BOOL(Bu, Flags.NEXT_TARGET_BUSY, "FLAGS_NEXT_TARGET_BUSY"),
    CC_BOOL(Bu, Flags.NEXT_CALL_REJECT, "FLAGS_NEXT_CALL_REJECT"),
    CC_BOOL(Bu, Flags.NEXT_NO_ANSWER, "FLAGS_NEXT_NO_ANSWER"),
    CC_BOOL(Bu, Flags.USE_CLIP, "FLAGS_USE_CLIP"),
    CC_BOOL(Bu, Flags.NA_LAST_REMAIN, "FLAGS_NA_LAST_REMAIN"),
    CC_BOOL(Bu, Flags.FORCE_FACILITY, "FLAGS_FORCE_FACILITY"),
    CC_BOOL(Bu, Flags.FORCE_REDIRECTING, "FLAGS_FORCE_REDIRECTING"),
    CC_BOOL(Bu, Flags.REPEAT, "FLAGS_REPEAT"),
    CC_BOOL(Bu, Flags.AOC_ORDER_NUM, "FLAGS_AOC_ORDER_NUM"),
    CC_BOOL(Bu, Flags.IS_FORCE_CLIP, "FLAGS_IS_FORCE_CLIP"),
    CC_BOOL(Bu, Flags.QUEUE, "FLAGS_QUEUE"),
    CC_INT(Bu, NoAnswerTimeOut, "NOANSWERTIMEOUT"),
    CC_INT(Bu, CauseObjectId, "CAUSEOBJECTID"),
    CC_INT(Bu, QueueCauseObjectId, "QUEUECAUSEOBJECTID"),
    CC_DEST(Bu, DefaultDest, "DEFAULTDEST"),
    CC_INT(Bu, AocOrderNum, "AOCORDERNUM"),
    CC_ADDRESS(Bu, ForceClip, "FORCECLIP"),
    CC_ADDRESS(Bu, ForceFacility, "FORCEFACILITY"),
    CC_ADDRESS(Bu, ForceRedirecting, "FORCEREDIRECTING"),
};
using Bur = CCT_S_BUNDLES_RECORD;
// PRIORITY is the second parameter of CCI_BUNDLES_RECORDS_PRIORITY, after the bundle. It is -1
// when unset, so such a record differs from one that was given priority 0. CYCLICUSED is kept in
// the row itself, next to the settings.
const DbColumn kBundleRecordCols[] = {
    CC_KEY(Bur, Id, true),
    CC_REF(Bur, BundleId, "BUNDLEID"),
    CC_INT(Bur, Priority, "PRIORITY"),
    CC_DEST(Bur, Dest, "DEST"),
    CC_BOOL(Bur, Flags.OVERUSING_DISABLED, "FLAGS_OVERUSING_DISABLED"),
    CC_BOOL(Bur, Flags.LOGIN_DISABLED, "FLAGS_LOGIN_DISABLED"),
    CC_BOOL(Bur, CyclicUsed, "CYCLICUSED"),
};

using Se = CCT_S_SET;
// A set has no content beyond its name; its time-dependent entries are the rows of
// CCT_SETS_RECORDS.
const DbColumn kSetCols[] = {CC_KEY(Se, Id, true), CC_TEXT(Se, Name, "NAME")};

using Dt = CCT_S_DIAL_TONE;
// This is the one of the three tone tables with a PRIORITY column, and its cursor takes the
// priority as a second parameter. The alert and congestion tones are fetched by PROPERTIESID
// alone.
const DbColumn kDialToneCols[] = {CC_KEY(Dt, Id, true), CC_REF(Dt, PropertiesId, "PROPERTIESID"),
                                  CC_ENUM(Dt, Type, "TYPE"), CC_INT(Dt, Tone, "TONE"),
                                  CC_INT(Dt, Priority, "PRIORITY")};
using At = CCT_S_ALERT_TONE;
// TYPE is 0 by default while TONE is -1, so a row that names no tone can be told from one that
// uses tone 0.
const DbColumn kAlertToneCols[] = {CC_KEY(At, Id, true), CC_REF(At, PropertiesId, "PROPERTIESID"),
                                   CC_ENUM(At, Type, "TYPE"), CC_INT(At, Tone, "TONE")};
using Ct = CCT_S_CONGESTION_TONE;
// Built like the alert tones, but the tone is chosen by CAUSE instead of TYPE.
const DbColumn kCongestionToneCols[] = {CC_KEY(Ct, Id, true), CC_REF(Ct, PropertiesId, "PROPERTIESID"),
                                        CC_ENUM(Ct, Cause, "CAUSE"), CC_INT(Ct, Tone, "TONE")};

using Rp = CCT_S_RING_PATTERN;
// Four pairs of on and off delays are stored as separate columns, so a pattern has room for at
// most four. Unused delays stay at -1, which keeps them apart from a real delay of 0.
const DbColumn kRingPatternCols[] = {
    CC_KEY(Rp, Id, true),
    CC_TEXT(Rp, Name, "NAME"),
    CC_INT(Rp, Repeat, "REPEAT"),
    CC_ENUM(Rp, CornetMelody, "CORNETMELODY"),
    CC_INT(Rp, SignalId, "SIGNALID"),
    CC_INT(Rp, Delays0.OnDelay, "DELAYS0_ONDELAY"),
    CC_INT(Rp, Delays0.OffDelay, "DELAYS0_OFFDELAY"),
    CC_INT(Rp, Delays1.OnDelay, "DELAYS1_ONDELAY"),
    CC_INT(Rp, Delays1.OffDelay, "DELAYS1_OFFDELAY"),
    CC_INT(Rp, Delays2.OnDelay, "DELAYS2_ONDELAY"),
    CC_INT(Rp, Delays2.OffDelay, "DELAYS2_OFFDELAY"),
    CC_INT(Rp, Delays3.OnDelay, "DELAYS3_ONDELAY"),
    CC_INT(Rp, Delays3.OffDelay, "DELAYS3_OFFDELAY"),
};

using Rr = CCT_S_PROPERTIES_RING;
// A row can describe its target as a destination or as a contact, and there is a query for each.
// CCI_PROPERTIES_RINGS_ADDRESS searches by scheme and contact text but accepts just rows with
// DEST_TYPE=9. CCI_PROPERTIES_RINGS_DEST searches by the destination pair.
const DbColumn kRingCols[] = {
    CC_KEY(Rr, Id, true),
    CC_REF(Rr, PropertiesId, "PROPERTIESID"),
    CC_INT(Rr, Priority, "PRIORITY"),
    CC_DEST(Rr, Dest, "DEST"),
    CC_CONTACT(Rr, Contact, "CONTACT"),
    CC_REF(Rr, RingPatternId, "RINGPATTERNID"),
};

using Fw = CCT_S_PROPERTIES_FW;
// This one array describes three tables: CCT_PROPERTIES_CFU, CCT_PROPERTIES_CFNA and
// CCT_PROPERTIES_CFEC. A column added here is added to each of them. DEST and FWDEST are two
// separate destinations, so the array has six entries.
const DbColumn kFwCols[] = {CC_KEY(Fw, Id, true), CC_REF(Fw, PropertiesId, "PROPERTIESID"),
                            CC_DEST(Fw, Dest, "DEST"), CC_DEST(Fw, FwDest, "FWDEST")};

using Pc = CCT_S_PORT_CREATED;
// The generated Id is what turns a destination into a port number: PortCreate adds
// kCcCreatedPortBase to it, so Id 7 is announced as 100007. The Id thus has a meaning outside the
// table, and renumbering rows would change the addresses already handed out.
const DbColumn kPortCreatedCols[] = {CC_KEY(Pc, Id, true), CC_DEST(Pc, Dest, "DEST")};
// CC_DEST expands to two entries, so positions 1 and 2 are DEST_TYPE and DEST_ID although the
// array above appears to have just one element after the key.
const DbColumn* const kPortCreatedDest[] = {&kPortCreatedCols[1], &kPortCreatedCols[2]};
// Serves the lookup by destination that PortCreate does first without a lock, and then again under
// the table lock before it inserts.
const DbIndex kPortCreatedIndexes[] = {{nullptr, "CCT_PORT_CREATED_DEST", 2, kPortCreatedDest, nullptr, 1}};
using Pi = CCT_S_PORT_INFO;
// A port can have one row per node, since the login statement resolves conflicts on Id and NodeId
// together. That statement names just Id, NodeId and LoginFlags: a first login leaves the channel
// and CAC columns to their defaults, and a repeated one leaves their present values alone. The key
// is the virtual address sent by the port, so it isn't generated.
const DbColumn kPortInfoCols[] = {CC_KEY(Pi, Id, false),
                                  Col(DB_COL_INTEGER, "NODEID", offsetof(Pi, NodeId), 4, DB_KIND_NODE),
                                  CC_ENUM(Pi, ActChannels, "ACTCHANNELS"),
                                  CC_ENUM(Pi, LoginFlags, "LOGINFLAGS"),
                                  CC_INT(Pi, CacExtCount, "CACEXTCOUNT"),
                                  CC_INT(Pi, CacIntCount, "CACINTCOUNT")};

// Must be the second entry of a column array, right after the key, because CC_TABLE_TC takes entry
// 1 as the time condition without checking it. It passes no default, and the kind is what marks
// the column as a time condition.
#define CC_TIMECOND(R) Col(DB_COL_INTEGER, "TIMECOND", offsetof(R, TimeCond), 4, DB_KIND_TIME_CONDITION)
using Ser = CCT_S_SET_RECORD;
// Besides the parent and a destination, a record has a time condition, so which entries of a set
// apply can depend on the time. RESTART is false unless set.
const DbColumn kSetRecordCols[] = {CC_KEY(Ser, Id, true), CC_TIMECOND(Ser), CC_REF(Ser, SetId, "SETID"),
                                   CC_BOOL(Ser, Restart, "RESTART"), CC_DEST(Ser, Dest, "DEST")};

using Ro = CCT_S_ROUTER;
// Holds what the router kinds have in common. The rules are kept in CCT_ROUTERS_NUMBER,
// CCT_ROUTERS_INT and CCT_ROUTERS_STRING, whose rows refer to a router through ROUTERID.
const DbColumn kRouterCols[] = {CC_KEY(Ro, Id, true),
                                CC_TEXT(Ro, Name, "NAME"),
                                CC_ENUM(Ro, RouterType, "ROUTERTYPE"),
                                CC_DEST(Ro, DefaultDest, "DEFAULTDEST"),
                                CC_REF(Ro, RouterGroupId, "ROUTERGROUPID"),
                                CC_BOOL(Ro, ShowComments, "SHOWCOMMENTS")};
using Rn = CCT_S_ROUTER_NUMBER;
// DIGITSAFTER is -1 when unset, which leaves 0 free to be stated explicitly. The two REMOVEFROM
// columns start at 0, so a plain rule removes nothing. The order of the first five columns is used
// by the index that follows.
const DbColumn kRouterNumberCols[] = {
    CC_KEY(Rn, Id, true),
    CC_TIMECOND(Rn),
    CC_REF(Rn, RouterId, "ROUTERID"),
    CC_ENUM(Rn, Priority, "PRIORITY"),
    CC_TEXT(Rn, PrefixNum, "PREFIXNUM"),
    CC_INT(Rn, DigitsAfter, "DIGITSAFTER"),
    CC_ENUM(Rn, RemoveFromBegin, "REMOVEFROMBEGIN"),
    CC_ENUM(Rn, RemoveFromEnd, "REMOVEFROMEND"),
    CC_TEXT(Rn, pAddBegin, "PADDBEGIN"),
    CC_TEXT(Rn, pAddEnd, "PADDEND"),
    CC_INT(Rn, Scheme, "SCHEME"),
    CC_INT(Rn, SubType, "SUBTYPE"),
    CC_DEST(Rn, Dest, "DEST"),
    CC_INT(Rn, Tone, "TONE"),
    CC_TEXT(Rn, pUserComment, "PUSERCOMMENT"),
};
// Counting from the key at 0, entry 2 is ROUTERID and entry 4 is PREFIXNUM; TIMECOND and PRIORITY
// lie between them. Moving one of these columns changes what is indexed.
const DbColumn* const kRouterNumberIndex[] = {&kRouterNumberCols[2], &kRouterNumberCols[4]};
// With the router first and the prefix second, the index narrows a search to one router before it
// compares prefixes. A search by prefix alone would profit little from it.
const DbIndex kRouterNumberIndexes[] = {
    {nullptr, "CCT_ROUTERS_NUMBER_PREFIX", 2, kRouterNumberIndex, nullptr, 0}};
using Ri = CCT_S_ROUTER_INT;
// Rules that compare a number with INTPAR. An unset parameter is -1, a value the lookup can ask
// for like any other number, since the column isn't a reference.
const DbColumn kRouterIntCols[] = {CC_KEY(Ri, Id, true),
                                   CC_TIMECOND(Ri),
                                   CC_REF(Ri, RouterId, "ROUTERID"),
                                   CC_INT(Ri, IntPar, "INTPAR"),
                                   CC_DEST(Ri, Dest, "DEST"),
                                   CC_INT(Ri, Tone, "TONE"),
                                   CC_TEXT(Ri, pUserComment, "PUSERCOMMENT")};
using Rs = CCT_S_ROUTER_STRING;
// Unlike the number and integer rules, these have no TONE column. They do have a PRIORITY, which
// CCI_ROUTERS_STRING_PRIORITY takes as its second parameter.
const DbColumn kRouterStringCols[] = {CC_KEY(Rs, Id, true),
                                      CC_TIMECOND(Rs),
                                      CC_REF(Rs, RouterId, "ROUTERID"),
                                      CC_ENUM(Rs, Priority, "PRIORITY"),
                                      CC_TEXT(Rs, pPrefixText, "PPREFIXTEXT"),
                                      CC_TEXT(Rs, pReplaceWith, "PREPLACEWITH"),
                                      CC_DEST(Rs, Dest, "DEST"),
                                      CC_TEXT(Rs, pUserComment, "PUSERCOMMENT")};

using It = CCT_S_IDENTIFY_TAB;
// DEFAULTADDR, REPLACELAST and PADDBEGIN exist here for the table as a whole and again in each
// record under similar names. A change to how an address is built probably concerns both arrays.
const DbColumn kIdentifyTabCols[] = {CC_KEY(It, Id, true),
                                     CC_TEXT(It, Name, "NAME"),
                                     CC_ADDRESS(It, DefaultAddr, "DEFAULTADDR"),
                                     CC_ENUM(It, ReplaceLast, "REPLACELAST"),
                                     CC_TEXT(It, pAddBegin, "PADDBEGIN"),
                                     CC_BOOL(It, ConsiderFwUser, "CONSIDERFWUSER")};
using Ir = CCT_S_IDENTIFY_TAB_RECORD;
// SCHEME, SUBTYPE and PCPNPREFIX stand beside the full ADDRESS block, which brings its own
// ADDRESS_ATTR_SCHEME, so the two schemes are different columns. Scheme and subtype are -1 when
// unset.
const DbColumn kIdentifyRecordCols[] = {CC_KEY(Ir, Id, true),
                                        CC_TIMECOND(Ir),
                                        CC_REF(Ir, IdentifyTabId, "IDENTIFYTABID"),
                                        CC_ENUM(Ir, Priority, "PRIORITY"),
                                        CC_DEST(Ir, Dest, "DEST"),
                                        CC_INT(Ir, Scheme, "SCHEME"),
                                        CC_INT(Ir, SubType, "SUBTYPE"),
                                        CC_TEXT(Ir, pCPNPrefix, "PCPNPREFIX"),
                                        CC_ADDRESS(Ir, Address, "ADDRESS"),
                                        CC_ENUM(Ir, ReplaceLast, "REPLACELAST"),
                                        CC_TEXT(Ir, pAddBegin, "PADDBEGIN"),
                                        CC_BOOL(Ir, DisableRedirecting, "DISABLEREDIRECTING"),
                                        CC_BOOL(Ir, DisableFacility, "DISABLEFACILITY")};

using Pt2 = CCT_S_USER_PROFILE_TIME;
// Ties a profile of a user to a time condition. CCT_USERS also has an ACTIVEPROFILEID of its own,
// so the two columns of that name must not be confused.
const DbColumn kProfileTimeCols[] = {CC_KEY(Pt2, Id, true), CC_TIMECOND(Pt2), CC_REF(Pt2, UserId, "USERID"),
                                     CC_REF(Pt2, ActiveProfileId, "ACTIVEPROFILEID")};

// The callback arrays from here on are passed to the table definitions together with a count that
// is written as a literal 1. Adding a second callback to an array has no effect until that count
// is raised too.
const DbGenCallback kStationsAfter[] = {CcdStationsTrig};
// Shared by station types, station profiles and port types. Stations, users, user profiles, groups
// and ports refer to properties as well, but have callbacks of their own.
const DbGenCallback kPropertiesIdAfter[] = {CcdPropertiesIdTrig};
// Separate from the shared properties callback, so work needed on a change of a user's
// PROPERTIESID has to be reached through CcdUsersTrig.
const DbGenCallback kUsersAfter[] = {CcdUsersTrig};
const DbGenCallback kUserProfilesAfter[] = {CcdUserProfilesTrig};
// Groups refer to other groups and to properties, and a change to either column arrives at this
// one callback.
const DbGenCallback kGroupsAfter[] = {CcdGroupsTrig};
const DbGenCallback kBundlesAfter[] = {CcdBundlesTrig};
// Runs for the property rows themselves, whereas the callback in kPropertiesIdAfter is attached to
// tables that merely refer to them.
const DbGenCallback kPropertiesAfter[] = {CcdPropertiesTrig};
// Port types use the shared callback of kPropertiesIdAfter, while ports have this one, although
// both tables have the same parameter block.
const DbGenCallback kPortsAfter[] = {CcdPortsTrig};
const DbGenCallback kGlobalAfter[] = {CcdGlobalTrig};
using Ag = CCT_S_ACD_GROUP;
// Three separate limits, NOANSWERTIMEOUT, MAXTIMEOUT and TRYTIMEOUT, are -1 when unset, so 0
// remains a value of its own. VIPS is a reference and is NULL when unset; the rows of CCT_ACD_VIPS
// point the other way, to the group.
const DbColumn kAcdGroupCols[] = {
    CC_KEY(Ag, Id, true),
    CC_TEXT(Ag, Name, "NAME"),
    CC_TEXT(Ag, Number, "NUMBER"),
    CC_ENUM(Ag, AllocStrategy, "ALLOCSTRATEGY"),
    CC_BOOL(Ag, Flags.NEXT_CALL_REJECT, "FLAGS_NEXT_CALL_REJECT"),
    CC_BOOL(Ag, Flags.NEXT_NO_ANSWER, "FLAGS_NEXT_NO_ANSWER"),
    CC_BOOL(Ag, Flags.ASSIST_VISIBLE, "FLAGS_ASSIST_VISIBLE"),
    CC_BOOL(Ag, Flags.AOC_ORDER_NUM, "FLAGS_AOC_ORDER_NUM"),
    CC_BOOL(Ag, Flags.WAIT_OPERATOR, "FLAGS_WAIT_OPERATOR"),
    CC_BOOL(Ag, Flags.USE_CLIP, "FLAGS_USE_CLIP"),
    CC_BOOL(Ag, Flags.IS_FORCE_CLIP, "FLAGS_IS_FORCE_CLIP"),
    CC_BOOL(Ag, Flags.FORCE_FACILITY, "FLAGS_FORCE_FACILITY"),
    CC_BOOL(Ag, Flags.FORCE_REDIRECTING, "FLAGS_FORCE_REDIRECTING"),
    CC_INT(Ag, NoAnswerTimeOut, "NOANSWERTIMEOUT"),
    CC_INT(Ag, MaxTimeOut, "MAXTIMEOUT"),
    CC_INT(Ag, TryTimeOut, "TRYTIMEOUT"),
    CC_REF(Ag, GroupId, "GROUPID"),
    CC_DEST(Ag, DefaultDest, "DEFAULTDEST"),
    CC_INT(Ag, AocOrderNum, "AOCORDERNUM"),
    CC_REF(Ag, Vips, "VIPS"),
    CC_ADDRESS(Ag, ForceClip, "FORCECLIP"),
    CC_ADDRESS(Ag, ForceFacility, "FORCEFACILITY"),
    CC_ADDRESS(Ag, ForceRedirecting, "FORCEREDIRECTING"),
};
using Av = CCT_S_ACD_VIP;
// PRIORITY starts at 0 and TIME at -1. Two cursors read this table by group and priority and
// differ just in the sort value of the priority parameter.
const DbColumn kAcdVipCols[] = {CC_KEY(Av, Id, true), CC_REF(Av, AcdGroupId, "ACDGROUPID"),
                                CC_ENUM(Av, Priority, "PRIORITY"), CC_REF(Av, PhoneBook, "PHONEBOOK"),
                                CC_INT(Av, Time, "TIME")};
using Agr = CCT_S_ACD_GROUP_RECORD;
// Connects a user to an ACD group. The two flags are ordinary columns of the row, so switching one
// of them is an update of the record and passes through the table's callback.
const DbColumn kAcdRecordCols[] = {CC_KEY(Agr, Id, true), CC_REF(Agr, AcdGroupId, "ACDGROUPID"),
                                   CC_INT(Agr, Priority, "PRIORITY"), CC_REF(Agr, UserId, "USERID"),
                                   CC_BOOL(Agr, Flags.DEFAULT, "FLAGS_DEFAULT"),
                                   CC_BOOL(Agr, Flags.ACTIVE, "FLAGS_ACTIVE")};
// Attached to the membership records; CCT_ACD_GROUPS itself is defined without a callback.
const DbGenCallback kAcdRecordsAfter[] = {CcdAcdGroupsRecordsTrig};
using Cn = CCT_S_CONNECTOR;
// FLAGS is one whole integer here, not one column per flag as in most other tables. The cache
// limits and the timeout are -1 when unset.
const DbColumn kConnectorCols[] = {CC_KEY(Cn, Id, true),
                                   CC_ENUM(Cn, Type, "TYPE"),
                                   CC_TEXT(Cn, Name, "NAME"),
                                   CC_ENUM(Cn, Flags, "FLAGS"),
                                   CC_ENUM(Cn, CacheBy, "CACHEBY"),
                                   CC_INT(Cn, CacheCount, "CACHECOUNT"),
                                   CC_INT(Cn, CacheValidTime, "CACHEVALIDTIME"),
                                   CC_INT(Cn, AnswerTimeout, "ANSWERTIMEOUT")};
using Cb = CCT_S_CONNECTOR_BOUND;
// NODEID is an ordinary number in this table. It doesn't have the node kind that the column of the
// same name has in CCT_PORT_INFOS, and the table is defined with an empty node slot. The key is
// supplied by the writer.
const DbColumn kConnectorBoundCols[] = {CC_KEY(Cb, Id, false), CC_INT(Cb, NodeId, "NODEID"),
                                        CC_INT(Cb, CacheCount, "CACHECOUNT")};
using Oa = CCT_S_OBJECT_ALERT;
// Found by destination alone through CCI_OBJECT_ALERTS_DEST, so the pair of DEST columns does the
// work of a parent reference.
const DbColumn kObjectAlertCols[] = {CC_KEY(Oa, Id, true), CC_DEST(Oa, Dest, "DEST"),
                                     CC_ENUM(Oa, Type, "TYPE"), CC_INT(Oa, Tone, "TONE")};
using Cx = CCT_S_COMPLEX_ROUTER;
// The CMPFLAGS_ columns concern what is compared and the CHANGEFLAGS_ columns what is changed,
// while the values for both are in the record table. These switches are booleans here, but the
// flags of the record table are integers. PHONEBOOKGROUP is a plain number with -1 as unset,
// unlike the reference PARS_PHONEBOOKGROUP of the port tables.
const DbColumn kComplexRouterCols[] = {
    CC_KEY(Cx, Id, true),
    CC_DEST(Cx, DefaultDest, "DEFAULTDEST"),
    CC_BOOL(Cx, Flags.CMP_ONLY_MASKED, "FLAGS_CMP_ONLY_MASKED"),
    CC_BOOL(Cx, Flags.CMP_SUMMARY, "FLAGS_CMP_SUMMARY"),
    CC_BOOL(Cx, Flags.CHANGE_ONLY_MASKED, "FLAGS_CHANGE_ONLY_MASKED"),
    CC_BOOL(Cx, Flags.CHANGE_SUMMARY, "FLAGS_CHANGE_SUMMARY"),
    CC_BOOL(Cx, Flags.INSERT_STATION_NAME, "FLAGS_INSERT_STATION_NAME"),
    CC_BOOL(Cx, Flags.SHOW_COMMENTS, "FLAGS_SHOW_COMMENTS"),
    CC_BOOL(Cx, CmpFlags.CALLED_SCHEME, "CMPFLAGS_CALLED_SCHEME"),
    CC_BOOL(Cx, CmpFlags.CALLED_PREFIX, "CMPFLAGS_CALLED_PREFIX"),
    CC_BOOL(Cx, CmpFlags.CALLING_SCHEME, "CMPFLAGS_CALLING_SCHEME"),
    CC_BOOL(Cx, CmpFlags.CALLING_PREFIX, "CMPFLAGS_CALLING_PREFIX"),
    CC_BOOL(Cx, CmpFlags.PORT_TYPE, "CMPFLAGS_PORT_TYPE"),
    CC_BOOL(Cx, CmpFlags.PORT, "CMPFLAGS_PORT"),
    CC_BOOL(Cx, CmpFlags.GROUP, "CMPFLAGS_GROUP"),
    CC_BOOL(Cx, CmpFlags.USER, "CMPFLAGS_USER"),
    CC_BOOL(Cx, CmpFlags.STATION_TYPE, "CMPFLAGS_STATION_TYPE"),
    CC_BOOL(Cx, CmpFlags.STATION, "CMPFLAGS_STATION"),
    CC_BOOL(Cx, CmpFlags.CALL_TYPE, "CMPFLAGS_CALL_TYPE"),
    CC_BOOL(Cx, CmpFlags.TEXT, "CMPFLAGS_TEXT"),
    CC_BOOL(Cx, CmpFlags.FACILITY_SCHEME, "CMPFLAGS_FACILITY_SCHEME"),
    CC_BOOL(Cx, CmpFlags.FACILITY_PREFIX, "CMPFLAGS_FACILITY_PREFIX"),
    CC_BOOL(Cx, CmpFlags.REDIRECT_SCHEME, "CMPFLAGS_REDIRECT_SCHEME"),
    CC_BOOL(Cx, CmpFlags.REDIRECT_PREFIX, "CMPFLAGS_REDIRECT_PREFIX"),
    CC_BOOL(Cx, ChangeFlags.CALLED_FORMAT, "CHANGEFLAGS_CALLED_FORMAT"),
    CC_BOOL(Cx, ChangeFlags.CALLED_SCHEME, "CHANGEFLAGS_CALLED_SCHEME"),
    CC_BOOL(Cx, ChangeFlags.FACILITY_FORMAT, "CHANGEFLAGS_FACILITY_FORMAT"),
    CC_BOOL(Cx, ChangeFlags.CALLING_FORMAT, "CHANGEFLAGS_CALLING_FORMAT"),
    CC_BOOL(Cx, ChangeFlags.CALLING_SCHEME, "CHANGEFLAGS_CALLING_SCHEME"),
    CC_BOOL(Cx, ChangeFlags.CALLING_ATTRS, "CHANGEFLAGS_CALLING_ATTRS"),
    CC_BOOL(Cx, ChangeFlags.TEXT, "CHANGEFLAGS_TEXT"),
    CC_BOOL(Cx, ChangeFlags.CALL_TYPE, "CHANGEFLAGS_CALL_TYPE"),
    CC_BOOL(Cx, ChangeFlags.FACILITY, "CHANGEFLAGS_FACILITY"),
    CC_BOOL(Cx, ChangeFlags.REDIRECTING, "CHANGEFLAGS_REDIRECTING"),
    CC_BOOL(Cx, ChangeFlags.NEXT_NUMBERS, "CHANGEFLAGS_NEXT_NUMBERS"),
    CC_BOOL(Cx, ChangeFlags.CALLED_TONE, "CHANGEFLAGS_CALLED_TONE"),
    CC_BOOL(Cx, ChangeFlags.PROGRESS_END, "CHANGEFLAGS_PROGRESS_END"),
    CC_BOOL(Cx, ChangeFlags.FACILITY_SCHEME, "CHANGEFLAGS_FACILITY_SCHEME"),
    CC_BOOL(Cx, ChangeFlags.REDIRECT_FORMAT, "CHANGEFLAGS_REDIRECT_FORMAT"),
    CC_BOOL(Cx, ChangeFlags.REDIRECT_SCHEME, "CHANGEFLAGS_REDIRECT_SCHEME"),
    CC_BOOL(Cx, ChangeFlags.QUEUE_FIRST, "CHANGEFLAGS_QUEUE_FIRST"),
    CC_BOOL(Cx, ChangeFlags.NAME, "CHANGEFLAGS_NAME"),
    CC_BOOL(Cx, ChangeFlags.MARK_MONITOR, "CHANGEFLAGS_MARK_MONITOR"),
    CC_ENUM(Cx, PhoneBookType, "PHONEBOOKTYPE"),
    CC_INT(Cx, PhoneBookGroup, "PHONEBOOKGROUP"),
};
using Cxr = CCT_S_COMPLEX_ROUTER_RECORD;
// The CMP columns for ports, groups, users and stations are numbers and not references, so a field
// without a value is -1 rather than NULL. Schemes, subtypes and call types follow the same rule,
// on the compare side as well as on the change side. The flags are integers that start at 0.
const DbColumn kComplexRouterRecordCols[] = {
    CC_KEY(Cxr, Id, true),
    CC_TIMECOND(Cxr),
    CC_REF(Cxr, ComplexRouterId, "COMPLEXROUTERID"),
    CC_INT(Cxr, CmpPort, "CMPPORT"),
    CC_INT(Cxr, CmpGroup, "CMPGROUP"),
    CC_INT(Cxr, CmpStation, "CMPSTATION"),
    CC_INT(Cxr, CmpPortType, "CMPPORTTYPE"),
    CC_INT(Cxr, CmpStationType, "CMPSTATIONTYPE"),
    CC_INT(Cxr, CmpUser, "CMPUSER"),
    CC_TEXT(Cxr, pCmpCalledPrefix, "PCMPCALLEDPREFIX"),
    CC_TEXT(Cxr, pCmpCallingPrefix, "PCMPCALLINGPREFIX"),
    CC_TEXT(Cxr, pCmpText, "PCMPTEXT"),
    CC_TEXT(Cxr, pCmpFacilityPrefix, "PCMPFACILITYPREFIX"),
    CC_TEXT(Cxr, pCmpRedirectPrefix, "PCMPREDIRECTPREFIX"),
    CC_INT(Cxr, CmpCallType, "CMPCALLTYPE"),
    CC_INT(Cxr, CmpCalledScheme, "CMPCALLEDSCHEME"),
    CC_INT(Cxr, CmpCalledSubType, "CMPCALLEDSUBTYPE"),
    CC_INT(Cxr, CmpCallingScheme, "CMPCALLINGSCHEME"),
    CC_INT(Cxr, CmpCallingSubType, "CMPCALLINGSUBTYPE"),
    CC_INT(Cxr, CmpFacilityScheme, "CMPFACILITYSCHEME"),
    CC_INT(Cxr, CmpFacilitySubType, "CMPFACILITYSUBTYPE"),
    CC_INT(Cxr, CmpRedirectScheme, "CMPREDIRECTSCHEME"),
    CC_INT(Cxr, CmpRedirectSubType, "CMPREDIRECTSUBTYPE"),
    CC_ENUM(Cxr, Flags.NEXT_NUMBERS, "FLAGS_NEXT_NUMBERS"),
    CC_ENUM(Cxr, Flags.FACILITY, "FLAGS_FACILITY"),
    CC_ENUM(Cxr, Flags.REDIRECTING, "FLAGS_REDIRECTING"),
    CC_ENUM(Cxr, Flags.PROGRESS_ENDB, "FLAGS_PROGRESS_ENDB"),
    CC_ENUM(Cxr, Flags.PROGRESS_ENDW, "FLAGS_PROGRESS_ENDW"),
    CC_ENUM(Cxr, Flags.QUEUE_FIRST, "FLAGS_QUEUE_FIRST"),
    CC_ENUM(Cxr, Flags.MARK_MONITOR, "FLAGS_MARK_MONITOR"),
    CC_INT(Cxr, ChangeCallType, "CHANGECALLTYPE"),
    CC_INT(Cxr, ChangeCalledScheme, "CHANGECALLEDSCHEME"),
    CC_INT(Cxr, ChangeCalledSubType, "CHANGECALLEDSUBTYPE"),
    CC_INT(Cxr, ChangeCallingScheme, "CHANGECALLINGSCHEME"),
    CC_INT(Cxr, ChangeCallingSubType, "CHANGECALLINGSUBTYPE"),
    CC_INT(Cxr, ChangeCallingNumPlan, "CHANGECALLINGNUMPLAN"),
    CC_INT(Cxr, ChangeCallingScreening, "CHANGECALLINGSCREENING"),
    CC_INT(Cxr, ChangeCallingPresentation, "CHANGECALLINGPRESENTATION"),
    CC_INT(Cxr, ChangeFacilityScheme, "CHANGEFACILITYSCHEME"),
    CC_INT(Cxr, ChangeFacilitySubType, "CHANGEFACILITYSUBTYPE"),
    CC_INT(Cxr, ChangeRedirectScheme, "CHANGEREDIRECTSCHEME"),
    CC_INT(Cxr, ChangeRedirectSubType, "CHANGEREDIRECTSUBTYPE"),
    CC_TEXT(Cxr, pChangeCalledInfo, "PCHANGECALLEDINFO"),
    CC_TEXT(Cxr, pChangeCallingInfo, "PCHANGECALLINGINFO"),
    CC_TEXT(Cxr, pChangeText, "PCHANGETEXT"),
    CC_TEXT(Cxr, pChangeFacilityInfo, "PCHANGEFACILITYINFO"),
    CC_TEXT(Cxr, pChangeRedirectInfo, "PCHANGEREDIRECTINFO"),
    CC_TEXT(Cxr, pChangeName, "PCHANGENAME"),
    CC_INT(Cxr, ChangeCalledTone, "CHANGECALLEDTONE"),
    CC_DEST(Cxr, Dest, "DEST"),
};
using Er = CCT_S_EXT_ROUTER;
// CONNECTORID is a plain number, so a router without a connector has -1 there and not NULL.
const DbColumn kExtRouterCols[] = {CC_KEY(Er, Id, true), CC_INT(Er, ConnectorId, "CONNECTORID"),
                                   CC_DEST(Er, DefaultDest, "DEFAULTDEST")};
using Err = CCT_S_EXT_ROUTER_RECORD;
// PRIORITY is the second lookup parameter after the router. It starts at 0 here, whereas in the
// bundle and dial tone tables an unset priority is -1.
const DbColumn kExtRouterRecordCols[] = {CC_KEY(Err, Id, true),
                                         CC_TIMECOND(Err),
                                         CC_REF(Err, ExtRouterId, "EXTROUTERID"),
                                         CC_ENUM(Err, Priority, "PRIORITY"),
                                         CC_TEXT(Err, pPar, "PPAR"),
                                         CC_DEST(Err, Dest, "DEST")};
using Sr = CCT_S_SWITCH_ROUTER;
// PACTPAR stores the router's current parameter, and the records have a PPAR text that
// CCI_SWITCH_ROUTERS_RECORDS_PAR looks up together with the router.
const DbColumn kSwitchRouterCols[] = {CC_KEY(Sr, Id, true), CC_TEXT(Sr, pActPar, "PACTPAR"),
                                      CC_DEST(Sr, DefaultDest, "DEFAULTDEST")};
using Srr = CCT_S_SWITCH_ROUTER_RECORD;
// The parent column is called ROUTERID here, as in the plain router rules, although the table
// belongs to CCT_SWITCH_ROUTERS. Its lookup uses that name too.
const DbColumn kSwitchRouterRecordCols[] = {CC_KEY(Srr, Id, true), CC_TIMECOND(Srr),
                                            CC_REF(Srr, RouterId, "ROUTERID"), CC_TEXT(Srr, pPar, "PPAR"),
                                            CC_DEST(Srr, Dest, "DEST")};
using Acr = CCT_S_AC_ROUTER;
// The flag is a direct member named Flags_PORT and not a field of a Flags structure. The column
// still follows the usual FLAGS_ naming.
const DbColumn kAcRouterCols[] = {CC_KEY(Acr, Id, true),
                                  CC_TEXT(Acr, Name, "NAME"),
                                  CC_ENUM(Acr, Strategy, "STRATEGY"),
                                  CC_BOOL(Acr, Flags_PORT, "FLAGS_PORT"),
                                  CC_DEST(Acr, AddressDest, "ADDRESSDEST"),
                                  CC_DEST(Acr, DefaultDest, "DEFAULTDEST")};
// Five booleans that the parameter table and the router records share. The prefix is passed
// separately because it differs: FLAGSAUTO_CALL_RESTART in the one and FLAGS_CALL_RESTART in the
// other.
#define CC_AC_FLAGS(R, m, N)                                                                    \
  CC_BOOL(R, m.CALL_RESTART, N "_CALL_RESTART"), CC_BOOL(R, m.CALL_DELETE, N "_CALL_DELETE"),   \
      CC_BOOL(R, m.USED_ACTIVE, N "_USED_ACTIVE"), CC_BOOL(R, m.MSG_RESTART, N "_MSG_RESTART"), \
      CC_BOOL(R, m.MSG_DELETE, N "_MSG_DELETE")
using Acp = CCT_S_AC_PARAM;
// TIMEOUT is 0 when unset, the same default as in the router records, where the query for old
// entries leaves out rows whose timeout is 0.
const DbColumn kAcParamCols[] = {CC_KEY(Acp, Id, true),
                                 CC_TEXT(Acp, Name, "NAME"),
                                 CC_TEXT(Acp, Number, "NUMBER"),
                                 CC_AC_FLAGS(Acp, FlagsAuto, "FLAGSAUTO"),
                                 CC_ENUM(Acp, TimeOut, "TIMEOUT"),
                                 CC_ENUM(Acp, StoreType, "STORETYPE")};
// VALIDTILL is an 8-byte column, so its default needs an 8-byte constant. Pointing it at kZero
// would make a reader of the default go past the end of a 4-byte object.
const int64_t kZero64 = 0;
using Acrr = CCT_S_AC_ROUTER_RECORD;
// A row is outdated when VALIDTILL lies below the given time and TIMEOUT isn't 0, as
// CCI_AC_ROUTER_RECORDS_OLD states it. VALIDTILL starts at 0, so a row written with a timeout but
// without an end time counts as old for a positive time value. PORT and USERID are plain numbers,
// not references.
const DbColumn kAcRecordCols[] = {
    CC_KEY(Acrr, Id, true),
    CC_REF(Acrr, ACRouterId, "ACROUTERID"),
    Col(DB_COL_BIGINT, "VALIDTILL", offsetof(Acrr, ValidTill), 8, DB_KIND_DEFAULT, &kZero64),
    CC_BOOL(Acrr, IsMsg, "ISMSG"),
    CC_ENUM(Acrr, Scheme, "SCHEME"),
    CC_TEXT(Acrr, pInfo, "PINFO"),
    CC_ENUM(Acrr, TimeOut, "TIMEOUT"),
    CC_ENUM(Acrr, IndexUse, "INDEXUSE"),
    CC_AC_FLAGS(Acrr, Flags, "FLAGS"),
    CC_INT(Acrr, Port, "PORT"),
    CC_INT(Acrr, UserId, "USERID"),
    CC_ADDRESS(Acrr, Cpn, "CPN")};
// Entries 1, 3, 4 and 5 are ACROUTERID, ISMSG, SCHEME and PINFO. Entry 2 is VALIDTILL, which is
// skipped since it isn't part of the lookup. The four match the parameters of kAcKey in the same
// order.
const DbColumn* const kAcRecordKeyCols[] = {&kAcRecordCols[1], &kAcRecordCols[3], &kAcRecordCols[4],
                                            &kAcRecordCols[5]};
// Supports the lookup by router, message flag, scheme and text. The query for outdated rows
// compares VALIDTILL and TIMEOUT, which this index doesn't contain.
const DbIndex kAcRecordIndexes[] = {{nullptr, "CCT_AC_ROUTER_RECORDS_KEY", 4, kAcRecordKeyCols, nullptr, 0}};

// Meant for the slot after the after-callbacks; the definition of CCT_TERM_TYPES has to fill both
// slots for it to land there.
const DbGenCallback kTermTypesBefore[] = {CcdTermTypesBeforeTrig};
// Belongs to the records of the ring tables; CCT_RING_TABS itself is defined without a callback.
const DbGenCallback kRingTabRecordsAfter[] = {CcdRingTabsRecordsTrig};

}  // namespace

// The form for tables with a time condition. It differs from CC_TABLE in pointing the
// time-condition slot at entry 1, so the column array must have CC_TIMECOND directly after the
// key. Only the index count and array can be passed: a table that needs both a time condition and
// a callback can't be defined with it as it is.
#define CC_TABLE_TC(NAME, R, COLS, IDXCOUNT, IDX)           \
  const DbTable NAME = {#NAME,     DB_TABLE_F_SUBSCRIBABLE, \
                        0,         0,                       \
                        sizeof(R), &COLS[0],                \
                        &COLS[1],  nullptr,                 \
                        nullptr,   0,                       \
                        nullptr,   Count(COLS),             \
                        COLS,      0,                       \
                        nullptr,   IDXCOUNT,                \
                        IDX,       0,                       \
                        nullptr,   {}}

// Read the tail in pairs: the first is empty, the second says no indexes, the third is empty, then
// come the braces, and 1 with kGlobalAfter attaches one after-callback. The definitions that
// follow use the same layout.
CC_TABLE(CCT_GLOBAL, Gl, kGlobalCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kGlobalAfter);
CC_TABLE(CCT_PROPERTIES, Pr, kPropCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kPropertiesAfter);
CC_TABLE(CCT_PREFIXES, Px, kPrefixCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_GROUPS, Gr, kGroupCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kGroupsAfter);
CC_TABLE(CCT_USERS, Us, kUserCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kUsersAfter);
CC_TABLE(CCT_USER_PROFILES, Up, kUserProfileCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1,
         kUserProfilesAfter);
// Shares its callback with station profiles and port types, so that callback has to cope with rows
// of three different record types.
CC_TABLE(CCT_STATION_TYPES, St, kStationTypeCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1,
         kPropertiesIdAfter);
CC_TABLE(CCT_STATIONS, Sn, kStationCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kStationsAfter);
CC_TABLE(CCT_STATION_PROFILES, Sp, kStationProfileCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1,
         kPropertiesIdAfter);
CC_TABLE(CCT_PORT_TYPES, Pt, kPortTypeCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kPropertiesIdAfter);
CC_TABLE(CCT_PORTS, Po, kPortCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kPortsAfter);
// The second pair carries the index, and its count is taken from the array. The tail ends at the
// braces, so the callback fields keep their defaults.
CC_TABLE(CCT_TERM_ASSIGN, Ta, kTermAssignCols, 0, nullptr, Count(kTermAssignIndexes), kTermAssignIndexes, 0,
         nullptr, {});
// The 0 and nullptr after the braces are needed although there is no after-callback: they fill
// that slot so that kTermTypesBefore reaches the next one. Without them the function would be
// registered to run after the change.
CC_TABLE(CCT_TERM_TYPES, Tt, kTermTypeCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 0, nullptr, 1,
         kTermTypesBefore);
CC_TABLE(CCT_CAUSE_OBJECTS, Co, kCauseObjectCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_CAUSE_OBJECTS_RECORDS, Cr, kCauseRecordCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_DIAL_TONES, Dt, kDialToneCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_ALERT_TONES, At, kAlertToneCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_CONGESTION_TONES, Ct, kCongestionToneCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_RING_PATTERNS, Rp, kRingPatternCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_PROPERTIES_RINGS, Rr, kRingCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// This and the next two tables share the record type and the columns and differ in name. Since the
// structure is the same, a row read through the wrong table looks valid, so the choice of cursor
// is what tells the three apart.
CC_TABLE(CCT_PROPERTIES_CFU, Fw, kFwCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_PROPERTIES_CFNA, Fw, kFwCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_PROPERTIES_CFEC, Fw, kFwCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_ACD_GROUPS, Ag, kAcdGroupCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_ACD_VIPS, Av, kAcdVipCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// The callback hangs on the membership records, so changes to a member are what trigger it.
CC_TABLE(CCT_ACD_GROUPS_RECORDS, Agr, kAcdRecordCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kAcdRecordsAfter);
CC_TABLE(CCT_CONNECTORS, Cn, kConnectorCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_CONNECTORS_BOUND, Cb, kConnectorBoundCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_OBJECT_ALERTS, Oa, kObjectAlertCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_COMPLEX_ROUTERS, Cx, kComplexRouterCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// Takes the short form because entry 1 of the columns is TIMECOND. The parent table just above has
// no time condition and uses CC_TABLE.
CC_TABLE_TC(CCT_COMPLEX_ROUTERS_RECORDS, Cxr, kComplexRouterRecordCols, 0, nullptr);
CC_TABLE(CCT_EXT_ROUTERS, Er, kExtRouterCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE_TC(CCT_EXT_ROUTERS_RECORDS, Err, kExtRouterRecordCols, 0, nullptr);
CC_TABLE(CCT_SWITCH_ROUTERS, Sr, kSwitchRouterCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE_TC(CCT_SWITCH_ROUTERS_RECORDS, Srr, kSwitchRouterRecordCols, 0, nullptr);
CC_TABLE(CCT_AC_ROUTERS, Acr, kAcRouterCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_AC_PARAMS, Acp, kAcParamCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// Carries an index for the key lookup but no callback, so rows can be replaced or cleared without
// a table callback running.
CC_TABLE(CCT_AC_ROUTER_RECORDS, Acrr, kAcRecordCols, 0, nullptr, Count(kAcRecordIndexes), kAcRecordIndexes, 0,
         nullptr, {});
// Its index is on the destination. PortCreate relies on a lock and a second lookup, not on the
// index alone, to end up with one row per destination.
CC_TABLE(CCT_PORT_CREATED, Pc, kPortCreatedCols, 0, nullptr, Count(kPortCreatedIndexes), kPortCreatedIndexes,
         0, nullptr, {});
// Written out by hand because neither macro can fill the node slot, which here points to NODEID,
// directly after the empty time-condition slot. The fields are positional and follow the order
// used in CC_TABLE, so a change to that macro or to DbTable has to be repeated here.
const DbTable CCT_PORT_INFOS = {"CCT_PORT_INFOS",
                                DB_TABLE_F_SUBSCRIBABLE,
                                0,
                                0,
                                sizeof(Pi),
                                &kPortInfoCols[0],
                                nullptr,
                                &kPortInfoCols[1],
                                nullptr,
                                0,
                                nullptr,
                                Count(kPortInfoCols),
                                kPortInfoCols,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                {}};
CC_TABLE(CCT_IDENTIFY_TABS, It, kIdentifyTabCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE_TC(CCT_IDENTIFY_TABS_RECORDS, Ir, kIdentifyRecordCols, 0, nullptr);
CC_TABLE_TC(CCT_USER_PROFILES_TIME, Pt2, kProfileTimeCols, 0, nullptr);
CC_TABLE(CCT_RING_TABS, Rt, kRingTabCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// The callback is on the records, whereas for bundles it is on the bundle row and the records have
// none. A change to a bundle's records therefore doesn't reach a callback through these
// definitions.
CC_TABLE(CCT_RING_TABS_RECORDS, Rtr, kRingTabRecordCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1,
         kRingTabRecordsAfter);
CC_TABLE(CCT_RING_GROUPS, Rg, kRingGroupCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_RING_GROUPS_RECORDS, Rgr, kRingGroupRecordCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_BUNDLES, Bu, kBundleCols, 0, nullptr, 0, nullptr, 0, nullptr, {}, 1, kBundlesAfter);
CC_TABLE(CCT_BUNDLES_RECORDS, Bur, kBundleRecordCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(CCT_SETS, Se, kSetCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE_TC(CCT_SETS_RECORDS, Ser, kSetRecordCols, 0, nullptr);
CC_TABLE(CCT_ROUTERS, Ro, kRouterCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// The one table with a time condition that is also given an index, which is why CC_TABLE_TC has
// index arguments at all.
CC_TABLE_TC(CCT_ROUTERS_NUMBER, Rn, kRouterNumberCols, Count(kRouterNumberIndexes), kRouterNumberIndexes);
CC_TABLE_TC(CCT_ROUTERS_INT, Ri, kRouterIntCols, 0, nullptr);
CC_TABLE_TC(CCT_ROUTERS_STRING, Rs, kRouterStringCols, 0, nullptr);

// ---- queries ----
namespace {

// Describes one query parameter tied to a column by name, by default a 4-byte integer compared as
// a plain value. The sort setting is the last argument, so a parameter that needs it has to spell
// out kind, type and size as well. The name must match a column of the cursor's table; the
// compiler can't check that, because it is a string.
constexpr DbCursorParam P(const char* name, int32_t kind = DB_KIND_VALUE, int32_t type = DB_COL_INTEGER,
                          uint32_t size = 4, uint32_t sort = 0) {
  return {name, kind, type, size, sort, 0};
}
// Has no column name, so it supplies a typed value without tying it to a column. Such a value is
// used by its number in a condition text, as in "ID>$2", or in a command written elsewhere.
constexpr DbCursorParam kIntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};

// Taking the user along with the profile's own ID means that a profile Id belonging to another
// user finds no row when both are given.
const DbCursorParam kUserProfileParent[] = {P("USERID", DB_KIND_REFERENCE), P("ID")};
const DbCursorParam kStationProfileParent[] = {P("STATIONID", DB_KIND_REFERENCE), P("ID")};
// Names the same pair as the index on the table, in the same order.
const DbCursorParam kTermKey[] = {P("PORT"), P("TERMID")};
// The priority parameter carries sort value 1 and the cursor orders by "ID", so both have a part
// in the order of the result.
const DbCursorParam kDialPri[] = {P("PROPERTIESID", DB_KIND_REFERENCE),
                                  P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
// One parameter list for the cursors that fetch the tones, rings and forwardings of a property
// row. It works for all of them because each of those tables calls its parent column PROPERTIESID.
const DbCursorParam kByProps[] = {P("PROPERTIESID", DB_KIND_REFERENCE)};
// The contact's prefix isn't among the parameters, so rows that differ just in CONTACT_PREFIX are
// found by the same search.
const DbCursorParam kRingAddress[] = {P("PROPERTIESID", DB_KIND_REFERENCE), P("CONTACT_SCHEME"),
                                      P("CONTACT_PINFO", DB_KIND_VALUE, DB_COL_VARCHAR, 255)};
const DbCursorParam kRingDest[] = {P("PROPERTIESID", DB_KIND_REFERENCE), P("DEST_TYPE"), P("DEST_ID")};
// Shared by the internal and the external station query, whose conditions exclude each other. A
// station of class 2 with an owner port is internal, the same station without a port is external,
// and one of class 0 is internal either way. If one condition is changed, the other has to be
// changed to its opposite, or stations will appear in both queries or in neither.
const DbCursorParam kStationContact[] = {P("CONTACT_SCHEME"),
                                         P("CONTACT_PINFO", DB_KIND_VALUE, DB_COL_VARCHAR, 255, 3)};
const DbCursorParam kStationOwner[] = {P("OWNER_PORTID", DB_KIND_REFERENCE), P("OWNER_TERMINALID"),
                                       P("OWNER_ORDER")};
const DbCursorParam kStationUser[] = {P("USERID", DB_KIND_REFERENCE)};
const DbCursorParam kCauseObject[] = {P("CAUSEOBJECTID", DB_KIND_REFERENCE)};
// Has the same content as kByProps but serves the cursors on stations, users and profiles, which
// have no order set.
const DbCursorParam kPropertiesId[] = {P("PROPERTIESID", DB_KIND_REFERENCE)};
const DbCursorParam kRouterIntPar[] = {P("ROUTERID", DB_KIND_REFERENCE), P("INTPAR")};
const DbCursorParam kRouterStringPri[] = {P("ROUTERID", DB_KIND_REFERENCE),
                                          P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
// Neither parameter names a column, and the cursor has no condition or order. By itself it
// therefore selects by nothing: it supplies the table and the types of an integer and a text for a
// statement that is formed elsewhere.
const DbCursorParam kRouterNumberShape[] = {kIntParam, P(nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 255)};
const DbCursorParam kPortCreatedDestParams[] = {P("DEST_TYPE"), P("DEST_ID")};
const DbCursorParam kIdentifyPri[] = {P("IDENTIFYTABID", DB_KIND_REFERENCE),
                                      P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
const DbCursorParam kAcdVipPri[] = {P("ACDGROUPID", DB_KIND_REFERENCE),
                                    P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
// Identical to the list above except for sort value 2 in place of 1, which is the difference
// between the plain and the DESC cursor.
const DbCursorParam kAcdVipPriDesc[] = {P("ACDGROUPID", DB_KIND_REFERENCE),
                                        P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 2)};
const DbCursorParam kCacheCount[] = {P("CACHECOUNT")};
const DbCursorParam kObjectAlertDest[] = {P("DEST_TYPE"), P("DEST_ID")};
const DbCursorParam kComplexRecordParent[] = {P("COMPLEXROUTERID", DB_KIND_REFERENCE)};
const DbCursorParam kExtRecordPri[] = {P("EXTROUTERID", DB_KIND_REFERENCE),
                                       P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
const DbCursorParam kSwitchRecordPar[] = {P("ROUTERID", DB_KIND_REFERENCE),
                                          P("PPAR", DB_KIND_VALUE, DB_COL_VARCHAR, 255)};
// Nameless and 8 bytes wide, because it is compared with the 64-bit VALIDTILL through "$1" in the
// condition. The default size of P would be half of what is needed.
const DbCursorParam kAcOld[] = {{nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0}};
// The boolean parameter keeps the 4-byte size, in line with the way CC_BOOL describes boolean
// members. Callers have to pass the four values in this order, which is also the order of the
// index.
const DbCursorParam kAcKey[] = {P("ACROUTERID", DB_KIND_REFERENCE), P("ISMSG", DB_KIND_VALUE, DB_COL_BOOLEAN),
                                P("SCHEME"), P("PINFO", DB_KIND_VALUE, DB_COL_VARCHAR, 255)};
const DbCursorParam kRingGroupParent[] = {P("RINGGROUPID", DB_KIND_REFERENCE)};
const DbCursorParam kRingTabParent[] = {P("RINGTABID", DB_KIND_REFERENCE)};
// The first parameter takes the number $1, so the nameless one becomes $2 in the condition
// "ID>$2". With 5 as its value the ring table query continues at ID 6, because the comparison is
// strict. Reordering the list would break the condition text.
const DbCursorParam kRingTabParentCond[] = {P("RINGTABID", DB_KIND_REFERENCE), kIntParam};
const DbCursorParam kBundleRecordPri[] = {P("BUNDLEID", DB_KIND_REFERENCE),
                                          P("PRIORITY", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1)};
const DbCursorParam kSetParent[] = {P("SETID", DB_KIND_REFERENCE)};
// The condition here is ">=$2", so unlike the ring table query the given record is included: with
// 5 as the value, the record with ID 5 is found again if it still fits.
const DbCursorParam kSetParentCond[] = {P("SETID", DB_KIND_REFERENCE), kIntParam};
// Five untyped-by-column integers for commands that bring their own SQL. The port login in
// CcdPorts.cpp borrows this list through CCT_TERM_ASSIGN_UPSERT_PARAMS and passes three values,
// although its statement writes to CCT_PORT_INFOS. Changing the types here would therefore affect
// that login too.
const DbCursorParam kFiveInts[] = {kIntParam, kIntParam, kIntParam, kIntParam, kIntParam};

}  // namespace

// The semicolon is part of the macro, so the uses below have none, in contrast to CC_TABLE. The
// cursor's name is also stored as text, and the parameter count comes from the array. ORDER and
// CONDITION are SQL fragments or nullptr, and the numbers such as $2 in a condition refer to
// positions in PARAMS.
#define CC_CURSOR(NAME, TABLE, ORDER, CONDITION, PARAMS) \
  const DbCursor NAME = {#NAME, &TABLE, ORDER, CONDITION, 0, Count(PARAMS), PARAMS, {}};

// A cursor can serve more than reading: PortCreate uses CCI_PORT_CREATED_DEST to look up a
// destination and then to insert it, with the same two values. Changing a cursor's parameters can
// therefore change what gets written. Order texts and conditions name columns as strings, so
// renaming a column means searching them as well.
CC_CURSOR(CCI_USER_PROFILES_PARENT, CCT_USER_PROFILES, nullptr, nullptr, kUserProfileParent)
CC_CURSOR(CCI_STATION_PROFILES_PARENT, CCT_STATION_PROFILES, nullptr, nullptr, kStationProfileParent)
CC_CURSOR(CCT_TERM_ASSIGN_KEY, CCT_TERM_ASSIGN, nullptr, nullptr, kTermKey)
CC_CURSOR(CCI_DIAL_TONES_PRI, CCT_DIAL_TONES, "ID", nullptr, kDialPri)
CC_CURSOR(CCI_ALERT_TONES_PARENT, CCT_ALERT_TONES, "ID", nullptr, kByProps)
CC_CURSOR(CCI_CONGESTION_TONES_PARENT, CCT_CONGESTION_TONES, "ID", nullptr, kByProps)
CC_CURSOR(CCI_PROPERTIES_RINGS_PARENT, CCT_PROPERTIES_RINGS, "ID", nullptr, kByProps)
CC_CURSOR(CCI_PROPERTIES_RINGS_ADDRESS, CCT_PROPERTIES_RINGS, "ID", "DEST_TYPE=9", kRingAddress)
CC_CURSOR(CCI_PROPERTIES_RINGS_DEST, CCT_PROPERTIES_RINGS, "ID", nullptr, kRingDest)
CC_CURSOR(CCI_STATIONS_INTERNAL, CCT_STATIONS, "ID",
          "OWNER_PORTID is not null or (STATIONCLASS<>2 and STATIONCLASS<>3)", kStationContact)
CC_CURSOR(CCI_STATIONS_EXTERNAL, CCT_STATIONS, "ID",
          "OWNER_PORTID is null and (STATIONCLASS=2 or STATIONCLASS=3)", kStationContact)
CC_CURSOR(CCI_PROPERTIES_CFU_PARENT, CCT_PROPERTIES_CFU, "ID", nullptr, kByProps)
CC_CURSOR(CCI_PROPERTIES_CFNA_PARENT, CCT_PROPERTIES_CFNA, "ID", nullptr, kByProps)
CC_CURSOR(CCI_PROPERTIES_CFEC_PARENT, CCT_PROPERTIES_CFEC, "ID", nullptr, kByProps)
CC_CURSOR(CCI_ROUTERS_INT_INTPAR, CCT_ROUTERS_INT, "ID", nullptr, kRouterIntPar)
CC_CURSOR(CCI_ROUTERS_STRING_PRIORITY, CCT_ROUTERS_STRING, "ID", nullptr, kRouterStringPri)
CC_CURSOR(CCI_ROUTERS_NUMBER_SHAPE, CCT_ROUTERS_NUMBER, nullptr, nullptr, kRouterNumberShape)
CC_CURSOR(CCI_PORT_CREATED_DEST, CCT_PORT_CREATED, "ID", nullptr, kPortCreatedDestParams)
CC_CURSOR(CCI_IDENTIFY_TABS_RECORDS_PRI, CCT_IDENTIFY_TABS_RECORDS, "ID", nullptr, kIdentifyPri)
CC_CURSOR(CCI_STATIONS_USERID, CCT_STATIONS, "ID", nullptr, kStationUser)
CC_CURSOR(CCI_CAUSE_OBJECTS_RECORDS_PARENT, CCT_CAUSE_OBJECTS_RECORDS, "ID", nullptr, kCauseObject)
CC_CURSOR(CCI_STATIONS_OWNER, CCT_STATIONS, "ID", nullptr, kStationOwner)
CC_CURSOR(CCI_STATION_PROFILES_PROPID, CCT_STATION_PROFILES, nullptr, nullptr, kPropertiesId)
CC_CURSOR(CCI_STATIONS_UPDATE, CCT_STATIONS, nullptr, nullptr, kPropertiesId)
CC_CURSOR(CCI_USER_PROFILES_UPDATE_PROP, CCT_USER_PROFILES, nullptr, nullptr, kPropertiesId)
CC_CURSOR(CCI_USERS_UPDATE, CCT_USERS, nullptr, nullptr, kPropertiesId)
CC_CURSOR(CCI_ACD_VIPS_PRIORITY, CCT_ACD_VIPS, "ID", nullptr, kAcdVipPri)
CC_CURSOR(CCI_ACD_VIPS_PRIORITY_DESC, CCT_ACD_VIPS, "ID", nullptr, kAcdVipPriDesc)
CC_CURSOR(CCI_CONNECTORS_BOUND_CACHE_UPDATE, CCT_CONNECTORS_BOUND, nullptr, nullptr, kCacheCount)
CC_CURSOR(CCI_OBJECT_ALERTS_DEST, CCT_OBJECT_ALERTS, "ID", nullptr, kObjectAlertDest)
CC_CURSOR(CCI_COMPLEX_ROUTERS_RECORDS_PRI, CCT_COMPLEX_ROUTERS_RECORDS, "ID", nullptr, kComplexRecordParent)
CC_CURSOR(CCI_EXT_ROUTERS_RECORDS_PRI, CCT_EXT_ROUTERS_RECORDS, "ID", nullptr, kExtRecordPri)
CC_CURSOR(CCI_SWITCH_ROUTERS_RECORDS_PAR, CCT_SWITCH_ROUTERS_RECORDS, "ID", nullptr, kSwitchRecordPar)
CC_CURSOR(CCI_AC_ROUTER_RECORDS_OLD, CCT_AC_ROUTER_RECORDS, nullptr, "VALIDTILL<$1 and TIMEOUT<>0", kAcOld)
CC_CURSOR(CCI_AC_ROUTER_RECORDS_KEY, CCT_AC_ROUTER_RECORDS, "ID", nullptr, kAcKey)
CC_CURSOR(CCI_RING_GROUPS_RECORDS_PARENT, CCT_RING_GROUPS_RECORDS, "ID", nullptr, kRingGroupParent)
CC_CURSOR(CCI_RING_TABS_RECORDS_PARENT, CCT_RING_TABS_RECORDS, "ID", nullptr, kRingTabParent)
CC_CURSOR(CCI_RING_TABS_RECORDS_PARENT_COND, CCT_RING_TABS_RECORDS, "ID", "ID>$2", kRingTabParentCond)
CC_CURSOR(CCI_BUNDLES_RECORDS_PRIORITY, CCT_BUNDLES_RECORDS, "ID", nullptr, kBundleRecordPri)
CC_CURSOR(CCI_SETS_RECORDS_PARENT, CCT_SETS_RECORDS, "ID", nullptr, kSetParent)
// The time condition joins the scheduler table, so the record's Id is named with its table.
CC_CURSOR(CCI_SETS_RECORDS_PARENT_COND, CCT_SETS_RECORDS, "ID", "CCT_SETS_RECORDS.ID>=$2", kSetParentCond)
CC_CURSOR(CCT_TERM_ASSIGN_UPSERT_PARAMS, CCT_TERM_ASSIGN, nullptr, nullptr, kFiveInts)

const DbTable* const* CcdTables() {
  // Defining a table isn't enough for it to be found through this function; it has to be listed
  // here too. The closing nullptr is the end mark, as no count is returned, so new tables go in
  // front of it. The phone-book tables at the end of the file have a list of their own.
  static const DbTable* const tables[] = {&CCT_GLOBAL,
                                          &CCT_PROPERTIES,
                                          &CCT_PREFIXES,
                                          &CCT_GROUPS,
                                          &CCT_USERS,
                                          &CCT_USER_PROFILES,
                                          &CCT_STATION_TYPES,
                                          &CCT_STATIONS,
                                          &CCT_STATION_PROFILES,
                                          &CCT_PORT_TYPES,
                                          &CCT_PORTS,
                                          &CCT_TERM_ASSIGN,
                                          &CCT_TERM_TYPES,
                                          &CCT_CAUSE_OBJECTS,
                                          &CCT_CAUSE_OBJECTS_RECORDS,
                                          &CCT_DIAL_TONES,
                                          &CCT_ALERT_TONES,
                                          &CCT_CONGESTION_TONES,
                                          &CCT_RING_PATTERNS,
                                          &CCT_PROPERTIES_RINGS,
                                          &CCT_PROPERTIES_CFU,
                                          &CCT_PROPERTIES_CFNA,
                                          &CCT_PROPERTIES_CFEC,
                                          &CCT_PORT_CREATED,
                                          &CCT_PORT_INFOS,
                                          &CCT_IDENTIFY_TABS,
                                          &CCT_IDENTIFY_TABS_RECORDS,
                                          &CCT_USER_PROFILES_TIME,
                                          &CCT_RING_TABS,
                                          &CCT_RING_TABS_RECORDS,
                                          &CCT_RING_GROUPS,
                                          &CCT_RING_GROUPS_RECORDS,
                                          &CCT_BUNDLES,
                                          &CCT_BUNDLES_RECORDS,
                                          &CCT_SETS,
                                          &CCT_SETS_RECORDS,
                                          &CCT_ROUTERS,
                                          &CCT_ROUTERS_NUMBER,
                                          &CCT_ROUTERS_INT,
                                          &CCT_ROUTERS_STRING,
                                          &CCT_ACD_GROUPS,
                                          &CCT_ACD_VIPS,
                                          &CCT_ACD_GROUPS_RECORDS,
                                          &CCT_CONNECTORS,
                                          &CCT_CONNECTORS_BOUND,
                                          &CCT_OBJECT_ALERTS,
                                          &CCT_COMPLEX_ROUTERS,
                                          &CCT_COMPLEX_ROUTERS_RECORDS,
                                          &CCT_EXT_ROUTERS,
                                          &CCT_EXT_ROUTERS_RECORDS,
                                          &CCT_SWITCH_ROUTERS,
                                          &CCT_SWITCH_ROUTERS_RECORDS,
                                          &CCT_AC_ROUTERS,
                                          &CCT_AC_PARAMS,
                                          &CCT_AC_ROUTER_RECORDS,
                                          nullptr};
  // The array is static, so the pointer stays valid for the life of the program and the caller
  // doesn't release it. Walk it until the null entry.
  return tables;
}

// ---- stand-ins of the phone-book tables ----
namespace {

using Ut = DATA_S_USER_TEL;
// A row links a telephone entry to a user or to a group, and there is one cursor for each side.
// Both are references, so the side that isn't used is NULL.
const DbColumn kUserTelCols[] = {CC_KEY(Ut, Id, true), CC_REF(Ut, UserId, "USERID"),
                                 CC_REF(Ut, GroupId, "GROUPID"), CC_REF(Ut, TelId, "TELID")};
using Tg = DATA_S_TABLE_TELNUMS_GEN;
// The key column is called KEYID, so it is written with Col, since CC_KEY has the name "ID" built
// in. The cursors on this table have to order by "KEYID" for the same reason.
const DbColumn kTelnumCols[] = {
    Col(DB_COL_INTEGER, "KEYID", offsetof(Tg, KeyId), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    CC_REF(Tg, ParentTabId, "PARENTTABID"),
    CC_TEXT(Tg, Nick, "NICK"),
    CC_TEXT(Tg, Name, "NAME"),
    CC_REF(Tg, RingPatternId, "RINGPATTERNID"),
    CC_CONTACT(Tg, Contact, "CONTACT"),
    CC_DEST(Tg, CFNADest, "CFNADEST"),
    CC_DEST(Tg, CFUDest, "CFUDEST"),
    CC_DEST(Tg, CFECDest, "CFECDEST")};
using Tn = DATA_S_TABLE_TELNUMS;
// A shorter form of the array above, with just the parent and the contact. It also names its key
// KEYID.
const DbColumn kTelnumPlainCols[] = {
    Col(DB_COL_INTEGER, "KEYID", offsetof(Tn, KeyId), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    CC_REF(Tn, ParentTabId, "PARENTTABID"), CC_CONTACT(Tn, Contact, "CONTACT")};
const DbCursorParam kUserTelUser[] = {P("USERID", DB_KIND_REFERENCE)};
const DbCursorParam kUserTelGroup[] = {P("GROUPID", DB_KIND_REFERENCE)};
// Used for both number tables, which works because each has a CONTACT_PINFO column. The search
// compares the text alone, so entries with the same text but another scheme or prefix are found as
// well.
const DbCursorParam kTelnumNum[] = {P("CONTACT_PINFO", DB_KIND_VALUE, DB_COL_VARCHAR, 255)};

}  // namespace

// These three tables use the same macro and so are subscribable like the others; they have no
// indexes and no callbacks.
CC_TABLE(DATA_USER_TELS, Ut, kUserTelCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(DATA_TELNUMS_GEN, Tg, kTelnumCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
CC_TABLE(DATA_TELNUMS, Tn, kTelnumPlainCols, 0, nullptr, 0, nullptr, 0, nullptr, {});
// Orders by "ID", while the two number cursors below order by "KEYID", following the key name of
// each table.
CC_CURSOR(DATA_USER_TELS_USERID, DATA_USER_TELS, "ID", nullptr, kUserTelUser)
CC_CURSOR(DATA_USER_TELS_GROUPID, DATA_USER_TELS, "ID", nullptr, kUserTelGroup)
CC_CURSOR(DATA_TELNUMS_GEN_NUM, DATA_TELNUMS_GEN, "KEYID", nullptr, kTelnumNum)
CC_CURSOR(DATA_TELNUMS_NUM, DATA_TELNUMS, "KEYID", nullptr, kTelnumNum)

const DbTable* const* CcdPhoneBookStandInTables() {
  // Kept apart from CcdTables so that a caller can take the telephony tables without these three.
  // It ends with nullptr in the same way, so the same loop can walk both lists.
  static const DbTable* const tables[] = {&DATA_USER_TELS, &DATA_TELNUMS_GEN, &DATA_TELNUMS, nullptr};
  return tables;
}
