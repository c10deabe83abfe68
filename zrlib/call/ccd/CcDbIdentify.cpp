// The identity shown to a called party: the identify table of the destination port and the
// building of the identity from a table's address.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// Writes at most 255 characters and a terminator, so info must hold 256 bytes. A null text gives
// an empty string.
void SetText(char* info, const char* text) {
  size_t n = text ? strnlen(text, 255) : 0;
  if (n) memmove(info, text, n);
  info[n] = 0;
}

bool ConditionHolds(const CC_S_DEST& c, int32_t userValue, const IE_S_DEST_INFO* caller) {
  switch (c.Type) {
    case CC_E_DEST_TYPE_ANY:
      return true;
    case CC_E_DEST_TYPE_USER:
      // userValue may be the forwarding user instead of the caller, so this case cannot be left to
      // CcFwCondMatch. -1 means no user and must not match a record whose Id is -1.
      return userValue != -1 && userValue == c.Id;
    default:
      return caller && CcFwCondMatch(&c, caller);
  }
}

}  // namespace

// Returns 0 with out untouched when source has no scheme, otherwise 1. out must be a separate
// object from calling, as it is cleared before calling is read.
int CcIdentifyBuild(DbItf* itf, CP_S_CALL_ADDRESS* out, const CP_S_CALL_ADDRESS* calling, bool wantIdentify,
                    const CP_S_DB_CALL_ADDRESS* source, int32_t replaceLast, const char* addBegin,
                    int32_t forwardedUser) {
  if (source->Attr.Scheme == CP_E_SCHEME_DEFAULT) return 0;
  memset(out, 0, sizeof *out);
  out->Attr = source->Attr;
  SetText(out->Info, source->pInfo);
  CP_CALL_ADDRESS_ATTR& a = out->Attr;
  bool phoneCaller = calling && calling->Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER;
  // For a forwarding user the caller supplies at most the number type, not screening, presentation
  // or plan; that user's own CLIR flag can restrict the presentation.
  if (forwardedUser != -1) {
    if (a.Type == CP_E_NUMBER_TYPE_DEFAULT && phoneCaller) a.Type = calling->Attr.Type;
    if (auto* user = static_cast<const CCT_S_USER*>(
            ApiDbItfGetKey(itf, &CCT_USERS, uint64_t(uint32_t(forwardedUser))))) {
      CcUserCallProps props;
      CcFwPropsReq req{user, &props, nullptr, nullptr};
      CcDbFwPropsResolve(itf, &req);
      if (props.Flags.CLIR_ENABLED == CC_E_FLAG_YES) {
        a.Presentation = CP_E_PRESENTATION_IND_RESTRICTED;
        a.Screening = 1;  // USER_NOT_SCREENED
      }
    }
    if (a.Type == CP_E_NUMBER_TYPE_DEFAULT) a.Type = CP_E_NUMBER_TYPE_UNKNOWN;
  } else if (calling) {
    // Zero in the table's address means take the caller's value; a non-zero entry wins.
    if (a.Screening == 0) a.Screening = calling->Attr.Screening;
    if (a.Presentation == 0) a.Presentation = calling->Attr.Presentation;
    if (a.Plan == 0) a.Plan = calling->Attr.Plan;
    if (a.Type == CP_E_NUMBER_TYPE_DEFAULT)
      a.Type = phoneCaller ? calling->Attr.Type : CP_E_NUMBER_TYPE_UNKNOWN;
  } else if (a.Type == CP_E_NUMBER_TYPE_DEFAULT) {
    a.Type = CP_E_NUMBER_TYPE_UNKNOWN;
  }
  // With 5551000, a caller 0171234 and replaceLast 3, n is 3 and the result 5551234. A caller 42
  // is shorter, so n is 2 and the result 5551042.
  if (replaceLast > 0 && calling && wantIdentify) {
    size_t callingLen = strlen(calling->Info);
    size_t n = size_t(replaceLast) < callingLen ? size_t(replaceLast) : callingLen;
    size_t len = strlen(out->Info);
    const char* tail = calling->Info + callingLen - n;
    // Keeps the unsigned len - n below from wrapping: 12 with the tail 234 simply becomes 234.
    if (len <= n) {
      SetText(out->Info, tail);
    } else {
      memcpy(out->Info + len - n, tail, n);
    }
  }
  // Runs after the replacement, so the prefix is not overwritten by it. The total is held to 255
  // characters by cutting the end of the number: a prefix of 250 leaves room for 5.
  if (addBegin && addBegin[0]) {
    char text[256] = {0};
    size_t b = strnlen(addBegin, 255);
    memcpy(text, addBegin, b);
    size_t rest = strnlen(out->Info, 255 - b);
    memcpy(text + b, out->Info, rest);
    text[b + rest] = 0;
    memcpy(out->Info, text, b + rest + 1);
  }
  return 1;
}

