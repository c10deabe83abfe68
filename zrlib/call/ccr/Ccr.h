// The routing DB module "CCR" (message group CCR 59, parallel), hosted in the "DBItf" thread. It
// answers call control's route requests and port checks, one destination at a time, with one CCR
// message whose first field is the request's CCR_IE_ADR unchanged; it keeps no call state. Its
// context is the cache of the number-router statements (3 kinds x 40 digit counts), each built once
// under the kernel lock and published with release ordering, freed by Exit.
//
// Calls: the DB layer (zrlib/db/db), the kernel and the telephony helpers (zrlib/call/ccd).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/db/db/DbItf.h"

enum CCR_MESS_ID : uint16_t {
  CCR_PORT_IN_CALL_CHECK_REQ = 0,
  CCR_PORT_IN_CALL_ACCEPT_CONF = 1,
  CCR_PORT_IN_CALL_DENY_CONF = 2,
  CCR_ROUTE_REQ = 3,
  CCR_ROUTE_FW_REQ = 4,
  CCR_ROUTE_CONF = 5,
  CCR_ROUTE_NOT_ENOUGHT_CONF = 6,
  CCR_ROUTE_IND = 7,
  CCR_ALERT_IND = 8,
  CCR_CONNECT_IND = 9,
  CCR_DISCONNECT_IND = 10,
};

constexpr uint32_t kCcrStmtKinds = 3;
constexpr uint32_t kCcrStmtCounts = 40;

struct CcrStmtCache {
  std::atomic<char*> Texts[kCcrStmtKinds][kCcrStmtCounts];
};

const DbModDesc* CcrModuleDesc();

void CcrModInit(DbItf* itf, void* ctx);
void CcrModExit(void* ctx);
void CcrModHandler(DbItf* itf, void* ctx);
// Serves one request (the handler passes the current one); answers go to the request's source.
void CcrDispatch(DbItf* itf, CcrStmtCache* cache, KerMess* request);

// ---- answers ----
// An answer that is released unless it was posted (a request that unwinds posts nothing).
class CcrAnswer {
 public:
  CcrAnswer(uint16_t id, const CCR_S_ADR& adr);
  ~CcrAnswer();
  CcrAnswer(const CcrAnswer&) = delete;
  CcrAnswer& operator=(const CcrAnswer&) = delete;
  KerMess** Slot() { return &m_; }
  void Add(int32_t id, const void* data, uint32_t len);
  void AddInt(int32_t id, int32_t value) { Add(id, &value, sizeof value); }
  void AddDest(const CC_S_DEST& dest) { Add(CC_IE_DESTINATION_ID, &dest, sizeof dest); }
  // Posts the answer to the request's source; the answer is gone afterwards.
  void Post(DbItf* itf);

 private:
  KerMess* m_;
};

// The row of a table by its integer key; null for -1 or a missing row.
template <typename T>
const T* CcrByKey(DbItf* itf, const DbTable& table, int32_t id) {
  if (id == -1) return nullptr;
  return static_cast<const T*>(ApiDbItfGetKey(itf, &table, uint64_t(uint32_t(id))));
}
// Every row of an iterator copied out (none for a null iterator): rows kept while other
// statements run, or beyond the iterator's end.
template <typename T>
std::vector<T> CcrRowsRead(DbItfIterator* it) {
  std::vector<T> rows;
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    rows.push_back(*static_cast<T*>(r));
  return rows;
}
// An int32 field of the message; false when it is missing or shorter than four bytes.
bool CcrReadInt(KerMess* m, int32_t id, int32_t* out);
// The audio profile of a terminal type: its Pars.AudioProfile, 100 when the row is missing or unset.
int32_t CcrTermTypeAudioProfile(DbItf* itf, int32_t termTypeId);
// Appends CC_IE_RING_PATTERN in its 64-byte wire form (the row's name stays behind).
void CcrRingPatternAppend(KerMess** slot, const CCT_S_RING_PATTERN* row);

// CCR_ROUTE_CONF with the address, the destination and, unless tone is -1, the progress tone.
void CcrRouteConfPost(DbItf* itf, const CCR_S_ADR& adr, const CC_S_DEST& dest, int32_t tone);
// Appends a stored call address as an IE_S_CALL_ADDRESS field (a null text gives an empty text).
void CcrAddrIeAppend(KerMess** slot, const CP_S_DB_CALL_ADDRESS* address, int32_t id);
void CcrCallAddressAppend(KerMess** slot, const CP_S_CALL_ADDRESS* address, int32_t id);
// Reads an IE_S_CALL_ADDRESS field of the message into out; false when the field is missing or
// shorter than its attributes. The text is cut at the field's end and at 255 characters.
bool CcrCallAddressRead(KerMess* m, int32_t id, CP_S_CALL_ADDRESS* out);

