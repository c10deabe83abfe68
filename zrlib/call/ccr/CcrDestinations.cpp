// Destinations answered from one row or a short list: external routers (a connector decides),
// switch routers (the parameter users switch), emergency mode and disabled calls, voice-mail boxes,
// AutoCLIP routers (the party that had the caller's number before) and ACD groups (their settings
// and the caller's VIP level; call control distributes the call).
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/clock/KerClock.h"

namespace {

constexpr int32_t kServiceVmPost = 29;
constexpr int32_t kServicePlayTone = 61;
constexpr int32_t kExtResultRoutParam = 0;
constexpr int32_t kExtResultDefaultDest = 2;
// The destination Id that selects the emergency tone and cause; other Ids get those for disabled
// calls.
constexpr int32_t kEmergencyMode = 1;

// Lets a record with a null Par be compared as empty text, since strcmp needs a real string.
const char* Text(const char* s) {
  return s ? s : "";
}

// The connector's result and its Par text; the text only when it ends inside the field.
bool ExtResultRead(KerMess* m, IE_S_EXT_ROUT_RESULT* out, const char** par) {
  auto* data = static_cast<const char*>(KerMessFindIe(m, CC_IE_EXT_ROUT_RESULT));
  *par = nullptr;
  if (!data) return false;
  uint32_t len = uint32_t(KerIeHeader(const_cast<char*>(data))->Len);
  // The fixed part must be complete before it is copied; the text is whatever follows it.
  if (len < sizeof *out) return false;
  memcpy(out, data, sizeof *out);
  const char* text = data + sizeof *out;
  // The search is bounded by the bytes left in the field. With none left, or no closing zero, par
  // stays null while the result itself is still returned.
  if (memchr(text, 0, len - sizeof *out)) *par = text;
  return true;
}

}  // namespace

// Works in two rounds: a request without a connector result is sent to the connector, and a
// request that carries one is resolved here from that result.
void CcrExtRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_EXT_ROUTER* row = CcrByKey<CCT_S_EXT_ROUTER>(itf, CCT_EXT_ROUTERS, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (row) {
    const CCT_S_EXT_ROUTER router = *row;
    IE_S_EXT_ROUT_RESULT result;
    const char* par;
    if (!ExtResultRead(request, &result, &par)) {
      a.AddDest({CC_E_DEST_TYPE_CONNECTOR, router.ConnectorId});
    } else if (result.Result == kExtResultDefaultDest) {
      a.AddDest(router.DefaultDest);
    } else if (result.Result == kExtResultRoutParam) {
      // Starting from the default destination covers both a null Par and a Par that no record
      // holds.
      CC_S_DEST dest = router.DefaultDest;
      // A Par that does not end inside its field matches no record.
      DbItfIterator* it = par ? ApiDbItfIterator(itf, &CCI_EXT_ROUTERS_RECORDS_PRI, 1, router.Id) : nullptr;
      for (auto* r = it ? static_cast<const CCT_S_EXT_ROUTER_RECORD*>(ApiDbItfFirst(it)) : nullptr; r;
           r = static_cast<const CCT_S_EXT_ROUTER_RECORD*>(ApiDbItfNext(it))) {
        // The comparison is exact, including case, and the first equal record ends the search.
        if (strcmp(Text(r->pPar), par) == 0) {
          dest = r->Dest;
          break;
        }
      }
      a.AddDest(dest);
    }
    // CANCEL or any other result: no destination.
  }
  a.Post(itf);
}

// Uses the active parameter stored in the router row to look up a record; the request itself
// contributes nothing but its Id.
void CcrSwitchRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_SWITCH_ROUTER* row = CcrByKey<CCT_S_SWITCH_ROUTER>(itf, CCT_SWITCH_ROUTERS, adr.Dest.Id);
  // A missing row answers like the other routers without one: {DEFAULT, 0}.
  CC_S_DEST dest{CC_E_DEST_TYPE_DEFAULT, 0};
  if (row) {
    dest = row->DefaultDest;
    // Without an active parameter, or without a record for it, the row's default destination
    // stands.
    if (row->pActPar) {
      // The parameter is copied first, so the search key does not depend on the row while the
      // iterator is opened.
      std::string par = row->pActPar;
      DbItfIterator* it = ApiDbItfIterator(itf, &CCI_SWITCH_ROUTERS_RECORDS_PAR, 2, row->Id, par.c_str());
      if (auto* r = it ? static_cast<const CCT_S_SWITCH_ROUTER_RECORD*>(ApiDbItfFirst(it)) : nullptr)
        dest = r->Dest;
    }
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  a.AddDest(dest);
  a.Post(itf);
}