int32_t CcDbPortIdentifyTab(DbItf* itf, const CCT_S_PORT* port) {
  if (!port) return -1;
  // Disabling on the port ends the search, while an id of -1 falls through to the port type.
  if (port->Pars.IdentifyTabDisabled) return -1;
  if (port->Pars.IdentifyTabId != -1) return port->Pars.IdentifyTabId;
  if (port->PortTypeId == -1) return -1;
  auto* type = static_cast<const CCT_S_PORT_TYPE*>(
      ApiDbItfGetKey(itf, &CCT_PORT_TYPES, uint64_t(uint32_t(port->PortTypeId))));
  if (!type || type->Pars.IdentifyTabDisabled) return -1;
  return type->Pars.IdentifyTabId;
}

// The first record that passes the tests wins, with the table's default as fallback. If the
// winner's address has no scheme the result is 0 and later records are not tried. The disable
// flags are written on a record match alone, so the caller must set them beforehand.
int CcDbIdentifySelect(DbItf* itf, bool wantIdentify, const CP_S_CALL_ADDRESS* called,
                       const CP_S_CALL_ADDRESS* calling, CP_S_CALL_ADDRESS* out, const IE_S_DEST_INFO* caller,
                       const CCT_S_PORT* port, bool* disableFacility, bool* disableRedirecting,
                       int32_t forwardedUser) {
  int32_t tabId = CcDbPortIdentifyTab(itf, port);
  if (tabId == -1) return 0;
  auto* tab = static_cast<const CCT_S_IDENTIFY_TAB*>(
      ApiDbItfGetKey(itf, &CCT_IDENTIFY_TABS, uint64_t(uint32_t(tabId))));
  if (!tab) return 0;
  int32_t userValue = -1, fwUser = -1;
  if (tab->ConsiderFwUser && forwardedUser != -1) {
    userValue = fwUser = forwardedUser;
  } else if (caller) {
    userValue = caller->User;
  }
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_IDENTIFY_TABS_RECORDS_PRI, 1, tabId);
  for (auto* r = it ? static_cast<const CCT_S_IDENTIFY_TAB_RECORD*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_IDENTIFY_TAB_RECORD*>(ApiDbItfNext(it))) {
    if (!ConditionHolds(r->Dest, userValue, caller)) continue;
    // Without a called address the prefix test is skipped, whereas a scheme or type demanded below
    // fails without a calling address.
    if (r->pCPNPrefix && r->pCPNPrefix[0] && called &&
        strncmp(called->Info, r->pCPNPrefix, strlen(r->pCPNPrefix)) != 0)
      continue;
    if (r->Scheme != -1 && (!calling || calling->Attr.Scheme != r->Scheme)) continue;
    if (r->Scheme != CP_E_SCHEME_URL && r->SubType != -1 && (!calling || calling->Attr.Type != r->SubType))
      continue;
    if (disableFacility) *disableFacility = r->DisableFacility != 0;
    if (disableRedirecting) *disableRedirecting = r->DisableRedirecting != 0;
    // The forwarding user is passed on if a user condition selected the record; otherwise the
    // identity is completed from the caller.
    return CcIdentifyBuild(itf, out, calling, wantIdentify, &r->Address, r->ReplaceLast, r->pAddBegin,
                           r->Dest.Type == CC_E_DEST_TYPE_USER ? fwUser : -1);
  }
  return CcIdentifyBuild(itf, out, calling, wantIdentify, &tab->DefaultAddr, tab->ReplaceLast, tab->pAddBegin,
                         -1);
}