// ---- forwarding properties in a field ----
// Appends CC_IE_PROP_FORWARD: the record, then the six texts; each pInfo holds its text's offset from
// the start of the field data, 0 when the text is left out (CFNA/CFEC/CFU/CFW texts only for a
// destination of type ADDRESS).
void CcrPropForwardAppend(KerMess** slot, const CC_S_PROP_FORWARD* forward);
// Reads a CC_IE_PROP_FORWARD field back: each text pointer points into the field, and only for an
// offset that lies inside the field with a NUL before the field's end (any other offset gives no
// text). False when the field is shorter than the record.
bool CcrPropForwardRead(const void* field, uint32_t len, CC_S_PROP_FORWARD* out);

// ---- users and stations ----
// CCR_ROUTE_REQ of a USER: a message gets the user's in-router; a call gets the stations that ring
// (or only the one named by CC_IE_STATION_ID when Dest.Id is -1), the forwarding set and what the
// caller is shown. CCR_ROUTE_FW_REQ: the forwarding destination of the type asked for, else the
// user's voice mail. Any other message id gets no answer.
void CcrUserRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// CCR_ROUTE_REQ of a STATION: its owner port and terminal, or the address its no-port destination
// is called with; a message gets the station's in-router.
void CcrStationRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// CC_IE_DESTINATION_ADDRESS_PAR for a forward to an address: the user's OutDest and the address.
void CcrFwAddressAppend(DbItf* itf, KerMess** slot, const CP_S_DB_CALL_ADDRESS* address,
                        const CCT_S_USER* user);
// The cause set of a cause object: 6 bytes, bit n (byte n/8, bit n%8) for cause value n, only 0..40
// touched. 0 (set untouched) for -1, -2 or a missing object.
constexpr uint32_t kCcrCauseSetBytes = 6;
int CcrCauseSetLoad(DbItf* itf, uint8_t* out, int32_t causeObjectId);
// The call-leg properties call processing applies to one leg, from resolved call properties.
void CcrCallLegPropsFromCall(const CC_S_PROP_CALL* props, IE_S_CALL_LEG_PROPERTIES* out);
static_assert(sizeof(IE_S_CALL_LEG_PROPERTIES) == 176, "the call-leg properties travel as 176 bytes");
// The first non-default LanguageId along the user's walk, else the global row's, else EN.
int32_t CcrUserLanguage(DbItf* itf, const CCT_S_USER* user);
// NoPortDest or MsgInDest (member) of the first level of the station's, else the user's, walk that
// sets it; {DISABLED, 0} when none does.
void CcrPropDestGet(DbItf* itf, CC_S_DEST* out, CC_S_DEST CCT_S_PROPERTIES::*member,
                    const CCT_S_STATION* station, const CCT_S_USER* user);
// The station's contact as a called address; the prefix only for an EXTERNAL station with withPrefix.
void CcrStationCalledAddress(DbItf* itf, const CCT_S_STATION* station, CP_S_CALL_ADDRESS* out,
                             bool withPrefix);

// ---- routers ----
// Collected dial characters of a number: the digits and where each stands in the number text.
struct CcrDigits {
  char Text[256];
  uint8_t Pos[256];
  uint32_t Count;  // collected characters, plus one for an ending 'T'
  uint32_t Len;    // characters in Text
};
void CcrDigitsCollect(const char* info, CcrDigits* out);
// The statement of a digit count 0..39 and kind 0..2; null above 39.
const char* CcrNumberSqlGet(DbItf* itf, CcrStmtCache* cache, uint32_t count, uint32_t kind);
// The rewritten number text of a row (at most 255 characters).
void CcrNumberRewrite(const CCT_S_ROUTER_NUMBER* row, const CcrDigits* digits, const char* info, char* out);
// Skips blanks and tabs and reads an unsigned decimal (none: 0), saturating at UINT32_MAX.
uint32_t CcrTextReadInt(const char** cursor);
// Expands a replacement template into out (at most 999 characters and a NUL); returns the length.
uint32_t CcrTextExpand(const char* tmpl, const char* text, const char* calling, const char* called,
                       char* out);

// ---- ports ----
void CcrPortRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
void CcrDialToneSelect(DbItf* itf, CC_S_PROP_CALL* props, const CCT_S_STATION* station,
                       const CcDialToneTable* tones);
void CcrQueueParamsAppend(KerMess** slot, const CcUserCallProps* userProps);
// 2 when the number is one of the global row's emergency numbers, 1 when it is a leading part of
// the first entry that decides, 0 otherwise.
int CcrEmergencyMatch(const CCT_S_GLOBAL* global, const char* number);

void CcrRouterRoute(DbItf* itf, CcrStmtCache* cache, KerMess* request, const CCR_S_ADR& adr);