// Emergency numbers go through first; the remaining calls are turned away with a tone on internal
// ports or with a cause elsewhere.
void CcrEmergencyRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  const CCT_S_GLOBAL* global = CcDbGetGlobal(itf);
  // This test stands before the one on the request Id, so without the global row the reply is a
  // confirmation with no destination for other request kinds too.
  if (!global) {
    CcrAnswer a(CCR_ROUTE_CONF, adr);
    a.Post(itf);
    return;
  }
  if (request->Id != CCR_ROUTE_REQ) return;
  const bool complete = KerMessFindIe(request, CP_IE_SENDING_COMPLETE) != nullptr;
  // Stays 0 when the called address is missing or is not a phone number, and the call is then
  // turned away below.
  int match = 0;
  CP_S_CALL_ADDRESS called;
  if (CcrCallAddressRead(request, CP_IE_CALLED_ADDRESS, &called) &&
      called.Attr.Scheme == CP_E_SCHEME_PHONE_NUMBER)
    match = CcrEmergencyMatch(global, called.Info);
  // A match of 1 asks for more digits while the number may still grow. Once the number is
  // complete, the same match falls through to the refusal.
  if (match == 1 && !complete) {
    CcrAnswer a(CCR_ROUTE_NOT_ENOUGHT_CONF, adr);
    a.Post(itf);
    return;
  }
  if (match == 2) {
    CcrAnswer a(CCR_ROUTE_CONF, adr);
    a.AddDest(global->EmDest);
    // The field has no content; its presence alone marks the call as an emergency.
    a.Add(CP_IE_IS_EMERGENCY, nullptr, 0);
    a.Post(itf);
    return;
  }
  const bool emergency = adr.Dest.Id == kEmergencyMode;
  const int32_t tone = emergency ? global->EmTonesEmergency : global->EmTonesDisableCalls;
  const int32_t cause = emergency ? global->EmCausesEmergency : global->EmCausesDisableCalls;
  bool internal = false;
  int32_t virt;
  // The port is looked up just when a tone is configured, so internal being true also guarantees
  // that tone is not -1 when it is sent below. A missing port row leaves the call treated as
  // external.
  if (tone != -1 && CcrReadInt(request, IE_PS_VIRT_ADDR, &virt)) {
    if (const CCT_S_PORT* port = CcrByKey<CCT_S_PORT>(itf, CCT_PORTS, virt)) {
      CcPortEffParams eff;
      // The decision uses the port's effective parameters and not the row's own fields.
      CcDbPortEffParams(itf, port, &eff);
      internal = eff.PortIsInternal;
    }
  }
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (internal) {
    a.AddDest({CC_E_DEST_TYPE_SERVICE, kServicePlayTone});
    a.AddInt(SS_IE_PARAM, tone);
  } else {
    // External callers get no tone service: port -1 goes out together with the configured cause.
    a.AddDest({CC_E_DEST_TYPE_PORT, -1});
    IE_S_CAUSE c{};
    c.Type = CP_E_CAUSE_TYPE_NONE;
    c.Value = cause;
    a.Add(CC_IE_DEST_CAUSE, &c, sizeof c);
  }
  a.Post(itf);
}