// ---- destinations answered from one row ----
// EXT_ROUTER: first the connector {CONNECTOR, ConnectorId}; with the connector's CC_IE_EXT_ROUT_RESULT
// the record whose pPar equals its Par, the DefaultDest, or (CANCEL) no destination.
void CcrExtRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// SWITCH_ROUTER: the active record of pActPar, else DefaultDest; a missing router {DEFAULT, 0}.
void CcrSwitchRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// EMERGENCY (Dest.Id 1 emergency mode, 2 calls disabled): EmDest for an emergency number, else the
// mode's tone on an internal port or {PORT, -1} with the mode's cause.
void CcrEmergencyRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// VOICEMAIL: {SERVICE, VM_POST} with the user's voice-mail info; a missing user {DEFAULT, 0}.
void CcrVoiceMailRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// AUTOCLIP: the recorded parties of the caller's number by the router's strategy, else DefaultDest;
// a missing router {DISABLED, 0}.
void CcrAutoClipRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);

// ---- group destinations ----
// CC_IE_ALERT_TONES of an object: three tones by alert type, -1 unset; added only when the object
// has a row.
void CcrAlertTonesAppend(DbItf* itf, KerMess** slot, const CC_S_DEST& dest);
// The forced addresses of a group destination and its order number, each by its flag.
struct CcrForced {
  bool UseClip, IsForceClip, ForceFacility, ForceRedirecting, AocOrderNumOn;
  int32_t AocOrderNum;
  const CP_S_DB_CALL_ADDRESS *Clip, *Facility, *Redirecting;
};
// The forced addresses of a group row (ACD group, ring group, ring table, bundle): its flags,
// AocOrderNum and the three addresses; the pointers point into the row.
template <typename Row>
CcrForced CcrForcedOf(const Row& r) {
  return {r.Flags.USE_CLIP != 0,
          r.Flags.IS_FORCE_CLIP != 0,
          r.Flags.FORCE_FACILITY != 0,
          r.Flags.FORCE_REDIRECTING != 0,
          r.Flags.AOC_ORDER_NUM != 0,
          r.AocOrderNum,
          &r.ForceClip,
          &r.ForceFacility,
          &r.ForceRedirecting};
}
void CcrForcedAddressesAppend(KerMess** slot, const CcrForced& forced);
// Whether a member of a group destination may be offered (a message reaches fewer types).
bool CcrMemberAllowed(bool isMessage, const CC_S_DEST& dest);
// RING_GROUP: every member at once, with the group's forced addresses and alert tones.
void CcrRingGroupRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// RING_TAB: the table's rows from the start, or behind CC_IE_RINGTAB_DATA's Row, up to the next wait.
void CcrRingTabRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// BUNDLE (route and forwarding requests): the next member(s) by the allocation strategy, at most
// two passes, else the DefaultDest.
void CcrBundleRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// SET: the first active record from CC_IE_NEXT_DEFAULT on, and the Id of the one after it (-1 none).
void CcrSetRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
// CC_IE_BUNDLE_DATA: RepeatCount, DestCount, ActId (0xFFFF: all offered) as u16, then one cause
// byte per member (0: not tried in this pass).
constexpr uint32_t kCcrBundleDataHead = 6;
struct CcrBundleData {
  uint16_t RepeatCount = 0;
  uint16_t ActId = 0;
  std::vector<uint8_t> Causes;  // DestCount entries
};
// False (absent) unless the field holds its head and DestCount cause bytes.
bool CcrBundleDataRead(KerMess* m, CcrBundleData* out);
void CcrBundleDataAppend(KerMess** slot, const CcrBundleData& data);
// ACD_GROUP: the group's call settings ({CFEC, -1} forwarding, forced addresses, alert tones) and the
// caller's VIP level (CC_IE_ACD_VIP); a missing group answers {DEFAULT, 0}.
void CcrAcdGroupRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);

// ---- complex routers ----
struct CcrTemplateCtx;
// COMPLEX_ROUTER: the first record by Id whose enabled compares hold (the called prefix last: a
// leading part without sending complete answers CCR_ROUTE_NOT_ENOUGHT_CONF) with its changes, else
// DefaultDest; a missing router answers the address alone.
void CcrComplexRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr);
void CcrComplexChangesAppend(KerMess** slot, const CC_S_COMPLEX_CHANGE& change, const CC_S_COMPLEX_CMP& cmp,
                             const CCT_S_COMPLEX_ROUTER_RECORD& rec, const CP_S_CALL_ADDRESS* calling,
                             const CP_S_CALL_ADDRESS* called, const char* text, const char* name,
                             const CP_S_CALL_ADDRESS* facility, const CP_S_CALL_ADDRESS* redirecting);
// One rewritten address (address null: absent): nothing when no change is on, else the field when
// the template expands or an attribute was replaced.
void CcrComplexAddrAppend(KerMess** slot, const CcrTemplateCtx* templateCtx, const CP_S_CALL_ADDRESS* address,
                          const char* tpl, int32_t scheme, int32_t subType, int32_t presentation,
                          int32_t screening, int32_t plan, bool formatOn, bool schemeOn, bool attrsOn,
                          int32_t fieldId);