// Serves forwarding requests as well as plain routing requests, with the same answer for both.
void CcrVoiceMailRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ && request->Id != CCR_ROUTE_FW_REQ) return;
  const CCT_S_USER* user = CcrByKey<CCT_S_USER>(itf, CCT_USERS, adr.Dest.Id);
  CC_S_VOICE_MAIL_INFO vm{};
  if (user) vm = {user->Id, CcrUserLanguage(itf, user)};
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (user) {
    a.AddDest({CC_E_DEST_TYPE_SERVICE, kServiceVmPost});
    // The service Id is the same for all users, so this field is what tells it whose box is meant
    // and in which language.
    a.Add(CC_IE_VOICE_MAIL_INFO, &vm, sizeof vm);
  } else {
    a.AddDest({CC_E_DEST_TYPE_DEFAULT, 0});
  }
  a.Post(itf);
}

// Scans the stored records with the caller's address, port and the current time, and answers with
// what the strategy picks, or with the default destination if that yields nothing.
void CcrAutoClipRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_AC_ROUTER* row = CcrByKey<CCT_S_AC_ROUTER>(itf, CCT_AC_ROUTERS, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (!row) {
    // Unlike the switch router, a missing row here disables the call instead of giving {DEFAULT,
    // 0}.
    a.AddDest({CC_E_DEST_TYPE_DISABLED, 0});
    a.Post(itf);
    return;
  }
  CCT_S_AC_ROUTER router = *row;
  // The scan gets a pointer to this copy; clearing the name keeps it from carrying a pointer to
  // the row's text.
  router.Name = nullptr;
  CP_S_CALL_ADDRESS clip;
  // A request without a caller address is still scanned, with an all-zero one.
  if (!CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &clip)) memset(&clip, 0, sizeof clip);
  int32_t port = -1;
  CcrReadInt(request, IE_PS_VIRT_ADDR, &port);
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  CcAcScanReq scan{};
  scan.Router = &router;
  scan.IsMsg = KerMessFindIe(request, CC_IE_IS_MSG) != nullptr;
  scan.Port = port;
  scan.Clip = &clip;
  // The scan writes through the answer's own slot, so it has to finish before the answer is
  // posted.
  scan.Builder = a.Slot();
  scan.UserId = -1;
  scan.Now = int64_t(now);
  bool appended = false;
  // With ALL the scan itself appends the destinations and Hit tells whether there were some. The
  // other two strategies share one path: the scan just finds a record, and its destination is
  // appended afterwards.
  if (router.Strategy == CCT_E_AC_ROUTER_STRATEGY_ALL) {
    CcDbAcRecordsScan(itf, &scan, CC_AC_SCAN_APPEND);
    appended = scan.Hit != 0;
  } else if (router.Strategy == CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY ||
             router.Strategy == CCT_E_AC_ROUTER_STRATEGY_LAST_ONE) {
    CcDbAcRecordsScan(itf, &scan, CC_AC_SCAN_HIGHEST_INDEX);
    if (scan.HasFound) {
      // The found copy keeps no texts: read the record again for its Cpn.
      const CCT_S_AC_ROUTER_RECORD* rec =
          CcrByKey<CCT_S_AC_ROUTER_RECORD>(itf, CCT_AC_ROUTER_RECORDS, scan.Found.Id);
      // If the record cannot be read again, nothing counts as appended and the default destination
      // is used.
      if (rec) {
        CcAcDestAppend(a.Slot(), &router, rec);
        appended = true;
      }
    }
  }
  if (!appended) a.AddDest(router.DefaultDest);
  a.Post(itf);
}

void CcrAlertTonesAppend(DbItf* itf, KerMess** slot, const CC_S_DEST& dest) {
  IE_S_CC_ALERT_TONES tones;
  // -1 marks a type without a row. One row with Type 1 and Tone 5 gives -1, 5, -1 for types 0 to
  // 2.
  for (int32_t& t : tones.Tones) t = -1;
  bool any = false;
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_OBJECT_ALERTS_DEST, 2, dest.Type, dest.Id);
  for (auto* r = it ? static_cast<const CCT_S_OBJECT_ALERT*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_OBJECT_ALERT*>(ApiDbItfNext(it))) {
    any = true;
    // The range check protects the array index. A row outside it sets no tone, yet still causes
    // the field to be sent; of two rows with one type, the later wins.
    if (r->Type >= 0 && r->Type <= 2) tones.Tones[r->Type] = r->Tone;
  }
  if (any) KerMessAddIe(slot, &tones, CC_IE_ALERT_TONES, sizeof tones);
}

void CcrForcedAddressesAppend(KerMess** slot, const CcrForced& f) {
  // The same number goes into one of two fields: in place of the calling address when forced,
  // otherwise into the display field.
  if (f.UseClip)
    CcrAddrIeAppend(slot, f.Clip,
                    f.IsForceClip ? int32_t(CP_IE_CALLING_ADDRESS) : int32_t(CC_IE_DISPLAY_CLIP));
  if (f.ForceRedirecting) CcrAddrIeAppend(slot, f.Redirecting, CC_IE_FORCE_REDIRECTING);
  if (f.ForceFacility) CcrAddrIeAppend(slot, f.Facility, CC_IE_FORCE_FACILITY);
  if (f.AocOrderNumOn) {
    int32_t n = f.AocOrderNum;
    KerMessAddIe(slot, &n, AOC_IE_ORDER_NUM, sizeof n);
  }
}

// For an existing group the answer gets no destination through AddDest; it carries the group's
// settings and the VIP values.
void CcrAcdGroupRoute(DbItf* itf, KerMess* request, const CCR_S_ADR& adr) {
  if (request->Id != CCR_ROUTE_REQ) return;
  const CCT_S_ACD_GROUP* row = CcrByKey<CCT_S_ACD_GROUP>(itf, CCT_ACD_GROUPS, adr.Dest.Id);
  CcrAnswer a(CCR_ROUTE_CONF, adr);
  if (!row) {
    // A missing group answers like a router without a row.
    a.AddDest({CC_E_DEST_TYPE_DEFAULT, 0});
    a.Post(itf);
    return;
  }
  const CCT_S_ACD_GROUP group = *row;
  IE_S_FORWARDING_INFO forwarding{4, -1};  // CFEC
  a.Add(CP_IE_FORWARDING_INFO, &forwarding, sizeof forwarding);
  CcrForcedAddressesAppend(a.Slot(), CcrForcedOf(group));
  CcrAlertTonesAppend(itf, a.Slot(), {CC_E_DEST_TYPE_ACD_GROUP, group.Id});
  // Sent as -1, -1 when the caller has no address or the VIP group has no levels.
  CC_S_IE_ACD_VIP vip{-1, -1};
  CP_S_CALL_ADDRESS calling;
  if (CcrCallAddressRead(request, CP_IE_CALLING_ADDRESS, &calling)) {
    // The levels are read under the Id of the group this look-up returns, which need not be the
    // group being called.
    const int32_t vipGroup = CcDbAcdVipGroup(itf, &group)->Id;
    const CCT_S_GLOBAL* global = CcDbGetGlobal(itf);
    // Rows are read whole before the phone-book look-ups open their own cursors.
    for (const CCT_S_ACD_VIP& v :
         CcrRowsRead<CCT_S_ACD_VIP>(ApiDbItfIterator(itf, &CCI_ACD_VIPS_PRIORITY, 1, vipGroup))) {
      bool match = false;
      // The phone book is consulted just for a level that names one, a caller number that is not
      // empty, and a global row, which the number comparison takes as input.
      if (v.PhoneBook >= 0 && calling.Info[0] && global) {
        DbItfIterator* pb = ApiDbItfIterator(itf, &DATA_TELNUMS_NUM, 1, calling.Info);
        for (auto* t = pb ? static_cast<const DATA_S_TABLE_TELNUMS*>(ApiDbItfFirst(pb)) : nullptr;
             t && !match; t = static_cast<const DATA_S_TABLE_TELNUMS*>(ApiDbItfNext(pb)))
          match = t->ParentTabId == v.PhoneBook && CcNumberMatchesContact(global, &calling, &t->Contact);
      }
      if (match) {
        vip.Priority = v.Priority;
        break;
      }
      // Keeps the time of the last level passed over. With times 10, 20 and 30 and a match on the
      // third level, TimeToNext is 20; on the first it stays -1; without a match it ends at 30
      // with Priority -1.
      vip.TimeToNext = v.Time;
    }
  }
  a.Add(CC_IE_ACD_VIP, &vip, sizeof vip);
  a.Post(itf);
}
